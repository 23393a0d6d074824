// Entry points of the reducers: Frequent Directions and truncated SVD.
#include <array>
#include <memory>
#include <optional>

#include "fd.hpp"
#include "projection.hpp"
#include "py/binding.hpp"
#include "py/csr_args.hpp"
#include "py/entry_points.hpp"
#include "py/handles.hpp"
#include "py/numpy.hpp"
#include "threads.hpp"
#include "truncated_svd.hpp"

namespace vesk::entry {

namespace {

// Oversampling of a Frequent-Directions fit when the caller gives none.
constexpr std::uint64_t kDefaultFdOversample = 16;

// The randomized SVD's power iterations and oversampling: the choices of the
// common randomized-SVD implementations, which keep the singular values of
// TF-IDF matrices within float32 noise of a converged solver.
constexpr std::uint64_t kSvdPowerIterations = 5;
constexpr std::uint64_t kSvdOversample = 10;

// Binds and converts the arguments of a reducer's transform, (model_id, data,
// indices, indptr, n_rows, n_cols), then checks the array layouts. Returns the
// handle's state, or null with the exception set.
template <HandleKind K>
const typename HandleTraits<K>::State* convert_transform_args(const char* name, PyObject* const* args, Py_ssize_t nargs,
                                                              PyObject* kwnames, py::CsrViews& in) {
    static constexpr std::array<const char*, 6> params{"model_id", "data", "indices", "indptr", "n_rows", "n_cols"};
    py::Args<6> a;
    if (!py::bind(name, params, 6, args, nargs, kwnames, a)) return nullptr;
    const typename HandleTraits<K>::State* model = nullptr;
    if (!py::convert("model_id", [&] { return (model = handle_state<K>(a[0])) != nullptr; }) ||
        !py::convert_csr(a.v.data() + 1, in) || !py::check_csr_layout(in))
        return nullptr;
    return model;
}

// The optional `seed` argument: absent or None leaves `seed` empty. False
// with the exception set.
bool convert_seed(PyObject* arg, std::optional<std::uint64_t>& seed) {
    if (arg == nullptr || arg == Py_None) return true;
    return py::convert("seed", [&] { return py::to_u64(arg, seed.emplace()); });
}

// The (handle, embedding) pair that a reducer's fit returns.
template <HandleKind K>
PyObject* handle_and_embedding(typename HandleTraits<K>::State&& model, DenseMatrix&& embedding) {
    py::Ref handle = py::Ref::steal(make_handle<K>(std::move(model)));
    if (!handle) return nullptr;
    py::Ref array = py::Ref::steal(py::adopt_matrix(std::move(embedding)));
    return py::tuple_of({&handle, &array});
}

}  // namespace

PyObject* fd_fit_from_csr(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::array<const char*, 8> params{"data",   "indices", "indptr",     "n_rows",
                                                       "n_cols", "k",       "oversample", "seed"};
    py::Args<8> a;
    if (!py::bind("fd_fit_from_csr", params, 6, args, nargs, kwnames, a)) return nullptr;
    py::CsrViews in;
    std::uint64_t k = 0, oversample = kDefaultFdOversample;
    std::optional<std::uint64_t> seed;
    if (!py::convert_csr(a.v.data(), in) || !py::convert("k", [&] { return py::to_u64(a[5], k); }) ||
        (a[6] != nullptr && !py::convert("oversample", [&] { return py::to_u64(a[6], oversample); })) ||
        !convert_seed(a[7], seed))
        return nullptr;
    if (!py::check_csr_layout(in)) return nullptr;

    Result<FdCsrFit> fit = py::without_gil([&] {
        return fd_fit_csr(in.data.span(), in.indices.span(), in.indptr.span(), in.n_rows, in.n_cols, k, oversample,
                          seed.value_or(DEFAULT_SEED), POOL());
    });
    if (!fit.ok()) return py::raise_wrapped("fd_fit failed: ", fit.error());
    FdCsrFit& done = fit.value();
    return handle_and_embedding<HandleKind::FdEmbed>(std::move(done.model), std::move(done.embedding));
}

PyObject* fd_transform_from_csr(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    py::CsrViews in;
    const FdEmbedModel* model =
        convert_transform_args<HandleKind::FdEmbed>("fd_transform_from_csr", args, nargs, kwnames, in);
    if (model == nullptr) return nullptr;
    // Our own shares keep the state alive if the handle is dropped meanwhile.
    std::optional<FdEmbedModel> shared = model->share();
    model = nullptr;

    Result<DenseMatrix> out = py::without_gil([&] {
        Result<DenseMatrix> r = fd_transform_csr(in.data.span(), in.indices.span(), in.indptr.span(), in.n_rows,
                                                 in.n_cols, *shared, POOL());
        shared.reset();
        return r;
    });
    if (!out.ok()) return py::raise_wrapped("fd_transform failed: ", out.error());
    return py::adopt_matrix(std::move(out.value()));
}

PyObject* truncated_svd_fit_from_csr(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::array<const char*, 7> params{"data", "indices", "indptr", "n_rows", "n_cols", "k", "seed"};
    py::Args<7> a;
    if (!py::bind("truncated_svd_fit_from_csr", params, 6, args, nargs, kwnames, a)) return nullptr;
    py::CsrViews in;
    std::uint64_t k = 0;
    std::optional<std::uint64_t> seed;
    if (!py::convert_csr(a.v.data(), in) || !py::convert("k", [&] { return py::to_u64(a[5], k); }) ||
        !convert_seed(a[6], seed))
        return nullptr;
    if (!py::check_csr_layout(in)) return nullptr;

    Result<TruncatedSvd> fit = py::without_gil([&] {
        return truncated_svd_csr(in.data.span(), in.indices.span(), in.indptr.span(), in.n_rows, in.n_cols, k,
                                 kSvdPowerIterations, kSvdOversample, seed, POOL());
    });
    if (!fit.ok()) return py::raise_wrapped("truncated_svd_fit failed: ", fit.error());

    TruncatedSvd& done = fit.value();
    TruncatedSvdModel model;
    model.singular_values = std::move(done.singular_values);
    model.n_cols = in.n_cols;
    model.n_components = done.components_t.cols();
    model.components_t = std::make_shared<const DenseMatrix>(std::move(done.components_t));
    return handle_and_embedding<HandleKind::TruncatedSvd>(std::move(model), std::move(done.embedding));
}

PyObject* truncated_svd_transform_from_csr(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    py::CsrViews in;
    const TruncatedSvdModel* model =
        convert_transform_args<HandleKind::TruncatedSvd>("truncated_svd_transform_from_csr", args, nargs, kwnames, in);
    if (model == nullptr) return nullptr;
    // Our own share keeps the components alive if the handle is dropped meanwhile.
    std::shared_ptr<const DenseMatrix> components_t = model->components_t;
    const std::uint64_t fitted_n_cols = model->n_cols;
    model = nullptr;

    Result<DenseMatrix> out = py::without_gil([&] {
        Result<DenseMatrix> r = truncated_svd_transform_csr(in.data.span(), in.indices.span(), in.indptr.span(),
                                                            in.n_rows, in.n_cols, fitted_n_cols, *components_t, POOL());
        components_t.reset();
        return r;
    });
    if (!out.ok()) return py::raise_wrapped("truncated_svd_transform failed: ", out.error());
    return py::adopt_matrix(std::move(out.value()));
}

}  // namespace vesk::entry
