// Character n-gram TF-IDF by a fitted vocabulary (the transform) and by feature hashing.
#include "tfidf.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "util.hpp"

namespace vesk {

// Texts are copied into blocks of this size: large enough that a block per
// many thousand n-grams costs nothing, small enough not to matter when half empty.
constexpr std::size_t kArenaBlock = std::size_t{1} << 20;

std::string_view StringArena::store(std::string_view s) {
    if (s.size() > capacity_ - used_) {
        const std::size_t size = std::max(kArenaBlock, s.size());
        blocks_.push_back(std::make_unique<char[]>(size));
        used_ = 0;
        capacity_ = size;
    }
    char* dst = blocks_.back().get() + used_;
    if (!s.empty()) std::memcpy(dst, s.data(), s.size());
    used_ += s.size();
    return {dst, s.size()};
}

std::pair<std::int32_t, bool> Vocabulary::find_or_insert(const HashedView& key, std::int32_t next_column) {
    if (auto it = map_.find(key); it != map_.end()) return {it->second, false};
    const std::string_view owned = arena_.store(key.view());
    map_.emplace(HashedView{owned.data(), owned.size(), key.hash}, next_column);
    return {next_column, true};
}

float smoothed_idf(std::uint64_t n_docs, std::uint64_t df) {
    const float num = static_cast<float>(n_docs) + 1.0f;
    const float den = static_cast<float>(df) + 1.0f;
    return std::log(num / den) + 1.0f;
}

void weight_row(float* values, const std::int32_t* columns, std::size_t n, std::span<const float> idf) {
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<std::size_t>(static_cast<std::uint32_t>(columns[i]));
        values[i] = c < idf.size() ? values[i] * idf[c] : 0.0f;
    }
    l2_normalize_row(values, 0, n);
}

namespace {

// Walks of every start position of an ASCII text, breadth first: all walks
// advance one character per round, so the lookups of different starts overlap
// in memory, and fitted n-grams are met in the tokenizer's order (length, then
// start). Calls found(column) for each fitted n-gram of length lo..hi, and
// found_first(byte, column) instead for those of one character; a column of
// -1 is a prefix that is no fitted n-gram. `nodes`, `alive` and `slots` are
// scratch. No errors. O(steps of the walks), each a table read or a probe.
// From the third character on, a round first computes where each walk's
// probe lands, then probes, loading the slot of the probe kProbesAhead later
// meanwhile: the table is far larger than the caches, and this way the misses
// of a round overlap.
// Far enough ahead to cover a miss to memory at a few nanoseconds per probe,
// few enough that the loaded slots stay in the L1 cache until used.
constexpr std::size_t kProbesAhead = 16;
template <class FoundFirst, class Found>
void walk_ascii(const VocabularyTrie& trie, const unsigned char* t, std::size_t len, std::uint64_t lo, std::uint64_t hi,
                std::vector<std::uint32_t>& nodes, std::vector<std::uint32_t>& alive, std::vector<std::uint64_t>& slots,
                FoundFirst&& found_first, Found&& found) {
    alive.clear();
    nodes.resize(len);
    for (std::size_t s = 0; s < len; ++s) {
        const VocabularyTrie::Edge e = trie.first(t[s]);
        if (e.child == 0) continue;
        if (lo <= 1) found_first(t[s], e.column);
        nodes[s] = e.child;
        alive.push_back(static_cast<std::uint32_t>(s));
    }
    for (std::uint64_t n = 2; n <= hi && !alive.empty(); ++n) {
        std::size_t walks = alive.size();
        if (n > 2) {
            slots.resize(walks);
            for (std::size_t i = 0; i < walks; ++i) {
                const std::size_t p = alive[i] + n - 1;
                if (p >= len) {  // starts ascend, so every later one runs out too
                    walks = i;
                    break;
                }
                slots[i] = trie.slot_of(VocabularyTrie::key_of(nodes[alive[i]], t[p]));
            }
            for (std::size_t i = 0; i < std::min(walks, kProbesAhead); ++i) trie.prefetch(slots[i]);
        }
        std::size_t kept = 0;
        for (std::size_t i = 0; i < walks; ++i) {
            const std::uint32_t s = alive[i];
            const std::size_t p = s + n - 1;
            if (p >= len) break;  // starts ascend, so every later one runs out too
            if (n > 2 && i + kProbesAhead < walks) trie.prefetch(slots[i + kProbesAhead]);
            VocabularyTrie::Edge e;
            if (n == 2) {
                e = trie.second(t[s], t[p]);
            } else {
                const VocabularyTrie::Edge* deep = trie.probe(slots[i], VocabularyTrie::key_of(nodes[s], t[p]));
                e = deep != nullptr ? *deep : VocabularyTrie::Edge{0, -1};
            }
            if (e.child == 0) continue;
            if (n >= lo) found(e.column);
            nodes[s] = e.child;
            alive[kept++] = s;
        }
        alive.resize(kept);
    }
}

// The same walks for any UTF-8 text, depth first from each character start;
// found(column, n) gets the n-gram's length in characters, lengths out of
// order. No errors. O(steps of the walks).
template <class Found>
void walk_utf8(const VocabularyTrie& trie, const unsigned char* t, std::size_t len, std::uint64_t lo, std::uint64_t hi,
               Found&& found) {
    for (std::size_t start = 0; start < len; ++start) {
        if ((t[start] & 0xC0) == 0x80) continue;  // inside a character
        std::uint32_t node = VocabularyTrie::root();
        std::uint64_t n = 0;
        for (std::size_t p = start; p < len; ++p) {
            VocabularyTrie::Edge e;
            if (p == start) {
                e = trie.first(t[p]);
            } else if (p == start + 1) {
                e = trie.second(t[start], t[p]);
            } else {
                const VocabularyTrie::Edge* deep = trie.step(node, t[p]);
                e = deep != nullptr ? *deep : VocabularyTrie::Edge{0, -1};
            }
            if (e.child == 0) break;
            node = e.child;
            if (p + 1 < len && (t[p + 1] & 0xC0) == 0x80) continue;  // the character goes on
            ++n;
            if (n >= lo) found(e.column, n);
            if (n == hi) break;
        }
    }
}

// One document's counts by column: open addressing keyed by column, sized by
// the document rather than the vocabulary, so that it stays in the caches;
// slots of earlier documents are told apart by a stamp, so nothing is cleared
// between documents. The counts themselves sit in a list in order of first
// sight, which is the row's entry order.
class RowCounts {
public:
    RowCounts() { slots_.assign(kInitialSlots, Slot{0, 0, 0}); }
    // Starts the next document.
    void next_row() {
        counts_.clear();
        if (++stamp_ == 0) {  // wrapped: stamps of old rows could match again
            std::fill(slots_.begin(), slots_.end(), Slot{0, 0, 0});
            stamp_ = 1;
        }
    }
    // Counts `column`; true the first time it is seen in the row, when it
    // takes the next place in counts().
    bool add(std::int32_t column) {
        Slot& s = find(column);
        if (s.stamp == stamp_) {
            ++counts_[s.index];
            return false;
        }
        s = Slot{column, stamp_, static_cast<std::uint32_t>(counts_.size())};
        counts_.push_back(1);
        if (2 * counts_.size() > slots_.size()) grow();
        return true;
    }
    // Counts the column at `place` in counts() once more.
    void add_at(std::uint32_t place) { ++counts_[place]; }
    // The row's counts, in order of first sight.
    std::span<const std::uint32_t> counts() const { return counts_; }

private:
    struct Slot {
        std::int32_t column;
        std::uint32_t stamp;
        std::uint32_t index;  // into counts_
    };
    // Room for the distinct columns of a document of a few thousand windows
    // at a load of one half, in 48 KiB: most documents never grow it.
    static constexpr std::size_t kInitialSlots = 4096;
    // Fibonacci hashing: columns that are close spread over the table.
    static constexpr std::uint32_t kGoldenRatio32 = 0x9E3779B1u;

    Slot& find(std::int32_t column) {
        const std::size_t mask = slots_.size() - 1;
        const std::uint32_t spread = static_cast<std::uint32_t>(column) * kGoldenRatio32;
        for (std::size_t i = spread & mask;; i = (i + 1) & mask) {
            Slot& s = slots_[i];
            if (s.stamp != stamp_ || s.column == column) return s;
        }
    }
    void grow() {
        std::vector<Slot> old(std::move(slots_));
        slots_.assign(2 * old.size(), Slot{0, 0, 0});
        for (const Slot& s : old)
            if (s.stamp == stamp_) find(s.column) = s;
    }

    std::vector<Slot> slots_;
    std::vector<std::uint32_t> counts_;
    std::uint32_t stamp_ = 0;
};

// Rows are appended one document after the other, and a vector that grows by
// doubling copies its entries and faults fresh pages in again at every step.
// Once a few documents are done, the entries per byte of text so far give the
// total; the arrays are reserved for it once, with some room to spare, as
// huge pages. Growth by doubling remains for whatever the estimate misses.
class OutputSizer {
public:
    explicit OutputSizer(const DocBuffer& docs) : total_bytes_(docs.total_bytes()) {}
    void after_row(const DocBuffer& docs, std::size_t d, CsrParts& out) {
        if (done_) return;
        bytes_ += docs.text(d).size() + 2;
        if (d + 1 < kSampleDocs && bytes_ * kSampleShare < total_bytes_) return;
        done_ = true;
        const double per_byte = static_cast<double>(out.indices.size()) / static_cast<double>(bytes_);
        const auto want = static_cast<std::size_t>(per_byte * static_cast<double>(total_bytes_) * kSlack) + 1;
        if (want <= out.indices.capacity()) return;
        reserve(out.indices, want);
        reserve(out.data, want);
    }

private:
    // The estimate is taken after this many documents or this share (1/64) of
    // the text, whichever comes first: enough text for entries per byte to
    // settle, early enough that little was copied before.
    static constexpr std::size_t kSampleDocs = 64;
    static constexpr std::size_t kSampleShare = 64;
    // Room above the estimate: documents vary, and growing by doubling at the
    // end would cost more than an eighth more of untouched reserved room.
    static constexpr double kSlack = 1.125;
    template <class T>
    static void reserve(std::vector<T>& v, std::size_t n) {
        std::vector<T> fresh;
        fresh.reserve(n);
        advise_huge_pages(fresh.data(), n * sizeof(T));
        fresh.insert(fresh.end(), v.begin(), v.end());
        v.swap(fresh);
    }
    std::size_t total_bytes_;
    std::size_t bytes_ = 0;
    bool done_ = false;
};

// One document's fitted n-grams at a time, by the model's index: the entries
// of its row, columns in order of first occurrence in the tokenizer's order
// (length, then start), with their counts. Scratch buffers are kept from one
// document to the next.
class RowFinder {
public:
    explicit RowFinder(const TfidfModel& model)
        : model_(model),
          lo_(model.ngram_min),
          // No fitted n-gram is longer than the longest one.
          hi_(std::min(model.ngram_max, model.vocabulary.max_chars())),
          by_length_(model.vocabulary.trie() != nullptr && hi_ >= lo_ ? hi_ - lo_ + 1 : 0) {}

    // Appends the row's columns to out.indices and their counts, as float32,
    // to out.data; the row stays open.
    void append_row(std::string_view text, CsrParts& out) {
        ++row_;
        counts_.next_row();
        order_.clear();
        if (const VocabularyTrie* trie = model_.vocabulary.trie(); trie == nullptr)
            find_by_map(text, out);
        else if (is_ascii(text))
            find_by_ascii_walk(*trie, text, out);
        else
            find_by_utf8_walk(*trie, text, out);
        const std::span<const std::uint32_t> counts = counts_.counts();
        if (order_.empty()) {
            for (const std::uint32_t c : counts) out.data.push_back(static_cast<float>(c));
        } else {
            for (const std::uint32_t place : order_) out.data.push_back(static_cast<float>(counts[place]));
        }
    }

private:
    // Counts a column found in the row; true the first time, when it becomes
    // the row's next entry. Columns outside the model's are skipped.
    bool first_time(std::int32_t column) {
        const auto c = static_cast<std::uint64_t>(static_cast<std::int64_t>(column));
        if (column < 0 || c >= model_.n_features || !counts_.add(column)) return false;
        // Its idf is read once the row is complete; start loading it now.
        if (c < model_.idf.size()) __builtin_prefetch(&model_.idf[c]);
        return true;
    }
    std::uint32_t last_place() const { return static_cast<std::uint32_t>(counts_.counts().size() - 1); }

    void find_by_map(std::string_view text, CsrParts& out) {
        const Vocabulary& map = *model_.vocabulary.map();
        for_each_char_ngram(text, lo_, hi_, boundaries_, [&](std::string_view g) {
            const std::optional<std::int32_t> column = map.find(g);
            if (column && first_time(*column)) out.indices.push_back(*column);
        });
    }

    void find_by_ascii_walk(const VocabularyTrie& trie, std::string_view text, CsrParts& out) {
        // An ASCII character is the same 1-gram wherever it stands: its place
        // in the row's counts is kept by byte, so that repeats skip the table.
        auto found_first = [&](unsigned char byte, std::int32_t column) {
            ByteSeen& b = byte_seen_[byte];
            if (b.row == row_) {
                if (b.place != kNotCounted) counts_.add_at(b.place);
                return;
            }
            b = ByteSeen{row_, kNotCounted};
            if (!first_time(column)) return;
            b.place = last_place();
            out.indices.push_back(column);
        };
        walk_ascii(trie, reinterpret_cast<const unsigned char*>(text.data()), text.size(), lo_, hi_, nodes_, alive_,
                   slots_, found_first, [&](std::int32_t column) {
                       if (first_time(column)) out.indices.push_back(column);
                   });
    }

    // Depth-first walks visit lengths out of order: the entries are gathered
    // per length first, each with its place in the row's counts.
    void find_by_utf8_walk(const VocabularyTrie& trie, std::string_view text, CsrParts& out) {
        std::uint64_t longest = 0;
        walk_utf8(trie, reinterpret_cast<const unsigned char*>(text.data()), text.size(), lo_, hi_,
                  [&](std::int32_t column, std::uint64_t n) {
                      if (!first_time(column)) return;
                      by_length_[n - lo_].emplace_back(column, last_place());
                      longest = std::max(longest, n - lo_ + 1);
                  });
        for (std::uint64_t k = 0; k < longest; ++k) {
            for (const auto& [column, place] : by_length_[k]) {
                out.indices.push_back(column);
                order_.push_back(place);
            }
            by_length_[k].clear();
        }
    }

    struct ByteSeen {
        std::uint64_t row;  // the row it was last seen in
        std::uint32_t place;
    };
    static constexpr std::uint32_t kNotCounted = ~std::uint32_t{0};

    const TfidfModel& model_;
    std::uint64_t lo_, hi_;
    std::uint64_t row_ = 0;  // rows start at 1, so that no byte was seen in row 0
    RowCounts counts_;
    std::vector<std::uint32_t> order_;  // place in counts of each entry, where it differs from the entry's own
    std::vector<std::vector<std::pair<std::int32_t, std::uint32_t>>> by_length_;
    std::array<ByteSeen, 256> byte_seen_{};
    std::vector<std::uint32_t> nodes_, alive_;
    std::vector<std::uint64_t> slots_;
    std::vector<std::size_t> boundaries_;
};

}  // namespace

CsrParts tfidf_transform(const TfidfModel& model, const DocBuffer& docs) {
    CsrParts out = CsrParts::with_capacity(docs.size(), 0);
    RowFinder finder(model);
    OutputSizer sizer(docs);
    for (std::size_t d = 0; d < docs.size(); ++d) {
        const std::size_t begin = out.data.size();
        finder.append_row(docs.analyzed(d, model.analyzer), out);
        weight_row(out.data.data() + begin, out.indices.data() + begin, out.data.size() - begin, model.idf);
        out.end_row();
        sizer.after_row(docs, d, out);
    }
    return out;
}

}  // namespace vesk

// ---- hashed TF-IDF ---------------------------------------------------------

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

// ---- the functions the entry points call ------------------------------------

Result<VocabFit> tfidf_fit(const DocBuffer& docs, std::string_view analyzer, std::uint64_t ngram_min,
                           std::uint64_t ngram_max) {
    const Result<Analyzer> a = validate_text_args(analyzer, ngram_min, ngram_max);
    if (!a) return a.error();
    return VocabBuilder{ngram_min, ngram_max, *a}.fit_csr(docs);
}

Result<HashedFit> hashing_tfidf(const DocBuffer& docs, std::string_view analyzer, std::uint64_t ngram_min,
                                std::uint64_t ngram_max, std::uint64_t n_features) {
    const Result<Analyzer> a = validate_text_args(analyzer, ngram_min, ngram_max);
    if (!a) return a.error();
    return Builder{*a, ngram_min, ngram_max, n_features}.build_csr(docs);
}

Result<CsrParts> hashing_tfidf_with_idf(const DocBuffer& docs, std::string_view analyzer, std::uint64_t ngram_min,
                                        std::uint64_t ngram_max, std::uint64_t n_features, std::span<const float> idf) {
    const Result<Analyzer> a = validate_text_args(analyzer, ngram_min, ngram_max);
    if (!a) return a.error();
    return Builder{*a, ngram_min, ngram_max, n_features}.build_csr_with_idf(docs, idf);
}

}  // namespace vesk
