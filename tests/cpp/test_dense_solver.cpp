// The LAPACK-backed helpers of the truncated SVD: thin Q, symmetric eigen and the
// copies between the row-major and the solver's column-major layout.
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "dense_solver.hpp"
#include "sparse_products.hpp"

namespace vesk {
namespace {

DenseMatrix random_matrix(std::size_t rows, std::size_t cols, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> v(0.0f, 1.0f);
    DenseMatrix m = DenseMatrix::zeros(rows, cols);
    for (std::size_t i = 0; i < m.size(); ++i) m.data()[i] = v(gen);
    return m;
}

// thin_q_from takes its input over; the tests keep theirs.
DenseMatrix copy_of(const DenseMatrix& a) {
    DenseMatrix c = DenseMatrix::uninitialized(a.rows(), a.cols());
    std::copy(a.data(), a.data() + a.size(), c.data());
    return c;
}

// Q^T A as doubles.
std::vector<double> qt_a(const DenseMatrix& q, const DenseMatrix& a) {
    std::vector<double> r(q.cols() * a.cols(), 0.0);
    for (std::size_t i = 0; i < a.rows(); ++i)
        for (std::size_t p = 0; p < q.cols(); ++p)
            for (std::size_t j = 0; j < a.cols(); ++j) r[p * a.cols() + j] += double(q(i, p)) * a(i, j);
    return r;
}

// An m x n matrix of the given rank (rank = n: plain random; 0: all zero).
DenseMatrix matrix_of_rank(std::size_t m, std::size_t n, std::size_t rank, unsigned seed) {
    if (rank >= n) return random_matrix(m, n, seed);
    const DenseMatrix u = random_matrix(m, std::max<std::size_t>(rank, 1), seed);
    const DenseMatrix v = random_matrix(std::max<std::size_t>(rank, 1), n, seed + 1);
    DenseMatrix a = DenseMatrix::zeros(m, n);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t p = 0; p < rank; ++p)
            for (std::size_t j = 0; j < n; ++j) a(i, j) += u(i, p) * v(p, j);
    return a;
}

// Every element lands at its transposed place and nothing beyond the
// destination's rows is touched: shapes on both sides of the copy's tiles,
// and leading dimensions wider than the rows they hold.
TEST(TransposeCopy, EveryElementToItsTransposedPlaceOnly) {
    struct Case {
        std::size_t rows, cols, src_ld, dst_ld;
    };
    const Case cases[] = {{1, 1, 1, 1},     {3, 5, 5, 3},     {64, 64, 64, 64},    {65, 63, 63, 65},
                          {130, 7, 9, 131}, {7, 130, 131, 9}, {200, 129, 129, 200}};
    const float sentinel = -7.5f;
    for (const Case& c : cases) {
        std::vector<float> src(c.rows * c.src_ld);
        for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i);
        std::vector<float> dst(c.cols * c.dst_ld, sentinel);
        transpose_copy(src.data(), c.rows, c.cols, c.src_ld, dst.data(), c.dst_ld);
        for (std::size_t j = 0; j < c.cols; ++j)
            for (std::size_t i = 0; i < c.dst_ld; ++i) {
                const float want = i < c.rows ? src[i * c.src_ld + j] : sentinel;
                ASSERT_EQ(dst[j * c.dst_ld + i], want) << c.rows << "x" << c.cols << " at " << i << "," << j;
            }
    }
}

TEST(ThinQ, OrthonormalColumnsSpanningTheInput) {
    struct Case {
        std::size_t m, n, rank;
    };
    // Square, wide, short-tall and tall enough for the blocked tree (with
    // leaves of several panels and a last narrow panel), rank-deficient and
    // zero inputs.
    for (const Case c : {Case{5, 5, 5}, Case{3, 7, 7}, Case{40, 6, 6}, Case{9000, 13, 13}, Case{30000, 110, 110},
                         Case{50000, 110, 110},  // nests the tree
                         Case{9000, 40, 5}, Case{9000, 37, 0}, Case{30000, 20, 19}}) {
        const DenseMatrix a = matrix_of_rank(c.m, c.n, c.rank, static_cast<unsigned>(c.m + c.n));
        const DenseMatrix q = thin_q_from(copy_of(a));
        const std::size_t k = std::min(c.m, c.n);
        ASSERT_EQ(q.rows(), c.m);
        ASSERT_EQ(q.cols(), k);
        const std::vector<double> gram = qt_a(q, q);
        for (std::size_t i = 0; i < k; ++i)
            for (std::size_t j = 0; j < k; ++j)
                EXPECT_NEAR(gram[i * k + j], i == j ? 1.0 : 0.0, 1e-4) << c.m << "x" << c.n;
        // R = Q^T A is upper triangular and Q R reproduces A.
        const std::vector<double> r = qt_a(q, a);
        double worst = 0;
        for (std::size_t i = 0; i < k; ++i)
            for (std::size_t j = 0; j < i && j < c.n; ++j) worst = std::max(worst, std::fabs(r[i * c.n + j]));
        for (std::size_t i = 0; i < c.m; i += 97)
            for (std::size_t j = 0; j < c.n; ++j) {
                double x = 0;
                for (std::size_t p = 0; p < k; ++p) x += double(q(i, p)) * r[p * c.n + j];
                worst = std::max(worst, std::fabs(x - a(i, j)));
            }
        EXPECT_LT(worst, 1e-3) << c.m << "x" << c.n;
    }
}

// Largest |Q^T Q - I| and largest |Q R - A| (R = Q^T A, every row), in doubles.
struct QrErrors {
    double orthogonality = 0, residual = 0;
};
QrErrors qr_errors(const DenseMatrix& q, const DenseMatrix& a) {
    QrErrors e;
    const std::size_t k = q.cols(), n = a.cols();
    const std::vector<double> gram = qt_a(q, q);
    for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = 0; j < k; ++j)
            e.orthogonality = std::max(e.orthogonality, std::fabs(gram[i * k + j] - (i == j ? 1.0 : 0.0)));
    const std::vector<double> r = qt_a(q, a);
    for (std::size_t i = 0; i < a.rows(); ++i)
        for (std::size_t j = 0; j < n; ++j) {
            double x = 0;
            for (std::size_t p = 0; p < k; ++p) x += double(q(i, p)) * r[p * n + j];
            e.residual = std::max(e.residual, std::fabs(x - a(i, j)));
        }
    return e;
}

// The column-blocked QR (thin_q_from's beyond 384 columns). Its Q must be as orthonormal
// and reproduce A as well as LAPACK's (within a small multiple of its
// errors), and on full-rank input equal LAPACK's Q column by column (the
// same reflectors, so the same signs). Shapes: tall, square, wide, block
// widths that do not divide the columns, rank-deficient and zero.
TEST(ThinQ, WideMatchesLapack) {
    struct Case {
        std::size_t m, n, rank;
    };
    for (const Case c : {Case{3000, 300, 300}, Case{400, 400, 400}, Case{129, 129, 129}, Case{260, 500, 260},
                         Case{1000, 150, 150}, Case{2000, 200, 50}, Case{600, 300, 0}}) {
        const DenseMatrix a = matrix_of_rank(c.m, c.n, c.rank, static_cast<unsigned>(c.m * 7 + c.n));
        const DenseMatrix q = blocked_thin_q(copy_of(a));
        const DenseMatrix ref = lapack_thin_q(a);
        ASSERT_EQ(q.rows(), ref.rows());
        ASSERT_EQ(q.cols(), ref.cols());
        const QrErrors ours = qr_errors(q, a), theirs = qr_errors(ref, a);
        const double eps = std::numeric_limits<float>::epsilon();
        EXPECT_LE(ours.orthogonality, 2 * theirs.orthogonality + 8 * eps) << c.m << "x" << c.n;
        EXPECT_LE(ours.residual, 8 * theirs.residual + 16 * eps) << c.m << "x" << c.n;
        if (c.rank < std::min(c.m, c.n)) continue;
        double worst = 0;
        for (std::size_t i = 0; i < q.size(); ++i)
            worst = std::max(worst, std::fabs(double(q.data()[i]) - ref.data()[i]));
        EXPECT_LT(worst, 1e-3) << c.m << "x" << c.n;
    }
}

TEST(ThinQ, SameBitsForEveryWorkerCountAndKernel) {
    struct Case {
        std::size_t m, n;
    };
    // The row tree (up to 384 columns) and the column-blocked QR beyond.
    for (const Case c : {Case{20000, 40}, Case{20000, 110}, Case{1000, 400}}) {
        const std::size_t n = c.n;
        const DenseMatrix a = random_matrix(c.m, n, 7);
        const DenseMatrix first = thin_q_from(copy_of(a));
        for (int workers : {1, 3, 8, 8, 8}) {
            tbb::task_arena arena(workers);
            DenseMatrix q;
            arena.execute([&] { q = thin_q_from(copy_of(a)); });
            EXPECT_EQ(std::memcmp(q.data(), first.data(), q.size() * sizeof(float)), 0) << workers;
        }
        set_plain_kernels(true);
        const DenseMatrix plain = thin_q_from(copy_of(a));
        set_plain_kernels(false);
        EXPECT_EQ(std::memcmp(plain.data(), first.data(), plain.size() * sizeof(float)), 0) << n;
    }
}

TEST(ThinQ, TreeMatchesAReferenceQrUpToColumnSigns) {
    // Modified Gram-Schmidt in double precision on well-conditioned tall
    // inputs: the tree's Q must equal it column by column up to sign.
    for (const std::size_t m : {9000u, 50000u}) {
        const std::size_t n = m > 10000 ? 110 : 24;
        const DenseMatrix a = random_matrix(m, n, 11);
        std::vector<double> ref(m * n);
        for (std::size_t i = 0; i < m * n; ++i) ref[i] = a.data()[i];
        for (std::size_t j = 0; j < n; ++j) {
            for (std::size_t p = 0; p < j; ++p) {
                double d = 0;
                for (std::size_t i = 0; i < m; ++i) d += ref[i * n + p] * ref[i * n + j];
                for (std::size_t i = 0; i < m; ++i) ref[i * n + j] -= d * ref[i * n + p];
            }
            double norm = 0;
            for (std::size_t i = 0; i < m; ++i) norm += ref[i * n + j] * ref[i * n + j];
            for (std::size_t i = 0; i < m; ++i) ref[i * n + j] /= std::sqrt(norm);
        }
        const DenseMatrix q = thin_q_from(copy_of(a));
        for (std::size_t j = 0; j < n; ++j) {
            double d = 0;
            for (std::size_t i = 0; i < m; ++i) d += ref[i * n + j] * q(i, j);
            const double sign = d < 0 ? -1.0 : 1.0;
            double worst = 0;
            for (std::size_t i = 0; i < m; ++i) worst = std::max(worst, std::fabs(sign * q(i, j) - ref[i * n + j]));
            EXPECT_LT(worst, 1e-4) << m << " column " << j;
        }
    }
}

TEST(SelfAdjointEigen, AscendingPairsOfTheSymmetrisedMatrix) {
    // Eigenvalues 1, 2, 4 in a rotated basis, with the lower triangle off by
    // a little: the symmetrised matrix is decomposed.
    const double c = std::cos(0.3), s = std::sin(0.3);
    const double v[3][3] = {{c, -s, 0}, {s, c, 0}, {0, 0, 1}};
    const double lam[3] = {4, 1, 2};
    DenseMatrix g = DenseMatrix::zeros(3, 3);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double x = 0;
            for (int p = 0; p < 3; ++p) x += v[i][p] * lam[p] * v[j][p];
            g(i, j) = static_cast<float>(x + (i > j ? 0.002 : 0.0));
        }
    auto eig = self_adjoint_eigen(g);
    ASSERT_TRUE(eig.ok());
    EXPECT_NEAR(eig.value().values[0], 1.0, 2e-3);
    EXPECT_NEAR(eig.value().values[1], 2.0, 2e-3);
    EXPECT_NEAR(eig.value().values[2], 4.0, 2e-3);
    // Column i belongs to value i: the largest is (c, s, 0) up to sign.
    EXPECT_NEAR(std::fabs(eig.value().vectors(0, 2)), c, 1e-3);
    EXPECT_NEAR(std::fabs(eig.value().vectors(1, 2)), s, 1e-3);
    EXPECT_NEAR(std::fabs(eig.value().vectors(2, 1)), 1.0, 1e-3);
}

TEST(SelfAdjointEigen, NonFiniteInputDoesNotConverge) {
    for (float bad : {NAN, INFINITY, -INFINITY}) {
        DenseMatrix g = DenseMatrix::zeros(4, 4);
        for (int i = 0; i < 4; ++i) g(i, i) = 1.0f;
        g(3, 1) = bad;
        auto eig = self_adjoint_eigen(g);
        ASSERT_FALSE(eig.ok());
        EXPECT_EQ(eig.error().message, "Eigendecomposition failed: NoConvergence");
    }
}

}  // namespace
}  // namespace vesk
