// Frequent-Directions sketching of a randomly projected CSR matrix.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "csr.hpp"
#include "threads.hpp"
#include "util.hpp"

namespace vesk {

struct FdFit {
    DenseMatrix embedding;     // n x k, y x components_t
    DenseMatrix components_t;  // l x k; column i is component i
};

// Streams the rows of `y` (n x l) through a sketch of max(8k, k + 1) rows and
// returns the k leading right singular vectors of the final sketch with the
// projection of `y` onto them. Fails with a ValueError for k outside [1, l],
// for a `y` without rows, for a decomposition holding NaN or infinity, and
// for a failed decomposition. The embedding is the BLAS product's (its
// summation order); on the calling thread. O(n l min(8k, l)) for the
// decompositions (one per 7k rows) plus O(n l k) for the embedding.
Result<FdFit> fd_fit(const DenseMatrix& y, std::uint64_t k);

// One shrink of a full sketch: every squared singular value is lowered by the
// k-th largest one; the k - 1 survivors become the top rows, the rest zero.
// ValueError "Invalid k" for k outside [1, min(rows, cols)], or the failed
// decomposition's; the sketch is unchanged on failure. O(rows l min(rows, l)).
Status shrink(DenseMatrix& sketch, std::uint64_t k);

// The n_rows x k embedding y_new x components_t, computed row-parallel with
// sequential float32 dot products (j ascending from +0.0, products rounded
// before the add), so the bits never depend on the pool. Shapes that do not
// match fail as an internal invariant. O(n_rows l k).
DenseMatrix compute_fd_transform(const DenseMatrix& y_new, const DenseMatrix& components_t, std::uint64_t l,
                                 std::uint64_t n_rows, Pool pool);

// Fitted Frequent-Directions state. Immutable; the large members are shared
// with every transform still running on it.
struct FdEmbedModel {
    std::shared_ptr<const DenseMatrix> components_t;  // l x k
    std::shared_ptr<const std::vector<float>> omega;  // n_cols x l signs, row-major
    std::uint64_t n_cols = 0;
    std::uint64_t k = 0;
    std::uint64_t oversample = 0;
    std::uint64_t l = 0;

    FdEmbedModel() = default;
    FdEmbedModel(FdEmbedModel&&) = default;
    // Another holder of the same state.
    FdEmbedModel share() const { return *this; }
    FdEmbedModel& operator=(FdEmbedModel&&) = default;
    ~FdEmbedModel() {
        // The components go first, then the projection.
        components_t.reset();
        omega.reset();
    }

private:
    // Copies are made only by share(), so that sharing is always explicit.
    FdEmbedModel(const FdEmbedModel&) = default;
};

// A fitted model and the training rows' embedding.
struct FdCsrFit {
    FdEmbedModel model;
    DenseMatrix embedding;  // n_rows x k
};

// Draws the n_cols x (k + oversample) sign projection from `seed`, projects
// the CSR matrix with it and sketches the projection (fd_fit). ValueError when
// k + oversample overflows or exceeds the int32 limit, and for fd_fit's
// errors; a malformed CSR is a failed invariant, reported for its lowest row.
Result<FdCsrFit> fd_fit_csr(std::span<const float> data, std::span<const std::int32_t> indices,
                            std::span<const std::int64_t> indptr, std::uint64_t n_rows, std::uint64_t n_cols,
                            std::uint64_t k, std::uint64_t oversample, std::uint64_t seed, Pool pool);

// Projects the CSR matrix with the model's signs and applies its components.
// ValueError when n_cols is not the fitted one.
Result<DenseMatrix> fd_transform_csr(std::span<const float> data, std::span<const std::int32_t> indices,
                                     std::span<const std::int64_t> indptr, std::uint64_t n_rows, std::uint64_t n_cols,
                                     const FdEmbedModel& model, Pool pool);

}  // namespace vesk
