// Builds the Gemalto, Oberthur and unknown Java cards from arbitrary card
// answers, then selects an application and opens a channel. Byte 0 chooses
// the model, byte 1 the flags (bit 0: CPLC data given instead of read,
// bit 1: a logical channel is asked for); the rest is a run of answers, each
// a length byte and that many bytes (the first is the given CPLC data when
// bit 0 is set). Card errors, channel errors and a script that runs dry are
// expected; anything else, or a description that is not one the cards can
// give, is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <boost/make_shared.hpp>

#include "FuzzInput.h"
#include "ScriptedChannel.h"
#include "card/CardException.h"
#include "card/gemalto/CryptoflexCard.h"
#include "card/gemalto/CyberflexAccess64KCard.h"
#include "card/gemalto/GemCombiXpressoR4Card.h"
#include "card/gemalto/GemXpressoPro64KCard.h"
#include "card/gemalto/GemaltoCardService.h"
#include "card/gemalto/TOPDMGX4Card.h"
#include "card/oberthur/CosmopolIC64KCard.h"
#include "card/oberthur/GalacticCard.h"
#include "card/oberthur/IDOneCosmoCard.h"
#include "card/oberthur/OberthurCardService.h"
#include "card/unknown/UnknownJavaCard.h"
#include "card/unknown/UnknownPIVCard.h"

namespace
{

using card::ICard;
using card::IChannel;

using Factory = boost::shared_ptr<ICard> (*)(IChannel &, const qv::Buffer &, const qv::Buffer &);

template <class Card, class Service>
boost::shared_ptr<ICard> make(IChannel &channel, const qv::Buffer &atr, const qv::Buffer &cplc)
{
    return boost::make_shared<Service>(std::make_unique<Card>(channel, atr, cplc));
}

boost::shared_ptr<ICard> makeUnknown(IChannel &channel, const qv::Buffer &atr, const qv::Buffer &cplc)
{
    return boost::make_shared<card::unknown::UnknownJavaCard>(channel, atr, cplc);
}

const Factory factories[] = {
    make<card::gemalto::CryptoflexCard, card::gemalto::GemaltoCardService>,
    make<card::gemalto::CyberflexAccess64KCard, card::gemalto::GemaltoCardService>,
    make<card::gemalto::GemCombiXpressoR4Card, card::gemalto::GemaltoCardService>,
    make<card::gemalto::GemXpressoPro64KCard, card::gemalto::GemaltoCardService>,
    make<card::gemalto::TOPDMGX4Card, card::gemalto::GemaltoCardService>,
    make<card::oberthur::CosmopolIC64KCard, card::oberthur::OberthurCardService>,
    make<card::oberthur::GalacticCard, card::oberthur::OberthurCardService>,
    make<card::oberthur::IDOneCosmoCard, card::oberthur::OberthurCardService>,
    make<card::unknown::UnknownPIVCard, card::oberthur::OberthurCardService>,
    makeUnknown,
};
constexpr std::size_t factoryCount = sizeof factories / sizeof factories[0];

void require(bool condition)
{
    if (!condition)
        std::abort();
}

bool isUpperHex(const std::string &text, std::size_t length)
{
    if (text.size() != length)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

// "unknown" with empty chip texts, or all four texts from the CPLC fields.
void checkDescription(const ICard &card, const std::string &defaultManufacturer)
{
    if (card.getSerialNumber() == "unknown") {
        require(card.getChipFabricator().empty() && card.getChipBatchId().empty());
        require(card.getManufacturer() == defaultManufacturer);
        return;
    }
    require(isUpperHex(card.getSerialNumber(), 16));
    require(card.getSerialNumber() ==
            card.getChipFabricator() + card.getChipBatchId() + card.getSerialNumber().substr(8));
    require(isUpperHex(card.getChipFabricator(), 4) && isUpperHex(card.getChipBatchId(), 4));
    require(isUpperHex(card.getManufacturer(), 4));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    card::testing::FuzzInput input(data, size);
    const std::size_t model = input.byte() % factoryCount;
    const std::uint8_t flags = input.byte();
    const qv::Buffer cplc = (flags & 1) ? input.bytes(input.byte()) : qv::Buffer();
    const auto channel = boost::make_shared<card::testing::ScriptedChannel>();
    while (!input.empty())
        channel->answerAny(input.bytes(input.byte()));

    const qv::Buffer atr = qv::Buffer::fromHex("3B8F8001804F0CA000000306030001000000006A");
    boost::shared_ptr<ICard> card;
    try {
        card = factories[model](*channel, atr, cplc);
    } catch (...) {
        // Construction swallows every error of the card.
        std::abort();
    }
    // Given CPLC data costs no APDU; reading it at most SELECT, SELECT and
    // GET DATA, or GET DATA alone on the unknown Java card.
    require(channel->sent().size() <= (!cplc.empty() ? 0u : model < 9 ? 3u : 1u));
    checkDescription(*card, model < 5 ? "Gemalto" : "unknown");
    require(card->getName() == (model < 9 ? card->getOperatingSystem() : "Unknown JavaCard"));

    try {
        card->selectApplication(*channel, std::string("\xA0\x00\x00\x00\x03\x10\x10", 7));
    } catch (const card::CardException &) {
    } catch (const card::ChannelException &) {
    } catch (const card::testing::ScriptMismatch &) {
    }

    const std::size_t sentBefore = channel->sent().size();
    try {
        const auto type = (flags & 2) ? ICard::LOGICAL_CHANNEL : ICard::BASIC_CHANNEL;
        card->openChannel(channel, type).reset();
        require(type == ICard::BASIC_CHANNEL);
    } catch (const card::CardException &) {
        require(flags & 2);
    }
    require(channel->sent().size() == sentBefore);
    return 0;
}
