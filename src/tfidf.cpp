// Shared pieces of character n-gram TF-IDF (vocabulary, idf, row weighting) and the checked entry functions.
#include "tfidf.hpp"

#include <algorithm>
#include <cmath>

#include "util.hpp"

namespace vesk {

// Texts are copied into blocks of this size: large enough that a block per
// many thousand n-grams costs nothing, small enough not to matter when half empty.
constexpr std::size_t kArenaBlock = std::size_t{1} << 20;

std::string_view StringArena::store(std::string_view s) {
    // The first call always allocates, since used_ and capacity_ both start at 0. A text that does
    // not fit in the current block's remainder gets a new block, and the old block's tail is left
    // unused. Blocks are never moved or freed, so views returned earlier stay valid.
    if (s.size() > capacity_ - used_) {
        // A text longer than a block gets a block of exactly its size: a 3 MiB text gets a 3 MiB
        // block.
        const std::size_t size = std::max(kArenaBlock, s.size());
        blocks_.push_back(std::make_unique<char[]>(size));
        used_ = 0;
        capacity_ = size;
    }
    char* dst = blocks_.back().get() + used_;
    // An empty view may carry a null pointer, which memcpy must not be given.
    if (!s.empty()) std::memcpy(dst, s.data(), s.size());
    used_ += s.size();
    return {dst, s.size()};
}

std::pair<std::int32_t, bool> Vocabulary::find_or_insert(const HashedView& key, std::int32_t next_column) {
    if (auto it = map_.find(key); it != map_.end()) return {it->second, false};
    // The map key must point into the arena rather than the caller's buffer, so the text is copied
    // only when it is new.
    const std::string_view owned = arena_.store(key.view());
    // The caller's hash is reused, so the key is never rehashed; CarriedHash relies on that hash
    // coming from hashed().
    map_.emplace(HashedView{owned.data(), owned.size(), key.hash}, next_column);
    return {next_column, true};
}

float smoothed_idf(std::uint64_t n_docs, std::uint64_t df) {
    const float num = static_cast<float>(n_docs) + 1.0f;
    const float den = static_cast<float>(df) + 1.0f;
    // With 3 documents and df 1: ln(4 / 2) + 1 ≈ 1.693. With df equal to the document count the
    // result is 1, not 0.
    return std::log(num / den) + 1.0f;
}

void weight_row(float* values, const std::int32_t* columns, std::size_t n, std::span<const float> idf) {
    // idf is applied before normalizing, so the L2 norm is taken over the weighted values.
    for (std::size_t i = 0; i < n; ++i) values[i] = idf_weighted(values[i], columns[i], idf);
    l2_normalize_row(values, 0, n);
}

// ---- the functions the entry points call ------------------------------------

Result<VocabFit> tfidf_fit(const DocBuffer& docs, std::string_view analyzer, std::uint64_t ngram_min,
                           std::uint64_t ngram_max) {
    const Result<Analyzer> a = validate_text_args(analyzer, ngram_min, ngram_max);
    if (!a) return a.error();
    // Designated initializers must follow the declaration order of the struct's fields, as here
    // and in Builder below.
    return VocabBuilder{.ngram_min = ngram_min, .ngram_max = ngram_max, .analyzer = *a}.fit_csr(docs);
}

Result<HashedFit> hashing_tfidf(const DocBuffer& docs, std::string_view analyzer, std::uint64_t ngram_min,
                                std::uint64_t ngram_max, std::uint64_t n_features) {
    const Result<Analyzer> a = validate_text_args(analyzer, ngram_min, ngram_max);
    if (!a) return a.error();
    const Builder builder{.analyzer = *a, .ngram_min = ngram_min, .ngram_max = ngram_max, .n_features = n_features};
    return builder.build_csr(docs);
}

Result<CsrParts> hashing_tfidf_with_idf(const DocBuffer& docs, std::string_view analyzer, std::uint64_t ngram_min,
                                        std::uint64_t ngram_max, std::uint64_t n_features, std::span<const float> idf) {
    const Result<Analyzer> a = validate_text_args(analyzer, ngram_min, ngram_max);
    if (!a) return a.error();
    const Builder builder{.analyzer = *a, .ngram_min = ngram_min, .ngram_max = ngram_max, .n_features = n_features};
    return builder.build_csr_with_idf(docs, idf);
}

}  // namespace vesk
