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

// One-hot encodes one code array per input column. A negative code is missing,
// a code equal to drop_idx[j] is dropped; both give no entry. A kept code whose
// place in its block is not below the block's width, and column totals of 2^31
// or more, are ValueErrors. Lists shorter than `codes`, and code arrays shorter
// than the first, are failed invariants.
Result<OneHotCsr> compute_ohe_transform_csr(std::span<const std::span<const std::int32_t>> codes,
                                            std::span<const std::uint64_t> n_cats,
                                            std::span<const std::optional<std::uint64_t>> drop_idx);

// Scatters a CSR matrix into a zero-filled n_rows x n_cols row-major matrix.
// `indptr` must hold n_rows + 1 entries; every position and column that a row
// range covers is bounds-checked (a failed invariant, lowest row first), and a
// column stored twice in a row keeps its last value.
DenseMatrix compute_csr_to_dense(std::span<const float> data, std::span<const std::int32_t> indices,
                                 std::span<const std::int64_t> indptr, std::uint64_t n_rows, std::uint64_t n_cols);

}  // namespace vesk
