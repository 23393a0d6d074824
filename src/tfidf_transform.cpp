// Character n-gram TF-IDF rows of new documents under a fitted vocabulary.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <numeric>
#include <optional>
#include <span>
#include <vector>

#include "document_rows.hpp"
#include "tfidf.hpp"
#include "tokenize.hpp"

namespace vesk {

namespace {

// Far enough ahead to cover a miss to memory at a few nanoseconds per probe,
// few enough that the loaded slots stay in the L1 cache until used.
constexpr std::size_t kProbesAhead = 32;
struct WalkScratch {
    std::vector<std::uint32_t> nodes, alive;
    std::vector<std::uint64_t> slots;
    std::vector<std::int32_t> found;
    // Room for the walks of `starts` starts.
    void grow(std::size_t starts) {
        if (nodes.size() >= starts) return;
        nodes.resize(starts);
        alive.resize(starts);
        slots.resize(starts);
        found.resize(starts);
    }
};

// Walks from each of the first `starts` positions of an ASCII text (under
// 2^32), breadth first: all walks advance one character per round, so the
// lookups of different starts overlap in memory, and fitted n-grams are met in
// the tokenizer's order (length, then start). After each round n,
// found(columns, k, n) gets the columns of the fitted n-grams of that length
// if it is within lo..hi (prefixes that are no fitted n-gram left out), in
// order. No errors. O(steps of the walks), each a table read or a probe,
// without a branch on what a step finds.
// Past the trie's direct tables, a round first computes where each walk's
// probe lands, then probes, loading the slot of the probe kProbesAhead later
// meanwhile: the table is far larger than the caches, and this way the misses
// of a round overlap.
template <class Found>
void walk_ascii(const VocabularyTrie& trie, const unsigned char* t, std::size_t len, std::size_t starts,
                std::uint64_t lo, std::uint64_t hi, WalkScratch& scratch, Found&& found) {
    scratch.grow(starts);
    std::uint32_t* const nodes = scratch.nodes.data();
    std::uint32_t* const alive = scratch.alive.data();
    std::uint64_t* const slots = scratch.slots.data();
    std::int32_t* const columns = scratch.found.data();
    std::size_t walks = 0, k = 0;
    // Walk s has stepped along e: its column is listed if it is a fitted
    // n-gram, and the walk is kept at `kept` if it can go on.
    auto step = [&](std::uint32_t s, VocabularyTrie::Edge e, std::size_t& kept) {
        columns[k] = e.column;
        k += e.column >= 0 ? 1 : 0;
        nodes[s] = e.child;
        alive[kept] = s;
        kept += e.child != 0 ? 1 : 0;
    };
    for (std::size_t s = 0; s < starts; ++s) step(static_cast<std::uint32_t>(s), trie.first(t[s]), walks);
    if (lo <= 1 && k > 0) found(columns, k, 1);
    for (std::uint64_t n = 2; n <= hi; ++n) {
        // Starts ascend, so the walks that run out of text are the last ones.
        while (walks > 0 && alive[walks - 1] + n - 1 >= len) --walks;
        if (walks == 0) break;
        std::size_t kept = 0;
        k = 0;
        if (n == 2 || (n == 3 && trie.has_third())) {
            for (std::size_t i = 0; i < walks; ++i) {
                const std::uint32_t s = alive[i];
                step(s, n == 2 ? trie.second(t[s], t[s + 1]) : trie.third(t[s], t[s + 1], t[s + 2]), kept);
            }
        } else {
            for (std::size_t i = 0; i < walks; ++i)
                slots[i] = trie.slot_of(VocabularyTrie::key_of(nodes[alive[i]], t[alive[i] + n - 1]));
            for (std::size_t i = 0; i < std::min(walks, kProbesAhead); ++i) trie.prefetch(slots[i]);
            for (std::size_t i = 0; i < walks; ++i) {
                const std::uint32_t s = alive[i];
                if (i + kProbesAhead < walks) trie.prefetch(slots[i + kProbesAhead]);
                const VocabularyTrie::Edge* deep = trie.probe(slots[i], VocabularyTrie::key_of(nodes[s], t[s + n - 1]));
                step(s, deep != nullptr ? *deep : VocabularyTrie::kNoEdge, kept);
            }
        }
        if (n >= lo && k > 0) found(columns, k, n);
        walks = kept;
    }
}

struct Utf8WalkScratch {
    std::vector<std::uint32_t> start, node, pending, next, probing;
    std::vector<std::size_t> pos;
    std::vector<std::int32_t> hit;
    std::vector<std::uint8_t> goes_on;
    std::vector<std::uint64_t> slots;
    // Room for the walks of `starts` starts.
    void grow(std::size_t starts) {
        if (start.size() >= starts) return;
        for (auto* v : {&start, &node, &pending, &next, &probing}) v->resize(starts);
        pos.resize(starts);
        hit.resize(starts);
        goes_on.resize(starts);
        slots.resize(starts);
    }
};

// The same walks for any UTF-8 text, from the characters that begin among its
// first `starts` bytes (under 2^32). Round n advances every walk by its n-th
// character, one byte per pass over the walks whose character goes on, so
// that, as above, the lookups of different walks overlap and the n-grams of
// length n come out in start order. Walk i starts at byte start[i], reads
// byte pos[i] next and stands at node[i]. No errors. O(steps of the walks).
template <class Found>
void walk_utf8(const VocabularyTrie& trie, const unsigned char* t, std::size_t len, std::size_t starts,
               std::uint64_t lo, std::uint64_t hi, Utf8WalkScratch& scratch, Found&& found) {
    auto continues = [&](std::size_t p) { return p < len && is_utf8_continuation(t[p]); };
    scratch.grow(starts);
    std::uint32_t* const start = scratch.start.data();
    std::size_t* const pos = scratch.pos.data();
    std::uint32_t* const node = scratch.node.data();
    std::uint32_t* pending = scratch.pending.data();
    std::uint32_t* next = scratch.next.data();
    std::uint32_t* const probing = scratch.probing.data();
    std::uint64_t* const slots = scratch.slots.data();
    std::int32_t* const hit = scratch.hit.data();
    std::uint8_t* const goes_on = scratch.goes_on.data();
    std::size_t walks = 0;
    for (std::size_t s = 0; s < starts; ++s) {
        if (continues(s)) continue;  // inside a character
        start[walks] = static_cast<std::uint32_t>(s);
        pos[walks] = s;
        node[walks] = VocabularyTrie::root();
        ++walks;
    }
    // Bytes of an n-gram that the trie's direct tables cover.
    const std::uint32_t direct = trie.has_third() ? 3 : 2;
    for (std::uint64_t n = 1; n <= hi; ++n) {
        // A walk's n-th character begins no earlier than a later walk's
        // would: the walks that run out of text are the last ones.
        while (walks > 0 && pos[walks - 1] >= len) --walks;
        if (walks == 0) break;
        std::size_t n_pending = walks, n_next = 0;
        for (std::size_t i = 0; i < walks; ++i) {
            pending[i] = static_cast<std::uint32_t>(i);
            hit[i] = -1;
            goes_on[i] = 0;
        }
        // Walk i has stepped along e.
        auto step = [&](std::uint32_t i, VocabularyTrie::Edge e) {
            if (e.child == 0) return;
            node[i] = e.child;
            if (continues(++pos[i])) {
                next[n_next++] = i;
            } else {
                hit[i] = n >= lo ? e.column : -1;
                goes_on[i] = 1;
            }
        };
        while (n_pending > 0) {
            n_next = 0;
            std::size_t n_probing = 0;
            for (std::size_t j = 0; j < n_pending; ++j) {
                const std::uint32_t i = pending[j];
                const std::size_t s = start[i], p = pos[i];
                switch (p - s < direct ? p - s : direct) {
                    case 0:
                        step(i, trie.first(t[p]));
                        break;
                    case 1:
                        step(i, trie.second(t[s], t[p]));
                        break;
                    case 2:
                        step(i, trie.third(t[s], t[s + 1], t[p]));
                        break;
                    default:
                        slots[n_probing] = trie.slot_of(VocabularyTrie::key_of(node[i], t[p]));
                        probing[n_probing++] = i;
                }
            }
            for (std::size_t j = 0; j < std::min(n_probing, kProbesAhead); ++j) trie.prefetch(slots[j]);
            for (std::size_t j = 0; j < n_probing; ++j) {
                if (j + kProbesAhead < n_probing) trie.prefetch(slots[j + kProbesAhead]);
                const std::uint32_t i = probing[j];
                const VocabularyTrie::Edge* deep = trie.probe(slots[j], VocabularyTrie::key_of(node[i], t[pos[i]]));
                step(i, deep != nullptr ? *deep : VocabularyTrie::kNoEdge);
            }
            std::swap(pending, next);
            n_pending = n_next;
        }
        // Packed in start order: the round's n-grams and the walks that go on.
        std::size_t k = 0, kept = 0;
        for (std::size_t i = 0; i < walks; ++i) {
            hit[k] = hit[i];
            k += hit[i] >= 0 ? 1 : 0;
            start[kept] = start[i];
            pos[kept] = pos[i];
            node[kept] = node[i];
            kept += goes_on[i];
        }
        if (k > 0) found(hit, k, n);
        walks = kept;
    }
}

// One document's counts by column, in order of first sight, which is the
// row's entry order. Where a column is counted in the row is kept in one of
// two tables. Small vocabularies, when the call has more windows than the
// vocabulary has columns (so that the table costs less than the walk): a
// table indexed by column, whose marks of earlier documents are told apart by
// a stamp, so that nothing is cleared between documents. Else open addressing
// of places in the row's entries, keyed by their column (four bytes a slot),
// sized by the document's windows rather than the vocabulary so that it stays
// in the first-level cache for most documents, cleared for each document.
// Counting has no branch on whether a column is new: about half are, at random.
class RowCounts {
public:
    // `call_bytes` of text in the call, windowed at `lengths` n-gram lengths.
    RowCounts(std::uint64_t n_features, std::span<const float> idf, std::uint64_t call_bytes, std::uint64_t lengths)
        : n_features_(n_features), idf_(idf.data()), idf_size_(idf.size()) {
        if (n_features <= kDirectColumns && lengths > 0 && n_features / lengths <= call_bytes)
            marks_.assign(n_features, Mark{0, 0});
    }
    // Starts the next document, which has at most `windows` n-gram windows.
    void next_row(std::size_t windows) {
        size_ = 0;
        if (!marks_.empty()) {
            if (++stamp_ == 0) {  // wrapped: stamps of old rows could match again
                std::fill(marks_.begin(), marks_.end(), Mark{0, 0});
                stamp_ = 1;
            }
            return;
        }
        clear_slots(std::bit_ceil(kSlotsPerWindow * std::clamp(windows, kMinWindows, kMaxWindows)));
    }
    // Counts columns[0..k) in order; those outside the model's are skipped.
    void add(const std::int32_t* columns, std::size_t k) {
        if (columns_.size() < size_ + k + 1) {
            columns_.resize(std::max(2 * columns_.size(), size_ + k + 1));
            counts_.resize(columns_.size());
        }
        if (!marks_.empty()) {
            add_direct(columns, k);
        } else {
            while (2 * (size_ + k) > mask_ + 1) grow();
            add_hashed(columns, k);
        }
    }
    std::size_t size() const { return size_; }
    const std::int32_t* columns() const { return columns_.data(); }
    const std::uint32_t* counts() const { return counts_.data(); }

private:
    struct Mark {
        std::uint32_t stamp;
        std::uint32_t place;  // in the row's entries
    };
    // Marks of up to 1 MiB: a table that stays in the second-level cache.
    static constexpr std::size_t kDirectColumns = std::size_t{1} << 17;
    // Open addressing at a load of at most one half: a window is at most one
    // entry. Documents of more windows than kMaxWindows start with the table
    // for that many and grow it as their entries need (a long document may
    // repeat itself), so that the table stays within 512 KiB unless needed.
    static constexpr std::size_t kSlotsPerWindow = 2;
    static constexpr std::size_t kMinWindows = 32;
    static constexpr std::size_t kMaxWindows = std::size_t{1} << 16;
    // Fibonacci hashing: columns that are close spread over the table.
    static constexpr std::uint32_t kGoldenRatio32 = 0x9E3779B1u;

    // Counts `column` in the mark (stamp, place) of its column: at its place
    // if stamped in this row, else as the next entry. Locals in, locals out,
    // so that nothing waits on memory the compiler must assume aliased.
    static void count(std::int32_t column, bool was_seen, std::uint32_t& place, std::uint32_t& n, std::int32_t* columns,
                      std::uint32_t* counts) {
        const std::uint32_t seen = 0u - static_cast<std::uint32_t>(was_seen);  // all ones or zero
        const std::uint32_t p = (place & seen) | (n & ~seen);
        place = p;
        columns[n] = column;
        counts[n] = 0;  // the spare place when the column was seen
        counts[p] += 1;
        n += 1 + seen;
    }
    void add_direct(const std::int32_t* in, std::size_t k) {
        Mark* const marks = marks_.data();
        std::int32_t* const columns = columns_.data();
        std::uint32_t* const counts = counts_.data();
        const std::uint32_t row = stamp_;
        auto n = static_cast<std::uint32_t>(size_);
        for (std::size_t i = 0; i < k; ++i) {
            const std::int32_t c = in[i];
            if (static_cast<std::uint32_t>(c) >= n_features_) continue;
            Mark& m = marks[static_cast<std::uint32_t>(c)];
            const bool seen = m.stamp == row;
            m.stamp = row;
            count(c, seen, m.place, n, columns, counts);
        }
        size_ = n;
    }
    void add_hashed(const std::int32_t* in, std::size_t k) {
        std::int32_t* const columns = columns_.data();
        std::uint32_t* const counts = counts_.data();
        auto n = static_cast<std::uint32_t>(size_);
        for (std::size_t i = 0; i < k; ++i) {
            const std::int32_t c = in[i];
            if (static_cast<std::uint32_t>(c) >= n_features_) continue;
            // Its idf is read once the row is complete; start loading it now.
            if (static_cast<std::size_t>(c) < idf_size_) __builtin_prefetch(idf_ + c);
            std::uint32_t& s = find(c, columns);
            const bool seen = s != 0;
            std::uint32_t place = s - 1;
            count(c, seen, place, n, columns, counts);
            s = place + 1;
        }
        size_ = n;
    }
    // The slot of `column`: its place in the row's entries plus one, or 0
    // where it is not counted yet.
    std::uint32_t& find(std::int32_t column, const std::int32_t* columns) {
        const std::uint32_t spread = static_cast<std::uint32_t>(column) * kGoldenRatio32;
        for (std::size_t i = spread & mask_;; i = (i + 1) & mask_) {
            std::uint32_t& s = slots_[i];
            if (s == 0 || columns[s - 1] == column) return s;
        }
    }
    void clear_slots(std::size_t n) {
        if (slots_.size() < n) slots_.resize(n);
        std::fill_n(slots_.begin(), n, 0);
        mask_ = n - 1;
    }
    void grow() {
        clear_slots(2 * (mask_ + 1));
        for (std::size_t e = 0; e < size_; ++e) find(columns_[e], columns_.data()) = static_cast<std::uint32_t>(e + 1);
    }

    std::uint64_t n_features_;
    const float* idf_;
    std::size_t idf_size_;
    std::vector<Mark> marks_;
    std::vector<std::uint32_t> slots_;
    std::size_t mask_ = 0;
    // The row's entries, with room for one more.
    std::vector<std::int32_t> columns_;
    std::vector<std::uint32_t> counts_;
    std::size_t size_ = 0;
    std::uint32_t stamp_ = 0;
};

// One document's fitted n-grams at a time, by the model's index: the entries
// of its row, columns in order of first occurrence in the tokenizer's order
// (length, then start), with their counts. Scratch buffers are kept from one
// document to the next.
class RowFinder {
public:
    // For the documents of `range`.
    RowFinder(const TfidfModel& model, const DocBuffer& docs, DocRange range)
        : model_(model),
          lo_(model.ngram_min),
          // No fitted n-gram is longer than the longest one.
          hi_(std::min(model.ngram_max, model.vocabulary.max_chars())),
          counts_(model.n_features, model.idf, docs.bytes_of(range.begin, range.end), hi_ >= lo_ ? hi_ - lo_ + 1 : 0) {}

    // Appends the row's columns to out.indices and their TF-IDF values to
    // out.data; the row stays open.
    void append_row(std::string_view text, CsrParts& out) {
        counts_.next_row(windows(text.size()));
        order_.clear();
        if (const VocabularyTrie* trie = model_.vocabulary.trie(); trie == nullptr)
            find_by_map(text);
        else
            find_by_walks(*trie, text);
        write_row(out);
    }

private:
    // Windows of lengths lo..hi over `bytes` bytes: at least as many as over its characters.
    std::size_t windows(std::size_t bytes) const { return ngram_windows(bytes, lo_, hi_); }

    void write_row(CsrParts& out) {
        const std::size_t n = counts_.size();
        const std::int32_t* columns = counts_.columns();
        const std::uint32_t* counts = counts_.counts();
        const std::size_t begin = out.indices.size();
        if (values_.size() < n) values_.resize(n);
        if (order_.empty()) {
            out.indices.insert(out.indices.end(), columns, columns + n);
            for (std::size_t i = 0; i < n; ++i) values_[i] = static_cast<float>(counts[i]);
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                out.indices.push_back(columns[order_[i]]);
                values_[i] = static_cast<float>(counts[order_[i]]);
            }
        }
        weight_row(values_.data(), out.indices.data() + begin, n, model_.idf);
        out.data.insert(out.data.end(), values_.data(), values_.data() + n);
    }

    void find_by_map(std::string_view text) {
        const Vocabulary& map = *model_.vocabulary.map();
        found_.clear();
        for_each_char_ngram(text, lo_, hi_, boundaries_, [&](std::string_view g) {
            if (const std::optional<std::int32_t> column = map.find(g)) found_.push_back(*column);
            if (found_.size() == kFoundChunk) {
                counts_.add(found_.data(), found_.size());
                found_.clear();
            }
        });
        counts_.add(found_.data(), found_.size());
    }

    // A long text is walked a block of starts at a time, which meets its
    // n-grams by block, then length, then start; each column is counted in
    // the row when first met, so a stable sort of the row's entries by length
    // brings them into the tokenizer's order.
    void find_by_walks(const VocabularyTrie& trie, std::string_view text) {
        const auto* t = reinterpret_cast<const unsigned char*>(text.data());
        const std::size_t len = text.size();
        const bool ascii = is_ascii(text);
        const bool blocks = len > kWalkedStarts;
        lengths_.clear();
        auto found = [&](const std::int32_t* columns, std::size_t k, std::uint64_t n) {
            counts_.add(columns, k);
            if (blocks) lengths_.resize(counts_.size(), n);
        };
        for (std::size_t at = 0; at < len; at += kWalkedStarts) {
            const std::size_t starts = std::min(kWalkedStarts, len - at);
            if (ascii)
                walk_ascii(trie, t + at, len - at, starts, lo_, hi_, walk_, found);
            else
                walk_utf8(trie, t + at, len - at, starts, lo_, hi_, utf8_walk_, found);
        }
        if (!blocks) return;
        order_.resize(counts_.size());
        std::iota(order_.begin(), order_.end(), 0u);
        std::stable_sort(order_.begin(), order_.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return lengths_[a] < lengths_[b]; });
    }

    const TfidfModel& model_;
    std::uint64_t lo_, hi_;
    RowCounts counts_;
    // Starts walked at once: the walks keep tens of bytes of state a start.
    static constexpr std::size_t kWalkedStarts = std::size_t{1} << 20;
    std::vector<std::uint64_t> lengths_;  // of the n-gram of each entry of a long text's row
    std::vector<std::uint32_t> order_;    // place in the counts of each entry, where it differs from the entry's own
    // Columns found by the map, counted a chunk at a time.
    static constexpr std::size_t kFoundChunk = 4096;
    std::vector<std::int32_t> found_;
    std::vector<float> values_;
    WalkScratch walk_;
    Utf8WalkScratch utf8_walk_;
    std::vector<std::size_t> boundaries_;
};

}  // namespace

CsrParts tfidf_transform(const TfidfModel& model, const DocBuffer& docs) {
    return rows_by_pieces(docs, [&](DocRange range, CsrParts& out) {
        RowFinder finder(model, docs, range);
        OutputSizer sizer(docs, range);
        for (std::size_t d = range.begin; d < range.end; ++d) {
            finder.append_row(docs.analyzed(d, model.analyzer), out);
            out.end_row();
            sizer.after_row(docs, d, out);
        }
    });
}

}  // namespace vesk
