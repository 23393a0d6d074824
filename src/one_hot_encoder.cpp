// One-hot encoding of category codes into CSR.
#include "one_hot_encoder.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "threads.hpp"

namespace vesk {

namespace {

// Rows per task: enough work per task to pay for its scheduling, small
// enough that the chunks of a million rows keep every worker busy. With many
// input columns a task takes fewer rows, down to one: about as many codes as
// 4,096 rows of 16 columns, so that a few rows of very many columns still
// spread over the workers.
constexpr std::size_t kOheChunk = 4096;
constexpr std::size_t kOheCodesPerChunk = kOheChunk * 16;

inline std::size_t rows_per_chunk(std::size_t n_columns) {
    return std::clamp<std::size_t>(kOheCodesPerChunk / std::max<std::size_t>(n_columns, 1), 1, kOheChunk);
}

struct RowRange {
    std::size_t begin, end;
};
// The rows of chunk k, chunks of `per_chunk` rows.
inline RowRange chunk_rows(std::size_t k, std::size_t per_chunk, std::size_t n_rows) {
    const std::size_t begin = k * per_chunk;
    return {begin, std::min(n_rows, begin + per_chunk)};
}

// One input column's block of output columns.
struct Block {
    std::int32_t offset = 0;
    std::int32_t width = 0;
    // Whether a code can equal, or lie above, the dropped code. A drop_idx
    // beyond the int32 range narrows the block but matches no code.
    bool drops = false;
    std::int32_t drop = 0;
};

// A kept code whose place in its block is not below the block's width.
struct CodeOutOfRange : std::exception {
    CodeOutOfRange(std::size_t c, std::int32_t v) : column(c), code(v) {}
    std::size_t column;
    std::int32_t code;
};

// Where code c lands within its block, or false when it gives no entry
// (missing or dropped). The caller checks the place against the width.
inline bool block_place(const Block& b, std::int32_t c, std::int32_t& place) {
    if (c < 0 || (b.drops && c == b.drop)) return false;
    place = (b.drops && c > b.drop) ? c - 1 : c;
    return true;
}

// The entry count of rows [begin, end), reading every code through a bounds
// check in row then column order, so that the first failure met is the one
// the sequential definition meets.
std::uint64_t count_rows_checked(std::span<const std::span<const std::int32_t>> codes, const std::vector<Block>& blocks,
                                 std::size_t begin, std::size_t end) {
    std::uint64_t n = 0;
    for (std::size_t r = begin; r < end; ++r) {
        for (std::size_t j = 0; j < codes.size(); ++j) {
            const std::int32_t c = checked_at(codes[j], r);
            std::int32_t place = 0;
            if (!block_place(blocks[j], c, place)) continue;
            if (place >= blocks[j].width) throw CodeOutOfRange(j, c);
            ++n;
        }
    }
    return n;
}

// The entry count of rows [begin, end), every code array covering them, a
// column at a time; nullopt if some kept code falls outside its block.
std::optional<std::uint64_t> count_rows_fast(std::span<const std::span<const std::int32_t>> codes,
                                             const std::vector<Block>& blocks, std::size_t begin, std::size_t end) {
    std::uint64_t n = 0;
    bool bad = false;
    for (std::size_t j = 0; j < codes.size(); ++j) {
        const std::int32_t* col = codes[j].data();
        const Block b = blocks[j];
        std::uint32_t kept = 0;
        if (b.drops) {
            for (std::size_t r = begin; r < end; ++r) {
                const std::int32_t c = col[r];
                const bool keep = (c >= 0) & (c != b.drop);
                kept += keep;
                bad |= keep & ((c - (c > b.drop)) >= b.width);
            }
        } else {
            for (std::size_t r = begin; r < end; ++r) {
                const std::int32_t c = col[r];
                const bool keep = c >= 0;
                kept += keep;
                bad |= keep & (c >= b.width);
            }
        }
        n += kept;
    }
    if (bad) return std::nullopt;
    return n;
}

[[noreturn]] void codes_changed() { invariant_failed("the codes changed while they were being encoded"); }

// Each input column's block of output columns, in order; a ValueError when
// they need 2^31 columns or more. The total is bounded as it grows, so it
// never wraps.
Result<std::vector<Block>> block_layout(std::size_t n_columns, std::span<const std::uint64_t> n_cats,
                                        std::span<const std::optional<std::uint64_t>> drop_idx) {
    std::vector<Block> blocks(n_columns);
    std::uint64_t total = 0;
    for (std::size_t j = 0; j < n_columns; ++j) {
        const std::uint64_t cats = checked_at(n_cats, j);
        const std::optional<std::uint64_t> drop = checked_at(drop_idx, j);
        const std::uint64_t width = drop ? (cats == 0 ? 0 : cats - 1) : cats;
        if (width > kMaxInt32 - total)
            return value_error(
                "one-hot encoding needs at least " + std::to_string(total + std::min(width, kMaxInt32 + 1)) +
                " columns, but column numbers are int32 and must stay below " + std::to_string(kMaxInt32 + 1));
        blocks[j].offset = static_cast<std::int32_t>(total);
        blocks[j].width = static_cast<std::int32_t>(width);
        blocks[j].drops = drop && *drop <= kMaxInt32;
        blocks[j].drop = blocks[j].drops ? static_cast<std::int32_t>(*drop) : 0;
        total += width;
    }
    return blocks;
}

// Entry counts of each chunk of rows, validating every kept code: chunk k's
// entries start at the k-th value, the last value is the total. A code out of
// its block's range is the ValueError naming it (the lowest row's, then the
// lowest column's); a code array shorter than the first, a failed invariant.
Result<std::vector<std::uint64_t>> chunk_starts(std::span<const std::span<const std::int32_t>> codes,
                                                const std::vector<Block>& blocks, std::span<const std::uint64_t> n_cats,
                                                std::span<const std::optional<std::uint64_t>> drop_idx,
                                                std::size_t n_rows, std::size_t per_chunk, std::size_t n_chunks,
                                                Pool pool) {
    std::vector<std::uint64_t> starts(n_chunks + 1, 0);
    try {
        parallel_items(pool, n_chunks, [&](std::size_t k) {
            const auto [begin, end] = chunk_rows(k, per_chunk, n_rows);
            bool covered = true;
            for (const auto& col : codes) covered &= col.size() >= end;
            std::optional<std::uint64_t> n;
            if (covered) n = count_rows_fast(codes, blocks, begin, end);
            starts[k + 1] = n ? *n : count_rows_checked(codes, blocks, begin, end);
        });
    } catch (const CodeOutOfRange& e) {
        const std::string j = std::to_string(e.column);
        std::string msg = "code " + std::to_string(e.code) + " in input column " + j + " is out of range: n_cats[" + j +
                          "] is " + std::to_string(n_cats[e.column]);
        if (drop_idx[e.column]) msg += " and drop_idx[" + j + "] is " + std::to_string(*drop_idx[e.column]);
        return value_error(std::move(msg));
    }
    for (std::size_t k = 0; k < n_chunks; ++k) starts[k + 1] += starts[k];
    return starts;
}

// Writes the entries of `rows` at positions [first, stop) of `out`, in the
// sequential order, with the rows' ends. The codes are read again here;
// should another thread change them meanwhile, the rows would hold other
// entries than were counted. The writes stay within those positions and the
// columns within their blocks, and rows that do not end exactly at `stop`
// are a failed invariant.
void fill_rows(std::span<const std::span<const std::int32_t>> codes, const std::vector<Block>& blocks, RowRange rows,
               std::uint64_t first, std::uint64_t stop, OneHotCsr& out) {
    std::int64_t* const indptr = out.indptr.data();
    std::int32_t* const indices = out.indices.data();
    std::uint64_t p = first;
    for (std::size_t r = rows.begin; r < rows.end; ++r) {
        for (std::size_t j = 0; j < codes.size(); ++j) {
            std::int32_t place = 0;
            if (!block_place(blocks[j], codes[j][r], place)) continue;
            if (p == stop || place >= blocks[j].width) codes_changed();
            indices[p++] = blocks[j].offset + place;
        }
        indptr[r + 1] = static_cast<std::int64_t>(p);
    }
    if (p != stop) codes_changed();
    std::fill(out.data.data() + first, out.data.data() + p, 1.0f);
}

}  // namespace

Result<OneHotCsr> compute_ohe_transform_csr(std::span<const std::span<const std::int32_t>> codes,
                                            std::span<const std::uint64_t> n_cats,
                                            std::span<const std::optional<std::uint64_t>> drop_idx) {
    const std::size_t n_rows = codes.empty() ? 0 : codes[0].size();
    Result<std::vector<Block>> layout = block_layout(codes.size(), n_cats, drop_idx);
    if (!layout) return layout.error();
    const std::vector<Block>& blocks = *layout;

    const Pool pool = POOL();
    const std::size_t per_chunk = rows_per_chunk(codes.size());
    const std::size_t n_chunks = (n_rows + per_chunk - 1) / per_chunk;
    Result<std::vector<std::uint64_t>> counted =
        chunk_starts(codes, blocks, n_cats, drop_idx, n_rows, per_chunk, n_chunks, pool);
    if (!counted) return counted.error();
    const std::vector<std::uint64_t>& starts = *counted;

    OneHotCsr out;
    out.n_rows = n_rows;
    out.n_cols = blocks.empty() ? 0 : static_cast<std::uint64_t>(blocks.back().offset) + blocks.back().width;
    out.indptr = Buffer<std::int64_t>::uninit(n_rows + 1);
    out.indices = Buffer<std::int32_t>::uninit(starts[n_chunks]);
    out.data = Buffer<float>::uninit(starts[n_chunks]);
    out.indptr[0] = 0;
    // Each chunk owns the positions from its first row start to its last row end.
    parallel_items(pool, n_chunks, [&](std::size_t k) {
        fill_rows(codes, blocks, chunk_rows(k, per_chunk, n_rows), starts[k], starts[k + 1], out);
    });
    return out;
}

}  // namespace vesk
