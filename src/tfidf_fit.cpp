// The vocabulary fit: chunks of documents counted in parallel, their
// vocabularies merged into the columns of one in-order pass, the rows written once.
//
// Columns go to n-grams in order of first occurrence: documents in order, and
// within a document the tokenizer's order. Each chunk of consecutive
// documents numbers its own distinct n-grams in that order; an n-gram's
// column is then decided by the first chunk that has it, at its position
// there. So only each chunk's distinct n-grams take part in the merge, and the
// merge itself runs in parallel over shards of the hash space.
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <sys/mman.h>
#include <tsl/robin_map.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "tfidf.hpp"
#include "threads.hpp"
#include "util.hpp"

namespace vesk {

namespace {

// Terms are spread over shards by the top bits of their hash; the maps index
// by the low bits, so a shard's map still spreads its keys evenly. 256 shards
// keep every worker of a large machine busy with some to spare for balance.
constexpr unsigned kShardBits = 8;
constexpr std::size_t kShards = std::size_t{1} << kShardBits;
inline std::size_t shard_of(std::uint64_t hash) { return hash >> (64 - kShardBits); }
// Chunks, measured in n-gram windows (the work they take): several per worker
// so that uneven documents balance out, but few and large, because an n-gram
// repeated across documents reaches the merge once per chunk, and each
// chunk's distinct n-grams are held until the merge is over. On 70 MB of text,
// 3 to 40 per worker counted at about the same speed; 3 took the least memory.
constexpr std::size_t kChunksPerWorker = 3;
// Below this a chunk's fixed costs (its tables, its share of the merge) show.
constexpr double kMinChunkWindows = 256 * 1024;
// Local ids and row counts of a chunk are 32-bit; a bound far below that.
constexpr std::size_t kMaxChunkDocs = std::size_t{1} << 20;
// Entries and terms a chunk reserves room for at most (see count_chunk): 1 GiB
// of address space for the local ids, far more than a chunk of usual size needs.
constexpr double kMaxEntryRoom = double{1 << 28};
constexpr double kMaxTermRoom = double{1 << 26};
// Columns per task in the per-column steps: a task of about 0.1 ms.
constexpr std::size_t kColumnsPerTask = std::size_t{1} << 16;

// Where a term was seen, in one word: chunk << 32 | local id.
inline std::uint64_t place_of(std::size_t chunk, std::uint32_t id) { return (std::uint64_t{chunk} << 32) | id; }
inline std::size_t place_chunk(std::uint64_t place) { return place >> 32; }
inline std::uint32_t place_id(std::uint64_t place) { return static_cast<std::uint32_t>(place); }
// `FitChunk::first` of a term whose column the chunk itself decides.
constexpr std::uint64_t kFirstHere = ~std::uint64_t{0};
// Counts of kBigCount and more are kept apart (see FitChunk::entry_count).
constexpr std::uint8_t kBigCount = 255;

[[noreturn]] void too_many_columns() { invariant_failed("vocabulary has more columns than int32 can number"); }

// The bytes of a text of at most 8 bytes as one word, different for any two
// different texts of the same length; overlapping loads instead of a copy of
// variable length.
inline std::uint64_t short_word(const char* p, std::size_t len) {
    auto load = [](const char* q, auto word) {
        std::memcpy(&word, q, sizeof word);
        return std::uint64_t{word};
    };
    if (len >= 4) return load(p, std::uint32_t{}) | (load(p + len - 4, std::uint32_t{}) << 32);
    if (len >= 2) return load(p, std::uint16_t{}) | (std::uint64_t{static_cast<unsigned char>(p[len - 1])} << 16);
    return len == 1 ? static_cast<unsigned char>(p[0]) : 0;
}

// The fit's hash of an n-gram: of its packed word and length when it has 8
// bytes or less (one keyed product instead of a whole string hash), else of
// its bytes. Used only within the fit, where no hash decides a result.
inline std::uint64_t text_hash(const MapHasher& hasher, std::string_view g) {
    constexpr std::uint64_t kLengthMix = 0x9E3779B97F4A7C15ULL;
    if (g.size() <= 8) return hasher(short_word(g.data(), g.size()) + g.size() * kLengthMix);
    return hasher(g);
}

// An n-gram with its text_hash, a hash of the fit's own that no map outside
// the fit may be given.
struct FitText {
    const char* ptr;
    std::size_t len;
    std::uint64_t hash;
    std::string_view view() const { return {ptr, len}; }
};

// A text's address kept in a key's word, and back.
inline std::uint64_t address_word(const char* p) { return std::bit_cast<std::uintptr_t>(p); }
inline const char* word_address(std::uint64_t w) { return std::bit_cast<const char*>(static_cast<std::uintptr_t>(w)); }

// A text as a table compares it: its hash and length, and the text itself
// packed into a word when it has 8 bytes or less (nearly every n-gram of a short
// range), else its address; so that most comparisons read no text.
struct PackedKey {
    std::uint64_t hash;
    std::uint64_t word;
    std::uint64_t len;

    static PackedKey of(std::string_view text, std::uint64_t hash) {
        const std::uint64_t word = text.size() <= 8 ? short_word(text.data(), text.size()) : address_word(text.data());
        return {hash, word, text.size()};
    }
    bool operator==(const PackedKey& o) const {
        if (hash != o.hash || len != o.len) return false;
        if (len <= 8) return word == o.word;
        return std::memcmp(word_address(word), word_address(o.word), len) == 0;
    }
};
struct PackedHash {
    std::size_t operator()(const PackedKey& k) const noexcept { return static_cast<std::size_t>(k.hash); }
};

struct ShardEntry {
    PackedKey key;
    std::uint32_t id;  // local id
    std::uint32_t df;  // documents of the chunk that hold it
};

// Large buffers of the chunks straight from the kernel and back to it when
// freed, so that the memory of a chunk whose rows are written is free for the
// output that grows meanwhile (the allocator would keep much of it). The
// arrays sized ahead (by shard, first chunks, columns) are written whole, so
// they are left unset.
template <class T>
struct ChunkAllocator : UnsetConstruct {
    using value_type = T;
    // From 1 MiB, where a mapping's cost is small next to using the memory.
    static constexpr std::size_t kMapFrom = std::size_t{1} << 20;
    ChunkAllocator() = default;
    template <class U>
    ChunkAllocator(const ChunkAllocator<U>&) {}
    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
        void* p = bytes < kMapFrom ? std::malloc(bytes)
                                   : ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == nullptr || p == MAP_FAILED) throw std::bad_alloc();
        // Huge pages for the large ones: a chunk's arrays are written once,
        // and the page faults would cost more than the writes.
        if (bytes >= kMapFrom) advise_huge_pages(p, bytes);
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) {
        if (n * sizeof(T) < kMapFrom)
            std::free(p);
        else
            ::munmap(p, n * sizeof(T));
    }
    bool operator==(const ChunkAllocator&) const { return true; }
};
template <class T>
using ChunkVector = std::vector<T, ChunkAllocator<T>>;

struct FitChunk {
    std::size_t begin = 0, end = 0;  // documents
    double windows = 0;              // at most this many n-gram windows, an upper bound on entries
    // The chunk's distinct n-grams by local id, in order of first occurrence.
    ChunkVector<FitText> terms;
    // Documents of the chunk that hold each term; after the merge, at the
    // term's first chunk, documents of all chunks.
    ChunkVector<std::uint32_t> df;
    // Each document's entries, in order of first occurrence: local id here,
    // count in entry_count.
    ChunkVector<std::uint32_t> entry_term;
    // Counts of kBigCount and more are kBigCount here and kept whole in
    // big_counts, in entry order: most counts are small, and the entries are
    // the bulk of a chunk's memory.
    ChunkVector<std::uint8_t> entry_count;
    std::vector<std::pair<std::size_t, std::uint64_t>> big_counts;  // entry, count
    std::vector<std::uint32_t> row_size;
    // The terms grouped by shard, ascending local ids within each, with what
    // the merge needs of them, so that it reads them in order.
    std::vector<std::uint32_t> shard_begin;
    ChunkVector<ShardEntry> by_shard;
    // Per term: kFirstHere, or the place_of the earlier chunk and local id where
    // it was first seen.
    ChunkVector<std::uint64_t> first;
    ChunkVector<std::int32_t> column;
};

// N-gram windows of a text of `len` characters, as a measure of the work it
// takes (a byte length gives an upper bound).
double windows(double len, std::uint64_t lo, std::uint64_t hi) {
    const auto a = static_cast<double>(lo);
    const double b = std::min(static_cast<double>(hi), len);
    if (a > b) return 0;
    return (b - a + 1) * (len + 1) - (a + b) * (b - a + 1) / 2;
}

// Consecutive documents in chunks of about equal work: the number of
// windows, which for long ranges grows far faster than the text.
std::vector<FitChunk> split(const DocBuffer& docs, Analyzer analyzer, std::uint64_t lo, std::uint64_t hi,
                            std::optional<double> chunk_windows) {
    const std::size_t n = docs.size();
    const double pad = analyzer == Analyzer::CharWb ? 2 : 0;
    std::vector<double> work(n);
    double total = 0;
    for (std::size_t d = 0; d < n; ++d)
        total += work[d] = 1 + windows(static_cast<double>(docs.text(d).size()) + pad, lo, hi);
    const std::size_t workers = worker_count(nullptr);
    const double target = chunk_windows
                              ? *chunk_windows
                              : std::max(kMinChunkWindows, total / static_cast<double>(kChunksPerWorker * workers));
    std::vector<FitChunk> chunks;
    for (std::size_t d = 0; d < n;) {
        FitChunk& c = chunks.emplace_back();
        c.begin = d;
        double sum = 0;
        while (d < n && sum < target && d - c.begin < kMaxChunkDocs) sum += work[d++];
        c.end = d;
        c.windows = sum;
    }
    return chunks;
}

// The distinct n-grams of one chunk, numbered in order of first occurrence,
// each with the last document that held it and its entry there, so that one
// lookup per n-gram window both numbers the n-gram and counts it in its
// document. Open addressing at a load of at most one half; each slot holds
// what a lookup needs (the hash, the text itself when it has 8 bytes or less,
// else where it is), so that a lookup touches one cache line. Documents are
// numbered on from one chunk to the next, so a slot whose document is before
// the current chunk's first is empty, and starting a chunk writes nothing.
class ChunkTable {
public:
    ChunkTable() { resize(kInitialSlots); }
    std::size_t size() const { return size_; }
    // Empties the table for a chunk of at most kMaxChunkDocs documents.
    void start_chunk() {
        if (doc_ > std::numeric_limits<std::uint32_t>::max() - kMaxChunkDocs - 1) {  // would wrap within it
            std::fill(slots_.data(), slots_.data() + slots_.size(), Slot{});
            doc_ = 0;
        }
        first_doc_ = doc_ + 1;
        size_ = 0;
    }
    void start_document() { ++doc_; }
    void prefetch(std::uint64_t hash) const { __builtin_prefetch(&slots_[hash & mask_]); }

    struct Found {
        std::uint32_t id;     // the n-gram's local id, size() - 1 when it is new
        std::uint32_t entry;  // its entry in the current document
        bool new_term;
        bool new_entry;  // the n-gram's first window in the current document
    };
    // Looks the window up; a new entry takes number `next_entry`. `terms`
    // holds the chunk's n-grams by local id (read only for texts of 2^32 - 1
    // bytes or more).
    Found add(const FitText& g, std::uint32_t next_entry, std::span<const FitText> terms) {
        const std::uint64_t word = g.len <= 8 ? short_word(g.ptr, g.len) : address_word(g.ptr);
        const auto len = static_cast<std::uint32_t>(std::min<std::size_t>(g.len, kLongText));
        for (std::uint64_t i = g.hash & mask_;; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.doc < first_doc_) {
                if (2 * (size_ + 1) > slots_.size()) {
                    resize(2 * slots_.size());
                    return add(g, next_entry, terms);
                }
                s = Slot{g.hash, word, len, static_cast<std::uint32_t>(size_++), doc_, next_entry};
                return {s.id, next_entry, true, true};
            }
            if (s.hash != g.hash || s.len != len) continue;
            if (g.len <= 8 ? s.word != word : !same_long_text(s, g, terms)) continue;
            if (s.doc == doc_) return {s.id, s.entry, false, false};
            s.doc = doc_;
            s.entry = next_entry;
            return {s.id, next_entry, false, true};
        }
    }

private:
    // A chunk of short documents' distinct n-grams at a load of one half, in 256 KiB.
    static constexpr std::size_t kInitialSlots = std::size_t{1} << 13;
    // Lengths from here on are kept as this, and compared through the terms.
    static constexpr std::uint32_t kLongText = std::numeric_limits<std::uint32_t>::max();
    struct Slot {
        std::uint64_t hash = 0;
        std::uint64_t word = 0;  // short_word of the text, or its address
        std::uint32_t len = 0;   // bytes, at most kLongText
        std::uint32_t id = 0;
        std::uint32_t doc = 0;    // the last document that held it; 0 never
        std::uint32_t entry = 0;  // its entry in that document
    };
    static bool same_long_text(const Slot& s, const FitText& g, std::span<const FitText> terms) {
        const std::size_t stored = s.len == kLongText ? terms[s.id].len : s.len;
        return stored == g.len && std::memcmp(word_address(s.word), g.ptr, g.len) == 0;
    }
    void resize(std::size_t capacity) {
        // Zeroed by the kernel as the slots are first written, which is
        // every slot's empty state.
        Buffer<Slot> old = std::exchange(slots_, Buffer<Slot>::zeroed(capacity));
        mask_ = capacity - 1;
        for (std::size_t j = 0; j < old.size(); ++j) {
            const Slot& s = old[j];
            if (s.doc < first_doc_) continue;
            std::uint64_t i = s.hash & mask_;
            while (slots_[i].doc >= first_doc_) i = (i + 1) & mask_;
            slots_[i] = s;
        }
    }

    Buffer<Slot> slots_;
    std::uint64_t mask_ = 0;
    std::size_t size_ = 0;
    std::uint32_t doc_ = 0, first_doc_ = 1;
};

// How far ahead of its use an n-gram's slot in the chunk's table is loaded:
// enough to cover a miss to memory, few enough to stay in the L1 cache.
constexpr std::size_t kLookahead = 16;
// Windows hashed ahead of their lookups, so that their slots can be loaded
// early: a few KiB, whatever the document's length.
constexpr std::size_t kWindowBatch = 1024;

// Counts the documents of one chunk into it: its distinct n-grams numbered in
// order of first occurrence (terms), each row's entries (local id, count) in
// that order, the documents of the chunk that hold each term (df), and the
// terms grouped by shard for the merge. Fails as an invariant when a chunk
// or a document holds more than kMaxInt32 distinct n-grams. O(windows of the
// chunk). Every window looks the chunk's table up once; the windows of a
// document are hashed a batch ahead, so that the slots, in a table far larger
// than the caches, are loaded a few windows before they are read.
void count_chunk(FitChunk& ch, const DocBuffer& docs, Analyzer analyzer, std::uint64_t lo, std::uint64_t hi,
                 const MapHasher& hasher, ChunkTable& table) {
    table.start_chunk();
    std::vector<FitText> batch;
    batch.reserve(kWindowBatch);
    std::vector<std::uint64_t> counts;  // wide: a count never wraps, whatever the document's length
    std::vector<std::size_t> boundaries;
    ch.row_size.reserve(ch.end - ch.begin);
    // Room for every entry and term the chunk can have, up to a bound: what is
    // never written is never backed, and the arrays then never move as they grow.
    const auto entry_room = static_cast<std::size_t>(std::min(ch.windows, kMaxEntryRoom));
    ch.entry_term.reserve(entry_room);
    ch.entry_count.reserve(entry_room);
    ch.terms.reserve(static_cast<std::size_t>(std::min(ch.windows, kMaxTermRoom)));
    auto flush = [&] {
        const std::size_t n = batch.size();
        for (std::size_t i = 0; i < std::min(n, kLookahead); ++i) table.prefetch(batch[i].hash);
        for (std::size_t i = 0; i < n; ++i) {
            if (i + kLookahead < n) table.prefetch(batch[i + kLookahead].hash);
            const auto next_entry = static_cast<std::uint32_t>(counts.size());
            const ChunkTable::Found f = table.add(batch[i], next_entry, ch.terms);
            if (f.new_term) {
                if (ch.terms.size() >= kMaxInt32) too_many_columns();
                ch.terms.push_back(batch[i]);
            }
            if (f.new_entry) {
                if (counts.size() >= kMaxInt32) too_many_columns();
                ch.entry_term.push_back(f.id);
                counts.push_back(1);
            } else {
                ++counts[f.entry];
            }
        }
        batch.clear();
    };
    for (std::size_t d = ch.begin; d < ch.end; ++d) {
        table.start_document();
        counts.clear();
        for_each_char_ngram(docs.analyzed(d, analyzer), lo, hi, boundaries, [&](std::string_view g) {
            batch.push_back(FitText{g.data(), g.size(), text_hash(hasher, g)});
            if (batch.size() == kWindowBatch) flush();
        });
        flush();
        for (const std::uint64_t c : counts) {
            if (c >= kBigCount) ch.big_counts.emplace_back(ch.entry_count.size(), c);
            ch.entry_count.push_back(static_cast<std::uint8_t>(std::min<std::uint64_t>(c, kBigCount)));
        }
        ch.row_size.push_back(static_cast<std::uint32_t>(counts.size()));
    }
    // A term's document count is the number of rows it has an entry in.
    const std::size_t n = ch.terms.size();
    ch.df.assign(n, 0);
    for (const std::uint32_t id : ch.entry_term) ++ch.df[id];
    ch.shard_begin.assign(kShards + 1, 0);
    for (const FitText& t : ch.terms) ++ch.shard_begin[shard_of(t.hash) + 1];
    for (std::size_t s = 1; s <= kShards; ++s) ch.shard_begin[s] += ch.shard_begin[s - 1];
    ch.by_shard.resize(n);
    std::vector<std::uint32_t> fill(ch.shard_begin.begin(), ch.shard_begin.end() - 1);
    for (std::size_t j = 0; j < n; ++j) {
        const FitText& t = ch.terms[j];
        ch.by_shard[fill[shard_of(t.hash)]++] =
            ShardEntry{PackedKey::of(t.view(), t.hash), static_cast<std::uint32_t>(j), ch.df[j]};
    }
    ch.first.resize(n);
}

// One shard of the merge: chunks in order, each one's terms of the shard in
// local order, so the first chunk to hold a term is the one that keeps it;
// later holders point at it and add their document counts to its. Every
// element written belongs to a term of this shard, so shards run in parallel.
// No errors. O(terms of the shard over all chunks) expected.
void merge_shard(std::vector<FitChunk>& chunks, std::size_t s) {
    struct Seen {
        std::uint64_t first;  // place_of(chunk, local id)
        std::uint32_t df;
    };
    tsl::robin_map<PackedKey, Seen, PackedHash> seen;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        FitChunk& ch = chunks[k];
        for (std::uint32_t p = ch.shard_begin[s]; p < ch.shard_begin[s + 1]; ++p) {
            const ShardEntry& e = ch.by_shard[p];
            auto [it, inserted] = seen.try_emplace(e.key, Seen{place_of(k, e.id), 0});
            it.value().df += e.df;
            ch.first[e.id] = inserted ? kFirstHere : it->second.first;
        }
    }
    for (const auto& [key, v] : seen) chunks[place_chunk(v.first)].df[place_id(v.first)] = v.df;
}

// Splits the documents into chunks and counts each chunk on the default pool.
std::vector<FitChunk> count_chunks(const DocBuffer& docs, Analyzer analyzer, std::uint64_t lo, std::uint64_t hi,
                                   std::optional<double> chunk_windows) {
    const MapHasher hasher;
    std::vector<FitChunk> chunks = split(docs, analyzer, lo, hi, chunk_windows);
    if (chunks.size() > std::numeric_limits<std::uint32_t>::max()) invariant_failed("too many chunks");
    tbb::enumerable_thread_specific<ChunkTable> tables;
    parallel_items(nullptr, chunks.size(),
                   [&](std::size_t k) { count_chunk(chunks[k], docs, analyzer, lo, hi, hasher, tables.local()); });
    return chunks;
}

struct Columns {
    std::vector<std::uint32_t> document_frequencies;  // by column
    std::vector<Term> terms;                          // by column
};

// Merges the chunks' vocabularies into columns: an n-gram takes its column
// from the first chunk that has it, at its place there; new n-grams take
// consecutive columns, chunk after chunk, in local order. Leaves each chunk
// with only its entries and the columns of its terms.
Columns number_columns(std::vector<FitChunk>& chunks) {
    const std::size_t n_chunks = chunks.size();
    parallel_items(nullptr, kShards, [&](std::size_t s) { merge_shard(chunks, s); });
    std::vector<std::size_t> column_base(n_chunks + 1, 0);
    parallel_items(nullptr, n_chunks, [&](std::size_t k) {
        column_base[k + 1] =
            static_cast<std::size_t>(std::count(chunks[k].first.begin(), chunks[k].first.end(), kFirstHere));
    });
    for (std::size_t k = 0; k < n_chunks; ++k) column_base[k + 1] += column_base[k];
    const std::size_t n_columns = column_base[n_chunks];
    if (n_columns > kMaxInt32) too_many_columns();
    Columns out{std::vector<std::uint32_t>(n_columns), std::vector<Term>(n_columns)};
    parallel_items(nullptr, n_chunks, [&](std::size_t k) {
        FitChunk& ch = chunks[k];
        ch.column.resize(ch.terms.size());
        auto next = static_cast<std::int32_t>(column_base[k]);
        for (std::size_t j = 0; j < ch.terms.size(); ++j) {
            if (ch.first[j] != kFirstHere) continue;
            out.document_frequencies[static_cast<std::size_t>(next)] = ch.df[j];
            out.terms[static_cast<std::size_t>(next)] = Term{ch.terms[j].view(), next};
            ch.column[j] = next++;
        }
    });
    parallel_items(nullptr, n_chunks, [&](std::size_t k) {
        FitChunk& ch = chunks[k];
        for (std::size_t j = 0; j < ch.terms.size(); ++j)
            if (const std::uint64_t f = ch.first[j]; f != kFirstHere)
                ch.column[j] = chunks[place_chunk(f)].column[place_id(f)];
    });
    parallel_items(nullptr, n_chunks, [&](std::size_t k) {
        FitChunk& ch = chunks[k];
        ch.terms = {};
        ch.df = {};
        ch.by_shard = {};
        ch.shard_begin = {};
        ch.first = {};
    });
    return out;
}

// idf of every column by smoothed_idf, on the default pool. O(columns).
std::vector<float> idf_of(std::span<const std::uint32_t> document_frequencies, std::size_t n_docs) {
    const std::size_t n = document_frequencies.size();
    std::vector<float> idf;
    reserve_on_huge_pages(idf, n);  // read at random by every transform
    idf.resize(n);
    parallel_blocks(nullptr, n, kColumnsPerTask, [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c) idf[c] = smoothed_idf(n_docs, document_frequencies[c]);
    });
    return idf;
}

// Writes chunk ch's rows at offset `out` of the output, from what the count
// stored, never from the text again: entries in stored order, weighted as
// weight_row does; then frees the chunk. A chunk whose entries are not
// exactly `room` fails as an invariant. O(entries).
void write_chunk_rows(FitChunk& ch, std::size_t out, std::size_t room, std::int32_t* indices, float* values,
                      std::span<const float> idf) {
    if (ch.entry_term.size() != room || ch.entry_count.size() != room)
        invariant_failed("a chunk's entries do not match its rows");
    // Each term's column and idf side by side: one load per entry instead of
    // two, of which the idf's would be at random in a far larger array.
    struct Weighted {
        std::int32_t column;
        float idf;
    };
    std::vector<Weighted> by_term(ch.column.size());
    for (std::size_t j = 0; j < by_term.size(); ++j)
        by_term[j] = Weighted{ch.column[j], idf_or_zero(ch.column[j], idf)};
    ch.column = {};
    std::size_t e = 0;
    auto big = ch.big_counts.begin();
    for (const std::uint32_t size : ch.row_size) {
        const std::size_t begin = out;
        for (std::uint32_t r = 0; r < size; ++r, ++e, ++out) {
            auto count = static_cast<float>(ch.entry_count[e]);
            if (ch.entry_count[e] == kBigCount) {
                if (big == ch.big_counts.end() || big->first != e) invariant_failed("a large count is missing");
                count = static_cast<float>((big++)->second);
            }
            const Weighted& t = by_term[ch.entry_term[e]];
            indices[out] = t.column;
            values[out] = count * t.idf;  // a column outside idf gives 0, as in weight_row
        }
        l2_normalize_row(values, begin, out);
    }
    ch = FitChunk();
}

// Writes every chunk's rows into `csr`, whose indptr is complete, all chunks
// in parallel. The output is sized without being written, so its pages are
// first touched by the workers that write them; and each chunk gives its
// memory back once its rows are written, so the output grows about as the
// chunks shrink.
void write_rows(std::vector<FitChunk>& chunks, std::span<const std::size_t> entry_base, std::span<const float> idf,
                CsrParts& csr) {
    const std::size_t n_chunks = chunks.size();
    const std::size_t total = entry_base[n_chunks];
    reserve_on_huge_pages(csr.indices, total);
    reserve_on_huge_pages(csr.data, total);
    csr.indices.resize(total);
    csr.data.resize(total);
    std::int32_t* const indices = csr.indices.data();
    float* const values = csr.data.data();
    parallel_items(nullptr, n_chunks, [&](std::size_t k) {
        write_chunk_rows(chunks[k], entry_base[k], entry_base[k + 1] - entry_base[k], indices, values, idf);
    });
}

// Appends the row ends of every chunk, chunk after chunk, to csr.indptr;
// returns where each chunk's entries start in the output, and their total last.
std::vector<std::size_t> append_row_ends(const std::vector<FitChunk>& chunks, CsrParts& csr) {
    std::vector<std::size_t> entry_base(chunks.size() + 1, 0);
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        std::size_t e = entry_base[k];
        for (const std::uint32_t size : chunks[k].row_size) csr.indptr.push_back(static_cast<std::int64_t>(e += size));
        entry_base[k + 1] = e;
    }
    return entry_base;
}

// The fitted model but its vocabulary, which is built later: the builder's
// range and analyzer, and the idf of the columns' document frequencies.
std::unique_ptr<TfidfModel> model_but_vocabulary(const VocabBuilder& b,
                                                 std::span<const std::uint32_t> document_frequencies,
                                                 std::size_t n_docs) {
    auto model = std::make_unique<TfidfModel>();
    model->idf = idf_of(document_frequencies, n_docs);
    model->ngram_min = b.ngram_min;
    model->ngram_max = b.ngram_max;
    model->n_features = model->idf.size();
    model->analyzer = b.analyzer;
    return model;
}

}  // namespace

VocabFit VocabBuilder::fit_csr(const DocBuffer& docs) const { return fit_csr(docs, std::nullopt); }

VocabFit VocabBuilder::fit_csr(const DocBuffer& docs, std::optional<double> chunk_windows) const {
    const std::size_t n_docs = docs.size();
    auto timing = start_timing();
    std::vector<FitChunk> chunks = count_chunks(docs, analyzer, ngram_min, ngram_max, chunk_windows);
    Columns columns = number_columns(chunks);
    print_timing("tfidf tokenize and DF update", timing);

    std::unique_ptr<TfidfModel> model = model_but_vocabulary(*this, columns.document_frequencies, n_docs);
    columns.document_frequencies = {};

    timing = start_timing();
    CsrParts csr = CsrParts::with_capacity(n_docs, 0);
    const std::vector<std::size_t> entry_base = append_row_ends(chunks, csr);
    // The index is built while the rows are written: the two share nothing,
    // and each keeps the workers busy where the other leaves them idle.
    parallel_items(nullptr, 2, [&](std::size_t step) {
        if (step == 0) {
            write_rows(chunks, entry_base, model->idf, csr);
            print_timing("tfidf build CSR output", timing);
        } else {
            model->vocabulary = VocabularyIndex::build(std::move(columns.terms));
        }
    });
    return {std::move(csr), std::move(model)};
}

}  // namespace vesk
