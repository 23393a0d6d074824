// The dense solver: every LAPACK and BLAS call of the module goes through here.
#include "dense_solver.hpp"

#include <immintrin.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <string>

#include "sparse_products.hpp"
#include "threads.hpp"

extern "C" {
void sgeqrf_(const int* m, const int* n, float* a, const int* lda, float* tau, float* work, const int* lwork,
             int* info);
void sorgqr_(const int* m, const int* n, const int* k, float* a, const int* lda, const float* tau, float* work,
             const int* lwork, int* info);
// The two trailing arguments of ssyevd_ and sgesvd_ are the hidden lengths of
// their character arguments (gfortran convention).
void ssyevd_(const char* jobz, const char* uplo, const int* n, float* a, const int* lda, float* w, float* work,
             const int* lwork, int* iwork, const int* liwork, int* info, std::size_t jobz_len, std::size_t uplo_len);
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

// A process forked while another thread is inside a BLAS call would hold the
// lock in the child, where that thread does not exist, and wait for it for
// ever. So a fork waits for the call to end, holding the lock across the fork,
// and both processes then release it.
void lock_for_fork() { blas_mutex().lock(); }
void unlock_after_fork() { blas_mutex().unlock(); }
const bool g_fork_hook = pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork) == 0;

// The library takes a work buffer of 128 MiB at its first call that needs
// one and keeps it for the calls after (they take turns, so one is all it
// ever takes). Where it cannot have it (an address-space limit) it tries
// again for ever, so the first call here checks the room first and makes
// the library take its buffer at once: without room the call fails with
// std::bad_alloc instead of hanging. The margin covers the library's own
// page of alignment.
constexpr std::size_t kBlasBufferBytes = (std::size_t{128} << 20) + (std::size_t{64} << 10);
bool g_blas_buffer_taken = false;  // guarded by blas_mutex()

// The BLAS lock, held, with the library's work buffer in place.
std::unique_lock<std::mutex> lock_blas() {
    std::unique_lock<std::mutex> lock(blas_mutex());
    if (!g_blas_buffer_taken) {
        void* room = std::malloc(kBlasBufferBytes);
        if (room == nullptr) throw std::bad_alloc();
        std::free(room);
        // ssymv takes the buffer whenever n > 0 and alpha != 0.
        const float a = 0.0f, x = 0.0f;
        float y = 0.0f;
        cblas_ssymv(CblasColMajor, CblasUpper, 1, 1.0f, &a, 1, &x, 1, 0.0f, &y, 1);
        g_blas_buffer_taken = true;
    }
    return lock;
}

// The solver's column-major copy of a row-major matrix, element (i, j) to (i, j).
std::vector<float> to_solver_matrix(const DenseMatrix& a) {
    const std::size_t m = a.rows(), n = a.cols();
    std::vector<float> out(m * n);
    transpose_copy(a.data(), m, n, n, out.data(), m);
    return out;
}

[[noreturn]] void lapack_failed(const char* routine, int info) {
    invariant_failed(std::string(routine) + " rejected argument " + std::to_string(-info));
}

int as_int(std::size_t v) {
    if (v > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        invariant_failed("dimension " + std::to_string(v) + " exceeds the solver's 32-bit range");
    return static_cast<int>(v);
}

}  // namespace

void transpose_copy(const float* src, std::size_t rows, std::size_t cols, std::size_t src_ld, float* dst,
                    std::size_t dst_ld) {
    // Tiles of 64 x 64 floats: a tile of each side (16 KiB apiece) stays in
    // the first-level cache while the other is walked across its lines.
    constexpr std::size_t kTile = 64;
    for (std::size_t i0 = 0; i0 < rows; i0 += kTile) {
        const std::size_t i1 = std::min(rows, i0 + kTile);
        for (std::size_t j0 = 0; j0 < cols; j0 += kTile) {
            const std::size_t j1 = std::min(cols, j0 + kTile);
            for (std::size_t i = i0; i < i1; ++i)
                for (std::size_t j = j0; j < j1; ++j) dst[j * dst_ld + i] = src[i * src_ld + j];
        }
    }
}

DenseMatrix matmul(const DenseMatrix& a, const DenseMatrix& b) {
    DenseMatrix c = DenseMatrix::zeros(a.rows(), b.cols());
    if (c.size() == 0) return c;
    if (a.cols() == 0) return c;
    const std::unique_lock<std::mutex> lock = lock_blas();
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, as_int(a.rows()), as_int(b.cols()), as_int(a.cols()), 1.0f,
                a.data(), as_int(a.cols()), b.data(), as_int(b.cols()), 0.0f, c.data(), as_int(c.cols()));
    return c;
}

void matmul_rows(const float* a, const float* b, float* c, std::size_t rows, std::size_t k, std::size_t n) {
    if (rows == 0 || n == 0) return;
    const int m = as_int(rows), ik = as_int(k), in = as_int(n);
    const std::unique_lock<std::mutex> lock = lock_blas();
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, in, ik, 1.0f, a, ik, b, in, 0.0f, c, in);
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

// Euclidean norm of x[0], x[stride], ... (len values), scaled against
// overflow, its squares summed in Sum (float, or double where the columns are
// long enough for a float sum's error to show in Q's orthogonality).
template <class Sum>
[[gnu::always_inline]] inline float scaled_norm(const float* x, std::size_t len, std::size_t stride) {
    float scale = 0.0f;
    for (std::size_t i = 0; i < len; ++i) scale = std::max(scale, std::fabs(x[i * stride]));
    if (scale == 0.0f || !std::isfinite(scale)) return scale;
    Sum sum = 0;
    for (std::size_t i = 0; i < len; ++i) {
        const Sum t = Sum(x[i * stride]) / Sum(scale);
        sum += t * t;
    }
    return static_cast<float>(Sum(scale) * std::sqrt(sum));
}

// Leaves are factorised in panels of this many columns: one panel's
// reflectors are applied to the rest of the leaf at once, so the leaf is
// read twice per panel instead of twice per column.
constexpr std::size_t kPanel = 16;

// Scratch floats that a leaf of n columns needs: tau (n), the triangular
// factor T of every panel, and W (kPanel x n) plus one v row.
std::size_t leaf_factor_size(std::size_t n) { return n + ((n + kPanel - 1) / kPanel) * kPanel * kPanel; }
std::size_t leaf_scratch_size(std::size_t n) { return kPanel * n + kPanel; }

// Row r of the panel's reflector matrix V (kPanel wide): 0 above the
// diagonal, the implied 1 on it, the stored vector below.
[[gnu::always_inline]] inline void v_row(const float* w, std::size_t n, std::size_t j0, std::size_t jb, std::size_t r,
                                         float* v) {
    for (std::size_t k = 0; k < jb; ++k) v[k] = r < j0 + k ? 0.0f : (r == j0 + k ? 1.0f : w[r * n + j0 + k]);
}

// The two products of a panel update over the rows r0 .. r1 - 1 below the
// panel's triangle, where V's rows are plain (v[r][k] = w[r * n + j0 + k]):
// W[k][c] += sum over r (ascending) of V[r][k] * A[r][c], and
// A[r][c] = A[r][c] - V[r][0] * W[0][c] - V[r][1] * W[1][c] - ... in k order.
// Each product is rounded before its add, so the plain and the wide versions
// give the same bits.
[[gnu::always_inline]] inline void vt_times_a(const float* w, std::size_t n, std::size_t j0, std::size_t jb,
                                              std::size_t r0, std::size_t r1, const float* a, std::size_t c0,
                                              std::size_t c1, float* wm) {
    for (std::size_t r = r0; r < r1; ++r) {
        const float* __restrict ar = a + r * n;
        for (std::size_t k = 0; k < jb; ++k) {
            const float vk = w[r * n + j0 + k];
            float* __restrict wk = wm + k * n;
            for (std::size_t c = c0; c < c1; ++c) wk[c] += vk * ar[c];
        }
    }
}

[[gnu::always_inline]] inline void a_minus_v_w(const float* w, std::size_t n, std::size_t j0, std::size_t jb,
                                               std::size_t r0, std::size_t r1, float* a, std::size_t c0, std::size_t c1,
                                               const float* wm) {
    for (std::size_t r = r0; r < r1; ++r) {
        float* __restrict ar = a + r * n;
        for (std::size_t k = 0; k < jb; ++k) {
            const float vk = w[r * n + j0 + k];
            const float* __restrict wk = wm + k * n;
            for (std::size_t c = c0; c < c1; ++c) ar[c] -= vk * wk[c];
        }
    }
}

// Register tile of vt_times_a_wide: 8 rows of W by 32 columns, 16
// accumulators (half the vector registers), while the rows of A stream past:
// each pair of loaded A vectors serves 8 rows of W.
constexpr std::size_t kVtTileRows = 8;
constexpr std::size_t kVtTileCols = 2 * kLanes;
static_assert(kPanel <= kLanes, "a panel has no more columns than a vector has lanes");

// acc[k] += V[r][k] * A[r] for k < kb over `rows` rows in order: A's rows
// (stride a_stride) as two vectors under m0 and m1, V's (stride v_stride)
// from the tile's first reflector on.
[[gnu::always_inline]] VESK_AVX512 inline void add_vt_rows(__m512 (&acc)[kVtTileRows][2], std::size_t kb,
                                                           const float* a, std::size_t a_stride, const float* v,
                                                           std::size_t v_stride, std::size_t rows, __mmask16 m0,
                                                           __mmask16 m1) {
    for (std::size_t r = 0; r < rows; ++r) {
        const float* ar = a + r * a_stride;
        const __m512 x0 = _mm512_maskz_loadu_ps(m0, ar);
        const __m512 x1 = _mm512_maskz_loadu_ps(m1, ar + kLanes);
        const float* vr = v + r * v_stride;
        for (std::size_t k = 0; k < kVtTileRows; ++k) {
            if (k >= kb) break;
            const __m512 vk = _mm512_set1_ps(vr[k]);
            acc[k][0] = _mm512_add_ps(acc[k][0], _mm512_mul_ps(vk, x0));
            acc[k][1] = _mm512_add_ps(acc[k][1], _mm512_mul_ps(vk, x1));
        }
    }
}

VESK_AVX512 void vt_times_a_wide(const float* w, std::size_t n, std::size_t j0, std::size_t jb, std::size_t r0,
                                 std::size_t r1, const float* a, std::size_t c0, std::size_t c1, float* wm) {
    for (std::size_t c = c0; c < c1; c += kVtTileCols) {
        const std::size_t width = std::min(kVtTileCols, c1 - c);
        const __mmask16 m0 = lane_mask(width);
        const __mmask16 m1 = width <= kLanes ? 0 : lane_mask(width - kLanes);
        for (std::size_t k0 = 0; k0 < jb; k0 += kVtTileRows) {
            const std::size_t kb = std::min(kVtTileRows, jb - k0);
            __m512 acc[kVtTileRows][2];
            for (std::size_t k = 0; k < kVtTileRows; ++k) {
                acc[k][0] = k < kb ? _mm512_maskz_loadu_ps(m0, wm + (k0 + k) * n + c) : _mm512_setzero_ps();
                acc[k][1] = k < kb ? _mm512_maskz_loadu_ps(m1, wm + (k0 + k) * n + c + kLanes) : _mm512_setzero_ps();
            }
            add_vt_rows(acc, kb, a + r0 * n + c, n, w + r0 * n + j0 + k0, n, r1 - r0, m0, m1);
            for (std::size_t k = 0; k < kb; ++k) {
                _mm512_mask_storeu_ps(wm + (k0 + k) * n + c, m0, acc[k][0]);
                _mm512_mask_storeu_ps(wm + (k0 + k) * n + c + kLanes, m1, acc[k][1]);
            }
        }
    }
}

// One vector's columns of all (up to kPanel) rows of W in registers; each row
// of A is loaded, has the rows of W subtracted in k order, and is stored.
VESK_AVX512 void a_minus_v_w_wide(const float* w, std::size_t n, std::size_t j0, std::size_t jb, std::size_t r0,
                                  std::size_t r1, float* a, std::size_t c0, std::size_t c1, const float* wm) {
    for (std::size_t c = c0; c < c1; c += kLanes) {
        const __mmask16 m0 = lane_mask(std::min(kLanes, c1 - c));
        __m512 wt[kPanel];
        for (std::size_t k = 0; k < kPanel; ++k)
            wt[k] = k < jb ? _mm512_maskz_loadu_ps(m0, wm + k * n + c) : _mm512_setzero_ps();
        for (std::size_t r = r0; r < r1; ++r) {
            float* ar = a + r * n + c;
            __m512 x = _mm512_maskz_loadu_ps(m0, ar);
            const float* vr = w + r * n + j0;
            for (std::size_t k = 0; k < kPanel; ++k) {
                if (k >= jb) break;
                x = _mm512_sub_ps(x, _mm512_mul_ps(_mm512_set1_ps(vr[k]), wt[k]));
            }
            _mm512_mask_storeu_ps(ar, m0, x);
        }
    }
}

void vt_times_a_any(const float* w, std::size_t n, std::size_t j0, std::size_t jb, std::size_t r0, std::size_t r1,
                    const float* a, std::size_t c0, std::size_t c1, float* wm) {
    if (r0 >= r1 || c0 >= c1) return;
    if (wide_vectors()) return vt_times_a_wide(w, n, j0, jb, r0, r1, a, c0, c1, wm);
    vt_times_a(w, n, j0, jb, r0, r1, a, c0, c1, wm);
}

void a_minus_v_w_any(const float* w, std::size_t n, std::size_t j0, std::size_t jb, std::size_t r0, std::size_t r1,
                     float* a, std::size_t c0, std::size_t c1, const float* wm) {
    if (r0 >= r1 || c0 >= c1) return;
    if (wide_vectors()) return a_minus_v_w_wide(w, n, j0, jb, r0, r1, a, c0, c1, wm);
    a_minus_v_w(w, n, j0, jb, r0, r1, a, c0, c1, wm);
}

// W (jb rows of stride n; columns c0 .. c1 - 1) = V^T A for the reflectors V
// of the panel at column j0 (rows j0 .. m - 1 of w) and the same columns of
// A: first the triangle's rows, where V holds zeros (skipped) and the implied
// ones, then the plain rows. Every element sums its rows in ascending order.
[[gnu::always_inline]] inline void panel_vt_times(const float* w, std::size_t m, std::size_t n, std::size_t j0,
                                                  std::size_t jb, const float* a, std::size_t c0, std::size_t c1,
                                                  float* wm, float* v) {
    for (std::size_t k = 0; k < jb; ++k)
        for (std::size_t c = c0; c < c1; ++c) wm[k * n + c] = 0.0f;
    const std::size_t pend = j0 + jb;
    for (std::size_t r = j0; r < pend; ++r) {
        v_row(w, n, j0, jb, r, v);
        const float* __restrict ar = a + r * n;
        for (std::size_t k = 0; k < jb; ++k) {
            const float vk = v[k];
            if (vk == 0.0f) continue;
            float* __restrict wk = wm + k * n;
            for (std::size_t c = c0; c < c1; ++c) wk[c] += vk * ar[c];
        }
    }
    vt_times_a_any(w, n, j0, jb, pend, m, a, c0, c1, wm);
}

// A (columns c0 .. c1 - 1) -= V W for the same panel, the triangle's rows
// first; each element subtracts in k order.
[[gnu::always_inline]] inline void panel_subtract_v_times(const float* w, std::size_t m, std::size_t n, std::size_t j0,
                                                          std::size_t jb, float* a, std::size_t c0, std::size_t c1,
                                                          const float* wm, float* v) {
    const std::size_t pend = j0 + jb;
    for (std::size_t r = j0; r < pend; ++r) {
        v_row(w, n, j0, jb, r, v);
        float* __restrict ar = a + r * n;
        for (std::size_t k = 0; k < jb; ++k) {
            const float vk = v[k];
            if (vk == 0.0f) continue;
            const float* __restrict wk = wm + k * n;
            for (std::size_t c = c0; c < c1; ++c) ar[c] -= vk * wk[c];
        }
    }
    a_minus_v_w_any(w, n, j0, jb, pend, m, a, c0, c1, wm);
}

// Columns j0 .. pend - 1 of w (rows j .. m - 1 live) by Householder
// reflectors one column at a time, each applied at once to the panel's later
// columns (`acc` holds n floats). tau[j] for each column.
template <class NormSum>
[[gnu::always_inline]] inline void factor_panel_columns(float* w, std::size_t m, std::size_t n, std::size_t j0,
                                                        std::size_t pend, float* tau, float* acc) {
    for (std::size_t j = j0; j < pend; ++j) {
        float* wj = w + j * n;
        const float alpha = wj[j];
        const float xnorm = scaled_norm<NormSum>(wj + n + j, m - j - 1, n);
        if (xnorm == 0.0f) {
            tau[j] = 0.0f;
            continue;
        }
        const float beta = -std::copysign(std::hypot(alpha, xnorm), alpha);
        tau[j] = (beta - alpha) / beta;
        const float scal = 1.0f / (alpha - beta);
        for (std::size_t i = j + 1; i < m; ++i) w[i * n + j] *= scal;
        wj[j] = beta;
        const std::size_t c0 = j + 1;
        if (c0 == pend) continue;
        for (std::size_t c = c0; c < pend; ++c) acc[c] = wj[c];
        for (std::size_t i = j + 1; i < m; ++i) {
            const float vi = w[i * n + j];
            const float* __restrict wi = w + i * n;
            for (std::size_t c = c0; c < pend; ++c) acc[c] += vi * wi[c];
        }
        for (std::size_t c = c0; c < pend; ++c) acc[c] *= tau[j];
        for (std::size_t c = c0; c < pend; ++c) wj[c] -= acc[c];
        for (std::size_t i = j + 1; i < m; ++i) {
            const float vi = w[i * n + j];
            float* __restrict wi = w + i * n;
            for (std::size_t c = c0; c < pend; ++c) wi[c] -= vi * acc[c];
        }
    }
}

// The upper-triangular T (jb x jb, row stride ts) of the reflectors with
// factors tau whose vectors have the Gram matrix `gram` (row stride gs), as
// LAPACK's slarft: row by row from the left, each sum in ascending order.
[[gnu::always_inline]] inline void t_from_gram(const float* tau, const float* gram, std::size_t gs, std::size_t jb,
                                               float* t, std::size_t ts) {
    for (std::size_t i = 0; i < jb; ++i) {
        const float ti = tau[i];
        t[i * ts + i] = ti;
        for (std::size_t k = 0; k < i; ++k) {
            float sum = 0.0f;
            for (std::size_t p = k; p < i; ++p) sum += t[k * ts + p] * gram[p * gs + i];
            t[k * ts + i] = -ti * sum;
        }
    }
}

// The panel's upper-triangular T (t[k * kPanel + i]) from the Gram matrix of
// its V, as LAPACK's slarft: H_j0 ... H_j0+jb-1 = I - V T V^T.
[[gnu::always_inline]] inline void panel_t(const float* w, std::size_t m, std::size_t n, std::size_t j0, std::size_t jb,
                                           const float* tau, float* t, float* scratch) {
    const std::size_t pend = j0 + jb;
    float* v = scratch + kPanel * n;
    // gram[k][i] = sum over rows of V[r][k] * V[r][i]: the triangle's
    // rows, then the plain rows through the block kernel (in W's place).
    float* g = scratch;  // kPanel rows of stride n, columns j0 .. pend - 1
    for (std::size_t k = 0; k < jb; ++k)
        for (std::size_t i = j0; i < pend; ++i) g[k * n + i] = 0.0f;
    for (std::size_t r = j0; r < pend; ++r) {
        v_row(w, n, j0, jb, r, v);
        for (std::size_t k = 0; k < jb; ++k)
            for (std::size_t i = 0; i < jb; ++i) g[k * n + j0 + i] += v[k] * v[i];
    }
    vt_times_a_any(w, n, j0, jb, pend, m, w, j0, pend, g);
    float gram[kPanel * kPanel];
    for (std::size_t k = 0; k < jb; ++k)
        for (std::size_t i = 0; i < jb; ++i) gram[k * kPanel + i] = g[k * n + j0 + i];
    t_from_gram(tau + j0, gram, kPanel, jb, t, kPanel);
}

// W = T^T W for an upper-triangular T of jb x jb (row stride ts) over W's
// columns c0 .. c1 - 1 (row stride ws), in place: the last row first, each
// row scaled by T's diagonal element, then the rows above it added in order.
[[gnu::always_inline]] inline void t_transposed_times(const float* t, std::size_t ts, std::size_t jb, float* wm,
                                                      std::size_t ws, std::size_t c0, std::size_t c1) {
    for (std::size_t k = jb; k-- > 0;) {
        float* __restrict wk = wm + k * ws;
        const float tkk = t[k * ts + k];
        for (std::size_t c = c0; c < c1; ++c) wk[c] *= tkk;
        for (std::size_t p = 0; p < k; ++p) {
            const float tpk = t[p * ts + k];
            const float* __restrict wp = wm + p * ws;
            for (std::size_t c = c0; c < c1; ++c) wk[c] += tpk * wp[c];
        }
    }
}

// W = T W over the same shapes: the first row first, each row scaled by T's
// diagonal element, then the rows below it added in order.
[[gnu::always_inline]] inline void t_times(const float* t, std::size_t ts, std::size_t jb, float* wm, std::size_t ws,
                                           std::size_t c0, std::size_t c1) {
    for (std::size_t k = 0; k < jb; ++k) {
        float* __restrict wk = wm + k * ws;
        const float tkk = t[k * ts + k];
        for (std::size_t c = c0; c < c1; ++c) wk[c] *= tkk;
        for (std::size_t p = k + 1; p < jb; ++p) {
            const float tkp = t[k * ts + p];
            const float* __restrict wp = wm + p * ws;
            for (std::size_t c = c0; c < c1; ++c) wk[c] += tkp * wp[c];
        }
    }
}

// Householder QR in place of a row-major m x n block w (m >= n): R in the
// upper triangle, reflector j's vector below the diagonal of column j (its
// leading 1 implied). `factor` receives tau[j] for every column, then the
// upper-triangular T of each panel (H_j0 ... H_j0+jb-1 = I - V T V^T).
// Runs in worker threads, so it stays clear of the (shared-buffer) BLAS.
// O(m n^2); the panel's reflectors reach the rest of the leaf as two
// products (W = T^T V^T A2, A2 -= V W).
template <class NormSum>
[[gnu::always_inline]] inline void leaf_qr_body(float* w, std::size_t m, std::size_t n, float* factor, float* scratch) {
    float* tau = factor;
    for (std::size_t j0 = 0; j0 < n; j0 += kPanel) {
        const std::size_t jb = std::min(kPanel, n - j0), pend = j0 + jb;
        factor_panel_columns<NormSum>(w, m, n, j0, pend, tau, scratch);
        float* t = factor + n + (j0 / kPanel) * kPanel * kPanel;
        panel_t(w, m, n, j0, jb, tau, t, scratch);
        // The rest of the leaf: A2 = (I - V T^T V^T) A2.
        const std::size_t c0 = pend;
        if (c0 == n) continue;
        float* wm = scratch;  // W, kPanel x n, only columns c0 .. n - 1 used
        float* v = scratch + kPanel * n;
        panel_vt_times(w, m, n, j0, jb, w, c0, n, wm, v);
        t_transposed_times(t, kPanel, jb, wm, n, c0, n);
        panel_subtract_v_times(w, m, n, j0, jb, w, c0, n, wm, v);
    }
}

// x (m x n, row-major) = H_0 H_1 ... H_{n-1} x for the reflectors of
// leaf_qr, a panel at a time from the last: x = (I - V T V^T) x. O(m n^2).
[[gnu::always_inline]] inline void apply_leaf_q_body(const float* w, std::size_t m, std::size_t n, const float* factor,
                                                     float* x, float* scratch) {
    const std::size_t panels = (n + kPanel - 1) / kPanel;
    float* wm = scratch;
    float* v = scratch + kPanel * n;
    for (std::size_t pi = panels; pi-- > 0;) {
        const std::size_t j0 = pi * kPanel, jb = std::min(kPanel, n - j0);
        const float* t = factor + n + pi * kPanel * kPanel;
        panel_vt_times(w, m, n, j0, jb, x, 0, n, wm, v);
        t_times(t, kPanel, jb, wm, n, 0, n);
        panel_subtract_v_times(w, m, n, j0, jb, x, 0, n, wm, v);
    }
}

// The same loops compiled for wide vectors where the processor has them. They
// vectorise across independent columns only (the norm's sum stays serial),
// so both versions give the same bits.
template <class NormSum>
VESK_AVX512_LOOPS void leaf_qr_wide(float* w, std::size_t m, std::size_t n, float* factor, float* scratch) {
    leaf_qr_body<NormSum>(w, m, n, factor, scratch);
}
VESK_AVX512_LOOPS void apply_leaf_q_wide(const float* w, std::size_t m, std::size_t n, const float* factor, float* x,
                                         float* scratch) {
    apply_leaf_q_body(w, m, n, factor, x, scratch);
}

template <class NormSum = float>
void leaf_qr(float* w, std::size_t m, std::size_t n, float* factor, float* scratch) {
    if (wide_vectors()) return leaf_qr_wide<NormSum>(w, m, n, factor, scratch);
    leaf_qr_body<NormSum>(w, m, n, factor, scratch);
}

void apply_leaf_q(const float* w, std::size_t m, std::size_t n, const float* factor, float* x, float* scratch) {
    if (wide_vectors()) return apply_leaf_q_wide(w, m, n, factor, x, scratch);
    apply_leaf_q_body(w, m, n, factor, x, scratch);
}

// Matrices of more than kWideColumns columns take a right-looking blocked QR
// instead (the tree's leaves, at least 8 n rows, then no longer stay in the
// second-level cache: at 448 columns the tree takes 2-3x as long as at 384): blocks of kBlock columns, each factored as
// a leaf (its panels applied within the block only), then its reflectors applied to the trailing columns as one product
// with the block's T. The trailing update, and the accumulation of Q, are split by columns across the workers, so every
// element's arithmetic is the same for any worker count.
constexpr std::size_t kWideColumns = 384;
constexpr std::size_t kBlock = 64;
// Columns of one task of the trailing update: two vectors, the width of the
// kernels' register tiles.
constexpr std::size_t kTileCols = 2 * kLanes;
// Rows of V and A that vt_times_tile_wide keeps in the second-level cache
// while it walks the block's reflectors eight at a time.
constexpr std::size_t kChunkRows = 256;

// W (nb x cw, stride kTileCols) += V^T A over `rows` rows: V is rows x nb
// (stride nb), A rows x cw (stride lda). Each element sums the rows of each
// chunk of kChunkRows in ascending order from zero, each product rounded
// before its add, and adds the chunks' sums to W in order: sums of two short
// levels instead of one as long as the matrix keep Q as orthonormal as
// LAPACK's.
void vt_times_tile(const float* v, std::size_t nb, std::size_t rows, const float* a, std::size_t lda, std::size_t cw,
                   float* wm) {
    alignas(64) float part[kBlock * kTileCols];
    for (std::size_t r0 = 0; r0 < rows; r0 += kChunkRows) {
        const std::size_t r1 = std::min(rows, r0 + kChunkRows);
        std::fill(part, part + nb * kTileCols, 0.0f);
        for (std::size_t r = r0; r < r1; ++r) {
            const float* __restrict ar = a + r * lda;
            for (std::size_t k = 0; k < nb; ++k) {
                const float vk = v[r * nb + k];
                float* __restrict pk = part + k * kTileCols;
                for (std::size_t c = 0; c < cw; ++c) pk[c] += vk * ar[c];
            }
        }
        for (std::size_t e = 0; e < nb * kTileCols; ++e) wm[e] += part[e];
    }
}

// A -= V W over the same shapes; each element subtracts in k order.
void tile_minus_v_times(const float* v, std::size_t nb, std::size_t rows, float* a, std::size_t lda, std::size_t cw,
                        const float* wm) {
    for (std::size_t r = 0; r < rows; ++r) {
        float* __restrict ar = a + r * lda;
        for (std::size_t k = 0; k < nb; ++k) {
            const float vk = v[r * nb + k];
            const float* __restrict wk = wm + k * kTileCols;
            for (std::size_t c = 0; c < cw; ++c) ar[c] -= vk * wk[c];
        }
    }
}

VESK_AVX512 void vt_times_tile_wide(const float* v, std::size_t nb, std::size_t rows, const float* a, std::size_t lda,
                                    std::size_t cw, float* wm) {
    const __mmask16 m0 = lane_mask(cw);
    const __mmask16 m1 = cw <= kLanes ? 0 : lane_mask(cw - kLanes);
    for (std::size_t r0 = 0; r0 < rows; r0 += kChunkRows) {
        const std::size_t r1 = std::min(rows, r0 + kChunkRows);
        for (std::size_t k0 = 0; k0 < nb; k0 += kVtTileRows) {
            const std::size_t kb = std::min(kVtTileRows, nb - k0);
            __m512 acc[kVtTileRows][2];
            for (auto& row : acc) {
                row[0] = _mm512_setzero_ps();
                row[1] = _mm512_setzero_ps();
            }
            add_vt_rows(acc, kb, a + r0 * lda, lda, v + r0 * nb + k0, nb, r1 - r0, m0, m1);
            for (std::size_t k = 0; k < kb; ++k) {
                float* wk = wm + (k0 + k) * kTileCols;
                _mm512_storeu_ps(wk, _mm512_add_ps(_mm512_loadu_ps(wk), acc[k][0]));
                _mm512_storeu_ps(wk + kLanes, _mm512_add_ps(_mm512_loadu_ps(wk + kLanes), acc[k][1]));
            }
        }
    }
}

// Eight rows of A by the tile's two vectors in registers while the rows of W
// go past in k order.
constexpr std::size_t kSubTileRows = 8;

VESK_AVX512 void tile_minus_v_times_wide(const float* v, std::size_t nb, std::size_t rows, float* a, std::size_t lda,
                                         std::size_t cw, const float* wm) {
    const __mmask16 m0 = lane_mask(cw);
    const __mmask16 m1 = cw <= kLanes ? 0 : lane_mask(cw - kLanes);
    for (std::size_t r0 = 0; r0 < rows; r0 += kSubTileRows) {
        const std::size_t rb = std::min(kSubTileRows, rows - r0);
        __m512 x[kSubTileRows][2];
        for (std::size_t r = 0; r < kSubTileRows; ++r) {
            x[r][0] = r < rb ? _mm512_maskz_loadu_ps(m0, a + (r0 + r) * lda) : _mm512_setzero_ps();
            x[r][1] = r < rb ? _mm512_maskz_loadu_ps(m1, a + (r0 + r) * lda + kLanes) : _mm512_setzero_ps();
        }
        const float* vr = v + r0 * nb;
        for (std::size_t k = 0; k < nb; ++k) {
            const __m512 w0 = _mm512_loadu_ps(wm + k * kTileCols);
            const __m512 w1 = _mm512_loadu_ps(wm + k * kTileCols + kLanes);
            for (std::size_t r = 0; r < kSubTileRows; ++r) {
                if (r >= rb) break;
                const __m512 vk = _mm512_set1_ps(vr[r * nb + k]);
                x[r][0] = _mm512_sub_ps(x[r][0], _mm512_mul_ps(vk, w0));
                x[r][1] = _mm512_sub_ps(x[r][1], _mm512_mul_ps(vk, w1));
            }
        }
        for (std::size_t r = 0; r < rb; ++r) {
            _mm512_mask_storeu_ps(a + (r0 + r) * lda, m0, x[r][0]);
            _mm512_mask_storeu_ps(a + (r0 + r) * lda + kLanes, m1, x[r][1]);
        }
    }
}

void vt_times_tile_any(const float* v, std::size_t nb, std::size_t rows, const float* a, std::size_t lda,
                       std::size_t cw, float* wm) {
    if (wide_vectors()) return vt_times_tile_wide(v, nb, rows, a, lda, cw, wm);
    vt_times_tile(v, nb, rows, a, lda, cw, wm);
}

void tile_minus_v_times_any(const float* v, std::size_t nb, std::size_t rows, float* a, std::size_t lda, std::size_t cw,
                            const float* wm) {
    if (wide_vectors()) return tile_minus_v_times_wide(v, nb, rows, a, lda, cw, wm);
    tile_minus_v_times(v, nb, rows, a, lda, cw, wm);
}

// A (rows x cw, stride lda) = (I - V T' V^T) A for one column tile, T' being
// the block's T^T (`transposed`, the factorisation's order) or T (Q's).
void apply_block_to_tile(const float* v, const float* t, std::size_t nb, std::size_t rows, float* a, std::size_t lda,
                         std::size_t cw, bool transposed) {
    alignas(64) float wm[kBlock * kTileCols] = {};
    vt_times_tile_any(v, nb, rows, a, lda, cw, wm);
    if (transposed)
        t_transposed_times(t, nb, nb, wm, kTileCols, 0, kTileCols);
    else
        t_times(t, nb, nb, wm, kTileCols, 0, kTileCols);
    tile_minus_v_times_any(v, nb, rows, a, lda, cw, wm);
}

// One block's reflectors: V ((m - b0) x nb, its unit diagonal and the zeros
// above it explicit) and the upper-triangular T (nb x nb) of
// H_b0 ... H_b0+nb-1 = I - V T V^T.
struct BlockReflectors {
    std::size_t b0 = 0, nb = 0;
    std::vector<float> v, t;
};

// Factors columns b0 .. b0 + nb - 1 (rows b0 .. m - 1) of the row-major
// m x n matrix `a` as a leaf, on the calling thread.
BlockReflectors factor_block(const DenseMatrix& a, std::size_t b0, std::size_t nb) {
    const std::size_t mb = a.rows() - b0;
    BlockReflectors blk{b0, nb, std::vector<float>(mb * nb), std::vector<float>(nb * nb, 0.0f)};
    float* v = blk.v.data();
    for (std::size_t r = 0; r < mb; ++r) std::copy(a.row(b0 + r) + b0, a.row(b0 + r) + b0 + nb, v + r * nb);
    std::vector<float> factor(leaf_factor_size(nb)), scratch(leaf_scratch_size(nb));
    leaf_qr<double>(v, mb, nb, factor.data(), scratch.data());
    for (std::size_t r = 0; r < nb; ++r)
        for (std::size_t c = r; c < nb; ++c) v[r * nb + c] = r == c ? 1.0f : 0.0f;
    // T as LAPACK's slarft, from the Gram matrix of V.
    alignas(64) float gram[kBlock * kTileCols];
    std::vector<float> g(nb * nb);
    for (std::size_t c0 = 0; c0 < nb; c0 += kTileCols) {
        const std::size_t cw = std::min(kTileCols, nb - c0);
        std::fill(gram, gram + kBlock * kTileCols, 0.0f);
        vt_times_tile_any(v, nb, mb, v + c0, nb, cw, gram);
        for (std::size_t k = 0; k < nb; ++k)
            for (std::size_t c = 0; c < cw; ++c) g[k * nb + c0 + c] = gram[k * kTileCols + c];
    }
    t_from_gram(factor.data(), g.data(), nb, nb, blk.t.data(), nb);
    return blk;
}

// Rows b0 .. m - 1, columns c0 .. n - 1 of `x` by the block's reflectors, in
// parallel column tiles.
void apply_block(const BlockReflectors& blk, DenseMatrix& x, std::size_t c0, bool transposed) {
    const std::size_t m = x.rows(), n = x.cols();
    if (c0 >= n) return;
    const std::size_t tiles = (n - c0 + kTileCols - 1) / kTileCols;
    parallel_items(nullptr, tiles, [&](std::size_t i) {
        const std::size_t c = c0 + i * kTileCols, cw = std::min(kTileCols, n - c);
        apply_block_to_tile(blk.v.data(), blk.t.data(), blk.nb, m - blk.b0, x.row(blk.b0) + c, n, cw, transposed);
    });
}

}  // namespace

DenseMatrix lapack_thin_q(const DenseMatrix& a) {
    const std::size_t m = a.rows(), n = a.cols(), kmin = std::min(m, n);
    DenseMatrix q = DenseMatrix::zeros(m, kmin);
    if (kmin == 0) return q;
    std::vector<float> s = to_solver_matrix(a);
    {
        const std::unique_lock<std::mutex> lock = lock_blas();
        householder_q(as_int(m), as_int(n), s.data(), as_int(m));
    }
    transpose_copy(s.data(), kmin, m, m, q.data(), kmin);  // the first kmin columns of Q
    return q;
}

DenseMatrix blocked_thin_q(DenseMatrix a) {
    const std::size_t m = a.rows(), n = a.cols();
    if (m < n) {
        // Q depends on the first m columns only.
        DenseMatrix square = DenseMatrix::uninitialized(m, m);
        for (std::size_t i = 0; i < m; ++i) std::copy(a.row(i), a.row(i) + m, square.row(i));
        return blocked_thin_q(std::move(square));
    }
    std::vector<BlockReflectors> blocks;
    for (std::size_t b0 = 0; b0 < n; b0 += kBlock) {
        const std::size_t nb = std::min(kBlock, n - b0);
        blocks.push_back(factor_block(a, b0, nb));
        apply_block(blocks.back(), a, b0 + nb, true);
    }
    // Q = H_0 ... H_{n-1} [I; 0], the last block first: block b changes only
    // rows and columns from its first column on.
    std::fill(a.data(), a.data() + a.size(), 0.0f);
    for (std::size_t j = 0; j < n; ++j) a(j, j) = 1.0f;
    for (std::size_t b = blocks.size(); b-- > 0;) {
        apply_block(blocks[b], a, blocks[b].b0, false);
        blocks[b] = BlockReflectors();
    }
    return a;
}

// Tall matrices are factorised as a tree of Householder QRs: each block of
// rows on its own (in parallel, on the default pool), then the stacked R
// factors (again as a tree when they are tall); Q is the product of the
// levels. The blocks depend on the shape only, so the result does not depend
// on the worker count.
//
// Leaves have at least kLeafRows rows: about 1,500 rows of l = 110 floats
// (650 KiB) keep a leaf's working set in the second-level cache. They also
// have at least kLeafRowsPerColumn * n rows, so the stacked R factors are at
// most an eighth of the input and the tree's upper levels cost little.
DenseMatrix thin_q_from(DenseMatrix a) {
    constexpr std::size_t kLeafRows = 1536;
    constexpr std::size_t kLeafRowsPerColumn = 8;
    const std::size_t m = a.rows(), n = a.cols(), kmin = std::min(m, n);
    if (kmin == 0) return DenseMatrix::zeros(m, kmin);
    if (kmin > kWideColumns) return blocked_thin_q(std::move(a));
    const std::size_t blocks = m / std::max(kLeafRowsPerColumn * n, kLeafRows);
    if (blocks < 2) return lapack_thin_q(a);
    // Here m >= 8 n, so every block has at least n rows and kmin = n.
    const std::size_t stacked_rows = blocks * n;
    auto begin = [&](std::size_t b) { return b * m / blocks; };
    // Each block of rows is factored where it lies in `a`, which then holds
    // the block's reflectors, and at the end the block's rows of Q.
    std::vector<std::vector<float>> taus(blocks);
    DenseMatrix stacked = DenseMatrix::zeros(stacked_rows, n);  // the leaves' R factors, one above the other
    parallel_items(nullptr, blocks, [&](std::size_t b) {
        const std::size_t r0 = begin(b), mb = begin(b + 1) - r0;
        float* w = a.row(r0);
        taus[b].assign(leaf_factor_size(n), 0.0f);
        std::vector<float> scratch(leaf_scratch_size(n));
        leaf_qr(w, mb, n, taus[b].data(), scratch.data());
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t i = 0; i <= j; ++i) stacked(b * n + i, j) = w[i * n + j];
    });
    // The stacked factors are themselves tall for large inputs: the same tree.
    const DenseMatrix top = thin_q_from(std::move(stacked));
    parallel_items(nullptr, blocks, [&](std::size_t b) {
        const std::size_t r0 = begin(b), mb = begin(b + 1) - r0;
        // Rows of block b of Q: its reflectors applied to [Q2_b; 0], Q2_b
        // being rows b*n .. b*n + n - 1 of the stacked factor's Q.
        float* x = a.row(r0);
        const std::vector<float> reflectors(x, x + mb * n);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t c = 0; c < n; ++c) x[i * n + c] = top(b * n + i, c);
        std::fill(x + n * n, x + mb * n, 0.0f);
        std::vector<float> scratch(leaf_scratch_size(n));
        apply_leaf_q(reflectors.data(), mb, n, taus[b].data(), x, scratch.data());
    });
    return a;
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
    const std::unique_lock<std::mutex> lock = lock_blas();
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
    transpose_copy(s.data(), n, n, n, out.vectors.data(), n);
    return out;
}

Status singular_values_and_vt(std::vector<float>& a, int m, int l, std::vector<float>& s, std::vector<float>& vt,
                              std::vector<float>& work) {
    s.resize(static_cast<std::size_t>(std::min(m, l)));
    vt.resize(static_cast<std::size_t>(l) * static_cast<std::size_t>(l));
    const int lda = std::max(m, 1), ldu = 1, ldvt = std::max(l, 1);
    float u_dummy = 0.0f, query = 0.0f;
    int lwork = -1, info = 0;
    const std::unique_lock<std::mutex> lock = lock_blas();
    sgesvd_("N", "A", &m, &l, a.data(), &lda, s.data(), &u_dummy, &ldu, vt.data(), &ldvt, &query, &lwork, &info, 1, 1);
    if (info == 0) {
        const auto lo = static_cast<std::size_t>(std::min(m, l));
        const auto hi = static_cast<std::size_t>(std::max(m, l));
        const double minimum = std::max(3.0 * double(lo) + double(hi), 5.0 * double(lo));
        const double wanted = std::max({std::ceil(double(query)), minimum, 1.0});
        if (wanted > std::numeric_limits<int>::max())
            return value_error("workspace of " + std::to_string(wanted) + " values is too large");
        lwork = static_cast<int>(wanted);
        work.resize(static_cast<std::size_t>(lwork));
        sgesvd_("N", "A", &m, &l, a.data(), &lda, s.data(), &u_dummy, &ldu, vt.data(), &ldvt, work.data(), &lwork,
                &info, 1, 1);
    }
    if (info > 0)
        return value_error("Computational failure in LAPACK subroutine: return_code = " + std::to_string(info));
    if (info < 0) return value_error("Invalid value for LAPACK subroutine " + std::to_string(-info) + "-th argument");
    return success();
}

}  // namespace vesk
