// Owned reference to a Python object; the only place that counts references.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <unistd.h>

#include <utility>

#include "util.hpp"

namespace vesk::py {

class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// Releases the interpreter lock for the life of the object. Declare it after
// every Ref of the scope, so that the lock is held again before they go.
// Every computation runs inside one, so this is where the environment
// variables are read for it, while the lock still keeps setenv away.
class AllowThreads {
public:
    AllowThreads() noexcept : state_((latch_environment(), PyEval_SaveThread())) {}
    // A thread that comes back while the interpreter shuts down (a daemon
    // thread at exit) is ended by CPython up to 3.13 with a forced unwind,
    // which would leave this noexcept destructor and abort the process, or
    // else drop the call's references without the lock. It sleeps until the
    // process is gone instead, as CPython does from 3.14 on.
    ~AllowThreads() {
        try {
            PyEval_RestoreThread(state_);
        } catch (...) {  // only that unwind: the C function throws nothing else
            for (;;) pause();
        }
    }
    AllowThreads(const AllowThreads&) = delete;
    AllowThreads& operator=(const AllowThreads&) = delete;

private:
    PyThreadState* state_;
};

// The value of f(), computed with the interpreter lock released; the lock is
// held again when it is returned.
template <class F>
auto without_gil(F&& f) {
    AllowThreads nogil;
    return std::forward<F>(f)();
}

}  // namespace vesk::py
