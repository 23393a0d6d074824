// One-hot encoding of category codes into CSR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "csr.hpp"
#include "util.hpp"

namespace vesk {

struct OneHotCsr {
    Buffer<float> data;
    Buffer<std::int32_t> indices;
    Buffer<std::int64_t> indptr;
    std::uint64_t n_rows = 0;
    std::uint64_t n_cols = 0;
};

// One-hot encoding of one code array per input column.
//
// Input:  codes[j][r] for input column j and row r (n_rows = codes[0].size());
//         n_cats[j] categories and drop_idx[j] (optional) per input column.
// Output: an n_rows x sum(width_j) CSR of ones; input column j owns the output
//         columns [offset_j, offset_j + width_j), width_j = n_cats[j], one
//         less when a code is dropped. Row r holds one entry per kept code,
//         in input column order. A negative code is missing and a code equal
//         to drop_idx[j] is dropped (no entry); codes above the dropped one
//         move down one place.
// Errors: ValueError for a kept code outside its block (the lowest row's,
//         then the lowest column's) or for 2^31 output columns or more;
//         failed invariant for lists shorter than `codes` or code arrays
//         shorter than the first. Codes changed by another thread during the
//         call give a failed invariant or a well-formed result, never a write
//         outside the result.
// Cost:   two passes over the codes (count, then fill), parallel over chunks
//         of rows on the pool; O(n_rows x columns) time, O(nnz) memory.
Result<OneHotCsr> compute_ohe_transform_csr(std::span<const std::span<const std::int32_t>> codes,
                                            std::span<const std::uint64_t> n_cats,
                                            std::span<const std::optional<std::uint64_t>> drop_idx);

}  // namespace vesk
