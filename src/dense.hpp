// CSR to dense conversion.
#pragma once

#include <cstdint>
#include <span>

#include "csr.hpp"

namespace vesk {

// CSR to a dense row-major float32 matrix.
//
// Input:  a CSR matrix.
// Output: the zero-filled n_rows x n_cols matrix with every entry of row r
//         stored at (r, column); a column stored twice in a row keeps its
//         last value (entries are written in storage order).
// Errors: ValueError "indptr length mismatch" unless `indptr` holds
//         n_rows + 1 entries; failed invariant, for the lowest row first, for
//         a position outside `indices` or `data` or a column outside
//         [0, n_cols). Rows whose start is not below their end are empty.
// Cost:   parallel over blocks of whole rows on the pool; O(n_rows x n_cols)
//         for the zero fill plus O(nnz).
Result<DenseMatrix> compute_csr_to_dense(std::span<const float> data, std::span<const std::int32_t> indices,
                                         std::span<const std::int64_t> indptr, std::uint64_t n_rows,
                                         std::uint64_t n_cols);

}  // namespace vesk
