// Where an engine writes its result. The engine asks for room once it knows an upper bound,
// writes into it, then says how many bytes it produced; the owner of the storage (a std::string
// here, a Python bytes object in the module layer) decides how that room is made, so a large
// result is written once, in place.
#pragma once

#include <cstddef>
#include <string>

namespace vesperline {

class ByteSink {
public:
    // Room for at least `size` bytes; throws std::bad_alloc when it cannot be had.
    // Called at most once per operation.
    virtual unsigned char* reserve(std::size_t size) = 0;
    // The result is the first `size` bytes of the reserved room (size <= reserved size).
    virtual void commit(std::size_t size) = 0;

protected:
    ~ByteSink() = default;
};

class StringSink final : public ByteSink {
public:
    explicit StringSink(std::string& target) : target_(target) {}
    unsigned char* reserve(std::size_t size) override {
        target_.resize(size);
        return reinterpret_cast<unsigned char*>(&target_[0]);
    }
    void commit(std::size_t size) override { target_.resize(size); }

private:
    std::string& target_;
};

}  // namespace vesperline
