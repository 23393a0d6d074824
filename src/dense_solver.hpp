// The dense solver: QR, symmetric eigenpairs, SVD and matrix products of
// float32 matrices, over LAPACK and CBLAS.
#pragma once

#include <cstddef>
#include <vector>

#include "csr.hpp"
#include "util.hpp"

namespace vesk {

// The library name that the timing labels of the dense steps carry.
inline constexpr const char* kSolver = "OpenBLAS";

// dst[j * dst_ld + i] = src[i * src_ld + j] for i < rows, j < cols: a
// row-major matrix to the solver's column-major layout, or a column-major one
// (read as its row-major transpose) back. Copies only, so no rounding.
// O(rows * cols), in cache-sized tiles.
void transpose_copy(const float* src, std::size_t rows, std::size_t cols, std::size_t src_ld, float* dst,
                    std::size_t dst_ld);

// C = A * B (row-major, alpha 1, beta 0), by the BLAS matrix product, whose
// summation order is the library's. Dimensions beyond 32 bits fail as an
// internal invariant. O(m k n), on the calling thread.
DenseMatrix matmul(const DenseMatrix& a, const DenseMatrix& b);

// C (rows x n, row-major, leading dimension n) = A (rows x k, leading
// dimension k) * B (k x n) by the BLAS product (its summation order), on the
// calling thread; nothing for an empty C. Dimensions beyond 32 bits fail as
// an internal invariant. O(rows k n).
void matmul_rows(const float* a, const float* b, float* c, std::size_t rows, std::size_t k, std::size_t n);

// Thin Q (m x min(m, n), orthonormal columns) of an unpivoted Householder QR:
// up to 384 columns LAPACK on short matrices, else a tree of blocked QRs;
// beyond, a blocked QR whose updates are split by columns across the workers.
// The blocks depend on the shape only, so the bits do not depend on the
// worker count. Cannot fail on finite input (LAPACK rejecting an argument is
// a failed invariant). Takes `a` over: its storage is the workspace.
// O(m n^2).
DenseMatrix thin_q_from(DenseMatrix a);

// For tests, whatever the shape: the thin Q of LAPACK's QR in one piece, and
// that of the column-blocked QR that thin_q_from takes beyond 384 columns.
DenseMatrix lapack_thin_q(const DenseMatrix& a);
DenseMatrix blocked_thin_q(DenseMatrix a);

struct Eigen {
    std::vector<float> values;  // ascending
    DenseMatrix vectors;        // column i belongs to values[i]
};
// Eigenpairs of the symmetrised square matrix g ((g + g^T) / 2), by LAPACK's
// ssyevd, or the ValueError "Eigendecomposition failed: NoConvergence" when
// it does not converge or g holds NaN or infinity. O(n^3).
Result<Eigen> self_adjoint_eigen(const DenseMatrix& g);

// Singular values (descending) and the full l x l V^T of the column-major
// m x l matrix `a`, which is overwritten. `vt` is column-major: row i of V^T
// is vt[i + j * l]; `work` is scratch kept by the caller across calls. A
// failure is a ValueError whose message is LAPACK's outcome, for the caller to
// prefix.
Status singular_values_and_vt(std::vector<float>& a, int m, int l, std::vector<float>& s, std::vector<float>& vt,
                              std::vector<float>& work);

}  // namespace vesk
