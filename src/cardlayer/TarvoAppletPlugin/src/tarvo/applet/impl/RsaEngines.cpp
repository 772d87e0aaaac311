#include "tarvo/applet/impl/RsaEngines.h"

#include "card/detail/CommandSupport.h"
#include "tarvo/applet/TarvoQVApplet.h"

namespace tarvo
{
namespace qvapplet
{
namespace impl
{

namespace iso = card::iso7816;

namespace
{

const char *const rsaAlgorithm = "1.2.840.113549.1.1.1";

// The applet wants the key object (84) before the algorithm object (89):
// 84 03 80 kk 00 89 02 aa aa.
qv::Buffer setUpData(std::uint8_t keyNumber, std::uint8_t algorithmHigh, std::uint8_t algorithmLow)
{
    const std::uint8_t bytes[] = {
        0x84, 0x03, 0x80, static_cast<std::uint8_t>(keyNumber & 0x7F), 0x00, 0x89, 0x02, algorithmHigh, algorithmLow};
    return qv::Buffer(bytes, sizeof bytes);
}

// The applet's own commands name a key by its whole number byte, the
// security environment by the number without bit 80: the bits 20 and 40
// would make the two name different keys.
std::uint8_t checkedKeyNumber(const card::service::KeyRef &key)
{
    if (key.keyNumber > 0xFF || (key.keyNumber & 0x60) != 0)
        card::detail::raiseInvalidData("invalid key number", key.keyNumber, CARD_RAISE_SITE);
    return static_cast<std::uint8_t>(key.keyNumber);
}

} // namespace

RsaSignatureEngine::RsaSignatureEngine(TarvoQVApplet *appletCommands)
    : commands(appletCommands), algorithm(rsaAlgorithm)
{
}

RsaSignatureEngine::~RsaSignatureEngine() = default;

void RsaSignatureEngine::init(card::IChannel &, const card::service::KeyRef &key, Mode mode)
{
    if (mode != SIGN_MODE)
        card::detail::raiseNotSupported("rsa verify not supported", CARD_RAISE_SITE);
    keyNumber = checkedKeyNumber(key);
    ready = true;
}

qv::Buffer RsaSignatureEngine::sign(card::IChannel &channel, const qv::Buffer &data) const
{
    if (!ready)
        card::detail::raiseInvalidData("RsaSignatureEngine must be initialized", CARD_RAISE_SITE);
    commands->manageSecurityEnvironment(channel, iso::MSE_SET, iso::MSE_AUTHENTICATION, iso::MSE_FOR_COMPUTATION,
                                        iso::MSE_SM_NONE, setUpData(keyNumber, 0x23, 0x13));
    return commands->internalAuthenticate(channel, data);
}

bool RsaSignatureEngine::verify(card::IChannel &, const qv::Buffer &) const
{
    card::detail::raiseNotSupported("rsa verify not supported", CARD_RAISE_SITE);
}

const std::string RsaSignatureEngine::getAlgorithm() const
{
    return algorithm;
}

RsaCipherEngine::RsaCipherEngine(TarvoQVApplet *appletCommands) : commands(appletCommands), algorithm(rsaAlgorithm) {}

RsaCipherEngine::~RsaCipherEngine() = default;

void RsaCipherEngine::init(card::IChannel &, const card::service::KeyRef &key, Mode mode)
{
    if (mode != DECIPHER_MODE)
        card::detail::raiseNotSupported("rsa encipher not supported", CARD_RAISE_SITE);
    keyNumber = checkedKeyNumber(key);
    ready = true;
}

qv::Buffer RsaCipherEngine::decipher(card::IChannel &channel, const qv::Buffer &cryptogram) const
{
    if (!ready)
        card::detail::raiseInvalidData("RsaCipherEngine must be initialized", CARD_RAISE_SITE);
    commands->manageSecurityEnvironment(channel, iso::MSE_SET, iso::MSE_CONFIDENTIALITY, iso::MSE_FOR_COMPUTATION,
                                        iso::MSE_SM_NONE, setUpData(keyNumber, 0x11, 0x30));
    qv::Buffer data;
    data.append(0x81);
    data.append(cryptogram);
    return commands->decipher(channel, data);
}

qv::Buffer RsaCipherEngine::encipher(card::IChannel &, const qv::Buffer &) const
{
    card::detail::raiseNotSupported("rsa encipher not supported", CARD_RAISE_SITE);
}

const std::string RsaCipherEngine::getAlgorithm() const
{
    return algorithm;
}

} // namespace impl
} // namespace qvapplet
} // namespace tarvo
