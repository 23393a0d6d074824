// The three handle classes: heap types created once per process.
#include "handles.hpp"

namespace vesk {

namespace {

template <class State>
void handle_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    auto* handle = reinterpret_cast<HandleObject<State>*>(self);
    if (handle->filled) handle->state.~State();
    tp->tp_free(self);
    Py_DECREF(tp);  // instances of heap types hold a reference to their class
}

template <HandleKind K>
PyTypeObject* create_handle_class(const char* spec_name, const char* doc) {
    using State = typename HandleTraits<K>::State;
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(doc)},
        {Py_tp_base, &PyBaseObject_Type},
        {Py_tp_dealloc, reinterpret_cast<void*>(&handle_dealloc<State>)},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        spec_name, static_cast<int>(sizeof(HandleObject<State>)),
        0,         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

}  // namespace

PyTypeObject* handle_class(HandleKind kind) {
    // Created under the interpreter lock and kept for the life of the process,
    // so a re-imported module registers the very same class objects.
    static PyTypeObject* classes[3] = {nullptr, nullptr, nullptr};
    PyTypeObject*& cls = classes[static_cast<int>(kind)];
    if (cls != nullptr) return cls;
    switch (kind) {
        case HandleKind::Tfidf:
            cls = create_handle_class<HandleKind::Tfidf>("builtins._TfidfModelHandle",
                                                         "Python-owned fitted TF-IDF state.");
            break;
        case HandleKind::FdEmbed:
            cls = create_handle_class<HandleKind::FdEmbed>("builtins._FdEmbedModelHandle",
                                                           "Python-owned fitted Frequent-Directions state.");
            break;
        case HandleKind::TruncatedSvd:
            cls = create_handle_class<HandleKind::TruncatedSvd>("builtins._TruncatedSvdModelHandle",
                                                                "Python-owned fitted randomized-TSVD state.");
            break;
    }
    return cls;
}

}  // namespace vesk
