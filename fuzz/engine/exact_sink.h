// A result sink for the harnesses: exactly the reserved room, on the heap, so that ASan stops
// an engine that writes one byte past what it asked for (a std::string's spare capacity would
// hide that), and the reserve-once, commit-within contract is checked on every call.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "bytesink.h"

class ExactSink final : public vesperline::ByteSink {
public:
    unsigned char* reserve(std::size_t size) override {
        if (reserved_) __builtin_trap();  // room is asked for once per operation
        buffer_.reset(new unsigned char[size]);
        size_ = size;
        reserved_ = true;
        return buffer_.get();
    }
    void commit(std::size_t size) override {
        if (!reserved_ || size > size_) __builtin_trap();
        committed_ = size;
        done_ = true;
    }
    bool done() const { return done_; }
    std::string result() const {
        return std::string(reinterpret_cast<const char*>(buffer_.get()), committed_);
    }

private:
    std::unique_ptr<unsigned char[]> buffer_;
    std::size_t size_ = 0;
    std::size_t committed_ = 0;
    bool reserved_ = false;
    bool done_ = false;
};

// Stops the run when `condition` is false; the input that got here is the finding.
#define FUZZ_CHECK(condition) \
    do {                      \
        if (!(condition)) __builtin_trap(); \
    } while (false)
