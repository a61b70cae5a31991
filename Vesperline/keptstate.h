// What the engines keep between calls (kept cipher contexts, the parsed-key cache) hold key
// material. This is where that state learns when it must die: in a forked child, and when the
// embedding program asks that no key material outlive a call. The wipes for copies of key
// material that live only for one call are here too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vesperline {

// False when no key material may be kept between calls: every call then makes and frees its own
// cipher context and parses its key afresh. True by default.
bool retains_key_material() noexcept;
void set_key_material_retention(bool retain) noexcept;

// The setting as the environment gives it (VESPERLINE_RETAIN_KEYS, null when unset): "0" turns
// retention off; anything else leaves it as it is.
void apply_key_retention_setting(const char* setting) noexcept;

// Changes in a forked child before any code of the child runs. State stamped with an older value
// was made by the parent and is dropped, never used: a parsed RSA key would otherwise blind with
// the very values the parent uses.
std::uint64_t process_generation() noexcept;

// Overwrites the bytes with zeros in a way the compiler may not drop as a dead store.
void wipe(void* data, std::size_t size) noexcept;
// Wipes every byte the string owns, its spare capacity included, and leaves it empty.
void wipe(std::string& bytes) noexcept;

// Wipes a string that holds key material when the scope ends, on every path.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string& bytes) noexcept : bytes_(bytes) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() { wipe(bytes_); }

private:
    std::string& bytes_;
};

}  // namespace vesperline
