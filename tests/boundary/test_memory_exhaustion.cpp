// Initialisation when C++ allocations fail: each failure is a MemoryError from the import, never
// an exception unwinding into the interpreter, and a later import still builds the whole module.
// Python code cannot make operator new fail, so the interpreter is embedded here and operator
// new is replaced for this program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "compat.h"

extern "C" PyObject* PyInit_Vesperline();

namespace {

// While armed, allocations are counted and the one numbered `fail_at` throws.
struct AllocationFailure {
    bool armed = false;
    long count = 0;
    long fail_at = -1;
    bool happened = false;
};

AllocationFailure g_failure;

void* allocate(std::size_t size) {
    if (g_failure.armed && g_failure.count++ == g_failure.fail_at) {
        g_failure.happened = true;
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

class EmbeddedInterpreter : public testing::Environment {
public:
    void SetUp() override {
        PyImport_AppendInittab("Vesperline", PyInit_Vesperline);
        Py_InitializeEx(0);
    }
    void TearDown() override { Py_FinalizeEx(); }
};

// The import with the allocation numbered `fail_at` failing; true when that allocation came.
bool import_failing_at(long fail_at, PyObject*& module) {
    g_failure = AllocationFailure{true, 0, fail_at, false};
    module = PyImport_ImportModule("Vesperline");
    g_failure.armed = false;
    return g_failure.happened;
}

// Runs `code` in `globals` with the allocation numbered `fail_at` failing; true when that
// allocation came. `raised` is null when the code ran through, else the exception's type, and
// `text` its str().
bool run_failing_at(const char* code, PyObject* globals, long fail_at, PyObject*& raised,
                    std::string& text) {
    g_failure = AllocationFailure{true, 0, fail_at, false};
    PyObject* result = PyRun_String(code, Py_file_input, globals, globals);
    g_failure.armed = false;
    raised = nullptr;
    text.clear();
    if (result == nullptr) {
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        raised = type;  // the exception types live as long as the interpreter
        if (PyObject* str = value != nullptr ? PyObject_Str(value) : nullptr) {
            text = PyUnicode_AsUTF8(str);
            Py_DECREF(str);
        }
        PyErr_Clear();
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
    }
    Py_XDECREF(result);
    return g_failure.happened;
}

TEST(MemoryExhaustion, EachFailedAllocationInInitialisationIsAMemoryErrorAndARetryWorks) {
    long failed_imports = 0;
    PyObject* module = nullptr;
    for (long fail_at = 0; import_failing_at(fail_at, module); ++fail_at) {
        ASSERT_LT(fail_at, 100000) << "the import never got through";
        ASSERT_EQ(module, nullptr) << "allocation " << fail_at << " failed unnoticed";
        ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_MemoryError)) << "allocation " << fail_at;
        PyErr_Clear();
        ++failed_imports;
    }
    EXPECT_GT(failed_imports, 0) << "initialisation made no C++ allocation to fail";
    ASSERT_NE(module, nullptr);
    Py_DECREF(module);

    // Everything the failed attempts left half made is whole after the import that got through.
    EXPECT_EQ(PyRun_SimpleString(
                  "import Vesperline\n"
                  "assert Vesperline.hash.md5('abc').hex() == "
                  "'900150983cd24fb0d6963f7d28e17f72'\n"
                  "sealed = Vesperline.Aes().encrypt('abc', Vesperline.AesType.evp_aes_128_ecb,"
                  " 'k' * 16, '')\n"
                  "assert Vesperline.Aes().decrypt(sealed, 3, 'k' * 16, '') == b'abc'\n"
                  "assert Vesperline.Rsa.pub_decrypt.__code__.co_varnames[:3] == "
                  "('self', 'data', 'pub_key')\n"),
              0);
}

// Each call either gets through or raises MemoryError, whichever allocation fails, and that
// MemoryError is the interpreter's own, with no text (as PyErr_NoMemory raises it).
TEST(MemoryExhaustion, AFailedAllocationInACallIsAMemoryError) {
    PyObject* globals = PyDict_New();
    ASSERT_NE(globals, nullptr);
    ASSERT_EQ(PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()), 0);
    PyObject* prepared = PyRun_String(
        "import os, tempfile, Vesperline\n"
        "from Vesperline import Aes, Rsa, hash\n"
        "handle, path = tempfile.mkstemp()\n"
        "os.write(handle, b'abc' * 5000)\n"
        "os.close(handle)\n"
        "key, iv = 'k' * 16, 'i' * 16\n"
        "sealed = Aes().encrypt('abc', 0, key, iv)\n"
        "pub, pri = Rsa.genkey()\n"
        "block = Rsa().pub_encrypt('abc', pub)\n",
        Py_file_input, globals, globals);
    ASSERT_NE(prepared, nullptr);
    Py_DECREF(prepared);

    for (const char* call : {
             "hash.md5withfile(path)",
             "hash.sha256('abc' * 100)",
             "Aes().encrypt('abc', 0, key, iv)",
             "Aes().decrypt(bytearray(sealed), 0, key, iv)",
             "Rsa().pub_encrypt('abc', pub)",
             "Rsa().pri_decrypt(bytearray(block), pri)",
             "Vesperline.__to_algmtype__(Vesperline.AesType.evp_aes_256_ecb)",
         }) {
        PyObject* raised = nullptr;
        std::string text;
        long fail_at = 0;
        for (; run_failing_at(call, globals, fail_at, raised, text); ++fail_at) {
            ASSERT_LT(fail_at, 100000) << call;
            EXPECT_TRUE(raised == nullptr || raised == PyExc_MemoryError)
                << call << ", allocation " << fail_at << ": "
                << reinterpret_cast<PyTypeObject*>(raised)->tp_name;
            EXPECT_EQ(text, "") << call << ", allocation " << fail_at;
        }
        EXPECT_EQ(raised, nullptr) << call;
    }
    PyRun_String("os.unlink(path)", Py_file_input, globals, globals);
    Py_DECREF(globals);
}

// A construction whose engine cannot be allocated raises MemoryError with the type's __cinit__
// entry: its name joined from the module's and the position's, at the line the design fixes.
TEST(MemoryExhaustion, AFailedConstructionReportsItsCinitEntry) {
    PyObject* globals = PyDict_New();
    ASSERT_NE(globals, nullptr);
    ASSERT_EQ(PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()), 0);
    PyObject* prepared = PyRun_String(
        "import traceback, Vesperline\n"
        "def entries_of(make):\n"
        "    try:\n"
        "        make()\n"
        "    except MemoryError as error:\n"
        "        return [(entry.name, entry.filename, entry.lineno)\n"
        "                for entry in traceback.extract_tb(error.__traceback__)\n"
        "                if entry.filename.startswith('Vesperline/')]\n",
        Py_file_input, globals, globals);
    ASSERT_NE(prepared, nullptr);
    Py_DECREF(prepared);
    const struct {
        const char* call;
        const char* expected;
    } cases[] = {
        {"entries = entries_of(Vesperline.Aes)",
         "[('Vesperline.Aes.__cinit__', 'Vesperline/Vesperline', 67)]"},
        {"entries = entries_of(Vesperline.Rsa)",
         "[('Vesperline.Rsa.__cinit__', 'Vesperline/Vesperline', 13)]"},
    };
    for (const auto& construction : cases) {
        PyObject* raised = nullptr;
        std::string text;
        ASSERT_TRUE(run_failing_at(construction.call, globals, 0, raised, text))
            << construction.call;
        ASSERT_EQ(raised, nullptr) << construction.call << ": " << text;
        PyObject* entries = PyObject_Repr(PyDict_GetItemString(globals, "entries"));
        ASSERT_NE(entries, nullptr);
        EXPECT_STREQ(PyUnicode_AsUTF8(entries), construction.expected);
        Py_DECREF(entries);
    }
    Py_DECREF(globals);
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new EmbeddedInterpreter);
    return RUN_ALL_TESTS();
}
