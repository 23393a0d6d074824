// The NumPy C API: typed array views and arrays that take over C++ buffers.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include "numpy.hpp"

#include <numpy/arrayobject.h>

#include <string>

#include "binding.hpp"

namespace vesk::py {

// A non-null PyArray_API means the NumPy C API table is already imported. Otherwise _import_array
// loads it and fails with the exception set.
bool ensure_numpy() {
    if (PyArray_API != nullptr) return true;
    return _import_array() >= 0;
}

namespace {

// A DType outside the enum gives NPY_NOTYPE.
int type_num(DType d) {
    switch (d) {
        case DType::Float32:
            return NPY_FLOAT32;
        case DType::Int32:
            return NPY_INT32;
        case DType::Int64:
            return NPY_INT64;
    }
    return NPY_NOTYPE;
}

const char* dtype_name(DType d) {
    switch (d) {
        case DType::Float32:
            return "float32";
        case DType::Int32:
            return "int32";
        case DType::Int64:
            return "int64";
    }
    return "?";
}

// Owner of an adopted buffer, kept as the result array's base object.
struct BufferOwner {
    // This is the object passed to `release`, which need not be the array's data pointer.
    void* buffer;
    void (*release)(void*);
};

// Runs when the array's base capsule is destroyed, that is, once nothing references the array any
// more. It frees the buffer, then the owner record.
void capsule_release(PyObject* capsule) {
    auto* owner = static_cast<BufferOwner*>(PyCapsule_GetPointer(capsule, "vesk.buffer"));
    if (owner == nullptr) return;
    owner->release(owner->buffer);
    delete owner;
}

}  // namespace

// Only a one-dimensional ndarray of an equivalent type number in native byte order is accepted.
// Contiguity and alignment are only recorded here and are enforced later by check_layout. The
// borrowed owner reference keeps the array alive while `data` is in use.
bool to_raw_array(PyObject* obj, DType dtype, RawArray& out) {
    if (!ensure_numpy()) return false;
    if (!PyArray_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "expected a one-dimensional numpy.ndarray of dtype %s, got '%s'",
                     dtype_name(dtype), type_qualname(obj).c_str());
        return false;
    }
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    PyArray_Descr* descr = PyArray_DESCR(arr);
    if (PyArray_NDIM(arr) != 1 || !PyArray_EquivTypenums(descr->type_num, type_num(dtype)) ||
        !PyArray_ISNOTSWAPPED(arr)) {
        Ref shown = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(descr)));
        const char* dt = shown ? PyUnicode_AsUTF8(shown.get()) : nullptr;
        if (dt == nullptr) {
            PyErr_Clear();
            dt = "?";
        }
        PyErr_Format(PyExc_TypeError,
                     "expected a one-dimensional numpy.ndarray of dtype %s, got an array of dtype %s with %d "
                     "dimension%s",
                     dtype_name(dtype), dt, PyArray_NDIM(arr), PyArray_NDIM(arr) == 1 ? "" : "s");
        return false;
    }
    out.owner = Ref::borrow(obj);
    out.data = PyArray_DATA(arr);
    out.size = static_cast<std::size_t>(PyArray_SIZE(arr));
    const int flags = PyArray_FLAGS(arr);
    out.contiguous_aligned =
        (flags & (NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_F_CONTIGUOUS)) != 0 && (flags & NPY_ARRAY_ALIGNED) != 0;
    return true;
}

bool check_layout(const RawArray& a) {
    // An empty array passes whatever its flags, since no element is ever read.
    if (a.size == 0 || a.contiguous_aligned) return true;
    PyErr_SetString(PyExc_TypeError, "The given array is not contiguous or is misaligned.");
    return false;
}

// Before the capsule exists, every failure path calls release itself. After that the capsule's
// destructor is the only place the buffer is freed.
PyObject* adopt_buffer(void* data, void* owner_obj, void (*release)(void*), DType dtype, int ndim,
                       const std::size_t* shape) {
    if (!ensure_numpy()) {
        release(owner_obj);
        return nullptr;
    }
    auto* owner = new BufferOwner{owner_obj, release};
    Ref capsule = Ref::steal(PyCapsule_New(owner, "vesk.buffer", capsule_release));
    if (!capsule) {
        release(owner_obj);
        delete owner;
        return nullptr;
    }
    // `dims` has room for two entries, so ndim must be at most 2.
    npy_intp dims[2] = {0, 0};
    for (int i = 0; i < ndim; ++i) dims[i] = static_cast<npy_intp>(shape[i]);
    // An empty buffer may be null; NumPy still wants a pointer, never read.
    alignas(16) static char empty_storage[16];
    if (data == nullptr) data = empty_storage;
    Ref array = Ref::steal(
        PyArray_New(&PyArray_Type, ndim, dims, type_num(dtype), nullptr, data, 0, NPY_ARRAY_CARRAY, nullptr));
    if (!array) return nullptr;  // the capsule still owns the buffer and frees it
    // PyArray_SetBaseObject steals the capsule even when it fails. In that case dropping the
    // reference runs capsule_release, which frees the buffer.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) < 0) return nullptr;
    return array.release();
}

PyObject* adopt_matrix(DenseMatrix&& m) {
    // The shape is read before release() empties `m`. Freeing with std::free requires that the
    // released buffer came from the malloc family.
    const std::size_t shape[2] = {m.rows(), m.cols()};
    float* buffer = m.release();
    return adopt_buffer(
        buffer, buffer, [](void* p) { std::free(p); }, DType::Float32, 2, shape);
}

}  // namespace vesk::py
