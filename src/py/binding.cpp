// Argument binding, conversions and the translation of errors into Python exceptions.
#include "binding.hpp"

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <vector>

namespace vesk::py {

namespace {

struct PyErrorKind {
    PyObject* type;
    const char* name;
};

// Only ErrorKind::ValueError has a Python class of its own. Any other kind, including a value
// outside the enum, leaves the switch and maps to RuntimeError.
PyErrorKind python_kind(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::ValueError:
            return {PyExc_ValueError, "ValueError"};
    }
    return {PyExc_RuntimeError, "RuntimeError"};
}

}  // namespace

// The message becomes the exception text unchanged. Returning nullptr lets an entry point write
// `return raise(e);` as its failure result.
PyObject* raise(const Error& e) {
    PyErr_SetString(python_kind(e.kind).type, e.message.c_str());
    return nullptr;
}

// The inner kind survives only as text. For example, prefix "fit: " and a ValueError "bad k" give
// RuntimeError "fit: ValueError: bad k".
PyObject* raise_wrapped(const char* prefix, const Error& e) {
    const std::string text = std::string(prefix) + python_kind(e.kind).name + ": " + e.message;
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
    return nullptr;
}

namespace {

// Anything thrown that is not ours to expect is a bug of ours: reported (on
// standard error) and raised like a failed invariant, with its text.
void raise_as_invariant(const char* text) {
    // invariant_failed writes the report and throws. The InvariantFailure is caught at once and
    // set through the same path that raise_current_exception uses for one thrown elsewhere.
    try {
        invariant_failed(text);
    } catch (const InvariantFailure& failure) {
        set_invariant_error(failure.text());
    }
}

}  // namespace

// `throw;` rethrows the exception currently being handled, so this may only run inside a catch
// block. InvariantFailure is tried before the generic std::exception clause so that it keeps its
// own handling. length_error, thrown for example when a vector is asked for more than max_size
// elements, is treated as exhausted memory.
void raise_current_exception() {
    try {
        throw;
    } catch (const InvariantFailure& failure) {
        set_invariant_error(failure.text());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_as_invariant(e.what());
    } catch (...) {
        raise_as_invariant("unknown exception");
    }
}

// On 3.11 and later the type's __qualname__ is used. Otherwise, or if that lookup fails, the text
// after the last dot of tp_name is used, so "numpy.ndarray" gives "ndarray".
std::string type_qualname(PyObject* obj) {
    PyTypeObject* tp = Py_TYPE(obj);
#if PY_VERSION_HEX >= 0x030B0000
    Ref name = Ref::steal(PyType_GetQualName(tp));
    if (name) {
        Py_ssize_t n = 0;
        if (const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n)) return {s, static_cast<std::size_t>(n)};
    }
    // This clears the error left by either failed call, so the fallback returns with no exception
    // pending.
    PyErr_Clear();
#endif
    const char* full = tp->tp_name;
    const char* dot = std::strrchr(full, '.');
    return dot != nullptr ? std::string(dot + 1) : std::string(full);
}

// None is named literally rather than by its type. The result is always false, so callers can
// `return cast_error(...)`.
bool cast_error(PyObject* obj, const char* expected) {
    if (obj == Py_None)
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
    else
        PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", type_qualname(obj).c_str(), expected);
    return false;
}

// The pending exception is taken out of the error indicator, given the note, and put back. Its
// type, value and traceback therefore survive.
void add_processing_note(const char* name) {
#if PY_VERSION_HEX >= 0x030C0000
    Ref exc = Ref::steal(PyErr_GetRaisedException());
#else
    PyObject *fetched_type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&fetched_type, &value, &tb);
    // Normalizing turns a lazily set value into an exception instance, so it can carry the
    // traceback and the notes.
    PyErr_NormalizeException(&fetched_type, &value, &tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(fetched_type);
    Py_XDECREF(tb);
    Ref exc = Ref::steal(value);
#endif
    // No exception was pending, so there is nothing to annotate.
    if (!exc) return;
    Ref note = Ref::steal(PyUnicode_FromFormat("while processing '%s'", name));
    if (note) {
#if PY_VERSION_HEX >= 0x030B0000
        Ref r = Ref::steal(PyObject_CallMethod(exc.get(), "add_note", "O", note.get()));
#else
        // Before add_note existed: the list it keeps, so that callers find
        // the note in the same place on every version.
        Ref notes = Ref::steal(PyObject_GetAttrString(exc.get(), "__notes__"));
        if (!notes) {
            PyErr_Clear();
            notes = Ref::steal(PyList_New(0));
            if (notes && PyObject_SetAttrString(exc.get(), "__notes__", notes.get()) < 0) notes = Ref();
        }
        // A __notes__ attribute that is not a list is left untouched.
        if (notes && PyList_Check(notes.get())) (void)PyList_Append(notes.get(), note.get());
#endif
    }
    PyErr_Clear();  // a failure to attach the note must not replace the error
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc.release());
#else
    // PyErr_Restore steals its arguments, and exc owns only the instance, so the type needs its
    // own new reference. The traceback was already stored on the instance above.
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())));
    PyErr_Restore(type, exc.release(), nullptr);
#endif
}

void set_invariant_error(const std::string& text) {
    // One class for the process, created on first failure; it derives from
    // BaseException so that `except Exception` does not swallow it. Not a
    // function-local static: creating the class can run Python code (a
    // collection's callbacks and finalizers) that lets another thread in,
    // which would then wait for the static's guard holding the interpreter
    // lock. The lock guards the pointer; a class made meanwhile wins.
    static PyObject* cls = nullptr;
    if (cls == nullptr) {
        PyObject* made = PyErr_NewExceptionWithDoc(
            "_vesk_backend_native.InvariantViolation",
            "An internal invariant of the native backend failed; the text says which.", PyExc_BaseException, nullptr);
        if (made == nullptr) return;  // the interpreter's own error stays set
        if (cls == nullptr)
            cls = made;
        else
            Py_DECREF(made);
    }
    // Decoding with "replace" turns invalid UTF-8 from an exception's what() into replacement
    // characters, so any byte text still yields a message.
    Ref msg = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    // If the message cannot be built, the error from building it stays set instead.
    if (!msg) return;
    PyErr_SetObject(cls, msg.get());
}

// ---- argument binding ----------------------------------------------------

namespace {

// Joins with Python-style wording: ["a"] gives 'a', ["a","b"] gives 'a' and 'b', and ["a","b","c"]
// gives 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<const char*>& names) {
    std::string s;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) s += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
        s += '\'';
        s += names[i];
        s += '\'';
    }
    return s;
}

}  // namespace

// `out` must have room for sig.n_params borrowed pointers. Keyword values follow the positionals
// in `args`, so kwnames[k] pairs with args[nargs + k]. Each keyword name is matched against the
// parameter names by a linear scan.
bool bind_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    const auto n_pos = static_cast<std::size_t>(nargs);
    // With 2 parameters, both required, and 3 positionals, the message is "f() takes 2 positional
    // arguments but 3 were given". With only 1 required it reads "takes from 1 to 2".
    if (n_pos > sig.n_params) {
        if (sig.n_required == sig.n_params)
            PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd %s given", sig.name,
                         sig.n_params, sig.n_params == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
        else
            PyErr_Format(PyExc_TypeError, "%s() takes from %zu to %zu positional arguments but %zd %s given", sig.name,
                         sig.n_required, sig.n_params, nargs, nargs == 1 ? "was" : "were");
        return false;
    }
    for (std::size_t i = 0; i < sig.n_params; ++i) out[i] = i < n_pos ? args[i] : nullptr;
    if (kwnames != nullptr) {
        const Py_ssize_t n_kw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < n_kw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            std::size_t slot = sig.n_params;
            for (std::size_t i = 0; i < sig.n_params; ++i) {
                if (PyUnicode_CompareWithASCIIString(key, sig.params[i]) == 0) {
                    slot = i;
                    break;
                }
            }
            if (slot == sig.n_params) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name, key);
                return false;
            }
            // A slot already filled, whether by a positional or by an earlier keyword, counts as a
            // repeated argument.
            if (out[slot] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.name, sig.params[slot]);
                return false;
            }
            out[slot] = args[nargs + k];
        }
    }
    // Every missing required parameter is collected first, so one message names them all in
    // parameter order.
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < sig.n_required; ++i)
        if (out[i] == nullptr) missing.push_back(sig.params[i]);
    if (!missing.empty()) {
        PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", sig.name, missing.size(),
                     missing.size() == 1 ? "" : "s", quoted_list(missing).c_str());
        return false;
    }
    return true;
}

// ---- conversions ---------------------------------------------------------

bool to_u64(PyObject* obj, std::uint64_t& out) {
    // The index protocol accepts int and objects with __index__, so a float raises TypeError,
    // while a negative value raises OverflowError in the conversion below.
    Ref index = Ref::steal(PyNumber_Index(obj));
    if (!index) return false;
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // -1 is also the valid value 2^64 - 1, so only a pending error marks a failure.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = static_cast<std::uint64_t>(v);
    return true;
}

// CPython caches the UTF-8 form inside the str object, which is why the view stays valid while
// `obj` lives. A str holding lone surrogates cannot be encoded and fails here.
bool to_str_view(PyObject* obj, std::string_view& out) {
    if (!PyUnicode_Check(obj)) return cast_error(obj, "str");
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
    if (s == nullptr) return false;
    out = std::string_view(s, static_cast<std::size_t>(n));
    return true;
}

// True means the argument is refused and the error is set. False means it is not a str and nothing
// is set. Without this check a str, being a sequence itself, would be walked character by
// character.
bool is_str_sequence_refusal(PyObject* seq, const char* items) {
    if (!PyUnicode_Check(seq)) return false;
    PyErr_Format(PyExc_TypeError, "a str cannot be taken as a sequence of %s", items);
    return true;
}

}  // namespace vesk::py
