// What the steps that fill the module namespace share: the traceback entry of a failed step, the
// code objects made before anything is bound, a record's function object put where it belongs,
// and plain classes made as a class statement makes them. Each part builds its own piece of the
// namespace with these, beside its records.
#pragma once

#include <cstddef>

#include "boundary.h"
#include "source_layout.h"

namespace vesperline {

// Adds the "init Vesperline" traceback entry at the failed step's position; returns false.
bool init_step_failed(const char* source_path, int line);
inline bool init_step_failed(const SourcePosition& where) {
    return init_step_failed(where.file, where.line);
}

// Makes the __code__ of each record that an earlier, failed initialisation did not make; false
// with an exception set.
bool make_codes(const CallableRecord* const* records, std::size_t count);

// The __code__ made for `record` (borrowed), or null.
PyObject* code_of(const CallableRecord& record);

// Stores `record`'s function object in `dict` under its bare name, wrapped by staticmethod
// where the record is a static method. False with the entry at its header line added.
bool add_function(PyObject* dict, const CallableRecord& record);

// Fills a class namespace with a class's own members; false with the entry added.
using AddMembers = bool (*)(PyObject* namespace_dict);

// Makes the plain class `name` (an interned str) as a class statement does, type(name, (),
// namespace) with __module__ and __qualname__ set before `add_members` adds the rest, and binds
// it in the module namespace. False with the entry added: at `where` for a failure of the class
// itself.
bool add_class(PyObject* name, const SourcePosition& where, AddMembers add_members);

}  // namespace vesperline
