// The token's object list: reading the token objects from the card
// application's data sets and key DIDs, storing new ones and deleting them,
// and the look-ups and searches the object functions use.

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ISO24727_ASN1/OSSC.h"
#include "IsoObjectAttributes.h"
#include "P11Exception.h"
#include "P11Object.h"
#include "P11Session.h"
#include "P11Token.h"
#include "hubclient/iso24727.h"
#include "qv/Log.h"

namespace pkcs11
{

namespace
{

const DIDScope kLocalScope = static_cast<DIDScope>(0);

// The value data sets and their record data sets, in pairs, in the order
// the token lists their objects (the card service's order), keys after
// them.
struct DataSetPair {
    const char *value;
    const char *record;
};
const DataSetPair kDataSetPairs[] = {
    {IsoObjectAttributes::kPrivateData, IsoObjectAttributes::kPrivateDataAttributes},
    {IsoObjectAttributes::kPublicData, IsoObjectAttributes::kPublicDataAttributes},
    {IsoObjectAttributes::kCertificates, IsoObjectAttributes::kCertificateAttributes},
};
const int kKeyRank = 3;

bool isRecordSet(const std::string &name)
{
    for (const auto &pair : kDataSetPairs)
        if (name == pair.record)
            return true;
    return false;
}

// Codes that say the connection or the service is gone rather than one
// item: the reading stops instead of dropping everything it cannot see.
bool connectionLost(iso24727ReturnCode code)
{
    return code == API_COMMUNICATION_FAILURE || code == API_NOT_INITIALIZED || code == API_INVALID_HANDLE;
}

// Blocks handed out by the client library, released on every path.
struct NameList {
    char **names = nullptr;
    NameList() = default;
    NameList(const NameList &) = delete;
    NameList &operator=(const NameList &) = delete;
    ~NameList() { iso24727Free(names); }
};

struct OctetAnswer {
    tagOctetString value{nullptr, 0};
    OctetAnswer() = default;
    OctetAnswer(const OctetAnswer &) = delete;
    OctetAnswer &operator=(const OctetAnswer &) = delete;
    ~OctetAnswer() { iso24727Free(value.data); }
    qv::Buffer bytes() const { return value.data ? qv::Buffer(value.data, value.length) : qv::Buffer(); }
};

struct DidAnswer {
    tagDIDDiscoveryData discovery{nullptr, nullptr, nullptr};
    tagOctetString attributes{nullptr, 0};
    DidAnswer() = default;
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

std::string hexOf(const std::string &name)
{
    return qv::Buffer(reinterpret_cast<const unsigned char *>(name.data()), name.size()).toHex("", true);
}

void traceSkipped(const char *what, const std::string &name)
{
    qv::Log log(std::string("P11Token"), __PRETTY_FUNCTION__);
    log.trace(std::string(what) + " skipped: " + hexOf(name));
}

void removeHandle(std::vector<CK_OBJECT_HANDLE> &handles, CK_OBJECT_HANDLE handle)
{
    handles.erase(std::remove(handles.begin(), handles.end(), handle), handles.end());
}

bool isKeyClass(CK_OBJECT_CLASS objectClass)
{
    return objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY;
}

// The kind's place in the token's order: its data set's among
// kDataSetPairs, keys after them.
int rankOf(const P11Object &object)
{
    const CK_OBJECT_CLASS objectClass = object.getObjectClass();
    if (isKeyClass(objectClass))
        return kKeyRank;
    const std::string dataSet = IsoObjectAttributes::valueDataSetOf(object);
    for (int rank = 0; rank < kKeyRank; ++rank)
        if (dataSet == kDataSetPairs[rank].value)
            return rank;
    return kKeyRank + 1;
}

// The key-removal marker: the DID name and the removal alternative of the
// key's kind, nothing else.
template <class T> T *allocated(ISO24727_ASN1::OSSC &context)
{
    T *value = context.allocate<T>();
    if (value == nullptr)
        ISO24727_ASN1::check(ISO24727_ASN1::OUT_OF_MEMORY, context);
    return value;
}

ISO24727_ASN1::Encoded removalMarker(ISO24727_ASN1::OSSC &context, const std::string &name, bool publicKey)
{
    auto *marker = allocated<asn1_CryptoMarker_t>(context);
    ISO24727_ASN1::check(context.setOctetString(marker->didName, name.data(), name.size()), context);
    marker->keyInfo = allocated<asn1_CryptoMarker::asn1_CryptoMarker__keyInfo>(context);
    marker->keyInfo->present = asn1_CryptoMarker__keyInfo_PR_keyContent;
    auto &keys = marker->keyInfo->choice.keyContent.keys;
    keys.present = asn1_CryptoMarker__keyInfo__keyContent__keys_PR_asymmetricKey;
    keys.choice.asymmetricKey.present = publicKey
                                            ? asn1_CryptoMarker__keyInfo__keyContent__keys__asymmetricKey_PR_choice2
                                            : asn1_CryptoMarker__keyInfo__keyContent__keys__asymmetricKey_PR_choice3;
    ISO24727_ASN1::Encoded encoded;
    ISO24727_ASN1::check(context.encode(ISO24727_ASN1::cryptoMarker_PDU, marker, encoded), context);
    return encoded;
}

} // namespace

void P11Token::adoptObject(const std::shared_ptr<P11Object> &object)
{
    if (!object)
        P11_THROW(CKR_ARGUMENTS_BAD);
    object->setOwningToken(weak_from_this());
    const auto follower = followerOf(*object);
    placeObject(object, follower.get());
}

std::shared_ptr<P11Object> P11Token::followerOf(const P11Object &object) const
{
    const auto objects = objectSnapshot();
    const CK_OBJECT_CLASS objectClass = object.getObjectClass();
    if (isKeyClass(objectClass)) {
        const CK_OBJECT_CLASS partnerClass = objectClass == CKO_PUBLIC_KEY ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
        for (std::size_t i = 0; i < objects.size(); ++i) {
            if (objects[i].get() == &object || objects[i]->getObjectClass() != partnerClass ||
                objects[i]->getCardName() != object.getCardName())
                continue;
            if (objectClass == CKO_PUBLIC_KEY)
                return objects[i];
            return i + 1 < objects.size() && objects[i + 1].get() != &object ? objects[i + 1] : nullptr;
        }
    }
    const int rank = rankOf(object);
    for (const auto &held : objects)
        if (held.get() != &object && rankOf(*held) > rank)
            return held;
    return nullptr;
}

void P11Token::addObject(const std::shared_ptr<P11Object> &object)
{
    if (!object)
        P11_THROW(CKR_ARGUMENTS_BAD);
    // Classes the card does not keep are refused before the card is asked.
    const CK_OBJECT_CLASS objectClass = object->getObjectClass();
    if (objectClass != CKO_DATA && objectClass != CKO_CERTIFICATE && !isKeyClass(objectClass))
        P11_THROW(CKR_TOKEN_WRITE_PROTECTED);
    requireConnection(CKR_TOKEN_WRITE_PROTECTED);
    object->setOwningToken(weak_from_this());
    try {
        switch (objectClass) {
        case CKO_DATA:
            IsoObjectAttributes::storeNewDataObject(object, connection());
            break;
        case CKO_CERTIFICATE:
            IsoObjectAttributes::storeNewCertificate(object, connection());
            break;
        case CKO_PUBLIC_KEY:
            object->addDefaultKeyAttributes(false, false);
            IsoObjectAttributes::storeNewPublicKey(*object, connection());
            object->setPartnerKey(findObjectByName(object->getCardName(), CKO_PRIVATE_KEY));
            break;
        default:
            object->addDefaultKeyAttributes(false, true);
            IsoObjectAttributes::storeNewPrivateKey(*object, connection());
            object->setPartnerKey(findObjectByName(object->getCardName(), CKO_PUBLIC_KEY));
            break;
        }
    } catch (...) {
        object->setOwningToken(std::weak_ptr<P11Token>());
        throw;
    }
    const auto follower = followerOf(*object);
    placeObject(object, follower.get());
}

void P11Token::removeObject(const std::shared_ptr<P11Object> &object)
{
    if (!object)
        return;
    requireConnection(CKR_SESSION_HANDLE_INVALID);
    const std::string &name = object->getCardName();
    const CK_OBJECT_CLASS objectClass = object->getObjectClass();
    CK_RV refusal = CKR_OK;
    // Whether the card holds the object no longer, deleted or not.
    bool gone = true;
    if (isKeyClass(objectClass)) {
        iso24727ReturnCode rc = API_OK;
        try {
            ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
            const ISO24727_ASN1::Encoded marker = removalMarker(context, name, objectClass == CKO_PUBLIC_KEY);
            tagMarker markers[2] = {
                {0, {const_cast<unsigned char *>(marker.value), static_cast<uint32_t>(marker.length)}},
                {0xFFFFFFFFu, {nullptr, 0}}};
            rc = DIDUpdate_dnt(connection(), name, markers, nullptr);
        } catch (const ISO24727_ASN1::OSSException &) {
            P11_THROW(CKR_ARGUMENTS_BAD);
        }
        // The last key of its DID: the DID goes as a whole.
        if (rc == API_INAPPROPRIATE_PROTOCOL_FOR_ACTION)
            rc = DIDDelete_dnt(connection(), name);
        // A DID the card no longer holds went with an earlier delete whose
        // answer was lost, or with another program's: the key is gone.
        if (rc != API_OK && rc != API_NAMED_ENTITY_NOT_FOUND)
            P11_THROW(convertReturnCode(rc));
        if (const auto partner = object->getPartnerKey().lock())
            partner->setPartnerKey(std::weak_ptr<P11Object>());
    } else {
        // Where the object was read from or stored: a "not found" there is
        // the object's own, not that of a data set it never was in.
        std::string valueSet = IsoObjectAttributes::valueDataSetOf(*object);
        std::string recordSet;
        if (objectClass == CKO_DATA)
            if (const char *records = IsoObjectAttributes::recordDataSetOf(valueSet))
                recordSet = records;
        iso24727ReturnCode rc = DataSetSelect(connection(), &valueSet[0]);
        if (rc != API_OK)
            P11_THROW(convertReturnCode(rc));
        const iso24727ReturnCode kept = DSIDelete_dnt(connection(), name);
        // A value the card no longer holds went with an earlier delete
        // whose answer was lost, or with another program's: the delete is
        // done.
        gone = kept == API_OK || kept == API_NAMED_ENTITY_NOT_FOUND;
        // A data object's delete first keeps the names of the objects it
        // would move on the card, which may find it full; the reply says so
        // until the next call.
        if (!gone)
            refusal = convertStoreReturnCode(kept);
        // The record usually goes with its value DSI; a leftover one is
        // deleted, and its answer does not matter. Not when the value's
        // delete was refused: the card holds the object, record and all.
        if (gone && !recordSet.empty() && DataSetSelect(connection(), &recordSet[0]) == API_OK)
            DSIDelete_dnt(connection(), name);
    }
    // A delete the card did not carry out leaves the object listed under
    // its handle: the card still holds it.
    if (gone)
        eraseObject(object);
    if (refusal != CKR_OK)
        P11_THROW(refusal);
}

void P11Token::removeKeyObjects() noexcept
{
    for (const auto &object : objectSnapshot())
        if (isKeyClass(object->getObjectClass()))
            eraseObject(object);
}

void P11Token::storeObjectAttributes(P11Object &object, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG count)
{
    IsoObjectAttributes::storeAttributesToToken(object, connection(), pTemplate, count);
}

void P11Token::refreshObjects(bool force)
{
    if (!force && !objectsStale_)
        return;
    ObjectListUpdate update;
    for (const auto &object : objectSnapshot())
        update.stale.push_back(object->getHandle());
    IdTable ids;
    updateObjectList(ids, update);
    updateKeyList(ids, update);

    // The whole reading succeeded: now the container changes.
    for (auto &change : update.changedValues) {
        CK_ATTRIBUTE value{CKA_VALUE, change.second.data(), static_cast<CK_ULONG>(change.second.size())};
        change.first->addAttribute(&value);
    }
    for (const auto &object : update.added)
        object->setOwningToken(weak_from_this());
    arrangeObjects(update.order);
    for (const auto handle : update.stale)
        eraseObject(findObject(handle));
    objectsStale_ = false;
}

CK_RV P11Token::readingFailure(iso24727ReturnCode code)
{
    if (connectionLost(code))
        return convertReturnCode(code);
    // The reader layer answers 2 once it has lost the card, as when pcscd
    // stops: the application's path tells that from a refused item.
    if (code == API_INCORRECT_PARAMETER && convertReturnCode(code) == CKR_DEVICE_REMOVED)
        return CKR_DEVICE_REMOVED;
    return CKR_OK;
}

bool P11Token::updateObjectList(IdTable &ids, ObjectListUpdate &update)
{
    std::vector<std::string> dataSets;
    {
        NameList list;
        const iso24727ReturnCode rc = DataSetList(connection(), &list.names);
        if (rc == API_NOT_IMPLEMENTED)
            return false;
        if (rc != API_OK) {
            const CK_RV lost = readingFailure(rc);
            P11_THROW(lost != CKR_OK ? lost : CKR_GENERAL_ERROR);
        }
        for (char **name = list.names; name != nullptr && *name != nullptr; ++name)
            dataSets.emplace_back(*name);
    }

    // Selects a data set and lists it; false to skip it.
    const auto listDataSet = [this](const std::string &dataSet, std::vector<std::string> &names) {
        std::string selected = dataSet;
        iso24727ReturnCode rc = DataSetSelect(connection(), &selected[0]);
        if (rc == API_OK)
            rc = DSIList_dnt(connection(), &names);
        if (rc != API_OK) {
            const CK_RV lost = readingFailure(rc);
            if (lost != CKR_OK)
                P11_THROW(lost);
        }
        return rc == API_OK;
    };
    // Reads one DSI; false to skip it.
    const auto readDsi = [this](const std::string &name, qv::Buffer &content) {
        OctetAnswer answer;
        const iso24727ReturnCode rc = DSIRead_dnt(connection(), name, &answer.value);
        if (rc != API_OK) {
            const CK_RV lost = readingFailure(rc);
            if (lost != CKR_OK)
                P11_THROW(lost);
            return false;
        }
        content = answer.bytes();
        return true;
    };

    // Records by their own data set and DSI name: a certificate and a data
    // object of one name each keep their own record.
    std::map<std::pair<std::string, std::string>, qv::Buffer> records;
    for (const auto &dataSet : dataSets) {
        if (!isRecordSet(dataSet))
            continue;
        std::vector<std::string> names;
        if (!listDataSet(dataSet, names))
            continue;
        for (const auto &name : names) {
            qv::Buffer record;
            if (readDsi(name, record))
                records[std::make_pair(dataSet, name)] = std::move(record);
        }
    }

    // The objects the container holds by value data set and card name.
    std::map<std::pair<std::string, std::string>, std::shared_ptr<P11Object>> known;
    for (const auto &object : objectSnapshot())
        known.emplace(std::make_pair(object->getCardContainer(), object->getCardName()), object);

    bool changed = false;
    for (const DataSetPair &pair : kDataSetPairs) {
        const std::string dataSet = pair.value;
        if (std::find(dataSets.begin(), dataSets.end(), dataSet) == dataSets.end())
            continue;
        std::vector<std::string> names;
        if (!listDataSet(dataSet, names))
            continue;
        for (const auto &name : names) {
            qv::Buffer value;
            if (!readDsi(name, value))
                continue;
            const auto found = known.find(std::make_pair(dataSet, name));
            if (found != known.end()) {
                removeHandle(update.stale, found->second->getHandle());
                update.order.push_back(found->second);
                const auto current = found->second->getAttribute(CKA_VALUE);
                if (current && current->getBuffer() != value) {
                    update.changedValues.emplace_back(found->second, std::move(value));
                    changed = true;
                }
                continue;
            }
            const auto record = records.find(std::make_pair(std::string(pair.record), name));
            if (record == records.end())
                continue;
            std::shared_ptr<P11Object> object;
            try {
                object = IsoObjectAttributes::parseDSIObject(*this, name, record->second, value, dataSet, ids);
            } catch (const P11Exception &) {
                traceSkipped("DSI", name);
                continue;
            }
            if (!object)
                continue;
            update.added.push_back(object);
            update.order.push_back(object);
            changed = true;
        }
    }
    return changed;
}

bool P11Token::updateKeyList(IdTable &ids, ObjectListUpdate &update)
{
    std::vector<std::string> names;
    std::string protocol = IsoObjectAttributes::kKeyProtocol;
    const iso24727ReturnCode rc = DIDList_dnt(connection(), &protocol[0], &names);
    if (rc != API_OK) {
        const CK_RV lost = readingFailure(rc);
        P11_THROW(lost != CKR_OK ? lost : CKR_GENERAL_ERROR);
    }

    // The key objects the container holds by class and DID name.
    std::map<std::pair<CK_OBJECT_CLASS, std::string>, std::shared_ptr<P11Object>> known;
    std::vector<std::shared_ptr<P11Object>> keys;
    for (const auto &object : objectSnapshot()) {
        if (object->getCardContainer() != IsoObjectAttributes::kKeyProtocol)
            continue;
        keys.push_back(object);
        known.emplace(std::make_pair(object->getObjectClass(), object->getCardName()), object);
    }
    // A key whose DID is still listed stays, also when its DID cannot be
    // read this time; one whose DID is gone is dropped.
    const std::set<std::string> listed(names.begin(), names.end());
    for (const auto &key : keys)
        if (listed.count(key->getCardName()) != 0)
            removeHandle(update.stale, key->getHandle());

    IsoObjectAttributes::ContainerNames containerNames;
    bool added = false;
    for (const auto &name : names) {
        DidAnswer did;
        const iso24727ReturnCode got = DIDGet_dnt(connection(), kLocalScope, name, &did.discovery, &did.attributes);
        if (got != API_OK) {
            const CK_RV lost = readingFailure(got);
            if (lost != CKR_OK)
                P11_THROW(lost);
            continue;
        }
        if (did.discovery.Protocol == nullptr || protocol != did.discovery.Protocol)
            continue;
        const auto heldPublic = known.find(std::make_pair(CKO_PUBLIC_KEY, name));
        const auto heldPrivate = known.find(std::make_pair(CKO_PRIVATE_KEY, name));
        const bool havePublic = heldPublic != known.end();
        const bool havePrivate = heldPrivate != known.end();
        // The public key of a DID before its private key.
        const auto inOrder = [&](const std::shared_ptr<P11Object> &publicKey,
                                const std::shared_ptr<P11Object> &privateKey) {
            for (const auto &object : {publicKey, privateKey})
                if (object)
                    update.order.push_back(object);
        };
        if (havePublic && havePrivate) {
            inOrder(heldPublic->second, heldPrivate->second);
            continue;
        }
        IsoObjectAttributes::KeyObjects objects;
        try {
            objects = IsoObjectAttributes::parseDIDObject(name, did.discovery, &did.attributes, connection(), ids,
                                                          &containerNames);
        } catch (const P11Exception &) {
            traceSkipped("DID", name);
            inOrder(havePublic ? heldPublic->second : nullptr, havePrivate ? heldPrivate->second : nullptr);
            continue;
        } catch (const ISO24727_ASN1::OSSException &) {
            traceSkipped("DID", name);
            inOrder(havePublic ? heldPublic->second : nullptr, havePrivate ? heldPrivate->second : nullptr);
            continue;
        }
        // A key of the DID the container has already stays as it is; the
        // other one is linked to it.
        if (objects.publicKey && havePublic) {
            if (objects.privateKey)
                objects.privateKey->setPartnerKey(known[std::make_pair(CKO_PUBLIC_KEY, name)]);
            objects.publicKey.reset();
        }
        if (objects.privateKey && havePrivate) {
            if (objects.publicKey)
                objects.publicKey->setPartnerKey(known[std::make_pair(CKO_PRIVATE_KEY, name)]);
            objects.privateKey.reset();
        }
        for (const auto &object : {objects.publicKey, objects.privateKey}) {
            if (!object)
                continue;
            update.added.push_back(object);
            added = true;
        }
        inOrder(havePublic ? heldPublic->second : objects.publicKey,
               havePrivate ? heldPrivate->second : objects.privateKey);
    }
    return added;
}

bool P11Token::addKeyDid(const std::string &name)
{
    DidAnswer did;
    const iso24727ReturnCode got = DIDGet_dnt(connection(), kLocalScope, name, &did.discovery, &did.attributes);
    if (got != API_OK) {
        const CK_RV lost = readingFailure(got);
        if (lost != CKR_OK)
            P11_THROW(lost);
    }
    const std::string protocol = IsoObjectAttributes::kKeyProtocol;
    if (got != API_OK || did.discovery.Protocol == nullptr || protocol != did.discovery.Protocol)
        return false;
    // The IDs of certificates of the same name, as a full reading gives them,
    // and the container names of the keys already held.
    IdTable ids;
    std::set<std::string> knownContainers;
    for (const auto &object : objectSnapshot()) {
        if (object->getObjectClass() == CKO_CERTIFICATE && object->getCardName() == name)
            if (const auto id = object->getAttribute(CKA_ID))
                if (id->hasValue())
                    ids[name].assign(reinterpret_cast<const char *>(id->getValue()), id->getLength());
        if (object->getObjectClass() == CKO_PRIVATE_KEY && object->getCardName() != name)
            if (const auto container = object->getAttribute(CKA_TARVO_TEXT))
                if (container->hasValue() && container->getLength() > 0)
                    knownContainers.emplace(reinterpret_cast<const char *>(container->getValue()),
                                            container->getLength());
    }
    IsoObjectAttributes::ContainerNames containerNames(std::move(knownContainers));
    IsoObjectAttributes::KeyObjects objects;
    try {
        objects =
            IsoObjectAttributes::parseDIDObject(name, did.discovery, &did.attributes, connection(), ids, &containerNames);
    } catch (const P11Exception &) {
        return false;
    } catch (const ISO24727_ASN1::OSSException &) {
        return false;
    }
    const auto havePublic = findObjectByName(name, CKO_PUBLIC_KEY);
    const auto havePrivate = findObjectByName(name, CKO_PRIVATE_KEY);
    if (objects.publicKey && havePublic) {
        if (objects.privateKey)
            objects.privateKey->setPartnerKey(havePublic);
        objects.publicKey.reset();
    }
    if (objects.privateKey && havePrivate) {
        if (objects.publicKey)
            objects.publicKey->setPartnerKey(havePrivate);
        objects.privateKey.reset();
    }
    for (const auto &object : {objects.publicKey, objects.privateKey})
        if (object)
            adoptObject(object);
    return true;
}

// --- Look-ups and searches of the object functions ----------------------------

std::shared_ptr<P11Object> P11Token::lookUpObject(const P11Session &session, CK_OBJECT_HANDLE handle) const
{
    std::shared_ptr<P11Object> object = session.findObject(handle);
    if (!object)
        object = findObject(handle);
    if (!object)
        object = getObject(handle);
    // Private objects exist only for a logged-in user.
    if (object && object->isAttributeTrue(CKA_PRIVATE) && !session.isUserLoggedIn())
        return nullptr;
    return object;
}

void P11Token::findSessionObjectsInit(P11Session &session, const std::shared_ptr<P11Object> &searchTemplate)
{
    P11Session::SessionObjectSearch &search = session.getSessionObjectSearch();
    search.searchTemplate = searchTemplate;
    search.session = 0;
    search.opening = 0;
    search.state = SearchState();
}

void P11Token::findSessionObjects(P11Session &session, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                                  CK_ULONG_PTR pulObjectCount, bool hidePrivate)
{
    if (pulObjectCount == nullptr || (phObject == nullptr && ulMaxObjectCount != 0))
        P11_THROW(CKR_ARGUMENTS_BAD);
    P11Session::SessionObjectSearch &search = session.getSessionObjectSearch();
    if (!search.searchTemplate)
        P11_THROW(CKR_OPERATION_NOT_INITIALIZED);
    CK_ULONG count = 0;
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    const std::vector<std::shared_ptr<P11Session>> sessions = sessionsInOpeningOrder();
    // The session being walked, or the next one opened when it has closed.
    auto it = sessions.begin();
    if (search.session != 0)
        it = std::lower_bound(sessions.begin(), sessions.end(), search.opening,
                              [](const auto &held, std::uint64_t opening) { return held->getOpening() < opening; });
    const auto begin = [&](const P11Session &walked) {
        search.session = walked.getHandle();
        search.opening = walked.getOpening();
        walked.startSearch(search.state, search.searchTemplate);
        search.state.resume = true;
    };
    if (it != sessions.end() && (*it)->getHandle() != search.session)
        begin(**it);
    while (it != sessions.end() && count < ulMaxObjectCount) {
        if (search.session != (*it)->getHandle())
            begin(**it);
        CK_ULONG found = 0;
        (*it)->findObjects(search.state, phObject + count, ulMaxObjectCount - count, &found, hidePrivate);
        count += found;
        if (search.state.position != 0)
            break;
        ++it;
    }
    // Past the last session: every later call finds nothing.
    if (it == sessions.end()) {
        search.session = static_cast<CK_SESSION_HANDLE>(-1);
        search.opening = UINT64_MAX;
    }
    *pulObjectCount = count;
}

} // namespace pkcs11
