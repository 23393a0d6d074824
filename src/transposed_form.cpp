// The transposed form: X^T as row panels sorted by column, or as plain CSC.
#include "transposed_form.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace vesk {

namespace {

// Row panels: about this many entries per (panel, column) pair on average, so
// that a column's segment in a panel amortises the load and store of its B
// row, while a panel's rows of Q stay in cache for all the columns.
constexpr std::uint64_t kEntriesPerSegment = 16;
// At most this many panels: a panel's slice of Q (n_rows / panels rows of l
// floats) is what stays in cache, and for the matrices measured here 512
// panels already bring it within the second-level cache, while every panel
// adds a pass of each column block over its offsets.
constexpr std::size_t kMaxPanels = 512;
// The per-panel column offsets are panels x (n_cols + 1) values; keep them small.
constexpr std::size_t kMaxOffsets = std::size_t{1} << 26;
// Panels of at most this many rows store their rows in 16 bits.
constexpr std::uint64_t kShortRows = std::uint64_t{1} << 16;
// Column blocks of the product per worker: enough to balance uneven blocks;
// each block reads every panel of Q once, so not more.
constexpr std::size_t kBlocksPerWorker = 4;
// Columns per task when the panels' counts are summed into column totals:
// 16 KiB of offsets per panel, enough to amortise a task, while ~10^4
// columns and more still give every worker several tasks.
constexpr std::uint64_t kColumnsPerTask = 4096;

// Whether every entry lies in exactly one row, rows in order: indptr starts at
// 0 and never decreases (the caller has checked that it ends at nnz).
bool well_formed_rows(std::span<const std::int64_t> indptr, std::uint64_t n_rows) {
    if (indptr[0] != 0) return false;
    for (std::uint64_t r = 0; r < n_rows; ++r)
        if (indptr[r] > indptr[r + 1]) return false;
    return true;
}

[[noreturn]] void entries_changed() {
    invariant_failed("the CSR arrays changed while the transposed form was built from them");
}

// The panels' first rows and first entries, balanced by entries.
void cut_panels(Transposed& t, std::span<const std::int64_t> indptr, std::size_t nnz, std::size_t workers) {
    const std::uint64_t n_rows = t.n_rows, n_cols = t.n_cols;
    auto panels = static_cast<std::size_t>(nnz / (kEntriesPerSegment * n_cols));
    panels = std::clamp<std::size_t>(panels, 2 * workers, kMaxPanels);
    panels = std::min<std::size_t>(panels, kMaxOffsets / (n_cols + 1));
    panels = std::clamp<std::size_t>(panels, 1, n_rows);
    t.panel_row.assign(panels + 1, n_rows);
    t.panel_entry.assign(panels + 1, nnz);
    t.panel_row[0] = 0;
    t.panel_entry[0] = 0;
    for (std::size_t k = 1; k < panels; ++k) {
        const auto target = static_cast<std::int64_t>(nnz / panels * k);
        const auto it = std::lower_bound(indptr.begin(), indptr.begin() + static_cast<std::ptrdiff_t>(n_rows), target);
        t.panel_row[k] = std::max<std::uint64_t>(t.panel_row[k - 1], static_cast<std::uint64_t>(it - indptr.begin()));
        t.panel_entry[k] = static_cast<std::uint64_t>(indptr[t.panel_row[k]]);
    }
    // The row starts were checked before they were read here: every pass
    // below stays within a panel's entries, so those must still be in order.
    for (std::size_t k = 1; k <= panels; ++k)
        if (t.panel_entry[k] < t.panel_entry[k - 1] || t.panel_entry[k] > nnz) entries_changed();
}

// Whether every panel spans few enough rows for 16-bit row numbers.
bool panels_hold_short_rows(const Transposed& t) {
    for (std::size_t k = 0; k + 1 < t.panel_row.size(); ++k)
        if (t.panel_row[k + 1] - t.panel_row[k] > kShortRows) return false;
    return true;
}

// Each panel's column counts, then their exclusive prefix sums: the offsets.
void count_panel_columns(Transposed& t, std::span<const std::int32_t> indices, Pool pool) {
    const std::uint64_t n_cols = t.n_cols;
    const std::size_t panels = t.panel_row.size() - 1, stride = n_cols + 1;
    // Zeroed by the system page by page as each panel's task first counts
    // into it, not by a serial fill of the whole array first.
    t.offset = Buffer<std::uint32_t>::zeroed(panels * stride);
    parallel_items(pool, panels, [&](std::size_t k) {
        std::uint32_t* cnt = t.offset.data() + k * stride + 1;
        for (std::uint64_t p = t.panel_entry[k]; p < t.panel_entry[k + 1]; ++p) {
            const std::uint64_t c = widen(indices[p]);
            if (c >= n_cols) entries_changed();
            ++cnt[c];
        }
        std::uint32_t* off = cnt - 1;
        for (std::uint64_t c = 0; c < n_cols; ++c) off[c + 1] += off[c];
    });
}

// Entries ahead whose column cursor, and then whose slot, the scatter
// prefetches: a wide panel's slots and cursors are far beyond the caches, so
// nearly every entry misses twice; 16 entries cover a trip to memory.
constexpr std::uint64_t kSlotAhead = 16, kCursorAhead = 2 * kSlotAhead;

// Every entry to its column's next slot in its panel, rows ascending. Every
// slot is written: each write is checked against the panel, and each panel's
// cursors must end exactly where the next column begins, which also catches a
// column that overran into the next one; so nothing needs zero-filling.
template <class Row>
void scatter_panels(Transposed& t, PanelEntry<Row>* entries, std::span<const float> data,
                    std::span<const std::int32_t> indices, std::span<const std::int64_t> indptr, Pool pool) {
    const std::uint64_t n_cols = t.n_cols;
    const std::size_t panels = t.panel_row.size() - 1, stride = n_cols + 1;
    parallel_items(pool, panels, [&](std::size_t k) {
        const std::uint32_t* off = t.offset.data() + k * stride;
        std::vector<std::uint32_t> cursor(off, off + n_cols);
        const std::uint64_t r0 = t.panel_row[k], r1 = t.panel_row[k + 1];
        const std::uint64_t e0 = t.panel_entry[k], e1 = t.panel_entry[k + 1];
        const std::uint64_t n_panel = e1 - e0;
        PanelEntry<Row>* out = entries + e0;
        for (std::uint64_t r = r0; r < r1; ++r) {
            // Clamped to the panel's entries: reads stay inside the arrays
            // even if indptr changes meanwhile.
            const RowBounds row = row_bounds(indptr, r);
            const std::uint64_t start = std::clamp(row.start, e0, e1);
            const std::uint64_t end = std::clamp(row.end, start, e1);
            for (std::uint64_t p = start; p < end; ++p) {
                // Slots land all over the panel: ask for the cursor and then
                // for the slot of an entry further on, so that the misses
                // overlap instead of stalling each store.
                if (p + kCursorAhead < e1) {
                    const std::uint64_t ahead = widen(indices[p + kCursorAhead]);
                    if (ahead < n_cols) __builtin_prefetch(cursor.data() + ahead, 1);
                }
                if (p + kSlotAhead < e1) {
                    const std::uint64_t ahead = widen(indices[p + kSlotAhead]);
                    if (ahead < n_cols && cursor[ahead] < n_panel) __builtin_prefetch(out + cursor[ahead], 1);
                }
                const std::uint64_t c = widen(indices[p]);
                if (c >= n_cols) entries_changed();
                std::uint32_t& w = cursor[c];
                if (w >= n_panel) entries_changed();
                out[w] = PanelEntry<Row>{static_cast<Row>(r - r0), data[p]};
                ++w;
            }
        }
        for (std::uint64_t c = 0; c < n_cols; ++c)
            if (cursor[c] != off[c + 1]) entries_changed();
    });
}

// Column blocks for the products, balanced by entries.
void cut_column_blocks(Transposed& t, std::size_t nnz, std::size_t workers, Pool pool) {
    const std::uint64_t n_cols = t.n_cols;
    const std::size_t panels = t.panel_row.size() - 1, stride = n_cols + 1;
    std::vector<std::uint64_t> col_total(n_cols, 0);
    parallel_blocks(pool, n_cols, kColumnsPerTask, [&](std::size_t c0, std::size_t c1) {
        for (std::size_t k = 0; k < panels; ++k) {
            const std::uint32_t* off = t.offset.data() + k * stride;
            for (std::uint64_t c = c0; c < c1; ++c) col_total[c] += off[c + 1] - off[c];
        }
    });
    const std::size_t blocks = std::clamp<std::size_t>(kBlocksPerWorker * workers, 1, n_cols);
    t.col_bound.assign(blocks + 1, n_cols);
    t.col_bound[0] = 0;
    std::uint64_t seen = 0;
    for (std::uint64_t c = 0, b = 1; c < n_cols && b < blocks; ++c) {
        seen += col_total[c];
        while (b < blocks && seen >= nnz / blocks * b) t.col_bound[b++] = c + 1;
    }
}

// The plain CSC form by a counting sort by column over the row ranges. Ranges
// that run past the stored entries, or cover entries more often than their
// columns hold, are refused rather than read or written out of bounds.
Status build_csc(Transposed& t, std::span<const float> data, std::span<const std::int32_t> indices,
                 std::span<const std::int64_t> indptr) {
    const std::uint64_t n_rows = t.n_rows, n_cols = t.n_cols;
    const std::size_t nnz = data.size();
    t.colptr.assign(n_cols + 1, 0);
    for (std::int32_t c : indices) {
        if (widen(c) >= n_cols) entries_changed();
        ++t.colptr[static_cast<std::size_t>(c) + 1];
    }
    for (std::uint64_t c = 0; c < n_cols; ++c) t.colptr[c + 1] += t.colptr[c];
    t.rows = Buffer<std::int32_t>::zeroed(nnz);
    t.vals = Buffer<float>::zeroed(nnz);
    std::vector<std::uint64_t> next(t.colptr.begin(), t.colptr.end() - 1);
    for (std::uint64_t r = 0; r < n_rows; ++r) {
        const auto [start, end] = row_bounds(indptr, r);
        if (start >= end) continue;
        if (end > nnz)
            return value_error("Invalid CSR: row " + std::to_string(r) + " ends at " + std::to_string(end) +
                               " but data.len() = " + std::to_string(nnz));
        for (std::uint64_t p = start; p < end; ++p) {
            const std::uint64_t c = widen(indices[p]);
            if (c >= n_cols) entries_changed();
            std::uint64_t& w = next[c];
            if (w == t.colptr[c + 1])
                return value_error("Invalid CSR: rows cover more entries of column " + std::to_string(c) +
                                   " than are stored");
            t.rows[w] = static_cast<std::int32_t>(r);
            t.vals[w] = data[p];
            ++w;
        }
    }
    return success();
}

}  // namespace

Result<Transposed> build_transposed(std::span<const float> data, std::span<const std::int32_t> indices,
                                    std::span<const std::int64_t> indptr, std::uint64_t n_rows, std::uint64_t n_cols,
                                    Pool pool) {
    const std::size_t nnz = data.size();
    Transposed t;
    t.n_rows = n_rows;
    t.n_cols = n_cols;
    // The counting sorts read each column number again after the caller's
    // check: the arrays may change meanwhile, so every column and every write
    // position is checked where it is used.
    if (!well_formed_rows(indptr, n_rows) || nnz >= (std::uint64_t{1} << 32) || n_cols == 0) {
        if (Status built = build_csc(t, data, indices, indptr); !built) return built.error();
        return t;
    }
    t.paneled = true;
    const std::size_t workers = worker_count(pool);
    cut_panels(t, indptr, nnz, workers);
    count_panel_columns(t, indices, pool);
    t.short_rows = panels_hold_short_rows(t);
    // Small pages for the entries, the fit's one large array made afresh: a
    // virtual machine whose host takes freed memory back backs huge pages
    // anew at their first touch, at well under 1 GB/s, where small ones come
    // first from free memory the machine kept. Measured: a fit's first build
    // 0.3-0.5 s instead of 1.1-2.0 s; builds right after another one's
    // 0.1-0.15 s slower.
    if (t.short_rows) {
        t.short_entries = Buffer<ShortPanelEntry>::uninit(nnz, Pages::small);
        scatter_panels(t, t.short_entries.data(), data, indices, indptr, pool);
    } else {
        t.long_entries = Buffer<LongPanelEntry>::uninit(nnz, Pages::small);
        scatter_panels(t, t.long_entries.data(), data, indices, indptr, pool);
    }
    cut_column_blocks(t, nnz, workers, pool);
    return t;
}

}  // namespace vesk
