#include "card/tarvo/halcyte/impl/RsaEngines.h"

#include "card/detail/CommandSupport.h"
#include "card/tarvo/halcyte/AbstractHalcyte3xCard.h"

namespace card
{
namespace tarvo
{
namespace halcyte
{
namespace impl
{

namespace
{

const char *const rsaAlgorithm = "1.2.840.113549.1.1.1";
constexpr std::int32_t initialised = 2;

// Card algorithm references of the security environment.
constexpr std::uint8_t decipherAlgorithm[] = {0x11, 0x30};
constexpr std::uint8_t signatureAlgorithm[] = {0x23, 0x13};

// Halcyte wants the algorithm object (89) before the key object (84):
// 89 02 aa aa 84 03 scope number 00.
qv::Buffer setUpData(const std::uint8_t (&algorithmId)[2], const service::KeyRef &key)
{
    const std::uint8_t scope = key.global ? 0x00 : 0x80;
    const std::uint8_t number = static_cast<std::uint8_t>(key.keyNumber & 0x7F);
    const std::uint8_t bytes[] = {0x89, 0x02, algorithmId[0], algorithmId[1], 0x84, 0x03, scope, number, 0x00};
    return qv::Buffer(bytes, sizeof bytes);
}

} // namespace

RsaCipherEngine::RsaCipherEngine(const AbstractHalcyte3xCard *halcyteCard) : card(halcyteCard), algorithm(rsaAlgorithm)
{
}

RsaCipherEngine::~RsaCipherEngine() = default;

void RsaCipherEngine::init(IChannel &, const service::KeyRef &key, Mode mode)
{
    if (mode != DECIPHER_MODE)
        detail::raiseNotSupported("rsa encipher not supported", CARD_RAISE_SITE);
    keyRef = key;
    state = initialised;
}

qv::Buffer RsaCipherEngine::decipher(IChannel &channel, const qv::Buffer &cryptogram) const
{
    if (state == 0)
        detail::raiseInvalidData("RsaCipherEngine must be initialized", CARD_RAISE_SITE);
    card->manageSecurityEnvironment(channel, iso7816::MSE_SET, iso7816::MSE_CONFIDENTIALITY,
                                    iso7816::MSE_FOR_COMPUTATION, iso7816::MSE_SM_NONE,
                                    setUpData(decipherAlgorithm, keyRef));
    return card->decipher(channel, cryptogram);
}

qv::Buffer RsaCipherEngine::encipher(IChannel &, const qv::Buffer &) const
{
    detail::raiseNotSupported("rsa encipher not supported", CARD_RAISE_SITE);
}

const std::string RsaCipherEngine::getAlgorithm() const
{
    return algorithm;
}

RsaSignatureEngine::RsaSignatureEngine(const AbstractHalcyte3xCard *halcyteCard)
    : card(halcyteCard), algorithm(rsaAlgorithm)
{
}

RsaSignatureEngine::~RsaSignatureEngine() = default;

void RsaSignatureEngine::init(IChannel &, const service::KeyRef &key, Mode mode)
{
    if (mode != SIGN_MODE)
        detail::raiseNotSupported("rsa verify not supported", CARD_RAISE_SITE);
    keyRef = key;
    state = initialised;
}

qv::Buffer RsaSignatureEngine::sign(IChannel &channel, const qv::Buffer &data) const
{
    if (state == 0)
        detail::raiseInvalidData("RsaSignatureEngine must be initialized", CARD_RAISE_SITE);
    card->manageSecurityEnvironment(channel, iso7816::MSE_SET, iso7816::MSE_AUTHENTICATION,
                                    iso7816::MSE_FOR_COMPUTATION, iso7816::MSE_SM_NONE,
                                    setUpData(signatureAlgorithm, keyRef));
    return card->internalAuthenticate(channel, data);
}

bool RsaSignatureEngine::verify(IChannel &, const qv::Buffer &) const
{
    detail::raiseNotSupported("rsa verify not supported", CARD_RAISE_SITE);
}

const std::string RsaSignatureEngine::getAlgorithm() const
{
    return algorithm;
}

} // namespace impl
} // namespace halcyte
} // namespace tarvo
} // namespace card
