// The methods of Rsa: key-pair generation and the four key operations.
#include <string>

#include "callables.h"
#include "engine_types.h"
#include "rsaimpl.h"
#include "source_layout.h"

namespace vesperline {

namespace {

constexpr const char* kSource = position("Rsa.genkey").file;
constexpr int kGenkeyEngineLine = line_of("Rsa.genkey/body");
constexpr int kGenkeyResultLine = line_of("Rsa.genkey/result");

PyObject* genkey_body(const CallableRecord& record, PyObject*, PyObject* const*) {
    std::string pub;
    std::string pri;
    bool generated = false;
    if (!call_engine([&] { generated = RsaImpl::generate_key_pairs(pub, pri); })) {
        return fail_at(record, kGenkeyEngineLine);
    }
    if (!generated) {
        Py_RETURN_NONE;
    }
    PyRef pub_text = PyRef::steal(
        PyUnicode_DecodeUTF8(pub.data(), static_cast<Py_ssize_t>(pub.size()), "strict"));
    PyRef pri_text;
    if (pub_text) {
        pri_text = PyRef::steal(
            PyUnicode_DecodeUTF8(pri.data(), static_cast<Py_ssize_t>(pri.size()), "strict"));
    }
    PyObject* pair = pri_text ? PyTuple_Pack(2, pub_text.get(), pri_text.get()) : nullptr;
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
    ByteArgument key;
    const bool data_ok = TextData ? data.from_encoded(arguments[0])
                                  : data.from_bytes_like(arguments[0]);
    if (!data_ok || !key.from_encoded(arguments[1])) {
        return fail(record);
    }
    BytesSink result;
    RsaImpl& engine = engine_of<RsaImpl>(self);
    if (!call_engine([&] { (engine.*Operation)(data.view(), key.view(), result); })) {
        return fail(record);
    }
    return result.release();
}

}  // namespace

constexpr CallableRecord kRsaGenkey = {
    "genkey", "Rsa.genkey", "Vesperline.Rsa.genkey", kSource, line_of("Rsa.genkey"),
    kGenkeyEngineLine, 0, {},
    "pub pri", nullptr, nullptr, CallableKind::StaticMethod, false, nullptr, genkey_body};

constexpr CallableRecord kRsaPubDecrypt = {
    "pub_decrypt", "Rsa.pub_decrypt", "Vesperline.Rsa.pub_decrypt", kSource,
    line_of("Rsa.pub_decrypt"), line_of("Rsa.pub_decrypt/body"), 2,
    {"data", "pub_key"}, nullptr, nullptr, nullptr, CallableKind::Method, false, &g_rsa_type,
    key_operation_body<false, &RsaImpl::RSAPubDecrypt_into>};

constexpr CallableRecord kRsaPriDecrypt = {
    "pri_decrypt", "Rsa.pri_decrypt", "Vesperline.Rsa.pri_decrypt", kSource,
    line_of("Rsa.pri_decrypt"), line_of("Rsa.pri_decrypt/body"), 2,
    {"data", "pri_key"}, nullptr, nullptr, nullptr, CallableKind::Method, false, &g_rsa_type,
    key_operation_body<false, &RsaImpl::RSAPriDecrypt_into>};

constexpr CallableRecord kRsaPubEncrypt = {
    "pub_encrypt", "Rsa.pub_encrypt", "Vesperline.Rsa.pub_encrypt", kSource,
    line_of("Rsa.pub_encrypt"), line_of("Rsa.pub_encrypt/body"), 2,
    {"data", "pub_key"}, nullptr, nullptr, nullptr, CallableKind::Method, false, &g_rsa_type,
    key_operation_body<true, &RsaImpl::RSAPubEecrypt_into>};

constexpr CallableRecord kRsaPriEncrypt = {
    "pri_encrypt", "Rsa.pri_encrypt", "Vesperline.Rsa.pri_encrypt", kSource,
    line_of("Rsa.pri_encrypt"), line_of("Rsa.pri_encrypt/body"), 2,
    {"data", "pri_key"}, nullptr, nullptr, nullptr, CallableKind::Method, false, &g_rsa_type,
    key_operation_body<true, &RsaImpl::RSAPriEecrypt_into>};

}  // namespace vesperline
