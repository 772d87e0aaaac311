// The frame of the entry points and what each does inside it, against a
// GoogleMock framework, with traces read from this test's own log file.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>

#include <boost/thread/exceptions.hpp>
#include <gtest/gtest.h>

#include "FakeFramework.h"
#include "iso24727/PathCapabilities.h"
#include "qvtest/TestEnvironment.h"
#include "service/EntryPoints.h"

using namespace entrytest;
using qv::marshal::StringList;
using ::testing::_;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::Throw;

namespace
{

// Initialised before main, so the environment is set up before the first test runs.
const qvtest::Environment &g_environment = qvtest::environment();

// The mocks expect 4242 as the caller's number; allocateRessources is the one call here that also
// gets the 77.
const ClientData kClient{4242, 77};

// Every entry point with fixed in-values; the out-values stay readable.
struct Calls {
    // The out-values start with marks such as "stale" or 99, so a test can tell a reset value from
    // an untouched one.
    StringList paths{"stale"};
    StringList names{"stale"};
    StringList algorithms;
    unsigned long handle = 99;
    std::string path = "stale";
    NotifyEvent event = NOTIFY_CARD_ADDED;
    qv::Buffer capabilities;
    const StringList requests{"r1"};
    const std::string slotPath = "slot";
    const qv::Buffer name{qv::Buffer(3)};
    const qv::Buffer pin{qv::Buffer(4)};

    using Entry = std::function<iso24727ReturnCode()>;
    // The lambdas capture this and write into the members, so the entries must not outlive their
    // Calls object. P_Initialize must stay at index 0, and each name must match its function,
    // since tests search the log for it. Three entries write to the same handle, where the last
    // one wins.
    std::vector<std::pair<const char *, Entry>> all()
    {
        in<const ClientData &> c(kClient);
        return {
            {"P_Initialize", [=] { return P_Initialize(c); }},
            {"P_Terminate", [=] { return P_Terminate(c); }},
            {"P_CardApplicationPath",
             [=] { return P_CardApplicationPath(c, in<const StringList &>(requests), out<StringList &>(paths)); }},
            {"P_CardApplicationNotifyRegister",
             [=] {
                 return P_CardApplicationNotifyRegister(c, in<const std::string &>(slotPath),
                                                        out<unsigned long &>(handle));
             }},
            {"P_CardApplicationNotifyUnregister",
             [=] { return P_CardApplicationNotifyUnregister(c, in<unsigned long>(5)); }},
            {"P_CardApplicationNotify",
             [=] {
                 return P_CardApplicationNotify(c, in<unsigned long>(5), in<unsigned int>(10), out<std::string &>(path),
                                                out<NotifyEvent &>(event));
             }},
            {"P_CardApplicationInit",
             [=] {
                 return P_CardApplicationInit(c, in<unsigned long>(5), in<const qv::Buffer &>(name),
                                              in<const qv::Buffer &>(pin), in<const std::string &>(slotPath));
             }},
            {"P_CardApplicationClear",
             [=] { return P_CardApplicationClear(c, in<unsigned long>(5), in<const qv::Buffer &>(name)); }},
            {"P_CardApplicationConnect",
             [=] {
                 return P_CardApplicationConnect(c, in<const std::string &>(slotPath), in<bool>(true),
                                                 out<unsigned long &>(handle));
             }},
            {"P_CardApplicationConnectEx",
             [=] {
                 return P_CardApplicationConnectEx(c, in<const std::string &>(slotPath), in<bool>(false),
                                                   in<PinCachePolicy>(static_cast<PinCachePolicy>(1)),
                                                   out<unsigned long &>(handle));
             }},
            {"P_CardApplicationDisconnect", [=] { return P_CardApplicationDisconnect(c, in<unsigned long>(5)); }},
            {"P_CardApplicationList",
             [=] { return P_CardApplicationList(c, in<unsigned long>(5), out<StringList &>(names)); }},
            {"P_CardApplicationAlgorithms",
             [=] {
                 return P_CardApplicationAlgorithms(c, in<const std::string &>(slotPath),
                                                    out<StringList &>(algorithms));
             }},
            {"P_PathObjectCapabilities",
             [=] {
                 return P_PathObjectCapabilities(c, in<const std::string &>(slotPath), out<qv::Buffer &>(capabilities));
             }},
        };
    }
};

class EntryFrame : public ::testing::Test
{
protected:
    // Clearing the log here makes the counted lines those of the current test alone.
    void SetUp() override
    {
        qv::QVConfiguration::setLogStatus(true);
        qvtest::Environment::clearLog();
    }
    static std::string log() { return qvtest::Environment::log(); }
    static int count(const std::string &ending) { return qvtest::Environment::logLinesEndingWith(ending); }
    // Lines written at the error level.
    static int errorLines()
    {
        int n = 0;
        std::istringstream in(log());
        // A line counts when it starts with L1 or L2. The conditional takes in both comparisons,
        // so a line adds 1 or 0, and lines of other levels add nothing.
        for (std::string line; std::getline(in, line);)
            n += line.compare(0, 2, "L1") == 0 || line.compare(0, 2, "L2") == 0 ? 1 : 0;
        return n;
    }
};

} // namespace

// Before the first Initialize: 3 everywhere else, one error line with the
// entry point's own location, the name, the scope; and nobody creates.
TEST_F(EntryFrame, WithoutAFrameworkEveryEntryButInitializeAnswersThree)
{
    // One object serves the whole loop, so the checks after it see what all the calls together
    // left in the out-values.
    Calls calls;
    for (auto &entry : calls.all()) {
        if (std::string(entry.first) == "P_Initialize")
            continue;
        // While this object lives, the entry points get a null framework. A new one per entry
        // keeps creates() down to the requests of that single call.
        FrameworkSwap none(nullptr);
        qvtest::Environment::clearLog();
        EXPECT_EQ(entry.second(), API_NOT_INITIALIZED) << entry.first;
        // Exactly one request, with false: the entry point asks for an existing framework and does
        // not have one created.
        EXPECT_EQ(none.creates(), std::vector<bool>{false}) << entry.first;
        const std::string text = log();
        // The scope line and the return line must appear once each, so the refused call is still
        // traced like any other.
        EXPECT_EQ(count(std::string("++ iso24727-R::") + entry.first + "(...)"), 1) << text;
        EXPECT_EQ(count("return: API_NOT_INITIALIZED"), 1) << text;
        EXPECT_EQ(errorLines(), 1) << text;
        EXPECT_NE(text.find(std::string(entry.first) + "("), std::string::npos) << text;
        EXPECT_NE(text.find("(0x3) no description available"), std::string::npos) << text;
    }
    // Out-values are reset even though there was no framework to ask: 99 has become 0 and "stale"
    // has become the empty string.
    EXPECT_EQ(calls.handle, 0u);
    EXPECT_EQ(calls.path, "");
    EXPECT_EQ(calls.event, NOTIFY_TIME_OUT);
    EXPECT_TRUE(calls.names.empty());
    EXPECT_EQ(calls.paths, StringList{"stale"}); // not reset
}

TEST_F(EntryFrame, OnlyInitializeCreatesTheFramework)
{
    // A NiceMock accepts calls without an expectation silently, so just the call under test has to
    // be spelled out.
    auto framework = std::make_shared<NiceMock<MockFramework>>();
    EXPECT_CALL(*framework, allocateRessources(4242u, 77u));
    FrameworkSwap swap(framework);
    Calls calls;
    // Index 0 is P_Initialize; it passes both parts of the client data on and is the one entry
    // that requests the framework with true.
    calls.all()[0].second();
    EXPECT_EQ(swap.creates(), std::vector<bool>{true});
}

// Every caught type: its code, its error line, the name logged.
TEST_F(EntryFrame, CaughtTypesGiveTheirCodesAndLines)
{
    // Codes raised by the framework pass through unchanged, even without an enumerator: 40 is
    // logged as 0x28 and -1 as 0xffffffff. A cause replaces the standard description. Exhausted
    // memory or threads give 7, and other foreign exceptions give 2.
    const struct {
        std::function<void()> raise;
        int code;
        const char *errorText;
        const char *name;
    } table[] = {
        {[] { ISO24727_RAISE(FrameworkException(26)); }, 26, "(0x1a) no description available", "API_MAX"},
        {[] { ISO24727_RAISE(FrameworkException(40)); }, 40, "(0x28)", "no iso24727 error code"},
        {[] { ISO24727_RAISE(FrameworkException(-1)); }, -1, "(0xffffffff)", "no iso24727 error code"},
        {[] { ISO24727_RAISE(FrameworkException(4) << tag_cause("reader gone away")); }, 4, "reader gone away",
         "API_COMMUNICATION_FAILURE"},
        {[] { throw qv::Exception(__FILE__, __func__, __LINE__, "index 9 out of range"); }, 2, "index 9 out of range",
         "API_INCORRECT_PARAMETER"},
        {[] { throw std::bad_alloc(); }, 7, "bad_alloc catched", "API_INSUFFICIENT_RESOURCES"},
        {[] { throw boost::thread_resource_error(); }, 7, "thread_resource_error catched",
         "API_INSUFFICIENT_RESOURCES"},
        {[] { throw std::runtime_error("plain failure"); }, 2, "plain failure", "API_INCORRECT_PARAMETER"},
        {[] { throw 17; }, 2, "unknown exception catched", "API_INCORRECT_PARAMETER"},
    };
    for (const auto &row : table) {
        auto framework = std::make_shared<NiceMock<MockFramework>>();
        // Terminate serves as the carrier: its call to releaseRessources throws the row's
        // exception inside the frame of the entry point.
        EXPECT_CALL(*framework, releaseRessources(4242u)).WillOnce(Invoke([&](std::uint32_t) { row.raise(); }));
        FrameworkSwap swap(framework);
        qvtest::Environment::clearLog();
        // Compared as int, because 40 and -1 have no name in the enumeration.
        EXPECT_EQ(static_cast<int>(P_Terminate(in<const ClientData &>(kClient))), row.code) << row.errorText;
        const std::string text = log();
        EXPECT_NE(text.find(row.errorText), std::string::npos) << text;
        EXPECT_EQ(count(std::string("return: ") + row.name), 1) << text;
        // The closing scope line must be written on the way out of a failure too.
        EXPECT_EQ(count("-- iso24727-R::P_Terminate(...)"), 1) << text;
    }
}

// A 7 the framework marks as the card's memory is noted for the reply;
// a 7 of the host's memory, or the mark on another code, is not.
TEST_F(EntryFrame, TheCardsMemoryIsNotedForTheReply)
{
    // Both conditions are needed: code 7 with the mark sets the note, 7 without it does not, and
    // neither does code 20 with it.
    const struct {
        std::function<void()> raise;
        int code;
        bool noted;
    } table[] = {
        {[] { ISO24727_RAISE(FrameworkException(7) << tag_card_memory(true)); }, 7, true},
        {[] { ISO24727_RAISE(FrameworkException(7)); }, 7, false},
        {[] { throw std::bad_alloc(); }, 7, false},
        {[] { ISO24727_RAISE(FrameworkException(20) << tag_card_memory(true)); }, 20, false},
    };
    for (const auto &row : table) {
        auto framework = std::make_shared<NiceMock<MockFramework>>();
        EXPECT_CALL(*framework, releaseRessources(4242u)).WillOnce(Invoke([&](std::uint32_t) { row.raise(); }));
        FrameworkSwap swap(framework);
        // The note outlives a call, so it is cleared before each row; otherwise the first row's
        // true could pass for a result of the second.
        qv::marshal::entryCardMemory() = false;
        EXPECT_EQ(static_cast<int>(P_Terminate(in<const ClientData &>(kClient))), row.code);
        EXPECT_EQ(qv::marshal::entryCardMemory(), row.noted) << row.code;
    }
    // Leaves no note behind for the tests that follow.
    qv::marshal::entryCardMemory() = false;
}

// Codes the framework raises pass unchanged, also 0 to 26 at both ends.
TEST_F(EntryFrame, SuccessLogsApiOkAndNoErrorLine)
{
    // No expectation is needed: the mock's releaseRessources simply returns, and the entry point
    // ends without an exception.
    auto framework = std::make_shared<NiceMock<MockFramework>>();
    FrameworkSwap swap(framework);
    EXPECT_EQ(P_Terminate(in<const ClientData &>(kClient)), API_OK);
    EXPECT_EQ(count("return: API_OK"), 1) << log();
    EXPECT_EQ(errorLines(), 0) << log();
}

TEST_F(EntryFrame, PathLogsRequestAndResultInListForm)
{
    // An empty list is logged as one line with <EMPTY>, a filled one as a line per element, the
    // request before the result.
    const struct {
        StringList requests;
        StringList result;
        std::vector<std::string> lines;
    } table[] = {
        {{}, {}, {"CardApplicationPathRequest: <EMPTY>", "CardApplicationPath: <EMPTY>"}},
        {{"a", "b"},
         {"p1", "p2", "p3"},
         {"CardApplicationPathRequest: a", "CardApplicationPathRequest: b", "CardApplicationPath: p1",
          "CardApplicationPath: p2", "CardApplicationPath: p3"}},
    };
    for (const auto &row : table) {
        auto framework = std::make_shared<NiceMock<MockFramework>>();
        EXPECT_CALL(*framework, getCardApplicationPaths(4242u, row.requests)).WillOnce(Return(row.result));
        FrameworkSwap swap(framework);
        qvtest::Environment::clearLog();
        StringList got;
        EXPECT_EQ(P_CardApplicationPath(in<const ClientData &>(kClient), in<const StringList &>(row.requests),
                                        out<StringList &>(got)),
                  API_OK);
        EXPECT_EQ(got, row.result);
        const std::string text = log();
        std::size_t at = 0;
        for (const auto &line : row.lines) {
            // Each search starts where the previous line was found, so the lines must also appear
            // in this order. The assertion stops the test before npos could serve as a start
            // position.
            at = text.find(line, at);
            ASSERT_NE(at, std::string::npos) << line << "\n" << text;
        }
    }
}

TEST_F(EntryFrame, OtherEntryPointsLogNoParameter)
{
    auto framework = std::make_shared<NiceMock<MockFramework>>();
    FrameworkSwap swap(framework);
    Calls calls;
    // The return codes do not matter here, just the trace. P_CardApplicationPath is left out
    // because it does log its parameters.
    for (auto &entry : calls.all())
        if (std::string(entry.first) != "P_CardApplicationPath")
            entry.second();
    const std::string text = log();
    EXPECT_EQ(text.find(" + "), std::string::npos) << text;
    // "slot" is the path value handed to several of these calls, so it would show up if one of
    // them logged its argument.
    EXPECT_EQ(text.find("slot"), std::string::npos) << text;
}

TEST_F(EntryFrame, NotifyCopiesTheEntryAndAnswersTwentyOneWhileMoreWait)
{
    auto framework = std::make_shared<NiceMock<MockFramework>>();
    auto connection = std::make_shared<MockNotificationConnection>();
    // The connection is looked up anew for each Notify, hence WillRepeatedly for the two calls
    // below.
    EXPECT_CALL(*framework, getNotificationConnection(4242u, 5ul)).WillRepeatedly(Return(connection));
    EXPECT_CALL(*connection, getNextEvent(1000u, _))
        .WillOnce(Invoke([](unsigned int, NotificationEntry &e) {
            // The result true means that more entries wait and becomes API_MORE_EVENTS; false in
            // the second call becomes API_OK.
            e = {NOTIFY_SLOT_ADDED, "r1"};
            return true;
        }))
        .WillOnce(Invoke([](unsigned int, NotificationEntry &e) {
            e = {NOTIFY_CARD_ADDED, "r1|c"};
            return false;
        }));
    FrameworkSwap swap(framework);
    const struct {
        iso24727ReturnCode code;
        NotifyEvent event;
        const char *path;
    } table[] = {{API_MORE_EVENTS, NOTIFY_SLOT_ADDED, "r1"}, {API_OK, NOTIFY_CARD_ADDED, "r1|c"}};
    for (const auto &row : table) {
        std::string path = "x";
        // Differs from the events of both rows, so a match proves that the entry was copied.
        NotifyEvent event = NOTIFY_DSI_CHANGED;
        EXPECT_EQ(P_CardApplicationNotify(in<const ClientData &>(kClient), in<unsigned long>(5), in<unsigned int>(1000),
                                          out<std::string &>(path), out<NotifyEvent &>(event)),
                  row.code);
        EXPECT_EQ(event, row.event);
        EXPECT_EQ(path, row.path);
    }
    // One of the two calls had more entries waiting, so the name appears once.
    EXPECT_EQ(count("return: API_MORE_EVENTS"), 1) << log();
}

// The plain form asks for shareability 0; the Ex form passes the policy on
// as it stands and the handle is reset first.
TEST_F(EntryFrame, ConnectPassesShareabilityAndExclusiveUse)
{
    // In the first row the policy 1 is never passed on, as the plain form takes none, and the
    // framework must see 0. In the last row the 5 arrives unchanged and it is the framework that
    // refuses it.
    const struct {
        bool ex;
        int policy;
        bool exclusive;
        int shareability;
    } table[] = {{false, 1, true, 0}, {true, 0, false, 0}, {true, 1, true, 1}, {true, 5, false, 5}};
    for (const auto &row : table) {
        auto framework = std::make_shared<NiceMock<MockFramework>>();
        EXPECT_CALL(*framework, openApplicationConnection(4242u, "app", row.exclusive,
                                                          static_cast<ConnectionShareability>(row.shareability)))
            .WillOnce(Invoke([&](std::uint32_t, const std::string &, bool, ConnectionShareability s) -> unsigned long {
                // Plays the framework's refusal: an unknown value raises API_NOT_IMPLEMENTED,
                // which the entry point must hand on.
                if (s != ownChannel && s != sharedChannel)
                    ISO24727_RAISE(FrameworkException(API_NOT_IMPLEMENTED));
                return 0xABCDu;
            }));
        FrameworkSwap swap(framework);
        // A refused call must replace the 7 by 0, which shows the reset ahead of the failing
        // framework call.
        unsigned long handle = 7;
        const std::string path = "app";
        iso24727ReturnCode code =
            row.ex ? P_CardApplicationConnectEx(
                         in<const ClientData &>(kClient), in<const std::string &>(path), in<bool>(row.exclusive),
                         in<PinCachePolicy>(static_cast<PinCachePolicy>(row.policy)), out<unsigned long &>(handle))
                   : P_CardApplicationConnect(in<const ClientData &>(kClient), in<const std::string &>(path),
                                              in<bool>(row.exclusive), out<unsigned long &>(handle));
        const bool known = row.shareability == 0 || row.shareability == 1;
        EXPECT_EQ(code, known ? API_OK : API_NOT_IMPLEMENTED) << row.policy;
        EXPECT_EQ(handle, known ? 0xABCDu : 0u) << row.policy;
    }
}

namespace
{

class FixedCapabilities : public IObjectCapabilities
{
public:
    explicit FixedCapabilities(std::int32_t size) : m_size(size) {}
    // Builds a record with type 1, its own length and a recognisable body. The memory comes from
    // calloc and the class keeps no pointer to it, so releasing it with free falls to the
    // receiver.
    void translate(PathCapabilities *&record) override
    {
        // At least eight bytes, because type and size are written below whatever m_size says.
        auto *bytes = static_cast<unsigned char *>(std::calloc(1, m_size > 8 ? static_cast<std::size_t>(m_size) : 8));
        // Each body byte holds the low eight bits of its index: byte 99 is 99, byte 300 is 44. The
        // first eight are left for type and size, so a record of size 8 has no body.
        for (std::int32_t i = 8; i < m_size; ++i)
            bytes[i] = static_cast<unsigned char>(i);
        record = reinterpret_cast<PathCapabilities *>(bytes);
        record->type = 1;
        record->size = m_size;
    }

private:
    std::int32_t m_size;
};

} // namespace

TEST_F(EntryFrame, CapabilitiesCopyExactlyTheRecordsLength)
{
    // Three record lengths that the dispatch tests also expect, and 8 as the smallest case, a
    // record of type and size alone.
    for (std::int32_t size : {2068, 1304, 2580, 8}) {
        auto framework = std::make_shared<NiceMock<MockFramework>>();
        EXPECT_CALL(*framework, getObjectCapabilities(4242u, "p"))
            .WillOnce(Invoke([size](std::uint32_t, const std::string &) {
                return std::unique_ptr<IObjectCapabilities>(new FixedCapabilities(size));
            }));
        FrameworkSwap swap(framework);
        qv::Buffer got;
        const std::string path = "p";
        EXPECT_EQ(P_PathObjectCapabilities(in<const ClientData &>(kClient), in<const std::string &>(path),
                                           out<qv::Buffer &>(got)),
                  API_OK);
        // Has to be an assertion, since the memcpy and the access to byte 99 below rely on the
        // length.
        ASSERT_EQ(got.size(), static_cast<std::size_t>(size));
        std::int32_t head[2];
        std::memcpy(head, got.data(), sizeof head);
        EXPECT_EQ(head[0], 1);
        EXPECT_EQ(head[1], size);
        // The record of 8 bytes has no byte 99; in the longer ones it shows that the body was
        // copied along with the head.
        if (size > 100) {
            EXPECT_EQ(got.data()[99], 99);
        }
    }
}

// An applet's node answers no capabilities object: 10, an empty buffer.
TEST_F(EntryFrame, CapabilitiesOfANodeWithoutObjectGiveTen)
{
    auto framework = std::make_shared<NiceMock<MockFramework>>();
    // The framework answers normally but with a null pointer, so the entry point must test the
    // object before it asks for a record.
    EXPECT_CALL(*framework, getObjectCapabilities(4242u, "applet"))
        .WillOnce(Invoke([](std::uint32_t, const std::string &) { return std::unique_ptr<IObjectCapabilities>(); }));
    FrameworkSwap swap(framework);
    qv::Buffer got;
    const std::string path = "applet";
    EXPECT_EQ(P_PathObjectCapabilities(in<const ClientData &>(kClient), in<const std::string &>(path),
                                       out<qv::Buffer &>(got)),
              API_NAMED_ENTITY_NOT_FOUND);
    EXPECT_EQ(got.size(), 0u);
}

TEST_F(EntryFrame, ApplicationOperationsGoThroughTheConnection)
{
    auto framework = std::make_shared<NiceMock<MockFramework>>();
    auto connection = std::make_shared<MockApplicationConnection>();
    // 5 is the handle that Calls passes in its entries; each of the two operations looks the
    // connection up by it.
    EXPECT_CALL(*framework, getApplicationConnection(4242u, 5ul)).WillRepeatedly(Return(connection));
    EXPECT_CALL(*connection, getApplicationList()).WillOnce(Return(StringList{"A", "B"}));
    EXPECT_CALL(*connection, clearApplication(_));
    FrameworkSwap swap(framework);
    Calls calls;
    auto all = calls.all();
    for (auto &entry : all) {
        const std::string name = entry.first;
        // Just these two have expectations on the connection. Clear comes before List in the
        // table, but neither depends on the other.
        if (name == "P_CardApplicationList" || name == "P_CardApplicationClear") {
            EXPECT_EQ(entry.second(), API_OK) << name;
        }
    }
    // The list replaces the earlier content, so "stale" must be gone and not merely followed by A
    // and B.
    EXPECT_EQ(calls.names, (StringList{"A", "B"}));
}

// The SO PIN reaches no trace, not even through a failure's text.
TEST_F(EntryFrame, InitAuthenticationDataNeverReachesTheLog)
{
    // Nine printable characters, then two bytes outside ASCII, so the value has both a readable
    // part and a part that could show up in hexadecimal form.
    const unsigned char pin[] = {'S', 'e', 'c', 'r', '3', 't', 'P', 'i', 'n', 0x9A, 0xBC};
    auto framework = std::make_shared<NiceMock<MockFramework>>();
    auto connection = std::make_shared<MockApplicationConnection>();
    EXPECT_CALL(*framework, getApplicationConnection(4242u, 5ul)).WillOnce(Return(connection));
    EXPECT_CALL(*connection, initApplication(_, _, "profile"))
        .WillOnce(Invoke([](const qv::Buffer &, const qv::Buffer &auth, const std::string &) {
            // The failure comes while the authentication data is in the callee's hands, so the
            // error path with its own text is traced as well.
            ISO24727_RAISE(FrameworkException(API_COMMUNICATION_FAILURE) << tag_cause("card refused"));
            (void)auth;
        }));
    FrameworkSwap swap(framework);
    const qv::Buffer name(qv::Buffer(2));
    const qv::Buffer auth(pin, sizeof pin);
    const std::string profile = "profile";
    EXPECT_EQ(P_CardApplicationInit(in<const ClientData &>(kClient), in<unsigned long>(5), in<const qv::Buffer &>(name),
                                    in<const qv::Buffer &>(auth), in<const std::string &>(profile)),
              API_COMMUNICATION_FAILURE);
    const std::string text = log();
    // Proves first that the failure did reach the log; without it, an empty log would satisfy the
    // search below.
    EXPECT_NE(text.find("card refused"), std::string::npos) << text;
    // Looks for the readable part as text and for the whole value in hexadecimal, with and without
    // a space between the bytes and with both settings of the flag of toHex.
    for (const std::string &form : {std::string("Secr3tPin"), auth.toHex("", true), auth.toHex("", false),
                                    auth.toHex(" ", true), auth.toHex(" ", false)})
        EXPECT_EQ(text.find(form), std::string::npos) << form;
}
