#ifndef CARD_ISO7816_ABSTRACTISO7816CARD_H
#define CARD_ISO7816_ABSTRACTISO7816CARD_H

#include <cstdint>

#include "card/AbstractCard.h"
#include "card/IChannel.h"
#include "card/iso7816/KeyReference.h"
#include "card/iso7816/Parameters.h"
#include "qv/Buffer.h"
#include "qv/Visibility.h"

namespace card
{
namespace iso7816
{

// One operation per ISO 7816-4 command. Each sends on the reference that
// setMode(0) returns, so a command reaches the card even on a channel left
// in control mode; status words become the commands' card exceptions.
class QV_VISIBLE AbstractIso7816Card : public AbstractCard
{
public:
    AbstractIso7816Card(const qv::Buffer &atr, std::uint16_t maxCommandData, std::uint16_t maxResponseData);
    ~AbstractIso7816Card() override;
    AbstractIso7816Card(const AbstractIso7816Card &) = default;
    AbstractIso7816Card &operator=(const AbstractIso7816Card &) = default;

    virtual qv::Buffer select(IChannel &channel, SelectType type, SelectOccurrence occurrence, SelectInfo info,
                              const qv::Buffer &reference) const;
    virtual void deleteFile(IChannel &channel, SelectType type, SelectOccurrence occurrence,
                            const qv::Buffer &reference) const;
    virtual void createFile(IChannel &channel, std::uint8_t p1, std::uint8_t p2, const qv::Buffer &fcp) const;
    // In pieces of at most maxResponseDataLength; 6A86 ends the file.
    virtual qv::Buffer readBinary(IChannel &channel, std::uint16_t offset, std::uint16_t length,
                                  std::uint8_t shortFileId) const;
    // In pieces of at most maxCommandDataLength.
    virtual void updateBinary(IChannel &channel, const qv::Buffer &data, std::uint16_t offset,
                              std::uint8_t shortFileId) const;
    virtual void appendRecord(IChannel &channel, const qv::Buffer &record, std::uint8_t shortFileId) const;
    virtual qv::Buffer readRecord(IChannel &channel, std::uint32_t recordNumber, RecordReference reference,
                                  std::int32_t length, std::uint8_t shortFileId) const;
    virtual void updateRecord(IChannel &channel, std::uint32_t recordNumber, RecordReference reference,
                              const qv::Buffer &data, std::uint8_t shortFileId) const;
    // Not offered: OperationNotSupportedException "hash not supported".
    virtual qv::Buffer hash(IChannel &channel, std::uint8_t algorithm, const qv::Buffer &data) const;
    virtual qv::Buffer getChallenge(IChannel &channel, std::uint16_t length) const;
    virtual qv::Buffer encipher(IChannel &channel, const qv::Buffer &data) const;
    // In pieces of at most maxCommandDataLength.
    virtual qv::Buffer decipher(IChannel &channel, const qv::Buffer &data) const;
    // Not offered: "verifySignature not supported".
    virtual bool verifySignature(IChannel &channel, const KeyReference &key, const qv::Buffer &data) const;
    // Not offered: "sign not supported".
    virtual qv::Buffer sign(IChannel &channel, std::uint8_t algorithm, const qv::Buffer &data,
                            const KeyReference *key) const;
    virtual qv::Buffer internalAuthenticate(IChannel &channel, std::uint8_t p1, const qv::Buffer &data,
                                            const KeyReference *key) const;
    virtual void externalAuthenticate(IChannel &channel, std::uint8_t p1, const qv::Buffer &data,
                                      const KeyReference *key) const;
    virtual qv::Buffer mutualAuthenticate(IChannel &channel, std::uint8_t p1, const qv::Buffer &data,
                                          const KeyReference *key) const;
    virtual qv::Buffer generalAuthenticate(IChannel &channel, std::uint8_t p1, const qv::Buffer &data,
                                           const KeyReference *key) const;
    // withLe asks the card for the public key in the answer.
    virtual qv::Buffer generateAsymmetricKeyPair(IChannel &channel, std::uint8_t p1, std::uint8_t p2,
                                                 const qv::Buffer &data, bool withLe) const;
    virtual void verify(IChannel &channel, const KeyReference &key, const qv::Buffer &pin) const;
    // The new value before the current one.
    virtual void changeReferenceData(IChannel &channel, const KeyReference &key, const qv::Buffer &newValue,
                                     const qv::Buffer &currentValue) const;
    virtual void manageSecurityEnvironment(IChannel &channel, MSEMode mode, MSEEnvID environment,
                                           MSEApplication application, MSESecureMessaging secureMessaging,
                                           const qv::Buffer &data) const;
    // Opens a channel (the card's new number is returned) or closes the given one.
    virtual std::uint8_t manageChannel(IChannel &channel, bool close, std::uint8_t channelNumber) const;

    std::uint16_t maxCommandDataLength;
    std::uint16_t maxResponseDataLength;
};

} // namespace iso7816
} // namespace card

#endif
