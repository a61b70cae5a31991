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

// The same lookup for a name used on a hot path. With the GIL the value bound in the module
// namespace is kept and reused until the name is rebound: from 3.12 as a strong reference that
// the namespace's dict watcher replaces with each new value itself (it is told the value before
// the dict stores it, so a lookup can never keep the old one under the new state); before 3.12
// borrowed under the dict's version tag, which moves as the dict stores, and refilled by the
// lookup. A free-threaded build looks the name up in the namespace on every call. Define one per name at namespace scope, so that it
// exists before the module initialises.
class CachedModuleName {
public:
    explicit CachedModuleName(PyObject* const& name) : name_(name), next_(first_) {
        first_ = this;
    }
    CachedModuleName(const CachedModuleName&) = delete;
    CachedModuleName& operator=(const CachedModuleName&) = delete;

    PyObject* lookup();  // new reference, or null with NameError

    // Starts following changes of the module namespace and fills every cache from it (where it
    // cannot follow them, lookups go uncached). Runs once the namespace is filled.
    static void watch_namespace();

private:
    enum class Kept { nothing, value, unbound };
    enum class KeyMatch { same, other, maybe };

    static void on_change(compat::NamespaceChange change, PyObject* key, PyObject* value);
    // Whether a change of `key` is a change of this name; a key that is not an exact str may
    // compare equal to it.
    KeyMatch match(PyObject* key) const;
    void keep(Kept kept, PyObject* value);

    static inline CachedModuleName* first_ = nullptr;

    PyObject* const& name_;  // an interned name, made when the module initialises
    CachedModuleName* next_;
    Kept kept_ = Kept::nothing;
    // While kept_ is Kept::value: strong from 3.12, borrowed under version_ before.
    PyObject* value_ = nullptr;
    std::uint64_t version_ = 0;  // before 3.12: the dict version value_ was read at
};

}  // namespace vesperline
