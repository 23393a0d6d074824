// The types and functions of character n-gram TF-IDF: documents, vocabulary, fitted model, fit, transform, hashing.
#pragma once

#include <tsl/robin_map.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "csr.hpp"
#include "hashing.hpp"
#include "tokenize.hpp"

namespace vesk {

// The documents of one call, copied out of Python before the interpreter lock
// is released. They sit in one buffer, each with a blank before and after it,
// so that the padded form that "char_wb" windows over is a view too.
class DocBuffer {
public:
    void reserve(std::size_t docs, std::size_t bytes) {
        bytes_.reserve(bytes + 2 * docs);
        advise_huge_pages(bytes_.data(), bytes_.capacity());
        starts_.reserve(docs + 1);
    }
    void push_back(std::string_view text) {
        bytes_ += ' ';
        starts_.push_back(bytes_.size());
        bytes_.append(text);
        bytes_ += ' ';
    }
    std::size_t size() const { return starts_.size(); }
    std::size_t total_bytes() const { return bytes_.size(); }
    // Bytes that documents [begin, end) take in the buffer, blanks included.
    std::size_t bytes_of(std::size_t begin, std::size_t end) const {
        const auto at = [&](std::size_t i) { return i < starts_.size() ? starts_[i] - 1 : bytes_.size(); };
        return at(end) - at(begin);
    }
    std::string_view text(std::size_t i) const {
        const std::size_t begin = starts_[i];
        const std::size_t end = (i + 1 < starts_.size() ? starts_[i + 1] - 1 : bytes_.size()) - 1;
        return std::string_view(bytes_).substr(begin, end - begin);
    }
    // The text as the analyzer windows it: raw for "char", padded for "char_wb".
    std::string_view analyzed(std::size_t i, Analyzer a) const {
        const std::string_view t = text(i);
        return a == Analyzer::CharWb ? std::string_view(t.data() - 1, t.size() + 2) : t;
    }

private:
    std::string bytes_;
    std::vector<std::size_t> starts_;
};

// A string view that carries its hash, so that a text is hashed once: the
// hash of the map it is a key of, made by Vocabulary::hashed.
struct HashedView {
    const char* ptr;
    std::size_t len;
    std::uint64_t hash;
    std::string_view view() const { return {ptr, len}; }
    bool operator==(const HashedView& o) const {
        // Equal texts have equal hashes; comparing them first skips most byte comparisons.
        return hash == o.hash && len == o.len && same_bytes(ptr, o.ptr, len);
    }
    // Byte equality with inline overlapping word loads for short texts, which
    // n-grams nearly always are.
    static bool same_bytes(const char* a, const char* b, std::size_t n) {
        auto load = [](const char* p, auto word) {
            std::memcpy(&word, p, sizeof word);
            return word;
        };
        if (n >= 8 && n <= 16)
            return load(a, std::uint64_t{}) == load(b, std::uint64_t{}) &&
                   load(a + n - 8, std::uint64_t{}) == load(b + n - 8, std::uint64_t{});
        if (n >= 4 && n < 8)
            return load(a, std::uint32_t{}) == load(b, std::uint32_t{}) &&
                   load(a + n - 4, std::uint32_t{}) == load(b + n - 4, std::uint32_t{});
        if (n > 16) return std::memcmp(a, b, n) == 0;
        for (std::size_t i = 0; i < n; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }
};
struct CarriedHash {
    std::size_t operator()(const HashedView& v) const noexcept { return static_cast<std::size_t>(v.hash); }
};

// Append-only storage for n-gram texts whose views stay valid as it grows.
class StringArena {
public:
    std::string_view store(std::string_view s);

private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t used_ = 0, capacity_ = 0;
};

// n-gram text -> column. Owns its texts.
class Vocabulary {
public:
    using Map = tsl::robin_map<HashedView, std::int32_t, CarriedHash>;
    HashedView hashed(std::string_view s) const { return {s.data(), s.size(), hasher_(s)}; }
    std::optional<std::int32_t> find(std::string_view s) const {
        auto it = map_.find(hashed(s));
        if (it == map_.end()) return std::nullopt;
        return it->second;
    }
    // Column of `key`, inserting it with `next_column` when it is new.
    std::pair<std::int32_t, bool> find_or_insert(const HashedView& key, std::int32_t next_column);
    std::size_t size() const { return map_.size(); }
    void reserve(std::size_t n) { map_.reserve(n); }

private:
    MapHasher hasher_;
    Map map_;
    StringArena arena_;
};

// One fitted n-gram and its column.
struct Term {
    std::string_view text;
    std::int32_t column;
};

// The fitted n-gram -> column map as a byte trie: a transform walks it from
// every character start, so each n-gram costs one integer-keyed probe instead
// of hashing and comparing its text, and a walk stops as soon as no fitted
// n-gram continues it. Its table holds two slots per node, so it grows with
// the vocabulary's distinct prefixes.
class VocabularyTrie {
public:
    struct Edge {
        std::uint32_t child;
        std::int32_t column;  // column of the n-gram ending here, or -1
    };
    // No such edge: the root is nobody's child.
    static constexpr Edge kNoEdge{0, -1};

    // Node ids are 32-bit: the root, then one per distinct non-empty prefix.
    static constexpr std::uint64_t kMaxNodes = std::numeric_limits<std::uint32_t>::max();

    VocabularyTrie();
    // `terms` sorted by text, distinct and non-empty; `lcp[i]` the bytes that
    // terms i - 1 and i share (0 for the first); `nodes` the root plus
    // sum(len - lcp), at most kMaxNodes. Edges are inserted in parallel.
    VocabularyTrie(std::span<const Term> terms, std::span<const std::size_t> lcp, std::uint64_t nodes);

    static constexpr std::uint32_t root() { return 0; }
    static std::uint64_t key_of(std::uint32_t node, unsigned char byte) { return (std::uint64_t{node} << 8) | byte; }
    // Where the probe for an edge starts; load it early with prefetch().
    std::uint64_t slot_of(std::uint64_t key) const {
        return static_cast<std::uint64_t>((static_cast<unsigned __int128>(hasher_(key)) * slots_.size()) >> 64);
    }
    void prefetch(std::uint64_t slot) const { __builtin_prefetch(&slots_[slot]); }
    const Edge* step(std::uint32_t node, unsigned char byte) const {
        const std::uint64_t key = key_of(node, byte);
        return probe(slot_of(key), key);
    }
    const Edge* probe(std::uint64_t slot, std::uint64_t key) const {
        for (std::uint64_t i = slot;; i = i + 1 == slots_.size() ? 0 : i + 1) {
            const Slot& s = slots_[i];
            if (s.key == key) return &s.edge;
            if (s.key == kEmpty) return nullptr;
        }
    }
    // The first two levels are also kept as direct tables: most n-grams are
    // short, so most steps of a walk never probe the hash table. A child of 0
    // means there is no such edge (the root is nobody's child).
    Edge first(unsigned char byte) const { return first_[byte]; }
    Edge second(unsigned char first_byte, unsigned char byte) const { return second_[second_index(first_byte, byte)]; }
    // The third level too where its table is small next to the hash table
    // (then third() may be called): a walk's first probe, the most frequent
    // one, reads a table that stays in the caches.
    bool has_third() const { return !third_.empty(); }
    Edge third(unsigned char a, unsigned char b, unsigned char byte) const { return third_[third_index(a, b, byte)]; }
    // Column of a whole text, if it is a fitted n-gram.
    std::optional<std::int32_t> find(std::string_view text) const;

private:
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
    struct Slot {
        std::uint64_t key;  // parent node << 8 | byte
        Edge edge;
    };
    void insert(std::uint64_t key, Edge edge);

    std::array<Edge, 256> first_{};
    std::array<std::uint32_t, 256> first_row_{};
    std::vector<Edge> second_;
    std::vector<std::uint32_t> second_row_;  // by entry of second_: the row of its child in third_, 0 for none
    std::vector<Edge> third_;                // empty, or 256 edges a row; row 0 has none
    std::size_t second_index(unsigned char a, unsigned char byte) const {
        return std::size_t{first_row_[a]} * 256 + byte;
    }
    std::size_t third_index(unsigned char a, unsigned char b, unsigned char byte) const {
        return std::size_t{second_row_[second_index(a, b)]} * 256 + byte;
    }
    MapHasher hasher_;
    void fill_empty();  // every slot empty, the table's pages written by all workers
    // Any size: a hash picks its slot by multiplication, not a mask.
    Buffer<Slot> slots_;
};

// The fitted vocabulary as the transform looks n-grams up in it: a trie where
// n-grams share their prefixes (short ranges, and long ranges whose n-grams
// overlap), else a hash map of whole texts (few long n-grams, where a trie
// would hold a node for every byte, or more nodes than 32-bit ids number).
class VocabularyIndex {
public:
    VocabularyIndex() = default;
    // In:  distinct, non-empty texts with their columns (their views must
    //      outlive the index only while it is built: the trie copies no text,
    //      the map copies every text).
    // Out: the trie where it takes at most kTrieRoomFactor times the map's
    //      room and its node ids fit 32 bits, else the map.
    // Errors: none but exhausted memory. O(bytes of text + n log n), the sort
    //      and the trie's inserts in parallel on the default pool.
    static VocabularyIndex build(std::vector<Term> terms);

    std::size_t size() const { return size_; }
    // Length in characters of the longest n-gram.
    std::uint64_t max_chars() const { return max_chars_; }
    // Exactly one of the two is present once built with at least one term;
    // an empty index has the (empty) trie.
    const VocabularyTrie* trie() const { return trie_.get(); }
    const Vocabulary* map() const { return map_.get(); }
    std::optional<std::int32_t> find(std::string_view text) const;

private:
    std::unique_ptr<VocabularyTrie> trie_ = std::make_unique<VocabularyTrie>();
    std::unique_ptr<Vocabulary> map_;
    std::size_t size_ = 0;
    std::uint64_t max_chars_ = 0;
};

struct TfidfModel {
    std::vector<float> idf;
    VocabularyIndex vocabulary;
    std::uint64_t ngram_min = 1;
    std::uint64_t ngram_max = 1;
    std::uint64_t n_features = 0;
    Analyzer analyzer = Analyzer::Char;
};

// ln((N + 1) / (df + 1)) + 1, every step in float32 and in this order:
// float32(N) + 1, float32(df) + 1, their quotient, logf, + 1. No errors. O(1).
float smoothed_idf(std::uint64_t n_docs, std::uint64_t df);

// value x idf[column] (one float32 product), or 0 for a column outside idf; a
// negative column reads as 2^32 or more, outside it too.
inline float idf_weighted(float value, std::int32_t column, std::span<const float> idf) {
    const auto c = static_cast<std::size_t>(static_cast<std::uint32_t>(column));
    return c < idf.size() ? value * idf[c] : 0.0f;
}
// idf[column], or 0 for a column outside idf as above: a non-negative count
// times it is the count's idf_weighted.
inline float idf_or_zero(std::int32_t column, std::span<const float> idf) {
    const auto c = static_cast<std::size_t>(static_cast<std::uint32_t>(column));
    return c < idf.size() ? idf[c] : 0.0f;
}

// Turns one row of raw counts into TF-IDF values, in place.
// In:  values[i] the count of entry i as float32, columns[i] its column, i < n.
// Out: values[i] = values[i] x idf[columns[i]] (one float32 product; 0 for a
//      column outside idf), then the row scaled to unit L2 norm: the sum of
//      squares in entry order, r = 1 / sqrt(sum) once in float32, each value
//      times r; a row whose sum is not positive is left as it is.
// No errors. O(n).
void weight_row(float* values, const std::int32_t* columns, std::size_t n, std::span<const float> idf);

struct VocabFit {
    CsrParts csr;
    std::unique_ptr<TfidfModel> model;
};

struct VocabBuilder {
    std::uint64_t ngram_min;
    std::uint64_t ngram_max;
    Analyzer analyzer;

    // Learns the vocabulary and idf of `docs` and returns their TF-IDF rows.
    // In:  the documents; the validated range and analyzer above.
    // Out: columns by first occurrence (documents in order, then the
    //      tokenizer's order), df by column, idf by smoothed_idf, each row's
    //      entries in order of first occurrence, weighted by weight_row.
    // Errors: a vocabulary of more than kMaxInt32 columns fails as an
    //      invariant; exhausted memory throws std::bad_alloc.
    // Counting, the merge into columns and the rows run in parallel on the
    // default pool; the result is that of a sequential pass. O(windows).
    VocabFit fit_csr(const DocBuffer& docs) const;
    // The same with chunks of documents of about `chunk_windows` n-gram
    // windows each instead of a size that suits the pool (tests).
    VocabFit fit_csr(const DocBuffer& docs, std::optional<double> chunk_windows) const;
};

// TF-IDF rows of `docs` under a fitted model, by pieces of documents in
// parallel on the default pool.
// In:  a model made by the fit; the documents.
// Out: one row per document: the fitted n-grams it holds, columns in order of
//      first occurrence in the tokenizer's order (length, then start), counts
//      weighted by weight_row; n-grams outside the vocabulary are skipped.
// Errors: none but exhausted memory. O(windows walked): a walk from a start
//      stops where no fitted n-gram continues it.
CsrParts tfidf_transform(const TfidfModel& model, const DocBuffer& docs);

// ---- hashed TF-IDF ---------------------------------------------------------

struct HashedFit {
    CsrParts csr;
    Buffer<float> idf;
};

// TF-IDF without a vocabulary: an n-gram's column is its bucket_id among
// n_features buckets, by pieces of documents in parallel on the default pool.
// Rows hold their buckets in ascending order. n_features must fit the int32
// column numbers; 0 fails as an invariant once an n-gram has to be hashed.
// Throws std::bad_alloc when the per-bucket vectors cannot be allocated.
struct Builder {
    Analyzer analyzer;
    std::uint64_t ngram_min;
    std::uint64_t ngram_max;
    std::uint64_t n_features;

    // Document frequencies and idf computed over `docs` themselves: per
    // bucket the number of documents with an n-gram in it, idf by
    // smoothed_idf; then each row's (bucket, count) entries by ascending
    // bucket, weighted by weight_row. O(windows + n_features).
    HashedFit build_csr(const DocBuffer& docs) const;
    // The same rows with the caller's idf, which must hold n_features values
    // (else a failed invariant). O(windows).
    CsrParts build_csr_with_idf(const DocBuffer& docs, std::span<const float> idf) const;
};

// Per bucket, the rows of `csr` that hold it, added to `df` (one count per
// bucket), in parallel on the default pool. Rows list their buckets ascending
// and once each, all below df.size(); each task takes a range of buckets,
// finds where it starts in every row by bisection, and counts into its own
// part of `df`. No errors. O(rows x workers x log(row length) + entries).
void count_documents(const CsrParts& csr, std::span<std::uint32_t> df);

// ---- the functions the entry points call ------------------------------------

// Checks the analyzer, then the range (ValueError "Invalid analyzer", then
// "Invalid ngram_range"), then fits.
Result<VocabFit> tfidf_fit(const DocBuffer& docs, std::string_view analyzer, std::uint64_t ngram_min,
                           std::uint64_t ngram_max);

// The same checks, then the hashed TF-IDF with its own idf, or with the given one.
Result<HashedFit> hashing_tfidf(const DocBuffer& docs, std::string_view analyzer, std::uint64_t ngram_min,
                                std::uint64_t ngram_max, std::uint64_t n_features);
Result<CsrParts> hashing_tfidf_with_idf(const DocBuffer& docs, std::string_view analyzer, std::uint64_t ngram_min,
                                        std::uint64_t ngram_max, std::uint64_t n_features, std::span<const float> idf);

}  // namespace vesk
