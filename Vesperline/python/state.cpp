#include "state.h"
#include "pyref.h"

#include <mutex>

#include "module_name.h"

namespace vesperline {

ProcessState g_state;
Names g_names;

namespace {

bool g_names_created = false;

}  // namespace

bool intern_name(PyObject*& slot, const char* text) {
    if (slot == nullptr) {
        slot = PyUnicode_InternFromString(text);
    }
    return slot != nullptr;
}

bool create_names() {
    g_names_created = intern_name(g_names.module_name, kModuleName) &&
                      intern_name(g_names.dunder_module, "__module__") &&
                      intern_name(g_names.dunder_qualname, "__qualname__") &&
                      intern_name(g_names.encode, "encode") &&
                      intern_name(g_names.utf_8, "utf-8") && intern_name(g_names.hash, "hash");
    return g_names_created;
}

bool names_created() { return g_names_created; }

namespace {

compat::NamespaceVersion g_namespace_version;

}  // namespace

void watch_namespace() { g_namespace_version.watch(g_state.namespace_dict); }

PyObject* CachedModuleName::lookup() {
    const std::uint64_t version = g_namespace_version.current(g_state.namespace_dict);
    if constexpr (compat::kFreeThreaded) {
        return lookup_shared(version);
    }
    if (version_ != version || version_ == 0) {
        value_ = PyDict_GetItemWithError(g_state.namespace_dict, name_);
        if (value_ == nullptr) {
            version_ = 0;
            // A lookup that raised (a key whose __eq__ fails) ends here with its own error;
            // looking again with the error pending would only hide it.
            if (PyErr_Occurred()) {
                return nullptr;
            }
            return lookup_module_name(name_);  // builtins, or the NameError
        }
        version_ = version;
    }
    Py_INCREF(value_);
    return value_;
}

// Without the GIL another thread can rebind the name between a borrowed lookup and its
// Py_INCREF, and free the value in between: the cache owns its value, and the pair it keeps is
// read and replaced under its lock.
PyObject* CachedModuleName::lookup_shared(std::uint64_t version) {
    if (version != 0) {
        std::lock_guard<compat::ShortMutex> hold(mutex_);
        if (version_ == version) {
            return new_reference(value_);
        }
    }
    PyObject* value = nullptr;
    const int found = compat::dict_get_item_ref(g_state.namespace_dict, name_, &value);
    if (found < 0) {
        return nullptr;  // the lookup's own error, as above
    }
    if (found == 0) {
        return lookup_module_name(name_);
    }
    if (version != 0) {
        PyObject* old;
        {
            std::lock_guard<compat::ShortMutex> hold(mutex_);
            old = value_;
            value_ = new_reference(value);
            version_ = version;
        }
        Py_XDECREF(old);  // outside the lock: its finaliser may run Python code
    }
    return value;
}

PyObject* lookup_module_name(PyObject* name) {
    PyObject* value = nullptr;
    int found = compat::dict_get_item_ref(g_state.namespace_dict, name, &value);
    if (found == 0) {
        found = compat::dict_get_item_ref(PyModule_GetDict(g_state.builtins), name, &value);
    }
    if (found > 0) {
        return value;
    }
    if (found == 0) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return nullptr;
}

}  // namespace vesperline
