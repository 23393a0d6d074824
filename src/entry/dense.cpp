// Entry point of CSR to dense conversion.
#include <array>

#include "dense.hpp"
#include "py/binding.hpp"
#include "py/csr_args.hpp"
#include "py/entry_points.hpp"
#include "py/numpy.hpp"

namespace vesk::entry {

// Binds the five CSR arguments, converts them to views and checks their layout, then builds the
// dense matrix with the interpreter lock released; returns the adopted array, or null with the
// Python exception set.
PyObject* csr_to_dense(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::array<const char*, 5> params{"data", "indices", "indptr", "n_rows", "n_cols"};
    py::Args<5> a;
    if (!py::bind("csr_to_dense", params, 5, args, nargs, kwnames, a)) return nullptr;
    py::CsrViews in;
    if (!py::convert_csr(a.v.data(), in) || !py::check_csr_layout(in)) return nullptr;

    // Only the argument arrays' spans and the two sizes are read here, without the lock.
    Result<DenseMatrix> dense = py::without_gil([&] {
        return compute_csr_to_dense(in.data.span(), in.indices.span(), in.indptr.span(), in.n_rows, in.n_cols);
    });
    if (!dense.ok()) return py::raise(dense.error());
    return py::adopt_matrix(std::move(dense.value()));
}

}  // namespace vesk::entry
