// CSR matrices across the boundary: the five arguments in, the result tuple out.
#include "csr_args.hpp"

#include <vector>

namespace vesk::py {

// The && chain stops at the first failure, so only the first bad argument raises, and its note
// names it.
bool convert_csr(PyObject* const* a, CsrViews& out) {
    return convert("data", [&] { return to_array(a[0], out.data); }) &&
           convert("indices", [&] { return to_array(a[1], out.indices); }) &&
           convert("indptr", [&] { return to_array(a[2], out.indptr); }) &&
           convert("n_rows", [&] { return to_u64(a[3], out.n_rows); }) &&
           convert("n_cols", [&] { return to_u64(a[4], out.n_cols); });
}

bool check_csr_layout(const CsrViews& in) {
    return check_layout(in.data.raw) && check_layout(in.indices.raw) && check_layout(in.indptr.raw);
}

// If rows or cols could not be made, tuple_of returns null without taking any reference, and the
// local Refs release everything they still hold.
PyObject* csr_tuple(Ref data, Ref indices, Ref indptr, std::uint64_t n_rows, std::uint64_t n_cols,
                    std::initializer_list<Ref*> before, std::initializer_list<Ref*> after) {
    Ref rows = Ref::steal(PyLong_FromUnsignedLongLong(n_rows));
    Ref cols = Ref::steal(PyLong_FromUnsignedLongLong(n_cols));
    // Items go in the order before, then the five CSR parts, then after.
    std::vector<Ref*> items(before);
    for (Ref* r : {&data, &indices, &indptr, &rows, &cols}) items.push_back(r);
    items.insert(items.end(), after);
    return tuple_of(items);
}

PyObject* csr_tuple(CsrParts&& csr, std::uint64_t n_cols, std::initializer_list<Ref*> before,
                    std::initializer_list<Ref*> after) {
    // The row count is read first, while `csr` still owns its buffers, before they are moved into
    // arrays below.
    const std::uint64_t n_rows = csr.n_rows();
    Ref data = Ref::steal(adopt_vector(std::move(csr.data)));
    Ref indices = Ref::steal(adopt_vector(std::move(csr.indices)));
    Ref indptr = Ref::steal(adopt_vector(std::move(csr.indptr)));
    return csr_tuple(std::move(data), std::move(indices), std::move(indptr), n_rows, n_cols, before, after);
}

}  // namespace vesk::py
