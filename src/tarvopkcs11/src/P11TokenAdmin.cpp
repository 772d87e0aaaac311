// The card administration of a token: clearing or initialising its card
// application, deleting and loading the Java Card applet that carries it,
// and writing the secure-messaging keys of the card's security-domain
// application. Every temporary connection is closed before an operation
// returns.

#include <cstdint>
#include <limits>
#include <vector>

#include "Configuration.h"
#include "ISO24727_ASN1/OSSC.h"
#include "IsoPallixAppRepresentation.h"
#include "P11Exception.h"
#include "P11Organizer.h"
#include "P11Token.h"
#include "hubclient/iso24727.h"

namespace pkcs11
{

namespace
{

// The applet's fixed identifiers: the card manager's security domain, the
// applet class, its package and the one instance it is installed as.
const char CARD_MANAGER_AID[] = "A000000003000000";
const char APPLET_CLASS_AID[] = "F2D8470019AB040304010301";
const char APPLET_PACKAGE_AID[] = "F2D8470019AA0403040103";
const char APPLET_INSTANCE_AID[] = "A000000063504B43532D3135";

constexpr std::size_t LABEL_SIZE = 32;
constexpr std::uint32_t MARKER_KEY_RECORD = 0;
constexpr std::uint32_t MARKER_END = 0xFFFFFFFF;

// A temporary connection, closed on every path.
class TemporaryConnection
{
public:
    TemporaryConnection() = default;
    TemporaryConnection(const TemporaryConnection &) = delete;
    TemporaryConnection &operator=(const TemporaryConnection &) = delete;
    ~TemporaryConnection()
    {
        if (handle_ != 0)
            CardApplicationDisconnect(handle_);
    }
    iso24727ReturnCode open(std::string path)
    {
        unsigned long handle = 0;
        const iso24727ReturnCode rc = CardApplicationConnect(&path[0], false, &handle);
        if (rc == API_OK)
            handle_ = handle;
        return rc;
    }
    unsigned long handle() const { return handle_; }

private:
    unsigned long handle_ = 0;
};

// The label without its trailing blanks; a label of blanks only stays whole.
tagOctetString labelOctets(const CK_UTF8CHAR *label)
{
    std::size_t length = LABEL_SIZE;
    while (length > 0 && label[length - 1] == ' ')
        --length;
    if (length == 0)
        length = LABEL_SIZE;
    return tagOctetString{const_cast<CK_UTF8CHAR *>(label), static_cast<std::uint32_t>(length)};
}

tagOctetString octetsOf(const qv::Buffer &bytes, CK_RV tooLong)
{
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max())
        P11_THROW(tooLong);
    return tagOctetString{const_cast<unsigned char *>(bytes.data()), static_cast<std::uint32_t>(bytes.size())};
}

// A temporary connection that failed: a path the service no longer knows
// means the card left.
CK_RV connectionFailure(P11Token &token, iso24727ReturnCode rc)
{
    return rc == API_NAMED_ENTITY_NOT_FOUND ? CKR_DEVICE_REMOVED : token.convertReturnCode(rc);
}

std::string lastElementOf(const std::string &path)
{
    const std::size_t separator = path.rfind('\\');
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

// The path of the card application `aid` on the card of `path`.
std::string siblingPath(const std::string &path, const std::string &aid)
{
    const std::size_t separator = path.rfind('\\');
    return (separator == std::string::npos ? std::string() : path.substr(0, separator + 1)) + aid;
}

// The path of the card-management application of the card that holds the
// application at `leaf`.
std::string managementPath(const IsoPathLeafRepresentation &leaf)
{
    return leaf.isPallixApplication() ? leaf.getPath() : siblingPath(leaf.getPath(), MANAGEMENT_APPLICATION_ELEMENT);
}

// The first path the service knows for the request; empty when none.
std::string findApplicationPath(const std::string &request)
{
    std::string text = request;
    char *const requests[] = {&text[0], nullptr};
    char **found = nullptr;
    const iso24727ReturnCode rc = CardApplicationPath(requests, &found);
    std::string first;
    try {
        if (rc == API_OK && found != nullptr && found[0] != nullptr)
            first = found[0];
    } catch (...) {
        iso24727Free(found);
        throw;
    }
    iso24727Free(found);
    return first;
}

// Fills the key record; false when the codec cannot.
using KeyRecordFill = bool (*)(ISO24727_ASN1::OSSC &, asn1_KeyData_t &, const std::vector<const qv::Buffer *> &);

bool setOctets(ISO24727_ASN1::OSSC &context, OCTET_STRING_t &target, const qv::Buffer &value)
{
    return context.setOctetString(target, value.data(), value.size()) == 0;
}

bool fillPrivateKey(ISO24727_ASN1::OSSC &context, asn1_KeyData_t &record,
                    const std::vector<const qv::Buffer *> &components)
{
    record.present = asn1_KeyData_PR_privateKey;
    auto &key = record.choice.privateKey;
    OCTET_STRING_t *fields[] = {&key.value1, &key.value2, &key.value3, &key.value4,
                                &key.value5, &key.value6, &key.value7};
    for (std::size_t i = 0; i < 7; ++i)
        if (!setOctets(context, *fields[i], *components[i]))
            return false;
    return true;
}

// The exponent goes first, the modulus second.
bool fillPublicKey(ISO24727_ASN1::OSSC &context, asn1_KeyData_t &record,
                   const std::vector<const qv::Buffer *> &components)
{
    record.present = asn1_KeyData_PR_publicKey;
    auto &key = record.choice.publicKey;
    return setOctets(context, key.modulus, *components[0]) && setOctets(context, key.publicExponent, *components[1]);
}

// Writes the key record into the named DID of the security-domain
// application `sdAid` on the token's card.
void writeKeyRecord(const std::string &leafPath, const std::string &sdAid, const std::string &didName,
                    KeyRecordFill fill, const std::vector<const qv::Buffer *> &components)
{
    const std::string path = findApplicationPath(siblingPath(leafPath, sdAid));
    if (path.empty())
        P11_THROW(CKR_DEVICE_ERROR);
    TemporaryConnection connection;
    if (connection.open(path) != API_OK)
        P11_THROW(CKR_DEVICE_ERROR);

    std::vector<std::string> names;
    char everyProtocol[] = "";
    if (DIDList_dnt(connection.handle(), everyProtocol, &names) != API_OK)
        P11_THROW(CKR_GENERAL_ERROR);
    bool listed = false;
    for (const auto &name : names)
        listed = listed || name == didName;
    if (!listed)
        P11_THROW(CKR_DEVICE_ERROR);

    // The encoding lives in the codec's memory, wiped when the context ends.
    ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
    ISO24727_ASN1::Encoded encoded;
    try {
        auto *record = context.allocate<asn1_KeyData_t>();
        if (record == nullptr || !fill(context, *record, components) ||
            context.encode(ISO24727_ASN1::keyData_PDU, record, encoded) != ISO24727_ASN1::OK)
            P11_THROW(CKR_GENERAL_ERROR);
    } catch (const ISO24727_ASN1::OSSException &) {
        P11_THROW(CKR_GENERAL_ERROR);
    }
    if (encoded.value == nullptr || encoded.length == 0 || encoded.length > std::numeric_limits<std::uint32_t>::max())
        P11_THROW(CKR_GENERAL_ERROR);
    tagMarker markers[] = {
        {MARKER_KEY_RECORD, {const_cast<unsigned char *>(encoded.value), static_cast<std::uint32_t>(encoded.length)}},
        {MARKER_END, {nullptr, 0}}};
    // The security domain's refusal is not translated.
    if (DIDUpdate_dnt(connection.handle(), didName, markers, nullptr) != API_OK)
        P11_THROW(CKR_GENERAL_ERROR);
}

} // namespace

void P11Token::init(const qv::Buffer &soPin, const CK_UTF8CHAR *label)
{
    if (label == nullptr)
        P11_THROW(CKR_ARGUMENTS_BAD);
    const tagOctetString labelBytes = labelOctets(label);
    const bool uninitialised = updateTokenInformation(leaf_);

    if (!leaf_->isPallixApplication() && !uninitialised) {
        // An initialised application is cleared, once its security officer
        // has proved the PIN.
        login(CKU_SO, soPin);
        const iso24727ReturnCode rc = CardApplicationClear(connection(), &labelBytes);
        if (rc != API_OK) {
            const CK_RV failure = convertReturnCode(rc);
            // The connection must not keep the officer's authentication.
            try {
                logout(CKU_SO);
            } catch (const P11Exception &) {
                // The failure of the clearing is what the caller hears.
            }
            P11_THROW(failure);
        }
        try {
            logout(CKU_SO);
        } catch (const P11Exception &e) {
            // The clearing may have ended the login already.
            if (e.getReturnValue() != CKR_USER_NOT_LOGGED_IN)
                throw;
        }
        update(leaf_);
        objectsStale_ = true;
        clearObjects();
        return;
    }

    const tagOctetString secret = octetsOf(soPin, CKR_PIN_LEN_RANGE);
    iso24727ReturnCode rc;
    if (!leaf_->isPallixApplication()) {
        // The organizer, and so its event thread, lives while the card
        // changes.
        const P11Organizer::Ptr organizer = P11Organizer::instance(false);
        rc = CardApplicationInit(connection(), &labelBytes, &secret, nullptr);
        updateTokenInformation(leaf_);
    } else {
        TemporaryConnection connection;
        if (connection.open(leaf_->getPath()) != API_OK)
            P11_THROW(CKR_GENERAL_ERROR);
        rc = CardApplicationInit(connection.handle(), &labelBytes, &secret, nullptr);
    }
    if (rc != API_OK)
        P11_THROW(convertReturnCode(rc));
    objectsStale_ = true;
    clearObjects();
}

bool P11Token::deleteApplet()
{
    const bool uninitialised = updateTokenInformation(leaf_);
    if (leaf_->isPallixApplication() || uninitialised)
        return false;
    const std::shared_ptr<const Configuration> configuration = Configuration::instance();
    const std::string &capFile = configuration->getCapFile();
    const std::string &keyFile = configuration->getKeyFile();
    if (!javaCard_ || capFile.empty())
        return true;

    const Leaf parent = leaf_->getParent();
    if (!parent)
        P11_THROW(CKR_GENERAL_ERROR);
    TemporaryConnection connection;
    iso24727ReturnCode rc = connection.open(parent->getPath());
    if (rc != API_OK)
        P11_THROW(connectionFailure(*this, rc));
    std::string name = lastElementOf(leaf_->getPath());
    const tagOctetString nameBytes{reinterpret_cast<unsigned char *>(&name[0]),
                                   static_cast<std::uint32_t>(name.size())};
    {
        const P11Organizer::Ptr organizer = P11Organizer::instance(false);
        rc = DeleteApplet(connection.handle(), &nameBytes, keyFile.c_str(), APPLET_PACKAGE_AID);
    }
    if (rc != API_OK)
        P11_THROW(convertReturnCode(rc));
    return true;
}

void P11Token::loadApplet()
{
    const std::shared_ptr<const Configuration> configuration = Configuration::instance();
    const std::string &capFile = configuration->getCapFile();
    const std::string &keyFile = configuration->getKeyFile();
    if (capFile.empty())
        return;
    // The card-management application loads. The token's leaf normally
    // became that application when the applet left, but a token whose slot
    // was dropped with the applet (another application of the card stays)
    // still names the deleted application, and the card would be left
    // without its applet.
    TemporaryConnection connection;
    iso24727ReturnCode rc = connection.open(managementPath(*leaf_));
    if (rc != API_OK)
        P11_THROW(connectionFailure(*this, rc));
    const char *instances[] = {APPLET_INSTANCE_AID, nullptr};
    {
        const P11Organizer::Ptr organizer = P11Organizer::instance(false);
        rc = LoadApplet(connection.handle(), capFile.c_str(), keyFile.c_str(), CARD_MANAGER_AID, APPLET_CLASS_AID,
                        instances);
    }
    if (rc != API_OK)
        P11_THROW(convertReturnCode(rc));
}

void P11Token::setSMPrivKey(const std::string &sdAid, const std::string &didName,
                            const std::array<qv::Buffer, 7> &components)
{
    std::vector<const qv::Buffer *> values;
    for (const auto &component : components)
        values.push_back(&component);
    writeKeyRecord(leaf_->getPath(), sdAid, didName, fillPrivateKey, values);
}

void P11Token::setSMPubKey(const std::string &sdAid, const std::string &didName, const qv::Buffer &exponent,
                           const qv::Buffer &modulus)
{
    writeKeyRecord(leaf_->getPath(), sdAid, didName, fillPublicKey, {&exponent, &modulus});
}

} // namespace pkcs11
