#include "csr.hpp"

#include <cmath>
#include <limits>
#include <new>

#include "util.hpp"

namespace vesk {

CsrParts CsrParts::with_capacity(std::size_t rows, std::size_t entry_capacity) {
    CsrParts parts;
    parts.indptr.reserve(rows + 1);
    parts.indptr.push_back(0);
    parts.indices.reserve(entry_capacity);
    parts.data.reserve(entry_capacity);
    return parts;
}

DenseMatrix DenseMatrix::zeros(std::size_t rows, std::size_t cols) {
    constexpr std::size_t limit = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
    std::size_t count = 0;
    if (__builtin_mul_overflow(rows, cols, &count) || count > limit)
        invariant_failed("matrix of " + std::to_string(rows) + " x " + std::to_string(cols) +
                         " elements is too large to address");
    if (count > limit / sizeof(float)) invariant_failed("capacity overflow");
    DenseMatrix m;
    // calloc(0) may return null; keep a real allocation so data() is never null.
    m.p_.reset(static_cast<float*>(std::calloc(count == 0 ? 1 : count, sizeof(float))));
    if (!m.p_) throw std::bad_alloc();
    m.rows_ = rows;
    m.cols_ = cols;
    return m;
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
