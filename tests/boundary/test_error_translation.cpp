// How engine exceptions reach Python: each standard exception maps to its Python class with the
// engine's own text. Python code cannot throw these, so the interpreter is embedded here.
#include <gtest/gtest.h>
#include <pthread.h>

#include <ios>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <array>

#include "boundary.h"
#include "callables.h"
#include "compat.h"
#include "function.h"
#include "init_steps.h"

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

// A body that lets an engine exception slip past it, with the selector's names and positions.
PyObject* throwing_body(const vesperline::CallableRecord&, PyObject*, PyObject* const*) {
    throw std::overflow_error("slipped past the body");
}
constexpr vesperline::CallableRecord kThrowing = vesperline::function_record(
    "__to_algmtype__", vesperline::parameters("t"), throwing_body);

// The exception and the line of the innermost traceback entry that `call` left pending.
std::pair<Translated, int> failure_of(PyObject* result) {
    EXPECT_EQ(result, nullptr);
    Py_XDECREF(result);
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    int line = -1;
    for (PyObject* tb = traceback; tb != nullptr && tb != Py_None;) {
        PyObject* lineno = PyObject_GetAttrString(tb, "tb_lineno");
        line = lineno != nullptr ? static_cast<int>(PyLong_AsLong(lineno)) : -1;
        Py_XDECREF(lineno);
        PyObject* next = PyObject_GetAttrString(tb, "tb_next");
        Py_XDECREF(next);  // the chain holds it
        tb = next;
    }
    PyErr_Restore(type, value, traceback);
    return {translate([] { throw 0; }), line};
}

// However a callable's body is reached, by a call or by the Aes methods' shortcut to the
// selector, what slips past it is translated and reported at its body line, never let through
// into the interpreter.
TEST(CallableBody, AnExceptionThatSlipsPastItIsTranslatedOnEveryPath) {
    ASSERT_TRUE(vesperline::make_codes(std::array{&kThrowing}.data(), 1));
    PyObject* function = vesperline::make_function(kThrowing, vesperline::code_of(kThrowing));
    ASSERT_NE(function, nullptr);
    PyObject* argument = PyLong_FromLong(1);
    const auto called = failure_of(PyObject_CallFunctionObjArgs(function, argument, nullptr));
    const auto shortcut = failure_of(vesperline::call_with_one_argument(function, argument));
    for (const auto& [got, line] : std::array{called, shortcut}) {
        EXPECT_EQ(got.type, PyExc_OverflowError);
        EXPECT_EQ(got.message, "slipped past the body");
        EXPECT_EQ(line, kThrowing.lines.body);
    }
    EXPECT_GT(kThrowing.lines.body, kThrowing.lines.header);
    Py_DECREF(argument);
    Py_DECREF(function);
}

// CPython ends a thread that wakes after finalisation with pthread_exit, also inside Python code
// that one of our calls runs. The unwind must leave through every catch-all on the way untouched:
// one that swallowed it would read the thread's Python state, which is gone, and glibc aborts
// the process when the unwind is not rethrown.
PyObject* ending_body(const vesperline::CallableRecord&, PyObject*, PyObject* const*) {
    pthread_exit(nullptr);
}
constexpr vesperline::CallableRecord kEnding = vesperline::function_record(
    "__to_algmtype__", vesperline::parameters("t"), ending_body);

// Runs `call` on a thread of its own, which has no Python thread state, as one being ended has
// none; true when the thread ended inside the call rather than returning from it.
template <typename Call>
bool ended_inside(Call call) {
    struct Run {
        Call call;
        bool returned;
    } run{call, false};
    pthread_t thread;
    const auto start = [](void* data) -> void* {
        Run* run = static_cast<Run*>(data);
        run->call();
        run->returned = true;
        return nullptr;
    };
    if (pthread_create(&thread, nullptr, start, &run) != 0 || pthread_join(thread, nullptr) != 0) {
        ADD_FAILURE() << "no thread";
        return false;
    }
    return !run.returned;
}

TEST(ForcedUnwind, AThreadEndedInsideACallLeavesThroughEveryCatchAll) {
    ASSERT_TRUE(vesperline::make_codes(std::array{&kEnding}.data(), 1));
    PyObject* function = vesperline::make_function(kEnding, vesperline::code_of(kEnding));
    ASSERT_NE(function, nullptr);
    EXPECT_TRUE(ended_inside([] { vesperline::call_engine([] { pthread_exit(nullptr); }); }));
    EXPECT_TRUE(ended_inside(
        [] { vesperline::translate_exceptions(0, []() -> int { pthread_exit(nullptr); }); }));
    // The selector's shortcut into a body, through run_body's catch-all.
    EXPECT_TRUE(ended_inside([function] { vesperline::call_with_one_argument(function, Py_None); }));
    Py_DECREF(function);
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
