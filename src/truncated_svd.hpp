// Randomized truncated SVD of a CSR matrix, together with the pieces it shares
// with Frequent Directions: the seeded projection generator and the
// sparse-times-dense product kernels.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "csr.hpp"
#include "threads.hpp"
#include "util.hpp"

namespace vesk {

// ---- seeded projection generator ------------------------------------------

// Seed used when the caller passes None (0xC0FFEE).
inline constexpr std::uint64_t DEFAULT_SEED = 12648430;

// One ChaCha block: `rounds` (even) rounds over `input`, then the input added
// word by word. Words 12 and 13 of the input are the 64-bit block counter, 14
// and 15 the 64-bit nonce.
void chacha_block(const std::array<std::uint32_t, 16>& input, unsigned rounds, std::array<std::uint32_t, 16>& out);

// ChaCha12 keystream (nonce 0, counter from 0) under a 256-bit key expanded
// from a 64-bit seed by PCG32. Deterministic across calls and processes.
class ProjectionRng {
public:
    explicit ProjectionRng(std::uint64_t seed);
    std::uint32_t next_word();

    // Number of the word that next_word() returns next (0 for a new generator).
    std::uint64_t position() const;
    // Moves to word `word` of the stream; the stream is counter-based, so
    // any position costs one refill.
    void seek(std::uint64_t word);

private:
    void refill();
    std::array<std::uint32_t, 16> state_;
    std::array<std::uint32_t, 64> buffer_{};
    unsigned pos_ = 64;
};

// The key words that seed `seed` expands to (exposed for tests).
std::array<std::uint32_t, 8> pcg32_key(std::uint64_t seed);

// The pair of standard normal values that the words a, b give (Box-Muller in
// float32; u1 is clamped to 1e-10 so the logarithm stays finite).
std::pair<float, float> box_muller(std::uint32_t a, std::uint32_t b);

// n_cols x l projection matrices, row-major (element c * l + j), drawn from a
// freshly seeded generator. Both return a ValueError
// "projection matrix of {n_cols} x {l} elements is too large" when n_cols * l
// overflows, its byte size exceeds 2^63 - 1, or the storage cannot be
// obtained; nothing has been drawn then.
//
// Standard normal entries by Box-Muller, two words per pair of elements.
Result<std::vector<float>> gaussian_omega(ProjectionRng& rng, std::uint64_t n_cols, std::uint64_t l);
// +1.0 / -1.0 entries from the top bit of one word each.
Result<std::vector<float>> sign_omega(ProjectionRng& rng, std::uint64_t n_cols, std::uint64_t l);

// ---- sparse-times-dense products ------------------------------------------
//
// Every output element is a float32 sum started at +0.0 over the entries of
// its row (or column) in storage order, each product rounded before the add,
// so results are bit-identical for any pool and worker count. Malformed input
// never reads outside the arrays: the call fails as an internal invariant
// (InvariantFailure) with the text of the lowest-numbered failing output row,
// after every row has run.

// Y = X * D for CSR X (n_rows rows) and a row-major n_cols x l matrix D.
DenseMatrix csr_matmul_omega(std::span<const float> data, std::span<const std::int32_t> indices,
                             std::span<const std::int64_t> indptr, std::uint64_t n_rows, std::span<const float> d,
                             std::uint64_t l, Pool pool);

// The same product; `n_cols` plays no part.
DenseMatrix csr_matmul_dense_colmajor(std::span<const float> data, std::span<const std::int32_t> indices,
                                      std::span<const std::int64_t> indptr, std::uint64_t n_rows, std::uint64_t n_cols,
                                      std::span<const float> d, std::uint64_t l, Pool pool);

// B = X^T * Q from the CSC form of X (n_cols columns); Q has a row per row of X.
DenseMatrix csc_transpose_matmul_dense(std::span<const float> csc_vals, std::span<const std::int32_t> csc_rows,
                                       std::span<const std::uint64_t> colptr, std::uint64_t n_cols,
                                       const DenseMatrix& q, std::uint64_t l, Pool pool);

// ---- randomized truncated SVD ----------------------------------------------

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

// Dense helpers over LAPACK (exposed for tests).
// Thin Q (m x min(m, n), orthonormal columns) of an unpivoted Householder QR.
DenseMatrix thin_q_from(const DenseMatrix& a);
struct Eigen {
    std::vector<float> values;  // ascending
    DenseMatrix vectors;        // column i belongs to values[i]
};
// Eigenpairs of the symmetrised square matrix g, or
// "Eigendecomposition failed: NoConvergence".
Result<Eigen> self_adjoint_eigen(const DenseMatrix& g);

}  // namespace vesk
