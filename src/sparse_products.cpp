// Sparse-times-dense product kernels shared by both reducers.
#include "sparse_products.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <utility>

namespace vesk {

namespace {

constexpr const char* kMatrixIndexText = "matrix index out of bounds";

// What went wrong in one output row: a position outside a flat sequence, or
// an element outside the dense operand.
struct RowFailure {
    bool matrix = false;
    std::uint64_t len = 0;
    std::uint64_t index = 0;
};

// Keeps the failure of the lowest-numbered failing row; raised once, by the
// calling thread, after the loop.
class LowestFailure {
public:
    void record(std::uint64_t row, const RowFailure& f) {
        std::lock_guard<std::mutex> lock(mu_);
        if (row < row_) {
            row_ = row;
            failure_ = f;
        }
    }
    void raise_if_any() const {
        if (row_ == std::numeric_limits<std::uint64_t>::max()) return;
        if (failure_.matrix) invariant_failed(kMatrixIndexText);
        index_out_of_bounds(failure_.len, failure_.index);
    }

private:
    std::mutex mu_;
    std::uint64_t row_ = std::numeric_limits<std::uint64_t>::max();
    RowFailure failure_;
};

inline RowFailure oob(std::uint64_t len, std::uint64_t index) { return {false, len, index}; }

// How many of the n rows (or columns) that `starts` delimits have both ends.
// Those from len(starts) - 1 on lack their end; the first of them is recorded
// as failing without being run, so it is reported only if no earlier one fails.
template <class Start>
std::uint64_t ranges_with_ends(std::span<const Start> starts, std::uint64_t n, LowestFailure& failure) {
    const std::uint64_t runnable = starts.empty() ? 0 : std::min<std::uint64_t>(n, starts.size() - 1);
    if (runnable < n) failure.record(runnable, oob(starts.size(), starts.size()));
    return runnable;
}

// The first failing test of a CSR row in the documented order (output column
// outer, entries inner); only run for a row known to fail.
RowFailure csr_row_failure(std::span<const float> data, std::span<const std::int32_t> indices, std::span<const float> d,
                           std::uint64_t l, std::uint64_t start, std::uint64_t end) {
    for (std::uint64_t j = 0; j < l; ++j) {
        for (std::uint64_t p = start; p < end; ++p) {
            if (p >= indices.size()) return oob(indices.size(), p);
            if (p >= data.size()) return oob(data.size(), p);
            const std::uint64_t pos = widen(indices[p]) * l + j;
            if (pos >= d.size()) return oob(d.size(), pos);
        }
    }
    return {};  // unreachable for a failing row
}

// Set by set_plain_kernels: the portable kernels even where wide vectors exist.
std::atomic<bool> plain_only{false};

}  // namespace

bool wide_vectors() {
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    return avx512 && !plain_only.load(std::memory_order_relaxed);
}

void set_plain_kernels(bool plain) { plain_only.store(plain, std::memory_order_relaxed); }

namespace {

// ---- row kernels ---------------------------------------------------------------
//
// Each output row is accumulated over its entries, output columns inner: every
// element still sums the same rounded products in storage order, from +0.0.
// The wide variant keeps a tile of up to 128 output columns in vector registers
// while it walks the entries, and prefetches the dense rows a few entries
// ahead; multiplications and additions stay separate instructions, so both
// variants give the same bits.

// Where an entry's dense row lies: its row pointer, or that it is skipped, or
// that the row fails.
enum class Entry { use, skip, fail };

template <class Source>
[[gnu::always_inline]] inline bool plain_row(const Source& src, std::size_t n, std::size_t l, float* __restrict y) {
    for (std::size_t e = 0; e < n; ++e) {
        float v = 0.0f;
        const float* row = nullptr;
        const Entry what = src(e, v, row);
        if (what == Entry::fail) return false;
        if (what == Entry::skip) continue;
        for (std::size_t j = 0; j < l; ++j) y[j] += v * row[j];
    }
    return true;
}

// Entries ahead whose dense rows are prefetched: enough to cover a trip to
// memory at a few nanoseconds per entry.
constexpr std::size_t kPrefetchAhead = 8;

// Output columns per register tile: 8 vectors of accumulators, a quarter of
// the 32 vector registers, which leaves room for the loaded rows and the
// broadcast value; l = k + 10 of the usual fits is one tile.
constexpr std::size_t kTileColumns = 128;
// A prefetch brings one cache line.
constexpr std::size_t kCacheLine = 64;

// Accumulators for NV vectors of a tile; the last one is masked to the
// tile's width.
template <std::size_t NV>
struct TileAcc {
    __m512 v[NV];
    __mmask16 last;

    [[gnu::always_inline]] VESK_AVX512 inline void zero() {
        for (std::size_t u = 0; u < NV; ++u) v[u] = _mm512_setzero_ps();
    }
    [[gnu::always_inline]] VESK_AVX512 inline void load(const float* from) {
        for (std::size_t u = 0; u + 1 < NV; ++u) v[u] = _mm512_loadu_ps(from + kLanes * u);
        v[NV - 1] = _mm512_maskz_loadu_ps(last, from + kLanes * (NV - 1));
    }
    // acc += value * row, the product rounded before the add (two
    // instructions, never fused): the bits of the plain loop.
    [[gnu::always_inline]] VESK_AVX512 inline void add_scaled(float value, const float* row) {
        const __m512 vv = _mm512_set1_ps(value);
        for (std::size_t u = 0; u + 1 < NV; ++u)
            v[u] = _mm512_add_ps(v[u], _mm512_mul_ps(vv, _mm512_loadu_ps(row + kLanes * u)));
        v[NV - 1] = _mm512_add_ps(v[NV - 1], _mm512_mul_ps(vv, _mm512_maskz_loadu_ps(last, row + kLanes * (NV - 1))));
    }
    [[gnu::always_inline]] VESK_AVX512 inline void store(float* to) const {
        for (std::size_t u = 0; u + 1 < NV; ++u) _mm512_storeu_ps(to + kLanes * u, v[u]);
        _mm512_mask_storeu_ps(to + kLanes * (NV - 1), last, v[NV - 1]);
    }
    // The NV + 1 lines that a tile of a row may touch (rows need not start
    // on a line), every other one: the processor's adjacent-line prefetch
    // brings the rest, and half the prefetch instructions measured faster.
    [[gnu::always_inline]] VESK_AVX512 static inline void prefetch(const float* row) {
        for (std::size_t u = 0; u <= NV; u += 2)
            _mm_prefetch(reinterpret_cast<const char*>(row) + kCacheLine * u, _MM_HINT_T0);
    }
};

// tile.run<NV>(j0, width) for the tile's vector count NV = vectors (1 to
// the size of the sequence), chosen at run time among the instances.
template <class Tile, std::size_t... I>
[[gnu::always_inline]] VESK_AVX512 inline bool run_tile(const Tile& tile, std::size_t vectors, std::size_t j0,
                                                        std::size_t width, std::index_sequence<I...> /*counts*/) {
    bool ok = true;
    static_cast<void>(((vectors == I + 1 && (ok = tile.template run<I + 1>(j0, width), true)) || ...));
    return ok;
}

// Runs tile.run<NV>(j0, width) over the tiles of kTileColumns output columns
// that cover l, NV being the vectors a tile needs; stops at a failing tile.
template <class Tile>
[[gnu::always_inline]] VESK_AVX512 inline bool for_each_tile(std::size_t l, const Tile& tile) {
    for (std::size_t j0 = 0; j0 < l; j0 += kTileColumns) {
        const std::size_t width = std::min(kTileColumns, l - j0);
        const std::size_t vectors = (width + kLanes - 1) / kLanes;
        if (!run_tile(tile, vectors, j0, width, std::make_index_sequence<kTileColumns / kLanes>{})) return false;
    }
    return true;
}

// One output row y of a CSR-style product: the tile's columns are summed in
// registers over all n entries, the dense rows prefetched a few entries ahead.
template <class Source>
struct RowTile {
    const Source& src;
    std::size_t n;
    float* y;

    template <std::size_t NV>
    [[gnu::always_inline]] VESK_AVX512 inline bool run(std::size_t j0, std::size_t width) const {
        TileAcc<NV> acc;
        acc.last = lane_mask(width - kLanes * (NV - 1));
        acc.zero();
        for (std::size_t e = 0; e < n; ++e) {
            if (e + kPrefetchAhead < n) {
                float ahead_value = 0.0f;
                const float* ahead_row = nullptr;
                if (src(e + kPrefetchAhead, ahead_value, ahead_row) == Entry::use)
                    TileAcc<NV>::prefetch(ahead_row + j0);
            }
            float v = 0.0f;
            const float* row = nullptr;
            const Entry what = src(e, v, row);
            if (what == Entry::fail) return false;
            if (what == Entry::skip) continue;
            acc.add_scaled(v, row + j0);
        }
        acc.store(y + j0);
        return true;
    }
};

template <class Source>
VESK_AVX512 bool wide_row(const Source& src, std::size_t n, std::size_t l, float* y) {
    return for_each_tile(l, RowTile<Source>{src, n, y});
}

// y (zero-filled, l values) += the rows that `src` yields for entries 0 .. n - 1,
// each times its value; false when an entry fails (y is then unspecified).
template <class Source>
bool accumulate_row(const Source& src, std::size_t n, std::size_t l, float* __restrict y) {
    if (l == 0) return true;
    if (wide_vectors()) return wide_row(src, n, l, y);
    return plain_row(src, n, l, y);
}

// One row panel of the transposed form: column c's entries are
// offset[c] .. offset[c + 1] - 1 of `entries`, whose rows count from
// first_row.
template <class Row>
struct PanelView {
    const std::uint32_t* offset;
    const PanelEntry<Row>* entries;
    std::size_t first_row;
};

// B rows c0 .. c1 - 1, the tile's output columns, += the entries of those
// columns in one row panel (columns in order, rows ascending within a
// column): each row of B is loaded once, accumulated in registers over its
// segment, and stored once. The rows of Q are prefetched across segment
// ends: over half the segments are shorter than the prefetch distance.
template <class Row>
struct PanelTile {
    const PanelView<Row>& pv;
    std::uint64_t c0, c1;
    const DenseMatrix& q;
    DenseMatrix& b;

    template <std::size_t NV>
    [[gnu::always_inline]] VESK_AVX512 inline bool run(std::size_t j0, std::size_t width) const {
        TileAcc<NV> acc;
        acc.last = lane_mask(width - kLanes * (NV - 1));
        const std::uint32_t block_end = pv.offset[c1];
        for (std::uint64_t c = c0; c < c1; ++c) {
            const std::uint32_t s = pv.offset[c], e = pv.offset[c + 1];
            if (s == e) continue;
            float* out = b.row(c) + j0;
            acc.load(out);
            for (std::uint32_t p = s; p < e; ++p) {
                if (p + kPrefetchAhead < block_end)
                    TileAcc<NV>::prefetch(q.row(pv.first_row + pv.entries[p + kPrefetchAhead].row) + j0);
                acc.add_scaled(pv.entries[p].val, q.row(pv.first_row + pv.entries[p].row) + j0);
            }
            acc.store(out);
        }
        return true;
    }
};

template <class Row>
VESK_AVX512 void wide_panel(const PanelView<Row>& pv, std::uint64_t c0, std::uint64_t c1, const DenseMatrix& q,
                            DenseMatrix& b, std::size_t l) {
    for_each_tile(l, PanelTile<Row>{pv, c0, c1, q, b});
}

// The CSR entries start .. end - 1 against a row-major dense operand with l
// columns; an entry fails when it lies past the stored entries or its row
// leaves the operand.
struct CsrEntries {
    const float* data;
    const std::int32_t* indices;
    std::uint64_t start, n_entries;
    const float* d;
    std::uint64_t d_len, l;
    [[gnu::always_inline]] Entry operator()(std::size_t e, float& v, const float*& row) const {
        const std::uint64_t p = start + e;
        if (p >= n_entries) return Entry::fail;
        const std::uint64_t base = widen(indices[p]) * l;
        if (base >= d_len || d_len - base < l) return Entry::fail;
        v = data[p];
        row = d + base;
        return Entry::use;
    }
};

// The fast path's entries of a CSR row that lies inside the stored entries:
// one test per entry, of its column. An entry whose dense row lies outside D
// fails, and the row is then run again on the checked path, which reports it.
struct InsideCsrEntries {
    const float* data;
    const std::int32_t* indices;
    std::uint64_t start;
    const float* d;
    std::uint64_t l, d_rows;
    [[gnu::always_inline]] Entry operator()(std::size_t e, float& v, const float*& row) const {
        const std::uint64_t p = start + e;
        const std::uint64_t c = widen(indices[p]);
        if (c >= d_rows) return Entry::fail;
        v = data[p];
        row = d + c * l;
        return Entry::use;
    }
};

DenseMatrix csr_product(std::span<const float> data, std::span<const std::int32_t> indices,
                        std::span<const std::int64_t> indptr, std::uint64_t n_rows, std::span<const float> d,
                        std::uint64_t l, Pool pool) {
    DenseMatrix y = DenseMatrix::zeros(n_rows, l);
    if (n_rows == 0) return y;
    LowestFailure failure;
    const std::uint64_t runnable = ranges_with_ends(indptr, n_rows, failure);
    const bool wide = wide_vectors();
    parallel_items(pool, runnable, [&](std::size_t r) {
        if (l == 0) return;
        const auto [start, end] = row_bounds(indptr, r);
        if (start >= end) return;
        const std::uint64_t n_entries = std::min(indices.size(), data.size());
        if (wide && end <= n_entries &&
            wide_row(InsideCsrEntries{data.data(), indices.data(), start, d.data(), l, d.size() / l}, end - start, l,
                     y.row(r)))
            return;
        const CsrEntries src{data.data(), indices.data(), start, n_entries, d.data(), d.size(), l};
        if (!accumulate_row(src, end - start, l, y.row(r))) {
            failure.record(r, csr_row_failure(data, indices, d, l, start, end));
        }
    });
    failure.raise_if_any();
    return y;
}

}  // namespace

DenseMatrix csr_matmul_omega(std::span<const float> data, std::span<const std::int32_t> indices,
                             std::span<const std::int64_t> indptr, std::uint64_t n_rows, std::span<const float> d,
                             std::uint64_t l, Pool pool) {
    return csr_product(data, indices, indptr, n_rows, d, l, pool);
}

DenseMatrix csr_matmul_dense_colmajor(std::span<const float> data, std::span<const std::int32_t> indices,
                                      std::span<const std::int64_t> indptr, std::uint64_t n_rows,
                                      std::uint64_t /*n_cols*/, std::span<const float> d, std::uint64_t l, Pool pool) {
    return csr_product(data, indices, indptr, n_rows, d, l, pool);
}

DenseMatrix csc_transpose_matmul_dense(std::span<const float> csc_vals, std::span<const std::int32_t> csc_rows,
                                       std::span<const std::uint64_t> colptr, std::uint64_t n_cols,
                                       const DenseMatrix& q, std::uint64_t l, Pool pool) {
    DenseMatrix b = DenseMatrix::zeros(n_cols, l);
    if (n_cols == 0) return b;
    LowestFailure failure;
    const std::uint64_t runnable = ranges_with_ends(colptr, n_cols, failure);
    const bool q_wide_enough = l <= q.cols();
    // Output row c of B: column c of X times Q.
    auto column = [&](std::uint64_t c) {
        const std::uint64_t start = colptr[c];
        const std::uint64_t end = colptr[c + 1];
        float* __restrict out = b.row(c);
        for (std::uint64_t p = start; p < end; ++p) {
            if (p >= csc_rows.size()) return failure.record(c, oob(csc_rows.size(), p));
            if (p >= csc_vals.size()) return failure.record(c, oob(csc_vals.size(), p));
            if (l == 0) continue;
            const std::uint64_t r = widen(csc_rows[p]);
            if (r >= q.rows() || !q_wide_enough) return failure.record(c, RowFailure{true, 0, 0});
            const float v = csc_vals[p];
            const float* __restrict qr = q.row(r);
            for (std::uint64_t j = 0; j < l; ++j) out[j] += v * qr[j];
        }
    };
    parallel_items(pool, runnable, column);
    failure.raise_if_any();
    return b;
}

// ---- transform products -----------------------------------------------------------

namespace {

// The CSR entries of one row against components_t: entries whose column is
// outside [0, n_cols) are skipped.
struct ComponentEntries {
    const float* data;
    const std::int32_t* indices;
    std::uint64_t start, n_entries, n_cols;
    const DenseMatrix* components;
    [[gnu::always_inline]] Entry operator()(std::size_t e, float& v, const float*& row) const {
        const std::uint64_t p = start + e;
        if (p >= n_entries) return Entry::fail;
        const std::uint64_t c = widen(indices[p]);
        if (c >= n_cols) return Entry::skip;
        v = data[p];
        row = components->row(c);
        return Entry::use;
    }
};

// Row r of a dense matrix as entries: value y[r][j] on row j of m.
struct DenseEntries {
    const float* y;
    const DenseMatrix* m;
    [[gnu::always_inline]] Entry operator()(std::size_t e, float& v, const float*& row) const {
        v = y[e];
        row = m->row(e);
        return Entry::use;
    }
};

}  // namespace

DenseMatrix csr_times_components(std::span<const float> data, std::span<const std::int32_t> indices,
                                 std::span<const std::int64_t> indptr, std::uint64_t n_rows, std::uint64_t n_cols,
                                 const DenseMatrix& components_t, Pool pool) {
    const std::size_t k = components_t.cols();
    DenseMatrix out = DenseMatrix::zeros(n_rows, k);
    const std::uint64_t n_entries = std::min(data.size(), indices.size());
    const std::uint64_t usable_cols = std::min<std::uint64_t>(n_cols, components_t.rows());
    if (n_entries == 0 || n_rows == 0 || indptr.size() < n_rows + 1) return out;
    LowestFailure failure;
    parallel_items(pool, n_rows, [&](std::size_t r) {
        const auto [start, end] = row_bounds(indptr, r);
        if (start >= end) return;
        const ComponentEntries src{data.data(), indices.data(), start, n_entries, usable_cols, &components_t};
        if (!accumulate_row(src, end - start, k, out.row(r))) {
            // The first entry past the stored ones.
            failure.record(r, oob(n_entries, std::max(start, n_entries)));
        }
    });
    failure.raise_if_any();
    return out;
}

DenseMatrix dense_rows_times(const DenseMatrix& y, const DenseMatrix& m, Pool pool) {
    if (y.cols() != m.rows())
        invariant_failed("product of shapes " + std::to_string(y.rows()) + " x " + std::to_string(y.cols()) + " and " +
                         std::to_string(m.rows()) + " x " + std::to_string(m.cols()));
    DenseMatrix out = DenseMatrix::zeros(y.rows(), m.cols());
    parallel_items(pool, y.rows(), [&](std::size_t r) {
        const DenseEntries src{y.row(r), &m};
        accumulate_row(src, y.cols(), m.cols(), out.row(r));
    });
    return out;
}

// ---- products with the transposed form ------------------------------------------

namespace {

template <class Row>
void panel_products(const Transposed& t, const PanelEntry<Row>* entries, const DenseMatrix& q, DenseMatrix& b,
                    std::uint64_t l, Pool pool) {
    const std::size_t panels = t.panel_row.size() - 1, stride = t.n_cols + 1;
    const bool wide = wide_vectors();
    // Each task owns a block of B's rows and walks the panels in row order,
    // so every element sums its column's entries in ascending row order. The
    // form was built from checked columns and rows: no entry leaves B or Q.
    parallel_items(pool, t.col_bound.size() - 1, [&](std::size_t k) {
        const std::uint64_t c0 = t.col_bound[k], c1 = t.col_bound[k + 1];
        for (std::size_t panel = 0; panel < panels; ++panel) {
            const PanelView<Row> pv{t.offset.data() + panel * stride, entries + t.panel_entry[panel],
                                    t.panel_row[panel]};
            if (wide) {
                wide_panel(pv, c0, c1, q, b, l);
                continue;
            }
            for (std::uint64_t c = c0; c < c1; ++c) {
                float* __restrict out = b.row(c);
                for (std::uint32_t p = pv.offset[c]; p < pv.offset[c + 1]; ++p) {
                    const float v = pv.entries[p].val;
                    const float* __restrict qr = q.row(pv.first_row + pv.entries[p].row);
                    for (std::uint64_t j = 0; j < l; ++j) out[j] += v * qr[j];
                }
            }
        }
    });
}

}  // namespace

DenseMatrix transpose_times(const Transposed& t, const DenseMatrix& q, std::uint64_t l, Pool pool) {
    const std::uint64_t n_cols = t.n_cols;
    if (!t.paneled)
        return csc_transpose_matmul_dense({t.vals.data(), t.vals.size()}, {t.rows.data(), t.rows.size()}, t.colptr,
                                          n_cols, q, l, pool);
    if (l > q.cols() || q.rows() < t.n_rows) invariant_failed(kMatrixIndexText);
    DenseMatrix b = DenseMatrix::zeros(n_cols, l);
    if (l == 0) return b;
    if (t.short_rows)
        panel_products(t, t.short_entries.data(), q, b, l, pool);
    else
        panel_products(t, t.long_entries.data(), q, b, l, pool);
    return b;
}

}  // namespace vesk
