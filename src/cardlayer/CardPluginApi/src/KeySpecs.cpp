#include <boost/throw_exception.hpp>

#include "card/CardException.h"
#include "card/crypto/spec/GPAuthenticationSpec.h"
#include "card/crypto/spec/RsaPrivateCrtKeySpec.h"
#include "card/crypto/spec/SymMutualAuthenticationSpec.h"

namespace card
{
namespace crypto
{
namespace spec
{

namespace
{

void refuseEmpty(const qv::Buffer &value, const char *text)
{
    if (value.empty())
        BOOST_THROW_EXCEPTION(InvalidDataException() << tag_error_text(text));
}

void refuseEmpty(const std::string &value, const char *text)
{
    if (value.empty())
        BOOST_THROW_EXCEPTION(InvalidDataException() << tag_error_text(text));
}

void refuseEmptyComponent(const qv::Buffer &value, const char *text)
{
    if (value.empty())
        BOOST_THROW_EXCEPTION(InvalidDataException() << tag_error_text(text) << tag_error_data(0));
}

} // namespace

GPAuthenticationSpec::GPAuthenticationSpec(std::uint8_t version, SecurityLevel level, const qv::Buffer &enc,
                                           const qv::Buffer &mac, const qv::Buffer &dek)
    : keyVersion(version), securityLevel(level)
{
    refuseEmpty(enc, "invalid session enc key");
    refuseEmpty(mac, "invalid session mac key");
    refuseEmpty(dek, "invalid data enc key");
    encKey = enc;
    macKey = mac;
    dekKey = dek;
}

GPAuthenticationSpec::GPAuthenticationSpec(std::uint8_t version, SecurityLevel level, const qv::Buffer &master)
    : keyVersion(version), securityLevel(level)
{
    refuseEmpty(master, "invalid master key");
    masterKey = master;
}

// The buffers wipe on release; clearing here makes the wipe explicit and
// immediate.
GPAuthenticationSpec::~GPAuthenticationSpec()
{
    encKey.clear();
    macKey.clear();
    dekKey.clear();
    masterKey.clear();
}

SymMutualAuthenticationSpec::SymMutualAuthenticationSpec(const qv::Buffer &masterKeyBytes, const service::KeyRef &key,
                                                         const std::string &terminal, const std::string &card)
{
    refuseEmpty(masterKeyBytes, "empty master key not allowed");
    refuseEmpty(terminal, "empty terminal id not allowed");
    refuseEmpty(card, "empty card id not allowed");
    masterKey = masterKeyBytes;
    keyRef = key;
    terminalId = terminal;
    cardId = card;
}

SymMutualAuthenticationSpec::SymMutualAuthenticationSpec(const qv::Buffer &encryptionKeyBytes,
                                                         const qv::Buffer &macKeyBytes, const service::KeyRef &key,
                                                         const std::string &terminal, const std::string &card)
{
    refuseEmpty(encryptionKeyBytes, "empty encryption key not allowed");
    refuseEmpty(macKeyBytes, "empty mac key not allowed");
    refuseEmpty(terminal, "empty terminal id not allowed");
    refuseEmpty(card, "empty card id not allowed");
    encryptionKey = encryptionKeyBytes;
    macKey = macKeyBytes;
    keyRef = key;
    terminalId = terminal;
    cardId = card;
}

RsaPrivateCrtKeySpec::RsaPrivateCrtKeySpec(const qv::Buffer &pBytes, const qv::Buffer &qBytes,
                                           const qv::Buffer &qInvBytes, const qv::Buffer &dpBytes,
                                           const qv::Buffer &dqBytes, const qv::Buffer &pInvBytes,
                                           const qv::Buffer &exponent)
{
    refuseEmptyComponent(pBytes, "invalid crt component size: p");
    refuseEmptyComponent(qBytes, "invalid crt component size: q");
    refuseEmptyComponent(qInvBytes, "invalid crt component size: q_inv");
    refuseEmptyComponent(dpBytes, "invalid crt component size: dp");
    // A CRT key without dq cannot decrypt; cards that store it separately
    // would keep a broken key.
    refuseEmptyComponent(dqBytes, "invalid crt component size: dq");
    refuseEmptyComponent(pInvBytes, "invalid crt component size: p_inv");
    refuseEmptyComponent(exponent, "invalid public exponent size");
    p = pBytes;
    q = qBytes;
    qInv = qInvBytes;
    dp = dpBytes;
    dq = dqBytes;
    pInv = pInvBytes;
    publicExponent = exponent;
}

} // namespace spec
} // namespace crypto
} // namespace card
