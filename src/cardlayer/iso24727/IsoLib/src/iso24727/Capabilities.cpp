/*
 * Gathers what is known about a reader slot, a card or a card application and lays it out as a
 * flat byte record with fixed offsets. The constructors do the gathering and keep the values as
 * members, so translate() needs neither reader nor card and gives a new record on each call. The
 * three translate() methods share Record, which zero-fills the memory, writes type and size in
 * front and hands the bytes over. The offsets are plain numbers, so a field that grows shifts all
 * that follow it.
 */
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "iso24727/ApplicationCapabilities.h"
#include "iso24727/CardCapabilities.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/SlotCapabilities.h"
#include "iso24727/application/UninitializedApplication.h"
#include "iso24727/management/node/AppletNode.h"
#include "iso24727/management/node/CardNode.h"

namespace iso24727
{
namespace
{

using namespace capabilities;

// A zero-filled record of one form; writes never pass its end.
class Record
{
public:
    // The first eight bytes are alike in all forms: the type at 0 and the whole size at 4. The
    // forms' own fields therefore start at 8.
    Record(std::int32_t type, std::size_t size) : m_size(size)
    {
        // calloc gives both the zero fill and memory that the receiver can release with free.
        m_bytes = static_cast<unsigned char *>(std::calloc(1, size));
        if (!m_bytes)
            ISO24727_RAISE(FrameworkException(22));
        putInt(0, type);
        putInt(4, static_cast<std::int32_t>(size));
    }
    // Covers an exception that leaves translate() halfway; after release() the pointer is null and
    // free does nothing.
    ~Record() { std::free(m_bytes); }
    Record(const Record &) = delete;
    Record &operator=(const Record &) = delete;

    // Longer text is cut without an error, and the bytes behind a shorter one stay zero from the
    // calloc. The offset must not exceed the record's size: the subtraction is unsigned and would
    // wrap to a huge number.
    void putText(std::size_t offset, const void *bytes, std::size_t length)
    {
        const std::size_t count = std::min(length, std::min(TEXT_SIZE, m_size - offset));
        // An empty buffer may have no storage at all.
        if (count > 0)
            std::memcpy(m_bytes + offset, bytes, count);
    }
    void putText(std::size_t offset, const std::string &text) { putText(offset, text.data(), text.size()); }
    void putInt(std::size_t offset, std::uint32_t value)
    {
        // Lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01. Going
        // byte by byte also puts no alignment demand on the offset. The caller must leave four
        // bytes there.
        for (int i = 0; i < 4; ++i)
            m_bytes[offset + i] = static_cast<unsigned char>(value >> (8 * i));
    }
    void putShort(std::size_t offset, std::uint16_t value)
    {
        m_bytes[offset] = static_cast<unsigned char>(value);
        m_bytes[offset + 1] = static_cast<unsigned char>(value >> 8);
    }
    PathCapabilities *release()
    {
        // Ownership passes to the caller. With m_bytes cleared the destructor cannot free what the
        // caller now holds, and nothing more may be put into this Record.
        unsigned char *bytes = m_bytes;
        m_bytes = nullptr;
        return reinterpret_cast<PathCapabilities *>(bytes);
    }

private:
    unsigned char *m_bytes;
    const std::size_t m_size;
};

// An absent value and an empty one give the same empty string, so the record cannot tell them
// apart.
std::string textOf(const boost::optional<std::string> &value)
{
    return value ? *value : std::string();
}

} // namespace

SlotCapabilities::SlotCapabilities(const boost::shared_ptr<ifd::ITerminal> &terminal, unsigned int slot)
    : m_name(terminal->getName()), m_pluginType(terminal->getProperty("plugin.type")),
      m_vendorName(terminal->getProperty("vendor.name")), m_vendorType(terminal->getProperty("vendor.type")),
      m_vendorSerial(terminal->getProperty("vendor.serialnumber")),
      m_firmware(toNumber(terminal->getProperty("vendor.fw.version"))),
      m_channelType(terminal->getProperty("channel.type")),
      m_channelPort(toNumber(terminal->getProperty("channel.port"))), m_slot(std::to_string(slot)), m_flags(0)
{
    // A bit needs the exact answer "yes". Card presence is a snapshot from construction. A pinpad
    // and a card without a display give 0x1 | 0x4 = 0x5.
    if (terminal->getProperty("pinpad") == "yes")
        m_flags |= 0x1;
    if (terminal->getProperty("display") == "yes")
        m_flags |= 0x2;
    if (terminal->isCardPresent(slot))
        m_flags |= 0x4;
}

std::int32_t SlotCapabilities::toNumber(const std::string &text)
{
    // As the C library reads a decimal number, but clamped instead of
    // undefined on overflow.
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    // The largest magnitude allowed: 2147483648 for a negative number, else 2147483647. The
    // negation is done as long long because 2147483648 does not fit into an int32.
    const long long limit = negative ? -static_cast<long long>(std::numeric_limits<std::int32_t>::min())
                                     : std::numeric_limits<std::int32_t>::max();
    long long value = 0;
    // Stops at the first character that is no digit: "2.10" gives 2, and text without a leading
    // number gives 0. "3000000000" passes the limit at its last digit and gives 2147483647.
    // Testing after every digit keeps value within long long however long the text is.
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        if (value >= limit) {
            value = limit;
            break;
        }
    }
    return static_cast<std::int32_t>(negative ? -value : value);
}

void SlotCapabilities::translate(PathCapabilities *&record)
{
    Record out(SLOT_TYPE, SLOT_SIZE);
    out.putText(8, m_name);
    out.putText(264, m_pluginType);
    out.putText(520, m_pluginType);
    out.putText(776, m_vendorName);
    out.putText(1032, m_vendorType);
    out.putText(1288, m_vendorSerial);
    out.putInt(1544, static_cast<std::uint32_t>(m_firmware));
    out.putText(1548, m_channelType);
    out.putInt(1804, static_cast<std::uint32_t>(m_channelPort));
    out.putText(1808, m_slot);
    out.putInt(2064, m_flags);
    // Assigned last, so the caller's pointer is unchanged if the allocation raises. Whatever it
    // pointed to before is not freed.
    record = out.release();
}

CardCapabilities::CardCapabilities(const boost::shared_ptr<card::ICard> &card, card::IChannel &channel)
    : m_atr(card->getATR()), m_name(card->getName()), m_lifeCycle(card->getLifeCycle()),
      m_serial(card->getSerialNumber()), m_protocol(card->getProtocol()), m_flags(0)
{
    if (card->isJavaCard())
        m_flags |= 0x1;
    if (card->getCardFlag1())
        m_flags |= 0x2;
    if (card->getCardFlag2())
        m_flags |= 0x4;
    m_pinRange = card->getPinLengthRange();
    m_extra = card->getExtraInfo(channel);
}

void CardCapabilities::translate(PathCapabilities *&record)
{
    Record out(CARD_TYPE, CARD_SIZE);
    out.putText(8, m_atr.data(), m_atr.size());
    out.putText(264, m_name);
    out.putText(520, m_lifeCycle);
    out.putText(776, m_serial);
    out.putText(1032, m_protocol);
    out.putInt(1288, static_cast<std::uint32_t>(m_extra.info1));
    out.putInt(1292, static_cast<std::uint32_t>(m_extra.info2));
    // Two 16-bit fields fill the four bytes before the flags at 1300.
    out.putShort(1296, static_cast<std::uint16_t>(m_pinRange.minLength));
    out.putShort(1298, static_cast<std::uint16_t>(m_pinRange.maxLength));
    out.putInt(1300, m_flags);
    record = out.release();
}

ApplicationCapabilities::ApplicationCapabilities(const boost::shared_ptr<application::ICardApplication> &application,
                                                 card::IChannel &channel,
                                                 const boost::shared_ptr<management::node::INode> &parent)
{
    m_name = application->getName();
    // Must come before getInfo, so that the information record is read with this application
    // selected, whatever the channel had selected before.
    application->reselect(channel);
    const auto info = application->getInfo(channel);
    // A missing information record is an error, while a single missing field in it just gets a
    // default below.
    if (!info)
        ISO24727_RAISE(FrameworkException(22));
    m_holder = textOf(info->getHolderId());
    m_issuer = textOf(info->getIssuerId());
    m_infoName = textOf(info->getName());
    m_label = textOf(info->getLabel());
    m_manufacturer = textOf(info->getManufacturer());
    m_language = textOf(info->getPreferredLanguage());
    m_serial = textOf(info->getSerialNumber());
    m_version = info->getVersion().value_or(-1);
    const auto flags = info->getFlags();
    // Keeps the low four bits, so nothing in the information record can set 0x8000, which is
    // derived from the object's type. Flags 0x1F on an uninitialized application give 0x0F, then
    // 0x800F.
    m_flags = flags ? (*flags & 0x0F) : 0;
    if (dynamic_cast<const application::UninitializedApplication *>(application.get()))
        m_flags |= 0x8000;
    // The parent decides whose PIN limits apply: the applet's, or the card's for an application
    // directly under a card. With another parent or none the limits stay -1 and the applet texts
    // empty.
    if (auto applet = boost::dynamic_pointer_cast<management::node::AppletNode>(parent)) {
        m_appletFamily = applet->getApplet()->getFamily();
        m_appletVersion = applet->getApplet()->getVersion();
        const auto &limits = applet->getApplet()->getPinLengthLimits();
        m_minPin = static_cast<std::int16_t>(limits.minLength);
        m_maxPin = static_cast<std::int16_t>(limits.maxLength);
    } else if (auto card = boost::dynamic_pointer_cast<management::node::CardNode>(parent)) {
        const auto &range = card->getCard()->getPinLengthRange();
        m_minPin = range.minLength;
        m_maxPin = range.maxLength;
    }
}

void ApplicationCapabilities::translate(PathCapabilities *&record)
{
    Record out(APPLICATION_TYPE, APPLICATION_SIZE);
    out.putText(8, m_name);
    // An unknown version of -1 goes out as four FF bytes; unknown PIN limits below go out as two
    // FF bytes each.
    out.putInt(264, static_cast<std::uint32_t>(m_version));
    out.putText(268, m_label);
    out.putText(524, m_appletFamily);
    out.putText(780, m_appletVersion);
    out.putText(1036, m_serial);
    out.putText(1292, m_infoName);
    out.putText(1548, m_holder);
    out.putText(1804, m_issuer);
    out.putText(2060, m_language);
    out.putText(2316, m_manufacturer);
    out.putShort(2572, static_cast<std::uint16_t>(m_minPin));
    out.putShort(2574, static_cast<std::uint16_t>(m_maxPin));
    out.putInt(2576, m_flags);
    record = out.release();
}

} // namespace iso24727
