// CSR matrices across the boundary: the five arguments in, the arrays and
// their shape out.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "../csr.hpp"
#include "binding.hpp"
#include "numpy.hpp"

namespace vesk::py {

struct CsrViews {
    ArrayView<float> data;
    ArrayView<std::int32_t> indices;
    ArrayView<std::int64_t> indptr;
    std::uint64_t n_rows = 0, n_cols = 0;
};

// Converts data, indices, indptr, n_rows and n_cols from a[0..4], in that
// order, each failure with its note.
bool convert_csr(PyObject* const* a, CsrViews& out);

// The layout check of the three arrays, in argument order.
bool check_csr_layout(const CsrViews& in);

// The tuple (*before, data, indices, indptr, n_rows, n_cols, *after) taking
// over the three arrays and the given references; null with the exception set
// on failure (or when an array is null: its exception is already set).
PyObject* csr_tuple(Ref data, Ref indices, Ref indptr, std::uint64_t n_rows, std::uint64_t n_cols,
                    std::initializer_list<Ref*> before = {}, std::initializer_list<Ref*> after = {});

// The same, taking over the matrix's buffers.
PyObject* csr_tuple(CsrParts&& csr, std::uint64_t n_cols, std::initializer_list<Ref*> before = {},
                    std::initializer_list<Ref*> after = {});

}  // namespace vesk::py
