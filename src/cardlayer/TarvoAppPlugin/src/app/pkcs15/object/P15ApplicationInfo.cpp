#include "app/pkcs15/object/P15ApplicationInfo.h"

#include <cstdint>
#include <cstdio>

#include <boost/make_shared.hpp>

#include "app/ApplicationException.h"
#include "app/pkcs15/P15Application.h"
#include "app/pkcs15/Raise.h"
#include "app/pkcs15/fs/DirectoryFiles.h"
#include "app/pkcs15/object/EntryCodec.h"
#include "app/pkcs15/object/ValueFiles.h"
#include "card/service/IFileAccessService.h"
#include "qv/Log.h"

namespace app
{
namespace pkcs15
{
namespace object
{

using namespace app::pkcs15::oss;

namespace
{
const char *const ALGORITHMS[] = {"1.2.840.113549.1.1.1",  "1.3.36.3.3.1.3",        "1.3.36.3.3.1.2",
                                  "1.2.840.113549.1.1.2",  "1.2.840.113549.1.1.4",  "1.2.840.113549.1.1.5",
                                  "1.2.840.113549.1.1.14", "1.2.840.113549.1.1.11", "1.2.840.113549.1.1.12",
                                  "1.2.840.113549.1.1.13"};

std::string textOf(const OCTET_STRING_t &s)
{
    return std::string(reinterpret_cast<const char *>(s.buf), static_cast<std::size_t>(s.size));
}

OCTET_STRING_t *octets(::oss::codec &c, const std::string &text)
{
    auto *out = allocate<OCTET_STRING_t>(c);
    setOctetString(c, *out, text.data(), text.size());
    return out;
}

// The header of the TLV at `at`: its first tag byte, and where its value
// starts and ends; false for what cannot be measured (a tag number over
// one byte counts, an indefinite length or one beyond the data does not).
bool tlvAt(const qv::Buffer &bytes, std::size_t at, std::size_t end, unsigned char &tag, std::size_t &valueAt,
           std::size_t &valueEnd)
{
    if (at >= end)
        return false;
    tag = bytes[at++];
    if ((tag & 0x1F) == 0x1F) {
        while (at < end && (bytes[at] & 0x80))
            ++at;
        if (++at > end)
            return false;
    }
    if (at >= end)
        return false;
    std::size_t length = bytes[at++];
    if (length & 0x80) {
        const std::size_t n = length & 0x7F;
        if (n == 0 || n > 3 || at + n > end)
            return false;
        length = 0;
        for (std::size_t i = 0; i < n; ++i)
            length = length << 8 | bytes[at++];
    }
    if (length > end - at)
        return false;
    valueAt = at;
    valueEnd = at + length;
    return true;
}

// The components of an encoded TokenInfo that follow every one the module
// knows (extensions after preferredLanguage, which the codec skips), as
// they stand; empty when there are none or the value cannot be measured.
qv::Buffer unknownTail(const qv::Buffer &encoded)
{
    // The module's components in their order, by their first tag byte:
    // version, serialNumber, manufacturerID, label, tokenflags, seInfo,
    // recordInfo, supportedAlgorithms, issuerId, holderId, lastUpdate (a
    // time or a path) and preferredLanguage.
    static const unsigned char known[][2] = {{0x02, 0x02}, {0x04, 0x04}, {0x0C, 0x0C}, {0x80, 0x80},
                                             {0x03, 0x03}, {0x30, 0x30}, {0xA1, 0xA1}, {0xA2, 0xA2},
                                             {0x83, 0x83}, {0x84, 0x84}, {0x18, 0x30}, {0x13, 0x13}};
    const std::size_t count = sizeof known / sizeof known[0];
    unsigned char tag = 0;
    std::size_t at = 0;
    std::size_t end = 0;
    if (!tlvAt(encoded, 0, encoded.size(), tag, at, end) || tag != 0x30)
        return {};
    std::size_t next = 0;
    while (at < end) {
        std::size_t valueAt = 0;
        std::size_t valueEnd = 0;
        if (!tlvAt(encoded, at, end, tag, valueAt, valueEnd))
            return {};
        std::size_t field = next;
        while (field < count && known[field][0] != tag && known[field][1] != tag)
            ++field;
        if (field == count)
            return qv::Buffer(encoded.data() + at, end - at);
        next = field + 1;
        at = valueEnd;
    }
    return {};
}

// The encoded SEQUENCE with tail appended to its content.
qv::Buffer withTail(const qv::Buffer &encoded, const qv::Buffer &tail)
{
    unsigned char tag = 0;
    std::size_t at = 0;
    std::size_t end = 0;
    if (!tlvAt(encoded, 0, encoded.size(), tag, at, end))
        APP_RAISE(app::ApplicationException, "encoded application info not measurable");
    const std::size_t length = end - at + tail.size();
    if (length > 0xFFFF - 4)
        APP_RAISE(app::ApplicationException, "encoded application info size exceeds 65535 bytes");
    qv::Buffer out;
    out.append(tag);
    if (length < 0x80) {
        out.append(static_cast<unsigned char>(length));
    } else if (length < 0x100) {
        out.append(static_cast<unsigned char>(0x81));
        out.append(static_cast<unsigned char>(length));
    } else {
        out.append(static_cast<unsigned char>(0x82));
        out.append(static_cast<unsigned char>(length >> 8));
        out.append(static_cast<unsigned char>(length & 0xFF));
    }
    out.append(qv::Buffer(encoded.data() + at, end - at));
    out.append(tail);
    return out;
}
} // namespace

P15ApplicationInfo::P15ApplicationInfo(const qv::Buffer &bytes, const boost::shared_ptr<fs::TokenInfo> &owner)
    : AbstractP15Object(bytes, owner), m_tokenInfo(owner)
{
    m_applicationLabel.load("Tarvo PKCS15 Application");
    m_supportedAlgorithms.load(std::vector<std::string>(std::begin(ALGORITHMS), std::end(ALGORITHMS)));
}

std::size_t P15ApplicationInfo::decode()
{
    return decodeEntry<TokenInfo>(TokenInfo_PDU, m_encodedEntry,
                                  [this](const TokenInfo &record) { decodeTokenInfo(record); });
}

void P15ApplicationInfo::decodeTokenInfo(const TokenInfo &record)
{
    // Everything is checked before the object changes.
    const BIT_STRING_t &flags = record.tokenflags;
    if (flags.size > 1 || (flags.size == 1 && 8 - flags.bits_unused > 4))
        APP_RAISE(InvalidDataException, "Token flags not PKCS#15 compatible");
    if (record.version < INT32_MIN || record.version > INT32_MAX)
        APP_RAISE(InvalidDataException, "TokenInfo version out of range");
    boost::optional<app::object::Date> lastUpdate;
    if (record.lastUpdate) {
        if (record.lastUpdate->present != P15_LastUpdate_PR_generalizedTime)
            APP_RAISE(InvalidDataException, "TokenInfo: last update by referenced time not supported.");
        const std::string time = textOf(record.lastUpdate->choice.generalizedTime);
        unsigned year = 0, month = 0, day = 0;
        int used = 0;
        // A GeneralizedTime starts with YYYYMMDD.
        if (time.size() < 8 || std::sscanf(time.substr(0, 8).c_str(), "%4u%2u%2u%n", &year, &month, &day, &used) != 3 ||
            used != 8)
            APP_RAISE(InvalidDataException, "TokenInfo: last update is no GeneralizedTime");
        app::object::Date date;
        date.year = static_cast<unsigned short>(year);
        date.month = static_cast<unsigned short>(month);
        date.day = static_cast<unsigned short>(day);
        lastUpdate = date;
    }
    boost::optional<std::vector<std::string>> algorithms;
    if (record.supportedAlgorithms) {
        algorithms.emplace();
        for (int i = 0; i < record.supportedAlgorithms->list.count; ++i) {
            const auto *entry = record.supportedAlgorithms->list.array[i];
            algorithms->push_back(entry && entry->algId ? objectIdentifierText(*entry->algId) : std::string());
        }
    }

    if (record.serialNumber.size > 0)
        m_serialNumber.load(textOf(record.serialNumber));
    m_version.load(static_cast<std::int32_t>(record.version));
    m_tokenFlags.load(static_cast<unsigned char>(flags.size ? flags.buf[0] >> 4 : 0));
    if (algorithms)
        m_supportedAlgorithms.load(*algorithms);
    if (record.holderId && record.holderId->size > 0)
        m_holderId.load(textOf(*record.holderId));
    if (record.issuerId && record.issuerId->size > 0)
        m_issuerId.load(textOf(*record.issuerId));
    if (record.label && record.label->size > 0)
        labelAttribute().load(textOf(*record.label));
    if (record.manufacturerID && record.manufacturerID->size > 0)
        m_manufacturerId.load(textOf(*record.manufacturerID));
    if (lastUpdate)
        m_lastUpdate.load(*lastUpdate);
    if (record.preferredLanguage && record.preferredLanguage->size > 0)
        m_preferredLanguage.load(textOf(*record.preferredLanguage));
    m_accessControlRules.emplace_back(static_cast<app::AccessControlRule::AccessMode>(0x020A),
                                      boost::make_shared<app::AuthIdSecurityCondition>(qv::Buffer::fromHex("04")));
}

qv::Buffer P15ApplicationInfo::encode() const
{
    qv::Buffer encoded = encodeEntry<TokenInfo>(TokenInfo_PDU, "encoded application info size exceeds 65535 bytes",
                                                [this](::oss::codec &c) { return encodeTokenInfo(c); });
    // Components after the last one the module knows go back as read, at
    // the end.
    const qv::Buffer tail = unknownTail(m_encodedEntry);
    if (tail.empty())
        return encoded;
    return withTail(encoded, tail);
}

TokenInfo *P15ApplicationInfo::encodeTokenInfo(::oss::codec &c) const
{
    const unsigned char flags = m_tokenFlags.get();
    if (flags > 15)
        APP_RAISE_DATA(InvalidDataException, "TokenInfo TokenFlags not PKCS#15 conform.", flags);
    // The value as read, for what the object does not model; it lives in
    // the codec's context and is only read here.
    const TokenInfo *original = nullptr;
    if (!m_encodedEntry.empty()) {
        TokenInfo *decoded = nullptr;
        std::size_t consumed = 0;
        if (c.decode(TokenInfo_PDU, m_encodedEntry.data(), m_encodedEntry.size(), decoded, consumed) == 0)
            original = decoded;
    }
    auto *record = allocate<TokenInfo>(c);
    record->version = m_version.get();
    const std::string &serial = m_serialNumber.get();
    setOctetString(c, record->serialNumber, serial.data(), serial.size());
    if (const auto &manufacturer = m_manufacturerId.get())
        record->manufacturerID = octets(c, *manufacturer);
    if (const auto &label = getLabel())
        record->label = octets(c, *label);
    const unsigned char bits = static_cast<unsigned char>(flags << 4);
    setBitString(c, record->tokenflags, &bits, 4);
    if (original) {
        record->seInfo = original->seInfo;
        record->recordInfo = original->recordInfo;
        record->supportedAlgorithms = original->supportedAlgorithms;
    }
    if (const auto &issuer = m_issuerId.get())
        record->issuerId = octets(c, *issuer);
    if (const auto &holder = m_holderId.get())
        record->holderId = octets(c, *holder);
    if (const auto &date = m_lastUpdate.get()) {
        // An unchanged date keeps the time of day it was read with.
        if (original && original->lastUpdate && !m_lastUpdate.isChanged()) {
            record->lastUpdate = original->lastUpdate;
        } else {
            char text[32];
            std::snprintf(text, sizeof text, "%04u%02u%02u000000Z", static_cast<unsigned>(date->year % 10000),
                          static_cast<unsigned>(date->month % 100), static_cast<unsigned>(date->day % 100));
            auto *update = allocate<LastUpdate>(c);
            update->present = P15_LastUpdate_PR_generalizedTime;
            setOctetString(c, update->choice.generalizedTime, text, 15);
            record->lastUpdate = update;
        }
    }
    if (const auto &language = m_preferredLanguage.get())
        record->preferredLanguage = octets(c, *language);
    return record;
}

bool P15ApplicationInfo::isChanged() const
{
    return isCommonChanged() || m_version.isChanged() || m_serialNumber.isChanged() || m_applicationLabel.isChanged() ||
           m_manufacturerId.isChanged() || m_tokenFlags.isChanged() || m_supportedAlgorithms.isChanged() ||
           m_issuerId.isChanged() || m_holderId.isChanged() || m_preferredLanguage.isChanged() ||
           m_lastUpdate.isChanged();
}

void P15ApplicationInfo::clearChanged() const
{
    clearCommonChanged();
    m_version.clearChanged();
    m_serialNumber.clearChanged();
    m_applicationLabel.clearChanged();
    m_manufacturerId.clearChanged();
    m_tokenFlags.clearChanged();
    m_supportedAlgorithms.clearChanged();
    m_issuerId.clearChanged();
    m_holderId.clearChanged();
    m_preferredLanguage.clearChanged();
    m_lastUpdate.clearChanged();
}

void P15ApplicationInfo::write(card::IChannel &channel, const P15Application *application) const
{
    qv::Log log(typeid(P15ApplicationInfo), __PRETTY_FUNCTION__);
    if (!isChanged())
        return;
    const card::service::IFileAccessService &files = application->getFileAccessService();
    qv::Buffer encoded = encode();
    // Measured against what the file holds: its one recorded value.
    const auto &entries = application->getEncodedEntries(m_tokenInfo->fileType);
    const long held =
        entries.empty() ? static_cast<long>(m_encodedEntry.size()) : static_cast<long>(entries.front().encoded.size());
    const long growth = static_cast<long>(encoded.size()) - held;
    files.selectFile(channel, m_tokenInfo->getFileId(channel, files));
    probeRoom(channel, files, *m_tokenInfo, growth, "EF(TokenInfo) out of memory");
    const std::string &serial = m_serialNumber.get();
    if (serial.empty())
        APP_RAISE(InvalidDataException, "serial number required but not found");
    const qv::Buffer key(reinterpret_cast<const unsigned char *>(serial.data()), serial.size());
    // The file's one entry, also under a changed serial number.
    if (!entries.empty() && entries.front().key != key)
        m_tokenInfo->renameEntry(entries.front().key, key);
    m_tokenInfo->writeAttributes(channel, files, key, encoded);
    m_encodedEntry = std::move(encoded);
    clearChanged();
}

void P15ApplicationInfo::read(card::IChannel &, const P15Application *) const
{
    APP_RAISE(OperationNotSupportedException, "read not supported");
}

void P15ApplicationInfo::remove(card::IChannel &, const P15Application *) const
{
    APP_RAISE(OperationNotSupportedException, "remove not supported");
}

} // namespace object
} // namespace pkcs15
} // namespace app
