/*
 * Carries command APDUs to a reader connection and brings the answers back, turning the reader
 * layer's IFDException into card::ChannelException for transmissions and transactions. operator<<
 * traces the command, transmits it in the current mode, checks the answer's length and traces the
 * result. Callers bracket related exchanges with beginTransaction or beginLook and a matching
 * endTransaction.
 */
#include "iso24727/management/APDUChannel.h"

#include <cstdio>
#include <typeinfo>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/throw_exception.hpp>

#include "card/CardException.h"
#include "ifd/IFDException.h"
#include "ifd/ITerminal.h"
#include "ifd/WaitLimit.h"
#include "qv/Log.h"
#include "qv/QVConfiguration.h"

namespace iso24727
{
namespace management
{

namespace
{

// The mask keeps the output at two digits, which with the terminating null fit the buffer: 0x1FF
// gives "FF".
void appendByte(std::string &text, unsigned value)
{
    char digits[4];
    std::snprintf(digits, sizeof digits, "%02X", value & 0xFFu);
    text += digits;
}

// Adding an instruction here puts its complete response data into the log.
bool fullResponseTraced(std::uint8_t ins)
{
    return ins == 0x52 || ins == 0xA4 || ins == 0xCB;
}

} // namespace

APDUChannel::APDUChannel(const boost::shared_ptr<ifd::IConnectionChannel> &connection)
    : m_connection(connection), m_mode(0)
{
}

APDUChannel::~APDUChannel() = default;

card::IChannel &APDUChannel::setMode(int mode)
{
    // The mode stays in force for all later commands until the next setMode; sending does not
    // reset it.
    m_mode.store(mode);
    return *this;
}

std::string APDUChannel::commandText(const card::Apdu &apdu)
{
    const qv::Buffer &bytes = apdu.getBytes();
    std::string text;
    // An Lc of -1 means the command has no data field, so it can be logged whole. For 00 20 00 81
    // 08 and eight data bytes, only those first five bytes and the <DATA> mark are written.
    if (apdu.getLc() != -1 && apdu.getIns() != 0xA4) {
        // Header and Lc only: the data may be a PIN or key material.
        for (std::size_t i = 0; i < 5; ++i) {
            appendByte(text, bytes.get(i));
            text += ' ';
        }
        text += " <DATA> ";
        // Only the low byte is printed, so an Le of 256 shows as 00.
        if (apdu.getLe() != -1)
            appendByte(text, static_cast<unsigned>(apdu.getLe()));
        return text;
    }
    // Two digits and a space for each byte.
    text.reserve(bytes.size() * 3);
    for (unsigned char byte : bytes) {
        appendByte(text, byte);
        text += ' ';
    }
    return text;
}

std::string APDUChannel::responseText(const qv::Buffer &response)
{
    // Callers have checked the two status bytes.
    const std::size_t dataLength = response.size() - 2;
    // The length is written in hex: 16 data bytes followed by 90 00 give " <(10) DATA> 90 00".
    std::string text;
    if (dataLength > 0) {
        char length[24];
        std::snprintf(length, sizeof length, "%zx", dataLength);
        text += " <(";
        text += length;
        text += ") DATA> ";
    }
    appendByte(text, response.get(dataLength));
    text += ' ';
    appendByte(text, response.get(dataLength + 1));
    return text;
}

card::Response APDUChannel::operator<<(const card::Apdu &apdu) const
{
    // No text is built while tracing is off.
    if (qv::QVConfiguration::getLogStatus()) {
        qv::Log log;
        log.addParamIn("C-APDU", commandText(apdu));
    }

    boost::shared_ptr<qv::ResponseAPDU> answer;
    try {
        const qv::Buffer &bytes = apdu.getBytes();
        // Wiped when it goes, also when the reader throws.
        const qv::CommandAPDU command(bytes.size(), bytes.data());
        answer = m_connection->transmit(command, m_mode.load() == 1);
    } catch (const ifd::IFDException &e) {
        // The reader's code survives only inside the text here, not as ifd::tag_errno, so
        // heldElsewhere returns false for this exception.
        BOOST_THROW_EXCEPTION(card::ChannelException() << card::tag_cause(boost::diagnostic_information(e)));
    }
    // A null answer counts as 0 bytes. The check must come before responseText, whose size() - 2
    // would wrap around for a shorter buffer.
    if (!answer || answer->size() < 2) {
        // A card::Response promises SW1 SW2 to every reader of it.
        const std::size_t received = answer ? answer->size() : 0;
        BOOST_THROW_EXCEPTION(card::ChannelException() << card::tag_cause("response of " + std::to_string(received) +
                                                                          " bytes, without the two status bytes"));
    }

    card::Response response{qv::Buffer(*answer)};
    if (qv::QVConfiguration::getLogStatus()) {
        qv::Log log;
        if (fullResponseTraced(apdu.getIns()))
            log.addParamOut("R-APDU", static_cast<const qv::Buffer &>(*answer));
        else
            log.addParamOut("R-APDU", responseText(*answer));
    }
    return response;
}

std::uint16_t APDUChannel::getMaxResponseLength(std::uint16_t) const
{
    // The wanted length is ignored; this layer reports the largest 16-bit value, 65535.
    return 0xFFFF;
}

std::uint16_t APDUChannel::getMaxCommandLength(std::uint16_t) const
{
    return 0xFFFF;
}

std::string APDUChannel::getProtocol() const
{
    return m_connection->getProtocol();
}

std::uint8_t APDUChannel::getLogicalChannel() const
{
    return 0;
}

int APDUChannel::getMode() const
{
    return m_mode.load();
}

const std::string APDUChannel::getProperty(const std::string &key) const
{
    return m_connection->getTerminal()->getProperty(key);
}

const std::map<std::string, std::string> &APDUChannel::getProperties() const
{
    // The terminal outlives the connection that holds it.
    return m_connection->getTerminal()->getProperties();
}

qv::Buffer APDUChannel::getATR()
{
    const qv::ATR &atr = m_connection->getATR();
    return qv::Buffer(atr.getBytes());
}

void APDUChannel::beginTransaction()
{
    try {
        m_connection->beginTransaction();
    } catch (const ifd::IFDException &e) {
        // The reader's code travels along: a card held elsewhere for now is
        // waited for, one that cannot be used is not.
        card::ChannelException failure;
        failure << card::tag_cause(boost::diagnostic_information(e));
        if (const long *code = boost::get_error_info<ifd::tag_errno>(e))
            failure << ifd::tag_errno(*code);
        BOOST_THROW_EXCEPTION(failure);
    }
}

void APDUChannel::beginLook(int ownUses)
{
    // A limit is already in force, so it is kept instead of being replaced by kLookWaitMs.
    if (ifd::waitLimit().count() > 0) {
        beginTransaction();
        return;
    }
    // Must be a named local created before the begin: it bounds the wait and ends when this
    // function returns or throws, so the work inside the transaction runs without it. The user
    // count is compared once, at this point; with ownUses 1 and two users the last argument is
    // false.
    const ifd::WaitLimitScope limit(std::chrono::milliseconds(kLookWaitMs), ifd::Counted::otherPrograms,
                                    users() <= ownUses);
    beginTransaction();
}

void APDUChannel::endTransaction()
{
    try {
        m_connection->endTransaction();
    } catch (const ifd::IFDException &e) {
        BOOST_THROW_EXCEPTION(card::ChannelException() << card::tag_cause(boost::diagnostic_information(e)));
    }
}

bool APDUChannel::heldElsewhere(const boost::exception &error)
{
    // Without an attached code the result is false. The mask makes the comparison independent of
    // the width of long: where it has 64 bits, a sign-extended 0xFFFFFFFF8010000B and a plain
    // 0x8010000B both match.
    const long *code = boost::get_error_info<ifd::tag_errno>(error);
    return code && (static_cast<unsigned long>(*code) & 0xFFFFFFFFul) == 0x8010000Bul; // sharing violation
}

void APDUChannel::reconnect()
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    // Neither m_mode nor the user count is reset, so a mode set earlier still applies after the
    // reconnect.
    m_connection->reconnect(ifd::LeaveCard, false);
}

} // namespace management
} // namespace iso24727
