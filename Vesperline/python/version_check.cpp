/*
 * Packs the runtime version string into one integer and compares its two top bytes, major and
 * minor, with the pair the module was built for. A difference in the micro version or a suffix
 * therefore yields no warning.
 */
#include "version_check.h"

#include <cstdio>

namespace vesperline {

unsigned long parse_version_hex(const char* version) {
    unsigned long packed = 0;
    const char* cursor = version;
    for (int component = 0; component < 4; ++component) {
        unsigned long value = 0;
        while (*cursor >= '0' && *cursor <= '9') {
            value = value * 10 + static_cast<unsigned long>(*cursor - '0');
            ++cursor;
        }
        packed += value << (8 * (3 - component));
        // A suffix or the terminating NUL ends the parse, and components not reached stay zero:
        // "3.11.7+" packs to 0x030B0700.
        if (*cursor != '.') {
            break;
        }
        ++cursor;
    }
    return packed;
}

std::string version_mismatch_message(int compiled_major, int compiled_minor,
                                     const char* runtime_version, const char* module_name) {
    const unsigned long runtime = parse_version_hex(runtime_version);
    const int runtime_major = static_cast<int>((runtime >> 24) & 0xFF);
    const int runtime_minor = static_cast<int>((runtime >> 16) & 0xFF);
    if (runtime_major == compiled_major && runtime_minor == compiled_minor) {
        return std::string();
    }
    char message[200];
    // The precision caps the module name, so a long one cannot push the runtime version out of the
    // buffer.
    std::snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  compiled_major, compiled_minor, module_name, "does not match", runtime_major,
                  runtime_minor);
    return message;
}

}  // namespace vesperline
