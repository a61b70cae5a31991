/*
 * Turns a Python value into a cipher code in two stages. The Python-visible function compares the
 * value with AesType's attributes in variant order and returns the index of the first match as an
 * int; select_variant calls whatever the module currently binds under that function's name and
 * converts the result to 32 bits. Both names are looked up at call time, so rebinding either one
 * in the module takes effect. create_selector_values has to run before the class is built or a
 * value is selected, because it fills the names and ints that the rest shares through g_selector.
 */
#include "selector.h"

#include <array>
#include <string_view>

#include "aesimpl.h"
#include "callables.h"
#include "function.h"
#include "init_steps.h"
#include "state.h"

namespace vesperline {

namespace {

constexpr const SourcePosition& kAesTypeClass = position("AesType");

// The line of the position `prefix` followed by each variant's name, in code order: the AesType
// attributes, then the selector's tests. A variant without its rows does not build.
constexpr std::array<int, kAesVariantCount> variant_lines(std::string_view prefix) {
    std::array<int, kAesVariantCount> lines{};
    for (std::size_t variant = 0; variant < kAesVariantCount; ++variant) {
        lines[variant] = position(prefix, kAesVariants[variant].name).line;
    }
    return lines;
}
constexpr std::array<int, kAesVariantCount> kVariantLines = variant_lines("AesType.");
constexpr std::array<int, kAesVariantCount> kTestLines = variant_lines("__to_algmtype__/");

// Interned once, so the attribute and namespace lookups can match by identity.
struct SelectorValues {
    PyObject* aes_type = nullptr;     // "AesType"
    PyObject* to_algmtype = nullptr;  // "__to_algmtype__"
    PyObject* variant_names[kAesVariantCount] = {};
    PyObject* codes[kAesVariantCount] = {};  // the ints 0 to 5
};

SelectorValues g_selector;

// The slots are still null when these are constructed; create_selector_values fills them before
// the first lookup.
CachedModuleName g_aes_type(g_selector.aes_type);
CachedModuleName g_to_algmtype(g_selector.to_algmtype);

// With AesType as add_variants builds it, 2 fails the tests for 0 and 1 and returns codes[2], and
// True returns codes[1] because it equals 1. A value that matches nothing gives None rather than
// an exception.
PyObject* to_algmtype_body(const CallableRecord& record, PyObject*, PyObject* const* arguments) {
    PyObject* candidate = arguments[0];
    // One binding of AesType serves the whole call, however the tests' comparisons rebind it.
    PyRef selector_class = PyRef::steal(g_aes_type.lookup());
    if (!selector_class) {
        return fail_at(record, kTestLines[0]);
    }
    for (std::size_t variant = 0; variant < kAesVariantCount; ++variant) {
        const int test_line = kTestLines[variant];
        // Read afresh for each test, so a reassigned attribute changes what matches; the code
        // returned is still the variant's index.
        PyRef value = PyRef::steal(
            PyObject_GetAttr(selector_class.get(), g_selector.variant_names[variant]));
        if (!value) {
            return fail_at(record, test_line);
        }
        PyRef equal = PyRef::steal(PyObject_RichCompare(candidate, value.get(), Py_EQ));
        if (!equal) {
            return fail_at(record, test_line);
        }
        // A rich comparison may return an object other than True or False, and asking for its
        // truth can itself raise.
        const int truth = PyObject_IsTrue(equal.get());
        if (truth < 0) {
            return fail_at(record, test_line);
        }
        if (truth) {
            return new_reference(g_selector.codes[variant]);
        }
    }
    Py_RETURN_NONE;
}

// The cipher code of an int as C converts it to the engine's unsigned enumeration: 0 to 2**32-1
// as they are, negatives above -2**30 wrapped modulo 2**32, anything else an OverflowError.
// (uint32_t)-1 with an exception set on failure.
std::uint32_t checked_algmtype(PyObject* integer) {
    constexpr long kTwoTo32 = 4294967296L;
    constexpr long kTwoTo30 = 1073741824L;
    const long value = PyLong_AsLong(integer);
    // -1 is also a legitimate input, so only the pending exception tells a failed conversion
    // apart.
    if (value == -1 && PyErr_Occurred()) {
        return UINT32_MAX;
    }
    if (value >= 0 && value < kTwoTo32) {
        return static_cast<std::uint32_t>(value);
    }
    // For example, -5 becomes 4294967291 and -1 becomes 4294967295, which equals the failure
    // value; callers therefore have to check for an exception too. The lower bound is exclusive:
    // -1073741824 itself goes on to the error.
    if (value < 0 && value > -kTwoTo30) {
        return static_cast<std::uint32_t>(value + kTwoTo32);
    }
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to enum AlgmType");
    return UINT32_MAX;
}

// The cipher code of an int-like object (its __int__); the same failure convention.
std::uint32_t object_to_algmtype(PyObject* object) {
    // Subclasses of int, bool among them, are used by their stored value, without calling an
    // overridden __int__.
    if (PyLong_Check(object)) {
        return checked_algmtype(object);
    }
    // Only the __int__ slot counts: a float 2.7 is accepted and becomes 2, while a str, or the
    // None of an unmatched value, is a TypeError.
    PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
    if (number == nullptr || number->nb_int == nullptr) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return UINT32_MAX;
    }
    PyRef integer = PyRef::steal(number->nb_int(object));
    if (!integer) {
        return UINT32_MAX;
    }
    if (!PyLong_CheckExact(integer.get())) {
        if (!PyLong_Check(integer.get())) {
            PyErr_Format(PyExc_TypeError, "__%.4s__ returned non-%.4s (type %.200s)", "int",
                         "int", Py_TYPE(integer.get())->tp_name);
            return UINT32_MAX;
        }
        // The warning becomes an exception when the warning filters say so, and the conversion
        // then fails with it.
        if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                             "__int__ returned non-int (type %.200s).  The ability to return an "
                             "instance of a strict subclass of int is deprecated, and may be "
                             "removed in a future version of Python.",
                             Py_TYPE(integer.get())->tp_name) < 0) {
            return UINT32_MAX;
        }
    }
    return checked_algmtype(integer.get());
}

// Binds each variant's name to its index, the same int object that the selector returns for it.
// Runs on the namespace dict before the class exists.
bool add_variants(PyObject* namespace_dict) {
    for (std::size_t variant = 0; variant < kAesVariantCount; ++variant) {
        if (PyDict_SetItem(namespace_dict, g_selector.variant_names[variant],
                           g_selector.codes[variant]) < 0) {
            return init_step_failed(kAesTypeClass.file, kVariantLines[variant]);
        }
    }
    return true;
}

}  // namespace

constexpr CallableRecord kToAlgmtype =
    function_record("__to_algmtype__", parameters("t"), to_algmtype_body).annotated("t", "AesType");

// Slots that are already filled are kept, so a repeated call after a failure makes only what is
// still missing.
bool create_selector_values() {
    bool ok = intern_name(g_selector.aes_type, "AesType") &&
              intern_name(g_selector.to_algmtype, "__to_algmtype__");
    for (std::size_t variant = 0; ok && variant < kAesVariantCount; ++variant) {
        ok = intern_name(g_selector.variant_names[variant], kAesVariants[variant].name);
    }
    for (std::size_t variant = 0; ok && variant < kAesVariantCount; ++variant) {
        if (g_selector.codes[variant] == nullptr) {
            g_selector.codes[variant] = PyLong_FromLong(static_cast<long>(variant));
        }
        ok = g_selector.codes[variant] != nullptr;
    }
    return ok;
}

bool add_aes_type_class() { return add_class(g_selector.aes_type, kAesTypeClass, add_variants); }

bool select_variant(PyObject* type, std::uint32_t& code) {
    PyRef selector = PyRef::steal(g_to_algmtype.lookup());
    if (!selector) {
        return false;
    }
    PyRef selected = PyRef::steal(call_with_one_argument(selector.get(), type));
    if (!selected) {
        return false;
    }
    // On a failed conversion `code` is overwritten with UINT32_MAX; the earlier failures leave it
    // untouched.
    code = object_to_algmtype(selected.get());
    // UINT32_MAX alone is no failure, since a selector returning -1 converts to it without an
    // exception.
    return !(code == UINT32_MAX && PyErr_Occurred());
}

}  // namespace vesperline
