/*
 * Checks the builders that turn C++ values into the plain C blocks a caller receives: octet
 * strings, arrays of strings, records and service names, and single texts. Each result goes into a
 * Block of the matching type, except where null is expected. Lists end with a null or zero entry,
 * so an empty list still gives a block, while an empty octet string or text gives null.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ResultBlocks.h"

namespace
{

using hubclient::Block;
using hubclient::FreeBlock;

TEST(ResultBlocks, OctetStringCarriesAZeroByteOutsideItsLength)
{
    const tagOctetString none = hubclient::toOctetString(qv::Buffer());
    EXPECT_EQ(none.data, nullptr);
    EXPECT_EQ(none.length, 0u);

    const unsigned char bytes[] = {0xFF, 0x00, 0x7F};
    const tagOctetString some = hubclient::toOctetString(qv::Buffer(bytes, 3));
    // Holds the data from here on, so a failing ASSERT below still leaves it with an owner.
    Block<unsigned char> owner(some.data);
    ASSERT_NE(some.data, nullptr);
    EXPECT_EQ(some.length, 3u);
    EXPECT_EQ(std::memcmp(some.data, bytes, 3), 0);
    // Index 3 lies past the stated length, yet it must be readable: the block has length + 1
    // bytes.
    EXPECT_EQ(some.data[3], 0);
}

TEST(ResultBlocks, StringArraysAreOneBlock)
{
    Block<char *> none(hubclient::toStringArray({}));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none.get()[0], nullptr);

    const std::vector<std::string> list = {"|ROOT|slot", "", "a longer path"};
    Block<char *> block(hubclient::toStringArray(list));
    char **entries = block.get();
    const char *begin = reinterpret_cast<const char *>(entries);
    // Three pointers and the closing null, then the texts with their zero bytes: 10 + 1, 0 + 1 and
    // 13 + 1.
    const std::size_t size = 4 * sizeof(char *) + 11 + 1 + 14;
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_STREQ(entries[i], list[i].c_str());
        // Inside the one block, behind the pointer array.
        EXPECT_GE(entries[i], begin + 4 * sizeof(char *));
        EXPECT_LE(entries[i] + list[i].size() + 1, begin + size);
    }
    EXPECT_EQ(entries[3], nullptr);
}

// Two names AB and C: (A B 0, 3), (C 0, 2), (null, 0); zero bytes inside a
// name are kept.
TEST(ResultBlocks, OctetStringArraysCountTheZeroByte)
{
    Block<tagOctetString> none(hubclient::toOctetStringArray({}));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none.get()[0].data, nullptr);
    EXPECT_EQ(none.get()[0].length, 0u);

    // The explicit length 3 keeps the inner zero byte; built from the literal alone, the string
    // would end after x.
    Block<tagOctetString> block(hubclient::toOctetStringArray({"AB", "C", std::string("x\0y", 3)}));
    const tagOctetString *records = block.get();
    EXPECT_EQ(records[0].length, 3u);
    EXPECT_EQ(std::memcmp(records[0].data, "AB", 3), 0);
    EXPECT_EQ(records[1].length, 2u);
    EXPECT_EQ(std::memcmp(records[1].data, "C", 2), 0);
    EXPECT_EQ(records[2].length, 4u);
    EXPECT_EQ(std::memcmp(records[2].data, "x\0y", 4), 0);
    EXPECT_EQ(records[3].data, nullptr);
    EXPECT_EQ(records[3].length, 0u);
    // Three records and the closing one make four, so the first name's bytes start directly at
    // records + 4.
    EXPECT_EQ(records[0].data, reinterpret_cast<const unsigned char *>(records + 4));
}

TEST(ResultBlocks, ServiceNamesEndWithZeroAndTextsAreNullWhenEmpty)
{
    Block<CardApplicationServiceName> none(hubclient::toServiceNameArray({}));
    EXPECT_EQ(none.get()[0], 0);
    Block<CardApplicationServiceName> two(hubclient::toServiceNameArray({Connection, Authorization}));
    EXPECT_EQ(two.get()[0], Connection);
    EXPECT_EQ(two.get()[1], Authorization);
    EXPECT_EQ(two.get()[2], 0);

    EXPECT_EQ(hubclient::toText(""), nullptr);
    Block<char> text(hubclient::toText("|ROOT|"));
    EXPECT_STREQ(text.get(), "|ROOT|");
    // A received text holding a zero byte: a C caller reads up to it, so a
    // text that starts with one is empty and given as null.
    EXPECT_EQ(hubclient::toText(std::string("\0abc", 4)), nullptr);
    // Four bytes go in, but the C string ends at the inner zero byte, which leaves "ab".
    Block<char> cut(hubclient::toText(std::string("ab\0c", 4)));
    EXPECT_STREQ(cut.get(), "ab");
}

} // namespace
