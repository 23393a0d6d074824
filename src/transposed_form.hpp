// The transposed form of a CSR matrix that every product with X^T reads.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "csr.hpp"
#include "threads.hpp"
#include "util.hpp"

namespace vesk {

// One entry of a row panel: its row, counted from the panel's first row, and
// its value side by side (packed), so that placing it touches one cache line.
// The row takes 16 bits where no panel spans more rows than that holds: 6
// bytes an entry instead of 8.
template <class Row>
struct __attribute__((packed)) PanelEntry {
    Row row;
    float val;
};
using ShortPanelEntry = PanelEntry<std::uint16_t>;
using LongPanelEntry = PanelEntry<std::uint32_t>;

// X^T in one of two layouts, built once for every product with X^T.
// Well-formed CSR (every entry in exactly one row, rows in order) becomes row
// panels, each sorted by column: a product walks the panels in order for a
// block of columns, keeping a panel's rows of Q in cache and each output row
// in registers over its segment. Anything else becomes the plain CSC form.
// Both sum every element of X^T Q over the entries of its column in ascending
// row order, so they give the same bits.
struct Transposed {
    std::uint64_t n_rows = 0, n_cols = 0;
    // CSC form: column c owns entries colptr[c] .. colptr[c + 1] - 1 of
    // rows / vals.
    Buffer<std::int32_t> rows;
    Buffer<float> vals;
    std::vector<std::uint64_t> colptr;
    // Row panels: panel k holds rows panel_row[k] .. panel_row[k + 1] - 1,
    // whose entries start at panel_entry[k]; column c's entries in it are
    // offset[k * (n_cols + 1) + c] .. offset[k * (n_cols + 1) + c + 1] - 1
    // from there in the entries. col_bound cuts the columns into blocks for the
    // products.
    bool paneled = false;
    // short_entries where short_rows holds, else long_entries.
    bool short_rows = false;
    Buffer<ShortPanelEntry> short_entries;
    Buffer<LongPanelEntry> long_entries;
    std::vector<std::uint64_t> panel_row, panel_entry, col_bound;
    Buffer<std::uint32_t> offset;
};

// Builds the transposed form of a CSR matrix whose indptr has n_rows + 1
// starts ending at nnz and whose columns were checked to lie in [0, n_cols).
// Row ranges that run past the stored entries or cover entries more often
// than their columns hold give a ValueError. Arrays that change during the
// call fail as an internal invariant, never with a write out of bounds.
Result<Transposed> build_transposed(std::span<const float> data, std::span<const std::int32_t> indices,
                                    std::span<const std::int64_t> indptr, std::uint64_t n_rows, std::uint64_t n_cols,
                                    Pool pool);

}  // namespace vesk
