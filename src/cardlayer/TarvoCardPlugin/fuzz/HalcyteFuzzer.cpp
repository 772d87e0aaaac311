// Builds the Halcyte card classes from arbitrary card data. Byte 0 chooses
// the class, byte 1 the flags (bit 0: identification data handed to the
// constructor instead of read with GET DATA); then come the ATR and a run of
// answers, each a length byte and that many bytes (the first answer is the
// identification data when bit 0 is set). A length byte FF makes that
// exchange fail in the channel. The construction's commands follow from the
// answers, so the script expects each command exactly; a card object,
// qv::IndexException (compact data beyond the historical bytes) and the
// channel failure of the script are the only outcomes allowed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "FuzzInput.h"
#include "ScriptedChannel.h"
#include "card/CardException.h"
#include "card/tarvo/halcyte/Halcyte30Card.h"
#include "card/tarvo/halcyte/Halcyte31Card.h"
#include "card/tarvo/halcyte/Halcyte32Card.h"
#include "card/tarvo/halcyte/Halcyte33Card.h"
#include "qv/Exception.h"

namespace
{

using card::IChannel;
using card::tarvo::halcyte::AbstractHalcyte3xCard;
using Factory = std::unique_ptr<AbstractHalcyte3xCard> (*)(IChannel &, const qv::Buffer &, const qv::Buffer &);

template <class Card>
std::unique_ptr<AbstractHalcyte3xCard> make(IChannel &channel, const qv::Buffer &atr, const qv::Buffer &id)
{
    return std::make_unique<Card>(channel, atr, id);
}

const Factory factories[] = {make<card::tarvo::halcyte::Halcyte30Card>, make<card::tarvo::halcyte::Halcyte31Card>,
                             make<card::tarvo::halcyte::Halcyte32Card>, make<card::tarvo::halcyte::Halcyte33Card>};

constexpr std::uint8_t failing = 0xFF;

void require(bool condition)
{
    if (!condition)
        std::abort();
}

bool isUpperHex(const std::string &text)
{
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

// Plays the fuzz input's answers against the commands the construction
// sends; false when the script ends in a channel failure.
struct Script {
    card::testing::ScriptedChannel channel;
    bool fails = false;

    // Adds the next answer to command; false when it is a failure.
    bool answer(card::testing::FuzzInput &in, const std::string &command, qv::Buffer *response)
    {
        const std::uint8_t length = in.byte();
        if (length == failing) {
            channel.expectFailure(command);
            fails = true;
            return false;
        }
        const qv::Buffer bytes = in.bytes(length);
        channel.expect(qv::Buffer::fromHex(command), bytes);
        if (response)
            *response = bytes;
        return true;
    }
};

std::uint16_t status(const qv::Buffer &answer)
{
    return answer.size() < 2
               ? 0
               : static_cast<std::uint16_t>(answer.get(answer.size() - 2) << 8 | answer.get(answer.size() - 1));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    card::testing::FuzzInput in(data, size);
    const Factory create = factories[in.byte() % 4];
    const bool given = in.byte() & 0x01;
    const qv::Buffer atr = in.bytes(in.byte());
    qv::Buffer identification;
    if (given)
        identification = in.bytes(in.byte());

    Script script;
    bool more = true;
    if (identification.empty()) {
        qv::Buffer first;
        more = script.answer(in, "00CADF2000", &first);
        if (more && status(first) != 0x9000)
            more = script.answer(in, "A0CADF2000", nullptr);
    }
    if (more)
        more = script.answer(in, "00A4020C022F02", nullptr);
    if (more)
        script.answer(in, "00B0000000", nullptr);

    try {
        const auto card = create(script.channel, atr, identification);
        require(!script.fails && script.channel.finished());
        require(card->operatingSystem == "Halcyte" && card->manufacturer == "Tarvo");
        require(card->serialNumber == "unknown" || (card->serialNumber.size() == 16 && isUpperHex(card->serialNumber)));
        require(card->lifeCycle == "non-completed" || card->lifeCycle.size() == 12);
        require(card->algorithms.size() == 6 || card->algorithms.size() == 8);
    } catch (const qv::IndexException &) {
        // Only the ATR can cause it, before anything is sent.
        require(script.channel.sent().empty());
    } catch (const card::ChannelException &) {
        require(script.fails && script.channel.finished());
    }
    return 0;
}
