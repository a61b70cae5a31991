// Every public function and method, listed once: its group and its record. The records are
// defined beside their bodies; their declarations, the groups and the order in which the module
// makes their code objects and binds them all come from the one list below.
#pragma once

#include <array>
#include <cstddef>

#include "callable_record.h"

namespace vesperline {

// Where the callables of a group are bound, in the order the module binds the groups.
enum class CallableGroup : unsigned char {
    RsaRefusals,  // Rsa's pickling refusals, its __reduce__ then its __setstate__
    AesRefusals,  // the same for Aes
    RsaMethods,   // in Rsa's dict
    Selector,     // in the module namespace, after the class AesType
    AesMethods,   // in Aes's dict
    HashMethods,  // in the namespace of the class hash
    count,
};

// Group after group, in bind order; within a group, in the order its members are bound.
#define VESPERLINE_CALLABLES(X)  \
    X(RsaRefusals, kRsaReduce)   \
    X(RsaRefusals, kRsaSetstate) \
    X(AesRefusals, kAesReduce)   \
    X(AesRefusals, kAesSetstate) \
    X(RsaMethods, kRsaGenkey)    \
    X(RsaMethods, kRsaPubDecrypt) \
    X(RsaMethods, kRsaPriDecrypt) \
    X(RsaMethods, kRsaPubEncrypt) \
    X(RsaMethods, kRsaPriEncrypt) \
    X(Selector, kToAlgmtype)     \
    X(AesMethods, kAesEncrypt)   \
    X(AesMethods, kAesDecrypt)   \
    X(HashMethods, kHashMd5)     \
    X(HashMethods, kHashSha256)  \
    X(HashMethods, kHashMd5withfile) \
    X(HashMethods, kHashSha256withfile)

#define VESPERLINE_DECLARE_CALLABLE(group, record) extern const CallableRecord record;
VESPERLINE_CALLABLES(VESPERLINE_DECLARE_CALLABLE)
#undef VESPERLINE_DECLARE_CALLABLE

namespace callables_detail {

struct Listed {
    CallableGroup group;
    const CallableRecord* record;
};

inline constexpr Listed kList[] = {
#define VESPERLINE_LIST_CALLABLE(group, record) {CallableGroup::group, &record},
    VESPERLINE_CALLABLES(VESPERLINE_LIST_CALLABLE)
#undef VESPERLINE_LIST_CALLABLE
};

constexpr std::size_t kCount = sizeof(kList) / sizeof(kList[0]);

constexpr bool grouped_in_bind_order() {
    for (std::size_t i = 1; i < kCount; ++i) {
        if (kList[i].group < kList[i - 1].group) {
            return false;
        }
    }
    return true;
}

constexpr std::size_t first_of(CallableGroup group) {
    std::size_t i = 0;
    while (i < kCount && kList[i].group < group) {
        ++i;
    }
    return i;
}

constexpr bool every_group_has_members() {
    for (unsigned char g = 0; g < static_cast<unsigned char>(CallableGroup::count); ++g) {
        const std::size_t first = first_of(static_cast<CallableGroup>(g));
        if (first == kCount || kList[first].group != static_cast<CallableGroup>(g)) {
            return false;
        }
    }
    return true;
}

static_assert(grouped_in_bind_order(), "the list goes group after group, in bind order");
static_assert(every_group_has_members(), "a group with no callables is a forgotten row");

}  // namespace callables_detail

// All of them, in list order.
inline constexpr std::array<const CallableRecord*, callables_detail::kCount> kPublicCallables =
    [] {
        std::array<const CallableRecord*, callables_detail::kCount> all{};
        for (std::size_t i = 0; i < callables_detail::kCount; ++i) {
            all[i] = callables_detail::kList[i].record;
        }
        return all;
    }();

// The records of one group, in order.
struct CallableGroupRecords {
    const CallableRecord* const* records;
    std::size_t count;

    const CallableRecord* const* begin() const { return records; }
    const CallableRecord* const* end() const { return records + count; }
};

constexpr CallableGroupRecords callable_group(CallableGroup group) {
    const std::size_t first = callables_detail::first_of(group);
    const std::size_t next =
        callables_detail::first_of(static_cast<CallableGroup>(static_cast<unsigned char>(group) + 1));
    return {kPublicCallables.data() + first, next - first};
}

}  // namespace vesperline
