// Runs the Halcyte secure-messaging set-up against arbitrary card answers.
// Byte 0 chooses the key form (bit 0: the base key, else the key pair);
// then come the GET CHALLENGE answer and the MUTUAL AUTHENTICATE answer,
// each a length byte and that many bytes (status word included), and the
// rest is a response MAC for checkMac. The host's random values are fixed,
// so that a seed can hold a card answer that checks out. Allowed outcomes:
// an established engine, the card commands' exceptions, qv::IndexException
// for a short answer, the cipher's qv::IllegalArgumentException for a
// challenge of broken blocks and the refusal of an empty negotiation result; after
// set-up, checkMac returns or refuses the MAC.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/exception/get_error_info.hpp>

#include "FuzzInput.h"
#include "ScriptedChannel.h"
#include "card/CardException.h"
#include "card/crypto/spec/SymMutualAuthenticationSpec.h"
#include "card/tarvo/halcyte/Halcyte32Card.h"
#include "halcyte/HalcyteSmTestSupport.h"
#include "qv/Exception.h"

namespace
{

using card::tarvo::halcyte::sm::HalcyteSecureMessagingEngine;

void require(bool condition)
{
    if (!condition)
        std::abort();
}

std::string textOf(const card::CardException &e)
{
    const auto *t = boost::get_error_info<card::tag_error_text>(e);
    return t ? *t : "";
}

card::service::KeyRef keyRef()
{
    card::service::KeyRef ref;
    ref.keyNumber = 1;
    ref.global = 1;
    return ref;
}

// The pair and master vectors' keys, identifiers and host random values.
const char *const kTerminal = "QVTERM01";
const char *const kKIfd = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF";
const char *const kRndIfd = "0102030405060708";

const card::tarvo::halcyte::AbstractHalcyte3xCard &theCard()
{
    static std::unique_ptr<card::tarvo::halcyte::AbstractHalcyte3xCard> card = [] {
        card::testing::ScriptedChannel channel;
        channel.expect("00A4020C022F02", "6A82").expect("00B0000000", "6A82");
        return std::make_unique<card::tarvo::halcyte::Halcyte32Card>(channel, qv::Buffer::fromHex("3B058061018105"),
                                                                     qv::Buffer::fromHex("9F6803000000"));
    }();
    return *card;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    card::testing::FuzzInput in(data, size);
    const bool master = in.byte() & 1;
    auto *card = const_cast<card::tarvo::halcyte::AbstractHalcyte3xCard *>(&theCard());

    halcyte_test::SeamEngine engine(card);
    engine.randoms->push_back(qv::Buffer::fromHex(kKIfd));
    engine.randoms->push_back(qv::Buffer::fromHex(kRndIfd));
    if (master)
        engine.init(card::crypto::spec::SymMutualAuthenticationSpec(
            qv::Buffer::fromHex("AE2D8A571E03AC9C9EB76FAC45AF8E51"), keyRef(), kTerminal, "4843300000000030"));
    else
        engine.init(card::crypto::spec::SymMutualAuthenticationSpec(
            qv::Buffer::fromHex("2B7E151628AED2A6ABF7158809CF4F3C"),
            qv::Buffer::fromHex("6BC1BEE22E409F96E93D7E117393172A"), keyRef(), kTerminal, "4843320000000032"));

    card::testing::ScriptedChannel channel;
    const qv::Buffer challenge = in.bytes(in.byte());
    const qv::Buffer answer = in.bytes(in.byte());
    channel.expect(qv::Buffer::fromHex("0084000008"), challenge);
    channel.answerAny(answer);
    try {
        engine.doInitialization(channel);
        require(engine.getState() == HalcyteSecureMessagingEngine::ESTABLISHED);
    } catch (const card::CardException &e) {
        // The commands' refusals (status words; a challenge so long that the
        // token no longer fits a command), or the negotiation that produced
        // nothing.
        const std::string text = textOf(e);
        require(text.empty() || text == "Invalid data size" || text == "Key negotiation was not successful");
        require(engine.getState() == HalcyteSecureMessagingEngine::NOT_ESTABLISHED);
        return 0;
    } catch (const qv::IndexException &) {
        require(engine.getState() == HalcyteSecureMessagingEngine::NOT_ESTABLISHED);
        return 0;
    } catch (const qv::IllegalArgumentException &) {
        // A challenge that is not whole cipher blocks: the cipher refuses S.
        require(engine.getState() == HalcyteSecureMessagingEngine::NOT_ESTABLISHED);
        return 0;
    }

    const qv::Buffer mac = in.bytes(size);
    try {
        engine.checkMac(qv::Buffer(16), mac);
        require(mac.size() >= 4 && mac.size() <= 8);
    } catch (const card::InvalidDataException &e) {
        require(textOf(e) == "SM-Response APDU includes a wrong MAC");
    }
    return 0;
}
