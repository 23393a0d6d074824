// The dense solver: every LAPACK and BLAS call of the module goes through here.
#include "dense_solver.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>

#include "threads.hpp"

extern "C" {
void sgeqrf_(const int* m, const int* n, float* a, const int* lda, float* tau, float* work, const int* lwork,
             int* info);
void sorgqr_(const int* m, const int* n, const int* k, float* a, const int* lda, const float* tau, float* work,
             const int* lwork, int* info);
void ssyevd_(const char* jobz, const char* uplo, const int* n, float* a, const int* lda, float* w, float* work,
             const int* lwork, int* iwork, const int* liwork, int* info, std::size_t jobz_len, std::size_t uplo_len);
// The two trailing arguments are the hidden lengths of the character
// arguments (gfortran convention).
void sgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, float* a, const int* lda, float* s,
             float* u, const int* ldu, float* vt, const int* ldvt, float* work, const int* lwork, int* info,
             std::size_t jobu_len, std::size_t jobvt_len);
}

#include <cblas.h>

namespace vesk {

namespace {

// The serial OpenBLAS build shares its work buffers between calls, so two
// threads inside it at once corrupt each other's results: every call into it
// holds this lock.
std::mutex& blas_mutex() {
    static std::mutex mu;
    return mu;
}

// The solver's column-major copy of a row-major matrix, element (i, j) to (i, j).
std::vector<float> to_solver_matrix(const DenseMatrix& a) {
    const std::size_t m = a.rows(), n = a.cols();
    std::vector<float> out(m * n);
    // Blocked transpose: both sides stay in cache.
    constexpr std::size_t B = 64;
    for (std::size_t i0 = 0; i0 < m; i0 += B)
        for (std::size_t j0 = 0; j0 < n; j0 += B)
            for (std::size_t i = i0; i < std::min(m, i0 + B); ++i)
                for (std::size_t j = j0; j < std::min(n, j0 + B); ++j) out[j * m + i] = a(i, j);
    return out;
}

void lapack_failed(const char* routine, int info) {
    invariant_failed(std::string(routine) + " rejected argument " + std::to_string(-info));
}

int as_int(std::size_t v) {
    if (v > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        invariant_failed("dimension " + std::to_string(v) + " exceeds the solver's 32-bit range");
    return static_cast<int>(v);
}

}  // namespace

DenseMatrix matmul(const DenseMatrix& a, const DenseMatrix& b) {
    DenseMatrix c = DenseMatrix::zeros(a.rows(), b.cols());
    if (c.size() == 0) return c;
    if (a.cols() == 0) return c;
    std::lock_guard<std::mutex> lock(blas_mutex());
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, as_int(a.rows()), as_int(b.cols()), as_int(a.cols()), 1.0f,
                a.data(), as_int(a.cols()), b.data(), as_int(b.cols()), 0.0f, c.data(), as_int(c.cols()));
    return c;
}

namespace {

// Householder QR of the column-major m x n matrix `a` (leading dimension lda)
// in place, then the explicit first n columns of Q in place.
void householder_q(int m, int n, float* a, int lda) {
    const int k = std::min(m, n);
    std::vector<float> tau(static_cast<std::size_t>(k));
    int info = 0, query = -1;
    float w1 = 0, w2 = 0;
    sgeqrf_(&m, &n, a, &lda, tau.data(), &w1, &query, &info);
    if (info != 0) lapack_failed("sgeqrf", info);
    sorgqr_(&m, &k, &k, a, &lda, tau.data(), &w2, &query, &info);
    if (info != 0) lapack_failed("sorgqr", info);
    int lwork = std::max({1, static_cast<int>(w1), static_cast<int>(w2)});
    std::vector<float> work(static_cast<std::size_t>(lwork));
    sgeqrf_(&m, &n, a, &lda, tau.data(), work.data(), &lwork, &info);
    if (info != 0) lapack_failed("sgeqrf", info);
    sorgqr_(&m, &k, &k, a, &lda, tau.data(), work.data(), &lwork, &info);
    if (info != 0) lapack_failed("sorgqr", info);
}

// Euclidean norm of x[0], x[stride], ... (len values), scaled against overflow.
float scaled_norm(const float* x, std::size_t len, std::size_t stride) {
    float scale = 0.0f;
    for (std::size_t i = 0; i < len; ++i) scale = std::max(scale, std::fabs(x[i * stride]));
    if (scale == 0.0f || !std::isfinite(scale)) return scale;
    float sum = 0.0f;
    for (std::size_t i = 0; i < len; ++i) {
        const float t = x[i * stride] / scale;
        sum += t * t;
    }
    return scale * std::sqrt(sum);
}

// Householder QR in place of a row-major m x n block w (m >= n), as LAPACK's
// unblocked sgeqr2: R in the upper triangle, reflector j's vector below the
// diagonal of column j (its leading 1 implied), tau[j] its scalar. Runs in
// worker threads, so it stays clear of the (shared-buffer) BLAS.
void leaf_qr(float* w, std::size_t m, std::size_t n, float* tau, float* acc) {
    for (std::size_t j = 0; j < n; ++j) {
        float* wj = w + j * n;
        const float alpha = wj[j];
        const float xnorm = scaled_norm(wj + n + j, m - j - 1, n);
        if (xnorm == 0.0f) {
            tau[j] = 0.0f;
            continue;
        }
        const float beta = -std::copysign(std::hypot(alpha, xnorm), alpha);
        tau[j] = (beta - alpha) / beta;
        const float scal = 1.0f / (alpha - beta);
        for (std::size_t i = j + 1; i < m; ++i) w[i * n + j] *= scal;
        wj[j] = beta;
        // Apply I - tau v v^T to the columns right of j.
        const std::size_t c0 = j + 1;
        if (c0 == n) continue;
        for (std::size_t c = c0; c < n; ++c) acc[c] = wj[c];
        for (std::size_t i = j + 1; i < m; ++i) {
            const float vi = w[i * n + j];
            const float* __restrict wi = w + i * n;
            for (std::size_t c = c0; c < n; ++c) acc[c] += vi * wi[c];
        }
        for (std::size_t c = c0; c < n; ++c) acc[c] *= tau[j];
        for (std::size_t c = c0; c < n; ++c) wj[c] -= acc[c];
        for (std::size_t i = j + 1; i < m; ++i) {
            const float vi = w[i * n + j];
            float* __restrict wi = w + i * n;
            for (std::size_t c = c0; c < n; ++c) wi[c] -= vi * acc[c];
        }
    }
}

// x (m x n, row-major) = H_0 H_1 ... H_{n-1} x for the reflectors of leaf_qr.
void apply_leaf_q(const float* w, std::size_t m, std::size_t n, const float* tau, float* x, float* acc) {
    for (std::size_t jj = n; jj-- > 0;) {
        if (tau[jj] == 0.0f) continue;
        float* xj = x + jj * n;
        for (std::size_t c = 0; c < n; ++c) acc[c] = xj[c];
        for (std::size_t i = jj + 1; i < m; ++i) {
            const float vi = w[i * n + jj];
            const float* __restrict xi = x + i * n;
            for (std::size_t c = 0; c < n; ++c) acc[c] += vi * xi[c];
        }
        for (std::size_t c = 0; c < n; ++c) acc[c] *= tau[jj];
        for (std::size_t c = 0; c < n; ++c) xj[c] -= acc[c];
        for (std::size_t i = jj + 1; i < m; ++i) {
            const float vi = w[i * n + jj];
            float* __restrict xi = x + i * n;
            for (std::size_t c = 0; c < n; ++c) xi[c] -= vi * acc[c];
        }
    }
}

}  // namespace

// Tall matrices are factorised as a tree of Householder QRs: each block of
// rows on its own (in parallel, on the default pool), then the stacked R
// factors (again as a tree when they are tall); Q is the product of the
// levels. The blocks depend on the shape only, so the result does not depend
// on the worker count.
DenseMatrix thin_q_from(const DenseMatrix& a) {
    const std::size_t m = a.rows(), n = a.cols(), kmin = std::min(m, n);
    DenseMatrix q = DenseMatrix::zeros(m, kmin);
    if (kmin == 0) return q;
    // Leaves of about 1,500 rows keep a block's working set in cache.
    const std::size_t blocks = m / std::max<std::size_t>(8 * n, 1536);
    if (blocks < 2) {
        std::vector<float> s = to_solver_matrix(a);
        {
            std::lock_guard<std::mutex> lock(blas_mutex());
            householder_q(as_int(m), as_int(n), s.data(), as_int(m));
        }
        constexpr std::size_t B = 64;
        for (std::size_t i0 = 0; i0 < m; i0 += B)
            for (std::size_t j0 = 0; j0 < kmin; j0 += B)
                for (std::size_t i = i0; i < std::min(m, i0 + B); ++i)
                    for (std::size_t j = j0; j < std::min(kmin, j0 + B); ++j) q(i, j) = s[j * m + i];
        return q;
    }
    // Here m >= 8 n, so every block has at least n rows and kmin = n.
    const std::size_t stacked_rows = blocks * n;
    auto begin = [&](std::size_t b) { return b * m / blocks; };
    std::vector<std::vector<float>> local(blocks), taus(blocks);
    DenseMatrix stacked = DenseMatrix::zeros(stacked_rows, n);  // the leaves' R factors, one above the other
    parallel_items(nullptr, blocks, [&](std::size_t b) {
        const std::size_t r0 = begin(b), mb = begin(b + 1) - r0;
        std::vector<float>& w = local[b];
        w.assign(a.row(r0), a.row(r0) + mb * n);
        taus[b].assign(n, 0.0f);
        std::vector<float> acc(n);
        leaf_qr(w.data(), mb, n, taus[b].data(), acc.data());
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t i = 0; i <= j; ++i) stacked(b * n + i, j) = w[i * n + j];
    });
    // The stacked factors are themselves tall for large inputs: the same tree.
    const DenseMatrix top = thin_q_from(stacked);
    parallel_items(nullptr, blocks, [&](std::size_t b) {
        const std::size_t r0 = begin(b), mb = begin(b + 1) - r0;
        // Rows of block b of Q: its reflectors applied to [Q2_b; 0], Q2_b
        // being rows b*n .. b*n + n - 1 of the stacked factor's Q.
        float* x = q.row(r0);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t c = 0; c < n; ++c) x[i * n + c] = top(b * n + i, c);
        std::vector<float> acc(n);
        apply_leaf_q(local[b].data(), mb, n, taus[b].data(), x, acc.data());
        std::vector<float>().swap(local[b]);
    });
    return q;
}

Result<Eigen> self_adjoint_eigen(const DenseMatrix& g) {
    const std::size_t n = g.rows();
    DenseMatrix sym = DenseMatrix::zeros(n, n);
    std::copy(g.data(), g.data() + g.size(), sym.data());
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j) {
            const float v = (g(i, j) + g(j, i)) * 0.5f;
            sym(i, j) = v;
            sym(j, i) = v;
        }
    Eigen out{std::vector<float>(n), DenseMatrix::zeros(n, n)};
    if (n == 0) return out;
    // The iterative solver may not return on non-finite input: report it as
    // not converging instead of calling it.
    for (std::size_t i = 0; i < sym.size(); ++i)
        if (!std::isfinite(sym.data()[i])) return value_error("Eigendecomposition failed: NoConvergence");
    std::vector<float> s = to_solver_matrix(sym);
    const int in = as_int(n);
    const char jobz = 'V', uplo = 'L';
    std::lock_guard<std::mutex> lock(blas_mutex());
    int info = 0, query = -1, iwsize = 0;
    float wsize = 0;
    ssyevd_(&jobz, &uplo, &in, s.data(), &in, out.values.data(), &wsize, &query, &iwsize, &query, &info, 1, 1);
    if (info != 0) lapack_failed("ssyevd", info);
    int lwork = std::max(1, static_cast<int>(wsize)), liwork = std::max(1, iwsize);
    std::vector<float> work(static_cast<std::size_t>(lwork));
    std::vector<int> iwork(static_cast<std::size_t>(liwork));
    ssyevd_(&jobz, &uplo, &in, s.data(), &in, out.values.data(), work.data(), &lwork, iwork.data(), &liwork, &info, 1,
            1);
    if (info < 0) lapack_failed("ssyevd", info);
    if (info > 0) return value_error("Eigendecomposition failed: NoConvergence");
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t i = 0; i < n; ++i) out.vectors(r, i) = s[i * n + r];
    return out;
}
void matmul_rows(const float* a, const float* b, float* c, int rows, int k, int n) {
    if (rows == 0 || n == 0) return;
    std::lock_guard<std::mutex> lock(blas_mutex());
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, rows, n, k, 1.0f, a, k, b, n, 0.0f, c, n);
}

std::optional<std::string> singular_values_and_vt(std::vector<float>& a, int m, int l, std::vector<float>& s,
                                                  std::vector<float>& vt, std::vector<float>& work) {
    s.resize(static_cast<std::size_t>(std::min(m, l)));
    vt.resize(static_cast<std::size_t>(l) * static_cast<std::size_t>(l));
    const int lda = std::max(m, 1), ldu = 1, ldvt = std::max(l, 1);
    float u_dummy = 0.0f, query = 0.0f;
    int lwork = -1, info = 0;
    std::lock_guard<std::mutex> lock(blas_mutex());
    sgesvd_("N", "A", &m, &l, a.data(), &lda, s.data(), &u_dummy, &ldu, vt.data(), &ldvt, &query, &lwork, &info, 1,
            1);
    if (info == 0) {
        const std::size_t lo = static_cast<std::size_t>(std::min(m, l)), hi = static_cast<std::size_t>(std::max(m, l));
        const double minimum = std::max(3.0 * double(lo) + double(hi), 5.0 * double(lo));
        const double wanted = std::max({std::ceil(double(query)), minimum, 1.0});
        if (wanted > std::numeric_limits<int>::max())
            return "workspace of " + std::to_string(wanted) + " values is too large";
        lwork = static_cast<int>(wanted);
        work.resize(static_cast<std::size_t>(lwork));
        sgesvd_("N", "A", &m, &l, a.data(), &lda, s.data(), &u_dummy, &ldu, vt.data(), &ldvt, work.data(), &lwork,
                &info, 1, 1);
    }
    if (info > 0) return "Computational failure in LAPACK subroutine: return_code = " + std::to_string(info);
    if (info < 0) return "Invalid value for LAPACK subroutine " + std::to_string(-info) + "-th argument";
    return std::nullopt;
}

}  // namespace vesk
