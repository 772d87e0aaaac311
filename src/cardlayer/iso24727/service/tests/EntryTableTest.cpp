// The 24 entry points on a card-application connection against a
// GoogleMock connection: each failure of the look-up or of the one
// operation, the answers, the resets and fills, and what reaches the trace.
#include <climits>
#include <map>
#include <new>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "EntryCalls.h"
#include "FakeFramework.h"
#include "qv/Allocator.h"
#include "qvtest/TestEnvironment.h"

using namespace entrytest;
using qv::marshal::BufferList;
using qv::marshal::StringList;
using ::testing::_;
using ::testing::DoAll;
using ::testing::ElementsAre;
using ::testing::Invoke;
using ::testing::InvokeWithoutArgs;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::SetArgReferee;
using ::testing::StrictMock;

namespace
{

const qvtest::Environment &g_environment = qvtest::environment();

// The 4242 is the first argument that the look-up expectations below require; the 77 is not
// matched by any of them.
const ClientData kClient{4242, 77};

using Raise = std::function<void()>;
using Mock = StrictMock<MockApplicationConnection>;

// Arms the one operation of an entry point to run `raise` (any arguments).
#define QV_FAIL_ARM(op, R, ...)                                                                                        \
    [](Mock &c, const Raise &raise) {                                                                                  \
        EXPECT_CALL(c, op(__VA_ARGS__)).WillOnce(InvokeWithoutArgs([raise]() -> R {                                    \
            raise();                                                                                                   \
            return R();                                                                                                \
        }));                                                                                                           \
    }

// Maps an entry point's name to a function that expects one call of the matching connection method
// and runs raise inside it. The mock is strict, so a call to any other method fails the test. R
// gives the action its return type; R() is valid for void as well, and is reached only if raise
// returns normally.
const std::map<std::string, std::function<void(Mock &, const Raise &)>> &failArms()
{
    // The placeholders after R must match the method's parameters in number. Methods without
    // parameters leave the argument empty, which is why a few rows end in a comma.
    static const std::map<std::string, std::function<void(Mock &, const Raise &)>> arms = {
        {"P_LoadApplet", QV_FAIL_ARM(loadApplet, void, _, _, _, _, _)},
        {"P_DeleteApplet", QV_FAIL_ARM(deleteApplet, void, _, _, _)},
        {"P_DeleteMF", QV_FAIL_ARM(deleteMF, void, )},
        {"P_ExecuteAction", QV_FAIL_ARM(executeAction, qv::Buffer, _, _, _)},
        {"P_DataSetList", QV_FAIL_ARM(getDataSetList, std::vector<std::string>, )},
        {"P_DataSetSelect", QV_FAIL_ARM(selectDataSet, void, _)},
        {"P_DSIList", QV_FAIL_ARM(getDSIList, std::vector<std::string>, )},
        {"P_DSICreate", QV_FAIL_ARM(createDSI, void, _, _)},
        {"P_DSIDelete", QV_FAIL_ARM(deleteDSI, void, _)},
        {"P_DSIWrite", QV_FAIL_ARM(writeDSIContents, void, _, _)},
        {"P_DSIRead", QV_FAIL_ARM(getDSIContents, qv::Buffer, _)},
        {"P_Encipher", QV_FAIL_ARM(encipher, qv::Buffer, _, _)},
        {"P_Decipher", QV_FAIL_ARM(decipher, qv::Buffer, _, _)},
        {"P_GetRandom", QV_FAIL_ARM(getRandom, qv::Buffer, _)},
        {"P_Sign", QV_FAIL_ARM(sign, qv::Buffer, _, _, _)},
        {"P_VerifySignature", QV_FAIL_ARM(verifySignature, bool, _, _, _, _)},
        {"P_DIDList", QV_FAIL_ARM(getDIDList, std::vector<std::string>, _)},
        {"P_DIDCreate", QV_FAIL_ARM(createDID, void, _, _, _, _, _)},
        {"P_DIDGet", QV_FAIL_ARM(getDIDContents, void, _, _, _, _, _)},
        {"P_DIDUpdate", QV_FAIL_ARM(updateDID, void, _, _, _)},
        {"P_DIDDelete", QV_FAIL_ARM(deleteDID, void, _)},
        {"P_DIDAuthenticate", QV_FAIL_ARM(authenticate, bool, _, _, _)},
        {"P_DIDDeAuthenticate", QV_FAIL_ARM(deauthenticate, void, _)},
        {"P_ACLList", QV_FAIL_ARM(getACL, qv::Buffer, _, _)},
    };
    return arms;
}

class EntryTable : public ::testing::Test
{
protected:
    // The log is shared by the whole process, so it is emptied before each test; otherwise the
    // line counts would include what earlier tests wrote.
    void SetUp() override
    {
        qv::QVConfiguration::setLogStatus(true);
        qvtest::Environment::clearLog();
    }
    static std::string log() { return qvtest::Environment::log(); }
    // Matches only the end of a line, so whatever the logger puts in front of the text does not
    // matter.
    static int count(const std::string &ending) { return qvtest::Environment::logLinesEndingWith(ending); }

    // Parameter lines: every in-line, and out-lines but the result's.
    static int parameterLines()
    {
        // A line counts once at most: at once if it contains " + ", and if it contains " - " only
        // when it is not the " - return: " line.
        int n = 0;
        std::istringstream in(log());
        for (std::string line; std::getline(in, line);)
            n += line.find(" + ") != std::string::npos ||
                         (line.find(" - ") != std::string::npos && line.find(" - return: ") == std::string::npos)
                     ? 1
                     : 0;
        return n;
    }
    // A framework that hands out `connection` for (4242, 5).
    static std::shared_ptr<NiceMock<MockFramework>> frameworkWith(const std::shared_ptr<Mock> &connection)
    {
        // Other arguments than these two fail the test, while the number of look-ups is left open,
        // zero included. The action holds a copy of connection, so the mock lives as long as the
        // framework; tests that want its expectations checked at a given point call
        // VerifyAndClearExpectations themselves.
        auto framework = std::make_shared<NiceMock<MockFramework>>();
        EXPECT_CALL(*framework, getApplicationConnection(4242u, 5ul)).WillRepeatedly(Return(connection));
        return framework;
    }
    // P_ACLList is the one entry point expected on the S channel, so its first trace line must
    // read "++ iso24727-S::P_ACLList(...)".
    static std::string channelOf(const std::string &name) { return name == "P_ACLList" ? "iso24727-S" : "iso24727-R"; }
};

} // namespace

// QV_MARSHAL_CALLS expands one of two macros for each row of the call list. The first adds 1 for
// each null member of the table, the second expands to nothing, so unbound ends as the number of
// unbound rows of the first kind.
TEST_F(EntryTable, EveryEntryPointIsBoundInTheTable)
{
    const qv::marshal::EntryPoints entries = iso24727::service::serviceEntryPoints();
    int unbound = 0;
#define QV_COUNT_UNBOUND(id, name, ins, outs) unbound += entries.name == nullptr ? 1 : 0;
#define QV_SKIP_ROW(id, name, ins, outs)
    QV_MARSHAL_CALLS(QV_COUNT_UNBOUND, QV_SKIP_ROW)
#undef QV_COUNT_UNBOUND
#undef QV_SKIP_ROW
    EXPECT_EQ(unbound, 0);
    // A null check alone would miss two functions bound to each other's slots, so two members are
    // compared with their functions.
    EXPECT_EQ(entries.P_DSIRead, &P_DSIRead);
    EXPECT_EQ(entries.P_ACLList, &P_ACLList);
    // failArms() is a map, so a name entered twice would collapse and lower its size. The tests
    // look names up with at(), which throws for a missing one.
    EXPECT_EQ(entryCalls().size(), 24u);
    EXPECT_EQ(failArms().size(), 24u);
}

// Each failure of the operation: its code, the out-values reset (and only
// the entry point's own), the name of the code in the trace on the entry
// point's channel, one error line.
TEST_F(EntryTable, OperationFailuresGiveTheirCodesAndEmptyOuts)
{
    // A null codeName leaves the name in the trace unchecked for that failure; the returned code
    // is still compared.
    struct Failure {
        Raise raise;
        int code;
        const char *codeName;
    };
    std::vector<Failure> failures;
    // Every number from 1 to 26 must come back unchanged: a raised 7 is answered with 7. The
    // lambda copies code because it runs long after the loop variable has moved on.
    for (int code = 1; code <= 26; ++code) {
        failures.push_back(
            {[code] { ISO24727_RAISE(FrameworkException(code) << tag_cause("card said no")); }, code, nullptr});
    }
    // These two are not FrameworkExceptions and carry no code of their own, so the entry point has
    // to choose one by the exception's type. With the numbered codes and the failure after them
    // there are 29 failures, which over 24 entry points makes 696 calls.
    failures.push_back({[] { throw std::bad_alloc(); }, API_INSUFFICIENT_RESOURCES, "API_INSUFFICIENT_RESOURCES"});
    failures.push_back({[] { throw qv::Exception(__FILE__, __func__, __LINE__, "bad index"); }, API_INCORRECT_PARAMETER,
                        "API_INCORRECT_PARAMETER"});
    failures.push_back(
        {[] { ISO24727_RAISE(FrameworkException(API_COMMUNICATION_FAILURE) << tag_cause("card removed")); },
         API_COMMUNICATION_FAILURE, "API_COMMUNICATION_FAILURE"});
    for (const EntryCall &entry : entryCalls()) {
        for (const Failure &failure : failures) {
            // A new strict mock for each pair keeps one failure's expectation from being met by
            // another's call.
            auto connection = std::make_shared<Mock>();
            failArms().at(entry.name)(*connection, failure.raise);
            FrameworkSwap swap(frameworkWith(connection));
            // Cleared after the mocks are in place and right before the call, so the counts below
            // see this call's lines alone.
            qvtest::Environment::clearLog();
            EntryValues values;
            EXPECT_EQ(static_cast<int>(entry.call(values, kClient)), failure.code) << entry.name;
            EXPECT_TRUE(values.resetOnly(entry.outs)) << entry.name << " " << failure.code;
            const std::string text = log();
            EXPECT_EQ(count("++ " + channelOf(entry.name) + "::" + entry.name + "(...)"), 1) << text;
            if (failure.codeName) {
                EXPECT_EQ(count(std::string("return: ") + failure.codeName), 1) << text;
            }
            // Checks here, while the entry's name is at hand, that the armed operation ran exactly
            // once. Left to the mock's destructor, a missing call would be reported without that
            // name.
            ASSERT_TRUE(::testing::Mock::VerifyAndClearExpectations(connection.get())) << entry.name;
        }
    }
}

// The look-up's failures (another process's or a closed handle: 23; an
// unregistered process: 3), an empty answer and no framework at all: the
// connection is never called and the outs are reset.
TEST_F(EntryTable, LookUpFailuresCallNothing)
{
    // The flag empty selects a look-up that returns a null connection instead of throwing. In that
    // row code is not raised, only expected: a null connection must be answered like an invalid
    // handle.
    const struct {
        int code;
        bool empty;
    } table[] = {{API_INVALID_HANDLE, false}, {API_NOT_INITIALIZED, false}, {API_INVALID_HANDLE, true}};
    for (const EntryCall &entry : entryCalls()) {
        for (const auto &row : table) {
            // Strict, so anything an entry point asks of the framework beyond the one look-up
            // fails the test. No connection mock exists here that could be called.
            auto framework = std::make_shared<StrictMock<MockFramework>>();
            if (row.empty) {
                EXPECT_CALL(*framework, getApplicationConnection(4242u, 5ul))
                    .WillOnce(Return(std::shared_ptr<IEntryApplicationConnection>()));
            } else {
                // The lambda states its return type because its body only throws. It holds row by
                // reference, which is valid since the call happens within the same iteration.
                EXPECT_CALL(*framework, getApplicationConnection(4242u, 5ul))
                    .WillOnce(InvokeWithoutArgs([&]() -> std::shared_ptr<IEntryApplicationConnection> {
                        ISO24727_RAISE(FrameworkException(row.code));
                    }));
            }
            FrameworkSwap swap(framework);
            EntryValues values;
            EXPECT_EQ(static_cast<int>(entry.call(values, kClient)), row.code) << entry.name;
            EXPECT_TRUE(values.resetOnly(entry.outs)) << entry.name;
        }
        // The swaps of the inner loop have ended by now, so this one alone decides what the entry
        // point finds.
        FrameworkSwap none(nullptr);
        EntryValues values;
        EXPECT_EQ(entry.call(values, kClient), API_NOT_INITIALIZED) << entry.name;
        // Exactly one record is allowed and it must be false, so a second request for the
        // framework fails the check just as a true one does.
        EXPECT_EQ(none.creates(), std::vector<bool>{false}) << entry.name;
        EXPECT_TRUE(values.resetOnly(entry.outs)) << entry.name;
    }
}

// Success: the arguments reach the operation as sent, empty ones included,
// and the answer fills the outs.
TEST_F(EntryTable, AnswersPassThrough)
{
    // Each row has three parts: arm sets the expectation from the same values object that is then
    // sent, code is the expected result, and check looks at the outs afterwards. The lambdas hold
    // answer by reference, so it must outlive the table.
    const qv::Buffer answer = qv::Buffer::fromHex("C0FFEE");
    const struct {
        const char *name;
        std::function<void(Mock &, const EntryValues &)> arm;
        iso24727ReturnCode code;
        std::function<void(const EntryValues &)> check;
    } table[] = {
        {"P_LoadApplet",
         [](Mock &c, const EntryValues &v) {
             // The two empty strings and the empty last list element must arrive as empty values
             // in their own places, neither dropped nor replaced. A void method needs no action,
             // and a bare EXPECT_CALL still demands exactly one call.
             EXPECT_CALL(c, loadApplet(v.name, "", v.text, "", StringList{"A000000001", ""}));
         },
         API_OK, [](const EntryValues &) {}},
        {"P_DeleteApplet", [](Mock &c, const EntryValues &v) { EXPECT_CALL(c, deleteApplet(v.name, "", v.text)); },
         API_OK, [](const EntryValues &) {}},
        {"P_DeleteMF", [](Mock &c, const EntryValues &) { EXPECT_CALL(c, deleteMF()); }, API_OK,
         [](const EntryValues &) {}},
        {"P_ExecuteAction",
         [&](Mock &c, const EntryValues &v) {
             // The service is passed to the connection as text, not as a number;
             // ExecuteActionNamesTheServiceByItsText goes through the mapping.
             EXPECT_CALL(c, executeAction("NamedData", v.text, v.data)).WillOnce(Return(answer));
         },
         API_OK, [&](const EntryValues &v) { EXPECT_EQ(v.bytes, answer); }},
        {"P_DataSetList",
         [](Mock &c, const EntryValues &) {
             // The names are deliberately out of order, so an entry point that sorted them would
             // fail.
             EXPECT_CALL(c, getDataSetList()).WillOnce(Return(StringList{"z", "a", "m"}));
         },
         API_OK,
         [](const EntryValues &v) {
             // The extra parentheses are needed because the commas inside the braces would
             // otherwise split the macro's arguments.
             EXPECT_EQ(v.list, (StringList{"z", "a", "m"}));
         }},
        {"P_DataSetSelect", [](Mock &c, const EntryValues &v) { EXPECT_CALL(c, selectDataSet(v.text)); }, API_OK,
         [](const EntryValues &) {}},
        {"P_DSIList",
         [](Mock &c, const EntryValues &) {
             EXPECT_CALL(c, getDSIList()).WillOnce(Return(StringList{"B2", "A1"}));
         },
         API_OK,
         [](const EntryValues &v) {
             EXPECT_EQ(v.list, (StringList{"B2", "A1"}));
         }},
        {"P_DSICreate", [](Mock &c, const EntryValues &v) { EXPECT_CALL(c, createDSI(v.name, v.data)); }, API_OK,
         [](const EntryValues &) {}},
        {"P_DSIDelete", [](Mock &c, const EntryValues &v) { EXPECT_CALL(c, deleteDSI(v.name)); }, API_OK,
         [](const EntryValues &) {}},
        {"P_DSIWrite", [](Mock &c, const EntryValues &v) { EXPECT_CALL(c, writeDSIContents(v.name, v.data)); }, API_OK,
         [](const EntryValues &) {}},
        {"P_DSIRead",
         [&](Mock &c, const EntryValues &v) { EXPECT_CALL(c, getDSIContents(v.name)).WillOnce(Return(answer)); },
         API_OK, [&](const EntryValues &v) { EXPECT_EQ(v.bytes, answer); }},
        {"P_Encipher",
         [&](Mock &c, const EntryValues &v) { EXPECT_CALL(c, encipher(v.name, v.data)).WillOnce(Return(answer)); },
         API_OK, [&](const EntryValues &v) { EXPECT_EQ(v.bytes, answer); }},
        {"P_Decipher",
         [&](Mock &c, const EntryValues &v) { EXPECT_CALL(c, decipher(v.name, v.data)).WillOnce(Return(answer)); },
         API_OK, [&](const EntryValues &v) { EXPECT_EQ(v.bytes, answer); }},
        {"P_GetRandom",
         [&](Mock &c, const EntryValues &) { EXPECT_CALL(c, getRandom(65535)).WillOnce(Return(answer)); }, API_OK,
         [&](const EntryValues &v) { EXPECT_EQ(v.bytes, answer); }},
        {"P_Sign",
         [&](Mock &c, const EntryValues &v) { EXPECT_CALL(c, sign(v.name, v.text, v.data)).WillOnce(Return(answer)); },
         API_OK, [&](const EntryValues &v) { EXPECT_EQ(v.bytes, answer); }},
        {"P_VerifySignature",
         [](Mock &c, const EntryValues &v) {
             // Both data and data2 are matched, so exchanging the two buffers on the way fails
             // this row. The next row shows that a plain false, without any exception, turns into
             // a failing code.
             EXPECT_CALL(c, verifySignature(v.name, v.text, v.data, v.data2)).WillOnce(Return(true));
         },
         API_OK, [](const EntryValues &) {}},
        {"P_VerifySignature",
         [](Mock &c, const EntryValues &) { EXPECT_CALL(c, verifySignature(_, _, _, _)).WillOnce(Return(false)); },
         API_INVALID_SIGNATURE, [](const EntryValues &) {}},
        {"P_DIDList",
         [](Mock &c, const EntryValues &v) {
             EXPECT_CALL(c, getDIDList(v.text)).WillOnce(Return(StringList{"K2", "K1", "P"}));
         },
         API_OK,
         [](const EntryValues &v) {
             EXPECT_EQ(v.list, (StringList{"K2", "K1", "P"}));
         }},
        {"P_DIDCreate",
         [](Mock &c, const EntryValues &v) { EXPECT_CALL(c, createDID(v.name, v.text, v.markers, "", v.data2)); },
         API_OK, [](const EntryValues &) {}},
        {"P_DIDGet",
         [&](Mock &c, const EntryValues &v) {
             // The method returns nothing and fills four references. The indices count from zero
             // with the name at 0, so 1 to 4 are the protocol, the marker, the qualifier and the
             // last buffer.
             EXPECT_CALL(c, getDIDContents(v.name, _, _, _, _))
                 .WillOnce(DoAll(SetArgReferee<1>("proto"), SetArgReferee<2>(answer), SetArgReferee<3>("qual"),
                                 SetArgReferee<4>(qv::Buffer::fromHex("A7"))));
         },
         API_OK,
         [&](const EntryValues &v) {
             EXPECT_EQ(v.protocol, "proto");
             EXPECT_EQ(v.qualifier, "qual");
             // The connection gives a single marker buffer while the entry point answers with a
             // list, so the buffer must come back as its only element.
             EXPECT_EQ(v.markersOut, BufferList{answer});
             EXPECT_EQ(v.bytes, qv::Buffer::fromHex("A7"));
         }},
        {"P_DIDGet", // an empty marker is still one element
         [](Mock &c, const EntryValues &) { EXPECT_CALL(c, getDIDContents(_, _, _, _, _)); }, API_OK,
         [](const EntryValues &v) {
             // The mock leaves its references untouched here. The untouched marker still has to
             // yield a list of size one holding an empty buffer, not an empty list.
             EXPECT_EQ(v.markersOut, BufferList{qv::Buffer()});
             EXPECT_EQ(v.protocol, "");
             EXPECT_TRUE(v.bytes.empty());
         }},
        {"P_DIDUpdate", [](Mock &c, const EntryValues &v) { EXPECT_CALL(c, updateDID(v.name, v.markers, v.data2)); },
         API_OK, [](const EntryValues &) {}},
        {"P_DIDDelete", [](Mock &c, const EntryValues &v) { EXPECT_CALL(c, deleteDID(v.name)); }, API_OK,
         [](const EntryValues &) {}},
        {"P_DIDAuthenticate",
         [&](Mock &c, const EntryValues &v) {
             // DoAll takes its result from the last action, so Return must stay at the end, after
             // the answer has been written to argument 2.
             EXPECT_CALL(c, authenticate(v.name, v.data, _)).WillOnce(DoAll(SetArgReferee<2>(answer), Return(true)));
         },
         API_OK, [&](const EntryValues &v) { EXPECT_EQ(v.bytes, answer); }},
        {"P_DIDAuthenticate", // refused: 24, and the protocol's answer still goes back
         [&](Mock &c, const EntryValues &) {
             EXPECT_CALL(c, authenticate(_, _, _)).WillOnce(DoAll(SetArgReferee<2>(answer), Return(false)));
         },
         API_INVALID_UAD, [&](const EntryValues &v) { EXPECT_EQ(v.bytes, answer); }},
        {"P_DIDDeAuthenticate", [](Mock &c, const EntryValues &v) { EXPECT_CALL(c, deauthenticate(v.name)); }, API_OK,
         [](const EntryValues &) {}},
        {"P_ACLList",
         [&](Mock &c, const EntryValues &v) { EXPECT_CALL(c, getACL(2, v.name)).WillOnce(Return(answer)); }, API_OK,
         [&](const EntryValues &v) { EXPECT_EQ(v.bytes, answer); }},
    };
    // Rows find their call by name because three entry points appear twice in the table: 27 rows
    // for 24 names.
    std::map<std::string, EntryCall> calls;
    for (const EntryCall &entry : entryCalls())
        calls.emplace(entry.name, entry);
    std::set<std::string> covered;
    for (const auto &row : table) {
        auto connection = std::make_shared<Mock>();
        EntryValues values;
        // The expectation must be set before the call and from the same values, so that the
        // matchers hold exactly the inputs being sent.
        row.arm(*connection, values);
        FrameworkSwap swap(frameworkWith(connection));
        qvtest::Environment::clearLog();
        EXPECT_EQ(calls.at(row.name).call(values, kClient), row.code) << row.name;
        row.check(values);
        const std::string name = row.name;
        // The two name lists do log their contents, which ListsLogTheirSizeAndElements checks. All
        // the other calls here must leave no parameter line at all, on success too.
        if (name != "P_DSIList" && name != "P_DIDList") {
            EXPECT_EQ(parameterLines(), 0) << log();
        }
        ASSERT_TRUE(::testing::Mock::VerifyAndClearExpectations(connection.get())) << row.name;
        covered.insert(row.name);
    }
    // A set ignores the repeated names, so 24 means that every entry point has at least one row; a
    // new one without a row changes the balance.
    EXPECT_EQ(covered.size(), 24u);
}

// A verdict reaches the caller as a code rather than an exception, and this test checks that such
// a code is written to the trace by its name, on the good path as well as on the refused one.
TEST_F(EntryTable, ResultCodesAreLoggedByName)
{
    const struct {
        const char *name;
        bool verdict;
        const char *line;
    } table[] = {{"P_VerifySignature", false, "return: API_INVALID_SIGNATURE"},
                 {"P_DIDAuthenticate", false, "return: API_INVALID_UAD"},
                 {"P_VerifySignature", true, "return: API_OK"}};
    std::map<std::string, EntryCall> calls;
    for (const EntryCall &entry : entryCalls())
        calls.emplace(entry.name, entry);
    for (const auto &row : table) {
        auto connection = std::make_shared<NiceMock<MockApplicationConnection>>();
        // Both methods get the row's verdict, though a row calls only one of them, so no row has
        // to say which method it needs.
        ON_CALL(*connection, verifySignature(_, _, _, _)).WillByDefault(Return(row.verdict));
        ON_CALL(*connection, authenticate(_, _, _)).WillByDefault(Return(row.verdict));
        auto framework = std::make_shared<NiceMock<MockFramework>>();
        ON_CALL(*framework, getApplicationConnection(_, _)).WillByDefault(Return(connection));
        FrameworkSwap swap(framework);
        qvtest::Environment::clearLog();
        EntryValues values;
        calls.at(row.name).call(values, kClient);
        EXPECT_EQ(count(row.line), 1) << log();
    }
}

// The DID scope is never passed on: every value gives the same result.
TEST_F(EntryTable, EveryDidScopeGivesTheSameResult)
{
    for (const EntryCall &entry : entryCalls()) {
        if (!entry.scoped)
            continue;
        // The extremes, a negative value and numbers on both sides of zero are all sent, so a
        // range check or a branch on the scope would show.
        for (int scope : {INT_MIN, -1, 0, 1, 2, 7, INT_MAX}) {
            auto connection = std::make_shared<Mock>();
            // The raised code serves as a marker. Getting it back proves that the operation was
            // reached for this scope, whereas a refusal of the scope beforehand would answer
            // something else and leave the strict mock's expectation unmet.
            failArms().at(entry.name)(*connection, [] { ISO24727_RAISE(FrameworkException(API_NAME_EXISTS)); });
            FrameworkSwap swap(frameworkWith(connection));
            EntryValues values;
            values.scope = static_cast<DIDScope>(scope);
            EXPECT_EQ(entry.call(values, kClient), API_NAME_EXISTS) << entry.name << " " << scope;
        }
    }
}

// Values 1 to 6 have texts of their own; numbers outside that range share one text. They are not
// refused: the operation still runs with that text and the call answers API_OK.
TEST_F(EntryTable, ExecuteActionNamesTheServiceByItsText)
{
    const struct {
        int value;
        const char *text;
    } table[] = {{1, "Connection"},
                 {2, "CardApplication"},
                 {3, "NamedData"},
                 {4, "Cryptographic"},
                 {5, "DifferentialIdentity"},
                 {6, "Authorization"},
                 {0, "invalid CardApplicationServiceName"},
                 {7, "invalid CardApplicationServiceName"},
                 {-1, "invalid CardApplicationServiceName"},
                 {INT_MAX, "invalid CardApplicationServiceName"}};
    for (const auto &row : table) {
        auto connection = std::make_shared<Mock>();
        EXPECT_CALL(*connection, executeAction(row.text, "act", qv::Buffer())).WillOnce(Return(qv::Buffer()));
        FrameworkSwap swap(frameworkWith(connection));
        // Filled beforehand, so that finding it empty afterwards proves the entry point wrote the
        // connection's empty answer into it.
        qv::Buffer confirmation = qv::Buffer::fromHex("FF");
        const std::string action = "act";
        const qv::Buffer request;
        EXPECT_EQ(P_ExecuteAction(in<const ClientData &>(kClient), in<unsigned long>(5),
                                  in<CardApplicationServiceName>(static_cast<CardApplicationServiceName>(row.value)),
                                  in<const std::string &>(action), in<const qv::Buffer &>(request),
                                  out<qv::Buffer &>(confirmation)),
                  API_OK)
            << row.value;
        EXPECT_TRUE(confirmation.empty());
    }
}

// Unlike the service name, the target type is handed on as the number it came as. Negative and
// very large values must reach getACL too, with no range check on the way.
TEST_F(EntryTable, TargetTypesPassUnchanged)
{
    for (int type : {0, 1, 2, 3, -1, 99, INT_MIN}) {
        auto connection = std::make_shared<Mock>();
        EXPECT_CALL(*connection, getACL(type, "T")).WillOnce(Return(qv::Buffer::fromHex("30")));
        FrameworkSwap swap(frameworkWith(connection));
        qv::Buffer acl;
        const std::string target = "T";
        EXPECT_EQ(P_ACLList(in<const ClientData &>(kClient), in<unsigned long>(5),
                            in<TargetType>(static_cast<TargetType>(type)), in<const std::string &>(target),
                            out<qv::Buffer &>(acl)),
                  API_OK);
        EXPECT_EQ(acl, qv::Buffer::fromHex("30"));
    }
}

// A non-empty access-control list is refused with 19 once the connection
// is found, and nothing is created; an empty one creates the DID.
TEST_F(EntryTable, DidCreateRefusesAnAccessControlList)
{
    // Any content counts as a list: a single zero byte is refused just like the longer one, so
    // only emptiness decides.
    const struct {
        qv::Buffer acl;
        iso24727ReturnCode code;
    } table[] = {{qv::Buffer(), API_OK},
                 {qv::Buffer::fromHex("00"), API_NOT_IMPLEMENTED},
                 {qv::Buffer::fromHex("A003800101"), API_NOT_IMPLEMENTED}};
    for (const auto &row : table) {
        // For the refused rows no expectation is set, and on a strict mock a createDID call then
        // fails the test.
        auto connection = std::make_shared<Mock>();
        if (row.code == API_OK) {
            EXPECT_CALL(*connection, createDID("D", "P", BufferList{}, "Q", qv::Buffer()));
        }
        FrameworkSwap swap(frameworkWith(connection));
        // Three different texts reveal a mix-up of arguments, which is easy here: the entry point
        // takes the qualifier before the markers, while createDID takes the markers first.
        const std::string name = "D", protocol = "P", qualifier = "Q";
        const BufferList markers;
        const qv::Buffer attributes;
        EXPECT_EQ(P_DIDCreate(in<const ClientData &>(kClient), in<unsigned long>(5), in<const std::string &>(name),
                              in<const std::string &>(protocol), in<const std::string &>(qualifier),
                              in<const BufferList &>(markers), in<const qv::Buffer &>(row.acl),
                              in<const qv::Buffer &>(attributes)),
                  row.code);
    }
    // Without a connection the handle's code comes first.
    auto framework = std::make_shared<NiceMock<MockFramework>>();
    // This call has two reasons to fail, an invalid handle and a list that is not empty. The
    // handle's code must win, which fixes the order of the checks: look-up first, then the list.
    EXPECT_CALL(*framework, getApplicationConnection(4242u, 5ul))
        .WillOnce(InvokeWithoutArgs([]() -> std::shared_ptr<IEntryApplicationConnection> {
            ISO24727_RAISE(FrameworkException(API_INVALID_HANDLE));
        }));
    FrameworkSwap swap(framework);
    EntryValues values;
    // One byte is enough to make the list non-empty; the same buffer is also passed as the last
    // argument.
    values.data = qv::Buffer::fromHex("01");
    const std::string name = "D";
    EXPECT_EQ(P_DIDCreate(in<const ClientData &>(kClient), in<unsigned long>(5), in<const std::string &>(name),
                          in<const std::string &>(name), in<const std::string &>(name),
                          in<const BufferList &>(values.markers), in<const qv::Buffer &>(values.data),
                          in<const qv::Buffer &>(values.data)),
              API_INVALID_HANDLE);
}

// The two list entry points log a size line and one line per name; an empty
// list logs the size 0 only, a failed call no size line.
TEST_F(EntryTable, ListsLogTheirSizeAndElements)
{
    // In the rows that fail, names stays empty and is not used, since the answer throws before
    // returning it.
    const struct {
        const char *entry;
        const char *prefix;
        StringList names;
        bool fails;
    } table[] = {
        {"P_DSIList", "dsiNameList", {"4131", "4232", "4333"}, false},
        {"P_DSIList", "dsiNameList", {}, false},
        {"P_DSIList", "dsiNameList", {}, true},
        {"P_DIDList", "didNameList", {"PIN", "KEY"}, false},
        {"P_DIDList", "didNameList", {}, false},
        {"P_DIDList", "didNameList", {}, true},
    };
    std::map<std::string, EntryCall> calls;
    for (const EntryCall &entry : entryCalls())
        calls.emplace(entry.name, entry);
    for (const auto &row : table) {
        auto connection = std::make_shared<NiceMock<MockApplicationConnection>>();
        // One lambda answers both list methods and reads the current row by reference, so it must
        // not be used after this iteration.
        auto answer = [&]() -> StringList {
            if (row.fails)
                ISO24727_RAISE(FrameworkException(API_NAMED_ENTITY_NOT_FOUND));
            return row.names;
        };
        ON_CALL(*connection, getDSIList()).WillByDefault(InvokeWithoutArgs(answer));
        ON_CALL(*connection, getDIDList(_)).WillByDefault(InvokeWithoutArgs(answer));
        auto framework = std::make_shared<NiceMock<MockFramework>>();
        ON_CALL(*framework, getApplicationConnection(_, _)).WillByDefault(Return(connection));
        FrameworkSwap swap(framework);
        qvtest::Environment::clearLog();
        EntryValues values;
        calls.at(row.entry).call(values, kClient);
        const std::string text = log();
        const std::string size = std::string(row.prefix) + " size";
        const std::string element = std::string(row.prefix) + " element";
        // The failing rows end here. Without a size line there is nothing for the checks below to
        // compare.
        if (row.fails) {
            EXPECT_EQ(text.find(size), std::string::npos) << text;
            continue;
        }
        // Builds the text the size line must end with: the number right-aligned in eight places,
        // then its hexadecimal form. Three names give seven blanks and "3 (0x3)".
        char expected[40];
        std::snprintf(expected, sizeof expected, "%8zu (0x%zx)", row.names.size(), row.names.size());
        EXPECT_EQ(count(size + ": " + expected), 1) << text;
        // The search for each name starts where the previous one was found, and the first starts
        // at the size line. This enforces the order as well: size first, then the names as the
        // connection gave them.
        std::size_t at = text.find(size);
        for (const std::string &name : row.names) {
            at = text.find(element + ": " + name, at);
            ASSERT_NE(at, std::string::npos) << name << "\n" << text;
        }
        // The search above would accept surplus lines, so the element lines are also counted; for
        // an empty list the count must be 0.
        std::size_t lines = 0;
        for (std::size_t p = text.find(element); p != std::string::npos; p = text.find(element, p + 1))
            ++lines;
        EXPECT_EQ(lines, row.names.size()) << text;
    }
}

TEST_F(EntryTable, ListsKeepTheConnectionsSizesExactly)
{
    // Seven blanks, the digit, then its hexadecimal form.
    EXPECT_EQ(iso24727::service::listSizeText(3), "       3 (0x3)");
    // Zero keeps its 0x prefix, which printf's # flag would drop.
    EXPECT_EQ(iso24727::service::listSizeText(0), "       0 (0x0)");
    // 300 is 256 + 2 * 16 + 12, hence 0x12c, and its three digits leave five blanks of the eight
    // places.
    EXPECT_EQ(iso24727::service::listSizeText(300), "     300 (0x12c)");
    // Nine digits exceed the eight places: the width is a minimum, so the number is neither padded
    // nor cut.
    EXPECT_EQ(iso24727::service::listSizeText(123456789), "123456789 (0x75bcd15)");
}

namespace
{

// Blocks of the secret's length seen at their release, and whether each
// was already zero.
std::atomic<int> g_released{0};
// Counts blocks, not bytes: a block with one non-zero byte and a block full of them both add 1.
std::atomic<int> g_releasedDirty{0};
// Set by the test before the hook is installed; releases of any other length are ignored.
std::atomic<std::size_t> g_watchedLength{0};

// Runs as the release hook, so it only reads the block and touches atomics, without allocating or
// releasing buffers itself. A 22-byte block whose fourth byte is not zero adds 1 to both counters
// and ends the scan there.
void watchRelease(const void *block, std::size_t n)
{
    if (n != g_watchedLength.load())
        return;
    ++g_released;
    const auto *bytes = static_cast<const unsigned char *>(block);
    for (std::size_t i = 0; i < n; ++i)
        if (bytes[i] != 0) {
            ++g_releasedDirty;
            return;
        }
}

} // namespace

// Secrets (PIN, plaintexts, random bytes, private DSI content) reach no
// trace on success or failure, and every buffer holding them is wiped when
// released.
TEST_F(EntryTable, SecretsReachNoTraceAndAreWipedOnRelease)
{
    // Both values must have the same length, because the hook filters on a single length; a longer
    // or shorter pin would go unwatched.
    const qv::Buffer secret = qv::Buffer::fromHex("5EC7E75EC7E75EC7E75EC7E75EC7E75EC7E75EC7E7A1"); // 22 bytes
    const qv::Buffer pin = qv::Buffer::fromHex("3132333435363738393031323334353637383930A1A2");    // 22 bytes
    // Five spellings of each value are searched for, ten in all: hexadecimal with and without
    // blanks between bytes, each with both settings of toHex's second argument, and the raw bytes.
    std::vector<std::string> forms;
    for (const qv::Buffer *b : {&secret, &pin}) {
        forms.push_back(b->toHex("", true));
        forms.push_back(b->toHex(" ", true));
        forms.push_back(b->toHex("", false));
        forms.push_back(b->toHex(" ", false));
        // The length is passed explicitly, so the raw form covers all the bytes even if one of
        // them were zero.
        forms.emplace_back(reinterpret_cast<const char *>(b->data()), b->size());
    }
    // Length and counters are set before the hook goes in, so no release is judged by an old
    // length or lost in a reset.
    g_watchedLength = secret.size();
    g_released = 0;
    g_releasedDirty = 0;
    qv::detail::releaseHook().store(&watchRelease);
    for (bool fail : {false, true}) {
        auto connection = std::make_shared<NiceMock<MockApplicationConnection>>();
        // On success every caller gets the secret itself. In the failing pass it throws before
        // anything is returned, which covers the error paths with the pin still among the inputs.
        auto give = [&]() -> qv::Buffer {
            if (fail)
                ISO24727_RAISE(FrameworkException(API_SECURITY_CONDITION_NOT_SATISFIED) << tag_cause("refused"));
            return secret;
        };
        ON_CALL(*connection, decipher(_, _)).WillByDefault(InvokeWithoutArgs(give));
        ON_CALL(*connection, getRandom(_)).WillByDefault(InvokeWithoutArgs(give));
        ON_CALL(*connection, getDSIContents(_)).WillByDefault(InvokeWithoutArgs(give));
        ON_CALL(*connection, sign(_, _, _)).WillByDefault(InvokeWithoutArgs(give));
        // The answer is written and the authentication then refused, so the secret travels back on
        // a path that ends in a failing code. In the failing pass give() throws before the
        // assignment.
        ON_CALL(*connection, authenticate(_, _, _))
            .WillByDefault(Invoke([&](const std::string &, const qv::Buffer &, qv::Buffer &answer) {
                answer = give();
                return false;
            }));
        auto framework = std::make_shared<NiceMock<MockFramework>>();
        ON_CALL(*framework, getApplicationConnection(_, _)).WillByDefault(Return(connection));
        FrameworkSwap swap(framework);
        qvtest::Environment::clearLog();
        for (const EntryCall &entry : entryCalls()) {
            // Created anew for each call, so its buffers, the pin and any returned secret, are
            // released at the end of each turn while the hook is still watching.
            EntryValues values;
            values.data = pin;
            entry.call(values, kClient);
        }
        const std::string text = log();
        for (const std::string &form : forms)
            EXPECT_EQ(text.find(form), std::string::npos) << (fail ? "failure: " : "success: ") << form;
    }
    // The hook serves the whole process, so it has to be removed or later tests would go on
    // calling it. Checks between installing and removing it must be EXPECT_ ones, since an ASSERT_
    // would return early and leave it in place.
    qv::detail::releaseHook().store(nullptr);
    // Without this lower bound the next check would also pass if the hook had not run at all or
    // had watched the wrong length.
    EXPECT_GT(g_released.load(), 10);
    EXPECT_EQ(g_releasedDirty.load(), 0);
}
