// Whether libcrypto's own calls reach a function that a test program defines in the place of the
// library's: not when the library binds its own symbols (linked with -Bsymbolic, which writes
// DT_SYMBOLIC into its dynamic section, as Debian unstable's OpenSSL 3.6 is). Its internal calls
// then never leave it, and a test watching them would see none. Read from the library mapped in
// this process, not guessed from its version.
#pragma once

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <stdexcept>
#include <string>

namespace interposition {

struct Binding {
    std::string library;  // the file the real function comes from
    bool symbolic;        // it binds its own symbols: its calls to itself stay inside
};

// The library whose definition of `symbol` this program's own hides, and how it binds. Throws
// when there is none, so that a test asking cannot pass on a library it did not look at.
inline Binding binding_of(const char* symbol) {
    void* const real = dlsym(RTLD_NEXT, symbol);
    Dl_info info{};
    link_map* map = nullptr;
    if (real == nullptr ||
        dladdr1(real, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
        map == nullptr || map->l_ld == nullptr)
        throw std::runtime_error(std::string("no library after this program defines ") + symbol);
    Binding binding{map->l_name != nullptr ? map->l_name : "", false};
    for (const ElfW(Dyn)* entry = map->l_ld; entry->d_tag != DT_NULL; ++entry) {
        if (entry->d_tag == DT_SYMBOLIC ||
            (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_SYMBOLIC) != 0))
            binding.symbolic = true;
    }
    return binding;
}

// Empty when libcrypto's own calls to `symbol` reach this program's definition; else why not.
inline std::string why_not_reached(const char* symbol) {
    const Binding binding = binding_of(symbol);
    if (!binding.symbolic) return {};
    return binding.library + " binds its own symbols (DT_SYMBOLIC, -Bsymbolic): its calls to " +
           symbol + " never reach this program's, so there is nothing to watch";
}

}  // namespace interposition
