// The import-time comparison of the running interpreter with the one the module was built for.
// Plain C++ so that it can be tested without an interpreter of another version.
#pragma once

#include <string>

namespace vesperline {

// Packs up to four dot-separated decimal components of a version string ("3.11.7+ (main...")
// into one number: major in bits 24-31, minor in 16-23, micro in 8-15, the fourth below.
unsigned long parse_version_hex(const char* version);

// The warning text when the major or minor version differs, or an empty string when they match.
std::string version_mismatch_message(int compiled_major, int compiled_minor,
                                     const char* runtime_version, const char* module_name);

}  // namespace vesperline
