// The LAPACK-backed helpers of the truncated SVD: thin Q and symmetric eigen.
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <cmath>
#include <cstring>
#include <random>

#include "dense_solver.hpp"

namespace vesk {
namespace {

DenseMatrix random_matrix(std::size_t rows, std::size_t cols, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> v(0.0f, 1.0f);
    DenseMatrix m = DenseMatrix::zeros(rows, cols);
    for (std::size_t i = 0; i < m.size(); ++i) m.data()[i] = v(gen);
    return m;
}

// Q^T A as doubles.
std::vector<double> qt_a(const DenseMatrix& q, const DenseMatrix& a) {
    std::vector<double> r(q.cols() * a.cols(), 0.0);
    for (std::size_t i = 0; i < a.rows(); ++i)
        for (std::size_t p = 0; p < q.cols(); ++p)
            for (std::size_t j = 0; j < a.cols(); ++j) r[p * a.cols() + j] += double(q(i, p)) * a(i, j);
    return r;
}

TEST(ThinQ, OrthonormalColumnsSpanningTheInput) {
    struct Case {
        std::size_t m, n;
    };
    // Square, wide, short-tall and tall enough for the blocked tree.
    for (const Case c : {Case{5, 5}, Case{3, 7}, Case{40, 6}, Case{9000, 13}, Case{30000, 110},
                         Case{50000, 110}}) {  // the last one nests the tree
        const DenseMatrix a = random_matrix(c.m, c.n, static_cast<unsigned>(c.m + c.n));
        const DenseMatrix q = thin_q_from(a);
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

TEST(ThinQ, SameBitsForEveryWorkerCount) {
    const DenseMatrix a = random_matrix(20000, 40, 7);
    const DenseMatrix first = thin_q_from(a);
    for (int workers : {1, 3, 8, 8, 8}) {
        tbb::task_arena arena(workers);
        DenseMatrix q;
        arena.execute([&] { q = thin_q_from(a); });
        EXPECT_EQ(std::memcmp(q.data(), first.data(), q.size() * sizeof(float)), 0) << workers;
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
