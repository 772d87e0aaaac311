#include "RSADecryptMechanism.h"

#include <cstring>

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

// The plain data the client library hands out: wiped and released on every
// path.
class PlainText
{
public:
    PlainText() = default;
    PlainText(const PlainText &) = delete;
    PlainText &operator=(const PlainText &) = delete;
    ~PlainText()
    {
        if (value.data != nullptr)
            std::memset(value.data, 0, value.length);
        iso24727Free(value.data);
    }

    tagOctetString value{nullptr, 0};
};

// The byte length of the key's modulus without leading zero bytes; false
// for a key without CKA_MODULUS. An empty value is refused.
bool modulusLength(const P11Object &key, CK_ULONG &length)
{
    const std::shared_ptr<P11Attribute> modulus = key.findAttributeSave(CKA_MODULUS, 0);
    if (!modulus)
        return false;
    const CK_BYTE *value = modulus->getValue();
    std::size_t size = modulus->getLength();
    if (value == nullptr || size == 0)
        P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
    while (size > 1 && *value == 0x00) {
        ++value;
        --size;
    }
    length = size;
    return true;
}

} // namespace

RSADecryptMechanism::RSADecryptMechanism() = default;
RSADecryptMechanism::~RSADecryptMechanism() = default;

MechanismMap RSADecryptMechanism::getMechanismMap()
{
    return tables::rsaEncryption.getMechanismMap();
}

CK_MECHANISM_INFO &RSADecryptMechanism::lookupMechanismInfo(CK_MECHANISM_INFO &info, CK_FLAGS flags,
                                                            CK_MECHANISM_TYPE type)
{
    return tables::rsaEncryption.lookupMechanismInfo(info, flags, type);
}

std::shared_ptr<P11Mechanism> RSADecryptMechanism::freshCopy() const
{
    auto copy = std::make_shared<RSADecryptMechanism>();
    copyIdentityTo(*copy);
    return copy;
}

CK_ULONG RSADecryptMechanism::getUpdateOutputLength(CK_ULONG inputLength)
{
    const std::shared_ptr<P11Object> key = getKeyReference();
    CK_ULONG length = 0;
    if (key && modulusLength(*key, length))
        return length;
    return inputLength;
}

void RSADecryptMechanism::decryptInit(CK_MECHANISM_PTR pMechanism, const std::shared_ptr<P11Object> &key,
                                      const std::shared_ptr<P11Token> &token)
{
    if (!pMechanism || !key || !token)
        P11_THROW(CKR_ARGUMENTS_BAD);
    if (pMechanism->mechanism != getType())
        P11_THROW(CKR_MECHANISM_INVALID);
    if (key->getObjectClass() != CKO_PRIVATE_KEY || key->getKeyType() != CKK_RSA)
        P11_THROW(CKR_KEY_TYPE_INCONSISTENT);
    setParameter(pMechanism->pParameter, pMechanism->ulParameterLen);
    setReferences(token, key);
}

void RSADecryptMechanism::decryptUpdate(unsigned char *const in, CK_ULONG inLength, unsigned char *out,
                                        CK_ULONG *outLength)
{
    const std::shared_ptr<P11Token> token = getTokenReference();
    const std::shared_ptr<P11Object> key = getKeyReference();
    if (!token || !key)
        P11_THROW(CKR_OPERATION_NOT_INITIALIZED);
    if (!outLength || !in)
        P11_THROW(CKR_ARGUMENTS_BAD);
    // Every length check comes before the card is asked.
    CK_ULONG expected = 0;
    if (modulusLength(*key, expected) && inLength != expected)
        P11_THROW(CKR_ENCRYPTED_DATA_LEN_RANGE);
    if (inLength == 0 || inLength > UINT32_MAX)
        P11_THROW(CKR_ENCRYPTED_DATA_LEN_RANGE);

    const tagOctetString cryptogram{in, static_cast<std::uint32_t>(inLength)};
    PlainText plain;
    const iso24727ReturnCode rc =
        Decipher_dnt(token->getAppHandle(), LOCAL_SCOPE, key->getCardName(), &cryptogram, &plain.value);
    if (rc != API_OK) {
        reset();
        P11_THROW(token->convertReturnCode(rc));
    }
    if (plain.value.data == nullptr && plain.value.length != 0)
        P11_THROW(CKR_DEVICE_ERROR);
    // Never beyond the caller's room: the operation stays for a retry.
    if (plain.value.length > *outLength) {
        *outLength = plain.value.length;
        P11_THROW(CKR_BUFFER_TOO_SMALL);
    }
    if (plain.value.length != 0) {
        if (!out)
            P11_THROW(CKR_ARGUMENTS_BAD);
        std::memcpy(out, plain.value.data, plain.value.length);
    }
    *outLength = plain.value.length;
}

void RSADecryptMechanism::decryptFinal(unsigned char *, CK_ULONG *outLength)
{
    if (!getTokenReference())
        P11_THROW(CKR_OPERATION_NOT_INITIALIZED);
    if (!outLength)
        P11_THROW(CKR_ARGUMENTS_BAD);
    *outLength = 0;
    reset();
}

} // namespace mechanism
} // namespace pkcs11
