#include "P11Attribute.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "P11Exception.h"

namespace pkcs11
{

namespace
{

// The attribute types of PKCS#11 v2.20 that the module knows, by value (the
// platform header spells a few of them differently), and the one vendor type
// of the card records.
const CK_ATTRIBUTE_TYPE kAcceptedTypes[] = {
    CKA_CLASS,
    CKA_TOKEN,
    CKA_PRIVATE,
    CKA_LABEL,
    CKA_APPLICATION,
    CKA_VALUE,
    CKA_OBJECT_ID,
    CKA_CERTIFICATE_TYPE,
    CKA_ISSUER,
    CKA_SERIAL_NUMBER,
    CKA_AC_ISSUER,
    CKA_OWNER,
    CKA_ATTR_TYPES,
    CKA_TRUSTED,
    CKA_CERTIFICATE_CATEGORY,
    CKA_JAVA_MIDP_SECURITY_DOMAIN,
    CKA_URL,
    CKA_HASH_OF_SUBJECT_PUBLIC_KEY,
    CKA_HASH_OF_ISSUER_PUBLIC_KEY,
    CKA_CHECK_VALUE,
    CKA_KEY_TYPE,
    CKA_SUBJECT,
    CKA_ID,
    CKA_SENSITIVE,
    CKA_ENCRYPT,
    CKA_DECRYPT,
    CKA_WRAP,
    CKA_UNWRAP,
    CKA_SIGN,
    CKA_SIGN_RECOVER,
    CKA_VERIFY,
    CKA_VERIFY_RECOVER,
    CKA_DERIVE,
    CKA_START_DATE,
    CKA_END_DATE,
    CKA_MODULUS,
    CKA_MODULUS_BITS,
    CKA_PUBLIC_EXPONENT,
    CKA_PRIVATE_EXPONENT,
    CKA_PRIME_1,
    CKA_PRIME_2,
    CKA_EXPONENT_1,
    CKA_EXPONENT_2,
    CKA_COEFFICIENT,
    CKA_PRIME,
    CKA_SUBPRIME,
    CKA_BASE,
    CKA_PRIME_BITS,
    CKA_SUBPRIME_BITS,
    CKA_SUB_PRIME_BITS,
    CKA_VALUE_BITS,
    CKA_VALUE_LEN,
    CKA_EXTRACTABLE,
    CKA_LOCAL,
    CKA_NEVER_EXTRACTABLE,
    CKA_ALWAYS_SENSITIVE,
    CKA_KEY_GEN_MECHANISM,
    CKA_MODIFIABLE,
    CKA_ECDSA_PARAMS,
    CKA_EC_PARAMS,
    CKA_EC_POINT,
    CKA_SECONDARY_AUTH,
    CKA_AUTH_PIN_FLAGS,
    CKA_ALWAYS_AUTHENTICATE,
    CKA_WRAP_WITH_TRUSTED,
    CKA_WRAP_TEMPLATE,
    CKA_UNWRAP_TEMPLATE,
    CKA_OTP_FORMAT,
    CKA_OTP_LENGTH,
    CKA_OTP_TIME_INTERVAL,
    CKA_OTP_USER_FRIENDLY_MODE,
    CKA_OTP_CHALLENGE_REQUIREMENT,
    CKA_OTP_TIME_REQUIREMENT,
    CKA_OTP_COUNTER_REQUIREMENT,
    CKA_OTP_PIN_REQUIREMENT,
    CKA_OTP_COUNTER,
    CKA_OTP_TIME,
    CKA_OTP_USER_IDENTIFIER,
    CKA_OTP_SERVICE_IDENTIFIER,
    CKA_OTP_SERVICE_LOGO,
    CKA_OTP_SERVICE_LOGO_TYPE,
    CKA_HW_FEATURE_TYPE,
    CKA_RESET_ON_INIT,
    CKA_HAS_RESET,
    CKA_PIXEL_X,
    CKA_PIXEL_Y,
    CKA_RESOLUTION,
    CKA_CHAR_ROWS,
    CKA_CHAR_COLUMNS,
    CKA_COLOR,
    CKA_BITS_PER_PIXEL,
    CKA_CHAR_SETS,
    CKA_ENCODING_METHODS,
    CKA_MIME_TYPES,
    CKA_MECHANISM_TYPE,
    CKA_REQUIRED_CMS_ATTRIBUTES,
    CKA_DEFAULT_CMS_ATTRIBUTES,
    CKA_SUPPORTED_CMS_ATTRIBUTES,
    CKA_ALLOWED_MECHANISMS,
    CKA_VENDOR_DEFINED,
    CKA_TARVO_TEXT,
};

bool becomesZeroByteWhenEmpty(CK_ATTRIBUTE_TYPE type)
{
    return type == CKA_LABEL || type == CKA_APPLICATION || type == CKA_SUBJECT || type == CKA_ID ||
           type == CKA_TARVO_TEXT;
}

} // namespace

P11Attribute::P11Attribute(const P11Attribute &other)
{
    setValue(other.value_.data(), static_cast<CK_ULONG>(other.value_.size()));
    setType(other.type_);
}

P11Attribute::~P11Attribute() = default;

CK_ATTRIBUTE_TYPE P11Attribute::getType() const
{
    return type_;
}

void P11Attribute::setValue(const void *pValue, CK_ULONG ulValueLen)
{
    if (pValue == nullptr)
        P11_THROW(CKR_ARGUMENTS_BAD);
    // CK_UNAVAILABLE_INFORMATION marks an output, never the size of a buffer.
    if (ulValueLen == 0 || ulValueLen == CK_UNAVAILABLE_INFORMATION)
        P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
    qv::Buffer copy(pValue, ulValueLen);
    value_.swap(copy); // the old bytes are wiped as copy goes
}

void P11Attribute::setType(CK_ATTRIBUTE_TYPE type)
{
    if (!isAcceptedType(type))
        P11_THROW(CKR_ATTRIBUTE_TYPE_INVALID);
    type_ = type;
}

void P11Attribute::assign(const CK_ATTRIBUTE &attribute)
{
    if (attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
    if (attribute.ulValueLen == 0 && becomesZeroByteWhenEmpty(attribute.type)) {
        const CK_BYTE zero = 0;
        setValue(&zero, 1);
    } else {
        setValue(attribute.pValue, attribute.ulValueLen);
    }
    setType(attribute.type);
}

void P11Attribute::freeValue()
{
    value_.clear();
}

bool P11Attribute::operator==(const P11Attribute &other) const
{
    return type_ == other.type_ && value_ == other.value_;
}

bool P11Attribute::isSameObjectIdentifier(const P11Attribute &other) const
{
    if (type_ != other.type_)
        return false;
    std::size_t offset = 0, size = value_.size(), otherOffset = 0, otherSize = other.value_.size();
    derContent(value_.data(), value_.size(), 0x06, offset, size);
    derContent(other.value_.data(), other.value_.size(), 0x06, otherOffset, otherSize);
    return size == otherSize &&
           (size == 0 || std::memcmp(value_.data() + offset, other.value_.data() + otherOffset, size) == 0);
}

bool P11Attribute::isAcceptedType(CK_ATTRIBUTE_TYPE type)
{
    return std::find(std::begin(kAcceptedTypes), std::end(kAcceptedTypes), type) != std::end(kAcceptedTypes);
}

bool derContent(const CK_BYTE *bytes, std::size_t length, CK_BYTE tag, std::size_t &offset, std::size_t &size)
{
    if (length < 2 || bytes[0] != tag)
        return false;
    std::size_t at = 2, content = bytes[1];
    if (content & 0x80) {
        const std::size_t count = content & 0x7F;
        if (count == 0 || count > sizeof(std::size_t) || length < 2 + count || bytes[2] == 0)
            return false;
        content = 0;
        for (std::size_t i = 0; i < count; ++i)
            content = (content << 8) | bytes[2 + i];
        if (content < 0x80)
            return false;
        at += count;
    }
    if (content != length - at)
        return false;
    offset = at;
    size = content;
    return true;
}

} // namespace pkcs11
