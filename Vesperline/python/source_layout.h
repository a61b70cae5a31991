// The source positions the module reports in traceback entries and __code__ objects. They are
// written once, in source_layout.txt (which says why they are fixed); the build turns that file
// into the rows below. Positions are looked up by name at compile time: a name with no row does
// not build.
#pragma once

#include <cstddef>
#include <string_view>

namespace vesperline {

struct SourcePosition {
    std::string_view name;
    const char* file;
    int line;
};

inline constexpr SourcePosition kSourcePositions[] = {
#include "source_layout.inc"
};

constexpr std::size_t kPositionCount = sizeof(kSourcePositions) / sizeof(kSourcePositions[0]);

// The index of the position whose name is `prefix` followed by `suffix` ("AesType." and a
// variant's name), or kPositionCount when there is none. An index rather than a pointer: gcc's
// UndefinedBehaviorSanitizer makes a compile-time pointer comparison non-constant.
constexpr std::size_t find_position(std::string_view prefix, std::string_view suffix = {}) {
    for (std::size_t i = 0; i < kPositionCount; ++i) {
        const std::string_view name = kSourcePositions[i].name;
        if (name.size() == prefix.size() + suffix.size() &&
            name.substr(0, prefix.size()) == prefix && name.substr(prefix.size()) == suffix) {
            return i;
        }
    }
    return kPositionCount;
}

// The same position, which must exist: in a constant expression a missing one does not build.
constexpr const SourcePosition& position(std::string_view prefix, std::string_view suffix = {}) {
    const std::size_t found = find_position(prefix, suffix);
    if (found == kPositionCount) {
        throw "no such position in source_layout.txt";
    }
    return kSourcePositions[found];
}

constexpr int line_of(std::string_view name) { return position(name).line; }

}  // namespace vesperline
