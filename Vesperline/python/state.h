// What the module keeps for the whole process: the one initialised module, the interpreter that
// owns it, cached builtins and the interned names compared at call time. Written only while the
// module initialises (under its own lock where there is no GIL), read under the
// interpreter lock or, without one, only after the initialisation that wrote them.
#pragma once

#include <cstdint>

#include "compat.h"

namespace vesperline {

struct ProcessState {
    PyObject* module = nullptr;            // strong; null until an exec step succeeds
    std::int64_t owning_interpreter = -1;  // -1: no interpreter has created the module yet
    PyObject* namespace_dict = nullptr;    // the module's __dict__ (strong)
    PyObject* builtins = nullptr;          // the builtins module (strong)
    PyObject* staticmethod = nullptr;      // builtins.staticmethod (strong)
    PyObject* type_error = nullptr;        // builtins.TypeError (strong)
};

// Interned once, so keyword and attribute lookups can match by identity.
struct Names {
    PyObject* module_name = nullptr;     // "Vesperline"
    PyObject* dunder_module = nullptr;   // "__module__"
    PyObject* dunder_qualname = nullptr; // "__qualname__"
    PyObject* encode = nullptr;
    PyObject* utf_8 = nullptr;           // "utf-8"
    PyObject* hash = nullptr;
};

extern ProcessState g_state;
extern Names g_names;

// Creates the interned names; false with an exception set on failure.
bool create_names();
bool names_created();

// Interns `text` into `slot` unless an earlier initialisation already did; false with an
// exception set on failure.
bool intern_name(PyObject*& slot, const char* text);

// A module-level name as the callables see it: the module namespace first, then the builtins.
// New reference, or null with NameError "name '...' is not defined".
PyObject* lookup_module_name(PyObject* name);

// The same lookup for a name used on a hot path: a value found in the module namespace is
// reused until the namespace changes.
class CachedModuleName {
public:
    explicit CachedModuleName(PyObject* const& name) : name_(name) {}
    PyObject* lookup();  // new reference, or null with NameError

private:
    PyObject* lookup_shared(std::uint64_t version);  // the free-threaded form

    PyObject* const& name_;  // an interned name, made when the module initialises
    compat::ShortMutex mutex_;  // guards the two below where there is no GIL
    std::uint64_t version_ = 0;
    // With the GIL: borrowed from the namespace while version_ holds. Without: strong.
    PyObject* value_ = nullptr;
};

// Starts following changes of the module namespace (where it cannot, lookups go uncached).
void watch_namespace();

}  // namespace vesperline
