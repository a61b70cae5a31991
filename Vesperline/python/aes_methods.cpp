// The methods of Aes: encryption and decryption with one of the six variants.
#include "aesimpl.h"
#include "callables.h"
#include "detached_call.h"
#include "engine_types.h"
#include "selector.h"

namespace vesperline {

namespace {

// Both directions share this body, and kAesEncrypt and kAesDecrypt each instantiate one. The
// indices into arguments follow the order their records declare: data, type, key, iv.
template <bool Encrypt>
PyObject* cipher_body(const CallableRecord& record, PyObject* self, PyObject* const* arguments) {
    ByteArgument data;
    ByteArgument key(ByteArgument::Holds::secret);
    ByteArgument iv(ByteArgument::Holds::secret);
    std::uint32_t code = 0;
    // Encryption takes text and works on its UTF-8 bytes, so "é" counts as two; decryption takes
    // bytes or a bytearray, and a str raises TypeError.
    const bool data_ok = Encrypt ? data.from_encoded(arguments[0])
                                 : data.from_bytes_like(arguments[0]);
    // Short-circuiting stops at the first argument that fails, so no later conversion runs with an
    // exception already pending.
    if (!data_ok || !select_variant(arguments[1], code) || !key.from_encoded(arguments[2]) ||
        !iv.from_encoded(arguments[3])) {
        return fail(record);
    }
    BytesSink result;
    AesImpl& engine = engine_of<AesImpl>(self);
    const bool large = data.view().size() >= kDetachAtBytes;
    // The views stay valid while other threads run: a bytearray was copied, and other storage is
    // held by the caller or the ByteArgument.
    const bool done = call_engine_detached(large, [&] {
        if (Encrypt) {
            engine.aes_encrypt_into(data.view(), static_cast<AlgmType>(code), key.view(),
                                    iv.view(), result);
        } else {
            engine.aes_decrypt_into(data.view(), static_cast<AlgmType>(code), key.view(),
                                    iv.view(), result);
        }
    });
    if (!done) {
        return fail(record);
    }
    return result.release();
}

}  // namespace

constexpr CallableRecord kAesEncrypt =
    method_record(&g_aes_type, "Aes.encrypt", parameters("data", "type", "key", "iv"),
                  cipher_body<true>)
        .annotated("type", "AesType");

constexpr CallableRecord kAesDecrypt =
    method_record(&g_aes_type, "Aes.decrypt", parameters("data", "type", "key", "iv"),
                  cipher_body<false>)
        .annotated("type", "AesType");

}  // namespace vesperline
