// The record of one Python-visible callable: its names, parameters, the source lines its
// failures report, and the body the shared dispatcher calls. Records are constants made at
// compile time by the named builders at the end of this file; everything that can be derived
// (the bare and traceback names from the qualified name, the parameter count from the list, the
// file and lines from the source layout) is derived there, once.
#pragma once

#include <cstddef>
#include <string_view>

#include "compat.h"
#include "module_name.h"
#include "source_layout.h"

namespace vesperline {

constexpr int kMaxParameters = 4;

enum class CallableKind : unsigned char {
    Function,      // module-level function
    Method,        // takes the instance of `owner` first
    StaticMethod,  // stored in a class namespace wrapped by staticmethod
};

struct CallableRecord;

// The body of a callable after binding: `self` is the instance (methods only), `arguments`
// one value per parameter. Returns a new reference, or null with an exception set and the
// callable's traceback entry added.
using CallableBody = PyObject* (*)(const CallableRecord& record, PyObject* self,
                                   PyObject* const* arguments);

// The lines a callable's failures report, from the source layout.
struct ReportedLines {
    int header;  // failed binding; also the first line of __code__
    int body;    // every later failing step, unless the step has a line of its own
};

// The one annotated parameter, if any, and its annotation, stored as a string.
struct Annotation {
    const char* parameter = nullptr;
    const char* text = nullptr;
};

struct CallableRecord {
    const char* qualified_name;  // __qualname__, "Aes.encrypt"
    const char* bare_name;       // __name__ and the only name argument messages use, "encrypt"
    JoinedName traceback_name;   // "Vesperline.Aes.encrypt"
    const char* source_path;     // "Vesperline/Vesperline" or "Vesperline/hash"
    ReportedLines lines;
    int parameter_count;
    const char* parameters[kMaxParameters];
    const char* code_locals;     // locals __code__ lists after the parameters, space-separated
    Annotation annotation;
    CallableKind kind;
    bool text_parameters;        // every parameter must be exactly str
    PyTypeObject* owner;         // the class of the instance, for methods
    CallableBody body;

    // The same record with `parameter` annotated by `text`.
    constexpr CallableRecord annotated(const char* parameter, const char* text) const {
        CallableRecord record = *this;
        record.annotation = Annotation{parameter, text};
        return record;
    }
    // The same record refusing any argument that is not exactly str, before the body runs.
    constexpr CallableRecord exact_str_parameters() const {
        CallableRecord record = *this;
        record.text_parameters = true;
        return record;
    }
    // The same record with `names` (space-separated) as the locals of its __code__.
    constexpr CallableRecord with_locals(const char* names) const {
        CallableRecord record = *this;
        record.code_locals = names;
        return record;
    }
};

// The parameter names of a callable, in order: parameters("data", "key").
struct ParameterList {
    int count = 0;
    const char* names[kMaxParameters] = {};
};

template <typename... Names>
constexpr ParameterList parameters(Names... names) {
    static_assert(sizeof...(Names) <= kMaxParameters, "more parameters than a record holds");
    return ParameterList{static_cast<int>(sizeof...(Names)), {names...}};
}

namespace record_detail {

constexpr const char* after_last_dot(const char* name) {
    const char* bare = name;
    for (const char* c = name; *c != '\0'; ++c) {
        if (*c == '.') {
            bare = c + 1;
        }
    }
    return bare;
}

}  // namespace record_detail

// The general builder: a record whose lines are the source positions named `position_name`
// (its header) and `position_name`/body (every later step). A callable without both rows does
// not build.
constexpr CallableRecord callable_record(CallableKind kind, PyTypeObject* owner,
                                         const char* qualified_name,
                                         std::string_view position_name,
                                         ParameterList parameter_list, CallableBody body) {
    const SourcePosition& header = position(position_name);
    const SourcePosition& body_position = position(position_name, "/body");
    CallableRecord record{
        qualified_name,
        record_detail::after_last_dot(qualified_name),
        module_member(qualified_name),
        header.file,
        ReportedLines{header.line, body_position.line},
        parameter_list.count,
        {},
        nullptr,
        Annotation{},
        kind,
        false,
        owner,
        body,
    };
    for (int i = 0; i < kMaxParameters; ++i) {
        record.parameters[i] = parameter_list.names[i];
    }
    return record;
}

// A module-level function, reported at the positions named by its qualified name.
constexpr CallableRecord function_record(const char* qualified_name, ParameterList parameter_list,
                                         CallableBody body) {
    return callable_record(CallableKind::Function, nullptr, qualified_name, qualified_name,
                           parameter_list, body);
}

// A method of `owner`'s instances, reported at the positions named by its qualified name.
constexpr CallableRecord method_record(PyTypeObject* owner, const char* qualified_name,
                                       ParameterList parameter_list, CallableBody body) {
    return callable_record(CallableKind::Method, owner, qualified_name, qualified_name,
                           parameter_list, body);
}

// A static method of a class, reported at the positions named by its qualified name.
constexpr CallableRecord static_method_record(const char* qualified_name,
                                              ParameterList parameter_list, CallableBody body) {
    return callable_record(CallableKind::StaticMethod, nullptr, qualified_name, qualified_name,
                           parameter_list, body);
}

}  // namespace vesperline
