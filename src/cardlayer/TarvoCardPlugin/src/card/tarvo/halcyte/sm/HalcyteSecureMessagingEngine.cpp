#include "card/tarvo/halcyte/sm/HalcyteSecureMessagingEngine.h"

#include <algorithm>

#include <boost/throw_exception.hpp>

#include "card/CardException.h"
#include "card/crypto/spec/SymMutualAuthenticationSpec.h"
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

[[noreturn]] void refuse(const char *text)
{
    BOOST_THROW_EXCEPTION(InvalidDataException() << tag_error_text(text));
}

[[noreturn]] void refuse(const char *text, std::size_t size)
{
    BOOST_THROW_EXCEPTION(InvalidDataException()
                          << tag_error_text(text) << tag_error_data(static_cast<std::uint16_t>(size)));
}

cryptoapi::SecretKeySpec des3Key(const qv::Buffer &bytes)
{
    return cryptoapi::SecretKeySpec(bytes.data(), static_cast<unsigned int>(bytes.size()), "DES3");
}

bool hasBytes(const cryptoapi::SecretKeySpec &key)
{
    return !key.getEncoded().empty();
}

} // namespace

HalcyteSecureMessagingEngine::HalcyteSecureMessagingEngine(AbstractHalcyte3xCard *cardObject)
    : card(cardObject), encKey(emptyKey()), decKey(emptyKey()), macCreateKey(emptyKey()), macCheckKey(emptyKey())
{
}

// Keys and buffers wipe on release.
HalcyteSecureMessagingEngine::~HalcyteSecureMessagingEngine() = default;

std::unique_ptr<SymMutualAuthESignKTask> HalcyteSecureMessagingEngine::makeTask() const
{
    return std::make_unique<SymMutualAuthESignKTask>();
}

void HalcyteSecureMessagingEngine::init(const crypto::spec::IAuthenticationSpec &spec)
{
    const auto *sym = dynamic_cast<const crypto::spec::SymMutualAuthenticationSpec *>(&spec);
    if (!sym)
        refuse("Failed to cast to SymMutualAuthenticationSpec");
    if (!sym->getMasterKey().empty()) {
        masterKey = sym->getMasterKey();
    } else {
        encryptionKey = sym->getEncryptionKey();
        macKey = sym->getMacKey();
    }
    keyRef = sym->getKeyRef();
    const std::string &terminal = sym->getTerminalId();
    terminalId = qv::Buffer(terminal.data(), terminal.size());
    cardId = qv::Buffer::fromHex(sym->getCardId());
    if (terminalId.size() != 8)
        refuse("Invalid terminal id size", terminalId.size());
    if (cardId.size() != 8)
        refuse("Invalid card id size", cardId.size());
}

void HalcyteSecureMessagingEngine::doInitialization(IChannel &channel)
{
    if (state == ESTABLISHED)
        return;
    state = NOT_ESTABLISHED;

    SymMutualAuthESignKData parameters;
    if (!masterKey.empty()) {
        parameters = SymMutualAuthESignKData(cardId, keyRef, terminalId, des3Key(masterKey));
    } else {
        if (encryptionKey.empty() || macKey.empty())
            refuse("Invalid sm keys");
        parameters = SymMutualAuthESignKData(cardId, keyRef, terminalId, des3Key(encryptionKey), des3Key(macKey));
    }

    options = SmSpec(SmOptionsEnc(), SmOptionsMac(IcvSpec(ICV_SSC)));

    const KeyNegotiationResult result = makeTask()->execute(card, channel, parameters);
    if (result.isEmpty())
        refuse("Key negotiation was not successful");
    if (!hasBytes(result.getEncKey()))
        refuse("ENC session key is needed but not set");
    if (!hasBytes(result.getMacKey()))
        refuse("MAC session key is needed but not set");

    encKey = result.getEncKey();
    decKey = result.getEncKey();
    macCreateKey = result.getMacKey();
    macCheckKey = result.getMacKey();
    ssc = result.getSsc();
    state = ESTABLISHED;
}

Apdu HalcyteSecureMessagingEngine::wrap(const IChannel &, const Apdu &apdu) const
{
    return apdu;
}

Response HalcyteSecureMessagingEngine::unwrap(const IChannel &, const Response &response) const
{
    return response;
}

qv::Buffer HalcyteSecureMessagingEngine::commandIcv(const IcvSpec &icv) const
{
    switch (icv.mode) {
    case ICV_NONE:
        return qv::Buffer();
    case ICV_SSC:
        ssc.increment();
        return ssc.toBuffer();
    case ICV_SCRIPT:
        BOOST_THROW_EXCEPTION(OperationNotSupportedException() << tag_error_text("Script ICV"));
    case ICV_VALUE:
        return icv.icv;
    }
    refuse("The ICV-mode is unknown");
}

qv::Buffer HalcyteSecureMessagingEngine::responseIcv(const IcvSpec &icv) const
{
    switch (icv.mode) {
    case ICV_NONE:
        return qv::Buffer();
    case ICV_SSC:
        ssc.increment();
        return ssc.toBuffer();
    case ICV_SCRIPT:
        return lastCommandMac;
    case ICV_VALUE:
        return icv.icv;
    }
    refuse("The ICV-mode is unknown");
}

qv::Buffer HalcyteSecureMessagingEngine::getIcvForEncipher() const
{
    return commandIcv(options.getCmdEncOptions().getIcvSpec());
}

qv::Buffer HalcyteSecureMessagingEngine::getIcvForMacCreation() const
{
    return commandIcv(options.getCmdMacOptions().getIcvSpec());
}

qv::Buffer HalcyteSecureMessagingEngine::getIcvForDecipher() const
{
    return responseIcv(options.getRspEncOptions().getIcvSpec());
}

qv::Buffer HalcyteSecureMessagingEngine::getIcvForMacCheck() const
{
    return responseIcv(options.getRspMacOptions().getIcvSpec());
}

qv::Buffer HalcyteSecureMessagingEngine::macInput(const IcvSpec &icv, const qv::Buffer &icvBytes,
                                                  const qv::Buffer &data) const
{
    if (icv.mode == ICV_NONE)
        return data;
    qv::Buffer input(icvBytes);
    input.append(data);
    return input;
}

qv::Buffer HalcyteSecureMessagingEngine::createMac(const qv::Buffer &data) const
{
    const SmOptionsMac mac = options.getCmdMacOptions();
    const IcvSpec icv = mac.getIcvSpec();
    const qv::Buffer input = macInput(icv, icv.mode == ICV_NONE ? qv::Buffer() : commandIcv(icv), data);
    lastCommandMac = card::util::retailMac(macCreateKey, qv::Buffer(), input, card::util::NO_PADDING);
    return lastCommandMac.get(0, std::min<std::size_t>(mac.getMacLength(), lastCommandMac.size()));
}

void HalcyteSecureMessagingEngine::checkMac(const qv::Buffer &data, const qv::Buffer &mac) const
{
    const SmOptionsMac rsp = options.getRspMacOptions();
    const IcvSpec icv = rsp.getIcvSpec();
    const qv::Buffer input = macInput(icv, icv.mode == ICV_NONE ? qv::Buffer() : responseIcv(icv), data);
    const qv::Buffer computed = card::util::retailMac(macCheckKey, qv::Buffer(), input, card::util::NO_PADDING);
    // An empty or truncated MAC object would otherwise pass any check.
    const std::size_t n = mac.size();
    if (n < 4 || n > rsp.getMacLength() || n > computed.size())
        refuse("SM-Response APDU includes a wrong MAC");
    unsigned char diff = 0;
    for (std::size_t i = 0; i < n; ++i)
        diff |= static_cast<unsigned char>(computed.data()[i] ^ mac.data()[i]);
    if (diff != 0)
        refuse("SM-Response APDU includes a wrong MAC");
}

qv::Buffer HalcyteSecureMessagingEngine::encipherData(const qv::Buffer &data) const
{
    qv::Buffer out(1);
    out[0] = 0x01;
    out.append(
        card::util::encryptBlockCipher("DES2/CBC", encKey, getIcvForEncipher(), data, card::util::ISO9797_M2_PADDING));
    return out;
}

qv::Buffer HalcyteSecureMessagingEngine::decipherData(const qv::Buffer &value) const
{
    const qv::Buffer rest = value.get(1, value.empty() ? 0 : value.size() - 1);
    return card::util::decryptBlockCipher("DES2/CBC", decKey, getIcvForDecipher(), rest,
                                          card::util::ISO9797_M2_PADDING);
}

void HalcyteSecureMessagingEngine::checkReturnCode(const Response &response) const
{
    switch (response.getSW()) {
    case 0x6882:
        refuse("SW1 SW2: 68 82: Secure messaging not supported.");
    case 0x6987:
        refuse("SW1 SW2: 69 87: Expected SM data objects missing.");
    case 0x6988:
        refuse("SW1 SW2: 69 88: SM data-objects incorrect.");
    default:
        break;
    }
}

} // namespace sm
} // namespace halcyte
} // namespace tarvo
} // namespace card
