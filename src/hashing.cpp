// The process-wide hashing keys, the feature hash and the keyed hasher of the hash maps.
#include "hashing.hpp"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "util.hpp"

namespace vesk {

namespace {

// Null until the first hashing_keys call publishes the keys; the pointed-to keys are never freed
// or replaced afterwards.
std::atomic<const HashKeys*> g_keys{nullptr};

HashKeys draw_keys() {
    unsigned char bytes[64];
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked for, so reading continues until all 64 bytes are
    // filled.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            // A read interrupted by a signal is retried rather than reported as a failure.
            if (errno == EINTR) continue;
            invariant_failed(std::string("failed to read the OS random source: ") + std::strerror(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    HashKeys keys;
    std::memcpy(keys.data(), bytes, sizeof bytes);  // eight little-endian words
    return keys;
}

// A bijective 64-bit mixer: a constant add and two xor-shift-multiply steps by odd constants, so
// distinct inputs give distinct outputs.
std::uint64_t splitmix64(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

}  // namespace

const HashKeys& hashing_keys() {
    if (const HashKeys* k = g_keys.load(std::memory_order_acquire)) return *k;
    auto fresh = std::make_unique<HashKeys>(draw_keys());
    const HashKeys* expected = nullptr;
    // Only one pointer can win the exchange, so every caller sees the same keys even when threads
    // race here; acq_rel publishes the key words together with the pointer.
    if (g_keys.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
        return *fresh.release();  // published for the life of the process
    }
    // On failure the exchange loaded the winner's pointer into expected, and the unique_ptr frees
    // this thread's draw.
    return *expected;  // another thread published first; ours is discarded
}

std::size_t bucket_id_with_keys(const HashKeys& keys, std::string_view text, std::size_t n_features) {
    if (n_features == 0) invariant_failed("attempt to calculate the remainder with a divisor of zero");
    return static_cast<std::size_t>(keyed_hash(keys.data(), text.data(), text.size()) % n_features);
}

std::size_t bucket_id(std::string_view text, std::size_t n_features) {
    return bucket_id_with_keys(hashing_keys(), text, n_features);
}

// The process keys are fetched only on the first hash, so building a hasher draws no OS
// randomness.
void BucketHasher::first_use() {
    // bucket_id fetches the keys first too; the remainder by zero then fails.
    const HashKeys* keys = given_ != nullptr ? given_ : &hashing_keys();
    // keys_ stays null when this fails, so every later call fails the same way.
    if (n_features_ == 0) invariant_failed("attempt to calculate the remainder with a divisor of zero");
    keys_ = keys;
}

MapHasher::MapHasher() {
    // Shared by every MapHasher, so each new map gets a different tweak in k_[0] and k_[2]; k_[1]
    // and k_[3] are the same for all maps.
    static std::atomic<std::uint64_t> counter{0};
    const HashKeys& keys = hashing_keys();
    const std::uint64_t tweak = splitmix64(keys[4] ^ counter.fetch_add(1, std::memory_order_relaxed));
    k_ = {keys[0] ^ tweak, keys[1] ^ keys[5], keys[2] ^ keys[6] ^ splitmix64(tweak), keys[3] ^ keys[7]};
}

}  // namespace vesk
