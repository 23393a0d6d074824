#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "csr.hpp"
#include "util.hpp"

namespace vesk {
namespace {

TEST(DenseMatrix, SizeLimitsCountOnlyTheNonZeroDimensions) {
    struct Case {
        std::size_t rows, cols;
        bool fits;
    };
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
