// The module's entry point and its one-time initialisation: one interpreter per process, one
// initialisation per process, and the namespace filled in a fixed order.
#include <map>
#include <string>

#include "callables.h"
#include "engine_types.h"
#include "function.h"
#include "source_layout.h"
#include "state.h"
#include "version_check.h"

namespace vesperline {

namespace {

constexpr const SourcePosition& kFrame = position("<module>");
constexpr const char* kModuleSource = kFrame.file;
constexpr int kFrameLine = kFrame.line;

const CallableRecord* const kPublicCallables[] = {
    &kRsaGenkey,     &kRsaPubDecrypt, &kRsaPriDecrypt,   &kRsaPubEncrypt,
    &kRsaPriEncrypt, &kToAlgmtype,    &kAesEncrypt,      &kAesDecrypt,
    &kHashMd5,       &kHashSha256,    &kHashMd5withfile, &kHashSha256withfile,
    &kRsaReduce,     &kRsaSetstate,   &kAesReduce,       &kAesSetstate,
};

// Never destroyed: the code objects live as long as the process, like the functions using them.
std::map<const CallableRecord*, PyObject*>& g_codes = *new std::map<const CallableRecord*, PyObject*>;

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
constexpr const char* kOwnerMark = "Vesperline.owner";

bool mark_owning_interpreter() {
    PyObject* interpreter_dict = PyInterpreterState_GetDict(compat::current_interpreter());
    if (interpreter_dict == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_NoMemory();
        }
        return false;
    }
    return PyDict_SetItemString(interpreter_dict, kOwnerMark, Py_True) == 0;
}

// 1 when the calling interpreter is the one that marked itself, 0 when not, -1 on error.
int is_owning_interpreter() {
    PyObject* interpreter_dict = PyInterpreterState_GetDict(compat::current_interpreter());
    if (interpreter_dict == nullptr) {
        return PyErr_Occurred() ? -1 : 0;
    }
    PyRef key = PyRef::steal(PyUnicode_FromString(kOwnerMark));
    if (!key) {
        return -1;
    }
    if (PyDict_GetItemWithError(interpreter_dict, key.get()) != nullptr) {
        return 1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

PyObject* create_module(PyObject* spec, PyModuleDef*) noexcept {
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
                                           "Vesperline");
        return true;
    });
    return formatted &&
           (message.empty() || PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) == 0);
}

bool add_to_module_table(PyObject* module) {
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* existing = PyDict_GetItemWithError(modules, g_names.module_name);
    if (existing != nullptr) {
        return true;
    }
    return !PyErr_Occurred() && PyDict_SetItem(modules, g_names.module_name, module) == 0;
}

bool cache_builtin(PyObject*& slot, const char* name) {
    PyObject* found = PyDict_GetItemString(PyModule_GetDict(g_state.builtins), name);
    if (found == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        return false;
    }
    Py_XSETREF(slot, new_reference(found));
    return true;
}

bool create_codes() {
    if (PyType_Ready(&g_function_type) < 0) {
        return false;
    }
    for (const CallableRecord* record : kPublicCallables) {
        if (g_codes.count(record) != 0) {
            continue;  // an earlier, failed initialisation already made it
        }
        PyObject* code = make_code(*record);
        if (code == nullptr) {
            return false;
        }
        const bool kept = translate_exceptions(false, [&] {
            g_codes.emplace(record, code);
            return true;
        });
        if (!kept) {
            Py_DECREF(code);
            return false;
        }
    }
    return true;
}

bool set_type_attribute(PyTypeObject* type, const char* name, PyObject* value) {
    if (PyDict_SetItemString(type->tp_dict, name, value) < 0) {
        return false;
    }
    PyType_Modified(type);
    return true;
}

// Readies the type, binds it in the module and installs its pickling refusal.
bool ready_engine_type(PyTypeObject* type, const char* name, const CallableRecord& reduce,
                       const CallableRecord& setstate) {
    if (PyType_Ready(type) < 0 ||
        PyDict_SetItemString(g_state.namespace_dict, name, reinterpret_cast<PyObject*>(type)) < 0) {
        return false;
    }
    PyRef reduce_function = PyRef::steal(make_function(reduce, code_of(reduce)));
    PyRef setstate_function = PyRef::steal(make_function(setstate, code_of(setstate)));
    if (!reduce_function || !setstate_function) {
        return false;
    }
    if (!install_pickling_refusal(type, reduce_function.get(), setstate_function.get())) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %.200s",
                         type->tp_name);
        }
        return false;
    }
    return true;
}

bool bind_method(PyTypeObject* type, const CallableRecord& record) {
    PyRef function = PyRef::steal(make_function(record, code_of(record)));
    if (!function || !set_type_attribute(type, record.bare_name, function.get())) {
        return init_step_failed(kModuleSource, record.lines.header);
    }
    if (record.kind == CallableKind::StaticMethod) {
        PyObject* stored = PyDict_GetItemString(type->tp_dict, record.bare_name);
        PyRef wrapped;
        if (stored != nullptr) {
            wrapped = PyRef::steal(compat::call_one_arg(g_state.staticmethod, stored));
        }
        if (!wrapped || !set_type_attribute(type, record.bare_name, wrapped.get())) {
            return init_step_failed(kModuleSource, record.lines.header);
        }
    }
    return true;
}

bool set_module_name(const char* name, PyObject* value) {
    return PyDict_SetItemString(g_state.namespace_dict, name, value) == 0;
}

// Steps 6 onwards: each failure adds its own "init Vesperline" entry.
bool fill_namespace(PyObject* module) {
    if (!add_to_module_table(module) || !cache_builtin(g_state.staticmethod, "staticmethod") ||
        !cache_builtin(g_state.type_error, "TypeError") || !create_codes() ||
        !ready_engine_type(&g_rsa_type, "Rsa", kRsaReduce, kRsaSetstate) ||
        !ready_engine_type(&g_aes_type, "Aes", kAesReduce, kAesSetstate)) {
        return init_step_failed(kModuleSource, kFrameLine);
    }
    for (const CallableRecord* record :
         {&kRsaGenkey, &kRsaPubDecrypt, &kRsaPriDecrypt, &kRsaPubEncrypt, &kRsaPriEncrypt}) {
        if (!bind_method(&g_rsa_type, *record)) {
            return false;
        }
    }
    PyRef aes_type_class = PyRef::steal(build_aes_type_class());
    if (!aes_type_class) {
        return false;
    }
    if (!set_module_name("AesType", aes_type_class.get())) {
        constexpr const SourcePosition& aes_type_class = position("AesType");
        return init_step_failed(aes_type_class.file, aes_type_class.line);
    }
    PyRef to_algmtype = PyRef::steal(make_function(kToAlgmtype, code_of(kToAlgmtype)));
    if (!to_algmtype || !set_module_name("__to_algmtype__", to_algmtype.get())) {
        return init_step_failed(kModuleSource, kToAlgmtype.lines.header);
    }
    if (!bind_method(&g_aes_type, kAesEncrypt) || !bind_method(&g_aes_type, kAesDecrypt)) {
        return false;
    }
    PyRef hash_class = PyRef::steal(build_hash_class());
    if (!hash_class) {
        return false;
    }
    if (!set_module_name("hash", hash_class.get())) {
        constexpr const SourcePosition& hash_class_position = position("hash");
        return init_step_failed(hash_class_position.file, hash_class_position.line);
    }
    PyRef test_table = PyRef::steal(PyDict_New());
    if (!test_table || !set_module_name("__test__", test_table.get())) {
        return init_step_failed(kModuleSource, kFrameLine);
    }
    return true;
}

int exec_steps(PyObject* module) {
    if (g_state.module != nullptr) {
        if (g_state.module == module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'Vesperline' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    g_state.module = new_reference(module);
    Py_XSETREF(g_state.namespace_dict, new_reference(PyModule_GetDict(module)));

    bool ok = true;
    PyObject* builtins = PyImport_AddModule("builtins");
    if (builtins == nullptr) {
        ok = false;
    } else {
        Py_XSETREF(g_state.builtins, new_reference(builtins));
        ok = PyObject_SetAttrString(module, "__builtins__", builtins) == 0 &&
             check_interpreter_version() && create_names() && fill_namespace(module);
        if (ok) {
            watch_namespace();
        }
    }
    if (!ok) {
        Py_CLEAR(g_state.module);
        return -1;
    }
    return 0;
}

int exec_module(PyObject* module) noexcept {
    const int result = translate_exceptions(-1, [&] { return exec_steps(module); });
    if (result != 0 && g_state.module == module) {
        Py_CLEAR(g_state.module);  // a step that threw did not get to clear it
    }
    return result;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "Vesperline",
    nullptr,  // no docstring
    0,        // no per-module state
    nullptr,  // no module-level methods
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

bool init_step_failed(const char* source_path, int line) {
    if (names_created()) {
        add_traceback_entry("init Vesperline", source_path, line);
    }
    return false;
}

PyObject* code_of(const CallableRecord& record) {
    const auto found = g_codes.find(&record);
    return found == g_codes.end() ? nullptr : found->second;
}

}  // namespace vesperline

// The one symbol the module exports; everything else is built with hidden visibility.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_Vesperline() {
    return PyModuleDef_Init(&vesperline::module_definition);
}
