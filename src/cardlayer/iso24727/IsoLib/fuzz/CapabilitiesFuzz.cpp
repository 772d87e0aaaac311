// Arbitrary reader properties and card and application texts through the
// three capability records. Input: one flag byte, then fields separated by
// 0x1E (terminal name, eight reader properties, ATR, four card texts,
// application name, seven information texts, applet family and version).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/nodes/Fakes.h"
#include "iso24727/ApplicationCapabilities.h"
#include "iso24727/CardCapabilities.h"
#include "iso24727/SlotCapabilities.h"
#include "iso24727/application/UninitializedApplication.h"
#include "iso24727/management/node/AppletNode.h"
#include "iso24727/management/node/CardNode.h"
#include "iso24727/management/node/SlotNode.h"

using namespace iso24727;
using namespace iso24727::management::node;

namespace
{

// Aborts so that the fuzzer reports the input as a crash. Unlike assert, it also works in builds
// with NDEBUG.
void check(bool condition)
{
    if (!condition)
        std::abort();
}

// Translates, then checks the size field and the expected texts at their
// offsets, each cut at its 256-byte field.
void verify(IObjectCapabilities &capabilities, std::int32_t type, std::size_t size,
            const std::vector<std::pair<std::size_t, std::string>> &texts)
{
    PathCapabilities *record = nullptr;
    capabilities.translate(record);
    check(record != nullptr);
    // The record states its own length, which must equal the full size expected for its type.
    check(record->type == type && record->size == static_cast<std::int32_t>(size));
    const auto *bytes = reinterpret_cast<const unsigned char *>(record);
    for (const auto &text : texts) {
        // A 300-byte text is compared over its first 256 bytes and leaves no padding to test; a
        // 3-byte text must be followed by 253 zeros. Comparing by length also covers texts with
        // zero bytes inside.
        const std::size_t length = std::min<std::size_t>(text.second.size(), 256);
        check(std::memcmp(bytes + text.first, text.second.data(), length) == 0);
        for (std::size_t i = text.first + length; i < text.first + 256; ++i)
            check(bytes[i] == 0);
    }
    std::free(record);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    // Bit 0 sets card presence, bit 1 the Java Card mark, bit 2 fills the information flags, bit 3
    // puts the application under an applet, and the upper four bits choose the slot. 0x19 means
    // slot 2, card present, application under an applet.
    const std::uint8_t flags = data[0];
    // Fields the input does not reach stay empty, so short inputs are valid. The bytes 41 1E 1E 42
    // give "A", an empty field and "B". Input after the last field is ignored.
    std::vector<std::string> fields(27);
    std::size_t field = 0;
    for (std::size_t i = 1; i < size && field < fields.size(); ++i) {
        if (data[i] == 0x1E)
            ++field;
        else
            fields[field] += static_cast<char>(data[i]);
    }

    static const char *const keys[] = {"plugin.type",       "vendor.name",  "vendor.type",  "vendor.serialnumber",
                                       "vendor.fw.version", "channel.type", "channel.port", "pinpad"};
    std::map<std::string, std::string> properties;
    for (std::size_t i = 0; i < 8; ++i)
        properties[keys[i]] = fields[1 + i];
    auto terminal = boost::make_shared<nodestest::NodeTerminal>(fields[0], properties);
    terminal->cardPresent = (flags & 1) != 0;
    auto slot = boost::make_shared<SlotNode>(terminal, 1 + (flags >> 4));
    // The first property, plugin.type, is expected twice, at 264 and at 520. Field 6 is
    // channel.type, as the properties begin at field 1.
    verify(*slot->getObjectCapabilities(nullptr), 0, 2068,
           {{8, fields[0]}, {264, fields[1]}, {520, fields[1]}, {776, fields[2]}, {1548, fields[6]}});

    auto card = boost::make_shared<nodestest::FakeCard>();
    card->atr = qv::Buffer(fields[9].data(), fields[9].size());
    card->name = fields[10];
    card->lifeCycle = fields[11];
    card->serial = fields[12];
    card->protocol = fields[13];
    card->javaCard = (flags & 2) != 0;
    auto cardNode = boost::make_shared<CardNode>(slot, card, nullptr);
    slot->addChild(cardNode);
    auto channel = nodestest::scriptedChannel();
    // The ATR is expected as raw bytes, not as hex text.
    verify(*cardNode->getObjectCapabilities(channel.get()), 1, 1304,
           {{8, fields[9]}, {264, fields[10]}, {520, fields[11]}, {776, fields[12]}, {1032, fields[13]}});

    auto applet = boost::make_shared<nodestest::FakeApplet>();
    applet->family = fields[22];
    applet->version = fields[23];
    auto appletNode = boost::make_shared<AppletNode>(cardNode, applet, nullptr);
    auto application = boost::make_shared<nodestest::FakeCardApplication>(fields[14]);
    auto &info = *application->info;
    info.serial = fields[15];
    info.manufacturer = fields[16];
    info.issuer = fields[17];
    info.holder = fields[18];
    info.language = fields[19];
    info.name = fields[20];
    info.label = fields[21];
    // Varies the information flags only; the texts expected below are the same either way.
    if (flags & 4)
        info.flags = flags;
    const boost::shared_ptr<INode> parent = (flags & 8) ? boost::shared_ptr<INode>(appletNode) : cardNode;
    ApplicationCapabilities capabilities(application, *channel, parent);
    const bool onApplet = (flags & 8) != 0;
    // The name field spans 260 bytes (8 to 268), and the texts after it follow every 256. Directly
    // under the card node, the applet family and version must be blank even if the input supplied
    // them.
    verify(capabilities, 2, 2580,
           {{8, fields[14]},
            {268, fields[21]},
            {524, onApplet ? fields[22] : ""},
            {780, onApplet ? fields[23] : ""},
            {1036, fields[15]},
            {1292, fields[20]},
            {1548, fields[18]},
            {1804, fields[17]},
            {2060, fields[19]},
            {2316, fields[16]}});
    return 0;
}
