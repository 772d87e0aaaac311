#ifndef CARD_TARVO_BNX_SM_GPSECUREMESSAGINGENGINE_H
#define CARD_TARVO_BNX_SM_GPSECUREMESSAGINGENGINE_H

#include <cstddef>
#include <cstdint>

#include "card/crypto/IAuthentication.h"
#include "card/javacard/gp/AbstractGlobalPlatformCard.h"
#include "qv/Buffer.h"

namespace card
{
namespace tarvo
{
namespace bnx
{
namespace sm
{

// GlobalPlatform secure channel (SCP01, SCP02, SCP03) at security level
// C-MAC: the INITIALIZE UPDATE / EXTERNAL AUTHENTICATE handshake, then a
// chained C-MAC on every command. Every key, challenge and chaining value
// lives in a wiping buffer.
class GPSecureMessagingEngine : public crypto::IAuthentication
{
public:
    enum State : std::int32_t { NEW = 0, NOT_AUTHENTICATED = 1, AUTHENTICATED = 2 };

    // The card object is not owned and must outlive the engine.
    explicit GPSecureMessagingEngine(const javacard::gp::AbstractGlobalPlatformCard &card);
    ~GPSecureMessagingEngine() override;
    GPSecureMessagingEngine(const GPSecureMessagingEngine &) = delete;
    GPSecureMessagingEngine &operator=(const GPSecureMessagingEngine &) = delete;

    void doInitialization(IChannel &channel) override;
    void init(const crypto::spec::IAuthenticationSpec &spec) override;
    // Advances the MAC chaining value once authenticated.
    Apdu wrap(const IChannel &channel, const Apdu &command) const override;
    Response unwrap(const IChannel &channel, const Response &response) const override;
    std::uint16_t getResponseOverhead() const override;
    std::uint16_t getCommandOverhead() const override;

    State getState() const { return state; }

protected:
    // Eight fresh bytes from the system-seeded generator.
    virtual qv::Buffer newHostChallenge() const;

    void deriveSessionKeys(std::uint8_t scp, const qv::Buffer &cardChallenge, const qv::Buffer &hostChallenge);
    qv::Buffer kdfInCounterMode(const qv::Buffer &key, std::uint8_t derivationConstant, std::size_t length,
                                const qv::Buffer &cardChallenge, const qv::Buffer &hostChallenge) const;
    qv::Buffer calculateCardAuthenticationCryptogram(std::uint8_t scp, const qv::Buffer &hostChallenge,
                                                     const qv::Buffer &cardChallenge) const;
    qv::Buffer calculateHostAuthenticationCryptogram(std::uint8_t scp, const qv::Buffer &hostChallenge,
                                                     const qv::Buffer &cardChallenge) const;
    void diversifyStaticKeys();
    qv::Buffer encryptIcv(const qv::Buffer &mac) const;

    // Read access for tests of the derivations.
    const qv::Buffer &staticEncKey() const { return encKey; }
    const qv::Buffer &staticMacKey() const { return macKey; }
    const qv::Buffer &staticDekKey() const { return dekKey; }
    const qv::Buffer &sessionEnc() const { return sessionEncKey; }
    const qv::Buffer &sessionCMac() const { return sessionCMacKey; }
    const qv::Buffer &sessionRMac() const { return sessionRMacKey; }
    const qv::Buffer &sessionDek() const { return sessionDekKey; }
    const qv::Buffer &chainingValue() const { return macChainingValue; }
    std::uint8_t option() const { return scpOption; }
    std::uint8_t currentKeyVersion() const { return keyVersion; }

private:
    const javacard::gp::AbstractGlobalPlatformCard &card;
    State state = NEW;
    std::uint32_t securityLevel = 0;
    std::uint8_t keyVersion = 0;
    qv::Buffer encKey;
    qv::Buffer macKey;
    qv::Buffer dekKey;
    qv::Buffer masterKey;
    qv::Buffer keyDiversificationData;
    std::uint8_t scpOption = 0;
    qv::Buffer sessionEncKey;
    qv::Buffer sessionCMacKey;
    qv::Buffer sessionRMacKey;
    qv::Buffer sessionDekKey;
    mutable qv::Buffer macChainingValue;
};

} // namespace sm
} // namespace bnx
} // namespace tarvo
} // namespace card

#endif
