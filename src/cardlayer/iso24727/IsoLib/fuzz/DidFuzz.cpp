// The seven DID operations of a card-application connection under
// client-chosen names, protocol texts, marker lists and PIN-marker
// qualifiers, over a recording channel and an application whose DIDs are a
// PIN-compare DID over a fake PIN object and a recording key-pair DID.
// Input: operation byte, flag byte, then pieces separated by '\n': name,
// protocol, qualifier, markers.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "DidFakes.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/Iso24727Types.h"
#include "iso24727/application/protocol/PinCompare.h"
#include "isotest/FakeObjects.h"

namespace
{

using namespace iso24727::management;

// Always returns at least one piece, so the caller may read pieces[0] even for empty text. Empty
// pieces are kept: "a\n\nb" gives "a", "" and "b", and a trailing newline adds an empty last
// piece.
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

// The length is passed explicitly, so zero bytes inside a piece stay part of the marker or
// qualifier instead of ending it.
qv::Buffer bytesOf(const std::string &text)
{
    return qv::Buffer(reinterpret_cast<const unsigned char *>(text.data()), text.size());
}

// The refusals a DID operation may answer with. Any other code aborts the run, so an operation
// that gains a new documented error needs it added here.
bool expectedCode(int code)
{
    return code == API_INCORRECT_PARAMETER || code == API_COMMUNICATION_FAILURE ||
           code == API_INAPPROPRIATE_PROTOCOL_FOR_ACTION || code == API_NAME_EXISTS ||
           code == API_NAMED_ENTITY_NOT_FOUND || code == API_PREREQUISITE_NOT_SATISFIED ||
           code == API_SECURITY_CONDITION_NOT_SATISFIED;
}

// Refuses every access check while refusing is set.
class RefusingChannel : public frametest::RecordingChannel
{
public:
    using RecordingChannel::RecordingChannel;
    // Raises before the base class method runs, so a refused check never reaches the recording
    // channel's own handling.
    void restoreAuthentication(const iso24727::acl::IAccessControlled &target, int actionCode) override
    {
        if (refusing)
            ISO24727_RAISE(iso24727::FrameworkException(API_SECURITY_CONDITION_NOT_SATISFIED));
        RecordingChannel::restoreAuthentication(target, actionCode);
    }
    // Set from bit 0 of the flag byte before the operation, and cleared afterwards for the
    // follow-up update.
    bool refusing = false;
};

class PinApplication : public didtest::DidApplication
{
public:
    PinApplication(frametest::Recorder &recorder, frametest::Failures &failures) : DidApplication(recorder, failures) {}
    // Filters the fixed list by protocol and ignores the channel. The answer shares its pointers
    // with the list, so what the connection does to a DID it gets here acts on the same object the
    // next call will find.
    std::vector<boost::shared_ptr<iso24727::application::IDifferentialIdentity>>
    readDids(card::IChannel &, const std::string &protocol) const override
    {
        std::vector<boost::shared_ptr<iso24727::application::IDifferentialIdentity>> answer;
        for (const auto &did : all)
            if (did->matchesProtocol(protocol))
                answer.push_back(did);
        return answer;
    }
    std::vector<boost::shared_ptr<iso24727::application::IDifferentialIdentity>> all;
};

// What a refused operation must leave alone. The check straight after a refusal compares all three
// fields; the one after the follow-up update compares the value only.
struct PinState {
    qv::Buffer value;
    std::int16_t tries;
    unsigned short flags;
    bool operator==(const PinState &other) const
    {
        return value == other.value && tries == other.tries && flags == other.flags;
    }
};

PinState stateOf(const isotest::FakePin &pin)
{
    return PinState{pin.pinValue, pin.triesLeft, pin.pinFlags};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Two header bytes are needed. An input of exactly two bytes still runs, with an empty name
    // and no markers.
    if (size < 2)
        return 0;
    const unsigned operation = data[0] % 7;
    const unsigned flags = data[1];
    // The text "PIN\nP\nQ\nm1\nm2" gives name "PIN", protocol "P", qualifier "Q" and the markers
    // "m1" and "m2". Missing protocol and qualifier pieces become empty values, and the marker
    // list may be empty.
    const std::vector<std::string> pieces = split(std::string(reinterpret_cast<const char *>(data + 2), size - 2));
    const std::string name = pieces[0];
    const std::string protocol = pieces.size() > 1 ? pieces[1] : std::string();
    const qv::Buffer qualifier = pieces.size() > 2 ? bytesOf(pieces[2]) : qv::Buffer();
    std::vector<qv::Buffer> markers;
    for (std::size_t i = 3; i < pieces.size(); ++i)
        markers.push_back(bytesOf(pieces[i]));

    frametest::Recorder recorder;
    frametest::Failures failures;
    auto terminal = boost::make_shared<nodestest::NodeTerminal>();
    auto slot = boost::make_shared<node::SlotNode>(terminal, 1);
    auto cardNode = boost::make_shared<node::CardNode>(slot, boost::make_shared<nodestest::FakeCard>(), nullptr);
    slot->addChild(cardNode);
    auto application = boost::make_shared<PinApplication>(recorder, failures);
    auto repository = boost::make_shared<isotest::FakeApplication>();
    auto pin = boost::make_shared<isotest::FakePin>(isotest::bytes("PIN"), isotest::bytes("1234"), 3);
    pin->pinFlags = 0x080;
    repository->pins.push_back(pin);
    // The DID is built over the same PIN object that the repository holds and that stateOf reads,
    // so a change made through the connection shows in the comparisons below.
    application->all.push_back(boost::make_shared<iso24727::application::protocol::PinCompare>(repository, pin));
    application->all.push_back(
        boost::make_shared<didtest::RecordingDid>("KEY", frametest::cryptoProtocol, recorder, failures));
    auto applicationNode = boost::make_shared<node::ApplicationNode>(cardNode, application, nullptr);
    cardNode->addChild(applicationNode);
    auto channel = boost::make_shared<RefusingChannel>(recorder, failures);
    // The low three flag bits are independent: 5, for example, refuses access checks and makes
    // reselection fail, but leaves the key DID's write alone.
    channel->refusing = flags & 1;
    if (flags & 2)
        failures.set("did.write", frametest::throwChannel);
    if (flags & 4)
        failures.set("ch.reselectApplication", frametest::throwChannel);
    connection::CardApplicationConnection connection(channel, applicationNode, nullptr);

    const PinState before = stateOf(*pin);
    // Stays 0 when the operation succeeds, which skips the refusal check at the end.
    int code = 0;
    // Only framework exceptions are caught. Any other exception type leaves the function and ends
    // the run as a finding.
    try {
        qv::Buffer response, second;
        std::string first, third;
        switch (operation) {
        case 0:
            connection.getDIDList(protocol);
            break;
        case 1:
            connection.createDID(name, protocol, markers, protocol, qualifier);
            break;
        case 2:
            connection.getDIDContents(name, first, response, third, second);
            break;
        case 3:
            connection.updateDID(name, markers, qualifier);
            break;
        case 4:
            connection.deleteDID(name);
            break;
        case 5:
            // The first marker is the authentication input when there is one, otherwise the
            // qualifier, so short inputs can still supply data.
            connection.authenticate(name, markers.empty() ? qualifier : markers[0], response);
            break;
        default:
            connection.deauthenticate(name);
            break;
        }
    } catch (const iso24727::FrameworkException &e) {
        code = e.code;
        if (!expectedCode(e.code))
            std::abort();
    }
    // A refused call leaves the PIN as it was, and stages nothing that a
    // later authorised update without markers would carry out.
    if (code == API_SECURITY_CONDITION_NOT_SATISFIED && channel->refusing) {
        // The channel's refusal must come before any change, so value, tries and flags all have to
        // match the snapshot taken before the operation.
        if (!(stateOf(*pin) == before))
            std::abort();
        // The follow-up must get past the access check; if it were refused too, a change staged by
        // the first call would stay hidden.
        channel->refusing = false;
        try {
            // Addresses the PIN DID by the hex form of its name and passes no markers, so the call
            // itself asks for no new PIN value. If the value changes, it came from the refused
            // operation.
            connection.updateDID(connection::hexEncodeName("PIN"), {}, qv::Buffer());
        } catch (const iso24727::FrameworkException &e) {
            // The injected failures are still set, so this update may itself fail, but only with
            // an expected code.
            if (!expectedCode(e.code))
                std::abort();
        }
        if (!(stateOf(*pin).value == before.value))
            std::abort();
    }
    return 0;
}
