// What the module keeps for the whole process: the one initialised module, the interpreter that
// owns it, cached builtins and the interned names compared at call time. Written only while the
// module initialises, read under the interpreter lock.
#pragma once

#include <cstdint>

#include "compat.h"

namespace vesperline {

constexpr int kVariantCount = 6;

struct ProcessState {
    PyObject* module = nullptr;            // strong; null until an exec step succeeds
    std::int64_t owning_interpreter = -1;  // -1: no interpreter has created the module yet
    PyObject* namespace_dict = nullptr;    // the module's __dict__ (strong)
    PyObject* builtins = nullptr;          // the builtins module (strong)
    PyObject* staticmethod = nullptr;      // builtins.staticmethod (strong)
    PyObject* type_error = nullptr;        // builtins.TypeError (strong)
    PyObject* small_ints[kVariantCount] = {};
};

// Interned once, so keyword and attribute lookups can match by identity.
struct Names {
    PyObject* module_name = nullptr;     // "Vesperline"
    PyObject* dunder_module = nullptr;   // "__module__"
    PyObject* dunder_qualname = nullptr; // "__qualname__"
    PyObject* encode = nullptr;
    PyObject* utf_8 = nullptr;           // "utf-8"
    PyObject* aes_type = nullptr;        // "AesType"
    PyObject* to_algmtype = nullptr;     // "__to_algmtype__"
    PyObject* hash = nullptr;
    PyObject* variants[kVariantCount] = {};  // "evp_aes_128_cbc" ... in code order
};

extern ProcessState g_state;
extern Names g_names;

inline constexpr const char* kVariantNames[kVariantCount] = {
    "evp_aes_128_cbc", "evp_aes_192_cbc", "evp_aes_256_cbc",
    "evp_aes_128_ecb", "evp_aes_192_ecb", "evp_aes_256_ecb",
};

// Creates the interned names and the integers 0..5; false with an exception set on failure.
bool create_names();
bool names_created();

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
    PyObject* const& name_;  // an interned name, made when the module initialises
    std::uint64_t version_ = 0;
    PyObject* value_ = nullptr;  // borrowed from the namespace while version_ holds
};

// Starts following changes of the module namespace (where it cannot, lookups go uncached).
void watch_namespace();

}  // namespace vesperline
