// An owned CSR matrix under construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk {

struct CsrParts {
    std::vector<std::int64_t> indptr;  // rows + 1 starts, the first 0
    std::vector<std::int32_t> indices;
    std::vector<float> data;

    static CsrParts with_capacity(std::size_t rows, std::size_t entry_capacity);

    // Closes the current row: its entries are those appended since the last call.
    void end_row() { indptr.push_back(static_cast<std::int64_t>(data.size())); }
    std::size_t n_rows() const { return indptr.size() - 1; }
};

// Scales row [begin, end) of `data` to unit L2 norm: the sum of squares in
// entry order, then one float32 reciprocal 1 / sqrt(sum), applied only when the
// sum is positive. Built with -ffp-contract=off so value * value is never fused.
void l2_normalize_row(float* data, std::size_t begin, std::size_t end);

}  // namespace vesk
