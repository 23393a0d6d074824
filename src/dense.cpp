// CSR to dense conversion.
#include "dense.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "threads.hpp"

namespace vesk {

namespace {

// Output floats per task of the dense conversion, in whole rows: 64 KiB, so
// that a task's rows stay in the core's cache while they are written.
constexpr std::size_t kDenseFloatsPerTask = std::size_t{1} << 14;

[[noreturn]] void column_out_of_bounds(std::uint64_t n_cols, std::int32_t c) {
    invariant_failed("column out of bounds: the number of columns is " + std::to_string(n_cols) +
                     " but the column is " + std::to_string(c));
}

}  // namespace

Result<DenseMatrix> compute_csr_to_dense(std::span<const float> data, std::span<const std::int32_t> indices,
                                         std::span<const std::int64_t> indptr, std::uint64_t n_rows,
                                         std::uint64_t n_cols) {
    // Compared without forming n_rows + 1, which wraps for the largest n_rows.
    if (indptr.size() == 0 || indptr.size() - 1 != n_rows) return value_error("indptr length mismatch");
    const Pool pool = POOL();
    const auto started = start_timing();
    // Above glibc's largest mmap threshold the buffer is always a fresh
    // mapping whose pages the kernel zeroes as they are first written, so
    // calloc is free and the rows' writers take the page faults in parallel.
    // Below it calloc may clear reused memory on this thread alone; then the
    // rows' tasks clear their own rows instead.
    constexpr std::size_t fresh_from = std::size_t{32} << 20;
    const bool clear_rows = n_rows != 0 && n_cols != 0 && n_cols < fresh_from / sizeof(float) &&
                            n_rows < fresh_from / sizeof(float) / n_cols;
    DenseMatrix dense = clear_rows ? DenseMatrix::uninitialized(n_rows, n_cols) : DenseMatrix::zeros(n_rows, n_cols);
    const std::size_t rows_per_task =
        std::max<std::size_t>(1, kDenseFloatsPerTask / std::max<std::uint64_t>(n_cols, 1));
    const std::uint64_t readable = std::min(indices.size(), data.size());
    parallel_blocks(pool, n_rows, rows_per_task, [&](std::size_t begin, std::size_t end) {
        if (clear_rows) std::memset(dense.row(begin), 0, (end - begin) * n_cols * sizeof(float));
        for (std::size_t r = begin; r < end; ++r) {
            // Offsets are read as unsigned: a negative one is 2^63 or more. A
            // row whose end is not above its start is empty, one from a
            // negative offset to a non-negative one among them; a row that
            // ends above its start at a negative offset reaches past the
            // arrays and is reported out of bounds.
            const auto [start, stop] = row_bounds(indptr, r);
            if (start >= stop) continue;
            float* row = dense.row(r);
            const std::uint64_t safe_stop = std::min(stop, readable);
            for (std::uint64_t p = start; p < safe_stop; ++p) {
                const std::int32_t c = indices[p];
                if (widen(c) >= n_cols) column_out_of_bounds(n_cols, c);
                row[c] = data[p];
            }
            if (stop > readable) {
                const std::uint64_t p = std::max(start, readable);
                if (p >= indices.size()) index_out_of_bounds(indices.size(), p);
                index_out_of_bounds(data.size(), p);
            }
        }
    });
    print_timing("CSR to dense copy", started);
    return dense;
}

}  // namespace vesk
