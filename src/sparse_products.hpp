// Sparse-times-dense product kernels shared by both reducers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "csr.hpp"
#include "threads.hpp"
#include "util.hpp"

namespace vesk {

// Whether the kernels use the processor's 512-bit vectors (they give the
// same bits as the portable ones).
bool wide_vectors();

// Marks a function built for 512-bit vectors, called only where
// wide_vectors() holds.
#define VESK_AVX512 __attribute__((target("avx512f")))
// The same for plain loops left to the auto-vectoriser, which should then
// use whole 512-bit vectors. GCC's option for that is prefer-vector-width;
// clang (which the linter parses with) spells it min_vector_width.
// Lanes of one 512-bit vector of floats, and the mask of the first `lanes`
// (0 to 16) of them, for a vector that a row's end cuts short.
inline constexpr std::size_t kLanes = 16;
inline constexpr std::uint16_t lane_mask(std::size_t lanes) {
    return lanes >= kLanes ? std::uint16_t{0xFFFF} : static_cast<std::uint16_t>((1u << lanes) - 1u);
}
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

// The same product, the same bits; `n_cols` plays no part.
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

// One entry of a row panel: its row, counted from the panel's first row, and
// its value side by side (packed), so that placing it touches one cache line.
// The row takes 16 bits where no panel spans more rows than that holds: 6
// bytes an entry instead of 8.
template <class Row>
struct __attribute__((packed)) PanelEntry {
    Row row;
    float val;
};
using ShortPanelEntry = PanelEntry<std::uint16_t>;
using LongPanelEntry = PanelEntry<std::uint32_t>;

// X^T in one of two layouts, built once for every product with X^T.
// Well-formed CSR (every entry in exactly one row, rows in order) becomes row
// panels, each sorted by column: a product walks the panels in order for a
// block of columns, keeping a panel's rows of Q in cache and each output row
// in registers over its segment. Anything else becomes the plain CSC form.
// Both sum every element of X^T Q over the entries of its column in ascending
// row order, so they give the same bits.
struct Transposed {
    std::uint64_t n_rows = 0, n_cols = 0;
    // CSC form: column c owns entries colptr[c] .. colptr[c + 1] - 1 of
    // rows / vals.
    Buffer<std::int32_t> rows;
    Buffer<float> vals;
    std::vector<std::uint64_t> colptr;
    // Row panels: panel k holds rows panel_row[k] .. panel_row[k + 1] - 1,
    // whose entries start at panel_entry[k]; column c's entries in it are
    // offset[k * (n_cols + 1) + c] .. offset[k * (n_cols + 1) + c + 1] - 1
    // from there in the entries. col_bound cuts the columns into blocks for the
    // products.
    bool paneled = false;
    // short_entries where short_rows holds, else long_entries.
    bool short_rows = false;
    Buffer<ShortPanelEntry> short_entries;
    Buffer<LongPanelEntry> long_entries;
    std::vector<std::uint64_t> panel_row, panel_entry, col_bound;
    Buffer<std::uint32_t> offset;
};

// Builds the transposed form of a CSR matrix whose indptr has n_rows + 1
// starts ending at nnz and whose columns were checked to lie in [0, n_cols);
// `l` is the width of the products to come, which sizes the column blocks.
// Row ranges that run past the stored entries or cover entries more often
// than their columns hold give a ValueError. Arrays that change during the
// call fail as an internal invariant, never with a write out of bounds.
Result<Transposed> build_transposed(std::span<const float> data, std::span<const std::int32_t> indices,
                                    std::span<const std::int64_t> indptr, std::uint64_t n_rows, std::uint64_t n_cols,
                                    std::uint64_t l, Pool pool);

// B = X^T * Q (n_cols x l) from the transposed form; Q has a row per row of X.
// Each element sums its column's entries in ascending row order, the bits of
// csc_transpose_matmul_dense. Parallel over column blocks (each walks the
// panels in order); a Q narrower than l or shorter than X fails as an
// internal invariant. O(nnz * l).
DenseMatrix transpose_times(const Transposed& t, const DenseMatrix& q, std::uint64_t l, Pool pool);

}  // namespace vesk
