// How engine exceptions reach Python: each standard exception maps to its Python class with the
// engine's own text. Python code cannot throw these, so the interpreter is embedded here.
#include <gtest/gtest.h>

#include <ios>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "boundary.h"
#include "compat.h"

extern "C" PyObject* PyInit_Vesperline();

namespace {

class EmbeddedInterpreter : public testing::Environment {
public:
    void SetUp() override {
        PyImport_AppendInittab("Vesperline", PyInit_Vesperline);
        Py_InitializeEx(0);
        ASSERT_NE(PyImport_ImportModule("Vesperline"), nullptr);
    }
    void TearDown() override { Py_FinalizeEx(); }
};

struct Translated {
    PyObject* type;
    std::string message;
};

template <typename Throw>
Translated translate(Throw&& throw_it) {
    try {
        throw_it();
    } catch (...) {
        vesperline::engine_error_to_python();
    }
    Translated result{nullptr, ""};
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* value = PyErr_GetRaisedException();
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
#endif
    if (value != nullptr) {
        result.type = reinterpret_cast<PyObject*>(Py_TYPE(value));
        PyObject* text = PyObject_Str(value);
        result.message = text != nullptr ? PyUnicode_AsUTF8(text) : "";
        Py_XDECREF(text);
        Py_DECREF(value);
    }
    return result;
}

#define EXPECT_TRANSLATES(expression, python_type, text)           \
    do {                                                           \
        const Translated got = translate([] { throw expression; }); \
        EXPECT_EQ(got.type, python_type) << #expression;           \
        EXPECT_EQ(got.message, text) << #expression;               \
    } while (0)

TEST(EngineErrorToPython, EachStandardExceptionHasItsPythonClassAndKeepsItsText) {
    EXPECT_TRANSLATES(std::runtime_error("decryption failed"), PyExc_RuntimeError,
                      "decryption failed");
    EXPECT_TRANSLATES(std::length_error("too long"), PyExc_RuntimeError, "too long");
    EXPECT_TRANSLATES(std::logic_error("logic"), PyExc_RuntimeError, "logic");
    EXPECT_TRANSLATES(std::domain_error("domain"), PyExc_ValueError, "domain");
    EXPECT_TRANSLATES(std::invalid_argument("argument"), PyExc_ValueError, "argument");
    EXPECT_TRANSLATES(std::out_of_range("range"), PyExc_IndexError, "range");
    EXPECT_TRANSLATES(std::overflow_error("over"), PyExc_OverflowError, "over");
    EXPECT_TRANSLATES(std::range_error("arith"), PyExc_ArithmeticError, "arith");
    EXPECT_TRANSLATES(std::underflow_error("under"), PyExc_ArithmeticError, "under");
    EXPECT_TRANSLATES(std::ios_base::failure("stream"), PyExc_OSError,
                      std::ios_base::failure("stream").what());
    // The interpreter's own MemoryError, as PyErr_NoMemory raises it everywhere else.
    EXPECT_TRANSLATES(std::bad_alloc(), PyExc_MemoryError, "");
    EXPECT_TRANSLATES(std::bad_cast(), PyExc_TypeError, std::bad_cast().what());
    EXPECT_TRANSLATES(std::bad_typeid(), PyExc_TypeError, std::bad_typeid().what());
    EXPECT_TRANSLATES(std::exception(), PyExc_RuntimeError, std::exception().what());
}

TEST(EngineErrorToPython, AnythingElseIsAnUnknownException) {
    EXPECT_TRANSLATES(42, PyExc_RuntimeError, "Unknown exception");
    EXPECT_TRANSLATES(std::string("not an exception"), PyExc_RuntimeError, "Unknown exception");
}

TEST(EngineErrorToPython, APendingPythonExceptionStands) {
    const Translated got = translate([] {
        PyErr_SetString(PyExc_KeyError, "already set");
        throw std::runtime_error("dropped");
    });
    EXPECT_EQ(got.type, PyExc_KeyError);
    EXPECT_EQ(got.message, "'already set'");
}

// The interpreter never runs the exec step on a second module object itself (the create step
// hands back the first one), so the guard is driven directly.
TEST(ModuleInitialisation, ExecutingAnotherModuleObjectIsRefusedAndTheFirstStays) {
    PyObject* definition = PyInit_Vesperline();
    ASSERT_NE(definition, nullptr);
    PyObject* other = PyModule_New("Vesperline");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(PyModule_ExecDef(other, reinterpret_cast<PyModuleDef*>(definition)), -1);
    const Translated got = translate([] { throw 0; });  // reads the pending error, if any
    EXPECT_EQ(got.type, PyExc_RuntimeError);
    EXPECT_EQ(got.message,
              "Module 'Vesperline' has already been imported. Re-initialisation is not "
              "supported.");
    Py_DECREF(other);

    PyObject* first = PyImport_ImportModule("Vesperline");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(PyObject_HasAttrString(first, "Aes"), 1);
    Py_DECREF(first);
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new EmbeddedInterpreter);
    return RUN_ALL_TESTS();
}
