/*
 * Tests the CSR row-bound reader and the dense matrix's size check. Row bounds come back as whole
 * unsigned 64-bit values. A shape the check refuses makes both allocators throw InvariantFailure,
 * while every accepted shape, even an empty one, yields the requested dimensions and a non-null
 * data pointer.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "csr.hpp"
#include "util.hpp"

namespace vesk {
namespace {

TEST(RowBounds, ReadsBothStartsOfTheRowWholeAndUnsigned) {
    // The -1 must come back as 2^64 - 1, the sign-extended unsigned reading, and 2^40 must come
    // back unchanged, so neither start nor end is narrowed to 32 bits.
    const std::vector<std::int64_t> indptr = {0, 3, -1, 5, std::int64_t{1} << 40};
    const std::uint64_t minus_one = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::size_t r;
        std::uint64_t start, end;
    };
    for (const Case c :
         {Case{0, 0, 3}, Case{1, 3, minus_one}, Case{2, minus_one, 5}, Case{3, 5, std::uint64_t{1} << 40}}) {
        SCOPED_TRACE("row " + std::to_string(c.r));
        const RowBounds b = row_bounds(indptr, c.r);
        EXPECT_EQ(b.start, c.start);
        EXPECT_EQ(b.end, c.end);
    }
}

TEST(DenseMatrix, SizeLimitsCountOnlyTheNonZeroDimensions) {
    struct Case {
        std::size_t rows, cols;
        bool fits;
    };
    // max_i64 / 4 is 2^61 - 1, the most 4-byte elements whose bytes stay within 2^63 - 1 (4 *
    // (2^61 - 1) = 2^63 - 4); one more gives 2^63 bytes, which is refused even when the other
    // dimension is zero.
    const std::size_t max_i64 = 9223372036854775807u;
    const Case cases[] = {
        {0, 0, true},
        {0, 5, true},
        {3, 0, true},
        {0, max_i64 / 4, true},
        {0, max_i64 / 4 + 1, false},  // its bytes exceed 2^63 - 1
        {max_i64 / 4 + 1, 0, false},
        {0, max_i64 + 1, false},  // its elements exceed 2^63 - 1
        {std::size_t{1} << 32, std::size_t{1} << 32, false},
    };
    // The 2^32 x 2^32 case is 2^64 elements, which a 64-bit product wraps to zero, so the check
    // must refuse it rather than accept the wrapped count.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.cols));
        EXPECT_EQ(DenseMatrix::addressable(c.rows, c.cols), c.fits);
        if (c.fits) {
            const DenseMatrix m = DenseMatrix::zeros(c.rows, c.cols);
            EXPECT_EQ(m.rows(), c.rows);
            EXPECT_EQ(m.cols(), c.cols);
            EXPECT_NE(m.data(), nullptr);
        } else {
            EXPECT_THROW(DenseMatrix::zeros(c.rows, c.cols), InvariantFailure);
            EXPECT_THROW(DenseMatrix::uninitialized(c.rows, c.cols), InvariantFailure);
        }
    }
}

}  // namespace
}  // namespace vesk
