/*
 * Checks the keyed byte hash and its reduction to a bucket number against fixed expected values,
 * then checks that each faster way of getting a bucket agrees with the single-text path. The fixed
 * keys kKeys drive the reference checks, while bucket_id and a BucketHasher built without keys use
 * the keys returned by hashing_keys(). Remainder is compared with the plain % operator over edge
 * and pseudo-random values. A bucket count of zero must throw InvariantFailure on each path tested
 * here once a bucket is actually computed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hashing.hpp"
#include "util.hpp"

namespace vesk {
namespace {

// Eight 64-bit key words keep the expected hashes below reproducible; only the first four are
// nonzero.
const HashKeys kKeys = {
    0x0123456789ABCDEFULL, 0xFEDCBA9876543210ULL, 0x0F1E2D3C4B5A6978ULL, 0x8796A5B4C3D2E1F0ULL, 0, 0, 0, 0};

// The same 33 bytes as bucket_reference.py: (0x9D * i + 0xC3) mod 256.
std::string reference_text() {
    std::string s;
    // Masking with 0xFF keeps the value within one byte before the cast: i = 1 gives 0x9D + 0xC3 =
    // 0x160, stored as 0x60.
    for (unsigned i = 0; i < 33; ++i) s.push_back(static_cast<char>((0x9D * i + 0xC3) & 0xFF));
    return s;
}

// One row of the reference table: a prefix length of reference_text(), the 64-bit keyed hash of
// that prefix, and that hash reduced to a bucket.
struct Expected {
    std::size_t length;
    std::uint64_t hash;
    std::size_t bucket;  // among 1000003 buckets
};

// Produced by tests/cpp/bucket_reference.py (Python big integers, stepping
// through the hash by hand) for the first `length` bytes of the text above.
constexpr Expected kExpected[] = {
    {0, 0x55DDC0E77E9AF80FULL, 988112u},  {1, 0x27078B686758B9C3ULL, 884441u},  {2, 0xCBFA7FFA3F95F0E1ULL, 521124u},
    {3, 0xD0AD76E5B7744A5FULL, 345543u},  {4, 0x8C400879C6405936ULL, 869681u},  {7, 0xF34E62B421970A44ULL, 114102u},
    {8, 0xD12B426740D04E9BULL, 837003u},  {9, 0x2E2632EFFF646402ULL, 816666u},  {15, 0x9E8FB66B2ADCDD48ULL, 887719u},
    {16, 0x7F25523969FACA37ULL, 984726u}, {17, 0x72661D3EB0761ECFULL, 201074u}, {31, 0xE8FA3A1448C88124ULL, 632275u},
    {32, 0xC32D7F6563734FECULL, 574575u}, {33, 0x3CD92BF727EFEC23ULL, 142863u},
};

// For each prefix, three results must match the table: the raw hash, the bucket, and the hash of
// the same bytes copied to offset 1 of a padded buffer.
TEST(FeatureHash, MatchesReferenceOnEveryReadPath) {
    const std::string text = reference_text();
    for (const Expected& e : kExpected) {
        // Adds the prefix length to any failure message raised in this iteration.
        SCOPED_TRACE("length " + std::to_string(e.length));
        const std::string_view prefix(text.data(), e.length);
        EXPECT_EQ(keyed_hash(kKeys.data(), prefix.data(), prefix.size()), e.hash);
        EXPECT_EQ(bucket_id_with_keys(kKeys, prefix, 1000003), e.bucket);
        // Reads must stay inside the text: the same bytes at an odd offset of a
        // larger buffer hash the same.
        std::string shifted(1, '\x01');
        // The leading 0x01 and trailing 0x02 0x03 surround the prefix, so a read of any byte
        // outside the given length would likely show up as a different hash.
        shifted.append(prefix).append("\x02\x03");
        EXPECT_EQ(keyed_hash(kKeys.data(), shifted.data() + 1, e.length), e.hash);
    }
}

// A BucketHasher built with the fixed keys must match bucket_id_with_keys for counts from 1 up to
// 2^31 - 1, including a power of two and several non-powers.
TEST(FeatureHash, BatchHasherGivesTheSameBuckets) {
    const std::string text = reference_text();
    const std::size_t counts[] = {1, 2, 3, 7, 1000003, std::size_t{1} << 20, 2147483647};
    for (const std::size_t n : counts) {
        BucketHasher hasher(n, &kKeys);
        for (const Expected& e : kExpected) {
            const std::string_view prefix(text.data(), e.length);
            EXPECT_EQ(hasher(prefix), bucket_id_with_keys(kKeys, prefix, n)) << "n_features " << n;
        }
    }
    // Without a key pointer, the hasher must agree with bucket_id, the path that uses the process
    // keys.
    BucketHasher process(1000003);
    EXPECT_EQ(process("abc"), bucket_id("abc", 1000003));
}

// The fixed-length loop over every window of three and of four bytes.
TEST(FeatureHash, FixedLengthWindowsGiveTheSameBuckets) {
    const std::string text = reference_text();
    const std::size_t counts[] = {1, 7, 1000003, std::size_t{1} << 20, 2147483647};
    for (const std::size_t n : counts) {
        BucketHasher hasher(n, &kKeys);
        std::vector<std::size_t> got3, got4;
        // The count passed is the number of window starts, 33 - 2 = 31 for this text. Checking s
        // against got3.size() requires starts to arrive as 0, 1, 2, ... with none skipped or
        // repeated.
        hasher.for_each_fixed<3>(text.data(), text.size() - 2, [&](std::size_t s, std::size_t b) {
            EXPECT_EQ(s, got3.size());
            got3.push_back(b);
        });
        // Four-byte windows: 33 - 3 = 30 starts.
        hasher.for_each_fixed<4>(text.data(), text.size() - 3, [&](std::size_t, std::size_t b) { got4.push_back(b); });
        // ASSERT stops here when the count is wrong, because extra starts would make the substr
        // calls below run past the 33-byte text.
        ASSERT_EQ(got3.size(), text.size() - 2);
        ASSERT_EQ(got4.size(), text.size() - 3);
        // Each window's bucket must equal the single-text bucket of the same three bytes.
        for (std::size_t s = 0; s < got3.size(); ++s)
            EXPECT_EQ(got3[s], bucket_id_with_keys(kKeys, std::string_view(text).substr(s, 3), n)) << n << " " << s;
        for (std::size_t s = 0; s < got4.size(); ++s)
            EXPECT_EQ(got4[s], bucket_id_with_keys(kKeys, std::string_view(text).substr(s, 4), n)) << n << " " << s;
    }
    // With zero buckets, a call over zero windows hashes nothing and must not throw. A call over
    // one window must throw, so the zero-count failure comes only when a bucket is computed.
    BucketHasher zero(0, &kKeys);
    zero.for_each_fixed<3>(text.data(), 0, [](std::size_t, std::size_t) {});  // nothing hashed, nothing fails
    EXPECT_THROW(zero.for_each_fixed<3>(text.data(), 1, [](std::size_t, std::size_t) {}), InvariantFailure);
}

// Constructing a hasher with zero buckets is allowed. The failure must come on the first call,
// both for the keyed hasher and for the process-key hasher, and even for an empty text.
TEST(FeatureHash, BatchHasherFailsOnFirstTextForZeroBuckets) {
    BucketHasher with_keys(0, &kKeys);
    EXPECT_THROW(with_keys("a"), InvariantFailure);
    BucketHasher process(0);
    EXPECT_THROW(process(""), InvariantFailure);
}

// Remainder built for d must return exactly x % d. The divisors cover 1, small values, values
// around 2^31 and 2^32, a large odd constant, 2^63 + 1 and the top of the 64-bit range.
TEST(Remainder, MatchesDivisionAtTheEdges) {
    const std::uint64_t divisors[] = {1,
                                      2,
                                      3,
                                      7,
                                      1000003,
                                      std::uint64_t{1} << 20,
                                      (std::uint64_t{1} << 31) - 1,
                                      (std::uint64_t{1} << 32) - 1,
                                      (std::uint64_t{1} << 32) + 1,
                                      0x5851F42D4C957F2DULL,
                                      (std::uint64_t{1} << 63) + 1,
                                      UINT64_MAX - 1,
                                      UINT64_MAX};
    // A fixed seed makes the 2000 pseudo-random dividends the same on every run.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    auto next = [&] {  // xorshift64
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (const std::uint64_t d : divisors) {
        const Remainder rem(d);
        // Dividends sit at each boundary: around d and 2d, at the top of the range, and at the
        // largest multiple of d not above UINT64_MAX and the value just below it. For d =
        // UINT64_MAX, d + 1 wraps to 0 and 2d wraps to 2^64 - 2. Unsigned arithmetic defines these
        // wraps, so they remain valid dividends.
        std::vector<std::uint64_t> xs = {0,
                                         1,
                                         d - 1,
                                         d,
                                         d + 1,
                                         2 * d - 1,
                                         2 * d,
                                         UINT64_MAX,
                                         UINT64_MAX - 1,
                                         UINT64_MAX - UINT64_MAX % d,
                                         UINT64_MAX - UINT64_MAX % d - 1};
        for (int i = 0; i < 2000; ++i) xs.push_back(next());
        // ASSERT ends the test at the first mismatch and prints the dividend and the divisor.
        for (const std::uint64_t x : xs) ASSERT_EQ(rem(x), x % d) << x << " mod " << d;
    }
}

// A count of zero must throw from both single-text paths, even for an empty text. With one bucket,
// "abc" must land in bucket 0, the only one.
TEST(FeatureHash, ZeroBucketsIsAFailedInvariant) {
    EXPECT_THROW(bucket_id_with_keys(kKeys, "", 0), InvariantFailure);
    EXPECT_THROW(bucket_id("abc", 0), InvariantFailure);
    EXPECT_EQ(bucket_id("abc", 1), 0u);
}

// The process keys must give the same buckets in a second thread as in the main one.
// hashing_keys() must return the same object on each call, and bucket_id must equal the keyed hash
// under those keys modulo the count.
TEST(FeatureHash, ProcessKeysAreStableAcrossCallsAndThreads) {
    // The texts include the empty string and a non-ASCII two-byte sequence, so the hash works on
    // raw bytes.
    const std::vector<std::string> texts = {"", "a", "\xC3\xA9", "abc", "a longer n-gram of many bytes"};
    std::vector<std::size_t> here;
    for (const auto& t : texts) here.push_back(bucket_id(t, 1000003));
    std::vector<std::size_t> there(texts.size());
    std::thread worker([&] {
        for (std::size_t i = 0; i < texts.size(); ++i) there[i] = bucket_id(texts[i], 1000003);
    });
    // Joining before the comparison makes the worker's writes to there complete and visible.
    worker.join();
    EXPECT_EQ(here, there);
    // This compares addresses, so both calls must refer to one shared key object.
    EXPECT_EQ(&hashing_keys(), &hashing_keys());
    EXPECT_EQ(bucket_id("abc", 1000003), keyed_hash(hashing_keys().data(), "abc", 3) % 1000003);
}

}  // namespace
}  // namespace vesk
