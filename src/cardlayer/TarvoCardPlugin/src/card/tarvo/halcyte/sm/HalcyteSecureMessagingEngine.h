#ifndef CARD_TARVO_HALCYTE_SM_HALCYTESECUREMESSAGINGENGINE_H
#define CARD_TARVO_HALCYTE_SM_HALCYTESECUREMESSAGINGENGINE_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>

#include "card/crypto/IAuthentication.h"
#include "card/service/KeyRef.h"
#include "card/tarvo/halcyte/AbstractHalcyte3xCard.h"
#include "card/tarvo/halcyte/sm/SmParameters.h"
#include "card/tarvo/halcyte/sm/SymMutualAuthESignKTask.h"
#include "cryptoapi/KeySpecs.h"
#include "qv/Buffer.h"

namespace card
{
namespace util
{
class KeyedRetailMac;
}
namespace tarvo
{
namespace halcyte
{
namespace sm
{

// Secure messaging of the Halcyte operating system: two-key triple-DES
// session keys from the symmetric mutual authentication, a retail MAC over
// the send sequence counter on every command and response. Keys, counter
// and identifiers live in wiping buffers; nothing here logs.
class HalcyteSecureMessagingEngine : public crypto::IAuthentication
{
public:
    enum State : std::int32_t { NEW = 0, NOT_ESTABLISHED = 1, ESTABLISHED = 2 };

    // The card is not owned and must outlive the engine.
    explicit HalcyteSecureMessagingEngine(AbstractHalcyte3xCard *card);
    ~HalcyteSecureMessagingEngine() override;
    HalcyteSecureMessagingEngine(const HalcyteSecureMessagingEngine &) = delete;
    HalcyteSecureMessagingEngine &operator=(const HalcyteSecureMessagingEngine &) = delete;

    void doInitialization(IChannel &channel) override;
    void init(const crypto::spec::IAuthenticationSpec &spec) override;
    // Unchanged while secure messaging is not established.
    Apdu wrap(const IChannel &channel, const Apdu &apdu) const override;
    Response unwrap(const IChannel &channel, const Response &response) const override;
    std::uint16_t getResponseOverhead() const override { return 24; }
    std::uint16_t getCommandOverhead() const override { return 28; }

    State getState() const { return state; }

    // The steps of the command and response transformation.
    qv::Buffer getIcvForEncipher() const;
    qv::Buffer getIcvForMacCreation() const;
    qv::Buffer getIcvForDecipher() const;
    qv::Buffer getIcvForMacCheck() const;
    // The MAC cut to the MAC length; the full MAC is kept as the last one.
    qv::Buffer createMac(const qv::Buffer &data) const;
    // A MAC of 4 up to the MAC length bytes, compared with as many leading
    // bytes of the computed one.
    void checkMac(const qv::Buffer &data, const qv::Buffer &mac) const;
    // The padding-content indicator 01, then the padded cryptogram.
    qv::Buffer encipherData(const qv::Buffer &data) const;
    qv::Buffer decipherData(const qv::Buffer &value) const;
    // Refuses 6882, 6987 and 6988.
    void checkReturnCode(const Response &response) const;

protected:
    // One task per negotiation.
    virtual std::unique_ptr<SymMutualAuthESignKTask> makeTask() const;

    const SmSpec &protection() const { return options; }
    const Ssc &counter() const { return ssc; }
    const qv::Buffer &lastMac() const { return lastCommandMac; }
    const cryptoapi::SecretKeySpec &macCreationKey() const { return macCreateKey; }
    const cryptoapi::SecretKeySpec &encipherKey() const { return encKey; }
    const qv::Buffer &storedMasterKey() const { return masterKey; }
    const qv::Buffer &storedEncryptionKey() const { return encryptionKey; }
    const qv::Buffer &storedMacKey() const { return macKey; }
    const qv::Buffer &storedTerminalId() const { return terminalId; }
    const qv::Buffer &storedCardId() const { return cardId; }
    const service::KeyRef &storedKeyRef() const { return keyRef; }
    // Lets the tests choose the counter and the options.
    void setCounter(const Ssc &value) { ssc = value; }
    void setProtection(const SmSpec &value) { options = value; }

private:
    Apdu protect(const Apdu &apdu) const;
    qv::Buffer commandIcv(const IcvSpec &icv) const;
    qv::Buffer responseIcv(const IcvSpec &icv) const;
    // A part of a MAC input: its bytes padded or as they stand; a padded
    // part of no bytes is left out.
    struct MacPart {
        const unsigned char *bytes;
        std::size_t length;
        bool padded;
    };
    // The ICV bytes, then the parts, in one buffer.
    static qv::Buffer macInput(const unsigned char *icv, std::size_t icvLength, std::initializer_list<MacPart> parts);
    // The same with the ICV of the command or response mode; moves the
    // counter for ICV_SSC.
    qv::Buffer macInput(const IcvSpec &icv, bool response, std::initializer_list<MacPart> parts) const;
    // Keeps the full MAC as the last one.
    void computeCommandMac(std::initializer_list<MacPart> parts) const;
    void checkMacOver(std::initializer_list<MacPart> parts, const unsigned char *mac, std::size_t n) const;

    AbstractHalcyte3xCard *card;
    State state = NEW;
    SmSpec options;
    mutable Ssc ssc;
    cryptoapi::SecretKeySpec encKey;
    cryptoapi::SecretKeySpec decKey;
    cryptoapi::SecretKeySpec macCreateKey;
    cryptoapi::SecretKeySpec macCheckKey;
    // The MAC keys keyed once per session.
    std::unique_ptr<card::util::KeyedRetailMac> macCreator;
    std::unique_ptr<card::util::KeyedRetailMac> macChecker;
    service::KeyRef keyRef;
    mutable qv::Buffer lastCommandMac;
    qv::Buffer masterKey;
    qv::Buffer encryptionKey;
    qv::Buffer macKey;
    qv::Buffer terminalId;
    qv::Buffer cardId;
};

} // namespace sm
} // namespace halcyte
} // namespace tarvo
} // namespace card

#endif
