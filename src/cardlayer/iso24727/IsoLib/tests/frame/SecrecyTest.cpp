// The security-officer PIN of initApplication never reaches the trace.
#include <algorithm>

#include <gtest/gtest.h>

#include "../nodes/Fakes.h"
#include "FrameFakes.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/management/connection/CardApplicationConnection.h"
#include "iso24727/management/node/ApplicationNode.h"
#include "iso24727/management/node/CardNode.h"
#include "iso24727/management/node/SlotNode.h"
#include "qvtest/TestEnvironment.h"

namespace
{

// Every test of this program runs with tracing on, into a log of its own.
const qvtest::Environment &g_environment = qvtest::environment();

using namespace iso24727::management;

// Sends a PIN through initApplication with tracing on, then searches the log for it as plain text
// and as hex.
TEST(FrameSecrecy, SecurityOfficerPinNotTraced)
{
    qvtest::Environment::clearLog();
    const std::string soPin = "86420975";
    {
        // The inner block destroys the connection and the fakes before the log is read, so traces
        // written during their destruction are searched too.
        frametest::Recorder recorder;
        frametest::Failures failures;
        auto terminal = boost::make_shared<nodestest::NodeTerminal>();
        auto slot = boost::make_shared<node::SlotNode>(terminal, 1);
        auto cardNode = boost::make_shared<node::CardNode>(slot, boost::make_shared<nodestest::FakeCard>(), nullptr);
        slot->addChild(cardNode);
        auto application = boost::make_shared<frametest::TestCardApplication>(recorder, failures);
        auto node = boost::make_shared<node::ApplicationNode>(cardNode, application, nullptr);
        cardNode->addChild(node);
        auto channel = boost::make_shared<frametest::RecordingChannel>(recorder, failures);
        connection::CardApplicationConnection connection(channel, node, nullptr);
        const qv::Buffer pin(reinterpret_cast<const unsigned char *>(soPin.data()), soPin.size());
        connection.initApplication(qv::Buffer::fromHex("A0000001"), pin, "profile");
        // A DID read traces, so the log shows that tracing is on.
        EXPECT_ANY_THROW(connection.getACL(2, connection::hexEncodeName("none")));
        // Proves that the PIN really reached the application; a call that stopped earlier would
        // leave the log without it for the wrong reason.
        EXPECT_EQ(recorder.count("app.init"), 1u);
    }
    const std::string log = qvtest::Environment::log();
    // Fatal, because in an empty log the searches below would succeed without showing anything.
    ASSERT_NE(log.find("getDids"), std::string::npos) << "tracing is off";
    const qv::Buffer value(reinterpret_cast<const unsigned char *>(soPin.data()), soPin.size());
    EXPECT_EQ(log.find(soPin), std::string::npos);
    // Covers the usual dump layouts: a digit 8 is byte 38, so the PIN may appear as 3836..., "38
    // 36 ..." or "38:36:...".
    for (const std::string separator : {"", " ", ":"}) {
        std::string upper = value.toHex(separator), lower = upper;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        for (const std::string &form : {upper, lower}) {
            // With a separator the last character is cut off, so that a dump ending right after
            // the last byte is still found.
            const std::string trimmed = separator.empty() ? form : form.substr(0, form.size() - 1);
            EXPECT_EQ(log.find(trimmed), std::string::npos) << trimmed;
        }
    }
}

} // namespace
