// Documents cut into pieces, and the pieces' rows joined.
#include "document_rows.hpp"

#include <algorithm>

namespace vesk {

namespace {

// Text a piece takes at least: a millisecond of work or more, far above a
// piece's fixed costs (its tables of up to a megabyte).
constexpr std::size_t kMinPieceBytes = std::size_t{1} << 18;
// Pieces per worker: enough to even out documents of uneven work.
constexpr std::size_t kPiecesPerWorker = 4;

}  // namespace

std::vector<DocRange> cut_into_pieces(const DocBuffer& docs) {
    const std::size_t n = docs.size(), total = docs.bytes_of(0, n);
    const std::size_t wanted = kPiecesPerWorker * worker_count(nullptr);
    const std::size_t target = std::max(kMinPieceBytes, total / wanted + 1);
    std::vector<DocRange> ranges;
    std::size_t begin = 0, bytes = 0;
    for (std::size_t d = 0; d < n; ++d) {
        bytes += docs.bytes_of(d, d + 1);
        if (bytes >= target && d + 1 < n) {
            ranges.push_back({begin, d + 1});
            begin = d + 1;
            bytes = 0;
        }
    }
    ranges.push_back({begin, n});
    return ranges;
}

CsrParts join_pieces(std::vector<CsrParts>& pieces) {
    std::vector<std::size_t> first_row(pieces.size() + 1, 0), first_entry(pieces.size() + 1, 0);
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        first_row[k + 1] = first_row[k] + pieces[k].n_rows();
        first_entry[k + 1] = first_entry[k] + pieces[k].data.size();
    }
    const std::size_t rows = first_row.back(), entries = first_entry.back();
    CsrParts out;
    reserve_on_huge_pages(out.indptr, rows + 1);
    reserve_on_huge_pages(out.indices, entries);
    reserve_on_huge_pages(out.data, entries);
    out.indptr.resize(rows + 1);
    out.indices.resize(entries);
    out.data.resize(entries);
    out.indptr[0] = 0;
    parallel_items(nullptr, pieces.size(), [&](std::size_t k) {
        CsrParts& piece = pieces[k];
        const auto shift = static_cast<std::int64_t>(first_entry[k]);
        for (std::size_t r = 1; r < piece.indptr.size(); ++r) out.indptr[first_row[k] + r] = piece.indptr[r] + shift;
        std::copy(piece.indices.begin(), piece.indices.end(),
                  out.indices.begin() + static_cast<std::ptrdiff_t>(first_entry[k]));
        std::copy(piece.data.begin(), piece.data.end(), out.data.begin() + static_cast<std::ptrdiff_t>(first_entry[k]));
        piece = CsrParts();
    });
    return out;
}

}  // namespace vesk
