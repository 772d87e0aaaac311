/*
 * Checks the binary records made from slot, card and application capabilities. Each test builds a
 * capabilities object from fakes, has it translated into one block of memory, and reads fields by
 * offset from the copy that Bytes takes. The records share a frame: a number telling the kind of
 * object at 0, the total size at 4, then 256-byte texts and little-endian numbers, with a flag
 * word in the last four bytes. Card and application data is collected when the capabilities object
 * is made, so translating it causes no further reads.
 */
#include <cstdlib>
#include <cstring>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "Fakes.h"
#include "iso24727/ApplicationCapabilities.h"
#include "iso24727/CardCapabilities.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/SlotCapabilities.h"
#include "iso24727/application/UninitializedApplication.h"
#include "iso24727/management/node/AppletNode.h"
#include "iso24727/management/node/ApplicationNode.h"
#include "iso24727/management/node/CardNode.h"
#include "iso24727/management/node/SlotNode.h"

using namespace iso24727;
using namespace iso24727::management::node;
using namespace nodestest;

namespace
{

// A translated record as bytes, released with free.
struct Bytes {
    std::vector<unsigned char> data;

    explicit Bytes(IObjectCapabilities &capabilities)
    {
        PathCapabilities *record = nullptr;
        capabilities.translate(record);
        const auto *raw = reinterpret_cast<const unsigned char *>(record);
        // The block carries its own length at offset 4, lowest byte first: 14 08 00 00 (hex) gives
        // 0x14 + 0x08 * 256 = 2068. The copy must be taken before the block is freed below.
        std::int32_t size = raw[4] | raw[5] << 8 | raw[6] << 16 | raw[7] << 24;
        data.assign(raw, raw + size);
        std::free(record);
    }
    std::uint32_t u32(std::size_t offset) const
    {
        // An offset outside the record makes at() throw, which fails the test. The top byte is
        // cast to unsigned before the shift so that values from 128 up do not run into the sign
        // bit of an int.
        return data.at(offset) | data.at(offset + 1) << 8 | data.at(offset + 2) << 16 |
               static_cast<std::uint32_t>(data.at(offset + 3)) << 24;
    }
    std::int32_t i32(std::size_t offset) const { return static_cast<std::int32_t>(u32(offset)); }
    std::uint16_t u16(std::size_t offset) const
    {
        return static_cast<std::uint16_t>(data.at(offset) | data.at(offset + 1) << 8);
    }
    // The field's bytes up to the first zero (the whole field when none).
    std::string text(std::size_t offset) const
    {
        // Takes all 256 bytes first, so the record must reach at least that far past offset.
        // Without a zero, find returns npos and substr keeps the whole field.
        std::string field(data.begin() + offset, data.begin() + offset + 256);
        return field.substr(0, field.find('\0'));
    }
    std::string raw(std::size_t offset, std::size_t length) const
    {
        return std::string(data.begin() + offset, data.begin() + offset + length);
    }
};

// The result owns a copy of the record, so terminal, node and capabilities may all go when the
// function returns. A slot is described without a channel, hence the nullptr.
Bytes slotRecord(const std::string &name, const std::map<std::string, std::string> &properties, bool present,
                 unsigned slot = 1)
{
    auto terminal = boost::make_shared<NodeTerminal>(name, properties);
    terminal->cardPresent = present;
    auto node = boost::make_shared<SlotNode>(terminal, slot);
    auto capabilities = node->getObjectCapabilities(nullptr);
    return Bytes(*capabilities);
}

} // namespace

TEST(SlotCapabilities, Layout)
{
    const std::map<std::string, std::string> properties{
        {"plugin.type", "PC/SC"},        {"vendor.name", "Vendor"},  {"vendor.type", "Type X"},
        {"vendor.serialnumber", "SN42"}, {"vendor.fw.version", "7"}, {"channel.type", "USB"},
        {"channel.port", "3"},           {"pinpad", "no"},           {"display", "yes"}};
    Bytes record = slotRecord("localhost\\Reader A", properties, false, 2);
    // The offsets add up: 8 bytes of header, six texts up to 1544, a number, a text from 1548, a
    // number at 1804, a text from 1808 and the flags at 2064, which end at 2068. The plugin type
    // fills two of the texts, at 264 and 520.
    ASSERT_EQ(record.data.size(), 2068u);
    EXPECT_EQ(record.i32(0), 0);
    EXPECT_EQ(record.i32(4), 2068);
    EXPECT_EQ(record.text(8), "localhost\\Reader A");
    EXPECT_EQ(record.text(264), "PC/SC");
    EXPECT_EQ(record.text(520), "PC/SC");
    EXPECT_EQ(record.text(776), "Vendor");
    EXPECT_EQ(record.text(1032), "Type X");
    EXPECT_EQ(record.text(1288), "SN42");
    EXPECT_EQ(record.i32(1544), 7);
    EXPECT_EQ(record.text(1548), "USB");
    EXPECT_EQ(record.i32(1804), 3);
    EXPECT_EQ(record.text(1808), "2");
    // Only the display bit is set, as pinpad is "no" and no card is present.
    EXPECT_EQ(record.u32(2064), 0x2u);
    // Zero-filled behind every text.
    EXPECT_EQ(record.raw(8 + 18, 256 - 18), std::string(256 - 18, '\0'));
}

TEST(SlotCapabilities, PropertyTable)
{
    struct Row {
        std::map<std::string, std::string> properties;
        bool present;
        std::uint32_t flags;
        std::int32_t firmware;
        std::int32_t port;
    };
    // A property counts as set only when it is exactly "yes"; "YES" and "yes " leave the bit
    // clear. Display is 0x2, while a pinpad and a present card together give 0x5, so all three
    // make 0x7. Version "2.10" yields 2 because conversion stops at the dot, and missing
    // properties yield 0.
    const std::vector<Row> table{
        {{{"pinpad", "yes"}, {"display", "no"}}, true, 0x5, 0, 0},
        {{{"pinpad", "YES"}, {"display", "yes "}}, false, 0x0, 0, 0},
        {{{"pinpad", "yes"}, {"display", "yes"}}, true, 0x7, 0, 0},
        {{{"vendor.fw.version", "2.10"}, {"channel.port", ""}}, false, 0, 2, 0},
        {{{"vendor.fw.version", "abc"}, {"channel.port", " -12x"}}, false, 0, 0, -12},
        {{{"vendor.fw.version", "99999999999"}, {"channel.port", "-99999999999"}},
         false,
         0,
         2147483647,
         -2147483647 - 1},
        {{}, false, 0, 0, 0},
    };
    for (std::size_t row = 0; row < table.size(); ++row) {
        Bytes record = slotRecord("localhost\\R", table[row].properties, table[row].present);
        EXPECT_EQ(record.u32(2064), table[row].flags) << row;
        EXPECT_EQ(record.i32(1544), table[row].firmware) << row;
        EXPECT_EQ(record.i32(1804), table[row].port) << row;
        EXPECT_EQ(record.text(264), "") << row;
        EXPECT_EQ(record.text(1548), "") << row;
    }
}

TEST(SlotCapabilities, NumberConversion)
{
    // Leading blanks and one sign are accepted, then digits up to the first other character: "
    // +17rest" gives 17, but "- 1" gives 0 because a blank follows the sign. Values beyond 32 bits
    // stop at the nearest limit, even with 401 digits. The literal with the embedded zero is split
    // because \034 would be read as a single octal character, and its length is given so that the
    // zero does not end it.
    const std::vector<std::pair<std::string, std::int32_t>> table{
        {"", 0},
        {"42", 42},
        {"  +17rest", 17},
        {"-5", -5},
        {"2147483647", 2147483647},
        {"2147483648", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"-2147483649", -2147483647 - 1},
        {"1" + std::string(400, '9'), 2147483647},
        {std::string("12\0"
                     "34",
                     5),
         12},
        {"x1", 0},
        {"- 1", 0},
    };
    for (const auto &row : table)
        EXPECT_EQ(SlotCapabilities::toNumber(row.first), row.second) << row.first;
}

TEST(SlotCapabilities, LongTextsAreCutAtTheField)
{
    const std::string name300(300, 'N');
    // A text of 256 or more characters fills its field with no closing zero, so readers must stop
    // at the field's end. The vendor name at 776 shows that the overlong texts did not spill into
    // later fields.
    Bytes full = slotRecord(name300, {{"plugin.type", std::string(256, 'P')}, {"vendor.name", "V"}}, false);
    EXPECT_EQ(full.raw(8, 256), std::string(256, 'N'));
    EXPECT_EQ(full.raw(264, 256), std::string(256, 'P'));
    EXPECT_EQ(full.text(776), "V");
    ASSERT_EQ(full.data.size(), 2068u);

    Bytes one = slotRecord(std::string(255, 'N'), {}, false);
    EXPECT_EQ(one.raw(8, 255), std::string(255, 'N'));
    // With 255 characters one byte is left, and the zero lands at 8 + 255 = 263, the last byte of
    // the field.
    EXPECT_EQ(one.data[8 + 255], 0);
}

TEST(CardCapabilities, Layout)
{
    auto card = boost::make_shared<FakeCard>();
    card->atr = bytes("3B8F800180");
    card->pinRange = {-1, -1};
    card->extra = {0x01020304, -1};
    auto channel = scriptedChannel();
    CardCapabilities capabilities(card, *channel);
    EXPECT_EQ(card->extraInfoCalls, 1);
    EXPECT_EQ(card->extraInfoChannel, channel.get());
    Bytes record(capabilities);
    // Still 1 after translation: the card was asked when the capabilities were constructed, not
    // when the record was written.
    EXPECT_EQ(card->extraInfoCalls, 1);
    ASSERT_EQ(record.data.size(), 1304u);
    EXPECT_EQ(record.i32(0), 1);
    EXPECT_EQ(record.i32(4), 1304);
    // The length is passed because the expected bytes end in a zero, which would otherwise be
    // lost. The five ATR bytes take offsets 8 to 12, and the padding runs from 13 to 263.
    EXPECT_EQ(record.raw(8, 6), std::string("\x3B\x8F\x80\x01\x80\x00", 6));
    EXPECT_EQ(record.raw(13, 251), std::string(251, '\0'));
    EXPECT_EQ(record.text(264), "Fake Card");
    EXPECT_EQ(record.text(520), "OPERATIONAL");
    EXPECT_EQ(record.text(776), "0011223344");
    EXPECT_EQ(record.text(1032), "T=1");
    EXPECT_EQ(record.i32(1288), 0x01020304);
    EXPECT_EQ(record.i32(1292), -1);
    // The PIN limits are 16 bits wide, so -1 appears as 0xFFFF.
    EXPECT_EQ(record.u16(1296), 0xFFFF);
    EXPECT_EQ(record.u16(1298), 0xFFFF);
    EXPECT_EQ(record.u32(1300), 0u);
}

TEST(CardCapabilities, FlagsAndPinRange)
{
    struct Row {
        bool java, flag1, flag2;
        std::uint32_t flags;
    };
    // Each property has its own bit, and the last row checks that they combine: 1 + 2 + 4 = 7.
    for (const Row &row : std::vector<Row>{
             {true, false, false, 1}, {false, true, false, 2}, {false, false, true, 4}, {true, true, true, 7}}) {
        auto card = boost::make_shared<FakeCard>();
        card->javaCard = row.java;
        card->flag1 = row.flag1;
        card->flag2 = row.flag2;
        // The maximum of 300 does not fit in one byte, so both bytes of the field are tested. The
        // 300-byte ATR below is likewise longer than its field and must be cut at 256.
        card->pinRange = {4, 300};
        card->atr = qv::Buffer(300);
        std::memset(card->atr.data(), 0xAB, 300);
        auto channel = scriptedChannel();
        CardCapabilities capabilities(card, *channel);
        Bytes record(capabilities);
        EXPECT_EQ(record.u32(1300), row.flags);
        EXPECT_EQ(record.u16(1296), 4);
        EXPECT_EQ(record.u16(1298), 300);
        EXPECT_EQ(record.raw(8, 256), std::string(256, '\xAB'));
        EXPECT_EQ(record.text(264), "Fake Card");
    }
}

TEST(CardCapabilities, MadeByTheCardNodeWithTheGivenChannel)
{
    auto terminal = boost::make_shared<NodeTerminal>();
    auto slot = boost::make_shared<SlotNode>(terminal, 1);
    auto card = boost::make_shared<FakeCard>();
    auto node = boost::make_shared<CardNode>(slot, card, nullptr);
    auto channel = scriptedChannel();
    auto capabilities = node->getObjectCapabilities(channel.get());
    ASSERT_TRUE(capabilities);
    EXPECT_EQ(card->extraInfoChannel, channel.get());
    // The node may go before the object it made.
    node.reset();
    // Gives up the test's own reference too, so translation has to work from what the capabilities
    // object holds.
    card.reset();
    Bytes record(*capabilities);
    EXPECT_EQ(record.i32(0), 1);
}

namespace
{

// The node tree with a channel to read the records through.
struct ApplicationTree : Tree {
    boost::shared_ptr<iso24727::management::APDUChannel> channel = scriptedChannel();
};

} // namespace

TEST(ApplicationCapabilities, ReadOrderAndLayout)
{
    ApplicationTree tree;
    auto application = boost::make_shared<FakeCardApplication>(std::string("\xA0\x00\x01", 3));
    auto &info = *application->info;
    info.version = 5;
    info.serial = "serial";
    info.manufacturer = "maker";
    info.flags = 0xF3;
    info.issuer = "issuer";
    info.holder = "holder";
    info.language = "en";
    info.name = "info name";
    info.label = "label";
    auto node = boost::make_shared<ApplicationNode>(tree.cardNode, application, nullptr);
    auto capabilities = node->getObjectCapabilities(tree.channel.get());
    // The order is part of what is tested: name, reselection and information come before the
    // numbered reads. The same list is compared again after translation to show that nothing is
    // read twice.
    const std::vector<std::string> order{"name", "reselect", "info", "7", "6", "9", "10", "3", "8", "2", "1", "4"};
    EXPECT_EQ(application->reads, order);
    Bytes record(*capabilities);
    EXPECT_EQ(application->reads, order);
    // Nine texts follow the number at 264, from 268 up to 2572; two 16-bit PIN limits and the
    // flags then complete the 2580 bytes.
    ASSERT_EQ(record.data.size(), 2580u);
    EXPECT_EQ(record.i32(0), 2);
    EXPECT_EQ(record.i32(4), 2580);
    EXPECT_EQ(record.raw(8, 4), std::string("\xA0\x00\x01\x00", 4));
    EXPECT_EQ(record.i32(264), 5);
    EXPECT_EQ(record.text(268), "label");
    // This text and the next are empty because the parent is a card node; they are filled when the
    // parent is an applet node.
    EXPECT_EQ(record.text(524), "");
    EXPECT_EQ(record.text(780), "");
    EXPECT_EQ(record.text(1036), "serial");
    EXPECT_EQ(record.text(1292), "info name");
    EXPECT_EQ(record.text(1548), "holder");
    EXPECT_EQ(record.text(1804), "issuer");
    EXPECT_EQ(record.text(2060), "en");
    EXPECT_EQ(record.text(2316), "maker");
    EXPECT_EQ(record.u16(2572), 4);
    EXPECT_EQ(record.u16(2574), 8);
    // Of the 0xF3 set above, only the two lowest bits reach the record.
    EXPECT_EQ(record.u32(2576), 0x3u);
}

TEST(ApplicationCapabilities, ParentsAndAbsentValues)
{
    ApplicationTree tree;
    // With no range from the card, the 4 to 15 in the first row can only come from the applet.
    tree.card->pinRange = {-1, -1};
    struct Row {
        boost::shared_ptr<INode> parent;
        std::string family, version;
        std::uint16_t minPin, maxPin;
    };
    const std::vector<Row> table{
        {tree.appletNode, "FAMILYTEXT", "1.2 Build 3.4", 4, 15},
        {tree.cardNode, "", "", 0xFFFF, 0xFFFF},
        {tree.slot, "", "", 0xFFFF, 0xFFFF},
        {nullptr, "", "", 0xFFFF, 0xFFFF},
    };
    for (std::size_t row = 0; row < table.size(); ++row) {
        auto application = boost::make_shared<FakeCardApplication>();
        // Constructed directly rather than through a node, so that the parent can be varied
        // freely, down to none at all.
        ApplicationCapabilities capabilities(application, *tree.channel, table[row].parent);
        Bytes record(capabilities);
        EXPECT_EQ(record.text(524), table[row].family) << row;
        EXPECT_EQ(record.text(780), table[row].version) << row;
        EXPECT_EQ(record.u16(2572), table[row].minPin) << row;
        EXPECT_EQ(record.u16(2574), table[row].maxPin) << row;
        // Nothing in the information record.
        EXPECT_EQ(record.i32(264), -1) << row;
        EXPECT_EQ(record.u32(2576), 0u) << row;
        EXPECT_EQ(record.text(268), "") << row;
        EXPECT_EQ(record.text(2316), "") << row;
    }
}

TEST(ApplicationCapabilities, UninitializedApplicationIsMarked)
{
    ApplicationTree tree;
    auto application = boost::make_shared<application::UninitializedApplication>(nullptr, tree.appletNode);
    auto node = boost::make_shared<ApplicationNode>(tree.appletNode, application, nullptr);
    auto capabilities = node->getObjectCapabilities(tree.channel.get());
    EXPECT_EQ(tree.applet->selects, 1);
    Bytes record(*capabilities);
    // The mark stands alone here, with none of the low bits set.
    EXPECT_EQ(record.u32(2576), 0x8000u);
    // Compared as raw bytes because the identifier itself contains zeros, at which text() would
    // stop. The path checked below shows the same five bytes in hex.
    EXPECT_EQ(record.raw(8, 6), std::string("\xA0\x00\x00\x00\x01\x00", 6));
    EXPECT_EQ(record.i32(264), 0);
    EXPECT_EQ(record.text(268), "UninitializedApplet");
    EXPECT_EQ(record.text(1292), "Uninitialized Applet");
    EXPECT_EQ(record.text(2316), "Applet Maker");
    EXPECT_EQ(record.text(524), "FAMILYTEXT");
    EXPECT_EQ(record.u16(2572), 4);
    EXPECT_EQ(record.u16(2574), 15);
    EXPECT_EQ(node->getPath(), "\\\\localhost\\Reader A\\1\\3B00\\A000000001");
}

TEST(ApplicationCapabilities, FailureWhileCollectingGivesNoObject)
{
    ApplicationTree tree;
    auto application = boost::make_shared<FakeCardApplication>();
    application->failInfo = true;
    auto node = boost::make_shared<ApplicationNode>(tree.cardNode, application, nullptr);
    std::unique_ptr<IObjectCapabilities> capabilities;
    // The exception leaves before the assignment takes place, so the pointer must still be empty
    // afterwards.
    EXPECT_THROW(capabilities = node->getObjectCapabilities(tree.channel.get()), std::runtime_error);
    EXPECT_FALSE(capabilities);
}
