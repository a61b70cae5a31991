/*
 * Keeps one process-wide atomic flag and turns the setting's text into it. The parser can only
 * clear the flag: an unset or affirmative setting returns without storing, so an earlier false
 * survives.
 */
#include "retention.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <strings.h>

namespace vesperline {

namespace {

// Relaxed access suffices for the flag alone; a change of it orders no other memory.
std::atomic<bool> g_retain{true};

}  // namespace

bool retains_key_material() noexcept { return g_retain.load(std::memory_order_relaxed); }

void set_key_material_retention(bool retain) noexcept {
    g_retain.store(retain, std::memory_order_relaxed);
}

RetentionSetting apply_key_retention_setting(const char* setting) noexcept {
    if (setting == nullptr) {
        return RetentionSetting::unset;
    }
    const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    const char* begin = setting;
    const char* end = setting + std::strlen(setting);
    while (begin != end && blank(*begin)) ++begin;
    while (end != begin && blank(end[-1])) --end;
    // Lengths are compared first because a bare prefix match would take "once" for "on".
    const auto is = [begin, end](const char* word) {
        const std::size_t length = std::strlen(word);
        return static_cast<std::size_t>(end - begin) == length &&
               strncasecmp(begin, word, length) == 0;
    };
    for (const char* word : {"1", "true", "yes", "on"}) {
        if (is(word)) {
            return RetentionSetting::on;  // leaves it as it is
        }
    }
    // Cleared before the words are compared, so an empty or all-blank setting, reported as
    // unknown, also ends retention.
    set_key_material_retention(false);
    for (const char* word : {"0", "false", "no", "off"}) {
        if (is(word)) {
            return RetentionSetting::off;
        }
    }
    return RetentionSetting::unknown;
}

}  // namespace vesperline
