// Seeded projection generator: keystream, seed expansion and the two matrices.
// Expected words come from tests/cpp/chacha_reference.py, an independent
// Python implementation (its 20-round block is cross-checked there against a
// library ChaCha20).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "projection.hpp"

namespace vesk {
namespace {

using Block = std::array<std::uint32_t, 16>;

Block chacha_input(const std::array<std::uint32_t, 8>& key, std::uint64_t counter, std::uint64_t nonce) {
    Block in{0x61707865, 0x3320646E, 0x79622D32, 0x6B206574};
    for (int i = 0; i < 8; ++i) in[4 + i] = key[i];
    in[12] = static_cast<std::uint32_t>(counter);
    in[13] = static_cast<std::uint32_t>(counter >> 32);
    in[14] = static_cast<std::uint32_t>(nonce);
    in[15] = static_cast<std::uint32_t>(nonce >> 32);
    return in;
}

TEST(ChaChaBlock, TwentyRoundsMatchPublishedVectors) {
    struct Case {
        std::array<std::uint32_t, 8> key;
        std::uint64_t counter, nonce;
        Block expected;
    };
    const Case cases[] = {
        // All-zero key and nonce, blocks 0 and 1: the published ChaCha20
        // keystream 76 b8 e0 ad ... and 9f 07 e7 be ..., read as LE words.
        {{},
         0,
         0,
         {0xADE0B876, 0x903DF1A0, 0xE56A5D40, 0x28BD8653, 0xB819D2BD, 0x1AED8DA0, 0xCCEF36A8, 0xC70D778B, 0x7C5941DA,
          0x8D485751, 0x3FE02477, 0x374AD8B8, 0xF4B8436A, 0x1CA11815, 0x69B687C3, 0x8665EEB2}},
        {{},
         1,
         0,
         {0xBEE7079F, 0x7A385155, 0x7C97BA98, 0x0D082D73, 0xA0290FCB, 0x6965E348, 0x3E53C612, 0xED7AEE32, 0x7621B729,
          0x434EE69C, 0xB03371D5, 0xD539D874, 0x281FED31, 0x45FB0A51, 0x1F0AE1AC, 0x6F4D794B}},
        // A key, a counter above 2^32 and a nonce that exercise every word.
        {{1, 2, 3, 4, 5, 6, 7, 8},
         0x0000000100000007,
         0x0123456789ABCDEF,
         {0x10CEF95D, 0x37AF1D1F, 0x803E8C48, 0x14073879, 0x9885A976, 0x0BDF0D60, 0xB187E708, 0x968F22DB, 0x6692CAE2,
          0xE54076D2, 0x87C7066A, 0x106B6E8D, 0x89DF6688, 0x52021CB3, 0x89A4A3ED, 0x0F143DC7}},
    };
    for (const Case& c : cases) {
        Block out{};
        chacha_block(chacha_input(c.key, c.counter, c.nonce), 20, out);
        EXPECT_EQ(out, c.expected) << "counter " << c.counter;
    }
}

TEST(ProjectionRng, SeedsGiveTheChaCha12KeystreamOfTheirPcg32Key) {
    struct Case {
        std::uint64_t seed;
        std::array<std::uint32_t, 8> key;
        std::array<std::uint32_t, 4> first;   // words 0..3
        std::array<std::uint32_t, 6> around;  // words 62..67, across the four-block refill
    };
    const Case cases[] = {
        {0,
         {0xF973F2EC, 0x45CDB581, 0x7346F087, 0xAD6CAD06, 0xE3A3D0D0, 0x67E71733, 0x72EA9BF2, 0xFE7D8AD7},
         {0xCD2C6F7F, 0xBB2A3FB2, 0x8E27697B, 0xC6017C94},
         {0x6FDC7E07, 0xFA202BE2, 0x4C0BCC72, 0xEADD98EE, 0x6362A0A5, 0xAD5D3511}},
        {DEFAULT_SEED,
         {0xC3F23B38, 0xDF8C9035, 0x0CC3D20C, 0xC9FF2F8F, 0x29143596, 0x93515152, 0x34651908, 0xE4938215},
         {0xBFBD995B, 0x9A11562C, 0x83AE8095, 0xFA18080E},
         {0x37B4FC59, 0x483CF290, 0xCB6366C5, 0xF8BCDBC6, 0x63E7E0F9, 0xE74AC413}},
        {UINT64_MAX,
         {0xE392472F, 0x102810D6, 0x952D5435, 0x435EF92C, 0x7B34E99A, 0x37C5DD03, 0xB0C77A63, 0x3E612043},
         {0x2E3D5FB8, 0x0FA79848, 0x4112469E, 0x0A3370B4},
         {0x75A977BF, 0x63096E3E, 0xDC379AD1, 0x7E139E29, 0x508533EA, 0xF634BB27}},
    };
    EXPECT_EQ(DEFAULT_SEED, 0xC0FFEEu);
    for (const Case& c : cases) {
        EXPECT_EQ(pcg32_key(c.seed), c.key) << c.seed;
        ProjectionRng rng(c.seed);
        std::vector<std::uint32_t> words;
        for (int i = 0; i < 68; ++i) words.push_back(rng.next_word());
        for (int i = 0; i < 4; ++i) EXPECT_EQ(words[i], c.first[i]) << c.seed << " word " << i;
        for (int i = 0; i < 6; ++i) EXPECT_EQ(words[62 + i], c.around[i]) << c.seed << " word " << 62 + i;
        // Word w is word w % 16 of block w / 16 under the 12-round function.
        for (std::uint64_t block : {0u, 3u, 4u}) {
            Block out{};
            chacha_block(chacha_input(c.key, block, 0), 12, out);
            for (int w = 0; w < 16 && block * 16 + w < words.size(); ++w) {
                EXPECT_EQ(words[block * 16 + w], out[w]) << c.seed << " block " << block;
            }
        }
    }
}

TEST(BoxMuller, PairFollowsTheTransformAndClampsU1) {
    struct Case {
        std::uint32_t a, b;
    };
    const Case cases[] = {
        {0x80000000u, 0x40000000u}, {0xFFFFFFFFu, 0x00000000u}, {0x12345678u, 0xDEADBEEFu}, {0x00000100u, 0xC0000000u}};
    for (const Case& c : cases) {
        const double u1 = static_cast<double>(c.a >> 8) / 16777216.0;
        const double u2 = static_cast<double>(c.b >> 8) / 16777216.0;
        const double r = std::sqrt(-2.0 * std::log(u1));
        const auto [e0, e1] = box_muller(c.a, c.b);
        EXPECT_NEAR(e0, r * std::cos(2 * M_PI * u2), 1e-5 * (1 + r)) << c.a;
        EXPECT_NEAR(e1, r * std::sin(2 * M_PI * u2), 1e-5 * (1 + r)) << c.a;
    }
    // Top 24 bits all zero: u1 becomes 1e-10, the largest radius.
    for (std::uint32_t a : {0u, 0xFFu}) {
        const auto [e0, e1] = box_muller(a, 0);
        EXPECT_NEAR(e0, std::sqrt(-2.0 * std::log(1e-10)), 1e-5);
        EXPECT_GT(e0, 6.78f);
        EXPECT_LT(e0, 6.79f);
        EXPECT_EQ(e1, 0.0f);
    }
}

TEST(GaussianOmega, PairPUsesWords2pAnd2pPlus1) {
    struct Case {
        std::uint64_t n_cols, l;
    };
    // Even and odd element counts, one crossing into block 4 (pair 32).
    // The last case spans several of the pieces that are drawn in parallel.
    for (const Case& c : {Case{7, 10}, Case{5, 3}, Case{1, 1}, Case{0, 4}, Case{4, 0}, Case{10001, 7}}) {
        ProjectionRng rng(42), words(42);
        auto omega = gaussian_omega(rng, c.n_cols, c.l);
        ASSERT_TRUE(omega.ok());
        const std::uint64_t t = c.n_cols * c.l;
        ASSERT_EQ(omega.value().size(), t);
        for (std::uint64_t e = 0; e < t; e += 2) {
            const std::uint32_t a = words.next_word(), b = words.next_word();
            const auto [cos_part, sin_part] = box_muller(a, b);
            EXPECT_EQ(omega.value()[e], cos_part) << e;
            if (e + 1 < t) {
                EXPECT_EQ(omega.value()[e + 1], sin_part) << e;
            }
        }
        // An odd count consumes one word past the last element.
        EXPECT_EQ(rng.next_word(), words.next_word()) << c.n_cols << "x" << c.l;
    }
}

TEST(GaussianOmega, SameSeedSameMatrixAndRowsFollowL) {
    ProjectionRng a(7), b(7), c(8);
    auto oa = gaussian_omega(a, 30, 5), ob = gaussian_omega(b, 30, 5), oc = gaussian_omega(c, 30, 5);
    EXPECT_EQ(oa.value(), ob.value());
    EXPECT_NE(oa.value(), oc.value());
    // The same stream laid out with another l: the flat sequence is shared,
    // so row 1 starts at a different element.
    ProjectionRng d(7);
    auto od = gaussian_omega(d, 25, 6);
    for (int e = 0; e < 150; ++e) EXPECT_EQ(oa.value()[e], od.value()[e]);
    double sum = 0, sq = 0, peak = 0;
    ProjectionRng big(DEFAULT_SEED);
    auto ob2 = gaussian_omega(big, 1000, 101);
    for (float x : ob2.value()) {
        sum += x, sq += double(x) * x, peak = std::max(peak, double(std::fabs(x)));
        ASSERT_TRUE(std::isfinite(x));
    }
    const double n = 101000;
    EXPECT_NEAR(sum / n, 0.0, 0.02);
    EXPECT_NEAR(sq / n, 1.0, 0.03);
    EXPECT_LT(peak, 6.79);
}

TEST(ProjectionRng, SeekAndPositionFollowTheSequentialStream) {
    ProjectionRng seq(99);
    std::vector<std::uint32_t> words;
    for (int i = 0; i < 300; ++i) words.push_back(seq.next_word());
    ProjectionRng r(99);
    EXPECT_EQ(r.position(), 0u);
    for (std::uint64_t target : {5u, 16u, 63u, 64u, 65u, 130u, 3u, 0u, 299u}) {
        r.seek(target);
        EXPECT_EQ(r.position(), target);
        EXPECT_EQ(r.next_word(), words[target]) << target;
        EXPECT_EQ(r.position(), target + 1);
    }
}

TEST(SignOmega, TopBitGivesPlusOneElseMinusOne) {
    for (std::uint64_t seed : {std::uint64_t{0}, DEFAULT_SEED, UINT64_MAX}) {
        ProjectionRng rng(seed), words(seed);
        // Wide enough to span several of the pieces drawn in parallel.
        auto omega = sign_omega(rng, 13, 3001);
        ASSERT_TRUE(omega.ok());
        ASSERT_EQ(omega.value().size(), 39013u);
        int plus = 0;
        for (float x : omega.value()) {
            const std::uint32_t w = words.next_word();
            EXPECT_EQ(x, (w & 0x80000000u) ? 1.0f : -1.0f);
            plus += x == 1.0f;
        }
        EXPECT_GT(plus, 19000);
        EXPECT_LT(plus, 20013);
        EXPECT_EQ(rng.next_word(), words.next_word());  // exactly T words drawn
    }
}

TEST(Omega, SizesThatCannotBeStoredAreErrors) {
    struct Case {
        std::uint64_t n_cols, l;
    };
    for (const Case& c : {Case{UINT64_MAX, 2}, Case{std::uint64_t{1} << 32, std::uint64_t{1} << 32},
                          Case{std::uint64_t{1} << 62, 1}, Case{std::uint64_t{1} << 40, std::uint64_t{1} << 20}}) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        // A size that fits but cannot be allocated reaches operator new,
        // which under the sanitizers' allocators aborts instead of throwing.
        if (static_cast<unsigned __int128>(c.n_cols) * c.l * sizeof(float) <= INT64_MAX) continue;
#endif
        ProjectionRng g(1), s(1);
        auto a = gaussian_omega(g, c.n_cols, c.l), b = sign_omega(s, c.n_cols, c.l);
        ASSERT_FALSE(a.ok());
        ASSERT_FALSE(b.ok());
        const std::string text =
            "projection matrix of " + std::to_string(c.n_cols) + " x " + std::to_string(c.l) + " elements is too large";
        EXPECT_EQ(a.error().message, text);
        EXPECT_EQ(b.error().message, text);
        EXPECT_EQ(a.error().kind, ErrorKind::ValueError);
        ProjectionRng fresh(1);
        EXPECT_EQ(g.next_word(), fresh.next_word());  // nothing drawn
    }
}

}  // namespace
}  // namespace vesk
