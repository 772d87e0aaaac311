// Runs the personalisation of both Halcyte services with fuzzer-chosen
// InitSpec fields, card serial text, settings text and status words for the
// commands. Layout: generation, minimum, maximum, retry counter, then the
// SO PIN, the label, the serial text and the settings text, each a length
// byte and that many bytes; then one status word per command (9000 once the
// input ends). Allowed outcomes: a refusal before any command, or "execute
// command" at the first status word other than 9000, or the whole script.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>

#include "FuzzInput.h"
#include "ScriptedChannel.h"
#include "card/CardException.h"
#include "card/tarvo/halcyte/Halcyte30Card.h"
#include "card/tarvo/halcyte/Halcyte30CardService.h"
#include "card/tarvo/halcyte/Halcyte32Card.h"
#include "card/tarvo/halcyte/Halcyte3xCardService.h"
#include "card/tarvo/halcyte/detail/Personalisation.h"
#include "qv/CardManagementSettings.h"

namespace
{

using card::tarvo::halcyte::detail::Generation;
using card::testing::FuzzInput;
using card::testing::ScriptedChannel;

constexpr std::size_t answers = 110;

void require(bool condition)
{
    if (!condition)
        std::abort();
}

boost::shared_ptr<card::tarvo::halcyte::Halcyte3xCardService> makeService(bool old)
{
    ScriptedChannel construction;
    construction.expect("00A4020C022F02", "9000").expect("00B0000000", "5A080123456789ABCDEF9000");
    const qv::Buffer atr = qv::Buffer::fromHex("3B058061018105");
    const qv::Buffer id = qv::Buffer::fromHex("9F6803000000");
    if (old)
        return boost::make_shared<card::tarvo::halcyte::Halcyte30CardService>(
            std::make_unique<card::tarvo::halcyte::Halcyte30Card>(construction, atr, id));
    return boost::make_shared<card::tarvo::halcyte::Halcyte3xCardService>(
        std::make_unique<card::tarvo::halcyte::Halcyte32Card>(construction, atr, id));
}

std::string text(FuzzInput &in)
{
    const qv::Buffer bytes = in.bytes(in.byte());
    return std::string(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

std::uint16_t status(const qv::Buffer &answer)
{
    return static_cast<std::uint16_t>(answer.data()[answer.size() - 2] << 8 | answer.data()[answer.size() - 1]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInput in(data, size);
    const bool old = in.byte() & 1;
    const Generation generation = old ? Generation::Halcyte30 : Generation::Halcyte32;
    const std::uint8_t minimum = in.byte(), maximum = in.byte(), retries = in.byte();
    const qv::Buffer soPin = in.bytes(in.byte());
    const qv::Buffer label = in.bytes(in.byte());
    const std::string serial = text(in);
    const std::string setting = text(in);
    const card::InitSpec spec(soPin, label, minimum, maximum, retries, serial);

    // The settings text as the reader decodes it, at both ranges in use.
    qv::Buffer decoded;
    if (qv::detail::decodeSettingText(setting, 1, 8, decoded))
        require(decoded.size() >= 1 && decoded.size() <= 8);
    if (qv::detail::decodeSettingText(setting, 16, 16, decoded))
        require(decoded.size() == 16);

    // The card's serial text: refused, or a script with EF 2F02's object.
    try {
        card::tarvo::halcyte::detail::PersonalisationInput input;
        card::tarvo::halcyte::detail::preparePersonalisation(generation, spec, serial, input);
        const auto script = card::tarvo::halcyte::detail::personalisationScript(generation, input);
        require(script.size() == (old ? 98u : 100u));
        require(script[1].getBytes().size() <= 5 + 15);
    } catch (const card::InvalidDataException &) {
    }

    const auto service = makeService(old);
    ScriptedChannel channel;
    std::vector<qv::Buffer> script;
    for (std::size_t i = 0; i < answers; ++i) {
        qv::Buffer answer = in.empty() ? qv::Buffer::fromHex("9000") : in.paddedBytes(2);
        channel.answerAny(answer);
        script.push_back(answer);
    }
    const auto &sent = channel.sent();
    try {
        service->initialize(channel, spec);
        require(service->isInitialized());
    } catch (const card::InvalidDataException &) {
        require(sent.empty());
        return 0;
    } catch (const card::CardException &e) {
        const auto *command = boost::get_error_info<card::tag_command>(e);
        require(command && std::string(*command) == "execute command");
        require(!sent.empty() && status(script[sent.size() - 1]) != 0x9000);
    }
    // The script begins with its first CREATE FILE; before it only the
    // emptying (SELECT of the MF, DELETE FILE).
    std::size_t first = 0;
    while (first < sent.size() && sent[first].data()[1] != 0xE0)
        ++first;
    require(first <= 4);
    for (std::size_t i = first; i + 1 < sent.size(); ++i)
        require(status(script[i]) == 0x9000);
    if (service->isInitialized())
        require(sent.size() - first == (old ? 98u : 100u));
    return 0;
}
