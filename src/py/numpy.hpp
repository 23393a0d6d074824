// One-dimensional typed array views and zero-copy result arrays over the NumPy
// C API. Only numpy.cpp includes NumPy's headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "../csr.hpp"
#include "ref.hpp"

namespace vesk::py {

enum class DType : std::uint8_t { Float32, Int32, Int64 };

template <class T>
constexpr DType dtype_of();
template <>
constexpr DType dtype_of<float>() {
    return DType::Float32;
}
template <>
constexpr DType dtype_of<std::int32_t>() {
    return DType::Int32;
}
template <>
constexpr DType dtype_of<std::int64_t>() {
    return DType::Int64;
}

// Imports NumPy's C API on first use. False with the exception set.
bool ensure_numpy();

struct RawArray {
    Ref owner;
    const void* data = nullptr;
    std::size_t size = 0;
    bool contiguous_aligned = true;
};

// Accepts only a one-dimensional ndarray of the given native-order dtype;
// TypeError otherwise.
bool to_raw_array(PyObject* obj, DType dtype, RawArray& out);

// TypeError "The given array is not contiguous or is misaligned." for a
// non-empty array that is neither C- nor F-contiguous, or is misaligned.
bool check_layout(const RawArray& a);

template <class T>
class ArrayView {
public:
    RawArray raw;
    std::span<const T> span() const {
        return raw.size == 0 ? std::span<const T>() : std::span<const T>(static_cast<const T*>(raw.data), raw.size);
    }
    std::size_t size() const { return raw.size; }
};

template <class T>
bool to_array(PyObject* obj, ArrayView<T>& out) {
    return to_raw_array(obj, dtype_of<T>(), out.raw);
}

// New writeable array of the given shape over `data`, whose storage belongs to
// `owner` (freed by `release` when the array goes, or at once on failure).
PyObject* adopt_buffer(void* data, void* owner, void (*release)(void*), DType dtype, int ndim,
                       const std::size_t* shape);

template <class T, class A>
PyObject* adopt_vector(std::vector<T, A>&& v, int ndim = 1, const std::size_t* shape = nullptr) {
    using Vector = std::vector<T, A>;
    auto* owned = new Vector(std::move(v));
    const std::size_t flat[1] = {owned->size()};
    return adopt_buffer(
        owned->data(), owned, [](void* p) { delete static_cast<Vector*>(p); }, dtype_of<T>(), ndim,
        shape != nullptr ? shape : flat);
}

// A one-dimensional array that takes over the buffer.
template <class T>
PyObject* adopt_buffer(Buffer<T>&& b) {
    const std::size_t size = b.size();
    T* raw = b.release();
    return adopt_buffer(
        raw, raw, [](void* p) { std::free(p); }, dtype_of<T>(), 1, &size);
}

// A two-dimensional C-ordered float32 array that takes over the matrix buffer.
PyObject* adopt_matrix(DenseMatrix&& m);

}  // namespace vesk::py
