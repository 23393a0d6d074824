// Frequent-Directions sketching: the streamed sketch, its shrinks and the transform product.
#include "fd.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "dense_solver.hpp"
#include "projection.hpp"
#include "sparse_products.hpp"

namespace vesk {

namespace {

constexpr const char* NON_FINITE = "the input holds non-finite values or overflows single precision";

// Singular values and the full V^T of an m x l row-major matrix, with buffers
// kept across the decompositions of one fit.
class Decomposition {
public:
    std::vector<float> s;   // min(m, l) values, descending
    std::vector<float> vt;  // l x l, column-major: row i of V^T is vt[i + j * l]

    // On failure, the text of the error; NaN and infinity are refused before
    // LAPACK sees them, as the serial sgesvd may never return on an infinity.
    std::optional<std::string> run(const float* rows, std::size_t m, std::size_t l) {
        if (m > INT_MAX || l > INT_MAX)
            return "matrix of " + std::to_string(m) + " x " + std::to_string(l) + " is too large to decompose";
        const int im = static_cast<int>(m), il = static_cast<int>(l);
        std::size_t count = 0;
        if (__builtin_mul_overflow(m, l, &count) || (l != 0 && l > SIZE_MAX / l))
            return "matrix of " + std::to_string(m) + " x " + std::to_string(l) + " is too large to decompose";
        a_.resize(count);
        // LAPACK is column-major: transpose while copying, and check every value.
        bool finite = true;
        for (std::size_t i = 0; i < m; ++i) {
            const float* row = rows + i * l;
            for (std::size_t j = 0; j < l; ++j) {
                const float v = row[j];
                finite &= std::isfinite(v);
                a_[i + j * m] = v;
            }
        }
        if (!finite) return std::string(NON_FINITE);
        return singular_values_and_vt(a_, im, il, s, vt, work_);
    }

private:
    std::vector<float> a_, work_;
};

std::optional<Error> shrink_with(Decomposition& svd, DenseMatrix& sketch, std::size_t k) {
    const std::size_t rows = sketch.rows(), l = sketch.cols();
    if (auto failure = svd.run(sketch.data(), rows, l)) return value_error("SVD (shrink) failed: " + *failure);
    const float s_k = svd.s[k - 1];
    const float delta = s_k * s_k;
    std::memset(sketch.data(), 0, rows * l * sizeof(float));
    // Only the values above the k-th survive; the k-th and any tied with it
    // shrink to zero, and so does a NaN (the comparison fails).
    for (std::size_t i = 0; i + 1 < k; ++i) {
        const float x = svd.s[i] * svd.s[i];
        const float shrunk = x > delta ? std::sqrt(x - delta) : 0.0f;
        float* row = sketch.row(i);
        for (std::size_t j = 0; j < l; ++j) row[j] = shrunk * svd.vt[i + j * l];
    }
    return std::nullopt;
}

}  // namespace

std::optional<Error> shrink(DenseMatrix& sketch, std::uint64_t k) {
    if (k == 0 || k > std::min(sketch.rows(), sketch.cols())) return value_error("Invalid k");
    Decomposition svd;
    return shrink_with(svd, sketch, k);
}

Result<FdFit> fd_fit(const DenseMatrix& y, std::uint64_t k) {
    const std::size_t n = y.rows(), l = y.cols();
    if (k == 0 || k > l) return value_error("Invalid k");
    // Nothing to learn from, and no decomposition of an empty sketch exists.
    if (n == 0) return value_error("Cannot fit on a matrix with no rows");
    const std::size_t sketch_rows = std::max(8 * k, k + 1);
    // Rows beyond n would never be written, so a short input needs no more.
    DenseMatrix sketch = DenseMatrix::zeros(std::min(sketch_rows, n), l);
    Decomposition svd;
    std::size_t filled_rows = 0;
    for (std::size_t j = 0; j < n; ++j) {
        if (filled_rows == sketch_rows) {
            if (auto failure = shrink_with(svd, sketch, k)) return std::move(*failure);
            filled_rows = k;
        }
        std::memcpy(sketch.row(filled_rows), y.row(j), l * sizeof(float));
        ++filled_rows;
    }

    if (auto failure = svd.run(sketch.data(), filled_rows, l)) return value_error("Final SVD failed: " + *failure);
    sketch = DenseMatrix();

    FdFit fit;
    fit.components_t = DenseMatrix::zeros(l, k);
    for (std::size_t j = 0; j < l; ++j)
        for (std::size_t i = 0; i < k; ++i) fit.components_t(j, i) = svd.vt[i + j * l];

    fit.embedding = DenseMatrix::zeros(n, k);
    // sgemm takes int dimensions: go through the rows in blocks it can address.
    const int ik = static_cast<int>(k), il = static_cast<int>(l);
    for (std::size_t r = 0; r < n; r += INT_MAX) {
        const int block = static_cast<int>(std::min<std::size_t>(n - r, INT_MAX));
        matmul_rows(y.row(r), fit.components_t.data(), fit.embedding.row(r), block, il, ik);
    }
    return fit;
}

DenseMatrix compute_fd_transform(const DenseMatrix& y_new, const DenseMatrix& components_t, std::uint64_t l,
                                 std::uint64_t n_rows, Pool pool) {
    if (y_new.rows() != n_rows || y_new.cols() != l || components_t.rows() != l)
        invariant_failed("projection of shape " + std::to_string(y_new.rows()) + " x " +
                         std::to_string(y_new.cols()) + " does not match components of shape " +
                         std::to_string(components_t.rows()) + " x " + std::to_string(components_t.cols()));
    return dense_rows_times(y_new, components_t, pool);
}

// ---- from CSR ------------------------------------------------------------------

Result<FdCsrFit> fd_fit_csr(std::span<const float> data, std::span<const std::int32_t> indices,
                            std::span<const std::int64_t> indptr, std::uint64_t n_rows, std::uint64_t n_cols,
                            std::uint64_t k, std::uint64_t oversample, std::uint64_t seed, Pool pool) {
    std::uint64_t l = 0;
    if (__builtin_add_overflow(k, oversample, &l))
        return value_error("k + oversample overflows: k=" + std::to_string(k) +
                           ", oversample=" + std::to_string(oversample));
    // The decompositions take 32-bit dimensions, so a wider sketch could only
    // fail; refuse it before drawing and projecting gigabytes for it.
    if (l > kMaxInt32)
        return value_error("k + oversample = " + std::to_string(l) + " exceeds " + std::to_string(kMaxInt32) +
                           ", the widest sketch that can be decomposed");
    ProjectionRng rng(seed);
    Result<std::vector<float>> drawn = sign_omega(rng, n_cols, l);
    if (!drawn) return drawn.error();
    auto signs = std::make_shared<const std::vector<float>>(std::move(drawn).value());

    auto start = start_timing();
    const DenseMatrix y = csr_matmul_omega(data, indices, indptr, n_rows, *signs, l, pool);
    print_timing("build y (fd_fit)", start);
    start = start_timing();
    Result<FdFit> sketched = fd_fit(y, k);
    if (!sketched) return sketched.error();
    print_timing("fd_fit", start);

    FdCsrFit out;
    out.model.components_t = std::make_shared<const DenseMatrix>(std::move(sketched->components_t));
    out.model.omega = std::move(signs);
    out.model.n_cols = n_cols;
    out.model.k = k;
    out.model.oversample = oversample;
    out.model.l = l;
    out.embedding = std::move(sketched->embedding);
    return out;
}

Result<DenseMatrix> fd_transform_csr(std::span<const float> data, std::span<const std::int32_t> indices,
                                     std::span<const std::int64_t> indptr, std::uint64_t n_rows,
                                     std::uint64_t n_cols, const FdEmbedModel& model, Pool pool) {
    if (Status fits = check_fitted_cols(n_cols, model.n_cols); !fits) return fits.error();
    auto start = start_timing();
    const DenseMatrix y_new = csr_matmul_omega(data, indices, indptr, n_rows, *model.omega, model.l, pool);
    print_timing("build y_new (fd_transform)", start);
    start = start_timing();
    DenseMatrix out = compute_fd_transform(y_new, *model.components_t, model.l, n_rows, pool);
    print_timing("apply projection (fd_transform)", start);
    return out;
}

}  // namespace vesk
