#include "card/tarvo/halcyte/sm/SymMutualAuthESignKTask.h"

#include <boost/throw_exception.hpp>

#include "card/CardException.h"
#include "card/iso7816/KeyReference.h"
#include "card/util/CardCrypto.h"

namespace card
{
namespace tarvo
{
namespace halcyte
{
namespace sm
{

namespace
{

const char *const kCipher = "DES2/CBC";

cryptoapi::SecretKeySpec des3Key(const qv::Buffer &bytes)
{
    return cryptoapi::SecretKeySpec(bytes.data(), static_cast<unsigned int>(bytes.size()), "DES3");
}

cryptoapi::SecretKeySpec kdf(const qv::Buffer &seed, std::uint8_t counter)
{
    qv::Buffer input(seed);
    const unsigned char c[4] = {0, 0, 0, counter};
    input.append(c, sizeof c);
    const qv::Buffer digest = card::util::sha1(input);
    return des3Key(card::util::adjustDesParity(digest.get(0, 16)));
}

// Differences in time reveal nothing of where two MACs part.
bool sameBytes(const qv::Buffer &a, const qv::Buffer &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a.data()[i] ^ b.data()[i]);
    return diff == 0;
}

std::uint32_t lastHalf(const qv::Buffer &eight)
{
    return eight.get(4, 4).toUInt();
}

} // namespace

KeySpecSet deriveKeys(const qv::Buffer &seed)
{
    KeySpecSet keys;
    keys.encKey = kdf(seed, 1);
    keys.macKey = kdf(seed, 2);
    return keys;
}

SymMutualAuthESignKTask::~SymMutualAuthESignKTask() = default;

qv::Buffer SymMutualAuthESignKTask::drawRandom(std::size_t length) const
{
    return card::util::randomBuffer(length);
}

KeyNegotiationResult SymMutualAuthESignKTask::execute(AbstractHalcyte3xCard *card, IChannel &channel,
                                                      const SymMutualAuthESignKData &data) const
{
    if (data.isEmpty())
        BOOST_THROW_EXCEPTION(InvalidDataException() << tag_error_text("Specified key negotiation data is empty"));

    const qv::Buffer kIfd = drawRandom(32);
    const service::KeyRef keyRef = data.getKeyRef();
    KeySpecSet keys;
    if (data.hasKeyPair()) {
        keys.encKey = data.getEncKey();
        keys.macKey = data.getMacKey();
    } else {
        keys = deriveKeys(data.getKey().getEncoded());
    }
    const qv::Buffer rndIfd = drawRandom(8);
    const qv::Buffer rndIcc = card->getChallenge(channel);
    const qv::Buffer snIfd = data.getTerminalId();

    qv::Buffer s(rndIfd);
    s.append(snIfd);
    s.append(rndIcc);
    s.append(data.getCardId());
    s.append(kIfd);
    qv::Buffer token = card::util::encryptBlockCipher(kCipher, keys.encKey, qv::Buffer(), s, card::util::NO_PADDING);
    token.append(card::util::retailMac(keys.macKey, qv::Buffer(), token, card::util::ISO9797_M2_PADDING));

    const iso7816::KeyReference reference{keyRef.global != 0, static_cast<std::uint8_t>(keyRef.keyNumber)};
    const qv::Buffer answer = card->mutualAuthenticate(channel, 0x00, token, &reference);
    const qv::Buffer eIcc = answer.get(0, 64);
    const qv::Buffer mIcc = answer.get(64, 8);

    if (!sameBytes(card::util::retailMac(keys.macKey, qv::Buffer(), eIcc, card::util::ISO9797_M2_PADDING), mIcc))
        return KeyNegotiationResult();
    const qv::Buffer r =
        card::util::decryptBlockCipher(kCipher, keys.encKey, qv::Buffer(), eIcc, card::util::NO_PADDING);
    if (!sameBytes(r.get(16, 8), rndIfd) || !sameBytes(r.get(24, 8), snIfd))
        return KeyNegotiationResult();

    const qv::Buffer k = card::util::operator^(kIfd, r.get(32, 32));
    const KeySpecSet session = deriveKeys(k);
    return KeyNegotiationResult(session.encKey, session.macKey, Ssc(lastHalf(rndIcc), lastHalf(rndIfd)));
}

} // namespace sm
} // namespace halcyte
} // namespace tarvo
} // namespace card
