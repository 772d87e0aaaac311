/*
 * Opens a GlobalPlatform secure channel with the card and then puts a chained C-MAC on commands.
 * init takes the keys, key version and security level; doInitialization exchanges challenges,
 * derives session keys for the protocol the card reports, checks the card's cryptogram and sends
 * the host's. From then on wrap uses the session C-MAC key and a chaining value that each wrapped
 * command replaces, so commands must reach the card once and in the order they were wrapped.
 * Before that, wrap passes commands through unchanged, which the first handshake command relies
 * on.
 */
#include "card/tarvo/bnx/sm/GPSecureMessagingEngine.h"

#include <boost/throw_exception.hpp>

#include "card/CardException.h"
#include "card/crypto/spec/GPAuthenticationSpec.h"
#include "card/util/CardCrypto.h"
#include "cryptoapi/KeySpecs.h"
#include "cryptoapi/SecureRandom.h"

namespace card
{
namespace tarvo
{
namespace bnx
{
namespace sm
{

namespace
{

using card::util::ISO9797_M2_PADDING;
using card::util::NO_PADDING;

cryptoapi::SecretKeySpec keyOf(const qv::Buffer &bytes, const char *label)
{
    return cryptoapi::SecretKeySpec(bytes.data(), static_cast<unsigned int>(bytes.size()), label);
}

[[noreturn]] void refuse(const char *text)
{
    BOOST_THROW_EXCEPTION(InvalidDataException() << tag_error_text(text));
}

[[noreturn]] void refuse(const char *text, std::uint32_t data)
{
    BOOST_THROW_EXCEPTION(InvalidDataException() << tag_error_text(text) << tag_error_data(data));
}

// Card challenge and host challenge laid out for the SCP01 derivation.
qv::Buffer scp01DerivationData(const qv::Buffer &cardChallenge, const qv::Buffer &hostChallenge)
{
    // With card bytes C0 to C7 and host bytes H0 to H7, the 16 bytes read C4-C7, H0-H3, C0-C3,
    // H4-H7.
    qv::Buffer data;
    data.append(cardChallenge.get(4, 4));
    data.append(hostChallenge.get(0, 4));
    data.append(cardChallenge.get(0, 4));
    data.append(hostChallenge.get(4, 4));
    return data;
}

qv::Buffer scp02SessionKey(const qv::Buffer &key, std::uint8_t constant, const qv::Buffer &cardChallenge)
{
    // The block is 01, the constant and the first two challenge bytes, which in SCP02 are the
    // card's sequence counter; the derivation calls for zeros in the other 12. The host challenge
    // plays no part.
    qv::Buffer data(16);
    data[0] = 0x01;
    data[1] = constant;
    data[2] = cardChallenge.get(0);
    data[3] = cardChallenge.get(1);
    return card::util::encryptBlockCipher("DES2/CBC", keyOf(key, "DES3"), qv::Buffer(8), data, NO_PADDING);
}

qv::Buffer joined(const qv::Buffer &first, const qv::Buffer &second)
{
    qv::Buffer out(first);
    out.append(second);
    return out;
}

} // namespace

GPSecureMessagingEngine::GPSecureMessagingEngine(const javacard::gp::AbstractGlobalPlatformCard &cardObject)
    : card(cardObject)
{
}

// Buffers wipe on release; clearing states it and wipes in this order.
GPSecureMessagingEngine::~GPSecureMessagingEngine()
{
    encKey.clear();
    macKey.clear();
    dekKey.clear();
    masterKey.clear();
    keyDiversificationData.clear();
    sessionEncKey.clear();
    sessionCMacKey.clear();
    sessionRMacKey.clear();
    sessionDekKey.clear();
    macChainingValue.clear();
}

void GPSecureMessagingEngine::init(const crypto::spec::IAuthenticationSpec &spec)
{
    const auto *gp = dynamic_cast<const crypto::spec::GPAuthenticationSpec *>(&spec);
    if (!gp)
        refuse("Invalid authentication spec provided");
    keyVersion = gp->getKeyVersion();
    securityLevel = gp->getSecurityLevel();
    encKey = gp->getEncKey();
    macKey = gp->getMacKey();
    dekKey = gp->getDekKey();
    masterKey = gp->getMasterKey();
}

qv::Buffer GPSecureMessagingEngine::newHostChallenge() const
{
    qv::Buffer challenge(8);
    cryptoapi::SecureRandom random;
    random.nextBytes(challenge.data(), static_cast<unsigned int>(challenge.size()));
    return challenge;
}

void GPSecureMessagingEngine::doInitialization(IChannel &channel)
{
    if (state == AUTHENTICATED)
        return;
    state = NOT_AUTHENTICATED;

    const qv::Buffer hostChallenge = newHostChallenge();
    const qv::Buffer response = card.initializeUpdate(channel, keyVersion, 0x00, hostChallenge);

    // The answer starts with 10 bytes of diversification data, the key version and the protocol
    // number. SCP01 and SCP02 then have the challenge at 12 and the cryptogram at 20; SCP03 has
    // its option byte at 12 and both fields one place later.
    keyDiversificationData = response.get(0, 10);
    // Answers of 10 or 11 bytes read the missing key information as zero.
    keyVersion = response.size() > 10 ? response.get(10) : 0x00;
    const std::uint8_t scp = response.size() > 11 ? response.get(11) : 0x00;

    // This must precede the session key derivation, because it overwrites the static keys that
    // init stored.
    if (!masterKey.empty())
        diversifyStaticKeys();

    qv::Buffer cardChallenge;
    qv::Buffer cardCryptogram;
    switch (scp) {
    case 0x01:
    case 0x02:
        // For these two protocols the option is fixed here, not read from the card; wrap picks the
        // MAC algorithm by it and decides whether to encrypt the chaining value.
        scpOption = scp == 0x01 ? 0x05 : 0x15;
        cardChallenge = response.get(12, 8);
        cardCryptogram = response.get(20, 8);
        macChainingValue = qv::Buffer(8);
        break;
    case 0x03:
        scpOption = response.get(12);
        cardChallenge = response.get(13, 8);
        cardCryptogram = response.get(21, 8);
        // The 16-byte length also makes wrap use AES, whatever the option byte says.
        macChainingValue = qv::Buffer(16);
        break;
    // An unknown protocol number is refused by deriveSessionKeys, before any cryptogram is
    // compared.
    default:
        break;
    }

    deriveSessionKeys(scp, cardChallenge, hostChallenge);
    const qv::Buffer expected = calculateCardAuthenticationCryptogram(scp, hostChallenge, cardChallenge);
    if (expected != cardCryptogram)
        refuse("Failed to verify card cryptogram");
    const qv::Buffer hostCryptogram = calculateHostAuthenticationCryptogram(scp, hostChallenge, cardChallenge);

    // Authenticated before the command goes out, so that it carries a C-MAC.
    state = AUTHENTICATED;
    try {
        card.externalAuthenticate(channel, static_cast<javacard::gp::SecurityLevel>(securityLevel), hostCryptogram);
    } catch (...) {
        // Back in this state, wrap leaves commands plain and the next doInitialization starts a
        // new handshake. Whatever went wrong, the caller sees the one error text below.
        state = NOT_AUTHENTICATED;
        refuse("Failed to verify host cryptogram");
    }
}

// Replaces the ENC, MAC and DEK keys by ones derived from the master key for this card. Key n,
// from 1 to 3, is the encryption of two 8-byte halves: diversification bytes 4 to 9 with F0 n, and
// the same bytes with 0F n.
void GPSecureMessagingEngine::diversifyStaticKeys()
{
    const qv::Buffer &k = keyDiversificationData;
    const cryptoapi::SecretKeySpec master = keyOf(masterKey, "DES3");
    qv::Buffer *targets[] = {&encKey, &macKey, &dekKey};
    for (std::uint8_t n = 1; n <= 3; ++n) {
        qv::Buffer block;
        block.append(k.get(4, 6));
        block.append(static_cast<unsigned char>(0xF0));
        block.append(n);
        block.append(k.get(4, 6));
        block.append(static_cast<unsigned char>(0x0F));
        block.append(n);
        *targets[n - 1] = card::util::encryptBlockCipher("DES2/ECB", master, qv::Buffer(), block, NO_PADDING);
    }
}

// SCP02 fills all four session keys; the other two protocols set just the encryption and C-MAC
// keys.
void GPSecureMessagingEngine::deriveSessionKeys(std::uint8_t scp, const qv::Buffer &cardChallenge,
                                                const qv::Buffer &hostChallenge)
{
    switch (scp) {
    case 0x01: {
        const qv::Buffer data = scp01DerivationData(cardChallenge, hostChallenge);
        sessionEncKey =
            card::util::encryptBlockCipher("DES2/ECB", keyOf(encKey, "DES3"), qv::Buffer(), data, NO_PADDING);
        sessionCMacKey =
            card::util::encryptBlockCipher("DES2/ECB", keyOf(macKey, "DES3"), qv::Buffer(), data, NO_PADDING);
        break;
    }
    case 0x02:
        sessionEncKey = scp02SessionKey(encKey, 0x82, cardChallenge);
        sessionCMacKey = scp02SessionKey(macKey, 0x01, cardChallenge);
        sessionRMacKey = scp02SessionKey(macKey, 0x02, cardChallenge);
        sessionDekKey = scp02SessionKey(dekKey, 0x81, cardChallenge);
        break;
    case 0x03:
        sessionEncKey = kdfInCounterMode(encKey, 0x04, encKey.size(), cardChallenge, hostChallenge);
        sessionCMacKey = kdfInCounterMode(macKey, 0x06, macKey.size(), cardChallenge, hostChallenge);
        break;
    default:
        refuse("Invalid secure channel protocol id", scp);
    }
}

qv::Buffer GPSecureMessagingEngine::kdfInCounterMode(const qv::Buffer &key, std::uint8_t derivationConstant,
                                                     std::size_t length, const qv::Buffer &cardChallenge,
                                                     const qv::Buffer &hostChallenge) const
{
    if (length != 8 && length != 16)
        refuse("Invalid derived data length", static_cast<std::uint32_t>(length));
    // Laid out as 11 label bytes, the constant, a zero separator, the output length in bits, the
    // counter and both challenges. A length of 16 gives 128 bits, so bytes 13 and 14 are 00 80; a
    // length of 8 gives 00 40.
    qv::Buffer block(16);
    block[11] = derivationConstant;
    block[13] = static_cast<unsigned char>((length * 8) >> 8);
    block[14] = static_cast<unsigned char>(length * 8);
    block.append(hostChallenge);
    block.append(cardChallenge);

    const cryptoapi::SecretKeySpec aesKey = keyOf(key, "AES");
    qv::Buffer out;
    // Both permitted lengths take one round, as (8 + 15) / 16 and (16 + 15) / 16 are 1; for 8 the
    // resize below keeps the first half of the MAC.
    for (std::size_t counter = 1; counter <= (length + 15) / 16; ++counter) {
        block[15] = static_cast<unsigned char>(counter);
        out.append(card::util::aesMac(aesKey, qv::Buffer(), block));
    }
    out.resize(length);
    return out;
}

// Needs the session keys. The host's counterpart below differs by constant 01 in SCP03 and by the
// reversed order of the challenges otherwise.
qv::Buffer GPSecureMessagingEngine::calculateCardAuthenticationCryptogram(std::uint8_t scp,
                                                                          const qv::Buffer &hostChallenge,
                                                                          const qv::Buffer &cardChallenge) const
{
    if (scp == 0x03)
        return kdfInCounterMode(sessionCMacKey, 0x00, 8, cardChallenge, hostChallenge);
    return card::util::des2CbcMac(keyOf(sessionEncKey, "DES3"), qv::Buffer(8), joined(hostChallenge, cardChallenge),
                                  ISO9797_M2_PADDING);
}

qv::Buffer GPSecureMessagingEngine::calculateHostAuthenticationCryptogram(std::uint8_t scp,
                                                                          const qv::Buffer &hostChallenge,
                                                                          const qv::Buffer &cardChallenge) const
{
    if (scp == 0x03)
        return kdfInCounterMode(sessionCMacKey, 0x01, 8, cardChallenge, hostChallenge);
    return card::util::des2CbcMac(keyOf(sessionEncKey, "DES3"), qv::Buffer(8), joined(cardChallenge, hostChallenge),
                                  ISO9797_M2_PADDING);
}

qv::Buffer GPSecureMessagingEngine::encryptIcv(const qv::Buffer &mac) const
{
    return card::util::encryptBlockCipher("DES/CBC", keyOf(sessionCMacKey.get(0, 8), "DES"), qv::Buffer(8), mac,
                                          NO_PADDING);
}

Apdu GPSecureMessagingEngine::wrap(const IChannel &, const Apdu &command) const
{
    if (state != AUTHENTICATED)
        return command;
    if (securityLevel != crypto::spec::GPAuthenticationSpec::C_MAC)
        refuse("Unsupported security level", securityLevel);

    const int isoCase = command.getCase();
    const bool hasData = isoCase == 2 || isoCase == 3;
    const bool hasLe = isoCase == 1 || isoCase == 3;
    const qv::Buffer data = hasData ? command.getData() : qv::Buffer();
    // The one-byte Lc must also count the 8 MAC bytes: 247 data bytes give 255 and pass, 248 are
    // refused.
    if (data.size() + 8 > 255)
        refuse("Maximum command APDU data size passed. Must be leass than or equal to 0xF7",
               static_cast<std::uint32_t>(data.size()));

    const qv::Buffer &bytes = command.getBytes();
    qv::Buffer m;
    // Bit 04 marks secure messaging, so class 80 becomes 84; the MAC covers this changed class and
    // the enlarged Lc.
    m.append(static_cast<unsigned char>((bytes.get(0) & 0xFC) | 0x04));
    m.append(bytes.get(1, 3));
    m.append(static_cast<unsigned char>(data.size() + 8));
    m.append(data);

    qv::Buffer mac;
    if (macChainingValue.size() == 16) {
        qv::Buffer input(macChainingValue);
        input.append(m);
        // All 16 bytes are chained into the next command, while the card is sent the first 8.
        macChainingValue = card::util::aesMac(keyOf(sessionCMacKey, "AES"), qv::Buffer(), input);
        mac = macChainingValue.get(0, 8);
    } else {
        // The chaining value is the initial vector here. Option 05 takes a triple DES CBC-MAC,
        // option 15 the retail MAC, which uses single DES up to the last block.
        if (scpOption == 0x05)
            mac = card::util::des2CbcMac(keyOf(sessionCMacKey, "3DES"), macChainingValue, m, ISO9797_M2_PADDING);
        else
            mac = card::util::retailMac(keyOf(sessionCMacKey, "DES"), macChainingValue, m, ISO9797_M2_PADDING);
        // Option 15 has bit 10 set, so the next command starts from the encrypted MAC; option 05
        // chains the MAC as sent.
        macChainingValue = (scpOption & 0x10) ? encryptIcv(mac) : mac;
    }

    m.append(mac);
    // Le follows the MAC and is not covered by it.
    if (hasLe)
        m.append(static_cast<unsigned char>(command.getLe()));
    return Apdu(m);
}

// At the C-MAC level, the only one wrap accepts, answers carry no MAC to check or strip.
Response GPSecureMessagingEngine::unwrap(const IChannel &, const Response &response) const
{
    return response;
}

std::uint16_t GPSecureMessagingEngine::getResponseOverhead() const
{
    switch (securityLevel) {
    case 0x10:
    case 0x11:
    case 0x13:
        return 8;
    default:
        return 0;
    }
}

std::uint16_t GPSecureMessagingEngine::getCommandOverhead() const
{
    // These levels have bit 01, the C-MAC, which takes 8 bytes of the command's data room.
    switch (securityLevel) {
    case 0x01:
    case 0x03:
    case 0x11:
    case 0x13:
        return 8;
    default:
        return 0;
    }
}

} // namespace sm
} // namespace bnx
} // namespace tarvo
} // namespace card
