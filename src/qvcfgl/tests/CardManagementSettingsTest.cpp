// The card-management settings reader: the range of byte lengths, exact
// hexadecimal text, the fallback for a missing file or key.
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "qv/CardManagementSettings.h"
#include "qvtest/TestEnvironment.h"

namespace
{

const qvtest::Environment &g_environment = qvtest::environment();

std::string settingsPath()
{
    return g_environment.userConfigDir() + "/Quorvane.conf";
}

TEST(CardManagementSettings, TextMustBeHexadecimalOfALengthInTheRange)
{
    struct Row {
        const char *text;
        std::size_t minLength, maxLength;
        const char *decoded; // nullptr: refused
    };
    const Row rows[] = {
        {"343937", 1, 8, "343937"},
        {"31", 1, 8, "31"},
        {"3132333435363738", 1, 8, "3132333435363738"},
        {"313233343536373839", 1, 8, nullptr},
        {"", 1, 8, nullptr},
        {"3", 1, 8, nullptr},
        {"34393", 1, 8, nullptr},
        {"3G", 1, 8, nullptr},
        {"34 39", 1, 8, nullptr},
        {"6bc1bee22e409f96e93d7e117393172a", 16, 16, "6BC1BEE22E409F96E93D7E117393172A"},
        {"6BC1BEE22E409F96E93D7E117393172", 16, 16, nullptr},
        {"6BC1BEE22E409F96E93D7E117393172A00", 16, 16, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        qv::Buffer out = qv::Buffer::fromHex("AA");
        const bool good = qv::detail::decodeSettingText(row.text, row.minLength, row.maxLength, out);
        EXPECT_EQ(good, row.decoded != nullptr);
        EXPECT_EQ(out.toHex("", true), row.decoded ? row.decoded : "AA");
    }
}

TEST(CardManagementSettings, FallbackForAMissingFileOrKey)
{
    const qv::CardManagementSetting pin{"HalcyteUserPin", 1, 8, "343937"};
    std::remove(settingsPath().c_str());
    qv::Buffer out;
    ASSERT_TRUE(qv::readCardManagementSetting(pin, out));
    EXPECT_EQ(out.toHex("", true), "343937");

    std::ofstream(settingsPath(), std::ios::trunc) << "CardManagement\n{\n  HalcyteMacKey 00\n}\n";
    ASSERT_TRUE(qv::readCardManagementSetting(pin, out));
    EXPECT_EQ(out.toHex("", true), "343937");

    std::ofstream(settingsPath(), std::ios::trunc) << "CardManagement\n{\n  HalcyteUserPin 31323334\n}\n";
    ASSERT_TRUE(qv::readCardManagementSetting(pin, out));
    EXPECT_EQ(out.toHex("", true), "31323334");

    std::ofstream(settingsPath(), std::ios::trunc) << "CardManagement\n{\n  HalcyteUserPin 3132333G\n}\n";
    EXPECT_FALSE(qv::readCardManagementSetting(pin, out));
    EXPECT_EQ(out.toHex("", true), "31323334");
    std::remove(settingsPath().c_str());
}

} // namespace
