// The APDU channel over the reader layer, pcscplug, pcscd, vpcd and the card
// simulator.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "card/Apdu.h"
#include "card/CardException.h"
#include "ifd/IFDContext.h"
#include "ifd/IFDException.h"
#include "ifd/ITerminal.h"
#include "iso24727/management/APDUChannel.h"
#include "qv/platform/DynamicLibrary.h"
#include "qvtest/HangReport.h"
#include "qvtest/Rig.h"
#include "qvtest/TestEnvironment.h"

namespace
{

using namespace std::chrono_literals;
using iso24727::management::APDUChannel;

// Runs the APDU channel against a simulated card in a virtual reader, so that real resets,
// removals and insertions reach it. Each test gets its channel from open(), exchanges APDUs and
// compares status words, while rig() changes the card behind the channel's back. Failures are
// judged by the cause text attached to the channel exception. Tests that swap the card for another
// put the usual one back, since the reader outlives a single test. Binding this reference sets up
// the test environment during static initialisation, before the tests run.
const qvtest::Environment &g_environment = qvtest::environment();

const std::string kReader0 = "Virtual PCD 00 00";
const std::string kAtr0 = "3B8A0151562D49534F37383136FC";
// SELECT of the simulator's application by its name.
const char *kSelect = "00 A4 04 0C 0A A0 00 00 00 01 51 56 49 53 4F";

// The rig scripts' error output is not the tests' business.
qvtest::RigResult rig(const std::string &arguments)
{
    return qvtest::rig(arguments, true);
}

card::Apdu apdu(const std::string &text)
{
    return card::Apdu(qv::Buffer::fromHex(text, " "));
}

// get_error_info() returns null when no cause was attached; that becomes an empty string, which
// callers can tell from a real cause.
std::string causeOf(const card::ChannelException &e)
{
    const std::string *cause = boost::get_error_info<card::tag_cause>(e);
    return cause ? *cause : std::string();
}

class ChannelRigTest : public qvtest::RigTerminalTest
{
protected:
    // A reader may need a moment after a card change, so a refused connection is tried again up to
    // 100 times with 50 ms between, about 5 seconds of waiting. Other exception types escape at
    // once. Giving up records a failure and returns null, so callers must check the pointer before
    // using it.
    boost::shared_ptr<APDUChannel> open()
    {
        for (int i = 0; i < 100; ++i) {
            try {
                return boost::make_shared<APDUChannel>(terminal_->connect(1, false, false));
            } catch (const ifd::IFDException &) {
                std::this_thread::sleep_for(50ms);
            }
        }
        ADD_FAILURE() << "no connection";
        return nullptr;
    }
};

// The function-level try block turns a channel error from any step into a failure that shows its
// cause.
TEST_F(ChannelRigTest, TransmitsAndAnswersFromTheConnection)
try {
    auto channel = open();
    ASSERT_TRUE(channel);
    EXPECT_EQ((*channel << apdu(kSelect)).getSW(), 0x9000);
    EXPECT_EQ((*channel << apdu("00 A4 02 0C 02 50 01")).getSW(), 0x9000);
    // READ BINARY with Le 04 returns the first four bytes of the file selected just before, so
    // this depends on the two SELECTs above.
    card::Response read = *channel << apdu("00 B0 00 00 04");
    EXPECT_EQ(read.getData().toHex(" ", true), "00 01 02 03 ");
    EXPECT_EQ(read.getSW(), 0x9000);
    // The same command without Le is refused by the card with 6700. That is a normal answer, not a
    // channel exception.
    EXPECT_EQ((*channel << apdu("00 B0 00 00")).getSW(), 0x6700);
    EXPECT_EQ(channel->getProperty("friendly.name"), kReader0);
    EXPECT_EQ(channel->getProperty("no.such.key"), "");
    EXPECT_EQ(channel->getProperties().at("friendly.name"), kReader0);
    EXPECT_EQ(channel->getATR().toHex(), kAtr0);
    EXPECT_EQ(channel->getProtocol(), "T=1");
} catch (const card::ChannelException &e) {
    FAIL() << causeOf(e);
}

TEST_F(ChannelRigTest, TransactionsNestAndHoldOtherThreadsOff)
{
    auto channel = open();
    auto other = open();
    ASSERT_TRUE(channel && other);
    // Two begins need two ends. After the first end the depth is still one, so the other
    // connection has to stay locked out.
    channel->beginTransaction();
    channel->beginTransaction();
    std::atomic<bool> entered{false};
    auto waiter = std::async(std::launch::async, [&] {
        other->beginTransaction();
        entered = true;
        other->endTransaction();
    });
    channel->endTransaction();
    // Gives the waiter time to run into the lock; without the pause the check below could pass
    // merely because the thread had not started.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(entered.load()) << "entered while the holder was one level deep";
    channel->endTransaction();
    // The future of std::async blocks in its destructor until the thread ends, so an ordinary
    // failure here would hang the test instead of reporting it.
    if (waiter.wait_for(10s) != std::future_status::ready)
        qvtest::reportHangAndExit("the waiting transaction never began");
    waiter.get();
    EXPECT_TRUE(entered.load());

    // The depth is back at zero, so one more end has no begin to match and must be refused.
    try {
        channel->endTransaction();
        ADD_FAILURE() << "no exception";
    } catch (const card::ChannelException &e) {
        EXPECT_STREQ(e.what(), "channel error");
        EXPECT_NE(causeOf(e).find("endTransaction() without beginTransaction()!!!"), std::string::npos) << causeOf(e);
    }
}

TEST_F(ChannelRigTest, PulledOrResetCardReachesTheNextTransmission)
{
    auto channel = open();
    ASSERT_TRUE(channel);
    ASSERT_EQ((*channel << apdu(kSelect)).getSW(), 0x9000);

    ASSERT_EQ(rig("rig-card.sh' --reader 0 reset"), 0);
    try {
        *channel << apdu(kSelect);
        ADD_FAILURE() << "no exception after a reset";
    } catch (const card::ChannelException &e) {
        // The cause has to name both the reader error's type and the PC/SC function in which it
        // occurred.
        EXPECT_NE(causeOf(e).find("CardResetException"), std::string::npos) << causeOf(e);
        EXPECT_NE(causeOf(e).find("SCardTransmit"), std::string::npos) << causeOf(e);
    }
    // The reconnect leaves the card as it is and the channel works again.
    channel->reconnect();
    EXPECT_EQ((*channel << apdu(kSelect)).getSW(), 0x9000);

    ASSERT_EQ(rig("rig-card.sh' --reader 0 remove"), 0);
    try {
        *channel << apdu(kSelect);
        ADD_FAILURE() << "no exception without a card";
    } catch (const card::ChannelException &e) {
        // After a removal the test accepts any reader error, as long as its cause was carried
        // along.
        EXPECT_FALSE(causeOf(e).empty());
    }
}

TEST_F(ChannelRigTest, BurstsWhileTheCardIsPulledEndInChannelErrors)
{
    auto channel = open();
    ASSERT_TRUE(channel);
    // Declared before the futures, like the channel and the lambda. The futures are destroyed
    // first and wait for their threads, so nothing the threads use disappears under them.
    std::atomic<bool> pulled{false};
    auto burst = [&] {
        // After the removal every call must fail; give it a bounded number of tries.
        for (int i = 0; i < 100000; ++i) {
            try {
                *channel << apdu(kSelect);
            } catch (const card::ChannelException &) {
                // Errors seen before the flag is set do not count, because the card may already be
                // gone while the script is still running. The thread goes on until a call fails
                // with the flag set.
                if (pulled.load())
                    return true;
            }
            if (pulled.load() && i > 100000 - 10)
                return false;
        }
        return false;
    };
    auto first = std::async(std::launch::async, burst);
    auto second = std::async(std::launch::async, burst);
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(rig("rig-card.sh' --reader 0 remove"), 0);
    // Set after the script has returned, so every transmission started from here on meets an empty
    // reader.
    pulled = true;
    for (auto *future : {&first, &second})
        if (future->wait_for(60s) != std::future_status::ready)
            qvtest::reportHangAndExit("a burst never ended after the card was pulled");
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    // The error must be lasting: later calls on the old channel fail as well and do not hang.
    for (int i = 0; i < 3; ++i)
        EXPECT_THROW(*channel << apdu(kSelect), card::ChannelException);

    ASSERT_EQ(rig("rig-card.sh' --reader 0 insert iso7816"), 0);
    auto fresh = open();
    ASSERT_TRUE(fresh);
    EXPECT_EQ((*fresh << apdu(kSelect)).getSW(), 0x9000);
}

// An exception crossing a shared library boundary is caught by type only if both sides agree on
// its type information. The library makes the call and catches the error itself, returning the
// status word or -1 with the cause filled in.
TEST_F(ChannelRigTest, LoadedLibraryCatchesTheChannelErrorByType)
{
    qv::platform::DynamicLibrary library;
    std::string error;
    int code = 0;
    ASSERT_TRUE(library.load(CHANNEL_USER_PATH, error, code)) << error;
    using Transmit = int (*)(const card::IChannel &, const unsigned char *, unsigned long, std::string *);
    // The compiler cannot check this cast, so the alias must match the signature of the exported
    // function exactly.
    auto transmit = reinterpret_cast<Transmit>(library.symbol("channelUserTransmit"));
    ASSERT_TRUE(transmit);

    auto channel = open();
    ASSERT_TRUE(channel);
    const qv::Buffer select = qv::Buffer::fromHex(kSelect, " ");
    std::string cause;
    EXPECT_EQ(transmit(*channel, select.data(), select.size(), &cause), 0x9000);
    ASSERT_EQ(rig("rig-card.sh' --reader 0 remove"), 0);
    EXPECT_EQ(transmit(*channel, select.data(), select.size(), &cause), -1);
    EXPECT_NE(cause.find("IFDException"), std::string::npos) << cause;
}

TEST_F(ChannelRigTest, ScriptedCardAnswersFromItsTable)
{
    qvtest::TempDir dir;
    const std::string script = dir.path() + "/card.txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the rig reads it. Each line after the ATR maps a command to its full answer,
    // status word included.
    std::ofstream(script) << "ATR 3B 02 14 50\n"
                             "00 A4 04 00 02 3F 00 : 6F 03 84 01 AA 90 00\n"
                             "00 CB 3F FF 00 : 5C 01 90 00\n";
    ASSERT_EQ(rig("rig-card.sh' --reader 0 insert scripted:" + script), 0);
    auto channel = open();
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->getATR().toHex(), "3B021450");
    card::Response selected = *channel << apdu("00 A4 04 00 02 3F 00");
    EXPECT_EQ(selected.getData().toHex(), "6F038401AA");
    EXPECT_EQ((*channel << apdu("00 CB 3F FF 00")).getData().toHex(), "5C01");
    // A command that is not in the table is answered with 6D00.
    EXPECT_EQ((*channel << apdu("00 B0 00 00 10")).getSW(), 0x6D00);
    // Let go of the connection before the scripted card is replaced by the usual one for later
    // tests.
    channel.reset();
    ASSERT_EQ(rig("rig-card.sh' --reader 0 insert iso7816"), 0);
}

} // namespace
