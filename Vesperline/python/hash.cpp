// The class hash: MD5 and SHA-256 of a text or of a file, as static methods.
#include <string>

#include "callables.h"
#include "function.h"
#include "hashimpl.h"
#include "source_layout.h"
#include "state.h"

namespace vesperline {

namespace {

constexpr const SourcePosition& kClass = position("hash");
constexpr const char* kSource = kClass.file;
constexpr int kClassLine = kClass.line;

template <typename Digest>
PyObject* digest_to_bytes(const CallableRecord& record, const Digest& digest) {
    PyObject* result = string_to_bytes(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    return result != nullptr ? result : fail(record);
}

template <typename Digest, Digest (*Engine)(std::string_view)>
PyObject* text_digest_body(const CallableRecord& record, PyObject*, PyObject* const* arguments) {
    ByteArgument text;
    if (!text.from_text(arguments[0])) {
        return fail(record);
    }
    Digest digest;
    if (!call_engine([&] { digest = Engine(text.view()); })) {
        return fail(record);
    }
    return digest_to_bytes(record, digest);
}

// Between the pieces of a file, so that a digest that takes long or never ends (a FIFO,
// /dev/zero) can be interrupted: a signal handler that raises ends the call with its exception,
// which the engine's "interrupted" error leaves standing.
bool no_signal_raised() { return PyErr_CheckSignals() == 0; }

template <typename Digest, Digest (*Engine)(const std::string&, BetweenPieces)>
PyObject* file_digest_body(const CallableRecord& record, PyObject*, PyObject* const* arguments) {
    ByteArgument path;
    if (!path.from_text(arguments[0])) {
        return fail(record);
    }
    Digest digest;
    if (!call_engine([&] { digest = Engine(path.to_string(), no_signal_raised); })) {
        return fail(record);
    }
    return digest_to_bytes(record, digest);
}

}  // namespace

// Every digest takes one parameter, `text`, which must be exactly str and is annotated so.
constexpr CallableRecord digest_record(const char* qualified_name, CallableBody body) {
    return static_method_record(qualified_name, parameters("text"), body)
        .annotated("text", "str")
        .exact_str_parameters();
}

constexpr CallableRecord kHashMd5 =
    digest_record("hash.md5", text_digest_body<Md5Digest, md5_digest>);
constexpr CallableRecord kHashSha256 =
    digest_record("hash.sha256", text_digest_body<Sha256Digest, sha256_digest>);
constexpr CallableRecord kHashMd5withfile =
    digest_record("hash.md5withfile", file_digest_body<Md5Digest, md5_file_digest>);
constexpr CallableRecord kHashSha256withfile =
    digest_record("hash.sha256withfile", file_digest_body<Sha256Digest, sha256_file_digest>);

PyObject* build_hash_class() {
    PyRef namespace_dict = PyRef::steal(PyDict_New());
    if (!namespace_dict ||
        PyDict_SetItem(namespace_dict.get(), g_names.dunder_module, g_names.module_name) < 0 ||
        PyDict_SetItem(namespace_dict.get(), g_names.dunder_qualname, g_names.hash) < 0) {
        init_step_failed(kSource, kClassLine);
        return nullptr;
    }
    for (const CallableRecord* record :
         {&kHashMd5, &kHashSha256, &kHashMd5withfile, &kHashSha256withfile}) {
        PyRef function = PyRef::steal(make_function(*record, code_of(*record)));
        PyRef wrapped;
        if (function) {
            wrapped = PyRef::steal(compat::call_one_arg(g_state.staticmethod, function.get()));
        }
        if (!wrapped ||
            PyDict_SetItemString(namespace_dict.get(), record->bare_name, wrapped.get()) < 0) {
            init_step_failed(kSource, record->lines.header);
            return nullptr;
        }
    }
    PyRef bases = PyRef::steal(PyTuple_New(0));
    PyRef made;
    if (bases) {
        made = PyRef::steal(PyObject_CallFunctionObjArgs(
            reinterpret_cast<PyObject*>(&PyType_Type), g_names.hash, bases.get(),
            namespace_dict.get(), nullptr));
    }
    if (!made) {
        init_step_failed(kSource, kClassLine);
    }
    return made.release();
}

}  // namespace vesperline
