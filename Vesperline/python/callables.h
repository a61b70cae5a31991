// The records of every public function and method, each listed once in the group the module
// binds it with, the groups in the order the module binds them.
#pragma once

#include <array>

#include "callable_record.h"

namespace vesperline {

extern const CallableRecord kRsaReduce;
extern const CallableRecord kRsaSetstate;
extern const CallableRecord kAesReduce;
extern const CallableRecord kAesSetstate;
extern const CallableRecord kRsaGenkey;
extern const CallableRecord kRsaPubDecrypt;
extern const CallableRecord kRsaPriDecrypt;
extern const CallableRecord kRsaPubEncrypt;
extern const CallableRecord kRsaPriEncrypt;
extern const CallableRecord kToAlgmtype;
extern const CallableRecord kAesEncrypt;
extern const CallableRecord kAesDecrypt;
extern const CallableRecord kHashMd5;
extern const CallableRecord kHashSha256;
extern const CallableRecord kHashMd5withfile;
extern const CallableRecord kHashSha256withfile;

// The pickling refusals of each engine-owning type: its __reduce__, then its __setstate__.
inline constexpr std::array kRsaRefusals{&kRsaReduce, &kRsaSetstate};
inline constexpr std::array kAesRefusals{&kAesReduce, &kAesSetstate};
// The methods of Rsa, the module functions, the methods of Aes and those of the class hash.
inline constexpr std::array kRsaMethods{&kRsaGenkey, &kRsaPubDecrypt, &kRsaPriDecrypt,
                                        &kRsaPubEncrypt, &kRsaPriEncrypt};
inline constexpr std::array kModuleFunctions{&kToAlgmtype};
inline constexpr std::array kAesMethods{&kAesEncrypt, &kAesDecrypt};
inline constexpr std::array kHashMethods{&kHashMd5, &kHashSha256, &kHashMd5withfile,
                                         &kHashSha256withfile};

// All of them, group after group.
template <std::size_t... Sizes>
constexpr auto joined(const std::array<const CallableRecord*, Sizes>&... groups) {
    std::array<const CallableRecord*, (Sizes + ...)> all{};
    std::size_t next = 0;
    ((void)[&] {
        for (const CallableRecord* record : groups) {
            all[next++] = record;
        }
    }(), ...);
    return all;
}
inline constexpr auto kPublicCallables = joined(kRsaRefusals, kAesRefusals, kRsaMethods,
                                                kModuleFunctions, kAesMethods, kHashMethods);

}  // namespace vesperline
