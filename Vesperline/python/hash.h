// The class hash: MD5 and SHA-256 of a text or of a file, as static methods.
#pragma once

#include "compat.h"

namespace vesperline {

// The class hash with its static methods; null with the entry added on failure.
PyObject* build_hash_class();

}  // namespace vesperline
