/*
 * Supplies the building steps of module initialisation: code objects, function objects and plain
 * classes. make_codes fills a process-wide map keyed by record address, and add_function later
 * reads it through code_of, so the codes have to be made before the functions. add_class prepares
 * a dict, lets a callback fill it and then calls type on it. Failed steps report false, and those
 * that bind something pass through init_step_failed on the way out.
 */
#include "init_steps.h"

#include <map>

#include "function.h"
#include "state.h"

namespace vesperline {

namespace {

// Never destroyed: the code objects live as long as the process, like the functions using them.
using CodeMap = std::map<const CallableRecord*, PyObject*>;
CodeMap& g_codes = *new CodeMap;

}  // namespace

bool init_step_failed(const char* source_path, int line) {
    // Until create_names has succeeded, the exception goes up without an entry; the result is
    // false either way, so callers can return this call directly.
    if (names_created()) {
        static constexpr JoinedName kEntry = joined_name({"init ", kModuleName});
        add_traceback_entry(kEntry.text, source_path, line);
    }
    return false;
}

bool make_codes(const CallableRecord* const* records, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const CallableRecord* record = records[i];
        if (g_codes.count(record) != 0) {
            continue;  // an earlier, failed initialisation already made it
        }
        PyObject* code = make_code(*record);
        if (code == nullptr) {
            return false;
        }
        // Inserting into the map can throw. On success the map keeps the reference that make_code
        // returned; otherwise it is still held here and must be dropped.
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

PyObject* code_of(const CallableRecord& record) {
    const auto found = g_codes.find(&record);
    return found == g_codes.end() ? nullptr : found->second;
}

bool add_function(PyObject* dict, const CallableRecord& record) {
    PyRef function = PyRef::steal(make_function(record, code_of(record)));
    if (function) {
        compat::share_without_reference_counts(function.get());
    }
    // The staticmethod object holds its own reference to the function, so the assignment may drop
    // ours. A failed call leaves the handle empty, which the check below catches.
    if (function && record.kind == CallableKind::StaticMethod) {
        function = PyRef::steal(compat::call_one_arg(g_state.staticmethod, function.get()));
        if (function) {
            compat::share_without_reference_counts(function.get());
        }
    }
    if (!function || PyDict_SetItemString(dict, record.bare_name, function.get()) < 0) {
        return init_step_failed(record.source_path, record.lines.header);
    }
    return true;
}

bool add_class(PyObject* name, const SourcePosition& where, AddMembers add_members) {
    PyRef namespace_dict = PyRef::steal(PyDict_New());
    if (!namespace_dict ||
        PyDict_SetItem(namespace_dict.get(), g_names.dunder_module, g_names.module_name) < 0 ||
        PyDict_SetItem(namespace_dict.get(), g_names.dunder_qualname, name) < 0) {
        return init_step_failed(where);
    }
    // The callback has already added its own traceback entry, so none is added here.
    if (!add_members(namespace_dict.get())) {
        return false;
    }
    PyRef bases = PyRef::steal(PyTuple_New(0));
    PyRef made;
    if (bases) {
        // type copies the dict into the new class, so members must be in place before this call.
        made = PyRef::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyType_Type),
                                                         name, bases.get(), namespace_dict.get(),
                                                         nullptr));
    }
    if (!made || PyDict_SetItem(g_state.namespace_dict, name, made.get()) < 0) {
        return init_step_failed(where);
    }
    return true;
}

}  // namespace vesperline
