#include "state.h"
#include "pyref.h"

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

void CachedModuleName::watch_namespace() {
    if (!compat::watch_namespace(g_state.namespace_dict, on_change)) {
        return;
    }
    for (CachedModuleName* cache = first_; cache != nullptr; cache = cache->next_) {
        PyObject* value = nullptr;
        const int found = compat::dict_get_item_ref(g_state.namespace_dict, cache->name_, &value);
        if (found < 0) {
            PyErr_Clear();  // stays uncached
            continue;
        }
        cache->keep(found > 0 ? Kept::value : Kept::unbound, value);
        Py_XDECREF(value);
    }
}

void CachedModuleName::on_change(compat::NamespaceChange change, PyObject* key,
                                 PyObject* value) {
    for (CachedModuleName* cache = first_; cache != nullptr; cache = cache->next_) {
        const KeyMatch match =
            change == compat::NamespaceChange::unknown ? KeyMatch::maybe : cache->match(key);
        if (match == KeyMatch::same) {
            cache->keep(change == compat::NamespaceChange::bound ? Kept::value : Kept::unbound,
                        value);
        } else if (match == KeyMatch::maybe) {
            cache->keep(Kept::nothing, nullptr);  // looked up from now on, never guessed
        }
    }
}

CachedModuleName::KeyMatch CachedModuleName::match(PyObject* key) const {
    if (key == name_) {
        return KeyMatch::same;
    }
    if (!PyUnicode_CheckExact(key)) {
        return KeyMatch::maybe;  // its __eq__ may find it equal to the name
    }
    // Two exact str objects compare by value, with no Python code and no error.
    return PyUnicode_Compare(key, name_) == 0 ? KeyMatch::same : KeyMatch::other;
}

void CachedModuleName::keep(Kept kept, PyObject* value) {
    PyObject* old = value_;
    value_ = kept == Kept::value ? new_reference(value) : nullptr;
    kept_ = kept;
    // Last, once the cache is whole: a finaliser it runs may look the name up. (From the
    // watcher the old value is still in the dict, so nothing is freed here.)
    Py_XDECREF(old);
}

PyObject* CachedModuleName::lookup() {
    if constexpr (compat::kFreeThreaded) {
        return lookup_module_name(name_);
    } else if constexpr (compat::kNamespaceWatcher) {
        if (kept_ == Kept::value) {
            return new_reference(value_);
        }
        return lookup_module_name(name_);  // builtins or the NameError, or uncached
    } else {
        // Before 3.12 the value is borrowed from the dict while its version tag holds: the tag
        // moves as part of every store, before the dict lets go of the old value, and the
        // pointer is used only straight after the tag is checked. (A strong reference would
        // keep a rebound value alive until the next call.)
        const std::uint64_t version = compat::dict_version(g_state.namespace_dict);
        if (kept_ == Kept::value && version_ == version) {
            return new_reference(value_);
        }
        PyObject* value = nullptr;
        const int found = compat::dict_get_item_ref(g_state.namespace_dict, name_, &value);
        if (found < 0) {
            // A lookup that raised (a key whose __eq__ fails) ends here with its own error;
            // looking again with the error pending would only hide it.
            return nullptr;
        }
        if (found == 0) {
            kept_ = Kept::nothing;
            return lookup_module_name(name_);
        }
        // The version read before the lookup: should the lookup itself change the dict (a
        // key's __eq__), the next call looks again.
        version_ = version;
        value_ = value;
        kept_ = Kept::value;
        return value;
    }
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
