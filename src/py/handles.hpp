// The three opaque handle classes that carry fitted state to Python.
#pragma once

#include <memory>
#include <new>
#include <utility>

#include "../fd.hpp"
#include "../tfidf.hpp"
#include "../truncated_svd.hpp"
#include "binding.hpp"

namespace vesk {

// The single pointer-sized field of a _TfidfModelHandle.
using TfidfModelHandle = std::unique_ptr<std::shared_ptr<const TfidfModel>>;

enum class HandleKind { Tfidf, FdEmbed, TruncatedSvd };

template <class State>
struct HandleObject {
    PyObject_HEAD State state;
    // Set once `state` is constructed. An instance made without make_handle
    // (by a __new__ assigned to the class) stays blank, as allocated: zeros.
    bool filled;
};

template <HandleKind K>
struct HandleTraits;
template <>
struct HandleTraits<HandleKind::Tfidf> {
    using State = TfidfModelHandle;
    static constexpr const char* name = "_TfidfModelHandle";
};
template <>
struct HandleTraits<HandleKind::FdEmbed> {
    using State = FdEmbedModel;
    static constexpr const char* name = "_FdEmbedModelHandle";
};
template <>
struct HandleTraits<HandleKind::TruncatedSvd> {
    using State = TruncatedSvdModel;
    static constexpr const char* name = "_TruncatedSvdModelHandle";
};

// The class object, created once per process on first use; null with the
// exception set if it cannot be created.
PyTypeObject* handle_class(HandleKind kind);

// A new instance holding `state`, or null with the exception set.
template <HandleKind K>
PyObject* make_handle(typename HandleTraits<K>::State&& state) {
    PyTypeObject* cls = handle_class(K);
    if (cls == nullptr) invariant_failed(std::string("handle class ") + HandleTraits<K>::name + " is unavailable");
    PyObject* obj = cls->tp_alloc(cls, 0);
    if (obj == nullptr) return nullptr;
    using State = typename HandleTraits<K>::State;
    auto* handle = reinterpret_cast<HandleObject<State>*>(obj);
    new (&handle->state) State(std::move(state));
    handle->filled = true;
    return obj;
}

// The state of `obj` if it is an instance of the handle class; otherwise the
// cast error naming the class, and null. A blank instance is a TypeError.
template <HandleKind K>
const typename HandleTraits<K>::State* handle_state(PyObject* obj) {
    PyTypeObject* cls = handle_class(K);
    if (cls == nullptr) return nullptr;
    const int is = PyObject_TypeCheck(obj, cls);
    if (!is) {
        py::cast_error(obj, HandleTraits<K>::name);
        return nullptr;
    }
    auto* handle = reinterpret_cast<HandleObject<typename HandleTraits<K>::State>*>(obj);
    if (!handle->filled) {
        PyErr_Format(PyExc_TypeError, "'%s' object holds no fitted state", HandleTraits<K>::name);
        return nullptr;
    }
    return &handle->state;
}

}  // namespace vesk
