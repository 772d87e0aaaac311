#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CommandTestSupport.h"
#include "HalcyteTestSupport.h"
#include "card/CardException.h"
#include "card/tarvo/halcyte/command/AdpuExtLen.h"

namespace
{

using namespace halcyte_test;
using card::AdpuExtLen;
using card::testing::raisedBy;
using card::testing::ReleaseLog;
using card::testing::ScriptedChannel;

// n bytes counting up from 00.
std::string counting(std::size_t n)
{
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned>(i & 0xFF));
        text += digits;
    }
    return text;
}

struct ExtendedCase {
    const char *name;
    std::size_t dataLength;
    std::uint16_t le;
    std::string header;  // bytes before the data
    std::string trailer; // bytes after the data
};

TEST(AdpuExtLen, Layout)
{
    const std::vector<ExtendedCase> cases = {
        {"256 bytes, Le 0000", 256, 0x0000, "002A8086000100", "0000"},
        {"no data, Le 0000", 0, 0x0000, "002A8086000000", "0000"},
        {"one byte, Le 0100", 1, 0x0100, "002A8086000001", "0100"},
        {"65,535 bytes, Le FFFF", 65535, 0xFFFF, "002A808600FFFF", "FFFF"},
    };
    for (const ExtendedCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string data = counting(c.dataLength);
        const AdpuExtLen apdu(0x00, 0x2A, 0x80, 0x86, hex(data), c.le);
        EXPECT_EQ(apdu.getBytes().size(), c.dataLength + 9);
        EXPECT_EQ(apdu.getBytes().toHex(), c.header + data + c.trailer);
        EXPECT_EQ(apdu.getCase(), 3);
        EXPECT_EQ(apdu.getLc(), static_cast<int>(c.dataLength));
        EXPECT_EQ(apdu.getData().toHex(), data);
        EXPECT_EQ(apdu.getLe(), c.le);
    }
}

TEST(AdpuExtLen, SetLeWritesOneByteBehind00)
{
    AdpuExtLen apdu(0x00, 0x2A, 0x80, 0x86, hex("0102"), 0xFFFF);
    apdu.setLe(0x10);
    EXPECT_EQ(apdu.getBytes().toHex(), "002A8086000002010200"
                                       "10");
    EXPECT_EQ(apdu.getLe(), 16);
    EXPECT_EQ(apdu.getCase(), 3);
    // Accessors reached through the base class see the extended fields.
    const card::Apdu &base = apdu;
    EXPECT_EQ(base.getLc(), 2);
    EXPECT_EQ(base.getData().toHex(), "0102");
}

TEST(AdpuExtLen, MoreThan65535DataBytesMakeNoCommand)
{
    EXPECT_THROW(AdpuExtLen(0x00, 0x2A, 0x80, 0x86, qv::Buffer(65536), 0), card::ApduException);
}

TEST(AdpuExtLen, BytesAreWipedWhenReleased)
{
    ReleaseLog releases;
    const std::size_t start = ReleaseLog::position();
    const void *block = nullptr;
    {
        const AdpuExtLen apdu(0x00, 0x2A, 0x80, 0x86, hex(std::string(512, 'C')), 0);
        block = apdu.getBytes().data();
    }
    EXPECT_TRUE(ReleaseLog::wipedSince(block, start));
}

struct DecipherCase {
    const char *name;
    const char *model;
    std::size_t cryptogramLength;
    // Commands in hex with "<data:a:b>" standing for bytes a..b-1 of 81 || cryptogram.
    std::vector<std::pair<std::string, std::string>> script;
    std::string commandText; // error expected when not empty
    std::uint16_t statusWord;
};

std::string expand(const std::string &pattern, const std::string &data)
{
    const std::size_t open = pattern.find('<');
    if (open == std::string::npos)
        return pattern;
    const std::size_t close = pattern.find('>', open);
    std::size_t from = 0;
    std::size_t to = 0;
    std::sscanf(pattern.c_str() + open, "<%zu:%zu>", &from, &to);
    return pattern.substr(0, open) + data.substr(2 * from, 2 * (to - from)) + pattern.substr(close + 1);
}

TEST(HalcyteDecipher, PathsByClassAndLength)
{
    const std::vector<DecipherCase> cases = {
        {"3.0: 1024 bits in one short command", "Halcyte30", 128, {{"002A808681<0:129>00", "CAFE9000"}}, "", 0},
        {"3.1: 2048 bits chained in 255 and 2 bytes",
         "Halcyte31",
         256,
         {{"102A8086FF<0:255>", "9000"}, {"002A808602<255:257>00", "CAFE9000"}},
         "",
         0},
        {"3.1: a refused first piece ends the chain",
         "Halcyte31",
         256,
         {{"102A8086FF<0:255>", "6A80"}},
         "Decipher",
         0x6A80},
        {"3.3: 192 bytes of data go the short way", "Halcyte33", 191, {{"002A8086C0<0:192>00", "CAFE9000"}}, "", 0},
        {"3.3: 193 bytes of data go extended", "Halcyte33", 192, {{"002A80860000C1<0:193>0000", "CAFE9000"}}, "", 0},
        {"3.2: 2048 bits extended", "Halcyte32", 256, {{"002A8086000101<0:257>0000", "CAFE9000"}}, "", 0},
        {"3.2: short path refused", "Halcyte32", 128, {{"002A808681<0:129>00", "6A80"}}, "Decipher", 0x6A80},
        {"3.3: extended path refused",
         "Halcyte33",
         256,
         {{"002A8086000101<0:257>0000", "6A80"}},
         "Decipher extended length",
         0x6A80},
    };
    ReleaseLog releases;
    for (const DecipherCase &c : cases) {
        SCOPED_TRACE(c.name);
        const auto card = quietCard(c.model);
        const std::string cryptogram = counting(c.cryptogramLength);
        ScriptedChannel channel;
        for (const auto &step : c.script)
            channel.expect(expand(step.first, "81" + cryptogram), step.second);
        qv::Buffer plain;
        const auto raised = raisedBy([&] { plain = card->decipher(channel, hex(cryptogram)); });
        EXPECT_TRUE(channel.finished());
        EXPECT_TRUE(channel.transientBytesWiped());
        if (c.commandText.empty()) {
            EXPECT_FALSE(raised);
            EXPECT_EQ(plain.toHex(), "CAFE");
        } else {
            ASSERT_TRUE(raised);
            EXPECT_EQ(raised->command, c.commandText);
            EXPECT_EQ(raised->statusWord, c.statusWord);
        }
    }
}

} // namespace
