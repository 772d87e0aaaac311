// getACL and the card-management operations of a card-application
// connection under client-chosen names, target types, AID texts and AID
// lists, over recording fakes of the channel and the application.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FrameFakes.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/Iso24727Types.h"
#include "iso24727/management/connection/CardApplicationConnection.h"
#include "iso24727/management/node/AppletNode.h"
#include "iso24727/management/node/ApplicationNode.h"
#include "iso24727/management/node/CardNode.h"
#include "iso24727/management/node/SlotNode.h"
#include "nodes/Fakes.h"

namespace
{

using namespace iso24727::management;

// Gives the connection a real observer whose callbacks do nothing, so notifications can be sent
// without affecting the run.
class QuietObserver : public ICardStateObserver
{
public:
    void cardContentChanged(card::IChannel &, const boost::shared_ptr<node::INode> &) override {}
    void nodeRemoved(card::IChannel &, const boost::shared_ptr<node::INode> &) override {}
    void applicationChanged(card::IChannel &, const boost::shared_ptr<node::INode> &) override {}
    void cardEmptied(card::IChannel &, const boost::shared_ptr<node::INode> &) override {}
    void applicationsAdded(card::IChannel &, const boost::shared_ptr<node::INode> &) override {}
};

// At least one piece always comes back, which makes both texts[0] and texts.begin() + 1 valid in
// the caller. An input ending in a newline yields an empty last AID.
std::vector<std::string> split(const std::string &text)
{
    std::vector<std::string> pieces(1);
    for (const char c : text) {
        if (c == '\n')
            pieces.emplace_back();
        else
            pieces.back().push_back(c);
    }
    return pieces;
}

// The refusals allowed to getACL and the card-management operations. Any other framework code
// aborts the run.
bool expectedCode(int code)
{
    return code == API_INCORRECT_PARAMETER || code == API_COMMUNICATION_FAILURE || code == API_NAMED_ENTITY_NOT_FOUND ||
           code == API_SECURITY_CONDITION_NOT_SATISFIED;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 3)
        return 0;
    const unsigned operation = data[0] % 7;
    // The cast through a signed byte brings in negative target types: 0xFF becomes -1 and 0x80
    // becomes -128.
    const int targetType = static_cast<std::int8_t>(data[1]);
    // Bit 0 sets whether the channel accepts authenticators, bit 1 makes beginTransaction fail
    // with bits 2 and 3 as its number, and bits 6 and 7 fail endTransaction and
    // backupAuthentication. Bits 4 and 5 have no effect.
    const unsigned failure = data[2];
    const std::vector<std::string> texts = split(std::string(reinterpret_cast<const char *>(data + 3), size - 3));
    const std::string name = texts[0];
    const std::vector<std::string> aids(texts.begin() + 1, texts.end());

    frametest::Recorder recorder;
    frametest::Failures failures;
    auto terminal = boost::make_shared<nodestest::NodeTerminal>();
    auto slot = boost::make_shared<node::SlotNode>(terminal, 1);
    auto cardNode = boost::make_shared<node::CardNode>(slot, boost::make_shared<nodestest::FakeCard>(), nullptr);
    slot->addChild(cardNode);
    auto application = boost::make_shared<frametest::TestCardApplication>(recorder, failures);
    // The data set, its DSI and the DID all carry the input's name, so a getACL lookup by that
    // name has something to find instead of ending in "not found" for nearly every input.
    auto dataSet = boost::make_shared<frametest::FakeDataSet>(name);
    dataSet->dsis.push_back(name);
    application->dataSets.push_back(dataSet);
    application->dids.push_back(boost::make_shared<frametest::FakeDid>(name, frametest::pinProtocol, recorder));
    auto applicationNode = boost::make_shared<node::ApplicationNode>(cardNode, application, nullptr);
    cardNode->addChild(applicationNode);
    // Each AID line becomes an applet already on the card, cut to 64 characters. The operations
    // still get the full text, so a longer AID passed to loadApplet differs from the one in the
    // tree.
    for (const auto &aid : aids)
        cardNode->addChild(boost::make_shared<node::AppletNode>(
            cardNode, boost::make_shared<nodestest::FakeApplet>(aid.substr(0, 64)), nullptr));
    auto channel = boost::make_shared<frametest::RecordingChannel>(recorder, failures);
    channel->acceptAuthenticators = failure & 1;
    // With 0x0E, bit 1 is set and (14 >> 2) % 4 passes 3; the number ranges from 0 to 3.
    if (failure & 2)
        failures.set("ch.beginTransaction", frametest::throwChannel, (failure >> 2) % 4);
    if (failure & 64)
        failures.set("ch.endTransaction", frametest::throwChannel);
    if (failure & 128)
        failures.set("ch.backupAuthentication", frametest::throwChannel);
    auto observer = boost::make_shared<QuietObserver>();
    connection::CardApplicationConnection connection(channel, applicationNode, observer);

    try {
        switch (operation) {
        case 0:
            connection.getACL(targetType, name);
            break;
        case 1:
            // The same lookup as the case before, but with the name in its encoded form, so both
            // raw and well-formed names are tried.
            connection.getACL(targetType, connection::hexEncodeName(name));
            break;
        case 2:
            connection.loadApplet(name, name, name, name, aids);
            break;
        case 3:
            connection.deleteApplet(name, name, name);
            break;
        case 4:
            connection.deleteMF();
            break;
        case 5:
            // The input need not be valid hex. The conversion runs inside the try block, so a
            // framework error it raises is checked like one from the connection.
            connection.initApplication(qv::Buffer::fromHex(name), qv::Buffer(), name);
            break;
        default:
            // The list is read only if clearing succeeded, and then shows the tree after the
            // change.
            connection.clearApplication(qv::Buffer::fromHex(name));
            connection.getApplicationList();
            break;
        }
    } catch (const iso24727::FrameworkException &e) {
        if (!expectedCode(e.code))
            std::abort();
    }
    return 0;
}
