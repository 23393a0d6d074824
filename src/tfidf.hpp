// Character n-gram TF-IDF: the documents, the vocabulary fit and transform.
#pragma once

#include <tsl/robin_map.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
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

// A string view that carries its hash, so that a text is hashed once and the
// hash reused by every map that shares the hasher.
struct HashedView {
    const char* ptr;
    std::size_t len;
    std::uint64_t hash;
    std::string_view view() const { return {ptr, len}; }
    bool operator==(const HashedView& o) const {
        return len == o.len && (len == 0 || std::memcmp(ptr, o.ptr, len) == 0);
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
    const MapHasher& hasher() const { return hasher_; }
    HashedView hashed(std::string_view s) const { return {s.data(), s.size(), hasher_(s)}; }
    std::optional<std::int32_t> find(const HashedView& key) const {
        auto it = map_.find(key);
        if (it == map_.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::int32_t> find(std::string_view s) const { return find(hashed(s)); }
    // Column of `key`, inserting it with `next_column` when it is new.
    std::pair<std::int32_t, bool> find_or_insert(const HashedView& key, std::int32_t next_column);
    std::size_t size() const { return map_.size(); }
    const Map& map() const { return map_; }

private:
    MapHasher hasher_;
    Map map_;
    StringArena arena_;
};

struct TfidfModel {
    std::vector<float> idf;
    Vocabulary vocabulary;
    std::uint64_t ngram_min = 1;
    std::uint64_t ngram_max = 1;
    std::uint64_t n_features = 0;
    Analyzer analyzer = Analyzer::Char;
};

// ln((N + 1) / (df + 1)) + 1, every step in float32.
float smoothed_idf(std::uint64_t n_docs, std::uint64_t df);

// Unique n-grams of one document with their counts, in order of first
// occurrence. Texts are hashed once, with the hasher of the map they will be
// looked up in.
struct Gram {
    HashedView key;
    std::uint32_t count;
};
class DocCounter {
public:
    // Appends the unique n-grams of `text` (already padded for "char_wb") to `out`.
    void count(std::string_view text, std::uint64_t ngram_min, std::uint64_t ngram_max, const MapHasher& hasher,
               std::vector<Gram>& out);

private:
    tsl::robin_map<HashedView, std::uint32_t, CarriedHash> index_;
    std::vector<std::size_t> boundaries_;
};

struct VocabFit {
    CsrParts csr;
    std::unique_ptr<TfidfModel> model;
};

struct VocabBuilder {
    std::uint64_t ngram_min;
    std::uint64_t ngram_max;
    Analyzer analyzer;

    // Learns the vocabulary and idf of `docs` and returns their TF-IDF rows.
    // Counting runs in parallel on the default pool.
    VocabFit fit_csr(const DocBuffer& docs) const;
};

// TF-IDF rows of `docs` under a fitted model, on the calling thread alone.
CsrParts tfidf_transform(const TfidfModel& model, const DocBuffer& docs);

// ---- hashed TF-IDF ---------------------------------------------------------

struct HashedFit {
    CsrParts csr;
    std::vector<float> idf;
};

// TF-IDF without a vocabulary: an n-gram's column is its bucket_id among
// n_features buckets. Single-threaded. Rows hold their buckets in ascending
// order. n_features must fit the int32 column numbers; 0 fails as an
// invariant once an n-gram has to be hashed. Throws std::bad_alloc when the
// per-bucket vectors cannot be allocated.
struct Builder {
    Analyzer analyzer;
    std::uint64_t ngram_min;
    std::uint64_t ngram_max;
    std::uint64_t n_features;

    // Document frequencies and idf computed over `docs` themselves.
    HashedFit build_csr(const DocBuffer& docs) const;
    // With the caller's idf, which must hold n_features values.
    CsrParts build_csr_with_idf(const DocBuffer& docs, std::span<const float> idf) const;
};

}  // namespace vesk
