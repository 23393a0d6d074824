// Rows of documents: built one after the other into growing arrays, by pieces
// of consecutive documents in parallel, then joined in document order.
#pragma once

#include <cstddef>
#include <vector>

#include "csr.hpp"
#include "tfidf.hpp"
#include "threads.hpp"

namespace vesk {

// Documents [begin, end) of a call.
struct DocRange {
    std::size_t begin, end;
};

// Rows are appended one document after the other, and a vector that grows by
// doubling copies its entries and faults fresh pages in again at every step.
// Once a few documents are done, the entries per byte of text so far give the
// total; the arrays are reserved for it once, with some room to spare, as
// huge pages. Growth by doubling remains for whatever the estimate misses.
class OutputSizer {
public:
    OutputSizer(const DocBuffer& docs, DocRange range) : total_bytes_(docs.bytes_of(range.begin, range.end)) {}
    void after_row(const DocBuffer& docs, std::size_t d, CsrParts& out) {
        if (done_) return;
        bytes_ += docs.bytes_of(d, d + 1);
        if (++rows_ < kSampleDocs && bytes_ * kSampleShare < total_bytes_) return;
        done_ = true;
        const double per_byte = static_cast<double>(out.indices.size()) / static_cast<double>(bytes_);
        const auto want = static_cast<std::size_t>(per_byte * static_cast<double>(total_bytes_) * kSlack) + 1;
        if (want <= out.indices.capacity()) return;
        reserve_on_huge_pages(out.indices, want);
        reserve_on_huge_pages(out.data, want);
    }

private:
    // The estimate is taken after this many documents or this share (1/64) of
    // the text, whichever comes first: enough text for entries per byte to
    // settle, early enough that little was copied before.
    static constexpr std::size_t kSampleDocs = 64;
    static constexpr std::size_t kSampleShare = 64;
    // Room above the estimate: documents vary, and growing by doubling at the
    // end would cost more than an eighth more of untouched reserved room.
    static constexpr double kSlack = 1.125;
    std::size_t total_bytes_;
    std::size_t bytes_ = 0;
    std::size_t rows_ = 0;
    bool done_ = false;
};

// Consecutive documents cut into pieces of about equal text for the default
// pool's workers; one piece (possibly empty) when the text is too little to
// share out.
std::vector<DocRange> cut_into_pieces(const DocBuffer& docs);

// The pieces' rows as one matrix, in order; each piece is freed once copied.
CsrParts join_pieces(std::vector<CsrParts>& pieces);

// The rows of all documents, where fill(range, out) appends and closes the
// rows of the range's documents in order, each row depending on its document
// alone: pieces of documents are filled in parallel on the default pool and
// joined, giving the rows that one fill over all documents gives. When fills
// fail, the failure of the first failing piece is rethrown.
template <class Fill>
CsrParts rows_by_pieces(const DocBuffer& docs, Fill&& fill) {
    const std::vector<DocRange> ranges = cut_into_pieces(docs);
    std::vector<CsrParts> pieces(ranges.size());
    const auto fill_piece = [&](std::size_t k) {
        pieces[k] = CsrParts::with_capacity(ranges[k].end - ranges[k].begin, 0);
        fill(ranges[k], pieces[k]);
    };
    if (ranges.size() == 1) {
        fill_piece(0);
        return std::move(pieces[0]);
    }
    parallel_items(nullptr, ranges.size(), fill_piece);
    return join_pieces(pieces);
}

}  // namespace vesk
