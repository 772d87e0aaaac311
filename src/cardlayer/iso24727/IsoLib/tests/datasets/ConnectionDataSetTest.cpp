/*
 * Tests the data set and DSI operations of CardApplicationConnection against real data set
 * classes, a recording channel and an in-process card. The Connection fixture wires the nodes, the
 * application and the channel, and its recorder and event list show what an operation did. The
 * tests check the transaction around a call, the access code it asks for, the event it reports and
 * the error it raises. Operations on DSIs work on the data set chosen by an earlier
 * selectDataSet().
 */
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "../frame/FrameFakes.h"
#include "../nodes/Fakes.h"
#include "DataSetFakes.h"
#include "iso24727/Iso24727Types.h"
#include "iso24727/application/DataSets.h"
#include "iso24727/event/FrameworkEvents.h"
#include "iso24727/management/connection/CardApplicationConnection.h"
#include "iso24727/management/node/ApplicationNode.h"
#include "iso24727/management/node/CardNode.h"
#include "iso24727/management/node/SlotNode.h"

namespace
{

using namespace frametest;
using namespace iso24727::management;
using datasettest::bytes;
using datasettest::codeOnly;
using datasettest::none;
using datasettest::Raised;
using datasettest::raisedBy;
using iso24727::management::connection::CardApplicationConnection;
using Calls = std::vector<std::string>;

// Keeps object modification events only; the other alternatives of the event variant are dropped.
class EventRecorder : public boost::observer::BaseObserver<iso24727::event::FrameworkEvents>
{
public:
    void handle(const event_type &event) override
    {
        if (const auto *m = std::get_if<iso24727::event::ApplicationObjectModificationEvent>(&event))
            events.push_back(*m);
    }
    std::vector<iso24727::event::ApplicationObjectModificationEvent> events;
};

class NoObserver : public ICardStateObserver
{
public:
    void cardContentChanged(card::IChannel &, const boost::shared_ptr<node::INode> &) override {}
    void nodeRemoved(card::IChannel &, const boost::shared_ptr<node::INode> &) override {}
    void applicationChanged(card::IChannel &, const boost::shared_ptr<node::INode> &) override {}
    void cardEmptied(card::IChannel &, const boost::shared_ptr<node::INode> &) override {}
    void applicationsAdded(card::IChannel &, const boost::shared_ptr<node::INode> &) override {}
};

// A connection to a card application that offers two data sets over an
// in-process card.
struct Connection {
    // Members are initialised in the order of their declaration, and later ones are built from
    // earlier ones: the recorder and failures go into application and channel, the slot into the
    // card node, and so on up to `connection`. Keep this order.
    Recorder recorder;
    Failures failures;
    boost::shared_ptr<datasettest::StoringApplication> objects = boost::make_shared<datasettest::StoringApplication>();
    boost::shared_ptr<nodestest::NodeTerminal> terminal = boost::make_shared<nodestest::NodeTerminal>();
    boost::shared_ptr<node::SlotNode> slot = boost::make_shared<node::SlotNode>(terminal, 1);
    boost::shared_ptr<node::CardNode> cardNode =
        boost::make_shared<node::CardNode>(slot, boost::make_shared<nodestest::FakeCard>(), nullptr);
    boost::shared_ptr<TestCardApplication> application = boost::make_shared<TestCardApplication>(recorder, failures);
    boost::shared_ptr<node::ApplicationNode> applicationNode =
        boost::make_shared<node::ApplicationNode>(cardNode, application, nullptr);
    boost::shared_ptr<RecordingChannel> channel = boost::make_shared<RecordingChannel>(recorder, failures);
    CardApplicationConnection connection{channel, applicationNode, boost::make_shared<NoObserver>()};
    boost::shared_ptr<EventRecorder> events = boost::make_shared<EventRecorder>();
    boost::shared_ptr<iso24727::application::PublicDataDS> publicData =
        boost::make_shared<iso24727::application::PublicDataDS>(objects);

    Connection()
    {
        // The node constructors only receive the node above, so the links downwards are added
        // here.
        slot->addChild(cardNode);
        cardNode->addChild(applicationNode);
        // public_data has to stay last, since one test removes it with pop_back(). Both data sets
        // work on the same `objects`.
        application->dataSets = {boost::make_shared<iso24727::application::ContainerNamesDS>(objects), publicData};
        application->addObserver(events);
    }
    // The access codes for which authentication was restored, in call order. The prefix is 25
    // characters long, so "ch.restoreAuthentication:29" gives "29".
    Calls accessCodes() const
    {
        Calls codes;
        for (const auto &call : recorder.calls())
            if (call.rfind("ch.restoreAuthentication:", 0) == 0)
                codes.push_back(call.substr(25));
        return codes;
    }
};

TEST(ConnectionDataSets, SummaryTable)
{
    using Op = std::function<void(CardApplicationConnection &)>;
    // `modification` is the value expected in the event: 0 for create, 1 for delete, 2 for write,
    // and -1 if the operation must not report one.
    struct Case {
        const char *what;
        Op op;
        const char *accessCode;
        int modification;
    };
    const Case cases[] = {
        {"ExecuteAction", [](CardApplicationConnection &c) { c.executeAction("s", "a", bytes("in")); }, "21", -1},
        {"DataSetList", [](CardApplicationConnection &c) { c.getDataSetList(); }, "22", -1},
        {"DataSetSelect", [](CardApplicationConnection &c) { c.selectDataSet("container_names"); }, "24", -1},
        {"DSIList", [](CardApplicationConnection &c) { c.getDSIList(); }, "26", -1},
        {"DSICreate", [](CardApplicationConnection &c) { c.createDSI("42", bytes("b")); }, "27", 0},
        {"DSIDelete", [](CardApplicationConnection &c) { c.deleteDSI("41"); }, "28", 1},
        {"DSIWrite", [](CardApplicationConnection &c) { c.writeDSIContents("41", bytes("new")); }, "29", 2},
        {"DSIRead", [](CardApplicationConnection &c) { c.getDSIContents("41"); }, "30", -1},
    };
    // Each row gets a fresh fixture in which DSI 41 already exists, for the rows that delete,
    // write or read it. The logs are cleared after that set-up, so they hold the calls and events
    // of the tested operation alone.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Connection f;
        f.connection.selectDataSet("public_data");
        f.connection.createDSI("41", bytes("a"));
        f.recorder.clear();
        f.events->events.clear();
        c.op(f.connection);
        // Compares the whole list, so a second access check within one operation fails the row
        // too.
        EXPECT_EQ(f.accessCodes(), Calls{c.accessCode});
        const Calls calls = f.recorder.calls();
        ASSERT_GE(calls.size(), 3u);
        // Each operation is wrapped in one frame: begin the transaction, reselect the application,
        // do the work, end the transaction. At least three calls are required above so that these
        // indexes are valid.
        EXPECT_EQ(calls[0], "ch.beginTransaction");
        EXPECT_EQ(calls[1], "ch.reselectApplication");
        EXPECT_EQ(calls.back(), "ch.endTransaction");
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "ch.selectChannel"), 0);
        if (c.modification < 0) {
            EXPECT_TRUE(f.events->events.empty());
            continue;
        }
        ASSERT_EQ(f.events->events.size(), 1u);
        const auto &event = f.events->events[0];
        EXPECT_EQ(event.modification, c.modification);
        EXPECT_EQ(event.objectType, 2);
        EXPECT_EQ(event.path, f.applicationNode->getPath());
        // The DSI name is hexadecimal while the event carries the decoded character: 42, created
        // in the DSICreate row, is reported as B, and 41 in the delete and write rows as A.
        EXPECT_EQ(event.objectName, std::string("public_data\\") + (c.modification == 0 ? "B" : "A"));
    }
}

TEST(ConnectionDataSets, SelectionAndNames)
{
    Connection f;
    // Neither this call nor the listing below needs a selected data set, and the action yields an
    // empty buffer.
    EXPECT_EQ(f.connection.executeAction("any", "thing", bytes("x")), qv::Buffer());
    EXPECT_EQ(f.connection.getDataSetList(), (Calls{"container_names", "public_data"}));
    // Nothing selected: every DSI operation names nothing.
    for (const auto &op : std::vector<std::function<void()>>{
             [&] { f.connection.getDSIList(); }, [&] { f.connection.createDSI("41", bytes("a")); },
             [&] { f.connection.deleteDSI("41"); }, [&] { f.connection.writeDSIContents("41", bytes("a")); },
             [&] { f.connection.getDSIContents("41"); }})
        EXPECT_EQ(raisedBy(op), codeOnly(API_NAMED_ENTITY_NOT_FOUND));
    f.connection.selectDataSet("public_data");
    f.connection.createDSI("41", bytes("content"));
    EXPECT_EQ(f.connection.getDSIList(), Calls{"41"});
    // Exact names only; a failed selection keeps the earlier one.
    EXPECT_EQ(raisedBy([&] { f.connection.selectDataSet("Public_data"); }), codeOnly(API_NAMED_ENTITY_NOT_FOUND));
    EXPECT_EQ(f.connection.getDSIContents("41"), bytes("content"));
    f.connection.writeDSIContents("41", bytes("changed"));
    EXPECT_EQ(f.connection.getDSIContents("41"), bytes("changed"));
    f.connection.deleteDSI("41");
    EXPECT_TRUE(f.connection.getDSIList().empty());
    // The data set is looked up again at every call.
    f.application->clearCache();
    // Takes public_data away, which is still the selected one. The cached list is dropped along
    // with it so that the next look-up works from the changed list.
    f.application->dataSets.pop_back();
    EXPECT_EQ(raisedBy([&] { f.connection.getDSIList(); }), codeOnly(API_NAMED_ENTITY_NOT_FOUND));
}

// A missing DSI is noticed before access is checked: the caller gets API_NAMED_ENTITY_NOT_FOUND,
// no authentication is restored and no event is sent.
TEST(ConnectionDataSets, UnknownDsiBeforeAuthentication)
{
    Connection f;
    f.connection.selectDataSet("public_data");
    f.recorder.clear();
    for (const auto &op : std::vector<std::function<void()>>{[&] { f.connection.deleteDSI("41"); },
                                                             [&] { f.connection.writeDSIContents("41", bytes("a")); },
                                                             [&] { f.connection.getDSIContents("41"); }})
        EXPECT_EQ(raisedBy(op), codeOnly(API_NAMED_ENTITY_NOT_FOUND));
    EXPECT_TRUE(f.accessCodes().empty());
    EXPECT_TRUE(f.events->events.empty());
}

TEST(ConnectionDataSets, RefusedAccessAndChannelFailures)
{
    // Plays a channel that refuses access by raising a framework exception of its own.
    const auto refuse = [] {
        iso24727::raiseFrameworkException(iso24727::FrameworkException(API_SECURITY_CONDITION_NOT_SATISFIED), "restore",
                                          __FILE__, __LINE__);
    };
    struct Case {
        const char *failing;
        std::function<void()> thrower;
        int code;
    };
    // A framework exception keeps its code on the way out, while a channel exception is turned
    // into API_COMMUNICATION_FAILURE. Code 29 is the one a DSI write asks for.
    const Case cases[] = {
        {"ch.restoreAuthentication:29", refuse, API_SECURITY_CONDITION_NOT_SATISFIED},
        {"ch.restoreAuthentication:29", throwChannel, API_COMMUNICATION_FAILURE},
        {"ch.reselectApplication", throwChannel, API_COMMUNICATION_FAILURE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failing);
        Connection f;
        f.connection.selectDataSet("public_data");
        f.connection.createDSI("41", bytes("a"));
        f.events->events.clear();
        // Taken after the set-up so that only a write by the failing call would change it.
        const int writes = f.objects->writes;
        // Armed only now, because selecting and creating above also reselect the application.
        f.failures.set(c.failing, c.thrower);
        EXPECT_EQ(raisedBy([&] { f.connection.writeDSIContents("41", bytes("b")); }).code, c.code);
        EXPECT_EQ(f.objects->writes, writes);
        EXPECT_TRUE(f.events->events.empty());
        // The connection stays usable and the old content is intact. This read reselects the
        // application too, so the last row relies on a set failure striking only once.
        EXPECT_EQ(f.connection.getDSIContents("41"), bytes("a"));
    }
}

TEST(ConnectionDataSets, DataSetRefusalsPassThrough)
{
    Connection f;
    // Shares the container of public_data, and the cache is cleared so that the connection sees
    // the added data set.
    f.application->dataSets.push_back(
        boost::make_shared<iso24727::application::PubDataAttrDS>(f.publicData->getContainer()));
    f.application->clearCache();
    f.connection.selectDataSet("public_data_attributes");
    // Creating an attribute record does nothing, but is still reported.
    f.connection.createDSI("41", bytes("a"));
    EXPECT_TRUE(f.connection.getDSIList().empty());
    // The event reports that the call was accepted, not that a DSI came into being: the list above
    // is still empty.
    EXPECT_EQ(f.events->events.size(), 1u);
}

} // namespace
