// The module: its definition, the registration of the handle classes and of
// the ten functions, and the trampoline every call goes through.

#include "py/binding.hpp"
#include "py/entry_points.hpp"
#include "py/handles.hpp"

namespace vesk {

namespace {

// Every module function: the entry point, with whatever it throws turned into
// a Python exception.
template <entry::Fn F>
PyObject* trampoline(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    try {
        return F(args, nargs, kwnames);
    } catch (...) {
        py::raise_current_exception();
    }
    return nullptr;
}

// METH_FASTCALL | METH_KEYWORDS functions are stored under the generic type.
PyCFunction as_pycfunction(PyObject* (*f)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// clang-format off
#define VESK_FUNCTION(name, signature) \
    {#name, as_pycfunction(&trampoline<&entry::name>), METH_FASTCALL | METH_KEYWORDS, signature "\n--\n\n"}
// clang-format on

// In registration order.
PyMethodDef g_functions[] = {
    VESK_FUNCTION(hashing_tfidf_csr, "hashing_tfidf_csr(seq, analyzer, ngram_min, ngram_max, n_features)"),
    VESK_FUNCTION(hashing_tfidf_csr_with_idf,
                  "hashing_tfidf_csr_with_idf(seq, analyzer, ngram_min, ngram_max, n_features, idf)"),
    VESK_FUNCTION(fd_fit_from_csr,
                  "fd_fit_from_csr(data, indices, indptr, n_rows, n_cols, k, oversample=16, seed=None)"),
    VESK_FUNCTION(fd_transform_from_csr, "fd_transform_from_csr(model_id, data, indices, indptr, n_rows, n_cols)"),
    VESK_FUNCTION(truncated_svd_fit_from_csr,
                  "truncated_svd_fit_from_csr(data, indices, indptr, n_rows, n_cols, k, seed=None)"),
    VESK_FUNCTION(truncated_svd_transform_from_csr,
                  "truncated_svd_transform_from_csr(model_id, data, indices, indptr, n_rows, n_cols)"),
    VESK_FUNCTION(ohe_transform_csr, "ohe_transform_csr(codes, n_cats, drop_idx)"),
    VESK_FUNCTION(csr_to_dense, "csr_to_dense(data, indices, indptr, n_rows, n_cols)"),
    VESK_FUNCTION(tfidf_fit_csr, "tfidf_fit_csr(seq, analyzer, ngram_min, ngram_max)"),
    VESK_FUNCTION(tfidf_transform_csr, "tfidf_transform_csr(model_id, seq)"),
};

#undef VESK_FUNCTION

// Appends `name` to __all__ (creating it) and sets the attribute.
int add_object(PyObject* module, PyObject* name, PyObject* obj) {
    py::Ref all = py::Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        all = py::Ref::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
    } else if (!PyList_Check(all.get())) {
        py::cast_error(all.get(), "list");
        return -1;
    }
    if (PyList_Append(all.get(), name) < 0) invariant_failed("failed to append to __all__");
    return PyObject_SetAttr(module, name, obj);
}

int module_body(PyObject* module) {
    for (HandleKind kind : {HandleKind::Tfidf, HandleKind::FdEmbed, HandleKind::TruncatedSvd}) {
        PyTypeObject* cls = handle_class(kind);
        if (cls == nullptr) return -1;
        py::Ref name = py::Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(cls), "__name__"));
        if (!name || add_object(module, name.get(), reinterpret_cast<PyObject*>(cls)) < 0) return -1;
    }
    for (PyMethodDef& def : g_functions) {
        // Each function takes the module's name as it is at its registration.
        py::Ref module_name = py::Ref::steal(PyModule_GetNameObject(module));
        if (!module_name) return -1;
        py::Ref fn = py::Ref::steal(PyCFunction_NewEx(&def, module, module_name.get()));
        if (!fn) return -1;
        py::Ref name = py::Ref::steal(PyObject_GetAttrString(fn.get(), "__name__"));
        if (!name) return -1;
        if (!PyUnicode_Check(name.get())) {
            py::cast_error(name.get(), "str");
            return -1;
        }
        if (add_object(module, name.get(), fn.get()) < 0) return -1;
    }
    return 0;
}

int module_exec(PyObject* module) {
    // The handle classes, the error class and NumPy's C API are kept for the
    // process and belong to the main interpreter: arrays handed to another one,
    // where NumPy itself refuses to load, break NumPy once it is destroyed.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError, "module _vesk_backend_native does not support loading in subinterpreters");
        return -1;
    }
    if (!PyModule_Check(module)) {
        py::cast_error(module, "module");
        return -1;
    }
    try {
        return module_body(module);
    } catch (...) {
        py::raise_current_exception();
    }
    return -1;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "_vesk_backend_native", "", 0, nullptr, g_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace vesk

// The name CPython looks for; reserved-looking by its own rules.
PyMODINIT_FUNC PyInit__vesk_backend_native(void) {  // NOLINT(bugprone-reserved-identifier)
    return PyModuleDef_Init(&vesk::g_module);
}
