/*
 * Calls the exported functions with FakeStub in the place of the real transport and checks what a
 * caller and a log reader would see. A test sets the code and values the stub is to answer with,
 * makes the call, then compares the returned code, the out-parameters, the values the stub
 * recorded and the trace lines between the scope's entry and exit. The stub and the log are state
 * shared by the whole process, so each test starts by resetting both. A test that makes several
 * calls has to reset them again before a call whose trace or stub count it examines.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Exports.h"
#include "FakeStub.h"
#include "TraceLines.h"
#include "qv/QVConfiguration.h"
#include "qvtest/TestEnvironment.h"

namespace
{

namespace api = hubclient::exports;
using S = FakeStub;

// Binding this reference at namespace scope makes qvtest::environment() run while the program's
// globals are initialised, ahead of the tests below.
const qvtest::Environment &g_environment = qvtest::environment();

// Releases the outer block only. free ignores a null pointer, so a row can hand over its
// out-pointer whether or not the call filled it.
void iso24727FreeForTest(void *block)
{
    std::free(block);
}

class FrameTest : public ::testing::Test
{
protected:
    // Logging has to be on before the call under test, because inside() works on the lines that
    // call leaves in the log. The reset drops the code, handle and recorded values of the test
    // that ran before.
    void SetUp() override
    {
        qv::QVConfiguration::setLogStatus(true);
        qvtest::Environment::clearLog();
        FakeStub::reset();
    }
    // Leaves logging switched on for the next test in the process, even when a test body turned it
    // off.
    void TearDown() override { qv::QVConfiguration::setLogStatus(true); }

    // Values set through this reference belong after FakeStub::reset(), which puts the answering
    // code back to API_OK.
    static FakeStub &stub() { return FakeStub::instance(); }

    // The lines between the scope's entry and exit lines.
    static std::vector<TraceLine> inside(const std::string &function)
    {
        // The search covers the whole log and stops at the first exit line of the function. A
        // second call of the same function is therefore found only if the log was cleared in
        // between.
        const std::vector<TraceLine> all = traceLines();
        std::vector<TraceLine> lines;
        bool in = false;
        for (const auto &line : all) {
            if (line.kind == "++" && line.text == "iso24727-C::" + function + "(...)") {
                in = true;
                // Keeps the entry line itself out of the result, so expected lists hold just the
                // in- and out-lines.
                continue;
            }
            // This test does not depend on the entry having been seen. An exit line that comes
            // first ends the search with an empty result, which callers must allow for.
            if (line.kind == "--" && line.text == "iso24727-C::" + function + "(...)")
                break;
            if (in)
                lines.push_back(line);
        }
        // Empty when the function left no entry line; without an exit line it holds everything
        // logged after the entry.
        return lines;
    }
};

// The bytes below 0x10 show that leading zeros are kept, and 0xA0 that hex letters are upper case:
// the stub records 0102A0 and the trace prints 01 02 A0.
unsigned char g_bytes[] = {0x01, 0x02, 0xA0};
tagOctetString g_three{g_bytes, 3};
// Neither bytes nor a length. Whether this is an error depends on the function:
// CardApplicationCreate refuses it as a name, while CardApplicationServiceLoad sends it on as an
// empty value.
tagOctetString g_noBytes{nullptr, 0};
// A length without bytes contradicts itself, and every row that passes this record expects a
// refusal.
tagOctetString g_dangling{nullptr, 5};
// A valid pointer with length 0. ACLAccessRuleModify refuses it as a condition, but
// CardApplicationStartSession accepts it and sends an empty value.
tagOctetString g_zeroLength{g_bytes, 0};
// One character is enough to make the padding visible: text is right-aligned to eight places in
// the trace, so P follows seven spaces.
char g_path[] = "P";
char g_empty[] = "";

// A 7 whose reply says it is the card's memory leaves the mark for the
// caller; a 7 of the client's own memory, any other code and the next call
// clear it.
TEST_F(FrameTest, OnlyTheCardsMemoryIsMarked)
{
    tagDIDCreationData creation{g_path, nullptr, nullptr};
    char name[] = "N";
    // Captures by reference and takes no arguments, so the loop can repeat exactly the same call
    // and only the stub's settings decide the outcome.
    const auto create = [&] { return api::DIDCreate<S>(1, name, &creation, nullptr, nullptr); };
    // The mark needs both the code and the card flag from one reply. The third row has the flag
    // but runs out of memory in the client, so the call returns API_INSUFFICIENT_RESOURCES
    // although the stub's code is API_OK, and the mark must be gone.
    const struct {
        const char *what;
        int code;
        bool cardMemory;
        bool outOfMemory;
        bool marked;
    } table[] = {
        {"the card's memory", API_INSUFFICIENT_RESOURCES, true, false, true},
        {"the service's memory", API_INSUFFICIENT_RESOURCES, false, false, false},
        {"the client's memory", API_OK, true, true, false},
        {"another code", API_NAME_EXISTS, true, false, false},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.what);
        FakeStub::reset();
        // Set beforehand so that a row expecting false proves that the call cleared the mark, not
        // merely that it left it alone.
        qv::marshal::replyCardMemory() = true;
        stub().code = row.code;
        stub().cardMemory = row.cardMemory;
        stub().outOfMemory = row.outOfMemory;
        EXPECT_EQ(create(), row.outOfMemory ? API_INSUFFICIENT_RESOURCES : row.code);
        EXPECT_EQ(qv::marshal::replyCardMemory(), row.marked);
        // The next call begins without the mark.
        FakeStub::reset();
        // After the first row the mark is still set when this call starts, so that row is the one
        // that shows a successful call removing it.
        EXPECT_EQ(create(), API_OK);
        EXPECT_FALSE(qv::marshal::replyCardMemory());
    }
}

// The two traces of a connection: one answered, one refused.
TEST_F(FrameTest, ConnectTracesTheAnsweredAndTheRefusedCall)
{
    // The stub hands this value out as the connection handle. It must arrive in the caller's
    // variable and appear in an out-line ahead of the return line.
    stub().handle = 5;
    unsigned long handle = 0;
    EXPECT_EQ(api::CardApplicationConnect<S>(g_path, true, &handle), API_OK);
    EXPECT_EQ(handle, 5u);
    EXPECT_EQ(inside("CardApplicationConnect"), (std::vector<TraceLine>{{"in", "CardApplicationPath:        P"},
                                                                        {"in", "ExclusiveUse: TRUE"},
                                                                        {"out", "ConnectionHandle:    5 (0x5)"},
                                                                        {"out", "return: API_OK"}}));

    // Without clearing, inside() would return the lines of the first connection again.
    qvtest::Environment::clearLog();
    FakeStub::reset();
    EXPECT_EQ(api::CardApplicationConnect<S>(nullptr, false, &handle), API_INCORRECT_PARAMETER);
    // The null path is caught before a stub is taken, so nothing would have gone to the service.
    EXPECT_EQ(FakeStub::taken(), 0);
    // A refused call still logs its in-values, with the null path spelled out, but has no
    // ConnectionHandle line among its out-lines.
    EXPECT_EQ(inside("CardApplicationConnect"), (std::vector<TraceLine>{{"in", "CardApplicationPath: NULL Pointer"},
                                                                        {"in", "ExclusiveUse: FALSE"},
                                                                        {"out", "return: API_INCORRECT_PARAMETER"}}));
}

TEST_F(FrameTest, ValueForms)
{
    // The decimal part is padded to four places and grows when it needs more, while the hex part
    // is lower case and unpadded: 5 gives three spaces and 5 (0x5), 70000 gives 70000 (0x11170).
    // The last row needs a 64-bit unsigned long.
    const std::pair<unsigned long, const char *> numbers[] = {
        {5, "   5 (0x5)"},
        {4660, "4660 (0x1234)"},
        {70000, "70000 (0x11170)"},
        {0xFFFFFFFFFFFFFFFFul, "18446744073709551615 (0xffffffffffffffff)"}};
    for (const auto &row : numbers)
        EXPECT_EQ(hubclient::ExportTrace::numberForm(row.first), row.second);
    // An enum is printed as a signed decimal, but its hex part shows the 32-bit pattern, so -1
    // becomes 0xffffffff and not sixteen digits.
    EXPECT_EQ(hubclient::ExportTrace::enumForm(-1), "  -1 (0xffffffff)");
    EXPECT_EQ(hubclient::ExportTrace::enumForm(7), "   7 (0x7)");
    EXPECT_EQ(hubclient::ExportTrace::serviceNameForm(6), "Authorization");
    // 7 lies just above the last name, 6, and 0 is not a name either; both get a fixed text
    // instead of a number.
    EXPECT_EQ(hubclient::ExportTrace::serviceNameForm(7), "invalid CardApplicationServiceName");
    EXPECT_EQ(hubclient::ExportTrace::serviceNameForm(0), "invalid CardApplicationServiceName");
    EXPECT_EQ(Iso24727Log::textForm("P"), "       P");
    // Eight is a minimum width, not a limit: these 13 characters come out whole and without
    // padding.
    EXPECT_EQ(Iso24727Log::textForm("longer than 8"), "longer than 8");
    EXPECT_EQ(Iso24727Log::textForm(nullptr), "NULL Pointer");
    EXPECT_EQ(Iso24727Log::addressForm(nullptr), "NULL Pointer");
    // Addresses are padded with zeros to 16 upper-case digits, so 0xAB12 gets twelve zeros in
    // front, unlike the lower-case form of numbers.
    EXPECT_EQ(Iso24727Log::addressForm(reinterpret_cast<void *>(0xAB12ul)), "000000000000AB12");
}

// Every check of every function: the call returns 2, logs the code's name,
// takes no stub and writes no out-parameter.
TEST_F(FrameTest, RefusedCallsTakeNoStubAndWriteNothing)
{
    // This and the values up to event are markers that are compared and not dereferenced. They are
    // neither null nor zero, so even a call that only cleared its out-parameter would be noticed.
    char **texts = reinterpret_cast<char **>(0x1);
    tagOctetString *records = reinterpret_cast<tagOctetString *>(0x1);
    CardApplicationServiceName *names = reinterpret_cast<CardApplicationServiceName *>(0x1);
    char *text = reinterpret_cast<char *>(0x1);
    tagOctetString out{reinterpret_cast<unsigned char *>(0x1), 77};
    unsigned long handle = 99;
    NotifyEvent event = static_cast<NotifyEvent>(42);
    const CardApplicationServiceName sn = Connection;
    // Each row has one argument that breaks a rule. Where another one is null as well, such as the
    // request list of CardApplicationPath or the profile name of CardApplicationInit, the next
    // test shows that null to be accepted there.
    const struct {
        const char *function;
        // The lambdas capture by reference, so all rows share the marker variables and a write by
        // any of them is still visible after the loop.
        std::function<iso24727ReturnCode()> call;
    } table[] = {
        {"ACLAccessRuleModify",
         [&] { return api::ACLAccessRuleModify<S>(1, TargetType(0), nullptr, sn, g_path, &g_three); }},
        {"ACLAccessRuleModify",
         [&] { return api::ACLAccessRuleModify<S>(1, TargetType(0), g_path, sn, nullptr, &g_three); }},
        {"ACLAccessRuleModify",
         [&] { return api::ACLAccessRuleModify<S>(1, TargetType(0), g_path, sn, g_path, &g_zeroLength); }},
        {"ACLAccessRuleModify",
         [&] { return api::ACLAccessRuleModify<S>(1, TargetType(0), g_path, sn, g_path, &g_dangling); }},
        {"ACLAccessRuleModify",
         [&] { return api::ACLAccessRuleModify<S>(1, TargetType(0), g_path, sn, g_path, nullptr); }},
        {"ACLList", [&] { return api::ACLList<S>(1, TargetType(0), nullptr, &out); }},
        {"ACLList", [&] { return api::ACLList<S>(1, TargetType(0), g_path, nullptr); }},
        {"CardApplicationAlgorithms", [&] { return api::CardApplicationAlgorithms<S>(nullptr, &texts); }},
        {"CardApplicationAlgorithms", [&] { return api::CardApplicationAlgorithms<S>(g_path, nullptr); }},
        {"CardApplicationClear", [&] { return api::CardApplicationClear<S>(1, &g_dangling); }},
        {"CardApplicationConnect", [&] { return api::CardApplicationConnect<S>(g_path, true, nullptr); }},
        {"CardApplicationConnectEx",
         [&] { return api::CardApplicationConnectEx<S>(nullptr, true, PinCachePolicy(0), &handle); }},
        {"CardApplicationConnectEx",
         [&] { return api::CardApplicationConnectEx<S>(g_path, true, PinCachePolicy(0), nullptr); }},
        {"CardApplicationCreate", [&] { return api::CardApplicationCreate<S>(1, &g_noBytes, &g_three); }},
        {"CardApplicationCreate", [&] { return api::CardApplicationCreate<S>(1, &g_three, &g_zeroLength); }},
        {"CardApplicationDelete", [&] { return api::CardApplicationDelete<S>(1, nullptr); }},
        {"CardApplicationInit", [&] { return api::CardApplicationInit<S>(1, &g_three, &g_zeroLength, nullptr); }},
        {"CardApplicationInit", [&] { return api::CardApplicationInit<S>(1, &g_dangling, &g_three, nullptr); }},
        {"CardApplicationList", [&] { return api::CardApplicationList<S>(1, nullptr); }},
        {"CardApplicationNotify", [&] { return api::CardApplicationNotify<S>(1, 0, nullptr, &event); }},
        {"CardApplicationNotify", [&] { return api::CardApplicationNotify<S>(1, 0, &text, nullptr); }},
        {"CardApplicationNotifyRegister", [&] { return api::CardApplicationNotifyRegister<S>(g_path, nullptr); }},
        {"CardApplicationPath", [&] { return api::CardApplicationPath<S>(nullptr, nullptr); }},
        {"CardApplicationServiceDescribe", [&] { return api::CardApplicationServiceDescribe<S>(1, sn, nullptr); }},
        {"CardApplicationServiceList", [&] { return api::CardApplicationServiceList<S>(1, nullptr); }},
        {"CardApplicationServiceLoad", [&] { return api::CardApplicationServiceLoad<S>(1, sn, nullptr); }},
        {"CardApplicationServiceLoad", [&] { return api::CardApplicationServiceLoad<S>(1, sn, &g_dangling); }},
        {"CardApplicationStartSession",
         [&] { return api::CardApplicationStartSession<S>(1, DIDScope(0), nullptr, &g_three, 0); }},
        {"CardApplicationStartSession",
         [&] { return api::CardApplicationStartSession<S>(1, DIDScope(0), g_path, nullptr, 0); }},
        {"CardApplicationStartSession",
         [&] { return api::CardApplicationStartSession<S>(1, DIDScope(0), g_path, &g_dangling, 0); }},
        {"DIDAuthenticate", [&] { return api::DIDAuthenticate<S>(1, DIDScope(0), g_empty, &g_three, &out); }},
        {"DIDAuthenticate", [&] { return api::DIDAuthenticate<S>(1, DIDScope(0), nullptr, &g_three, &out); }},
        {"DIDAuthenticate", [&] { return api::DIDAuthenticate<S>(1, DIDScope(0), g_path, &g_zeroLength, &out); }},
    };
    for (const auto &row : table) {
        // Several rows call the same function, and inside() stops at the first scope it finds, so
        // each row needs an empty log and a fresh count of stubs.
        qvtest::Environment::clearLog();
        FakeStub::reset();
        EXPECT_EQ(row.call(), API_INCORRECT_PARAMETER) << row.function;
        EXPECT_EQ(FakeStub::taken(), 0) << row.function;
        const std::vector<TraceLine> lines = inside(row.function);
        // Has to stop the test here, because back() on an empty vector is undefined.
        ASSERT_FALSE(lines.empty()) << row.function;
        EXPECT_EQ(lines.back(), (TraceLine{"out", "return: API_INCORRECT_PARAMETER"})) << row.function;
    }
    // Checked once after the loop. A failure here means that some row wrote, without saying which.
    EXPECT_EQ(texts, reinterpret_cast<char **>(0x1));
    EXPECT_EQ(records, reinterpret_cast<tagOctetString *>(0x1));
    EXPECT_EQ(names, reinterpret_cast<CardApplicationServiceName *>(0x1));
    EXPECT_EQ(text, reinterpret_cast<char *>(0x1));
    EXPECT_EQ(out.data, reinterpret_cast<unsigned char *>(0x1));
    EXPECT_EQ(out.length, 77u);
    EXPECT_EQ(handle, 99u);
    EXPECT_EQ(event, static_cast<NotifyEvent>(42));
}

// Calls that pass their checks: what reaches the stub, and the in-lines in
// signature order.
TEST_F(FrameTest, ValuesSentAndInLines)
{
    // The zero byte in the middle proves that the length comes from the record and not from a
    // terminator: 41 00 42 must arrive complete.
    unsigned char nameBytes[] = {'A', 0x00, 'B'};
    tagOctetString name{nameBytes, 3};
    char profile[] = "prof";
    // The list ends at the null pointer, which is neither sent nor logged.
    char *requests[] = {g_path, profile, nullptr};
    unsigned long handle = 0;
    const struct {
        const char *function;
        std::function<iso24727ReturnCode()> call;
        // The stub's own notation: text in quotes, bytes as hex without spaces, <> for a missing
        // or empty record, and brackets around a list with a comma after each item. A null text is
        // recorded like an empty one.
        std::vector<std::string> sent;
        // Holds the in-lines only, since the return line is the same for all rows. Authentication
        // data must appear as (hidden) here even though its bytes are in the sent list.
        std::vector<TraceLine> lines;
    } table[] = {
        {"ACLAccessRuleModify",
         [&] {
             // TargetType -1 and service name 7 are not refused: the numbers reach the stub
             // unchanged, and only the trace calls the service name invalid.
             return api::ACLAccessRuleModify<S>(7, TargetType(-1), g_path, CardApplicationServiceName(7), profile,
                                                &g_three);
         },
         {"7", "-1", "'P'", "7", "'prof'", "0102A0"},
         {{"in", "ConnectionHandle:    7 (0x7)"},
          {"in", "TargetType:   -1 (0xffffffff)"},
          {"in", "TargetName:        P"},
          {"in", "CardApplicationServiceName: invalid CardApplicationServiceName"},
          {"in", "ActionName:     prof"},
          {"in", "SecurityCondition: logged datalength is 3"},
          {"in", "SecurityCondition: 01 02 A0"}}},
        {"CardApplicationClear",
         [&] { return api::CardApplicationClear<S>(1, nullptr); },
         {"1", "<>"},
         {{"in", "ConnectionHandle:    1 (0x1)"}}},
        {"CardApplicationConnectEx",
         [&] { return api::CardApplicationConnectEx<S>(g_path, false, PinCachePolicy(1), &handle); },
         {"'P'", "false", "1"},
         {{"in", "CardApplicationPath:        P"},
          {"in", "ExclusiveUse: FALSE"},
          {"in", "PinCachePolicy:    1 (0x1)"}}},
        {"CardApplicationCreate",
         [&] { return api::CardApplicationCreate<S>(2, &name, &g_three); },
         {"2", "410042", "0102A0"},
         {{"in", "ConnectionHandle:    2 (0x2)"},
          {"in", "CardApplicationName: logged datalength is 3"},
          {"in", "CardApplicationName: 41 00 42"},
          {"in", "AccessControlList: logged datalength is 3"},
          {"in", "AccessControlList: 01 02 A0"}}},
        {"CardApplicationDelete",
         [&] { return api::CardApplicationDelete<S>(2, &name); },
         {"2", "410042"},
         {{"in", "ConnectionHandle:    2 (0x2)"},
          {"in", "CardApplicationName: logged datalength is 3"},
          {"in", "CardApplicationName: 41 00 42"}}},
        {"CardApplicationInit",
         [&] { return api::CardApplicationInit<S>(3, &name, &g_three, nullptr); },
         {"3", "410042", "0102A0", "''"},
         {{"in", "ConnectionHandle:    3 (0x3)"},
          {"in", "CardApplicationName: logged datalength is 3"},
          {"in", "CardApplicationName: 41 00 42"},
          {"in", "DIDAuthenticationData: (hidden)"},
          {"in", "ProfileName: NULL Pointer"}}},
        {"CardApplicationNotifyRegister",
         [&] { return api::CardApplicationNotifyRegister<S>(nullptr, &handle); },
         {"''"},
         {{"in", "CardApplicationPath: NULL Pointer"}}},
        {"CardApplicationNotifyUnregister",
         [&] { return api::CardApplicationNotifyUnregister<S>(4660); },
         {"4660"},
         {{"in", "NotifyHandle: 4660 (0x1234)"}}},
        {"CardApplicationPath",
         [&] {
             // The result is local to the row and released before the lambda returns, so just the
             // code leaves it.
             char **out = nullptr;
             auto c = api::CardApplicationPath<S>(nullptr, &out);
             iso24727FreeForTest(out);
             return c;
         },
         {"[]"},
         {{"in", "CardApplicationPathRequest: <EMPTY>"}}},
        {"CardApplicationPath",
         [&] {
             // The same call with two requests gives one in-line per path, where the null list
             // above gave a single <EMPTY> line.
             char **out = nullptr;
             auto c = api::CardApplicationPath<S>(requests, &out);
             iso24727FreeForTest(out);
             return c;
         },
         {"['P','prof',]"},
         {{"in", "CardApplicationPathRequest:        P"}, {"in", "CardApplicationPathRequest:     prof"}}},
        {"CardApplicationServiceCreate",
         [&] { return api::CardApplicationServiceCreate<S>(1, CardApplicationServiceName(0)); },
         {"1", "0"},
         {{"in", "ConnectionHandle:    1 (0x1)"},
          {"in", "CardApplicationServiceName: invalid CardApplicationServiceName"}}},
        {"CardApplicationServiceLoad",
         [&] { return api::CardApplicationServiceLoad<S>(1, NamedData, &g_noBytes); },
         {"1", "3", "<>"},
         {{"in", "ConnectionHandle:    1 (0x1)"},
          {"in", "CardApplicationServiceName: NamedData"},
          {"in", "CardApplicationServiceLoadPackage:  = NULL_PTR"}}},
        {"CardApplicationStartSession",
         [&] { return api::CardApplicationStartSession<S>(1, DIDScope(2), g_empty, &g_zeroLength, 9); },
         {"1", "2", "''", "<>", "9"},
         {{"in", "ConnectionHandle:    1 (0x1)"},
          {"in", "DIDScope:    2 (0x2)"},
          {"in", "DIDName:"},
          {"in", "DIDAuthenticationData: (hidden)"},
          {"in", "SamConnectionHandle:    9 (0x9)"}}},
        {"CardApplicationNotify",
         [&] {
             // Starts as null so that the free below is valid even when the call writes no path.
             char *p = nullptr;
             NotifyEvent e;
             auto c = api::CardApplicationNotify<S>(8, 1000, &p, &e);
             std::free(p);
             return c;
         },
         {"8", "1000"},
         {{"in", "NotifyHandle:    8 (0x8)"}, {"in", "Timeout: 1000 (0x3e8)"}}},
    };
    for (const auto &row : table) {
        qvtest::Environment::clearLog();
        FakeStub::reset();
        // Must follow the reset, which would put API_OK back. With this code the return line is
        // the only out-line, so the comparison is about the in-values alone.
        stub().code = API_NOT_IMPLEMENTED;
        EXPECT_EQ(row.call(), API_NOT_IMPLEMENTED) << row.function;
        // Catches an export that forwards to the wrong stub method, even if both take the same
        // values.
        EXPECT_EQ(stub().method, row.function);
        EXPECT_EQ(stub().sent, row.sent) << row.function;
        // The rows are const, so the return line is added to a copy.
        std::vector<TraceLine> expected = row.lines;
        expected.push_back({"out", "return: API_NOT_IMPLEMENTED"});
        EXPECT_EQ(inside(row.function), expected) << row.function;
    }
}

} // namespace
