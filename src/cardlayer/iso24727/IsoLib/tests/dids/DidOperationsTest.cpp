/*
 * Fixes how the DID operations of a card application connection behave: the order of their
 * channel, application, DID and event steps, and what remains when one is refused or fails. Cases
 * run in a fresh DidFrame whose recorder logs the steps, with failures planted under a step's name
 * before the operation is called. Names are passed as hexadecimal text: 50494E is PIN, 5049 is PI,
 * 4B4559 is KEY and 4E4557 is NEW. The last two tests use the real key-pair and PIN protocol
 * classes over fake card objects, because there the staged state itself is examined.
 */
#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include "../keypair/MarkerBuilder.h"
#include "DidFakes.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/Iso24727Types.h"
#include "iso24727/application/protocol/GenericCryptography.h"
#include "iso24727/application/protocol/PinCompare.h"
#include "isotest/FakeObjects.h"
#include "isotest/Raised.h"

namespace
{

using namespace didtest;
using iso24727::management::connection::CardApplicationConnection;
using Calls = std::vector<std::string>;
using Operation = std::function<void(CardApplicationConnection &)>;

// Puts the shared stretches and the steps of one operation into a single list, so that a sequence
// can be compared as a whole, order included.
Calls join(std::initializer_list<Calls> parts)
{
    Calls all;
    for (const auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

using isotest::Raised;

// Every call given here must raise.
Raised raisedBy(const std::function<void()> &call)
{
    return isotest::raisedBy(call, true);
}

void throwCode(int code)
{
    ISO24727_RAISE(iso24727::FrameworkException(code));
}

// The number of markers decides the path of an update. For a PIN DID none is checked under action
// 41, one under 42 and two under 40; the bytes themselves do not matter to the fake.
const std::vector<qv::Buffer> noMarker;
const std::vector<qv::Buffer> oneMarker{qv::Buffer::fromHex("A1")};
const std::vector<qv::Buffer> twoMarkers{qv::Buffer::fromHex("A1"), qv::Buffer::fromHex("A2")};

const Calls begin = {"ch.beginTransaction", "ch.reselectApplication", "app.reselect"};
// Unlike the plain beginning, this one runs the application's hook and selects a channel before
// reselecting. Authentication and updates with two markers use it.
const Calls prepared = {"ch.beginTransaction", "app.hook1", "ch.selectChannel", "ch.reselectApplication",
                        "app.reselect"};
// Closes the access check that restoreAuthentication opened. The pair also appears after a refused
// check, so a refusal does not skip it.
const Calls guardEnds = {"ch.backupAuthentication", "ch.verifyAuthentication"};
const Calls end = {"ch.endTransaction"};

// Every operation: its channel preparation, access object and code, call and
// event, in the order they happen.
TEST(DidOperations, StepsInOrder)
{
    struct Case {
        const char *name;
        Operation call;
        Calls expected;
    };
    // Declared outside the table because the lambdas capture it by reference and run later, in the
    // loop.
    qv::Buffer response;
    // The number after restoreAuthentication is the action being checked, from 38 for listing to
    // 45 for deauthenticating. Reading a DID's contents has no such step. A wrong PIN reports a
    // change with event 2, a right one reports none.
    const Case cases[] = {
        {"getDIDList", [](auto &c) { c.getDIDList(""); },
         join({begin, {"ch.restoreAuthentication:38"}, guardEnds, end})},
        {"createDID", [](auto &c) { c.createDID("4E4557", frametest::pinProtocol, noMarker, "text", qv::Buffer()); },
         join({begin, {"app.createDid", "ch.restoreAuthentication:39", "write:NEW"}, guardEnds, {"event:0"}, end})},
        {"getDIDContents",
         [](auto &c) {
             std::string p1, p2;
             qv::Buffer b1, b2;
             c.getDIDContents("50494E", p1, b1, p2, b2);
         },
         join({begin, {"did.describe:PIN"}, end})},
        {"updateDID PIN no marker", [](auto &c) { c.updateDID("50494E", noMarker, qv::Buffer()); },
         join({begin, {"ch.restoreAuthentication:41", "did.update:PIN", "write:PIN"}, guardEnds, {"event:2"}, end})},
        {"updateDID PIN one marker", [](auto &c) { c.updateDID("50494E", oneMarker, qv::Buffer()); },
         join({begin, {"ch.restoreAuthentication:42", "did.update:PIN", "write:PIN"}, guardEnds, {"event:2"}, end})},
        {"updateDID PIN two markers", [](auto &c) { c.updateDID("50494E", twoMarkers, qv::Buffer()); },
         join({prepared, {"ch.restoreAuthentication:40", "did.update:PIN", "write:PIN"}, guardEnds, {"event:2"}, end})},
        {"updateDID PIN three markers",
         [](auto &c) {
             // Three markers are checked under action 40 like two, but use the plain beginning:
             // the prepared one belongs to exactly two.
             c.updateDID("50494E", {qv::Buffer(), qv::Buffer(), qv::Buffer()}, qv::Buffer());
         },
         join({begin, {"ch.restoreAuthentication:40", "did.update:PIN", "write:PIN"}, guardEnds, {"event:2"}, end})},
        // Any other DID stages first: its rule may depend on what it staged.
        {"updateDID key one marker", [](auto &c) { c.updateDID("4B4559", oneMarker, qv::Buffer()); },
         join({begin, {"did.update:KEY", "ch.restoreAuthentication:41", "write:KEY"}, guardEnds, {"event:2"}, end})},
        {"updateDID key two markers", [](auto &c) { c.updateDID("4B4559", twoMarkers, qv::Buffer()); },
         join({prepared, {"did.update:KEY", "ch.restoreAuthentication:41", "write:KEY"}, guardEnds, {"event:2"}, end})},
        {"deleteDID", [](auto &c) { c.deleteDID("4B4559"); },
         join({begin, {"ch.restoreAuthentication:43", "destroy:KEY"}, guardEnds, {"event:1"}, end})},
        {"authenticate right PIN",
         [&](auto &c) { EXPECT_TRUE(c.authenticate("50494E", qv::Buffer::fromHex("31323334"), response)); },
         join({prepared, {"ch.restoreAuthentication:44", "did.authenticate:PIN"}, guardEnds, end})},
        {"authenticate wrong PIN",
         [&](auto &c) { EXPECT_FALSE(c.authenticate("50494E", qv::Buffer::fromHex("39393939"), response)); },
         join({prepared, {"ch.restoreAuthentication:44", "did.authenticate:PIN"}, guardEnds, {"event:2"}, end})},
        {"deauthenticate", [](auto &c) { c.deauthenticate("50494E"); },
         join({begin, {"ch.restoreAuthentication:45", "did.deauthenticate:PIN"}, guardEnds, end})},
    };
    for (const auto &c : cases) {
        // A new frame for each row keeps DIDs deleted or created by one operation out of the next.
        DidFrame f;
        c.call(f.connection);
        EXPECT_EQ(f.calls(), c.expected) << c.name;
        // Whether an event is due is settled by the sequence above; here the fields of those that
        // came are checked.
        for (const auto &event : f.events->events) {
            EXPECT_EQ(event.objectType, 0) << c.name;
            EXPECT_EQ(event.path, f.applicationNode->getPath()) << c.name;
        }
    }
}

TEST(DidOperations, ResultsAndEventFields)
{
    // One frame serves the whole test, so the events add up and their order can be checked at the
    // end.
    DidFrame f;
    // Names come back encoded, in the order in which the application lists its DIDs, and a
    // protocol narrows the list without reordering it.
    EXPECT_EQ(f.connection.getDIDList(""), (Calls{"50494E", "5049", "4B4559"}));
    EXPECT_EQ(f.connection.getDIDList(frametest::pinProtocol), (Calls{"50494E", "5049"}));
    EXPECT_EQ(f.connection.getDIDList(frametest::cryptoProtocol), (Calls{"4B4559"}));

    std::string protocol, secondProtocol;
    qv::Buffer marker, second;
    f.connection.getDIDContents("4B4559", protocol, marker, secondProtocol, second);
    EXPECT_EQ(protocol, frametest::cryptoProtocol);
    EXPECT_EQ(marker, qv::Buffer::fromHex("A000"));

    qv::Buffer response;
    // A wrong PIN is a false result, not an exception, and the response still reaches the caller.
    EXPECT_FALSE(f.connection.authenticate("50494E", qv::Buffer::fromHex("00"), response));
    EXPECT_EQ(response, qv::Buffer::fromHex("3003020103"));
    f.connection.createDID("4E4557", frametest::pinProtocol, noMarker, "", qv::Buffer());
    f.connection.deleteDID("5049");
    // Ends the test on a different count, so the loop below cannot index past the end. Three
    // events also mean that the listings and the description sent none.
    ASSERT_EQ(f.events->events.size(), 3u);
    // In call order: the failed authentication changed PIN, then NEW was created and PI deleted.
    // Events carry the decoded name, not the hexadecimal text.
    const std::pair<int, std::string> expected[] = {{2, "PIN"}, {0, "NEW"}, {1, "PI"}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(f.events->events[i].modification, expected[i].first);
        EXPECT_EQ(f.events->events[i].objectName, expected[i].second);
    }
    // The deleted DID is gone and the new one stands at the end, without the cache having been
    // cleared by the test.
    EXPECT_EQ(f.didNames(), (Calls{"PIN", "KEY", "NEW"}));
}

// The name is decoded, then compared byte for byte; the first DID that
// matches is taken.
TEST(DidOperations, LookUpByName)
{
    struct Case {
        const char *text;
        const char *found; // nullptr: code 10
    };
    // An odd digit at the end is dropped, so 50494E5 still means PIN. Lowercase digits do not find
    // the DID. 50494E00 decodes to PIN and a zero byte, which is a different name.
    const Case cases[] = {
        {"50494E", "PIN"},     {"50494E5", "PIN"}, {"5049", "PI"},    {"50494e", nullptr},
        {"50494E00", nullptr}, {"", nullptr},      {"4B4559", "KEY"}, {"4b4559", nullptr},
    };
    for (const auto &c : cases) {
        DidFrame f;
        if (c.found) {
            // Deletion serves as the probe because its record names the DID that was found.
            f.connection.deleteDID(c.text);
            EXPECT_EQ(f.recorder.count(std::string("destroy:") + c.found), 1u) << c.text;
        } else {
            const Raised r = raisedBy([&] { f.connection.deleteDID(c.text); });
            EXPECT_EQ(r.code, API_NAMED_ENTITY_NOT_FOUND) << c.text;
            EXPECT_FALSE(r.hasCause) << c.text;
        }
    }
}

// A name that no DID has fails with 10 before any authentication is
// restored; the transaction still ends. DIDAuthenticate and
// DIDDeAuthenticate look among PIN DIDs only.
TEST(DidOperations, UnknownNameRestoresNothing)
{
    qv::Buffer response;
    // The last two rows name a DID that exists but is a key pair, which the PIN operations must
    // treat as unknown.
    const std::pair<const char *, Operation> cases[] = {
        {"getDIDContents unknown",
         [](auto &c) {
             std::string p1, p2;
             qv::Buffer b1, b2;
             c.getDIDContents("414243", p1, b1, p2, b2);
         }},
        {"updateDID unknown", [](auto &c) { c.updateDID("414243", twoMarkers, qv::Buffer()); }},
        {"deleteDID unknown", [](auto &c) { c.deleteDID("414243"); }},
        {"authenticate unknown", [&](auto &c) { c.authenticate("414243", qv::Buffer::fromHex("31"), response); }},
        {"authenticate key-pair DID", [&](auto &c) { c.authenticate("4B4559", qv::Buffer::fromHex("31"), response); }},
        {"deauthenticate key-pair DID", [](auto &c) { c.deauthenticate("4B4559"); }},
    };
    for (const auto &c : cases) {
        DidFrame f;
        const Raised r = raisedBy([&] { c.second(f.connection); });
        EXPECT_EQ(r.code, API_NAMED_ENTITY_NOT_FOUND) << c.first;
        EXPECT_FALSE(r.hasCause) << c.first;
        // Searches the full record, since not a single access check, DID call or event may have
        // happened.
        for (const auto &call : f.recorder.calls()) {
            EXPECT_EQ(call.find("ch.restoreAuthentication"), std::string::npos) << c.first;
            EXPECT_EQ(call.find("did."), std::string::npos) << c.first;
            EXPECT_EQ(call.find("event"), std::string::npos) << c.first;
        }
        // The lookup takes place inside the transaction, so the failure has to end it. No backup
        // was made, because the access check never began.
        EXPECT_EQ(f.recorder.count("ch.endTransaction"), 1u) << c.first;
        EXPECT_EQ(f.recorder.count("ch.backupAuthentication"), 0u) << c.first;
    }
}

// DIDCreate: an existing name is refused before anything is made; a refused
// check drops the new DID without writing it; a name with a protocol after
// "@" is refused before the card is asked.
TEST(DidOperations, CreateRefusals)
{
    {
        DidFrame f;
        const Raised r = raisedBy([&] { f.connection.createDID("5049", frametest::pinProtocol, noMarker, "", {}); });
        EXPECT_EQ(r.code, API_NAME_EXISTS);
        EXPECT_FALSE(r.hasCause);
        // The transaction is opened for the lookup and closed again; app.createDid is missing, so
        // the refusal came first.
        EXPECT_EQ(f.calls(), join({begin, end}));
    }
    {
        DidFrame f;
        // Strikes at the access check for action 39, which comes after the DID was made and before
        // it is stored.
        f.failures.set("ch.restoreAuthentication:39", [] { throwCode(API_SECURITY_CONDITION_NOT_SATISFIED); });
        const Raised r = raisedBy([&] { f.connection.createDID("4E4557", frametest::pinProtocol, noMarker, "", {}); });
        EXPECT_EQ(r.code, API_SECURITY_CONDITION_NOT_SATISFIED);
        // There is no write:NEW, so the DID that was made never reached the application's store.
        EXPECT_EQ(f.calls(), join({begin, {"app.createDid", "ch.restoreAuthentication:39"}, guardEnds, end}));
        EXPECT_EQ(f.didNames(), (Calls{"PIN", "PI", "KEY"}));
    }
    // A name followed by "@" and a protocol picks a DID; it names none to
    // make, and the card is not asked.
    for (const std::string &protocol : {frametest::pinProtocol, frametest::cryptoProtocol}) {
        DidFrame f;
        const Raised r = raisedBy([&] { f.connection.createDID("4E4557@" + protocol, protocol, noMarker, "", {}); });
        EXPECT_EQ(r.code, API_INCORRECT_PARAMETER) << protocol;
        // The record is empty, without even a transaction, so the name was refused from its text
        // alone.
        EXPECT_TRUE(f.calls().empty()) << protocol;
        EXPECT_EQ(f.didNames(), (Calls{"PIN", "PI", "KEY"})) << protocol;
    }
}

// PKCS#15 keeps key identifiers apart from PIN identifiers, so a key DID may
// carry a PIN DID's name: a name is taken only among the DIDs of its kind.
TEST(DidOperations, CreateChecksTheNameWithinItsKind)
{
    // The flag says whether the name is in use among the DIDs of the given protocol, not among all
    // of them.
    struct Case {
        const char *name;
        std::string protocol;
        bool taken;
    };
    // PIN is free for a key pair although a PIN DID has it, and KEY is free for a PIN DID; each is
    // taken within its own kind.
    const Case cases[] = {
        {"50494E", frametest::cryptoProtocol, false}, {"5049", frametest::cryptoProtocol, false},
        {"4B4559", frametest::cryptoProtocol, true},  {"50494E", frametest::pinProtocol, true},
        {"4B4559", frametest::pinProtocol, false},    {"4E4557", frametest::cryptoProtocol, false},
    };
    for (const auto &c : cases) {
        DidFrame f;
        // Held as a callable because a taken name must run under raisedBy and a free one must run
        // without raising.
        const auto create = [&] { f.connection.createDID(c.name, c.protocol, noMarker, "", {}); };
        if (c.taken) {
            EXPECT_EQ(raisedBy(create).code, API_NAME_EXISTS) << c.name << " " << c.protocol;
            EXPECT_EQ(f.didNames(), (Calls{"PIN", "PI", "KEY"})) << c.name << " " << c.protocol;
        } else {
            create();
            // Three DIDs come with the frame and the new one makes four, even when two now share a
            // name.
            EXPECT_EQ(f.didNames().size(), 4u) << c.name << " " << c.protocol;
            EXPECT_EQ(f.recorder.count("event:0"), 1u) << c.name << " " << c.protocol;
        }
    }
}

// With a PIN DID and a key DID of one name, the PIN operations (authenticate,
// deauthenticate, an update that sets or changes the PIN: two markers or PIN
// attributes) take the PIN, every other operation (the access-control list
// among them) the key; "@" and a protocol after the name take the DID of
// that protocol alone.
TEST(DidOperations, SharedNameGoesToTheKindOfTheOperation)
{
    const std::string pinName = "50494E@" + frametest::pinProtocol;
    const std::string keyName = "50494E@" + frametest::cryptoProtocol;
    // The row's name is more than a label: the loop looks in it for "PIN protocol" or "key
    // protocol" to choose the name that is passed to the call, so renaming a row can change what
    // it tests.
    struct Case {
        std::string name;
        std::function<void(CardApplicationConnection &, const std::string &)> call;
        bool pin; // false: the key
    };
    const auto contents = [](CardApplicationConnection &c, const std::string &name) {
        std::string p1, p2;
        qv::Buffer b1, b2;
        c.getDIDContents(name, p1, b1, p2, b2);
    };
    // One marker and no PIN attributes make an update that fits either kind, so the key is taken.
    // The same call with the attributes 3000 takes the PIN.
    const auto plainUpdate = [](CardApplicationConnection &c, const std::string &name) {
        c.updateDID(name, oneMarker, qv::Buffer());
    };
    qv::Buffer response;
    // Where the protocol is named after the "@", it overrides the preference of the operation: a
    // plain update goes to the key, but to the PIN when the PIN protocol is given.
    const Case cases[] = {
        {"getDIDContents", contents, false},
        {"getDIDContents PIN protocol", contents, true},
        {"getDIDContents key protocol", contents, false},
        {"updateDID one marker", plainUpdate, false},
        {"updateDID two markers", [](auto &c, auto &name) { c.updateDID(name, twoMarkers, qv::Buffer()); }, true},
        {"updateDID PIN attributes",
         [](auto &c, auto &name) { c.updateDID(name, oneMarker, qv::Buffer::fromHex("3000")); }, true},
        {"updateDID PIN protocol", plainUpdate, true},
        {"deleteDID", [](auto &c, auto &name) { c.deleteDID(name); }, false},
        {"sign", [](auto &c, auto &name) { EXPECT_EQ(c.sign(name, "", qv::Buffer()), qv::Buffer::fromHex("51")); },
         false},
        {"authenticate", [&](auto &c, auto &name) { c.authenticate(name, qv::Buffer::fromHex("31"), response); }, true},
        {"deauthenticate", [](auto &c, auto &name) { c.deauthenticate(name); }, true},
        {"getACL", [](auto &c, auto &name) { c.getACL(2, name); }, false},
        {"getACL PIN protocol", [](auto &c, auto &name) { c.getACL(2, name); }, true},
        {"getACL key protocol", [](auto &c, auto &name) { c.getACL(2, name); }, false},
    };
    for (const auto &c : cases) {
        DidFrame f;
        // The key DID gets a recorder of its own. Both DIDs are called PIN, so in a shared record
        // their entries would look the same.
        Recorder keyCalls;
        const auto key = boost::make_shared<RecordingDid>("PIN", frametest::cryptoProtocol, keyCalls, f.failures);
        // The PIN DID stands before the key, so taking the first DID with the name would give the
        // PIN. The rows that expect the key prove that the kind decides.
        f.application->dids = {f.pin, f.pi, key};
        // The frame read its DIDs on construction; without this the old list would still be used.
        f.application->clearCache();
        std::string name = "50494E";
        if (std::string(c.name).find("PIN protocol") != std::string::npos)
            name = pinName;
        else if (std::string(c.name).find("key protocol") != std::string::npos)
            name = keyName;
        c.call(f.connection, name);
        // Counts entries that begin with "did." or "destroy:". Deletion is logged under the second
        // prefix, and the store after an update under "write:", which is not counted, so an
        // operation counts once.
        std::size_t pinCalls = 0, keyDidCalls = 0;
        for (const auto &call : f.recorder.calls())
            pinCalls += call.rfind("did.", 0) == 0 || call.rfind("destroy:", 0) == 0;
        for (const auto &call : keyCalls.calls())
            keyDidCalls += call.rfind("did.", 0) == 0 || call.rfind("destroy:", 0) == 0;
        // Checks both sides: one call on the expected DID and none on the other.
        EXPECT_EQ(pinCalls, c.pin ? 1u : 0u) << c.name;
        EXPECT_EQ(keyDidCalls, c.pin ? 0u : 1u) << c.name;
    }
}

// DIDUpdate: a refused PIN DID stages nothing; a failed store with two
// markers still reports the change (the retry counter may have moved), but
// not after a channel failure.
TEST(DidOperations, UpdateFailures)
{
    // A row plants one failure at the named step and states what must be left: the code, whether
    // the DID's update was reached and whether a change was reported.
    struct Case {
        const char *name;
        const char *did;
        std::vector<qv::Buffer> markers;
        const char *failing;
        std::function<void()> thrower;
        int code; // -1: the logic error passes unchanged
        bool updated, event;
    };
    const auto refuse = [] { throwCode(API_SECURITY_CONDITION_NOT_SATISFIED); };
    // A refused key pair still shows an update, because it stages before the check, while a
    // refused PIN DID shows none. Of the failed stores, those with two markers report a change
    // unless the channel itself failed.
    const Case cases[] = {
        {"PIN refused, no marker", "50494E", noMarker, "ch.restoreAuthentication:41", refuse, 15, false, false},
        {"PIN refused, two markers", "50494E", twoMarkers, "ch.restoreAuthentication:40", refuse, 15, false, false},
        {"key refused", "4B4559", oneMarker, "ch.restoreAuthentication:41", refuse, 15, true, false},
        {"PIN store fails, two markers", "50494E", twoMarkers, "did.write", frametest::throwLogic, -1, true, true},
        {"PIN store fails, one marker", "50494E", oneMarker, "did.write", frametest::throwLogic, -1, true, false},
        {"key store fails, two markers", "4B4559", twoMarkers, "did.write", frametest::throwLogic, -1, true, true},
        {"PIN store channel failure, two markers", "50494E", twoMarkers, "did.write", frametest::throwChannel, 4, true,
         false},
        {"PIN update refuses the marker", "50494E", oneMarker, "did.update", [] { throwCode(API_INCORRECT_PARAMETER); },
         2, true, false},
    };
    for (const auto &c : cases) {
        DidFrame f;
        f.failures.set(c.failing, c.thrower);
        bool logicError = false;
        Raised r;
        // Caught here because the rows end in two kinds of exception: a framework error with a
        // code, or a logic error that has to arrive unconverted.
        try {
            f.connection.updateDID(c.did, c.markers, qv::Buffer());
            ADD_FAILURE() << c.name << ": nothing thrown";
        } catch (const iso24727::FrameworkException &e) {
            r.code = e.code;
            r.hasCause = boost::get_error_info<iso24727::tag_cause>(e) != nullptr;
        } catch (const std::logic_error &) {
            logicError = true;
        }
        if (c.code == -1) {
            EXPECT_TRUE(logicError) << c.name;
        } else {
            EXPECT_EQ(r.code, c.code) << c.name;
        }
        // Code 4 stands for a converted channel failure, which must keep its cause.
        if (c.code == 4) {
            EXPECT_TRUE(r.hasCause) << c.name;
        }
        const std::string didName = std::string(c.did) == "50494E" ? "PIN" : "KEY";
        EXPECT_EQ(f.recorder.count("did.update:" + didName), c.updated ? 1u : 0u) << c.name;
        EXPECT_EQ(f.events->events.size(), c.event ? 1u : 0u) << c.name;
        // However the update failed, the transaction must end exactly once.
        EXPECT_EQ(f.recorder.count("ch.endTransaction"), 1u) << c.name;
        if (!c.updated) {
            EXPECT_TRUE(f.pin->staged.empty()) << c.name;
        }
    }
}

// DIDGet of a PIN DID answers with a reading of the card that began after
// the call came: a call that waited for the card while another client's
// reading began takes that one (a burst of new clients asking for the PIN
// state at once shares a few readings instead of queueing one each before
// the card). A reading that began before the call, one that failed, and a
// key DID's description are never taken: the call reads itself.
TEST(DidOperations, DescribingAPinSharesAReadingThatBeganAfterTheCall)
{
    // The number of readings tells whether one was shared, and the answer tells whose it was: B1
    // is what the other client's reading finds, A1 what the card holds outside it.
    struct Case {
        const char *name;
        const char *did;
        // The other client asks while this call waits for the card; else
        // only after it.
        bool otherWhileWaiting;
        bool otherFails;
        std::size_t readings;
        const char *answer;
    };
    // In the first row the other's reading starts after this call came and succeeds, so one
    // reading serves both and B1 is returned. In the rest this call reads for itself, which makes
    // two readings and the answer A1.
    const Case cases[] = {
        {"PIN, the other's reading began while this call waited", "50494E", true, false, 1, "B1"},
        {"PIN, the other's reading failed", "50494E", true, true, 2, "A1"},
        {"PIN, the other's reading came after this call", "50494E", false, false, 2, "A1"},
        {"key pair", "4B4559", true, false, 2, "A1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DidFrame f;
        const auto did = std::string(c.did) == "50494E" ? f.pin : f.key;
        // A second client's connection to the same application.
        CardApplicationConnection other{f.channel, f.applicationNode, nullptr};
        // Plays the other client: sets the card to B1, reads, then sets it to A1. An answer of A1
        // to the first call therefore cannot come from this reading.
        const auto otherReads = [&] {
            did->describedMarker = qv::Buffer::fromHex("B1");
            // Planted just before the other's call and used up by it, so the first call's own
            // reading afterwards succeeds.
            if (c.otherFails)
                f.failures.set("did.describe", [] { BOOST_THROW_EXCEPTION(card::ChannelException()); });
            std::string p1, p2;
            qv::Buffer b1, b2;
            try {
                // The markers are checked only when the call returns. When the reading was made to
                // fail, the channel exception arrives as a framework exception instead.
                other.getDIDContents(c.did, p1, b1, p2, b2);
                EXPECT_EQ(b1, qv::Buffer::fromHex("B1"));
            } catch (const iso24727::FrameworkException &) {
                EXPECT_TRUE(c.otherFails);
            }
            // The card's state after the other's reading.
            did->describedMarker = qv::Buffer::fromHex("A1");
        };
        // Runs the other client's whole call from inside this call's beginTransaction, which
        // imitates waiting for the card without a second thread. The planted action runs once, so
        // the other's own transaction does not start it again.
        if (c.otherWhileWaiting)
            f.failures.set("ch.beginTransaction", otherReads);
        else
            did->describedMarker = qv::Buffer::fromHex("A1");
        std::string protocol, secondProtocol;
        qv::Buffer marker, second;
        f.connection.getDIDContents(c.did, protocol, marker, secondProtocol, second);
        // Here the other asks once this call has returned, and it must read for itself and find
        // B1, not take over the finished reading.
        if (!c.otherWhileWaiting)
            otherReads();
        // A reading is logged before it can fail, so the failed one counts too.
        EXPECT_EQ(f.recorder.count(std::string("did.describe:") + (std::string(c.did) == "50494E" ? "PIN" : "KEY")),
                  c.readings);
        EXPECT_EQ(marker, qv::Buffer::fromHex(c.answer));
        EXPECT_EQ(protocol, std::string(c.did) == "50494E" ? frametest::pinProtocol : frametest::cryptoProtocol);
        // Every transaction begun has ended.
        EXPECT_EQ(f.recorder.count("ch.beginTransaction"), f.recorder.count("ch.endTransaction"));
    }
}

// DIDGet checks no access and succeeds without any authentication;
// DIDDelete, DIDAuthenticate and DIDDeAuthenticate refused make no DID call.
TEST(DidOperations, AccessRefused)
{
    qv::Buffer response;
    // The number is the action under which the operation is checked, and it names the step at
    // which the refusal is planted.
    const std::tuple<const char *, int, Operation> cases[] = {
        {"getDIDList", 38, [](auto &c) { c.getDIDList(""); }},
        {"deleteDID", 43, [](auto &c) { c.deleteDID("50494E"); }},
        {"authenticate", 44, [&](auto &c) { c.authenticate("50494E", qv::Buffer::fromHex("31323334"), response); }},
        {"deauthenticate", 45, [](auto &c) { c.deauthenticate("50494E"); }},
    };
    for (const auto &c : cases) {
        DidFrame f;
        f.failures.set("ch.restoreAuthentication:" + std::to_string(std::get<1>(c)),
                       [] { throwCode(API_SECURITY_CONDITION_NOT_SATISFIED); });
        const Raised r = raisedBy([&] { std::get<2>(c)(f.connection); });
        EXPECT_EQ(r.code, API_SECURITY_CONDITION_NOT_SATISFIED) << std::get<0>(c);
        // Neither a DID call nor a deletion may be in the record, so the check came before the
        // operation touched the DID.
        for (const auto &call : f.recorder.calls()) {
            EXPECT_EQ(call.find("did."), std::string::npos) << std::get<0>(c);
            EXPECT_EQ(call.find("destroy"), std::string::npos) << std::get<0>(c);
        }
        EXPECT_TRUE(f.events->events.empty()) << std::get<0>(c);
        // A refused check is still closed by its backup, in contrast to an unknown name, where the
        // check is never opened.
        EXPECT_EQ(f.recorder.count("ch.backupAuthentication"), 1u) << std::get<0>(c);
        EXPECT_EQ(f.didNames(), (Calls{"PIN", "PI", "KEY"})) << std::get<0>(c);
    }
    DidFrame f;
    // Refuses the actions 0 to 63, which cover the codes 38 to 45 used by the DID operations. The
    // description still succeeds because it restores no authentication.
    for (int action = 0; action < 64; ++action)
        f.failures.set("ch.restoreAuthentication:" + std::to_string(action), [] { throwCode(15); });
    std::string p1, p2;
    qv::Buffer b1, b2;
    f.connection.getDIDContents("50494E", p1, b1, p2, b2);
    EXPECT_EQ(p1, frametest::pinProtocol);
}

// Channel failures become 4 with the diagnostic text; other errors pass.
TEST(DidOperations, ChannelFailures)
{
    qv::Buffer response;
    // The name is also the step at which the failure is planted: "authenticate" becomes
    // did.authenticate.
    const std::pair<const char *, Operation> cases[] = {
        {"authenticate", [&](auto &c) { c.authenticate("50494E", qv::Buffer::fromHex("31"), response); }},
        {"deauthenticate", [](auto &c) { c.deauthenticate("50494E"); }},
    };
    for (const auto &c : cases) {
        DidFrame f;
        f.failures.set(std::string("did.") + c.first, frametest::throwChannel);
        const Raised r = raisedBy([&] { c.second(f.connection); });
        EXPECT_EQ(r.code, API_COMMUNICATION_FAILURE) << c.first;
        EXPECT_TRUE(r.hasCause) << c.first;
        // A wrong PIN reports a change, but a broken channel leaves the outcome unknown to the
        // caller and reports none.
        EXPECT_TRUE(f.events->events.empty()) << c.first;
    }
    DidFrame f;
    // A failure in the preparation, before the access check. It must pass unconverted and still
    // end the transaction.
    f.failures.set("app.hook1", frametest::throwLogic);
    EXPECT_THROW(f.connection.authenticate("50494E", qv::Buffer(), response), std::logic_error);
    EXPECT_EQ(f.recorder.count("ch.endTransaction"), 1u);
}

TEST(DidOperations, NodeGone)
{
    qv::Buffer response;
    std::string p1, p2;
    qv::Buffer b1, b2;
    // The outputs are captured by reference and shared between the operations; their values do not
    // matter, since each call must raise.
    const Operation operations[] = {
        [](auto &c) { c.getDIDList(""); },
        [](auto &c) { c.createDID("4E4557", frametest::pinProtocol, noMarker, "", qv::Buffer()); },
        [&](auto &c) { c.getDIDContents("50494E", p1, b1, p2, b2); },
        [](auto &c) { c.updateDID("50494E", twoMarkers, qv::Buffer()); },
        [](auto &c) { c.deleteDID("50494E"); },
        [&](auto &c) { c.authenticate("50494E", qv::Buffer(), response); },
        [](auto &c) { c.deauthenticate("50494E"); },
    };
    for (const auto &operation : operations) {
        DidFrame f;
        // Both steps are needed: the card node lists the application node as a child, and the
        // frame holds a pointer that would keep it alive.
        f.cardNode->removeChild(f.applicationNode);
        f.applicationNode.reset();
        const Raised r = raisedBy([&] { operation(f.connection); });
        EXPECT_EQ(r.code, API_COMMUNICATION_FAILURE);
        // No cause is attached, because no channel failure was converted: nothing was sent, as the
        // empty record shows.
        EXPECT_FALSE(r.hasCause);
        EXPECT_TRUE(f.recorder.calls().empty());
    }
}

// A key-pair DID stages before its check; a refused caller's staging is
// undone, so the DID keeps its name and keys.
TEST(DidOperations, RefusedKeyPairUpdateIsUndone)
{
    DidFrame f;
    // A separate fake application holds the key objects, while the frame's application lists the
    // DID made from them.
    auto objects = boost::make_shared<isotest::FakeApplication>();
    auto privateKey = boost::make_shared<isotest::FakePrivateKey>();
    privateKey->id = isotest::bytes("K1");
    auto publicKey = boost::make_shared<isotest::FakePublicKey>();
    publicKey->id = isotest::bytes("K1");
    publicKey->modulus = isotest::bytes("\xC5\x1F");
    publicKey->publicExponent = isotest::bytes("\x03");
    auto keyPair =
        boost::make_shared<iso24727::application::protocol::GenericCryptography>(objects, privateKey, publicKey);
    // The frame has read its DIDs already, so the new one is seen only after the cache is cleared.
    f.application->otherDids.push_back(keyPair);
    f.application->clearCache();
    // The marker asks for a new name and nothing else, so the name is what a refusal has to
    // restore.
    keypairtest::Marker rename;
    rename.didName = "K2";
    rename.info = keypairtest::Marker::NO_INFO;
    const std::string name = iso24727::management::connection::hexEncodeName("K1");

    // The refusal is spent by the first update, which lets the second one below through.
    f.failures.set("ch.restoreAuthentication:41", [] { throwCode(API_SECURITY_CONDITION_NOT_SATISFIED); });
    EXPECT_EQ(raisedBy([&] { f.connection.updateDID(name, {rename.encode()}, qv::Buffer()); }).code,
              API_SECURITY_CONDITION_NOT_SATISFIED);
    // By the time the check refused, the name K2 was already staged. The DID's name, its changed
    // mark and the public key's identifier must all be back as they were.
    EXPECT_EQ(keyPair->getName(), "K1");
    EXPECT_FALSE(keyPair->nameChanged());
    EXPECT_EQ(publicKey->id, isotest::bytes("K1"));
    EXPECT_TRUE(f.events->events.empty());

    // The same marker now takes effect, which shows that the refused call really had something to
    // undo. The event carries the new name, not the one the caller gave.
    f.connection.updateDID(name, {rename.encode()}, qv::Buffer());
    EXPECT_EQ(keyPair->getName(), "K2");
    ASSERT_EQ(f.events->events.size(), 1u);
    EXPECT_EQ(f.events->events[0].objectName, "K2");
}

// A PIN DID whose store fails before its write keeps nothing: the PIN
// object's label and flags are as before, and a later authorised update
// without markers sets or changes nothing.
TEST(DidOperations, FailedPinStoreLeavesNothingStaged)
{
    using iso24727::application::protocol::PinCompare;
    // The qualifier: the PIN marker that describe gives for another label
    // and other flags.
    auto other = boost::make_shared<isotest::FakePin>(isotest::bytes("\x02"));
    // Label and flags both differ from those of the PIN object in the loop, so a leftover of
    // either would be noticed.
    other->label = std::string("New");
    other->pinFlags = 0x0C1;
    // Only lends its channel to describe; the update itself runs in a frame of its own for each
    // row.
    DidFrame scratch;
    std::string p1, p2;
    qv::Buffer parameters, qualifier;
    PinCompare(boost::make_shared<isotest::FakeApplication>(), other)
        .describe(*scratch.channel, p1, parameters, p2, qualifier);

    // One marker sets the PIN, two change it from the first to the second, and none leaves just
    // the label and flags from the qualifier.
    const std::pair<const char *, std::vector<qv::Buffer>> cases[] = {
        {"set", {isotest::bytes("5678")}},
        {"change", {isotest::bytes("1234"), isotest::bytes("5678")}},
        {"qualifier only", {}},
    };
    for (const auto &c : cases) {
        DidFrame f;
        auto objects = boost::make_shared<isotest::FakeApplication>();
        auto pinObject = boost::make_shared<isotest::FakePin>(isotest::bytes("\x01"));
        pinObject->label = std::string("Old");
        pinObject->pinFlags = 0x010;
        const auto did = boost::make_shared<PinCompare>(objects, pinObject);
        f.application->otherDids.push_back(did);
        f.application->clearCache();
        // Taken from the DID and encoded, so the lookup does not depend on how a PIN DID forms its
        // name.
        const std::string name = iso24727::management::connection::hexEncodeName(did->getName());

        // Strikes in the application before the DID's own write runs, when the update is staged
        // and nothing has reached the card objects. It strikes once.
        f.failures.set("app.writeDid", frametest::throwLogic);
        EXPECT_THROW(f.connection.updateDID(name, c.second, qualifier), std::logic_error) << c.first;
        EXPECT_EQ(pinObject->label.value_or(""), "Old") << c.first;
        EXPECT_EQ(pinObject->pinFlags, 0x010) << c.first;

        // This update brings nothing of its own, so a PIN still staged from the failed one would
        // be set or changed now. No call on the PIN object, no object written and the PIN still
        // 1234 show that nothing was left.
        f.connection.updateDID(name, {}, qv::Buffer());
        EXPECT_TRUE(pinObject->callNames().empty()) << c.first;
        EXPECT_TRUE(objects->written.empty()) << c.first;
        EXPECT_EQ(pinObject->pinValue, isotest::bytes("1234")) << c.first;
    }
}

} // namespace
