// The cipher selector (AesType, __to_algmtype__) and the methods of Aes.
#include "aesimpl.h"
#include "callables.h"
#include "engine_types.h"
#include "function.h"
#include "source_layout.h"
#include "state.h"

namespace vesperline {

namespace {

constexpr const SourcePosition& kAesTypeClass = position("AesType");
constexpr const char* kSource = kAesTypeClass.file;
constexpr std::array<int, kVariantCount> kVariantLines = lines_of("AesType.", kVariantNames);
constexpr std::array<int, kVariantCount> kTestLines = lines_of("__to_algmtype__/", kVariantNames);

PyObject* to_algmtype_body(const CallableRecord& record, PyObject*, PyObject* const* arguments) {
    PyObject* candidate = arguments[0];
    for (int variant = 0; variant < kVariantCount; ++variant) {
        const int test_line = kTestLines[variant];
        // AesType is looked up anew for every test, so rebinding it takes effect at once.
        static CachedModuleName aes_type(g_names.aes_type);
        PyRef selector_class = PyRef::steal(aes_type.lookup());
        if (!selector_class) {
            return fail_at(record, test_line);
        }
        PyRef value =
            PyRef::steal(PyObject_GetAttr(selector_class.get(), g_names.variants[variant]));
        if (!value) {
            return fail_at(record, test_line);
        }
        PyRef equal = PyRef::steal(PyObject_RichCompare(candidate, value.get(), Py_EQ));
        if (!equal) {
            return fail_at(record, test_line);
        }
        const int truth = PyObject_IsTrue(equal.get());
        if (truth < 0) {
            return fail_at(record, test_line);
        }
        if (truth) {
            return new_reference(g_state.small_ints[variant]);
        }
    }
    Py_RETURN_NONE;
}

// The cipher code for `type`, as the module's current __to_algmtype__ maps it.
bool select_variant(PyObject* type, std::uint32_t& code) {
    static CachedModuleName to_algmtype(g_names.to_algmtype);
    PyRef selector = PyRef::steal(to_algmtype.lookup());
    if (!selector) {
        return false;
    }
    PyRef selected = PyRef::steal(call_with_one_argument(selector.get(), type));
    if (!selected) {
        return false;
    }
    code = object_to_algmtype(selected.get());
    return !(code == UINT32_MAX && PyErr_Occurred());
}

template <bool Encrypt>
PyObject* cipher_body(const CallableRecord& record, PyObject* self, PyObject* const* arguments) {
    ByteArgument data;
    ByteArgument key;
    ByteArgument iv;
    std::uint32_t code = 0;
    const bool data_ok = Encrypt ? data.from_encoded(arguments[0])
                                 : data.from_bytes_like(arguments[0]);
    if (!data_ok || !select_variant(arguments[1], code) || !key.from_encoded(arguments[2]) ||
        !iv.from_encoded(arguments[3])) {
        return fail(record);
    }
    BytesSink result;
    AesImpl& engine = engine_of<AesImpl>(self);
    const bool done = call_engine([&] {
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

constexpr CallableRecord kToAlgmtype =
    function_record("__to_algmtype__", parameters("t"), to_algmtype_body).annotated("t", "AesType");

constexpr CallableRecord kAesEncrypt =
    method_record(&g_aes_type, "Aes.encrypt", parameters("data", "type", "key", "iv"),
                  cipher_body<true>)
        .annotated("type", "AesType");

constexpr CallableRecord kAesDecrypt =
    method_record(&g_aes_type, "Aes.decrypt", parameters("data", "type", "key", "iv"),
                  cipher_body<false>)
        .annotated("type", "AesType");

PyObject* build_aes_type_class() {
    PyRef namespace_dict = PyRef::steal(PyDict_New());
    PyRef class_name = PyRef::steal(PyUnicode_FromString("AesType"));
    if (!namespace_dict || !class_name ||
        PyDict_SetItem(namespace_dict.get(), g_names.dunder_module, g_names.module_name) < 0 ||
        PyDict_SetItem(namespace_dict.get(), g_names.dunder_qualname, class_name.get()) < 0) {
        init_step_failed(kSource, kAesTypeClass.line);
        return nullptr;
    }
    for (int variant = 0; variant < kVariantCount; ++variant) {
        if (PyDict_SetItem(namespace_dict.get(), g_names.variants[variant],
                           g_state.small_ints[variant]) < 0) {
            init_step_failed(kSource, kVariantLines[variant]);
            return nullptr;
        }
    }
    PyRef bases = PyRef::steal(PyTuple_New(0));
    PyRef made;
    if (bases) {
        made = PyRef::steal(PyObject_CallFunctionObjArgs(
            reinterpret_cast<PyObject*>(&PyType_Type), class_name.get(), bases.get(),
            namespace_dict.get(), nullptr));
    }
    if (!made) {
        init_step_failed(kSource, kAesTypeClass.line);
    }
    return made.release();
}

}  // namespace vesperline
