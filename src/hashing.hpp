// Keyed 64-bit hashing: the process-wide keys, the feature hash `bucket_id`
// and the keyed hasher of the module's hash maps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vesk {

using HashKeys = std::array<std::uint64_t, 8>;

// The eight process-wide keys, drawn from the OS on first use and published
// atomically. Throws InvariantFailure if the OS random source fails.
const HashKeys& hashing_keys();

namespace hash_detail {

inline constexpr std::uint64_t M = 0x5851F42D4C957F2DULL;

inline std::uint64_t fold(std::uint64_t x, std::uint64_t y) {
    const unsigned __int128 p = static_cast<unsigned __int128>(x) * y;
    return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

inline std::uint64_t rotl(std::uint64_t x, unsigned n) { return (x << (n & 63)) | (x >> ((64 - n) & 63)); }

}  // namespace hash_detail

// Keyed multiply-and-fold hash of a byte string followed by a 0xFF terminator.
// k[0] is the pad, k[1] seeds the buffer, k[2] and k[3] key each absorb step.
// Reads only the len bytes at `data`. No errors. O(len): one 128-bit product
// per 16 bytes (one for up to 16), plus two.
inline std::uint64_t keyed_hash(const std::uint64_t* k, const void* data, std::size_t len) {
    using namespace hash_detail;
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian reads assumed");
    const auto* p = static_cast<const unsigned char*>(data);
    const std::uint64_t pad = k[0];
    std::uint64_t buffer = (k[1] + static_cast<std::uint64_t>(len)) * M;
    auto absorb = [&](std::uint64_t a, std::uint64_t b) {
        buffer = rotl((buffer + pad) ^ fold(a ^ k[2], b ^ k[3]), 23);
    };
    auto r16 = [](const unsigned char* q) {
        std::uint16_t v;
        std::memcpy(&v, q, 2);
        return std::uint64_t{v};
    };
    auto r32 = [](const unsigned char* q) {
        std::uint32_t v;
        std::memcpy(&v, q, 4);
        return std::uint64_t{v};
    };
    auto r64 = [](const unsigned char* q) {
        std::uint64_t v;
        std::memcpy(&v, q, 8);
        return v;
    };
    if (len == 0) {
        absorb(0, 0);
    } else if (len == 1) {
        absorb(p[0], p[0]);
    } else if (len <= 3) {
        absorb(r16(p), p[len - 1]);
    } else if (len <= 8) {
        absorb(r32(p), r32(p + len - 4));
    } else if (len <= 16) {
        absorb(r64(p), r64(p + len - 8));
    } else {
        absorb(r64(p + len - 16), r64(p + len - 8));
        for (std::size_t o = 0; len - o > 16; o += 16) absorb(r64(p + o), r64(p + o + 8));
    }
    buffer = fold(buffer ^ 0xFF, M);
    return rotl(fold(buffer, pad), static_cast<unsigned>(buffer % 64));
}

// Column of an n-gram among n_features buckets, with explicit keys (tests).
std::size_t bucket_id_with_keys(const HashKeys& keys, std::string_view text, std::size_t n_features);

// Column of an n-gram among n_features buckets under the process keys.
// n_features == 0 is a failed internal invariant.
std::size_t bucket_id(std::string_view text, std::size_t n_features);

// x mod d for a fixed d >= 1 without a division: with c = ceil(2^128 / d),
// x mod d = floor(((c * x) mod 2^128) * d / 2^128), exact for every 64-bit x
// and d (Lemire, Kaser and Kurz, "Faster remainder by direct computation").
class Remainder {
public:
    explicit Remainder(std::uint64_t d)
        : d_(d), c_(~static_cast<unsigned __int128>(0) / d + 1), pow2_((d & (d - 1)) == 0) {}
    std::uint64_t operator()(std::uint64_t x) const {
        if (pow2_) return x & (d_ - 1);
        const unsigned __int128 low = c_ * x;
        const unsigned __int128 bottom = (static_cast<unsigned __int128>(static_cast<std::uint64_t>(low)) * d_) >> 64;
        const unsigned __int128 top = static_cast<unsigned __int128>(static_cast<std::uint64_t>(low >> 64)) * d_;
        return static_cast<std::uint64_t>((bottom + top) >> 64);
    }

private:
    std::uint64_t d_;
    unsigned __int128 c_;  // wraps to 0 for d = 1, which still gives 0
    bool pow2_;            // a mask does it
};

// bucket_id for many texts and one bucket count, for the hot loops: the keys
// are fetched once, on the first text, and the remainder is taken without a
// division. Gives exactly bucket_id's results.
class BucketHasher {
public:
    // Under the process keys, or under `keys` when given (tests).
    explicit BucketHasher(std::size_t n_features, const HashKeys* keys = nullptr)
        : n_features_(n_features), given_(keys), rem_(n_features == 0 ? 1 : n_features) {}
    std::size_t operator()(std::string_view text) {
        if (keys_ == nullptr) [[unlikely]]
            first_use();
        return static_cast<std::size_t>(rem_(keyed_hash(keys_->data(), text.data(), text.size())));
    }
    // f(s, bucket) for the `count` texts of exactly N bytes at p + s, s
    // ascending: the hash's length branches resolved at compile time, and the
    // keys and the divisor copied where the loop's stores cannot alias them.
    template <std::size_t N, class F>
    void for_each_fixed(const char* p, std::size_t count, F&& f) {
        if (count == 0) return;
        if (keys_ == nullptr) [[unlikely]]
            first_use();
        const HashKeys keys = *keys_;
        const Remainder rem = rem_;
        for (std::size_t s = 0; s < count; ++s) f(s, static_cast<std::size_t>(rem(keyed_hash(keys.data(), p + s, N))));
    }

private:
    void first_use();  // fetches the keys; n_features == 0 fails here
    std::size_t n_features_;
    const HashKeys* given_;
    const HashKeys* keys_ = nullptr;
    Remainder rem_;
};

// Keyed hasher for the module's hash maps: the process keys mixed with a value
// that differs from one hasher (map) to the next.
class MapHasher {
public:
    MapHasher();
    std::uint64_t operator()(std::string_view s) const noexcept { return keyed_hash(k_.data(), s.data(), s.size()); }
    std::uint64_t operator()(std::uint64_t x) const noexcept {
        return hash_detail::fold(x ^ k_[2], k_[3] ^ hash_detail::M);
    }

private:
    std::array<std::uint64_t, 4> k_;
};

}  // namespace vesk
