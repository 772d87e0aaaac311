#include "KeyPairGenMechanism.h"

#include <cstring>
#include <set>
#include <vector>

#include "IsoObjectAttributes.h"
#include "P11Exception.h"
#include "P11Object.h"
#include "P11Token.h"
#include "hubclient/iso24727.h"

namespace pkcs11
{
namespace mechanism
{

namespace
{

constexpr CK_ULONG kDefaultModulusBits = 1024;

using AsymmetricKey = asn1_CryptoMarker::asn1_CryptoMarker__keyInfo::asn1_CryptoMarker__keyInfo_u::
    asn1_CryptoMarker__keyInfo__keyContent::asn1_CryptoMarker__keyInfo__keyContent__keys::
        asn1_CryptoMarker__keyInfo__keyContent__keys_u::asn1_CryptoMarker__keyInfo__keyContent__keys__asymmetricKey;

template <class T> T *allocated(ISO24727_ASN1::OSSC &context)
{
    T *value = context.allocate<T>();
    if (value == nullptr)
        ISO24727_ASN1::check(ISO24727_ASN1::OUT_OF_MEMORY, context);
    return value;
}

// A scratch key object of the template: it draws no handle and its
// attributes wipe their values.
std::unique_ptr<P11Object> scratchOf(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG count)
{
    auto object = std::make_unique<P11Object>(P11Object::WithoutHandle());
    if (count != 0)
        object->setAttributes(pTemplate, count, false);
    return object;
}

bool hasId(const P11Object &object)
{
    const auto id = object.getAttribute(CKA_ID);
    if (!id || !id->hasValue())
        return false;
    return !(id->getLength() == 1 && *id->getValue() == 0);
}

std::string idOf(const P11Object &object)
{
    const auto id = object.getAttribute(CKA_ID);
    return std::string(reinterpret_cast<const char *>(id->getValue()), id->getLength());
}

void setNewKeyAttributes(ISO24727_ASN1::OSSC &context, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG count,
                         asn1_KeyAttributes_t &record, bool &present, bool privateKey)
{
    present = false;
    if (count == 0)
        return;
    const std::unique_ptr<P11Object> object = scratchOf(pTemplate, count);
    object->addDefaultKeyAttributes(true, privateKey);
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE local{CKA_LOCAL, &yes, sizeof yes};
    object->addAttribute(&local);
    if (privateKey) {
        CK_ATTRIBUTE isPrivate{CKA_PRIVATE, &yes, sizeof yes};
        object->addAttribute(&isPrivate);
    }
    if (object->isNotOfKeyType(CKK_RSA) || object->isNotOfClass(privateKey ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY) ||
        object->isAttributeFalse(CKA_TOKEN))
        P11_THROW(CKR_TEMPLATE_INCONSISTENT);
    IsoObjectAttributes::setChangedKeyAttributes(*object, *object, record, present, context);
}

// Owns the answer blocks of one DIDList.
std::vector<std::string> listedKeyDids(P11Token &token)
{
    std::vector<std::string> names;
    std::string protocol = IsoObjectAttributes::kKeyProtocol;
    const iso24727ReturnCode rc = DIDList_dnt(token.getAppHandle(), &protocol[0], &names);
    if (rc != API_OK)
        P11_THROW(token.convertReturnCode(rc));
    return names;
}

} // namespace

KeyPairGenMechanism::KeyPairGenMechanism() = default;
KeyPairGenMechanism::~KeyPairGenMechanism() = default;

MechanismMap KeyPairGenMechanism::getMechanismMap()
{
    return MechanismMap{{KEY_PAIR_GEN_TYPE, KEY_PAIR_GEN_ALGORITHM}};
}

CK_MECHANISM_INFO &KeyPairGenMechanism::lookupMechanismInfo(CK_MECHANISM_INFO &info, CK_FLAGS flags,
                                                            CK_MECHANISM_TYPE type)
{
    info.flags = flags;
    if (type == KEY_PAIR_GEN_TYPE) {
        info.ulMinKeySize = KEY_PAIR_GEN_MIN_KEY_SIZE;
        info.ulMaxKeySize = KEY_PAIR_GEN_MAX_KEY_SIZE;
    }
    return info;
}

void KeyPairGenMechanism::reset()
{
    token_.reset();
}

CK_ULONG KeyPairGenMechanism::getOutputLength(CK_ULONG)
{
    return 0;
}

std::shared_ptr<P11Mechanism> KeyPairGenMechanism::freshCopy() const
{
    auto copy = std::make_shared<KeyPairGenMechanism>();
    copyIdentityTo(*copy);
    return copy;
}

void KeyPairGenMechanism::keyPairGenInit(CK_MECHANISM_PTR pMechanism, const std::shared_ptr<P11Token> &token)
{
    if (!pMechanism || !token)
        P11_THROW(CKR_ARGUMENTS_BAD);
    if (pMechanism->mechanism != getType())
        P11_THROW(CKR_MECHANISM_INVALID);
    setParameter(pMechanism->pParameter, pMechanism->ulParameterLen);
    token_ = token;
    if (token_.expired())
        P11_THROW(CKR_MECHANISM_INVALID);
}

void KeyPairGenMechanism::setNewPrivateKeyAttributes(ISO24727_ASN1::OSSC &context, CK_ATTRIBUTE_PTR pTemplate,
                                                     CK_ULONG count, asn1_KeyAttributes_t &record, bool &present)
{
    setNewKeyAttributes(context, pTemplate, count, record, present, true);
}

void KeyPairGenMechanism::setNewPublicKeyAttributes(ISO24727_ASN1::OSSC &context, CK_ATTRIBUTE_PTR pTemplate,
                                                    CK_ULONG count, asn1_KeyAttributes_t &record, bool &present)
{
    setNewKeyAttributes(context, pTemplate, count, record, present, false);
}

std::string KeyPairGenMechanism::getKeyPairName(P11Token &token, CK_ATTRIBUTE_PTR privateTemplate,
                                                CK_ULONG privateCount, CK_ATTRIBUTE_PTR publicTemplate,
                                                CK_ULONG publicCount)
{
    const std::unique_ptr<P11Object> publicKey = scratchOf(publicTemplate, publicCount);
    const std::unique_ptr<P11Object> privateKey = scratchOf(privateTemplate, privateCount);
    if (hasId(*publicKey))
        return idOf(*publicKey);
    if (hasId(*privateKey))
        return idOf(*privateKey);
    const std::vector<std::string> listed = listedKeyDids(token);
    P11Object unnamed{P11Object::WithoutHandle()};
    return IsoObjectAttributes::createObjectName(unnamed, {listed.begin(), listed.end()});
}

void KeyPairGenMechanism::keyPairGen(CK_ATTRIBUTE_PTR publicTemplate, CK_ULONG publicCount,
                                     CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount, CK_ULONG *publicHandle,
                                     CK_ULONG *privateHandle)
{
    const std::shared_ptr<P11Token> token = token_.lock();
    if (!token)
        P11_THROW(CKR_OPERATION_NOT_INITIALIZED);
    if ((!publicTemplate && publicCount != 0) || (!privateTemplate && privateCount != 0) || !publicHandle ||
        !privateHandle)
        P11_THROW(CKR_ARGUMENTS_BAD);

    // The templates are checked as a whole before the card hears of them.
    CK_ULONG modulusBits = kDefaultModulusBits;
    {
        const std::unique_ptr<P11Object> publicKey = scratchOf(publicTemplate, publicCount);
        if (const auto bits = publicKey->getAttribute(CKA_MODULUS_BITS)) {
            if (!bits->hasValue() || bits->getLength() != sizeof(CK_ULONG))
                P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
            std::memcpy(&modulusBits, bits->getValue(), sizeof(CK_ULONG));
        }
        // Read for its check only: the card chooses the exponent.
        publicKey->findAttributeSave(CKA_PUBLIC_EXPONENT, 0);
    }
    const CK_MECHANISM_INFO &range = getMechanismInfo();
    if (modulusBits < range.ulMinKeySize || modulusBits > range.ulMaxKeySize)
        P11_THROW(CKR_KEY_SIZE_RANGE);

    std::string name;
    iso24727ReturnCode rc = API_OK;
    try {
        ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
        auto *marker = allocated<asn1_CryptoMarker_t>(context);
        marker->algorithm = allocated<asn1_CryptoMarker::asn1_CryptoMarker__algorithm>(context);
        const ISO24727_ASN1::Encoded oid =
            IsoObjectAttributes::toEncodedOid(context, IsoObjectAttributes::kRsaEncryption);
        marker->algorithm->algorithmId.buf = const_cast<uint8_t *>(oid.value);
        marker->algorithm->algorithmId.size = static_cast<int>(oid.length);

        auto *privateRecord = allocated<asn1_KeyAttributes_t>(context);
        auto *publicRecord = allocated<asn1_KeyAttributes_t>(context);
        bool privatePresent = false;
        bool publicPresent = false;
        setNewPrivateKeyAttributes(context, privateTemplate, privateCount, *privateRecord, privatePresent);
        setNewPublicKeyAttributes(context, publicTemplate, publicCount, *publicRecord, publicPresent);

        name = getKeyPairName(*token, privateTemplate, privateCount, publicTemplate, publicCount);
        ISO24727_ASN1::check(context.setOctetString(marker->didName, name.data(), name.size()), context);

        marker->keyInfo = allocated<asn1_CryptoMarker::asn1_CryptoMarker__keyInfo>(context);
        marker->keyInfo->present = asn1_CryptoMarker__keyInfo_PR_keyContent;
        auto &content = marker->keyInfo->choice.keyContent;
        content.keys.present = asn1_CryptoMarker__keyInfo__keyContent__keys_PR_asymmetricKey;
        AsymmetricKey &asymmetric = content.keys.choice.asymmetricKey;
        asymmetric.present = asn1_CryptoMarker__keyInfo__keyContent__keys__asymmetricKey_PR_generateKey;
        auto &generate = asymmetric.choice.generateKey;
        generate.modulusBits = static_cast<long>(modulusBits);
        generate.parameter = 0;
        generate.privateKeyAttributes = privatePresent ? privateRecord : nullptr;
        generate.publicKeyAttributes = publicPresent ? publicRecord : nullptr;

        ISO24727_ASN1::Encoded encoded;
        ISO24727_ASN1::check(context.encode(ISO24727_ASN1::cryptoMarker_PDU, marker, encoded), context);
        tagMarker markers[2] = {
            {0, {const_cast<unsigned char *>(encoded.value), static_cast<uint32_t>(encoded.length)}},
            {0xFFFFFFFFu, {nullptr, 0}}};
        std::string protocol = IsoObjectAttributes::kKeyProtocol;
        std::string qualifier;
        tagDIDCreationData creation{&protocol[0], markers, &qualifier[0]};
        const tagOctetString noRules{nullptr, 0};
        rc = DIDCreate_dnt(token->getAppHandle(), name, &creation, &noRules, nullptr);
    } catch (const ISO24727_ASN1::OSSException &) {
        P11_THROW(CKR_ARGUMENTS_BAD);
    }
    if (rc != API_OK)
        P11_THROW(token->convertStoreReturnCode(rc));

    // The new DID alone is read; a full reading when it cannot be.
    if (!token->addKeyDid(name))
        token->refreshObjects(true);
    const auto publicKey = token->findObjectByName(name, CKO_PUBLIC_KEY);
    const auto privateKey = token->findObjectByName(name, CKO_PRIVATE_KEY);
    if (!publicKey || !privateKey)
        P11_THROW(CKR_FUNCTION_FAILED);
    *publicHandle = publicKey->getHandle();
    *privateHandle = privateKey->getHandle();
}

} // namespace mechanism
} // namespace pkcs11
