/*
 * Drives the channel's state machine and the channel around it against fakes, and checks after
 * each event the error code, the calls made to the authenticators and the resulting state.
 * Authentication counts only while the machine is in the authenticated state, which selectChannel
 * enters and a verify without a held PIN, a reset or a failed backup leaves. Restoring evaluates
 * an object's condition tree, asking an authenticator only where the tree names it. The later
 * tests cover construction, nested transactions, reconnection and the closed channel, for which
 * the fake card and connection keep counts.
 */
#include <gtest/gtest.h>

#include "ChannelFixture.h"
#include "card/CardException.h"
#include "iso24727/Iso24727Types.h"
#include "iso24727/application/AbstractDifferentialIdentity.h"

using namespace cardchanneltest;

namespace
{

// The code that a restore throws when the condition is not met, short enough for the tables.
constexpr int unsatisfied = API_SECURITY_CONDITION_NOT_SATISFIED;

// Two authenticators: A made at time 1, B at time 3.
struct Machine : Channel {
    // Declared ahead of the authenticators, which keep a reference to it.
    CallLog log;
    boost::shared_ptr<FakeAuthenticator> a = boost::make_shared<FakeAuthenticator>(log, "A", 1);
    boost::shared_ptr<FakeAuthenticator> b = boost::make_shared<FakeAuthenticator>(log, "B", 3);

    Machine()
    {
        // Only A gets a DID; B stays without one and is still accepted into the list.
        a->did = someDid();
        EXPECT_TRUE(channel->addAuthenticator(a));
        EXPECT_TRUE(channel->addAuthenticator(b));
    }
    // The channel resets its authenticators as it goes: before the log.
    ~Machine() { channel.reset(); }
    // Runs one restore and answers its error code, 0 when the condition was met. Also checks that
    // the channel asked for the condition exactly once and with the action it was given, here 44.
    int restore(const app::SecurityConditionPtr &condition)
    {
        Guarded target(condition);
        const int code = codeOf([&] { channel->restoreAuthentication(target, 44); });
        EXPECT_EQ(target.actions, std::vector<int>{44});
        return code;
    }
};

struct Row {
    const char *name;
    bool selected;       // selectChannel first
    bool aAuthenticated; // A holds a PIN
    std::function<void(Machine &)> prepare;
    // Answers a number instead of throwing, so rows that fail and rows that pass are compared in
    // the same way.
    std::function<int(Machine &)> act; // the code it throws
    int code;
    CallLog calls;
    State after;
};

} // namespace

// Each row starts from a new machine, brings it into a state, fires one event and compares three
// results. A row whose calls are empty states that the event must leave the authenticators alone,
// which is as much part of the check as the calls listed elsewhere.
TEST(ChannelStateMachine, TransitionTable)
{
    const auto na = State::notAuthenticated;
    const auto au = State::authenticated;
    const auto nothing = [](Machine &) {};
    // A restore ends with all authenticators listening, whether the condition was met or not, so
    // this tail closes the expected log of every restore row.
    const CallLog listen{"A:listen", "B:listen"};
    // Takes the head by value and appends to the copy: plus({"A:restore"}, listen) gives
    // A:restore, A:listen, B:listen, and listen itself stays usable for the next row.
    auto plus = [](CallLog head, const CallLog &tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const std::vector<Row> table{
        {"select moves on",
         false,
         false,
         nothing,
         [](Machine &m) { return codeOf([&] { m.channel->selectChannel(); }); },
         0,
         {},
         au},
        {"select again changes nothing",
         true,
         true,
         nothing,
         [](Machine &m) { return codeOf([&] { m.channel->selectChannel(); }); },
         0,
         {},
         au},
        {"null condition passes", false, false, nothing, [](Machine &m) { return m.restore(nullptr); }, 0, listen, na},
        {"always", false, false, nothing, [](Machine &m) { return m.restore(always()); }, 0, listen, na},
        {"never", true, true, nothing, [](Machine &m) { return m.restore(never()); }, unsatisfied, listen, au},
        {"auth id before select", false, true, nothing, [](Machine &m) { return m.restore(authId("A")); }, unsatisfied,
         listen, na},
        {"auth id restored", true, true, nothing, [](Machine &m) { return m.restore(authId("A")); }, 0,
         plus({"A:restore"}, listen), au},
        {"auth id the card refuses", true, true, [](Machine &m) { m.a->restoreAnswer = false; },
         [](Machine &m) { return m.restore(authId("A")); }, unsatisfied, plus({"A:restore"}, listen), au},
        {"auth id restore throws", true, true, [](Machine &m) { m.a->restoreThrows = true; },
         [](Machine &m) { return m.restore(authId("A")); }, unsatisfied, plus({"A:restore"}, listen), au},
        {"auth id not authenticated", true, false, nothing, [](Machine &m) { return m.restore(authId("A")); },
         unsatisfied, listen, au},
        {"auth id of nobody", true, true, nothing, [](Machine &m) { return m.restore(authId("C")); }, unsatisfied,
         listen, au},
        {"or after a failed restore", true, true, [](Machine &m) { m.a->restoreThrows = true; },
         [](Machine &m) {
             // The throw of A's restore counts as a false branch and does not leave the
             // evaluation, so the second branch still decides and the result is 0.
             return m.restore(orOf({authId("A"), always()}));
         },
         0, plus({"A:restore"}, listen), au},
        {"and stops at the first failure", true, true, nothing,
         [](Machine &m) {
             // The log has no A:restore: once the first part has failed, the second is not
             // evaluated. The next row, with a true first part, does reach A.
             return m.restore(andOf({never(), authId("A")}));
         },
         unsatisfied, listen, au},
        {"and of two", true, true, nothing,
         [](Machine &m) {
             return m.restore(andOf({always(), authId("A")}));
         },
         0, plus({"A:restore"}, listen), au},
        {"not never", false, false, nothing, [](Machine &m) { return m.restore(notOf(never())); }, 0, listen, na},
        {"not always", false, false, nothing, [](Machine &m) { return m.restore(notOf(always())); }, unsatisfied,
         listen, na},
        {"not of a restorable auth id", true, true, nothing, [](Machine &m) { return m.restore(notOf(authId("A"))); },
         unsatisfied, plus({"A:restore"}, listen), au},
        {"empty and", false, false, nothing, [](Machine &m) { return m.restore(andOf({})); }, unsatisfied, listen, na},
        {"empty or", false, false, nothing, [](Machine &m) { return m.restore(orOf({})); }, unsatisfied, listen, na},
        {"empty or after a true sibling", false, false, nothing,
         [](Machine &m) {
             // An empty or counts as failed even where its sibling holds, so a branch without
             // parts can never open an object.
             return m.restore(andOf({always(), orOf({})}));
         },
         unsatisfied, listen, na},
        {"empty and inside an or", false, false, nothing,
         [](Machine &m) {
             // The empty and does not count as true, as it would in plain logic; otherwise the or
             // around it would pass.
             return m.restore(orOf({andOf({}), never()}));
         },
         unsatisfied, listen, na},
        {"backup newest first",
         true,
         true,
         [](Machine &m) { m.b->authenticated = true; },
         [](Machine &m) { return codeOf([&] { m.channel->backupAuthentication(); }); },
         0,
         {"A:stop", "B:stop", "B:backup", "A:backup"},
         au},
        {"backup unauthenticated only stops listening",
         false,
         true,
         nothing,
         [](Machine &m) { return codeOf([&] { m.channel->backupAuthentication(); }); },
         0,
         {"A:stop", "B:stop"},
         na},
        {"verify with a PIN held stays",
         true,
         true,
         nothing,
         [](Machine &m) { return codeOf([&] { m.channel->verifyAuthentication(); }); },
         0,
         {},
         au},
        {"verify without a PIN leaves and resets",
         true,
         false,
         nothing,
         [](Machine &m) { return codeOf([&] { m.channel->verifyAuthentication(); }); },
         0,
         {"A:reset", "B:reset"},
         na},
        {"verify unauthenticated does nothing",
         false,
         false,
         nothing,
         [](Machine &m) { return codeOf([&] { m.channel->verifyAuthentication(); }); },
         0,
         {},
         na},
        {"backup that throws stops the machine",
         true,
         true,
         [](Machine &m) { m.a->backupThrows = true; },
         [](Machine &m) { return codeOf([&] { m.channel->backupAuthentication(); }); },
         -1,
         {"A:stop", "B:stop", "B:backup", "A:backup", "A:reset", "B:reset"},
         State::stopped},
        {"reset", true, true, nothing, [](Machine &m) { return codeOf([&] { m.channel->reset(); }); }, 0, {}, na},
    };
    // The order of the steps matters. Selection comes first, the PIN flag and the row's own
    // preparation follow, and the log is cleared last, so that it holds only what the event under
    // test causes.
    for (const auto &row : table) {
        Machine machine;
        if (row.selected)
            machine.channel->selectChannel();
        machine.a->authenticated = row.aAuthenticated;
        row.prepare(machine);
        machine.log.clear();
        EXPECT_EQ(row.act(machine), row.code) << row.name;
        EXPECT_EQ(machine.log, row.calls) << row.name;
        EXPECT_EQ(machine.state(), row.after) << row.name;
    }
}

// An error of the application's reselect must come out of that call unchanged, leave the state as
// it was and not come up again in a later event, whether or not the channel was selected.
TEST(ChannelStateMachine, ReselectionErrorIsThrownOnceInBothStates)
{
    for (bool selected : {false, true}) {
        Machine machine;
        if (selected)
            machine.channel->selectChannel();
        auto application = boost::make_shared<ReselectApplication>();
        // Thrown with its own type, which the test expects back instead of a framework error.
        application->fail = [] { BOOST_THROW_EXCEPTION(card::CardException()); };
        EXPECT_THROW(machine.channel->reselectApplication(application), card::CardException);
        EXPECT_EQ(machine.state(), selected ? State::authenticated : State::notAuthenticated);
        application->fail = nullptr;
        EXPECT_NO_THROW(machine.channel->reselectApplication(application));
        // The error went with the first report; the next events see none.
        EXPECT_NO_THROW(machine.channel->verifyAuthentication());
        // One failed and one successful reselect; the verify in between the checks caused no
        // further one.
        EXPECT_EQ(application->reselects, 2);
    }
}

// A backup that throws stops the machine and resets the authenticators. The next event starts it
// again, but in the unauthenticated state, so an authenticator that claims to hold a PIN is not
// enough until the channel is selected anew.
TEST(ChannelStateMachine, StoppedMachineStartsAgainUnauthenticated)
{
    Machine machine;
    machine.channel->selectChannel();
    machine.a->authenticated = true;
    machine.a->backupThrows = true;
    EXPECT_THROW(machine.channel->backupAuthentication(), std::runtime_error);
    EXPECT_EQ(machine.state(), State::stopped);
    // Cleared by the reset that the failed backup caused, not by the test.
    EXPECT_FALSE(machine.a->authenticated);
    // Nothing passes for free: the condition needs an authentication the
    // channel does not hold until the next DID authentication.
    machine.a->authenticated = true;
    // The fake would answer true to a restore, so the refusal comes from the state of the machine
    // alone.
    EXPECT_EQ(machine.restore(authId("A")), unsatisfied);
    EXPECT_EQ(machine.state(), State::notAuthenticated);
    machine.channel->selectChannel();
    machine.a->backupThrows = false;
    // With the same authenticator and condition as before, only the selection has changed the
    // result from unsatisfied to 0.
    EXPECT_EQ(machine.restore(authId("A")), 0);
}

// The list refuses null and a second authenticator for a DID it already has, while removal goes by
// the object itself: A2 shares A's DID but was not added, so removing it answers false and A
// stays.
TEST(ChannelStateMachine, AuthenticatorList)
{
    // Declared before the machine and so destroyed after it: the channel still holds
    // authenticators that write to this log when the machine goes.
    CallLog log;
    Machine machine;
    auto sameDid = boost::make_shared<FakeAuthenticator>(log, "A2");
    sameDid->did = machine.a->did;
    auto otherDid = boost::make_shared<FakeAuthenticator>(log, "A3");
    otherDid->did = someDid();
    EXPECT_FALSE(machine.channel->addAuthenticator(nullptr));
    EXPECT_FALSE(machine.channel->addAuthenticator(sameDid));
    EXPECT_TRUE(machine.channel->addAuthenticator(otherDid));
    // A, B and A3; the two refused additions left nothing behind.
    EXPECT_EQ(machine.channel->implementation().snapshot().size(), 3u);
    EXPECT_FALSE(machine.channel->removeAuthenticator(nullptr));
    EXPECT_FALSE(machine.channel->removeAuthenticator(sameDid));
    EXPECT_TRUE(machine.channel->removeAuthenticator(machine.a));
    EXPECT_FALSE(machine.channel->removeAuthenticator(machine.a));
    // The DID is free again.
    EXPECT_TRUE(machine.channel->addAuthenticator(sameDid));
}

// Shapes that a malformed or very deep access rule can take. Null passes only as the whole
// condition, as the transition table shows; within an and or under a not it fails, and so does an
// empty group at any depth.
TEST(ChannelStateMachine, OddConditionTrees)
{
    // Wraps the condition in the given number of groups with one part each, which must not change
    // its result: 1000 ands around always still give 0.
    auto deep = [](app::SecurityConditionPtr inner, int levels, bool useAnd) {
        for (int i = 0; i < levels; ++i)
            inner = useAnd ? andOf({inner}) : orOf({inner});
        return inner;
    };
    // The length is given because the conversion from a literal alone would stop at the zero byte
    // and leave just "A".
    const std::string zero("A\0B", 3);
    struct Odd {
        const char *name;
        app::SecurityConditionPtr condition;
        int code;
    };
    const std::vector<Odd> table{
        {"empty and deep", andOf({always(), andOf({always(), andOf({})})}), unsatisfied},
        {"empty or deep", orOf({never(), orOf({never(), orOf({})})}), unsatisfied},
        {"not around never", notOf(never()), 0},
        {"not around nothing", notOf(nullptr), unsatisfied},
        {"null inside and", andOf({always(), nullptr}), unsatisfied},
        {"auth id of no bytes", authId(""), unsatisfied},
        {"auth id with a zero byte", authId(zero), unsatisfied},
        {"auth id of 300 bytes", authId(std::string(300, 'x')), unsatisfied},
        {"1000 ands around always", deep(always(), 1000, true), 0},
        {"1000 ors around never", deep(never(), 1000, false), unsatisfied},
        {"1000 ands around an empty or", deep(orOf({}), 1000, true), unsatisfied},
    };
    for (const auto &row : table) {
        Machine machine;
        // Selected first, so that a refusal is due to the condition and not to an unauthenticated
        // channel.
        machine.channel->selectChannel();
        EXPECT_EQ(machine.restore(row.condition), row.code) << row.name;
    }
}

TEST(ChannelStateMachine, AuthIdMatchesTheNameOfTheIdentifier)
{
    // An identifier that is no printable text names the DID in hexadecimal.
    const std::string raw("\x01\x02", 2);
    // The authenticator is named by the same conversion that the channel has to apply to the raw
    // identifier, so the test does not spell out the text form.
    const std::string name = iso24727::application::didNameFromBuffer(qv::Buffer(raw.data(), raw.size()));
    CallLog log;
    Machine machine;
    auto hex = boost::make_shared<FakeAuthenticator>(log, name);
    hex->did = someDid();
    hex->authenticated = true;
    ASSERT_TRUE(machine.channel->addAuthenticator(hex));
    machine.channel->selectChannel();
    // The condition carries the two raw bytes, the authenticator the converted name; 0 shows that
    // the two were matched.
    EXPECT_EQ(machine.restore(authId(raw)), 0);
}

TEST(CardChannel, ForwardsToTheCardChannelAndTheSlot)
{
    Channel c;
    ASSERT_TRUE(c.card->lastChannel);
    EXPECT_EQ(c.card->opened, 1);
    // The constructor opens the card channel within a transaction of its own and has ended it by
    // now.
    EXPECT_EQ(c.connection->depth, 0);
    EXPECT_EQ(c.channel->getProtocol(), "T=1");
    EXPECT_EQ(c.channel->getLogicalChannel(), 0);
    EXPECT_EQ((*c.channel << card::Apdu(0x00, 0xA4, 0x00, 0x00, qv::Buffer::fromHex("3F00"))).getSW(), 0x9000);
    // Exactly the one command sent above: building the channel put nothing on the connection.
    ASSERT_EQ(c.connection->sent.size(), 1u);
    EXPECT_FALSE(c.channel->isCloseSecureMessaging());
    EXPECT_TRUE(c.channel->getAuxiliaryFlag());
    EXPECT_FALSE(c.channel->isSecureMessagingActive());
    // No stored parameters: nothing starts, nothing fails.
    c.channel->startSecureMessaging();
    EXPECT_FALSE(c.channel->isSecureMessagingActive());
    EXPECT_EQ(c.card->lastChannel->starts, 0);
    c.channel->beginTransaction();
    c.channel->beginTransaction();
    // Nested begins are passed down one by one, so the connection sees both levels and each needs
    // its own end.
    EXPECT_EQ(c.connection->depth, 2);
    c.channel->endTransaction();
    c.channel->endTransaction();
}

// The constructor tries to begin three times and reconnects between the tries. Two failures are
// therefore survived with two reconnects, while a third ends the construction without another
// reconnect.
TEST(CardChannel, ConstructorRetriesTheTransactionThreeTimes)
{
    class Failing : public channeltest::ScriptedConnection
    {
    public:
        void beginTransaction() override
        {
            // Throws as many times as the counter says and then lets calls through: with 2, the
            // first two begins throw and the third succeeds.
            if (failures-- > 0)
                BOOST_THROW_EXCEPTION(ifd::IFDException("reset"));
            ScriptedConnection::beginTransaction();
        }
        int failures = 0;
    };
    // Covers both sides of the limit: 2 is the last count that succeeds, 3 the first that fails,
    // and 5 shows that no further tries are made.
    for (int failures : {0, 1, 2, 3, 5}) {
        auto connection = boost::make_shared<Failing>();
        connection->failures = failures;
        auto card = boost::make_shared<nodestest::FakeCard>();
        auto apdu = boost::make_shared<iso24727::management::APDUChannel>(connection);
        if (failures < 3) {
            CardApplicationChannel channel(card, apdu);
            EXPECT_EQ(connection->reconnects.size(), static_cast<size_t>(failures)) << failures;
            EXPECT_EQ(connection->depth, 0);
        } else {
            EXPECT_THROW(CardApplicationChannel(card, apdu), card::ChannelException) << failures;
            // Still 2 after five prepared failures, since the third failed begin is reported at
            // once.
            EXPECT_EQ(connection->reconnects.size(), 2u);
            // The card is not opened unless a transaction has begun.
            EXPECT_EQ(card->opened, 0);
        }
    }
}

// When opening the card channel throws, the constructor passes the error on but first ends the
// transaction it had begun; a depth of 1 here would keep the slot occupied with no channel left to
// release it.
TEST(CardChannel, OpeningFailureEndsTheTransaction)
{
    auto connection = boost::make_shared<channeltest::ScriptedConnection>();
    auto card = boost::make_shared<nodestest::FakeCard>();
    card->openFailure = [] { BOOST_THROW_EXCEPTION(card::CardException()); };
    EXPECT_THROW(CardApplicationChannel(card, boost::make_shared<iso24727::management::APDUChannel>(connection)),
                 card::CardException);
    EXPECT_EQ(connection->depth, 0);
}

// A reconnect replaces the card channel, drops the authenticators and returns the machine to the
// unauthenticated state, as no earlier authentication may carry over to the new connection.
TEST(CardChannel, ReconnectAndReset)
{
    Machine machine;
    machine.channel->selectChannel();
    machine.a->authenticated = true;
    // Holding the old card channel keeps its address from being reused, so the later comparison
    // really tells old from new.
    const auto first = machine.card->lastChannel;
    // Drops what the setup logged, so that the empty log expected below speaks of the reconnect
    // alone.
    machine.log.clear();
    machine.channel->reconnect();
    EXPECT_EQ(machine.connection->reconnects.size(), 1u);
    EXPECT_EQ(machine.card->opened, 2);
    EXPECT_NE(machine.card->lastChannel, first);
    EXPECT_EQ(machine.card->lastChannel->stops, 1);
    EXPECT_EQ(machine.connection->depth, 0);
    EXPECT_TRUE(machine.channel->implementation().snapshot().empty());
    // The list was emptied before the restart: no authenticator was reset.
    EXPECT_EQ(machine.log, CallLog{});
    EXPECT_EQ(machine.state(), State::notAuthenticated);
    (void)(*machine.channel << card::Apdu(std::uint8_t(0x00), std::uint8_t(0xB0), std::uint8_t(0x00),
                                          std::uint8_t(0x00)));
    // The channel is usable again, and this command is the only one on the connection: the
    // reconnect sent none itself.
    EXPECT_EQ(machine.connection->sent.size(), 1u);
}

// Closing is final: it stops the machine, resets the authenticators and empties their list. A
// second close passes quietly, whereas the operations listed below throw a ChannelException and
// reach neither card nor connection.
TEST(CardChannel, ClosedChannel)
{
    Machine machine;
    machine.channel->selectChannel();
    machine.log.clear();
    // Kept in a pointer of its own, so the counter can still be read after the channel has let go
    // of the card channel.
    const auto cardChannel = machine.card->lastChannel;
    machine.channel->close();
    EXPECT_EQ(cardChannel->stops, 1);
    // Unlike a reconnect, a close resets the authenticators before they leave the list.
    EXPECT_EQ(machine.log, (CallLog{"A:reset", "B:reset"}));
    EXPECT_EQ(machine.state(), State::stopped);
    EXPECT_TRUE(machine.channel->implementation().snapshot().empty());
    EXPECT_NO_THROW(machine.channel->close());
    Guarded target(always());
    // Each operation is a function, so one loop can run them all and name the one that did not
    // throw.
    const std::vector<std::pair<const char *, std::function<void()>>> operations{
        {"select", [&] { machine.channel->selectChannel(); }},
        {"reselect",
         [&] { machine.channel->reselectApplication(boost::make_shared<nodestest::FakeCardApplication>()); }},
        {"restore", [&] { machine.channel->restoreAuthentication(target, 1); }},
        {"backup", [&] { machine.channel->backupAuthentication(); }},
        {"verify", [&] { machine.channel->verifyAuthentication(); }},
        {"send",
         [&] {
             (void)(*machine.channel << card::Apdu(std::uint8_t(0x00), std::uint8_t(0xB0), std::uint8_t(0x00),
                                                   std::uint8_t(0x00)));
         }},
        {"mode", [&] { machine.channel->setMode(0); }},
        {"protocol", [&] { (void)machine.channel->getProtocol(); }},
        {"begin", [&] { machine.channel->beginTransaction(); }},
        {"end", [&] { machine.channel->endTransaction(); }},
        {"reset", [&] { machine.channel->reset(); }},
        {"reconnect", [&] { machine.channel->reconnect(); }},
        {"stop SM", [&] { machine.channel->stopSM(); }},
    };
    for (const auto &operation : operations)
        EXPECT_THROW(operation.second(), card::ChannelException) << operation.first;
    // Still 1 after the second close and the refused stopSM: neither got through to the card
    // channel.
    EXPECT_EQ(cardChannel->stops, 1);
    EXPECT_TRUE(machine.connection->sent.empty());
    EXPECT_TRUE(machine.connection->reconnects.empty());
}
