#ifndef CARD_TARVO_HALCYTE_ABSTRACTHALCYTE3XCARD_H
#define CARD_TARVO_HALCYTE_ABSTRACTHALCYTE3XCARD_H

#include <cstdint>
#include <string>
#include <vector>

#include "card/Apdu.h"
#include "card/IChannel.h"
#include "card/iso7816/AbstractIso7816Card.h"
#include "card/iso7816/DataObject.h"
#include "qv/Buffer.h"

namespace qv
{
class Log;
} // namespace qv

namespace card
{
namespace tarvo
{
namespace halcyte
{

// The command layer of the maker's card operating system Halcyte 3.x. The
// constructor reads the card description from the ATR, the identification
// data (GET DATA DF20) and EF 2F02; the operations send the operating
// system's commands on the channel the caller passes.
class AbstractHalcyte3xCard : public iso7816::AbstractIso7816Card
{
public:
    ~AbstractHalcyte3xCard() override;
    AbstractHalcyte3xCard(const AbstractHalcyte3xCard &) = delete;
    AbstractHalcyte3xCard &operator=(const AbstractHalcyte3xCard &) = delete;

    using AbstractIso7816Card::appendRecord;
    using AbstractIso7816Card::createFile;
    using AbstractIso7816Card::deleteFile;
    using AbstractIso7816Card::getChallenge;
    using AbstractIso7816Card::internalAuthenticate;

    // Type 0 tries the identifier as an EF of the current DF, then with P1 00,
    // then as a child DF; other types are sent once.
    qv::Buffer select(IChannel &channel, iso7816::SelectType type, iso7816::SelectOccurrence occurrence,
                      iso7816::SelectInfo info, const qv::Buffer &reference) const override;
    // Halcyte ends a file with 6B00.
    qv::Buffer readBinary(IChannel &channel, std::uint16_t offset, std::uint16_t length,
                          std::uint8_t shortFileId) const override;
    // 81 (padding indicator) in front of the cryptogram, chained in pieces of
    // the first block limit.
    qv::Buffer decipher(IChannel &channel, const qv::Buffer &cryptogram) const override;

    // DELETE FILE of the current DF, without data.
    virtual void deleteMF(IChannel &channel) const;
    // P1 38 when the FCP describes a DF.
    virtual void createFile(IChannel &channel, const iso7816::FileControlParameterDO &fcp) const;
    // DELETE FILE of the EF with this identifier.
    virtual void deleteFile(IChannel &channel, const qv::Buffer &fileId) const;
    // Eight bytes.
    virtual qv::Buffer getChallenge(IChannel &channel) const;
    // With the key of the current security environment.
    virtual qv::Buffer internalAuthenticate(IChannel &channel, const qv::Buffer &data) const;
    virtual qv::Buffer generateAsymKeyPair(IChannel &channel) const;
    // To the current EF.
    virtual void appendRecord(IChannel &channel, const qv::Buffer &record) const;
    // Sends the commands as they stand and stops at the first one not
    // answered with 9000.
    virtual void executeApduList(IChannel &channel, const std::vector<Apdu> &commands) const;

protected:
    AbstractHalcyte3xCard(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &identification,
                          const std::string &model, std::uint16_t minPin, std::uint16_t maxPin);

    // READ BINARY in passes of at most blockLength bytes.
    qv::Buffer readHalcyte(IChannel &channel, std::uint16_t offset, std::uint16_t length, std::uint8_t shortFileId,
                           std::uint16_t blockLength) const;
    // The decipher of the 3.2 and 3.3 cards, which take long cryptograms in
    // one extended-length command.
    qv::Buffer decipherExtended(IChannel &channel, const qv::Buffer &cryptogram) const;
    // The DELETE FILE of deleteMF.
    void sendDeleteMF(IChannel &channel) const;
    // The same for the cards that go on whatever happens: every failure is
    // swallowed and named in a log line, the status word when the card
    // answered.
    void sendDeleteMFIgnoringAnswer(IChannel &channel, qv::Log &log) const;
};

} // namespace halcyte
} // namespace tarvo
} // namespace card

#endif
