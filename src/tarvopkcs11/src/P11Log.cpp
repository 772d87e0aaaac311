#include "P11Log.h"

#include <cstdio>

#include "iso24727/Iso24727Log.h"
#include "qv/QVConfiguration.h"

namespace pkcs11
{

namespace
{

struct Name {
    unsigned long value;
    const char *text;
};

template <std::size_t N> const char *find(const Name (&names)[N], unsigned long value)
{
    for (const Name &name : names)
        if (name.value == value)
            return name.text;
    return nullptr;
}

// PKCS#11 v2.20 with its one-time-password amendment.
const Name returnValues[] = {
    {0x0, "CKR_OK"},
    {0x1, "CKR_CANCEL"},
    {0x2, "CKR_HOST_MEMORY"},
    {0x3, "CKR_SLOT_ID_INVALID"},
    {0x5, "CKR_GENERAL_ERROR"},
    {0x6, "CKR_FUNCTION_FAILED"},
    {0x7, "CKR_ARGUMENTS_BAD"},
    {0x8, "CKR_NO_EVENT"},
    {0x9, "CKR_NEED_TO_CREATE_THREADS"},
    {0xA, "CKR_CANT_LOCK"},
    {0x10, "CKR_ATTRIBUTE_READ_ONLY"},
    {0x11, "CKR_ATTRIBUTE_SENSITIVE"},
    {0x12, "CKR_ATTRIBUTE_TYPE_INVALID"},
    {0x13, "CKR_ATTRIBUTE_VALUE_INVALID"},
    {0x20, "CKR_DATA_INVALID"},
    {0x21, "CKR_DATA_LEN_RANGE"},
    {0x30, "CKR_DEVICE_ERROR"},
    {0x31, "CKR_DEVICE_MEMORY"},
    {0x32, "CKR_DEVICE_REMOVED"},
    {0x40, "CKR_ENCRYPTED_DATA_INVALID"},
    {0x41, "CKR_ENCRYPTED_DATA_LEN_RANGE"},
    {0x50, "CKR_FUNCTION_CANCELED"},
    {0x51, "CKR_FUNCTION_NOT_PARALLEL"},
    {0x54, "CKR_FUNCTION_NOT_SUPPORTED"},
    {0x60, "CKR_KEY_HANDLE_INVALID"},
    {0x62, "CKR_KEY_SIZE_RANGE"},
    {0x63, "CKR_KEY_TYPE_INCONSISTENT"},
    {0x64, "CKR_KEY_NOT_NEEDED"},
    {0x65, "CKR_KEY_CHANGED"},
    {0x66, "CKR_KEY_NEEDED"},
    {0x67, "CKR_KEY_INDIGESTIBLE"},
    {0x68, "CKR_KEY_FUNCTION_NOT_PERMITTED"},
    {0x69, "CKR_KEY_NOT_WRAPPABLE"},
    {0x6A, "CKR_KEY_UNEXTRACTABLE"},
    {0x70, "CKR_MECHANISM_INVALID"},
    {0x71, "CKR_MECHANISM_PARAM_INVALID"},
    {0x82, "CKR_OBJECT_HANDLE_INVALID"},
    {0x90, "CKR_OPERATION_ACTIVE"},
    {0x91, "CKR_OPERATION_NOT_INITIALIZED"},
    {0xA0, "CKR_PIN_INCORRECT"},
    {0xA1, "CKR_PIN_INVALID"},
    {0xA2, "CKR_PIN_LEN_RANGE"},
    {0xA3, "CKR_PIN_EXPIRED"},
    {0xA4, "CKR_PIN_LOCKED"},
    {0xB0, "CKR_SESSION_CLOSED"},
    {0xB1, "CKR_SESSION_COUNT"},
    {0xB3, "CKR_SESSION_HANDLE_INVALID"},
    {0xB4, "CKR_SESSION_PARALLEL_NOT_SUPPORTED"},
    {0xB5, "CKR_SESSION_READ_ONLY"},
    {0xB6, "CKR_SESSION_EXISTS"},
    {0xB7, "CKR_SESSION_READ_ONLY_EXISTS"},
    {0xB8, "CKR_SESSION_READ_WRITE_SO_EXISTS"},
    {0xC0, "CKR_SIGNATURE_INVALID"},
    {0xC1, "CKR_SIGNATURE_LEN_RANGE"},
    {0xD0, "CKR_TEMPLATE_INCOMPLETE"},
    {0xD1, "CKR_TEMPLATE_INCONSISTENT"},
    {0xE0, "CKR_TOKEN_NOT_PRESENT"},
    {0xE1, "CKR_TOKEN_NOT_RECOGNIZED"},
    {0xE2, "CKR_TOKEN_WRITE_PROTECTED"},
    {0xF0, "CKR_UNWRAPPING_KEY_HANDLE_INVALID"},
    {0xF1, "CKR_UNWRAPPING_KEY_SIZE_RANGE"},
    {0xF2, "CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT"},
    {0x100, "CKR_USER_ALREADY_LOGGED_IN"},
    {0x101, "CKR_USER_NOT_LOGGED_IN"},
    {0x102, "CKR_USER_PIN_NOT_INITIALIZED"},
    {0x103, "CKR_USER_TYPE_INVALID"},
    {0x104, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN"},
    {0x105, "CKR_USER_TOO_MANY_TYPES"},
    {0x110, "CKR_WRAPPED_KEY_INVALID"},
    {0x112, "CKR_WRAPPED_KEY_LEN_RANGE"},
    {0x113, "CKR_WRAPPING_KEY_HANDLE_INVALID"},
    {0x114, "CKR_WRAPPING_KEY_SIZE_RANGE"},
    {0x115, "CKR_WRAPPING_KEY_TYPE_INCONSISTENT"},
    {0x120, "CKR_RANDOM_SEED_NOT_SUPPORTED"},
    {0x121, "CKR_RANDOM_NO_RNG"},
    {0x130, "CKR_DOMAIN_PARAMS_INVALID"},
    {0x150, "CKR_BUFFER_TOO_SMALL"},
    {0x160, "CKR_SAVED_STATE_INVALID"},
    {0x170, "CKR_INFORMATION_SENSITIVE"},
    {0x180, "CKR_STATE_UNSAVEABLE"},
    {0x190, "CKR_CRYPTOKI_NOT_INITIALIZED"},
    {0x191, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
    {0x1A0, "CKR_MUTEX_BAD"},
    {0x1A1, "CKR_MUTEX_NOT_LOCKED"},
    {0x1B0, "CKR_NEW_PIN_MODE"},
    {0x1B1, "CKR_NEXT_OTP"},
    {0x200, "CKR_FUNCTION_REJECTED"},
    {0x80000000, "CKR_VENDOR_DEFINED"},
};

// PKCS#11 v2.20 with its one-time-password amendment. 0x134 and 0x180 carry
// their v2.20 names.
const Name attributeTypes[] = {
    {0x0, "CKA_CLASS"},
    {0x1, "CKA_TOKEN"},
    {0x2, "CKA_PRIVATE"},
    {0x3, "CKA_LABEL"},
    {0x10, "CKA_APPLICATION"},
    {0x11, "CKA_VALUE"},
    {0x12, "CKA_OBJECT_ID"},
    {0x80, "CKA_CERTIFICATE_TYPE"},
    {0x81, "CKA_ISSUER"},
    {0x82, "CKA_SERIAL_NUMBER"},
    {0x83, "CKA_AC_ISSUER"},
    {0x84, "CKA_OWNER"},
    {0x85, "CKA_ATTR_TYPES"},
    {0x86, "CKA_TRUSTED"},
    {0x87, "CKA_CERTIFICATE_CATEGORY"},
    {0x88, "CKA_JAVA_MIDP_SECURITY_DOMAIN"},
    {0x89, "CKA_URL"},
    {0x8A, "CKA_HASH_OF_SUBJECT_PUBLIC_KEY"},
    {0x8B, "CKA_HASH_OF_ISSUER_PUBLIC_KEY"},
    {0x90, "CKA_CHECK_VALUE"},
    {0x100, "CKA_KEY_TYPE"},
    {0x101, "CKA_SUBJECT"},
    {0x102, "CKA_ID"},
    {0x103, "CKA_SENSITIVE"},
    {0x104, "CKA_ENCRYPT"},
    {0x105, "CKA_DECRYPT"},
    {0x106, "CKA_WRAP"},
    {0x107, "CKA_UNWRAP"},
    {0x108, "CKA_SIGN"},
    {0x109, "CKA_SIGN_RECOVER"},
    {0x10A, "CKA_VERIFY"},
    {0x10B, "CKA_VERIFY_RECOVER"},
    {0x10C, "CKA_DERIVE"},
    {0x110, "CKA_START_DATE"},
    {0x111, "CKA_END_DATE"},
    {0x120, "CKA_MODULUS"},
    {0x121, "CKA_MODULUS_BITS"},
    {0x122, "CKA_PUBLIC_EXPONENT"},
    {0x123, "CKA_PRIVATE_EXPONENT"},
    {0x124, "CKA_PRIME_1"},
    {0x125, "CKA_PRIME_2"},
    {0x126, "CKA_EXPONENT_1"},
    {0x127, "CKA_EXPONENT_2"},
    {0x128, "CKA_COEFFICIENT"},
    {0x130, "CKA_PRIME"},
    {0x131, "CKA_SUBPRIME"},
    {0x132, "CKA_BASE"},
    {0x133, "CKA_PRIME_BITS"},
    {0x134, "CKA_SUBPRIME_BITS"},
    {0x160, "CKA_VALUE_BITS"},
    {0x161, "CKA_VALUE_LEN"},
    {0x162, "CKA_EXTRACTABLE"},
    {0x163, "CKA_LOCAL"},
    {0x164, "CKA_NEVER_EXTRACTABLE"},
    {0x165, "CKA_ALWAYS_SENSITIVE"},
    {0x166, "CKA_KEY_GEN_MECHANISM"},
    {0x170, "CKA_MODIFIABLE"},
    {0x180, "CKA_ECDSA_PARAMS"},
    {0x181, "CKA_EC_POINT"},
    {0x200, "CKA_SECONDARY_AUTH"},
    {0x201, "CKA_AUTH_PIN_FLAGS"},
    {0x202, "CKA_ALWAYS_AUTHENTICATE"},
    {0x210, "CKA_WRAP_WITH_TRUSTED"},
    {0x220, "CKA_OTP_FORMAT"},
    {0x221, "CKA_OTP_LENGTH"},
    {0x222, "CKA_OTP_TIME_INTERVAL"},
    {0x223, "CKA_OTP_USER_FRIENDLY_MODE"},
    {0x224, "CKA_OTP_CHALLENGE_REQUIREMENT"},
    {0x225, "CKA_OTP_TIME_REQUIREMENT"},
    {0x226, "CKA_OTP_COUNTER_REQUIREMENT"},
    {0x227, "CKA_OTP_PIN_REQUIREMENT"},
    {0x22A, "CKA_OTP_USER_IDENTIFIER"},
    {0x22B, "CKA_OTP_SERVICE_IDENTIFIER"},
    {0x22C, "CKA_OTP_SERVICE_LOGO"},
    {0x22D, "CKA_OTP_SERVICE_LOGO_TYPE"},
    {0x22E, "CKA_OTP_COUNTER"},
    {0x22F, "CKA_OTP_TIME"},
    {0x300, "CKA_HW_FEATURE_TYPE"},
    {0x301, "CKA_RESET_ON_INIT"},
    {0x302, "CKA_HAS_RESET"},
    {0x400, "CKA_PIXEL_X"},
    {0x401, "CKA_PIXEL_Y"},
    {0x402, "CKA_RESOLUTION"},
    {0x403, "CKA_CHAR_ROWS"},
    {0x404, "CKA_CHAR_COLUMNS"},
    {0x405, "CKA_COLOR"},
    {0x406, "CKA_BITS_PER_PIXEL"},
    {0x480, "CKA_CHAR_SETS"},
    {0x481, "CKA_ENCODING_METHODS"},
    {0x482, "CKA_MIME_TYPES"},
    {0x500, "CKA_MECHANISM_TYPE"},
    {0x501, "CKA_REQUIRED_CMS_ATTRIBUTES"},
    {0x502, "CKA_DEFAULT_CMS_ATTRIBUTES"},
    {0x503, "CKA_SUPPORTED_CMS_ATTRIBUTES"},
    {0x40000211, "CKA_WRAP_TEMPLATE"},
    {0x40000212, "CKA_UNWRAP_TEMPLATE"},
    {0x40000600, "CKA_ALLOWED_MECHANISMS"},
    {0x80000000, "CKA_VENDOR_DEFINED"},
};

// The mechanisms the module offers or understands, and no others.
const Name mechanismTypes[] = {
    {0x0, "CKM_RSA_PKCS_KEY_PAIR_GEN"},
    {0x1, "CKM_RSA_PKCS"},
    {0x4, "CKM_MD2_RSA_PKCS"},
    {0x5, "CKM_MD5_RSA_PKCS"},
    {0x6, "CKM_SHA1_RSA_PKCS"},
    {0x40, "CKM_SHA256_RSA_PKCS"},
    {0x41, "CKM_SHA384_RSA_PKCS"},
    {0x42, "CKM_SHA512_RSA_PKCS"},
    {0x46, "CKM_SHA224_RSA_PKCS"},
    {0x100, "CKM_RC2_KEY_GEN"},
    {0x101, "CKM_RC2_ECB"},
    {0x102, "CKM_RC2_CBC"},
    {0x110, "CKM_RC4_KEY_GEN"},
    {0x111, "CKM_RC4"},
    {0x120, "CKM_DES_KEY_GEN"},
    {0x121, "CKM_DES_ECB"},
    {0x122, "CKM_DES_CBC"},
    {0x125, "CKM_DES_CBC_PAD"},
    {0x131, "CKM_DES3_KEY_GEN"},
    {0x132, "CKM_DES3_ECB"},
    {0x133, "CKM_DES3_CBC"},
    {0x200, "CKM_MD2"},
    {0x210, "CKM_MD5"},
    {0x220, "CKM_SHA_1"},
    {0x230, "CKM_RIPEMD128"},
    {0x240, "CKM_RIPEMD160"},
    {0x250, "CKM_SHA256"},
    {0x255, "CKM_SHA224"},
    {0x260, "CKM_SHA384"},
    {0x270, "CKM_SHA512"},
    {0x331, "CKM_RC5_ECB"},
    {0x332, "CKM_RC5_CBC"},
    {0x1080, "CKM_AES_KEY_GEN"},
    {0x1081, "CKM_AES_ECB"},
    {0x1082, "CKM_AES_CBC"},
    {0x1085, "CKM_AES_CBC_PAD"},
};

std::string nameOr(const char *name, const char *unknown, unsigned long value)
{
    if (name)
        return name;
    return std::string(unknown) + " (" + toHexText(value) + ")";
}

std::string formatted(const char *format, unsigned long value)
{
    char text[96];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

const char *const hiddenText = "template = (hidden)";

} // namespace

std::string toHexText(unsigned long value)
{
    return formatted("0x%lx", value);
}

std::string returnValueName(CK_RV value)
{
    return nameOr(find(returnValues, value), "UNKNOWN P11 ERROR", value);
}

std::string attributeTypeName(CK_ATTRIBUTE_TYPE type)
{
    return nameOr(find(attributeTypes, type), "UNKNOWN_P11_ATTRIBUTE_TYPE", type);
}

std::string mechanismTypeName(CK_MECHANISM_TYPE type)
{
    return nameOr(find(mechanismTypes, type), "UNKNOWN P11 MECHANISM TYPE", type);
}

// With the switch off the scope is entered without a name, which keeps the
// thread's depth right for nested scopes and copies no text.
P11Log::P11Log(const std::string &module, const char *function) noexcept
    : qv::Log(), on_(qv::QVConfiguration::getLogStatus())
{
    try {
        if (on_)
            initialize(module, function ? function : "", true);
        else
            initialize(std::string(), std::string(), true);
    } catch (...) {
        // The call goes on without its entry line.
    }
}

P11Log::~P11Log() = default;

std::string P11Log::ulongText(CK_ULONG value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%4lu (0x%lx)", value, value);
    return text;
}

std::string P11Log::pointerText(const void *pointer)
{
    return Iso24727Log::addressForm(pointer);
}

std::string P11Log::mechanismText(const CK_MECHANISM &mechanism)
{
    std::string text = "->mechanism: " + mechanismTypeName(mechanism.mechanism);
    if (!mechanism.pParameter) {
        text += " ->pParameter = NULL_PTR ";
    } else if (mechanism.ulParameterLen == 0) {
        text += " ->ulParameterLen = NULL_PTR ";
    } else if (mechanism.ulParameterLen > maxExpanded) {
        text += formatted("ulParameterLen (%lu) is too long - data not logged", mechanism.ulParameterLen);
    } else {
        text += formatted(" ->ulParameterLen = %lu, pParameter = ", mechanism.ulParameterLen);
        static const char digits[] = "0123456789abcdef";
        const auto *bytes = static_cast<const unsigned char *>(mechanism.pParameter);
        text.reserve(text.size() + 5 * mechanism.ulParameterLen);
        for (CK_ULONG i = 0; i < mechanism.ulParameterLen; ++i) {
            const char byte[5] = {'0', 'x', digits[bytes[i] >> 4], digits[bytes[i] & 0xF], ' '};
            text.append(byte, sizeof byte);
        }
    }
    return text;
}

std::string P11Log::sessionFlagsText(CK_FLAGS flags)
{
    std::string text;
    if (flags & CKF_SERIAL_SESSION)
        text = "CKF_SERIAL_SESSION ";
    if (flags & CKF_RW_SESSION)
        text += "CKF_RW_SESSION";
    if (flags == 0)
        text = "no flags set (flags = 0)";
    if (text.empty())
        text = formatted("unknown value (0x%lx)", flags);
    return text;
}

std::string P11Log::userTypeText(CK_USER_TYPE userType)
{
    switch (userType) {
    case CKU_SO:
        return "CKU_SO";
    case CKU_USER:
        return "CKU_USER";
    default:
        return formatted("unknown value (0x%lx)", userType);
    }
}

void P11Log::addUlongIn(const char *name, CK_ULONG value) noexcept
{
    if (!on_)
        return;
    try {
        qv::Log::addParamIn(name, ulongText(value));
    } catch (...) {
    }
}

void P11Log::addUlongIn(const char *name, const CK_ULONG *value) noexcept
{
    if (!on_)
        return;
    try {
        qv::Log::addParamIn(name, value ? ulongText(*value) : std::string("NULL_PTR"));
    } catch (...) {
    }
}

void P11Log::addUlongOut(const char *name, CK_ULONG value) noexcept
{
    if (!on_)
        return;
    try {
        qv::Log::addParamOut(name, ulongText(value));
    } catch (...) {
    }
}

void P11Log::addUlongOut(const char *name, const CK_ULONG *value) noexcept
{
    if (!on_)
        return;
    try {
        qv::Log::addParamOut(name, value ? ulongText(*value) : std::string("NULL_PTR"));
    } catch (...) {
    }
}

void P11Log::addPointerIn(const char *name, const void *pointer) noexcept
{
    if (!on_)
        return;
    try {
        qv::Log::addParamIn(name, pointer ? "(0x" + pointerText(pointer) + ")" : std::string("NULL_PTR"));
    } catch (...) {
    }
}

void P11Log::logPointer(const char *name, const void *pointer) noexcept
{
    if (!on_)
        return;
    try {
        if (pointer)
            info(std::string(name) + "0x" + pointerText(pointer));
        else
            qv::Log::addParamIn(name, std::string("NULL_PTR"));
    } catch (...) {
    }
}

void P11Log::logNullObject(const char *name, const void *object) noexcept
{
    if (object || !on_)
        return;
    try {
        info(std::string("P11Object* ") + name + " is NULL_PTR");
    } catch (...) {
    }
}

// Data is never shown, whatever the pointer and the length.
void P11Log::addHiddenIn(const char *name, const void *, CK_ULONG) noexcept
{
    if (!on_)
        return;
    try {
        qv::Log::addParamIn(name, hiddenText);
    } catch (...) {
    }
}

void P11Log::addHiddenOut(const char *name, const void *, CK_ULONG) noexcept
{
    if (!on_)
        return;
    try {
        qv::Log::addParamOut(name, hiddenText);
    } catch (...) {
    }
}

namespace
{
// A template's values may be secret; only its presence is shown.
const char *templateText(const CK_ATTRIBUTE *attributes, CK_ULONG count)
{
    if (count == 0)
        return "template with length = 0";
    return attributes ? hiddenText : "template = NULL_PTR";
}
} // namespace

void P11Log::addTemplateIn(const char *name, const CK_ATTRIBUTE *attributes, CK_ULONG count) noexcept
{
    if (!on_)
        return;
    try {
        qv::Log::addParamIn(name, templateText(attributes, count));
    } catch (...) {
    }
}

void P11Log::addTemplateOut(const char *name, const CK_ATTRIBUTE *attributes, CK_ULONG count) noexcept
{
    if (!on_)
        return;
    try {
        qv::Log::addParamOut(name, templateText(attributes, count));
    } catch (...) {
    }
}

// The types alone are shown, never the values.
void P11Log::addAttributeTypesIn(const char *name, const CK_ATTRIBUTE *attributes, CK_ULONG count) noexcept
{
    if (!on_)
        return;
    try {
        if (count == 0) {
            qv::Log::addParamIn(name, "template with length = 0");
        } else if (!attributes) {
            qv::Log::addParamIn(name, "template = NULL_PTR");
        } else if (count > maxExpanded) {
            qv::Log::addParamIn(name, formatted("ulArraySize (%lu) is too long - data not logged", count));
        } else {
            for (CK_ULONG i = 0; i < count; ++i)
                qv::Log::addParamIn(std::string(name) + "[" + std::to_string(i) + "]",
                                    attributeTypeName(attributes[i].type));
        }
    } catch (...) {
    }
}

void P11Log::addObjectHandlesOut(const char *name, const CK_OBJECT_HANDLE *handles, CK_ULONG count) noexcept
{
    if (!handles || count == 0 || !on_)
        return;
    try {
        qv::Log::addParamOut(name, "keyobject-array follows:");
        for (CK_ULONG i = 0; i < count; ++i)
            qv::Log::addParamOut("object[" + std::to_string(i) + "]", ulongText(handles[i]));
    } catch (...) {
    }
}

void P11Log::addMechanismTypeIn(const char *name, CK_MECHANISM_TYPE type) noexcept
{
    if (!on_)
        return;
    try {
        qv::Log::addParamIn(name, mechanismTypeName(type));
    } catch (...) {
    }
}

void P11Log::addMechanismIn(const char *name, const CK_MECHANISM *mechanism) noexcept
{
    if (!on_)
        return;
    try {
        qv::Log::addParamIn(name, mechanism ? mechanismText(*mechanism) : std::string("NULL_PTR"));
    } catch (...) {
    }
}

void P11Log::addSessionFlagsIn(const char *name, CK_FLAGS flags) noexcept
{
    if (!on_)
        return;
    try {
        qv::Log::addParamIn(name, sessionFlagsText(flags));
    } catch (...) {
    }
}

void P11Log::addUserTypeIn(const char *name, CK_USER_TYPE userType) noexcept
{
    if (!on_)
        return;
    try {
        qv::Log::addParamIn(name, userTypeText(userType));
    } catch (...) {
    }
}

// A label of more than labelShown bytes is announced, then shown up to
// that length.
void P11Log::addLabelIn(const char *name, const CK_UTF8CHAR *label, CK_ULONG length) noexcept
{
    if (!on_)
        return;
    try {
        if (!label) {
            qv::Log::addParamIn(name, " = NULL_PTR");
        } else if (length == 0) {
            qv::Log::addParamIn(name, " ulMaxLabelLen = 0");
        } else if (length > maxExpanded) {
            qv::Log::addParamIn(name, formatted("labellength (%lu) is too long - data not logged", length));
        } else {
            if (length > labelShown) {
                qv::Log::addParamIn(name, formatted("labellength (%lu) is big - only first part is logged", length));
                length = labelShown;
            }
            qv::Log::addParamIn(name, std::string(reinterpret_cast<const char *>(label), length));
        }
    } catch (...) {
    }
}

void P11Log::addReturnValue(CK_RV value) noexcept
{
    if (!on_)
        return;
    try {
        qv::Log::addReturnValue(returnValueName(value));
    } catch (...) {
    }
}

} // namespace pkcs11
