#include "engine_failure.h"

#include <stdexcept>

namespace vesperline {

__attribute__((noinline, cold)) void raise_engine_error(const char* message) {
    throw std::runtime_error(message);
}

}  // namespace vesperline
