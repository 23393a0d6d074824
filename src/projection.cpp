// The seeded generator of the reducers' random projection matrices.
#include "projection.hpp"

#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "threads.hpp"

namespace vesk {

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
    // Groups per task: 16,384 pairs of Gaussian elements are some hundred
    // microseconds of ChaCha, logarithms and sines, far above a task's cost,
    // while an omega of 10^6 elements and more still feeds every worker.
    constexpr std::uint64_t kPiece = std::uint64_t{1} << 14;
    parallel_blocks(nullptr, groups, kPiece, [&](std::uint64_t g0, std::uint64_t g1) {
        ProjectionRng g = rng;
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
}  // namespace vesk
