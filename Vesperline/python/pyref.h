// An owning handle for one Python reference.
//
// Dropping a reference can run Python code (a __del__, a weakref callback), and a thread can be
// ended inside it (forced_unwind.h), so what drops one is not noexcept. A thread that CPython
// is ending drops nothing on its way out: it no longer holds the GIL.
#pragma once

#include "compat.h"

namespace vesperline {

class PyRef {
public:
    PyRef() = default;
    static PyRef steal(PyObject* object) { return PyRef(object); }
    static PyRef borrow(PyObject* object) {
        Py_XINCREF(object);
        return PyRef(object);
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& other) noexcept : object_(other.release()) {}
    PyRef& operator=(PyRef&& other) {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    ~PyRef() noexcept(false) {
        if (object_ != nullptr && compat::thread_has_python_state()) {
            Py_DECREF(object_);
        }
    }

    PyObject* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    PyObject* release() {
        PyObject* object = object_;
        object_ = nullptr;
        return object;
    }
    void reset(PyObject* object = nullptr) {
        PyObject* old = object_;
        object_ = object;
        Py_XDECREF(old);
    }
    // The address of the slot, for APIs that replace a reference in place.
    PyObject** slot() { return &object_; }

private:
    explicit PyRef(PyObject* object) : object_(object) {}
    PyObject* object_ = nullptr;
};

inline PyObject* new_reference(PyObject* object) {
    Py_INCREF(object);
    return object;
}

}  // namespace vesperline
