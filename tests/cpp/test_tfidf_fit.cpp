#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "csr.hpp"
#include "tfidf.hpp"

namespace vesk {
namespace {

DocBuffer buffer_of(const std::vector<std::string>& texts) {
    DocBuffer docs;
    for (const std::string& t : texts) docs.push_back(t);
    return docs;
}

std::vector<std::string> ngrams_of(const std::string& text, Analyzer a, std::uint64_t lo, std::uint64_t hi) {
    if (a == Analyzer::CharWb) {
        std::vector<std::string> out;
        char_wb_ngrams(text, lo, hi, out);
        return out;
    }
    std::vector<std::string_view> views;
    char_ngrams(text, lo, hi, views);
    return {views.begin(), views.end()};
}

// The fit as one sequential pass: documents in order, each one's distinct
// n-grams in order of first occurrence, a new one taking the next column.
struct Reference {
    std::unordered_map<std::string, std::int32_t> columns;
    std::vector<float> idf;
    CsrParts csr = CsrParts::with_capacity(0, 0);
};

Reference sequential_fit(const std::vector<std::string>& texts, Analyzer a, std::uint64_t lo, std::uint64_t hi) {
    Reference ref;
    std::vector<std::uint32_t> df;
    for (const std::string& text : texts) {
        std::unordered_map<std::string, std::size_t> slot;
        std::vector<std::pair<std::int32_t, std::uint64_t>> row;
        for (const std::string& g : ngrams_of(text, a, lo, hi)) {
            auto [it, fresh] = slot.try_emplace(g, row.size());
            if (!fresh) {
                ++row[it->second].second;
                continue;
            }
            auto [col, added] = ref.columns.try_emplace(g, static_cast<std::int32_t>(df.size()));
            if (added) df.push_back(0);
            ++df[static_cast<std::size_t>(col->second)];
            row.emplace_back(col->second, 1);
        }
        for (const auto& [c, n] : row) {
            ref.csr.indices.push_back(c);
            ref.csr.data.push_back(static_cast<float>(n));
        }
        ref.csr.end_row();
    }
    for (const std::uint32_t f : df) ref.idf.push_back(smoothed_idf(texts.size(), f));
    for (std::size_t r = 0; r + 1 < ref.csr.indptr.size(); ++r) {
        const auto begin = static_cast<std::size_t>(ref.csr.indptr[r]);
        const auto end = static_cast<std::size_t>(ref.csr.indptr[r + 1]);
        for (std::size_t p = begin; p < end; ++p)
            ref.csr.data[p] *= ref.idf[static_cast<std::size_t>(ref.csr.indices[p])];
        l2_normalize_row(ref.csr.data.data(), begin, end);
    }
    return ref;
}

bool same_bits(std::span<const float> a, std::span<const float> b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Fits with chunks of every size from one window up and compares columns,
// idf, values (bit for bit) and entry order with the sequential pass.
void expect_sequential(const std::vector<std::string>& texts, Analyzer a, std::uint64_t lo, std::uint64_t hi,
                       std::initializer_list<double> chunk_windows) {
    const Reference ref = sequential_fit(texts, a, lo, hi);
    const DocBuffer docs = buffer_of(texts);
    for (const double windows : chunk_windows) {
        SCOPED_TRACE("chunks of " + std::to_string(windows) + " windows");
        const VocabFit fit = VocabBuilder{lo, hi, a}.fit_csr(docs, windows);
        EXPECT_EQ(fit.csr.indptr, ref.csr.indptr);
        EXPECT_EQ(fit.csr.indices, ref.csr.indices);
        EXPECT_TRUE(same_bits(fit.csr.data, ref.csr.data));
        EXPECT_TRUE(same_bits(fit.model->idf, ref.idf));
        ASSERT_EQ(fit.model->n_features, ref.columns.size());
        ASSERT_EQ(fit.model->vocabulary.size(), ref.columns.size());
        for (const auto& [g, c] : ref.columns) ASSERT_EQ(fit.model->vocabulary.find(g), c) << g;
        // The transform finds the same entries for the training documents.
        const CsrParts t = tfidf_transform(*fit.model, docs);
        ASSERT_EQ(t.indptr, ref.csr.indptr);
        for (std::size_t r = 0; r + 1 < t.indptr.size(); ++r) {
            std::unordered_map<std::int32_t, float> want;
            for (auto p = ref.csr.indptr[r]; p < ref.csr.indptr[r + 1]; ++p)
                want[ref.csr.indices[static_cast<std::size_t>(p)]] = ref.csr.data[static_cast<std::size_t>(p)];
            for (auto p = t.indptr[r]; p < t.indptr[r + 1]; ++p) {
                const auto it = want.find(t.indices[static_cast<std::size_t>(p)]);
                ASSERT_NE(it, want.end());
                EXPECT_FLOAT_EQ(t.data[static_cast<std::size_t>(p)], it->second);
            }
        }
    }
}

TEST(VocabFit, NgramSeenLastInOneChunkAndAgainInTheNext) {
    // With chunks of one document, "cd" ends document 0 and opens document 1;
    // with chunks of 5 windows the boundary falls inside the second document.
    const std::vector<std::string> texts = {"abcd", "cdab", "dcba", "abcd", "x", "bcda"};
    expect_sequential(texts, Analyzer::Char, 1, 2, {1, 3, 5, 7, 11, 1e9});
    expect_sequential(texts, Analyzer::CharWb, 2, 3, {1, 4, 9, 1e9});
}

TEST(VocabFit, EmptyDocumentsAndChunksWithoutNgrams) {
    // Chunks made only of documents without n-grams, at the start, between
    // and at the end; under char_wb the empty text still yields blanks.
    const std::vector<std::string> texts = {"", "", "a", "", "", "", "ab", "ba", "", "z", "", ""};
    expect_sequential(texts, Analyzer::Char, 2, 3, {1, 2, 1e9});
    expect_sequential(texts, Analyzer::CharWb, 1, 2, {1, 2, 1e9});
    expect_sequential({"", "", ""}, Analyzer::Char, 1, 3, {1, 1e9});
    expect_sequential({}, Analyzer::Char, 1, 3, {1});
}

TEST(VocabFit, SingleHugeDocumentAmongSmallOnes) {
    std::mt19937 rng(7);
    std::string huge;
    for (int i = 0; i < 200000; ++i) huge += static_cast<char>('a' + rng() % 5);
    expect_sequential({"abc", huge, "eab", "cc"}, Analyzer::Char, 1, 4, {1, 1000, 1e9});
}

TEST(VocabFit, RandomDocumentsOfMixedCharacters) {
    // Small alphabets so that n-grams repeat across chunk boundaries; a two-
    // byte character so that lengths in bytes and characters differ.
    std::mt19937 rng(11);
    const char* const alphabet[] = {"a", "b", "c", " ", "\xC3\xA9"};
    std::vector<std::string> texts;
    for (int d = 0; d < 300; ++d) {
        std::string t;
        const int len = static_cast<int>(rng() % 40);
        for (int i = 0; i < len; ++i) t += alphabet[rng() % 5];
        texts.push_back(t);
    }
    expect_sequential(texts, Analyzer::Char, 1, 3, {1, 17, 100, 1e9});
    expect_sequential(texts, Analyzer::CharWb, 2, 5, {1, 64, 1e9});
    expect_sequential(texts, Analyzer::Char, 3, 40, {1, 500, 1e9});
}

TEST(VocabFit, NgramsOfTheSameWordAndTableGrowthWithinADocument) {
    // Up to 8 bytes an n-gram is held as one word of overlapping loads, the
    // same for "xy" and "xyy", "abcd" and "abcdabcd", "abcde" and "abcdbcde":
    // only their lengths tell them apart.
    const std::vector<std::string> same_words = {"xyy abcdabcd abcdbcde", "xy abcde abcd", "abcdbcde xyy"};
    expect_sequential(same_words, Analyzer::Char, 1, 8, {1, 30, 1e9});
    expect_sequential(same_words, Analyzer::CharWb, 2, 8, {1, 1e9});
    // Thousands of distinct n-grams in one document grow the chunk's table
    // while the document is open; its short n-grams repeat before and after.
    std::mt19937 rng(5);
    std::string text;
    for (int i = 0; i < 6000; ++i) text += static_cast<char>('a' + rng() % 26);
    expect_sequential({text, text.substr(100), "abc"}, Analyzer::Char, 1, 6, {1, 1e9});
}

TEST(VocabularyIndex, TrieForSharedPrefixesMapForFewLongNgrams) {
    std::mt19937 rng(3);
    std::string text;
    for (int i = 0; i < 5000; ++i) text += static_cast<char>('a' + rng() % 26);
    // Short range: the trie; a few n-grams of thousands of bytes, each a
    // node per byte in a trie: the map.
    const VocabFit shorts = VocabBuilder{1, 3, Analyzer::Char}.fit_csr(buffer_of({text}));
    EXPECT_NE(shorts.model->vocabulary.trie(), nullptr);
    const VocabFit longs = VocabBuilder{4990, 5000, Analyzer::Char}.fit_csr(buffer_of({text}));
    ASSERT_NE(longs.model->vocabulary.map(), nullptr);
    EXPECT_EQ(longs.model->vocabulary.trie(), nullptr);
    EXPECT_EQ(longs.model->n_features, 66u);
    expect_sequential({text, text.substr(7)}, Analyzer::Char, 4990, 5000, {1, 1e9});
    // Either form finds exactly the fitted n-grams.
    EXPECT_TRUE(longs.model->vocabulary.find(text.substr(0, 4990)).has_value());
    EXPECT_FALSE(longs.model->vocabulary.find(text.substr(1, 4989)).has_value());
    EXPECT_FALSE(shorts.model->vocabulary.find(text.substr(0, 4)).has_value());
}

// Rows of ascending buckets counted per bucket by ranges of buckets: every
// bucket counted once per row that holds it, those at the ranges' edges too,
// for bucket counts below, at and above the number of ranges.
TEST(DocumentCounts, EveryBucketOncePerRowThatHoldsIt) {
    std::mt19937 rng(5);
    for (const std::size_t n_buckets : {1u, 2u, 7u, 33u, 64u, 1000u}) {
        CsrParts csr = CsrParts::with_capacity(0, 0);
        std::vector<std::uint32_t> expected(n_buckets, 0);
        for (int r = 0; r < 50; ++r) {
            for (std::size_t b = 0; b < n_buckets; ++b)
                if (rng() % 3 != 0 || r == 0) {
                    csr.indices.push_back(static_cast<std::int32_t>(b));
                    csr.data.push_back(1.0f);
                    ++expected[b];
                }
            csr.end_row();
        }
        csr.end_row();  // an empty row
        std::vector<std::uint32_t> df(n_buckets, 0);
        count_documents(csr, df);
        EXPECT_EQ(df, expected) << n_buckets << " buckets";
    }
}

}  // namespace
}  // namespace vesk
