#include "card/tarvo/halcyte/sm/HalcyteSecureMessagingEngine.h"

#include <algorithm>
#include <cstring>

#include <boost/throw_exception.hpp>

#include "card/CardException.h"
#include "card/crypto/spec/SymMutualAuthenticationSpec.h"
#include "card/util/CardCrypto.h"
#include "card/util/TLV.h"
#include "qv/Exception.h"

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

// Each buffer below is sized once: a qv::Buffer has no spare capacity, so
// every append would be another allocation, copy and wipe.

std::size_t paddedSize(std::size_t length)
{
    return (length / 8 + 1) * 8;
}

// ISO/IEC 9797-1 padding method 2 of `length` bytes, written at `out`.
void padInto(unsigned char *out, const unsigned char *bytes, std::size_t length)
{
    if (length)
        std::memcpy(out, bytes, length);
    out[length] = 0x80;
    std::memset(out + length + 1, 0x00, paddedSize(length) - length - 1);
}

std::size_t objectSize(std::size_t length)
{
    return 1 + (length < 0x80 ? 1 : length < 0x100 ? 2 : 3) + length;
}

// One-byte tag, BER length; values stay below 65,536 bytes here. Returns
// the bytes written, objectSize(length).
std::size_t putObject(unsigned char *out, std::uint8_t tag, const unsigned char *value, std::size_t length)
{
    std::size_t at = 0;
    out[at++] = tag;
    if (length >= 0x100) {
        out[at++] = 0x82;
        out[at++] = static_cast<unsigned char>(length >> 8);
    } else if (length >= 0x80) {
        out[at++] = 0x81;
    }
    out[at++] = static_cast<unsigned char>(length & 0xFF);
    if (length)
        std::memcpy(out + at, value, length);
    return at + length;
}

// Where the value of the primitive object at `at` starts and where the
// object ends. The tags read here have one byte and no constructed bit;
// a length that the bytes do not hold is refused as the TLV scanner
// refuses it.
struct ObjectSpan {
    std::size_t value;
    std::size_t end;
};

ObjectSpan scanObject(const qv::Buffer &data, std::size_t at)
{
    const std::size_t end = data.size();
    const unsigned char *bytes = data.data();
    if (at >= end)
        QV_THROW(qv::IllegalArgumentException, "stm_err_tlv_end_reached");
    std::size_t pos = at + 1;
    const std::size_t length = card::util::TLV::ReadLength(bytes, pos, end);
    return ObjectSpan{pos, pos + length};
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
    macCreator = std::make_unique<card::util::KeyedRetailMac>(macCreateKey);
    macChecker = std::make_unique<card::util::KeyedRetailMac>(macCheckKey);
    ssc = result.getSsc();
    state = ESTABLISHED;
}

Apdu HalcyteSecureMessagingEngine::wrap(const IChannel &, const Apdu &apdu) const
{
    if (state != ESTABLISHED)
        return apdu;
    switch (apdu.getCase()) {
    case 0:
    case 1:
    case 2:
    case 3:
        return protect(apdu);
    default:
        refuse("Unkown Command-APDU case");
    }
}

Apdu HalcyteSecureMessagingEngine::protect(const Apdu &apdu) const
{
    const int isoCase = apdu.getCase() + 1;
    const bool mac = options.isCmdMacOnly() || options.isCmdEncAndMac();
    const bool enc = options.isCmdEncOnly() || options.isCmdEncAndMac();
    const bool odd = (apdu.getIns() & 0x01) != 0;
    const qv::Buffer &bytes = apdu.getBytes();

    const bool hasData = isoCase >= 3;
    const bool hasLe = isoCase == 2 || isoCase == 4;
    const qv::Buffer data = hasData ? apdu.getData() : qv::Buffer();
    const std::size_t macLength = std::min<std::size_t>(options.getCmdMacOptions().getMacLength(), std::size_t{8});

    // The body length is known before any counter moves, so a command
    // refused for its length leaves the counter and the last MAC alone.
    std::size_t body = 0;
    if (hasData)
        body += objectSize(enc ? 1 + (data.size() / 8 + 1) * 8 : data.size());
    if (hasLe)
        body += 3;
    if (mac)
        body += 2 + macLength;
    if (body > 0xFF) {
        const char *limit = nullptr;
        if (isoCase == 2 && mac)
            limit = "wrong leDo + macDo size";
        else if (isoCase == 3 && mac)
            limit = enc ? "wrong crpytogramDo + macDo size" : "wrong dataDo + macDo size";
        else if (isoCase == 4 && mac)
            limit = enc ? "wrong crpytogramDo + macDo size + leDo size" : "wrong dataDo + macDo size + leDo size";
        else if (isoCase == 4)
            limit = enc ? "wrong crpytogramDo + leDo size" : "wrong dataDo + leDo size";
        if (!limit)
            throw ApduException();
        refuse(limit, body);
    }

    const unsigned char header[4] = {static_cast<unsigned char>(bytes.get(0) | (mac ? 0x0C : 0x08)), bytes.get(1),
                                     bytes.get(2), bytes.get(3)};

    const qv::Buffer cryptogram = hasData && enc ? encipherData(data) : qv::Buffer();
    const qv::Buffer &value = enc ? cryptogram : data;
    const std::size_t objectsSize = (hasData ? objectSize(value.size()) : 0) + (hasLe ? 3 : 0);
    const bool hasBody = objectsSize != 0 || mac;
    const std::size_t macObjectSize = mac ? 2 + macLength : 0;
    const bool trailingLe = options.isRspMacOnly() || options.isRspEncAndMac();

    // The objects go straight into the command; the MAC covers them there.
    qv::Buffer out(4 + (hasBody ? 1 + objectsSize + macObjectSize : 0) + (trailingLe ? 1 : 0));
    unsigned char *const bytesOut = out.data();
    std::memcpy(bytesOut, header, 4);
    std::size_t at = 4;
    if (hasBody) {
        bytesOut[at++] = static_cast<unsigned char>(objectsSize + macObjectSize);
        const unsigned char *const objects = bytesOut + at;
        if (hasData) {
            const std::uint8_t tag = enc ? (odd ? (mac ? 0x85 : 0x84) : (mac ? 0x87 : 0x86))
                                         : (odd ? (mac ? 0xB3 : 0xB2) : (mac ? 0x81 : 0x80));
            at += putObject(bytesOut + at, tag, value.data(), value.size());
        }
        if (hasLe) {
            const unsigned char le = static_cast<unsigned char>(apdu.getLe() & 0xFF);
            at += putObject(bytesOut + at, mac ? 0x97 : 0x96, &le, 1);
        }
        if (mac) {
            computeCommandMac({{header, 4, true}, {objects, objectsSize, true}});
            at += putObject(bytesOut + at, 0x8E, lastCommandMac.data(), macLength);
        }
    }
    if (trailingLe)
        bytesOut[at] = 0x00;
    return Apdu(out);
}

Response HalcyteSecureMessagingEngine::unwrap(const IChannel &, const Response &response) const
{
    if (state != ESTABLISHED)
        return response;
    checkReturnCode(response);

    const qv::Buffer data = response.getData();
    const std::uint8_t sw1 = response.getSW1();
    const std::uint8_t sw2 = response.getSW2();
    const bool macExpected = options.isRspMacOnly() || options.isRspEncAndMac();

    // Failures come back as a bare status word for the command to report;
    // a success without its MAC object is refused.
    if (data.empty()) {
        if (!macExpected || (sw1 >= 0x63 && sw1 <= 0x6F))
            return response;
        refuse("Mac-DO is missing in the SM-Response-APDU");
    }

    // The tag decides the format before anything is parsed.
    const std::uint8_t tag = data.get(0);
    if (tag != 0x99 && tag != 0x81 && tag != 0x86 && tag != 0x87 && (macExpected || tag != 0x80))
        refuse("unexpected data object in the SM-Response-APDU");
    const ObjectSpan first = scanObject(data, 0);
    const std::size_t firstEnd = first.end;
    const unsigned char *firstValue = data.data() + first.value;
    const std::size_t firstLength = first.end - first.value;

    if (tag == 0x99) {
        if (firstLength != 2 || firstValue[0] != sw1 || firstValue[1] != sw2)
            refuse("SW1SW2-DO is missing in the SM-Response-APDU");
    }

    if (macExpected) {
        if (firstEnd >= data.size()) {
            if (tag == 0x99)
                refuse("Mac-DO is missing in the SM-Response-APDU");
            if (tag == 0x81)
                refuse("There is no DATA-DO besides the MAC-DO");
            refuse("MAC-DO is missing in the SM-Response-APDU");
        }
        if (data.get(firstEnd) != 0x8E)
            refuse(tag == 0x99 ? "Mac-DO is missing in the SM-Response-APDU"
                               : "MAC-DO is missing in the SM-Response-APDU");
        const ObjectSpan second = scanObject(data, firstEnd);
        checkMacOver({{data.data(), firstEnd, true}}, data.data() + second.value, second.end - second.value);
    }

    const bool enciphered = tag == 0x86 || tag == 0x87;
    const qv::Buffer deciphered =
        enciphered ? decipherData(qv::Buffer(firstLength ? firstValue : data.data(), firstLength)) : qv::Buffer();
    const unsigned char *content = enciphered ? deciphered.data() : firstValue;
    const std::size_t length = tag == 0x99 ? 0 : enciphered ? deciphered.size() : firstLength;
    qv::Buffer plain(length + 2);
    if (length)
        std::memcpy(plain.data(), content, length);
    plain.data()[length] = sw1;
    plain.data()[length + 1] = sw2;
    return Response(std::move(plain));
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

qv::Buffer HalcyteSecureMessagingEngine::macInput(const unsigned char *icv, std::size_t icvLength,
                                                  std::initializer_list<MacPart> parts)
{
    std::size_t total = icvLength;
    for (const MacPart &part : parts)
        total += part.padded ? (part.length ? paddedSize(part.length) : 0) : part.length;
    if (total == 0)
        return qv::Buffer();
    qv::Buffer input(total);
    unsigned char *at = input.data();
    if (icvLength)
        std::memcpy(at, icv, icvLength);
    at += icvLength;
    for (const MacPart &part : parts) {
        if (part.padded && part.length) {
            padInto(at, part.bytes, part.length);
            at += paddedSize(part.length);
        } else if (!part.padded && part.length) {
            std::memcpy(at, part.bytes, part.length);
            at += part.length;
        }
    }
    return input;
}

qv::Buffer HalcyteSecureMessagingEngine::macInput(const IcvSpec &icv, bool response,
                                                  std::initializer_list<MacPart> parts) const
{
    if (icv.mode == ICV_NONE)
        return macInput(nullptr, 0, parts);
    // The counter, the usual ICV, goes in without a buffer of its own.
    if (icv.mode == ICV_SSC) {
        ssc.increment();
        const std::uint64_t value = ssc.getValue();
        unsigned char counter[8];
        for (int i = 0; i < 8; ++i)
            counter[i] = static_cast<unsigned char>(value >> (56 - 8 * i));
        return macInput(counter, sizeof counter, parts);
    }
    const qv::Buffer icvBytes = response ? responseIcv(icv) : commandIcv(icv);
    return macInput(icvBytes.data(), icvBytes.size(), parts);
}

qv::Buffer HalcyteSecureMessagingEngine::createMac(const qv::Buffer &data) const
{
    computeCommandMac({{data.data(), data.size(), false}});
    return lastCommandMac.get(0,
                              std::min<std::size_t>(options.getCmdMacOptions().getMacLength(), lastCommandMac.size()));
}

void HalcyteSecureMessagingEngine::computeCommandMac(std::initializer_list<MacPart> parts) const
{
    const IcvSpec &icv = options.getCmdMacOptions().getIcvSpec();
    const qv::Buffer input = macInput(icv, false, parts);
    lastCommandMac = macCreator ? macCreator->compute(input)
                                : card::util::retailMac(macCreateKey, qv::Buffer(), input, card::util::NO_PADDING);
}

void HalcyteSecureMessagingEngine::checkMac(const qv::Buffer &data, const qv::Buffer &mac) const
{
    checkMacOver({{data.data(), data.size(), false}}, mac.data(), mac.size());
}

void HalcyteSecureMessagingEngine::checkMacOver(std::initializer_list<MacPart> parts, const unsigned char *mac,
                                                std::size_t n) const
{
    const SmOptionsMac &rsp = options.getRspMacOptions();
    const IcvSpec &icv = rsp.getIcvSpec();
    const qv::Buffer input = macInput(icv, true, parts);
    const qv::Buffer computed = macChecker
                                    ? macChecker->compute(input)
                                    : card::util::retailMac(macCheckKey, qv::Buffer(), input, card::util::NO_PADDING);
    // An empty or truncated MAC object would otherwise pass any check.
    if (n < 4 || n > rsp.getMacLength() || n > computed.size())
        refuse("SM-Response APDU includes a wrong MAC");
    unsigned char diff = 0;
    for (std::size_t i = 0; i < n; ++i)
        diff |= static_cast<unsigned char>(computed.data()[i] ^ mac[i]);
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
