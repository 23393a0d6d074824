// One-hot encoding of category codes and CSR to dense conversion.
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

// CSR to a dense row-major float32 matrix.
//
// Input:  a CSR matrix; `indptr` must hold n_rows + 1 entries.
// Output: the zero-filled n_rows x n_cols matrix with every entry of row r
//         stored at (r, column); a column stored twice in a row keeps its
//         last value (entries are written in storage order).
// Errors: failed invariant, for the lowest row first, for a position outside
//         `indices` or `data` or a column outside [0, n_cols). Rows whose
//         start is not below their end are empty.
// Cost:   parallel over blocks of whole rows on the pool; O(n_rows x n_cols)
//         for the zero fill plus O(nnz).
DenseMatrix compute_csr_to_dense(std::span<const float> data, std::span<const std::int32_t> indices,
                                 std::span<const std::int64_t> indptr, std::uint64_t n_rows, std::uint64_t n_cols);

}  // namespace vesk
