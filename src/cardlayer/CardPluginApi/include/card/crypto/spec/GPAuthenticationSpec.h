#ifndef CARD_CRYPTO_SPEC_GPAUTHENTICATIONSPEC_H
#define CARD_CRYPTO_SPEC_GPAUTHENTICATIONSPEC_H

#include <cstdint>

#include "card/crypto/spec/IAuthenticationSpec.h"
#include "qv/Buffer.h"
#include "qv/Visibility.h"

namespace card
{
namespace crypto
{
namespace spec
{

// Keys and settings of a GlobalPlatform secure channel: either the three
// static keys or a master key they are diversified from for each card.
class QV_VISIBLE GPAuthenticationSpec : public IAuthenticationSpec
{
public:
    // GlobalPlatform security levels (P1 of EXTERNAL AUTHENTICATE).
    enum SecurityLevel : std::uint32_t {
        C_MAC = 0x01,
        C_DECRYPTION_C_MAC = 0x03,
        R_MAC = 0x10,
        C_MAC_R_MAC = 0x11,
        C_DECRYPTION_C_MAC_R_MAC = 0x13
    };

    GPAuthenticationSpec(std::uint8_t keyVersion, SecurityLevel securityLevel, const qv::Buffer &encKey,
                         const qv::Buffer &macKey, const qv::Buffer &dekKey);
    GPAuthenticationSpec(std::uint8_t keyVersion, SecurityLevel securityLevel, const qv::Buffer &masterKey);
    GPAuthenticationSpec(const GPAuthenticationSpec &) = default;
    GPAuthenticationSpec &operator=(const GPAuthenticationSpec &) = default;
    ~GPAuthenticationSpec() override;

    std::uint8_t getKeyVersion() const { return keyVersion; }
    SecurityLevel getSecurityLevel() const { return securityLevel; }
    const qv::Buffer &getEncKey() const { return encKey; }
    const qv::Buffer &getMacKey() const { return macKey; }
    const qv::Buffer &getDekKey() const { return dekKey; }
    const qv::Buffer &getMasterKey() const { return masterKey; }

private:
    std::uint8_t keyVersion;
    SecurityLevel securityLevel;
    qv::Buffer encKey;
    qv::Buffer macKey;
    qv::Buffer dekKey;
    qv::Buffer masterKey;
};

} // namespace spec
} // namespace crypto
} // namespace card

#endif
