#include <string>

#include <gtest/gtest.h>

#include "HalcyteTestSupport.h"
#include "qvtest/TestEnvironment.h"

namespace
{

using namespace halcyte_test;
using card::testing::ScriptedChannel;

const qvtest::Environment &g_environment = qvtest::environment();

TEST(HalcyteLog, OperationsLogTheirSignatureButNoBytes)
{
    const auto card = quietCard("Halcyte33");
    qvtest::Environment::clearLog();
    const std::string secret = "5EC7E75EC7E75EC7";
    ScriptedChannel channel;
    channel
        .expect("0088000008" + secret + "00", "A1B2C3D4E5F60718"
                                              "9000")
        .expect("00E40200025EC7", "9000");
    EXPECT_EQ(card->internalAuthenticate(channel, hex(secret)).toHex(), "A1B2C3D4E5F60718");
    card->deleteFile(channel, hex("5EC7"));

    const std::string messages = qvtest::Environment::logMessages();
    EXPECT_NE(messages.find("internalAuthenticate"), std::string::npos) << messages;
    EXPECT_NE(messages.find("deleteFile"), std::string::npos) << messages;
    for (const char *bytes : {"5EC7", "5ec7", "A1B2", "a1b2"})
        EXPECT_EQ(messages.find(bytes), std::string::npos) << bytes;
}

} // namespace
