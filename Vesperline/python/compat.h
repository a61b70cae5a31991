// Every difference between the CPython releases the module builds for (3.8 to 3.15, and the
// free-threaded 3.13t) is hidden here, once, so the rest of the module layer is written against
// one API. Where the GIL is on, the thread-safety pieces below compile to what they replace.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <cstdint>
#include <mutex>

#include "thread_exit.h"

#ifndef Py_TPFLAGS_HAVE_VECTORCALL
#define Py_TPFLAGS_HAVE_VECTORCALL _Py_TPFLAGS_HAVE_VECTORCALL  // provisional name in 3.8
#endif

// The module slot that tells a free-threaded interpreter to leave the GIL off for this module.
#ifdef Py_GIL_DISABLED
#define VESPERLINE_GIL_SLOT {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#else
#define VESPERLINE_GIL_SLOT
#endif

namespace vesperline::compat {

#ifdef Py_GIL_DISABLED
inline constexpr bool kFreeThreaded = true;
#else
inline constexpr bool kFreeThreaded = false;
#endif

// A lock for module state that calls share. With the GIL it does nothing: the GIL already
// orders every access, and a real lock would only cost. (PyMutex detaches the waiting thread,
// so it cannot deadlock against a stop-the-world pause.)
class Mutex {
public:
#ifdef Py_GIL_DISABLED
    void lock() { PyMutex_Lock(&mutex_); }
    void unlock() { PyMutex_Unlock(&mutex_); }

private:
    PyMutex mutex_{};
#else
    void lock() {}
    void unlock() {}
#endif
};

// A lock held only for a few loads and stores, with no Python code, allocation or reference
// drop inside. It never detaches the thread, as PyMutex does while it waits: a detached
// thread lets the interpreter finalise around it, and a daemon thread then comes back inside a
// call whose thread state is gone. Nothing where the GIL is on.
class ShortMutex {
public:
#ifdef Py_GIL_DISABLED
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }

private:
    std::mutex mutex_;
#else
    void lock() {}
    void unlock() {}
#endif
};

// Holds `object`'s own per-object lock (Py_BEGIN_CRITICAL_SECTION) for a scope, so the object's
// own methods that take it (every bytearray method from 3.14) wait until the scope ends.
// Nothing where the GIL is on.
class CriticalSection {
public:
#ifdef Py_GIL_DISABLED
    explicit CriticalSection(PyObject* object) { PyCriticalSection_Begin(&section_, object); }
    // Ending it can resume an outer section, which may wait: not noexcept (forced_unwind.h).
    ~CriticalSection() noexcept(false) { PyCriticalSection_End(&section_); }

private:
    PyCriticalSection section_;
#else
    explicit CriticalSection(PyObject*) {}
#endif
public:
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
};

// False while CPython ends this thread under one of our calls (forced_unwind.h): the thread has
// let go of the GIL, its thread state may already be freed, and the interpreter finalises
// around it, so what is left of the call must touch no Python object (its references are left
// to the ending process). True everywhere else in our frames. From 3.12 on the current thread
// state is the thread's own, null while it is detached. Before, it is one for the whole process,
// the GIL holder's, and threads are ended only once finalisation has begun: from then on this
// thread holds the GIL when the current state is the one registered for it. (Only then: a
// thread state may be registered for the thread that made it rather than the one that runs it.
// PyGILState_Check cannot tell either way: it answers yes once finalisation drops the registry.)
inline bool thread_has_python_state() {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#elif PY_VERSION_HEX >= 0x030C0000
    return _PyThreadState_UncheckedGet() != nullptr;
#else
    if (!_Py_IsFinalizing()) {
        return true;
    }
    PyThreadState* current = _PyThreadState_UncheckedGet();
    return current != nullptr && current == PyGILState_GetThisThreadState();
#endif
}

// Lets a free-threaded interpreter go on without this thread (a garbage collection, any other
// stop-the-world pause) while the thread does engine work that may block or run long. Nothing
// where the GIL is on: there the lock stays held through every engine call.
//
// attach() is called explicitly, never from a destructor: attaching after the interpreter has
// finalised ends the thread (CPython's pthread_exit), and that unwind must leave through frames
// that let it pass. A Detached that is unwound without attach() has been abandoned by its
// thread, whose state is then gone: its destructor only forgets it.
class Detached {
public:
#ifdef Py_GIL_DISABLED
    Detached() : saved_(PyEval_SaveThread()) { current_ = saved_; }
    void attach() {
        current_ = nullptr;
        attach_thread(saved_);
    }
    ~Detached() { current_ = nullptr; }

private:
    friend class AttachedAgain;
    // A thread that comes back once the interpreter is finalising waits for the process to end,
    // as 3.14 makes every such thread do: 3.13 would end it with pthread_exit, unwinding through
    // the engine's frames and into a finalised interpreter. (Only a daemon thread can get here.)
    // Inside engine work, the exit step goes on without a thread that waits so. When
    // finalising begins during the attach itself, the attach may keep the thread for good
    // (finalising stopped it on its way back), which the exit step must not wait for; or 3.13
    // ends it with pthread_exit, and then it is inside the work again while it unwinds through
    // the engine, which frees what it holds.
    static void attach_thread(PyThreadState* state) {
        if (Py_IsFinalizing()) {
            stay_until_the_process_ends();
        }
        AwayFromOpenSsl away;
        PyEval_RestoreThread(state);
    }

    PyThreadState* saved_;
    static inline thread_local PyThreadState* current_ = nullptr;
#else
    Detached() {}
    void attach() {}
#endif
public:
    Detached(const Detached&) = delete;
    Detached& operator=(const Detached&) = delete;
};

// Attaches the thread again for a scope when a Detached let it go (a result's allocation, a
// check for signals as a file is opened and read); otherwise nothing. The constructor may end
// the thread as Detached::attach() does.
class AttachedAgain {
public:
#ifdef Py_GIL_DISABLED
    AttachedAgain() : saved_(Detached::current_) {
        if (saved_ != nullptr) {
            Detached::current_ = nullptr;
            Detached::attach_thread(saved_);
        }
    }
    ~AttachedAgain() {
        if (saved_ != nullptr) {
            Detached::current_ = PyEval_SaveThread();
        }
    }

private:
    PyThreadState* saved_;
#else
    AttachedAgain() {}
#endif
public:
    AttachedAgain(const AttachedAgain&) = delete;
    AttachedAgain& operator=(const AttachedAgain&) = delete;
};

// Lets the threads of a free-threaded 3.13 interpreter share `object` without contending for
// its reference count, as CPython 3.13 lets them share every module-level function, class and
// method descriptor: once a second thread starts, it makes those immortal (gh-117783), and an
// immortal object's count is neither read nor written again. Our function objects and their
// static-method wrappers are none of those kinds, so without this every call from two threads
// would bounce their counts between two CPUs. Only for objects that live as long as the module
// in the main interpreter (where CPython does the same), only on 3.13t (3.14 counts references
// differently), only before the object is shared. The object is never freed, like the module
// and the classes around it that CPython has already made immortal. Nothing elsewhere.
inline void share_without_reference_counts(PyObject* object) {
#if defined(Py_GIL_DISABLED) && PY_VERSION_HEX < 0x030E0000
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        return;
    }
    if (PyObject_IS_GC(object)) {
        PyObject_GC_UnTrack(object);  // as CPython's own immortalising does
    }
    object->ob_tid = _Py_UNOWNED_TID;
    object->ob_ref_local = _Py_IMMORTAL_REFCNT_LOCAL;
    object->ob_ref_shared = 0;
#else
    (void)object;
#endif
}

// dict[key] as a new reference in *result: 1 found, 0 not found (*result null), -1 error. The
// borrowed forms before 3.13 are safe there because the GIL is held until the reference is
// taken.
inline int dict_get_item_ref(PyObject* dict, PyObject* key, PyObject** result) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyDict_GetItemRef(dict, key, result);
#else
    *result = PyDict_GetItemWithError(dict, key);
    if (*result != nullptr) {
        Py_INCREF(*result);
        return 1;
    }
    return PyErr_Occurred() ? -1 : 0;
#endif
}

inline int dict_get_item_string_ref(PyObject* dict, const char* key, PyObject** result) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyDict_GetItemStringRef(dict, key, result);
#else
    *result = PyDict_GetItemString(dict, key);  // swallows lookup errors, as it always did here
    Py_XINCREF(*result);
    return *result != nullptr ? 1 : 0;
#endif
}

// sys.modules[name], made empty when missing: a new reference.
inline PyObject* import_add_module_ref(const char* name) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyImport_AddModuleRef(name);
#else
    PyObject* module = PyImport_AddModule(name);
    Py_XINCREF(module);
    return module;
#endif
}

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

// Keeps an object that is being deallocated at one reference for a scope, so that nothing run
// meanwhile can start a second deallocation. The object's count is 0 and no other thread can
// reach it, so fixed values are set: on free-threaded builds Py_SET_REFCNT then writes the
// owning-thread or the shared field, whichever this thread may, instead of a count read from
// the split fields and written back.
class DeallocHold {
public:
    explicit DeallocHold(PyObject* object) : object_(object) { set_refcount(object_, 1); }
    ~DeallocHold() { set_refcount(object_, 0); }
    DeallocHold(const DeallocHold&) = delete;
    DeallocHold& operator=(const DeallocHold&) = delete;

private:
    PyObject* object_;
};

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
    // Putting it back drops the exception it replaces: not noexcept (forced_unwind.h).
    ~SavedException() noexcept(false) {
        if (exception_ != nullptr && thread_has_python_state()) {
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

// How the module follows changes of its namespace dict, so that a name looked up in it can be
// reused until it is rebound. From 3.12 a dict watcher is told each change, with the new value,
// before the dict stores it; before 3.12 the dict's own version tag, which changes as the dict
// stores, serves. Only where the GIL is on: a free-threaded build reads the dict on every
// lookup (its reads take no lock and cannot see a torn entry), since a cache shared between
// threads would need a lock of its own on every hit.
enum class NamespaceChange {
    bound,    // `key` is now bound to `value`
    unbound,  // `key` was deleted
    unknown,  // the dict changed as a whole (cleared, copied into, freed): look everything up
};
using NamespaceListener = void (*)(NamespaceChange change, PyObject* key, PyObject* value);

#if PY_VERSION_HEX >= 0x030C0000 && !defined(Py_GIL_DISABLED)
inline constexpr bool kNamespaceWatcher = true;

namespace detail {
inline NamespaceListener g_namespace_listener = nullptr;

inline int tell_namespace_listener(PyDict_WatchEvent event, PyObject*, PyObject* key,
                                   PyObject* value) {
    switch (event) {
    case PyDict_EVENT_ADDED:
    case PyDict_EVENT_MODIFIED:
        g_namespace_listener(NamespaceChange::bound, key, value);
        break;
    case PyDict_EVENT_DELETED:
        g_namespace_listener(NamespaceChange::unbound, key, nullptr);
        break;
    default:
        g_namespace_listener(NamespaceChange::unknown, nullptr, nullptr);
        break;
    }
    return 0;
}
}  // namespace detail

// Starts telling `listener` of every change of `dict`; false when it cannot (the application
// has taken every watcher id), and then nothing may be cached. Runs once, while the module
// initialises. A watcher lasts as long as the interpreter that holds the namespace, which is
// the module's whole life.
inline bool watch_namespace(PyObject* dict, NamespaceListener listener) {
    static int watcher = -1;
    detail::g_namespace_listener = listener;
    if (watcher < 0) {
        watcher = PyDict_AddWatcher(detail::tell_namespace_listener);
    }
    if (watcher < 0 || PyDict_Watch(watcher, dict) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}
#else
inline constexpr bool kNamespaceWatcher = false;

inline bool watch_namespace(PyObject*, NamespaceListener) { return false; }
#endif

// The dict's version tag: it changes as the dict stores any change (before 3.12 only).
inline std::uint64_t dict_version(PyObject* dict) {
#if PY_VERSION_HEX < 0x030C0000
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;  // never 0 once made
#else
    (void)dict;
    return 0;
#endif
}

// Shrinks a fresh bytes object in place. PEP 782 soft-deprecates _PyBytes_Resize (3.15) but
// keeps it; PyBytesWriter is its successor where this is ever needed beyond that.
inline int resize_bytes(PyObject** bytes, Py_ssize_t size) { return _PyBytes_Resize(bytes, size); }

}  // namespace vesperline::compat
