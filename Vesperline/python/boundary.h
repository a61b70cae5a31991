// The conventions every Python-visible callable shares: argument binding, conversion of
// arguments into bytes and of results into Python objects, translation of engine exceptions,
// and the one traceback entry a failing call adds. Nothing here knows what the engines compute.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bytesink.h"
#include "callable_record.h"
#include "forced_unwind.h"
#include "pyref.h"

namespace vesperline {

// --- traceback entries -----------------------------------------------------------------------

void add_traceback_entry(const char* traceback_name, const char* source_path, int line);

// Adds the callable's entry at `line` to the pending exception and returns null.
PyObject* fail_at(const CallableRecord& record, int line);
inline PyObject* fail(const CallableRecord& record) { return fail_at(record, record.lines.body); }

// --- argument binding ------------------------------------------------------------------------

enum class BindOutcome { Bound, FailedWithEntry, FailedWithoutEntry };

// Binds the positional arguments and keywords of a vectorcall to the record's parameters;
// `parameter_names` are the interned names. On failure a TypeError is set.
BindOutcome bind_arguments(const CallableRecord& record, PyObject* const* parameter_names,
                           PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           PyObject** values);

// --- argument conversion ---------------------------------------------------------------------

// The bytes of one argument for the length of a call. Immutable sources (bytes, the UTF-8 of
// an exact str) are read where they lie; a bytearray is copied, since Python code that runs
// while later arguments are converted could resize it. An argument that holds a secret (a key,
// an IV) wipes the copies made of it when the call ends: the bytearray copy and an encoding
// that nobody else holds.
class ByteArgument {
public:
    enum class Holds { data, secret };

    ByteArgument() = default;
    explicit ByteArgument(Holds holds) : secret_(holds == Holds::secret) {}
    ByteArgument(const ByteArgument&) = delete;
    ByteArgument& operator=(const ByteArgument&) = delete;
    ~ByteArgument() {
        if (secret_) {
            wipe_copies();
        }
    }

    // Each takes an argument of the call, which the caller holds until the call returns: a view
    // into an immutable one (str, bytes) needs no reference of ours. Threads that share one
    // constant argument then do not contend for its reference count.
    //
    // Byte parameter: bytes, bytearray or a subclass of either (object_to_string).
    bool from_bytes_like(PyObject* object);
    // Encoded parameter: object.encode("utf-8"), then as a byte parameter.
    bool from_encoded(PyObject* object);
    // Text parameter, already checked to be exactly str: its strict UTF-8 encoding.
    bool from_text(PyObject* text);

    std::string_view view() const { return view_; }
    // NUL-terminated copy, for the engines that open paths.
    std::string to_string() const { return std::string(view_); }

private:
    void wipe_copies() noexcept;

    PyRef owner_;
    std::string copy_;
    std::string_view view_;
    bool secret_ = false;
};

// Zeroes the contents of `object` when it is an exact bytes object that only the caller holds,
// and so a copy nobody else can see; leaves any other object alone. True when it wiped.
bool wipe_private_bytes(PyObject* object) noexcept;

// --- results ---------------------------------------------------------------------------------

// Lets an engine write its result straight into a new bytes object.
class BytesSink final : public ByteSink {
public:
    BytesSink() = default;
    BytesSink(const BytesSink&) = delete;
    BytesSink& operator=(const BytesSink&) = delete;
    unsigned char* reserve(std::size_t size) override;
    void commit(std::size_t size) override;
    PyObject* release() { return bytes_.release(); }

private:
    PyRef bytes_;
    std::size_t reserved_ = 0;
};

// Where an engine writes a text result (a PEM text): straight into a new str, so that the text
// goes into no other memory of ours. Written as ASCII; a result that is not ASCII is decoded as
// UTF-8 instead.
class TextSink final : public ByteSink {
public:
    TextSink() = default;
    TextSink(const TextSink&) = delete;
    TextSink& operator=(const TextSink&) = delete;
    unsigned char* reserve(std::size_t size) override;
    void commit(std::size_t size) override;
    PyObject* release() { return text_.release(); }
    // True when the str could not be made: the Python exception is set.
    bool failed() const { return failed_; }

private:
    PyRef text_;
    std::size_t reserved_ = 0;
    bool failed_ = false;
};

// string_to_bytes: a new bytes object with exactly the given bytes; null with the exception
// set and the conversion's own entry added.
PyObject* string_to_bytes(std::string_view bytes);

// --- engine calls ----------------------------------------------------------------------------

// Sets the Python exception for the engine exception being handled; call only from inside a
// catch block. A Python exception already pending stands.
void engine_error_to_python();

// Runs an engine step inside the catch-all handler; false with a Python exception set.
//
// The interpreter lock stays held through every engine call, and nothing in the module releases
// it: that is the module's contract. Callers rely on each call being atomic with respect to
// other Python threads, at the price that a key generation or the digest of a large file holds
// them up until it returns. A free-threaded build has no lock to hold: calls run in parallel,
// what they share is guarded piece by piece (compat.h, docs/behaviour.md), and long engine work
// runs detached (detached_call.h).
template <typename Step>
bool call_engine(Step&& step) {
    try {
        step();
        return true;
    } VESPERLINE_CATCH_ALL {
        engine_error_to_python();
        return false;
    }
}

// For the entry points CPython calls (module slots, type slots, vectorcall): no C++ exception
// may unwind into the interpreter, so one that leaves `body` (an allocation failure, mostly)
// becomes the Python exception and `failed` is returned.
template <typename Result, typename Body>
Result translate_exceptions(Result failed, Body&& body) {
    try {
        return body();
    } VESPERLINE_CATCH_ALL {
        engine_error_to_python();
        return failed;
    }
}

}  // namespace vesperline
