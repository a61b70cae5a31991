// Whether key material may be kept between calls: the one setting the embedding program gives,
// through VESPERLINE_RETAIN_KEYS, read by the owners of kept state (keptstate.h).
#pragma once

namespace vesperline {

// False when no key material may be kept between calls: every call then makes and frees its own
// cipher context and parses its key afresh. True by default.
bool retains_key_material() noexcept;
void set_key_material_retention(bool retain) noexcept;

// What a setting of VESPERLINE_RETAIN_KEYS asked for.
enum class RetentionSetting { unset, on, off, unknown };

// The setting as the environment gives it (null when unset). Case and surrounding blanks aside,
// 0, false, no and off turn retention off; 1, true, yes and on leave it on. Any other value turns
// it off too, the safe side of a security setting, and is told apart so that it can be reported.
RetentionSetting apply_key_retention_setting(const char* setting) noexcept;

}  // namespace vesperline
