// The class hash: MD5 and SHA-256 of a text or of a file, as static methods.
#pragma once

#include "compat.h"

namespace vesperline {

// Makes the class hash with its static methods and binds it in the module; false with the entry
// added on failure.
bool add_hash_class();

}  // namespace vesperline
