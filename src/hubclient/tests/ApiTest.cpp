// The C interface of libhubclient.so over the real stub and pipe against a
// recording service in this process: what each function sends, what it
// hands out, what it refuses, and what the library exports.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FakeService.h"
#include "hubclient/iso24727.h"
#include "qvtest/TestEnvironment.h"

// Has C linkage because it is called by its C name. The caller takes 0 to mean that every refusal
// came out as it should.
extern "C" int hubclientRefusalsFromC(void);

namespace
{

using fakesvc::Answer;
using fakesvc::encode;
using qv::Buffer;

// Bound while the program's statics are initialised, so the environment is set up before the first
// test runs and before SetUpTestSuite writes a configuration into its directory.
const qvtest::Environment &g_environment = qvtest::environment();

// One runtime directory and one recording service serve all tests of the suite, and each test says
// through answerWith what the service replies. The tests count on answerWith also dropping the
// calls recorded so far: loops that call it once per row expect exactly one record each time.
class ApiTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Sixteen threads open their connections at once: under the thread
        // checker on a loaded machine their key agreements can outlast the
        // 500 ms that a missing configuration gives a connect.
        std::ofstream(g_environment.userConfigDir() + "/Quorvane.conf", std::ios::trunc)
            << "ISO24727C\n{\n  WaitTimeForServer 10000\n}\n";
        // The directory is made before the server and deleted after it, so that it is there for as
        // long as the service runs.
        runtime = new streamtest::RuntimeDir();
        server = new fakesvc::Server();
    }
    static void TearDownTestSuite()
    {
        // The reverse of the order of creation; the directory must not go while the server still
        // runs.
        delete server;
        delete runtime;
    }
    // Puts back the default answer, success with no results, so that what an earlier test
    // configured does not reach the next one.
    void SetUp() override { fakesvc::answerWith(Answer()); }

    // Static, because the test framework makes a new fixture object for each test while the
    // service has to last for all of them.
    static streamtest::RuntimeDir *runtime;
    static fakesvc::Server *server;
};
streamtest::RuntimeDir *ApiTest::runtime = nullptr;
fakesvc::Server *ApiTest::server = nullptr;

// The zero in the middle shows up any conversion that treats the bytes as C text: it would stop
// after 0x01 and lose 0xA0. The last byte lies above 0x7F, so a sign mistake would show as well.
unsigned char g_bytes[] = {0x01, 0x00, 0xA0};
// Points at g_bytes without owning it, so it must not be passed to iso24727Free.
tagOctetString g_three{g_bytes, 3};
char g_path[] = "|ROOT|reader";
char g_name[] = "PIN";
// A text that is present but empty, as distinct from a null pointer.
char g_empty[] = "";

// The calls of many threads that did not give what they should: how many,
// and the first of them, for the message.
class Misses
{
public:
    // May be called from several threads at once. A call that went well returns before the lock,
    // so the threads are not made to take turns and still meet in the library.
    void check(bool fine, const char *call, int code)
    {
        if (fine)
            return;
        std::lock_guard<std::mutex> hold(lock_);
        // The count is tested before it goes up, so only the first miss writes the message; later
        // ones are just counted. Both happen under one lock, so two threads cannot both be first.
        if (count_++ == 0)
            first_ = std::string(call) + " returned " + std::to_string(code);
    }
    int count()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return count_;
    }
    // Returns a copy made under the lock, not a reference that another thread could change while
    // it is read. It is empty as long as nothing missed.
    std::string first()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return first_;
    }

private:
    std::mutex lock_;
    int count_ = 0;
    std::string first_;
};

// Tells whether the recording service sees the call of this number. For the numbers listed, the
// reply is API_NOT_IMPLEMENTED and no record is made: served(16) is true, served(17) is false.
// Both tables of calls below depend on it.
bool served(unsigned id)
{
    static const std::set<unsigned> notServed = {14, 15, 17, 18, 19, 20, 21, 22, 23, 26, 28, 37, 40, 49};
    return notServed.count(id) == 0;
}

// Each function sends its remote call with every value converted: null
// texts and lists as empty ones, a name record as a string of its bytes.
TEST_F(ApiTest, EveryFunctionSendsItsCallAndValues)
{
    // The same three bytes in two types, because encode goes by the type of its argument: a data
    // record is expected as a Buffer, a name record as a string. For the same reason the expected
    // values are written as 5ul, 1500u or true and not as plain numbers.
    const Buffer three(g_bytes, 3);
    const std::string threeText(reinterpret_cast<char *>(g_bytes), 3);
    // A request list ends at its null entry; there is no count beside it.
    char *requests[] = {g_path, g_name, nullptr};
    unsigned long handle = 0;
    NotifyEvent event;
    char *text = nullptr;
    char **texts = nullptr;
    tagOctetString *records = nullptr;
    CardApplicationServiceName *names = nullptr;
    tagOctetString out{nullptr, 0};
    const CardApplicationServiceName seven = static_cast<CardApplicationServiceName>(7);
    // Each row has the number of the remote call, the call itself, and the values expected on the
    // way to the service in the order they are sent. The lambdas capture by reference, so all rows
    // write to the same result variables. Some arguments are extreme on purpose of the check: -3
    // must keep its sign, and the handle 0xFFFFFFFFFF needs 40 bits and would lose its upper part
    // in a 32-bit conversion.
    const struct {
        unsigned id;
        std::function<iso24727ReturnCode()> call;
        std::string values;
    } table[] = {
        {2, [&] { return Terminate(); }, ""},
        {49, [&] { return ACLAccessRuleModify(5, TargetType(-3), g_name, seven, g_path, &g_three); },
         encode(5ul) + encode(-3) + encode(std::string("PIN")) + encode(7) + encode(std::string(g_path)) +
             encode(three)},
        {48, [&] { return ACLList(5, TargetType(2), g_name, &out); },
         encode(5ul) + encode(2) + encode(std::string("PIN"))},
        {50, [&] { return CardApplicationAlgorithms(g_path, &texts); }, encode(std::string(g_path))},
        {8, [&] { return CardApplicationClear(5, nullptr); }, encode(5ul) + encode(Buffer())},
        {12, [&] { return CardApplicationConnect(g_path, true, &handle); }, encode(std::string(g_path)) + encode(true)},
        {52, [&] { return CardApplicationConnectEx(g_path, false, PinCachePolicy(9), &handle); },
         encode(std::string(g_path)) + encode(false) + encode(9)},
        {17, [&] { return CardApplicationCreate(5, &g_three, &g_three); },
         encode(5ul) + encode(threeText) + encode(three)},
        {18, [&] { return CardApplicationDelete(5, &g_three); }, encode(5ul) + encode(threeText)},
        {13, [&] { return CardApplicationDisconnect(0xFFFFFFFFFFul); }, encode(0xFFFFFFFFFFul)},
        {15, [&] { return CardApplicationEndSession(5); }, encode(5ul)},
        {7, [&] { return CardApplicationInit(5, &g_three, &g_three, nullptr); },
         encode(5ul) + encode(three) + encode(three) + encode(std::string())},
        {16, [&] { return CardApplicationList(5, &records); }, encode(5ul)},
        {6, [&] { return CardApplicationNotify(6, 1500, &text, &event); }, encode(6ul) + encode(1500u)},
        {4, [&] { return CardApplicationNotifyRegister(nullptr, &handle); }, encode(std::string())},
        {5, [&] { return CardApplicationNotifyUnregister(6); }, encode(6ul)},
        {3, [&] { return CardApplicationPath(nullptr, &texts); }, encode(fakesvc::StringList())},
        {3, [&] { return CardApplicationPath(requests, &texts); }, encode(fakesvc::StringList{g_path, "PIN"})},
        {20, [&] { return CardApplicationServiceCreate(5, static_cast<CardApplicationServiceName>(0)); },
         encode(5ul) + encode(0)},
        {22, [&] { return CardApplicationServiceDelete(5, Authorization); }, encode(5ul) + encode(6)},
        {23, [&] { return CardApplicationServiceDescribe(5, NamedData, &text); }, encode(5ul) + encode(3)},
        {19, [&] { return CardApplicationServiceList(5, &names); }, encode(5ul)},
        {21, [&] { return CardApplicationServiceLoad(5, Connection, &g_three); },
         encode(5ul) + encode(1) + encode(three)},
        {14, [&] { return CardApplicationStartSession(5, DIDScope(1), g_name, &g_three, 8); },
         encode(5ul) + encode(1) + encode(std::string("PIN")) + encode(three) + encode(8ul)},
        {46, [&] { return DIDAuthenticate(5, DIDScope(0), g_name, &g_three, &out); },
         encode(5ul) + encode(0) + encode(std::string("PIN")) + encode(three)},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.id);
        Answer answer;
        // The code that unserved functions give anyway. One expectation thus fits every row, and
        // the record, or its absence, tells the two kinds apart.
        answer.code = API_NOT_IMPLEMENTED;
        // Set anew for every row, so that the records read below come from this row's call alone.
        fakesvc::answerWith(answer);
        EXPECT_EQ(row.call(), API_NOT_IMPLEMENTED);
        const auto seen = fakesvc::records();
        // For these rows the values column is not compared; only the code and the missing record
        // are checked.
        if (!served(row.id)) {
            // The service decodes it in full and answers 19 itself.
            EXPECT_TRUE(seen.empty());
            continue;
        }
        // ASSERT rather than EXPECT, because the next lines read seen[0], which does not exist
        // when nothing was recorded.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].id, row.id);
        EXPECT_EQ(seen[0].values, row.values);
    }
    // Nothing was handed out for code 19.
    EXPECT_EQ(text, nullptr);
    // The rows share these pointers, so a single row that wrote a result would show up here, after
    // the loop.
    EXPECT_EQ(texts, nullptr);
    EXPECT_EQ(records, nullptr);
    EXPECT_EQ(names, nullptr);
    EXPECT_EQ(out.data, nullptr);
}

// Results travel through the reply into one block each, released by one
// iso24727Free (AddressSanitizer reports a leak or a bad access otherwise).
TEST_F(ApiTest, ResultsArriveInTheirBlocks)
{
    // One answer supplies several functions, each of which takes the fields it needs: the list for
    // paths, algorithms and names, text and event for the notification, the handle for the
    // connect, the bytes for the access rules and the response.
    Answer answer;
    // An ordinary string, one with a zero inside and an empty one. The length 3 has to be given
    // for the second, as the constructor without it would stop at the zero and store just "b".
    answer.list = {"|ROOT|a", std::string("b\0c", 3), ""};
    answer.text = "|ROOT|a|card";
    answer.event = 5;
    answer.handle = 0x123456789ul;
    answer.bytes = Buffer(g_bytes, 3);
    fakesvc::answerWith(answer);

    char **paths = nullptr;
    // ASSERT, because the array is read straight away and would be null after a failure.
    ASSERT_EQ(CardApplicationPath(nullptr, &paths), API_OK);
    EXPECT_STREQ(paths[0], "|ROOT|a");
    // As C text the second string ends at its inner zero, though its remaining byte is in the
    // block too.
    EXPECT_STREQ(paths[1], "b");
    EXPECT_STREQ(paths[2], "");
    // Three strings give entries 0 to 2, then the null entry that ends the array.
    EXPECT_EQ(paths[3], nullptr);
    // One call releases the pointer array together with the strings, because the pointers lead
    // into that same block; the single strings must not be freed.
    EXPECT_EQ(iso24727Free(paths), API_OK);

    char **algorithms = nullptr;
    ASSERT_EQ(CardApplicationAlgorithms(g_path, &algorithms), API_OK);
    EXPECT_EQ(algorithms[3], nullptr);
    iso24727Free(algorithms);

    tagOctetString *names = nullptr;
    ASSERT_EQ(CardApplicationList(1, &names), API_OK);
    // The three bytes plus the closing zero, which this kind of record counts.
    EXPECT_EQ(names[1].length, 4u);
    // memcmp over all four bytes also sees the 'c' behind the inner zero, which a string
    // comparison would miss.
    EXPECT_EQ(std::memcmp(names[1].data, "b\0c\0", 4), 0);
    // The empty string has length 1 for its zero byte, so it cannot be taken for the end record at
    // index 3, whose data is null.
    EXPECT_EQ(names[2].length, 1u);
    EXPECT_EQ(names[3].data, nullptr);
    iso24727Free(names);

    char *path = nullptr;
    // Starts at 0, so that the 5 below can only have come from the reply.
    NotifyEvent event = static_cast<NotifyEvent>(0);
    ASSERT_EQ(CardApplicationNotify(1, 0, &path, &event), API_OK);
    EXPECT_STREQ(path, "|ROOT|a|card");
    EXPECT_EQ(event, 5);
    iso24727Free(path);

    unsigned long handle = 0;
    ASSERT_EQ(CardApplicationConnect(g_path, true, &handle), API_OK);
    // The value needs 33 bits; cut to 32 it would arrive as 0x23456789.
    EXPECT_EQ(handle, 0x123456789ul);

    tagOctetString acl{nullptr, 0};
    ASSERT_EQ(ACLList(1, TargetType(0), g_name, &acl), API_OK);
    ASSERT_EQ(acl.length, 3u);
    EXPECT_EQ(std::memcmp(acl.data, g_bytes, 3), 0);
    // The zero byte behind the data belongs to the block though the length of 3 does not count it,
    // so reading index 3 stays within bounds.
    EXPECT_EQ(acl.data[3], 0);
    iso24727Free(acl.data);

    // Only the code changes; the answer still carries its bytes. This checks that a response is
    // also handed out with a failure code, so the caller has to release it then too.
    answer.code = API_INVALID_UAD;
    fakesvc::answerWith(answer);
    tagOctetString response{nullptr, 0};
    ASSERT_EQ(DIDAuthenticate(1, DIDScope(0), g_name, &g_three, &response), API_INVALID_UAD);
    EXPECT_EQ(response.length, 3u);
    iso24727Free(response.data);

    // A handle the reply carries is written also with a failure code; a code
    // outside the enumeration comes back unchanged.
    answer.code = 99;
    // Differs from the 0x123456789 that the variable still holds from the connect above, so the 77
    // proves that it was written again.
    answer.handle = 77;
    fakesvc::answerWith(answer);
    // Compared as a number, since 99 has no name in the enumeration.
    EXPECT_EQ(static_cast<int>(CardApplicationNotifyRegister(g_path, &handle)), 99);
    EXPECT_EQ(handle, 77u);
    // Releasing null succeeds, so callers may pass on a result that was not handed out without a
    // check of their own.
    EXPECT_EQ(iso24727Free(nullptr), API_OK);
}

// A refused call opens no connection: a fresh thread refused on every check
// leaves the service without a new client. The refusals run from C.
TEST_F(ApiTest, RefusalsOpenNoConnection)
{
    const int before = server->accepted();
    int refused = 0;
    // Connections belong to threads. The test's own thread may still have one from an earlier
    // test, and a call sent over it would leave the count of accepted clients as it was; a new
    // thread has to connect before it can send anything.
    std::thread caller([&] { refused = hubclientRefusalsFromC(); });
    // The thread writes refused through a reference, so it must have ended before the value is
    // read.
    caller.join();
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(server->accepted(), before);
    // A second sign beside the count: SetUp left the records empty, so one found here would come
    // from a call that should have been refused.
    EXPECT_TRUE(fakesvc::records().empty());
}

// Sixteen threads call at once, each on its own connection, and release
// every result.
TEST_F(ApiTest, SixteenThreadsAtOnce)
{
    Answer answer;
    answer.list = {"|ROOT|a", "|ROOT|b"};
    answer.bytes = Buffer(g_bytes, 3);
    fakesvc::answerWith(answer);
    Misses misses;
    std::vector<std::thread> threads;
    // 16 threads with 20 rounds of four calls each make 1280 calls, every one of them checked.
    for (int t = 0; t < 16; ++t) {
        // Only misses is shared, and it has its own lock. The results are local to each round, so
        // the threads share nothing else that they write to here.
        threads.emplace_back([&misses] {
            for (int i = 0; i < 20; ++i) {
                char **paths = nullptr;
                tagOctetString *names = nullptr;
                tagOctetString acl{nullptr, 0};
                unsigned long handle = 0;
                int code = CardApplicationPath(nullptr, &paths);
                // && stops at a failed code, so paths[1] is not read when no array came back.
                misses.check(code == API_OK && std::strcmp(paths[1], "|ROOT|b") == 0, "CardApplicationPath", code);
                code = CardApplicationList(1, &names);
                // "|ROOT|a" has 7 characters, and the counted zero byte makes 8.
                misses.check(code == API_OK && names[0].length == 8, "CardApplicationList", code);
                code = ACLList(1, TargetType(0), g_name, &acl);
                misses.check(code == API_OK && acl.length == 3, "ACLList", code);
                // A null path is refused. Mixing a refusal in among the good calls checks that the
                // thread's next round still works after it.
                code = CardApplicationConnect(nullptr, true, &handle);
                misses.check(code == API_INCORRECT_PARAMETER, "CardApplicationConnect", code);
                // Each round releases its own results; the pointers start as null, so this also
                // holds after a call that gave nothing.
                iso24727Free(paths);
                iso24727Free(names);
                iso24727Free(acl.data);
            }
        });
    }
    // All threads must have ended before the counts are read and before misses, which they refer
    // to, goes out of scope.
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(misses.count(), 0) << "first: " << misses.first();
}

// The dynamic symbol table holds the C interface and nothing else.
TEST(ApiSymbols, TheLibraryExportsTheCInterfaceOnly)
{
    // Compared as a whole set, so a missing function fails the test just as an additional symbol
    // does. An export added to the library or taken out of it has to be entered here too; the
    // order does not matter.
    const std::set<std::string> expected = {"iso24727Free",
                                            "Initialize",
                                            "Terminate",
                                            "ACLAccessRuleModify",
                                            "ACLList",
                                            "CardApplicationAlgorithms",
                                            "CardApplicationClear",
                                            "CardApplicationConnect",
                                            "CardApplicationConnectEx",
                                            "CardApplicationCreate",
                                            "CardApplicationDelete",
                                            "CardApplicationDisconnect",
                                            "CardApplicationEndSession",
                                            "CardApplicationInit",
                                            "CardApplicationList",
                                            "CardApplicationNotify",
                                            "CardApplicationNotifyRegister",
                                            "CardApplicationNotifyUnregister",
                                            "CardApplicationPath",
                                            "CardApplicationServiceCreate",
                                            "CardApplicationServiceDelete",
                                            "CardApplicationServiceDescribe",
                                            "CardApplicationServiceList",
                                            "CardApplicationServiceLoad",
                                            "CardApplicationStartSession",
                                            "DIDAuthenticate",
                                            "GetFunctionList",
                                            "DIDCreate",
                                            "DIDDeAuthenticate",
                                            "DIDDelete",
                                            "DIDGet",
                                            "DIDList",
                                            "DIDUpdate",
                                            "DSICreate",
                                            "DSIDelete",
                                            "DSIList",
                                            "DSIRead",
                                            "DSIWrite",
                                            "DataSetCreate",
                                            "DataSetDelete",
                                            "DataSetList",
                                            "DataSetSelect",
                                            "Decipher",
                                            "DeleteApplet",
                                            "DeleteMF",
                                            "Encipher",
                                            "ExecuteAction",
                                            "GetRandom",
                                            "Hash",
                                            "LoadApplet",
                                            "PathObjectCapabilities",
                                            "ReconnectStartsService",
                                            "Sign",
                                            "VerifyCertificate",
                                            "VerifySignature",
                                            "CardApplicationStartSession_dnt",
                                            "DIDAuthenticate_dnt",
                                            "DIDDeAuthenticate_dnt",
                                            "Encipher_dnt",
                                            "Decipher_dnt",
                                            "Hash_dnt",
                                            "Sign_dnt",
                                            "VerifySignature_dnt",
                                            "VerifyCertificate_dnt",
                                            "DIDCreate_dnt",
                                            "DIDGet_dnt",
                                            "DIDUpdate_dnt",
                                            "DIDDelete_dnt",
                                            "ACLList_dnt",
                                            "DSICreate_dnt",
                                            "DSIDelete_dnt",
                                            "DSIWrite_dnt",
                                            "DSIRead_dnt",
                                            "DIDList_dnt",
                                            "DSIList_dnt",
                                            "iso24727CardMemoryFull",
                                            "iso24727ServiceLate"};
    // -D reads the dynamic symbol table, which is what other programs can link to, and
    // --defined-only leaves out the symbols that the library itself takes from elsewhere. The
    // quotes keep a path with spaces in one piece for the shell.
    const std::string command = std::string("nm -D --defined-only '") + HUBCLIENT_LIBRARY + "'";
    // pclose as the deleter ends the command on every way out of the test, including a failed
    // ASSERT; it is not called for a null pointer.
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> exported;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe.get())) {
        char address[64], kind[8], name[512];
        // A line counts only with all three fields: address, kind and name. Each width is one less
        // than its array, which leaves room for the closing zero. If the command fails and prints
        // nothing usable, the set stays empty and the comparison below fails.
        if (std::sscanf(line, "%63s %7s %511s", address, kind, name) == 3)
            exported.insert(name);
    }
    EXPECT_EQ(exported, expected);
}

// The DID, data-set, DSI, cryptographic, action and applet functions send
// their calls with every value converted.
TEST_F(ApiTest, DataFunctionsSendTheirCallsAndValues)
{
    const Buffer three(g_bytes, 3);
    unsigned char two[] = {0x0B, 0x0C};
    // The second record points at data but has length 0 and must travel as an empty buffer. The
    // types 9 and 4 appear nowhere in the expected values: only the contents of the markers are
    // sent. The last record ends the list and is not sent either.
    tagMarker markers[] = {{9, {g_bytes, 3}}, {4, {two, 0}}, {0xFFFFFFFFu, {nullptr, 0}}};
    tagMarker updates[] = {{9, {two, 2}}, {0xFFFFFFFFu, {nullptr, 0}}};
    // The null in the third field is expected as an empty text, sent ahead of the markers.
    tagDIDCreationData creation{g_path, markers, nullptr};
    char oid[] = "1.2.3";
    // Ends at the null entry, like the request lists; the service should see two strings.
    const char *aids[] = {"A1", "B2", nullptr};
    unsigned char zeroed[] = {'x', 0, 'y'};
    // Three bytes with a zero in the middle. DeleteApplet sends this record as a string, and all
    // three have to arrive, not just the 'x'.
    tagOctetString withZero{zeroed, 3};
    tagOctetString out{nullptr, 0};
    tagDIDDiscoveryData found{};
    char **texts = nullptr;
    PathCapabilities *record = nullptr;
    const std::string pin("PIN");
    // Laid out like the table of the card application functions: number, call, expected values.
    // Rows that served() excludes have "" in the last column, which is not compared. Two rows show
    // what is passed on rather than refused: GetRandom with a count of 0, sent as an unsigned
    // short, and VerifySignature with a null text, sent as an empty one.
    const struct {
        unsigned id;
        std::function<iso24727ReturnCode()> call;
        std::string values;
    } table[] = {
        {42, [&] { return DIDCreate(5, g_name, &creation, nullptr, &g_three); },
         encode(5ul) + encode(pin) + encode(std::string(g_path)) + encode(std::string()) +
             encode(fakesvc::BufferList{three, Buffer()}) + encode(Buffer()) + encode(three)},
        {47, [&] { return DIDDeAuthenticate(5, DIDScope(2), g_name); }, encode(5ul) + encode(2) + encode(pin)},
        {45, [&] { return DIDDelete(5, g_name); }, encode(5ul) + encode(pin)},
        {43, [&] { return DIDGet(5, DIDScope(1), g_name, &found, &out); }, encode(5ul) + encode(1) + encode(pin)},
        {41, [&] { return DIDList(5, nullptr, &texts); }, encode(5ul) + encode(std::string())},
        {44, [&] { return DIDUpdate(5, g_name, updates, nullptr); },
         encode(5ul) + encode(pin) + encode(fakesvc::BufferList{Buffer(two, 2)}) + encode(Buffer())},
        {30, [&] { return DSICreate(5, g_name, &g_three); }, encode(5ul) + encode(pin) + encode(three)},
        {31, [&] { return DSIDelete(5, g_name); }, encode(5ul) + encode(pin)},
        {29, [&] { return DSIList(5, &texts); }, encode(5ul)},
        {33, [&] { return DSIRead(5, g_name, &out); }, encode(5ul) + encode(pin)},
        {32, [&] { return DSIWrite(5, g_name, &g_three); }, encode(5ul) + encode(pin) + encode(three)},
        {26, [&] { return DataSetCreate(5, g_name, nullptr); }, ""},
        {28, [&] { return DataSetDelete(5, g_name); }, ""},
        {25, [&] { return DataSetList(5, &texts); }, encode(5ul)},
        {27, [&] { return DataSetSelect(5, g_name); }, encode(5ul) + encode(pin)},
        {35, [&] { return Decipher(5, DIDScope(1), g_name, &g_three, &out); },
         encode(5ul) + encode(1) + encode(pin) + encode(three)},
        {10, [&] { return DeleteApplet(5, &withZero, nullptr, "P"); },
         encode(5ul) + encode(std::string("x\0y", 3)) + encode(std::string()) + encode(std::string("P"))},
        {11, [&] { return DeleteMF(5); }, encode(5ul)},
        {34, [&] { return Encipher(5, DIDScope(1), g_name, &g_three, &out); },
         encode(5ul) + encode(1) + encode(pin) + encode(three)},
        {24, [&] { return ExecuteAction(5, Cryptographic, g_name, &g_three, &out); },
         encode(5ul) + encode(4) + encode(pin) + encode(three)},
        {36, [&] { return GetRandom(5, 0, &out); }, encode(5ul) + encode(static_cast<unsigned short>(0))},
        {37, [&] { return Hash(5, DIDScope(0), g_empty, &g_three, &out); }, ""},
        {9, [&] { return LoadApplet(5, "c.cap", nullptr, "sd", "cl", aids); },
         encode(5ul) + encode(std::string("c.cap")) + encode(std::string()) + encode(std::string("sd")) +
             encode(std::string("cl")) + encode(fakesvc::StringList{"A1", "B2"})},
        {51, [&] { return PathObjectCapabilities(g_path, &record); }, encode(std::string(g_path))},
        {38, [&] { return Sign(5, DIDScope(1), g_name, oid, &g_three, &out); },
         encode(5ul) + encode(1) + encode(pin) + encode(std::string(oid)) + encode(three)},
        {40, [&] { return VerifyCertificate(5, DIDScope(0), g_empty, 3, &g_three); }, ""},
        {39, [&] { return VerifySignature(5, DIDScope(1), g_name, nullptr, &g_three, &g_three); },
         encode(5ul) + encode(1) + encode(pin) + encode(std::string()) + encode(three) + encode(three)},
    };
    for (const auto &row : table) {
        Answer answer;
        answer.code = API_NOT_IMPLEMENTED;
        // Renewed in each turn, because the single record expected below must stem from this row.
        fakesvc::answerWith(answer);
        EXPECT_EQ(row.call(), API_NOT_IMPLEMENTED) << row.id;
        const auto seen = fakesvc::records();
        if (!served(row.id)) {
            EXPECT_TRUE(seen.empty()) << row.id;
            continue;
        }
        // Guards the accesses to seen[0] that follow.
        ASSERT_EQ(seen.size(), 1u) << row.id;
        EXPECT_EQ(seen[0].id, row.id);
        EXPECT_EQ(seen[0].values, row.values) << row.id;
    }
    // Shared by all rows through the captures, so this covers every function that could have
    // written to them.
    EXPECT_EQ(texts, nullptr);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(out.data, nullptr);
}

// DIDGet's reply becomes one marker block, two texts and the attribute
// block; a reply without markers leaves Markers null.
TEST_F(ApiTest, DIDGetResultsThroughTheReply)
{
    unsigned char two[] = {0x0B, 0x0C};
    Answer answer;
    answer.text = "proto";
    // Two values of different length, 3 and 2 bytes, so that a wrong offset of the second one is
    // noticed.
    answer.markers = {Buffer(g_bytes, 3), Buffer(two, 2)};
    answer.bytes = Buffer(two, 2);
    fakesvc::answerWith(answer);
    tagDIDDiscoveryData found{};
    tagOctetString attributes{};
    ASSERT_EQ(DIDGet(1, DIDScope(0), g_name, &found, &attributes), API_OK);
    ASSERT_NE(found.Markers, nullptr);
    EXPECT_EQ(found.Markers[1].Value.length, 2u);
    // Two values need three records with the end record. Their bytes start right behind the third,
    // and the first value takes 3 of them, so the second begins at offset 3.
    EXPECT_EQ(found.Markers[1].Value.data, reinterpret_cast<unsigned char *>(found.Markers + 3) + 3);
    EXPECT_EQ(found.Markers[2].Type, 0xFFFFFFFFu);
    // The answer has a single text, and the service gives it for both fields.
    EXPECT_STREQ(found.Protocol, "proto");
    EXPECT_STREQ(found.Qualifier, "proto");
    EXPECT_EQ(attributes.length, 2u);
    // The markers, the two texts and the attributes are four separate blocks, each with its own
    // release; the marker values go with their records.
    iso24727Free(found.Markers);
    iso24727Free(found.Protocol);
    iso24727Free(found.Qualifier);
    iso24727Free(attributes.data);

    // found and attributes are deliberately not reset here: they still hold the addresses released
    // above. The null checks below therefore prove that the call writes the fields itself, even
    // when the reply has nothing for them.
    fakesvc::answerWith(Answer());
    ASSERT_EQ(DIDGet(1, DIDScope(0), g_name, &found, &attributes), API_OK);
    EXPECT_EQ(found.Markers, nullptr);
    EXPECT_EQ(found.Protocol, nullptr);
    EXPECT_EQ(found.Qualifier, nullptr);
    EXPECT_EQ(attributes.data, nullptr);

    // Four bytes for each number, lowest byte first: 1 for the type and 8 for the size.
    const unsigned char bytes[8] = {1, 0, 0, 0, 8, 0, 0, 0};
    answer = Answer();
    answer.bytes = Buffer(bytes, sizeof bytes);
    fakesvc::answerWith(answer);
    PathCapabilities *record = nullptr;
    ASSERT_EQ(PathObjectCapabilities(g_path, &record), API_OK);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->type, 1);
    EXPECT_EQ(record->size, 8);
    iso24727Free(record);
}

// The function table: version 2.0, then the 54 addresses in order, each the
// library's own symbol; the same table on every call.
TEST(ApiFunctionList, EveryEntryIsTheExportOfItsName)
{
    // The order is part of the interface, since callers reach a function by its position in the
    // table. A name moved here without the table, or the other way round, fails at that entry.
    const char *const order[] = {"GetFunctionList",
                                 "iso24727Free",
                                 "Initialize",
                                 "Terminate",
                                 "CardApplicationPath",
                                 "CardApplicationNotifyRegister",
                                 "CardApplicationNotifyUnregister",
                                 "CardApplicationNotify",
                                 "CardApplicationInit",
                                 "CardApplicationClear",
                                 "LoadApplet",
                                 "DeleteApplet",
                                 "DeleteMF",
                                 "CardApplicationAlgorithms",
                                 "PathObjectCapabilities",
                                 "CardApplicationConnect",
                                 "CardApplicationConnectEx",
                                 "CardApplicationDisconnect",
                                 "CardApplicationStartSession",
                                 "CardApplicationEndSession",
                                 "CardApplicationList",
                                 "CardApplicationCreate",
                                 "CardApplicationDelete",
                                 "CardApplicationServiceList",
                                 "CardApplicationServiceCreate",
                                 "CardApplicationServiceLoad",
                                 "CardApplicationServiceDelete",
                                 "CardApplicationServiceDescribe",
                                 "ExecuteAction",
                                 "DataSetList",
                                 "DataSetCreate",
                                 "DataSetSelect",
                                 "DataSetDelete",
                                 "DSIList",
                                 "DSICreate",
                                 "DSIDelete",
                                 "DSIWrite",
                                 "DSIRead",
                                 "Encipher",
                                 "Decipher",
                                 "GetRandom",
                                 "Hash",
                                 "Sign",
                                 "VerifySignature",
                                 "VerifyCertificate",
                                 "DIDList",
                                 "DIDCreate",
                                 "DIDGet",
                                 "DIDUpdate",
                                 "DIDDelete",
                                 "DIDAuthenticate",
                                 "DIDDeAuthenticate",
                                 "ACLList",
                                 "ACLAccessRuleModify"};
    static_assert(sizeof order / sizeof order[0] == 54, "54 entries");
    // RTLD_NOLOAD gives a handle only if the library is already loaded and does not load a second
    // copy, whose addresses would differ from those in the table. The handle still counts as a
    // reference, which dlclose gives back.
    std::unique_ptr<void, int (*)(void *)> library(dlopen(HUBCLIENT_LIBRARY, RTLD_NOW | RTLD_NOLOAD), dlclose);
    ASSERT_NE(library, nullptr) << dlerror();
    tagFunctionList *table = nullptr;
    ASSERT_EQ(GetFunctionList(&table), API_OK);
    tagFunctionList *again = nullptr;
    ASSERT_EQ(GetFunctionList(&again), API_OK);
    EXPECT_EQ(table, again);
    // Two version bytes followed directly by the pointers, with no padding between: 2 + 54 * 8 =
    // 434 bytes where pointers have 8.
    EXPECT_EQ(sizeof(tagFunctionList), 2 + 54 * sizeof(void *));
    const auto *bytes = reinterpret_cast<const unsigned char *>(table);
    EXPECT_EQ(bytes[0], 2);
    EXPECT_EQ(bytes[1], 0);
    for (std::size_t i = 0; i < 54; ++i) {
        void *entry = nullptr;
        // The entries lie at offsets 2, 10, 18 and so on, which are not aligned for a pointer, so
        // each is copied out bytewise instead of being read in place.
        std::memcpy(&entry, bytes + 2 + i * sizeof(void *), sizeof entry);
        // Looks the name up through the library's own handle and compares addresses, so two
        // entries swapped in the table are found although both are valid functions. The message
        // names the entry.
        EXPECT_EQ(entry, dlsym(library.get(), order[i])) << order[i];
    }
    EXPECT_EQ(GetFunctionList(nullptr), API_INCORRECT_PARAMETER);
}

// The name variants from C++: names travel as hexadecimal text, listed
// names come back as bytes appended to the caller's list.
TEST_F(ApiTest, NameVariantsFromCpp)
{
    // Starts with a zero byte, so any step that handles the name as C text would make it empty.
    // The length 3 is needed for the string to take in the whole literal.
    const std::string name("\x00\x1F\xAB", 3);
    Answer answer;
    answer.bytes = Buffer(g_bytes, 3);
    fakesvc::answerWith(answer);
    tagOctetString signature{nullptr, 0};
    ASSERT_EQ(Sign_dnt(5, DIDScope(0), name, nullptr, &g_three, &signature), API_OK);
    EXPECT_EQ(signature.length, 3u);
    iso24727Free(signature.data);
    auto seen = fakesvc::records();
    ASSERT_EQ(seen.size(), 1u);
    // Two digits for each byte, leading zeros included: 00, 1F and AB become "001FAB". The null
    // algorithm text travels as an empty one.
    EXPECT_EQ(seen[0].values, encode(5ul) + encode(0) + encode(std::string("001FAB")) + encode(std::string()) +
                                  encode(Buffer(g_bytes, 3)));

    answer = Answer();
    // The second name decodes as 0x50, 0x49, 0x4E, which is "PIN"; the first gives back the three
    // bytes of name.
    answer.list = {"001FAB", "50494E"};
    fakesvc::answerWith(answer);
    // An entry that is already there shows whether the calls append or replace.
    std::vector<std::string> names = {"first"};
    ASSERT_EQ(DSIList_dnt(5, &names), API_OK);
    ASSERT_EQ(DIDList_dnt(5, nullptr, &names), API_OK);
    // One entry from before and two from each of the two calls make five, in the order of the
    // calls.
    EXPECT_EQ(names, (std::vector<std::string>{"first", name, "PIN", name, "PIN"}));
    // The answer keeps its two names and only the code changes, so the unchanged count of 5 below
    // shows that a failed call adds nothing, even when the reply has a list.
    answer.code = API_INVALID_HANDLE;
    fakesvc::answerWith(answer);
    EXPECT_EQ(DSIList_dnt(5, &names), API_INVALID_HANDLE);
    EXPECT_EQ(names.size(), 5u);
}

// Every function that stores on the card, plain and by name bytes: a 7 the
// service says is the card's memory is told from the service's lack of
// memory, and neither mark outlives the next call.
TEST_F(ApiTest, TheCardsMemoryIsToldFromTheServices)
{
    // One list serves both the create and the update calls; they only read it, so it can be used
    // again in every row.
    tagMarker markers[] = {{0, {g_bytes, 3}}, {0xFFFFFFFFu, {nullptr, 0}}};
    tagDIDCreationData creation{g_path, markers, nullptr};
    const std::string name("\x01\x02", 2);
    // The four storing functions, each in its plain form and in the form that takes the name as
    // bytes. A further function that stores on the card belongs in this list.
    const struct {
        const char *what;
        std::function<iso24727ReturnCode()> call;
    } calls[] = {
        {"DIDCreate", [&] { return DIDCreate(5, g_name, &creation, nullptr, nullptr); }},
        {"DIDUpdate", [&] { return DIDUpdate(5, g_name, markers, nullptr); }},
        {"DSICreate", [&] { return DSICreate(5, g_name, &g_three); }},
        {"DSIWrite", [&] { return DSIWrite(5, g_name, &g_three); }},
        {"DIDCreate_dnt", [&] { return DIDCreate_dnt(5, name, &creation, nullptr, nullptr); }},
        {"DIDUpdate_dnt", [&] { return DIDUpdate_dnt(5, name, markers, nullptr); }},
        {"DSICreate_dnt", [&] { return DSICreate_dnt(5, name, &g_three); }},
        {"DSIWrite_dnt", [&] { return DSIWrite_dnt(5, name, &g_three); }},
    };
    // What the service replies and whether the mark should then be set. It takes both the code 7
    // and the service's word: the second row lacks the word, the third has it with another code,
    // and in both the mark stays clear.
    const struct {
        int code;
        bool cardMemory; // as the service's entry says
        bool marked;
    } answers[] = {
        {API_INSUFFICIENT_RESOURCES, true, true},
        {API_INSUFFICIENT_RESOURCES, false, false},
        {API_NAME_EXISTS, true, false},
    };
    // Eight functions times three answers give 24 combinations, each followed by a successful
    // call.
    for (const auto &call : calls) {
        for (const auto &row : answers) {
            SCOPED_TRACE(std::string(call.what) + " " + std::to_string(row.code) +
                         (row.cardMemory ? ", the card's memory" : ""));
            Answer answer;
            answer.code = row.code;
            answer.cardMemory = row.cardMemory;
            fakesvc::answerWith(answer);
            EXPECT_EQ(call.call(), row.code);
            // Has to be asked before the next call and on the same thread: the mark is kept per
            // thread, and every export clears it as it begins.
            EXPECT_EQ(iso24727CardMemoryFull(), row.marked);
            // The same function now succeeds. After the first row the mark was set, so the check
            // that follows shows it being cleared and not merely staying clear.
            fakesvc::answerWith(Answer());
            EXPECT_EQ(call.call(), API_OK);
            EXPECT_FALSE(iso24727CardMemoryFull());
        }
    }
}

// Sixteen threads call the new functions at once and release every result.
TEST_F(ApiTest, SixteenThreadsCallTheDataFunctions)
{
    unsigned char two[] = {0x0B, 0x0C};
    Answer answer;
    // Hexadecimal for "A" and "BC". The plain list function hands the texts out as they are, while
    // the variant for name bytes decodes them, so both readings are checked below against the same
    // answer.
    answer.list = {"41", "4243"};
    answer.bytes = Buffer(g_bytes, 3);
    answer.text = "t";
    answer.markers = {Buffer(two, 2)};
    fakesvc::answerWith(answer);
    Misses misses;
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&misses] {
            for (int i = 0; i < 10; ++i) {
                // Declared inside the loop, so that every round starts with null results and an
                // empty list of names; DSIList_dnt appends, and a list kept between rounds would
                // grow past the 2 names expected.
                tagDIDDiscoveryData found{};
                tagOctetString attributes{}, out{};
                char **texts = nullptr;
                PathCapabilities *record = nullptr;
                std::vector<std::string> names;
                int code = DIDGet(1, DIDScope(0), g_name, &found, &attributes);
                misses.check(code == API_OK && found.Markers != nullptr, "DIDGet", code);
                iso24727Free(found.Markers);
                iso24727Free(found.Protocol);
                iso24727Free(found.Qualifier);
                iso24727Free(attributes.data);
                // out is used for several calls in turn. Each result must be released before the
                // next call writes over its address, or the block is lost.
                code = DSIRead(1, g_name, &out);
                misses.check(code == API_OK && out.length == 3, "DSIRead", code);
                iso24727Free(out.data);
                code = GetRandom(1, 3, &out);
                misses.check(code == API_OK && out.length == 3, "GetRandom", code);
                iso24727Free(out.data);
                code = DIDList(1, nullptr, &texts);
                // Still "4243", as the plain function does not decode names.
                misses.check(code == API_OK && std::strcmp(texts[1], "4243") == 0, "DIDList", code);
                iso24727Free(texts);
                code = PathObjectCapabilities(g_path, &record);
                misses.check(code == API_OK, "PathObjectCapabilities", code);
                iso24727Free(record);
                code = DSIList_dnt(1, &names);
                // 0x42 and 0x43 are 'B' and 'C'. The size is tested first, so names[1] is read
                // only when it exists.
                misses.check(code == API_OK && names.size() == 2 && names[1] == "BC", "DSIList_dnt", code);
                // One of the functions that served() excludes, so API_NOT_IMPLEMENTED is right
                // here although the configured answer is a success.
                code = Hash(1, DIDScope(0), g_name, &g_three, &out);
                misses.check(code == API_NOT_IMPLEMENTED, "Hash", code);
            }
        });
    }
    // Joined before the result is judged, since the threads hold a reference to misses.
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(misses.count(), 0) << "first: " << misses.first();
}

} // namespace
