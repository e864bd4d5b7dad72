// Ownership of Python object references.
#pragma once

#include <Python.h>

#include <utility>

namespace bodynodes {

// Owns at most one strong reference. A null Ref after a C-API call means a
// Python exception is pending.
class Ref {
public:
    Ref() noexcept = default;
    // Takes over a new reference (null allowed).
    static Ref steal(PyObject* o) noexcept { return Ref(o); }
    // Adds a reference to a borrowed one (null allowed).
    static Ref borrow(PyObject* o) noexcept {
        Py_XINCREF(o);
        return Ref(o);
    }

    Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    // Borrowed view; stays owned by this Ref.
    PyObject* get() const noexcept { return p_; }
    // Hands the reference to the caller; this Ref becomes null.
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* o) noexcept : p_(o) {}
    PyObject* p_ = nullptr;
};

// A reference held in static storage for the rest of the process. It is
// never released at exit: static destructors run after the interpreter is
// gone, and the module has no finalisation of its own.
class StaticRef {
public:
    // Holds `r` instead, releasing the previous reference now.
    StaticRef& operator=(Ref r) noexcept {
        Ref previous = Ref::steal(std::exchange(p_, r.release()));
        return *this;
    }
    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

}  // namespace bodynodes
