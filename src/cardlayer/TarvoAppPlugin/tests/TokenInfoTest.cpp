// The token information over the fake card: values both ways (known
// answers made by pyasn1/make_token_info.py), EF.TokenInfo read in chunks,
// and the rewrite with what the object does not model kept.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include "FakeCard.h"
#include "TestDirectory.h"
#include "app/ApplicationException.h"
#include "app/pkcs15/P15Application.h"
#include "app/pkcs15/fs/DirectoryFiles.h"
#include "app/pkcs15/fs/ODF.h"
#include "app/pkcs15/object/P15ApplicationInfo.h"
#include "qvtest/TestEnvironment.h"

namespace
{

using app::pkcs15::P15Application;
using app::pkcs15::object::P15ApplicationInfo;
using p15test::FakeCard;

const qvtest::Environment &environment = qvtest::environment();

const std::string MAKER = "3026020100040A303132333435363738390C05546172766F800A546172766F206361726403020440";
const std::string MAKER_CHANGED = "3039020100040A303132333435363738390C05546172766F800C546172766F2063617264203203020440"
                                  "180F32303234303530313030303030305A";
const std::string FULL_TAIL =
    "030204A0300A300802010106032A0304A10680010A860114A22A301A02010102010305000302064006092A864886F70D01010B020105300C"
    "02010202010405000302078083064973737565728406486F6C646572180F32303233303130323132333435365A1302656E";
const std::string FULL = "3081800201010405534E2D37370C054D616B6572800443617264" + FULL_TAIL;
const std::string FULL_CHANGED =
    "30818F0201010405534E2D37370C054D616B6572801341206C6F6E6765722063617264206C6162656C" + FULL_TAIL;
const std::string REFERENCED = "3036020100040A303132333435363738390C05546172766F800A546172766F2063617264030204403008"
                               "300602010006012A300404025033";
const std::string FIVE_FLAGS = "3026020100040A303132333435363738390C05546172766F800A546172766F206361726403020348";

const std::vector<std::string> TEN = {"1.2.840.113549.1.1.1",  "1.3.36.3.3.1.3",        "1.3.36.3.3.1.2",
                                      "1.2.840.113549.1.1.2",  "1.2.840.113549.1.1.4",  "1.2.840.113549.1.1.5",
                                      "1.2.840.113549.1.1.14", "1.2.840.113549.1.1.11", "1.2.840.113549.1.1.12",
                                      "1.2.840.113549.1.1.13"};

std::string textOf(const app::ApplicationException &e)
{
    const char *const *text = boost::get_error_info<app::tag_error_text>(e);
    return text ? *text : "";
}

qv::Buffer hex(const std::string &h)
{
    return qv::Buffer::fromHex(h);
}

struct Card {
    explicit Card(const std::string &content, std::size_t size = 200)
        : card(FakeCard::make()), application(new P15Application(card, "label", ""))
    {
        card->state().files["5031"] = hex("A806300404024401");
        qv::Buffer file(size);
        const qv::Buffer bytes = hex(content);
        std::copy_n(bytes.begin(), std::min(size, bytes.size()), file.begin());
        card->state().files["5032"] = file;
    }
    const boost::shared_ptr<app::pkcs15::fs::TokenInfo> &tokenInfo() { return application->getODF()->getTokenInfo(); }
    std::vector<std::string> callsSince(std::size_t mark) const
    {
        const auto &c = card->state().calls;
        return std::vector<std::string>(c.begin() + static_cast<long>(mark), c.end());
    }
    std::size_t mark() const { return card->state().calls.size(); }
    std::string fileStart(std::size_t n) { return card->state().files["5032"].get(0, n).toHex(); }
    std::vector<std::string> recordKeys()
    {
        std::vector<std::string> keys;
        for (const auto &e : application->getEncodedEntries(app::pkcs15::fs::P15File::EF_TokenInfo))
            keys.push_back(e.key.toHex() + "@" + std::to_string(e.offset));
        return keys;
    }
    boost::shared_ptr<FakeCard> card;
    boost::shared_ptr<P15Application> application;
    p15test::SizedChannel channel;
};

TEST(TokenInfoTest, ValuesDecodeInTheirOrderWithTheOneRule)
{
    Card c("");
    P15ApplicationInfo full(hex(FULL + "0000"), c.tokenInfo());
    EXPECT_EQ(FULL.size() / 2, full.decode());
    EXPECT_EQ(1, full.getVersion());
    EXPECT_EQ("SN-77", full.getSerialNumber());
    EXPECT_EQ("Maker", *full.getManufacturerId());
    EXPECT_EQ("Card", *full.getLabel());
    EXPECT_EQ(0xA, full.getTokenFlags());
    // The algId of each entry, empty where it has none.
    EXPECT_EQ((std::vector<std::string>{"1.2.840.113549.1.1.11", ""}), *full.getSupportedAlgorithms());
    EXPECT_EQ("Issuer", *full.getIssuerId());
    EXPECT_EQ("Holder", *full.getHolderId());
    EXPECT_EQ("en", *full.getPreferredLanguage());
    ASSERT_TRUE(full.getLastUpdate());
    EXPECT_EQ(2023, full.getLastUpdate()->year);
    EXPECT_EQ(1, full.getLastUpdate()->month);
    EXPECT_EQ(2, full.getLastUpdate()->day);
    EXPECT_EQ("Tarvo PKCS15 Application", *full.getApplicationLabel());
    ASSERT_EQ(1u, full.getAccessControlRules().size());
    EXPECT_EQ(0x020A, full.getAccessControlRules()[0].accessMode);
    auto *condition =
        dynamic_cast<const app::AuthIdSecurityCondition *>(full.getAccessControlRules()[0].condition.get());
    ASSERT_NE(nullptr, condition);
    EXPECT_EQ("04", condition->getAuthId().toHex());
    // Unchanged, it encodes as it was read.
    EXPECT_EQ(FULL, full.encode().toHex());

    P15ApplicationInfo maker(hex(MAKER), c.tokenInfo());
    maker.decode();
    EXPECT_EQ(TEN, *maker.getSupportedAlgorithms());
    EXPECT_EQ(0x4, maker.getTokenFlags());
    EXPECT_FALSE(maker.getIssuerId() || maker.getHolderId() || maker.getPreferredLanguage() || maker.getLastUpdate());
    EXPECT_EQ(MAKER, maker.encode().toHex());
    // Token flags as 4 bits, the date's digits then 000000Z.
    maker.setLabel("Tarvo card 2");
    maker.setLastUpdate({2024, 5, 1});
    EXPECT_EQ(MAKER_CHANGED, maker.encode().toHex());

    const struct {
        const std::string &value;
        const char *text;
    } refused[] = {
        {REFERENCED, "TokenInfo: last update by referenced time not supported."},
        {FIVE_FLAGS, "Token flags not PKCS#15 compatible"},
    };
    for (const auto &row : refused) {
        P15ApplicationInfo info(hex(row.value), c.tokenInfo());
        try {
            info.decode();
            ADD_FAILURE() << row.text;
        } catch (const app::InvalidDataException &e) {
            EXPECT_EQ(row.text, textOf(e));
        }
    }
}

TEST(TokenInfoTest, TheFileIsReadInChunksUpToTheOneThatCompletesTheValue)
{
    // Response size, the reads after the head.
    const struct {
        std::uint16_t max;
        std::size_t reads;
    } rows[] = {{255, 1}, {64, 3}, {16, 9}}; // for 131 bytes
    for (const auto &row : rows) {
        SCOPED_TRACE(row.max);
        Card c(FULL + MAKER);
        c.channel.max = row.max;
        // EF.ODF is read first.
        c.application->getODF()->readFromCard(c.channel, c.application->getFileAccessService());
        const std::size_t mark = c.mark();
        auto info = c.application->getApplicationInfo(c.channel);
        ASSERT_TRUE(info);
        EXPECT_EQ("SN-77", info->getSerialNumber());
        const auto calls = c.callsSince(mark);
        EXPECT_EQ(2 + row.reads, calls.size());
        EXPECT_EQ("readFile 0 2", calls[1]);
        // Only the first value is recorded.
        EXPECT_EQ((std::vector<std::string>{"534E2D3737@0"}), c.recordKeys());
        EXPECT_EQ(FULL.size() / 2, c.tokenInfo()->endOffset);
        EXPECT_FALSE(c.tokenInfo()->mustRead);
    }
    // An empty file: no object.
    Card empty("0000");
    EXPECT_FALSE(empty.application->getApplicationInfo(empty.channel));
    EXPECT_FALSE(empty.tokenInfo()->mustRead);
    // A value cut off by the end of the file: the codec's text after the whole file was read.
    Card cut(FULL, FULL.size() / 2 - 3);
    cut.channel.max = 64;
    try {
        cut.application->getApplicationInfo(cut.channel);
        ADD_FAILURE();
    } catch (const app::InvalidDataException &e) {
        EXPECT_EQ("EF(TokenInfo) could not be decoded", textOf(e));
        const std::string *codec = boost::get_error_info<app::pkcs15::fs::tag_codec_text>(e);
        ASSERT_NE(nullptr, codec);
        EXPECT_NE(std::string::npos, codec->find("P15-TokenInfo")) << *codec;
    }
}

TEST(TokenInfoTest, WriteProbesAndWritesAtOffsetZeroKeepingWhatItDoesNotModel)
{
    Card c(FULL);
    auto info = c.application->getApplicationInfo(c.channel);
    std::size_t mark = c.mark();
    c.application->writeCardObject(c.channel, *info);
    EXPECT_TRUE(c.callsSince(mark).empty());

    info->setLabel("A longer card label");
    c.tokenInfo()->writeOffset = 7;
    mark = c.mark();
    c.application->writeCardObject(c.channel, *info);
    const auto calls = c.callsSince(mark);
    const std::size_t growth = (FULL_CHANGED.size() - FULL.size()) / 2;
    ASSERT_EQ(3u, calls.size());
    EXPECT_EQ("selectFile 5032", calls[0]);
    EXPECT_EQ("readFile " + std::to_string(FULL.size() / 2 + growth + 1) + " 1", calls[1]);
    EXPECT_EQ("updateFile 0 " + FULL_CHANGED + "0000", calls[2]);
    EXPECT_EQ(FULL_CHANGED, c.fileStart(FULL_CHANGED.size() / 2));

    // A new application object reads the label back; a changed serial
    // number replaces the one entry.
    boost::shared_ptr<P15Application> again(new P15Application(c.card, "label", ""));
    auto reread = again->getApplicationInfo(c.channel);
    EXPECT_EQ("A longer card label", *reread->getLabel());
    reread->setSerialNumber("SN-8");
    again->writeCardObject(c.channel, *reread);
    std::vector<std::string> keys;
    for (const auto &e : again->getEncodedEntries(app::pkcs15::fs::P15File::EF_TokenInfo))
        keys.push_back(e.key.toHex() + "@" + std::to_string(e.offset));
    EXPECT_EQ((std::vector<std::string>{"534E2D38@0"}), keys);
    EXPECT_EQ("SN-8", again->getApplicationInfo(c.channel)->getSerialNumber());
}

// Components after preferredLanguage, which the module does not know,
// come back as they were read, at the end, after any change; a value
// without them is written as before (the rows above).
TEST(TokenInfoTest, ComponentsAfterPreferredLanguageAreKeptOnRewrite)
{
    const std::string extras = "300B06042A03040506038837018502012C";
    const struct {
        const char *what;
        std::string read;
        std::function<void(app::object::IApplicationInfo &)> change;
        std::string written;
    } rows[] = {
        {"everything, a longer label", FULL.substr(0, 4) + "91" + FULL.substr(6) + extras,
         [](app::object::IApplicationInfo &i) { i.setLabel("A longer card label"); },
         FULL_CHANGED.substr(0, 4) + "A0" + FULL_CHANGED.substr(6) + extras},
        {"the maker's form, label and date", "3029" + MAKER.substr(4) + "850107",
         [](app::object::IApplicationInfo &i) {
             i.setLabel("Tarvo card 2");
             i.setLastUpdate({2024, 5, 1});
         },
         "303C" + MAKER_CHANGED.substr(4) + "850107"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        Card c(row.read);
        auto info = c.application->getApplicationInfo(c.channel);
        ASSERT_TRUE(info);
        row.change(*info);
        c.application->writeCardObject(c.channel, *info);
        EXPECT_EQ(row.written, c.fileStart(row.written.size() / 2));
        // Read back and encoded again unchanged: the same bytes.
        boost::shared_ptr<P15Application> again(new P15Application(c.card, "label", ""));
        auto reread = again->getApplicationInfo(c.channel);
        ASSERT_TRUE(reread);
        EXPECT_EQ(row.written, dynamic_cast<P15ApplicationInfo &>(*reread).encode().toHex());
    }
}

TEST(TokenInfoTest, WriteRefusals)
{
    {
        Card c(MAKER);
        auto info = c.application->getApplicationInfo(c.channel);
        info->setTokenFlags(0x10);
        const std::size_t mark = c.mark();
        try {
            c.application->writeCardObject(c.channel, *info);
            ADD_FAILURE();
        } catch (const app::InvalidDataException &e) {
            EXPECT_EQ("TokenInfo TokenFlags not PKCS#15 conform.", textOf(e));
        }
        EXPECT_TRUE(c.callsSince(mark).empty());
    }
    {
        // An empty serial number decodes; the write fails after the probe.
        Card c("301C02010004000C05546172766F800A546172766F206361726403020440");
        auto info = c.application->getApplicationInfo(c.channel);
        ASSERT_TRUE(info);
        EXPECT_EQ("", info->getSerialNumber());
        info->setLabel("The empty serial, longer");
        const std::size_t mark = c.mark();
        try {
            c.application->writeCardObject(c.channel, *info);
            ADD_FAILURE();
        } catch (const app::InvalidDataException &e) {
            EXPECT_EQ("serial number required but not found", textOf(e));
        }
        const auto calls = c.callsSince(mark);
        ASSERT_EQ(2u, calls.size());
        EXPECT_EQ(0u, calls[1].find("readFile "));
    }
    {
        // A failed write leaves the file to be read again.
        Card c(MAKER);
        auto info = c.application->getApplicationInfo(c.channel);
        info->setLabel("Changed");
        c.card->failAt("updateFile", 1, p15test::cardFailure(0x6581));
        EXPECT_THROW(c.application->writeCardObject(c.channel, *info), card::CardException);
        EXPECT_TRUE(c.tokenInfo()->mustRead);
        EXPECT_TRUE(c.recordKeys().empty());
        c.application->writeCardObject(c.channel, *info);
        EXPECT_EQ((std::vector<std::string>{"30313233343536373839@0"}), c.recordKeys());
    }
    {
        Card c(MAKER, MAKER.size() / 2 + 2);
        auto info = c.application->getApplicationInfo(c.channel);
        info->setLabel("A label longer than the file");
        try {
            c.application->writeCardObject(c.channel, *info);
            ADD_FAILURE();
        } catch (const app::OutOfMemoryException &e) {
            EXPECT_EQ("EF(TokenInfo) out of memory", textOf(e));
        }
        try {
            c.application->readCardObject(c.channel, *info);
            ADD_FAILURE();
        } catch (const app::OperationNotSupportedException &e) {
            EXPECT_EQ("read not supported", textOf(e));
        }
        try {
            c.application->deleteCardObject(c.channel, *info);
            ADD_FAILURE();
        } catch (const app::OperationNotSupportedException &e) {
            EXPECT_EQ("remove not supported", textOf(e));
        }
    }
}

} // namespace
