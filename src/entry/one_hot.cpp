// Entry point of one-hot encoding.
#include <array>
#include <optional>
#include <vector>

#include "one_hot_encoder.hpp"
#include "py/binding.hpp"
#include "py/csr_args.hpp"
#include "py/entry_points.hpp"
#include "py/numpy.hpp"

namespace vesk::entry {

// Binds codes, n_cats and drop_idx, converts each sequence element by element, checks the code
// arrays, then builds the one-hot CSR without the interpreter lock and returns it as a CSR tuple.
PyObject* ohe_transform_csr(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::array<const char*, 3> params{"codes", "n_cats", "drop_idx"};
    py::Args<3> a;
    if (!py::bind("ohe_transform_csr", params, 3, args, nargs, kwnames, a)) return nullptr;
    std::vector<py::ArrayView<std::int32_t>> arrays;
    std::vector<std::uint64_t> n_cats;
    std::vector<std::optional<std::uint64_t>> drop_idx;
    // For a given vector, makes the reserve callback handed to for_each_in_sequence, so the
    // elements appended below can go into room reserved ahead.
    const auto reserve = [](auto& v) { return [&v](std::size_t n) { v.reserve(n); }; };
    if (!py::convert("codes",
                     [&] {
                         return py::for_each_in_sequence(a[0], "arrays", reserve(arrays), [&](PyObject* item) {
                             // Each item is converted into a view appended just before, so arrays
                             // keeps one entry per converted item.
                             return py::to_array(item, arrays.emplace_back());
                         });
                     }) ||
        !py::convert("n_cats",
                     [&] {
                         return py::for_each_in_sequence(a[1], "integers", reserve(n_cats), [&](PyObject* item) {
                             return py::to_u64(item, n_cats.emplace_back());
                         });
                     }) ||
        !py::convert("drop_idx", [&] {
            return py::for_each_in_sequence(a[2], "integers", reserve(drop_idx), [&](PyObject* item) {
                // None becomes an empty optional; any other item must convert to an unsigned
                // 64-bit integer, stored in the optional it engages.
                if (item == Py_None) {
                    drop_idx.emplace_back();
                    return true;
                }
                return py::to_u64(item, drop_idx.emplace_back().emplace());
            });
        }))
        return nullptr;
    // An empty codes sequence is refused before any layout check or computation.
    if (arrays.empty()) return py::raise(value_error("code is empty"));
    for (const auto& arr : arrays)
        if (!py::check_layout(arr.raw)) return nullptr;
    if (!py::ensure_numpy()) return nullptr;

    std::vector<std::span<const std::int32_t>> codes;
    codes.reserve(arrays.size());
    for (const auto& arr : arrays) codes.push_back(arr.span());
    // The codes are passed as spans over the caller's arrays, whose layout was checked above.
    Result<OneHotCsr> result = py::without_gil([&] { return compute_ohe_transform_csr(codes, n_cats, drop_idx); });
    if (!result.ok()) return py::raise(result.error());
    OneHotCsr& csr = result.value();
    // Each output vector is moved into a new array, and steal takes over the returned reference.
    py::Ref data = py::Ref::steal(py::adopt_buffer(std::move(csr.data)));
    py::Ref indices = py::Ref::steal(py::adopt_buffer(std::move(csr.indices)));
    py::Ref indptr = py::Ref::steal(py::adopt_buffer(std::move(csr.indptr)));
    return py::csr_tuple(std::move(data), std::move(indices), std::move(indptr), csr.n_rows, csr.n_cols);
}

}  // namespace vesk::entry
