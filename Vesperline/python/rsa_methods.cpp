// The methods of Rsa: key-pair generation and the four key operations.
#include <string>

#include "callables.h"
#include "detached_call.h"
#include "engine_types.h"
#include "rsaimpl.h"
#include "source_layout.h"

namespace vesperline {

namespace {

constexpr int kGenkeyResultLine = line_of("Rsa.genkey/result");

PyObject* genkey_body(const CallableRecord& record, PyObject*, PyObject* const*) {
    // Each text is written straight into its str: the private one passes through no other
    // memory of ours on its way from OpenSSL's (secure, where there is one) memory.
    TextSink pub;
    TextSink pri;
    bool generated = false;
    // Key generation runs for tenths of a second, so detached.
    if (!call_engine_detached(true,
                              [&] { generated = RsaImpl::generate_key_pairs_into(pub, pri); })) {
        return pub.failed() || pri.failed() ? fail_at(record, kGenkeyResultLine) : fail(record);
    }
    if (!generated) {
        Py_RETURN_NONE;
    }
    PyRef pub_text = PyRef::steal(pub.release());
    PyRef pri_text = PyRef::steal(pri.release());
    PyObject* pair = PyTuple_Pack(2, pub_text.get(), pri_text.get());
    if (pair == nullptr) {
        return fail_at(record, kGenkeyResultLine);
    }
    return pair;
}

using KeyOperation = void (RsaImpl::*)(std::string_view, std::string_view, ByteSink&);

// Encryptions take their data as text, decryptions as bytes; the key is always text.
template <bool TextData, KeyOperation Operation>
PyObject* key_operation_body(const CallableRecord& record, PyObject* self,
                             PyObject* const* arguments) {
    ByteArgument data;
    ByteArgument key(ByteArgument::Holds::secret);
    const bool data_ok = TextData ? data.from_encoded(arguments[0])
                                  : data.from_bytes_like(arguments[0]);
    if (!data_ok || !key.from_encoded(arguments[1])) {
        return fail(record);
    }
    BytesSink result;
    RsaImpl& engine = engine_of<RsaImpl>(self);
    // Every key operation reads a key text and runs a modular exponentiation, tens of
    // microseconds at the least: detached.
    if (!call_engine_detached(
            true, [&] { (engine.*Operation)(data.view(), key.view(), result); })) {
        return fail(record);
    }
    return result.release();
}

// Every key operation is a method taking its data and then the key.
template <bool TextData, KeyOperation Operation>
constexpr CallableRecord key_operation_record(const char* qualified_name,
                                              const char* key_parameter) {
    return method_record(&g_rsa_type, qualified_name, parameters("data", key_parameter),
                         key_operation_body<TextData, Operation>);
}

}  // namespace

constexpr CallableRecord kRsaGenkey =
    static_method_record("Rsa.genkey", parameters(), genkey_body).with_locals("pub pri");

constexpr CallableRecord kRsaPubDecrypt =
    key_operation_record<false, &RsaImpl::RSAPubDecrypt_into>("Rsa.pub_decrypt", "pub_key");
constexpr CallableRecord kRsaPriDecrypt =
    key_operation_record<false, &RsaImpl::RSAPriDecrypt_into>("Rsa.pri_decrypt", "pri_key");
constexpr CallableRecord kRsaPubEncrypt =
    key_operation_record<true, &RsaImpl::RSAPubEecrypt_into>("Rsa.pub_encrypt", "pub_key");
constexpr CallableRecord kRsaPriEncrypt =
    key_operation_record<true, &RsaImpl::RSAPriEecrypt_into>("Rsa.pri_encrypt", "pri_key");

}  // namespace vesperline
