/*
 * Checks the frequent-directions fit, its shrink step and the projection onto its components.
 * Inputs are rows of chosen weight along rows of a Householder reflection, so each row's energy is
 * its weight squared and the directions are orthonormal without being coordinate axes. The fit
 * works through a sketch of 8k rows; a full sketch is shrunk only when a further row arrives, and
 * a shrink lowers every energy by the k-th largest, so which rows come before and after each
 * shrink decides the components. The projection tests pin down float32 left-to-right sums and bits
 * that do not depend on the worker pool.
 */
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fd.hpp"

namespace vesk {
namespace {

// Rows of an orthogonal (Householder) matrix: directions that are not the
// coordinate axes, so the decomposition has real work to do.
std::vector<std::vector<double>> householder(std::size_t l) {
    // The entries of v differ from one another, so the reflection built from them mixes every
    // coordinate.
    std::vector<double> v(l);
    for (std::size_t i = 0; i < l; ++i) v[i] = 1.0 + 0.37 * double(i) - 0.011 * double(i * i);
    double norm2 = 0;
    for (double x : v) norm2 += x * x;
    std::vector<std::vector<double>> h(l, std::vector<double>(l));
    for (std::size_t i = 0; i < l; ++i)
        for (std::size_t j = 0; j < l; ++j) h[i][j] = (i == j ? 1.0 : 0.0) - 2.0 * v[i] * v[j] / norm2;
    return h;
}

// One input row: weight times a unit direction, so its energy is weight squared.
struct Row {
    double weight;
    std::size_t direction;
};

// Row t of the result is weight * dirs[direction], rounded to float; the column count is the
// number of directions.
DenseMatrix rows_along(const std::vector<Row>& rows, const std::vector<std::vector<double>>& dirs) {
    const std::size_t l = dirs.size();
    DenseMatrix y = DenseMatrix::zeros(rows.size(), l);
    for (std::size_t t = 0; t < rows.size(); ++t)
        for (std::size_t j = 0; j < l; ++j) y(t, j) = float(rows[t].weight * dirs[rows[t].direction][j]);
    return y;
}

// With unit columns and a unit v, an absolute result near 1 means the column is v up to sign.
double column_dot(const DenseMatrix& m, std::size_t col, const std::vector<double>& v) {
    double s = 0;
    for (std::size_t j = 0; j < m.rows(); ++j) s += double(m(j, col)) * v[j];
    return s;
}

// Components are orthonormal columns and the embedding is y times them.
void expect_consistent(const DenseMatrix& y, const FdFit& fit, double tol) {
    // components_t is l x k, with one component per column.
    const std::size_t l = y.cols(), k = fit.components_t.cols();
    ASSERT_EQ(fit.components_t.rows(), l);
    ASSERT_EQ(fit.embedding.rows(), y.rows());
    ASSERT_EQ(fit.embedding.cols(), k);
    // The Gram matrix of the component columns must be the identity within 1e-5.
    for (std::size_t a = 0; a < k; ++a)
        for (std::size_t b = 0; b < k; ++b) {
            double d = 0;
            for (std::size_t j = 0; j < l; ++j) d += double(fit.components_t(j, a)) * fit.components_t(j, b);
            EXPECT_NEAR(d, a == b ? 1.0 : 0.0, 1e-5) << a << "," << b;
        }
    // Each embedding value must equal the row of y dotted with that component; the all-zero test
    // passes tol 0 because every product there is exactly zero.
    for (std::size_t r = 0; r < y.rows(); ++r)
        for (std::size_t i = 0; i < k; ++i) {
            double d = 0;
            for (std::size_t j = 0; j < l; ++j) d += double(y(r, j)) * fit.components_t(j, i);
            EXPECT_NEAR(fit.embedding(r, i), d, tol) << r << "," << i;
        }
}

// Rows that tell the shrink history apart, k = 2 (a sketch of 16 rows):
// the first shrink happens when row 16 arrives, the second when row 30 does.
std::vector<Row> history_rows() {
    // Energies: 100 along h0, 81 along h1, 1 each along h2..h15, 25 along h16, thirteen rows of 1
    // along h17 (13 together), and 9 along h18.
    std::vector<Row> rows{{10, 0}, {9, 1}};
    for (std::size_t t = 2; t < 16; ++t) rows.push_back({1, t});
    rows.push_back({5, 16});
    for (std::size_t t = 17; t < 30; ++t) rows.push_back({1, 17});
    rows.push_back({3, 18});
    return rows;
}

TEST(FdFit, ShrinkHistoryDecidesTheComponents) {
    const auto dirs = householder(20);
    const auto all = history_rows();
    struct Case {
        std::size_t n;
        std::size_t first, second;  // expected directions of components 0 and 1
    } cases[] = {
        // Full with the last row: not shrunk, the leading directions of y.
        {16, 0, 1},
        // One shrink (delta 81): h0 keeps 19 of its energy, h1 is gone and
        // row 16 (energy 25) lands beside it.
        {17, 16, 0},
        // Still one shrink; rows 17..29 add 13 along h17.
        {30, 16, 0},
        // Second shrink (energies 25, 19, 13, delta 19): h16 keeps 6, then 9
        // along h18 arrives.
        {31, 18, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("n = " + std::to_string(c.n));
        // The fit sees only the first n rows, so each case stops the same history at a different
        // point.
        const DenseMatrix y = rows_along({all.begin(), all.begin() + c.n}, dirs);
        Result<FdFit> fit = fd_fit(y, 2);
        ASSERT_TRUE(fit.ok()) << fit.error().message;
        // Components carry no fixed sign, so only the absolute dot with the expected direction is
        // compared.
        EXPECT_NEAR(std::abs(column_dot(fit->components_t, 0, dirs[c.first])), 1.0, 1e-5);
        EXPECT_NEAR(std::abs(column_dot(fit->components_t, 1, dirs[c.second])), 1.0, 1e-5);
        expect_consistent(y, fit.value(), 1e-4);
    }
}

TEST(FdFit, WithoutShrinkComponentsAreTheLeadingRightSingularVectors) {
    // A generic y: every component v_i must satisfy y^T y v_i = lambda_i v_i
    // with descending lambda.
    std::mt19937 gen(7);
    std::normal_distribution<float> normal;
    // n = 8k rows exactly fills the sketch with no further row, so no shrink happens and the
    // result is a plain decomposition of y.
    for (std::size_t k : {1, 2, 3}) {
        SCOPED_TRACE("k = " + std::to_string(k));
        const std::size_t n = 8 * k, l = 6;
        DenseMatrix y = DenseMatrix::zeros(n, l);
        for (std::size_t i = 0; i < n * l; ++i) y.data()[i] = normal(gen);
        Result<FdFit> fit = fd_fit(y, k);
        ASSERT_TRUE(fit.ok());
        expect_consistent(y, fit.value(), 1e-4);
        double previous = std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < k; ++i) {
            // gv = y^T (y v_i) in doubles; lambda = v_i . gv is then the eigenvalue, and every
            // entry of gv must equal lambda v_i within 1e-3 of lambda.
            std::vector<double> gv(l, 0.0);
            for (std::size_t r = 0; r < n; ++r) {
                double yv = 0;
                for (std::size_t j = 0; j < l; ++j) yv += double(y(r, j)) * fit->components_t(j, i);
                for (std::size_t j = 0; j < l; ++j) gv[j] += double(y(r, j)) * yv;
            }
            double lambda = 0;
            for (std::size_t j = 0; j < l; ++j) lambda += gv[j] * fit->components_t(j, i);
            for (std::size_t j = 0; j < l; ++j) EXPECT_NEAR(gv[j], lambda * fit->components_t(j, i), 1e-3 * lambda);
            EXPECT_LE(lambda, previous);
            previous = lambda;
        }
        // The leading one captures at least as much as any coordinate axis.
        for (std::size_t j = 0; j < l; ++j) {
            double axis = 0;
            for (std::size_t r = 0; r < n; ++r) axis += double(y(r, j)) * y(r, j);
            double first = 0;
            for (std::size_t r = 0; r < n; ++r) first += double(fit->embedding(r, 0)) * fit->embedding(r, 0);
            EXPECT_GE(first * (1 + 1e-5), axis);
        }
    }
}

TEST(FdFit, SingleComponentShrinkEmptiesTheSketch) {
    // k = 1: a sketch of 8 rows, emptied when row 8 arrives, so the strong
    // first row leaves no trace and only rows 8 and 9 count.
    const auto dirs = householder(6);
    // Energies 10000 along h0 and 7 together along h1 fill the 8 rows. With k = 1 the shrink
    // subtracts the largest energy, 10000, leaving nothing; then 4 along h2 and 1 along h3 arrive,
    // so h2 leads.
    std::vector<Row> rows{{100, 0}};
    for (int t = 1; t < 8; ++t) rows.push_back({1, 1});
    rows.push_back({2, 2});
    rows.push_back({1, 3});
    const DenseMatrix y = rows_along(rows, dirs);
    Result<FdFit> fit = fd_fit(y, 1);
    ASSERT_TRUE(fit.ok());
    EXPECT_NEAR(std::abs(column_dot(fit->components_t, 0, dirs[2])), 1.0, 1e-5);
    // Row 0 lies along h0, which is orthogonal to the chosen h2, so its projection is zero.
    EXPECT_NEAR(fit->embedding(0, 0), 0.0f, 1e-3);
    EXPECT_NEAR(std::abs(fit->embedding(8, 0)), 2.0f, 1e-5);
    expect_consistent(y, fit.value(), 1e-4);
}

// One row and k = 3: the row's own direction is the only one carrying energy, and the other two
// components must complete an orthonormal set orthogonal to it.
TEST(FdFit, FewerRowsThanComponentsCompletesTheBasis) {
    const DenseMatrix y = [] {
        DenseMatrix m = DenseMatrix::zeros(1, 5);
        const float row[5] = {3, -1, 0.5f, 2, 0};
        std::memcpy(m.data(), row, sizeof row);
        return m;
    }();
    Result<FdFit> fit = fd_fit(y, 3);
    ASSERT_TRUE(fit.ok());
    ASSERT_EQ(fit->components_t.cols(), 3u);
    // 9 + 1 + 0.25 + 4 = 14.25, so the single row projects to about 3.775 on the first component
    // and to zero on the two added ones.
    const double norm = std::sqrt(9 + 1 + 0.25 + 4);
    EXPECT_NEAR(std::abs(fit->embedding(0, 0)), norm, 1e-5);
    EXPECT_NEAR(fit->embedding(0, 1), 0.0, 1e-5);
    EXPECT_NEAR(fit->embedding(0, 2), 0.0, 1e-5);
    expect_consistent(y, fit.value(), 1e-5);
}

TEST(FdFit, AllZeroInputGivesZeroEmbedding) {
    // 40 rows with k = 2 shrink the (zero) sketch twice.
    const DenseMatrix y = DenseMatrix::zeros(40, 4);
    Result<FdFit> fit = fd_fit(y, 2);
    ASSERT_TRUE(fit.ok());
    for (std::size_t i = 0; i < fit->embedding.size(); ++i) EXPECT_EQ(fit->embedding.data()[i], 0.0f);
    expect_consistent(y, fit.value(), 0.0);
}

// k must lie in 1..columns and is checked before the row count: 0 x 3 with k = 4 reports the bad
// k, not the missing rows. k may exceed the rows, as in the one-row test.
TEST(FdFit, RefusesInvalidShapes) {
    struct Case {
        std::size_t n, l, k;
        const char* message;  // null: accepted
    } cases[] = {
        {4, 3, 0, "Invalid k"}, {4, 3, 4, "Invalid k"},
        {0, 3, 4, "Invalid k"}, {0, 3, 2, "Cannot fit on a matrix with no rows"},
        {4, 3, 3, nullptr},     {2, 1, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + " x " + std::to_string(c.l) + ", k = " + std::to_string(c.k));
        DenseMatrix y = DenseMatrix::zeros(c.n, c.l);
        // Values cycle through -2..2, so accepted cases have non-zero input to check against.
        for (std::size_t i = 0; i < y.size(); ++i) y.data()[i] = float(i % 5) - 2.0f;
        Result<FdFit> fit = fd_fit(y, c.k);
        if (c.message == nullptr) {
            ASSERT_TRUE(fit.ok()) << fit.error().message;
            expect_consistent(y, fit.value(), 1e-5);
        } else {
            ASSERT_FALSE(fit.ok());
            EXPECT_EQ(fit.error().kind, ErrorKind::ValueError);
            EXPECT_EQ(fit.error().message, c.message);
        }
    }
}

// The message names the step that meets the bad value. With n = 17 the shrink triggered by row 16
// sees rows 0..15, so a bad row 3 fails there, while a bad row 16 arrives afterwards and fails in
// the final SVD. With n <= 16 only the final SVD runs. The overflowing value is reported by the
// final SVD, not by the shrink.
TEST(FdFit, NonFiniteValuesFailInsteadOfReachingTheDecomposition) {
    const std::string non_finite = "the input holds non-finite values or overflows single precision";
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::size_t n;
        std::size_t row;
        float value;
        std::string message;
    } cases[] = {
        {"infinity, no shrink", 5, 2, inf, "Final SVD failed: " + non_finite},
        {"-infinity, no shrink", 16, 15, -inf, "Final SVD failed: " + non_finite},
        {"NaN, no shrink", 5, 0, nan, "Final SVD failed: " + non_finite},
        {"infinity before a shrink", 17, 3, inf, "SVD (shrink) failed: " + non_finite},
        {"NaN before a shrink", 40, 0, nan, "SVD (shrink) failed: " + non_finite},
        {"NaN after the last shrink", 17, 16, nan, "Final SVD failed: " + non_finite},
        // Finite, but its square overflows float32 in the shrink.
        {"overflowing shrink", 17, 0, 1e20f, "Final SVD failed: " + non_finite},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DenseMatrix y = DenseMatrix::zeros(c.n, 4);
        // Every row gets 1, 2 or 3 in column r % 4 before column 0 of the chosen row is
        // overwritten, so apart from that one value the input is finite and non-zero.
        for (std::size_t r = 0; r < c.n; ++r) y(r, r % 4) = 1.0f + float(r % 3);
        y(c.row, 0) = c.value;
        Result<FdFit> fit = fd_fit(y, 2);
        ASSERT_FALSE(fit.ok());
        EXPECT_EQ(fit.error().kind, ErrorKind::ValueError);
        EXPECT_EQ(fit.error().message, c.message);
    }
}

TEST(FdShrink, LowersEveryEnergyByTheKthLargest) {
    const auto dirs = householder(5);
    struct Case {
        const char* name;
        std::size_t k;
        std::vector<double> weights;    // row i along direction i
        std::vector<double> survivors;  // expected norms of rows 0 .. k-2
    } cases[] = {
        {"distinct", 2, {3, 2, 1}, {std::sqrt(5.0)}},
        {"three kept", 3, {4, 3, 2, 1}, {std::sqrt(12.0), std::sqrt(5.0)}},
        {"top tied with the k-th", 2, {5, 5, 3}, {0.0}},
        {"tie below the top", 3, {6, 5, 5, 1}, {std::sqrt(11.0), 0.0}},
        {"k = 1 empties", 1, {100, 1, 1}, {}},
        {"all zero", 2, {0, 0}, {0.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The sketch has 8k rows, of which only the first weights.size() are set. Worked example,
        // "tie below the top", k = 3: energies 36, 25, 25, 1 lose the third largest, 25, giving
        // 11, 0, 0, 0 with negatives clamped to zero.
        const std::size_t rows = 8 * c.k;
        DenseMatrix sketch = DenseMatrix::zeros(rows, 5);
        for (std::size_t i = 0; i < c.weights.size(); ++i)
            for (std::size_t j = 0; j < 5; ++j) sketch(i, j) = float(c.weights[i] * dirs[i][j]);
        ASSERT_TRUE(shrink(sketch, c.k).ok());
        for (std::size_t i = 0; i < rows; ++i) {
            double norm2 = 0;
            for (std::size_t j = 0; j < 5; ++j) norm2 += double(sketch(i, j)) * sketch(i, j);
            const double expected = i < c.survivors.size() ? c.survivors[i] : 0.0;
            // Norms get 1e-2 because they come from a float32 decomposition of squared values.
            EXPECT_NEAR(std::sqrt(norm2), expected, 1e-2) << "row " << i;
            // A survivor keeps its direction.
            if (expected > 0) {
                double along = 0;
                for (std::size_t j = 0; j < 5; ++j) along += double(sketch(i, j)) * dirs[i][j];
                EXPECT_NEAR(std::abs(along), expected, 1e-4) << "row " << i;
            }
        }
    }
}

TEST(FdTransform, SumsEachElementLeftToRightInFloat32) {
    // Each case is one row times one component, where a different summation
    // order, a wider accumulator or a fused multiply-add changes the result.
    const float e = 1.0f / 8192.0f;  // 2^-13
    struct Case {
        const char* name;
        float y[3], comp[3];
        float expected;
    } cases[] = {
        // 1e8 + 1 rounds back to 1e8, so only a strict left-to-right sum gives 0.
        {"left to right", {1e8f, 1.0f, -1e8f}, {1, 1, 1}, 0.0f},
        {"left to right, last term survives", {-1e8f, 1e8f, 1.0f}, {1, 1, 1}, 1.0f},
        // (1 + 2^-13)^2 rounds to 1 + 2^-12 before it is added; unrounded it
        // would leave 2^-26.
        {"product rounded first", {1.0f, 1.0f + e, 0.0f}, {-(1.0f + 2 * e), 1.0f + e, 1.0f}, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DenseMatrix y = DenseMatrix::zeros(1, 3), comp = DenseMatrix::zeros(3, 1);
        std::memcpy(y.data(), c.y, sizeof c.y);
        std::memcpy(comp.data(), c.comp, sizeof c.comp);
        // The arguments after the matrices are the column count l = 3 and the row count n = 1; a
        // null pool runs the projection without a dedicated arena.
        const DenseMatrix out = compute_fd_transform(y, comp, 3, 1, nullptr);
        ASSERT_EQ(out.rows(), 1u);
        ASSERT_EQ(out.cols(), 1u);
        EXPECT_EQ(out(0, 0), c.expected);
    }
}

TEST(FdTransform, BitsDoNotDependOnThePool) {
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> uniform(-1, 1);
    const std::size_t n = 3001, l = 37, k = 13;
    DenseMatrix y = DenseMatrix::zeros(n, l), comp = DenseMatrix::zeros(l, k);
    for (std::size_t i = 0; i < y.size(); ++i) y.data()[i] = uniform(gen);
    for (std::size_t i = 0; i < comp.size(); ++i) comp.data()[i] = uniform(gen);
    // The result without a pool is the reference; arenas of 1, 2 and 5 workers must reproduce it
    // byte for byte.
    const DenseMatrix reference = compute_fd_transform(y, comp, l, n, nullptr);
    for (int workers : {1, 2, 5}) {
        tbb::task_arena arena(workers);
        const DenseMatrix out = compute_fd_transform(y, comp, l, n, &arena);
        EXPECT_EQ(std::memcmp(out.data(), reference.data(), n * k * sizeof(float)), 0) << workers;
    }
    // Zero rows still yield a 0 x k result, keeping the component count as its width.
    const DenseMatrix empty = compute_fd_transform(DenseMatrix::zeros(0, l), comp, l, 0, nullptr);
    EXPECT_EQ(empty.rows(), 0u);
    EXPECT_EQ(empty.cols(), k);
}

}  // namespace
}  // namespace vesk
