// Argument binding, conversions and error translation for the entry points.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "../util.hpp"
#include "ref.hpp"

namespace vesk::py {

// ---- errors --------------------------------------------------------------

// Sets the Python exception for an error value; returns nullptr.
PyObject* raise(const Error& e);

// Qualified name of an object's type.
std::string type_qualname(PyObject* obj);

// "'{type}' object is not an instance of '{expected}'", or
// "'None' is not an instance of '{expected}'"; returns false.
bool cast_error(PyObject* obj, const char* expected);

// Attaches the note "while processing '{name}'" to the current exception (in
// its __notes__ list, which add_note keeps from Python 3.11 on).
void add_processing_note(const char* name);

// Runs one conversion; a failure keeps its exception and gains the note.
template <class F>
bool convert(const char* name, F&& f) {
    if (f()) return true;
    add_processing_note(name);
    return false;
}

// RuntimeError "{prefix}{inner type name}: {inner message}", the inner error
// only formatted into the text (no cause, no context); returns nullptr.
PyObject* raise_wrapped(const char* prefix, const Error& e);

// Sets the exception for a failed internal invariant: a BaseException subclass
// carrying the text (the report was written when it failed).
void set_invariant_error(const std::string& text);

// The one translation of C++ exceptions into Python ones, called from a catch
// block with the interpreter lock held: a failed invariant becomes its
// BaseException, exhausted memory (bad_alloc, length_error) a MemoryError, and
// any other std::exception is reported as a failed invariant with its text.
void raise_current_exception();

// A tuple that takes over the given references; null if any is null.
inline PyObject* tuple_of(std::span<Ref* const> items) {
    for (Ref* r : items)
        if (!*r) return nullptr;
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!tuple) return nullptr;
    Py_ssize_t i = 0;
    for (Ref* r : items) PyTuple_SET_ITEM(tuple.get(), i++, r->release());
    return tuple.release();
}
inline PyObject* tuple_of(std::initializer_list<Ref*> items) {
    return tuple_of(std::span<Ref* const>(items.begin(), items.size()));
}

// ---- argument binding ----------------------------------------------------

struct Signature {
    const char* name;           // function name, for messages
    const char* const* params;  // parameter names in order
    std::size_t n_params;
    std::size_t n_required;  // the leading parameters without a default
};

// Binds fast-call arguments to the parameters (all positional-or-keyword).
// Absent optional parameters are left null. False with TypeError set on a
// missing, repeated or unexpected argument or too many positionals.
bool bind_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

template <std::size_t N>
struct Args {
    std::array<PyObject*, N> v{};
    PyObject* operator[](std::size_t i) const { return v[i]; }
};

template <std::size_t N>
bool bind(const char* name, const std::array<const char*, N>& params, std::size_t n_required, PyObject* const* args,
          Py_ssize_t nargs, PyObject* kwnames, Args<N>& out) {
    return bind_args({name, params.data(), N, n_required}, args, nargs, kwnames, out.v.data());
}

// ---- conversions (false with the exception set) --------------------------

// Unsigned 64-bit through the index protocol: OverflowError for a negative or
// too large value, TypeError for a non-integer.
bool to_u64(PyObject* obj, std::uint64_t& out);

// A str, read as UTF-8 in place; valid while `obj` lives.
bool to_str_view(PyObject* obj, std::string_view& out);

// A sequence (not a str) whose items are all str: calls sink(utf8 view) for
// each item in iteration order. `hint(n)` gets the item count first.
template <class Hint, class Sink>
bool for_each_str_in_sequence(PyObject* seq, Hint&& hint, Sink&& sink);

// Any iterable whose items are str or None (None reads as the empty string).
template <class Sink>
bool for_each_str_in_iterable(PyObject* seq, Sink&& sink);

// Sets the refusal "a str cannot be taken as a sequence of {items}" for a str.
bool is_str_sequence_refusal(PyObject* seq, const char* items);

// Runs fn(item) for each item of a sequence that is not a str; a non-sequence
// is refused with the cast message naming "Sequence". Unlike the str walker
// above, which converts each item as iteration yields it (so an item that is
// not a str is reported before a later failure of the iteration itself),
// this one takes the whole sequence first: codes and integer lists are
// small, and their conversions are reported in that order.
template <class Hint, class F>
bool for_each_in_sequence(PyObject* seq, const char* items, Hint&& hint, F&& fn) {
    if (is_str_sequence_refusal(seq, items)) return false;
    if (!PySequence_Check(seq)) return cast_error(seq, "Sequence");
    Ref fast = PyList_Check(seq) || PyTuple_Check(seq) ? Ref::borrow(seq) : Ref::steal(PySequence_List(seq));
    if (!fast) return false;
    hint(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(fast.get())));
    // The size is read again and each item held while it converts: an
    // __index__ method may change a list under us.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
        Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(fast.get(), i));
        if (!fn(item.get())) return false;
    }
    return true;
}

// ---- implementation of the templates --------------------------------------

template <class Hint, class Sink>
bool for_each_str_in_sequence(PyObject* seq, Hint&& hint, Sink&& sink) {
    if (is_str_sequence_refusal(seq, "strings")) return false;
    if (!PySequence_Check(seq)) return cast_error(seq, "Sequence");
    const bool indexed = PyList_CheckExact(seq) || PyTuple_CheckExact(seq);
    if (indexed) hint(static_cast<std::size_t>(Py_SIZE(seq)));
    Ref iter;
    if (!indexed) {
        iter = Ref::steal(PyObject_GetIter(seq));
        if (!iter) return false;
    }
    for (Py_ssize_t i = 0;; ++i) {
        Ref item;
        if (indexed) {
            if (i >= Py_SIZE(seq)) break;
            item = Ref::borrow(PyList_CheckExact(seq) ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i));
        } else {
            item = Ref::steal(PyIter_Next(iter.get()));
            if (!item) {
                if (PyErr_Occurred()) return false;
                break;
            }
        }
        std::string_view text;
        if (!to_str_view(item.get(), text)) return false;
        sink(text);
    }
    return true;
}

template <class Sink>
bool for_each_str_in_iterable(PyObject* seq, Sink&& sink) {
    Ref iter = Ref::steal(PyObject_GetIter(seq));
    if (!iter) return false;
    while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
        if (item.get() == Py_None) {
            sink(std::string_view());
            continue;
        }
        std::string_view text;
        if (!to_str_view(item.get(), text)) return false;
        sink(text);
    }
    return !PyErr_Occurred();
}

}  // namespace vesk::py
