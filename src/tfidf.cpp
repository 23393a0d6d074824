#include "tfidf.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_pipeline.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "util.hpp"

namespace vesk {

std::string_view StringArena::store(std::string_view s) {
    constexpr std::size_t block = std::size_t{1} << 20;
    if (s.size() > capacity_ - used_) {
        const std::size_t size = std::max(block, s.size());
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

void DocCounter::count(std::string_view text, std::uint64_t ngram_min, std::uint64_t ngram_max,
                       const MapHasher& hasher, std::vector<Gram>& out) {
    // clear() keeps the bucket array; drop it after an unusually large document
    // so that small ones do not pay for sweeping it.
    if (index_.bucket_count() > 4096 && index_.size() * 16 < index_.bucket_count())
        index_ = decltype(index_)();
    else
        index_.clear();
    const std::size_t base = out.size();
    for_each_char_ngram(text, ngram_min, ngram_max, boundaries_, [&](std::string_view g) {
        const HashedView key{g.data(), g.size(), hasher(g)};
        auto [it, inserted] = index_.try_emplace(key, static_cast<std::uint32_t>(out.size() - base));
        if (inserted)
            out.push_back({key, 1});
        else
            ++out[base + it->second].count;
    });
}

namespace {

// Documents counted together before they are merged in order.
struct Chunk {
    std::size_t begin = 0, end = 0;
    std::vector<Gram> grams;
    std::vector<std::size_t> row_sizes;
};

constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::size_t kChunkDocs = 1024;

// Multiplies each row's counts by idf and normalises it, rows in parallel.
void weight_rows(CsrParts& csr, const std::vector<float>& idf) {
    const std::size_t n_rows = csr.n_rows();
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_rows, 64), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t d = r.begin(); d != r.end(); ++d) {
            const auto begin = static_cast<std::size_t>(csr.indptr[d]);
            const auto end = static_cast<std::size_t>(csr.indptr[d + 1]);
            for (std::size_t p = begin; p < end; ++p) csr.data[p] *= idf[static_cast<std::size_t>(csr.indices[p])];
            l2_normalize_row(csr.data.data(), begin, end);
        }
    });
}

}  // namespace

VocabFit VocabBuilder::fit_csr(const DocBuffer& docs) const {
    const std::size_t n_docs = docs.size();
    auto model = std::make_unique<TfidfModel>();
    Vocabulary& vocab = model->vocabulary;
    std::vector<std::uint32_t> document_frequencies;
    // Until the rows are weighted, `data` holds each entry's count as float32.
    CsrParts csr = CsrParts::with_capacity(n_docs, 0);

    auto timing = start_timing();
    // Tokenizing and counting run in parallel a chunk of documents at a time;
    // a serial in-order stage numbers new n-grams and updates document
    // frequencies, so columns come in document order.
    tbb::enumerable_thread_specific<DocCounter> counters;
    std::size_t next = 0;
    const auto tokens = static_cast<std::size_t>(4 * tbb::this_task_arena::max_concurrency());
    tbb::parallel_pipeline(
        tokens,
        tbb::make_filter<void, std::shared_ptr<Chunk>>(
            tbb::filter_mode::serial_in_order,
            [&](tbb::flow_control& fc) -> std::shared_ptr<Chunk> {
                if (next >= n_docs) {
                    fc.stop();
                    return nullptr;
                }
                auto chunk = std::make_shared<Chunk>();
                chunk->begin = next;
                std::size_t bytes = 0;
                while (next < n_docs && bytes < kChunkBytes && next - chunk->begin < kChunkDocs)
                    bytes += docs.text(next++).size() + 1;
                chunk->end = next;
                return chunk;
            }) &
            tbb::make_filter<std::shared_ptr<Chunk>, std::shared_ptr<Chunk>>(
                tbb::filter_mode::parallel,
                [&](std::shared_ptr<Chunk> chunk) {
                    DocCounter& counter = counters.local();
                    chunk->row_sizes.reserve(chunk->end - chunk->begin);
                    for (std::size_t d = chunk->begin; d < chunk->end; ++d) {
                        const std::size_t before = chunk->grams.size();
                        counter.count(docs.analyzed(d, analyzer), ngram_min, ngram_max, vocab.hasher(),
                                      chunk->grams);
                        chunk->row_sizes.push_back(chunk->grams.size() - before);
                    }
                    return chunk;
                }) &
            tbb::make_filter<std::shared_ptr<Chunk>, void>(
                tbb::filter_mode::serial_in_order, [&](std::shared_ptr<Chunk> chunk) {
                    const Gram* g = chunk->grams.data();
                    for (const std::size_t row_size : chunk->row_sizes) {
                        for (const Gram* end = g + row_size; g != end; ++g) {
                            if (document_frequencies.size() > std::numeric_limits<std::int32_t>::max())
                                invariant_failed("vocabulary has more columns than int32 can number");
                            const auto next_column = static_cast<std::int32_t>(document_frequencies.size());
                            const auto [column, inserted] = vocab.find_or_insert(g->key, next_column);
                            if (inserted) document_frequencies.push_back(0);
                            ++document_frequencies[static_cast<std::size_t>(column)];
                            csr.indices.push_back(column);
                            csr.data.push_back(static_cast<float>(g->count));
                        }
                        csr.end_row();
                    }
                }));
    print_timing("tfidf tokenize and DF update", timing);

    model->idf.resize(document_frequencies.size());
    for (std::size_t c = 0; c < document_frequencies.size(); ++c)
        model->idf[c] = smoothed_idf(n_docs, document_frequencies[c]);
    document_frequencies = {};

    timing = start_timing();
    weight_rows(csr, model->idf);
    print_timing("tfidf build CSR output", timing);

    model->ngram_min = ngram_min;
    model->ngram_max = ngram_max;
    model->n_features = model->idf.size();
    model->analyzer = analyzer;
    return {std::move(csr), std::move(model)};
}

CsrParts tfidf_transform(const TfidfModel& model, const DocBuffer& docs) {
    CsrParts out = CsrParts::with_capacity(docs.size(), 0);
    DocCounter counter;
    std::vector<Gram> grams;
    const Vocabulary& vocab = model.vocabulary;
    for (std::size_t d = 0; d < docs.size(); ++d) {
        grams.clear();
        counter.count(docs.analyzed(d, model.analyzer), model.ngram_min, model.ngram_max, vocab.hasher(), grams);
        const std::size_t begin = out.data.size();
        for (const Gram& g : grams) {
            const auto column = vocab.find(g.key);
            if (!column) continue;
            const auto c = static_cast<std::uint64_t>(static_cast<std::int64_t>(*column));
            if (c >= model.n_features) continue;
            out.indices.push_back(*column);
            out.data.push_back(c < model.idf.size() ? static_cast<float>(g.count) * model.idf[c] : 0.0f);
        }
        l2_normalize_row(out.data.data(), begin, out.data.size());
        out.end_row();
    }
    return out;
}

}  // namespace vesk
