/*
 * Describes a Halcyte 3x card when it is constructed and sends its file, key and record commands.
 * The constructor takes the life cycle from the ATR, the type, version and serial from the
 * identification data, and a serial from EF 2F02, which has precedence; with no identification
 * passed in, it asks the card. The command methods put the channel in mode 0 and mostly leave the
 * encoding to command objects. executeApduList checks ready-made commands' answers itself, and
 * sendDeleteMFIgnoringAnswer logs failures instead of raising them.
 */
#include "card/tarvo/halcyte/AbstractHalcyte3xCard.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <typeinfo>

#include <boost/exception/get_error_info.hpp>
#include <boost/throw_exception.hpp>

#include "card/CardException.h"
#include "card/detail/CommandSupport.h"
#include "card/iso7816/command/AppendRecordCommand.h"
#include "card/iso7816/command/CreateFileCommand.h"
#include "card/iso7816/command/DecipherCommand.h"
#include "card/iso7816/command/DeleteFileCommand.h"
#include "card/iso7816/command/GenerateAsymmetricKeyPairCommand.h"
#include "card/iso7816/command/GetChallengeCommand.h"
#include "card/iso7816/command/InternalAuthenticateCommand.h"
#include "card/iso7816/command/ReadBinaryCommand.h"
#include "card/iso7816/command/SelectCommand.h"
#include "card/tarvo/halcyte/command/DecipherCommand.h"
#include "qv/ATR.h"
#include "qv/DerNode.h"
#include "qv/Log.h"

namespace card
{
namespace tarvo
{
namespace halcyte
{

namespace
{

using namespace iso7816;
namespace iso = iso7816::command;

// Handed to ReadBinaryCommand as the status for the end of the file; in ISO 7816 it reports wrong
// parameters P1-P2, such as an offset outside the file.
constexpr std::uint16_t endOfFile = 0x6B00;
constexpr std::uint8_t paddingIndicator = 0x81;
constexpr std::uint16_t extendedChunk = 0xFFFF;
// The file descriptor byte of a DF, also sent as P1 of CREATE FILE.
constexpr std::uint8_t dfFileType = 0x38;
// Cannot come from the identification data, since parseIdentification accepts only codes that
// begin with B0 to B3.
constexpr std::uint16_t noTypeCode = 0xFFFF;

const detail::StatusRule executeRule{"execute command", false, detail::Verification::none, false};

// What the identification data tell about the card.
struct Identification {
    std::uint16_t typeCode = noTypeCode;
    std::uint8_t version[4] = {0, 0, 0, 0};
    qv::Buffer serial;
};

// A position at or beyond the end reads as 00.
std::uint8_t byteAt(const qv::Buffer &bytes, std::size_t index)
{
    return index < bytes.size() ? bytes.get(index) : 0x00;
}

// FF unless the historical bytes carry compact data followed by a status
// indicator 81.
std::uint8_t lifeCycleByte(const qv::Buffer &atrBytes)
{
    const qv::ATR atr(atrBytes.data(), atrBytes.size());
    const qv::Buffer &historical = atr.getHistoricalBytes();
    std::uint8_t lifeCycle = 0xFF;
    if (historical.size() >= 3 && historical.get(0) == 0x80 && (historical.get(1) & 0x60) == 0x60) {
        // The low half of this byte is the length of the compact data. For 80 62 AA BB 81 00, n is
        // 2, byte 4 is the 81 and byte 5 gives life cycle 00.
        const std::size_t n = historical.get(1) & 0x0F;
        // Compact data that overrun the historical bytes end the construction.
        const qv::Buffer compact = historical.get(2, n);
        if (n != 0 && byteAt(historical, n + 2) == 0x81)
            lifeCycle = byteAt(historical, n + 3);
    }
    return lifeCycle;
}

// The status word, or 0 for an answer too short to hold one.
std::uint16_t statusOf(const Response &response)
{
    return response.size() < 2 ? 0 : response.getSW();
}

// GET DATA DF20 under CLA 00 and, when refused, under A0; empty when both are.
qv::Buffer readIdentification(IChannel &channel)
{
    for (const std::uint8_t cla : {std::uint8_t(0x00), std::uint8_t(0xA0)}) {
        const Response answer = channel << Apdu(cla, 0xCA, 0xDF, 0x20, std::uint8_t(0x00));
        if (statusOf(answer) == 0x9000)
            return answer.getData();
    }
    return qv::Buffer();
}

bool inRange(std::uint16_t value, std::uint16_t low, std::uint16_t high)
{
    return value >= low && value <= high;
}

std::uint16_t typeCodeAt(const qv::Buffer &value, std::size_t index)
{
    return static_cast<std::uint16_t>(value.get(index) << 8 | value.get(index + 1));
}

// Object 9F6A gives the type code, and its length and marker byte tell which layout applies. In
// the two longer layouts the serial is the last 8 bytes; in the 5-byte one it comes from 9F6C.
// Whatever is not recognised keeps its default: type FFFF, version zero, serial empty.
Identification parseIdentification(const qv::Buffer &data)
{
    Identification id;
    const qv::DerNode::List objects = qv::DerNode::parse(data);
    qv::Buffer v;
    if (qv::DerNode::findChildValue(objects, 0x9F6A, v)) {
        if (v.size() == 19 && v.get(1) == 0xB0) {
            id.typeCode = typeCodeAt(v, 1);
            id.serial = v.get(11, 8);
        } else if (v.size() == 21 && (v.get(3) == 0xB1 || v.get(3) == 0xB2)) {
            id.typeCode = typeCodeAt(v, 3);
            id.serial = v.get(13, 8);
        } else if (v.size() == 5 && v.get(3) == 0xB3) {
            id.typeCode = typeCodeAt(v, 3);
            qv::Buffer serial;
            if (qv::DerNode::findChildValue(objects, 0x9F6C, serial) && serial.size() == 8)
                id.serial = serial;
        }
    }
    qv::Buffer w;
    if (qv::DerNode::findChildValue(objects, 0x9F68, w) && w.size() == 20) {
        const std::uint16_t type = id.typeCode;
        // The positions are listed in the order of the version fields, not of the bytes: for type
        // B101, version[1] comes from byte 11, version[2] from byte 9 and version[3] from byte 10.
        auto take = [&id, &w](std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
            id.version[0] = w.get(a);
            id.version[1] = w.get(b);
            id.version[2] = w.get(c);
            id.version[3] = w.get(d);
        };
        // Types outside these ranges, such as B201, keep a version of zeros; B300 and an unread
        // type get FF throughout.
        if (inRange(type, 0xB101, 0xB104) || type == 0xB200)
            take(8, 11, 9, 10);
        else if (inRange(type, 0xB001, 0xB003))
            take(4, 7, 5, 6);
        else if (type == 0xB300 || type == noTypeCode)
            std::fill(id.version, id.version + 4, 0xFF);
    }
    return id;
}

// Life cycle 00 hides the version. Otherwise the last version byte picks the letter: 03, 01, 04,
// 40 gives P03-01-04-40, and a version of FF bytes gives Iff-ff-ff-ff.
std::string versionText(std::uint8_t lifeCycle, const Identification &id)
{
    if (lifeCycle == 0x00)
        return "non-completed";
    const std::uint8_t x3 = id.version[3];
    const char letter = x3 == 0x00 ? 'V' : x3 == 0x40 ? 'P' : x3 == 0x80 ? 'T' : 'I';
    char text[16];
    std::snprintf(text, sizeof text, "%c%02x-%02x-%02x-%02x", letter, id.version[0], id.version[1], id.version[2], x3);
    return text;
}

// A known type still needs 04 in version[2], so a version left at zero or set to FF does not
// qualify.
bool capable(const Identification &id)
{
    const std::uint16_t type = id.typeCode;
    const bool knownType = inRange(type, 0xB001, 0xB003) || inRange(type, 0xB101, 0xB104) || type == 0xB200;
    return knownType && id.version[2] == 0x04;
}

// The serial number that EF 2F02 holds in its 5A object, or empty. Neither
// status word counts: a card without the file keeps the serial it has.
qv::Buffer readSerialFile(IChannel &channel)
{
    // P1 02 selects an EF under the current DF and P2 0C asks for no data back; READ BINARY then
    // reads the current file from offset 0.
    const qv::Buffer fileId = qv::Buffer::fromHex("2F02");
    (void)(channel << Apdu(0x00, 0xA4, 0x02, 0x0C, fileId));
    const Response answer = channel << Apdu(0x00, 0xB0, 0x00, 0x00, std::uint8_t(0x00));
    qv::Buffer value;
    if (answer.size() < 2)
        return value;
    qv::DerNode::findChildValue(qv::DerNode::parse(answer.getData()), 0x5A, value);
    // A longer value keeps its last 8 bytes, so 10 bytes lose the first two; a shorter one counts
    // as no serial.
    if (value.size() < 8)
        return qv::Buffer();
    return value.get(value.size() - 8, 8);
}

// Looks at the direct children only; a descriptor nested deeper is not found.
bool describesDF(const FileControlParameterDO &fcp)
{
    for (const DataObject *child : fcp.children()) {
        const auto *descriptor = dynamic_cast<const FileDescriptorDO *>(child);
        if (descriptor && descriptor->fileType() == dfFileType)
            return true;
    }
    return false;
}

} // namespace

AbstractHalcyte3xCard::AbstractHalcyte3xCard(IChannel &channel, const qv::Buffer &atrBytes,
                                             const qv::Buffer &identification, const std::string &model,
                                             std::uint16_t minPin, std::uint16_t maxPin)
    : AbstractIso7816Card(atrBytes, 255, 255)
{
    operatingSystem = "Halcyte";
    name = model;
    manufacturer = "Tarvo";
    minPinLength = static_cast<std::int16_t>(minPin);
    maxPinLength = static_cast<std::int16_t>(maxPin);
    protocol = channel.getProtocol();

    const std::uint8_t lifeCycleStatus = lifeCycleByte(atrBytes);
    const qv::Buffer data = identification.empty() ? readIdentification(channel) : identification;
    const Identification id = parseIdentification(data);
    if (!id.serial.empty())
        serialNumber = id.serial.toHex("", true);
    lifeCycle = versionText(lifeCycleStatus, id);
    cardFlag1 = capable(id);
    // Read last, so that the file's serial replaces the one from the identification data; without
    // either, serialNumber is left as it was.
    const qv::Buffer fileSerial = readSerialFile(channel);
    if (!fileSerial.empty())
        serialNumber = fileSerial.toHex("", true);

    // Added at the end, so that entries already in the list stay.
    algorithms.insert(algorithms.end(), {"1.3.14.3.2.26", "1.3.36.3.2.1", "1.3.36.3.4.3", "1.2.840.113549.1.1.1",
                                         "1.3.36.3.1.1", "1.3.36.3.1.3"});
}

AbstractHalcyte3xCard::~AbstractHalcyte3xCard() = default;

// A file ID does not say whether it names an EF or a DF, so it is tried as an EF under the current
// DF, then by plain file ID, then as a child DF. Failures of the first two tries are dropped and
// only the last one's reaches the caller. Other selection types are sent once, as given.
qv::Buffer AbstractHalcyte3xCard::select(IChannel &channel, SelectType type, SelectOccurrence occurrence,
                                         SelectInfo info, const qv::Buffer &reference) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    const iso::SelectCommand select;
    IChannel &card = channel.setMode(0);
    if (type != SELECT_BY_FILE_ID)
        return select(card, type, occurrence, info, reference);
    try {
        return select(card, SELECT_EF_UNDER_CURRENT_DF, occurrence, info, reference);
    } catch (...) {
    }
    try {
        return select(card, SELECT_BY_FILE_ID, occurrence, info, reference);
    } catch (...) {
    }
    return select(card, SELECT_CHILD_DF, occurrence, info, reference);
}

qv::Buffer AbstractHalcyte3xCard::readBinary(IChannel &channel, std::uint16_t offset, std::uint16_t length,
                                             std::uint8_t shortFileId) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    return readHalcyte(channel, offset, length, shortFileId, maxCommandDataLength);
}

qv::Buffer AbstractHalcyte3xCard::readHalcyte(IChannel &channel, std::uint16_t offset, std::uint16_t length,
                                              std::uint8_t shortFileId, std::uint16_t blockLength) const
{
    return iso::ReadBinaryCommand{endOfFile, blockLength}(channel.setMode(0), offset, length, shortFileId);
}

// One indicator byte goes before the cryptogram, so 256 bytes become 257, more than a short APDU
// holds; the command object is therefore given the data limit.
qv::Buffer AbstractHalcyte3xCard::decipher(IChannel &channel, const qv::Buffer &cryptogram) const
{
    qv::Buffer data(1);
    data[0] = paddingIndicator;
    data.append(cryptogram);
    return iso::DecipherCommand{maxCommandDataLength}(channel.setMode(0), data);
}

// Builds the same data as decipher but allows 65535 bytes at a time, the most an extended Lc can
// express, so 257 bytes fit in one piece.
qv::Buffer AbstractHalcyte3xCard::decipherExtended(IChannel &channel, const qv::Buffer &cryptogram) const
{
    qv::Buffer data(1);
    data[0] = paddingIndicator;
    data.append(cryptogram);
    return halcyte::command::DecipherCommand{extendedChunk}(channel.setMode(0), data);
}

void AbstractHalcyte3xCard::deleteMF(IChannel &channel) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    sendDeleteMF(channel);
}

// No file ID is given for the MF. deleteMF lets a failure pass to its caller, while
// sendDeleteMFIgnoringAnswer turns it into a log entry.
void AbstractHalcyte3xCard::sendDeleteMF(IChannel &channel) const
{
    iso::DeleteFileCommand()(channel.setMode(0), SELECT_BY_FILE_ID, OCCURRENCE_FIRST, qv::Buffer());
}

void AbstractHalcyte3xCard::sendDeleteMFIgnoringAnswer(IChannel &channel, qv::Log &log) const
{
    const std::string what = "DELETE FILE of the MF";
    // The handlers go from the most specific to the catch-all: a status word is logged when the
    // exception carries one, and otherwise the exception's text where it has any.
    try {
        sendDeleteMF(channel);
    } catch (const CardException &e) {
        // A refusal leaves the MF in place, which an administrator should
        // see even though the operation goes on.
        if (const std::uint16_t *status = boost::get_error_info<tag_status_code>(e)) {
            char text[5];
            std::snprintf(text, sizeof text, "%04X", *status);
            log.warn("the card answered " + what + " with " + text + "; the answer is ignored");
        } else {
            log.warn(what + " failed (" + e.what() + "); this is ignored");
        }
    } catch (const std::exception &e) {
        // A lost card shows at the next command.
        log.warn(what + " got no answer (" + e.what() + "); this is ignored");
    } catch (...) {
        log.warn(what + " failed; this is ignored");
    }
}

void AbstractHalcyte3xCard::createFile(IChannel &channel, const FileControlParameterDO &fcp) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    // Parameters without a descriptor among their children give 00, just as those of an EF do.
    const std::uint8_t p1 = describesDF(fcp) ? dfFileType : 0x00;
    iso::CreateFileCommand()(channel.setMode(0), p1, 0x00, fcp.encode());
}

void AbstractHalcyte3xCard::deleteFile(IChannel &channel, const qv::Buffer &fileId) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    // The ID is looked up under the current DF, so the DF that holds the file must be selected
    // first.
    iso::DeleteFileCommand()(channel.setMode(0), SELECT_EF_UNDER_CURRENT_DF, OCCURRENCE_FIRST, fileId);
}

qv::Buffer AbstractHalcyte3xCard::getChallenge(IChannel &channel) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    return iso::GetChallengeCommand()(channel.setMode(0), 8);
}

qv::Buffer AbstractHalcyte3xCard::internalAuthenticate(IChannel &channel, const qv::Buffer &data) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    return iso::InternalAuthenticateCommand()(channel.setMode(0), 0x00, data, nullptr);
}

qv::Buffer AbstractHalcyte3xCard::generateAsymKeyPair(IChannel &channel) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    return iso::GenerateAsymmetricKeyPairCommand{false}(channel.setMode(0), 0x00, 0x00, qv::Buffer());
}

void AbstractHalcyte3xCard::appendRecord(IChannel &channel, const qv::Buffer &record) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    iso::AppendRecordCommand()(channel.setMode(0), record, 0);
}

// Sends the commands in order and stops at the first answer that is too short or that
// acceptOrRaise rejects; commands already carried out are not undone.
void AbstractHalcyte3xCard::executeApduList(IChannel &channel, const std::vector<Apdu> &commands) const
{
    IChannel &card = channel.setMode(0);
    for (const Apdu &apdu : commands) {
        const Response answer = card << apdu;
        if (answer.size() < 2)
            BOOST_THROW_EXCEPTION(CardException() << tag_command(executeRule.command));
        detail::acceptOrRaise(answer, executeRule, CARD_RAISE_SITE);
    }
}

} // namespace halcyte
} // namespace tarvo
} // namespace card
