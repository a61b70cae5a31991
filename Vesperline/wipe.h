// Wipes for copies of key material, those kept between calls and those that live for one call.
#pragma once

#include <cstddef>
#include <string>

namespace vesperline {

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
