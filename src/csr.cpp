// Owned results: CSR row building, buffer and matrix allocation, row norms.
#include "csr.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "util.hpp"

namespace vesk {

// Starts indptr with the single 0 so that n_rows() is 0 and each end_row() appends one row's end;
// the reserves let rows be appended without regrowing.
CsrParts CsrParts::with_capacity(std::size_t rows, std::size_t entry_capacity) {
    CsrParts parts;
    parts.indptr.reserve(rows + 1);
    parts.indptr.push_back(0);
    parts.indices.reserve(entry_capacity);
    parts.data.reserve(entry_capacity);
    return parts;
}

void advise_huge_pages(void* p, std::size_t bytes) {
    // Requests under 4 MiB are returned without advice.
    constexpr std::size_t huge_from = std::size_t{4} << 20;
    if (bytes < huge_from) return;
    // The whole pages inside [p, p + bytes).
    const std::size_t page = 4096;
    // Rounds p up to the next page boundary and rounds the length down to whole pages. For
    // example, misalign 100 and bytes 4 MiB give begin = p + 3996 and whole = 1023 pages.
    const std::size_t misalign = reinterpret_cast<std::uintptr_t>(p) % page;
    char* begin = static_cast<char*>(p) + (misalign == 0 ? 0 : page - misalign);
    const char* end = static_cast<char*>(p) + bytes;
    const std::size_t whole = static_cast<std::size_t>(end - begin) / page * page;
    ::madvise(begin, whole, MADV_HUGEPAGE);  // a hint; failure is harmless
}

namespace {

// 2^63 - 1, the largest size a NumPy shape or byte count can take.
constexpr std::size_t kAddressLimit = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());

// Sized by the product of the non-zero dimensions, as NumPy sizes an array's
// shape: (0, 2^63) is as unrepresentable as (1, 2^63).
bool extent_of(std::size_t rows, std::size_t cols, std::size_t& extent) {
    // Zero dimensions count as 1 in the product; the allocation itself uses rows * cols, which is
    // then 0.
    return !__builtin_mul_overflow(std::max<std::size_t>(rows, 1), std::max<std::size_t>(cols, 1), &extent) &&
           extent <= kAddressLimit;
}

}  // namespace

bool DenseMatrix::addressable(std::size_t rows, std::size_t cols) {
    std::size_t extent = 0;
    // A second check on bytes: at 4 bytes a float, extent may be at most 2^61 - 1.
    return extent_of(rows, cols, extent) && extent <= kAddressLimit / sizeof(float);
}

DenseMatrix DenseMatrix::allocate(std::size_t rows, std::size_t cols, bool zeroed) {
    std::size_t extent = 0;
    if (!extent_of(rows, cols, extent))
        invariant_failed("matrix of " + std::to_string(rows) + " x " + std::to_string(cols) +
                         " elements is too large to address");
    if (extent > kAddressLimit / sizeof(float)) invariant_failed("capacity overflow");
    DenseMatrix m;
    // For an empty shape the Buffer still holds one element, so data() is not null.
    m.buf_ = zeroed ? Buffer<float>::zeroed(rows * cols) : Buffer<float>::uninit(rows * cols);
    m.rows_ = rows;
    m.cols_ = cols;
    return m;
}

void l2_normalize_row(float* data, std::size_t begin, std::size_t end) {
    float sum = 0.0f;
    for (std::size_t p = begin; p < end; ++p) sum += data[p] * data[p];
    // An all-zero or empty row, or a sum that is NaN, is left unchanged.
    if (sum > 0.0f) {
        const float r = 1.0f / std::sqrt(sum);
        for (std::size_t p = begin; p < end; ++p) data[p] *= r;
    }
}

Status check_fitted_cols(std::uint64_t n_cols, std::uint64_t fitted_n_cols) {
    // A mismatch yields a ValueError rather than an invariant failure.
    if (n_cols == fitted_n_cols) return success();
    return value_error("n_cols mismatch: input n_cols=" + std::to_string(n_cols) + " but model expects " +
                       std::to_string(fitted_n_cols));
}

}  // namespace vesk
