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

Result<TruncatedSvd> truncated_svd_csr(std::span<const float> data, std::span<const std::int32_t> indices,
                                       std::span<const std::int64_t> indptr, std::uint64_t n_rows,
                                       std::uint64_t n_cols, std::uint64_t k, std::uint64_t n_power_iter,
                                       std::uint64_t oversample, std::optional<std::uint64_t> seed, Pool pool);

// Rows of a CSR matrix times components_t; entries whose column is outside
// [0, n_cols) are skipped.
Result<DenseMatrix> truncated_svd_transform_csr(std::span<const float> data, std::span<const std::int32_t> indices,
                                                std::span<const std::int64_t> indptr, std::uint64_t n_rows,
                                                std::uint64_t n_cols, const DenseMatrix& components_t, Pool pool);

}  // namespace vesk
