// The provider against pcscd, the vpcd readers and the card simulator.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include <PCSC/pcsclite.h>
#include <PCSC/reader.h>
#include <boost/exception/get_error_info.hpp>

#include "ProviderHost.h"
#include "ifd/IFDException.h"
#include "ifd/plugin/IPollable.h"
#include "qvtest/RigCard.h"

namespace
{

using namespace std::chrono_literals;
using ifd::IFDException;
using ifd::plugin::CanceledException;
using ifd::plugin::CardResetException;
using ifd::plugin::IConnectionChannel;
using ifd::plugin::ITerminal;
using ifd::plugin::NoServiceException;

const std::string kReader0 = "Virtual PCD 00 00";
const std::string kReader1 = "Virtual PCD 00 01";
// The simulator's ISO 7816-4 profiles: T=1 in reader 0, T=0 in reader 1.
const std::string kAtr0 = "3B8A0151562D49534F37383136FC";
const std::string kAtr1 = "3B0A51562D49534F37383136";

const unsigned long kPresent = 0x20;
const unsigned long kEmpty = 0x10;

// Card swaps run in this process (qvtest::rigCardHere), the rest through
// the scripts.
int rig(const std::string &command)
{
    const auto space = command.find(' ');
    int status = 0;
    if (space != std::string::npos &&
        qvtest::rigCardHere(command.substr(0, space) + "'" + command.substr(space), false, status))
        return status;
    std::string line = std::string("'") + RIG_SCRIPTS + "/" + command;
    line.insert(line.find(' ') == std::string::npos ? line.size() : line.find(' '), "'");
    return std::system(line.c_str());
}

unsigned apduCount(int reader = 0)
{
    std::string command =
        std::string("'") + RIG_SCRIPTS + "/rig-card.sh' --reader " + std::to_string(reader) + " count";
    std::FILE *pipe = popen(command.c_str(), "r");
    char text[64] = {0};
    if (!pipe || !std::fgets(text, sizeof text, pipe))
        ADD_FAILURE() << "no count";
    if (pipe)
        pclose(pipe);
    return static_cast<unsigned>(std::strtoul(text + 3, nullptr, 10)); // "ok N"
}

qv::CommandAPDU apdu(const std::string &hex)
{
    qv::Buffer bytes = qv::Buffer::fromHex(hex);
    return qv::CommandAPDU(bytes.size(), bytes.data());
}

std::string hexOf(const boost::shared_ptr<qv::ResponseAPDU> &response)
{
    return response ? response->toHex() : "(null)";
}

long errnoOf(const boost::exception &e)
{
    const long *code = boost::get_error_info<ifd::tag_errno>(e);
    return code ? *code : -1;
}

std::string functionOf(const boost::exception &e)
{
    const char *const *name = boost::get_error_info<ifd::tag_function>(e);
    return name && *name ? *name : "";
}

// Ends a wait that a failed expectation would otherwise leave running, before
// the future that owns the waiting thread joins it.
class OnExit
{
public:
    explicit OnExit(std::function<void()> action) : action_(std::move(action)) {}
    ~OnExit()
    {
        if (action_)
            action_();
    }
    void dismiss() { action_ = nullptr; }
    OnExit(const OnExit &) = delete;
    OnExit &operator=(const OnExit &) = delete;

private:
    std::function<void()> action_;
};

class RigTest : public ::testing::Test
{
protected:
    // Other rig programs leave their own cards behind: start from the rig's
    // default cards.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(rig("rig-card.sh insert iso7816"), 0);
        ASSERT_EQ(rig("rig-card.sh --reader 1 insert iso7816-t0"), 0);
    }

    void SetUp() override
    {
        factory_ = host_.factory();
        factory_->initialize();
        factory_->activate();
    }

    void TearDown() override
    {
        // Leave the rig as the fixture made it for the next test.
        channels_.clear();
        terminals_.clear();
        if (factory_) {
            factory_->suspend();
            factory_->finalize();
        }
        factory_.reset();
        EXPECT_EQ(rig("rig-pcscd.sh start"), 0);
        EXPECT_EQ(rig("rig-card.sh insert"), 0);
    }

    ITerminal *terminal(const std::string &name = kReader0)
    {
        terminals_.push_back(host_.own(factory_->createTerminal(name)));
        return terminals_.back().get();
    }

    IConnectionChannel *channel(ITerminal *t, bool exclusive = false, bool direct = false)
    {
        channels_.push_back(host_.own(t->openChannel(1, exclusive, direct)));
        return channels_.back().get();
    }

    ProviderHost host_;
    ProviderHost::Owned<ifd::plugin::ITerminalFactory> factory_{nullptr, {nullptr}};
    std::vector<ProviderHost::Owned<ITerminal>> terminals_;
    std::vector<ProviderHost::Owned<IConnectionChannel>> channels_;
};

// --- factory -----------------------------------------------------------------

TEST_F(RigTest, ListsBothVirtualReaders)
{
    EXPECT_EQ(factory_->listTerminalNames(), (std::vector<std::string>{kReader0, kReader1}));
}

// The plug-in has pcsc-lite's client answer a refusal for another program's
// transaction at once (its channels ask again themselves): the setting that
// does so is gone from the environment once the first context is made, so
// the programs this one starts (a rig script, a card tool) wait as usual.
TEST_F(RigTest, ProgramsStartedLaterKeepPcscLitesWaits)
{
    EXPECT_EQ(std::getenv("PCSCLITE_NO_BLOCKING"), nullptr);
    IConnectionChannel *ours = channel(terminal());
    ours->beginTransaction();
    OnExit end([&] { ours->endTransaction(); });
    // The other program's reset waits for our transaction, then goes through.
    auto reset = std::async(std::launch::async, [] { return rig("rig-card.sh reset"); });
    EXPECT_EQ(reset.wait_for(1500ms), std::future_status::timeout) << "the reset did not wait for the transaction";
    ours->endTransaction();
    end.dismiss();
    ASSERT_EQ(reset.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reset.get(), 0);
}

TEST_F(RigTest, StoppedServiceGivesNoServiceException)
{
    ASSERT_EQ(rig("rig-pcscd.sh stop"), 0);
    bool noService = false;
    try {
        factory_->listTerminalNames();
    } catch (const IFDException &e) {
        ADD_FAILURE() << "IFDException " << errnoOf(e);
    } catch (const NoServiceException &) {
        noService = true;
    }
    EXPECT_TRUE(noService);
    ASSERT_EQ(rig("rig-pcscd.sh start"), 0);
    factory_->suspend();
    factory_->activate();
    EXPECT_EQ(factory_->listTerminalNames().size(), 2u);
}

TEST_F(RigTest, ServiceWithoutReadersGivesEmptyList)
{
    ASSERT_EQ(rig("rig-pcscd.sh start-empty"), 0);
    factory_->suspend();
    factory_->activate();
    EXPECT_TRUE(factory_->listTerminalNames().empty());
}

TEST_F(RigTest, ActivateWaitsForTheServiceAndReturnsWhenItStarts)
{
    factory_->suspend();
    ASSERT_EQ(rig("rig-pcscd.sh stop"), 0);
    auto activated = std::async(std::launch::async, [this] { factory_->activate(); });
    OnExit release([this] { factory_->cancel(); });
    EXPECT_EQ(activated.wait_for(1500ms), std::future_status::timeout);
    ASSERT_EQ(rig("rig-pcscd.sh start"), 0);
    ASSERT_EQ(activated.wait_for(10s), std::future_status::ready);
    activated.get();
    EXPECT_EQ(factory_->listTerminalNames().size(), 2u);
}

TEST_F(RigTest, CancelReleasesAnActivateThatWaitsForTheService)
{
    factory_->suspend();
    ASSERT_EQ(rig("rig-pcscd.sh stop"), 0);
    auto activated = std::async(std::launch::async, [this] { factory_->activate(); });
    OnExit release([this] { factory_->cancel(); });
    EXPECT_EQ(activated.wait_for(700ms), std::future_status::timeout);
    auto start = std::chrono::steady_clock::now();
    factory_->cancel();
    ASSERT_EQ(activated.wait_for(2s), std::future_status::ready);
    activated.get();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    // The stop is for good: a later activate returns at once, without a context.
    factory_->activate();
    EXPECT_THROW(factory_->listTerminalNames(), IFDException);
}

// --- terminal ----------------------------------------------------------------

TEST_F(RigTest, TerminalIsPollableAndHasOneSlot)
{
    ITerminal *t = terminal();
    EXPECT_NE(dynamic_cast<ifd::plugin::IPollable *>(t), nullptr);
    EXPECT_EQ(t->getSlotCount(), 1u);
    EXPECT_TRUE(t->allowsConcurrentChannels());
    for (unsigned slot : {0u, 2u}) {
        try {
            t->openChannel(slot, false, false);
            ADD_FAILURE() << "openChannel accepted slot " << slot;
        } catch (const IFDException &e) {
            EXPECT_STREQ(e.what(), "invalid slot id");
            EXPECT_EQ(errnoOf(e), 0x80100005L);
        }
        try {
            t->getState(slot, 0, false);
            ADD_FAILURE() << "getState accepted slot " << slot;
        } catch (const IFDException &e) {
            EXPECT_STREQ(e.what(), "invalid slot id");
            EXPECT_EQ(errnoOf(e), 0x80100005L);
        }
    }
}

TEST_F(RigTest, PropertiesOfAVirtualReader)
{
    ITerminal *t = terminal(kReader1);
    const auto &initial = t->getProperties(nullptr);
    EXPECT_EQ(initial.at("friendly.name"), kReader1);
    EXPECT_EQ(initial.at("plugin.type"), "PC/SC");
    EXPECT_EQ(initial.at("terminal.location"), "localhost");
    // vpcd answers no feature request.
    EXPECT_EQ(t->getProperty(nullptr, "pinpad"), "no");
    EXPECT_EQ(t->getProperty(nullptr, "display"), "no");
    EXPECT_EQ(t->getProperty(nullptr, "no.such.key"), "");
    // Without a card the reader is opened directly for its attributes.
    ITerminal *empty = terminal(kReader0);
    ASSERT_EQ(rig("rig-card.sh remove"), 0);
    EXPECT_EQ(empty->getProperty(nullptr, "display"), "no");
    EXPECT_EQ(empty->getProperty(nullptr, "friendly.name"), kReader0);
}

TEST_F(RigTest, PropertiesThroughAnOpenChannel)
{
    ITerminal *t = terminal();
    IConnectionChannel *c = channel(t);
    EXPECT_EQ(t->getProperty(c, "pinpad"), "no");
    EXPECT_EQ(t->getProperties(c).at("plugin.type"), "PC/SC");

    // A channel of another provider, or a closed one, is refused.
    struct Foreign : IConnectionChannel {
        void close(ifd::DispositionAction) override {}
        void reconnect(ifd::DispositionAction, bool) override {}
        void beginTransaction() override {}
        void endTransaction() override {}
        const qv::ATR &getATR() override { throw std::logic_error("unused"); }
        std::string getProtocol() override { return ""; }
        unsigned getSlotNumber() override { return 1; }
        std::vector<ResultEntry> transmit(const std::vector<CommandEntry> &) override { return {}; }
        boost::shared_ptr<qv::ResponseAPDU> transmit(const qv::CommandAPDU &, bool) override { return {}; }
    } foreign;
    IConnectionChannel *closed = channel(t);
    closed->close(ifd::LeaveCard);
    for (IConnectionChannel *refused : {static_cast<IConnectionChannel *>(&foreign), closed}) {
        try {
            t->getProperties(refused);
            ADD_FAILURE() << "channel accepted";
        } catch (const IFDException &e) {
            EXPECT_EQ(functionOf(e), "getProperties");
            EXPECT_EQ(errnoOf(e), 0x80100001L);
        }
    }
}

// A terminal's attributes read without a channel need a connection of their
// own, which pcscd holds back while another handle has the reader in a
// transaction; pcsc-lite keeps a context locked for the whole of each call.
// The transaction's own commands must still go through meanwhile: the card
// service's node manager detects a card inside a transaction while a
// client asks for the slot's capabilities, and if those commands waited for
// the reading the service would hang for good. Nor does the caller wait for
// the transaction: it answers with what is known, and the reading fills the
// keys once the card is free.
TEST_F(RigTest, AttributesReadWhileAnotherChannelHoldsATransaction)
{
    ITerminal *t = terminal(); // nothing of its attributes read yet
    IConnectionChannel *c = channel(t);
    c->beginTransaction();
    const auto began = std::chrono::steady_clock::now();
    auto reading = std::async(std::launch::async, [t] { return t->getProperty(nullptr, "pinpad"); });
    const bool answered = reading.wait_for(3s) == std::future_status::ready;
    auto exchange = std::async(std::launch::async, [c] { return hexOf(c->transmit(apdu("00A4000C023F00"), false)); });
    const bool exchanged = exchange.wait_for(10s) == std::future_status::ready;
    if (!exchanged || !answered) {
        // Both calls end with an error once pcscd has gone.
        rig("rig-pcscd.sh stop");
        exchange.wait();
        reading.wait();
    }
    ASSERT_TRUE(answered) << "the reading of the attributes waited for the transaction";
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    EXPECT_EQ(reading.get(), "");
    ASSERT_TRUE(exchanged) << "the transaction's command waited for the reading of the attributes";
    EXPECT_EQ(exchange.get(), "9000");
    c->endTransaction();
    std::string pinpad;
    for (int i = 0; i < 100 && pinpad.empty(); ++i) {
        std::this_thread::sleep_for(50ms);
        pinpad = t->getProperty(nullptr, "pinpad");
    }
    EXPECT_EQ(pinpad, "no") << "the reading did not fill the keys once the card was free";
}

// A connection that pcscd holds back for another program's transaction keeps
// its context locked in pcsc-lite for as long: the reader's state is read
// meanwhile all the same, as a client's query for the slot asks it while the
// card service's detection waits for the card. The connection itself is given
// up after a second, as a sharing violation, and the next one asked for
// meanwhile is refused at once; once the card is free, connections work.
TEST_F(RigTest, StateReadWhileAConnectionWaitsForAnotherTransaction)
{
    ITerminal *other = terminal();
    IConnectionChannel *held = channel(other);
    held->beginTransaction();
    ITerminal *t = terminal();
    using Clock = std::chrono::steady_clock;
    const auto began = Clock::now();
    auto connecting = std::async(std::launch::async, [this, t] {
        try {
            channel(t);
            return 0L;
        } catch (const IFDException &e) {
            return errnoOf(e);
        }
    });
    std::future<unsigned long> reading;
    // Before the futures wait for their threads: they end with the transaction.
    OnExit end([&] { held->endTransaction(); });
    std::this_thread::sleep_for(300ms);
    reading = std::async(std::launch::async, [t] { return t->getState(1, 0, false); });
    ASSERT_EQ(reading.wait_for(3s), std::future_status::ready) << "the state read waited for the connection";
    EXPECT_TRUE(reading.get() & kPresent);
    ASSERT_EQ(connecting.wait_for(3s), std::future_status::ready) << "the connection waited for the transaction";
    EXPECT_EQ(connecting.get(), static_cast<long>(SCARD_E_SHARING_VIOLATION));
    EXPECT_GE(Clock::now() - began, 900ms);
    const auto again = Clock::now();
    try {
        channel(t);
        ADD_FAILURE() << "connected during the transaction";
    } catch (const IFDException &e) {
        EXPECT_EQ(errnoOf(e), static_cast<long>(SCARD_E_SHARING_VIOLATION));
    }
    EXPECT_LT(Clock::now() - again, 500ms);
    held->endTransaction();
    end.dismiss();
    IConnectionChannel *c = nullptr;
    for (int i = 0; i < 50 && !c; ++i) {
        try {
            c = channel(t);
        } catch (const IFDException &) {
            std::this_thread::sleep_for(100ms);
        }
    }
    ASSERT_NE(c, nullptr) << "no connection once the card was free";
    EXPECT_EQ(hexOf(c->transmit(apdu("00A4000C023F00"), false)), "9000");
}

// Another program takes the card in a transaction after our connection, then
// wants it exclusively: pcsc-lite's client asks for that again and again for
// as long as our connection is on the card, and our transaction waits for
// the program's. With a limit, ours lets the card go once it has run out, and
// the program's exclusive step goes through.
TEST_F(RigTest, AnotherProgramsExclusiveStepGoesThroughWhenOurWaitRunsOut)
{
    IConnectionChannel *ours = channel(terminal());
    IConnectionChannel *theirs = channel(terminal());
    theirs->beginTransaction();
    using Clock = std::chrono::steady_clock;
    const auto began = Clock::now();
    auto waiting = std::async(std::launch::async, [ours] {
        ours->limitWaits(1000, true);
        try {
            ours->beginTransaction();
            ours->endTransaction();
            return 0L;
        } catch (const IFDException &e) {
            return errnoOf(e);
        }
    });
    std::this_thread::sleep_for(200ms);
    auto exclusive = std::async(std::launch::async, [theirs] { theirs->reconnect(ifd::LeaveCard, true); });
    const bool through = exclusive.wait_for(5s) == std::future_status::ready;
    if (!through) {
        rig("rig-pcscd.sh stop");
        exclusive.wait();
        waiting.wait();
    }
    ASSERT_TRUE(through) << "the other program's exclusive step waited for our connection";
    EXPECT_LT(Clock::now() - began, 3s);
    EXPECT_EQ(waiting.get(), static_cast<long>(SCARD_E_SHARING_VIOLATION));
    theirs->endTransaction();
}

TEST_F(RigTest, PresentStateAtOnce)
{
    ITerminal *t = terminal();
    EXPECT_TRUE(t->getState(1, 0, false) & kPresent);
    EXPECT_TRUE(t->getState(1, 0, true) & kPresent);
    ASSERT_EQ(rig("rig-card.sh remove"), 0);
    unsigned long state = t->getState(1, 0, false);
    EXPECT_FALSE(state & kPresent);
    EXPECT_TRUE(state & kEmpty);
}

TEST_F(RigTest, WaitEndsOnRemovalAndOnInsertion)
{
    ITerminal *t = terminal();
    unsigned long state = t->getState(1, 0, false);
    ASSERT_TRUE(state & kPresent);
    auto removed = std::async(std::launch::async, [&] { return t->getState(1, state, true); });
    OnExit release([t] { t->cancel(); });
    // Longer than one 2000 ms slice: a slice without change is not an answer.
    EXPECT_EQ(removed.wait_for(2500ms), std::future_status::timeout);
    ASSERT_EQ(rig("rig-card.sh remove"), 0);
    ASSERT_EQ(removed.wait_for(5s), std::future_status::ready);
    state = removed.get();
    EXPECT_TRUE(state & kEmpty);

    auto inserted = std::async(std::launch::async, [&] { return t->getState(1, state, true); });
    OnExit releaseInserted([t] { t->cancel(); });
    ASSERT_EQ(rig("rig-card.sh insert"), 0);
    ASSERT_EQ(inserted.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(inserted.get() & kPresent);
}

// Runs a wait, cancels it after a moment and returns how long the cancel took
// to end it; the wait must end in CanceledException, caught by its own type.
std::chrono::milliseconds cancelWait(ITerminal *t, bool cancellable)
{
    unsigned long state = t->getState(1, 0, false);
    auto waited = std::async(std::launch::async, [&] {
        try {
            t->getState(1, state, cancellable);
        } catch (const CanceledException &) {
            return true;
        } catch (const IFDException &) {
        }
        return false;
    });
    std::this_thread::sleep_for(300ms);
    auto start = std::chrono::steady_clock::now();
    t->cancel();
    EXPECT_EQ(waited.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(waited.get());
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST_F(RigTest, CancelEndsACancellableWaitAtOnce)
{
    ITerminal *t = terminal();
    EXPECT_LT(cancelWait(t, true), 500ms);
    // The cancel was consumed: the next wait runs until the card changes.
    unsigned long state = t->getState(1, 0, false);
    auto next = std::async(std::launch::async, [&] { return t->getState(1, state, true); });
    OnExit release([t] { t->cancel(); });
    EXPECT_EQ(next.wait_for(2500ms), std::future_status::timeout);
    ASSERT_EQ(rig("rig-card.sh remove"), 0);
    ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(next.get() & kEmpty);
}

TEST_F(RigTest, CancelEndsAPlainWaitWithinOneSlice)
{
    ITerminal *t = terminal();
    EXPECT_LT(cancelWait(t, false), 2500ms);
}

TEST_F(RigTest, StoppedServiceEndsAWaitAsCancelled)
{
    ITerminal *t = terminal();
    unsigned long state = t->getState(1, 0, false);
    auto waited = std::async(std::launch::async, [&] {
        try {
            t->getState(1, state, true);
        } catch (const CanceledException &) {
            return true;
        } catch (const IFDException &e) {
            ADD_FAILURE() << "IFDException " << std::hex << errnoOf(e);
        }
        return false;
    });
    OnExit release([t] { t->cancel(); });
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(rig("rig-pcscd.sh stop"), 0);
    ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(waited.get());
}

// --- channel -----------------------------------------------------------------

TEST_F(RigTest, ExchangesApdusWithTheCard)
{
    IConnectionChannel *c = channel(terminal());
    EXPECT_EQ(c->getProtocol(), "T=1");
    EXPECT_EQ(c->getATR().toString(), kAtr0);
    EXPECT_EQ(c->getSlotNumber(), 1u);

    unsigned before = apduCount();
    struct {
        const char *command;
        const char *response;
    } exchanges[] = {
        {"00A4040C0AA000000001515649534F", "9000"},
        {"00B0810004", "000102039000"},
        {"00A4020C025002", "9000"},
        {"00B0000000", "9000"},     // empty file: no data, status only
        {"00A4020C024444", "6A82"}, // an error status is a normal response
        {"00B0000004", "6282"},     // still the empty EF: end of file at once
    };
    for (const auto &x : exchanges)
        EXPECT_EQ(hexOf(c->transmit(apdu(x.command), false)), x.response) << x.command;
    auto challenge = c->transmit(apdu("0084000008"), false);
    ASSERT_EQ(challenge->size(), 10u);
    EXPECT_EQ(challenge->toHex().substr(16), "9000");
    EXPECT_EQ(apduCount(), before + 7);
}

TEST_F(RigTest, ListTransmitKeepsOrderAndLeavesSecondEmpty)
{
    IConnectionChannel *c = channel(terminal());
    std::vector<IConnectionChannel::CommandEntry> list = {
        {apdu("00A4000C023F00"), false}, {apdu("00A4000C021234"), false}, {apdu("00B09E0002"), false}};
    auto results = c->transmit(list);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(hexOf(results[0].first), "9000");
    EXPECT_EQ(hexOf(results[1].first), "6A82");
    EXPECT_EQ(hexOf(results[2].first), "61149000");
    for (const auto &r : results)
        EXPECT_FALSE(r.second);
}

TEST_F(RigTest, ProtocolNames)
{
    IConnectionChannel *t0 = channel(terminal(kReader1));
    EXPECT_EQ(t0->getProtocol(), "T=0");
    EXPECT_EQ(t0->getATR().toString(), kAtr1);
    EXPECT_EQ(hexOf(t0->transmit(apdu("00A4000C023F00"), false)), "9000");
    t0->reconnect(ifd::ResetCard, false);
    EXPECT_EQ(t0->getProtocol(), "T=0");
}

TEST_F(RigTest, DirectConnectionWithoutCard)
{
    ITerminal *t = terminal();
    ASSERT_EQ(rig("rig-card.sh remove"), 0);
    EXPECT_THROW(t->openChannel(1, false, false), IFDException);
    IConnectionChannel *direct = channel(t, false, true);
    EXPECT_EQ(direct->getProtocol(), "RAW");
    EXPECT_EQ(direct->getATR().toString(), "");
}

TEST_F(RigTest, ResetByAnotherClientGivesCardResetException)
{
    IConnectionChannel *c = channel(terminal());
    ASSERT_EQ(hexOf(c->transmit(apdu("00A4000C023F00"), false)), "9000");
    ASSERT_EQ(rig("rig-card.sh reset"), 0);
    try {
        c->transmit(apdu("00A4000C023F00"), false);
        ADD_FAILURE() << "no exception after the reset";
    } catch (const CardResetException &e) {
        EXPECT_EQ(functionOf(e), "SCardTransmit");
        EXPECT_EQ(errnoOf(e), 0x80100068L);
    }
    c->reconnect(ifd::LeaveCard, false);
    EXPECT_EQ(hexOf(c->transmit(apdu("00A4000C023F00"), false)), "9000");

    ASSERT_EQ(rig("rig-card.sh reset"), 0);
    try {
        c->beginTransaction();
        ADD_FAILURE() << "no exception after the reset";
    } catch (const CardResetException &e) {
        EXPECT_EQ(functionOf(e), "SCardBeginTransaction");
    }
}

TEST_F(RigTest, RemovedCardIsAnIFDExceptionNotAReset)
{
    IConnectionChannel *c = channel(terminal());
    ASSERT_EQ(rig("rig-card.sh remove"), 0);
    try {
        c->transmit(apdu("00A4000C023F00"), false);
        ADD_FAILURE() << "no exception without a card";
    } catch (const CardResetException &) {
        ADD_FAILURE() << "a removed card is no reset";
    } catch (const IFDException &e) {
        EXPECT_EQ(functionOf(e), "SCardTransmit");
        EXPECT_EQ(errnoOf(e), static_cast<long>(SCARD_W_REMOVED_CARD));
    }
}

TEST_F(RigTest, TransactionsAndExclusiveUse)
{
    ITerminal *t = terminal();
    IConnectionChannel *exclusive = channel(t, true);
    try {
        t->openChannel(1, false, false);
        ADD_FAILURE() << "shared connection beside an exclusive one";
    } catch (const IFDException &e) {
        EXPECT_EQ(functionOf(e), "SCardConnect");
        EXPECT_EQ(errnoOf(e), static_cast<long>(SCARD_E_SHARING_VIOLATION));
    }
    exclusive->beginTransaction();
    EXPECT_EQ(hexOf(exclusive->transmit(apdu("00A4000C023F00"), false)), "9000");
    exclusive->endTransaction();
    exclusive->close(ifd::LeaveCard);
    channel(t)->close(ifd::ResetCard);
}

TEST_F(RigTest, RefusedDispositionsAndControlFailures)
{
    IConnectionChannel *c = channel(terminal());
    auto refused = [](auto call) {
        try {
            call();
            ADD_FAILURE() << "disposition accepted";
        } catch (const IFDException &e) {
            EXPECT_STREQ(e.what(), "Unknown disposition parameter");
            EXPECT_EQ(errnoOf(e), 0x80100004L);
        }
    };
    refused([&] { c->close(static_cast<ifd::DispositionAction>(3)); });
    refused([&] { c->reconnect(ifd::EjectCard, false); });

    // vpcd answers no control message; the failure names SCardControl.
    qv::CommandAPDU features(0, nullptr);
    features.setControlCode(CM_IOCTL_GET_FEATURE_REQUEST);
    try {
        auto answer = c->transmit(features, true);
        EXPECT_EQ(answer->size(), 0u);
    } catch (const IFDException &e) {
        EXPECT_EQ(functionOf(e), "SCardControl");
    }
    c->close(ifd::LeaveCard);
    EXPECT_THROW(c->close(ifd::LeaveCard), IFDException);
}

} // namespace
