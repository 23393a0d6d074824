// Frequent-Directions sketching of a randomly projected CSR matrix.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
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
// for a failed decomposition.
Result<FdFit> fd_fit(const DenseMatrix& y, std::uint64_t k);

// One shrink of a full sketch: every squared singular value is lowered by the
// k-th largest one; the k - 1 survivors become the top rows, the rest zero.
// The sketch is unchanged on failure.
std::optional<Error> shrink(DenseMatrix& sketch, std::uint64_t k);

// The n_rows x k embedding y_new x components_t, computed row-parallel with
// sequential float32 dot products, so the bits never depend on the pool.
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
    FdEmbedModel& operator=(FdEmbedModel&&) = default;
    ~FdEmbedModel() {
        // The components go first, then the projection.
        components_t.reset();
        omega.reset();
    }
};

}  // namespace vesk
