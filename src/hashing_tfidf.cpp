// TF-IDF without a vocabulary: n-gram columns by feature hashing.
#include <oneapi/tbb/enumerable_thread_specific.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "csr.hpp"
#include "document_rows.hpp"
#include "hashing.hpp"
#include "tfidf.hpp"
#include "threads.hpp"
#include "tokenize.hpp"
#include "util.hpp"

namespace vesk {

namespace {

constexpr std::size_t kInsertionOnlyUpTo = 16;    // a counting pass costs more than it saves below this
constexpr std::size_t kCountingSortUpTo = 16384;  // beyond this its count table leaves the L1 cache

// A bucket and a count of n-grams in it as one key, so that keys sort by bucket.
constexpr unsigned kCountBits = 32;
inline std::uint64_t bucket_key(std::uint64_t bucket, std::uint32_t count) { return bucket << kCountBits | count; }
inline std::uint32_t key_bucket(std::uint64_t key) { return static_cast<std::uint32_t>(key >> kCountBits); }
inline std::uint32_t key_count(std::uint64_t key) { return static_cast<std::uint32_t>(key); }

// Sorts the n bucket_keys at `a` by bucket, buckets below
// 2^key_bits, and returns where they are: `a` or `tmp` (room for n keys).
// Hashed buckets are spread evenly, so one counting pass on the top bits
// leaves groups of about one key, and an insertion sort finishes them in about
// one more pass; cheaper than a comparison sort for the few hundred to few
// thousand keys of a document. `counts` is scratch. Keys of equal bucket end
// up adjacent, in no particular order. No errors. O(n) expected.
std::uint64_t* sort_bucket_keys(std::uint64_t* a, std::size_t n, std::uint64_t* tmp, std::vector<std::uint32_t>& counts,
                                unsigned key_bits) {
    if (n > kCountingSortUpTo) {
        std::sort(a, a + n);
        return a;
    }
    if (n > kInsertionOnlyUpTo) {
        const unsigned bits = std::min<unsigned>(key_bits, static_cast<unsigned>(std::bit_width(n)));
        const unsigned shift = kCountBits + key_bits - bits;
        counts.assign((std::size_t{1} << bits) + 1, 0);
        for (std::size_t i = 0; i < n; ++i) ++counts[(a[i] >> shift) + 1];
        for (std::size_t i = 1; i < counts.size(); ++i) counts[i] += counts[i - 1];
        for (std::size_t i = 0; i < n; ++i) tmp[counts[a[i] >> shift]++] = a[i];
        a = tmp;
    }
    // Insertion sort whose first step, an exchange with the previous key, is
    // done without a branch: groups of two are common and their order is a
    // coin toss. Only a key that belongs further down takes the loop.
    // The largest key so far is carried in a register rather than read back.
    std::uint64_t p = n == 0 ? 0 : a[0];
    for (std::size_t i = 1; i < n; ++i) {
        const std::uint64_t x = a[i];
        const std::uint64_t lo = x < p ? x : p;
        p = x < p ? p : x;
        a[i] = p;
        a[i - 1] = lo;
        if (i >= 2 && lo < a[i - 2]) [[unlikely]] {
            std::size_t j = i - 1;
            for (; j > 0 && a[j - 1] > lo; --j) a[j] = a[j - 1];
            a[j] = lo;
        }
    }
    return a;
}

// One document at a time: every n-gram occurrence is hashed once into a
// scratch list of bucket keys, which is sorted so that equal buckets form
// runs. Each run is one (bucket, count) entry of the row, already in the row's
// ascending bucket order; no per-document map is needed.
//
// N-grams of one or two bytes (a third or more of the windows of short ranges)
// are first counted by their text in a direct table, and take part in the
// sort once per distinct text with their count; their buckets are computed on
// first use in the call and kept.
class BucketCounter {
public:
    // `per_bucket` is the caller's table of 4-byte values by bucket (n_features
    // of them) that it reads for each entry of a row, if any: each key's value
    // is asked for as soon as the key is made, so that the cache misses of the
    // reads overlap with the counting.
    BucketCounter(const Builder& b, const void* per_bucket)
        : b_(b),
          per_bucket_(static_cast<const char*>(per_bucket)),
          hasher_(check_features(b.n_features)),
          key_bits_(static_cast<unsigned>(std::bit_width(b.n_features == 0 ? 0 : b.n_features - 1))),
          short_bucket_(kShortTexts, kNotHashed),
          short_count_(kShortTexts, 0) {}

    // Counts one document: afterwards buckets() holds its distinct buckets
    // ascending and values() their n-gram counts (colliding n-grams summed)
    // as float32. n_features == 0 fails as an invariant once an n-gram is
    // hashed. O(windows) expected.
    void count_row(std::string_view text) {
        n_keys_ = 0;
        n_touched_ = 0;
        if (!utf8_boundaries(text, boundaries_)) {
            count_ascii(text);
        } else {
            const std::uint64_t chars = boundaries_.size() - 1;
            reserve_row(ngram_windows(chars, b_.ngram_min, b_.ngram_max),
                        ngram_windows(chars, 1, std::min<std::uint64_t>(b_.ngram_max, 2)));
            for_each_char_ngram(text, b_.ngram_min, b_.ngram_max, boundaries_, [&](std::string_view g) {
                if (g.size() > 2) {
                    add_hashed(hasher_(g));
                } else {
                    add_short(short_index(g));
                }
            });
        }
        for (std::size_t t = 0; t < n_touched_; ++t) flush_short(touched_[t]);
        n_entries_ = 0;
        const std::size_t n = n_keys_;
        if (n == 0) return;
        std::size_t n_sorted = n;
        const std::uint64_t* const keys = sorted_keys(n_sorted);
        // Runs of equal buckets, summed without branching on the data (a mask,
        // not a choice, which compilers turn back into a branch); the last
        // write of a run leaves its whole sum. A row's sums stay below its
        // window count, so signed ones convert to float32 in one instruction.
        std::int32_t* const idx = buckets_.data();
        float* const val = values_.data();
        std::size_t k = 0;
        std::uint32_t b = key_bucket(keys[0]);
        std::int64_t run = key_count(keys[0]);
        idx[0] = static_cast<std::int32_t>(b);
        val[0] = static_cast<float>(run);
        for (std::size_t i = 1; i < n_sorted; ++i) {
            const std::uint32_t next = key_bucket(keys[i]);
            const std::int64_t same = next == b;
            k += static_cast<std::size_t>(1 - same);
            run = (run & -same) + key_count(keys[i]);
            b = next;
            idx[k] = static_cast<std::int32_t>(b);
            val[k] = static_cast<float>(run);
        }
        n_entries_ = k + 1;
    }
    // The last row counted: distinct buckets ascending, and their counts,
    // which the caller may overwrite in place.
    std::span<const std::int32_t> buckets() const { return {buckets_.data(), n_entries_}; }
    std::span<float> values() { return {values_.data(), n_entries_}; }
    Analyzer analyzer() const { return b_.analyzer; }

private:
    static constexpr std::size_t kShortTexts = 256 + 65536;         // every text of one or two bytes
    static constexpr std::uint32_t kNotHashed = ~std::uint32_t{0};  // above every bucket below 2^31
    // A full count goes to the keys at once; the text may then be counted anew
    // and listed twice, and its second key, of the same bucket, adds to the run.
    static constexpr std::uint32_t kMaxShortCount = ~std::uint32_t{0};

    // Room for every window's key and every short window's text.
    void reserve_row(std::uint64_t all, std::uint64_t short_windows) {
        if (keys_.size() < all) {
            keys_.resize(all);
            tmp_.resize(all);
            buckets_.resize(all);
            values_.resize(all);
        }
        if (touched_.size() < short_windows) touched_.resize(short_windows);
    }
    void prefetch(std::size_t bucket) const {
        if (per_bucket_ != nullptr) __builtin_prefetch(per_bucket_ + 4 * bucket);
    }
    void add_hashed(std::size_t bucket) {
        keys_[n_keys_++] = bucket_key(bucket, 1);
        prefetch(bucket);
    }
    template <std::size_t N>
    void add_fixed(const char* p, std::size_t count) {
        std::uint64_t* const out = keys_.data() + n_keys_;
        hasher_.for_each_fixed<N>(p, count, [&](std::size_t s, std::size_t bucket) {
            out[s] = bucket_key(bucket, 1);
            prefetch(bucket);
        });
        n_keys_ += count;
    }
    // The text is listed on its first count in the row, without a branch on it.
    void add_short(std::size_t i) {
        add_shorts(1, [i](std::uint64_t) { return i; });
    }
    // add_short(index(s)) for s below `starts`, with the list and its length
    // in registers: a member written back at each step would put a store and
    // its reload on the chain from one window to the next.
    template <class Index>
    void add_shorts(std::uint64_t starts, Index&& index) {
        std::uint32_t* const count = short_count_.data();
        std::uint32_t* const touched = touched_.data();
        std::size_t t = n_touched_;
        for (std::uint64_t s = 0; s < starts; ++s) {
            const std::size_t i = index(s);
            const std::uint32_t c = count[i];
            touched[t] = static_cast<std::uint32_t>(i);
            t += c == 0;
            count[i] = c + 1;
            if (c + 1 == kMaxShortCount) [[unlikely]]
                flush_short(i);
        }
        n_touched_ = t;
    }
    void count_ascii(std::string_view text) {
        const auto* p = reinterpret_cast<const unsigned char*>(text.data());
        const std::uint64_t len = text.size();
        reserve_row(ngram_windows(len, b_.ngram_min, b_.ngram_max),
                    ngram_windows(len, 1, std::min<std::uint64_t>(b_.ngram_max, 2)));
        for (std::uint64_t n = b_.ngram_min == 0 ? 1 : b_.ngram_min; n <= b_.ngram_max && n <= len; ++n) {
            const std::uint64_t starts = len - n + 1;
            if (n == 1) {
                add_shorts(starts, [p](std::uint64_t s) { return std::size_t{p[s]}; });
            } else if (n == 2) {
                add_shorts(starts, [p](std::uint64_t s) { return 256 + (std::size_t{p[s]} << 8 | p[s + 1]); });
            } else if (n == 3) {
                add_fixed<3>(text.data(), starts);
            } else if (n == 4) {
                add_fixed<4>(text.data(), starts);
            } else {
                for (std::uint64_t s = 0; s < starts; ++s) add_hashed(hasher_(text.substr(s, n)));
            }
        }
    }
    void flush_short(std::size_t i) {
        if (short_count_[i] == 0) return;
        if (short_bucket_[i] == kNotHashed) short_bucket_[i] = static_cast<std::uint32_t>(hasher_(short_text(i)));
        keys_[n_keys_++] = bucket_key(short_bucket_[i], short_count_[i]);
        prefetch(short_bucket_[i]);
        short_count_[i] = 0;
    }
    static std::size_t short_index(std::string_view g) {
        const auto* p = reinterpret_cast<const unsigned char*>(g.data());
        return g.size() == 1 ? p[0] : 256 + (std::size_t{p[0]} << 8 | p[1]);
    }
    std::string_view short_text(std::size_t i) {
        if (i < 256) {
            text_[0] = static_cast<char>(i);
            return {text_.data(), 1};
        }
        text_ = {static_cast<char>((i - 256) >> 8), static_cast<char>((i - 256) & 0xFF)};
        return {text_.data(), 2};
    }
    static std::size_t check_features(std::uint64_t n_features) {
        if (n_features > kMaxInt32)
            invariant_failed("n_features " + std::to_string(n_features) + " does not fit int32 columns");
        return static_cast<std::size_t>(n_features);
    }

    // The row's n keys sorted by bucket; n becomes their number, which is
    // smaller where keys of one bucket were summed into one.
    const std::uint64_t* sorted_keys(std::size_t& n) {
        if (n > kCountingSortUpTo && b_.n_features != 0 && n >= b_.n_features / 2 && total_by_bucket(n))
            return tmp_.data();
        return sort_bucket_keys(keys_.data(), n, tmp_.data(), radix_counts_, key_bits_);
    }

    // For rows of many keys next to the buckets (a long document): each
    // bucket's count is summed in a table by bucket, which is then read in
    // order into one key per bucket, where a comparison sort would take
    // O(n log n). The table is no larger than the keys, and is left all
    // zero. False, with the keys as they were, if a bucket's total would not
    // fit a key's count.
    bool total_by_bucket(std::size_t& n) {
        if (bucket_total_.size() < b_.n_features) bucket_total_.resize(b_.n_features, 0);
        std::uint32_t* const total = bucket_total_.data();
        const std::uint64_t* const keys = keys_.data();
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t count = key_count(keys[i]);
            std::uint32_t& t = total[key_bucket(keys[i])];
            if (t > ~std::uint32_t{0} - count) [[unlikely]] {
                std::fill_n(total, b_.n_features, 0u);
                return false;
            }
            t += count;
        }
        std::size_t m = 0;
        for (std::uint64_t b = 0; b < b_.n_features; ++b) {
            if (total[b] == 0) continue;
            tmp_[m++] = bucket_key(b, total[b]);
            total[b] = 0;
        }
        n = m;
        return true;
    }

    const Builder& b_;
    const char* per_bucket_;
    BucketHasher hasher_;
    unsigned key_bits_;
    std::vector<std::uint32_t> short_bucket_, short_count_, touched_;
    std::size_t n_touched_ = 0;
    std::vector<std::uint64_t> keys_, tmp_;
    std::size_t n_keys_ = 0;
    std::vector<std::uint32_t> radix_counts_, bucket_total_;
    std::vector<std::int32_t> buckets_;
    std::vector<float> values_;
    std::size_t n_entries_ = 0;
    std::vector<std::size_t> boundaries_;
    std::array<char, 2> text_{};
};

// Bucket ranges per worker when the rows are counted per bucket: enough to
// even out the workers, each range a pass over the rows.
constexpr std::size_t kBucketRangesPerWorker = 4;
// Buckets a task turns from document counts into idf.
constexpr std::size_t kBucketsPerTask = std::size_t{1} << 16;
// Document counts that the workers' tallies may take together: 64 MiB, for
// 2^21 buckets on eight workers.
constexpr std::uint64_t kTallyBudget = std::uint64_t{1} << 24;
// Rows a task weights once the idf is known.
constexpr std::size_t kRowsPerBlock = 1024;

// Counts the documents of `range` one after the other and appends their rows
// to `out`, each closed and followed by after_row(its buckets).
template <class AfterRow>
void append_rows(BucketCounter& counter, const DocBuffer& docs, DocRange range, CsrParts& out, AfterRow&& after_row) {
    OutputSizer sizer(docs, range);
    for (std::size_t d = range.begin; d < range.end; ++d) {
        counter.count_row(docs.analyzed(d, counter.analyzer()));
        const std::span<const std::int32_t> buckets = counter.buckets();
        const std::span<const float> values = counter.values();
        out.indices.insert(out.indices.end(), buckets.begin(), buckets.end());
        out.data.insert(out.data.end(), values.begin(), values.end());
        out.end_row();
        after_row(buckets);
        sizer.after_row(docs, d, out);
    }
}

// Most buckets share a few small document counts: the idf of counts below
// this is computed once each.
constexpr std::size_t kSmallDf = 1024;

// idf of every bucket by smoothed_idf, from its document count in counts[0]
// plus those in the other counts, by ranges of buckets in parallel. The idf
// is written over counts[0]'s storage, each value where its count was: a call
// then writes one array of n_features values instead of two, and on small
// calls those arrays' fresh pages take most of the time.
Buffer<float> idf_over_counts(std::vector<Buffer<std::uint32_t>>& counts, std::size_t n_docs) {
    std::vector<float> small(std::min(n_docs + 1, kSmallDf));
    for (std::size_t df = 0; df < small.size(); ++df) small[df] = smoothed_idf(n_docs, df);
    const float* const small_idf = small.data();
    const std::size_t n_small = small.size(), n = counts[0].size();
    std::uint32_t* const df = counts[0].data();
    parallel_blocks(nullptr, n, kBucketsPerTask, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t t = 1; t < counts.size(); ++t) {
            const std::uint32_t* const more = counts[t].data();
            for (std::size_t b = lo; b < hi; ++b) df[b] += more[b];
        }
        // The idf goes where its count was: written through memcpy, as the
        // storage holds counts until then.
        auto* const slot = reinterpret_cast<unsigned char*>(df);
        for (std::size_t b = lo; b < hi; ++b) {
            const std::uint32_t d = df[b];
            const float idf = d < n_small ? small_idf[d] : smoothed_idf(n_docs, d);
            std::memcpy(slot + sizeof(float) * b, &idf, sizeof(float));
        }
    });
    return Buffer<float>::reuse(std::move(counts[0]));
}

// weight_row over rows [first, last) of `csr`, kRowsAtOnce rows at a time:
// a row's sum of squares is a chain of dependent float additions, so the
// chains of several rows are run side by side, each still in entry order.
// The same values as weight_row on each row. No errors. O(entries).
constexpr std::size_t kRowsAtOnce = 4;
void weight_rows(CsrParts& csr, std::size_t first, std::size_t last, std::span<const float> idf) {
    float* const data = csr.data.data();
    const std::int32_t* const indices = csr.indices.data();
    const std::int64_t* const indptr = csr.indptr.data();
    for (std::size_t d = first; d < last; d += kRowsAtOnce) {
        const std::size_t rows = std::min(kRowsAtOnce, last - d);
        if (rows < kRowsAtOnce) {
            for (std::size_t r = d; r < last; ++r) {
                const auto begin = static_cast<std::size_t>(indptr[r]);
                weight_row(data + begin, indices + begin, static_cast<std::size_t>(indptr[r + 1]) - begin, idf);
            }
            return;
        }
        std::array<float*, kRowsAtOnce> v{};
        std::array<std::size_t, kRowsAtOnce> n{};
        std::array<float, kRowsAtOnce> sum{};
        std::size_t common = ~std::size_t{0};
        for (std::size_t r = 0; r < kRowsAtOnce; ++r) {
            const auto begin = static_cast<std::size_t>(indptr[d + r]);
            v[r] = data + begin;
            n[r] = static_cast<std::size_t>(indptr[d + r + 1]) - begin;
            common = std::min(common, n[r]);
            const std::int32_t* const c = indices + begin;
            for (std::size_t i = 0; i < n[r]; ++i) v[r][i] = idf_weighted(v[r][i], c[i], idf);
        }
        for (std::size_t i = 0; i < common; ++i)
            for (std::size_t r = 0; r < kRowsAtOnce; ++r) sum[r] += v[r][i] * v[r][i];
        for (std::size_t r = 0; r < kRowsAtOnce; ++r) {
            for (std::size_t i = common; i < n[r]; ++i) sum[r] += v[r][i] * v[r][i];
            if (sum[r] > 0.0f) {
                const float scale = 1.0f / std::sqrt(sum[r]);
                for (std::size_t i = 0; i < n[r]; ++i) v[r][i] *= scale;
            }
        }
    }
}

}  // namespace

void count_documents(const CsrParts& csr, std::span<std::uint32_t> df) {
    if (df.empty()) return;
    const std::size_t n_rows = csr.n_rows();
    const std::size_t ranges = std::min(kBucketRangesPerWorker * worker_count(nullptr), df.size());
    const std::int32_t* const indices = csr.indices.data();
    const std::int64_t* const indptr = csr.indptr.data();
    parallel_items(nullptr, ranges, [&](std::size_t k) {
        const auto lo = static_cast<std::int32_t>(df.size() * k / ranges);
        const auto hi = static_cast<std::int32_t>(df.size() * (k + 1) / ranges);
        for (std::size_t r = 0; r < n_rows; ++r) {
            const std::int32_t* const end = indices + indptr[r + 1];
            for (const std::int32_t* p = std::lower_bound(indices + indptr[r], end, lo); p != end && *p < hi; ++p)
                ++df[static_cast<std::uint32_t>(*p)];
        }
    });
}

HashedFit Builder::build_csr(const DocBuffer& docs) const {
    const std::size_t n_docs = docs.size();
    // Each worker counts the documents of its pieces into a tally of its own,
    // while their rows are in the cache; unless the tallies would take too
    // much memory, and the rows are counted again once they are all done.
    const bool tallies = n_features * worker_count(nullptr) <= kTallyBudget;
    tbb::enumerable_thread_specific<Buffer<std::uint32_t>> tally(
        [&] { return Buffer<std::uint32_t>::zeroed(static_cast<std::size_t>(n_features)); });
    CsrParts csr = rows_by_pieces(docs, [&](DocRange range, CsrParts& out) {
        std::uint32_t* const df = tallies ? tally.local().data() : nullptr;
        BucketCounter counter(*this, df);
        append_rows(counter, docs, range, out, [&](std::span<const std::int32_t> buckets) {
            if (df != nullptr)
                for (const std::int32_t b : buckets) ++df[static_cast<std::uint32_t>(b)];
        });
    });
    std::vector<Buffer<std::uint32_t>> counts;
    for (Buffer<std::uint32_t>& t : tally) counts.push_back(std::move(t));
    tally.clear();
    if (counts.empty()) {
        counts.push_back(Buffer<std::uint32_t>::zeroed(static_cast<std::size_t>(n_features)));
        if (!tallies) count_documents(csr, {counts[0].data(), counts[0].size()});
    }
    Buffer<float> idf = idf_over_counts(counts, n_docs);
    counts.clear();
    parallel_blocks(nullptr, n_docs, kRowsPerBlock, [&](std::size_t begin, std::size_t end) {
        weight_rows(csr, begin, end, {idf.data(), idf.size()});
    });
    return {std::move(csr), std::move(idf)};
}

CsrParts Builder::build_csr_with_idf(const DocBuffer& docs, std::span<const float> idf) const {
    if (idf.size() != n_features)
        invariant_failed("idf holds " + std::to_string(idf.size()) + " values for " + std::to_string(n_features) +
                         " buckets");
    return rows_by_pieces(docs, [&](DocRange range, CsrParts& out) {
        BucketCounter counter(*this, idf.data());
        // The idf is known up front, so rows are weighted as soon as a few are
        // counted, while they are still in the cache.
        std::size_t weighted = 0;
        append_rows(counter, docs, range, out, [&](std::span<const std::int32_t>) {
            if (out.n_rows() - weighted < kRowsAtOnce) return;
            weight_rows(out, weighted, out.n_rows(), idf);
            weighted = out.n_rows();
        });
        weight_rows(out, weighted, out.n_rows(), idf);
    });
}

}  // namespace vesk
