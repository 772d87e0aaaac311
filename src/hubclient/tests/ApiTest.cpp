// The C interface of libhubclient.so over the real stub and pipe against a
// recording service in this process: what each function sends, what it
// hands out, what it refuses, and what the library exports.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FakeService.h"
#include "hubclient/iso24727.h"
#include "qvtest/TestEnvironment.h"

extern "C" int hubclientRefusalsFromC(void);

namespace
{

using fakesvc::Answer;
using fakesvc::encode;
using qv::Buffer;

const qvtest::Environment &g_environment = qvtest::environment();

class ApiTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        runtime = new streamtest::RuntimeDir();
        server = new fakesvc::Server();
    }
    static void TearDownTestSuite()
    {
        delete server;
        delete runtime;
    }
    void SetUp() override { fakesvc::answerWith(Answer()); }

    static streamtest::RuntimeDir *runtime;
    static fakesvc::Server *server;
};
streamtest::RuntimeDir *ApiTest::runtime = nullptr;
fakesvc::Server *ApiTest::server = nullptr;

unsigned char g_bytes[] = {0x01, 0x00, 0xA0};
tagOctetString g_three{g_bytes, 3};
char g_path[] = "|ROOT|reader";
char g_name[] = "PIN";

bool served(unsigned id)
{
    static const std::set<unsigned> notServed = {14, 15, 17, 18, 19, 20, 21, 22, 23, 49};
    return notServed.count(id) == 0;
}

// Each function sends its remote call with every value converted: null
// texts and lists as empty ones, a name record as a string of its bytes.
TEST_F(ApiTest, EveryFunctionSendsItsCallAndValues)
{
    const Buffer three(g_bytes, 3);
    const std::string threeText(reinterpret_cast<char *>(g_bytes), 3);
    char *requests[] = {g_path, g_name, nullptr};
    unsigned long handle = 0;
    NotifyEvent event;
    char *text = nullptr;
    char **texts = nullptr;
    tagOctetString *records = nullptr;
    CardApplicationServiceName *names = nullptr;
    tagOctetString out{nullptr, 0};
    const CardApplicationServiceName seven = static_cast<CardApplicationServiceName>(7);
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
        answer.code = API_NOT_IMPLEMENTED;
        fakesvc::answerWith(answer);
        EXPECT_EQ(row.call(), API_NOT_IMPLEMENTED);
        const auto seen = fakesvc::records();
        if (!served(row.id)) {
            // The service decodes it in full and answers 19 itself.
            EXPECT_TRUE(seen.empty());
            continue;
        }
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].id, row.id);
        EXPECT_EQ(seen[0].values, row.values);
    }
    // Nothing was handed out for code 19.
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(texts, nullptr);
    EXPECT_EQ(records, nullptr);
    EXPECT_EQ(names, nullptr);
    EXPECT_EQ(out.data, nullptr);
}

// Results travel through the reply into one block each, released by one
// iso24727Free (AddressSanitizer reports a leak or a bad access otherwise).
TEST_F(ApiTest, ResultsArriveInTheirBlocks)
{
    Answer answer;
    answer.list = {"|ROOT|a", std::string("b\0c", 3), ""};
    answer.text = "|ROOT|a|card";
    answer.event = 5;
    answer.handle = 0x123456789ul;
    answer.bytes = Buffer(g_bytes, 3);
    fakesvc::answerWith(answer);

    char **paths = nullptr;
    ASSERT_EQ(CardApplicationPath(nullptr, &paths), API_OK);
    EXPECT_STREQ(paths[0], "|ROOT|a");
    EXPECT_STREQ(paths[1], "b");
    EXPECT_STREQ(paths[2], "");
    EXPECT_EQ(paths[3], nullptr);
    EXPECT_EQ(iso24727Free(paths), API_OK);

    char **algorithms = nullptr;
    ASSERT_EQ(CardApplicationAlgorithms(g_path, &algorithms), API_OK);
    EXPECT_EQ(algorithms[3], nullptr);
    iso24727Free(algorithms);

    tagOctetString *names = nullptr;
    ASSERT_EQ(CardApplicationList(1, &names), API_OK);
    EXPECT_EQ(names[1].length, 4u);
    EXPECT_EQ(std::memcmp(names[1].data, "b\0c\0", 4), 0);
    EXPECT_EQ(names[2].length, 1u);
    EXPECT_EQ(names[3].data, nullptr);
    iso24727Free(names);

    char *path = nullptr;
    NotifyEvent event = static_cast<NotifyEvent>(0);
    ASSERT_EQ(CardApplicationNotify(1, 0, &path, &event), API_OK);
    EXPECT_STREQ(path, "|ROOT|a|card");
    EXPECT_EQ(event, 5);
    iso24727Free(path);

    unsigned long handle = 0;
    ASSERT_EQ(CardApplicationConnect(g_path, true, &handle), API_OK);
    EXPECT_EQ(handle, 0x123456789ul);

    tagOctetString acl{nullptr, 0};
    ASSERT_EQ(ACLList(1, TargetType(0), g_name, &acl), API_OK);
    ASSERT_EQ(acl.length, 3u);
    EXPECT_EQ(std::memcmp(acl.data, g_bytes, 3), 0);
    EXPECT_EQ(acl.data[3], 0);
    iso24727Free(acl.data);

    answer.code = API_INVALID_UAD;
    fakesvc::answerWith(answer);
    tagOctetString response{nullptr, 0};
    ASSERT_EQ(DIDAuthenticate(1, DIDScope(0), g_name, &g_three, &response), API_INVALID_UAD);
    EXPECT_EQ(response.length, 3u);
    iso24727Free(response.data);

    // A handle the reply carries is written also with a failure code; a code
    // outside the enumeration comes back unchanged.
    answer.code = 99;
    answer.handle = 77;
    fakesvc::answerWith(answer);
    EXPECT_EQ(static_cast<int>(CardApplicationNotifyRegister(g_path, &handle)), 99);
    EXPECT_EQ(handle, 77u);
    EXPECT_EQ(iso24727Free(nullptr), API_OK);
}

// A refused call opens no connection: a fresh thread refused on every check
// leaves the service without a new client. The refusals run from C.
TEST_F(ApiTest, RefusalsOpenNoConnection)
{
    const int before = server->accepted();
    int refused = 0;
    std::thread caller([&] { refused = hubclientRefusalsFromC(); });
    caller.join();
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(server->accepted(), before);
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
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&failures] {
            for (int i = 0; i < 20; ++i) {
                char **paths = nullptr;
                tagOctetString *names = nullptr;
                tagOctetString acl{nullptr, 0};
                unsigned long handle = 0;
                if (CardApplicationPath(nullptr, &paths) != API_OK || std::strcmp(paths[1], "|ROOT|b") != 0)
                    ++failures;
                if (CardApplicationList(1, &names) != API_OK || names[0].length != 8)
                    ++failures;
                if (ACLList(1, TargetType(0), g_name, &acl) != API_OK || acl.length != 3)
                    ++failures;
                if (CardApplicationConnect(nullptr, true, &handle) != API_INCORRECT_PARAMETER)
                    ++failures;
                iso24727Free(paths);
                iso24727Free(names);
                iso24727Free(acl.data);
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}

// The dynamic symbol table holds the C interface and nothing else.
TEST(ApiSymbols, TheLibraryExportsTheCInterfaceOnly)
{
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
                                            "DIDAuthenticate"};
    const std::string command = std::string("nm -D --defined-only '") + HUBCLIENT_LIBRARY + "'";
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> exported;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe.get())) {
        char address[64], kind[8], name[512];
        if (std::sscanf(line, "%63s %7s %511s", address, kind, name) == 3)
            exported.insert(name);
    }
    EXPECT_EQ(exported, expected);
}

} // namespace
