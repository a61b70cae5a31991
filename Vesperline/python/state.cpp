#include "state.h"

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

PyObject* lookup_module_name(PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(g_state.namespace_dict, name);
    if (value == nullptr && !PyErr_Occurred()) {
        value = PyDict_GetItemWithError(PyModule_GetDict(g_state.builtins), name);
    }
    if (value != nullptr) {
        Py_INCREF(value);
        return value;
    }
    if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return nullptr;
}

}  // namespace vesperline
