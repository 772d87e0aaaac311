/*
 * Checks the card-application connection against fakes that write each step into one shared log,
 * so a test can compare the whole order of channel, application and observer calls. Frame builds
 * the node tree, the fakes and the connection; a test makes a call on the connection and then
 * reads the log, the exception raised or the nodes the observer received. Faults are injected by
 * step name through the Failures object that the fake channel and application share. Most tests
 * build a fresh Frame per case, because the log and the injected faults would otherwise carry
 * over.
 */
#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include "../nodes/Fakes.h"
#include "FrameFakes.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/Iso24727Types.h"
#include "iso24727/event/FrameworkEvents.h"
#include "iso24727/management/connection/CardApplicationConnection.h"
#include "iso24727/management/node/AppletNode.h"
#include "iso24727/management/node/ApplicationNode.h"
#include "iso24727/management/node/CardNode.h"
#include "iso24727/management/node/SlotNode.h"
#include "isotest/Raised.h"

namespace
{

using namespace frametest;
using namespace iso24727::management;
using iso24727::management::connection::CardApplicationConnection;
using iso24727::management::connection::hexDecodeName;
using iso24727::management::connection::hexEncodeName;
using Calls = std::vector<std::string>;

// Logs three of the five notifications. The two with empty bodies leave no entry, so comparing the
// whole log does not show whether they were called.
class RecordingObserver : public ICardStateObserver
{
public:
    explicit RecordingObserver(Recorder &recorder) : m_recorder(recorder) {}
    void cardContentChanged(card::IChannel &, const boost::shared_ptr<node::INode> &) override
    {
        m_recorder.add("obs.cardContentChanged");
    }
    void nodeRemoved(card::IChannel &, const boost::shared_ptr<node::INode> &node) override
    {
        // The pointer itself is kept, not the AID: two applet nodes may carry the same AID, and
        // only identity tells which of them was reported.
        removed.push_back(node);
        m_recorder.add("obs.nodeRemoved");
    }
    void applicationChanged(card::IChannel &, const boost::shared_ptr<node::INode> &) override {}
    void cardEmptied(card::IChannel &, const boost::shared_ptr<node::INode> &) override
    {
        m_recorder.add("obs.cardEmptied");
    }
    void applicationsAdded(card::IChannel &, const boost::shared_ptr<node::INode> &) override {}

    std::vector<boost::shared_ptr<node::INode>> removed;

private:
    // Held by reference, as in EventRecorder, so the Recorder has to outlive the observer.
    Recorder &m_recorder;
};

// Writes events into the same log as the channel and application steps, which makes the position
// of an event relative to the end of the transaction testable.
class EventRecorder : public boost::observer::BaseObserver<iso24727::event::FrameworkEvents>
{
public:
    explicit EventRecorder(Recorder &recorder) : m_recorder(recorder) {}
    void handle(const event_type &event) override
    {
        // The event is a variant; alternatives other than the object modification are dropped
        // without a log entry.
        if (const auto *m = std::get_if<iso24727::event::ApplicationObjectModificationEvent>(&event)) {
            last = *m;
            m_recorder.add("event");
        }
    }
    // Stays empty until a modification event arrives, and a later one overwrites it. Test that it
    // is set before reading through it.
    boost::optional<iso24727::event::ApplicationObjectModificationEvent> last;

private:
    Recorder &m_recorder;
};

// Member order matters here: members are initialised from top to bottom and each one uses those
// above it. The recorder and failures come first because the fakes take them as arguments, and the
// connection comes last because it takes the channel, the application node and the observer.
// Moving a member up past one it uses would hand over an unconstructed object.
struct Frame {
    Recorder recorder;
    Failures failures;
    boost::shared_ptr<nodestest::NodeTerminal> terminal = boost::make_shared<nodestest::NodeTerminal>();
    boost::shared_ptr<node::SlotNode> slot = boost::make_shared<node::SlotNode>(terminal, 1);
    boost::shared_ptr<node::CardNode> cardNode =
        boost::make_shared<node::CardNode>(slot, boost::make_shared<nodestest::FakeCard>(), nullptr);
    boost::shared_ptr<TestCardApplication> application = boost::make_shared<TestCardApplication>(recorder, failures);
    boost::shared_ptr<node::ApplicationNode> applicationNode =
        boost::make_shared<node::ApplicationNode>(cardNode, application, nullptr);
    boost::shared_ptr<RecordingChannel> channel = boost::make_shared<RecordingChannel>(recorder, failures);
    boost::shared_ptr<RecordingObserver> observer = boost::make_shared<RecordingObserver>(recorder);
    CardApplicationConnection connection{channel, applicationNode, observer};

    // The node constructors are given their parent, but the parents get their children only here.
    // The connection already exists at this point, built while the tree was still unlinked.
    Frame()
    {
        slot->addChild(cardNode);
        cardNode->addChild(applicationNode);
    }
    // Adds an applet node next to the application node. No check for an existing AID is made, so a
    // test can create duplicates.
    boost::shared_ptr<node::AppletNode> addApplet(const std::string &aidHex)
    {
        auto applet =
            boost::make_shared<node::AppletNode>(cardNode, boost::make_shared<nodestest::FakeApplet>(aidHex), nullptr);
        // Attached directly: the tree itself keeps one node per AID.
        cardNode->addChild(applet);
        return applet;
    }
};

using isotest::Raised;

// Every call given here must raise.
Raised raisedBy(const std::function<void()> &call)
{
    return isotest::raisedBy(call, true);
}

TEST(CardApplicationConnection, HexNames)
{
    // These pairs must hold in both directions. The single NUL byte is built with an explicit
    // length, since a string made from the bare literal would end at it and be empty.
    const std::pair<std::string, std::string> encodings[] = {
        {"", ""},
        {std::string("\x00", 1), "00"},
        {"\x0F\xA0", "0FA0"},
        {"\xFF\x10\x7F", "FF107F"},
    };
    for (const auto &e : encodings) {
        EXPECT_EQ(hexEncodeName(e.first), e.second);
        EXPECT_EQ(hexDecodeName(e.second), e.first);
    }
    // One way only: these inputs do not come back when encoded again. The first character counts
    // sixteenfold and only the low byte of the sum is kept. "G1" gives 16 * 16 + 1 = 257, which
    // leaves 01; "-1" gives -10 * 16 + 1 = -159, which leaves 61. The C3 literal is split from its
    // "1" because a hex escape would take that digit in as well.
    const std::pair<std::string, std::string> decodings[] = {
        {"A", ""},       // one character
        {"A0B", "\xA0"}, // odd length: last ignored
        // Lower case is no error: its value is the code minus 55, so "a" is
        // 42; as the high half only its low four bits count.
        {"a0", "\xA0"},
        {"0a", "\x2A"},
        {"G1", "\x01"},
        {std::string("A0\0B1", 5), "\xA0"}, // stops at the first NUL
        {"\xC3"
         "1",
         "\xC1"}, // top bit set: a negative value
        {"-1", "\x61"},
    };
    for (const auto &d : decodings)
        EXPECT_EQ(hexDecodeName(d.first), d.second) << d.first;
}

// Compares the complete log of each successful call, so an extra, missing or swapped step fails
// the case.
TEST(CardApplicationConnection, StepsInOrder)
{
    // The opening shared by calls that work on the selected application: the transaction comes
    // first, so both reselect steps already run inside it.
    const Calls begin = {"ch.beginTransaction", "ch.reselectApplication", "app.reselect"};
    // The closing steps. The authentication state is backed up and verified while the transaction
    // is still open, and ending it is the last step.
    const Calls bookkeeping = {"ch.backupAuthentication", "ch.verifyAuthentication", "ch.endTransaction"};
    // Flattens the pieces into one list in the order given, so that a case spells out only what is
    // its own.
    auto join = [](std::initializer_list<Calls> parts) {
        Calls all;
        for (const auto &p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    struct Case {
        const char *name;
        std::function<void(CardApplicationConnection &)> call;
        Calls expected;
    };
    // The number after restoreAuthentication depends on the operation. loadApplet reports one
    // content change per list entry: three names give three, an empty list gives none.
    // deleteApplet reports nothing when no node has the AID. getApplicationList skips both
    // reselect steps, and getACL neither restores nor backs up authentication.
    const Case cases[] = {
        {"loadApplet",
         [](auto &c) {
             c.loadApplet("cap", "key", "sd", "class", {"A1", "A2", "A3"});
         },
         join({begin,
               {"ch.restoreAuthentication:50", "app.onLoadApplet", "ch.startSecureMessaging", "app.loadApplet",
                "obs.cardContentChanged", "obs.cardContentChanged", "obs.cardContentChanged"},
               bookkeeping})},
        {"loadApplet empty", [](auto &c) { c.loadApplet("cap", "key", "sd", "class", {}); },
         join({begin,
               {"ch.restoreAuthentication:50", "app.onLoadApplet", "ch.startSecureMessaging", "app.loadApplet"},
               bookkeeping})},
        {"deleteApplet none matches", [](auto &c) { c.deleteApplet("B0", "key", "pkg"); },
         join({begin,
               {"ch.restoreAuthentication:48", "app.onDeleteApplet", "ch.startSecureMessaging", "app.deleteApplet"},
               bookkeeping})},
        {"deleteMF", [](auto &c) { c.deleteMF(); },
         join({begin,
               {"ch.restoreAuthentication:49", "app.onDeleteMF", "ch.startSecureMessaging", "app.deleteMF",
                "obs.cardEmptied"},
               bookkeeping})},
        {"initApplication", [](auto &c) { c.initApplication(qv::Buffer(), qv::Buffer(), "profile"); },
         join({begin, {"ch.restoreAuthentication:7", "app.init"}, bookkeeping})},
        {"clearApplication", [](auto &c) { c.clearApplication(qv::Buffer()); },
         join({begin, {"ch.restoreAuthentication:8", "app.reset"}, bookkeeping})},
        {"getApplicationList", [](auto &c) { c.getApplicationList(); },
         join({{"ch.beginTransaction", "ch.restoreAuthentication:13", "app.getApplicationList"}, bookkeeping})},
        {"getACL of the application", [](auto &c) { c.getACL(3, ""); }, join({begin, {"ch.endTransaction"}})},
    };
    for (const auto &c : cases) {
        // A new Frame per case, as the expected list starts at the first call of an empty log.
        Frame f;
        c.call(f.connection);
        EXPECT_EQ(f.recorder.calls(), c.expected) << c.name;
    }
}

// Separates two refusals: operations that are not implemented answer the same with or without the
// node, while the implemented ones fail once the node is gone.
TEST(CardApplicationConnection, NodeGoneAndUnsupported)
{
    const std::vector<std::function<void(CardApplicationConnection &)>> unsupported = {
        [](auto &c) { c.createApplication("a", qv::Buffer()); },
        [](auto &c) { c.deleteApplication("a"); },
        [](auto &c) { c.getApplicationServiceList(); },
        [](auto &c) { c.createApplicationService("a"); },
        [](auto &c) { c.loadApplicationService("a", qv::Buffer()); },
        [](auto &c) { c.deleteApplicationService("a"); },
        [](auto &c) { c.describeApplicationService("a"); },
        [](auto &c) { c.hash("a", qv::Buffer()); },
        [](auto &c) { c.verifyCertificate("a", qv::Buffer()); },
        [](auto &c) { c.modifyACL(3, "", "", "", qv::Buffer()); },
    };
    // getACL is listed with type 3 and type 9. Both must give the communication failure, so the
    // missing node is noticed before the type is judged.
    const std::vector<std::function<void(CardApplicationConnection &)>> framed = {
        [](auto &c) { c.loadApplet("", "", "", "", {"A1"}); },
        [](auto &c) { c.deleteApplet("A0", "", ""); },
        [](auto &c) { c.deleteMF(); },
        [](auto &c) { c.initApplication(qv::Buffer(), qv::Buffer(), ""); },
        [](auto &c) { c.clearApplication(qv::Buffer()); },
        [](auto &c) { c.getApplicationList(); },
        [](auto &c) { c.getACL(3, ""); },
        [](auto &c) { c.getACL(9, ""); },
    };
    for (const bool gone : {false, true}) {
        Frame f;
        if (gone) {
            // The node leaves the tree and the frame also drops its own pointer, which would
            // otherwise keep the node alive and let the connection still find it.
            f.cardNode->removeChild(f.applicationNode);
            f.applicationNode.reset();
        }
        for (const auto &call : unsupported) {
            const Raised r = raisedBy([&] { call(f.connection); });
            EXPECT_EQ(r.code, API_NOT_IMPLEMENTED);
            EXPECT_FALSE(r.hasCause);
        }
        // Holds in both rounds: an unimplemented operation must not even open a transaction.
        EXPECT_TRUE(f.recorder.calls().empty());
        if (!gone)
            continue;
        for (const auto &call : framed) {
            const Raised r = raisedBy([&] { call(f.connection); });
            EXPECT_EQ(r.code, API_COMMUNICATION_FAILURE);
            // No cause is attached here, unlike the communication failures in FailuresTable, which
            // come from a channel exception and carry its text.
            EXPECT_FALSE(r.hasCause);
        }
        EXPECT_TRUE(f.recorder.calls().empty()) << "nothing touched before the node was found";
    }
}

// Runs deleteMF with one step made to fail per row and checks both the outcome and which steps
// still follow.
TEST(CardApplicationConnection, FailuresTable)
{
    const auto frameworkRefusal = [] {
        ISO24727_RAISE(iso24727::FrameworkException(API_SECURITY_CONDITION_NOT_SATISFIED));
    };
    struct Case {
        const char *name;
        // Step name as it appears in the log, including the number where there is one. The failing
        // step is itself in the expected list, since it is logged before it throws.
        std::string failing;
        std::function<void()> thrower;
        // How many times the step throws before it works again. With 1, a second beginTransaction
        // succeeds; with 3, all three attempts of the connection fail.
        int times;
        int code; // -1: succeeds; -2: std::logic_error passes
        Calls expected;
    };
    const Calls reselect = {"ch.reselectApplication", "app.reselect"};
    // What follows depends on how far the call got. If begin fails, the cache is cleared, the card
    // reconnected and begin tried again, up to three begins in all; without a transaction there is
    // nothing to end. If reselecting fails, only endTransaction follows. From
    // restoreAuthentication on, the backup and verify steps run too, even after an error. A
    // failure in those closing steps does not change the result: the deletion is already done, so
    // the call succeeds.
    const Case cases[] = {
        {"reset card: begin fails once",
         "ch.beginTransaction",
         throwChannel,
         1,
         -1,
         {"ch.beginTransaction", "app.clearCache", "onCacheCleared", "ch.reconnect", "ch.beginTransaction",
          "ch.reselectApplication", "app.reselect", "ch.restoreAuthentication:49", "app.onDeleteMF",
          "ch.startSecureMessaging", "app.deleteMF", "obs.cardEmptied", "ch.backupAuthentication",
          "ch.verifyAuthentication", "ch.endTransaction"}},
        {"begin keeps failing",
         "ch.beginTransaction",
         throwChannel,
         3,
         API_COMMUNICATION_FAILURE,
         {"ch.beginTransaction", "app.clearCache", "onCacheCleared", "ch.reconnect", "ch.beginTransaction",
          "app.clearCache", "onCacheCleared", "ch.reconnect", "ch.beginTransaction"}},
        {"begin then reconnect fails",
         "ch.beginTransaction",
         throwChannel,
         1,
         -2,
         {"ch.beginTransaction", "app.clearCache", "onCacheCleared", "ch.reconnect"}},
        {"access refused",
         "ch.restoreAuthentication:49",
         frameworkRefusal,
         1,
         API_SECURITY_CONDITION_NOT_SATISFIED,
         {"ch.beginTransaction", "ch.reselectApplication", "app.reselect", "ch.restoreAuthentication:49",
          "ch.backupAuthentication", "ch.verifyAuthentication", "ch.endTransaction"}},
        {"reselect channel error",
         "app.reselect",
         throwChannel,
         1,
         API_COMMUNICATION_FAILURE,
         {"ch.beginTransaction", "ch.reselectApplication", "app.reselect", "ch.endTransaction"}},
        {"call channel error",
         "app.deleteMF",
         throwChannel,
         1,
         API_COMMUNICATION_FAILURE,
         {"ch.beginTransaction", "ch.reselectApplication", "app.reselect", "ch.restoreAuthentication:49",
          "app.onDeleteMF", "ch.startSecureMessaging", "app.deleteMF", "ch.backupAuthentication",
          "ch.verifyAuthentication", "ch.endTransaction"}},
        {"hook fails",
         "app.onDeleteMF",
         throwLogic,
         1,
         -2,
         {"ch.beginTransaction", "ch.reselectApplication", "app.reselect", "ch.restoreAuthentication:49",
          "app.onDeleteMF", "ch.backupAuthentication", "ch.verifyAuthentication", "ch.endTransaction"}},
        {"backup fails: verify skipped",
         "ch.backupAuthentication",
         throwLogic,
         1,
         -1,
         {"ch.beginTransaction", "ch.reselectApplication", "app.reselect", "ch.restoreAuthentication:49",
          "app.onDeleteMF", "ch.startSecureMessaging", "app.deleteMF", "obs.cardEmptied", "ch.backupAuthentication",
          "ch.endTransaction"}},
        {"verify fails",
         "ch.verifyAuthentication",
         throwChannel,
         1,
         -1,
         {"ch.beginTransaction", "ch.reselectApplication", "app.reselect", "ch.restoreAuthentication:49",
          "app.onDeleteMF", "ch.startSecureMessaging", "app.deleteMF", "obs.cardEmptied", "ch.backupAuthentication",
          "ch.verifyAuthentication", "ch.endTransaction"}},
        {"end fails",
         "ch.endTransaction",
         throwChannel,
         1,
         -1,
         {"ch.beginTransaction", "ch.reselectApplication", "app.reselect", "ch.restoreAuthentication:49",
          "app.onDeleteMF", "ch.startSecureMessaging", "app.deleteMF", "obs.cardEmptied", "ch.backupAuthentication",
          "ch.verifyAuthentication", "ch.endTransaction"}},
    };
    for (const auto &c : cases) {
        Frame f;
        f.failures.set(c.failing, c.thrower, c.times);
        // This row needs a second failing step, which the table has no column for. It is found by
        // its name, so renaming the row means changing this text too.
        if (std::string(c.name) == "begin then reconnect fails")
            f.failures.set("ch.reconnect", throwLogic);
        bool logic = false;
        // raisedBy does not fit here because some rows succeed. On success nothing is assigned, so
        // the -1 rows compare with the code that Raised starts with.
        Raised r;
        try {
            f.connection.deleteMF();
        } catch (const iso24727::FrameworkException &e) {
            r.code = e.code;
            if (const auto cause = boost::get_error_info<iso24727::tag_cause>(e))
                r.cause = *cause;
        } catch (const std::logic_error &) {
            logic = true;
        }
        // A logic_error has to come through unconverted, so such rows have no framework code to
        // compare.
        if (c.code == -2) {
            EXPECT_TRUE(logic) << c.name;
        } else {
            EXPECT_EQ(r.code, c.code) << c.name;
            EXPECT_FALSE(logic) << c.name;
        }
        // In these rows the channel threw, and the converted exception must still name that
        // original type in its cause.
        if (c.code == API_COMMUNICATION_FAILURE) {
            EXPECT_NE(r.cause.find("ChannelException"), std::string::npos) << c.name << ": " << r.cause;
        }
        if (!c.expected.empty()) {
            EXPECT_EQ(f.recorder.calls(), c.expected) << c.name;
        }
    }
}

// Secure messaging is stopped by the connection only if this call started it and the hook asked
// for closing; the other three combinations leave it alone.
TEST(CardApplicationConnection, SecureMessagingGuard)
{
    struct Case {
        bool starts, close;
        bool stopped;
    };
    const Case cases[] = {{false, false, false}, {false, true, false}, {true, false, false}, {true, true, true}};
    for (const auto &c : cases) {
        Frame f;
        f.channel->secureMessagingWillStart = c.starts;
        f.application->closeSecureMessagingInHook = c.close;
        // The empty applet list keeps observer entries out of the log, so the neighbours of the
        // stop step checked below are fixed.
        f.connection.loadApplet("", "", "", "", {});
        const auto calls = f.recorder.calls();
        EXPECT_EQ(f.recorder.count("ch.stopSM"), c.stopped ? 1u : 0u) << c.starts << c.close;
        if (c.stopped) {
            const auto stop = std::find(calls.begin(), calls.end(), "ch.stopSM");
            // The stop belongs after the card operation, which still needs the protected channel,
            // and before the authentication state is backed up.
            EXPECT_EQ(*(stop - 1), "app.loadApplet");
            EXPECT_EQ(*(stop + 1), "ch.backupAuthentication");
        }
    }
}

// Checks which node is reported as removed when AIDs are duplicated, shortened or extended.
TEST(CardApplicationConnection, AppletRemovedReport)
{
    Frame f;
    auto first = f.addApplet("A000000001");
    auto second = f.addApplet("A000000002");
    auto again = f.addApplet("A000000001");
    f.connection.deleteApplet("A000000001", "", "");
    ASSERT_EQ(f.observer->removed.size(), 1u);
    EXPECT_EQ(f.observer->removed[0], again) << "the last match";
    // "A0000000" is the start of all three AIDs, and "A00000000203" is the second one with a byte
    // 03 appended. Neither may add a report, so the count stays at 1.
    f.connection.deleteApplet("A0000000", "", "");
    f.connection.deleteApplet("A00000000203", "", "");
    EXPECT_EQ(f.observer->removed.size(), 1u) << "a prefix or a longer AID is no match";
    f.connection.deleteApplet("A000000002", "", "");
    ASSERT_EQ(f.observer->removed.size(), 2u);
    EXPECT_EQ(f.observer->removed[1], second);
    (void)first;
}

TEST(CardApplicationConnection, ObserverGoneReportsNothing)
{
    Frame f;
    // Releases the frame's pointer to the observer. The connection must not keep it alive, and the
    // calls below have to complete without anyone to report to.
    f.observer.reset();
    f.connection.deleteMF();
    f.connection.loadApplet("", "", "", "", {"A1"});
    EXPECT_EQ(f.recorder.count("obs.cardEmptied") + f.recorder.count("obs.cardContentChanged"), 0u);
}

// The event must follow endTransaction, so a handler runs when the transaction is over, and a
// failed reset must announce nothing.
TEST(CardApplicationConnection, ClearApplicationEventAfterTransaction)
{
    for (const bool fails : {false, true}) {
        Frame f;
        auto events = boost::make_shared<EventRecorder>(f.recorder);
        f.application->addObserver(events);
        if (fails)
            f.failures.set("app.reset", throwLogic);
        try {
            f.connection.clearApplication(qv::Buffer());
        } catch (const std::logic_error &) {
        }
        const auto calls = f.recorder.calls();
        if (fails) {
            EXPECT_EQ(f.recorder.count("event"), 0u);
            continue;
        }
        // Fatal on purpose, like the check of the optional below: the lines after them rely on the
        // event being there.
        ASSERT_EQ(calls.back(), "event");
        EXPECT_EQ(calls[calls.size() - 2], "ch.endTransaction");
        ASSERT_TRUE(events->last);
        EXPECT_EQ(events->last->modification, 3);
        EXPECT_EQ(events->last->objectType, 3);
        EXPECT_EQ(events->last->path, f.applicationNode->getPath());
        EXPECT_EQ(events->last->objectName, "");
    }
}

// All rows share one Frame, so they also show that getACL leaves no selection behind: the first
// row finds data set 0102, yet the empty name in the third row still finds nothing selected.
TEST(CardApplicationConnection, GetAclTargets)
{
    Frame f;
    auto dataSet = boost::make_shared<FakeDataSet>(std::string("\x01\x02", 2));
    dataSet->dsis.push_back("\xAA");
    f.application->dataSets.push_back(dataSet);
    f.application->dids.push_back(boost::make_shared<FakeDid>("PIN1", pinProtocol, f.recorder));
    f.channel->acceptAuthenticators = false;
    struct Case {
        int type;
        std::string name;
        int code; // 0: answers
    };
    // Names are passed in hex. "PIN1" encodes to 50494E31; with a lower-case e the third byte
    // becomes 4 * 16 + 46 = 110, which is "n", so the name read is "PIn1" and no DID matches.
    const Case cases[] = {
        {0, "0102", 0},
        {0, "0103", API_NAMED_ENTITY_NOT_FOUND},
        {0, "", API_NAMED_ENTITY_NOT_FOUND},   // nothing selected yet
        {1, "AA", API_NAMED_ENTITY_NOT_FOUND}, // no data set selected
        {2, hexEncodeName("PIN1"), 0},
        {2, "50494e31", API_NAMED_ENTITY_NOT_FOUND}, // lower case
        {2, "", API_NAMED_ENTITY_NOT_FOUND},
        {3, "anything", 0},
        {4, "", API_INCORRECT_PARAMETER},
        {-1, "", API_INCORRECT_PARAMETER},
    };
    for (const auto &c : cases) {
        // Cleared per row, since the counts below refer to a single call.
        f.recorder.clear();
        if (c.code == 0) {
            // Rules that grant nothing give an empty list.
            EXPECT_TRUE(f.connection.getACL(c.type, c.name).empty()) << c.type << c.name;
        } else {
            const Raised r = raisedBy([&] { f.connection.getACL(c.type, c.name); });
            EXPECT_EQ(r.code, c.code) << c.type << " " << c.name;
            EXPECT_FALSE(r.hasCause);
        }
        const auto calls = f.recorder.calls();
        // Exactly one end per call, for refused rows as well: an error must not leave the
        // transaction open.
        EXPECT_EQ(f.recorder.count("ch.endTransaction"), 1u) << c.type;
        EXPECT_EQ(f.recorder.count("ch.backupAuthentication"), 0u);
        for (const auto &call : calls)
            EXPECT_EQ(call.rfind("ch.restoreAuthentication", 0), std::string::npos);
    }
}

} // namespace
