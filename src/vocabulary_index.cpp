// The fitted vocabulary's index: a byte trie built from the sorted n-grams, or a hash map of whole texts.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "tfidf.hpp"
#include "threads.hpp"
#include "tokenize.hpp"
#include "util.hpp"

namespace vesk {

namespace {

// Terms handed to one task while building; large enough that a task's
// overhead is nothing next to its inserts.
constexpr std::size_t kTermsPerTask = 4096;

std::size_t common_prefix(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        if (x != y) return i + static_cast<std::size_t>(std::countr_zero(x ^ y) / 8);
    }
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

std::uint64_t char_count(std::string_view s) {
    std::uint64_t n = 0;
    for (const char c : s) n += !is_utf8_continuation(static_cast<unsigned char>(c));
    return n;
}

template <class F>
void for_each_block(std::size_t n, F&& body) {
    parallel_blocks(nullptr, n, kTermsPerTask, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) body(i);
    });
}

// Sorts by text. The first 8 bytes, read big-endian, order most pairs with
// one integer comparison; equal ones (or texts that differ only by trailing
// zero bytes within them) are compared in full.
void sort_terms(std::vector<Term>& terms) {
    struct Item {
        std::uint64_t prefix;
        std::size_t index;
    };
    std::vector<Item> items(terms.size());
    for_each_block(terms.size(), [&](std::size_t i) {
        const std::string_view t = terms[i].text;
        std::uint64_t w = 0;
        std::memcpy(&w, t.data(), std::min<std::size_t>(8, t.size()));
        items[i] = Item{__builtin_bswap64(w), i};
    });
    parallel_sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        return terms[a.index].text < terms[b.index].text;
    });
    std::vector<Term> sorted(terms.size());
    for_each_block(terms.size(), [&](std::size_t i) { sorted[i] = terms[items[i].index]; });
    terms.swap(sorted);
}

}  // namespace

// The smallest table: a few slots, so that an empty trie's probes end.
constexpr std::size_t kMinSlots = 16;
// Bytes per node of each form, from which build() chooses: a trie slot is
// 16 bytes at a load of at most one half; a map entry about 48 bytes at the
// same load, plus its text.
constexpr std::uint64_t kTrieBytesPerNode = 32;
constexpr std::uint64_t kMapBytesPerTerm = 96;
// The trie is the faster of the two, so it may take up to this many times the room.
constexpr std::uint64_t kTrieRoomFactor = 2;

// The third level's direct table is built when it takes at most this many
// times the hash table's room, or at most kThirdMinBytes.
constexpr std::uint64_t kThirdRoomFactor = 4;
constexpr std::uint64_t kThirdMinBytes = std::uint64_t{4} << 20;

// Slots written by one task when the table is emptied: 1 MiB.
constexpr std::size_t kSlotsPerTask = std::size_t{1} << 16;

VocabularyTrie::VocabularyTrie() : second_(256, kNoEdge), slots_(Buffer<Slot>::uninit(kMinSlots)) {
    first_.fill(kNoEdge);
    fill_empty();
}

void VocabularyTrie::fill_empty() {
    const std::size_t n = slots_.size();
    parallel_blocks(nullptr, n, kSlotsPerTask, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) slots_[i] = Slot{kEmpty, kNoEdge};
    });
}

void VocabularyTrie::insert(std::uint64_t key, Edge edge) {
    // Every node has exactly one parent edge, so keys never repeat: claiming
    // an empty slot is the whole synchronisation.
    for (std::uint64_t i = slot_of(key);; i = i + 1 == slots_.size() ? 0 : i + 1) {
        std::atomic_ref<std::uint64_t> slot_key(slots_[i].key);
        std::uint64_t seen = slot_key.load(std::memory_order_relaxed);
        if (seen == kEmpty && slot_key.compare_exchange_strong(seen, key, std::memory_order_relaxed)) {
            slots_[i].edge = edge;
            return;
        }
    }
}

VocabularyTrie::VocabularyTrie(std::span<const Term> terms, std::span<const std::size_t> lcp, std::uint64_t nodes) {
    if (nodes > kMaxNodes) invariant_failed("trie of " + std::to_string(nodes) + " nodes exceeds 32-bit node ids");
    const std::size_t capacity = std::max<std::size_t>(kMinSlots, 2 * (nodes - 1));
    // Huge pages before the first write: walks probe the table at random.
    slots_ = Buffer<Slot>::uninit(capacity);
    fill_empty();

    // The nodes a term adds are those of its prefixes longer than what it
    // shares with the term before it: they take consecutive ids. The parent
    // of the first of them is a node of an earlier term, found by keeping
    // the current path while the sorted terms are walked once.
    const std::size_t n = terms.size();
    std::vector<std::uint32_t> first_node(n), parent(n);
    std::vector<std::uint32_t> path(1, root());
    std::uint64_t next = 1;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t len = terms[i].text.size();
        parent[i] = path[lcp[i]];
        first_node[i] = static_cast<std::uint32_t>(next);
        path.resize(len + 1);
        for (std::size_t p = lcp[i] + 1; p <= len; ++p) path[p] = static_cast<std::uint32_t>(next++);
    }
    for_each_block(n, [&](std::size_t i) {
        const std::string_view text = terms[i].text;
        std::uint32_t up = parent[i];
        std::uint32_t node = first_node[i];
        for (std::size_t p = lcp[i]; p < text.size(); ++p, ++node) {
            const std::int32_t column = p + 1 == text.size() ? terms[i].column : -1;
            insert(key_of(up, static_cast<unsigned char>(text[p])), Edge{node, column});
            up = node;
        }
    });

    // Direct tables for the first two levels; row 0 of the second stays empty.
    first_.fill(kNoEdge);
    first_row_.fill(0);
    std::uint32_t rows = 1;
    for (unsigned b = 0; b < 256; ++b) {
        const Edge* e = step(root(), static_cast<unsigned char>(b));
        if (e == nullptr) continue;
        first_[b] = *e;
        first_row_[b] = rows++;
    }
    second_.assign(std::size_t{rows} * 256, kNoEdge);
    for (unsigned a = 0; a < 256; ++a) {
        if (first_row_[a] == 0) continue;
        for (unsigned b = 0; b < 256; ++b)
            if (const Edge* e = step(first_[a].child, static_cast<unsigned char>(b)))
                second_[second_index(static_cast<unsigned char>(a), static_cast<unsigned char>(b))] = *e;
    }

    // A row of the third level for every node of the second; each edge from
    // such a node is one term's third byte, where that term adds the edge.
    std::uint64_t third_rows = 1;
    for (const Edge& e : second_) third_rows += e.child != 0 ? 1 : 0;
    const std::uint64_t third_bytes = third_rows * 256 * sizeof(Edge);
    if (third_bytes > std::max(kThirdMinBytes, kThirdRoomFactor * slots_.size() * sizeof(Slot))) return;
    second_row_.assign(second_.size(), 0);
    std::uint32_t row = 1;
    for (std::size_t i = 0; i < second_.size(); ++i)
        if (second_[i].child != 0) second_row_[i] = row++;
    third_.assign(third_rows * 256, kNoEdge);
    for_each_block(n, [&](std::size_t i) {
        const std::string_view text = terms[i].text;
        if (text.size() < 3 || lcp[i] > 2) return;
        const std::uint32_t node = first_node[i] + static_cast<std::uint32_t>(2 - lcp[i]);
        const std::int32_t column = text.size() == 3 ? terms[i].column : -1;
        const auto at = [&](std::size_t p) { return static_cast<unsigned char>(text[p]); };
        third_[third_index(at(0), at(1), at(2))] = Edge{node, column};
    });
}

std::optional<std::int32_t> VocabularyTrie::find(std::string_view text) const {
    const Edge* edge = nullptr;
    std::uint32_t node = root();
    for (const char ch : text) {
        edge = step(node, static_cast<unsigned char>(ch));
        if (edge == nullptr) return std::nullopt;
        node = edge->child;
    }
    if (edge == nullptr || edge->column < 0) return std::nullopt;
    return edge->column;
}

VocabularyIndex VocabularyIndex::build(std::vector<Term> terms) {
    VocabularyIndex index;
    const std::size_t n = terms.size();
    index.size_ = n;
    if (n == 0) return index;
    sort_terms(terms);
    std::vector<std::size_t> lcp(n, 0);
    std::vector<std::uint64_t> chars(n, 0);
    for_each_block(n, [&](std::size_t i) {
        if (i > 0) lcp[i] = common_prefix(terms[i - 1].text, terms[i].text);
        chars[i] = char_count(terms[i].text);
    });
    std::uint64_t nodes = 1, text_bytes = 0;
    for (std::size_t i = 0; i < n; ++i) {
        nodes += terms[i].text.size() - lcp[i];
        text_bytes += terms[i].text.size();
        index.max_chars_ = std::max(index.max_chars_, chars[i]);
    }
    chars = {};
    const std::uint64_t trie_bytes = kTrieBytesPerNode * nodes;
    const std::uint64_t map_bytes = kMapBytesPerTerm * std::uint64_t{n} + text_bytes;
    if (nodes <= VocabularyTrie::kMaxNodes && trie_bytes <= kTrieRoomFactor * map_bytes) {
        index.trie_ = std::make_unique<VocabularyTrie>(terms, lcp, nodes);
        return index;
    }
    index.trie_.reset();
    index.map_ = std::make_unique<Vocabulary>();
    index.map_->reserve(n);
    for (const Term& t : terms) index.map_->find_or_insert(index.map_->hashed(t.text), t.column);
    return index;
}

std::optional<std::int32_t> VocabularyIndex::find(std::string_view text) const {
    return trie_ ? trie_->find(text) : map_->find(text);
}

}  // namespace vesk
