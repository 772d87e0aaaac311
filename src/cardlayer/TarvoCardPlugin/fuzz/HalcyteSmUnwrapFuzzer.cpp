// Byte 0 chooses the entry (bit 0). Even: unwrap on an engine established
// with the "pair" vector's session, each further response a length byte
// (twice, added) and that many bytes; only the response refusals, the TLV
// and cipher errors are allowed, and the counter moves by at most one per
// call. Odd: the service's getChallenge for the length of byte 1, the card
// answering the GET CHALLENGE answers that follow (a length byte and that
// many bytes each, then 9000 three times); it ends with exactly the length
// asked or a card error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <boost/make_shared.hpp>

#include "FuzzInput.h"
#include "ScriptedChannel.h"
#include "card/CardException.h"
#include "card/crypto/spec/SymMutualAuthenticationSpec.h"
#include "card/tarvo/halcyte/Halcyte32Card.h"
#include "card/tarvo/halcyte/Halcyte3xCardService.h"
#include "halcyte/HalcyteSmTestSupport.h"
#include "qv/Exception.h"

namespace
{

using card::testing::ScriptedChannel;

void require(bool condition)
{
    if (!condition)
        std::abort();
}

std::unique_ptr<card::tarvo::halcyte::AbstractHalcyte3xCard> makeCard()
{
    ScriptedChannel channel;
    channel.expect("00A4020C022F02", "6A82").expect("00B0000000", "6A82");
    return std::make_unique<card::tarvo::halcyte::Halcyte32Card>(channel, qv::Buffer::fromHex("3B058061018105"),
                                                                 qv::Buffer::fromHex("9F6803000000"));
}

// The "pair" vector of halcyte_sm_kat.txt.
const char *const kKIfd = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF";
const char *const kRndIfd = "0102030405060708";
const char *const kRndIcc = "1112131415161718";
const char *const kCardAnswer =
    "E0FA0D81DB24F940F07329BAB623FE506F790E75A8C2678D654958146C80920D311E15844A1C573336FBD925F69"
    "C93BFFDCFC6F2E408545F796D014B572B02D710BE8ACE18EACFE19000";

void unwrapEntry(card::testing::FuzzInput &in)
{
    static const auto card = makeCard();
    halcyte_test::SeamEngine engine(card.get());
    engine.randoms->push_back(qv::Buffer::fromHex(kKIfd));
    engine.randoms->push_back(qv::Buffer::fromHex(kRndIfd));
    card::service::KeyRef ref;
    ref.keyNumber = 1;
    ref.global = 1;
    engine.init(card::crypto::spec::SymMutualAuthenticationSpec(qv::Buffer::fromHex("2B7E151628AED2A6ABF7158809CF4F3C"),
                                                                qv::Buffer::fromHex("6BC1BEE22E409F96E93D7E117393172A"),
                                                                ref, "QVTERM01", "4843320000000032"));
    ScriptedChannel channel;
    channel.expect("0084000008", std::string(kRndIcc) + "9000").answerAny(qv::Buffer::fromHex(kCardAnswer));
    engine.doInitialization(channel);
    require(engine.getState() == card::tarvo::halcyte::sm::HalcyteSecureMessagingEngine::ESTABLISHED);

    while (!in.empty()) {
        const std::size_t length = static_cast<std::size_t>(in.byte()) + in.byte();
        qv::Buffer bytes = in.paddedBytes(length);
        if (bytes.size() < 2)
            bytes = in.paddedBytes(2);
        const std::uint64_t before = engine.counter().getValue();
        try {
            const card::Response plain = engine.unwrap(channel, card::Response(bytes));
            require(plain.size() >= 2);
        } catch (const card::InvalidDataException &) {
        } catch (const qv::IllegalArgumentException &) {
        }
        require(engine.counter().getValue() - before <= 1);
    }
}

void challengeEntry(card::testing::FuzzInput &in)
{
    const auto service = boost::make_shared<card::tarvo::halcyte::Halcyte3xCardService>(makeCard());
    const std::uint64_t length = in.byte();
    ScriptedChannel channel;
    while (!in.empty())
        channel.expect(qv::Buffer::fromHex("0084000008"), in.paddedBytes(in.byte()));
    // Three answers without data end any collection.
    for (int i = 0; i < 3; ++i)
        channel.answerAny(qv::Buffer::fromHex("9000"));
    try {
        require(service->getChallenge(channel, length).size() == length);
    } catch (const card::CardException &) {
    } catch (const qv::Exception &) {
        // An answer shorter than a status word.
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    card::testing::FuzzInput in(data, size);
    if (in.byte() & 1)
        challengeEntry(in);
    else
        unwrapEntry(in);
    return 0;
}
