// TF-IDF without a vocabulary: n-gram columns by feature hashing, on the calling thread.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "hashing.hpp"
#include "output_sizer.hpp"
#include "tfidf.hpp"
#include "util.hpp"

namespace vesk {

namespace {

// Sorts (bucket << 32 | count) keys by bucket, buckets below 2^key_bits.
// Hashed buckets are spread evenly, so one counting pass on the top bits
// leaves groups of about one key, and an insertion sort finishes them in about
// one more pass; cheaper than a comparison sort for the few hundred to few
// thousand keys of a document. `tmp` and `counts` are scratch. Keys of equal
// bucket end up adjacent, in no particular order. No errors. O(n) expected.
constexpr std::size_t kInsertionOnlyUpTo = 16;    // a counting pass costs more than it saves below this
constexpr std::size_t kCountingSortUpTo = 16384;  // beyond this its count table leaves the L1 cache
void sort_bucket_keys(std::vector<std::uint64_t>& v, std::vector<std::uint64_t>& tmp,
                      std::vector<std::uint32_t>& counts, unsigned key_bits) {
    const std::size_t n = v.size();
    if (n > kCountingSortUpTo) {
        std::sort(v.begin(), v.end());
        return;
    }
    if (n > kInsertionOnlyUpTo) {
        const unsigned bits = std::min<unsigned>(key_bits, static_cast<unsigned>(std::bit_width(n)));
        const unsigned shift = 32 + key_bits - bits;
        counts.assign((std::size_t{1} << bits) + 1, 0);
        for (const std::uint64_t x : v) ++counts[(x >> shift) + 1];
        for (std::size_t i = 1; i < counts.size(); ++i) counts[i] += counts[i - 1];
        tmp.resize(n);
        for (const std::uint64_t x : v) tmp[counts[x >> shift]++] = x;
        v.swap(tmp);
    }
    std::uint64_t* const a = v.data();
    for (std::size_t i = 1; i < n; ++i) {
        const std::uint64_t x = a[i];
        std::size_t j = i;
        for (; j > 0 && a[j - 1] > x; --j) a[j] = a[j - 1];
        a[j] = x;
    }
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
    explicit BucketCounter(const Builder& b)
        : b_(b),
          hasher_(check_features(b.n_features)),
          key_bits_(static_cast<unsigned>(std::bit_width(b.n_features == 0 ? 0 : b.n_features - 1))),
          short_bucket_(kShortTexts, kNotHashed),
          short_count_(kShortTexts, 0) {}

    // Counts one document: afterwards buckets() holds its distinct buckets
    // ascending and counts() their n-gram counts (colliding n-grams summed),
    // and seen(bucket) was called once per distinct bucket. n_features == 0
    // fails as an invariant once an n-gram is hashed. O(windows) expected.
    template <class Seen>
    void count_row(std::string_view text, Seen&& seen) {
        keys_.clear();
        for_each_char_ngram(text, b_.ngram_min, b_.ngram_max, boundaries_, [&](std::string_view g) {
            if (g.size() > 2) {
                const auto b = static_cast<std::uint32_t>(hasher_(g));
                keys_.push_back(std::uint64_t{b} << 32 | 1);
                return;
            }
            const std::size_t i = short_index(g);
            if (short_count_[i] == 0) touched_.push_back(static_cast<std::uint32_t>(i));
            if (++short_count_[i] == kMaxShortCount) flush_short(i);
        });
        for (const std::uint32_t i : touched_) flush_short(i);
        touched_.clear();
        const std::size_t n = keys_.size();
        buckets_.clear();
        counts_.clear();
        if (n == 0) return;
        sort_bucket_keys(keys_, tmp_, radix_counts_, key_bits_);
        // Runs of equal buckets, summed without branching on the data.
        buckets_.resize(n);
        counts_.resize(n);
        std::uint32_t* const idx = buckets_.data();
        std::uint64_t* const sum = counts_.data();
        std::size_t k = 0;
        idx[0] = static_cast<std::uint32_t>(keys_[0] >> 32);
        sum[0] = static_cast<std::uint32_t>(keys_[0]);
        for (std::size_t i = 1; i < n; ++i) {
            const auto b = static_cast<std::uint32_t>(keys_[i] >> 32);
            const bool fresh = b != idx[k];
            k += fresh;
            sum[k] = (fresh ? 0 : sum[k]) + static_cast<std::uint32_t>(keys_[i]);
            idx[k] = b;
        }
        buckets_.resize(k + 1);
        counts_.resize(k + 1);
        for (const std::uint32_t b : buckets_) seen(b);
    }
    // The last row counted: distinct buckets ascending, and their counts.
    std::span<const std::uint32_t> buckets() const { return buckets_; }
    std::span<const std::uint64_t> counts() const { return counts_; }

private:
    static constexpr std::size_t kShortTexts = 256 + 65536;         // every text of one or two bytes
    static constexpr std::uint32_t kNotHashed = ~std::uint32_t{0};  // above every bucket below 2^31
    // A full count goes to the keys at once; the text may then be counted anew
    // and listed twice, and its second key, of the same bucket, adds to the run.
    static constexpr std::uint32_t kMaxShortCount = ~std::uint32_t{0};
    void flush_short(std::size_t i) {
        if (short_count_[i] == 0) return;
        if (short_bucket_[i] == kNotHashed) short_bucket_[i] = static_cast<std::uint32_t>(hasher_(short_text(i)));
        keys_.push_back(std::uint64_t{short_bucket_[i]} << 32 | short_count_[i]);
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

    const Builder& b_;
    BucketHasher hasher_;
    unsigned key_bits_;
    std::vector<std::uint32_t> short_bucket_, short_count_, touched_;
    std::vector<std::uint64_t> keys_, tmp_;
    std::vector<std::uint32_t> radix_counts_;
    std::vector<std::uint32_t> buckets_;
    std::vector<std::uint64_t> counts_;
    std::vector<std::size_t> boundaries_;
    std::array<char, 2> text_{};
};

// idf of every bucket, by smoothed_idf. It depends on df alone, and most buckets share a few
// small counts, so the idf of df below kSmallDf is computed once each.
constexpr std::size_t kSmallDf = 1024;
std::vector<float> idf_of(std::span<const std::uint32_t> document_frequencies, std::size_t n_docs) {
    std::vector<float> small(std::min(n_docs + 1, kSmallDf));
    for (std::size_t df = 0; df < small.size(); ++df) small[df] = smoothed_idf(n_docs, df);
    std::vector<float> idf(document_frequencies.size());
    for (std::size_t i = 0; i < idf.size(); ++i) {
        const std::uint32_t df = document_frequencies[i];
        idf[i] = df < small.size() ? small[df] : smoothed_idf(n_docs, df);
    }
    return idf;
}

}  // namespace

HashedFit Builder::build_csr(const DocBuffer& docs) const {
    const std::size_t n_docs = docs.size();
    std::vector<std::uint32_t> document_frequencies(static_cast<std::size_t>(n_features));
    BucketCounter counter(*this);
    CsrParts csr = CsrParts::with_capacity(n_docs, 0);
    OutputSizer sizer(docs);
    for (std::size_t d = 0; d < n_docs; ++d) {
        counter.count_row(docs.analyzed(d, analyzer), [&](std::uint32_t b) { ++document_frequencies[b]; });
        for (const std::uint32_t b : counter.buckets()) csr.indices.push_back(static_cast<std::int32_t>(b));
        for (const std::uint64_t c : counter.counts()) csr.data.push_back(static_cast<float>(c));
        csr.end_row();
        sizer.after_row(docs, d, csr);
    }
    std::vector<float> idf = idf_of(document_frequencies, n_docs);
    document_frequencies = {};
    for (std::size_t d = 0; d < n_docs; ++d) {
        const auto begin = static_cast<std::size_t>(csr.indptr[d]);
        weight_row(csr.data.data() + begin, csr.indices.data() + begin,
                   static_cast<std::size_t>(csr.indptr[d + 1]) - begin, idf);
    }
    return {std::move(csr), std::move(idf)};
}

CsrParts Builder::build_csr_with_idf(const DocBuffer& docs, std::span<const float> idf) const {
    if (idf.size() != n_features)
        invariant_failed("idf holds " + std::to_string(idf.size()) + " values for " + std::to_string(n_features) +
                         " buckets");
    BucketCounter counter(*this);
    CsrParts csr = CsrParts::with_capacity(docs.size(), 0);
    OutputSizer sizer(docs);
    // The idf is known up front, so each row is weighted as soon as it is counted.
    for (std::size_t d = 0; d < docs.size(); ++d) {
        const std::size_t begin = csr.data.size();
        counter.count_row(docs.analyzed(d, analyzer), [](std::uint32_t) {});
        for (const std::uint32_t b : counter.buckets()) csr.indices.push_back(static_cast<std::int32_t>(b));
        for (const std::uint64_t c : counter.counts()) csr.data.push_back(static_cast<float>(c));
        weight_row(csr.data.data() + begin, csr.indices.data() + begin, csr.data.size() - begin, idf);
        csr.end_row();
        sizer.after_row(docs, d, csr);
    }
    return csr;
}

}  // namespace vesk
