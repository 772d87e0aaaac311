#include <functional>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "CommandTestSupport.h"
#include "HalcyteTestSupport.h"
#include "card/service/FileCreationParams.h"
#include "card/tarvo/halcyte/Halcyte3xCardService.h"

namespace
{

using namespace halcyte_test;
using card::service::DataObjectCreateParams;
using card::service::KeyRef;
using card::service::PrivateKeyCreateParams;
using card::service::PublicKeyCreateParams;
using card::tarvo::halcyte::Halcyte3xCardService;
using card::testing::Kind;
using card::testing::raisedBy;
using card::testing::ScriptedChannel;

const std::string selectParent = "00A4030400";
std::string selectDf(const std::string &id)
{
    return "00A4010C02" + id;
}
std::string selectEf(const std::string &id)
{
    return "00A4020C02" + id;
}

// A service whose child-DF state is set by a real selection first.
struct Fixture {
    explicit Fixture(const std::string &childDf)
        : service(boost::make_shared<Halcyte3xCardService>(quietCard("Halcyte32")))
    {
        if (!childDf.empty()) {
            channel.expect(selectDf(childDf), "9000").expect(selectEf("0000"), "9000");
            service->selectFile(channel, hex(childDf + "0000"));
        }
        setUp = channel.sent().size();
    }
    std::vector<std::string> scenarioSent() const
    {
        const auto all = channel.sentHex();
        return std::vector<std::string>(all.begin() + static_cast<long>(setUp), all.end());
    }
    boost::shared_ptr<Halcyte3xCardService> service;
    ScriptedChannel channel;
    std::size_t setUp = 0;
};

KeyRef keyRef(std::uint16_t bits, const std::string &fileId, std::uint16_t number = 0x0D)
{
    KeyRef key;
    key.keyNumber = number;
    key.keySize = bits;
    key.fileId = hex(fileId);
    return key;
}

TEST(HalcyteFileOperations, SelectCreateDeleteScenarios)
{
    const std::string dataFcp300 = "621380020"
                                   "12C820141"
                                   "8302C001"
                                   "8A0105"
                                   "A1038B01";
    struct Case {
        const char *what;
        std::string childBefore;
        std::function<void(Halcyte3xCardService &, ScriptedChannel &)> run;
        std::vector<std::string> apdus;
        std::string childAfter;
    };
    const DataObjectCreateParams plain;
    const DataObjectCreateParams ruled({card::service::AccessControlRule()});
    const std::vector<Case> cases = {
        {"two-byte select, upper DF",
         "",
         [](auto &s, auto &c) { s.selectFile(c, hex("C002")); },
         {selectEf("C002")},
         ""},
        {"two-byte select leaves the child DF",
         "DF02",
         [](auto &s, auto &c) { s.selectFile(c, hex("C002")); },
         {selectParent, selectEf("C002")},
         ""},
        {"four-byte select from the upper DF",
         "",
         [](auto &s, auto &c) { s.selectFile(c, hex("DF02C001")); },
         {selectDf("DF02"), selectEf("C001")},
         "DF02"},
        {"four-byte select in its own DF",
         "DF02",
         [](auto &s, auto &c) { s.selectFile(c, hex("DF02C001")); },
         {selectEf("C001")},
         "DF02"},
        {"four-byte select from a sibling DF",
         "DF03",
         [](auto &s, auto &c) { s.selectFile(c, hex("DF02C001")); },
         {selectParent, selectDf("DF02"), selectEf("C001")},
         "DF02"},
        {"data file in a child DF",
         "",
         [&](auto &s, auto &c) { s.createFile(c, plain, hex("DF02C001"), 300); },
         {selectDf("DF02"), "00E0000015" + dataFcp300 + "02"},
         "DF02"},
        {"data file with rules",
         "",
         [&](auto &s, auto &c) { s.createFile(c, ruled, hex("DF02C001"), 300); },
         {selectDf("DF02"), "00E0000015" + dataFcp300 + "08"},
         "DF02"},
        {"data file in a sibling DF",
         "DF03",
         [&](auto &s, auto &c) { s.createFile(c, plain, hex("DF02C001"), 300); },
         {selectParent, selectDf("DF02"), "00E0000015" + dataFcp300 + "02"},
         "DF02"},
        {"two-byte data file stays where it is",
         "DF02",
         [&](auto &s, auto &c) { s.createFile(c, plain, hex("C001"), 300); },
         {"00E0000015" + dataFcp300 + "02"},
         "DF02"},
        {"private-key file leaves the child DF",
         "DF02",
         [](auto &s, auto &c) { s.createFile(c, PrivateKeyCreateParams({}, keyRef(2048, "0E0D")), hex("AAAA"), 1); },
         {selectParent, "00E0000019"
                        "6217820544410085"
                        "06"
                        "83020E0D"
                        "8502029F"
                        "8A0105"
                        "A1038B0106"},
         ""},
        {"public-key file, 1024 bits",
         "",
         [](auto &s, auto &c) { s.createFile(c, PublicKeyCreateParams({}, keyRef(1024, "0E01")), hex("AA"), 9); },
         {"00E0000015"
          "62138002008C820141"
          "83020E01"
          "8A0105"
          "A1038B0107"},
         ""},
        {"delete in the current child DF",
         "DF02",
         [](auto &s, auto &c) { s.deleteFile(c, hex("DF02C001")); },
         {"00E4020002C001"},
         "DF02"},
        {"delete in a sibling DF",
         "DF03",
         [](auto &s, auto &c) { s.deleteFile(c, hex("DF02C001")); },
         {selectParent, selectDf("DF02"), "00E4020002C001"},
         "DF02"},
        {"two-byte delete leaves the child DF",
         "DF02",
         [](auto &s, auto &c) { s.deleteFile(c, hex("0E01")); },
         {selectParent, "00E40200020E01"},
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f(c.childBefore);
        for (const std::string &apdu : c.apdus)
            f.channel.expect(apdu, "9000");
        c.run(*f.service, f.channel);
        EXPECT_EQ(f.scenarioSent(), c.apdus);
        EXPECT_TRUE(f.channel.finished());
        EXPECT_EQ(f.service->currentChildDF().toHex(), c.childAfter);
    }
}

TEST(HalcyteFileOperations, RefusalsBeforeAnyCommand)
{
    struct Other : card::service::IFileCreationParams {
        explicit Other(int t) : type(t) {}
        int getType() const override { return type; }
        int type;
    };
    const DataObjectCreateParams plain;
    struct Case {
        const char *what;
        std::function<void(Halcyte3xCardService &, ScriptedChannel &)> run;
        std::string text;
        std::optional<std::uint32_t> data;
    };
    const std::vector<Case> cases = {
        {"select 3 bytes", [](auto &s, auto &c) { s.selectFile(c, hex("DF02C0")); }, "invalid file id size", 3},
        {"select 0 bytes", [](auto &s, auto &c) { s.selectFile(c, qv::Buffer()); }, "invalid file id size", 0},
        {"select 6 bytes", [](auto &s, auto &c) { s.selectFile(c, hex("3F00DF02C001")); }, "invalid file id size", 6},
        {"create 3 bytes", [&](auto &s, auto &c) { s.createFile(c, plain, hex("DF02C0"), 1); }, "Invalid file id size",
         3},
        {"delete 1 byte", [](auto &s, auto &c) { s.deleteFile(c, hex("C0")); }, "Invalid file id size", 1},
        {"data kind, other class", [](auto &s, auto &c) { s.createFile(c, Other(0), hex("C001"), 1); },
         "Failed to cast to DataObjectCreateParams", std::nullopt},
        {"public kind, data record", [&](auto &s, auto &c) { s.createFile(c, Other(1), hex("C001"), 1); },
         "Failed to cast to PublicKeyCreateParams", std::nullopt},
        {"private kind, public record", [](auto &s, auto &c) { s.createFile(c, Other(2), hex("C001"), 1); },
         "Failed to cast to PrivateKeyCreateParams", std::nullopt},
        {"unknown kind", [](auto &s, auto &c) { s.createFile(c, Other(3), hex("C001"), 1); },
         "Unknown card object type", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f("DF02");
        const auto raised = raisedBy([&] { c.run(*f.service, f.channel); });
        ASSERT_TRUE(raised);
        EXPECT_EQ(raised->kind, Kind::invalidData);
        EXPECT_EQ(raised->errorText, c.text);
        EXPECT_EQ(raised->errorData, c.data);
        EXPECT_TRUE(f.scenarioSent().empty());
        EXPECT_EQ(f.service->currentChildDF().toHex(), "DF02");
    }
}

TEST(HalcyteFileOperations, RefusedSelectKeepsTheState)
{
    {
        Fixture f("DF03");
        // The parent selection succeeds, the DF does not exist.
        f.channel.expect(selectParent, "9000").expect(selectDf("DF09"), "6A82");
        const auto raised = raisedBy([&] { f.service->selectFile(f.channel, hex("DF09C001")); });
        ASSERT_TRUE(raised);
        EXPECT_EQ(raised->statusWord, 0x6A82);
        EXPECT_FALSE(f.service->inChildDF());
    }
    {
        Fixture f("DF02");
        f.channel.expect(selectParent, "6A82");
        EXPECT_TRUE(raisedBy([&] { f.service->selectFile(f.channel, hex("C001")); }));
        EXPECT_EQ(f.service->currentChildDF().toHex(), "DF02");
    }
    {
        Fixture f("");
        f.channel.expect(selectDf("DF02"), "6A82");
        EXPECT_TRUE(raisedBy([&] { f.service->deleteFile(f.channel, hex("DF02C001")); }));
        EXPECT_FALSE(f.service->inChildDF());
        EXPECT_TRUE(f.channel.finished());
    }
}

} // namespace
