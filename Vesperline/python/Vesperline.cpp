// The module's entry point and its one-time initialisation: one interpreter per process, one
// initialisation per process, and the namespace filled in a fixed order.
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <string>

#include "callables.h"
#include "engine_types.h"
#include "function.h"
#include "hash.h"
#include "init_steps.h"
#include "keptstate.h"
#include "selector.h"
#include "state.h"
#include "version_check.h"

namespace vesperline {

namespace {

constexpr const SourcePosition& kFrame = position("<module>");

bool copy_spec_attribute(PyObject* spec, PyObject* module, const char* from, const char* to,
                         bool skip_none) {
    PyRef value = PyRef::steal(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return true;
        }
        return false;
    }
    if (skip_none && value.get() == Py_None) {
        return true;
    }
    return PyObject_SetAttrString(module, to, value.get()) == 0;
}

// An interpreter that ends takes its own dict with it, so a mark left there tells the owning
// interpreter apart from a later one that reuses its id: an embedding program that finalises
// and initialises again gets a new main interpreter with the same id, in which everything the
// module holds (types, functions, names, the module object itself) is dead.
constexpr JoinedName kOwnerMark = module_member("owner");

bool mark_owning_interpreter() {
    PyObject* interpreter_dict = PyInterpreterState_GetDict(compat::current_interpreter());
    if (interpreter_dict == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_NoMemory();
        }
        return false;
    }
    return PyDict_SetItemString(interpreter_dict, kOwnerMark.text, Py_True) == 0;
}

// 1 when the calling interpreter is the one that marked itself, 0 when not, -1 on error.
int is_owning_interpreter() {
    PyObject* interpreter_dict = PyInterpreterState_GetDict(compat::current_interpreter());
    if (interpreter_dict == nullptr) {
        return PyErr_Occurred() ? -1 : 0;
    }
    PyRef key = PyRef::steal(PyUnicode_FromString(kOwnerMark.text));
    if (!key) {
        return -1;
    }
    PyRef mark;
    return compat::dict_get_item_ref(interpreter_dict, key.get(), mark.slot());
}

// Without the GIL, two threads can run the module's slots at once (importlib's module_from_spec
// and exec_module called directly take no import lock): the one-time state they write is
// written by one at a time.
compat::Mutex g_init_lock;

PyObject* create_module(PyObject* spec, PyModuleDef*) {
    std::lock_guard<compat::Mutex> hold(g_init_lock);
    const std::int64_t current = compat::current_interpreter_id();
    if (g_state.owning_interpreter == -1) {
        if (current == -1 || !mark_owning_interpreter()) {
            return nullptr;
        }
        g_state.owning_interpreter = current;
    } else if (current != g_state.owning_interpreter || is_owning_interpreter() != 1) {
        if (PyErr_Occurred()) {
            return nullptr;
        }
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (g_state.module != nullptr) {
        return new_reference(g_state.module);
    }
    PyRef name = PyRef::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    PyRef module = PyRef::steal(PyModule_NewObject(name.get()));
    if (!module || !copy_spec_attribute(spec, module.get(), "loader", "__loader__", false) ||
        !copy_spec_attribute(spec, module.get(), "origin", "__file__", false) ||
        !copy_spec_attribute(spec, module.get(), "parent", "__package__", false) ||
        !copy_spec_attribute(spec, module.get(), "submodule_search_locations", "__path__",
                             true)) {
        return nullptr;
    }
    return module.release();
}

bool check_interpreter_version() {
    std::string message;
    const bool formatted = translate_exceptions(false, [&] {
        message = version_mismatch_message(PY_MAJOR_VERSION, PY_MINOR_VERSION, Py_GetVersion(),
                                           kModuleName);
        return true;
    });
    return formatted &&
           (message.empty() || PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) == 0);
}

bool add_to_module_table(PyObject* module) {
    PyObject* modules = PyImport_GetModuleDict();
    PyRef existing;
    const int found = compat::dict_get_item_ref(modules, g_names.module_name, existing.slot());
    if (found != 0) {
        return found > 0;
    }
    return PyDict_SetItem(modules, g_names.module_name, module) == 0;
}

bool cache_builtin(PyObject*& slot, const char* name) {
    PyObject* found = nullptr;
    const int outcome =
        compat::dict_get_item_string_ref(PyModule_GetDict(g_state.builtins), name, &found);
    if (outcome <= 0) {
        if (outcome == 0) {
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        }
        return false;
    }
    Py_XSETREF(slot, found);
    return true;
}

bool create_codes() {
    return PyType_Ready(&g_function_type) >= 0 &&
           make_codes(kPublicCallables.data(), kPublicCallables.size());
}

// A type's refusals are its __reduce__, then its __setstate__.
static_assert(callable_group(CallableGroup::RsaRefusals).count == 2 &&
                  callable_group(CallableGroup::AesRefusals).count == 2,
              "two pickling refusals per engine type");

// Readies the type, binds it in the module and installs its pickling refusal; a failure adds
// the module frame's entry.
bool ready_engine_type(PyTypeObject* type, const char* name, CallableGroupRecords refusals) {
    if (PyType_Ready(type) < 0 ||
        PyDict_SetItemString(g_state.namespace_dict, name, reinterpret_cast<PyObject*>(type)) < 0) {
        return init_step_failed(kFrame);
    }
    const CallableRecord& reduce = *refusals.records[0];
    const CallableRecord& setstate = *refusals.records[1];
    PyRef reduce_function = PyRef::steal(make_function(reduce, code_of(reduce)));
    PyRef setstate_function = PyRef::steal(make_function(setstate, code_of(setstate)));
    if (!reduce_function || !setstate_function) {
        return init_step_failed(kFrame);
    }
    if (!install_pickling_refusal(type, reduce_function.get(), setstate_function.get())) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %.200s",
                         type->tp_name);
        }
        return init_step_failed(kFrame);
    }
    return true;
}

bool bind_methods(PyTypeObject* type, CallableGroupRecords records) {
    for (const CallableRecord* record : records) {
        if (!add_function(type->tp_dict, *record)) {
            return false;
        }
        PyType_Modified(type);
    }
    return true;
}

bool bind_functions(CallableGroupRecords records) {
    for (const CallableRecord* record : records) {
        if (!add_function(g_state.namespace_dict, *record)) {
            return false;
        }
    }
    return true;
}

// How each group of callables.h is bound, one row per group in its order: a group without its
// row does not build. Each failure adds its own entry.
struct GroupBinding {
    CallableGroup group;
    bool (*bind)(CallableGroupRecords records);
};

constexpr GroupBinding kGroupBindings[] = {
    {CallableGroup::RsaRefusals,
     [](CallableGroupRecords records) { return ready_engine_type(&g_rsa_type, "Rsa", records); }},
    {CallableGroup::AesRefusals,
     [](CallableGroupRecords records) { return ready_engine_type(&g_aes_type, "Aes", records); }},
    {CallableGroup::RsaMethods,
     [](CallableGroupRecords records) { return bind_methods(&g_rsa_type, records); }},
    {CallableGroup::Selector,
     [](CallableGroupRecords records) { return add_aes_type_class() && bind_functions(records); }},
    {CallableGroup::AesMethods,
     [](CallableGroupRecords records) { return bind_methods(&g_aes_type, records); }},
    // The class statement's namespace is filled from within: the class binds its own group.
    {CallableGroup::HashMethods, [](CallableGroupRecords) { return add_hash_class(); }},
};

constexpr bool binds_every_group_in_order() {
    constexpr std::size_t kGroups = static_cast<std::size_t>(CallableGroup::count);
    if (std::size(kGroupBindings) != kGroups) {
        return false;
    }
    for (std::size_t g = 0; g < kGroups; ++g) {
        if (kGroupBindings[g].group != static_cast<CallableGroup>(g)) {
            return false;
        }
    }
    return true;
}
static_assert(binds_every_group_in_order(), "one binding per callable group, in group order");

// Steps 6 onwards: each failure adds its own "init Vesperline" entry.
bool fill_namespace(PyObject* module) {
    if (!add_to_module_table(module) || !cache_builtin(g_state.staticmethod, "staticmethod") ||
        !cache_builtin(g_state.type_error, "TypeError") || !create_codes()) {
        return init_step_failed(kFrame);
    }
    for (const GroupBinding& binding : kGroupBindings) {
        if (!binding.bind(callable_group(binding.group))) {
            return false;
        }
    }
    PyRef test_table = PyRef::steal(PyDict_New());
    if (!test_table ||
        PyDict_SetItemString(g_state.namespace_dict, "__test__", test_table.get()) < 0) {
        return init_step_failed(kFrame);
    }
    return true;
}

int exec_steps(PyObject* module) {
    if (g_state.module != nullptr) {
        if (g_state.module == module) {
            return 0;
        }
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     kModuleName);
        return -1;
    }
    g_state.module = new_reference(module);
    Py_XSETREF(g_state.namespace_dict, new_reference(PyModule_GetDict(module)));
    const char* retention = std::getenv("VESPERLINE_RETAIN_KEYS");
    if (apply_key_retention_setting(retention) == RetentionSetting::unknown &&
        PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                         "VESPERLINE_RETAIN_KEYS='%s' is not one of 0, false, no, off, 1, true, "
                         "yes, on: no key material is kept between calls",
                         retention) < 0) {
        Py_CLEAR(g_state.module);
        return -1;
    }

    bool ok = true;
    PyObject* builtins = compat::import_add_module_ref("builtins");
    if (builtins == nullptr) {
        ok = false;
    } else {
        Py_XSETREF(g_state.builtins, builtins);
        ok = PyObject_SetAttrString(module, "__builtins__", builtins) == 0 &&
             check_interpreter_version() && create_names() && create_selector_values() &&
             fill_namespace(module);
        if (ok) {
            CachedModuleName::watch_namespace();
        }
    }
    if (!ok) {
        Py_CLEAR(g_state.module);
        return -1;
    }
    return 0;
}

int exec_module(PyObject* module) {
    std::lock_guard<compat::Mutex> hold(g_init_lock);
    const int result = translate_exceptions(-1, [&] { return exec_steps(module); });
    if (result != 0 && g_state.module == module) {
        Py_CLEAR(g_state.module);  // a step that threw did not get to clear it
    }
    return result;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    VESPERLINE_GIL_SLOT  // the shared state is safe without the GIL: leave it off
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    kModuleName,
    nullptr,  // no docstring
    0,        // no per-module state
    nullptr,  // no module-level methods
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace vesperline

// The one symbol the module exports; everything else is built with hidden visibility.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_Vesperline() {
    return PyModuleDef_Init(&vesperline::module_definition);
}
