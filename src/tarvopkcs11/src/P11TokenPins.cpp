// Login, logout and the PINs of a token: the card application's two
// PIN-compare DIDs, reached through the name-encoding calls of the client
// library, their records read and written with the ISO24727_ASN1 codec.

#include <cstdint>
#include <limits>

#include "ISO24727_ASN1/OSSC.h"
#include "P11Exception.h"
#include "P11Session.h"
#include "P11Token.h"
#include "hubclient/iso24727.h"

namespace pkcs11
{

namespace
{

const char PIN_PROTOCOL[] = "1.0.24727.3.0.0.7";
// Type 0 marks the PIN parameters in a DIDGet answer; initPin and setPin use the same type for the
// PIN values they send.
constexpr std::uint32_t MARKER_PIN_PARAMETERS = 0;
// Marker lists carry no count, so an entry of this type must close each one, including those built
// in initPin and setPin.
constexpr std::uint32_t MARKER_END = 0xFFFFFFFF;
const DIDScope LOCAL_SCOPE = static_cast<DIDScope>(0);

// The three counter flags of one PIN, so the code below can treat the user's and the security
// officer's alike.
struct PinBits {
    CK_FLAGS countLow;
    CK_FLAGS finalTry;
    CK_FLAGS locked;
};

// CKU_USER selects the user PIN, every other type the security officer's.
PinBits pinBits(CK_USER_TYPE userType)
{
    if (userType == CKU_USER)
        return {CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED};
    return {CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED};
}

// What DIDGet hands out, released on every path.
struct DidAnswer {
    // Starts out null, so the destructor never sees indeterminate pointers when DIDGet fails
    // without filling them. Entries and octets taken from here must not be used after the
    // DidAnswer is gone.
    tagDIDDiscoveryData discovery{nullptr, nullptr, nullptr};
    tagOctetString attributes{nullptr, 0};
    DidAnswer() = default;
    // A copy would free the same pointers a second time.
    DidAnswer(const DidAnswer &) = delete;
    DidAnswer &operator=(const DidAnswer &) = delete;
    ~DidAnswer()
    {
        iso24727Free(discovery.Protocol);
        iso24727Free(discovery.Markers);
        iso24727Free(discovery.Qualifier);
        iso24727Free(attributes.data);
    }
};

// Holds the answer of a PIN compare, so that it is released on each return and throw in login.
struct OctetAnswer {
    tagOctetString value{nullptr, 0};
    OctetAnswer() = default;
    OctetAnswer(const OctetAnswer &) = delete;
    OctetAnswer &operator=(const OctetAnswer &) = delete;
    ~OctetAnswer() { iso24727Free(value.data); }
};

// PKCS#15 keeps key and PIN identifiers apart, so a key DID may carry a
// PIN DID's name: the PIN is asked for by its name and its protocol.
iso24727ReturnCode getPinDid(unsigned long handle, const std::string &name, DidAnswer &did)
{
    std::string text = qv::Buffer(name.data(), name.size()).toHex() + '@' + PIN_PROTOCOL;
    return DIDGet(handle, LOCAL_SCOPE, &text[0], &did.discovery, &did.attributes);
}

// Wraps the bytes without copying them; the buffer must outlive the result and stay unchanged
// while it is in use.
tagOctetString octets(const qv::Buffer &bytes)
{
    // The length field has 32 bits. Without this check a buffer of 4 GiB plus 4 bytes would be
    // passed on as 4 bytes long.
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max())
        P11_THROW(CKR_PIN_LEN_RANGE);
    return tagOctetString{const_cast<unsigned char *>(bytes.data()), static_cast<std::uint32_t>(bytes.size())};
}

// The first entry of kind 0 before the list's end; null when there is none.
const tagMarker *pinParametersEntry(const tagMarker *markers)
{
    // A null list gives null at once; otherwise the walk relies on the closing MARKER_END entry to
    // stop.
    for (const tagMarker *entry = markers; entry != nullptr && entry->Type != MARKER_END; ++entry)
        if (entry->Type == MARKER_PIN_PARAMETERS)
            return entry;
    return nullptr;
}

// Plain copies of the record's numbers, usable after the codec context has gone. A maxLength of 0
// means no limits in login.
struct PinParameters {
    long minLength = 0;
    long maxLength = 0;
    long maxRetries = 0;
    long retriesLeft = 0;
};

// Decodes the PIN parameters; lengths below zero make no record.
bool decodePinParameters(const tagOctetString &bytes, PinParameters &out)
{
    if (bytes.data == nullptr || bytes.length == 0)
        return false;
    try {
        // The context lives until the function returns, and the numbers are copied out before
        // that, so nothing points into the decoded record afterwards.
        ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
        asn1_PinParameters_t *record = nullptr;
        if (context.decode(ISO24727_ASN1::pinParameters_PDU, bytes.data, bytes.length, record) != 0 || !record)
            return false;
        // The lengths are later cast to the unsigned CK_ULONG, where -1 would turn into the
        // largest possible limit. The retry numbers need no such check, as setCounterBits takes
        // anything below 1 as locked.
        if (record->minLength < 0 || record->maxLength < 0)
            return false;
        out.minLength = record->minLength;
        out.maxLength = record->maxLength;
        out.maxRetries = record->maxRetries;
        out.retriesLeft = record->retriesLeft;
        return true;
    } catch (const std::exception &) {
        // Codec exceptions end here as a plain false, so each caller picks its own reaction:
        // getMaxAttempts throws, while updatePinState just leaves the limits alone.
        return false;
    }
}

// Both default to false. In updatePins a marker without the soPin flag therefore names the user
// PIN.
struct PinMarker {
    bool initialised = false;
    bool soPin = false;
};

// A flag counts only when present and TRUE.
bool decodePinMarker(const tagOctetString &bytes, PinMarker &out)
{
    if (bytes.data == nullptr || bytes.length == 0)
        return false;
    try {
        ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
        asn1_PinMarker_t *record = nullptr;
        if (context.decode(ISO24727_ASN1::pinMarker_PDU, bytes.data, bytes.length, record) != 0 || !record)
            return false;
        out.initialised = record->initialized != nullptr && *record->initialized != 0;
        out.soPin = record->soPin != nullptr && *record->soPin != 0;
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

// Reads the tries left from the answer to a failed PIN compare. On false, counter is left
// untouched.
bool decodeRetryCounter(const tagOctetString &bytes, long &counter)
{
    if (bytes.data == nullptr || bytes.length == 0)
        return false;
    try {
        ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
        asn1_RetryCounter_t *record = nullptr;
        // An absent counter is a failure and not a 0, because login would take 0 to mean that the
        // PIN is locked.
        if (context.decode(ISO24727_ASN1::retryCounter_PDU, bytes.data, bytes.length, record) != 0 || !record ||
            !record->retryCounter)
            return false;
        counter = *record->retryCounter;
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

// A DIDUpdate with the PIN marker built by `fill` as attributes; codec
// failures are CKR_GENERAL_ERROR.
template <class Fill>
iso24727ReturnCode updateDid(unsigned long handle, const std::string &name, tagMarker *markers, Fill &&fill)
{
    // Declared outside the try block because the attributes below point into it until
    // DIDUpdate_dnt has returned.
    ISO24727_ASN1::Encoded encoded;
    ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
    try {
        auto *record = context.allocate<asn1_PinMarker_t>();
        // fill runs before the encoding and may allocate from the same context, which outlives the
        // encode call. A false from it stops the update before anything is sent.
        if (!record || !fill(context, *record) ||
            context.encode(ISO24727_ASN1::pinMarker_PDU, record, encoded) != ISO24727_ASN1::OK)
            P11_THROW(CKR_GENERAL_ERROR);
    } catch (const ISO24727_ASN1::OSSException &) {
        P11_THROW(CKR_GENERAL_ERROR);
    }
    // Same 32-bit length field as in octets, so a longer encoding must not be cut short by the
    // cast.
    if (encoded.length > std::numeric_limits<std::uint32_t>::max())
        P11_THROW(CKR_GENERAL_ERROR);
    const tagOctetString attributes{const_cast<unsigned char *>(encoded.value),
                                    static_cast<std::uint32_t>(encoded.length)};
    return DIDUpdate_dnt(handle, name, markers, &attributes);
}

} // namespace

void P11Token::setCounterBits(CK_USER_TYPE userType, long current, long maximum)
{
    // All three bits are cleared first, so at most one is set afterwards. With a maximum of 3,
    // current 3 sets none, 2 sets countLow, 1 sets finalTry and 0 sets locked. The test for 1
    // comes before the one against the maximum, so a PIN with a single try also shows finalTry.
    const PinBits bits = pinBits(userType);
    tokenInfo_.flags &= ~(bits.countLow | bits.finalTry | bits.locked);
    if (current <= 0)
        tokenInfo_.flags |= bits.locked;
    else if (current == 1)
        tokenInfo_.flags |= bits.finalTry;
    else if (current < maximum)
        tokenInfo_.flags |= bits.countLow;
}

// For a Java card this turns false once tokenInfo_ holds a nonzero maximum; from then on login
// checks against tokenInfo_ and updatePinState no longer overwrites it.
bool P11Token::pinLimitsFromParameters() const
{
    // A Java card's record gives the limits unless it knows none.
    return !javaCard_ || tokenInfo_.ulMaxPinLen == 0;
}

// Returns the maximum number of tries and fills those out pointers that are not null. It asks the
// DID anew on each call and throws if the answer has no readable PIN parameters.
long P11Token::getMaxAttempts(const std::string &didName, long *current, long *minLength, long *maxLength)
{
    DidAnswer did;
    const iso24727ReturnCode rc = getPinDid(connection(), didName, did);
    if (rc != API_OK)
        P11_THROW(convertReturnCode(rc));
    // The entry points into did, so it is decoded while did is still in scope.
    const tagMarker *entry = pinParametersEntry(did.discovery.Markers);
    PinParameters parameters;
    if (entry == nullptr || !decodePinParameters(entry->Value, parameters))
        P11_THROW(CKR_DEVICE_ERROR);
    if (current)
        *current = parameters.retriesLeft;
    if (minLength)
        *minLength = parameters.minLength;
    if (maxLength)
        *maxLength = parameters.maxLength;
    // Only the user PIN's own marker tells whether it is initialised.
    PinMarker marker;
    // The flag is only set here, never cleared. login relies on this side effect when it tests
    // CKF_USER_PIN_INITIALIZED after the call.
    if (didName == userPinDid_ && decodePinMarker(did.attributes, marker) && marker.initialised)
        tokenInfo_.flags |= CKF_USER_PIN_INITIALIZED;
    return parameters.maxRetries;
}

// Finds which DIDs are the user's and the security officer's PIN and returns true if either name
// differs from before.
bool P11Token::updatePins()
{
    std::vector<std::string> names;
    std::string qualifier = PIN_PROTOCOL;
    if (DIDList_dnt(connection(), &qualifier[0], &names) != API_OK)
        P11_THROW(CKR_GENERAL_ERROR);
    const std::string oldSo = soPinDid_;
    const std::string oldUser = userPinDid_;
    for (const auto &name : names) {
        DidAnswer did;
        // A DID that cannot be read as a PIN is passed over, so one such name does not end the
        // search.
        if (getPinDid(connection(), name, did) != API_OK)
            continue;
        if (did.discovery.Protocol == nullptr || std::string(did.discovery.Protocol) != PIN_PROTOCOL)
            continue;
        PinMarker marker;
        // Without a readable marker it is unknown whose PIN this is, so the search stops with an
        // error. If two DIDs carry the same role, the one listed later stays.
        if (!decodePinMarker(did.attributes, marker))
            P11_THROW(CKR_GENERAL_ERROR);
        (marker.soPin ? soPinDid_ : userPinDid_) = name;
    }
    return soPinDid_ != oldSo || userPinDid_ != oldUser;
}

void P11Token::updatePinState()
{
    // Without a user PIN nothing is refreshed, the security officer's counter bits included.
    if (userPinDid_.empty())
        return;
    {
        // The inner scope releases this answer before getMaxAttempts fetches the same DID again. A
        // failed read is passed over here, but getMaxAttempts throws on one.
        DidAnswer did;
        if (getPinDid(connection(), userPinDid_, did) == API_OK) {
            const tagMarker *entry = pinParametersEntry(did.discovery.Markers);
            PinParameters parameters;
            if (pinLimitsFromParameters() && entry != nullptr && decodePinParameters(entry->Value, parameters)) {
                // decodePinParameters has refused negative lengths, so the casts keep the values.
                tokenInfo_.ulMaxPinLen = static_cast<CK_ULONG>(parameters.maxLength);
                tokenInfo_.ulMinPinLen = static_cast<CK_ULONG>(parameters.minLength);
            }
            PinMarker marker;
            if (decodePinMarker(did.attributes, marker) && marker.initialised)
                tokenInfo_.flags |= CKF_USER_PIN_INITIALIZED;
        }
    }
    long current = 0;
    const PinBits user = pinBits(CKU_USER);
    // Cleared before the card is asked, so that no old counter bits remain if getMaxAttempts
    // throws. The security officer's bits below are handled the same way.
    tokenInfo_.flags &= ~(user.countLow | user.finalTry | user.locked);
    long maximum = getMaxAttempts(userPinDid_, &current, nullptr, nullptr);
    setCounterBits(CKU_USER, current, maximum);
    if (!soPinDid_.empty()) {
        const PinBits so = pinBits(CKU_SO);
        tokenInfo_.flags &= ~(so.countLow | so.finalTry | so.locked);
        maximum = getMaxAttempts(soPinDid_, &current, nullptr, nullptr);
        setCounterBits(CKU_SO, current, maximum);
    }
}

void P11Token::login(CK_USER_TYPE userType, const qv::Buffer &pin)
{
    requireConnection(CKR_OPERATION_NOT_INITIALIZED);
    const std::string name = userType == CKU_USER ? userPinDid_ : soPinDid_;
    if (name.empty())
        P11_THROW(CKR_DEVICE_ERROR);
    long current = 0;
    long minLength = 0;
    long maxLength = 0;
    // Done before the PIN is sent, so the length, initialisation and lock checks below can refuse
    // a login without using up a try.
    const long maximum = getMaxAttempts(name, &current, &minLength, &maxLength);

    CK_ULONG lower = static_cast<CK_ULONG>(minLength);
    CK_ULONG upper = static_cast<CK_ULONG>(maxLength);
    // A Java card with a known maximum is checked against the limits in tokenInfo_, not those of
    // the record just read.
    if (!pinLimitsFromParameters()) {
        lower = tokenInfo_.ulMinPinLen;
        upper = tokenInfo_.ulMaxPinLen;
    }
    // A maximum of 0 sets no limits.
    if (upper != 0 && (pin.size() < lower || pin.size() > upper))
        P11_THROW(CKR_PIN_LEN_RANGE);
    // Applies to the user PIN alone; the security officer can log in while the user PIN is not yet
    // set.
    if ((tokenInfo_.flags & CKF_USER_PIN_INITIALIZED) == 0 && userType != CKU_SO)
        P11_THROW(CKR_USER_PIN_NOT_INITIALIZED);

    const PinBits bits = pinBits(userType);
    // With no tries left the PIN is not sent at all, and the flags are brought in line before the
    // throw.
    if (current <= 0) {
        tokenInfo_.flags &= ~(bits.countLow | bits.finalTry);
        tokenInfo_.flags |= bits.locked;
        P11_THROW(CKR_PIN_LOCKED);
    }
    // Records tries lost earlier, before the compare: with 2 of 3 left, countLow is set and stays
    // so if the compare ends in an unexpected error.
    if (current < maximum)
        setCounterBits(userType, current, maximum);

    // Points into pin, which the caller keeps alive during the compare.
    const tagOctetString secret = octets(pin);
    OctetAnswer answer;
    const iso24727ReturnCode rc = DIDAuthenticate_dnt(connection(), LOCAL_SCOPE, name, &secret, &answer.value);
    switch (rc) {
    case API_OK:
        // The card's answer decides: the PIN was right.
        tokenInfo_.flags &= ~(bits.countLow | bits.finalTry | bits.locked);
        // Set only after a successful compare; a refused login leaves it as it was.
        objectsStale_ = true;
        return;
    case API_INVALID_UAD: {
        long counter = 0;
        // Without a readable counter the PIN is still reported as wrong, and the flags keep what
        // was known before the compare.
        if (!decodeRetryCounter(answer.value, counter))
            P11_THROW(CKR_PIN_INCORRECT);
        tokenInfo_.flags &= ~(bits.countLow | bits.finalTry);
        // The counter is the one after this attempt. With a maximum of 3, a first wrong PIN leaves
        // 2 and sets countLow, the next leaves 1 and sets finalTry, and the third leaves 0 and
        // reports the PIN as locked.
        if (counter <= 0) {
            tokenInfo_.flags |= bits.locked;
            P11_THROW(CKR_PIN_LOCKED);
        }
        if (counter == 1)
            tokenInfo_.flags |= bits.finalTry;
        else if (counter < maximum)
            tokenInfo_.flags |= bits.countLow;
        P11_THROW(CKR_PIN_INCORRECT);
    }
    case API_INCORRECT_PARAMETER:
        // The service refuses a PIN whose length the DID does not take
        // before the card is asked.
        P11_THROW(CKR_PIN_LEN_RANGE);
    case API_NOT_INITIALIZED:
    case API_COMMUNICATION_FAILURE:
        P11_THROW(convertReturnCode(rc));
    default:
        P11_THROW(CKR_DEVICE_ERROR);
    }
}

void P11Token::logout(CK_USER_TYPE userType)
{
    requireConnection(CKR_OPERATION_NOT_INITIALIZED);
    // On failure this throws before objectsStale_ is set, and logoutSession then changes no
    // session's state.
    const iso24727ReturnCode rc =
        DIDDeAuthenticate_dnt(connection(), LOCAL_SCOPE, userType == CKU_USER ? userPinDid_ : soPinDid_);
    if (rc != API_OK)
        P11_THROW(convertReturnCode(rc));
    objectsStale_ = true;
}

void P11Token::loginSession(const std::shared_ptr<P11Session> &session, CK_USER_TYPE userType, const qv::Buffer &pin)
{
    if (!session)
        P11_THROW(CKR_ARGUMENTS_BAD);
    // Throws on any failure, so no session's state changes unless the PIN was accepted.
    login(userType, pin);
    CK_STATE state = CKS_RW_SO_FUNCTIONS;
    // Read before setState, since the old state tells whether the session is read-only. A security
    // officer's login gives the read-write state in either case.
    if (userType == CKU_USER)
        state = session->getState() == CKS_RO_PUBLIC_SESSION ? CKS_RO_USER_FUNCTIONS : CKS_RW_USER_FUNCTIONS;
    session->setState(state);
    // Guards the walk over sessions_; the login and this session's own state change are already
    // done by then.
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    for (const auto &entry : sessions_)
        if (entry.second != session)
            entry.second->followLoginState(state);
}

void P11Token::logoutSession(const std::shared_ptr<P11Session> &session)
{
    if (!session)
        P11_THROW(CKR_ARGUMENTS_BAD);
    // Right for both read-write cases below; only the read-only user case replaces it.
    CK_STATE state = CKS_RW_PUBLIC_SESSION;
    // The session's state tells which PIN to log out. A state without a login throws before the
    // card is asked.
    switch (session->getState()) {
    case CKS_RW_SO_FUNCTIONS:
        logout(CKU_SO);
        break;
    case CKS_RW_USER_FUNCTIONS:
        logout(CKU_USER);
        break;
    case CKS_RO_USER_FUNCTIONS:
        logout(CKU_USER);
        state = CKS_RO_PUBLIC_SESSION;
        break;
    default:
        P11_THROW(CKR_USER_NOT_LOGGED_IN);
    }
    session->setState(state);
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    for (const auto &entry : sessions_)
        if (entry.second != session)
            entry.second->followLoginState(state);
}

void P11Token::initPin(const qv::Buffer &newPin)
{
    requireConnection(CKR_OPERATION_NOT_INITIALIZED);
    // The client library refuses an empty name.
    if (userPinDid_.empty())
        P11_THROW(CKR_ARGUMENTS_BAD);
    // A single entry with the new PIN, as no old one is needed here, then the end marker. It
    // points into newPin.
    tagMarker markers[] = {{0, octets(newPin)}, {MARKER_END, {nullptr, 0}}};
    const iso24727ReturnCode rc =
        updateDid(connection(), userPinDid_, markers, [](ISO24727_ASN1::OSSC &context, asn1_PinMarker_t &record) {
            // The label comes from the context, so it lives until the record is encoded. The 8 is
            // the length of "User PIN" without its terminating zero.
            record.label = context.allocate<OCTET_STRING_t>();
            return record.label != nullptr && context.setOctetString(*record.label, "User PIN", 8) == 0;
        });
    // In answer to a new PIN this code is reported as a wrong length, as login does.
    if (rc == API_INCORRECT_PARAMETER)
        P11_THROW(CKR_PIN_LEN_RANGE);
    if (rc != API_OK)
        P11_THROW(convertReturnCode(rc));
    // A newly set PIN starts without counter warnings or a lock, and login now accepts it as
    // initialised.
    const PinBits user = pinBits(CKU_USER);
    tokenInfo_.flags &= ~(user.countLow | user.finalTry | user.locked);
    tokenInfo_.flags |= CKF_USER_PIN_INITIALIZED;
}

void P11Token::setPin(const std::shared_ptr<P11Session> &session, const qv::Buffer &oldPin, const qv::Buffer &newPin)
{
    requireConnection(CKR_OPERATION_NOT_INITIALIZED);
    if (!session)
        P11_THROW(CKR_ARGUMENTS_BAD);
    // The security officer changes its own PIN; everyone else the user's.
    const CK_USER_TYPE userType = session->getState() == CKS_RW_SO_FUNCTIONS ? CKU_SO : CKU_USER;
    const std::string name = userType == CKU_USER ? userPinDid_ : soPinDid_;
    if (name.empty())
        P11_THROW(CKR_DEVICE_ERROR);
    // Both PINs have type 0, so only their order tells them apart: the old one first, then the new
    // one.
    tagMarker markers[] = {{0, octets(oldPin)}, {0, octets(newPin)}, {MARKER_END, {nullptr, 0}}};
    const iso24727ReturnCode rc =
        updateDid(connection(), name, markers, [](ISO24727_ASN1::OSSC &, asn1_PinMarker_t &) { return true; });
    const PinBits bits = pinBits(userType);
    switch (rc) {
    case API_OK:
        tokenInfo_.flags &= ~(bits.countLow | bits.finalTry);
        return;
    case API_SECURITY_CONDITION_NOT_SATISFIED:
        // A wrong old PIN: no session's state changes.
        tokenInfo_.flags |= bits.countLow;
        P11_THROW(CKR_PIN_INCORRECT);
    case API_PREREQUISITE_NOT_SATISFIED:
        // The PIN to change is blocked.
        tokenInfo_.flags &= ~(bits.countLow | bits.finalTry);
        tokenInfo_.flags |= bits.locked;
        P11_THROW(CKR_PIN_LOCKED);
    case API_INCORRECT_PARAMETER:
        P11_THROW(CKR_PIN_LEN_RANGE);
    default:
        P11_THROW(convertReturnCode(rc));
    }
}

// The order matters: updatePins settles the DID names that updatePinState then reads the limits
// and counters from. The result tells only whether a name changed, not whether a counter did.
bool P11Token::readPins()
{
    const bool changed = updatePins();
    updatePinState();
    return changed;
}

} // namespace pkcs11
