#include "boundary.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <ios>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <tuple>
#include <typeinfo>

#include "keptstate.h"
#include "source_layout.h"
#include "state.h"

namespace vesperline {

namespace {

// The conversions report themselves under names and a file of their own, below the entry of
// the callable that used them.
constexpr const SourcePosition& kObjectToString = position("object_to_string");
constexpr const SourcePosition& kStringToBytes = position("string_to_bytes");
// The conversions' entries are named as their positions are.
constexpr JoinedName kObjectToStringEntry = module_member(kObjectToString.name);
constexpr JoinedName kStringToBytesEntry = module_member(kStringToBytes.name);

PyObject* traceback_code(const char* traceback_name, const char* source_path, int line) {
    // Few distinct entries exist (one per failing step), so each code object is made once. The
    // map is never destroyed: its references live as long as the process, like the module.
    // Failing calls in several threads meet here: without the GIL the short lock orders the map,
    // and is never held while a code object is made.
    static auto& cache = *new std::map<std::tuple<const char*, const char*, int>, PyObject*>;
    static compat::ShortMutex cache_lock;
    // Code objects are made one at a time: 3.13t's interning of their names races otherwise.
    static compat::Mutex making_lock;
    const auto key = std::make_tuple(traceback_name, source_path, line);
    const auto find = [&]() -> PyObject* {
        std::lock_guard<compat::ShortMutex> hold(cache_lock);
        const auto found = cache.find(key);
        return found == cache.end() ? nullptr : found->second;
    };
    if (PyObject* found = find()) {
        return found;
    }
    std::lock_guard<compat::Mutex> making(making_lock);
    if (PyObject* found = find()) {
        return found;  // made while this thread waited
    }
    // A fresh frame of an empty code object reports the code's first line on every
    // interpreter version, so the line is carried by the code object itself.
    PyCodeObject* code = PyCode_NewEmpty(source_path, traceback_name, line);
    if (code == nullptr) {
        return nullptr;
    }
    try {
        std::lock_guard<compat::ShortMutex> hold(cache_lock);
        cache.emplace(key, reinterpret_cast<PyObject*>(code));
    } VESPERLINE_CATCH_ALL {
        Py_DECREF(code);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(code);
}

void set_count_error(const CallableRecord& record, Py_ssize_t given) {
    const Py_ssize_t expected = record.parameter_count;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 record.bare_name, "exactly", expected, expected == 1 ? "" : "s", given);
}

void set_unexpected_keyword_error(const CallableRecord& record, PyObject* keyword) {
    if (!PyUnicode_Check(keyword)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", record.bare_name);
        return;
    }
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                 record.bare_name, keyword);
}

// 1 when `keyword` names `parameter`, 0 when not, -1 when the comparison raised.
int keyword_matches(PyObject* keyword, PyObject* parameter) {
    if (keyword == parameter) {
        return 1;
    }
    return PyObject_RichCompareBool(keyword, parameter, Py_EQ);
}

}  // namespace

void add_traceback_entry(const char* traceback_name, const char* source_path, int line) {
    if (!PyErr_Occurred() || g_state.namespace_dict == nullptr) {
        return;
    }
    // The entry is built with the exception off the thread and then attached to it; if it
    // cannot be built, the exception goes on without it.
    compat::SavedException pending;
    PyObject* code = translate_exceptions<PyObject*>(
        nullptr, [&] { return traceback_code(traceback_name, source_path, line); });
    PyRef frame;
    if (code != nullptr) {
        frame = PyRef::steal(reinterpret_cast<PyObject*>(
            PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code),
                        g_state.namespace_dict, nullptr)));
    }
    PyErr_Clear();
    pending.restore();
    if (frame) {
        PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
    }
}

PyObject* fail_at(const CallableRecord& record, int line) {
    add_traceback_entry(record.traceback_name.text, record.source_path, line);
    return nullptr;
}

BindOutcome bind_arguments(const CallableRecord& record, PyObject* const* parameter_names,
                           PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           PyObject** values) {
    const Py_ssize_t count = record.parameter_count;
    const Py_ssize_t keyword_count = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);

    if (count == 0) {
        if (nargs != 0) {
            set_count_error(record, nargs);
            return BindOutcome::FailedWithoutEntry;
        }
        if (keyword_count != 0) {
            set_unexpected_keyword_error(record, PyTuple_GET_ITEM(kwnames, 0));
            return BindOutcome::FailedWithoutEntry;
        }
        return BindOutcome::Bound;
    }
    if (keyword_count == 0) {
        if (nargs != count) {
            set_count_error(record, nargs);
            return BindOutcome::FailedWithEntry;
        }
        for (Py_ssize_t i = 0; i < count; ++i) {
            values[i] = args[i];
        }
        return BindOutcome::Bound;
    }
    if (nargs > count) {
        set_count_error(record, nargs);
        return BindOutcome::FailedWithEntry;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        values[i] = args[i];
    }

    // Literal keywords are interned like the parameter names, so identity settles them; the
    // equality pass is the fallback for names built at run time.
    PyObject* const* keyword_values = args + nargs;
    Py_ssize_t filled_by_keyword = 0;
    for (Py_ssize_t i = nargs; i < count; ++i) {
        PyObject* found = nullptr;
        for (Py_ssize_t k = 0; k < keyword_count && found == nullptr; ++k) {
            if (PyTuple_GET_ITEM(kwnames, k) == parameter_names[i]) {
                found = keyword_values[k];
            }
        }
        for (Py_ssize_t k = 0; k < keyword_count && found == nullptr; ++k) {
            const int match = keyword_matches(PyTuple_GET_ITEM(kwnames, k), parameter_names[i]);
            if (match < 0) {
                return BindOutcome::FailedWithEntry;
            }
            if (match > 0) {
                found = keyword_values[k];
            }
        }
        if (found == nullptr) {
            set_count_error(record, i);
            return BindOutcome::FailedWithEntry;
        }
        values[i] = found;
        ++filled_by_keyword;
    }

    if (keyword_count > filled_by_keyword) {
        for (Py_ssize_t k = 0; k < keyword_count; ++k) {
            PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
            bool names_a_later_parameter = false;
            for (Py_ssize_t i = nargs; i < count && !names_a_later_parameter; ++i) {
                const int match = keyword_matches(keyword, parameter_names[i]);
                if (match < 0) {
                    return BindOutcome::FailedWithEntry;
                }
                names_a_later_parameter = match > 0;
            }
            if (names_a_later_parameter) {
                continue;
            }
            if (PyUnicode_Check(keyword)) {
                for (Py_ssize_t i = 0; i < nargs; ++i) {
                    const int match = keyword_matches(keyword, parameter_names[i]);
                    if (match < 0) {
                        return BindOutcome::FailedWithEntry;
                    }
                    if (match > 0) {
                        PyErr_Format(PyExc_TypeError,
                                     "%s() got multiple values for keyword argument '%U'",
                                     record.bare_name, keyword);
                        return BindOutcome::FailedWithEntry;
                    }
                }
            }
            set_unexpected_keyword_error(record, keyword);
            return BindOutcome::FailedWithEntry;
        }
    }
    return BindOutcome::Bound;
}

namespace {

// A bytearray's buffer export for a scope: while it lasts the array refuses to resize. Taken
// through bytearray's own slots, so that a subclass's __buffer__ neither runs nor changes what
// is read. (Cannot fail for a bytearray; an error is turned into the C++ one all the same.)
class ArrayExport {
public:
    explicit ArrayExport(PyObject* array) : array_(array) {
        if (PyByteArray_Type.tp_as_buffer->bf_getbuffer(array, &view_, PyBUF_SIMPLE) < 0) {
            throw std::bad_alloc();  // its Python exception is set and stands
        }
    }
    ~ArrayExport() {
        PyByteArray_Type.tp_as_buffer->bf_releasebuffer(array_, &view_);
        Py_XDECREF(view_.obj);
    }
    ArrayExport(const ArrayExport&) = delete;
    ArrayExport& operator=(const ArrayExport&) = delete;

    const char* data() const { return static_cast<const char*>(view_.buf); }
    std::size_t size() const { return static_cast<std::size_t>(view_.len); }
    bool still_current() const {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        return PyByteArray_AS_STRING(array_) == view_.buf && PyByteArray_GET_SIZE(array_) == view_.len;
    }

private:
    PyObject* array_;
    Py_buffer view_{};
};

}  // namespace

bool ByteArgument::from_bytes_like(PyObject* object) {
    if (PyByteArray_Check(object)) {
        const bool copied = call_engine([&] {
            // Without the GIL another thread may resize it meanwhile. Its own lock orders the
            // copy against the writers that take it (every bytearray method from 3.14); the
            // export refuses a resize from those that do not (3.13's) with BufferError, as for
            // any reader of its buffer, instead of freeing the storage being read.
            compat::CriticalSection hold(object);
            for (;;) {
                const ArrayExport exported(object);
                copy_.assign(exported.data(), exported.size());
                // A 3.13 resize that had passed its check of the exports before ours was taken
                // may have moved the storage meanwhile: then the copy is made again.
                if (exported.still_current()) {
                    break;
                }
            }
        });
        if (!copied) {
            add_traceback_entry(kObjectToStringEntry.text, kObjectToString.file,
                                kObjectToString.line);
            return false;
        }
        view_ = copy_;
        return true;
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(object, &data, &size) < 0) {
        add_traceback_entry(kObjectToStringEntry.text, kObjectToString.file,
                            kObjectToString.line);
        return false;
    }
    view_ = std::string_view(data, static_cast<std::size_t>(size));  // held by the caller
    return true;
}

bool ByteArgument::from_encoded(PyObject* object) {
    // An exact str cannot have its encode replaced, so its strict UTF-8 is what encode gives.
    if (PyUnicode_CheckExact(object)) {
        return from_text(object);
    }
    PyRef encoded = PyRef::steal(
        PyObject_CallMethodObjArgs(object, g_names.encode, g_names.utf_8, nullptr));
    if (!encoded || !from_bytes_like(encoded.get())) {
        return false;
    }
    owner_ = std::move(encoded);  // the view may be into it
    return true;
}

bool ByteArgument::from_text(PyObject* text) {
    if (compat::is_ascii_text(text)) {
        view_ = std::string_view(static_cast<const char*>(PyUnicode_DATA(text)),
                                 static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)));
        return true;
    }
    PyRef encoded = PyRef::steal(PyUnicode_AsUTF8String(text));
    if (!encoded) {
        return false;
    }
    view_ = std::string_view(PyBytes_AS_STRING(encoded.get()),
                             static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
    owner_ = std::move(encoded);
    return true;
}

void ByteArgument::wipe_copies() noexcept {
    if (!copy_.empty()) {  // nothing was ever copied into it otherwise
        wipe(copy_);
    }
    if (owner_) {
        wipe_private_bytes(owner_.get());
    }
}

bool wipe_private_bytes(PyObject* object) noexcept {
    // A shared object (one the argument's encode returned from a cache, the interpreter's
    // one-byte and empty singletons) has more references than ours.
    if (!PyBytes_CheckExact(object) || Py_REFCNT(object) != 1) {
        return false;
    }
    wipe(PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object)));
    return true;
}

unsigned char* BytesSink::reserve(std::size_t size) {
    compat::AttachedAgain attached;  // an engine that runs detached makes its result here
    if (size > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
        throw std::bad_alloc();
    }
    bytes_ = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    if (!bytes_) {
        throw std::bad_alloc();  // MemoryError is already set and stands
    }
    reserved_ = size;
    return reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(bytes_.get()));
}

void BytesSink::commit(std::size_t size) {
    compat::AttachedAgain attached;  // an engine that runs detached makes its result here
    if (size > reserved_) {
        // An engine that wrote past its room has already broken memory; never pass it on.
        throw std::logic_error("result larger than the room reserved for it");
    }
    if (size != reserved_ && compat::resize_bytes(bytes_.slot(), static_cast<Py_ssize_t>(size)) < 0) {
        throw std::bad_alloc();
    }
    reserved_ = size;
}

unsigned char* TextSink::reserve(std::size_t size) {
    compat::AttachedAgain attached;  // an engine that runs detached makes its result here
    if (size > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
        failed_ = true;
        PyErr_NoMemory();
        throw std::bad_alloc();
    }
    text_ = PyRef::steal(PyUnicode_New(static_cast<Py_ssize_t>(size), 127));
    if (!text_) {
        failed_ = true;
        throw std::bad_alloc();  // MemoryError is already set and stands
    }
    reserved_ = size;
    return static_cast<unsigned char*>(PyUnicode_DATA(text_.get()));
}

void TextSink::commit(std::size_t size) {
    compat::AttachedAgain attached;  // an engine that runs detached makes its result here
    if (size > reserved_) {
        throw std::logic_error("result larger than the room reserved for it");
    }
    const auto* data = static_cast<const char*>(PyUnicode_DATA(text_.get()));
    const bool ascii =
        std::all_of(data, data + size, [](char c) { return static_cast<unsigned char>(c) < 128; });
    if (size == reserved_ && ascii) {
        return;
    }
    PyRef decoded = PyRef::steal(
        PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "strict"));
    if (!decoded) {
        failed_ = true;
        throw std::bad_alloc();  // the decoding's exception is set and stands
    }
    text_ = std::move(decoded);
}

PyObject* string_to_bytes(std::string_view bytes) {
    PyObject* result =
        PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (result == nullptr) {
        add_traceback_entry(kStringToBytesEntry.text, kStringToBytes.file,
                            kStringToBytes.line);
    }
    return result;
}

void engine_error_to_python() {
    if (PyErr_Occurred()) {
        return;
    }
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();  // the interpreter's own MemoryError, with no text
    } catch (const std::bad_cast& error) {
        PyErr_SetString(PyExc_TypeError, error.what());
    } catch (const std::bad_typeid& error) {
        PyErr_SetString(PyExc_TypeError, error.what());
    } catch (const std::domain_error& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
    } catch (const std::invalid_argument& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
    } catch (const std::ios_base::failure& error) {
        PyErr_SetString(PyExc_OSError, error.what());
    } catch (const std::out_of_range& error) {
        PyErr_SetString(PyExc_IndexError, error.what());
    } catch (const std::overflow_error& error) {
        PyErr_SetString(PyExc_OverflowError, error.what());
    } catch (const std::range_error& error) {
        PyErr_SetString(PyExc_ArithmeticError, error.what());
    } catch (const std::underflow_error& error) {
        PyErr_SetString(PyExc_ArithmeticError, error.what());
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    // Where the catch-all takes std::exception alone (libc++, forced_unwind.h), the caller's
    // took one, and the handlers above are all there is.
#if VESPERLINE_CATCH_ALL_TAKES_ANY_VALUE
    VESPERLINE_CATCH_ALL {
        PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
    }
#endif
}

}  // namespace vesperline
