/*
 * Presents one application on the card as data sets and DIDs. Objects from the repository are
 * wrapped: data objects and certificates become data sets, PINs and RSA keys become DIDs, and the
 * base class caches both lists. Key-pair DIDs take their container names from the data sets, so
 * building them calls back into getDataSets; this fixes the lock order as DID lock first, data-set
 * lock second. The container-name data set is shared state: reading the data sets attaches it to
 * its card object, the container-name methods edit it, and clearing the cache or resetting the
 * application starts it afresh.
 */
#include "iso24727/application/CardApplication.h"

#include <algorithm>
#include <set>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "app/ApplicationException.h"
#include "app/object/ICardObjectRepository.h"
#include "app/object/IPin.h"
#include "card/CardException.h"
#include "certcodec/X509Certificate.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/Iso24727Types.h"
#include "iso24727/application/DataSets.h"
#include "iso24727/application/protocol/GenericCryptography.h"
#include "iso24727/application/protocol/PinCompare.h"
#include "qv/Log.h"
#include "qv/platform/Random.h"
#include "qv/platform/Uuid.h"

namespace iso24727
{
namespace application
{

namespace
{
const char *const pinCompareProtocol = "1.0.24727.3.0.0.7";
const char *const cryptoProtocol = "1.0.24727.3.0.0.2";
const char *const containerNamesLabel = "container_names";
const char *const smartCardLogon = "1.3.6.1.4.1.311.20.2.2";
// This is an action number as passed to getSecurityCondition, whereas clearBit is tested against
// the access mode of a rule. The two agree in value but belong to different numberings.
const int cardApplicationClear = 8;
const app::AccessControlRule::AccessMode clearBit = 0x08;
// Verifications per PIN when the card gives no maximum number of tries.
const int verificationsWithoutMaximum = 16;
// Length in bytes of the random value that blockPin offers as a PIN.
const std::size_t blockingValueLength = 8;

// The lengths are compared first because std::equal reads as many bytes from the second buffer as
// the first one holds. Two empty identifiers count as equal.
bool sameId(const qv::Buffer &first, const qv::Buffer &second)
{
    return first.size() == second.size() && std::equal(first.data(), first.data() + first.size(), second.data());
}

// How a key identifier reads in the trace: "noname" when empty, hexadecimal
// when it holds a zero byte, else its bytes.
std::string didNameText(const qv::Buffer &identifier)
{
    if (identifier.size() == 0)
        return "noname";
    if (std::find(identifier.data(), identifier.data() + identifier.size(), 0) != identifier.data() + identifier.size())
        return identifier.toHex("");
    return std::string(reinterpret_cast<const char *>(identifier.data()), identifier.size());
}

qv::Buffer textBytes(const std::string &text)
{
    return qv::Buffer(text.data(), text.size());
}

// Turns a caught exception into a FrameworkException with the given code and keeps its diagnostic
// text as the cause. The caller passes its own function and line, so the report points at the
// handler and not at this helper.
[[noreturn]] void raiseCaught(int code, const boost::exception &caught, const char *function, int line)
{
    raiseFrameworkException(FrameworkException(code) << tag_cause(boost::diagnostic_information(caught)), function,
                            __FILE__, line);
}
} // namespace

// The application identifier serves as the name. The container-name data set exists from the
// start, but it is readDataSets that connects it to its object on the card.
CardApplication::CardApplication(const boost::shared_ptr<app::IApplication> &application)
    : AbstractCardApplication(application->getAID()), m_application(application),
      m_containerNames(boost::make_shared<ContainerNamesDS>(application))
{
}

CardApplication::~CardApplication() = default;

// The application object must also implement the repository interface; if it does not, the
// reference cast throws std::bad_cast.
app::object::ICardObjectRepository &CardApplication::repository() const
{
    return dynamic_cast<app::object::ICardObjectRepository &>(*m_application);
}

const std::vector<app::AccessControlRule> &CardApplication::getRules() const
{
    return m_application->getAccessControlRules();
}

// Answers for the clear action alone, with the condition of the first rule whose access mode
// includes clearBit. Other actions, and a rule list without that bit, give an empty pointer.
boost::shared_ptr<app::ISecurityCondition> CardApplication::getSecurityCondition(int action) const
{
    if (action != cardApplicationClear)
        return {};
    for (const auto &rule : getRules())
        if (rule.accessMode & clearBit)
            return rule.condition;
    return {};
}

std::vector<std::string> CardApplication::getSupportedAlgorithms() const
{
    // The set merges the signature and cipher lists: an algorithm found in both appears once, and
    // the answer is sorted by name.
    std::set<std::string> all;
    for (int kind : {int(app::IApplication::SIGNATURE_ALGORITHMS), int(app::IApplication::CIPHER_ALGORITHMS)}) {
        const auto list = m_application->getSupportedAlgorithms(kind);
        all.insert(list.begin(), list.end());
    }
    return std::vector<std::string>(all.begin(), all.end());
}

void CardApplication::interceptionHook1(app::IInterceptionContext &context) const
{
    m_application->interceptionHook1(context);
}

void CardApplication::interceptionHook2(app::IInterceptionContext &context) const
{
    m_application->interceptionHook2(context);
}

void CardApplication::interceptionHook3(app::IInterceptionContext &context) const
{
    m_application->interceptionHook3(context);
}

// The record is read from the card on the first call and then kept, so later calls cost no card
// access. updateInfo replaces it, and reset drops it.
boost::shared_ptr<ICardApplicationInfo> CardApplication::getInfo(card::IChannel &channel) const
{
    if (!m_info)
        m_info = boost::make_shared<CardApplicationInfo>(repository().getApplicationInfo(channel));
    return m_info;
}

void CardApplication::updateInfo(card::IChannel &channel, const boost::shared_ptr<ICardApplicationInfo> &info) const
{
    // Only a record of ours can be written: it wraps the plug-in's object.
    auto record = boost::dynamic_pointer_cast<CardApplicationInfo>(info);
    if (!record)
        ISO24727_RAISE(FrameworkException(API_INCORRECT_PARAMETER)
                       << tag_cause("not an information record of this application"));
    m_info = record;
    record->write(channel, m_application);
}

boost::shared_ptr<IDifferentialIdentity>
CardApplication::createDid(const std::string &name, const std::string &protocol, const std::vector<qv::Buffer> &markers,
                           const std::string &, const qv::Buffer &data, card::IChannel &channel) const
{
    // Checked before the protocol because markers.front() is used below. Only that first marker
    // reaches the new DID, and an empty list is reported as a wrong parameter even when the
    // protocol is unknown too.
    if (markers.empty())
        ISO24727_RAISE(FrameworkException(API_INCORRECT_PARAMETER) << tag_cause("Marker list can't be empty"));
    if (protocol != cryptoProtocol)
        ISO24727_RAISE(FrameworkException(API_PROTOCOL_NOT_RECOGNIZED)
                       << tag_cause("unknown or not supported did protcol for this application type"));
    return boost::make_shared<protocol::GenericCryptography>(m_application, name, markers.front(), data, channel);
}

void CardApplication::init(card::IChannel &, const qv::Buffer &, const qv::Buffer &, const std::string &)
{
    ISO24727_RAISE(FrameworkException(API_INAPPROPRIATE_PROTOCOL_FOR_ACTION));
}

void CardApplication::reselect(card::IChannel &channel) const
{
    m_application->select(channel);
}

// An application without a random generator and a generator that fails with an
// ApplicationException give the caller the same code; only the second carries a cause. Exceptions
// of unrelated types pass through untranslated.
qv::Buffer CardApplication::getRandom(card::IChannel &channel, unsigned short length)
{
    const boost::shared_ptr<app::crypto::IRandom> random = m_application->getRandom();
    if (!random)
        ISO24727_RAISE(FrameworkException(API_INAPPROPRIATE_PROTOCOL_FOR_ACTION));
    try {
        qv::Buffer bytes = random->generateRandom(channel, length);
        return qv::Buffer(bytes.data(), bytes.size());
    } catch (const app::ApplicationException &e) {
        raiseCaught(API_INAPPROPRIATE_PROTOCOL_FOR_ACTION, e, __PRETTY_FUNCTION__, __LINE__);
    }
}

// All three levels must be set: the usage record, its key usage and its extended key usage. An
// extended list that is set but empty counts as present.
bool CardApplication::hasCertificateAttributes(const app::object::ICertificate &certificate)
{
    const auto &usage = certificate.getTrustedUsage();
    return usage && usage->keyUsage && usage->extKeyUsage;
}

// Derives the usage record from the encoded certificate. Each early return comes before
// setTrustedUsage, so a value that cannot be decoded leaves the certificate's attributes as they
// were, never half filled.
void CardApplication::updateCertificateAttributes(app::object::ICertificate &certificate)
{
    const qv::Buffer &value = certificate.getValue();
    X509Certificate decoded;
    if (decoded.SetBuffer(value.data(), static_cast<unsigned int>(value.size()), 2) != 0)
        return;
    unsigned int mask = 0;
    if (decoded.GetKeyUsage(&mask) != 0)
        return;
    unsigned short keyUsage = 0;
    // The nine usage bits are mirrored, bit 0 moving to 0x100 and bit 8 to 0x001. A mask of 0x21,
    // with bits 0 and 5 set, becomes 0x100 | 0x008 = 0x108. Higher bits of the mask are ignored.
    for (unsigned bit = 0; bit <= 8; ++bit)
        if (mask & (1u << bit))
            keyUsage = static_cast<unsigned short>(keyUsage | (0x100u >> bit));
    // The variable still holds the key usage, whose bit 8 is the same 0x100 tested below for
    // smart-card logon, so it is cleared before it is used again.
    mask = 0;
    if (decoded.GetExtendedKeyUsage(&mask) != 0)
        return;
    app::object::ICertificate::Usage usage;
    usage.keyUsage = keyUsage;
    // Set even when nothing is added to it: hasCertificateAttributes then finds the list present,
    // and the certificate is not selected for another update at the next reading. Smart-card logon
    // is the one extended usage carried over.
    usage.extKeyUsage = std::vector<std::string>();
    if (mask & 0x100)
        usage.extKeyUsage->push_back(smartCardLogon);
    certificate.setTrustedUsage(usage);
}

// Sorts the card's data objects into the container-name store, private data and public data, then
// adds the certificate sets. It can also write to the card, when certificates of a version 1
// application lack their usage attributes. The attribute sets are built on the containers of the
// sets they describe, so both views show the same entries.
std::vector<boost::shared_ptr<IDataSet>> CardApplication::readDataSets(card::IChannel &channel) const
{
    auto &objects = repository();
    const auto dataObjects = objects.getDataObjects(channel);
    auto privateData = boost::make_shared<PrivateDataDS>(m_application);
    auto publicData = boost::make_shared<PublicDataDS>(m_application);
    auto privateAttributes = boost::make_shared<PrivDataAttrDS>(privateData->getContainer());
    auto publicAttributes = boost::make_shared<PubDataAttrDS>(publicData->getContainer());

    // Each data object under the name it keeps on the card; one written
    // before names were kept under its label, else its place in the list.
    DataObjectDirectory::Objects counted;
    for (const auto &object : dataObjects) {
        const boost::optional<std::string> &label = object->getLabel();
        // The service's own store has no kept name; a caller's object of that
        // label has one.
        if (label && *label == containerNamesLabel && object->getId().empty()) {
            // A store attached by an earlier reading is kept; it is not replaced by the object
            // found now.
            if (m_containerNames && !m_containerNames->hasDataObject()) {
                // A value that is no container list would fail every
                // listing: the object stays the store, its names start
                // empty and the next change writes a sound list over it.
                try {
                    m_containerNames->setDataObject(object, channel);
                } catch (const FrameworkException &e) {
                    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
                    log.error("the container names on the card are unreadable (code " + std::to_string(e.code) +
                              "); they start empty");
                }
            }
            // Skipped whether or not it was attached, so the store never shows up among the
            // callers' data objects.
            continue;
        }
        counted.push_back(object);
    }
    // Names are worked out over private and public objects together, and names[i] belongs to
    // counted[i]. The callback merely traces an object that had to be listed under another name.
    const std::vector<std::string> names =
        DataObjectDirectory::listedNames(counted, [this](const std::string &held, const std::string &listed) {
            qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
            log.info("data object name \"" + held + "\" is another's; the object is listed as \"" + listed + "\"");
        });
    // One directory, built from all counted objects, is shared by the private, public and
    // container-name containers. It is in place before the loop below adds the first object.
    const auto directory = boost::make_shared<DataObjectDirectory>(counted);
    for (const auto &container : {privateData->getContainer(), publicData->getContainer()}) {
        directory->add(container);
        container->setDirectory(directory);
    }
    if (m_containerNames)
        m_containerNames->getContainer()->setDirectory(directory);
    for (std::size_t i = 0; i < counted.size(); ++i) {
        // An object without a listed name goes into neither data set, yet the directory was built
        // with it.
        if (names[i].empty())
            continue;
        // The private flag chooses the data set. The casts give both branches the common base type
        // that the conditional expression needs.
        const bool isPrivate = (*counted[i]->getFlags() & app::object::ICardObject::FLAG_PRIVATE) != 0;
        qv::Buffer content;
        (isPrivate ? static_cast<DataObjectDS &>(*privateData) : static_cast<DataObjectDS &>(*publicData))
            .addObject(channel, names[i], counted[i], content, false);
    }

    std::vector<boost::shared_ptr<IDataSet>> answer;
    answer.push_back(m_containerNames);
    answer.push_back(privateData);
    answer.push_back(privateAttributes);
    answer.push_back(publicData);
    answer.push_back(publicAttributes);

    const auto certificates = objects.getCertificates(channel);
    const auto info = objects.getApplicationInfo(channel);
    // Only applications of information version 1 get missing usage attributes filled in.
    // Certificates that already have them are neither read again nor rewritten.
    if (info && info->getVersion() == 1) {
        std::vector<boost::shared_ptr<app::object::ICertificate>> selected;
        for (const auto &certificate : certificates)
            if (!hasCertificateAttributes(*certificate))
                selected.push_back(certificate);
        // The value has to be read before updateCertificateAttributes can decode it. Reading,
        // updating and writing are separate passes, so a read that throws leaves before any
        // certificate has been written.
        for (const auto &certificate : selected)
            objects.readCardObject(channel, *certificate);
        for (const auto &certificate : selected)
            updateCertificateAttributes(*certificate);
        for (const auto &certificate : selected)
            objects.writeCardObject(channel, *certificate);
    }

    auto certificateSet = boost::make_shared<CertificateDS>(m_application, certificates);
    answer.push_back(certificateSet);
    answer.push_back(boost::make_shared<CertAttributesDS>(certificateSet->getContainer()));
    if (!m_containerNames)
        ISO24727_RAISE(FrameworkException(API_INTERNAL_ERROR)
                       << tag_cause("containername dataset could not be initialized"));
    // The default container draws on both the certificates and the container names, so it is built
    // after them. The constant is cast away because its constructor takes a modifiable
    // application.
    answer.push_back(boost::make_shared<DefaultContainerDS>(*certificateSet, *m_containerNames,
                                                            const_cast<CardApplication &>(*this)));
    return answer;
}

// An unknown protocol gives an empty list, not an error. With an empty protocol the PIN DIDs come
// first and the key pairs follow.
std::vector<boost::shared_ptr<IDifferentialIdentity>> CardApplication::readDids(card::IChannel &channel,
                                                                                const std::string &protocol) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    if (protocol == pinCompareProtocol)
        return readPinDids(channel);
    if (protocol == cryptoProtocol)
        return readKeyPairs(channel);
    if (!protocol.empty())
        return {};
    auto answer = readPinDids(channel);
    const auto keyPairs = readKeyPairs(channel);
    answer.insert(answer.end(), keyPairs.begin(), keyPairs.end());
    return answer;
}

// Null entries in the repository's PIN list are skipped, so each DID in the answer wraps a real
// PIN.
std::vector<boost::shared_ptr<IDifferentialIdentity>> CardApplication::readPinDids(card::IChannel &channel) const
{
    std::vector<boost::shared_ptr<IDifferentialIdentity>> answer;
    auto shared = boost::dynamic_pointer_cast<app::object::ICardObjectRepository>(m_application);
    for (const auto &pin : repository().getPins(channel))
        if (pin)
            answer.push_back(boost::make_shared<protocol::PinCompare>(shared, pin));
    return answer;
}

// Private keys lead: each one gives a DID, joined with the public key of the same identifier if
// there is one. Public keys left over follow as DIDs of their own, and keys that are not RSA are
// ignored. With private keys 01 and 02 and public keys 02 and 03, the answer is 01 without a
// partner, 02 as a pair and 03 with its public key alone.
std::vector<boost::shared_ptr<IDifferentialIdentity>> CardApplication::readKeyPairs(card::IChannel &channel) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    auto &objects = repository();
    const auto privateKeys = objects.getPrivateKeys(channel);
    const auto publicKeys = objects.getPublicKeys(channel);

    std::vector<boost::shared_ptr<app::object::IPrivateRSAKey>> rsaPrivate;
    for (const auto &key : privateKeys)
        if (auto rsa = boost::dynamic_pointer_cast<app::object::IPrivateRSAKey>(key))
            rsaPrivate.push_back(rsa);

    std::vector<boost::shared_ptr<IDifferentialIdentity>> answer;
    for (const auto &key : rsaPrivate) {
        // Stays null when no public key matches; if several share the identifier, the first one is
        // taken.
        boost::shared_ptr<app::object::IPublicRSAKey> partner;
        for (const auto &candidate : publicKeys) {
            auto rsa = boost::dynamic_pointer_cast<app::object::IPublicRSAKey>(candidate);
            if (rsa && sameId(rsa->getId(), key->getId())) {
                partner = rsa;
                break;
            }
        }
        log.trace("key pair DID \"" + didNameText(key->getId()) + "\"");
        auto did = boost::make_shared<protocol::GenericCryptography>(m_application, key, partner);
        // The data-set lock is taken inside the DID lock; nothing takes them
        // the other way round.
        const auto dataSets = const_cast<CardApplication &>(*this).getDataSets(channel);
        for (const auto &dataSet : dataSets) {
            if (dataSet->getName() != containerNamesLabel)
                continue;
            const auto names = dataSet->getDSIList(channel);
            // Two ways to a container name: an entry called like the DID itself wins, and only
            // without one is the content of the entries searched.
            const auto found = std::find(names.begin(), names.end(), did->getName());
            if (found != names.end()) {
                did->setContainerName(*found);
            } else if (auto *containerNames = dynamic_cast<ContainerNamesDS *>(dataSet.get())) {
                // Containers are named by their own text and hold the key's
                // name as content.
                try {
                    // If the search throws, no container name is set here and the key pair is
                    // still listed.
                    did->setContainerName(containerNames->dsiFindValue(channel, textBytes(did->getName())));
                } catch (const FrameworkException &) {
                }
            }
            // Only the first data set with this name is consulted.
            break;
        }
        answer.push_back(did);
    }
    for (const auto &key : publicKeys) {
        auto rsa = boost::dynamic_pointer_cast<app::object::IPublicRSAKey>(key);
        if (!rsa)
            continue;
        // Compared with every private key and not just with the partners chosen above, so a second
        // public key with an already used identifier gives no extra DID.
        const bool paired = std::any_of(rsaPrivate.begin(), rsaPrivate.end(), [&](const auto &privateKey) {
            return sameId(privateKey->getId(), rsa->getId());
        });
        if (paired)
            continue;
        // The null private key makes this a DID with a public half only. No container name is
        // looked up for it.
        auto did = boost::make_shared<protocol::GenericCryptography>(
            m_application, boost::shared_ptr<app::object::IPrivateRSAKey>(), rsa);
        log.trace("key pair DID \"" + didNameText(rsa->getId()) + "\"");
        answer.push_back(did);
    }
    return answer;
}

// The entry is named after the container and holds the key's name as content, which is why the
// methods below search by content. A null or empty container name is replaced by a new UUID.
void CardApplication::createContainerName(card::IChannel &channel, const std::string &keyName,
                                          const char *containerName)
{
    const qv::Buffer content = textBytes(keyName);
    std::string name;
    if (containerName && *containerName)
        name = containerName;
    else
        name = qv::platform::newUuidText();
    if (!m_containerNames)
        ISO24727_RAISE(FrameworkException(API_INTERNAL_ERROR) << tag_cause("containerNameDataSet_ must not be NULL"));
    m_containerNames->createDSI(channel, name, content);
}

void CardApplication::adjustContainerName(card::IChannel &channel, const std::string &oldName,
                                          const std::string &newName)
{
    if (!m_containerNames)
        ISO24727_RAISE(FrameworkException(API_INTERNAL_ERROR) << tag_cause("containerNameDataSet_ must not be NULL"));
    const qv::Buffer oldContent = textBytes(oldName);
    const qv::Buffer newContent = textBytes(newName);
    // The container keeps its name and only its content changes: an entry "C1" holding "keyA" is
    // found by that content and then holds "keyB".
    const std::string name = m_containerNames->dsiFindValue(channel, oldContent);
    m_containerNames->writeDSI(channel, name, newContent);
}

void CardApplication::deleteContainerName(card::IChannel &channel, const std::string &keyName)
{
    if (!m_containerNames)
        ISO24727_RAISE(FrameworkException(API_INTERNAL_ERROR) << tag_cause("containerNameDataSet_ must not be NULL"));
    const qv::Buffer content = textBytes(keyName);
    // The entry is found by content first; if that search throws, nothing has been deleted.
    m_containerNames->deleteDSI(channel, m_containerNames->dsiFindValue(channel, content));
}

// The fresh set has no card object yet, so the next readDataSets attaches the store again. Holders
// of the earlier set keep it alive through their shared pointer.
void CardApplication::onCacheCleared()
{
    m_containerNames = boost::make_shared<ContainerNamesDS>(m_application);
    m_application->clearCache();
}

// Makes a PIN unusable by offering random values until the card reports no tries left. An SO PIN
// is left untouched. A PIN that is already blocked ends the loop at its first refused attempt.
void CardApplication::blockPin(card::IChannel &channel, app::object::IPin &pin) const
{
    const unsigned short flags = pin.getPinFlags();
    if (flags & app::object::IPin::SO_PIN)
        return;
    // Clears bit 0x80 and keeps the rest, so flags of 0x0093 become 0x0013. The change is written
    // to the card before the first attempt.
    pin.setPinFlags(static_cast<unsigned short>(flags & 0xFF7F));
    repository().writeCardObject(channel, pin);

    // Bounded: a card whose counter never reaches zero must not hold the
    // reader's transaction for ever.
    const std::int16_t maximum = pin.getPinInfo(channel).second;
    // A maximum of 3 allows 4 attempts: three mismatches use up a full counter, and one is spare
    // for a random value that happens to match. A maximum of zero or less falls back to 16.
    const int attempts = maximum > 0 ? maximum + 1 : verificationsWithoutMaximum;
    qv::Buffer value(blockingValueLength);
    qv::platform::randomBytes(value.data(), value.size());
    for (int attempt = 0; attempt < attempts; ++attempt) {
        try {
            pin.authenticate(channel, value);
            // It matched the PIN: another value.
            qv::platform::randomBytes(value.data(), value.size());
        } catch (const card::VerificationException &e) {
            // A negative counter ends the loop like zero does. With tries left, the same value is
            // offered again, since it is known not to match. Exceptions of other types leave the
            // function at once.
            if (e.retryCounter <= 0)
                return;
        }
    }
    ISO24727_RAISE(FrameworkException(API_INTERNAL_ERROR) << tag_cause("the PIN could not be blocked"));
}

// Wipes the card's content, drops what was cached from it, writes the new label if one is given,
// and blocks the PINs last. A failure in an earlier step therefore leaves before any PIN has been
// blocked.
void CardApplication::reset(card::IChannel &channel, const qv::Buffer &label)
{
    // The plug-in reads a new information object from the card; the one
    // kept from before the clearing would show the old label.
    m_info.reset();
    try {
        m_application->wipe(channel);
        if (m_containerNames) {
            // The block releases the lock before AbstractCardApplication::reset empties the
            // data-set cache. The mutex is not recursive, so it must not still be held by this
            // thread then.
            const boost::lock_guard<boost::mutex> lock(dataSetLock());
            // The store must let go of its object, which predates the wipe, and forget its names,
            // or old containers would still be listed.
            m_containerNames->releaseDataObject();
            m_containerNames->clearDSIs();
        }
        AbstractCardApplication::reset(channel, label);
        // An empty label skips this step and leaves the information object as the wipe left it.
        if (!label.empty()) {
            auto info = repository().getApplicationInfo(channel);
            if (!info)
                ISO24727_RAISE(FrameworkException(API_INTERNAL_ERROR)
                               << tag_cause("the application has no information object"));
            // The cast selects the setLabel of the ICardObject base. The label's bytes are taken
            // over unchanged as text.
            static_cast<app::object::ICardObject &>(*info).setLabel(
                std::string(reinterpret_cast<const char *>(label.data()), label.size()));
            repository().writeCardObject(channel, *info);
            // Kept only once the write has succeeded. If it throws, m_info stays empty and getInfo
            // reads the card again.
            m_info = boost::make_shared<CardApplicationInfo>(info);
        }
        // getDids takes the DID lock, so it runs after the data-set lock has been released, in
        // keeping with the lock order.
        for (const auto &did : getDids(channel, pinCompareProtocol))
            if (auto *pinDid = dynamic_cast<protocol::PinCompare *>(did.get()))
                blockPin(channel, *pinDid->getPin());
    } catch (const app::OutOfMemoryException &e) {
        // This handler stands ahead of the one for ApplicationException, so that a full card is
        // reported with its own code and the card-memory tag instead of as an internal error.
        raiseFrameworkException(FrameworkException(API_INSUFFICIENT_RESOURCES)
                                    << tag_cause(boost::diagnostic_information(e)) << tag_card_memory(true),
                                __PRETTY_FUNCTION__, __FILE__, __LINE__);
    } catch (const app::ApplicationException &e) {
        raiseCaught(API_INTERNAL_ERROR, e, __PRETTY_FUNCTION__, __LINE__);
    } catch (const card::CardException &e) {
        raiseCaught(API_INTERNAL_ERROR, e, __PRETTY_FUNCTION__, __LINE__);
    }
}

} // namespace application
} // namespace iso24727
