// The function type through which every public function and method is offered: it looks like a
// Python function to introspection and pickling, binds through an instance like one, and is
// called through vectorcall by one shared dispatcher that serves every record.
#pragma once

#include "boundary.h"

namespace vesperline {

extern PyTypeObject g_function_type;

// The code object a function exposes as __code__: its parameter names (with `self` first for
// methods), locals, file and first line as the record gives them.
PyObject* make_code(const CallableRecord& record);

// A new function object for `record` with `code` as __code__ and the module namespace as
// __globals__.
PyObject* make_function(const CallableRecord& record, PyObject* code);

// Calls `callable` with one positional argument. A module function of ours with one plain
// parameter goes straight to its body, past the binding (a single positional argument cannot
// fail it) but through the same exception translation as every call.
PyObject* call_with_one_argument(PyObject* callable, PyObject* argument);

}  // namespace vesperline
