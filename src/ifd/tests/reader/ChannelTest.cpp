// Card channels over the fake provider: nesting, the terminal's
// transaction lock, reset notices and destruction inside a transaction.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>

#include "ReaderTestSupport.h"
#include "ifd/IFDException.h"
#include "ifd/WaitLimit.h"
#include "reader/TerminalImpl.h"

namespace
{

using namespace std::chrono_literals;
using ifd::detail::TerminalFactoryContainer;
using ifd::detail::TerminalImpl;

// Initialisers at namespace scope run in order within a file, so qvtest::environment() is called
// before the tests below are registered.
const qvtest::Environment &g_environment = qvtest::environment();

// The tests drive a TerminalImpl directly, with no reader context around it, and read the
// provider's call counters to see what got through to it. Members are destroyed in reverse order:
// the terminal first, the provider container last.
class ChannelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        container_ = boost::make_shared<TerminalFactoryContainer>(FAKE_PROVIDER_PATH);
        fake_.reset(new readertest::Fake);
        // Two slots let the tests hold channels on different slots of one terminal. The last
        // argument allows several open channels at once; reader "Single" further down passes false
        // there.
        fake()->addReader("R", 2, true, true);
        fake()->setSlot("R", 1, 0x20);
        terminal_ = boost::make_shared<TerminalImpl>(container_->createTerminal("R"), container_);
    }
    void TearDown() override
    {
        // Null after ChannelKeepsItsTerminalAlive, which resets it. Only one test starts
        // monitoring, so stopMonitoring() has to accept a terminal that is not monitored.
        if (terminal_)
            terminal_->stopMonitoring();
    }
    // fake_ is itself a pointer, so the overloaded arrow of Fake has to be called by name to reach
    // the control interface.
    fake::IControl *fake() { return fake_->operator->(); }

    boost::shared_ptr<TerminalFactoryContainer> container_;
    std::unique_ptr<readertest::Fake> fake_;
    boost::shared_ptr<TerminalImpl> terminal_;
};

// The depth goes 1, 2, 1, 0. The provider is to hear only of the step from 0 to 1 and of the one
// from 1 to 0.
TEST_F(ChannelTest, NestedTransactionsReachTheProviderOnce)
{
    auto channel = terminal_->connect(1, false, false);
    channel->beginTransaction();
    channel->beginTransaction();
    channel->endTransaction();
    EXPECT_EQ(fake()->count("end"), 0);
    channel->endTransaction();
    EXPECT_EQ(fake()->count("begin"), 1);
    EXPECT_EQ(fake()->count("end"), 1);
}

TEST_F(ChannelTest, EndWithoutBeginFailsAndLeavesTheChannelUsable)
{
    auto channel = terminal_->connect(1, false, false);
    try {
        channel->endTransaction();
        FAIL() << "no exception";
    } catch (const ifd::IFDException &e) {
        EXPECT_STREQ(e.what(), "ifd error");
        // The details travel as boost error info, not in what(). The lookup returns a pointer to
        // the stored value, or null if the tag was not attached, hence the assertion before each
        // dereference.
        const char *const *function = boost::get_error_info<ifd::tag_function>(e);
        ASSERT_TRUE(function);
        EXPECT_STREQ(*function, "endTransaction() without beginTransaction()!!!");
        const long *code = boost::get_error_info<ifd::tag_errno>(e);
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, -1);
    }
    channel->beginTransaction();
    channel->endTransaction();
    EXPECT_EQ(fake()->count("begin"), 1);
    // Counted over the whole test: had the failed end reached the provider, this would be 2.
    EXPECT_EQ(fake()->count("end"), 1);
    // The failed end took no level with it: another thread can begin.
    auto other = std::async(std::launch::async, [&] {
        // Another thread and the other slot: the lock covers the whole terminal, and a begin on
        // the first thread could pass as a nested one and hide a lock left behind.
        auto second = terminal_->connect(2, false, false);
        second->beginTransaction();
        second->endTransaction();
    });
    EXPECT_EQ(other.wait_for(2s), std::future_status::ready);
}

TEST_F(ChannelTest, SecondThreadWaitsForTheOutermostEnd)
{
    auto first = terminal_->connect(1, false, false);
    // Connected before the transaction starts, so the begin is the only call of the worker that
    // has to wait.
    auto second = terminal_->connect(2, false, false);
    first->beginTransaction();
    first->beginTransaction();
    std::atomic<bool> entered{false};
    auto other = std::async(std::launch::async, [&] {
        second->beginTransaction();
        entered = true;
        second->endTransaction();
    });
    // That something does not happen cannot be waited for, so the pause gives the worker time to
    // get in if nothing held it. The second pause does the same at depth 1, after the inner end.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(entered);
    first->endTransaction();
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(entered);
    first->endTransaction();
    EXPECT_EQ(other.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(entered);
}

TEST_F(ChannelTest, ResetOnBeginReleasesTheLevelAndWakesTheSlotThread)
{
    auto recorder = boost::make_shared<readertest::Recorder>();
    // The test does not set the slot back to 0x20, so the "R#1=1" awaited below is left to come
    // from the reset notice.
    fake()->setSlot("R", 1, 0x10);
    // Registered before startMonitoring(), so that no event can pass unheard.
    terminal_->addTerminalEventListener(recorder, false);
    terminal_->startMonitoring(1, 0);
    auto channel = terminal_->connect(1, false, false);
    // Armed for a single begin; the later ones on both channels have to succeed.
    fake()->resetOnNextBegin();
    EXPECT_THROW(channel->beginTransaction(), ifd::plugin::CardResetException);
    // The slot was not reported yet: the notice reports the card.
    EXPECT_TRUE(recorder->waitFor("R#1=1"));
    auto other = std::async(std::launch::async, [&] {
        auto second = terminal_->connect(2, false, false);
        second->beginTransaction();
        second->endTransaction();
    });
    EXPECT_EQ(other.wait_for(2s), std::future_status::ready);
    // Depth is back to 0: the next pair reaches the provider.
    channel->beginTransaction();
    channel->endTransaction();
    // Three begins are issued and two expected, as the one that met the reset is not in the count.
    // One is the second channel's, one the last pair's; a depth stuck at 1 would turn the last
    // begin into a nested one and leave 1.
    EXPECT_EQ(fake()->count("begin"), 2);
}

TEST_F(ChannelTest, ChannelDroppedInsideATransactionEndsItAndFreesTheTerminal)
{
    auto channel = terminal_->connect(1, false, false);
    channel->beginTransaction();
    // With two levels open, the drop has to undo both, yet with a single end at the provider.
    channel->beginTransaction();
    // Dropped on another thread than the one that began the transaction.
    std::async(std::launch::async, [&] { channel.reset(); }).wait();
    EXPECT_EQ(fake()->count("end"), 1);
    EXPECT_EQ(fake()->count("destroy.channel"), 1);
    // The lock was taken on one thread and given up on another, which a std::mutex does not
    // permit: only the thread that locked it may unlock it. The terminal's lock therefore must not
    // depend on the owning thread for its release.
    auto other = std::async(std::launch::async, [&] {
        auto second = terminal_->connect(2, false, false);
        second->beginTransaction();
        second->endTransaction();
    });
    EXPECT_EQ(other.wait_for(2s), std::future_status::ready);
}

TEST_F(ChannelTest, TransmitForwardsAndChannelKeepsItsTerminal)
{
    auto channel = terminal_->connect(1, false, false);
    const unsigned char select[] = {0x00, 0xA4, 0x04, 0x00};
    auto response = channel->transmit(qv::CommandAPDU(sizeof select, select), false);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->toHex(), "9000");
    std::vector<ifd::IConnectionChannel::CommandEntry> list{{qv::CommandAPDU(sizeof select, select), false},
                                                            {qv::CommandAPDU(sizeof select, select), false}};
    EXPECT_EQ(channel->transmit(list).size(), 2u);
    // One from the single form and two from the list: each entry goes to the provider as a
    // transmit of its own.
    EXPECT_EQ(fake()->count("transmit"), 3);
    EXPECT_EQ(channel->getTerminal(), terminal_);
    EXPECT_EQ(channel->getSlotNumber(), 1u);
    EXPECT_EQ(channel->getProtocol(), "T=1");
}

TEST_F(ChannelTest, ConnectClosesOpenChannelsWhenTheProviderAllowsOnlyOne)
{
    fake()->addReader("Single", 1, true, false);
    auto single = boost::make_shared<TerminalImpl>(container_->createTerminal("Single"), container_);
    auto first = single->connect(1, false, false);
    EXPECT_EQ(fake()->count("close"), 0);
    // The channel in first is still held here, so the one close comes from this connect and not
    // from a release by the test.
    auto second = single->connect(1, false, false);
    EXPECT_EQ(fake()->count("close"), 1);
    // Concurrent channels are left open.
    auto a = terminal_->connect(1, false, false);
    auto b = terminal_->connect(1, false, false);
    EXPECT_EQ(fake()->count("close"), 1);
}

TEST_F(ChannelTest, ChannelKeepsItsTerminalAlive)
{
    auto channel = terminal_->connect(1, false, false);
    // A weak pointer watches the terminal without owning it. Once the fixture's pointer is reset,
    // the channel is the owner that remains, and dropping it must free the provider's terminal
    // too.
    boost::weak_ptr<TerminalImpl> weak = terminal_;
    terminal_.reset();
    EXPECT_FALSE(weak.expired());
    EXPECT_EQ(channel->getProtocol(), "T=1");
    channel.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(fake()->count("destroy.terminal"), 1);
}

// A thread's wait limit at a transaction's begin. One that counts every wait
// gives up behind this process's own work on the card too; one that counts
// only other programs waits that work out, past its limit, but not a begin
// ahead of it that itself waits for another program, nor another program
// itself; the provider learns whether it may end the connection.
TEST_F(ChannelTest, ALimitOnOtherProgramsWaitsOutOwnWorkButNotAnotherProgram)
{
    using Clock = std::chrono::steady_clock;
    // The struct has no name to qualify its enumerators with, so the table reaches them through
    // cases[0]. That only names the constant; no field of the element is read.
    const struct {
        const char *name;
        ifd::Counted counted;
        bool endsConnection;
        // Ahead in line: a channel of this process that keeps the card for
        // 1.3 s, or one whose begin waits for another program's hold.
        enum { ownWork, beginAtHeldCard, nobody } ahead;
        bool got;
        // The limit is 500 ms and own work lasts 1300 ms. Giving up must take 450 to 1100 ms and
        // waiting the work out 1200 to 2500 ms, so the two ranges cannot be confused.
        int atLeastMs;
        int atMostMs;
        // Null where the case does not check what the provider was told.
        const char *counter;
    } cases[] = {
        {"own work, other programs counted", ifd::Counted::otherPrograms, true, cases[0].ownWork, true, 1200, 2500,
         "limit.mayEnd"},
        {"own work, every wait counted", ifd::Counted::allWaits, true, cases[0].ownWork, false, 450, 1100, nullptr},
        {"a begin at the held card ahead", ifd::Counted::otherPrograms, true, cases[0].beginAtHeldCard, false, 450,
         1100, nullptr},
        {"the held card, connection kept", ifd::Counted::otherPrograms, false, cases[0].nobody, false, 450, 1100,
         "limit.keep"},
        {"the held card, every wait counted", ifd::Counted::allWaits, true, cases[0].nobody, false, 450, 1100,
         "limit.mayEnd"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The framework calls these once around the whole test. Repeating them gives each case a
        // fresh provider, without which the counter check at the end could not expect exactly 1.
        TearDown();
        SetUp();
        auto first = terminal_->connect(1, false, false);
        auto second = terminal_->connect(1, false, false);
        // Stays without a shared state when nobody is ahead, which valid() tells apart below.
        std::future<void> ahead;
        if (c.ahead == c.ownWork) {
            // Makes sure that first has the transaction before second asks for it; otherwise
            // second might win the race.
            std::promise<void> begun;
            ahead = std::async(std::launch::async, [&] {
                first->beginTransaction();
                begun.set_value();
                std::this_thread::sleep_for(1300ms);
                first->endTransaction();
            });
            begun.get_future().wait();
        } else {
            fake()->holdBegins("R", true);
            if (c.ahead == c.beginAtHeldCard) {
                ahead = std::async(std::launch::async, [&] {
                    first->beginTransaction();
                    first->endTransaction();
                });
                // Long enough a wait at the card to be another program's.
                std::this_thread::sleep_for(400ms);
            }
        }
        const auto began = Clock::now();
        bool got = false;
        long code = 0;
        {
            // The limit belongs to this thread and this block; the begin on the worker thread runs
            // without one.
            const ifd::WaitLimitScope limit(500ms, c.counted, c.endsConnection);
            try {
                second->beginTransaction();
                got = true;
                second->endTransaction();
            } catch (const ifd::IFDException &e) {
                const long *found = boost::get_error_info<ifd::tag_errno>(e);
                // With no code attached, -1 makes the comparison below fail instead of
                // dereferencing null.
                code = found ? *found : -1;
            }
        }
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
        // Must come before the wait on ahead, whose begin may still be stuck at the held card.
        fake()->holdBegins("R", false);
        if (ahead.valid()) {
            ASSERT_EQ(ahead.wait_for(5s), std::future_status::ready);
        }
        EXPECT_EQ(got, c.got);
        if (!c.got) {
            EXPECT_EQ(code, 0x8010000BL);
        }
        EXPECT_GE(took, c.atLeastMs);
        EXPECT_LE(took, c.atMostMs);
        if (c.counter) {
            EXPECT_EQ(fake()->count(c.counter), 1);
        }
    }
}

// Looks at a held card that follow each other wait for the hold a second in
// all: after one gave up, the next ask the card once, until one has it.
TEST_F(ChannelTest, LooksThatFollowEachOtherWaitForAHoldOnceInAll)
{
    using Clock = std::chrono::steady_clock;
    auto channel = terminal_->connect(1, false, false);
    // Each look sets up its own 500 ms limit, so a shorter wait on the next look has to come from
    // something remembered outside the scope.
    const auto look = [&channel] {
        const ifd::WaitLimitScope limit(500ms, ifd::Counted::otherPrograms, true);
        const auto began = Clock::now();
        bool got = true;
        try {
            channel->beginTransaction();
            channel->endTransaction();
        } catch (const ifd::IFDException &) {
            got = false;
        }
        return std::make_pair(got, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began));
    };
    fake()->holdBegins("R", true);
    auto first = look();
    EXPECT_FALSE(first.first);
    EXPECT_GE(first.second, 450ms);
    auto next = look();
    EXPECT_FALSE(next.first);
    // A look that used its whole limit would take at least 450 ms, so less than 300 ms shows that
    // it did not wait again.
    EXPECT_LT(next.second, 300ms);
    fake()->holdBegins("R", false);
    EXPECT_TRUE(look().first);
    // The card was had: a new hold is waited for whole again.
    fake()->holdBegins("R", true);
    auto again = look();
    fake()->holdBegins("R", false);
    EXPECT_FALSE(again.first);
    EXPECT_GE(again.second, 450ms);
}

} // namespace
