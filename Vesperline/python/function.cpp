/*
 * Builds and runs callable objects that present a C++ body with the attributes of a Python
 * function. make_code compiles a stub to serve as the record's code object, and make_function
 * joins that and the record in a new object whose vectorcall slot is dispatch. A call goes through
 * dispatch, which takes off self, binds the arguments and checks text types, then into run_body.
 * call_with_one_argument skips straight to run_body when none of that work is needed. Records are
 * held by pointer, not copied, so each must outlive the functions made from it.
 */
#include "function.h"

#include <cstddef>
#include <string>

#include "state.h"

namespace vesperline {

namespace {

// The object pointers are owned references, released in function_dealloc; record is only pointed
// to. Entries of parameter_names past the record's parameter_count stay null, and that count must
// not exceed kMaxParameters.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const CallableRecord* record;
    PyObject* name;
    PyObject* qualified_name;
    PyObject* code;
    PyObject* annotations;
    PyObject* globals;
    PyObject* parameter_names[kMaxParameters];
};

FunctionObject* as_function(PyObject* object) { return reinterpret_cast<FunctionObject*>(object); }

// Every body runs through here, whoever called it: a C++ exception that slips past the body's
// own handling becomes the Python exception, reported at the body's line.
inline PyObject* run_body(const CallableRecord& record, PyObject* self,
                          PyObject* const* values) {
    // A body can run Python code, so neither this function nor its callers are noexcept: a forced
    // unwind has to pass through all of them. The exception is translated first, so that fail has
    // a Python error to report on.
    try {
        return record.body(record, self, values);
    } VESPERLINE_CATCH_ALL {
        engine_error_to_python();
        return fail(record);
    }
}

// Follows the vectorcall protocol: args holds the positional values followed by the keyword
// values, whose names are in kwnames. PyVectorcall_NARGS strips the flag bit that nargsf may carry
// beside the count.
PyObject* dispatch(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                   PyObject* kwnames) {
    FunctionObject* function = as_function(callable);
    const CallableRecord& record = *function->record;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);

    PyObject* self = nullptr;
    if (record.kind == CallableKind::Method) {
        if (nargs == 0) {
            PyErr_Format(PyExc_TypeError, "%.200s() needs an argument", record.bare_name);
            return nullptr;
        }
        self = args[0];
        // Subclasses of the owner pass. The check must come before the body runs, because a body
        // may cast self to the owner's struct, as engine_of does.
        if (!PyObject_TypeCheck(self, record.owner)) {
            PyErr_Format(PyExc_TypeError,
                         "descriptor '%.200s' requires a '%.100s' object but received a '%.100s'",
                         record.bare_name, record.owner->tp_name, Py_TYPE(self)->tp_name);
            return nullptr;
        }
        // Keyword values stay reachable at args + nargs, since both move together. For obj.m(a,
        // k=b), args is [obj, a, b] with nargs 2; after this it is [a, b] with nargs 1, and
        // args[1] is still b.
        ++args;
        --nargs;
    }

    // Starts out null so that no slot holds garbage. The values are not released on any path
    // below, so a slot must not be given a reference that needs dropping.
    PyObject* values[kMaxParameters] = {};
    switch (bind_arguments(record, function->parameter_names, args, nargs, kwnames, values)) {
        case BindOutcome::Bound:
            break;
        case BindOutcome::FailedWithEntry:
            return fail_at(record, record.lines.header);
        case BindOutcome::FailedWithoutEntry:
            return nullptr;
    }
    // The type must be exactly str: a str subclass or None is refused too. Each slot is
    // dereferenced here, so such a record needs every parameter bound to a value. The first
    // mismatch is the one reported.
    if (record.text_parameters) {
        for (int i = 0; i < record.parameter_count; ++i) {
            if (Py_TYPE(values[i]) != &PyUnicode_Type) {
                PyErr_Format(PyExc_TypeError,
                             "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                             record.parameters[i], "str", Py_TYPE(values[i])->tp_name);
                return nullptr;
            }
        }
    }
    return run_body(record, self, values);
}

// Also runs on a half-built function that make_function drops after a failure, hence Py_XDECREF on
// fields that may be null. PyObject_Free pairs with PyObject_New, as the type has no garbage
// collection flag.
void function_dealloc(PyObject* object) {
    FunctionObject* function = as_function(object);
    Py_XDECREF(function->name);
    Py_XDECREF(function->qualified_name);
    Py_XDECREF(function->code);
    Py_XDECREF(function->annotations);
    Py_XDECREF(function->globals);
    for (PyObject* name : function->parameter_names) {
        Py_XDECREF(name);
    }
    PyObject_Free(object);
}

PyObject* function_repr(PyObject* object) noexcept {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(object)->qualified_name,
                                object);
}

// Looked up through a class the function is itself; through an instance it becomes a bound
// method, as a function defined in a class body does.
PyObject* function_get(PyObject* object, PyObject* instance, PyObject*) {
    if (instance == nullptr || instance == Py_None) {
        return new_reference(object);
    }
    return PyMethod_New(object, instance);
}

// Pickled as a reference: the module and the qualified name.
PyObject* function_reduce(PyObject* object, PyObject*) noexcept {
    return new_reference(as_function(object)->qualified_name);
}

// A getter of one of the function's own attributes.
template <PyObject* FunctionObject::*Field>
PyObject* get_field(PyObject* object, void*) noexcept {
    return new_reference(as_function(object)->*Field);
}
// Pickle reads __module__ to find where the name returned by function_reduce lives, so the two
// have to agree.
PyObject* get_module(PyObject*, void*) noexcept { return new_reference(g_names.module_name); }
PyObject* get_none(PyObject*, void*) noexcept { Py_RETURN_NONE; }

// The null setters make these attributes read-only. __annotations__ hands out the stored dict
// itself, so changes a caller makes inside it persist.
PyGetSetDef function_getset[] = {
    {"__name__", get_field<&FunctionObject::name>, nullptr, nullptr, nullptr},
    {"__qualname__", get_field<&FunctionObject::qualified_name>, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_none, nullptr, nullptr, nullptr},
    {"__code__", get_field<&FunctionObject::code>, nullptr, nullptr, nullptr},
    {"__annotations__", get_field<&FunctionObject::annotations>, nullptr, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__closure__", get_none, nullptr, nullptr, nullptr},
    {"__globals__", get_field<&FunctionObject::globals>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Has static storage because tp_name keeps the pointer rather than a copy of the text.
constexpr JoinedName kFunctionTypeName = module_member("function");

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed, so comparing Py_TYPE with
// &g_function_type is enough to recognise one of these functions. With the method descriptor flag,
// the instance arrives as args[0], where dispatch expects self.
PyTypeObject make_function_type() {
    PyTypeObject type = compat::blank_type();
    type.tp_name = kFunctionTypeName.text;
    type.tp_basicsize = sizeof(FunctionObject);
    type.tp_dealloc = function_dealloc;
    type.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    type.tp_repr = function_repr;
    type.tp_call = PyVectorcall_Call;
    // METHOD_DESCRIPTOR lets `instance.method(...)` call straight through, without building a
    // bound method first.
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    type.tp_methods = function_methods;
    type.tp_getset = function_getset;
    type.tp_descr_get = function_get;
    return type;
}

// Finds the code object named `name` among the constants of `code`, at any depth.
PyObject* find_code(PyObject* code, const char* name) {
    // Depth-first, and the first match wins. The result is a new reference, because the constants
    // tuple is released on return. Null may come with or without an exception set, which is why
    // compile_code checks before raising its own.
    PyRef constants = PyRef::steal(PyObject_GetAttrString(code, "co_consts"));
    if (!constants || !PyTuple_Check(constants.get())) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(constants.get()); ++i) {
        PyObject* constant = PyTuple_GET_ITEM(constants.get(), i);
        if (!PyCode_Check(constant)) {
            continue;
        }
        PyRef constant_name = PyRef::steal(PyObject_GetAttrString(constant, "co_name"));
        if (constant_name && PyUnicode_CompareWithASCIIString(constant_name.get(), name) == 0) {
            return new_reference(constant);
        }
        if (PyObject* nested = find_code(constant, name)) {
            return nested;
        }
    }
    return nullptr;
}

}  // namespace

PyTypeObject g_function_type = make_function_type();

namespace {

PyObject* compile_code(const CallableRecord& record) {
    // The code object is compiled from a stub placed at the record's lines, so that its file,
    // first line, parameters, locals and qualified name come out as a Python function's would
    // on every interpreter version.
    const std::string qualified(record.qualified_name);
    const std::size_t dot = qualified.rfind('.');
    const bool in_class = dot != std::string::npos;
    const int padding = record.lines.header - (in_class ? 2 : 1);
    if (padding < 0) {
        PyErr_SetString(PyExc_SystemError, "callable header line too small");
        return nullptr;
    }
    std::string parameters;
    if (record.kind == CallableKind::Method) {
        parameters = "self";
    }
    for (int i = 0; i < record.parameter_count; ++i) {
        if (!parameters.empty()) {
            parameters += ", ";
        }
        parameters += record.parameters[i];
    }
    std::string source(static_cast<std::size_t>(padding), '\n');
    const std::string indent = in_class ? "    " : "";
    // Everything before the last dot becomes the class name, so the qualified name can hold one
    // dot at most: "class A.B:" would not compile.
    if (in_class) {
        source += "class " + qualified.substr(0, dot) + ":\n";
    }
    source += indent + "def " + record.bare_name + "(" + parameters + "):\n";
    std::string locals = record.code_locals == nullptr ? "" : record.code_locals;
    // A def needs at least one statement, so a record without locals gets pass.
    if (locals.empty()) {
        source += indent + "    pass\n";
    }
    // Assigning to a name makes it a local of the code object. "a b" yields "a = None", leaves
    // "b", then yields "b = None" and ends. Names must be separated by exactly one space, since an
    // empty name would give a line that does not compile.
    while (!locals.empty()) {
        const std::size_t space = locals.find(' ');
        source += indent + "    " + locals.substr(0, space) + " = None\n";
        locals = space == std::string::npos ? "" : locals.substr(space + 1);
    }

    // The stub is compiled but not run; only the code object nested in it is kept.
    PyRef module_code =
        PyRef::steal(Py_CompileString(source.c_str(), record.source_path, Py_file_input));
    if (!module_code) {
        return nullptr;
    }
    PyObject* code = find_code(module_code.get(), record.bare_name);
    if (code == nullptr && !PyErr_Occurred()) {
        PyErr_Format(PyExc_SystemError, "no code object for %s", record.qualified_name);
    }
    return code;
}

}  // namespace

PyObject* make_code(const CallableRecord& record) {
    // Building the stub's text allocates; running out of memory there is a MemoryError.
    return translate_exceptions<PyObject*>(nullptr, [&] { return compile_code(record); });
}

PyObject* make_function(const CallableRecord& record, PyObject* code) {
    if (code == nullptr) {
        PyErr_Format(PyExc_SystemError, "no code object for %s", record.qualified_name);
        return nullptr;
    }
    PyRef annotations = PyRef::steal(PyDict_New());
    if (!annotations) {
        return nullptr;
    }
    // A record can annotate one parameter at most, and the annotation is stored as a string, not
    // as the type it names.
    if (record.annotation.parameter != nullptr) {
        PyRef annotation = PyRef::steal(PyUnicode_FromString(record.annotation.text));
        if (!annotation || PyDict_SetItemString(annotations.get(), record.annotation.parameter,
                                                annotation.get()) < 0) {
            return nullptr;
        }
    }
    // The size comes from the type's tp_basicsize, so this allocates a whole FunctionObject
    // although the macro is given PyObject.
    PyRef object = PyRef::steal(PyObject_New(PyObject, &g_function_type));
    if (!object) {
        return nullptr;
    }
    FunctionObject* function = as_function(object.get());
    function->vectorcall = dispatch;
    function->record = &record;
    // PyObject_New leaves the fields after the header uninitialised. Each owned pointer must be
    // set or nulled before the first return below, because dropping the object runs
    // function_dealloc over all of them.
    function->name = nullptr;
    function->qualified_name = nullptr;
    function->code = new_reference(code);
    function->annotations = annotations.release();
    function->globals = new_reference(g_state.namespace_dict);
    for (PyObject*& name : function->parameter_names) {
        name = nullptr;
    }
    function->name = PyUnicode_InternFromString(record.bare_name);
    function->qualified_name = PyUnicode_FromString(record.qualified_name);
    if (function->name == nullptr || function->qualified_name == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < record.parameter_count; ++i) {
        function->parameter_names[i] = PyUnicode_InternFromString(record.parameters[i]);
        if (function->parameter_names[i] == nullptr) {
            return nullptr;
        }
    }
    return object.release();
}

PyObject* call_with_one_argument(PyObject* callable, PyObject* argument) {
    // With a single positional argument, binding would only place it in slot 0, so its own address
    // serves as the array of values. Methods need self taken off and checked, and text parameters
    // need their type check, so both take the ordinary call, as does any other kind of callable.
    if (Py_TYPE(callable) == &g_function_type) {
        const CallableRecord& record = *as_function(callable)->record;
        if (record.kind == CallableKind::Function && record.parameter_count == 1 &&
            !record.text_parameters) {
            return run_body(record, nullptr, &argument);
        }
    }
    return compat::call_one_arg(callable, argument);
}

}  // namespace vesperline
