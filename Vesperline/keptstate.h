// What the engines keep between calls (kept cipher contexts, the parsed-key cache) hold key
// material. This is where that state learns when it must die: in a forked child, and when the
// embedding program asks that no key material outlive a call.
#pragma once

#include <cstdint>

namespace vesperline {

// False when no key material may be kept between calls: every call then makes and frees its own
// cipher context and parses its key afresh. True by default.
bool retains_key_material() noexcept;
void set_key_material_retention(bool retain) noexcept;

// Changes in a forked child before any code of the child runs. State stamped with an older value
// was made by the parent and is dropped, never used: a parsed RSA key would otherwise blind with
// the very values the parent uses.
std::uint64_t process_generation() noexcept;

}  // namespace vesperline
