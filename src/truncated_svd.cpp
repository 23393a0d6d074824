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
    std::vector<float>& omega = reserved.value();
    const std::uint64_t t = n_cols * l;
    for (std::uint64_t e = 0; e < t; e += 2) {
        const std::uint32_t a = rng.next_word();
        const std::uint32_t b = rng.next_word();
        const auto [cos_part, sin_part] = box_muller(a, b);
        omega.push_back(cos_part);
        if (e + 1 < t) omega.push_back(sin_part);
    }
    return reserved;
}

Result<std::vector<float>> sign_omega(ProjectionRng& rng, std::uint64_t n_cols, std::uint64_t l) {
    auto reserved = reserve_omega(n_cols, l);
    if (!reserved) return reserved;
    std::vector<float>& omega = reserved.value();
    const std::uint64_t t = n_cols * l;
    for (std::uint64_t e = 0; e < t; ++e) omega.push_back((rng.next_word() >> 31) != 0 ? 1.0f : -1.0f);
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
    parallel_items(pool, runnable, [&](std::size_t c) {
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
            for (std::uint64_t j = 0; j < l; ++j) out[j] += v * qr[j];
        }
    });
    failure.raise_if_any();
    return b;
}

}  // namespace vesk
