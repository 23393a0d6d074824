// Module definition, registration, the handle classes and the text entry points.
#include <array>
#include <memory>
#include <new>
#include <optional>

#include "entry_points.hpp"
#include "fd.hpp"
#include "handles.hpp"
#include "py/numpy.hpp"
#include "tfidf.hpp"
#include "threads.hpp"
#include "projection.hpp"
#include "sparse_products.hpp"
#include "tokenize.hpp"
#include "truncated_svd.hpp"

namespace vesk {

// ---- handle classes --------------------------------------------------------

namespace {

template <class State>
void handle_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    reinterpret_cast<HandleObject<State>*>(self)->state.~State();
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
        spec_name,
        static_cast<int>(sizeof(HandleObject<State>)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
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

// ---- text entry points -----------------------------------------------------

Error to_pyerr(TextError e) {
    switch (e) {
        case TextError::InvalidAnalyzer: return value_error("Invalid analyzer");
        case TextError::InvalidNgramRange: return value_error("Invalid ngram_range");
        case TextError::Internal: break;
    }
    return value_error("Internal error");
}

namespace {

bool read_documents(PyObject* seq, DocBuffer& docs) {
    return py::for_each_str_in_sequence(
        seq, [&](std::size_t n) { docs.reserve(n, 0); }, [&](std::string_view text) { docs.push_back(text); });
}

// (data, indices, indptr) of a finished CSR matrix, as three new arrays.
bool csr_arrays(CsrParts&& csr, py::Ref out[3]) {
    out[0] = py::Ref::steal(py::adopt_vector(std::move(csr.data)));
    if (!out[0]) return false;
    out[1] = py::Ref::steal(py::adopt_vector(std::move(csr.indices)));
    if (!out[1]) return false;
    out[2] = py::Ref::steal(py::adopt_vector(std::move(csr.indptr)));
    return static_cast<bool>(out[2]);
}

using py::tuple_of;

}  // namespace

namespace entry {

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

    std::optional<TextError> error;
    std::optional<VocabFit> fit;
    {
        py::AllowThreads nogil;
        const Validated v = validate_text_args(analyzer, ngram_min, ngram_max);
        if (v.error)
            error = v.error;
        else
            fit = VocabBuilder{ngram_min, ngram_max, v.analyzer}.fit_csr(docs);
        docs = DocBuffer();
    }
    if (error) return py::raise(to_pyerr(*error));

    const std::size_t n_rows = fit->csr.n_rows();
    const std::uint64_t n_cols = fit->model->n_features;
    py::Ref handle = py::Ref::steal(make_handle<HandleKind::Tfidf>(
        std::make_unique<std::shared_ptr<const TfidfModel>>(std::move(fit->model))));
    if (!handle) return nullptr;
    py::Ref arrays[3];
    if (!csr_arrays(std::move(fit->csr), arrays)) return nullptr;
    py::Ref rows = py::Ref::steal(PyLong_FromSize_t(n_rows));
    py::Ref cols = py::Ref::steal(PyLong_FromUnsignedLongLong(n_cols));
    return tuple_of({&handle, &arrays[0], &arrays[1], &arrays[2], &rows, &cols});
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
    std::optional<CsrParts> csr;
    {
        py::AllowThreads nogil;
        csr = tfidf_transform(*model, docs);
        docs = DocBuffer();
    }
    const std::size_t n_rows = csr->n_rows();
    py::Ref arrays[3];
    if (!csr_arrays(std::move(*csr), arrays)) return nullptr;
    py::Ref rows = py::Ref::steal(PyLong_FromSize_t(n_rows));
    py::Ref cols = py::Ref::steal(PyLong_FromUnsignedLongLong(n_cols));
    return tuple_of({&arrays[0], &arrays[1], &arrays[2], &rows, &cols});
}

// ---- Frequent Directions -------------------------------------------------------

namespace {

// Widest sketch, k + oversample, that LAPACK's 32-bit dimensions can take.
constexpr std::uint64_t kMaxSketchWidth = 2147483647;

// The CSR arguments shared by both Frequent-Directions functions.
struct CsrViews {
    py::ArrayView<float> data;
    py::ArrayView<std::int32_t> indices;
    py::ArrayView<std::int64_t> indptr;
    std::uint64_t n_rows = 0, n_cols = 0;
};

// Converts data, indices, indptr, n_rows and n_cols from args[0..4].
bool convert_csr(PyObject* const* a, CsrViews& out) {
    return py::convert("data", [&] { return py::to_array(a[0], out.data); }) &&
           py::convert("indices", [&] { return py::to_array(a[1], out.indices); }) &&
           py::convert("indptr", [&] { return py::to_array(a[2], out.indptr); }) &&
           py::convert("n_rows", [&] { return py::to_u64(a[3], out.n_rows); }) &&
           py::convert("n_cols", [&] { return py::to_u64(a[4], out.n_cols); });
}

bool check_csr_layout(const CsrViews& in) {
    return py::check_layout(in.data.raw) && py::check_layout(in.indices.raw) && py::check_layout(in.indptr.raw);
}

// Binds and converts the arguments of a reducer's transform, (model_id, data,
// indices, indptr, n_rows, n_cols), then checks the array layouts. Returns the
// handle's state, or null with the exception set.
template <HandleKind K>
const typename HandleTraits<K>::State* convert_transform_args(const char* name, PyObject* const* args,
                                                              Py_ssize_t nargs, PyObject* kwnames, CsrViews& in) {
    static constexpr std::array<const char*, 6> params{"model_id", "data", "indices", "indptr", "n_rows", "n_cols"};
    py::Args<6> a;
    if (!py::bind(name, params, 6, args, nargs, kwnames, a)) return nullptr;
    const typename HandleTraits<K>::State* model = nullptr;
    if (!py::convert("model_id", [&] { return (model = handle_state<K>(a[0])) != nullptr; }) ||
        !convert_csr(a.v.data() + 1, in) || !check_csr_layout(in))
        return nullptr;
    return model;
}

// A transform's input must have the column count the model was fitted on.
std::optional<Error> fitted_cols_mismatch(const CsrViews& in, std::uint64_t fitted_n_cols) {
    if (in.n_cols == fitted_n_cols) return std::nullopt;
    return value_error("n_cols mismatch: input n_cols=" + std::to_string(in.n_cols) + " but model expects " +
                       std::to_string(fitted_n_cols));
}

// The (handle, embedding) pair that a reducer's fit returns.
template <HandleKind K>
PyObject* handle_and_embedding(typename HandleTraits<K>::State&& model, DenseMatrix&& embedding) {
    py::Ref handle = py::Ref::steal(make_handle<K>(std::move(model)));
    if (!handle) return nullptr;
    py::Ref array = py::Ref::steal(py::adopt_matrix(std::move(embedding)));
    return tuple_of({&handle, &array});
}

DenseMatrix project_csr(const CsrViews& in, const std::vector<float>& omega, std::uint64_t l, Pool pool) {
    return csr_matmul_omega(in.data.span(), in.indices.span(), in.indptr.span(), in.n_rows, omega, l, pool);
}

}  // namespace

PyObject* fd_fit_from_csr(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::array<const char*, 8> params{"data",   "indices", "indptr",     "n_rows",
                                                       "n_cols", "k",       "oversample", "seed"};
    py::Args<8> a;
    if (!py::bind("fd_fit_from_csr", params, 6, args, nargs, kwnames, a)) return nullptr;
    CsrViews in;
    std::uint64_t k = 0, oversample = 16, seed = DEFAULT_SEED;
    if (!convert_csr(a.v.data(), in) || !py::convert("k", [&] { return py::to_u64(a[5], k); }) ||
        (a[6] != nullptr && !py::convert("oversample", [&] { return py::to_u64(a[6], oversample); })) ||
        (a[7] != nullptr && a[7] != Py_None && !py::convert("seed", [&] { return py::to_u64(a[7], seed); })))
        return nullptr;
    if (!check_csr_layout(in)) return nullptr;

    std::optional<Error> error;
    std::optional<FdFit> fit;
    std::shared_ptr<const std::vector<float>> omega;
    std::uint64_t l = 0;
    {
        py::AllowThreads nogil;
        if (__builtin_add_overflow(k, oversample, &l)) {
            error = value_error("k + oversample overflows: k=" + std::to_string(k) +
                                ", oversample=" + std::to_string(oversample));
        } else if (l > kMaxSketchWidth) {
            // The decompositions take 32-bit dimensions, so such a fit can only
            // fail; refuse it before drawing and projecting gigabytes for it.
            error = value_error("k + oversample = " + std::to_string(l) + " exceeds " +
                                std::to_string(kMaxSketchWidth) + ", the widest sketch that can be decomposed");
        } else {
            ProjectionRng rng(seed);
            Result<std::vector<float>> drawn = sign_omega(rng, in.n_cols, l);
            if (!drawn) {
                error = drawn.error();
            } else {
                auto signs = std::make_shared<const std::vector<float>>(std::move(drawn).value());
                const Pool pool = POOL();
                auto start = start_timing();
                DenseMatrix y = project_csr(in, *signs, l, pool);
                print_timing("build y (fd_fit)", start);
                start = start_timing();
                Result<FdFit> sketched = fd_fit(y, k);
                if (sketched) {
                    print_timing("fd_fit", start);
                    fit = std::move(sketched).value();
                    omega = std::move(signs);
                } else {
                    error = sketched.error();
                }
            }
        }
    }
    if (error) return py::raise_wrapped("fd_fit failed: ", *error);

    FdEmbedModel model;
    model.components_t = std::make_shared<const DenseMatrix>(std::move(fit->components_t));
    model.omega = std::move(omega);
    model.n_cols = in.n_cols;
    model.k = k;
    model.oversample = oversample;
    model.l = l;
    return handle_and_embedding<HandleKind::FdEmbed>(std::move(model), std::move(fit->embedding));
}

PyObject* fd_transform_from_csr(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    CsrViews in;
    const FdEmbedModel* model =
        convert_transform_args<HandleKind::FdEmbed>("fd_transform_from_csr", args, nargs, kwnames, in);
    if (model == nullptr) return nullptr;
    // Our own shares keep the state alive if the handle is dropped meanwhile.
    std::shared_ptr<const DenseMatrix> components_t = model->components_t;
    std::shared_ptr<const std::vector<float>> omega = model->omega;
    const std::uint64_t fitted_n_cols = model->n_cols, l = model->l;
    model = nullptr;

    std::optional<Error> error;
    std::optional<DenseMatrix> out;
    {
        py::AllowThreads nogil;
        error = fitted_cols_mismatch(in, fitted_n_cols);
        if (!error) {
            const Pool pool = POOL();
            auto start = start_timing();
            DenseMatrix y_new = project_csr(in, *omega, l, pool);
            print_timing("build y_new (fd_transform)", start);
            start = start_timing();
            out = compute_fd_transform(y_new, *components_t, l, in.n_rows, pool);
            print_timing("apply projection (fd_transform)", start);
        }
        omega.reset();
        components_t.reset();
    }
    if (error) return py::raise_wrapped("fd_transform failed: ", *error);
    return py::adopt_matrix(std::move(*out));
}

// ---- truncated SVD -------------------------------------------------------------

PyObject* truncated_svd_fit_from_csr(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::array<const char*, 7> params{"data", "indices", "indptr", "n_rows", "n_cols", "k", "seed"};
    py::Args<7> a;
    if (!py::bind("truncated_svd_fit_from_csr", params, 6, args, nargs, kwnames, a)) return nullptr;
    CsrViews in;
    std::uint64_t k = 0, seed_value = 0;
    const bool has_seed = a[6] != nullptr && a[6] != Py_None;
    if (!convert_csr(a.v.data(), in) || !py::convert("k", [&] { return py::to_u64(a[5], k); }) ||
        (has_seed && !py::convert("seed", [&] { return py::to_u64(a[6], seed_value); })))
        return nullptr;
    if (!check_csr_layout(in)) return nullptr;
    const std::optional<std::uint64_t> seed = has_seed ? std::optional<std::uint64_t>(seed_value) : std::nullopt;

    std::optional<Error> error;
    std::optional<TruncatedSvd> fit;
    std::shared_ptr<const DenseMatrix> components_t;
    {
        py::AllowThreads nogil;
        Result<TruncatedSvd> r = truncated_svd_csr(in.data.span(), in.indices.span(), in.indptr.span(), in.n_rows,
                                                   in.n_cols, k, 5, 10, seed, POOL());
        if (r) {
            fit = std::move(r).value();
            components_t = std::make_shared<const DenseMatrix>(std::move(fit->components_t));
        } else {
            error = r.error();
        }
    }
    if (error) return py::raise_wrapped("truncated_svd_fit failed: ", *error);

    TruncatedSvdModel model;
    model.singular_values = std::move(fit->singular_values);
    model.n_cols = in.n_cols;
    model.n_components = components_t->cols();
    model.components_t = std::move(components_t);
    return handle_and_embedding<HandleKind::TruncatedSvd>(std::move(model), std::move(fit->embedding));
}

PyObject* truncated_svd_transform_from_csr(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    CsrViews in;
    const TruncatedSvdModel* model = convert_transform_args<HandleKind::TruncatedSvd>(
        "truncated_svd_transform_from_csr", args, nargs, kwnames, in);
    if (model == nullptr) return nullptr;
    // Our own share keeps the components alive if the handle is dropped meanwhile.
    std::shared_ptr<const DenseMatrix> components_t = model->components_t;
    const std::uint64_t fitted_n_cols = model->n_cols;
    model = nullptr;

    std::optional<Error> error;
    std::optional<DenseMatrix> out;
    {
        py::AllowThreads nogil;
        error = fitted_cols_mismatch(in, fitted_n_cols);
        if (!error) {
            Result<DenseMatrix> r = truncated_svd_transform_csr(in.data.span(), in.indices.span(), in.indptr.span(),
                                                                in.n_rows, fitted_n_cols, *components_t, POOL());
            if (r)
                out = std::move(r).value();
            else
                error = r.error();
        }
        components_t.reset();
    }
    if (error) return py::raise_wrapped("truncated_svd_transform failed: ", *error);
    return py::adopt_matrix(std::move(*out));
}

namespace {

// Bucket numbers become int32 columns.
constexpr std::uint64_t kMaxHashedFeatures = 2147483647;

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
    if (!py::for_each_str_in_iterable(a[0], [&](std::string_view text) { out.docs.push_back(text); })) return false;
    if (idf != nullptr) {
        if (!py::check_layout(out.idf.raw)) return false;
        if (out.idf.size() != out.n_features) {
            py::raise(value_error("IDF length " + std::to_string(out.idf.size()) + " does not match n_features " +
                                  std::to_string(out.n_features)));
            return false;
        }
    }
    if (out.n_features > kMaxHashedFeatures) {
        py::raise(value_error("n_features " + std::to_string(out.n_features) + " exceeds the maximum of " +
                              std::to_string(kMaxHashedFeatures) + " (columns are int32)"));
        return false;
    }
    return py::ensure_numpy();
}

}  // namespace

PyObject* hashing_tfidf_csr(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::array<const char*, 5> params{"seq", "analyzer", "ngram_min", "ngram_max", "n_features"};
    py::Args<5> a;
    if (!py::bind("hashing_tfidf_csr", params, 5, args, nargs, kwnames, a)) return nullptr;
    HashedArgs in;
    if (!convert_hashed_args(a.v.data(), nullptr, in)) return nullptr;

    std::optional<TextError> error;
    std::optional<HashedFit> fit;
    {
        py::AllowThreads nogil;
        const Validated v = validate_text_args(in.analyzer, in.ngram_min, in.ngram_max);
        if (v.error)
            error = v.error;
        else
            fit = Builder{v.analyzer, in.ngram_min, in.ngram_max, in.n_features}.build_csr(in.docs);
        in.docs = DocBuffer();
    }
    if (error) return py::raise(to_pyerr(*error));

    const std::size_t n_rows = fit->csr.n_rows();
    py::Ref arrays[3];
    if (!csr_arrays(std::move(fit->csr), arrays)) return nullptr;
    py::Ref rows = py::Ref::steal(PyLong_FromSize_t(n_rows));
    py::Ref cols = py::Ref::steal(PyLong_FromUnsignedLongLong(in.n_features));
    py::Ref idf = py::Ref::steal(py::adopt_vector(std::move(fit->idf)));
    return tuple_of({&arrays[0], &arrays[1], &arrays[2], &rows, &cols, &idf});
}

PyObject* hashing_tfidf_csr_with_idf(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::array<const char*, 6> params{"seq",       "analyzer",   "ngram_min",
                                                       "ngram_max", "n_features", "idf"};
    py::Args<6> a;
    if (!py::bind("hashing_tfidf_csr_with_idf", params, 6, args, nargs, kwnames, a)) return nullptr;
    HashedArgs in;
    if (!convert_hashed_args(a.v.data(), a[5], in)) return nullptr;

    std::optional<TextError> error;
    std::optional<CsrParts> csr;
    {
        py::AllowThreads nogil;
        const Validated v = validate_text_args(in.analyzer, in.ngram_min, in.ngram_max);
        if (v.error)
            error = v.error;
        else
            csr = Builder{v.analyzer, in.ngram_min, in.ngram_max, in.n_features}.build_csr_with_idf(in.docs,
                                                                                                   in.idf.span());
        in.docs = DocBuffer();
    }
    if (error) return py::raise(to_pyerr(*error));

    const std::size_t n_rows = csr->n_rows();
    py::Ref arrays[3];
    if (!csr_arrays(std::move(*csr), arrays)) return nullptr;
    py::Ref rows = py::Ref::steal(PyLong_FromSize_t(n_rows));
    py::Ref cols = py::Ref::steal(PyLong_FromUnsignedLongLong(in.n_features));
    return tuple_of({&arrays[0], &arrays[1], &arrays[2], &rows, &cols});
}

}  // namespace entry

// ---- module ------------------------------------------------------------------

namespace {

// Catches what a call throws: a failed invariant becomes its BaseException,
// exhausted memory a MemoryError. The interpreter lock is held again here.
template <entry::Fn F>
PyObject* trampoline(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    try {
        return F(args, nargs, kwnames);
    } catch (const InvariantFailure& failure) {
        py::set_invariant_error(failure.text());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        try {
            invariant_failed(e.what());
        } catch (const InvariantFailure& failure) {
            py::set_invariant_error(failure.text());
        }
    }
    return nullptr;
}

#define VESK_FUNCTION(name, signature) \
    PyMethodDef { #name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&trampoline<&entry::name>)), \
                  METH_FASTCALL | METH_KEYWORDS, signature "\n--\n\n" }

// In registration order.
PyMethodDef g_functions[] = {
    VESK_FUNCTION(hashing_tfidf_csr, "hashing_tfidf_csr(seq, analyzer, ngram_min, ngram_max, n_features)"),
    VESK_FUNCTION(hashing_tfidf_csr_with_idf, "hashing_tfidf_csr_with_idf(seq, analyzer, ngram_min, ngram_max, n_features, idf)"),
    VESK_FUNCTION(fd_fit_from_csr, "fd_fit_from_csr(data, indices, indptr, n_rows, n_cols, k, oversample=16, seed=None)"),
    VESK_FUNCTION(fd_transform_from_csr, "fd_transform_from_csr(model_id, data, indices, indptr, n_rows, n_cols)"),
    VESK_FUNCTION(truncated_svd_fit_from_csr, "truncated_svd_fit_from_csr(data, indices, indptr, n_rows, n_cols, k, seed=None)"),
    VESK_FUNCTION(truncated_svd_transform_from_csr, "truncated_svd_transform_from_csr(model_id, data, indices, indptr, n_rows, n_cols)"),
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
    py::Ref module_name = py::Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return -1;
    for (PyMethodDef& def : g_functions) {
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
    if (!PyModule_Check(module)) {
        py::cast_error(module, "module");
        return -1;
    }
    try {
        return module_body(module);
    } catch (const InvariantFailure& failure) {
        py::set_invariant_error(failure.text());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    return -1;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "_vesk_backend_native", "", 0, nullptr, g_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace vesk

PyMODINIT_FUNC PyInit__vesk_backend_native(void) { return PyModuleDef_Init(&vesk::g_module); }
