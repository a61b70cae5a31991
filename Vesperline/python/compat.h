// Every difference between the CPython releases the module builds for (3.8 to 3.13) is hidden
// here, once, so the rest of the module layer is written against one API.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <cstdint>

#ifndef Py_TPFLAGS_HAVE_VECTORCALL
#define Py_TPFLAGS_HAVE_VECTORCALL _Py_TPFLAGS_HAVE_VECTORCALL  // provisional name in 3.8
#endif

namespace vesperline::compat {

inline PyObject* vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                            PyObject* kwnames) {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_Vectorcall(callable, args, nargsf, kwnames);
#else
    return _PyObject_Vectorcall(callable, args, nargsf, kwnames);
#endif
}

inline PyObject* call_one_arg(PyObject* callable, PyObject* arg) {
    PyObject* args[2] = {nullptr, arg};
    return vectorcall(callable, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

inline PyInterpreterState* current_interpreter() {
#if PY_VERSION_HEX >= 0x03090000
    return PyInterpreterState_Get();
#else
    return _PyInterpreterState_Get();
#endif
}

// id of the interpreter the calling thread runs in; -1 with an exception set on failure.
inline std::int64_t current_interpreter_id() {
    return PyInterpreterState_GetID(current_interpreter());
}

inline void set_refcount(PyObject* object, Py_ssize_t count) {
#if PY_VERSION_HEX >= 0x03090000
    Py_SET_REFCNT(object, count);
#else
    Py_REFCNT(object) = count;
#endif
}

// The pending exception, taken off the thread and put back, as one opaque value.
class SavedException {
public:
    SavedException() {
#if PY_VERSION_HEX >= 0x030C0000
        exception_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &exception_, &traceback_);
#endif
    }
    SavedException(const SavedException&) = delete;
    SavedException& operator=(const SavedException&) = delete;
    void restore() {
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(exception_);
#else
        PyErr_Restore(type_, exception_, traceback_);
        type_ = traceback_ = nullptr;
#endif
        exception_ = nullptr;
    }
    ~SavedException() {
        if (exception_ != nullptr) {
            restore();
        }
    }

private:
#if PY_VERSION_HEX < 0x030C0000
    PyObject* type_ = nullptr;
    PyObject* traceback_ = nullptr;
#endif
    PyObject* exception_ = nullptr;
};

// True when the text's UTF-8 form is its own storage (pure ASCII), so it can be read in place.
inline bool is_ascii_text(PyObject* text) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(text) != 0) {
        PyErr_Clear();
        return false;
    }
#endif
    return PyUnicode_IS_ASCII(text);
}

// A zero-filled static type object with its object header set up.
inline PyTypeObject blank_type() {
    PyVarObject head[] = {PyVarObject_HEAD_INIT(nullptr, 0)};
    PyTypeObject type{};
    type.ob_base = head[0];
    return type;
}

// Lets calls of the type object itself skip the argument tuple; 3.8 ignores the slot.
inline void set_type_vectorcall(PyTypeObject& type, vectorcallfunc call) {
#if PY_VERSION_HEX >= 0x03090000
    type.tp_vectorcall = call;
#else
    (void)type;
    (void)call;
#endif
}

// A number that changes whenever the watched namespace dict changes, so that a name looked up
// in it can be reused until then; 0 means "look it up every time". Before 3.12 the dict's own
// version tag serves; from 3.12 on that field is deprecated and a dict watcher counts the
// changes instead. The watcher only saves lookups: when the application has taken every
// watcher id, names are looked up on every call. A watcher lasts as long as the interpreter
// that holds the watched namespace, which is the module's whole life (the module is never
// released before its interpreter ends, and the interpreter drops its watchers as it ends).
class NamespaceVersion {
public:
    // Starts following `dict`; never fails.
    void watch(PyObject* dict) {
#if PY_VERSION_HEX >= 0x030C0000
        if (watcher_ < 0) {
            watcher_ = PyDict_AddWatcher(count_change);
        }
        watched_ = watcher_ >= 0 && PyDict_Watch(watcher_, dict) == 0;
        if (!watched_) {
            PyErr_Clear();  // no id free (or the dict refused): uncached lookups
        }
        ++changes_;
#else
        (void)dict;
#endif
    }
    std::uint64_t current(PyObject* dict) const {
#if PY_VERSION_HEX >= 0x030C0000
        (void)dict;
        return watched_ ? changes_ : 0;
#else
        return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;  // never 0 once made
#endif
    }

private:
#if PY_VERSION_HEX >= 0x030C0000
    static int count_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
        ++changes_;
        return 0;
    }
    static inline std::uint64_t changes_ = 1;
    int watcher_ = -1;
    bool watched_ = false;
#endif
};

inline int resize_bytes(PyObject** bytes, Py_ssize_t size) { return _PyBytes_Resize(bytes, size); }

}  // namespace vesperline::compat
