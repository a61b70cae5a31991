// No memory that the module frees still holds key material: not the module's own UTF-8 encoding
// of a key, an IV or a key text, nor a private-key text that the key cache evicts, drops with
// retention off, or drops in a forked child, nor one that genkey makes. This program replaces
// operator new and wraps the interpreter's allocators, and looks into every block freed while a
// call runs for the secrets that call was given.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

#include "compat.h"
#include "keptstate.h"

extern "C" PyObject* PyInit_Vesperline();

namespace {

// The secrets looked for, and how many freed blocks held one. Set only between calls.
std::array<std::string, 8> g_secrets;
std::size_t g_secret_count = 0;
long g_found = 0;

void look_into(const void* block, std::size_t size) {
    for (std::size_t i = 0; i < g_secret_count; ++i) {
        const std::string& secret = g_secrets[i];
        if (size >= secret.size() && memmem(block, size, secret.data(), secret.size()) != nullptr) {
            ++g_found;
        }
    }
}

// operator new keeps the size in front of the block, so that a delete can look at all of it.
constexpr std::size_t kHeader = 16;

void* allocate(std::size_t size) {
    auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    std::memcpy(block, &size, sizeof size);
    return block + kHeader;
}

void release(void* memory) noexcept {
    if (memory == nullptr) {
        return;
    }
    auto* block = static_cast<unsigned char*>(memory) - kHeader;
    std::size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    look_into(memory, size);
    std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* memory) noexcept { release(memory); }
void operator delete[](void* memory) noexcept { release(memory); }
void operator delete(void* memory, std::size_t) noexcept { release(memory); }
void operator delete[](void* memory, std::size_t) noexcept { release(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { release(memory); }

namespace {

// The interpreter's allocators, wrapped once it runs: blocks made through the wrapper are known
// with their sizes, the others are passed through untouched.
struct Wrapped {
    PyMemAllocatorEx inner;
    std::unordered_map<void*, std::size_t>* sizes;
};

Wrapped g_wrapped[2];

void* wrapped_malloc(void* context, std::size_t size) {
    auto* wrapped = static_cast<Wrapped*>(context);
    void* block = wrapped->inner.malloc(wrapped->inner.ctx, size);
    if (block != nullptr) {
        (*wrapped->sizes)[block] = size;
    }
    return block;
}

void* wrapped_calloc(void* context, std::size_t count, std::size_t size) {
    auto* wrapped = static_cast<Wrapped*>(context);
    void* block = wrapped->inner.calloc(wrapped->inner.ctx, count, size);
    if (block != nullptr) {
        (*wrapped->sizes)[block] = count * size;
    }
    return block;
}

void* wrapped_realloc(void* context, void* old, std::size_t size) {
    auto* wrapped = static_cast<Wrapped*>(context);
    void* block = wrapped->inner.realloc(wrapped->inner.ctx, old, size);
    if (block != nullptr) {
        wrapped->sizes->erase(old);
        (*wrapped->sizes)[block] = size;
    }
    return block;
}

void wrapped_free(void* context, void* block) {
    auto* wrapped = static_cast<Wrapped*>(context);
    const auto known = wrapped->sizes->find(block);
    if (known != wrapped->sizes->end()) {
        look_into(block, known->second);
        wrapped->sizes->erase(known);
    }
    wrapped->inner.free(wrapped->inner.ctx, block);
}

void wrap_allocator(PyMemAllocatorDomain domain, Wrapped& wrapped) {
    PyMem_GetAllocator(domain, &wrapped.inner);
    wrapped.sizes = new std::unordered_map<void*, std::size_t>;
    wrapped.sizes->reserve(1 << 16);
    PyMemAllocatorEx outer{&wrapped, wrapped_malloc, wrapped_calloc, wrapped_realloc,
                           wrapped_free};
    PyMem_SetAllocator(domain, &outer);
}

class EmbeddedInterpreter : public testing::Environment {
public:
    void SetUp() override {
        PyImport_AppendInittab("Vesperline", PyInit_Vesperline);
        Py_InitializeEx(0);
        wrap_allocator(PYMEM_DOMAIN_MEM, g_wrapped[0]);
        wrap_allocator(PYMEM_DOMAIN_OBJ, g_wrapped[1]);
    }
};

PyObject* g_globals = nullptr;

void run(const char* code) {
    PyObject* result = PyRun_String(code, Py_file_input, g_globals, g_globals);
    if (result == nullptr) {
        PyErr_Print();
    }
    ASSERT_NE(result, nullptr) << code;
    Py_DECREF(result);
}

std::string text_of(const char* name) {
    PyObject* value = PyDict_GetItemString(g_globals, name);
    EXPECT_NE(value, nullptr) << name;
    if (value == nullptr) {
        return "";
    }
    Py_ssize_t size = 0;
    const char* data = PyBytes_Check(value) ? PyBytes_AS_STRING(value)
                                            : PyUnicode_AsUTF8AndSize(value, &size);
    if (PyBytes_Check(value)) {
        size = PyBytes_GET_SIZE(value);
    }
    return std::string(data, static_cast<std::size_t>(size));
}

// The freed blocks that held one of `secrets` while `code` ran.
long found_while_running(std::initializer_list<std::string> secrets, const char* code) {
    g_found = 0;
    g_secret_count = 0;
    std::size_t count = 0;
    for (const std::string& secret : secrets) {
        g_secrets[count++] = secret;  // frees what it held: looked into for nothing yet
    }
    g_secret_count = count;
    run(code);
    g_secret_count = 0;
    return g_found;
}

// A piece of the body of a PEM key text, found nowhere but in a copy of that text.
std::string body_of(const std::string& pem) {
    return pem.substr(pem.find('\n') + 40, 48);
}

class FreedKeyMaterial : public testing::Test {
protected:
    static void SetUpTestSuite() {
        g_globals = PyDict_New();
        ASSERT_EQ(PyDict_SetItemString(g_globals, "__builtins__", PyEval_GetBuiltins()), 0);
        // The keys are made of code points, so that no text of this program holds their UTF-8;
        // their str objects hold them in two bytes a character, never as UTF-8.
        run("from Vesperline import Aes, Rsa\n"
            "def text_of(points): return ''.join(map(chr, points))\n"
            "key = text_of([0x43a, 0x43b, 0x44e, 0x447]) + 'for sixteen.'\n"
            "iv = text_of([0x432, 0x435, 0x43a, 0x442]) + 'or sixteen..'\n"
            "key_utf8 = key.encode(); iv_utf8 = iv.encode()\n"
            "sealed = Aes().encrypt('attack at dawn', 0, key, iv)\n"
            "pairs = [Rsa.genkey() for _ in range(6)]\n"
            "pub, pri = pairs[0]\n"
            // A line before the block makes the module encode the text itself.
            "marked_pub = text_of([0x43a]) + '\\n' + pub\n"
            "marked_pri = text_of([0x43a]) + '\\n' + pri\n"
            "block = Rsa().pub_encrypt('secret', pub)\n"
            "signed = Rsa().pri_encrypt('secret', pri)\n");
    }
};

struct Argument {
    const char* label;
    const char* secret;  // the name of the value whose bytes are looked for
    const char* call;
};

const Argument kArguments[] = {
    {"Aes.encrypt key", "key_utf8", "Aes().encrypt('attack at dawn', 0, key, 'i' * 16)"},
    {"Aes.encrypt iv", "iv_utf8", "Aes().encrypt('attack at dawn', 0, 'k' * 16, iv)"},
    {"Aes.decrypt key", "key_utf8", "Aes().decrypt(sealed, 0, key, iv)"},
    {"Aes.decrypt iv", "iv_utf8", "Aes().decrypt(sealed, 0, key, iv)"},
    {"Rsa.pub_encrypt pub_key", "pub", "Rsa().pub_encrypt('secret', marked_pub)"},
    {"Rsa.pub_decrypt pub_key", "pub", "Rsa().pub_decrypt(signed, marked_pub)"},
    {"Rsa.pri_encrypt pri_key", "pri", "Rsa().pri_encrypt('secret', marked_pri)"},
    {"Rsa.pri_decrypt pri_key", "pri", "Rsa().pri_decrypt(block, marked_pri)"},
};

TEST_F(FreedKeyMaterial, TheModulesOwnEncodingOfEachKeyArgumentIsWipedBeforeItIsFreed) {
    for (const Argument& argument : kArguments) {
        SCOPED_TRACE(argument.label);
        const std::string name = argument.secret;
        const std::string secret =
            name == "pub" || name == "pri" ? body_of(text_of(argument.secret))
                                           : text_of(argument.secret);
        for (int round = 0; round < 2; ++round) {  // the first and a later, cached call
            EXPECT_EQ(found_while_running({secret}, argument.call), 0);
        }
    }
}

// Five private keys through a cache that keeps four: the first is evicted.
TEST_F(FreedKeyMaterial, AnEvictedPrivateKeyTextIsWipedBeforeItIsFreed) {
    run("texts = [p for _, p in pairs]\n");
    const std::string first = body_of(text_of("pri"));
    EXPECT_EQ(found_while_running({first},
                                  "for p in texts: Rsa().pri_encrypt('secret', p)\n"
                                  "for p in texts: Rsa().pri_encrypt('secret', p)\n"),
              0);
}

TEST_F(FreedKeyMaterial, WithRetentionOffTheKeptTextsAreWipedWhenDropped) {
    run("Rsa().pri_encrypt('secret', pri)\n");
    const std::string secret = body_of(text_of("pri"));
    vesperline::set_key_material_retention(false);
    const long found = found_while_running({secret}, "Rsa().pri_encrypt('secret', pri)\n");
    vesperline::set_key_material_retention(true);
    EXPECT_EQ(found, 0);
}

// The private-key text is written once, straight into the str that genkey returns: no block
// freed on the way held it. Its body is new with each pair, so the header stands for it.
TEST_F(FreedKeyMaterial, KeyGenerationFreesNoBlockThatHeldThePrivateKeyText) {
    run("made = []\n");  // the texts made are kept, so that only the module's blocks go
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(found_while_running({"-----BEGIN RSA PRIVATE KEY-----"},
                                      "made.append(Rsa.genkey())\n"),
                  0);
    }
}

TEST_F(FreedKeyMaterial, AForkedChildWipesTheParentsTextsWhenItDropsThem) {
    run("Rsa().pri_encrypt('secret', pri)\n");
    g_found = 0;
    g_secrets[0] = body_of(text_of("pri"));
    g_secret_count = 1;
    const pid_t pid = fork();  // the child drops what the parent kept before fork returns
    if (pid == 0) {
        _exit(g_found == 0 ? 0 : 1);
    }
    g_secret_count = 0;
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a freed block held the parent's key text";
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new EmbeddedInterpreter);
    return RUN_ALL_TESTS();
}
