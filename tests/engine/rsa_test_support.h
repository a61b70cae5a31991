// What the RSA engine tests share: one engine-made key pair for the whole binary (each generation
// takes a quarter second) and the message an engine call throws.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "rsaimpl.h"

namespace rsa_test {

struct KeyPair {
    std::string pub;
    std::string pri;
};

inline const KeyPair& keys() {
    static const KeyPair pair = [] {
        KeyPair made;
        if (!RsaImpl::generate_key_pairs(made.pub, made.pri))
            throw std::runtime_error("key generation failed");
        return made;
    }();
    return pair;
}

inline std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(no error)";
}

}  // namespace rsa_test
