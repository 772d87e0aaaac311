/*
 * Tests the Halcyte card services without a card, against a channel that holds a script of
 * expected commands and their answers. Served pairs a service with such a channel, and as its card
 * is built without commands, what the channel records comes from the calls under test. A test
 * first scripts the exchanges, then calls the service, and at the end checks that the script is
 * used up or that nothing was sent. Refusals are examined through raisedBy or a catch block, down
 * to the text and data they carry. The order of the scripted commands matters, since it is part of
 * what is tested.
 */
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "CommandTestSupport.h"
#include "HalcyteTestSupport.h"
#include "card/CardException.h"
#include "card/ICardChannel.h"
#include "card/tarvo/halcyte/Halcyte30CardService.h"
#include "card/tarvo/halcyte/Halcyte3xCardService.h"
#include "card/tarvo/halcyte/sm/HalcyteSecureMessagingEngine.h"

namespace
{

using namespace halcyte_test;
using card::ICard;
using card::tarvo::halcyte::Halcyte30CardService;
using card::tarvo::halcyte::Halcyte3xCardService;
using card::testing::Kind;
using card::testing::raisedBy;
using card::testing::ScriptedChannel;

// A service over a card built without commands, and the channel its
// operations use.
struct Served {
    // The channel takes no part in building the card, so its record starts empty.
    explicit Served(const std::string &name = "Halcyte32")
        : service(boost::make_shared<Halcyte3xCardService>(quietCard(name))),
          channel(boost::make_shared<ScriptedChannel>())
    {
    }
    boost::shared_ptr<Halcyte3xCardService> service;
    boost::shared_ptr<ScriptedChannel> channel;
};

TEST(HalcyteCardService, InterfacesInTheirOrderOneObject)
{
    Served s;
    const std::vector<std::string> names = {"Card",
                                            "FileAccessService",
                                            "FileSystemService",
                                            "CryptographyService",
                                            "PinManagementService",
                                            "AsymmetricKeyManagementService",
                                            "CardManagementService"};
    // Vectors are compared element by element, so the order of the names counts as well.
    EXPECT_EQ(s.service->getInterfaceNames(), names);
    // Converted to the base type first, so that the loop compares like pointers: each name must
    // lead to the same object.
    const boost::shared_ptr<card::IBaseInterface> self = s.service;
    for (const std::string &name : names) {
        EXPECT_TRUE(s.service->hasInterface(name)) << name;
        EXPECT_EQ(s.service->getInterface(name), self) << name;
    }
    // The lower-case "card" shows that names are matched exactly.
    for (const char *name : {"Applet", "AppletManagementService", "card"})
        EXPECT_FALSE(s.service->hasInterface(name)) << name;
    // An unknown name raises an exception instead of giving an empty pointer.
    EXPECT_THROW(s.service->getInterface("Applet"), card::UnsupportedInterfaceException);
    EXPECT_FALSE(s.service->isInitialized());
    EXPECT_TRUE(s.channel->sent().empty());
}

TEST(HalcyteCardService, CardGettersSendNothing)
{
    for (const char *name : {"Halcyte30", "Halcyte31", "Halcyte32", "Halcyte33"}) {
        SCOPED_TRACE(name);
        // A second card of the same model supplies the expected values, so the service must pass
        // on the card's fields unchanged.
        const auto reference = quietCard(name);
        Served s(name);
        const ICard &card = *s.service;
        EXPECT_EQ(card.getName(), name);
        EXPECT_EQ(card.getATR(), reference->atr);
        EXPECT_EQ(card.getOperatingSystem(), reference->operatingSystem);
        EXPECT_EQ(card.getLifeCycle(), reference->lifeCycle);
        EXPECT_EQ(card.getSerialNumber(), reference->serialNumber);
        EXPECT_EQ(card.getProtocol(), reference->protocol);
        EXPECT_EQ(card.getManufacturer(), reference->manufacturer);
        EXPECT_EQ(card.getAlgorithms(), reference->algorithms);
        EXPECT_EQ(card.getCardFlag1(), reference->cardFlag1);
        EXPECT_EQ(card.getChipBatchId(), "");
        EXPECT_EQ(card.getChipFabricator(), "");
        EXPECT_FALSE(card.getCardFlag2());
        EXPECT_FALSE(card.isJavaCard());
        EXPECT_EQ(card.getPinLengthRange().minLength, 4);
        EXPECT_EQ(card.getPinLengthRange().maxLength, 12);
        // A channel is handed over, yet both values are -1 and nothing is sent on it.
        EXPECT_EQ(card.getExtraInfo(*s.channel).info1, -1);
        EXPECT_EQ(card.getExtraInfo(*s.channel).info2, -1);
        EXPECT_TRUE(s.channel->sent().empty());
    }
}

TEST(HalcyteCardService, ChannelsOpenAndCloseWithManageChannel)
{
    Served s;
    {
        const auto basic = s.service->openChannel(s.channel, ICard::BASIC_CHANNEL);
        ASSERT_TRUE(basic);
        EXPECT_EQ(basic->getLogicalChannel(), 0);
        // The basic channel needs no command, neither for this close nor for the release at the
        // end of the scope.
        basic->close();
    }
    EXPECT_TRUE(s.channel->sent().empty());

    // The open command has class 00 and gets the number 01 back. The close then names the channel
    // twice, in the class byte and in P2.
    s.channel->expect("0070000001", "019000").expect("01708001", "9000");
    {
        const auto logical = s.service->openChannel(s.channel, ICard::LOGICAL_CHANNEL);
        EXPECT_EQ(logical->getLogicalChannel(), 1);
        EXPECT_EQ(s.channel->sent().size(), 1u);
        logical->close();
        logical->close(); // once closed, left alone
    }
    EXPECT_TRUE(s.channel->finished());

    // The destructor closes and swallows a failure.
    s.channel->expect("0070000001", "029000").expect("02708002", "6A81");
    // The returned pointer is released at once, so the refused 02708002 comes from the destructor,
    // which must not throw.
    s.service->openChannel(s.channel, ICard::LOGICAL_CHANNEL).reset();
    EXPECT_TRUE(s.channel->finished());

    // close itself lets the failure pass.
    s.channel->expect("0070000001", "039000").expect("03708003", "6A81").expect("03708003", "9000");
    {
        const auto logical = s.service->openChannel(s.channel, ICard::LOGICAL_CHANNEL);
        // The failed close leaves the channel marked as open, so the destructor tries again at the
        // end of the scope; that is why 03708003 is scripted twice, refused and then accepted.
        EXPECT_TRUE(raisedBy([&] { logical->close(); }));
    }
    EXPECT_TRUE(s.channel->finished());

    // A number the class byte cannot carry gives no channel.
    s.channel->expect("0070000001", "049000").expect("00708004", "9000");
    // Channel 4 is closed with class 00, since its number does not fit the class byte; it appears
    // in P2 alone.
    const auto raised = raisedBy([&] { s.service->openChannel(s.channel, ICard::LOGICAL_CHANNEL); });
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->kind, Kind::invalidData);
    EXPECT_EQ(raised->errorText, "Invalid channel number");
    EXPECT_EQ(raised->errorData, 4u);
    EXPECT_TRUE(s.channel->finished());
}

// A channel the card opened with a number the class byte cannot carry is
// closed from the basic channel before the refusal, which a failed close
// does not hide. A number that is no logical channel at all is not sent.
TEST(HalcyteCardService, RefusedChannelNumberIsClosedFirst)
{
    // One row per way the clean-up can end. The number is what the refusal must report, the same
    // value as opened but in decimal: 13 in hex is 19.
    struct Case {
        const char *name;
        std::string opened;
        std::string close;       // empty: nothing sent to close
        std::string closeAnswer; // empty: the transport fails
        std::uint32_t number;
    };
    const Case cases[] = {
        {"closed", "04", "00708004", "9000", 4},          // the first number above the basic coding
        {"highest number", "13", "00708013", "9000", 19}, // the last one P2 can name
        {"close refused", "05", "00708005", "6A81", 5},   // the refusal still comes
        {"close lost", "07", "00708007", "", 7},          // and also after a transport failure
        {"no channel number", "FF", "", "", 255},         // nothing P2 could name
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Served s;
        s.channel->expect("0070000001", c.opened + "9000");
        // Three setups: a close with an answer, a close lost in transport, or no close at all. In
        // the last, only the open command is scripted.
        if (!c.close.empty() && !c.closeAnswer.empty())
            s.channel->expect(c.close, c.closeAnswer);
        else if (!c.close.empty())
            s.channel->expectFailure(c.close);
        const auto raised = raisedBy([&] { s.service->openChannel(s.channel, ICard::LOGICAL_CHANNEL); });
        ASSERT_TRUE(raised);
        EXPECT_EQ(raised->kind, Kind::invalidData);
        EXPECT_EQ(raised->errorText, "Invalid channel number");
        EXPECT_EQ(raised->errorData, c.number);
        EXPECT_TRUE(s.channel->finished());
        // A close that failed in transport is still counted as sent, so "close lost" also gives
        // two.
        EXPECT_EQ(s.channel->sent().size(), c.close.empty() ? 1u : 2u);
    }
}

TEST(HalcyteCardService, SelectionsAndTheCurrentDfFlag)
{
    Served s;
    // The explicit length keeps the zero bytes: five bytes of prefix and seven of "PKCS-15" make
    // 12, the 0C in the command below.
    const std::string aid("\xA0\x00\x00\x00\x63PKCS-15", 12);
    s.channel->expect("00A4040C0CA000000063504B43532D3135", "9000");
    s.service->selectApplication(*s.channel, aid);
    EXPECT_FALSE(s.service->inChildDF());
    // The card's type-0 select: first as an EF of the current DF.
    s.channel->expect("00A4020C023F00", "6A82").expect("00A4000C023F00", "9000");
    // The first attempt, with P1 02, is refused with 6A82, and the service goes on to P1 00 by
    // itself. The caller sees no error.
    s.service->selectMF(*s.channel);
    EXPECT_FALSE(s.service->inChildDF());
    s.channel->expect("00E4000000", "9000");
    // The command names no file, so it follows directly on the selection of the MF.
    s.service->deleteMF(*s.channel);
    EXPECT_TRUE(s.channel->finished());
}

TEST(HalcyteCardService, EngineLookUp)
{
    Served s;
    const std::string rsa = "1.2.840.113549.1.1.1";
    // Both results are alive while they are compared, so unequal pointers mean a new object for
    // each call, and two users share no state.
    EXPECT_NE(s.service->getCipher(rsa), s.service->getCipher(rsa));
    EXPECT_NE(s.service->getSignature(rsa), s.service->getSignature(rsa));
    const auto engine = s.service->getAuthentication("HALCYTE SM");
    EXPECT_NE(engine, s.service->getAuthentication("HALCYTE SM"));
    EXPECT_TRUE(boost::dynamic_pointer_cast<card::tarvo::halcyte::sm::HalcyteSecureMessagingEngine>(engine));
    // Returns the algorithm named in the exception, or "(none)" if the call went through.
    // Exceptions of another type pass on and fail the test.
    const auto refused = [](const std::function<void()> &call) {
        try {
            call();
        } catch (const card::service::UnsupportedAlgorithmException &e) {
            return *boost::get_error_info<card::service::tag_algorithm>(e);
        }
        return std::string("(none)");
    };
    EXPECT_EQ(refused([&] { s.service->getCipher("RSA"); }), "RSA");
    // The trailing space must neither be trimmed for the look-up nor be missing from the report.
    EXPECT_EQ(refused([&] { s.service->getSignature(rsa + " "); }), rsa + " ");
    EXPECT_EQ(refused([&] { s.service->getAuthentication("halcyte sm"); }), "halcyte sm");
    // "GP SM" is the name the Brellin service answers to; here it is refused.
    EXPECT_EQ(refused([&] { s.service->getAuthentication("GP SM"); }), "GP SM");
    try {
        // The identifier is SHA-1, a well-known digest, so the refusal concerns digests as such;
        // it also comes as a different exception type from the unknown algorithms above.
        s.service->getMessageDigest("1.3.14.3.2.26");
        ADD_FAILURE();
    } catch (const card::OperationNotSupportedException &e) {
        EXPECT_EQ(std::string(*boost::get_error_info<card::tag_error_text>(e)), "message digest not supported");
    }
    EXPECT_TRUE(s.channel->sent().empty());
}

TEST(HalcyteCardService, GetChallengeCollectsEightByteAnswers)
{
    Served s;
    // A length of zero is answered without a command.
    EXPECT_TRUE(s.service->getChallenge(*s.channel, 0).empty());
    EXPECT_TRUE(s.channel->sent().empty());
    s.channel->expect("0084000008", "01020304050607089000")
        .expect("0084000008", "11121314151617189000")
        .expect("0084000008", "21222324252627289000");
    // Twenty bytes take three answers of eight; of the 24 received, the last four are dropped, so
    // the result ends in 21222324.
    EXPECT_EQ(s.service->getChallenge(*s.channel, 20).toHex(), "0102030405060708111213141516171821222324");
    EXPECT_TRUE(s.channel->finished());
    // Answers without data: two are passed over, the third ends it.
    s.channel->expect("0084000008", "9000")
        .expect("0084000008", "9000")
        .expect("0084000008", "0102030405060708"
                              "9000");
    // Data in the third answer still counts, and three of its eight bytes are returned.
    EXPECT_EQ(s.service->getChallenge(*s.channel, 3).toHex(), "010203");
    s.channel->expect("0084000008", "9000").expect("0084000008", "9000").expect("0084000008", "9000");
    // With three empty answers the call gives up by an exception, so it cannot loop forever on
    // such a card.
    const auto raised = raisedBy([&] { s.service->getChallenge(*s.channel, 8); });
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->command, "GetChallenge");
    EXPECT_EQ(raised->errorText, "no challenge bytes from the card");
    EXPECT_TRUE(s.channel->finished());
}

TEST(HalcyteCardService, FileAccessOnTheCurrentEf)
{
    Served s;
    // Offset and length go straight into the commands, with no SELECT ahead of them: offset 0 and
    // Le 04 for the read, offset 2 and Lc 02 for the update.
    s.channel->expect("00B0000004", "A1A2A3A49000").expect("00D6000202B1B2", "9000");
    EXPECT_EQ(s.service->readFile(*s.channel, 0, 4).toHex(), "A1A2A3A4");
    // The data comes before the offset here, whereas readFile takes the offset first.
    s.service->updateFile(*s.channel, hex("B1B2"), 2);
    EXPECT_TRUE(s.channel->finished());
}

TEST(HalcyteCardService, TheOldCardsHaveTheirOwnService)
{
    // A class of its own over the same kind of card object; it has to offer as many interfaces as
    // the first test lists by name.
    const auto service = boost::make_shared<Halcyte30CardService>(quietCard("Halcyte30"));
    EXPECT_EQ(service->getName(), "Halcyte30");
    EXPECT_EQ(service->getInterfaceNames().size(), 7u);
}

} // namespace
