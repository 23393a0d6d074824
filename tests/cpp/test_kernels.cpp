// Sparse-times-dense product kernels: exact arithmetic and failure texts.
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sparse_products.hpp"

namespace vesk {
namespace {

// Raw CSR arrays as the kernels take them: row r owns positions indptr[r] up to indptr[r + 1] in
// data and indices. n_rows is separate from indptr, so tests can make indptr too short for it.
struct Csr {
    std::vector<float> data;
    std::vector<std::int32_t> indices;
    std::vector<std::int64_t> indptr;
    std::uint64_t n_rows;
};

// Runs f and returns the text of the InvariantFailure it throws, or "<no failure>" if f returns
// normally. Any other exception propagates out and fails the calling test.
std::string failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const InvariantFailure& e) {
        return e.text();
    }
    return "<no failure>";
}

// Builds the expected bounds-failure text: oob(12, 12) gives "index out of bounds: the len is 12
// but the index is 12".
std::string oob(std::uint64_t len, std::uint64_t index) {
    return "index out of bounds: the len is " + std::to_string(len) + " but the index is " + std::to_string(index);
}

// Compares the shapes first, because memcmp then reads a.size() floats from both matrices.
// Comparing raw bytes makes NaNs and the sign of zero count, unlike == on floats.
bool same_bits(const DenseMatrix& a, const DenseMatrix& b) {
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Random CSR with unsorted, repeated columns, empty rows and mixed signs.
Csr random_csr(std::uint64_t n_rows, std::uint64_t n_cols, unsigned seed) {
    // A fixed seed per call makes each matrix reproducible from its arguments.
    std::mt19937 gen(seed);
    // Rows get 0 to 9 entries, so some are empty. Columns are drawn independently, so they may
    // repeat and arrive unsorted.
    std::uniform_int_distribution<int> len(0, 9), col(0, static_cast<int>(n_cols) - 1);
    std::normal_distribution<float> val(0.0f, 3.0f);
    // indptr starts as {0}, and each row appends the running entry count, giving n_rows + 1
    // offsets.
    Csr x{{}, {}, {0}, n_rows};
    for (std::uint64_t r = 0; r < n_rows; ++r) {
        for (int e = len(gen); e > 0; --e) x.indices.push_back(col(gen)), x.data.push_back(val(gen));
        x.indptr.push_back(static_cast<std::int64_t>(x.data.size()));
    }
    return x;
}

// The product written in the documented order: output column outer, entries
// inner, one float32 accumulator per element.
DenseMatrix csr_reference(const Csr& x, const std::vector<float>& d, std::uint64_t l) {
    DenseMatrix y = DenseMatrix::zeros(x.n_rows, l);
    for (std::uint64_t r = 0; r < x.n_rows; ++r)
        for (std::uint64_t j = 0; j < l; ++j) {
            float acc = 0.0f;
            for (auto p = x.indptr[r]; p < x.indptr[r + 1]; ++p) {
                // D is addressed as n_cols rows of l floats: column c, output column j is at c * l
                // + j. The product is held in its own float before the add.
                const float prod = x.data[p] * d[x.indices[p] * l + j];
                acc = acc + prod;
            }
            y(r, j) = acc;
        }
    return y;
}

// The pool defaults to nullptr, the call form without an arena.
DenseMatrix csr_y(const Csr& x, const std::vector<float>& d, std::uint64_t l, Pool pool = nullptr) {
    return csr_matmul_omega(x.data, x.indices, x.indptr, x.n_rows, d, l, pool);
}

std::vector<float> random_dense(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> v(0.0f, 1.0f);
    std::vector<float> d(n);
    for (float& e : d) e = v(gen);
    return d;
}

// Runs f with the portable kernels and, where the processor has them, with
// the wide-vector ones.
void for_each_kernel_kind(const std::function<void(const char*)>& f) {
    // The flag is set back to false after the plain pass. The second pass runs only where
    // wide_vectors() reports support.
    set_plain_kernels(true);
    f("plain");
    set_plain_kernels(false);
    if (wide_vectors()) f("wide");
}

TEST(CsrProduct, MatchesTheDocumentedSummationOrderBitForBit) {
    // The arena allows a concurrency of three and reserves no slot for the calling thread.
    // initialize() creates it before its first use.
    tbb::task_arena arena(3, 0);
    arena.initialize();
    // Widths around the vector and register-tile sizes (16 and 128 floats).
    for_each_kernel_kind([&](const char* kind) {
        // Each width also seeds the matrix, so every l uses a different sparsity pattern.
        for (std::uint64_t l : {1u, 4u, 7u, 16u, 17u, 33u, 110u, 128u, 129u, 200u}) {
            const std::uint64_t n_cols = 50;
            const Csr x = random_csr(300, n_cols, static_cast<unsigned>(l));
            const auto d = random_dense(n_cols * l, 99);
            const DenseMatrix expected = csr_reference(x, d, l);
            const DenseMatrix a = csr_y(x, d, l);
            const DenseMatrix b = csr_y(x, d, l, &arena);
            // n_cols plays no part in the second name of the product.
            const DenseMatrix c =
                csr_matmul_dense_colmajor(x.data, x.indices, x.indptr, x.n_rows, 12345, d, l, nullptr);
            // All three results must match the reference bit for bit: the call without a pool, the
            // call with the arena, and the column-major name.
            EXPECT_TRUE(same_bits(a, expected)) << "l=" << l << " " << kind;
            EXPECT_TRUE(same_bits(b, expected)) << "l=" << l << " " << kind;
            EXPECT_TRUE(same_bits(c, expected)) << "l=" << l << " " << kind;
        }
    });
}

// Duplicate columns within a row must be added separately and in order. Stored zeros must still
// take part in the sum, so 0 times infinity or NaN yields NaN.
TEST(CsrProduct, EntriesAreNeverSkippedOrMerged) {
    const std::uint64_t l = 3;
    // Row 0: column 1 twice (1.0 then 2.0); row 1: a stored zero on an infinite
    // and a NaN element of D; row 2: a negative zero product alone.
    std::vector<float> d = {0.1f, 0.2f, 0.3f, 0.7f, 1.3f, 1e30f, INFINITY, NAN, -2.0f};
    // With indptr {0, 2, 3, 5}: row 0 is entries 0-1 (both column 1); row 1 is entry 2 (column 2,
    // value 0); row 2 is entries 3-4 (column 2 with value 0, then column 0 with value -1). So y(2,
    // 0) = 0 * inf + -1 * 0.1, which is NaN.
    const Csr x{{1.0f, 2.0f, 0.0f, 0.0f, -1.0f}, {1, 1, 2, 2, 0}, {0, 2, 3, 5}, 3};
    const DenseMatrix y = csr_y(x, d, l);
    for (int j = 0; j < 3; ++j) {
        // Starting from +0.0, the first add leaves once unchanged, so the expected value is once
        // plus the second product, in storage order.
        const float once = 1.0f * d[3 + j];
        EXPECT_EQ(y(0, j), once + 2.0f * d[3 + j]);
    }
    EXPECT_TRUE(std::isnan(y(1, 0)));
    EXPECT_TRUE(std::isnan(y(1, 1)));
    EXPECT_EQ(y(1, 2), 0.0f);
    EXPECT_FALSE(std::signbit(y(1, 2)));  // +0.0 + (0.0 * -2.0) stays +0.0
    EXPECT_TRUE(std::isnan(y(2, 0)));     // 0 * inf poisons the sum
}

// A row is empty when its start is not below its end, and with l = 0 no entry is read at all. Each
// case must give an all-zero matrix of the listed shape without throwing.
TEST(CsrProduct, EmptyAndDecreasingRowsAreZeroWithoutFailure) {
    const std::vector<float> d = random_dense(4 * 2, 5);
    struct Case {
        const char* what;
        Csr x;
        std::uint64_t l;
        std::uint64_t rows, cols;
    };
    const Case cases[] = {
        {"no rows, indptr unread", {{}, {}, {}, 0}, 2, 0, 2},
        {"l = 0 reads no entry", {{1.0f}, {99}, {0, 5, 1}, 2}, 0, 2, 0},
        {"decreasing pairs", {{1.0f, 1.0f}, {0, 1}, {2, 0, 0}, 2}, 2, 2, 2},
        {"negative start", {{1.0f}, {0}, {-5, 1}, 1}, 2, 1, 2},
        {"start past the entries but above end", {{1.0f}, {0}, {7, 3}, 1}, 2, 1, 2},
    };
    for (const Case& c : cases) {
        const DenseMatrix y = csr_y(c.x, d, c.l);
        EXPECT_EQ(y.rows(), c.rows) << c.what;
        EXPECT_EQ(y.cols(), c.cols) << c.what;
        for (std::size_t i = 0; i < y.size(); ++i) EXPECT_EQ(y.data()[i], 0.0f) << c.what;
    }
    // A decreasing pair only empties its own row.
    const Csr mixed{{1.0f, 2.0f}, {0, 1}, {0, 1, 0, 2}, 3};
    // indptr {0, 1, 0, 2}: row 0 holds entry 0, and row 1 is the decreasing pair 1 to 0, so it
    // stays zero. Row 2 covers entries 0 and 1 again, giving 1 * d[0] + 2 * d[1 * 2 + 0].
    const DenseMatrix y = csr_y(mixed, d, 2);
    EXPECT_EQ(y(0, 1), d[1]);
    EXPECT_EQ(y(1, 0), 0.0f);
    EXPECT_EQ(y(2, 0), 1.0f * d[0] + 2.0f * d[2]);
}

// Each malformed input must throw InvariantFailure with the exact text, with and without a pool,
// for each kernel kind. A column index c is reported as its flat position c * l + j in D against
// the length n_cols * l: column 3 with l = 4 gives 12 against 12.
TEST(CsrProduct, FailureTextsOfMalformedInput) {
    // Column -1 times l = 4, taken as an unsigned 64-bit position, is 2^64 - 4.
    const std::uint64_t two64_minus_4 = std::numeric_limits<std::uint64_t>::max() - 3;
    struct Case {
        const char* what;
        Csr x;
        std::uint64_t n_cols, l;
        std::string text;
        std::uint64_t d_len = 0;  // 0: n_cols * l
    };
    // indptr values compare as unsigned. A start of -5 lies above any end, so that row is empty.
    // An end of -1 lies above any start, so that row runs until data or indices ends, at index 2
    // here. Note that even with l = 0, indptr must still hold n_rows + 1 offsets.
    const Case cases[] = {
        {"column equal to n_cols", {{1.0f}, {3}, {0, 1}, 1}, 3, 4, oob(12, 12)},
        {"column -1 with l = 4", {{1.0f}, {-1}, {0, 1}, 1}, 3, 4, oob(12, two64_minus_4)},
        {"short indptr", {{1.0f, 1.0f}, {0, 0}, {0, 1, 2}, 5}, 3, 2, oob(3, 3)},
        {"short indptr with l = 0", {{}, {}, {0, 0}, 3}, 3, 0, oob(2, 2)},
        {"empty indptr", {{}, {}, {}, 1}, 3, 2, oob(0, 0)},
        {"negative end runs off the entries", {{1.0f, 1.0f, 1.0f}, {0, 0}, {1, -1}, 1}, 3, 2, oob(2, 2)},
        {"indices shorter than data", {{1.0f, 1.0f}, {0}, {0, 2}, 1}, 3, 2, oob(1, 1)},
        {"data shorter than indices", {{1.0f}, {0, 0}, {0, 2}, 1}, 3, 2, oob(1, 1)},
        // Only the second output column leaves D: the position test of j = 1.
        {"D shorter than n_cols * l", {{1.0f}, {2}, {0, 1}, 1}, 3, 2, oob(5, 5), 5},
        // Rows 1 and 3 both fail; row 1's text is raised.
        {"lowest failing row wins", {{1.0f, 1.0f, 1.0f, 1.0f}, {0, 9, 0, -1}, {0, 1, 2, 3, 4}, 4}, 3, 2, oob(6, 18)},
        {"within a row, the column test comes before running off", {{1.0f, 1.0f}, {5, 0}, {0, 3}, 1}, 3, 2, oob(6, 10)},
        // Valid entries first, over two register tiles of output columns.
        {"last entry of a long row leaves D",
         {std::vector<float>(6, 1.0f), {0, 1, 2, 0, 1, 3}, {0, 6}, 1},
         3,
         130,
         oob(390, 390)},
    };
    for_each_kernel_kind([&](const char* kind) {
        for (const Case& c : cases) {
            // A d_len of 0 means a full n_cols * l buffer of ones; only the case of a short D uses
            // a shorter buffer.
            const std::vector<float> d(c.d_len != 0 ? c.d_len : c.n_cols * c.l, 1.0f);
            EXPECT_EQ(failure_of([&] { csr_y(c.x, d, c.l); }), c.text) << c.what << " " << kind;
            // A fresh two-thread arena is made for each case. The pooled call must report the same
            // text as the sequential one, which is the text of the lowest failing row.
            tbb::task_arena arena(2, 0);
            EXPECT_EQ(failure_of([&] { csr_y(c.x, d, c.l, &arena); }), c.text) << c.what << " (pool) " << kind;
        }
    });
}

// ---- transpose product ----

struct Csc {
    // Column-major counterpart of Csr: column c owns positions colptr[c] up to colptr[c + 1] in
    // vals and rows. Here colptr is unsigned, unlike indptr.
    std::vector<float> vals;
    std::vector<std::int32_t> rows;
    std::vector<std::uint64_t> colptr;
    std::uint64_t n_cols;
};

DenseMatrix csc_b(const Csc& x, const DenseMatrix& q, std::uint64_t l, Pool pool = nullptr) {
    return csc_transpose_matmul_dense(x.vals, x.rows, x.colptr, x.n_cols, q, l, pool);
}

// A rows x cols matrix filled in storage order from a seeded normal sequence.
DenseMatrix dense(std::size_t rows, std::size_t cols, unsigned seed) {
    DenseMatrix m = DenseMatrix::zeros(rows, cols);
    const auto v = random_dense(rows * cols, seed);
    std::copy(v.begin(), v.end(), m.data());
    return m;
}

// For each column c and output column j, the transpose product must equal, bit for bit, the
// float32 sum of vals[p] * Q(row, j) over c's entries in storage order. This holds with and
// without a pool.
TEST(TransposeProduct, SumsEachColumnsEntriesInStorageOrder) {
    std::mt19937 gen(3);
    const std::uint64_t n_cols = 40, n_rows = 70, l = 9;
    Csc x{{}, {}, {0}, n_cols};
    for (std::uint64_t c = 0; c < n_cols; ++c) {
        // Up to 11 entries per column, with rows drawn so they can repeat. Values are integers
        // from -1000 to 1000 divided by 77.
        for (int e = static_cast<int>(gen() % 12); e > 0; --e) {
            x.rows.push_back(static_cast<std::int32_t>(gen() % n_rows));
            x.vals.push_back(static_cast<float>(static_cast<int>(gen() % 2001) - 1000) / 77.0f);
        }
        x.colptr.push_back(x.rows.size());
    }
    const DenseMatrix q = dense(n_rows, l, 11);
    DenseMatrix expected = DenseMatrix::zeros(n_cols, l);
    for (std::uint64_t c = 0; c < n_cols; ++c)
        for (std::uint64_t j = 0; j < l; ++j) {
            float acc = 0.0f;
            for (auto p = x.colptr[c]; p < x.colptr[c + 1]; ++p) {
                const float prod = x.vals[p] * q(x.rows[p], j);
                acc = acc + prod;
            }
            expected(c, j) = acc;
        }
    // A four-thread arena for the pooled call.
    tbb::task_arena arena(4, 0);
    EXPECT_TRUE(same_bits(csc_b(x, q, l), expected));
    EXPECT_TRUE(same_bits(csc_b(x, q, l, &arena), expected));
}

TEST(TransposeProduct, EdgeShapesAndFailureTexts) {
    const DenseMatrix q = dense(3, 2, 1);
    // No columns: empty result without reading colptr.
    EXPECT_EQ(csc_b({{}, {}, {}, 0}, q, 2).rows(), 0u);
    // A decreasing pair is an empty column.
    const DenseMatrix b = csc_b({{2.0f}, {1}, {1, 0, 1}, 2}, q, 2);
    EXPECT_EQ(b(0, 0), 0.0f);
    EXPECT_EQ(b(1, 1), 2.0f * q(1, 1));

    struct Case {
        const char* what;
        Csc x;
        std::uint64_t l;
        std::string text;
    };
    // A colptr, rows or vals bound gives the indexed text with that array's length. A row outside
    // Q, a negative row, or an l wider than Q gives the plain matrix text instead. Unlike the CSR
    // product, vals is still checked when l = 0.
    const Case cases[] = {
        {"short colptr", {{1.0f}, {0}, {0, 1}, 3}, 2, oob(2, 2)},
        {"empty colptr", {{}, {}, {}, 1}, 2, oob(0, 0)},
        {"entries past csc_rows", {{1.0f, 1.0f}, {0}, {0, 2}, 1}, 2, oob(1, 1)},
        {"entries past csc_vals even with l = 0", {{1.0f}, {0, 0}, {0, 2}, 1}, 0, oob(1, 1)},
        {"row outside Q", {{1.0f}, {3}, {0, 1}, 1}, 2, "matrix index out of bounds"},
        {"negative row", {{1.0f}, {-1}, {0, 1}, 1}, 2, "matrix index out of bounds"},
        {"Q narrower than l", {{1.0f}, {0}, {0, 1}, 1}, 3, "matrix index out of bounds"},
        {"lowest failing column wins", {{1.0f, 1.0f, 1.0f}, {0, 7}, {0, 1, 2, 9}, 3}, 2, "matrix index out of bounds"},
    };
    // Only the sequential call is checked here; the lowest failing column's text must win.
    for (const Case& c : cases) EXPECT_EQ(failure_of([&] { csc_b(c.x, q, c.l); }), c.text) << c.what;
}

// ---- the transposed form and its product ----

// X^T Q summed per column over its entries in ascending row order, the
// entries of one row in storage order.
DenseMatrix transpose_reference(const Csr& x, std::uint64_t n_cols, const DenseMatrix& q) {
    const std::size_t l = q.cols();
    DenseMatrix b = DenseMatrix::zeros(n_cols, l);
    for (std::uint64_t r = 0; r < x.n_rows; ++r)
        for (auto p = x.indptr[r]; p < x.indptr[r + 1]; ++p)
            for (std::size_t j = 0; j < l; ++j) {
                const float prod = x.data[p] * q(r, j);
                // Adding row by row gives each element of column c its products in ascending row
                // order, and within a row in storage order.
                b(x.indices[p], j) = b(x.indices[p], j) + prod;
            }
    return b;
}

// build_transposed must choose the paneled form, with short_rows set, for x, and the plain CSC
// layout for shifted. In every case transpose_times must match the reference bit for bit, for each
// width, pool and kernel kind.
TEST(TransposedForm, ProductsSumEachColumnInRowOrderForEveryLayoutPoolAndKernel) {
    // Large enough for many row panels and column blocks; a skewed column
    // distribution leaves some columns empty in most panels.
    const std::uint64_t n_rows = 3000, n_cols = 120;
    Csr x{{}, {}, {0}, n_rows};
    std::mt19937 gen(17);
    std::uniform_int_distribution<int> len(0, 40);
    std::normal_distribution<float> val(0.0f, 2.0f);
    for (std::uint64_t r = 0; r < n_rows; ++r) {
        for (int e = len(gen); e > 0; --e) {
            const auto u = static_cast<double>(gen() % 10000) / 10000.0;
            // Squaring u skews columns toward 0. Any u below 0.5 gives u * u below 0.25, so the
            // column lands in the first 30 of 120.
            x.indices.push_back(static_cast<std::int32_t>(u * u * n_cols));  // repeats within a row too
            x.data.push_back(val(gen));
        }
        x.indptr.push_back(static_cast<std::int64_t>(x.data.size()));
    }
    // The same matrix with an uncovered leading entry: indptr no longer
    // starts at 0, which takes the plain CSC layout.
    Csr shifted = x;
    // Prepending one entry and adding 1 to every offset keeps each row's entries unchanged, while
    // entry 0 is left outside all rows.
    shifted.data.insert(shifted.data.begin(), 99.0f);
    shifted.indices.insert(shifted.indices.begin(), 3);
    for (auto& p : shifted.indptr) ++p;
    // Arenas of one and three threads, plus nullptr below, cover the pool choices.
    tbb::task_arena one(1, 0), three(3, 0);
    for (std::uint64_t l : {1u, 17u, 110u, 130u}) {
        const DenseMatrix q = dense(n_rows, l, static_cast<unsigned>(l));
        const DenseMatrix expected = transpose_reference(x, n_cols, q);
        for_each_kernel_kind([&](const char* kind) {
            for (const Csr* m : {&x, &shifted}) {
                for (Pool pool : {static_cast<Pool>(nullptr), &one, &three}) {
                    auto t = build_transposed(m->data, m->indices, m->indptr, n_rows, n_cols, pool);
                    ASSERT_TRUE(t.ok());
                    // The paneled form is expected only for x, whose indptr starts at 0.
                    EXPECT_EQ(t.value().paneled, m == &x);
                    EXPECT_EQ(t.value().short_rows, m == &x);
                    EXPECT_TRUE(same_bits(transpose_times(t.value(), q, l, pool), expected))
                        << "l=" << l << " " << kind << (m == &x ? " panels" : " csc");
                }
            }
        });
    }
}

TEST(TransposedForm, PanelsOverSixteenBitRowsKeepFullRowNumbers) {
    // Entries in the first and the last rows only: panels are cut by entries,
    // so one panel spans the empty rows between, more than 16 bits can count.
    const std::uint64_t n_rows = 140000, n_cols = 30;
    // Rows 0-199 and the last 200 each hold 20 entries, and the 139600 rows between them are
    // empty. Unlike the smaller matrix, this one must give a paneled form with short_rows false.
    Csr x{{}, {}, {0}, n_rows};
    std::mt19937 gen(5);
    for (std::uint64_t r = 0; r < n_rows; ++r) {
        if (r < 200 || r + 200 >= n_rows)
            for (int e = 0; e < 20; ++e) {
                x.indices.push_back(static_cast<std::int32_t>(gen() % n_cols));
                x.data.push_back(static_cast<float>(gen() % 1000) / 7.0f);
            }
        x.indptr.push_back(static_cast<std::int64_t>(x.data.size()));
    }
    const std::uint64_t l = 17;
    const DenseMatrix q = dense(n_rows, l, 3);
    const DenseMatrix expected = transpose_reference(x, n_cols, q);
    tbb::task_arena three(3, 0);
    for_each_kernel_kind([&](const char* kind) {
        for (Pool pool : {static_cast<Pool>(nullptr), &three}) {
            auto t = build_transposed(x.data, x.indices, x.indptr, n_rows, n_cols, pool);
            ASSERT_TRUE(t.ok());
            EXPECT_TRUE(t.value().paneled);
            EXPECT_FALSE(t.value().short_rows);
            EXPECT_TRUE(same_bits(transpose_times(t.value(), q, l, pool), expected)) << kind;
        }
    });
}

TEST(TransposedForm, ArraysChangedDuringTheBuildNeverWriteOutOfBounds) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "races on the input by design";
#endif
    // Another thread keeps rewriting columns (to other valid ones and to
    // out-of-range ones) and row starts while the form is built: each build
    // returns a well-formed form or fails as an internal invariant.
    const Csr x = random_csr(20000, 64, 5);
    Csr moving = x;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::mt19937 gen(1);
        // The writer changes moving's buffers through volatile pointers. The vectors are never
        // resized, so the pointers stay valid until the join.
        volatile std::int32_t* cols = moving.indices.data();
        volatile std::int64_t* starts = moving.indptr.data();
        while (!stop.load()) {
            const std::size_t p = gen() % moving.indices.size();
            // When gen() % 64 is 0, the column becomes -1, which is out of range.
            cols[p] = gen() % 64 == 0 ? -1 : static_cast<std::int32_t>(gen() % 64);
            if (gen() % 16 == 0) {
                // r runs from 1 to n_rows - 1, so indptr[0] and the last offset never move. Each
                // such change shifts one row start by -1, 0 or +1.
                const std::size_t r = 1 + gen() % (moving.n_rows - 1);
                starts[r] = starts[r] + static_cast<std::int64_t>(gen() % 3) - 1;
            }
            // Now and then, so that some builds also run undisturbed.
            std::this_thread::sleep_for(std::chrono::microseconds(gen() % 1000));
        }
    });
    tbb::task_arena arena(3, 0);
    // Each of the 200 builds ends in exactly one of these two counts.
    int built = 0, failed = 0;
    for (int i = 0; i < 200; ++i) {
        try {
            auto t = build_transposed(moving.data, moving.indices, moving.indptr, moving.n_rows, 64, &arena);
            if (t.ok()) {
                // The product of a built form must have one row per column, 64 here.
                const DenseMatrix b = transpose_times(t.value(), dense(moving.n_rows, 8, 2), 8, &arena);
                EXPECT_EQ(b.rows(), 64u);
            }
            ++built;
        } catch (const InvariantFailure&) {
            ++failed;
        }
    }
    // Stop the writer before joining it, so that moving is no longer written once the loop is
    // over.
    stop = true;
    writer.join();
    EXPECT_EQ(built + failed, 200);
}

// dense_rows_times must equal, bit for bit, the row-times-matrix product with each element summed
// in order over j = 0 to 22. Widths k lie around 16 and 128, and the check runs with and without a
// pool.
TEST(DenseRowsTimes, EachElementIsAnOrderedSumOverTheInnerDimension) {
    for (std::size_t k : {1u, 16u, 100u, 131u}) {
        const DenseMatrix y = dense(37, 23, 4), m = dense(23, k, 5);
        DenseMatrix expected = DenseMatrix::zeros(37, k);
        for (std::size_t r = 0; r < 37; ++r)
            for (std::size_t i = 0; i < k; ++i) {
                float acc = 0.0f;
                for (std::size_t j = 0; j < 23; ++j) {
                    const float prod = y(r, j) * m(j, i);
                    acc = acc + prod;
                }
                expected(r, i) = acc;
            }
        // The three-thread arena is shared by both kernel kinds for this width.
        tbb::task_arena arena(3, 0);
        for_each_kernel_kind([&](const char* kind) {
            EXPECT_TRUE(same_bits(dense_rows_times(y, m, nullptr), expected)) << k << " " << kind;
            EXPECT_TRUE(same_bits(dense_rows_times(y, m, &arena), expected)) << k << " " << kind;
        });
    }
}

}  // namespace
}  // namespace vesk
