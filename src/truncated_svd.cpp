#include "truncated_svd.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>
#include <string>

namespace vesk {

// ---- seeded projection generator ------------------------------------------

namespace {

constexpr std::uint32_t rotl(std::uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

inline void quarter(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
    a += b, d ^= a, d = rotl(d, 16);
    c += d, b ^= c, b = rotl(b, 12);
    a += b, d ^= a, d = rotl(d, 8);
    c += d, b ^= c, b = rotl(b, 7);
}

// Four consecutive blocks at once, lane-interleaved so the compiler can keep
// each state word of the four blocks in one vector register.
void chacha_block4(const std::array<std::uint32_t, 16>& input, unsigned rounds, std::uint32_t* out) {
    constexpr int W = 4;
    std::uint32_t x[16][W];
    std::uint32_t in[16][W];
    const std::uint64_t counter = (std::uint64_t{input[13]} << 32) | input[12];
    for (int w = 0; w < 16; ++w)
        for (int b = 0; b < W; ++b) in[w][b] = input[w];
    for (int b = 0; b < W; ++b) {
        const std::uint64_t n = counter + static_cast<std::uint64_t>(b);
        in[12][b] = static_cast<std::uint32_t>(n);
        in[13][b] = static_cast<std::uint32_t>(n >> 32);
    }
    for (int w = 0; w < 16; ++w)
        for (int b = 0; b < W; ++b) x[w][b] = in[w][b];
    auto qr = [&](int a, int bb, int c, int d) {
        for (int b = 0; b < W; ++b) quarter(x[a][b], x[bb][b], x[c][b], x[d][b]);
    };
    for (unsigned r = 0; r < rounds; r += 2) {
        qr(0, 4, 8, 12), qr(1, 5, 9, 13), qr(2, 6, 10, 14), qr(3, 7, 11, 15);
        qr(0, 5, 10, 15), qr(1, 6, 11, 12), qr(2, 7, 8, 13), qr(3, 4, 9, 14);
    }
    for (int b = 0; b < W; ++b)
        for (int w = 0; w < 16; ++w) out[b * 16 + w] = x[w][b] + in[w][b];
}

constexpr unsigned kRounds = 12;

std::string too_large(std::uint64_t n_cols, std::uint64_t l) {
    return "projection matrix of " + std::to_string(n_cols) + " x " + std::to_string(l) + " elements is too large";
}

// Storage for T = n_cols * l floats, reserved before the first draw.
Result<std::vector<float>> reserve_omega(std::uint64_t n_cols, std::uint64_t l) {
    std::uint64_t t = 0;
    if (__builtin_mul_overflow(n_cols, l, &t) ||
        t > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / sizeof(float))
        return value_error(too_large(n_cols, l));
    std::vector<float> v;
    try {
        v.reserve(t);
    } catch (const std::bad_alloc&) {
        return value_error(too_large(n_cols, l));
    } catch (const std::length_error&) {
        return value_error(too_large(n_cols, l));
    }
    return v;
}

}  // namespace

void chacha_block(const std::array<std::uint32_t, 16>& input, unsigned rounds, std::array<std::uint32_t, 16>& out) {
    std::array<std::uint32_t, 16> x = input;
    for (unsigned r = 0; r < rounds; r += 2) {
        quarter(x[0], x[4], x[8], x[12]), quarter(x[1], x[5], x[9], x[13]);
        quarter(x[2], x[6], x[10], x[14]), quarter(x[3], x[7], x[11], x[15]);
        quarter(x[0], x[5], x[10], x[15]), quarter(x[1], x[6], x[11], x[12]);
        quarter(x[2], x[7], x[8], x[13]), quarter(x[3], x[4], x[9], x[14]);
    }
    for (int w = 0; w < 16; ++w) out[w] = x[w] + input[w];
}

std::array<std::uint32_t, 8> pcg32_key(std::uint64_t seed) {
    std::array<std::uint32_t, 8> key{};
    std::uint64_t s = seed;
    for (auto& word : key) {
        s = s * 6364136223846793005ULL + 11634580027462260723ULL;
        const auto x = static_cast<std::uint32_t>(((s >> 18) ^ s) >> 27);
        const auto r = static_cast<unsigned>(s >> 59);
        word = (x >> r) | (x << ((32 - r) & 31));
    }
    return key;
}

ProjectionRng::ProjectionRng(std::uint64_t seed) {
    state_ = {0x61707865, 0x3320646E, 0x79622D32, 0x6B206574};
    const auto key = pcg32_key(seed);
    for (int i = 0; i < 8; ++i) state_[4 + i] = key[i];
    for (int i = 12; i < 16; ++i) state_[i] = 0;
}

void ProjectionRng::refill() {
    chacha_block4(state_, kRounds, buffer_.data());
    const std::uint64_t next = ((std::uint64_t{state_[13]} << 32) | state_[12]) + 4;
    state_[12] = static_cast<std::uint32_t>(next);
    state_[13] = static_cast<std::uint32_t>(next >> 32);
    pos_ = 0;
}

std::uint32_t ProjectionRng::next_word() {
    if (pos_ == 64) refill();
    return buffer_[pos_++];
}

std::uint64_t ProjectionRng::position() const {
    // The buffer holds the four blocks before the counter (wrapping is fine:
    // a new generator has counter 0 and an empty buffer).
    const std::uint64_t counter = (std::uint64_t{state_[13]} << 32) | state_[12];
    return (counter - 4) * 16 + pos_;
}

void ProjectionRng::seek(std::uint64_t word) {
    const std::uint64_t block = word / 16;
    state_[12] = static_cast<std::uint32_t>(block);
    state_[13] = static_cast<std::uint32_t>(block >> 32);
    refill();
    pos_ = static_cast<unsigned>(word % 16);
}

namespace {

// Fills omega[0 .. t) where element group g (of `per_group` elements) is
// made from words `words_per_group` * g onwards. The stream is counter-based,
// so pieces are drawn in parallel on the default pool from copies of the
// generator moved to their first word; the values are those of one
// sequential pass. Leaves `rng` after the last word drawn.
template <class MakeGroup>
void fill_from_stream(ProjectionRng& rng, std::vector<float>& omega, std::uint64_t t, std::uint64_t per_group,
                      std::uint64_t words_per_group, MakeGroup make_group) {
    const std::uint64_t groups = (t + per_group - 1) / per_group;
    const std::uint64_t base = rng.position();
    omega.resize(t);
    constexpr std::uint64_t kPiece = std::uint64_t{1} << 14;  // groups per task
    const std::uint64_t pieces = (groups + kPiece - 1) / kPiece;
    parallel_items(nullptr, pieces, [&](std::size_t k) {
        ProjectionRng g = rng;
        const std::uint64_t g0 = k * kPiece, g1 = std::min(groups, g0 + kPiece);
        g.seek(base + g0 * words_per_group);
        for (std::uint64_t i = g0; i < g1; ++i) make_group(g, i * per_group, omega.data(), t);
    });
    rng.seek(base + groups * words_per_group);
}

}  // namespace

std::pair<float, float> box_muller(std::uint32_t a, std::uint32_t b) {
    const float tiny = 1e-10f;  // bit pattern 0x2EDBE6FF
    const float two_pi = 6.2831855f;
    const float scale = 0x1p-24f;
    float u1 = static_cast<float>(a >> 8) * scale;
    if (u1 < tiny) u1 = tiny;
    const float u2 = static_cast<float>(b >> 8) * scale;
    const float r = std::sqrt(::logf(u1) * -2.0f);
    const float theta = u2 * two_pi;
    float s, c;
    ::sincosf(theta, &s, &c);
    return {r * c, r * s};
}

Result<std::vector<float>> gaussian_omega(ProjectionRng& rng, std::uint64_t n_cols, std::uint64_t l) {
    auto reserved = reserve_omega(n_cols, l);
    if (!reserved) return reserved;
    // Pair p (elements 2p, 2p + 1) uses words 2p and 2p + 1; an odd count
    // drops the last sine but still consumes its word.
    fill_from_stream(rng, reserved.value(), n_cols * l, 2, 2,
                     [](ProjectionRng& g, std::uint64_t e, float* out, std::uint64_t t) {
                         const std::uint32_t a = g.next_word();
                         const std::uint32_t b = g.next_word();
                         const auto [cos_part, sin_part] = box_muller(a, b);
                         out[e] = cos_part;
                         if (e + 1 < t) out[e + 1] = sin_part;
                     });
    return reserved;
}

Result<std::vector<float>> sign_omega(ProjectionRng& rng, std::uint64_t n_cols, std::uint64_t l) {
    auto reserved = reserve_omega(n_cols, l);
    if (!reserved) return reserved;
    fill_from_stream(rng, reserved.value(), n_cols * l, 1, 1,
                     [](ProjectionRng& g, std::uint64_t e, float* out, std::uint64_t) {
                         out[e] = (g.next_word() >> 31) != 0 ? 1.0f : -1.0f;
                     });
    return reserved;
}

// ---- sparse-times-dense products ------------------------------------------

namespace {

constexpr const char* kMatrixIndexText = "matrix index out of bounds";

// What went wrong in one output row: a position outside a flat sequence, or
// an element outside the dense operand.
struct RowFailure {
    bool matrix = false;
    std::uint64_t len = 0;
    std::uint64_t index = 0;
};

// Keeps the failure of the lowest-numbered failing row; raised once, by the
// calling thread, after the loop.
class LowestFailure {
public:
    void record(std::uint64_t row, const RowFailure& f) {
        std::lock_guard<std::mutex> lock(mu_);
        if (row < row_) {
            row_ = row;
            failure_ = f;
        }
    }
    void raise_if_any() const {
        if (row_ == std::numeric_limits<std::uint64_t>::max()) return;
        if (failure_.matrix) invariant_failed(kMatrixIndexText);
        index_out_of_bounds(failure_.len, failure_.index);
    }

private:
    std::mutex mu_;
    std::uint64_t row_ = std::numeric_limits<std::uint64_t>::max();
    RowFailure failure_;
};

inline RowFailure oob(std::uint64_t len, std::uint64_t index) { return {false, len, index}; }

// Sign-extended and read as unsigned, so -1 becomes 2^64 - 1.
inline std::uint64_t widen(std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }

// The first failing test of a CSR row in the documented order (output column
// outer, entries inner); only run for a row known to fail.
RowFailure csr_row_failure(std::span<const float> data, std::span<const std::int32_t> indices,
                           std::span<const float> d, std::uint64_t l, std::uint64_t start, std::uint64_t end) {
    for (std::uint64_t j = 0; j < l; ++j) {
        for (std::uint64_t p = start; p < end; ++p) {
            if (p >= indices.size()) return oob(indices.size(), p);
            if (p >= data.size()) return oob(data.size(), p);
            const std::uint64_t pos = widen(indices[p]) * l + j;
            if (pos >= d.size()) return oob(d.size(), pos);
        }
    }
    return {};  // unreachable for a failing row
}

// Accumulates entries outer, output columns inner: each element still sums
// the same rounded products in storage order, starting from the zero fill.
bool csr_row(std::span<const float> data, std::span<const std::int32_t> indices, std::span<const float> d,
             std::uint64_t l, std::uint64_t start, std::uint64_t end, float* __restrict y) {
    const std::uint64_t n_entries = std::min(indices.size(), data.size());
    const float* __restrict dp = d.data();
    for (std::uint64_t p = start; p < end; ++p) {
        if (p >= n_entries) return false;
        const std::uint64_t base = widen(indices[p]) * l;
        if (base >= d.size() || d.size() - base < l) return false;
        const float v = data[p];
        const float* __restrict row = dp + base;
        for (std::uint64_t j = 0; j < l; ++j) y[j] += v * row[j];
    }
    return true;
}

DenseMatrix csr_product(std::span<const float> data, std::span<const std::int32_t> indices,
                        std::span<const std::int64_t> indptr, std::uint64_t n_rows, std::span<const float> d,
                        std::uint64_t l, Pool pool) {
    DenseMatrix y = DenseMatrix::zeros(n_rows, l);
    if (n_rows == 0) return y;
    LowestFailure failure;
    // Rows from len(indptr) - 1 on lack their end; the first of them fails
    // without being run, and only if no earlier row fails.
    const std::uint64_t runnable = indptr.empty() ? 0 : std::min<std::uint64_t>(n_rows, indptr.size() - 1);
    if (runnable < n_rows) failure.record(runnable, oob(indptr.size(), indptr.empty() ? 0 : indptr.size()));
    parallel_items(pool, runnable, [&](std::size_t r) {
        if (l == 0) return;
        const auto start = static_cast<std::uint64_t>(indptr[r]);
        const auto end = static_cast<std::uint64_t>(indptr[r + 1]);
        if (start >= end) return;
        if (!csr_row(data, indices, d, l, start, end, y.row(r))) {
            failure.record(r, csr_row_failure(data, indices, d, l, start, end));
        }
    });
    failure.raise_if_any();
    return y;
}

}  // namespace

DenseMatrix csr_matmul_omega(std::span<const float> data, std::span<const std::int32_t> indices,
                             std::span<const std::int64_t> indptr, std::uint64_t n_rows, std::span<const float> d,
                             std::uint64_t l, Pool pool) {
    return csr_product(data, indices, indptr, n_rows, d, l, pool);
}

DenseMatrix csr_matmul_dense_colmajor(std::span<const float> data, std::span<const std::int32_t> indices,
                                      std::span<const std::int64_t> indptr, std::uint64_t n_rows,
                                      std::uint64_t /*n_cols*/, std::span<const float> d, std::uint64_t l,
                                      Pool pool) {
    return csr_product(data, indices, indptr, n_rows, d, l, pool);
}

DenseMatrix csc_transpose_matmul_dense(std::span<const float> csc_vals, std::span<const std::int32_t> csc_rows,
                                       std::span<const std::uint64_t> colptr, std::uint64_t n_cols,
                                       const DenseMatrix& q, std::uint64_t l, Pool pool) {
    DenseMatrix b = DenseMatrix::zeros(n_cols, l);
    if (n_cols == 0) return b;
    LowestFailure failure;
    const std::uint64_t runnable = colptr.empty() ? 0 : std::min<std::uint64_t>(n_cols, colptr.size() - 1);
    if (runnable < n_cols) failure.record(runnable, oob(colptr.size(), colptr.empty() ? 0 : colptr.size()));
    const bool q_wide_enough = l <= q.cols();
    auto slice = [&](std::uint64_t c, std::uint64_t j0, std::uint64_t j1) {
        const std::uint64_t start = colptr[c];
        const std::uint64_t end = colptr[c + 1];
        float* __restrict out = b.row(c);
        for (std::uint64_t p = start; p < end; ++p) {
            if (p >= csc_rows.size()) return failure.record(c, oob(csc_rows.size(), p));
            if (p >= csc_vals.size()) return failure.record(c, oob(csc_vals.size(), p));
            if (l == 0) continue;
            const std::uint64_t r = widen(csc_rows[p]);
            if (r >= q.rows() || !q_wide_enough) return failure.record(c, RowFailure{true, 0, 0});
            const float v = csc_vals[p];
            const float* __restrict qr = q.row(r);
            for (std::uint64_t j = j0; j < j1; ++j) out[j] += v * qr[j];
        }
    };
    parallel_items(pool, runnable, [&](std::size_t c) { slice(c, 0, l); });
    failure.raise_if_any();
    return b;
}

}  // namespace vesk

// ---- dense solver (LAPACK / CBLAS from OpenBLAS) ----------------------------

extern "C" {
void sgeqrf_(const int* m, const int* n, float* a, const int* lda, float* tau, float* work, const int* lwork,
             int* info);
void sorgqr_(const int* m, const int* n, const int* k, float* a, const int* lda, const float* tau, float* work,
             const int* lwork, int* info);
void ssyevd_(const char* jobz, const char* uplo, const int* n, float* a, const int* lda, float* w, float* work,
             const int* lwork, int* iwork, const int* liwork, int* info, std::size_t jobz_len, std::size_t uplo_len);
}

#include <cblas.h>

namespace vesk {

namespace {

constexpr const char* kSolver = "OpenBLAS";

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

// C = A * B (row-major, alpha 1, beta 0).
DenseMatrix matmul(const DenseMatrix& a, const DenseMatrix& b) {
    DenseMatrix c = DenseMatrix::zeros(a.rows(), b.cols());
    if (c.size() == 0) return c;
    if (a.cols() == 0) return c;
    std::lock_guard<std::mutex> lock(blas_mutex());
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, as_int(a.rows()), as_int(b.cols()), as_int(a.cols()), 1.0f,
                a.data(), as_int(a.cols()), b.data(), as_int(b.cols()), 0.0f, c.data(), as_int(c.cols()));
    return c;
}

}  // namespace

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

// ---- randomized truncated SVD ----------------------------------------------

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

constexpr std::uint64_t kMaxDim = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

// X^T in one of two layouts, built once for every product with X^T.
// Well-formed CSR (every entry in exactly one row, rows in order) becomes
// column blocks: the entries of each block of columns kept in row order, so
// a product streams through Q instead of jumping between its rows. Anything
// else becomes the plain CSC form. Both sum every element of X^T Q over the
// entries of its column in ascending row order, so they give the same bits.
struct Transposed {
    // CSC form.
    std::vector<std::uint64_t> colptr;
    std::vector<std::int32_t> rows;
    std::vector<float> vals;
    // Column blocks: block k holds columns bound[k] .. bound[k + 1] - 1 and
    // the entries start[k] .. start[k + 1] - 1 of rows / cols / vals.
    bool blocked = false;
    std::vector<std::uint64_t> bound, start;
    std::vector<std::int32_t> cols;
};

constexpr std::size_t kColumnBlocks = 32;

Result<Transposed> build_transposed(std::span<const float> data, std::span<const std::int32_t> indices,
                                    std::span<const std::int64_t> indptr, std::uint64_t n_rows,
                                    std::uint64_t n_cols, Pool pool) {
    const std::size_t nnz = data.size();
    Transposed t;
    t.colptr.assign(n_cols + 1, 0);
    for (std::int32_t c : indices) ++t.colptr[static_cast<std::size_t>(c) + 1];
    for (std::uint64_t c = 0; c < n_cols; ++c) t.colptr[c + 1] += t.colptr[c];
    t.rows.assign(nnz, 0);
    t.vals.assign(nnz, 0.0f);
    bool well_formed = indptr[0] == 0;
    for (std::uint64_t r = 0; r < n_rows && well_formed; ++r) well_formed = indptr[r] <= indptr[r + 1];
    if (well_formed && nnz >= (std::size_t{1} << 15)) {
        // Blocks balanced by their entries; each task fills one block by
        // scanning all rows, keeping its entries in row order.
        t.blocked = true;
        t.bound.assign(kColumnBlocks + 1, n_cols);
        t.bound[0] = 0;
        for (std::size_t k = 1, c = 0; k < kColumnBlocks; ++k) {
            const std::uint64_t target = nnz / kColumnBlocks * k;
            while (c < n_cols && t.colptr[c] < target) ++c;
            t.bound[k] = c;
        }
        t.start.resize(kColumnBlocks + 1);
        for (std::size_t k = 0; k <= kColumnBlocks; ++k) t.start[k] = t.colptr[t.bound[k]];
        t.cols.assign(nnz, 0);
        parallel_items(pool, kColumnBlocks, [&](std::size_t k) {
            const std::uint64_t c0 = t.bound[k], c1 = t.bound[k + 1];
            if (c0 >= c1) return;
            std::uint64_t w = t.start[k];
            for (std::uint64_t r = 0; r < n_rows; ++r) {
                const auto end = static_cast<std::uint64_t>(indptr[r + 1]);
                for (auto p = static_cast<std::uint64_t>(indptr[r]); p < end; ++p) {
                    const auto c = static_cast<std::uint64_t>(indices[p]);
                    if (c < c0 || c >= c1) continue;
                    t.rows[w] = static_cast<std::int32_t>(r);
                    t.cols[w] = static_cast<std::int32_t>(c);
                    t.vals[w] = data[p];
                    ++w;
                }
            }
        });
        t.colptr = std::vector<std::uint64_t>();
        return t;
    }
    // Counting sort by column over the row ranges. Ranges that run past the
    // stored entries, or cover entries more often than their columns hold,
    // are refused rather than read or written out of bounds.
    std::vector<std::uint64_t> next(t.colptr.begin(), t.colptr.end() - 1);
    for (std::uint64_t r = 0; r < n_rows; ++r) {
        const auto start = static_cast<std::uint64_t>(indptr[r]);
        const auto end = static_cast<std::uint64_t>(indptr[r + 1]);
        if (start >= end) continue;
        if (end > nnz)
            return value_error("Invalid CSR: row " + std::to_string(r) + " ends at " + std::to_string(end) +
                               " but data.len() = " + std::to_string(nnz));
        for (std::uint64_t p = start; p < end; ++p) {
            const auto c = static_cast<std::size_t>(indices[p]);
            std::uint64_t& w = next[c];
            if (w == t.colptr[c + 1])
                return value_error("Invalid CSR: rows cover more entries of column " + std::to_string(c) +
                                   " than are stored");
            t.rows[w] = static_cast<std::int32_t>(r);
            t.vals[w] = data[p];
            ++w;
        }
    }
    return t;
}

// B = X^T Q (n_cols x l).
DenseMatrix transpose_times(const Transposed& t, std::uint64_t n_cols, const DenseMatrix& q, std::uint64_t l,
                            Pool pool) {
    if (!t.blocked) return csc_transpose_matmul_dense(t.vals, t.rows, t.colptr, n_cols, q, l, pool);
    DenseMatrix b = DenseMatrix::zeros(n_cols, l);
    parallel_items(pool, kColumnBlocks, [&](std::size_t k) {
        for (std::uint64_t e = t.start[k]; e < t.start[k + 1]; ++e) {
            const float v = t.vals[e];
            const float* __restrict qr = q.row(static_cast<std::size_t>(t.rows[e]));
            float* __restrict out = b.row(static_cast<std::size_t>(t.cols[e]));
            for (std::uint64_t j = 0; j < l; ++j) out[j] += v * qr[j];
        }
    });
    return b;
}

// G = B^T B, summed over the rows of B (the columns of X). The rows are cut
// into a fixed number of contiguous pieces that depends only on the shape, each
// summed in ascending order from zero; the pieces are then added left to
// right. The result is therefore the same for every pool and worker count.
DenseMatrix gram(const DenseMatrix& b, Pool pool) {
    const std::size_t n = b.rows(), l = b.cols();
    DenseMatrix g = DenseMatrix::zeros(l, l);
    if (n == 0 || l == 0) return g;
    constexpr std::size_t kMinPiece = 512, kMaxPieces = 64, kBudget = std::size_t{1} << 26;  // floats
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

std::string qr_label(const std::string& step) { return step + " (" + kSolver + ")"; }

}  // namespace

Result<TruncatedSvd> truncated_svd_csr(std::span<const float> data, std::span<const std::int32_t> indices,
                                       std::span<const std::int64_t> indptr, std::uint64_t n_rows,
                                       std::uint64_t n_cols, std::uint64_t k, std::uint64_t n_power_iter,
                                       std::uint64_t oversample, std::optional<std::uint64_t> seed, Pool pool) {
    if (k == 0) return value_error("k must be >= 1");
    if (k > n_cols)
        return value_error("k=" + std::to_string(k) + " > n_cols=" + std::to_string(n_cols) +
                           " (cannot compute more components than columns)");
    if (static_cast<unsigned __int128>(indptr.size()) != static_cast<unsigned __int128>(n_rows) + 1)
        return value_error("Invalid indptr length: " + std::to_string(indptr.size()) + " (expected " +
                           plus_one(n_rows) + ")");
    if (data.size() != indices.size())
        return value_error("Data and indices length mismatch: " + std::to_string(data.size()) + " vs " +
                           std::to_string(indices.size()));
    const std::size_t nnz = data.size();
    const std::int64_t last = indptr[n_rows];
    if (last < 0 || static_cast<std::uint64_t>(last) != nnz)
        return value_error("Invalid CSR: indptr[" + std::to_string(n_rows) + "] = " + std::to_string(last) +
                           " but data.len() = " + std::to_string(nnz));
    if (nnz == 0) return zero_result(n_rows, n_cols, std::min(k, n_rows));
    for (std::int32_t c : indices)
        if (c < 0 || static_cast<std::uint64_t>(c) >= n_cols)
            return value_error("Invalid CSR: column index out of bounds: " + std::to_string(c) +
                               " (n_cols=" + std::to_string(n_cols) + ")");
    const std::uint64_t k_plus = k + oversample;  // wraps, as documented
    if (std::min(k_plus, n_cols) == 0) return value_error("l is 0 after bounds check");
    // Row numbers are int32 in the CSC form, and the solver's dimensions are
    // 32-bit: refuse what would wrap.
    if (n_rows > kMaxDim)
        return value_error("n_rows=" + std::to_string(n_rows) + " is too large (at most " +
                           std::to_string(kMaxDim) + " rows)");
    if (n_cols > kMaxDim)
        return value_error("n_cols=" + std::to_string(n_cols) + " is too large (at most " +
                           std::to_string(kMaxDim) + " columns)");
    // Entries that no row covers are ignored, so without rows X is empty.
    if (n_rows == 0) return zero_result(0, n_cols, 0);
    const std::uint64_t l = std::min({k_plus, n_cols, std::max<std::uint64_t>(n_rows, 1)});

    auto t = start_timing();
    auto transposed = build_transposed(data, indices, indptr, n_rows, n_cols, pool);
    if (!transposed) return transposed.error();
    const Transposed& xt = transposed.value();
    print_timing("build CSC transpose", t);

    t = start_timing();
    ProjectionRng rng(seed.value_or(DEFAULT_SEED));
    auto omega = gaussian_omega(rng, n_cols, l);
    if (!omega) return omega.error();
    print_timing("generate random matrix", t);

    t = start_timing();
    DenseMatrix y = csr_matmul_dense_colmajor(data, indices, indptr, n_rows, n_cols, omega.value(), l, pool);
    print_timing("compute Y = X @ \u03A9", t);
    omega.value() = std::vector<float>();

    t = start_timing();
    DenseMatrix q = thin_q_from(y);
    print_timing(qr_label("QR decomposition"), t);
    y = DenseMatrix();

    for (std::uint64_t i = 1; i <= n_power_iter; ++i) {
        const std::string it = "power iter " + std::to_string(i) + ": ";
        t = start_timing();
        DenseMatrix b = transpose_times(xt, n_cols, q, l, pool);
        print_timing(it + "B = X^T @ Q", t);
        t = start_timing();
        DenseMatrix qb = thin_q_from(b);
        print_timing(qr_label(it + "QR(B)"), t);
        b = DenseMatrix();
        t = start_timing();
        // Q_b is already a flat row-major n_cols x l buffer.
        y = csr_matmul_dense_colmajor(data, indices, indptr, n_rows, n_cols,
                                      std::span<const float>(qb.data(), qb.size()), l, pool);
        print_timing(it + "Y = X @ Q_b", t);
        qb = DenseMatrix();
        t = start_timing();
        q = thin_q_from(y);
        print_timing(qr_label(it + "QR(Y)"), t);
        y = DenseMatrix();
    }

    t = start_timing();
    DenseMatrix bt = transpose_times(xt, n_cols, q, l, pool);
    print_timing("B_t = X^T @ Q", t);

    t = start_timing();
    DenseMatrix g = gram(bt, pool);
    print_timing("Gram G = B_t^T B_t", t);

    t = start_timing();
    auto eig = self_adjoint_eigen(g);
    if (!eig) return eig.error();
    print_timing(qr_label("eigendecomp(G)"), t);

    const std::uint64_t kk = std::min({k, l, n_rows});
    t = start_timing();
    std::vector<float> s(kk);
    DenseMatrix uk = DenseMatrix::zeros(l, kk);
    for (std::uint64_t j = 0; j < kk; ++j) {
        const float lambda = eig.value().values[l - 1 - j];
        s[j] = lambda > 0.0f ? std::sqrt(lambda) : 0.0f;
        for (std::uint64_t i = 0; i < l; ++i) uk(i, j) = eig.value().vectors(i, l - 1 - j);
    }
    DenseMatrix z = matmul(q, uk);
    for (std::uint64_t r = 0; r < n_rows; ++r) {
        float* zr = z.row(r);
        for (std::uint64_t j = 0; j < kk; ++j) zr[j] *= s[j];
    }
    print_timing("final Z = Q U sqrt(\u039B)", t);

    t = start_timing();
    DenseMatrix v = matmul(bt, uk);
    std::vector<float> inv(kk, 1.0f);
    for (std::uint64_t j = 0; j < kk; ++j)
        if (s[j] != 0.0f) inv[j] = 1.0f / s[j];
    for (std::uint64_t c = 0; c < n_cols; ++c) {
        float* vc = v.row(c);
        for (std::uint64_t j = 0; j < kk; ++j)
            if (s[j] != 0.0f) vc[j] *= inv[j];
    }
    print_timing("compute components_t = V", t);
    return TruncatedSvd{std::move(z), std::move(v), std::move(s)};
}

Result<DenseMatrix> truncated_svd_transform_csr(std::span<const float> data, std::span<const std::int32_t> indices,
                                                std::span<const std::int64_t> indptr, std::uint64_t n_rows,
                                                std::uint64_t n_cols, const DenseMatrix& components_t, Pool pool) {
    if (static_cast<unsigned __int128>(indptr.size()) != static_cast<unsigned __int128>(n_rows) + 1)
        return value_error("Invalid indptr length: " + std::to_string(indptr.size()) + " (expected " +
                           plus_one(n_rows) + ")");
    if (data.size() != indices.size())
        return value_error("data/indices length mismatch: " + std::to_string(data.size()) + " vs " +
                           std::to_string(indices.size()));
    const std::size_t nnz = data.size();
    const std::int64_t last = indptr[n_rows];
    if (last < 0 || static_cast<std::uint64_t>(last) != nnz)
        return value_error("Invalid CSR: indptr[n_rows]=" + std::to_string(last) +
                           " but data.len()=" + std::to_string(nnz));
    const std::size_t k = components_t.cols();
    DenseMatrix out = DenseMatrix::zeros(n_rows, k);
    if (nnz == 0) return out;
    LowestFailure failure;
    parallel_items(pool, n_rows, [&](std::size_t r) {
        const auto start = static_cast<std::uint64_t>(indptr[r]);
        const auto end = static_cast<std::uint64_t>(indptr[r + 1]);
        float* __restrict o = out.row(r);
        for (std::uint64_t p = start; p < end; ++p) {
            if (p >= nnz) return failure.record(r, oob(nnz, p));
            const std::uint64_t c = widen(indices[p]);
            if (c >= n_cols || c >= components_t.rows()) continue;
            const float v = data[p];
            const float* __restrict w = components_t.row(c);
            for (std::size_t j = 0; j < k; ++j) o[j] = w[j] * v + o[j];
        }
    });
    failure.raise_if_any();
    return out;
}

}  // namespace vesk
