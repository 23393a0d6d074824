#include "csr.hpp"

#include <cmath>

namespace vesk {

CsrParts CsrParts::with_capacity(std::size_t rows, std::size_t entry_capacity) {
    CsrParts parts;
    parts.indptr.reserve(rows + 1);
    parts.indptr.push_back(0);
    parts.indices.reserve(entry_capacity);
    parts.data.reserve(entry_capacity);
    return parts;
}

void l2_normalize_row(float* data, std::size_t begin, std::size_t end) {
    float sum = 0.0f;
    for (std::size_t p = begin; p < end; ++p) sum += data[p] * data[p];
    if (sum > 0.0f) {
        const float r = 1.0f / std::sqrt(sum);
        for (std::size_t p = begin; p < end; ++p) data[p] *= r;
    }
}

}  // namespace vesk
