// Entry points of the vocabulary and hashed TF-IDF.
#include <array>
#include <memory>
#include <string>

#include "py/binding.hpp"
#include "py/csr_args.hpp"
#include "py/entry_points.hpp"
#include "py/handles.hpp"
#include "py/numpy.hpp"
#include "tfidf.hpp"
#include "tokenize.hpp"

namespace vesk::entry {

namespace {

// Room for the documents of a list or tuple, reserved before they are copied:
// their lengths in code points, the exact byte count of ASCII texts and a
// lower bound otherwise. Anything else grows as it is read.
void reserve_documents(PyObject* seq, DocBuffer& docs) {
    if (!PyList_CheckExact(seq) && !PyTuple_CheckExact(seq)) return;
    const Py_ssize_t n = Py_SIZE(seq);
    std::size_t bytes = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_CheckExact(seq) ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i);
        if (PyUnicode_Check(item)) {
            const Py_ssize_t len = PyUnicode_GetLength(item);
            if (len > 0) bytes += static_cast<std::size_t>(len);
            if (len < 0) PyErr_Clear();  // a hint only; the copy reports what is wrong
        }
    }
    docs.reserve(static_cast<std::size_t>(n), bytes);
}

bool read_documents(PyObject* seq, DocBuffer& docs) {
    return py::for_each_str_in_sequence(
        seq, [&](std::size_t) { reserve_documents(seq, docs); }, [&](std::string_view text) { docs.push_back(text); });
}

struct HashedArgs {
    std::string_view analyzer;
    std::uint64_t ngram_min = 0, ngram_max = 0, n_features = 0;
    py::ArrayView<float> idf;
    DocBuffer docs;
};

// Converts the arguments of both hashed functions, `idf` only when given, in
// the order that decides which error is reported: the conversions (with
// notes), then `seq` (any iterable of str or None, without a note), then the
// layout and length of `idf`, then the bound on n_features.
bool convert_hashed_args(PyObject* const* a, PyObject* idf, HashedArgs& out) {
    if (!py::convert("analyzer", [&] { return py::to_str_view(a[1], out.analyzer); }) ||
        !py::convert("ngram_min", [&] { return py::to_u64(a[2], out.ngram_min); }) ||
        !py::convert("ngram_max", [&] { return py::to_u64(a[3], out.ngram_max); }) ||
        !py::convert("n_features", [&] { return py::to_u64(a[4], out.n_features); }))
        return false;
    if (idf != nullptr && !py::convert("idf", [&] { return py::to_array(idf, out.idf); })) return false;
    reserve_documents(a[0], out.docs);
    if (!py::for_each_str_in_iterable(a[0], [&](std::string_view text) { out.docs.push_back(text); })) return false;
    if (idf != nullptr) {
        if (!py::check_layout(out.idf.raw)) return false;
        if (out.idf.size() != out.n_features) {
            py::raise(value_error("IDF length " + std::to_string(out.idf.size()) + " does not match n_features " +
                                  std::to_string(out.n_features)));
            return false;
        }
    }
    // Bucket numbers become int32 columns.
    if (out.n_features > kMaxInt32) {
        py::raise(value_error("n_features " + std::to_string(out.n_features) + " exceeds the maximum of " +
                              std::to_string(kMaxInt32) + " (columns are int32)"));
        return false;
    }
    return py::ensure_numpy();
}

}  // namespace

PyObject* tfidf_fit_csr(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::array<const char*, 4> params{"seq", "analyzer", "ngram_min", "ngram_max"};
    py::Args<4> a;
    if (!py::bind("tfidf_fit_csr", params, 4, args, nargs, kwnames, a)) return nullptr;
    DocBuffer docs;
    std::string_view analyzer;
    std::uint64_t ngram_min = 0, ngram_max = 0;
    if (!py::convert("seq", [&] { return read_documents(a[0], docs); }) ||
        !py::convert("analyzer", [&] { return py::to_str_view(a[1], analyzer); }) ||
        !py::convert("ngram_min", [&] { return py::to_u64(a[2], ngram_min); }) ||
        !py::convert("ngram_max", [&] { return py::to_u64(a[3], ngram_max); }))
        return nullptr;
    if (!py::ensure_numpy()) return nullptr;

    // The copy of the documents, which can be large, is freed without the lock too.
    Result<VocabFit> fit = py::without_gil([&] {
        Result<VocabFit> r = tfidf_fit(docs, analyzer, ngram_min, ngram_max);
        docs = DocBuffer();
        return r;
    });
    if (!fit.ok()) return py::raise(fit.error());

    VocabFit& done = fit.value();
    const std::uint64_t n_cols = done.model->n_features;
    py::Ref handle = py::Ref::steal(
        make_handle<HandleKind::Tfidf>(std::make_unique<std::shared_ptr<const TfidfModel>>(std::move(done.model))));
    if (!handle) return nullptr;
    return py::csr_tuple(std::move(done.csr), n_cols, {&handle});
}

PyObject* tfidf_transform_csr(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::array<const char*, 2> params{"model_id", "seq"};
    py::Args<2> a;
    if (!py::bind("tfidf_transform_csr", params, 2, args, nargs, kwnames, a)) return nullptr;
    const TfidfModelHandle* handle = nullptr;
    DocBuffer docs;
    if (!py::convert("model_id", [&] { return (handle = handle_state<HandleKind::Tfidf>(a[0])) != nullptr; }) ||
        !py::convert("seq", [&] { return read_documents(a[1], docs); }))
        return nullptr;
    if (!py::ensure_numpy()) return nullptr;
    // Our own share keeps the model alive if the handle is dropped meanwhile.
    std::shared_ptr<const TfidfModel> model = **handle;
    const std::uint64_t n_cols = model->n_features;
    CsrParts csr = py::without_gil([&] {
        CsrParts r = tfidf_transform(*model, docs);
        docs = DocBuffer();
        model.reset();
        return r;
    });
    return py::csr_tuple(std::move(csr), n_cols);
}

PyObject* hashing_tfidf_csr(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::array<const char*, 5> params{"seq", "analyzer", "ngram_min", "ngram_max", "n_features"};
    py::Args<5> a;
    if (!py::bind("hashing_tfidf_csr", params, 5, args, nargs, kwnames, a)) return nullptr;
    HashedArgs in;
    if (!convert_hashed_args(a.v.data(), nullptr, in)) return nullptr;

    Result<HashedFit> fit = py::without_gil([&] {
        Result<HashedFit> r = hashing_tfidf(in.docs, in.analyzer, in.ngram_min, in.ngram_max, in.n_features);
        in.docs = DocBuffer();
        return r;
    });
    if (!fit.ok()) return py::raise(fit.error());

    HashedFit& done = fit.value();
    py::Ref idf = py::Ref::steal(py::adopt_buffer(std::move(done.idf)));
    if (!idf) return nullptr;
    return py::csr_tuple(std::move(done.csr), in.n_features, {}, {&idf});
}

PyObject* hashing_tfidf_csr_with_idf(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::array<const char*, 6> params{"seq",       "analyzer",   "ngram_min",
                                                       "ngram_max", "n_features", "idf"};
    py::Args<6> a;
    if (!py::bind("hashing_tfidf_csr_with_idf", params, 6, args, nargs, kwnames, a)) return nullptr;
    HashedArgs in;
    if (!convert_hashed_args(a.v.data(), a[5], in)) return nullptr;

    Result<CsrParts> csr = py::without_gil([&] {
        Result<CsrParts> r =
            hashing_tfidf_with_idf(in.docs, in.analyzer, in.ngram_min, in.ngram_max, in.n_features, in.idf.span());
        in.docs = DocBuffer();
        return r;
    });
    if (!csr.ok()) return py::raise(csr.error());
    return py::csr_tuple(std::move(csr.value()), in.n_features);
}

}  // namespace vesk::entry
