// The seeded generator of the reducers' random projection matrices.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "util.hpp"

namespace vesk {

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
// obtained; nothing has been drawn then. Pieces of the stream are drawn in
// parallel on the default pool from generators moved to their first word, so
// the values are those of one sequential pass; `rng` is left after the last
// word drawn. O(n_cols * l).
//
// Standard normal entries by Box-Muller, two words per pair of elements.
Result<std::vector<float>> gaussian_omega(ProjectionRng& rng, std::uint64_t n_cols, std::uint64_t l);
// +1.0 / -1.0 entries from the top bit of one word each.
Result<std::vector<float>> sign_omega(ProjectionRng& rng, std::uint64_t n_cols, std::uint64_t l);

}  // namespace vesk
