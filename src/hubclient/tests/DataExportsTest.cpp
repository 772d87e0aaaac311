// The DID, data-set, DSI, cryptographic, action and applet exports, the
// capability record and the name variants, against the recording stub.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Exports.h"
#include "FakeStub.h"
#include "TraceLines.h"
#include "hubclient/iso24727.h"
#include "qv/QVConfiguration.h"
#include "qvtest/TestEnvironment.h"

namespace
{

namespace api = hubclient::exports;
namespace dnt = hubclient::exports::dnt;
using S = FakeStub;

// Binding the reference calls environment() while the globals of this file are initialised, ahead
// of the tests below.
const qvtest::Environment &g_environment = qvtest::environment();

// Fixture for the tests that go through the exports. FakeStub is one shared instance and the log
// is shared as well, so both are emptied before each test; tests that loop over a table must
// repeat the reset for each row.
class DataExportsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Logging has to be on, because the tests compare trace lines and would find none
        // otherwise.
        qv::QVConfiguration::setLogStatus(true);
        qvtest::Environment::clearLog();
        FakeStub::reset();
    }

    static FakeStub &stub() { return FakeStub::instance(); }

    // The out-lines of the trace, the return line last.
    static std::vector<TraceLine> outLines()
    {
        // Works over the whole log, not one call's scope, so a test that counts the result must
        // clear the log just before the call it looks at.
        std::vector<TraceLine> lines;
        for (const auto &line : traceLines())
            if (line.kind == "out")
                lines.push_back(line);
        return lines;
    }

    // The lines between the scope's entry and exit lines.
    static std::vector<TraceLine> inside(const std::string &function)
    {
        // Collection starts at the "++" line carrying the function's name and stops at its "--"
        // line, so a later call of the same function is not seen. Lines of other scopes opened in
        // between are kept. If the function was never entered the result is empty, which is why
        // callers check the size before they index.
        std::vector<TraceLine> lines;
        bool in = false;
        for (const auto &line : traceLines()) {
            if (line.text == "iso24727-C::" + function + "(...)") {
                if (line.kind == "--")
                    break;
                in = line.kind == "++";
                continue;
            }
            if (in)
                lines.push_back(line);
        }
        return lines;
    }
};

// The Type value that ends a marker list. The Value of the end record is not part of the list,
// whatever it holds.
constexpr std::uint32_t End = 0xFFFFFFFFu;
unsigned char g_bytes[] = {0x01, 0x02, 0xA0};
unsigned char g_two[] = {0x0B, 0x0C};
tagOctetString g_three{g_bytes, 3};
// A null pointer with a length above zero. The exports refuse it wherever the tests pass it, even
// for arguments that may be left out as a null record.
tagOctetString g_dangling{nullptr, 5};
// A real pointer with length 0. Whether it is accepted depends on the argument: DIDCreate takes it
// as the fourth argument, the access control list, but refuses it as the fifth, and Hash, Sign and
// Decipher refuse it as their input.
tagOctetString g_zeroLength{g_bytes, 0};
char g_name[] = "N";
char g_empty[] = "";
char g_oid[] = "1.2";

// Every check: the call returns 2, logs the code's name, takes no stub and
// writes no out-parameter.
TEST_F(DataExportsTest, RefusedCallsTakeNoStubAndWriteNothing)
{
    char **texts = reinterpret_cast<char **>(0x1);
    // Address 1 and length 77 are marks that no export would produce. They are not null, so a call
    // that merely cleared its out-parameter would also be noticed. Nothing may read through these
    // pointers.
    tagOctetString out{reinterpret_cast<unsigned char *>(0x1), 77};
    tagDIDDiscoveryData found{reinterpret_cast<char *>(0x1), nullptr, nullptr};
    PathCapabilities *record = reinterpret_cast<PathCapabilities *>(0x1);
    // A null Protocol is refused, while an empty one is accepted, as the first DIDCreate row of
    // ValuesSentAndInLines shows.
    tagDIDCreationData noProtocol{nullptr, nullptr, nullptr};
    tagDIDCreationData creation{g_name, nullptr, nullptr};
    // The list ends properly, so the refusal can come only from the first record, which claims 4
    // bytes at a null pointer.
    tagMarker danglingMarker[] = {{1, {nullptr, 4}}, {End, {nullptr, 0}}};
    tagDIDCreationData danglingCreation{g_name, danglingMarker, nullptr};
    // DIDUpdate refuses a marker of length 0 even when its data pointer is valid and a good marker
    // stands before it. DIDCreate differs: it accepts such a marker and sends it as an empty
    // value.
    tagMarker emptyMarker[] = {{1, {g_bytes, 3}}, {2, {g_bytes, 0}}, {End, {nullptr, 0}}};
    tagMarker nullMarker[] = {{1, {nullptr, 0}}, {End, {nullptr, 0}}};
    // A list with nothing before its end is valid for DIDUpdate. The rows using it therefore fail
    // for another argument: the empty name in one, the zero-length attributes in the other.
    tagMarker endOnly[] = {{End, {nullptr, 0}}};
    // The calls are wrapped in lambdas so that each runs inside the loop, after the log and the
    // stub have been reset for its row. Each row breaks one rule and keeps the other arguments
    // acceptable, so that a refusal points at that rule. A function has several rows when several
    // arguments are checked.
    const struct {
        const char *function;
        std::function<iso24727ReturnCode()> call;
    } table[] = {
        {"DIDCreate", [&] { return api::DIDCreate<S>(1, g_empty, &creation, nullptr, nullptr); }},
        {"DIDCreate", [&] { return api::DIDCreate<S>(1, nullptr, &creation, nullptr, nullptr); }},
        {"DIDCreate", [&] { return api::DIDCreate<S>(1, g_name, nullptr, nullptr, nullptr); }},
        {"DIDCreate", [&] { return api::DIDCreate<S>(1, g_name, &noProtocol, nullptr, nullptr); }},
        {"DIDCreate", [&] { return api::DIDCreate<S>(1, g_name, &creation, nullptr, &g_zeroLength); }},
        {"DIDCreate", [&] { return api::DIDCreate<S>(1, g_name, &creation, &g_dangling, nullptr); }},
        {"DIDCreate", [&] { return api::DIDCreate<S>(1, g_name, &danglingCreation, nullptr, nullptr); }},
        {"DIDDeAuthenticate", [&] { return api::DIDDeAuthenticate<S>(1, DIDScope(0), g_empty); }},
        {"DIDDelete", [&] { return api::DIDDelete<S>(1, nullptr); }},
        {"DIDGet", [&] { return api::DIDGet<S>(1, DIDScope(0), g_empty, &found, &out); }},
        {"DIDGet", [&] { return api::DIDGet<S>(1, DIDScope(0), g_name, nullptr, &out); }},
        {"DIDGet", [&] { return api::DIDGet<S>(1, DIDScope(0), g_name, &found, nullptr); }},
        {"DIDList", [&] { return api::DIDList<S>(1, g_name, nullptr); }},
        {"DIDUpdate", [&] { return api::DIDUpdate<S>(1, g_empty, endOnly, nullptr); }},
        {"DIDUpdate", [&] { return api::DIDUpdate<S>(1, g_name, nullptr, nullptr); }},
        {"DIDUpdate", [&] { return api::DIDUpdate<S>(1, g_name, emptyMarker, nullptr); }},
        {"DIDUpdate", [&] { return api::DIDUpdate<S>(1, g_name, nullMarker, &g_three); }},
        {"DIDUpdate", [&] { return api::DIDUpdate<S>(1, g_name, endOnly, &g_zeroLength); }},
        {"DSICreate", [&] { return api::DSICreate<S>(1, g_empty, &g_three); }},
        {"DSICreate", [&] { return api::DSICreate<S>(1, g_name, &g_zeroLength); }},
        {"DSIDelete", [&] { return api::DSIDelete<S>(1, g_empty); }},
        {"DSIList", [&] { return api::DSIList<S>(1, nullptr); }},
        {"DSIRead", [&] { return api::DSIRead<S>(1, nullptr, &out); }},
        {"DSIRead", [&] { return api::DSIRead<S>(1, g_name, nullptr); }},
        {"DSIWrite", [&] { return api::DSIWrite<S>(1, g_name, nullptr); }},
        {"DSIWrite", [&] { return api::DSIWrite<S>(1, g_name, &g_dangling); }},
        {"DataSetCreate", [&] { return api::DataSetCreate<S>(1, nullptr, nullptr); }},
        {"DataSetCreate", [&] { return api::DataSetCreate<S>(1, g_name, &g_dangling); }},
        {"DataSetDelete", [&] { return api::DataSetDelete<S>(1, nullptr); }},
        {"DataSetList", [&] { return api::DataSetList<S>(1, nullptr); }},
        {"DataSetSelect", [&] { return api::DataSetSelect<S>(1, g_empty); }},
        {"Decipher", [&] { return api::Decipher<S>(1, DIDScope(0), g_empty, &g_three, &out); }},
        {"Decipher", [&] { return api::Decipher<S>(1, DIDScope(0), g_name, &g_zeroLength, &out); }},
        {"Decipher", [&] { return api::Decipher<S>(1, DIDScope(0), g_name, &g_three, nullptr); }},
        {"DeleteApplet", [&] { return api::DeleteApplet<S>(1, &g_zeroLength, nullptr, nullptr); }},
        {"Encipher", [&] { return api::Encipher<S>(1, DIDScope(0), nullptr, &g_three, &out); }},
        {"Encipher", [&] { return api::Encipher<S>(1, DIDScope(0), g_name, nullptr, &out); }},
        {"Encipher", [&] { return api::Encipher<S>(1, DIDScope(0), g_name, &g_three, nullptr); }},
        {"ExecuteAction", [&] { return api::ExecuteAction<S>(1, Connection, g_empty, &g_three, &out); }},
        {"ExecuteAction", [&] { return api::ExecuteAction<S>(1, Connection, g_name, &g_dangling, &out); }},
        {"ExecuteAction", [&] { return api::ExecuteAction<S>(1, Connection, g_name, &g_three, nullptr); }},
        {"GetRandom", [&] { return api::GetRandom<S>(1, 8, nullptr); }},
        {"Hash", [&] { return api::Hash<S>(1, DIDScope(0), nullptr, &g_three, &out); }},
        {"Hash", [&] { return api::Hash<S>(1, DIDScope(0), g_name, &g_zeroLength, &out); }},
        {"Hash", [&] { return api::Hash<S>(1, DIDScope(0), g_name, &g_three, nullptr); }},
        {"LoadApplet", [&] { return api::LoadApplet<S>(1, nullptr, g_name, g_name, g_name, nullptr); }},
        {"PathObjectCapabilities", [&] { return api::PathObjectCapabilities<S>(nullptr, &record); }},
        {"PathObjectCapabilities", [&] { return api::PathObjectCapabilities<S>(g_name, nullptr); }},
        {"Sign", [&] { return api::Sign<S>(1, DIDScope(0), g_empty, nullptr, &g_three, &out); }},
        {"Sign", [&] { return api::Sign<S>(1, DIDScope(0), g_name, nullptr, &g_zeroLength, &out); }},
        {"Sign", [&] { return api::Sign<S>(1, DIDScope(0), g_name, nullptr, &g_three, nullptr); }},
        {"VerifyCertificate", [&] { return api::VerifyCertificate<S>(1, DIDScope(0), nullptr, 0, &g_three); }},
        {"VerifyCertificate", [&] { return api::VerifyCertificate<S>(1, DIDScope(0), g_name, 0, &g_dangling); }},
        {"VerifySignature",
         [&] { return api::VerifySignature<S>(1, DIDScope(0), g_empty, nullptr, &g_three, &g_three); }},
        {"VerifySignature",
         [&] { return api::VerifySignature<S>(1, DIDScope(0), g_name, nullptr, nullptr, &g_three); }},
        {"VerifySignature",
         [&] { return api::VerifySignature<S>(1, DIDScope(0), g_name, nullptr, &g_three, &g_zeroLength); }},
    };
    for (const auto &row : table) {
        qvtest::Environment::clearLog();
        FakeStub::reset();
        EXPECT_EQ(row.call(), API_INCORRECT_PARAMETER) << row.function;
        // The count stays 0 only if the arguments are checked before the stub is fetched. An
        // export that took the stub first and then refused would fail here, even with the right
        // return code.
        EXPECT_EQ(FakeStub::taken(), 0) << row.function;
        const std::vector<TraceLine> lines = inside(row.function);
        // back() on an empty vector is undefined, so the test stops here if the function left no
        // scope in the trace. A refused call must still log its entry, its return line and its
        // exit.
        ASSERT_FALSE(lines.empty()) << row.function;
        EXPECT_EQ(lines.back(), (TraceLine{"out", "return: API_INCORRECT_PARAMETER"})) << row.function;
    }
    EXPECT_EQ(texts, reinterpret_cast<char **>(0x1));
    // One check after the loop is enough for the rows that pass these variables, since nothing
    // sets the marks again between rows and a write would still show.
    EXPECT_EQ(out.data, reinterpret_cast<unsigned char *>(0x1));
    EXPECT_EQ(out.length, 77u);
    EXPECT_EQ(found.Protocol, reinterpret_cast<char *>(0x1));
    EXPECT_EQ(record, reinterpret_cast<PathCapabilities *>(0x1));
}

// Calls that pass their checks: what reaches the stub, and the in-lines.
TEST_F(DataExportsTest, ValuesSentAndInLines)
{
    // The zero byte in the middle shows that the length decides and not a terminator: DeleteApplet
    // must send 410042 and log 41 00 42, not stop after 41.
    unsigned char zeroed[] = {'A', 0x00, 'B'};
    tagOctetString withZero{zeroed, 3};
    // Three cases in one list: a normal marker, a marker of length 0 that is still sent as <>, and
    // an end record whose two bytes must not be sent. The expected text is [0102A0,<>,]; the Type
    // values 7 and 0x12345678 do not appear in it.
    tagMarker markers[] = {{7, {g_bytes, 3}}, {0x12345678, {g_bytes, 0}}, {End, {g_two, 2}}};
    // The end record comes first, so the list counts as empty although a complete marker follows.
    // Both DIDCreate and DIDUpdate must send [] for it.
    tagMarker endFirst[] = {{End, {g_bytes, 3}}, {1, {g_bytes, 3}}};
    // Type 0 is an ordinary marker and does not end the list, so 0B0C must be sent.
    tagMarker updates[] = {{0, {g_two, 2}}, {End, {nullptr, 0}}};
    // Protocol is empty and Qualifier is null. Both reach the stub as an empty text, but the log
    // tells them apart: the first leaves nothing after its label, the second reads NULL Pointer.
    tagDIDCreationData creation{g_empty, markers, nullptr};
    tagDIDCreationData noMarkers{g_oid, nullptr, g_name};
    tagDIDCreationData endOnly{g_oid, endFirst, g_name};
    char aid1[] = "A0000001";
    // The list of applet identifiers ends at a null pointer, so no count is passed. LoadApplet
    // also accepts a null list and sends it as [].
    const char *aids[] = {aid1, nullptr};
    char cap[] = "x.cap";
    tagOctetString out{nullptr, 0};
    char **texts = nullptr;
    const struct {
        const char *function;
        std::function<iso24727ReturnCode()> call;
        // The stub records each argument as text: numbers in decimal, texts in single quotes,
        // bytes as hexadecimal digits, no bytes as <>, and lists in brackets with a comma after
        // each item.
        std::vector<std::string> sent;
        // The wording differs between functions and is part of what is checked. DIDGet logs its
        // scope as four bytes, 00 00 00 01, where Encipher logs 1 (0x1); a null text reads NULL
        // Pointer in some places and NULL_PTR in others. Making these uniform in the exports would
        // break the rows here.
        std::vector<TraceLine> lines; // the first lines, when given
    } table[] = {
        {"DIDCreate",
         [&] { return api::DIDCreate<S>(3, g_name, &creation, &g_zeroLength, nullptr); },
         {"3", "'N'", "''", "''", "[0102A0,<>,]", "<>", "<>"},
         {{"in", "ConnectionHandle:    3 (0x3)"},
          {"in", "DIDName:        N"},
          {"in", "DIDCreationData.Protocol:"},
          {"in", "DIDCreationData.Markers: " + Iso24727Log::addressForm(markers)},
          {"in", "DIDCreationData.Qualifier: NULL Pointer"},
          {"in", "AccessControlList:  datalength = 0"}}},
        {"DIDCreate",
         [&] { return api::DIDCreate<S>(3, g_name, &noMarkers, &g_three, &g_three); },
         {"3", "'N'", "'1.2'", "'N'", "[]", "0102A0", "0102A0"},
         {}},
        {"DIDCreate",
         [&] { return api::DIDCreate<S>(3, g_name, &endOnly, nullptr, nullptr); },
         {"3", "'N'", "'1.2'", "'N'", "[]", "<>", "<>"},
         {}},
        {"DIDUpdate",
         [&] { return api::DIDUpdate<S>(3, g_name, endFirst, nullptr); },
         {"3", "'N'", "[]", "<>"},
         {{"in", "ConnectionHandle:    3 (0x3)"},
          {"in", "DIDName:        N"},
          {"in", "MarkerList: (hidden)"},
          {"in", "Attributes:  = NULL_PTR"}}},
        {"DIDUpdate",
         [&] { return api::DIDUpdate<S>(3, g_name, updates, nullptr); },
         {"3", "'N'", "[0B0C,]", "<>"},
         {}},
        {"DIDUpdate",
         [&] { return api::DIDUpdate<S>(3, g_name, nullptr, &g_three); },
         {"3", "'N'", "[]", "0102A0"},
         {}},
        {"DIDDeAuthenticate",
         [&] { return api::DIDDeAuthenticate<S>(3, DIDScope(2), g_name); },
         {"3", "2", "'N'"},
         {{"in", "ConnectionHandle:    3 (0x3)"}, {"in", "DIDScope:    2 (0x2)"}, {"in", "DIDName:        N"}}},
        {"DIDDelete", [&] { return api::DIDDelete<S>(3, g_name); }, {"3", "'N'"}, {}},
        {"DIDGet",
         [&] {
             // The record has no initial values, because DIDGet does not depend on its earlier
             // contents. The stub fails in this test, so no memory is handed out that would have
             // to be freed.
             tagDIDDiscoveryData found;
             const iso24727ReturnCode code = api::DIDGet<S>(3, DIDScope(1), g_name, &found, &out);
             return code;
         },
         {"3", "1", "'N'"},
         {{"in", "ConnectionHandle:    3 (0x3)"}, {"in", "DIDScope: 00 00 00 01"}, {"in", "DIDName:        N"}}},
        {"DIDList",
         [&] { return api::DIDList<S>(3, nullptr, &texts); },
         {"3", "''"},
         {{"in", "ConnectionHandle:    3 (0x3)"}, {"in", "DIDQualifier: NULL Pointer"}}},
        {"DSICreate",
         [&] { return api::DSICreate<S>(3, g_name, &g_three); },
         {"3", "'N'", "0102A0"},
         {{"in", "ConnectionHandle:    3 (0x3)"}, {"in", "DSIName:        N"}, {"in", "DSIContent: (hidden)"}}},
        {"DSIWrite", [&] { return api::DSIWrite<S>(3, g_name, &g_three); }, {"3", "'N'", "0102A0"}, {}},
        {"DSIDelete", [&] { return api::DSIDelete<S>(3, g_name); }, {"3", "'N'"}, {}},
        {"DSIList", [&] { return api::DSIList<S>(3, &texts); }, {"3"}, {}},
        {"DSIRead", [&] { return api::DSIRead<S>(3, g_name, &out); }, {"3", "'N'"}, {}},
        {"DataSetCreate",
         [&] { return api::DataSetCreate<S>(3, g_empty, nullptr); },
         {"3", "''", "<>"},
         {{"in", "ConnectionHandle:    3 (0x3)"},
          {"in", "DataSetName:"},
          {"in", "AccessControlList:  = NULL_PTR"}}},
        {"DataSetDelete", [&] { return api::DataSetDelete<S>(3, g_empty); }, {"3", "''"}, {}},
        {"DataSetList", [&] { return api::DataSetList<S>(3, &texts); }, {"3"}, {}},
        {"DataSetSelect", [&] { return api::DataSetSelect<S>(3, g_name); }, {"3", "'N'"}, {}},
        {"Decipher",
         [&] { return api::Decipher<S>(5, DIDScope(1), g_name, &g_three, &out); },
         {"5", "1", "'N'", "0102A0"},
         {{"in", "ConnectionHandle: 00 00 00 05"},
          {"in", "DIDScope: 00 00 00 01"},
          {"in", "DIDName:        N"},
          {"in", "CipherText: (hidden)"}}},
        {"Encipher",
         [&] { return api::Encipher<S>(5, DIDScope(1), g_name, &g_three, &out); },
         {"5", "1", "'N'", "0102A0"},
         {{"in", "ConnectionHandle:    5 (0x5)"},
          {"in", "DIDScope:    1 (0x1)"},
          {"in", "DIDName:        N"},
          {"in", "PlainText: (hidden)"}}},
        {"DeleteApplet",
         [&] { return api::DeleteApplet<S>(3, &withZero, nullptr, "P1"); },
         {"3", "410042", "''", "'P1'"},
         {{"in", "connectionHandle:    3 (0x3)"},
          {"in", "cardApplicationName: logged datalength is 3"},
          {"in", "cardApplicationName: 41 00 42"},
          {"in", "keyFileName: NULL_PTR"},
          {"in", "packageAid: P1"}}},
        {"DeleteMF",
         [&] { return api::DeleteMF<S>(3); },
         {"3"},
         {{"in", "connectionHandle:    3 (0x3)"}, {"out", "return: API_NOT_IMPLEMENTED"}}},
        {"ExecuteAction",
         [&] { return api::ExecuteAction<S>(3, NamedData, g_name, &g_three, &out); },
         {"3", "3", "'N'", "0102A0"},
         {{"in", "ConnectionHandle:    3 (0x3)"},
          {"in", "CardApplicationServiceName: NamedData"},
          {"in", "ActionName:        N"},
          {"in", "ExecuteActionRequest: logged datalength is 3"}}},
        {"GetRandom",
         [&] { return api::GetRandom<S>(3, 0, &out); },
         {"3", "0"},
         {{"in", "ConnectionHandle:    3 (0x3)"}, {"in", "Length:    0 (0x0)"}}},
        {"Hash",
         [&] { return api::Hash<S>(3, DIDScope(0), g_empty, &g_three, &out); },
         {"3", "0", "''", "0102A0"},
         {{"in", "ConnectionHandle:    3 (0x3)"},
          {"in", "DIDScope:    0 (0x0)"},
          {"in", "DIDName:"},
          {"in", "Message: (hidden)"}}},
        {"LoadApplet",
         [&] { return api::LoadApplet<S>(3, g_empty, nullptr, nullptr, nullptr, nullptr); },
         {"3", "''", "''", "''", "''", "[]"},
         {{"in", "connectionHandle:    3 (0x3)"},
          {"in", "capFileName:"},
          {"in", "keyFileName: NULL_PTR"},
          {"in", "securityDomainAid: NULL_PTR"},
          {"in", "classAid: NULL_PTR"},
          {"in", "aidList: NULL Pointer"}}},
        {"LoadApplet",
         [&] { return api::LoadApplet<S>(3, cap, "k", "sd", "c", aids); },
         {"3", "'x.cap'", "'k'", "'sd'", "'c'", "['A0000001',]"},
         {{"in", "connectionHandle:    3 (0x3)"},
          {"in", "capFileName: x.cap"},
          {"in", "keyFileName: k"},
          {"in", "securityDomainAid: sd"},
          {"in", "classAid: c"},
          {"in", "aidList[]: A0000001"}}},
        {"Sign",
         [&] { return api::Sign<S>(3, DIDScope(0), g_name, nullptr, &g_three, &out); },
         {"3", "0", "'N'", "''", "0102A0"},
         {{"in", "ConnectionHandle:    3 (0x3)"},
          {"in", "DIDScope:    0 (0x0)"},
          {"in", "DIDName:        N"},
          {"in", "ObjectIdentifier: NULL Pointer"},
          {"in", "Message: (hidden)"}}},
        {"VerifyCertificate",
         [&] { return api::VerifyCertificate<S>(3, DIDScope(0), g_empty, -2, &g_three); },
         {"3", "0", "''", "-2", "0102A0"},
         {{"in", "ConnectionHandle:    3 (0x3)"},
          {"in", "DIDScope:    0 (0x0)"},
          {"in", "RootCert:"},
          {"in", "CertificateType:   -2 (0xfffffffe)"},
          {"in", "Certificate: logged datalength is 3"}}},
        {"VerifySignature",
         [&] { return api::VerifySignature<S>(3, DIDScope(0), g_name, g_oid, &g_three, &g_three); },
         {"3", "0", "'N'", "'1.2'", "0102A0", "0102A0"},
         {{"in", "ConnectionHandle:    3 (0x3)"},
          {"in", "DIDScope:    0 (0x0)"},
          {"in", "DIDName:        N"},
          {"in", "ObjectIdentifier:      1.2"},
          {"in", "Signature: (hidden)"},
          {"in", "MessageDigest: (hidden)"}}},
    };
    for (const auto &row : table) {
        qvtest::Environment::clearLog();
        FakeStub::reset();
        // The failure code is set after the reset, which would otherwise undo it. The arguments
        // are still sent, but no call hands out a result, so the rows need not free anything.
        stub().code = API_NOT_IMPLEMENTED;
        EXPECT_EQ(row.call(), API_NOT_IMPLEMENTED) << row.function;
        EXPECT_EQ(stub().method, row.function);
        EXPECT_EQ(stub().sent, row.sent) << row.function;
        const std::vector<TraceLine> lines = inside(row.function);
        // The next line takes an iterator row.lines.size() steps in, which is valid only if the
        // scope holds at least that many lines.
        ASSERT_GE(lines.size(), row.lines.size()) << row.function;
        // Only the beginning of the scope is compared, so out-lines that follow do not matter
        // unless a row lists them, as DeleteMF does with its return line. A row with no lines
        // compares two empty vectors and checks just the values sent.
        EXPECT_EQ(std::vector<TraceLine>(lines.begin(), lines.begin() + row.lines.size()), row.lines) << row.function;
    }
    // The list calls above were given this pointer and failed, so it must still hold its first
    // value.
    EXPECT_EQ(texts, nullptr);
}

// A result of two markers of 3 and 2 bytes is one block: three records,
// then the five value bytes; every pointer lies inside the block.
TEST_F(DataExportsTest, DIDGetHandsOutOneMarkerBlockAndItsTexts)
{
    stub().text = "proto";
    stub().text2 = "qual";
    // The lengths 3 and 2 differ and the first is odd, so padding between the values or a wrong
    // offset for the second one would show.
    stub().markers = {qv::Buffer(g_bytes, 3), qv::Buffer(g_two, 2)};
    stub().bytes = qv::Buffer(g_two, 2);
    tagDIDDiscoveryData found{};
    tagOctetString attributes{};
    ASSERT_EQ(api::DIDGet<S>(1, DIDScope(0), g_name, &found, &attributes), API_OK);
    ASSERT_NE(found.Markers, nullptr);
    const auto *block = reinterpret_cast<const unsigned char *>(found.Markers);
    // Two markers need three records, because the end record is stored too. The value bytes begin
    // directly after it.
    const unsigned char *values = block + 3 * sizeof(tagMarker);
    // The stub's markers are plain buffers without a type, so both records are expected to carry
    // Type 0.
    EXPECT_EQ(found.Markers[0].Type, 0u);
    EXPECT_EQ(found.Markers[0].Value.data, values);
    EXPECT_EQ(found.Markers[0].Value.length, 3u);
    EXPECT_EQ(found.Markers[1].Type, 0u);
    // The second value follows the first without a gap: the first takes bytes 0 to 2, so the
    // second starts at 3.
    EXPECT_EQ(found.Markers[1].Value.data, values + 3);
    EXPECT_EQ(found.Markers[1].Value.length, 2u);
    EXPECT_EQ(found.Markers[2].Type, End);
    EXPECT_EQ(found.Markers[2].Value.data, nullptr);
    EXPECT_EQ(found.Markers[2].Value.length, 0u);
    // Comparing five bytes in one go also proves that the two values lie next to each other, in
    // the order of the markers.
    EXPECT_EQ(std::memcmp(values, "\x01\x02\xA0\x0B\x0C", 5), 0);
    EXPECT_STREQ(found.Protocol, "proto");
    EXPECT_STREQ(found.Qualifier, "qual");
    ASSERT_EQ(attributes.length, 2u);
    EXPECT_EQ(std::memcmp(attributes.data, g_two, 2), 0);
    const std::vector<TraceLine> lines = inside("DIDGet");
    // The lines are indexed from the end below, and with fewer than three the unsigned subtraction
    // would wrap around.
    ASSERT_GE(lines.size(), 3u);
    // The last three lines of the scope are the discovery record, the attributes and the return
    // code. The two records are logged by address, not by content.
    EXPECT_EQ(lines[lines.size() - 3], (TraceLine{"out", "DIDDiscoveryData: " + Iso24727Log::addressForm(&found)}));
    EXPECT_EQ(lines[lines.size() - 2], (TraceLine{"out", "Attributes: " + Iso24727Log::addressForm(&attributes)}));
    // Four separate blocks go back to free: the markers with their values, the two texts and the
    // attribute bytes. Freeing a marker's Value.data as well would be an error, since it points
    // into the first block.
    std::free(found.Markers);
    std::free(found.Protocol);
    std::free(found.Qualifier);
    std::free(attributes.data);
}

// No markers, empty texts and empty attributes leave nulls; a failure leaves
// both records cleared.
TEST_F(DataExportsTest, DIDGetEmptyResultsAndFailures)
{
    const int codes[] = {API_OK, API_NAMED_ENTITY_NOT_FOUND, API_COMMUNICATION_FAILURE};
    for (int code : codes) {
        FakeStub::reset();
        stub().code = code;
        // On a failure the stub holds results all the same, so the nulls below show that they are
        // dropped. With API_OK it is left as reset, which gives the empty result.
        if (code != API_OK) {
            stub().text = "p";
            stub().markers = {qv::Buffer(g_two, 2)};
            stub().bytes = qv::Buffer(g_two, 2);
        }
        // The fields start out filled, so finding null later proves that the export wrote them.
        // None of these pointers came from malloc, so the export may overwrite the old values but
        // must not free them.
        tagDIDDiscoveryData found{g_name, reinterpret_cast<tagMarker *>(0x1), g_name};
        tagOctetString attributes{g_bytes, 3};
        EXPECT_EQ(api::DIDGet<S>(1, DIDScope(0), g_name, &found, &attributes), code);
        EXPECT_EQ(found.Protocol, nullptr) << code;
        EXPECT_EQ(found.Markers, nullptr) << code;
        EXPECT_EQ(found.Qualifier, nullptr) << code;
        EXPECT_EQ(attributes.data, nullptr) << code;
        EXPECT_EQ(attributes.length, 0u) << code;
    }
}

// After a failure: some records stay as the caller set them, some are
// cleared, lists and the capability record are not written.
TEST_F(DataExportsTest, OutRecordsAfterAFailure)
{
    const unsigned char callerByte = 0;
    // The address only serves to recognise the caller's own pointer afterwards. The byte is const,
    // so writing through mark would be undefined behaviour.
    auto *mark = const_cast<unsigned char *>(&callerByte);
    const struct {
        const char *function;
        std::function<iso24727ReturnCode(tagOctetString *)> call;
        // True when the function sets the record to null and 0 on a failure, false when it leaves
        // the caller's values alone. The two groups behave differently on purpose of this table,
        // so moving a function from one to the other changes what its callers see.
        bool cleared;
    } table[] = {
        {"Decipher", [](tagOctetString *o) { return api::Decipher<S>(1, DIDScope(0), g_name, &g_three, o); }, false},
        {"ExecuteAction", [](tagOctetString *o) { return api::ExecuteAction<S>(1, Connection, g_name, &g_three, o); },
         false},
        {"GetRandom", [](tagOctetString *o) { return api::GetRandom<S>(1, 4, o); }, false},
        {"Hash", [](tagOctetString *o) { return api::Hash<S>(1, DIDScope(0), g_name, &g_three, o); }, false},
        {"DSIRead", [](tagOctetString *o) { return api::DSIRead<S>(1, g_name, o); }, true},
        {"Encipher", [](tagOctetString *o) { return api::Encipher<S>(1, DIDScope(0), g_name, &g_three, o); }, true},
        {"Sign", [](tagOctetString *o) { return api::Sign<S>(1, DIDScope(0), g_name, g_oid, &g_three, o); }, true},
    };
    for (const auto &row : table) {
        FakeStub::reset();
        stub().code = API_SECURITY_CONDITION_NOT_SATISFIED;
        // The failing stub has two bytes ready. Neither group may pass them on, so out must end up
        // as mark and 9, or as null and 0.
        stub().bytes = qv::Buffer(g_two, 2);
        tagOctetString out{mark, 9};
        EXPECT_EQ(row.call(&out), API_SECURITY_CONDITION_NOT_SATISFIED) << row.function;
        EXPECT_EQ(out.data, row.cleared ? nullptr : mark) << row.function;
        EXPECT_EQ(out.length, row.cleared ? 0u : 9u) << row.function;

        // Code 0 hands the result out in a block of its own.
        FakeStub::reset();
        // The same out is used again and still holds either mark or null. On success it must be
        // replaced in both cases, and only this new block is freed.
        stub().bytes = qv::Buffer(g_two, 2);
        EXPECT_EQ(row.call(&out), API_OK) << row.function;
        ASSERT_EQ(out.length, 2u) << row.function;
        EXPECT_EQ(std::memcmp(out.data, g_two, 2), 0) << row.function;
        // One zero byte follows the result and is not counted in the length: 2 bytes are reported,
        // and index 2 can still be read.
        EXPECT_EQ(out.data[2], 0) << row.function;
        std::free(out.data);
    }
    char **texts = reinterpret_cast<char **>(0x1);
    PathCapabilities *record = reinterpret_cast<PathCapabilities *>(0x1);
    FakeStub::reset();
    stub().code = API_INVALID_HANDLE;
    // A name is waiting in the stub, so a list function that built its block before looking at the
    // code would be noticed. The four calls below share this one setup.
    stub().strings = {"x"};
    EXPECT_EQ(api::DIDList<S>(1, nullptr, &texts), API_INVALID_HANDLE);
    EXPECT_EQ(api::DSIList<S>(1, &texts), API_INVALID_HANDLE);
    EXPECT_EQ(api::DataSetList<S>(1, &texts), API_INVALID_HANDLE);
    EXPECT_EQ(api::PathObjectCapabilities<S>(g_name, &record), API_INVALID_HANDLE);
    EXPECT_EQ(texts, reinterpret_cast<char **>(0x1));
    EXPECT_EQ(record, reinterpret_cast<PathCapabilities *>(0x1));
}

// Lists without names are a block holding one null pointer; names are
// logged one per line.
TEST_F(DataExportsTest, ListsAndTheCapabilityRecord)
{
    using Lister = std::function<iso24727ReturnCode(char ***)>;
    // The lambdas bring the three list functions to one signature. The text beside each is the
    // label under which the function logs a name, which differs although the block has the same
    // form.
    const std::pair<const char *, Lister> listers[] = {
        {"DIDName", [](char ***o) { return api::DIDList<S>(1, g_name, o); }},
        {"DSIName", [](char ***o) { return api::DSIList<S>(1, o); }},
        {"DataSetName", [](char ***o) { return api::DataSetList<S>(1, o); }},
    };
    for (const auto &lister : listers) {
        FakeStub::reset();
        char **texts = nullptr;
        ASSERT_EQ(lister.second(&texts), API_OK);
        // A caller can walk the block until it meets a null pointer, without a special case for an
        // empty list.
        ASSERT_NE(texts, nullptr);
        EXPECT_EQ(texts[0], nullptr);
        std::free(texts);
        stub().strings = {"a", "bc"};
        // The first call has logged lines as well. Without clearing them the count of three below
        // would be wrong.
        qvtest::Environment::clearLog();
        ASSERT_EQ(lister.second(&texts), API_OK);
        EXPECT_STREQ(texts[1], "bc");
        EXPECT_EQ(texts[2], nullptr);
        const std::vector<TraceLine> out = outLines();
        // Two names give two lines, and the return line is the third.
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[0], (TraceLine{"out", std::string(lister.first) + ":        a"}));
        // A single free releases the list; the names are not freed one by one.
        std::free(texts);
    }
    FakeStub::reset();
    // On a little-endian machine the first four bytes read as type 2 and the next four as size 12.
    // The size covers the whole record: 8 bytes for the two numbers and 4 for what follows them.
    const unsigned char bytes[12] = {2, 0, 0, 0, 12, 0, 0, 0, 'x', 'y', 0, 0};
    stub().bytes = qv::Buffer(bytes, sizeof bytes);
    PathCapabilities *record = nullptr;
    qvtest::Environment::clearLog();
    // An empty path is accepted and sent as an empty text, whereas a null path is refused in the
    // first test.
    ASSERT_EQ(api::PathObjectCapabilities<S>(g_empty, &record), API_OK);
    EXPECT_EQ(stub().sent, (std::vector<std::string>{"''"}));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->type, 2);
    EXPECT_EQ(record->size, 12);
    EXPECT_EQ(std::memcmp(record, bytes, sizeof bytes), 0);
    EXPECT_EQ(outLines()[0], (TraceLine{"out", "PathCapabilities: " + Iso24727Log::addressForm(record)}));
    std::free(record);
}

// Secrets and marker values never reach the log.
TEST_F(DataExportsTest, SecretsNeverReachTheLog)
{
    unsigned char secret[] = {0x5E, 0xC2, 0xE7, 0x31, 0x9A, 0x44};
    tagOctetString data{secret, sizeof secret};
    tagOctetString out{nullptr, 0};
    // The same bytes are used as the input of the calls and as the stub's result, so a leak in
    // either direction would put the same pattern into the log.
    stub().bytes = qv::Buffer(secret, sizeof secret);
    tagMarker markers[] = {{1, {secret, sizeof secret}}, {End, {nullptr, 0}}};
    tagDIDCreationData creation{g_oid, markers, nullptr};
    const std::function<iso24727ReturnCode()> calls[] = {
        [&] { return api::DSIWrite<S>(1, g_name, &data); },
        [&] { return api::DSICreate<S>(1, g_name, &data); },
        [&] { return api::DSIRead<S>(1, g_name, &out); },
        [&] { return api::Decipher<S>(1, DIDScope(0), g_name, &data, &out); },
        [&] { return api::Encipher<S>(1, DIDScope(0), g_name, &data, &out); },
        [&] { return api::Sign<S>(1, DIDScope(0), g_name, g_oid, &data, &out); },
        [&] { return api::Hash<S>(1, DIDScope(0), g_name, &data, &out); },
        [&] { return api::GetRandom<S>(1, 6, &out); },
        [&] { return api::VerifySignature<S>(1, DIDScope(0), g_name, g_oid, &data, &data); },
        [&] { return api::DIDCreate<S>(1, g_name, &creation, nullptr, nullptr); },
        [&] { return api::DIDUpdate<S>(1, g_name, markers, nullptr); },
    };
    for (const auto &call : calls) {
        EXPECT_EQ(call(), API_OK);
        // Some of the calls do not touch out, and free accepts a null pointer. Setting the record
        // back to null afterwards keeps the next round from freeing the same block twice.
        std::free(out.data);
        out = tagOctetString{nullptr, 0};
    }
    // The log is not cleared inside the loop, so this one text covers the whole series of calls.
    const std::string log = qvtest::Environment::log();
    // The searches that follow would also succeed on an empty log. This line makes sure that
    // something was logged.
    EXPECT_NE(log.find("(hidden)"), std::string::npos);
    // The bytes are searched for with spaces, without spaces and in lower case. The shorter pieces
    // from the start and the end also catch a dump that is cut off or broken over two lines.
    for (const char *form : {"5E C2 E7", "5EC2E7", "5ec2e7", "5E C2", "31 9A 44"})
        EXPECT_EQ(log.find(form), std::string::npos) << form << "\n" << log;
    // Hiding a value must not remove its line: the label has to stay with (hidden) behind it, for
    // inputs such as PlainText and for results such as Random.
    for (const char *line : {"DSIContent: (hidden)", "PlainText: (hidden)", "CipherText: (hidden)",
                             "Signature: (hidden)", "Random: (hidden)", "Hash: (hidden)"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

// Hostile marker lists: every Type value but the end is a marker, huge
// lengths without bytes are refused, nothing is read beyond the records.
TEST_F(DataExportsTest, HostileMarkerLists)
{
    // The values sit at the edges of the signed and unsigned ranges, and 0xFFFFFFFE is one below
    // the end mark. A test for "negative" or "large" instead of equality with the end mark would
    // cut some of these lists short.
    const std::uint32_t types[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE};
    for (std::uint32_t type : types) {
        FakeStub::reset();
        // The end record has a null pointer and the largest length. In an ordinary marker that
        // would be refused; here it must be ignored.
        tagMarker list[] = {{type, {g_bytes, 3}}, {type, {g_two, 2}}, {End, {nullptr, 0xFFFFFFFF}}};
        EXPECT_EQ(api::DIDUpdate<S>(1, g_name, list, nullptr), API_OK) << type;
        // For DIDUpdate the markers are the third value sent, after handle and name.
        EXPECT_EQ(stub().sent[2], "[0102A0,0B0C,]") << type;
        tagDIDCreationData creation{g_oid, list, nullptr};
        EXPECT_EQ(api::DIDCreate<S>(1, g_name, &creation, nullptr, nullptr), API_OK) << type;
        // For DIDCreate they are the fifth, because protocol and qualifier come before them. There
        // is no reset between the two calls, so this index also relies on sent holding just the
        // values of the latest call.
        EXPECT_EQ(stub().sent[4], "[0102A0,0B0C,]") << type;
    }
    const std::uint32_t lengths[] = {1, 0x10000000, 0x80000000, 0xFFFFFFFF};
    for (std::uint32_t length : lengths) {
        FakeStub::reset();
        // The first marker is valid and the second is not, so the list must be checked to its end
        // before anything is used. Even a length of 1 without bytes is enough for a refusal.
        tagMarker list[] = {{0, {g_bytes, 3}}, {0, {nullptr, length}}, {End, {nullptr, 0}}};
        EXPECT_EQ(api::DIDUpdate<S>(1, g_name, list, nullptr), API_INCORRECT_PARAMETER) << length;
        tagDIDCreationData creation{g_oid, list, nullptr};
        EXPECT_EQ(api::DIDCreate<S>(1, g_name, &creation, nullptr, nullptr), API_INCORRECT_PARAMETER) << length;
        // Counts for both calls above, since the stub was last reset at the start of the round.
        EXPECT_EQ(FakeStub::taken(), 0) << length;
    }
}

TEST(NameCoding, EncodesAndDecodes)
{
    // The length is given because the name begins with a zero byte; built from the literal alone,
    // the string would be empty.
    EXPECT_EQ(hubclient::hexEncodeName(std::string("\x00\x1F\xAB", 3)), "001FAB");
    EXPECT_EQ(hubclient::hexEncodeName(""), "");
    // Digits are taken in pairs and a last single digit is dropped, so ABC gives one byte and A
    // gives none. Lower case works through the mask: 0x61 - 0x37 = 0x2A, shifted to 0x2A0,
    // combined with 0x62 - 0x37 = 0x2B gives 0x2AB, and the low byte is 0xAB, the same as for
    // upper case.
    const std::pair<const char *, std::string> decoded[] = {
        {"001FAB", std::string("\x00\x1F\xAB", 3)},
        {"ABC", "\xAB"},
        {"", ""},
        {"A", ""},
        {"ab", std::string(1, static_cast<char>(((0x61 - 0x37) << 4 | (0x62 - 0x37)) & 0xFF))},
    };
    for (const auto &row : decoded)
        EXPECT_EQ(hubclient::hexDecodeName(row.first), row.second) << row.first;
    // Each byte value occurs once, so the round trip covers bytes that are zero or above 0x7F too.
    // 256 bytes must give 512 digits, upper case only.
    std::string all;
    for (int byte = 0; byte < 256; ++byte)
        all.push_back(static_cast<char>(byte));
    const std::string text = hubclient::hexEncodeName(all);
    EXPECT_EQ(text.size(), 512u);
    EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(hubclient::hexDecodeName(text.c_str()), all);
}

// The variants hand the name on as hexadecimal text; the list variants
// decode and append, and leave the list alone on failure.
TEST_F(DataExportsTest, NameVariants)
{
    // The leading zero byte would end a C string at once. It shows why the variants pass the name
    // on as text: 001FAB survives where the raw bytes would arrive empty.
    const std::string name("\x00\x1F\xAB", 3);
    tagOctetString out{nullptr, 0};
    tagDIDDiscoveryData found{};
    tagMarker markers[] = {{0, {g_two, 2}}, {End, {nullptr, 0}}};
    tagDIDCreationData creation{g_oid, nullptr, nullptr};
    const struct {
        const char *function;
        std::function<iso24727ReturnCode()> call;
        // It is 1 when the name comes straight after the handle, and 2 when a scope or a target
        // type stands between them.
        std::size_t at; // where the name is among the values sent
    } table[] = {
        {"CardApplicationStartSession",
         [&] { return dnt::CardApplicationStartSession<S>(1, DIDScope(0), name, &g_three, 0); }, 2},
        {"DIDAuthenticate", [&] { return dnt::DIDAuthenticate<S>(1, DIDScope(0), name, &g_three, &out); }, 2},
        {"DIDDeAuthenticate", [&] { return dnt::DIDDeAuthenticate<S>(1, DIDScope(0), name); }, 2},
        {"Encipher", [&] { return dnt::Encipher<S>(1, DIDScope(0), name, &g_three, &out); }, 2},
        {"Decipher", [&] { return dnt::Decipher<S>(1, DIDScope(0), name, &g_three, &out); }, 2},
        {"Hash", [&] { return dnt::Hash<S>(1, DIDScope(0), name, &g_three, &out); }, 2},
        {"Sign", [&] { return dnt::Sign<S>(1, DIDScope(0), name, g_oid, &g_three, &out); }, 2},
        {"VerifySignature", [&] { return dnt::VerifySignature<S>(1, DIDScope(0), name, g_oid, &g_three, &g_three); },
         2},
        {"VerifyCertificate", [&] { return dnt::VerifyCertificate<S>(1, DIDScope(0), name, 1, &g_three); }, 2},
        {"DIDCreate", [&] { return dnt::DIDCreate<S>(1, name, &creation, nullptr, nullptr); }, 1},
        {"DIDGet", [&] { return dnt::DIDGet<S>(1, DIDScope(0), name, &found, &out); }, 2},
        {"DIDUpdate", [&] { return dnt::DIDUpdate<S>(1, name, markers, nullptr); }, 1},
        {"DIDDelete", [&] { return dnt::DIDDelete<S>(1, name); }, 1},
        {"ACLList", [&] { return dnt::ACLList<S>(1, TargetType(0), name, &out); }, 2},
        {"DSICreate", [&] { return dnt::DSICreate<S>(1, name, &g_three); }, 1},
        {"DSIDelete", [&] { return dnt::DSIDelete<S>(1, name); }, 1},
        {"DSIWrite", [&] { return dnt::DSIWrite<S>(1, name, &g_three); }, 1},
        {"DSIRead", [&] { return dnt::DSIRead<S>(1, name, &out); }, 1},
    };
    for (const auto &row : table) {
        FakeStub::reset();
        // A failing stub still records what it was sent, and no result has to be freed after a
        // row.
        stub().code = API_NAMED_ENTITY_NOT_FOUND;
        EXPECT_EQ(row.call(), API_NAMED_ENTITY_NOT_FOUND) << row.function;
        EXPECT_EQ(stub().method, row.function);
        // Guards the index in the next check. A call refused before it reached the stub would
        // leave too few values.
        ASSERT_GT(stub().sent.size(), row.at) << row.function;
        EXPECT_EQ(stub().sent[row.at], "'001FAB'") << row.function;
    }
    // An empty name becomes an empty text, which the plain function refuses.
    FakeStub::reset();
    EXPECT_EQ(dnt::DIDDelete<S>(1, std::string()), API_INCORRECT_PARAMETER);

    // The entry that is already there shows that the list functions append to the caller's vector
    // and do not replace it.
    std::vector<std::string> names = {"kept"};
    FakeStub::reset();
    stub().strings = {"001FAB", "41"};
    EXPECT_EQ(dnt::DSIList<S>(1, &names), API_OK);
    // 001FAB decodes to the three bytes of name and 41 to the letter A, both placed behind the old
    // entry in the order of the stub.
    EXPECT_EQ(names, (std::vector<std::string>{"kept", name, "A"}));
    stub().strings = {"42"};
    EXPECT_EQ(dnt::DIDList<S>(1, g_name, &names), API_OK);
    // The qualifier is handed on as it is. Only the names that come back are treated as
    // hexadecimal text, so N is not turned into 4E.
    EXPECT_EQ(stub().sent, (std::vector<std::string>{"1", "'N'"}));
    EXPECT_EQ(names.back(), "B");
    // The stub still holds 42 when it starts to fail, so an append made before looking at the code
    // would show as a difference from this copy.
    const std::vector<std::string> before = names;
    stub().code = API_COMMUNICATION_FAILURE;
    EXPECT_EQ(dnt::DSIList<S>(1, &names), API_COMMUNICATION_FAILURE);
    EXPECT_EQ(dnt::DIDList<S>(1, nullptr, &names), API_COMMUNICATION_FAILURE);
    EXPECT_EQ(names, before);
    // The stub is still set to API_COMMUNICATION_FAILURE, so getting the other code shows that the
    // null list is refused on its own account.
    EXPECT_EQ(dnt::DSIList<S>(1, nullptr), API_INCORRECT_PARAMETER);
}

// The marker block on its own: no values give null; an empty value has no
// bytes but keeps its record.
TEST(MarkerBlock, Layout)
{
    // No values give null rather than a block with just an end record, so a reader of
    // found.Markers has to test for null before looking at the first Type.
    EXPECT_EQ(hubclient::toMarkerBlock({}), nullptr);
    tagMarker *list = hubclient::toMarkerBlock({qv::Buffer(), qv::Buffer(g_two, 2)});
    ASSERT_NE(list, nullptr);
    // The pointer of an empty value is null, not an address inside the block. The record itself
    // stays, so the positions of the markers are kept.
    EXPECT_EQ(list[0].Value.data, nullptr);
    EXPECT_EQ(list[0].Value.length, 0u);
    // Three records come first: two markers and the end. The empty value takes no space, so the
    // second marker's bytes start right behind the records.
    EXPECT_EQ(list[1].Value.data, reinterpret_cast<unsigned char *>(list + 3));
    EXPECT_EQ(list[2].Type, End);
    std::free(list);
}

} // namespace
