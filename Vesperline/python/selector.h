// The cipher selector: the class AesType, whose attributes name the AES variants, and the
// function __to_algmtype__, which maps a value to the engine's cipher code by comparing it with
// each of them in turn. The Aes methods reach a cipher code through select_variant.
#pragma once

#include <cstdint>

#include "compat.h"

namespace vesperline {

// Interns the names the selector looks up and makes the cipher codes it returns; false with an
// exception set on failure.
bool create_selector_values();

// Makes the class AesType with the variants' codes and binds it in the module; false with the
// entry added on failure.
bool add_aes_type_class();

// The cipher code for `type`, as the module's current __to_algmtype__ maps it; false with an
// exception set on failure.
bool select_variant(PyObject* type, std::uint32_t& code);

}  // namespace vesperline
