// Builds the Java cards (Gemalto, Oberthur, the unknown Java card on its own
// and served by the Brellin card service, and the Brellin cards) from
// arbitrary card answers, then selects an application and opens a channel;
// on the cards the Brellin service serves it also reads the extra value and
// manages applets. Byte 0 chooses the model, byte 1 the flags (bit 0: CPLC
// data given instead of read, bit 1: a logical channel is asked for, bit 2:
// the basic channel leaves room for a secure channel's MAC, bit 3: applet
// privileges); the rest is a run of answers, each a length byte and that
// many bytes (the first is the given CPLC data when bit 0 is set). Card
// errors, channel errors and a script that runs dry are expected; anything
// else, or a result that the cards cannot give, is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include <boost/make_shared.hpp>

#include "FuzzInput.h"
#include "ScriptedChannel.h"
#include "capfile/CapFileDataAccess.h"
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
#include "card/tarvo/bnx/BNXCardService.h"
#include "card/tarvo/bnx/BrellinExpert31Card.h"
#include "card/tarvo/bnx/BrellinExpert32Card.h"
#include "card/tarvo/bnx/BrellinExpert40Card.h"
#include "card/tarvo/bnx/BrellinExpert50Card.h"
#include "card/tarvo/bnx/BrellinExpert51Card.h"
#include "card/tarvo/bnx/BrellinExpert60Card.h"
#include "card/tarvo/bnx/BrellinExpert64KCard.h"
#include "card/unknown/UnknownJavaCard.h"
#include "card/unknown/UnknownPIVCard.h"
#include "qv/Exception.h"

namespace
{

using card::ICard;
using card::IChannel;

using card::tarvo::bnx::BNXCardService;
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

template <class Card> boost::shared_ptr<ICard> serve(IChannel &channel, const qv::Buffer &atr, const qv::Buffer &cplc)
{
    return boost::make_shared<BNXCardService>(std::make_unique<Card>(channel, atr, cplc));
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
    serve<card::tarvo::bnx::BrellinExpert31Card>,
    serve<card::tarvo::bnx::BrellinExpert32Card>,
    serve<card::tarvo::bnx::BrellinExpert40Card>,
    serve<card::tarvo::bnx::BrellinExpert50Card>,
    serve<card::tarvo::bnx::BrellinExpert51Card>,
    serve<card::tarvo::bnx::BrellinExpert60Card>,
    serve<card::tarvo::bnx::BrellinExpert64KCard>,
    serve<card::unknown::UnknownJavaCard>,
};
constexpr std::size_t firstBrellin = 10;
constexpr std::size_t brellin64K = 16;
constexpr std::size_t servedUnknown = 17;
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

// Commands pass unchanged, but each leaves room for a MAC, as the secure
// channel does.
class RoomOfAMac final : public card::crypto::IAuthentication
{
public:
    void doInitialization(IChannel &) override {}
    void init(const card::crypto::spec::IAuthenticationSpec &) override {}
    card::Apdu wrap(const IChannel &, const card::Apdu &apdu) const override { return apdu; }
    card::Response unwrap(const IChannel &, const card::Response &response) const override { return response; }
    std::uint16_t getResponseOverhead() const override { return 8; }
    std::uint16_t getCommandOverhead() const override { return 8; }
};

std::size_t loadCommandCount()
{
    static const std::size_t count = [] {
        std::list<qv::Buffer> loads;
        card::util::capfile::CapFileDataAccess(FUZZ_CAP_FILE).getLoadDataApdus(247, loads);
        return loads.size();
    }();
    return count;
}

// Runs call; the card's, the channel's and the script's failures are expected.
template <class Call> bool tolerated(Call call)
{
    try {
        call();
        return true;
    } catch (const card::CardException &) {
    } catch (const card::ChannelException &) {
    } catch (const card::testing::ScriptMismatch &) {
    }
    return false;
}

// The extra value, the logical channel and applet management of the cards
// the Brellin service serves.
void exerciseService(BNXCardService &service, const boost::shared_ptr<card::testing::ScriptedChannel> &script,
                     std::size_t model, std::uint8_t flags)
{
    std::size_t before = script->sent().size();
    tolerated([&] {
        const ICard::ExtraInfo first = service.getExtraInfo(*script);
        require(first.info1 == -1 && first.info2 >= -1);
        require(script->sent().size() <= before + 1);
        if (first.info2 != -1) {
            const ICard::ExtraInfo again = service.getExtraInfo(*script);
            require(again.info2 == first.info2 && script->sent().size() == before + 1);
        }
    });

    before = script->sent().size();
    tolerated([&] {
        const auto logical = service.openChannel(script, ICard::LOGICAL_CHANNEL);
        require(script->sent().size() == before + (model == brellin64K ? 0 : 1));
        if (logical)
            require(logical->getLogicalChannel() >= 1 && logical->getLogicalChannel() <= 3);
    });

    const auto basic = service.openChannel(script, ICard::BASIC_CHANNEL);
    if (flags & 4)
        basic->startSM(boost::make_shared<RoomOfAMac>());
    const qv::Buffer cap(reinterpret_cast<const unsigned char *>(FUZZ_CAP_FILE), sizeof FUZZ_CAP_FILE - 1);
    const qv::Buffer sd = qv::Buffer::fromHex("A000000003000000");
    const qv::Buffer instance = qv::Buffer::fromHex("A0000006230101010201");

    before = script->sent().size();
    try {
        tolerated([&] {
            require(service.loadPackage(*basic, cap, sd).toHex() == "A000000623010101");
            require(script->sent().size() == before + 1 + loadCommandCount());
        });
        require(flags & 4);
        require(script->sent().size() <= before + 1 + loadCommandCount());
    } catch (const qv::IllegalArgumentException &) {
        // Without a secure channel the blocks do not fit; nothing is sent.
        require(!(flags & 4) && script->sent().size() == before);
    }

    before = script->sent().size();
    tolerated([&] {
        require(service.installApplet(*basic, cap, qv::Buffer(), instance, qv::Buffer(), flags & 8) == instance);
    });
    require(script->sent().size() <= before + 1);

    before = script->sent().size();
    tolerated([&] { service.deleteApplet(*basic, instance); });
    require(script->sent().size() <= before + 2);
    before = script->sent().size();
    tolerated([&] { service.deletePackage(*basic, instance); });
    require(script->sent().size() <= before + 1);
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
    const bool unknown = model == 9 || model == servedUnknown;
    const bool brellin = model >= firstBrellin && model < servedUnknown;
    require(channel->sent().size() <= (!cplc.empty() ? 0u : unknown ? 1u : 3u));
    checkDescription(*card, model < 5 ? "Gemalto" : brellin ? "Tarvo" : "unknown");
    if (brellin)
        require(card->getOperatingSystem() == "BrellinExpert" && card->getName().rfind("BrellinExpert", 0) == 0);
    else
        require(card->getName() == (unknown ? "Unknown JavaCard" : card->getOperatingSystem()));

    try {
        card->selectApplication(*channel, std::string("\xA0\x00\x00\x00\x03\x10\x10", 7));
    } catch (const card::CardException &) {
    } catch (const card::ChannelException &) {
    } catch (const card::testing::ScriptMismatch &) {
    }

    if (model >= firstBrellin) {
        exerciseService(dynamic_cast<BNXCardService &>(*card), channel, model, flags);
        return 0;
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
