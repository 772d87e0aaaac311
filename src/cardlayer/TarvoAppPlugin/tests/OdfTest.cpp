// EF.ODF, the directory-file objects it hands out and the writes of the
// directory-file base, over the fake card's in-memory files.
#include <string>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include "FakeCard.h"
#include "ScriptedChannel.h"
#include "app/ApplicationException.h"
#include "app/pkcs15/P15Application.h"
#include "app/pkcs15/fs/ODF.h"
#include "qvtest/TestEnvironment.h"

namespace
{

using app::pkcs15::P15Application;
using app::pkcs15::fs::ODF;
using app::pkcs15::fs::P15File;
using p15test::FakeCard;

// Bound at namespace scope, so the call runs in this file's static initialisation and not inside a
// test.
const qvtest::Environment &environment = qvtest::environment();

// Five entries of eight bytes each. In A006300404024001 the tag A0 selects the PrKDF, 06 and 04
// are lengths, and 0402 introduces the two-byte path 4001. The tags A1, A4, A7 and A8 give the
// PuKDF, CDF, DODF and AODF.
const std::string DEFAULT_ODF = "A006300404024001A106300404024002A406300404024004A706300404024005A806300404024003";

// Yields an empty string when the exception carries no text, so a comparison with the expected
// message fails instead of dereferencing null.
std::string textOf(const app::ApplicationException &e)
{
    const char *const *text = boost::get_error_info<app::tag_error_text>(e);
    return text ? *text : "";
}

// Takes a count of bytes, not digits: zeros(60) is 120 hex digits.
std::string zeros(std::size_t n)
{
    return std::string(2 * n, '0');
}

// Each test gets a fresh fake card and an application on top of it. Tests change card files
// through the card's state, act through the application or its ODF, then check the results, the
// card's bytes or its call log.
class OdfTest : public ::testing::Test
{
protected:
    OdfTest() : card(FakeCard::make()), application(new P15Application(card, "label", "")) {}

    // Replaces the whole of 5031 behind the application's back. An ODF that has already read the
    // file keeps its old identifiers until the application's cache is cleared.
    void setOdf(const std::string &hexContent) { card->state().files["5031"] = qv::Buffer::fromHex(hexContent); }
    // The identifiers of CDF, AODF, DODF, PrKDF, PuKDF and TokenInfo.
    std::string ids()
    {
        // Joins the identifiers with commas and leaves an empty field for a kind without an entry.
        // This relies on the kinds being consecutive from EF_CDF, which is 0 and so gets no
        // leading comma.
        std::string text;
        const auto &odf = application->getODF();
        for (int type = P15File::EF_CDF; type <= P15File::EF_TokenInfo; ++type)
            text += (type ? "," : "") + odf->getFileId(channel, application->getFileAccessService(), type).toHex();
        return text;
    }
    std::size_t calls(const std::string &call) const
    {
        // Counts log entries equal to the whole text, arguments included; a comparison adds 0 or
        // 1.
        std::size_t n = 0;
        for (const std::string &c : card->state().calls)
            n += c == call;
        return n;
    }

    // Declared before the application because members are initialised in this order and the
    // application is built from the card.
    boost::shared_ptr<FakeCard> card;
    boost::shared_ptr<P15Application> application;
    card::testing::ScriptedChannel channel;
};

TEST_F(OdfTest, FileIdentifiersFromEFODF)
{
    struct Row {
        const char *name;
        std::string content;
        const char *ids; // CDF AODF DODF PrKDF PuKDF TokenInfo
    };
    // Paths of four and six bytes yield their last two bytes, while the eight-byte path yields
    // bytes five and six: 3F00501544014405 gives 4401. One-byte and empty paths give 0000, but a
    // three-byte path leaves the earlier 4401 in place. The cut-off row lacks one byte of the last
    // entry, so just the AODF is lost.
    const Row rows[] = {
        {"card initialisation", DEFAULT_ODF + zeros(60), "4004,4003,4005,4001,4002,5032"},
        {"no trailing zeros", DEFAULT_ODF, "4004,4003,4005,4001,4002,5032"},
        {"first byte 00", "00" + DEFAULT_ODF, ",,,,,5032"},
        {"empty file", "", ",,,,,5032"},
        {"later entry wins", "A406300404024401A406300404024402", "4402,,,,,5032"},
        {"cut off", DEFAULT_ODF.substr(0, DEFAULT_ODF.size() - 2), "4004,,4005,4001,4002,5032"},
        {"objects, not a path",
         "A002A000"
         "A106300404024002",
         ",,,,4002,5032"},
        {"trustedPublicKeys ends the list", "A006300404024001A206300404024009A106300404024002", ",,,4001,,5032"},
        {"six-byte path", "A40A300804063F0050154401", "4401,,,,,5032"},
        {"four-byte path", "A408300604045015440200", "4402,,,,,5032"},
        {"eight-byte path", "A40C300A04083F00501544014405", "4401,,,,,5032"},
        {"one-byte path", "A405300304014400", "0000,,,,,5032"},
        {"empty path", "A404300204000000", "0000,,,,,5032"},
        {"odd path skipped", "A406300404024401A407300504033F0050", "4401,,,,,5032"},
        {"index and length ignored", "A00C300A040240010201008001100000", ",,,4001,,5032"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Both are rebuilt for each row, since an application that had read one row's EF.ODF would
        // answer the next row from memory.
        card = FakeCard::make();
        application.reset(new P15Application(card, "label", ""));
        setOdf(row.content);
        EXPECT_EQ(ids(), row.ids);
    }
}

TEST_F(OdfTest, EFODFIsReadOnceAndAgainOnlyAfterAFailure)
{
    setOdf(DEFAULT_ODF + zeros(60));
    card->failAt("readFile", 1, p15test::cardFailure(0x6F00));
    const auto &odf = application->getODF();
    EXPECT_THROW(odf->getFileId(channel, application->getFileAccessService(), P15File::EF_CDF), card::CardException);
    // The failed read leaves the flag set, which is what makes the next request try again.
    EXPECT_TRUE(odf->mustRead);
    // The token information's identifier is fixed, but EF.ODF is read first.
    EXPECT_EQ(odf->getFileId(channel, application->getFileAccessService(), P15File::EF_TokenInfo).toHex(), "5032");
    EXPECT_FALSE(odf->mustRead);
    EXPECT_EQ(ids(), "4004,4003,4005,4001,4002,5032");
    // One failed and one successful attempt; the six lookups inside ids() add none.
    EXPECT_EQ(calls("selectFile 5031"), 2u);
    EXPECT_EQ(calls("readFile 0 0"), 2u);
    // Values just above, below and far beyond the valid range 0 to 5.
    for (const int type : {6, -1, 100}) {
        try {
            odf->getFileId(channel, application->getFileAccessService(), type);
            ADD_FAILURE() << type;
        } catch (const app::ApplicationException &e) {
            EXPECT_EQ(textOf(e), "unknown PKCS#15 file type parameter");
        }
    }
    // An unknown kind before the first read: EF.ODF is read all the same.
    auto other = boost::shared_ptr<P15Application>(new P15Application(card, "label", ""));
    EXPECT_THROW(other->getODF()->getFileId(channel, other->getFileAccessService(), 6), app::ApplicationException);
    // The second application has its own ODF but shares the card, so its single read raises the
    // logged count from 2 to 3.
    EXPECT_EQ(calls("readFile 0 0"), 3u);
}

TEST_F(OdfTest, ClearCacheDropsTheODFAndKeepsTheRecords)
{
    setOdf(DEFAULT_ODF);
    // Held by value so that the old ODF outlives clearCache(); the later inequality then compares
    // two live objects, not a reused address.
    const boost::shared_ptr<ODF> first = application->getODF();
    EXPECT_EQ(first, application->getODF());
    // One file object of each kind, handed out again and again.
    EXPECT_EQ(first->getCDF(), first->getCDF());
    EXPECT_EQ(first->getAODF(), first->getAODF());
    EXPECT_EQ(first->getCDF()->fileType, P15File::EF_CDF);
    EXPECT_EQ(first->getAODF()->fileType, P15File::EF_AODF);
    EXPECT_EQ(first->getDODF()->fileType, P15File::EF_DODF);
    EXPECT_EQ(first->getPrKDF()->fileType, P15File::EF_PrKDF);
    EXPECT_EQ(first->getPuKDF()->fileType, P15File::EF_PuKDF);
    EXPECT_EQ(first->getTokenInfo()->fileType, P15File::EF_TokenInfo);
    EXPECT_EQ(first->getAODF()->pinService.get(), &application->getPinManagementService());
    // Puts one record in the application's CDF entries, to be looked for after the cache is
    // dropped.
    first->getCDF()->updateEncodedAttributes(qv::Buffer::fromHex("4401"), qv::Buffer::fromHex("3000"));
    EXPECT_EQ(ids(), "4004,4003,4005,4001,4002,5032");

    application->clearCache();
    const boost::shared_ptr<ODF> second = application->getODF();
    EXPECT_NE(first, second);
    EXPECT_EQ(ids(), "4004,4003,4005,4001,4002,5032");
    // One read for each ODF object: the first ids() and the one after clearCache().
    EXPECT_EQ(calls("readFile 0 0"), 2u);
    EXPECT_EQ(application->getEncodedEntries(P15File::EF_CDF).size(), 1u);
}

TEST_F(OdfTest, FilesHoldTheirOwnersWeakly)
{
    setOdf(DEFAULT_ODF);
    const auto cdf = application->getODF()->getCDF();
    boost::weak_ptr<ODF> odf = application->getODF();
    boost::weak_ptr<P15Application> owner = application;
    // Drops the last strong reference to the application, and its ODF goes with it. The CDF object
    // survives through the local pointer, but holding it does not keep its owners alive.
    application.reset();
    EXPECT_TRUE(owner.expired());
    EXPECT_TRUE(odf.expired());
    // The last operation passes the card itself as file access, because the application's service
    // is gone by then.
    const std::vector<std::function<void()>> operations = {
        [&] { cdf->clearContent(); },
        [&] { cdf->updateEncodedAttributes(qv::Buffer::fromHex("01"), qv::Buffer::fromHex("3000")); },
        [&] { cdf->getFileId(channel, *card); },
    };
    for (const auto &operation : operations) {
        try {
            operation();
            ADD_FAILURE();
        } catch (const app::ApplicationException &e) {
            EXPECT_EQ(textOf(e), "failed to get shared ptr from weak ptr");
        }
    }
}

TEST_F(OdfTest, ForwardingReachesTheApplication)
{
    const auto &odf = application->getODF();
    EXPECT_EQ(odf->getFreeFileId(app::pkcs15::fs::Certificate).toHex(), "DF02C001");
    EXPECT_EQ(odf->getFreeKeyReference(app::pkcs15::fs::PublicKey1024).keyNumber, 0x81);
    try {
        odf->getFreeKeyReference(app::pkcs15::fs::DataObject);
        ADD_FAILURE();
    } catch (const app::ApplicationException &e) {
        EXPECT_EQ(textOf(e), "unable to get key reference for non-key type");
    }
    // The returned content is the one record, 3000, followed by the end mark 0000.
    EXPECT_EQ(
        odf->updateEncodedAttributes(odf->getDODF().get(), qv::Buffer::fromHex("0D81"), qv::Buffer::fromHex("3000"))
            .toHex(),
        "30000000");
    odf->clearContent(odf->getDODF().get());
    EXPECT_TRUE(application->getEncodedEntries(P15File::EF_DODF).empty());
}

TEST_F(OdfTest, WritesAndClearingOnTheCard)
{
    setOdf(DEFAULT_ODF);
    card->state().files["4004"] = qv::Buffer::fromHex("FFFFFFFFFFFFFFFFFFFFFFFF");
    const auto cdf = application->getODF()->getCDF();
    const auto &files = application->getFileAccessService();
    // The writes below follow this selection, whereas clearOnCard() selects the file itself.
    files.selectFile(channel, qv::Buffer::fromHex("4004"));
    cdf->writeEncodedAttributes(channel, files, qv::Buffer::fromHex("01"), qv::Buffer::fromHex("3001AA"));
    cdf->writeEncodedAttributes(channel, files, qv::Buffer::fromHex("02"), qv::Buffer::fromHex("3001BB"));
    // The second record goes in at offset 3, over the first end mark, and a new 0000 follows it.
    // The last four bytes keep their old FF.
    EXPECT_EQ(card->state().files["4004"].toHex(), "3001AA3001BB0000FFFFFFFF");
    cdf->writeEncodedAttributes(channel, files, qv::Buffer::fromHex("01"), qv::Buffer::fromHex("3002CCCC"));
    // Rewriting identifier 01 with a record one byte longer moves 3001BB from offset 3 to 4 and
    // the end mark from 6 to 7.
    EXPECT_EQ(card->state().files["4004"].toHex(), "3002CCCC3001BB0000FFFFFF");

    // A refused write: the record is emptied and the file is to be read.
    cdf->mustRead = false;
    // Failure positions count from the card's creation, so the next write is the current count
    // plus one.
    card->failAt("updateFile", card->state().counts["updateFile"] + 1, p15test::cardFailure(0x6581));
    EXPECT_THROW(cdf->writeEncodedAttributes(channel, files, qv::Buffer::fromHex("03"), qv::Buffer::fromHex("3001DD")),
                 card::CardException);
    EXPECT_TRUE(application->getEncodedEntries(P15File::EF_CDF).empty());
    EXPECT_EQ(cdf->endOffset, 0);
    EXPECT_TRUE(cdf->mustRead);

    // Clearing: one selection, the end mark at 0, an empty record.
    cdf->updateEncodedAttributes(qv::Buffer::fromHex("01"), qv::Buffer::fromHex("3002CCCC"));
    cdf->clearOnCard(channel, files);
    // Just the first two bytes change; the old bytes stay behind the end mark. They also show that
    // the refused write left the file as it was.
    EXPECT_EQ(card->state().files["4004"].toHex(), "0000CCCC3001BB0000FFFFFF");
    // With EF.ODF read: one selection and one write.
    card->state().calls.clear();
    cdf->clearOnCard(channel, files);
    EXPECT_EQ(card->state().calls, (std::vector<std::string>{"selectFile 4004", "updateFile 0 0000"}));
    EXPECT_TRUE(application->getEncodedEntries(P15File::EF_CDF).empty());
}

} // namespace
