// Character n-gram TF-IDF rows of new documents under a fitted vocabulary, on the calling thread.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "output_sizer.hpp"
#include "tfidf.hpp"

namespace vesk {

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
