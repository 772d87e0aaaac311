#include "SignMechanism.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "P11Attribute.h"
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

const DIDScope LOCAL_SCOPE = static_cast<DIDScope>(0);
// Whatever the type, the card gets a ready DigestInfo (or the raw data) to
// pad and sign.
const char CARD_ALGORITHM[] = "1.2.840.113549.1.1.1";
// The card takes DigestInfos below this length.
constexpr std::size_t MAX_DIGEST_INFO_LENGTH = 1024;
constexpr std::size_t MIN_COLLECTED_CAPACITY = 256;

// The card's answer, wiped and released on every path.
struct CardSignature {
    tagOctetString value{nullptr, 0};
    CardSignature() = default;
    CardSignature(const CardSignature &) = delete;
    CardSignature &operator=(const CardSignature &) = delete;
    ~CardSignature()
    {
        if (value.data != nullptr)
            std::memset(value.data, 0, value.length);
        iso24727Free(value.data);
    }
};

} // namespace

SignMechanism::SignMechanism() = default;
SignMechanism::~SignMechanism() = default;

MechanismMap SignMechanism::getMechanismMap()
{
    return tables::signature.getMechanismMap();
}

CK_MECHANISM_INFO &SignMechanism::lookupMechanismInfo(CK_MECHANISM_INFO &info, CK_FLAGS flags, CK_MECHANISM_TYPE type)
{
    return tables::signature.lookupMechanismInfo(info, flags, type);
}

std::shared_ptr<P11Mechanism> SignMechanism::freshCopy() const
{
    auto copy = std::make_shared<SignMechanism>();
    copyIdentityTo(*copy);
    return copy;
}

CK_MECHANISM_TYPE SignMechanism::getMechanismType(const std::string &algorithm)
{
    for (const MechanismDescription &row : tables::signature)
        if (algorithm == row.algorithm)
            return row.type;
    return CKM_VENDOR_DEFINED;
}

void SignMechanism::reset()
{
    token_.reset();
    key_.reset();
    maxLength_ = DEFAULT_SIGNATURE_LENGTH;
    // The buffer wipes its storage when it lets it go.
    collected_ = qv::Buffer();
    collectedLength_ = 0;
}

CK_ULONG SignMechanism::getOutputLength(CK_ULONG)
{
    return maxLength_;
}

void SignMechanism::truncateCollected(CK_ULONG length)
{
    if (length < collectedLength_) {
        std::memset(collected_.data() + length, 0, collectedLength_ - length);
        collectedLength_ = length;
    }
}

void SignMechanism::signInit(CK_MECHANISM_PTR pMechanism, const std::shared_ptr<P11Object> &key,
                             const std::shared_ptr<P11Token> &token)
{
    if (pMechanism == nullptr || !key || !token)
        P11_THROW(CKR_ARGUMENTS_BAD);
    if (pMechanism->mechanism != getType())
        P11_THROW(CKR_MECHANISM_INVALID);
    // A configured OID the table does not know has no hash to sign with.
    if (getType() != CKM_RSA_PKCS && getDigestOid(getType()).empty())
        P11_THROW(CKR_MECHANISM_INVALID);
    if (key->getObjectClass() != CKO_PRIVATE_KEY || key->getKeyType() != CKK_RSA)
        P11_THROW(CKR_KEY_TYPE_INCONSISTENT);
    setParameter(pMechanism->pParameter, pMechanism->ulParameterLen);

    collected_ = qv::Buffer();
    collectedLength_ = 0;
    key_ = key;
    if (const std::shared_ptr<P11Object> partner = key->getPartnerKey().lock()) {
        if (const std::shared_ptr<P11Attribute> modulus = partner->getAttribute(CKA_MODULUS)) {
            if (!modulus->hasValue())
                P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
            maxLength_ = modulus->getLength();
        }
    }
    token_ = token;
}

void SignMechanism::signUpdate(unsigned char *const pPart, CK_ULONG ulPartLen)
{
    if (token_.expired())
        P11_THROW(CKR_OPERATION_NOT_INITIALIZED);
    if (ulPartLen == 0)
        return;
    if (pPart == nullptr)
        P11_THROW(CKR_ARGUMENTS_BAD);
    // Checked before the sum, which could wrap, and before any growth.
    if (ulPartLen > MAX_DATA_LENGTH - collectedLength_)
        P11_THROW(CKR_HOST_MEMORY);
    const std::size_t needed = collectedLength_ + ulPartLen;
    if (needed > collected_.size()) {
        std::size_t capacity = std::max<std::size_t>(collected_.size(), MIN_COLLECTED_CAPACITY);
        while (capacity < needed)
            capacity = capacity > MAX_DATA_LENGTH / 2 ? needed : capacity * 2;
        qv::Buffer grown(capacity);
        if (collectedLength_ != 0)
            std::memcpy(grown.data(), collected_.data(), collectedLength_);
        collected_ = std::move(grown);
    }
    std::memcpy(collected_.data() + collectedLength_, pPart, ulPartLen);
    collectedLength_ += ulPartLen;
    if (getType() == CKM_RSA_PKCS && collectedLength_ > maxLength_) {
        reset();
        P11_THROW(CKR_DATA_LEN_RANGE);
    }
}

void SignMechanism::signFinal(unsigned char *pSignature, CK_ULONG *pulSignatureLen)
{
    const std::shared_ptr<P11Token> token = token_.lock();
    const std::shared_ptr<P11Object> key = key_.lock();
    if (!token || !key)
        P11_THROW(CKR_OPERATION_NOT_INITIALIZED);
    if (pSignature == nullptr || pulSignatureLen == nullptr)
        P11_THROW(CKR_ARGUMENTS_BAD);

    const qv::Buffer digest = hash(qv::Buffer(collected_.data(), collectedLength_), getType());
    const qv::Buffer digestInfo = createDigestInfo(digest, getType());
    if (digestInfo.size() >= MAX_DIGEST_INFO_LENGTH)
        P11_THROW(CKR_FUNCTION_FAILED);

    const tagOctetString message{const_cast<unsigned char *>(digestInfo.data()),
                                 static_cast<std::uint32_t>(digestInfo.size())};
    char algorithm[sizeof(CARD_ALGORITHM)];
    std::memcpy(algorithm, CARD_ALGORITHM, sizeof(CARD_ALGORITHM));
    CardSignature answer;
    const iso24727ReturnCode rc =
        Sign_dnt(token->getAppHandle(), LOCAL_SCOPE, key->getCardName(), algorithm, &message, &answer.value);
    if (rc != API_OK) {
        *pulSignatureLen = 0;
        const CK_RV failure = token->convertReturnCode(rc);
        reset();
        P11_THROW(failure);
    }
    if (answer.value.data == nullptr || answer.value.length == 0) {
        *pulSignatureLen = 0;
        reset();
        P11_THROW(CKR_DEVICE_ERROR);
    }
    // The card knows the real length: never write past the caller's buffer.
    if (answer.value.length > *pulSignatureLen) {
        maxLength_ = answer.value.length;
        *pulSignatureLen = answer.value.length;
        P11_THROW(CKR_BUFFER_TOO_SMALL);
    }
    std::memcpy(pSignature, answer.value.data, answer.value.length);
    *pulSignatureLen = answer.value.length;
    reset();
}

} // namespace mechanism
} // namespace pkcs11
