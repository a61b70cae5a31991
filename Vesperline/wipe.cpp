#include "wipe.h"

#include <openssl/crypto.h>

namespace vesperline {

void wipe(void* data, std::size_t size) noexcept {
    // OPENSSL_cleanse keeps no state, so it is safe even after OpenSSL's own exit cleanup.
    if (size != 0) {
        OPENSSL_cleanse(data, size);
    }
}

void wipe(std::string& bytes) noexcept {
    // Growing within the capacity allocates nothing, so this cannot throw; it makes the bytes
    // past the end (left from longer contents) part of the string, to be wiped with the rest.
    bytes.resize(bytes.capacity());
    wipe(&bytes[0], bytes.size());
    bytes.clear();
}

}  // namespace vesperline
