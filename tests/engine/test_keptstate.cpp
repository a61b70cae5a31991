// The wipes for copies of key material, and the retention setting as the environment gives it.
#include "keptstate.h"

#include <cstddef>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

// True when the `count` bytes at `bytes` are all zero. The bytes past a string's end are part of
// its buffer, which lives as long as the string does.
bool all_zero(const char* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

struct WipeCase {
    const char* label;
    std::size_t length;      // contents written first
    std::size_t shrunk_to;   // then cut to this, leaving stale bytes past the end
};

const WipeCase kWipeCases[] = {
    {"short, in the string itself", 12, 12},
    {"heap buffer", 1700, 1700},
    {"shrunk, stale bytes past the end", 1700, 40},
    {"emptied", 300, 0},
};

TEST(Wipe, ZeroesEveryByteAStringOwnsWithoutMovingItAndLeavesItEmpty) {
    for (const WipeCase& c : kWipeCases) {
        SCOPED_TRACE(c.label);
        std::string secret(c.length, 'k');
        secret.resize(c.shrunk_to);
        const char* buffer = secret.data();
        const std::size_t capacity = secret.capacity();
        vesperline::wipe(secret);
        EXPECT_TRUE(secret.empty());
        EXPECT_EQ(secret.data(), buffer);
        EXPECT_EQ(secret.capacity(), capacity);
        EXPECT_TRUE(all_zero(buffer, capacity));
    }
}

TEST(Wipe, AScopeGuardWipesOnReturnAndOnThrow) {
    std::string kept(2000, 'p');
    const char* buffer = kept.data();
    {
        const vesperline::WipeOnExit guard(kept);
    }
    EXPECT_TRUE(kept.empty());
    EXPECT_TRUE(all_zero(buffer, 2000));

    std::string thrown(2000, 'q');
    buffer = thrown.data();
    try {
        const vesperline::WipeOnExit guard(thrown);
        throw std::runtime_error("failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(thrown.empty());
    EXPECT_TRUE(all_zero(buffer, 2000));
}

TEST(Wipe, RawBytesAreZeroedExactly) {
    char bytes[] = "0123456789abcdef";
    vesperline::wipe(bytes + 4, 8);
    EXPECT_EQ(std::string(bytes, 4), "0123");
    EXPECT_TRUE(all_zero(bytes + 4, 8));
    EXPECT_EQ(std::string(bytes + 12), "cdef");
    vesperline::wipe(bytes, 0);  // nothing to do, and no fault
}

using vesperline::RetentionSetting;

struct Setting {
    const char* value;  // null: the variable is unset
    bool retains;
    RetentionSetting reads_as;
};

const Setting kSettings[] = {
    {nullptr, true, RetentionSetting::unset},
    {"1", true, RetentionSetting::on},
    {"true", true, RetentionSetting::on},
    {"YES", true, RetentionSetting::on},
    {" On\t", true, RetentionSetting::on},
    {"0", false, RetentionSetting::off},
    {"False", false, RetentionSetting::off},
    {"no", false, RetentionSetting::off},
    {"  OFF \n", false, RetentionSetting::off},
    {" 0", false, RetentionSetting::off},
    {"", false, RetentionSetting::unknown},
    {"00", false, RetentionSetting::unknown},
    {"maybe", false, RetentionSetting::unknown},
    {"o n", false, RetentionSetting::unknown},
    {"onn", false, RetentionSetting::unknown},
};

TEST(KeyRetention, EachSpellingTurnsItOnOrOffAndAnyOtherTurnsItOff) {
    for (const Setting& setting : kSettings) {
        SCOPED_TRACE(setting.value == nullptr ? "(unset)" : setting.value);
        vesperline::set_key_material_retention(true);
        EXPECT_EQ(vesperline::apply_key_retention_setting(setting.value), setting.reads_as);
        EXPECT_EQ(vesperline::retains_key_material(), setting.retains);
    }
    vesperline::set_key_material_retention(true);
}

}  // namespace
