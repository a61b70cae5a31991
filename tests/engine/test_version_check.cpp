/*
 * Checks that a Python version string packs into one number, and that a compile-time major and
 * minor pair is compared with a runtime string to give either an empty result or a mismatch text.
 * Packing is table-driven; the message tests compare whole strings, so rewording the message
 * breaks them.
 */
#include "version_check.h"

#include <gtest/gtest.h>

namespace {

using vesperline::parse_version_hex;
using vesperline::version_mismatch_message;

struct ParseCase {
    const char* text;
    unsigned long expected;
};

class ParseVersion : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseVersion, PacksComponentsIntoBytes) {
    EXPECT_EQ(parse_version_hex(GetParam().text), GetParam().expected);
}

// Each component fills one byte from the top: 3.8.18 gives 03, 08, 12 hex, 00. A fourth lands in
// the low byte, a fifth is dropped, absent ones stay 0, and text without a leading digit yields 0.
INSTANTIATE_TEST_SUITE_P(
    Strings, ParseVersion,
    testing::Values(ParseCase{"3.8.18 (default, Oct  1 2026, 10:00:00) \n[GCC 12.2.0]", 0x03081200},
                    ParseCase{"3.11.7", 0x030B0700}, ParseCase{"3.13.0rc1", 0x030D0000},
                    ParseCase{"3.12", 0x030C0000}, ParseCase{"3.9.1.4.5", 0x03090104},
                    ParseCase{"3.10+", 0x030A0000}, ParseCase{"", 0}, ParseCase{"x3.8", 0}));

TEST(VersionMismatch, SameMajorAndMinorGiveNoMessageWhateverTheMicro) {
    EXPECT_EQ(version_mismatch_message(3, 8, "3.8.0", "Vesperline"), "");
    EXPECT_EQ(version_mismatch_message(3, 8, "3.8.18+ (heads/3.8)", "Vesperline"), "");
}

TEST(VersionMismatch, OtherMinorOrMajorIsReported) {
    EXPECT_EQ(version_mismatch_message(3, 8, "3.11.7 (main)", "Vesperline"),
              "compile time Python version 3.8 of module 'Vesperline' does not match runtime "
              "version 3.11");
    // Equal minors, so only the major can trigger this message.
    EXPECT_EQ(version_mismatch_message(3, 12, "4.12.1", "Vesperline"),
              "compile time Python version 3.12 of module 'Vesperline' does not match runtime "
              "version 4.12");
}

TEST(VersionMismatch, ModuleNameIsCutAtOneHundredCharacters) {
    const std::string long_name(150, 'm');
    const std::string message = version_mismatch_message(3, 8, "3.9.1", long_name.c_str());
    // Both quotes are in the search text, so exactly 100 characters must survive.
    EXPECT_NE(message.find("'" + std::string(100, 'm') + "'"), std::string::npos);
    // The cut message is 179 characters; the full name would make it 229.
    EXPECT_LT(message.size(), 200u);
}

}  // namespace
