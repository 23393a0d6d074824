// Randomized truncated SVD of a CSR matrix (range finder with power iterations) and its transform.
#include "truncated_svd.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "dense_solver.hpp"
#include "projection.hpp"
#include "sparse_products.hpp"

namespace vesk {

namespace {

std::string u128_to_string(unsigned __int128 v) {
    std::string s;
    do {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    return s;
}

// n_rows + 1 without wrapping, for messages.
std::string plus_one(std::uint64_t n) { return u128_to_string(static_cast<unsigned __int128>(n) + 1); }

// The first column number in storage order outside [0, n_cols), found by
// pieces in parallel; the lowest failing piece holds it.
std::optional<std::int32_t> first_bad_column(std::span<const std::int32_t> indices, std::uint64_t n_cols, Pool pool) {
    // Column numbers per task: 4 MiB, a scan of a few hundred microseconds,
    // far above a task's cost, while 10^7 entries still give each of eight
    // workers a piece.
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    const std::size_t pieces = (indices.size() + kPiece - 1) / kPiece;
    std::vector<std::optional<std::int32_t>> bad(pieces);
    parallel_items(pool, pieces, [&](std::size_t k) {
        const std::size_t end = std::min(indices.size(), (k + 1) * kPiece);
        for (std::size_t p = k * kPiece; p < end; ++p) {
            const std::int32_t c = indices[p];
            if (c < 0 || static_cast<std::uint64_t>(c) >= n_cols) {
                bad[k] = c;
                return;
            }
        }
    });
    for (const auto& b : bad)
        if (b) return b;
    return std::nullopt;
}

// G = B^T B, summed over the rows of B (the columns of X). The rows are cut
// into a fixed number of contiguous pieces that depends only on the shape, each
// summed in ascending order from zero; the pieces are then added left to
// right. The result is therefore the same for every pool and worker count.
DenseMatrix gram(const DenseMatrix& b, Pool pool) {
    const std::size_t n = b.rows(), l = b.cols();
    DenseMatrix g = DenseMatrix::zeros(l, l);
    if (n == 0 || l == 0) return g;
    // Rows per piece at least 512, so a piece's l x l partial sum (48 KiB
    // for l = 110) is written over far more rows than it holds; at most 64
    // pieces, enough for any pool we run on; and all partial sums together
    // at most 2^26 floats (256 MiB) for very wide l.
    constexpr std::size_t kMinPiece = 512, kMaxPieces = 64, kBudget = std::size_t{1} << 26;
    std::size_t pieces = std::min(kMaxPieces, (n + kMinPiece - 1) / kMinPiece);
    pieces = std::max<std::size_t>(1, std::min(pieces, kBudget / (l * l)));
    const std::size_t step = (n + pieces - 1) / pieces;
    pieces = (n + step - 1) / step;
    std::vector<DenseMatrix> partial(pieces);
    parallel_items(pool, pieces, [&](std::size_t piece) {
        DenseMatrix acc = DenseMatrix::zeros(l, l);
        const std::size_t lo = piece * step, hi = std::min(n, lo + step);
        for (std::size_t c = lo; c < hi; ++c) {
            const float* __restrict bc = b.row(c);
            for (std::size_t i = 0; i < l; ++i) {
                const float bi = bc[i];
                if (bi == 0.0f) continue;  // the whole row of this term is zero
                float* __restrict gi = acc.row(i);
                for (std::size_t j = 0; j < l; ++j) gi[j] += bc[j] * bi;
            }
        }
        partial[piece] = std::move(acc);
    });
    g = std::move(partial[0]);
    for (std::size_t piece = 1; piece < pieces; ++piece) {
        const float* __restrict src = partial[piece].data();
        float* __restrict dst = g.data();
        for (std::size_t e = 0; e < l * l; ++e) dst[e] += src[e];
    }
    return g;
}

// The all-zero result of a matrix without entries. Its shapes come from the
// caller's n_rows and n_cols unchecked, so one that cannot be addressed is an
// error value rather than a failed invariant.
Result<TruncatedSvd> zero_result(std::uint64_t n_rows, std::uint64_t n_cols, std::uint64_t k0) {
    for (const std::uint64_t rows : {n_rows, n_cols})
        if (!DenseMatrix::addressable(rows, k0))
            return value_error("matrix of " + std::to_string(rows) + " x " + std::to_string(k0) +
                               " elements is too large to address");
    return TruncatedSvd{DenseMatrix::zeros(n_rows, k0), DenseMatrix::zeros(n_cols, k0), std::vector<float>(k0, 0.0f)};
}

// The timing label of a step that runs in the dense solver, which it names.
std::string solver_label(const std::string& step) { return step + " (" + kSolver + ")"; }

// The fit and the transform test the same three things about the CSR arrays,
// in the same order, each with its own wording.
enum class CsrWording : std::uint8_t { fit, transform };

Status check_csr_arrays(std::span<const float> data, std::span<const std::int32_t> indices,
                        std::span<const std::int64_t> indptr, std::uint64_t n_rows, CsrWording wording) {
    const bool fit = wording == CsrWording::fit;
    if (static_cast<unsigned __int128>(indptr.size()) != static_cast<unsigned __int128>(n_rows) + 1)
        return value_error("Invalid indptr length: " + std::to_string(indptr.size()) + " (expected " +
                           plus_one(n_rows) + ")");
    if (data.size() != indices.size())
        return value_error(std::string(fit ? "Data and indices" : "data/indices") + " length mismatch: " +
                           std::to_string(data.size()) + " vs " + std::to_string(indices.size()));
    const std::int64_t last = indptr[n_rows];
    if (last < 0 || static_cast<std::uint64_t>(last) != data.size())
        return value_error(fit ? "Invalid CSR: indptr[" + std::to_string(n_rows) + "] = " + std::to_string(last) +
                                     " but data.len() = " + std::to_string(data.size())
                               : "Invalid CSR: indptr[n_rows]=" + std::to_string(last) +
                                     " but data.len()=" + std::to_string(data.size()));
    return success();
}

// The fit's checks after the array shapes, for a matrix with entries: every
// column in range, a non-zero width, and sizes the int32 row numbers and the
// solver's 32-bit dimensions can hold.
Status check_fit_sizes(std::span<const std::int32_t> indices, std::uint64_t n_rows, std::uint64_t n_cols,
                       std::uint64_t k_plus, Pool pool) {
    if (const auto bad = first_bad_column(indices, n_cols, pool))
        return value_error("Invalid CSR: column index out of bounds: " + std::to_string(*bad) +
                           " (n_cols=" + std::to_string(n_cols) + ")");
    if (std::min(k_plus, n_cols) == 0) return value_error("l is 0 after bounds check");
    if (n_rows > kMaxInt32)
        return value_error("n_rows=" + std::to_string(n_rows) + " is too large (at most " + std::to_string(kMaxInt32) +
                           " rows)");
    if (n_cols > kMaxInt32)
        return value_error("n_cols=" + std::to_string(n_cols) + " is too large (at most " + std::to_string(kMaxInt32) +
                           " columns)");
    return success();
}

// The CSR matrix X with the transposed form built once for every X^T product.
struct SparseOperand {
    std::span<const float> data;
    std::span<const std::int32_t> indices;
    std::span<const std::int64_t> indptr;
    std::uint64_t n_rows, n_cols;
    const Transposed& xt;
};

// Q, n_rows x l with orthonormal columns spanning X Omega after
// `n_power_iter` rounds of Q <- qr(X qr(X^T Q)), each step timed.
Result<DenseMatrix> range_finder(const SparseOperand& x, std::uint64_t l, std::uint64_t n_power_iter,
                                 std::uint64_t seed, Pool pool) {
    auto t = start_timing();
    ProjectionRng rng(seed);
    auto omega = gaussian_omega(rng, x.n_cols, l);
    if (!omega) return omega.error();
    print_timing("generate random matrix", t);

    t = start_timing();
    DenseMatrix y = csr_matmul_dense_colmajor(x.data, x.indices, x.indptr, x.n_rows, x.n_cols, omega.value(), l, pool);
    print_timing("compute Y = X @ \u03A9", t);
    omega.value() = std::vector<float>();

    t = start_timing();
    DenseMatrix q = thin_q_from(std::move(y));
    print_timing(solver_label("QR decomposition"), t);

    for (std::uint64_t i = 1; i <= n_power_iter; ++i) {
        const std::string iter = "power iter " + std::to_string(i) + ": ";
        t = start_timing();
        DenseMatrix b = transpose_times(x.xt, q, l, pool);
        print_timing(iter + "B = X^T @ Q", t);
        t = start_timing();
        DenseMatrix qb = thin_q_from(std::move(b));
        print_timing(solver_label(iter + "QR(B)"), t);
        t = start_timing();
        // Q_b is already a flat row-major n_cols x l buffer.
        y = csr_matmul_dense_colmajor(x.data, x.indices, x.indptr, x.n_rows, x.n_cols,
                                      std::span<const float>(qb.data(), qb.size()), l, pool);
        print_timing(iter + "Y = X @ Q_b", t);
        qb = DenseMatrix();
        t = start_timing();
        q = thin_q_from(std::move(y));
        print_timing(solver_label(iter + "QR(Y)"), t);
    }
    return q;
}

// From the range Q and B_t = X^T Q: the `kept` (k') leading eigenpairs of B_t^T B_t
// give the singular values s, the embedding Q U_k diag(s) and the components
// B_t U_k diag(1 / s) (a zero singular value leaves its column unscaled).
Result<TruncatedSvd> decompose_projection(const DenseMatrix& q, const DenseMatrix& bt, std::uint64_t kept, Pool pool) {
    const std::uint64_t l = q.cols();
    auto t = start_timing();
    DenseMatrix g = gram(bt, pool);
    print_timing("Gram G = B_t^T B_t", t);

    t = start_timing();
    auto eig = self_adjoint_eigen(g);
    if (!eig) return eig.error();
    print_timing(solver_label("eigendecomp(G)"), t);

    t = start_timing();
    std::vector<float> s(kept);
    DenseMatrix uk = DenseMatrix::zeros(l, kept);
    for (std::uint64_t j = 0; j < kept; ++j) {
        const float lambda = eig->values[l - 1 - j];
        s[j] = lambda > 0.0f ? std::sqrt(lambda) : 0.0f;
        for (std::uint64_t i = 0; i < l; ++i) uk(i, j) = eig->vectors(i, l - 1 - j);
    }
    DenseMatrix z = matmul(q, uk);
    for (std::uint64_t r = 0; r < z.rows(); ++r) {
        float* zr = z.row(r);
        for (std::uint64_t j = 0; j < kept; ++j) zr[j] *= s[j];
    }
    print_timing("final Z = Q U sqrt(\u039B)", t);

    t = start_timing();
    DenseMatrix v = matmul(bt, uk);
    std::vector<float> inv(kept, 1.0f);
    for (std::uint64_t j = 0; j < kept; ++j)
        if (s[j] != 0.0f) inv[j] = 1.0f / s[j];
    for (std::uint64_t c = 0; c < v.rows(); ++c) {
        float* vc = v.row(c);
        for (std::uint64_t j = 0; j < kept; ++j)
            if (s[j] != 0.0f) vc[j] *= inv[j];
    }
    print_timing("compute components_t = V", t);
    return TruncatedSvd{std::move(z), std::move(v), std::move(s)};
}

}  // namespace

Result<TruncatedSvd> truncated_svd_csr(std::span<const float> data, std::span<const std::int32_t> indices,
                                       std::span<const std::int64_t> indptr, std::uint64_t n_rows, std::uint64_t n_cols,
                                       std::uint64_t k, std::uint64_t n_power_iter, std::uint64_t oversample,
                                       std::optional<std::uint64_t> seed, Pool pool) {
    if (k == 0) return value_error("k must be >= 1");
    if (k > n_cols)
        return value_error("k=" + std::to_string(k) + " > n_cols=" + std::to_string(n_cols) +
                           " (cannot compute more components than columns)");
    if (Status arrays = check_csr_arrays(data, indices, indptr, n_rows, CsrWording::fit); !arrays)
        return arrays.error();
    if (data.empty()) return zero_result(n_rows, n_cols, std::min(k, n_rows));
    const std::uint64_t k_plus = k + oversample;  // wraps, as documented
    if (Status sizes = check_fit_sizes(indices, n_rows, n_cols, k_plus, pool); !sizes) return sizes.error();
    // Entries that no row covers are ignored, so without rows X is empty.
    if (n_rows == 0) return zero_result(0, n_cols, 0);
    const std::uint64_t l = std::min({k_plus, n_cols, std::max<std::uint64_t>(n_rows, 1)});

    auto t = start_timing();
    auto transposed = build_transposed(data, indices, indptr, n_rows, n_cols, pool);
    if (!transposed) return transposed.error();
    print_timing("build CSC transpose", t);

    const SparseOperand x{data, indices, indptr, n_rows, n_cols, transposed.value()};
    auto q = range_finder(x, l, n_power_iter, seed.value_or(DEFAULT_SEED), pool);
    if (!q) return q.error();

    t = start_timing();
    const DenseMatrix bt = transpose_times(x.xt, q.value(), l, pool);
    print_timing("B_t = X^T @ Q", t);
    transposed.value() = Transposed();  // its memory back before the decomposition's matrices
    return decompose_projection(q.value(), bt, std::min({k, l, n_rows}), pool);
}

Result<DenseMatrix> truncated_svd_transform_csr(std::span<const float> data, std::span<const std::int32_t> indices,
                                                std::span<const std::int64_t> indptr, std::uint64_t n_rows,
                                                std::uint64_t n_cols, std::uint64_t fitted_n_cols,
                                                const DenseMatrix& components_t, Pool pool) {
    if (Status fits = check_fitted_cols(n_cols, fitted_n_cols); !fits) return fits.error();
    if (Status arrays = check_csr_arrays(data, indices, indptr, n_rows, CsrWording::transform); !arrays)
        return arrays.error();
    if (data.empty()) return DenseMatrix::zeros(n_rows, components_t.cols());
    return csr_times_components(data, indices, indptr, n_rows, n_cols, components_t, pool);
}

}  // namespace vesk
