// The module's name, said once. Every other name the module shows with it in (the types'
// names, traceback entries, messages) is joined from it at compile time.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace vesperline {

// The import name; PyInit_Vesperline in Vesperline.cpp is the one spelling the linker needs.
inline constexpr char kModuleName[] = "Vesperline";

// A name joined from pieces at compile time, held in place: a constant one's `text` is a C
// string for the life of the process.
struct JoinedName {
    static constexpr std::size_t kCapacity = 48;
    char text[kCapacity] = {};
};

constexpr JoinedName joined_name(std::initializer_list<std::string_view> pieces) {
    JoinedName name;
    std::size_t length = 0;
    for (std::string_view piece : pieces) {
        for (char c : piece) {
            if (length + 1 >= JoinedName::kCapacity) {
                throw "name longer than JoinedName holds";
            }
            name.text[length++] = c;
        }
    }
    return name;
}

// "Vesperline." and `member`: a type's tp_name, the name of a traceback entry.
constexpr JoinedName module_member(std::string_view member) {
    return joined_name({kModuleName, ".", member});
}

}  // namespace vesperline
