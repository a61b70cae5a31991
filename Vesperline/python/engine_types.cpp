#include "engine_types.h"

#include "aesimpl.h"
#include "callables.h"
#include "function.h"
#include "rsaimpl.h"
#include "source_layout.h"
#include "state.h"

namespace vesperline {

namespace {

constexpr const char* kRefusalMessage = "no default __reduce__ due to non-trivial __cinit__";

template <typename Engine>
struct EngineTraits;

// A failed construction reports the type's __cinit__ position, under that position's name.
template <>
struct EngineTraits<AesImpl> {
    static constexpr JoinedName type_name = module_member("Aes");
    static constexpr const SourcePosition& construction = position("Aes.__cinit__");
    static constexpr JoinedName construction_entry = module_member(construction.name);
};

template <>
struct EngineTraits<RsaImpl> {
    static constexpr JoinedName type_name = module_member("Rsa");
    static constexpr const SourcePosition& construction = position("Rsa.__cinit__");
    static constexpr JoinedName construction_entry = module_member(construction.name);
};

// Arguments are accepted and ignored; the inherited object.__init__ lets them pass because the
// type has a constructor of its own.
template <typename Engine>
PyObject* engine_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* object;
    if (type->tp_flags & Py_TPFLAGS_IS_ABSTRACT) {
        // object.__new__ raises the usual error for a subclass with abstract methods left.
        PyRef no_arguments = PyRef::steal(PyTuple_New(0));
        if (!no_arguments) {
            return nullptr;
        }
        object = PyBaseObject_Type.tp_new(type, no_arguments.get(), nullptr);
    } else {
        object = type->tp_alloc(type, 0);
    }
    if (object == nullptr) {
        return nullptr;
    }
    auto* instance = reinterpret_cast<EngineObject<Engine>*>(object);
    if (!call_engine([&] { instance->thisptr = new Engine(); })) {
        add_traceback_entry(EngineTraits<Engine>::construction_entry.text,
                            EngineTraits<Engine>::construction.file,
                            EngineTraits<Engine>::construction.line);
        Py_DECREF(object);
        return nullptr;
    }
    return object;
}

template <typename Engine>
void engine_dealloc(PyObject* object) {
    compat::SavedException pending;
    {
        // Held alive while the engine goes, so nothing there can start a second deallocation.
        compat::DeallocHold hold(object);
        auto* instance = reinterpret_cast<EngineObject<Engine>*>(object);
        delete instance->thisptr;
        instance->thisptr = nullptr;
    }
    pending.restore();
    Py_TYPE(object)->tp_free(object);
}

// Calling the type itself (not a subclass, whose __init__ must run) needs no argument tuple:
// the arguments are ignored and the inherited object.__init__ would do nothing.
template <typename Engine>
PyObject* engine_vectorcall(PyObject* type, PyObject* const*, std::size_t, PyObject*) {
    return engine_new<Engine>(reinterpret_cast<PyTypeObject*>(type), nullptr, nullptr);
}

template <typename Engine>
PyTypeObject make_engine_type() {
    PyTypeObject type = compat::blank_type();
    type.tp_name = EngineTraits<Engine>::type_name.text;
    type.tp_basicsize = sizeof(EngineObject<Engine>);
    type.tp_dealloc = engine_dealloc<Engine>;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    type.tp_new = engine_new<Engine>;
    compat::set_type_vectorcall(type, engine_vectorcall<Engine>);
    return type;
}

PyObject* refuse(const CallableRecord& record, PyObject*, PyObject* const*) {
    PyErr_SetString(g_state.type_error, kRefusalMessage);
    return fail(record);
}

// 1 when `type` has `name` as an attribute equal to `object`'s, 0 when not, -1 on error.
int same_as_object(PyTypeObject* type, const char* name) {
    PyRef own = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), name));
    PyRef base = PyRef::steal(
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyBaseObject_Type), name));
    if (!own || !base) {
        return -1;
    }
    return own.get() == base.get() ? 1 : 0;
}

}  // namespace

PyTypeObject g_aes_type = make_engine_type<AesImpl>();
PyTypeObject g_rsa_type = make_engine_type<RsaImpl>();

// The refusals of both types report the one place named by their bare name.
constexpr CallableRecord refusal_record(PyTypeObject* owner, const char* qualified_name,
                                        ParameterList parameter_list) {
    return callable_record(CallableKind::Method, owner, qualified_name,
                           record_detail::after_last_dot(qualified_name), parameter_list, refuse);
}

constexpr CallableRecord kAesReduce = refusal_record(&g_aes_type, "Aes.__reduce__", parameters());
constexpr CallableRecord kAesSetstate =
    refusal_record(&g_aes_type, "Aes.__setstate__", parameters("state"));
constexpr CallableRecord kRsaReduce = refusal_record(&g_rsa_type, "Rsa.__reduce__", parameters());
constexpr CallableRecord kRsaSetstate =
    refusal_record(&g_rsa_type, "Rsa.__setstate__", parameters("state"));

bool install_pickling_refusal(PyTypeObject* type, PyObject* reduce_refusal,
                              PyObject* setstate_refusal) {
    PyObject* type_object = reinterpret_cast<PyObject*>(type);
    // A type that pickles its own way (its own __getstate__ or __reduce_ex__, or a __reduce__
    // that is neither object's nor the refusal) is left alone.
    int same = same_as_object(type, "__reduce_ex__");
    if (same <= 0) {
        return same == 0;
    }
    PyRef getstate = PyRef::steal(PyObject_GetAttrString(type_object, "__getstate__"));
    if (getstate) {
        PyRef base_getstate = PyRef::steal(PyObject_GetAttrString(
            reinterpret_cast<PyObject*>(&PyBaseObject_Type), "__getstate__"));
        PyErr_Clear();
        if (getstate.get() != base_getstate.get()) {
            return true;
        }
    } else {
        PyErr_Clear();  // before 3.11 object has no __getstate__
    }
    PyRef reduce = PyRef::steal(PyObject_GetAttrString(type_object, "__reduce__"));
    PyRef base_reduce = PyRef::steal(
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyBaseObject_Type), "__reduce__"));
    if (!reduce || !base_reduce) {
        return false;
    }
    const bool reduce_is_ours = Py_TYPE(reduce.get()) == &g_function_type;
    if (reduce.get() != base_reduce.get() && !reduce_is_ours) {
        return true;
    }
    PyObject* dict = type->tp_dict;
    if (PyDict_SetItemString(dict, "__reduce__", reduce_refusal) < 0) {
        return false;
    }
    PyRef setstate = PyRef::steal(PyObject_GetAttrString(type_object, "__setstate__"));
    PyErr_Clear();
    if (!setstate || Py_TYPE(setstate.get()) == &g_function_type) {
        if (PyDict_SetItemString(dict, "__setstate__", setstate_refusal) < 0) {
            return false;
        }
    }
    PyType_Modified(type);
    return true;
}

}  // namespace vesperline
