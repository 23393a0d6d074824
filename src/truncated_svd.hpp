// Randomized truncated SVD of a CSR matrix and the transform by its components.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "csr.hpp"
#include "threads.hpp"
#include "util.hpp"

namespace vesk {

// Fitted state behind _TruncatedSvdModelHandle; never changes once built.
struct TruncatedSvdModel {
    std::vector<float> singular_values;
    std::shared_ptr<const DenseMatrix> components_t;  // n_cols x n_components
    std::uint64_t n_cols = 0;
    std::uint64_t n_components = 0;
};

struct TruncatedSvd {
    DenseMatrix embedding;     // n_rows x k'
    DenseMatrix components_t;  // n_cols x k'
    std::vector<float> singular_values;
};

// The k' = min(k, l, n_rows) leading singular triplets of the CSR matrix X
// (n_rows x n_cols) by the randomized range finder: l = min(k + oversample,
// n_cols, max(n_rows, 1)) Gaussian directions drawn from `seed` (DEFAULT_SEED
// when absent), `n_power_iter` power iterations, then the eigenpairs of the
// l x l Gram matrix of X^T Q. ValueError for k = 0, k > n_cols, malformed CSR
// arrays (length of indptr, of data against indices, indptr[n_rows] against
// nnz, then the first column outside [0, n_cols) in storage order), a zero l,
// more than 2^31 - 1 rows or columns, and an eigendecomposition that does not
// converge. Without entries the result is all zero. Results do not depend on
// the pool or worker count. O(nnz * l * (2 n_power_iter + 2)) for the sparse
// products plus O((n_rows + n_cols) * l^2) for the dense steps.
Result<TruncatedSvd> truncated_svd_csr(std::span<const float> data, std::span<const std::int32_t> indices,
                                       std::span<const std::int64_t> indptr, std::uint64_t n_rows, std::uint64_t n_cols,
                                       std::uint64_t k, std::uint64_t n_power_iter, std::uint64_t oversample,
                                       std::optional<std::uint64_t> seed, Pool pool);

// Rows of a CSR matrix times components_t (fitted_n_cols x k); entries whose
// column is outside [0, n_cols) are skipped. ValueError, in this order, when
// n_cols is not fitted_n_cols, when indptr does not hold n_rows + 1 starts,
// when data and indices differ in length, and when indptr[n_rows] is not the
// entry count; a row reaching past the stored entries fails as an internal
// invariant. Each element sums its row's accepted entries in storage order
// (see csr_times_components). O(nnz * k) work, parallel over rows.
Result<DenseMatrix> truncated_svd_transform_csr(std::span<const float> data, std::span<const std::int32_t> indices,
                                                std::span<const std::int64_t> indptr, std::uint64_t n_rows,
                                                std::uint64_t n_cols, std::uint64_t fitted_n_cols,
                                                const DenseMatrix& components_t, Pool pool);

}  // namespace vesk
