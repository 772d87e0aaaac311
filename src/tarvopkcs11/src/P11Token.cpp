#include "P11Token.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "P11Exception.h"
#include "P11Object.h"
#include "P11Session.h"
#include "hubclient/iso24727.h"

namespace pkcs11
{

namespace
{

// The capability records as the card service writes them: a header of kind
// and size, then fixed fields; integers little-endian, texts in 256-byte
// fields ended by a zero byte or the field's end.
constexpr std::uint32_t KIND_CARD = 1;
constexpr std::uint32_t KIND_APPLICATION = 2;
constexpr std::size_t CARD_RECORD_SIZE = 1304;
constexpr std::size_t APPLICATION_RECORD_SIZE = 2580;
constexpr std::size_t TEXT_FIELD = 256;

constexpr std::size_t CARD_SERIAL_NUMBER = 776;
constexpr std::size_t CARD_FLAGS = 1300;
constexpr std::uint32_t CARD_FLAG_JAVA = 0x1;

constexpr std::size_t APP_MODEL = 268;
constexpr std::size_t APP_LABEL = 1292;
constexpr std::size_t APP_MANUFACTURER = 2316;
constexpr std::size_t APP_MIN_PIN = 2572;
constexpr std::size_t APP_MAX_PIN = 2574;
constexpr std::size_t APP_FLAGS = 2576;
constexpr std::uint32_t APP_FLAG_UNINITIALISED = 0x8000;

// The service's word for a PIN length it does not know.
constexpr std::uint16_t UNKNOWN_PIN_LENGTH = 0xFFFF;

// The vendor bit of CK_TOKEN_INFO.flags that marks a Java card.
constexpr CK_FLAGS TOKEN_FLAG_JAVA_CARD = 0x80000000UL;

// GetRandom carries its length in 16 bits.
constexpr CK_ULONG MAX_RANDOM_PIECE = 0xFFFF;

// A block handed out by the client library, released on every path.
template <class T> class ClientBlock
{
public:
    ClientBlock() = default;
    ClientBlock(const ClientBlock &) = delete;
    ClientBlock &operator=(const ClientBlock &) = delete;
    ~ClientBlock() { iso24727Free(block_); }
    T **out() { return &block_; }
    T *get() const { return block_; }

private:
    T *block_ = nullptr;
};

// A capability record checked for its kind and length before any field
// is read; anything else is CKR_GENERAL_ERROR.
class Record
{
public:
    Record(const PathCapabilities *record, std::uint32_t kind, std::size_t size)
        : bytes_(reinterpret_cast<const unsigned char *>(record))
    {
        if (record == nullptr || readU32(0) != kind || readU32(4) < size)
            P11_THROW(CKR_GENERAL_ERROR);
    }

    std::uint32_t readU32(std::size_t offset) const
    {
        return std::uint32_t(bytes_[offset]) | std::uint32_t(bytes_[offset + 1]) << 8 |
               std::uint32_t(bytes_[offset + 2]) << 16 | std::uint32_t(bytes_[offset + 3]) << 24;
    }
    std::uint16_t readU16(std::size_t offset) const { return std::uint16_t(bytes_[offset] | bytes_[offset + 1] << 8); }
    // The field's text up to its first zero byte or the field's end.
    std::string readText(std::size_t offset) const
    {
        const char *text = reinterpret_cast<const char *>(bytes_ + offset);
        const void *end = std::memchr(text, 0, TEXT_FIELD);
        return std::string(text, end ? static_cast<const char *>(end) - text : TEXT_FIELD);
    }

private:
    const unsigned char *bytes_;
};

// Copies the text into a blank-padded field without a terminating zero.
template <std::size_t N> void setPadded(CK_UTF8CHAR (&field)[N], const std::string &text)
{
    std::memset(field, ' ', N);
    std::memcpy(field, text.data(), std::min(N, text.size()));
}

std::string cardPathOf(const std::string &applicationPath)
{
    return applicationPath.substr(0, applicationPath.rfind('\\'));
}

} // namespace

P11Token::P11Token(const Leaf &leaf) : leaf_(leaf)
{
    if (!leaf_)
        P11_THROW(CKR_GENERAL_ERROR);
    std::memset(&tokenInfo_, 0, sizeof tokenInfo_);
    if (connect(appHandle_) != API_OK)
        P11_THROW(CKR_GENERAL_ERROR);
    try {
        updateTokenInformation(leaf_);
        rebuildMechanismList();
    } catch (...) {
        disconnect();
        throw;
    }
    releaseIdleConnection();
}

P11Token::~P11Token()
{
    disconnect();
    clearObjects();
    // The sessions' operations end with the token, also those of a session
    // a call still holds.
    SessionMap sessions;
    {
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        sessions.swap(sessions_);
    }
    for (auto &entry : sessions)
        entry.second->getOperations().endAll();
}

iso24727ReturnCode P11Token::connect(unsigned long &handle) const
{
    std::string path = leaf_->getPath();
    unsigned long connection = 0;
    const iso24727ReturnCode rc = CardApplicationConnect(&path[0], false, &connection);
    handle = rc == API_OK ? connection : 0;
    return rc;
}

// A failing disconnect (service gone, or a handle it no longer knows)
// leaves nothing to undo; a connection of a lost service is not called.
void P11Token::disconnect() noexcept
{
    if (appHandle_ != 0 && !serviceLost_)
        CardApplicationDisconnect(appHandle_);
    appHandle_ = 0;
    serviceLost_ = false;
    idle_ = false;
}

iso24727ReturnCode P11Token::reconnect()
{
    const iso24727ReturnCode rc = connect(appHandle_);
    connectionLost_ = rc != API_OK;
    idle_ = false;
    return rc;
}

void P11Token::releaseIdleConnection() noexcept
{
    // A connection of a lost service goes with the slot's next update; one
    // of an open session is the session's.
    if (appHandle_ == 0 || serviceLost_ || getSessionCount() != 0)
        return;
    disconnect();
    idle_ = true;
}

unsigned long P11Token::connection()
{
    if (appHandle_ != 0 || !idle_)
        return appHandle_;
    unsigned long handle = 0;
    if (connect(handle) != API_OK) {
        // Told apart by the application's path, as a lost connection: a
        // card that left is CKR_DEVICE_REMOVED, a card that cannot be had
        // now CKR_DEVICE_ERROR.
        P11_THROW(convertReturnCode(API_COMMUNICATION_FAILURE));
    }
    appHandle_ = handle;
    idle_ = false;
    return appHandle_;
}

void P11Token::requireConnection(CK_RV otherwise)
{
    if (connection() == 0)
        P11_THROW(connectionLost_ ? CKR_DEVICE_REMOVED : otherwise);
}

void P11Token::clearObjects() noexcept
{
    eraseAllObjects();
}

std::shared_ptr<P11Token> P11Token::getSharedToken()
{
    return weak_from_this().lock();
}

bool P11Token::supportsSign()
{
    return true;
}
bool P11Token::supportsSignRecover()
{
    return true;
}
bool P11Token::supportsVerify()
{
    return true;
}
bool P11Token::supportsVerifyRecover()
{
    return true;
}
bool P11Token::supportsKeyPairGen()
{
    return true;
}

bool P11Token::updateTokenInformation(const Leaf &leaf)
{
    if (!leaf)
        P11_THROW(CKR_GENERAL_ERROR);
    const bool managementApplication = leaf->isPallixApplication();

    CK_TOKEN_INFO info;
    std::memset(&info, 0, sizeof info);
    setPadded(info.label, "");
    setPadded(info.manufacturerID, "");
    setPadded(info.model, "");
    setPadded(info.serialNumber, "");
    info.ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    info.ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    info.ulMaxPinLen = 15;
    info.ulMinPinLen = 4;
    info.hardwareVersion = CK_VERSION{1, 0};
    info.firmwareVersion = CK_VERSION{1, 0};
    info.ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    info.ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    info.ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info.ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;

    bool javaCard = false;
    {
        std::string cardPath = cardPathOf(leaf->getPath());
        ClientBlock<PathCapabilities> block;
        if (PathObjectCapabilities(&cardPath[0], block.out()) != API_OK)
            P11_THROW(CKR_GENERAL_ERROR);
        const Record card(block.get(), KIND_CARD, CARD_RECORD_SIZE);
        setPadded(info.serialNumber, card.readText(CARD_SERIAL_NUMBER));
        javaCard = (card.readU32(CARD_FLAGS) & CARD_FLAG_JAVA) != 0;
        if (javaCard)
            info.flags |= TOKEN_FLAG_JAVA_CARD;
    }

    bool uninitialised = false;
    {
        std::string path = leaf->getPath();
        ClientBlock<PathCapabilities> block;
        if (PathObjectCapabilities(&path[0], block.out()) != API_OK)
            P11_THROW(CKR_GENERAL_ERROR);
        const Record application(block.get(), KIND_APPLICATION, APPLICATION_RECORD_SIZE);
        setPadded(info.label, application.readText(APP_LABEL));
        setPadded(info.manufacturerID, application.readText(APP_MANUFACTURER));
        setPadded(info.model, application.readText(APP_MODEL));
        info.flags |= CKF_RNG | CKF_LOGIN_REQUIRED;
        info.ulMinPinLen = 0;
        info.ulMaxPinLen = 0;
        if (javaCard) {
            // A maximum the service does not know sets no limits: the PIN
            // parameters give them later, as on other cards.
            const std::uint16_t maxPin = application.readU16(APP_MAX_PIN);
            if (maxPin != 0 && maxPin != UNKNOWN_PIN_LENGTH) {
                info.ulMinPinLen = application.readU16(APP_MIN_PIN);
                info.ulMaxPinLen = maxPin;
            }
            uninitialised = (application.readU32(APP_FLAGS) & APP_FLAG_UNINITIALISED) != 0;
        }
    }
    if (!managementApplication && !uninitialised)
        info.flags |= CKF_TOKEN_INITIALIZED;

    tokenInfo_ = info;
    javaCard_ = javaCard;
    return uninitialised;
}

void P11Token::getTokenInfo(CK_TOKEN_INFO_PTR info, bool refresh)
{
    if (info == nullptr)
        P11_THROW(CKR_ARGUMENTS_BAD);
    if (refresh) {
        if (appHandle_ == 0 && connectionLost_)
            P11_THROW(CKR_DEVICE_REMOVED);
        bool connected = true;
        try {
            connection();
        } catch (const P11Exception &e) {
            // A card that another program keeps for now: the PIN state
            // read last stands. A card that went is reported.
            if (e.getReturnValue() == CKR_DEVICE_REMOVED)
                throw;
            connected = false;
        }
        if (connected) {
            const IdleRelease idleRelease{*this};
            updatePinState();
        }
    }
    *info = tokenInfo_;
    info->ulSessionCount = getSessionCount();
    info->ulRwSessionCount = getRwSessionCount();
}

bool P11Token::update(const Leaf &leaf)
{
    if (!leaf)
        P11_THROW(CKR_ARGUMENTS_BAD);
    // Whatever the update needed of the card, a token without sessions
    // keeps no connection after it.
    const IdleRelease idleRelease{*this};
    bool leafChanged = false;
    bool keepLeaf = false;

    // A Java card's application stays bound while it can still be
    // connected, also when the management application is offered.
    if (!leaf_->isPallixApplication() && leaf->isPallixApplication() && javaCard_) {
        disconnect();
        unsigned long probe = 0;
        if (connect(probe) == API_OK) {
            CardApplicationDisconnect(probe);
            keepLeaf = true;
        }
    }
    if (!keepLeaf && leaf != leaf_) {
        leaf_ = leaf;
        leafChanged = true;
    }

    if (leaf_->isPallixApplication() && leafChanged) {
        updateTokenInformation(leaf_);
        clearObjects();
        rebuildMechanismList();
        disconnect();
        // Without a connection every card call reports its code for it.
        reconnect();
        tokenInfo_.flags &= ~CKF_TOKEN_INITIALIZED;
        return true;
    }

    const bool uninitialised = updateTokenInformation(leaf_);
    // A connection let go for want of sessions is made again when needed.
    if (leafChanged || (appHandle_ == 0 && !idle_)) {
        rebuildMechanismList();
        disconnect();
        if (reconnect() != API_OK)
            P11_THROW(CKR_GENERAL_ERROR);
        objectsStale_ = true;
        if (uninitialised)
            return true;
    }
    // An application that is not initialised, or the management
    // application, has no PINs and stays uninitialised.
    bool pinsChanged = false;
    if (!uninitialised && !leaf_->isPallixApplication()) {
        try {
            pinsChanged = readPins();
        } catch (const P11Exception &) {
            // Once more over a new connection; a second failure propagates.
            disconnect();
            if (reconnect() != API_OK)
                P11_THROW(CKR_GENERAL_ERROR);
            pinsChanged = readPins();
        }
        tokenInfo_.flags |= CKF_TOKEN_INITIALIZED;
    }
    return leafChanged || pinsChanged || objectsStale_;
}

void P11Token::rebuildMechanismList()
{
    clearMechanismList();
    buildMechanismList();
}

void P11Token::generateRandom(CK_BYTE_PTR buffer, CK_ULONG length)
{
    requireConnection(CKR_OPERATION_NOT_INITIALIZED);
    if (length == 0)
        return;
    if (buffer == nullptr)
        P11_THROW(CKR_ARGUMENTS_BAD);
    qv::Buffer scratch(length);
    for (CK_ULONG done = 0; done < length;) {
        const CK_ULONG piece = std::min(length - done, MAX_RANDOM_PIECE);
        tagOctetString random{nullptr, 0};
        const iso24727ReturnCode rc = GetRandom(connection(), static_cast<unsigned short>(piece), &random);
        ClientBlock<unsigned char> block;
        *block.out() = random.data;
        if (rc != API_OK)
            P11_THROW(convertReturnCode(rc));
        // A short answer would leave part of the buffer unfilled.
        if (random.data == nullptr || random.length < piece)
            P11_THROW(CKR_DEVICE_ERROR);
        std::memcpy(scratch.data() + done, random.data, piece);
        done += piece;
    }
    std::memcpy(buffer, scratch.data(), length);
}

CK_RV P11Token::translateReturnCode(iso24727ReturnCode code)
{
    switch (code) {
    case API_INCORRECT_PARAMETER:
        return CKR_ARGUMENTS_BAD;
    case API_NOT_INITIALIZED:
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    case API_DID_ALREADY_AUTHENTICATED:
        return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    case API_INSUFFICIENT_RESOURCES:
        return CKR_HOST_MEMORY;
    case API_INVALID_SIGNATURE:
        return CKR_SIGNATURE_INVALID;
    case API_NAME_EXISTS:
        return CKR_TEMPLATE_INCONSISTENT;
    case API_NAMED_ENTITY_NOT_FOUND:
        return CKR_DEVICE_ERROR;
    case API_NO_ACTIVE_SESSION:
        return CKR_OPERATION_NOT_INITIALIZED;
    case API_PREREQUISITE_NOT_SATISFIED:
    case API_SECURITY_CONDITION_NOT_SATISFIED:
        return CKR_USER_NOT_LOGGED_IN;
    case API_NOT_IMPLEMENTED:
        return CKR_FUNCTION_NOT_SUPPORTED;
    default:
        return CKR_GENERAL_ERROR;
    }
}

CK_RV P11Token::convertReturnCode(iso24727ReturnCode code)
{
    // A card pulled while the service presents the cached PIN answers 15;
    // a connection handle of a service that has gone answers 23 from the
    // one that followed it.
    const bool refusal = code == API_INCORRECT_PARAMETER || code == API_SECURITY_CONDITION_NOT_SATISFIED;
    const bool lost = code == API_COMMUNICATION_FAILURE || code == API_NOT_INITIALIZED || code == API_INVALID_HANDLE;
    if (lost || refusal) {
        // The application's path tells a card that left from a service that
        // lost the connection or started again.
        std::string path = leaf_->getPath();
        ClientBlock<PathCapabilities> block;
        const iso24727ReturnCode probe = PathObjectCapabilities(&path[0], block.out());
        if (probe == API_NAMED_ENTITY_NOT_FOUND || probe == API_INCORRECT_PARAMETER)
            return CKR_DEVICE_REMOVED;
        if (!refusal)
            return CKR_DEVICE_ERROR;
    }
    return translateReturnCode(code);
}

CK_RV P11Token::storeMemoryCode()
{
    return iso24727CardMemoryFull() ? CKR_DEVICE_MEMORY : CKR_HOST_MEMORY;
}

CK_RV P11Token::convertStoreReturnCode(iso24727ReturnCode code)
{
    return code == API_INSUFFICIENT_RESOURCES ? storeMemoryCode() : convertReturnCode(code);
}

} // namespace pkcs11
