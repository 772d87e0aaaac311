/*
 * Serves a card PIN as a differential identity by turning framework calls into operations on one
 * PIN object. Authentication and deauthentication go straight to the card, whereas an update only
 * stages PIN values in memory and sets label and flags on the PIN object. A later write carries
 * the staged work to the card and then clears it; discardUpdate drops it instead and must
 * therefore run before write. The pending-changes bits link the two steps: 1 sets a PIN, 2 changes
 * it from old to new, 4 stores the PIN object. Card and application errors caught in write leave
 * as framework error codes.
 */
#include "iso24727/application/protocol/PinCompare.h"

#include <typeinfo>

#include <boost/exception/diagnostic_information.hpp>

#include "ISO24727_ASN1/OSSC.h"
#include "app/ApplicationException.h"
#include "card/CardException.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/Iso24727Types.h"
#include "iso24727/RaiseCode.h"
#include "iso24727/acl/ActionCodes.h"
#include "qv/Log.h"

namespace iso24727
{
namespace application
{
namespace protocol
{

const char *const PinCompare::PROTOCOL = "1.0.24727.3.0.0.7";

namespace
{

// The twelve flag fields of a PIN marker, each with its bit in the PIN flags
// word: case-sensitive 0x800 down to exchange-reference-data 0x001.
struct FlagField {
    // A pointer to a member that is itself a pointer: null in a decoded marker means the field was
    // absent, which differs from a present false.
    BOOLEAN_t *asn1_PinMarker::*field;
    unsigned short bit;
};

// Both describe and update walk this table, so a flag's bit is the same when it is encoded and
// when it is read back.
const FlagField flagFields[] = {
    {&asn1_PinMarker::caseSensitive, 0x800},
    {&asn1_PinMarker::local, 0x400},
    {&asn1_PinMarker::changeDisabled, 0x200},
    {&asn1_PinMarker::unblockDisabled, 0x100},
    {&asn1_PinMarker::initialized, 0x080},
    {&asn1_PinMarker::needsPadding, 0x040},
    {&asn1_PinMarker::unblockingPin, 0x020},
    {&asn1_PinMarker::soPin, 0x010},
    {&asn1_PinMarker::disableAllowed, 0x008},
    {&asn1_PinMarker::integrityProtected, 0x004},
    {&asn1_PinMarker::confidentialityProtected, 0x002},
    {&asn1_PinMarker::exchangeRefData, 0x001},
};

// A PIN without a stated maximum length takes at most this many bytes.
const unsigned short defaultMaxLength = 127;
// Set by an unblock when the PIN was not initialised: case-sensitive,
// initialized and exchange-reference-data.
const unsigned short initialisedFlags = 0x881;

// The caller passes its own function and line, because taking them here would make each error
// point at this helper.
void raiseWithCause(int code, const std::string &cause, const char *function, int line)
{
    raiseFrameworkException(FrameworkException(code) << tag_cause(cause), function, __FILE__, line);
}

template <class T> T *allocated(ISO24727_ASN1::OSSC &context)
{
    T *value = context.allocate<T>();
    if (!value)
        ISO24727_ASN1::check(ISO24727_ASN1::OUT_OF_MEMORY, context);
    return value;
}

} // namespace

// Both pointers must be set, since the methods dereference them without a test.
PinCompare::PinCompare(const boost::shared_ptr<app::object::ICardObjectRepository> &repository,
                       const boost::shared_ptr<app::object::IPin> &pin)
    : AbstractDifferentialIdentity(PROTOCOL), m_repository(repository), m_pin(pin)
{
}

PinCompare::~PinCompare() = default;

// Applies to old, new and presented PINs alike. With a minimum of 4 and no stated maximum, 4 to
// 127 bytes pass and 128 are refused; an empty value passes only if the minimum is 0.
bool PinCompare::lengthAllowed(const qv::Buffer &value) const
{
    // Counted in full: a length is never taken modulo 65536.
    const std::size_t length = value.size();
    const std::size_t maximum = m_pin->getMaxLength() ? *m_pin->getMaxLength() : defaultMaxLength;
    return length >= m_pin->getMinLength() && length <= maximum;
}

// Forgets the staged work without touching the PIN object, so label and flags keep the values they
// have now. It is const because write, itself const, ends with it.
void PinCompare::discardStaged() const
{
    m_stagedPin.clear();
    m_stagedNewPin.clear();
    m_pendingChanges = 0;
    m_attributesSaved = false;
    m_labelBefore.reset();
}

// Restoring has to come first, because discardStaged resets the saved label and the mark that says
// attributes were saved.
void PinCompare::discardUpdate()
{
    if (m_attributesSaved) {
        if (m_labelBefore)
            m_pin->setLabel(*m_labelBefore);
        m_pin->setPinFlags(m_flagsBefore);
    }
    discardStaged();
}

void PinCompare::describe(card::IChannel &channel, std::string &protocol, qv::Buffer &parameters,
                          std::string &protocol2, qv::Buffer &marker) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    protocol = protocolId();
    protocol2 = protocolId();

    const app::object::IPin::PinInfo info = m_pin->getPinInfo(channel);
    // -1 means the maximum has not been read yet. Once stored it is reused here and in
    // authenticate, while the retries left come fresh from the card on each call.
    if (m_cachedMaxRetries == -1)
        m_cachedMaxRetries = info.second;

    try {
        ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
        auto *record = allocated<asn1_PinParameters_t>(context);
        ISO24727_ASN1::check(context.setObjectIdentifier(record->protocol, protocolId().c_str()), context);
        ISO24727_ASN1::check(context.setObjectIdentifier(record->protocol2, protocolId().c_str()), context);
        record->minLength = m_pin->getMinLength();
        // 0 tells the reader that no maximum is stated; the limit of 127 used by lengthAllowed is
        // not reported.
        record->maxLength = m_pin->getMaxLength() ? *m_pin->getMaxLength() : 0;
        const unsigned char zero = 0;
        ISO24727_ASN1::check(context.setOctetString(record->data, &zero, 1), context);
        record->maxRetries = m_cachedMaxRetries;
        record->retriesLeft = info.first;
        ISO24727_ASN1::Encoded encoded;
        ISO24727_ASN1::check(context.encode(ISO24727_ASN1::pinParameters_PDU, record, encoded), context);
        // Held locally until the marker is encoded too, so a failure in the second encoding leaves
        // both output buffers unassigned.
        qv::Buffer parametersRecord(encoded.value, encoded.length);

        auto *pinMarker = allocated<asn1_PinMarker_t>(context);
        const auto &label = m_pin->getLabel();
        if (label) {
            pinMarker->label = allocated<OCTET_STRING_t>(context);
            ISO24727_ASN1::check(context.setOctetString(*pinMarker->label, label->data(), label->size()), context);
        }
        const unsigned short flags = m_pin->getPinFlags();
        // Each flag is written out, false ones included. Flags 0x881 give true for caseSensitive,
        // initialized and exchangeRefData and false for the other nine.
        for (const auto &flag : flagFields) {
            BOOLEAN_t *value = allocated<BOOLEAN_t>(context);
            *value = (flags & flag.bit) ? 1 : 0;
            pinMarker->*flag.field = value;
        }
        ISO24727_ASN1::check(context.encode(ISO24727_ASN1::pinMarker_PDU, pinMarker, encoded), context);
        marker = qv::Buffer(encoded.value, encoded.length);
        parameters = std::move(parametersRecord);
    } catch (const ISO24727_ASN1::OSSException &) {
        raiseWithCause(API_INTERNAL_ERROR, "asn1 encoding error", __PRETTY_FUNCTION__, __LINE__);
    }
}

// One marker stages a PIN to set, two stage the old and the new PIN in that order, and an empty
// list leaves the staged values alone. Lengths are checked before anything is staged, so a refused
// list changes nothing.
void PinCompare::update(card::IChannel &, const std::vector<qv::Buffer> &markers, const qv::Buffer &qualifier)
{
    if (markers.size() > 2)
        raiseWithCause(API_INCORRECT_PARAMETER, "unsupported marker list provided", __PRETTY_FUNCTION__, __LINE__);
    for (const auto &value : markers)
        if (!lengthAllowed(value))
            ISO24727_RAISE(FrameworkException(API_INCORRECT_PARAMETER));
    if (markers.size() == 1) {
        m_stagedPin = markers[0];
        m_stagedNewPin.clear();
        m_pendingChanges = 1;
    } else if (markers.size() == 2) {
        m_stagedPin = markers[0];
        m_stagedNewPin = markers[1];
        m_pendingChanges = 2;
    }
    // Without a qualifier the label and flags stay as they are.
    if (qualifier.empty())
        return;

    try {
        ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
        asn1_PinMarker_t *record = nullptr;
        ISO24727_ASN1::check(context.decode(ISO24727_ASN1::pinMarker_PDU, qualifier.data(), qualifier.size(), record),
                             context);
        if (!record)
            ISO24727_ASN1::check(ISO24727_ASN1::DECODE_FAILED, context);
        // Read in full before the PIN object is touched.
        boost::optional<std::string> label;
        if (record->label)
            label = std::string(reinterpret_cast<const char *>(record->label->buf), record->label->size);
        // Starts from the current flags so that fields absent from the marker keep their bit. From
        // 0x881, a marker with local true and initialized false gives 0xC81 and then 0xC01.
        unsigned short flags = m_pin->getPinFlags();
        for (const auto &flag : flagFields) {
            if (const BOOLEAN_t *value = record->*flag.field)
                flags = *value ? (flags | flag.bit) : (flags & ~flag.bit);
        }
        // The first unwritten update's values are the ones to go back to.
        if (!m_attributesSaved) {
            m_labelBefore = m_pin->getLabel();
            m_flagsBefore = m_pin->getPinFlags();
            m_attributesSaved = true;
        }
        if (label)
            m_pin->setLabel(*label);
        m_pin->setPinFlags(flags);
        // Added to the bits already set, so that write handles a staged PIN and the attributes in
        // one run.
        m_pendingChanges |= 4;
    } catch (const ISO24727_ASN1::OSSException &) {
        // Nothing staged survives a bad qualifier, so a later write cannot
        // run a set or change with emptied values.
        discardUpdate();
        raiseWithCause(API_INCORRECT_PARAMETER, "asn1 encoding error", __PRETTY_FUNCTION__, __LINE__);
    }
}

// A PIN the card rejects is a normal result: it returns false with the remaining tries encoded in
// the answer. A PIN of disallowed length raises before the card is asked, and other exceptions
// pass through to the caller.
bool PinCompare::authenticate(card::IChannel &channel, const qv::Buffer &pin, qv::Buffer &answer) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    if (!lengthAllowed(pin))
        ISO24727_RAISE(FrameworkException(API_INCORRECT_PARAMETER));
    int retries = 0;
    bool verified = false;
    try {
        m_pin->authenticate(channel, pin);
        post(event::UADVerificationSucceedEvent(pin));
        if (m_cachedMaxRetries == -1)
            m_cachedMaxRetries = m_pin->getPinInfo(channel).second;
        // After a success the answer carries the maximum number of tries rather than a freshly
        // read counter.
        retries = m_cachedMaxRetries;
        verified = true;
    } catch (const card::VerificationException &e) {
        // 0xFFFF: the PIN is blocked.
        retries = static_cast<std::uint16_t>(e.retryCounter) == 0xFFFF ? 0 : e.retryCounter;
    }
    ISO24727_ASN1::encodeRetryCounter(retries, answer);
    return verified;
}

void PinCompare::deauthenticate(card::IChannel &channel) const
{
    m_pin->deauthenticate(channel);
    // Reached only if the card call returns; an exception there leaves the event unposted.
    post(event::UADDeauthenticatedEvent());
}

const std::string &PinCompare::getName() const
{
    // Rebuilt from the PIN's id on each call. The returned reference is to this member, so a later
    // call rewrites what an earlier caller holds.
    m_name = didNameFromBuffer(m_pin->getId());
    return m_name;
}

void PinCompare::write(card::IChannel &channel, AbstractCardApplication &) const
{
    // Whatever happens below, nothing stays staged.
    struct Discard {
        const PinCompare &did;
        ~Discard() { did.discardStaged(); }
    } discard{*this};

    try {
        if (m_pendingChanges & 1) {
            // Setting a PIN goes through unblock, which needs no old PIN; bit 1 therefore takes
            // precedence over bit 2.
            m_pin->unblock(channel, m_stagedPin);
            post(event::UADChangedEvent(m_stagedPin, false));
            unsigned short flags = m_pin->getPinFlags();
            if (!(flags & 0x080)) {
                // Flags 0x010 become 0x891. Bit 4 is then added so that the new flags also reach
                // the card below, even if no qualifier was given.
                m_pin->setPinFlags(static_cast<unsigned short>(flags | initialisedFlags));
                m_pendingChanges |= 4;
            }
        } else if (m_pendingChanges & 2) {
            try {
                m_pin->change(channel, m_stagedPin, m_stagedNewPin);
            } catch (...) {
                // A failed change is announced as a loss of authentication, then rethrown so that
                // the handlers below choose the error code.
                post(event::UADDeauthenticatedEvent());
                throw;
            }
            post(event::UADChangedEvent(m_stagedNewPin, true));
        }
        // Comes after the PIN operation, so a failed unblock or change leaves the stored object
        // unwritten.
        if (m_pendingChanges & 4)
            m_repository->writeCardObject(channel, *m_pin);
    } catch (const card::VerificationException &e) {
        // A counter of 0xFFFF means blocked and gets its own code, so the caller can tell it from
        // a wrong PIN. The cast lets a counter held as -1 match too.
        raiseWithCause(static_cast<std::uint16_t>(e.retryCounter) == 0xFFFF ? API_PREREQUISITE_NOT_SATISFIED
                                                                            : API_SECURITY_CONDITION_NOT_SATISFIED,
                       boost::diagnostic_information(e), __PRETTY_FUNCTION__, __LINE__);
    } catch (const app::OutOfMemoryException &e) {
        ISO24727_RAISE_CARD_MEMORY(boost::diagnostic_information(e));
    } catch (const app::ApplicationException &e) {
        raiseWithCause(API_INTERNAL_ERROR, boost::diagnostic_information(e), __PRETTY_FUNCTION__, __LINE__);
    } catch (const card::AccessViolationException &e) {
        raiseWithCause(API_SECURITY_CONDITION_NOT_SATISFIED, boost::diagnostic_information(e), __PRETTY_FUNCTION__,
                       __LINE__);
    } catch (const card::CardException &e) {
        raiseWithCause(API_INTERNAL_ERROR, boost::diagnostic_information(e), __PRETTY_FUNCTION__, __LINE__);
    }
}

void PinCompare::destroy(card::IChannel &, AbstractCardApplication &) const
{
    // Always raises, without contacting the card.
    raiseWithCause(API_INAPPROPRIATE_PROTOCOL_FOR_ACTION, "can't remove pin from card", __PRETTY_FUNCTION__, __LINE__);
}

const std::vector<app::AccessControlRule> &PinCompare::getRules() const
{
    return m_pin->getAccessControlRules();
}

std::vector<int> PinCompare::getAllowedActions(const app::AccessControlRule &rule) const
{
    // Bits add up and others are ignored: access mode 0x05 yields DIDUpdateMarkers,
    // DIDAuthenticate and DIDDeAuthenticate.
    std::vector<int> actions;
    if (rule.accessMode & 0x01)
        actions.push_back(acl::DIDUpdateMarkers);
    if (rule.accessMode & 0x02)
        actions.push_back(acl::DIDUpdate);
    if (rule.accessMode & 0x10)
        actions.push_back(acl::DIDUpdateMarker);
    if (rule.accessMode & 0x04) {
        actions.push_back(acl::DIDAuthenticate);
        actions.push_back(acl::DIDDeAuthenticate);
    }
    return actions;
}

boost::shared_ptr<app::ISecurityCondition> PinCompare::getSecurityCondition(int action) const
{
    // Bit numbers here, masks in getAllowedActions: bit 0 is 0x01, bit 2 is 0x04 and bit 4 is
    // 0x10. Keep the two in step when adding an action.
    switch (action) {
    case acl::DIDUpdateMarkers:
        return firstConditionWithBit(getRules(), 0);
    case acl::DIDUpdate:
        // Granted by bit 1 in the list, guarded by bit 9.
        return firstConditionWithBit(getRules(), 9);
    case acl::DIDUpdateMarker:
        return firstConditionWithBit(getRules(), 4);
    case acl::DIDAuthenticate:
    case acl::DIDDeAuthenticate:
        return firstConditionWithBit(getRules(), 2);
    default:
        // An action this protocol does not know gets an empty pointer, not an error.
        return {};
    }
}

} // namespace protocol
} // namespace application
} // namespace iso24727
