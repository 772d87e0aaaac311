/*
 * Runs the exported C functions with FakeStub in place of the real stub and checks three things:
 * the returned code, what is written through the out-pointers, and the lines in the trace. A test
 * sets the code and results on the one shared stub, makes the call and then reads the log back
 * through traceLines(). The log grows with every call, so a test that compares a whole list of
 * lines clears it first or relies on SetUp having done so. Blocks handed out belong to the caller
 * and are released with a single std::free.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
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

// Calls qvtest::environment() during static initialisation, ahead of the tests that set the log
// status and read the log.
const qvtest::Environment &g_environment = qvtest::environment();

// Gives each test tracing switched on, an empty log and a reset stub, since all three are shared
// by the whole process and would otherwise carry over from the test before.
class ResultsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qv::QVConfiguration::setLogStatus(true);
        qvtest::Environment::clearLog();
        FakeStub::reset();
    }
    // NothingIsWrittenWithTracingOff switches the log off; this puts it back on even when that
    // test fails halfway.
    void TearDown() override { qv::QVConfiguration::setLogStatus(true); }
    static FakeStub &stub() { return FakeStub::instance(); }

    // The out-lines of the trace, the return line last.
    static std::vector<TraceLine> outLines()
    {
        std::vector<TraceLine> lines;
        // Drops the "in" lines and the "++" and "--" lines that frame a call, and keeps the order
        // of the rest.
        for (const auto &line : traceLines())
            if (line.kind == "out")
                lines.push_back(line);
        return lines;
    }
};

// Shared input for the calls that take an octet string; the length in g_three must match the size
// of this array.
unsigned char g_bytes[] = {0x01, 0x02, 0xA0};
tagOctetString g_three{g_bytes, 3};
char g_path[] = "P";

// Lists come out in one block with their out-lines; other codes write
// nothing.
TEST_F(ResultsTest, ListsAndTextsPerCode)
{
    stub().strings = {"|ROOT|a", "b"};
    // One success, one code that CardApplicationNotify treats as a result but this function does
    // not, and one number without a name in the trace.
    for (int code : {int(API_OK), int(API_MORE_EVENTS), 99}) {
        SCOPED_TRACE(code);
        stub().code = code;
        // A marker that is never dereferenced. Unlike a null start value, it also reveals a
        // function that clears the pointer on failure.
        char **paths = reinterpret_cast<char **>(0x1);
        qvtest::Environment::clearLog();
        EXPECT_EQ(api::CardApplicationPath<S>(nullptr, &paths), code);
        if (code == API_OK) {
            EXPECT_STREQ(paths[0], "|ROOT|a");
            EXPECT_STREQ(paths[1], "b");
            EXPECT_EQ(paths[2], nullptr);
            // Frees the strings too, as they lie in the same block as the pointers; they must not
            // be read or freed after this.
            std::free(paths);
            // The texts are right-aligned in the trace: "|ROOT|a" has 7 characters after 2 spaces
            // and "b" has 1 after 8, so both end in the same column.
            EXPECT_EQ(outLines(), (std::vector<TraceLine>{{"out", "CardApplicationPath:  |ROOT|a"},
                                                          {"out", "CardApplicationPath:        b"},
                                                          {"out", "return: API_OK"}}));
        } else {
            EXPECT_EQ(paths, reinterpret_cast<char **>(0x1));
            EXPECT_EQ(outLines().back().text,
                      std::string("return: ") + (code == 99 ? "no iso24727 error code" : "API_MORE_EVENTS"));
        }
    }
}

TEST_F(ResultsTest, CardApplicationListHandsOutRecordsWithTheirZeroByte)
{
    stub().strings = {"AB", "C"};
    tagOctetString *names = nullptr;
    ASSERT_EQ(api::CardApplicationList<S>(1, &names), API_OK);
    EXPECT_EQ(names[0].length, 3u);
    EXPECT_EQ(names[1].length, 2u);
    EXPECT_EQ(names[2].data, nullptr);
    std::free(names);
    // The zero byte counts in the logged length and shows in the dump: "AB" is logged as 3 bytes,
    // 41 42 00.
    EXPECT_EQ(outLines(), (std::vector<TraceLine>{{"out", "CardApplicationName: logged datalength is 3"},
                                                  {"out", "CardApplicationName: 41 42 00"},
                                                  {"out", "CardApplicationName: logged datalength is 2"},
                                                  {"out", "CardApplicationName: 43 00"},
                                                  {"out", "return: API_OK"}}));

    stub().strings.clear();
    // The pointer still holds the freed block's address, so the call must replace it. An empty
    // list gives a block with just the closing record, which has to be freed as well.
    ASSERT_EQ(api::CardApplicationList<S>(1, &names), API_OK);
    EXPECT_EQ(names[0].data, nullptr);
    EXPECT_EQ(names[0].length, 0u);
    std::free(names);
}

// Notify hands out for 0 and 21; an empty path is null.
TEST_F(ResultsTest, NotifyHandsOutOnMoreEventsAndAnEmptyPathAsNull)
{
    stub().code = API_MORE_EVENTS;
    stub().text = "";
    stub().event = 6;
    // Starts as a marker, so that the null expected below can only come from the call.
    char *path = reinterpret_cast<char *>(0x1);
    NotifyEvent event = static_cast<NotifyEvent>(0);
    EXPECT_EQ(api::CardApplicationNotify<S>(3, 0, &path, &event), API_MORE_EVENTS);
    EXPECT_EQ(path, nullptr);
    EXPECT_EQ(event, 6);
    EXPECT_EQ(outLines(), (std::vector<TraceLine>{{"out", "CardApplicationPath: NULL Pointer"},
                                                  {"out", "NotifyEvent:    6 (0x6)"},
                                                  {"out", "return: API_MORE_EVENTS"}}));

    stub().code = API_OK;
    stub().text = "|ROOT|slot";
    EXPECT_EQ(api::CardApplicationNotify<S>(3, 0, &path, &event), API_OK);
    EXPECT_STREQ(path, "|ROOT|slot");
    std::free(path);

    stub().code = API_INVALID_HANDLE;
    // The old value was freed above; the marker replaces it and must survive the failing call.
    path = reinterpret_cast<char *>(0x1);
    EXPECT_EQ(api::CardApplicationNotify<S>(3, 0, &path, &event), API_INVALID_HANDLE);
    EXPECT_EQ(path, reinterpret_cast<char *>(0x1));
}

// A handle the reply wrote stays written on failure; Connect logs it on
// success, ConnectEx never.
TEST_F(ResultsTest, HandlesStayWrittenAndConnectExLogsNoHandle)
{
    // Does not fit in 16 bits: a handle cut to that size would come out as 4464.
    stub().handle = 70000;
    stub().code = API_NAMED_ENTITY_NOT_FOUND;
    unsigned long handle = 1;
    EXPECT_EQ(api::CardApplicationConnect<S>(g_path, true, &handle), API_NAMED_ENTITY_NOT_FOUND);
    EXPECT_EQ(handle, 70000u);
    // The handle was written, but on failure the trace holds the return line alone.
    EXPECT_EQ(outLines(), (std::vector<TraceLine>{{"out", "return: API_NAMED_ENTITY_NOT_FOUND"}}));

    stub().code = API_OK;
    qvtest::Environment::clearLog();
    // The handle already holds 70000 from the call before, so this step checks the code and the
    // trace, not the writing.
    EXPECT_EQ(api::CardApplicationConnectEx<S>(g_path, true, PinCachePolicy(0), &handle), API_OK);
    EXPECT_EQ(outLines(), (std::vector<TraceLine>{{"out", "return: API_OK"}}));

    qvtest::Environment::clearLog();
    EXPECT_EQ(api::CardApplicationNotifyRegister<S>(g_path, &handle), API_OK);
    EXPECT_EQ(outLines(),
              (std::vector<TraceLine>{{"out", "NotifyHandle: 70000 (0x11170)"}, {"out", "return: API_OK"}}));
}

// DIDAuthenticate hands out for 0 and 24 and logs only the address; ACLList
// only for 0.
TEST_F(ResultsTest, ResponseRecordsAndTheAddressForm)
{
    const unsigned char answer[] = {0x90, 0x00};
    stub().bytes = qv::Buffer(answer, 2);
    for (int code : {int(API_OK), int(API_INVALID_UAD), int(API_SECURITY_CONDITION_NOT_SATISFIED)}) {
        SCOPED_TRACE(code);
        stub().code = code;
        // The length 77 is a marker: it must still be there after the code that hands out nothing.
        tagOctetString response{nullptr, 77};
        qvtest::Environment::clearLog();
        EXPECT_EQ(api::DIDAuthenticate<S>(1, DIDScope(0), g_path, &g_three, &response), code);
        if (code == API_SECURITY_CONDITION_NOT_SATISFIED) {
            EXPECT_EQ(response.length, 77u);
            // Only the return line is left, with no line for the response.
            EXPECT_EQ(outLines().size(), 1u);
            continue;
        }
        ASSERT_EQ(response.length, 2u);
        EXPECT_EQ(std::memcmp(response.data, answer, 2), 0);
        // The expected text is built from the pointer just received, so it has to be compared
        // before the block is freed.
        EXPECT_EQ(outLines().front(),
                  (TraceLine{"out", "DIDAuthenticationData: " + Iso24727Log::addressForm(response.data)}));
        std::free(response.data);
    }

    stub().code = API_OK;
    qvtest::Environment::clearLog();
    // A caller may pass no response record at all: the call still succeeds, and the trace names
    // the null pointer.
    EXPECT_EQ(api::DIDAuthenticate<S>(1, DIDScope(0), g_path, &g_three, nullptr), API_OK);
    EXPECT_EQ(outLines().front(), (TraceLine{"out", "DIDAuthenticationData: NULL Pointer"}));

    stub().bytes = qv::Buffer();
    // Both fields start with values that an empty result must overwrite, the pointer with null and
    // the length with 0.
    tagOctetString acl{reinterpret_cast<unsigned char *>(0x1), 5};
    EXPECT_EQ(api::ACLList<S>(1, TargetType(0), g_path, &acl), API_OK);
    EXPECT_EQ(acl.data, nullptr);
    EXPECT_EQ(acl.length, 0u);
}

TEST_F(ResultsTest, ServiceListAndDescription)
{
    // The value 9 has no name in the trace. It is still handed to the caller unchanged and is
    // logged as invalid rather than dropped.
    stub().serviceNames = {Connection, static_cast<CardApplicationServiceName>(9)};
    stub().text = "described";
    CardApplicationServiceName *names = nullptr;
    ASSERT_EQ(api::CardApplicationServiceList<S>(1, &names), API_OK);
    EXPECT_EQ(names[0], Connection);
    EXPECT_EQ(names[1], 9);
    EXPECT_EQ(names[2], 0);
    std::free(names);
    EXPECT_EQ(outLines(),
              (std::vector<TraceLine>{{"out", "CardApplicationServiceName: Connection"},
                                      {"out", "CardApplicationServiceName: invalid CardApplicationServiceName"},
                                      {"out", "return: API_OK"}}));
    char *description = nullptr;
    ASSERT_EQ(api::CardApplicationServiceDescribe<S>(1, Connection, &description), API_OK);
    EXPECT_STREQ(description, "described");
    std::free(description);
    // After the free above, description holds a stale address; an empty text must replace it with
    // null, which leaves nothing to free.
    stub().text.clear();
    ASSERT_EQ(api::CardApplicationServiceDescribe<S>(1, Connection, &description), API_OK);
    EXPECT_EQ(description, nullptr);
}

// With tracing on, no secret byte of the three functions that carry one
// reaches the log, in any position of the line.
TEST_F(ResultsTest, SecretsNeverReachTheLog)
{
    unsigned char secret[] = {0x5E, 0xC2, 0xE7, 0x31, 0x9A, 0x44};
    tagOctetString data{secret, sizeof secret};
    tagOctetString response{nullptr, 0};
    // The stub answers with the same bytes, so the secret passes through the trace in both
    // directions, as an input and as a response.
    stub().bytes = qv::Buffer(secret, sizeof secret);
    EXPECT_EQ(api::DIDAuthenticate<S>(1, DIDScope(0), g_path, &data, &response), API_OK);
    std::free(response.data);
    EXPECT_EQ(api::CardApplicationInit<S>(1, &g_three, &data, g_path), API_OK);
    EXPECT_EQ(api::CardApplicationStartSession<S>(1, DIDScope(0), g_path, &data, 0), API_OK);
    const std::string log = qvtest::Environment::log();
    // Shows that the calls were traced; with an empty log the searches below would pass without
    // proving anything.
    EXPECT_NE(log.find("(hidden)"), std::string::npos);
    // Covers upper and lower case, with and without spaces, and also shorter pieces from the start
    // and the end, so that a partly logged secret is found too.
    for (const char *form : {"5E C2 E7", "5EC2E7", "5ec2e7", "5E C2", "31 9A 44"})
        EXPECT_EQ(log.find(form), std::string::npos) << form << "\n" << log;
    // The last line is the return of CardApplicationStartSession, so the one before it is that
    // call's own line for the authentication data.
    EXPECT_EQ(outLines()[outLines().size() - 2], (TraceLine{"out", "DIDAuthenticationData: (hidden)"}));
}

// The octet-string form at its size boundaries; the lengths above 2^28 are
// logged without reading a byte, and the call is refused before any copy.
TEST_F(ResultsTest, OctetStringFormsAtTheirBoundaries)
{
    // As large as the largest row that states a true length. The rows above 2049 only claim more,
    // which works because logging reads no more than the first 2048 bytes.
    std::vector<unsigned char> bytes(2049, 0xAB);
    // Each row gives the claimed length, the first trace line and the number of hex digits in the
    // second, two for each byte logged. The digits stop growing at 2048 * 2 = 4096, and 0 means
    // that no second line is written.
    const struct {
        std::uint32_t length;
        const char *first;
        std::size_t digits;
    } table[] = {
        {1, "SecurityCondition: logged datalength is 1", 2},
        {2048, "SecurityCondition: logged datalength is 2048", 4096},
        {2049, "SecurityCondition: datalength 2049 is big - only first part is logged", 4096},
        {0x10000000u, "SecurityCondition: datalength 268435456 is big - only first part is logged", 4096},
        {0x10000001u, "SecurityCondition: datalength 268435457 is too long - data not logged", 0},
        {0xFFFFFFFFu, "SecurityCondition: datalength 4294967295 is too long - data not logged", 0},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.length);
        qvtest::Environment::clearLog();
        tagOctetString condition{bytes.data(), row.length};
        // No action name: refused after the in-lines, so nothing is copied.
        EXPECT_EQ(api::ACLAccessRuleModify<S>(1, TargetType(0), g_path, Connection, nullptr, &condition),
                  API_INCORRECT_PARAMETER);
        std::vector<TraceLine> lines;
        // The condition is an input, so its lines are of kind "in" and outLines() would miss them;
        // rfind with position 0 tests for a prefix.
        for (const auto &line : traceLines())
            if (line.kind == "in" && line.text.rfind("SecurityCondition", 0) == 0)
                lines.push_back(line);
        ASSERT_EQ(lines.size(), row.digits ? 2u : 1u);
        EXPECT_EQ(lines[0].text, row.first);
        if (row.digits) {
            std::size_t count = 0;
            // Every byte is 0xAB and the label "SecurityCondition" has no capital A or B, so this
            // counts exactly the hex digits of the data.
            for (char c : lines[1].text)
                count += (c == 'A' || c == 'B') ? 1 : 0;
            EXPECT_EQ(count, row.digits);
        }
    }
    // Three ways to give no data: a record with a null pointer, a record with a valid pointer but
    // length 0, and no record.
    tagOctetString none{nullptr, 0};
    tagOctetString empty{bytes.data(), 0};
    qvtest::Environment::clearLog();
    api::ACLAccessRuleModify<S>(1, TargetType(0), g_path, Connection, nullptr, &none);
    api::ACLAccessRuleModify<S>(1, TargetType(0), g_path, Connection, nullptr, &empty);
    api::ACLAccessRuleModify<S>(1, TargetType(0), g_path, Connection, nullptr, nullptr);
    int nulls = 0, empties = 0;
    for (const auto &line : traceLines()) {
        // The record with null data and the missing record are logged alike, hence 2; only the
        // valid pointer with length 0 gives the other text.
        nulls += line.text == "SecurityCondition:  = NULL_PTR";
        empties += line.text == "SecurityCondition:  datalength = 0";
    }
    EXPECT_EQ(nulls, 2);
    EXPECT_EQ(empties, 1);
}

TEST_F(ResultsTest, NothingIsWrittenWithTracingOff)
{
    qv::QVConfiguration::setLogStatus(false);
    unsigned long handle = 0;
    stub().handle = 5;
    // One call that succeeds and one that is refused for its null path, as both ways out of the
    // function must stay silent.
    EXPECT_EQ(api::CardApplicationConnect<S>(g_path, true, &handle), API_OK);
    EXPECT_EQ(api::CardApplicationConnect<S>(nullptr, true, &handle), API_INCORRECT_PARAMETER);
    EXPECT_EQ(qvtest::Environment::log(), "");
}

// Initialize and Terminate take nothing, check nothing and pass the stub's
// code on, named in the trace.
TEST_F(ResultsTest, InitializeAndTerminatePassTheCodeOn)
{
    // The two calls get different codes, so a fixed result or one left from the first call would
    // be noticed.
    stub().code = API_COMMUNICATION_FAILURE;
    EXPECT_EQ(api::Initialize<S>(), API_COMMUNICATION_FAILURE);
    EXPECT_EQ(stub().method, "Initialize");
    stub().code = API_NOT_INITIALIZED;
    EXPECT_EQ(api::Terminate<S>(), API_NOT_INITIALIZED);
    EXPECT_EQ(stub().method, "Terminate");
    // The log is not cleared between the calls, so this is the whole trace of both, in order. With
    // no parameters there are no "in" lines, and each return line stands inside its own "++" and
    // "--" pair.
    EXPECT_EQ(traceLines(), (std::vector<TraceLine>{{"++", "iso24727-C::Initialize(...)"},
                                                    {"out", "return: API_COMMUNICATION_FAILURE"},
                                                    {"--", "iso24727-C::Initialize(...)"},
                                                    {"++", "iso24727-C::Terminate(...)"},
                                                    {"out", "return: API_NOT_INITIALIZED"},
                                                    {"--", "iso24727-C::Terminate(...)"}}));
}

} // namespace
