#include "hash.h"

#include <string>

#include "callables.h"
#include "detached_call.h"
#include "hashimpl.h"
#include "init_steps.h"
#include "state.h"

namespace vesperline {

namespace {

constexpr const SourcePosition& kClass = position("hash");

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
    const bool large = text.view().size() >= kDetachAtBytes;
    if (!call_engine_detached(large, [&] { digest = Engine(text.view()); })) {
        return fail(record);
    }
    return digest_to_bytes(record, digest);
}

// Between the pieces of a file and after an open that a signal cut short, so that a digest that
// takes long, never ends (a FIFO, /dev/zero) or waits to open (a FIFO with no writer yet) can be
// interrupted: a signal handler that raises ends the call with its exception, which the
// engine's "interrupted" error leaves standing.
bool no_signal_raised() {
    compat::AttachedAgain attached;  // the file is opened and read detached
    return PyErr_CheckSignals() == 0;
}

template <typename Digest, Digest (*Engine)(const std::string&, BetweenPieces)>
PyObject* file_digest_body(const CallableRecord& record, PyObject*, PyObject* const* arguments) {
    ByteArgument path;
    if (!path.from_text(arguments[0])) {
        return fail(record);
    }
    Digest digest;
    // A read may wait for good (a FIFO whose writer waits for us): always detached.
    if (!call_engine_detached(true,
                              [&] { digest = Engine(path.to_string(), no_signal_raised); })) {
        return fail(record);
    }
    return digest_to_bytes(record, digest);
}

// Every digest takes one parameter, `text`, which must be exactly str and is annotated so.
constexpr CallableRecord digest_record(const char* qualified_name, CallableBody body) {
    return static_method_record(qualified_name, parameters("text"), body)
        .annotated("text", "str")
        .exact_str_parameters();
}

}  // namespace

constexpr CallableRecord kHashMd5 =
    digest_record("hash.md5", text_digest_body<Md5Digest, md5_digest>);
constexpr CallableRecord kHashSha256 =
    digest_record("hash.sha256", text_digest_body<Sha256Digest, sha256_digest>);
constexpr CallableRecord kHashMd5withfile =
    digest_record("hash.md5withfile", file_digest_body<Md5Digest, md5_file_digest>);
constexpr CallableRecord kHashSha256withfile =
    digest_record("hash.sha256withfile", file_digest_body<Sha256Digest, sha256_file_digest>);

namespace {

bool add_digests(PyObject* namespace_dict) {
    for (const CallableRecord* record : callable_group(CallableGroup::HashMethods)) {
        if (!add_function(namespace_dict, *record)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool add_hash_class() { return add_class(g_names.hash, kClass, add_digests); }

}  // namespace vesperline
