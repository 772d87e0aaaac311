#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HalcyteTestSupport.h"
#include "card/tarvo/halcyte/detail/FileControlParameters.h"

namespace
{

using namespace halcyte_test;
namespace d = card::tarvo::halcyte::detail;

card::service::KeyRef keyRef(std::uint16_t number, bool global)
{
    card::service::KeyRef key;
    key.keyNumber = number;
    key.global = global ? 1 : 0;
    return key;
}

TEST(HalcyteFcp, DataObjectEncodings)
{
    struct Case {
        const char *what;
        qv::Buffer encoding;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"size 300", d::TransparentFileSizeDO(300).encode(), "8002012C"},
        {"size 5 keeps two bytes", d::TransparentFileSizeDO(5).encode(), "80020005"},
        {"transparent descriptor", d::FileDescriptorDO(0x40, 0x00, 0x01).encode(), "820141"},
        {"linear descriptor", d::FileDescriptorDO(0x40, 0x00, 0x04, 0x40, false, false, 0x01, 133, 6).encode(),
         "820544410085"
         "06"},
        {"record size 5 in two bytes", d::FileDescriptorDO(0x40, 0x00, 0x04, 0x40, false, false, 0x01, 5, 1).encode(),
         "820544410005"
         "01"},
        {"linear without record fields",
         d::FileDescriptorDO(0x40, 0x00, 0x04, 0x40, false, false, 0x01, -1, -1).encode(), "82024441"},
        {"DF descriptor", d::FileDescriptorDO(0x00, 0x38, 0x00).encode(),
         "820238"
         "41"},
        {"application data size", d::FileAppDataSizeDO(671).encode(), "8502029F"},
        {"ARR", d::ARR(hex("06")).encode(), "8B0106"},
        {"KID 84 specific", d::KID(false, keyRef(5, false), 0x00).encode(), "8403800500"},
        {"KID 84 global", d::KID(false, keyRef(5, true), 0x00).encode(), "8403000500"},
        {"KID 83, number cut to 7 bits", d::KID(true, keyRef(0x8D, false), 0xA5).encode(), "8303800DA5"},
        {"AlgID 41", d::AlgID(0x41).encode(), "890141"},
        {"AlgID 3", d::AlgID(0x3).encode(), "890130"},
        {"AlgID 113", d::AlgID(0x113).encode(), "89021130"},
        {"AlgID 2313", d::AlgID(0x2313).encode(), "89022313"},
        {"AlgID 0", d::AlgID(0).encode(), "890100"},
        {"AlgID 0F0000 shifted", d::AlgID(0x0F0000).encode(), "8903F00000"},
        {"AlgID 1F0000 as it stands", d::AlgID(0x1F0000).encode(), "89031F0000"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.encoding.toHex(), c.expected) << c.what;
}

TEST(HalcyteFcp, SecurityTemplateListsItsRule)
{
    d::ARR rule(hex("02"));
    d::FileSecurityTemplate security;
    security.add(&rule);
    EXPECT_EQ(security.encode().toHex(), "A1038B0102");
}

TEST(HalcyteFcp, TemplatesForDataAndKeyFiles)
{
    struct Case {
        const char *what;
        std::uint16_t size;
        std::string id;
        std::uint8_t rule;
        std::int32_t recordSize; // negative: transparent
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"data file", 300, "C001", 2, -1,
         "621380020"
         "12C820141"
         "8302C001"
         "8A0105"
         "A1038B0102"},
        {"data file with rules", 300, "C001", 8, -1,
         "621380020"
         "12C820141"
         "8302C001"
         "8A0105"
         "A1038B0108"},
        {"public 1024", 140, "0E01", 7, -1,
         "62138002008C820141"
         "83020E01"
         "8A0105"
         "A1038B0107"},
        {"public 1536", 204, "0E07", 7, -1,
         "6213800200CC820141"
         "83020E07"
         "8A0105"
         "A1038B0107"},
        {"public 2048", 268, "0E0D", 7, -1,
         "621380020"
         "10C820141"
         "83020E0D"
         "8A0105"
         "A1038B0107"},
        {"private 1024", 351, "0F01", 6, 69,
         "6217820544410045"
         "06"
         "83020F01"
         "8502015F"
         "8A0105"
         "A1038B0106"},
        {"private 1536", 511, "0F07", 6, 101,
         "6217820544410065"
         "06"
         "83020F07"
         "850201FF"
         "8A0105"
         "A1038B0106"},
        {"private 2048", 671, "0E0D", 6, 133,
         "6217820544410085"
         "06"
         "83020E0D"
         "8502029F"
         "8A0105"
         "A1038B0106"},
    };
    for (const Case &c : cases) {
        if (c.recordSize < 0)
            EXPECT_EQ(d::FCPTransparentEF(c.size, hex(c.id), c.rule).encode().toHex(), c.expected) << c.what;
        else
            EXPECT_EQ(d::FCPLinearVarEF(c.size, hex(c.id), c.recordSize, 6, c.rule).encode().toHex(), c.expected)
                << c.what;
    }
}

TEST(HalcyteFcp, CardCreatesEfAndDfFromTheHalcyteDescriptor)
{
    // The card reads P1 from the descriptor: 38 for a DF, else 00.
    class DfTemplate : public card::iso7816::FileControlParameterDO
    {
    public:
        DfTemplate()
        {
            add(&descriptor);
            add(&id);
        }

    private:
        d::FileDescriptorDO descriptor{0x00, 0x38, 0x00};
        card::iso7816::FileIdDO id{hex("DF03")};
    };
    const auto halcyte = quietCard("Halcyte32");
    card::testing::ScriptedChannel channel;
    channel
        .expect("00E038000A"
                "6208"
                "82023841"
                "8302DF03",
                "9000")
        .expect("00E0000015"
                "62138002000A820141"
                "83020101"
                "8A0105"
                "A1038B0102",
                "9000");
    halcyte->createFile(channel, DfTemplate());
    halcyte->createFile(channel, d::FCPTransparentEF(10, hex("0101"), 2));
    EXPECT_TRUE(channel.finished());
}

} // namespace
