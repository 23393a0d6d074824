// Frequent-Directions sketching: the streamed sketch, its shrinks and the transform product.
#include "fd.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "dense_solver.hpp"
#include "projection.hpp"
#include "sparse_products.hpp"

namespace vesk {

namespace {

// The sketch holds this many rows per component: a shrink then frees 7 k
// rows, so a decomposition comes once per 7 k input rows, and the sketch's
// covariance error stays within ||Y - Y_k||_F^2 / (7 k).
constexpr std::size_t kSketchRowsPerComponent = 8;

constexpr const char* kNonFinite = "the input holds non-finite values or overflows single precision";

// Singular values and the full V^T of an m x l row-major matrix, with buffers
// kept across the decompositions of one fit.
class Decomposition {
public:
    std::vector<float> s;   // min(m, l) values, descending
    std::vector<float> vt;  // l x l, column-major: row i of V^T is vt[i + j * l]

    // A failure is a ValueError with the text for the caller to prefix. NaN
    // and infinity are refused before LAPACK sees them, as the serial sgesvd
    // may never return on an infinity.
    Status run(const float* rows, std::size_t m, std::size_t l) {
        std::size_t count = 0;
        if (m > kMaxInt32 || l > kMaxInt32 || __builtin_mul_overflow(m, l, &count))
            return value_error("matrix of " + std::to_string(m) + " x " + std::to_string(l) +
                               " is too large to decompose");
        a_.resize(count);
        transpose_copy(rows, m, l, l, a_.data(), m);  // LAPACK is column-major
        if (!std::all_of(a_.begin(), a_.end(), [](float v) { return std::isfinite(v); }))
            return value_error(kNonFinite);
        return singular_values_and_vt(a_, static_cast<int>(m), static_cast<int>(l), s, vt, work_);
    }

private:
    std::vector<float> a_, work_;
};

// An error of the decomposition behind `step`, e.g. "SVD (shrink) failed: ...".
Error decomposition_failed(const char* step, const Status& failure) {
    return value_error(std::string(step) + " failed: " + failure.error().message);
}

Status shrink_with(Decomposition& svd, DenseMatrix& sketch, std::size_t k) {
    const std::size_t rows = sketch.rows(), l = sketch.cols();
    if (Status done = svd.run(sketch.data(), rows, l); !done) return decomposition_failed("SVD (shrink)", done);
    const float s_k = svd.s[k - 1];
    const float delta = s_k * s_k;
    std::fill_n(sketch.data(), rows * l, 0.0f);
    // Only the values above the k-th survive; the k-th and any tied with it
    // shrink to zero, and so does a NaN (the comparison fails).
    for (std::size_t i = 0; i + 1 < k; ++i) {
        const float x = svd.s[i] * svd.s[i];
        const float shrunk = x > delta ? std::sqrt(x - delta) : 0.0f;
        float* row = sketch.row(i);
        for (std::size_t j = 0; j < l; ++j) row[j] = shrunk * svd.vt[i + j * l];
    }
    return success();
}

}  // namespace

Status shrink(DenseMatrix& sketch, std::uint64_t k) {
    if (k == 0 || k > std::min(sketch.rows(), sketch.cols())) return value_error("Invalid k");
    Decomposition svd;
    return shrink_with(svd, sketch, k);
}

Result<FdFit> fd_fit(const DenseMatrix& y, std::uint64_t k) {
    const std::size_t n = y.rows(), l = y.cols();
    if (k == 0 || k > l) return value_error("Invalid k");
    // Nothing to learn from, and no decomposition of an empty sketch exists.
    if (n == 0) return value_error("Cannot fit on a matrix with no rows");
    const std::size_t sketch_rows = std::max(kSketchRowsPerComponent * k, k + 1);
    // Rows beyond n would never be written, so a short input needs no more.
    DenseMatrix sketch = DenseMatrix::zeros(std::min(sketch_rows, n), l);
    Decomposition svd;
    std::size_t filled_rows = 0;
    for (std::size_t r = 0; r < n; ++r) {
        if (filled_rows == sketch_rows) {
            if (Status shrunk = shrink_with(svd, sketch, k); !shrunk) return shrunk.error();
            filled_rows = k;
        }
        std::copy_n(y.row(r), l, sketch.row(filled_rows));
        ++filled_rows;
    }

    if (Status done = svd.run(sketch.data(), filled_rows, l); !done) return decomposition_failed("Final SVD", done);
    sketch = DenseMatrix();

    FdFit fit;
    fit.components_t = DenseMatrix::zeros(l, k);
    for (std::size_t j = 0; j < l; ++j)
        for (std::size_t i = 0; i < k; ++i) fit.components_t(j, i) = svd.vt[i + j * l];

    fit.embedding = DenseMatrix::zeros(n, k);
    // sgemm takes int dimensions: go through the rows in blocks it can address.
    for (std::size_t r = 0; r < n; r += kMaxInt32) {
        const std::size_t block = std::min<std::size_t>(n - r, kMaxInt32);
        matmul_rows(y.row(r), fit.components_t.data(), fit.embedding.row(r), block, l, k);
    }
    return fit;
}

DenseMatrix compute_fd_transform(const DenseMatrix& y_new, const DenseMatrix& components_t, std::uint64_t l,
                                 std::uint64_t n_rows, Pool pool) {
    if (y_new.rows() != n_rows || y_new.cols() != l || components_t.rows() != l)
        invariant_failed("projection of shape " + std::to_string(y_new.rows()) + " x " + std::to_string(y_new.cols()) +
                         " does not match components of shape " + std::to_string(components_t.rows()) + " x " +
                         std::to_string(components_t.cols()));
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
                                     std::span<const std::int64_t> indptr, std::uint64_t n_rows, std::uint64_t n_cols,
                                     const FdEmbedModel& model, Pool pool) {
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
