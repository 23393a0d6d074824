// Sparse-times-dense product kernels shared by both reducers.
#pragma once

#include <cstdint>
#include <span>

#include "csr.hpp"
#include "threads.hpp"
#include "transposed_form.hpp"
#include "util.hpp"

namespace vesk {

// Whether the kernels use the processor's 512-bit vectors (they give the
// same bits as the portable ones).
bool wide_vectors();

// Lanes of one 512-bit vector of floats, and the mask of the first `lanes`
// (0 to 16) of them, for a vector that a row's end cuts short.
inline constexpr std::size_t kLanes = 16;
inline constexpr std::uint16_t lane_mask(std::size_t lanes) {
    return lanes >= kLanes ? std::uint16_t{0xFFFF} : static_cast<std::uint16_t>((1u << lanes) - 1u);
}

// Marks a function built for 512-bit vectors, called only where
// wide_vectors() holds.
#define VESK_AVX512 __attribute__((target("avx512f")))
// The same for plain loops left to the auto-vectoriser, which should then
// use whole 512-bit vectors. GCC's option for that is prefer-vector-width;
// clang (which the linter parses with) spells it min_vector_width.
#if defined(__clang__)
#define VESK_AVX512_LOOPS __attribute__((target("avx512f"), min_vector_width(512)))
#else
#define VESK_AVX512_LOOPS __attribute__((target("avx512f,prefer-vector-width=512")))
#endif
// For tests: run the portable kernels even where wide vectors exist.
void set_plain_kernels(bool plain);

// Every output element is a float32 sum started at +0.0 over the entries of
// its row (or column) in storage order, each product rounded before the add,
// so results are bit-identical for any pool and worker count. Output rows are
// computed in parallel, each by one task, on `pool` (or the default pool).
// Malformed input never reads outside the arrays: the call fails as an
// internal invariant (InvariantFailure) with the text of the lowest-numbered
// failing output row, after every row has run. None returns an error value.

// Y = X * D (n_rows x l) for CSR X (n_rows rows) and a row-major n_cols x l
// matrix D (element c * l + j). Fails on a missing row start, an entry past
// `indices` or `data`, and a position c * l + j outside D, in that order
// within a row, output column outer. O(nnz * l).
DenseMatrix csr_matmul_omega(std::span<const float> data, std::span<const std::int32_t> indices,
                             std::span<const std::int64_t> indptr, std::uint64_t n_rows, std::span<const float> d,
                             std::uint64_t l, Pool pool);

// The same product with the same row-major D, whatever the name says, and the
// same bits; `n_cols` plays no part.
DenseMatrix csr_matmul_dense_colmajor(std::span<const float> data, std::span<const std::int32_t> indices,
                                      std::span<const std::int64_t> indptr, std::uint64_t n_rows, std::uint64_t n_cols,
                                      std::span<const float> d, std::uint64_t l, Pool pool);

// B = X^T * Q (n_cols x l) from the CSC form of X (n_cols columns, rows
// ascending within a column); Q has a row per row of X. Fails on a missing
// column start, an entry past `csc_rows` or `csc_vals` (even for l = 0), and a
// row or width that Q lacks ("matrix index out of bounds"). O(nnz * l).
DenseMatrix csc_transpose_matmul_dense(std::span<const float> csc_vals, std::span<const std::int32_t> csc_rows,
                                       std::span<const std::uint64_t> colptr, std::uint64_t n_cols,
                                       const DenseMatrix& q, std::uint64_t l, Pool pool);

// The rows of a CSR matrix times components_t (n_cols x k), n_rows x k:
// entries whose column is outside [0, n_cols) are skipped; a row reaching
// past the stored entries fails as an internal invariant (lowest such row).
// indptr must hold n_rows + 1 starts. O(nnz * k).
DenseMatrix csr_times_components(std::span<const float> data, std::span<const std::int32_t> indices,
                                 std::span<const std::int64_t> indptr, std::uint64_t n_rows, std::uint64_t n_cols,
                                 const DenseMatrix& components_t, Pool pool);

// y (n x l) times m (l x k), n x k: each element a float32 sum over j in
// ascending order from +0.0, products rounded before the add; parallel over
// rows. A shape mismatch fails as an internal invariant. O(n * l * k).
DenseMatrix dense_rows_times(const DenseMatrix& y, const DenseMatrix& m, Pool pool);

// B = X^T * Q (n_cols x l) from the transposed form; Q has a row per row of X.
// Each element sums its column's entries in ascending row order, the bits of
// csc_transpose_matmul_dense. Parallel over column blocks (each walks the
// panels in order); a Q narrower than l or shorter than X fails as an
// internal invariant. O(nnz * l).
DenseMatrix transpose_times(const Transposed& t, const DenseMatrix& q, std::uint64_t l, Pool pool);

}  // namespace vesk
