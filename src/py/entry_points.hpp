// The Python-facing functions, one per module function (defined in src/entry/).
#pragma once

#include "ref.hpp"

namespace vesk::entry {

using Fn = PyObject* (*)(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Each function matches Fn, the CPython fast-call shape: positional values first, then the keyword
// values named by kwnames. Each returns a new reference, or null with the exception set.
PyObject* tfidf_fit_csr(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* tfidf_transform_csr(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* ohe_transform_csr(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* csr_to_dense(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* hashing_tfidf_csr(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* hashing_tfidf_csr_with_idf(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// The fd_ and truncated_svd_ pairs come as fit and transform from CSR input, like the tfidf pair
// above.
PyObject* fd_fit_from_csr(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* fd_transform_from_csr(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* truncated_svd_fit_from_csr(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* truncated_svd_transform_from_csr(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace vesk::entry
