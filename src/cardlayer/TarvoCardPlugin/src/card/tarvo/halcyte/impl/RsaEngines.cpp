/*
 * Lets RSA private keys on the card decipher and sign. In both engines init only checks the mode
 * and remembers the key, and must come before the operation. The operation first sends MANAGE
 * SECURITY ENVIRONMENT with the algorithm and key reference from setUpData, then passes the
 * caller's data to the card. Enciphering and verifying are refused as not supported.
 */
#include "card/tarvo/halcyte/impl/RsaEngines.h"

#include "card/detail/CommandSupport.h"
#include "card/tarvo/halcyte/AbstractHalcyte3xCard.h"
#include "card/tarvo/halcyte/detail/FileControlParameters.h"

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

// The object identifier of rsaEncryption from PKCS#1.
const char *const rsaAlgorithm = "1.2.840.113549.1.1.1";
// The operations test only for state zero, so any other value would serve as well.
constexpr std::int32_t initialised = 2;

// Card algorithm references of the security environment.
constexpr std::uint32_t decipherAlgorithm = 0x1130;
// Must be listed under A4 in the key descriptors written at personalisation, just as 1130 is under
// B8.
constexpr std::uint32_t signatureAlgorithm = 0x2313;

// Halcyte wants the algorithm object (89) before the key object (84):
// 89 02 aa aa 84 03 scope number 00.
qv::Buffer setUpData(std::uint32_t algorithm, const service::KeyRef &key)
{
    // For decipherment with specific key 5 the result is 89 02 11 30 84 03 80 05 00.
    qv::Buffer data = detail::AlgID(algorithm).encode();
    data.append(detail::KID(false, key, 0x00).encode());
    return data;
}

} // namespace

RsaCipherEngine::RsaCipherEngine(const AbstractHalcyte3xCard *halcyteCard) : card(halcyteCard), algorithm(rsaAlgorithm)
{
}

RsaCipherEngine::~RsaCipherEngine() = default;

void RsaCipherEngine::init(IChannel &, const service::KeyRef &key, Mode mode)
{
    // Checked before anything is stored, so a refused mode leaves an earlier key in place.
    if (mode != DECIPHER_MODE)
        card::detail::raiseNotSupported("rsa encipher not supported", CARD_RAISE_SITE);
    keyRef = key;
    state = initialised;
}

qv::Buffer RsaCipherEngine::decipher(IChannel &channel, const qv::Buffer &cryptogram) const
{
    if (state == 0)
        card::detail::raiseInvalidData("RsaCipherEngine must be initialized", CARD_RAISE_SITE);
    // Sent before each decipherment, so a signature made in between cannot leave the wrong
    // algorithm or key selected.
    card->manageSecurityEnvironment(channel, iso7816::MSE_SET, iso7816::MSE_CONFIDENTIALITY,
                                    iso7816::MSE_FOR_COMPUTATION, iso7816::MSE_SM_NONE,
                                    setUpData(decipherAlgorithm, keyRef));
    return card->decipher(channel, cryptogram);
}

qv::Buffer RsaCipherEngine::encipher(IChannel &, const qv::Buffer &) const
{
    card::detail::raiseNotSupported("rsa encipher not supported", CARD_RAISE_SITE);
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
        card::detail::raiseNotSupported("rsa verify not supported", CARD_RAISE_SITE);
    keyRef = key;
    state = initialised;
}

qv::Buffer RsaSignatureEngine::sign(IChannel &channel, const qv::Buffer &data) const
{
    if (state == 0)
        card::detail::raiseInvalidData("RsaSignatureEngine must be initialized", CARD_RAISE_SITE);
    // The signature is produced by INTERNAL AUTHENTICATE, so the key is set in the authentication
    // template rather than one for digital signatures.
    card->manageSecurityEnvironment(channel, iso7816::MSE_SET, iso7816::MSE_AUTHENTICATION,
                                    iso7816::MSE_FOR_COMPUTATION, iso7816::MSE_SM_NONE,
                                    setUpData(signatureAlgorithm, keyRef));
    // Nothing is hashed or padded in this method; the data goes on as the caller supplied it.
    return card->internalAuthenticate(channel, data);
}

bool RsaSignatureEngine::verify(IChannel &, const qv::Buffer &) const
{
    card::detail::raiseNotSupported("rsa verify not supported", CARD_RAISE_SITE);
}

const std::string RsaSignatureEngine::getAlgorithm() const
{
    return algorithm;
}

} // namespace impl
} // namespace halcyte
} // namespace tarvo
} // namespace card
