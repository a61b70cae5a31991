// Aes and Rsa: static types whose instances own exactly one engine, created with the instance
// and deleted with it, and which refuse to be pickled or copied.
#pragma once

#include "boundary.h"

class AesImpl;
class RsaImpl;

namespace vesperline {

// Engine names are spelled as the engines' interface fixes them, odd ones included
// (RsaImpl::RSAPubEecrypt, type_to_algmptr, the owning pointer thisptr below): other code knows
// them by those names, so the module layer uses them as they are rather than correcting them.
template <typename Engine>
struct EngineObject {
    PyObject_HEAD
    Engine* thisptr;
};

extern PyTypeObject g_aes_type;
extern PyTypeObject g_rsa_type;

template <typename Engine>
Engine& engine_of(PyObject* instance) {
    return *reinterpret_cast<EngineObject<Engine>*>(instance)->thisptr;
}

// Makes the refusal functions the type's __reduce__ and __setstate__, unless the type already
// pickles its own way. Running it again changes nothing. False with an exception set.
bool install_pickling_refusal(PyTypeObject* type, PyObject* reduce_refusal,
                              PyObject* setstate_refusal);

}  // namespace vesperline
