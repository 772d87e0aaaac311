/*
 * Translates one PIN entry of the authentication object directory into attribute members and back,
 * and runs the PIN operations of the card through the PIN service. Values sent to the card are
 * first brought to the maximum length with the pad character, and the directory is told to forget
 * its selection before the service is called. Status answers are kept for a waiting time, and
 * authenticating, unblocking or changing drops them. Writing replaces the directory entry only,
 * not the PIN on the card.
 */
#include "app/pkcs15/object/P15Pin.h"

#include <cstring>
#include <limits>

#include <boost/make_shared.hpp>

#include "app/ApplicationException.h"
#include "app/pkcs15/P15Application.h"
#include "app/pkcs15/Raise.h"
#include "app/pkcs15/fs/DirectoryFiles.h"
#include "app/pkcs15/object/CommonAttributes.h"
#include "app/pkcs15/object/EntryCodec.h"
#include "app/pkcs15/object/ValueFiles.h"
#include "card/service/IFileAccessService.h"
#include "card/service/IPinManagementService.h"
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
const char FULL_TEXT[] = "EF(AODF) out of memory";
const char FORMAT_TEXT[] = "Pin reference, max length and pad char required but not found";

// Flags of an object that has not been decoded yet; decode() replaces them with those of the
// entry.
const unsigned short DEFAULT_FLAGS = app::object::IPin::CASE_SENSITIVE | app::object::IPin::LOCAL |
                                     app::object::IPin::INITIALIZED | app::object::IPin::NEEDS_PADDING |
                                     app::object::IPin::EXCHANGE_REF_DATA;

// Declares a local variable named log, which getPinInfo() also uses directly, so a function can
// use the macro only once per scope.
#define PIN_SCOPE qv::Log log(typeid(P15Pin), __PRETTY_FUNCTION__)

// Narrows a decoded number only after a range check, so 70000 as unsigned short raises an error
// carrying the value instead of turning into 4464. The limits of T must themselves fit in a long,
// or the comparison goes wrong.
template <class T> T fitting(long value, const char *what)
{
    if (value < static_cast<long>(std::numeric_limits<T>::min()) ||
        value > static_cast<long>(std::numeric_limits<T>::max()))
        APP_RAISE_DATA(InvalidDataException, what, value);
    return static_cast<T>(value);
}

app::SecurityConditionPtr authId(const qv::Buffer &id)
{
    return boost::make_shared<app::AuthIdSecurityCondition>(id);
}

app::SecurityConditionPtr either(const app::SecurityConditionPtr &a, const app::SecurityConditionPtr &b)
{
    return boost::make_shared<app::OrSecurityCondition>(std::vector<app::SecurityConditionPtr>{a, b});
}

// Modes of the PIN object's own rules.
const app::AccessControlRule::AccessMode MODE_USE = 16;
const app::AccessControlRule::AccessMode MODE_CHANGE = 512;
} // namespace

// The values given to AbstractPin are starting values for the time before decode(). Without a
// clock from the caller the steady clock is used, so setting the system time does not affect the
// age of a kept PIN status.
P15Pin::P15Pin(const qv::Buffer &bytes, const boost::shared_ptr<const card::service::IPinManagementService> &pinService,
               const boost::shared_ptr<fs::AODF> &aodf, std::int32_t pinInfoWaitingTime, Clock clock)
    : AbstractPin(qv::Buffer(1), DEFAULT_FLAGS, 1, 4, 8), AbstractP15Object(bytes, aodf), m_pinService(pinService),
      m_aodf(aodf), m_pinInfoWaitingTime(pinInfoWaitingTime),
      m_clock(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); }))
{
    // Placeholders that getPinInfo() does not return: as long as no time is recorded, it asks the
    // card first.
    m_pinInfo.first = -1;
    m_pinInfo.second = -1;
}

std::size_t P15Pin::decode()
{
    return decodeEntry<AuthenticationType>(
        AuthenticationType_PDU, m_encodedEntry,
        [this](const AuthenticationType &record) { decodeAuthenticationType(record); });
}

qv::Buffer P15Pin::encode() const
{
    return encodeEntry<AuthenticationType>(AuthenticationType_PDU, "encoded pin size exceeds 65535 bytes",
                                           [this](::oss::codec &c) { return encodeAuthenticationType(c); });
}

// Works in three stages: convert and check into locals, load the members, then derive the access
// rules from the loaded members. A new attribute that can be refused belongs in the first stage.
void P15Pin::decodeAuthenticationType(const AuthenticationType &record)
{
    if (record.present != P15_AuthenticationType_PR_pin)
        APP_RAISE(InvalidDataException, "Authentication object of unknown type found");
    const PinObject &object = record.choice.pin;
    const PinAttributes &attributes = object.typeAttributes;
    // Everything is checked before the object changes.
    const BIT_STRING_t &bits = attributes.pinFlags;
    // Counts the bits really used. Two bytes with 4 unused bits give 12 and pass; with 3 unused
    // bits they give 13 and are refused.
    const long bitCount = static_cast<long>(bits.size) * 8 - bits.bits_unused;
    if (bits.size > 2 || bitCount > 12)
        APP_RAISE(InvalidDataException, "Pin Flags not PKCS#15 conform");
    // The first bit of the string becomes bit 11 of the flags, so the bytes C0 80 give C00 | 008 =
    // C08 hexadecimal. A shorter string leaves the missing low bits at zero, and an empty one
    // gives 0.
    unsigned short flags = 0;
    if (bits.size >= 1)
        flags = static_cast<unsigned short>(bits.buf[0] << 4);
    if (bits.size == 2)
        flags = static_cast<unsigned short>(flags | (bits.buf[1] >> 4));
    const int type = fitting<int>(attributes.pinType, "pin type out of range");
    const auto minLength = fitting<unsigned short>(attributes.minLength, "pin length out of range");
    const auto storedLength = fitting<unsigned short>(attributes.storedLength, "pin length out of range");
    boost::optional<unsigned short> maxLength;
    if (attributes.maxLength)
        maxLength = fitting<unsigned short>(*attributes.maxLength, "pin length out of range");
    // A missing reference is taken as 0 and loaded below like a stored one, so a later encode()
    // writes it out explicitly. The upper limit is that of the unsigned char it is kept in.
    long reference = attributes.pinReference ? *attributes.pinReference : 0;
    if (reference < 0 || reference > 255)
        APP_RAISE_DATA(InvalidDataException, "pin reference out of range", reference);
    qv::Buffer path;
    boost::optional<unsigned short> index, length;
    if (attributes.path)
        decodeValuePath(*attributes.path, path, index, length);
    const OCTET_STRING_t &id = object.classAttributes.authId;
    // No rule list is passed, because the rules of a PIN are built at the end of this function.
    decodeCommonObjectAttributes(object.commonObjectAttributes, *this, nullptr);

    m_id.load(qv::Buffer(id.buf, static_cast<std::size_t>(id.size)));
    m_pinFlags.load(flags);
    m_pinType.load(type);
    m_minLength.load(minLength);
    m_storedLength.load(storedLength);
    if (maxLength)
        m_maxLength.load(*maxLength);
    m_pinReference.load(static_cast<unsigned char>(reference));
    if (attributes.padChar)
        m_padChar.load(qv::Buffer(attributes.padChar->buf, static_cast<std::size_t>(attributes.padChar->size)));
    if (attributes.path) {
        m_path.load(path);
        if (index)
            m_pathIndex.load(*index);
        if (length)
            m_pathLength.load(*length);
    }

    // The PIN object's own rules: who may use it (16) and change it (512).
    const qv::Buffer &pinId = m_id.get();
    // Needs the flags, the identifier and the common attributes loaded above. For an SO PIN the
    // use rule is never fulfilled, and a change asks for either this PIN or the one with
    // identifier 05.
    if (m_pinFlags.get() & SO_PIN) {
        m_accessControlRules.emplace_back(MODE_USE, boost::make_shared<app::NeverSecurityCondition>());
        m_accessControlRules.emplace_back(MODE_CHANGE, either(authId(pinId), authId(qv::Buffer::fromHex("05"))));
    } else {
        // The PIN named in the common attributes governs use, with 04 as the default. A PIN with
        // identifier 03 and no such attribute gets 04 for use, and 04 or 03 for change.
        const auto &owner = getAuthId();
        const app::SecurityConditionPtr a = authId(owner ? *owner : qv::Buffer::fromHex("04"));
        m_accessControlRules.emplace_back(MODE_USE, a);
        m_accessControlRules.emplace_back(MODE_CHANGE, either(a, authId(pinId)));
    }
}

AuthenticationType *P15Pin::encodeAuthenticationType(::oss::codec &c) const
{
    // Only 12 bits fit into the entry. Larger flags are refused here, as the shifts below would
    // drop their upper bits silently.
    const unsigned short flags = m_pinFlags.get();
    if (flags > 4095)
        APP_RAISE_DATA(InvalidDataException, "Pin flags not PKCS#15 conform", flags);
    auto *record = allocate<AuthenticationType>(c);
    record->present = P15_AuthenticationType_PR_pin;
    PinObject &object = record->choice.pin;
    encodeCommonObjectAttributes(c, *this, nullptr, object.commonObjectAttributes);
    const qv::Buffer &id = m_id.get();
    setOctetString(c, object.classAttributes.authId, id.data(), id.size());
    PinAttributes &attributes = object.typeAttributes;
    // Reverses the shifts of the decoding: C08 hexadecimal becomes the bytes C0 80. The length
    // passed is 12 bits, whatever number the entry had when it was read.
    const unsigned char octets[2] = {static_cast<unsigned char>(flags >> 4),
                                     static_cast<unsigned char>((flags << 4) & 0xFF)};
    setBitString(c, attributes.pinFlags, octets, 12);
    attributes.pinType = m_pinType.get();
    attributes.minLength = m_minLength.get();
    attributes.storedLength = m_storedLength.get();
    if (const auto &maxLength = m_maxLength.get()) {
        attributes.maxLength = allocate<long>(c);
        *attributes.maxLength = *maxLength;
    }
    if (const auto &reference = m_pinReference.get()) {
        attributes.pinReference = allocate<long>(c);
        *attributes.pinReference = *reference;
    }
    if (const auto &pad = m_padChar.get()) {
        attributes.padChar = allocate<OCTET_STRING_t>(c);
        setOctetString(c, *attributes.padChar, pad->data(), pad->size());
    }
    if (const auto &path = m_path.get()) {
        attributes.path = allocate<Path>(c);
        encodeValuePath(c, *attributes.path, *path, m_pathIndex.get(), m_pathLength.get());
    }
    return record;
}

// Dereferences the reference without a check, so callers must have made sure that it is set. The
// global field is fixed at 0; the PIN flags are not consulted.
card::service::PinRef P15Pin::pinRef() const
{
    card::service::PinRef ref;
    ref.pinNumber = *m_pinReference.get();
    ref.global = 0;
    return ref;
}

// Guards pinRef() and format(), which both dereference these optionals unchecked, and must
// therefore run before them.
void P15Pin::requireValueFormat() const
{
    if (!m_pinReference.get() || !m_maxLength.get() || !m_padChar.get())
        APP_RAISE(ApplicationException, FORMAT_TEXT);
}

// Returns exactly as many bytes as the maximum length. With length 8, a value of 4 bytes is
// followed by 4 pad characters, while one of 10 bytes is cut to its first 8.
qv::Buffer P15Pin::format(const qv::Buffer &value) const
{
    const std::size_t n = *m_maxLength.get();
    // Read before every formatting: an empty pad character fails also
    // when no padding is needed.
    const unsigned char pad = m_padChar.get()->get(0);
    qv::Buffer out(n);
    const std::size_t copied = std::min(n, value.size());
    // An empty buffer may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (copied)
        std::memcpy(out.data(), value.data(), copied);
    for (std::size_t i = copied; i < n; ++i)
        out[i] = pad;
    return out;
}

// The card's PIN service may select other files (the MF among them).
void P15Pin::leaveApplication() const
{
    // The directory may be absent here; the PIN service calls work without it.
    if (m_aodf)
        m_aodf->forgetApplicationSelection();
}

void P15Pin::authenticate(card::IChannel &channel, const qv::Buffer &pin) const
{
    // Dropped before anything can fail, since a rejected PIN can also change the status the card
    // reports.
    m_pinInfoTime.reset();
    requireValueFormat();
    // Formatting comes before the selection is given up, so a value that cannot be formatted
    // raises with the card and the directory state untouched.
    const qv::Buffer value = format(pin);
    leaveApplication();
    m_pinService->verifyPin(channel, pinRef(), value);
}

void P15Pin::deauthenticate(card::IChannel &channel) const
{
    PIN_SCOPE;
    // The reference is enough here: no PIN value is sent, so length and pad character may be
    // missing.
    if (!m_pinReference.get())
        APP_RAISE(ApplicationException, "Pin reference required but not found");
    leaveApplication();
    m_pinService->deauthenticatePin(channel, pinRef());
}

void P15Pin::unblock(card::IChannel &channel, const qv::Buffer &value) const
{
    PIN_SCOPE;
    m_pinInfoTime.reset();
    requireValueFormat();
    // The value is formatted with the length and pad character of this PIN, as in authenticate().
    const qv::Buffer formatted = format(value);
    leaveApplication();
    m_pinService->unblockPin(channel, pinRef(), formatted);
}

void P15Pin::change(card::IChannel &channel, const qv::Buffer &first, const qv::Buffer &second) const
{
    PIN_SCOPE;
    m_pinInfoTime.reset();
    requireValueFormat();
    // Both values get the same format, and both are ready before the card is involved.
    const qv::Buffer current = format(first);
    const qv::Buffer next = format(second);
    leaveApplication();
    // The service call takes the values in the opposite order to this method: the second argument
    // goes before the first.
    m_pinService->changePin(channel, pinRef(), next, current);
}

app::object::IPin::PinInfo P15Pin::askCard(card::IChannel &channel) const
{
    leaveApplication();
    const card::service::IPinManagementService::PinInfo info = m_pinService->getPinInfo(channel, pinRef());
    PinInfo result;
    // Keeps the low 16 bits and reads them as signed, so FFFF hexadecimal is returned as -1.
    result.first = static_cast<std::int16_t>(info.value1);
    result.second = static_cast<std::int16_t>(info.value2);
    return result;
}

// Answers from the kept status while it is young enough. With a waiting time of 500 ms, a call 500
// ms after the recorded time still gets the kept answer and one at 501 ms asks the card. With a
// waiting time of zero or less no time is recorded, so each call asks.
app::object::IPin::PinInfo P15Pin::getPinInfo(card::IChannel &channel) const
{
    PIN_SCOPE;
    if (!m_pinReference.get())
        APP_RAISE(ApplicationException, "pinReference path required but not found");
    if (!m_pinInfoTime) {
        // The time is recorded only after the card has answered. If the request raises, the next
        // call asks again.
        m_pinInfo = askCard(channel);
        if (m_pinInfoWaitingTime > 0) {
            log.addParamOut("WT: ", static_cast<int>(m_pinInfoWaitingTime));
            m_pinInfoTime = m_clock();
        }
    } else if (m_pinInfoWaitingTime > 0) {
        const auto now = m_clock();
        if (now - *m_pinInfoTime > std::chrono::milliseconds(m_pinInfoWaitingTime)) {
            // A failure here leaves the old, expired time in place, so the kept status is not
            // taken for fresh afterwards.
            m_pinInfo = askCard(channel);
            m_pinInfoTime = now;
        }
    }
    return m_pinInfo;
}

bool P15Pin::isEntryChanged() const
{
    return isCommonChanged() || m_id.isChanged() || m_pinFlags.isChanged() || m_pinType.isChanged() ||
           m_maxLength.isChanged() || m_minLength.isChanged() || m_storedLength.isChanged() ||
           m_pinReference.isChanged() || m_padChar.isChanged() || m_path.isChanged() || m_pathIndex.isChanged() ||
           m_pathLength.isChanged();
}

// Counterpart of isEntryChanged() and must name the same attributes; write() calls it once the new
// entry is on the card.
void P15Pin::clearEntryChanged() const
{
    clearCommonChanged();
    m_id.clearChanged();
    m_pinFlags.clearChanged();
    m_pinType.clearChanged();
    m_maxLength.clearChanged();
    m_minLength.clearChanged();
    m_storedLength.clearChanged();
    m_pinReference.clearChanged();
    m_padChar.clearChanged();
    m_path.clearChanged();
    m_pathIndex.clearChanged();
    m_pathLength.clearChanged();
}

// Unlike the PIN operations, this needs the directory: m_aodf is used without a null check as soon
// as something has changed.
void P15Pin::write(card::IChannel &channel, const P15Application *application) const
{
    PIN_SCOPE;
    if (!isEntryChanged())
        return;
    const card::service::IFileAccessService &files = application->getFileAccessService();
    // The directory entries must be known before they are searched, renamed and measured below.
    if (m_aodf->mustRead)
        m_aodf->readObjects(channel, files);
    if (!m_aodf->writable)
        APP_RAISE(InvalidDataException, "directory file holds entries that cannot be read: not written");
    // Encoded before the recorded entries are touched, so attributes that cannot be encoded raise
    // without a rename having taken place.
    qv::Buffer encoded = encode();
    // The entry is recorded under the identifier it was read with; a
    // changed identifier takes that place.
    const qv::Buffer key = m_id.get();
    qv::Buffer recordedKey = key;
    // Finds the old identifier by comparing bytes, which works only while m_encodedEntry still
    // holds the entry as recorded. For a PIN read as 01 and changed to 03 this yields 01, and the
    // entry is renamed to 03. Without a match the key stays and nothing is renamed.
    for (const auto &entry : application->getEncodedEntries(m_aodf->fileType))
        if (entry.encoded == m_encodedEntry)
            recordedKey = entry.key;
    if (recordedKey != key)
        m_aodf->renameEntry(recordedKey, key);
    // Measured against what the file holds, not the last encoding, which a
    // failed write has already replaced.
    const long growth =
        static_cast<long>(encoded.size()) - static_cast<long>(recordedEntrySize(*application, *m_aodf, key));
    files.selectFile(channel, m_aodf->getFileId(channel, files));
    // Comes before the write, so that a lack of room shows up before the entry is written.
    probeRoom(channel, files, *m_aodf, growth, FULL_TEXT);
    m_aodf->writeEncodedAttributes(channel, files, key, encoded);
    // Reached only when the write has not raised. Until then the old bytes and the change flags
    // stay, so a repeated call tries again.
    m_encodedEntry = std::move(encoded);
    clearEntryChanged();
}

// Raises without accessing the card, as remove() does.
void P15Pin::read(card::IChannel &, const P15Application *) const
{
    APP_RAISE(OperationNotSupportedException, "read pin not supported");
}

void P15Pin::remove(card::IChannel &, const P15Application *) const
{
    APP_RAISE(OperationNotSupportedException, "remove pin not supported");
}

} // namespace object
} // namespace pkcs15
} // namespace app
