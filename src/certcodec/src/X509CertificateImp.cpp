#include "X509CertificateImp.h"

#include <climits>
#include <cstring>

#include "Der.h"
#include "EncodedOutput.h"
#include "OctetOutput.h"
#include "ResultCodes.h"
#include "X509Tables.h"

namespace certcodec
{

namespace
{

struct TimeFields {
    unsigned int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    bool zeroOffset = false;
};

bool readDigits(const unsigned char *&p, const unsigned char *end, std::size_t count, unsigned int &value)
{
    if (static_cast<std::size_t>(end - p) < count)
        return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i, ++p) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + (*p - '0');
    }
    return true;
}

// YYMMDDhhmm[ss] for UTCTime, YYYYMMDDhhmm[ss][.fff] for GeneralizedTime,
// then Z, an offset +hhmm / -hhmm, or (GeneralizedTime only) nothing.
bool parseTime(const ASN1_TIME *time, TimeFields &fields)
{
    const bool generalized = ASN1_STRING_type(time) == V_ASN1_GENERALIZEDTIME;
    const unsigned char *p = ASN1_STRING_get0_data(time);
    const unsigned char *end = p + ASN1_STRING_length(time);
    if (!readDigits(p, end, generalized ? 4 : 2, fields.year) || !readDigits(p, end, 2, fields.month) ||
        !readDigits(p, end, 2, fields.day) || !readDigits(p, end, 2, fields.hour) ||
        !readDigits(p, end, 2, fields.minute))
        return false;
    fields.second = 0;
    if (p != end && *p >= '0' && *p <= '9' && !readDigits(p, end, 2, fields.second))
        return false;
    if (generalized && p != end && (*p == '.' || *p == ',')) {
        ++p;
        while (p != end && *p >= '0' && *p <= '9')
            ++p;
    }
    fields.zeroOffset = false;
    if (p == end)
        return generalized;
    if (*p == 'Z')
        return p + 1 == end;
    if (*p != '+' && *p != '-')
        return false;
    ++p;
    unsigned int offsetHours = 0;
    unsigned int offsetMinutes = 0;
    if (!readDigits(p, end, 2, offsetHours) || !readDigits(p, end, 2, offsetMinutes) || p != end)
        return false;
    fields.zeroOffset = offsetHours == 0 && offsetMinutes == 0;
    return true;
}

// Whole octets only: a last octet with unused bits doesn't count.
unsigned int deliverWholeOctets(const ASN1_BIT_STRING *bits, unsigned char *output, unsigned int *length)
{
    int size = ASN1_STRING_length(bits);
    if (size > 0 && (bits->flags & ASN1_STRING_FLAG_BITS_LEFT) && (bits->flags & 0x07))
        --size;
    return deliverOctets(ASN1_STRING_get0_data(bits), static_cast<std::size_t>(size), output, length);
}

unsigned int deliverString(const ASN1_STRING *value, unsigned char *output, unsigned int *length)
{
    return deliverOctets(ASN1_STRING_get0_data(value), static_cast<std::size_t>(ASN1_STRING_length(value)), output,
                         length);
}

// The tables answer 0 for an identifier they don't know; the caller's code
// then keeps the 0 it was given.
unsigned int storeKnownCode(unsigned int found, unsigned int unknown, unsigned int *code)
{
    if (found == 0)
        return unknown;
    *code = found;
    return kOk;
}

template <typename T> void store(T *out, T value)
{
    if (out != nullptr)
        *out = value;
}

// Index of the first extension with the given identifier, or -1.
int findExtension(const X509 *certificate, const OidBytes &oid, int after = -1)
{
    const int count = X509_get_ext_count(certificate);
    for (int i = after + 1; i < count; ++i)
        if (oidEquals(X509_EXTENSION_get_object(X509_get_ext(certificate, i)), oid))
            return i;
    return -1;
}

// Decodes the value of an extension with OpenSSL's d2i function of its type.
template <typename T, typename Decode> T *decodeExtension(const X509_EXTENSION *extension, Decode decode)
{
    const ASN1_OCTET_STRING *value = X509_EXTENSION_get_data(const_cast<X509_EXTENSION *>(extension));
    const unsigned char *p = ASN1_STRING_get0_data(value);
    return decode(nullptr, &p, ASN1_STRING_length(value));
}

bool keyUsageMask(const ASN1_BIT_STRING *bits, unsigned int &mask)
{
    mask = 0;
    const unsigned char *octets = ASN1_STRING_get0_data(bits);
    const int length = ASN1_STRING_length(bits);
    for (int bit = 0; bit <= 8; ++bit)
        if (bit / 8 < length && (octets[bit / 8] & (0x80 >> (bit % 8))))
            mask |= 1u << bit;
    return true;
}

bool isPrintableStringText(const char *text, std::size_t length)
{
    static const char kExtra[] = " '()+,-./:=?";
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool alphanumeric = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alphanumeric && std::strchr(kExtra, c) == nullptr)
            return false;
    }
    return true;
}

// Visits the first attribute of every RelativeDistinguishedName in order.
template <typename Visit> void walkFirstAttributes(const X509_NAME *name, Visit visit)
{
    const int count = X509_NAME_entry_count(name);
    int previousSet = -1;
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, i);
        const int set = X509_NAME_ENTRY_set(entry);
        if (set == previousSet)
            continue;
        previousSet = set;
        if (!visit(entry))
            return;
    }
}

} // namespace

X509CertificateImp::X509CertificateImp(const X509CertificateImp &other)
    : PKIGeneral(other), context_(other.context_), key_(other.key_), changed_(other.changed_)
{
    // OpenSSL may write a certificate it has read in a form it then refuses
    // (empty constructed parameters come back as end-of-contents), so an
    // unchanged one is read again from the octets that were set. Only setter
    // changes need the certificate's own encoding.
    if (other.certificate_ && !changed_) {
        OpenSslErrorScope errors;
        const unsigned char *p = encoded_.data();
        certificate_.reset(d2i_X509(nullptr, &p, static_cast<long>(encoded_.size())));
    } else if (other.certificate_) {
        certificate_.reset(copyByEncoding<X509, i2d_X509, d2i_X509>(other.certificate_.get()));
    }
    // A changed certificate that doesn't read back cannot be copied: the copy
    // is left not decoded and the source keeps working.
    if (decoded_ && !certificate_)
        release();
}

void X509CertificateImp::release()
{
    releaseEncoded();
    certificate_.reset();
    key_.reset();
    changed_ = false;
}

void X509CertificateImp::markChanged()
{
    changed_ = true;
    OpenSslErrorScope errors;
    i2d_re_X509_tbs(certificate_.get(), nullptr);
}

X509_NAME *X509CertificateImp::name(bool subject) const
{
    return subject ? X509_get_subject_name(certificate_.get()) : X509_get_issuer_name(certificate_.get());
}

template <typename T, typename Decode> T *X509CertificateImp::decodeFirstExtension(const OidBytes &oid, Decode decode)
{
    if (X509_get_ext_count(certificate_.get()) == 0)
        return nullptr;
    const int index = findExtension(certificate_.get(), oid);
    if (index < 0)
        return nullptr;
    T *value = decodeExtension<T>(X509_get_ext(certificate_.get(), index), decode);
    if (value == nullptr)
        context_.keepOpenSslMessage();
    return value;
}

unsigned int X509CertificateImp::SetBuffer(const unsigned char *data, unsigned int length, unsigned int format)
{
    if (data == nullptr || length == 0)
        return kNullLength;
    release();
    if (takeInput(data, length, format) != kOk)
        return kNothingUsable;
    OpenSslErrorScope errors;
    const unsigned char *p = encoded_.data();
    certificate_.reset(d2i_X509(nullptr, &p, static_cast<long>(encoded_.size())));
    if (!certificate_) {
        context_.keepOpenSslMessage();
        releaseEncoded();
        return kCertificateNotDecoded;
    }
    decoded_ = true;
    return kOk;
}

unsigned int X509CertificateImp::GetPemBuffer(unsigned char *output, unsigned int *length)
{
    if (const unsigned int result = checkOctetGetter(length))
        return result;
    return writePem(output, length);
}

unsigned int X509CertificateImp::GetSerialBuffer(unsigned char *output, unsigned int *length)
{
    if (const unsigned int result = checkOctetGetter(length))
        return result;
    return deliverEncodedContents(i2d_ASN1_INTEGER, X509_get0_serialNumber(certificate_.get()), output, length);
}

unsigned int X509CertificateImp::GetSubject(unsigned char *output, unsigned int *length)
{
    if (const unsigned int result = checkOctetGetter(length))
        return result;
    return deliverEncoding(i2d_X509_NAME, name(true), output, length);
}

unsigned int X509CertificateImp::GetIssuer(unsigned char *output, unsigned int *length)
{
    if (const unsigned int result = checkOctetGetter(length))
        return result;
    return deliverEncoding(i2d_X509_NAME, name(false), output, length);
}

unsigned int X509CertificateImp::GetDataToBeSigned(unsigned char *output, unsigned int *length)
{
    if (const unsigned int result = checkOctetGetter(length))
        return result;
    return deliverEncoding(i2d_re_X509_tbs, certificate_.get(), output, length);
}

unsigned int X509CertificateImp::parseKey()
{
    if (key_)
        return kOk;
    key_ = RsaPublicKey::fromPublicKeyInfo(X509_get_X509_PUBKEY(certificate_.get()));
    if (!key_) {
        context_.setLastError("public key is not an RSAPublicKey");
        return kNothingUsable;
    }
    return kOk;
}

unsigned int X509CertificateImp::deliverKeyPart(std::vector<unsigned char> RsaPublicKey::*part, unsigned char *output,
                                                unsigned int *length)
{
    if (const unsigned int result = checkOctetGetter(length))
        return result;
    if (parseKey() != kOk)
        return kNothingUsable;
    const std::vector<unsigned char> value = withoutLeadingZero((*key_).*part);
    return deliverOctets(value.data(), value.size(), output, length);
}

unsigned int X509CertificateImp::GetModulus(unsigned char *output, unsigned int *length)
{
    return deliverKeyPart(&RsaPublicKey::modulus, output, length);
}

unsigned int X509CertificateImp::GetPubExponent(unsigned char *output, unsigned int *length)
{
    return deliverKeyPart(&RsaPublicKey::exponent, output, length);
}

unsigned int X509CertificateImp::GetSignature(unsigned char *output, unsigned int *length)
{
    if (const unsigned int result = checkOctetGetter(length))
        return result;
    const ASN1_BIT_STRING *signature = nullptr;
    X509_get0_signature(&signature, nullptr, certificate_.get());
    return deliverWholeOctets(signature, output, length);
}

unsigned int X509CertificateImp::GetPublicKey(unsigned char *output, unsigned int *length)
{
    if (const unsigned int result = checkOctetGetter(length))
        return result;
    *length = 0;
    const ASN1_BIT_STRING *key = X509_get0_pubkey_bitstr(certificate_.get());
    if (key == nullptr)
        return kOk;
    return deliverWholeOctets(key, output, length);
}

unsigned int X509CertificateImp::GetSubjectKeyIdentifier(unsigned char *output, unsigned int *length)
{
    if (const unsigned int result = checkOctetGetter(length))
        return result;
    *length = 0;
    OpenSslErrorScope errors;
    Asn1OctetStringPtr identifier(
        decodeFirstExtension<ASN1_OCTET_STRING>(knownOids().subjectKeyIdentifier, d2i_ASN1_OCTET_STRING));
    if (!identifier)
        return kNotPresent;
    return deliverString(identifier.get(), output, length);
}

unsigned int X509CertificateImp::GetAuthorityKeyIdentifier(unsigned char *output, unsigned int *length)
{
    if (const unsigned int result = checkOctetGetter(length))
        return result;
    *length = 0;
    OpenSslErrorScope errors;
    AuthorityKeyIdPtr identifier(
        decodeFirstExtension<AUTHORITY_KEYID>(knownOids().authorityKeyIdentifier, d2i_AUTHORITY_KEYID));
    if (!identifier || identifier->keyid == nullptr)
        return kNotPresent;
    return deliverString(identifier->keyid, output, length);
}

unsigned int X509CertificateImp::GetNameAttribute(bool subject, unsigned int selector, unsigned char *output,
                                                  unsigned int *length, unsigned int index)
{
    if (const unsigned int result = checkOctetGetter(length))
        return result;
    *length = 0;
    const OidBytes *type = dnAttributeOid(selector);
    if (type == nullptr || index == 0)
        return kOk;
    const X509_NAME_ENTRY *found = nullptr;
    unsigned int seen = 0;
    walkFirstAttributes(name(subject), [&](const X509_NAME_ENTRY *entry) {
        if (oidEquals(X509_NAME_ENTRY_get_object(entry), *type) && ++seen == index) {
            found = entry;
            return false;
        }
        return true;
    });
    if (found == nullptr)
        return kOk;
    // The value's own encoding without its tag and length octets.
    return deliverEncodedContents(i2d_ASN1_PRINTABLE, X509_NAME_ENTRY_get_data(found), output, length);
}

unsigned int X509CertificateImp::CountNameAttributes(bool subject, unsigned int selector, unsigned int *count)
{
    if (const unsigned int result = checkGetter(count != nullptr, kNullLength))
        return result;
    *count = 0;
    const OidBytes *type = dnAttributeOid(selector);
    if (type == nullptr)
        return kOk;
    walkFirstAttributes(name(subject), [&](const X509_NAME_ENTRY *entry) {
        if (oidEquals(X509_NAME_ENTRY_get_object(entry), *type))
            ++*count;
        return true;
    });
    return kOk;
}

unsigned int X509CertificateImp::AddNameAttribute(bool subject, unsigned int selector, const char *text,
                                                  unsigned int length)
{
    if (length == 0)
        return kNullLength;
    if (text == nullptr)
        return kWrongParameter;
    if (!decoded_)
        return kNothingUsable;
    const OidBytes *type = dnAttributeOid(selector);
    if (type == nullptr)
        return kSelectorNotSupported;
    // The text ends at its first NUL, and never beyond the length given.
    const std::size_t size = strnlen(text, length);
    // OpenSSL takes the length as an int.
    if (size > static_cast<std::size_t>(INT_MAX))
        return kNothingUsable;
    if (!isPrintableStringText(text, size)) {
        context_.setLastError("value is not a PrintableString");
        return kNothingUsable;
    }
    OpenSslErrorScope errors;
    std::vector<unsigned char> der;
    appendDerElement(der, V_ASN1_OBJECT, type->data(), type->size());
    const unsigned char *p = der.data();
    Asn1ObjectPtr object(d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(der.size())));
    // loc -1 appends, set 0 opens a RelativeDistinguishedName of its own.
    if (!object ||
        !X509_NAME_add_entry_by_OBJ(name(subject), object.get(), V_ASN1_PRINTABLESTRING,
                                    reinterpret_cast<const unsigned char *>(text), static_cast<int>(size), -1, 0)) {
        context_.keepOpenSslMessage();
        return kNothingUsable;
    }
    markChanged();
    return kOk;
}

unsigned int X509CertificateImp::GetVersion(unsigned int *version)
{
    if (const unsigned int result = checkGetter(version != nullptr, kWrongParameter))
        return result;
    *version = static_cast<unsigned int>(X509_get_version(certificate_.get()));
    return kOk;
}

unsigned int X509CertificateImp::GetSignatureAlgorithm(unsigned int *code)
{
    if (const unsigned int result = checkGetter(code != nullptr, kWrongParameter))
        return result;
    *code = 0;
    const ASN1_OBJECT *algorithm = nullptr;
    X509_ALGOR_get0(&algorithm, nullptr, nullptr, X509_get0_tbs_sigalg(certificate_.get()));
    return storeKnownCode(signatureAlgorithmCode(algorithm), kUnknownAlgorithm, code);
}

unsigned int X509CertificateImp::GetPublicKeyAlgorithm(unsigned int *code)
{
    if (const unsigned int result = checkGetter(code != nullptr, kWrongParameter))
        return result;
    *code = 0;
    ASN1_OBJECT *algorithm = nullptr;
    X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(certificate_.get()));
    return storeKnownCode(publicKeyAlgorithmCode(algorithm), kUnknownAlgorithm, code);
}

unsigned int X509CertificateImp::GetECPublicKeyNamedCurveOID(unsigned int *code)
{
    if (const unsigned int result = checkGetter(code != nullptr, kWrongParameter))
        return result;
    *code = 0;
    X509_ALGOR *algorithm = nullptr;
    X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &algorithm, X509_get_X509_PUBKEY(certificate_.get()));
    const ASN1_OBJECT *type = nullptr;
    int parameterType = V_ASN1_UNDEF;
    const void *parameter = nullptr;
    X509_ALGOR_get0(&type, &parameterType, &parameter, algorithm);
    if (!oidEquals(type, knownOids().ecPublicKey) || parameterType == V_ASN1_UNDEF)
        return kNotEcKey;
    if (parameterType != V_ASN1_OBJECT)
        return kNothingUsable;
    return storeKnownCode(namedCurveCode(static_cast<const ASN1_OBJECT *>(parameter)), kUnknownCurve, code);
}

unsigned int X509CertificateImp::GetKeyUsage(unsigned int *mask)
{
    if (const unsigned int result = checkGetter(mask != nullptr, kWrongParameter))
        return result;
    *mask = 0;
    if (X509_get_ext_count(certificate_.get()) == 0)
        return kNothingUsable;
    OpenSslErrorScope errors;
    // Every keyUsage extension is read; the last one decides.
    for (int index = findExtension(certificate_.get(), knownOids().keyUsage); index >= 0;
         index = findExtension(certificate_.get(), knownOids().keyUsage, index)) {
        Asn1BitStringPtr bits(
            decodeExtension<ASN1_BIT_STRING>(X509_get_ext(certificate_.get(), index), d2i_ASN1_BIT_STRING));
        if (!bits) {
            context_.keepOpenSslMessage();
            *mask = 0;
            return kNothingUsable;
        }
        keyUsageMask(bits.get(), *mask);
    }
    return kOk;
}

unsigned int X509CertificateImp::GetExtendedKeyUsage(unsigned int *mask)
{
    if (const unsigned int result = checkGetter(mask != nullptr, kWrongParameter))
        return result;
    *mask = 0;
    if (X509_get_ext_count(certificate_.get()) == 0)
        return kNothingUsable;
    const int index = findExtension(certificate_.get(), knownOids().extKeyUsage);
    if (index < 0)
        return kOk;
    OpenSslErrorScope errors;
    ObjectStackPtr purposes(
        decodeExtension<EXTENDED_KEY_USAGE>(X509_get_ext(certificate_.get(), index), d2i_EXTENDED_KEY_USAGE));
    if (!purposes)
        return kNothingUsable;
    // A purpose listed twice is still one flag.
    for (int i = 0; i < sk_ASN1_OBJECT_num(purposes.get()); ++i)
        *mask |= extendedKeyUsageValue(sk_ASN1_OBJECT_value(purposes.get(), i));
    return kOk;
}

unsigned int X509CertificateImp::GetBasicConstraints(bool *isCA, int *pathLength)
{
    if (const unsigned int result = checkGetter(isCA != nullptr && pathLength != nullptr, kWrongParameter))
        return result;
    OpenSslErrorScope errors;
    BasicConstraintsPtr constraints(
        decodeFirstExtension<BASIC_CONSTRAINTS>(knownOids().basicConstraints, d2i_BASIC_CONSTRAINTS));
    if (!constraints)
        return kNotPresent;
    *isCA = constraints->ca != 0;
    *pathLength = -1;
    if (constraints->pathlen != nullptr) {
        int64_t value = 0;
        if (ASN1_INTEGER_get_int64(&value, constraints->pathlen))
            *pathLength = value > INT_MAX ? INT_MAX : (value < INT_MIN ? INT_MIN : static_cast<int>(value));
    }
    return kOk;
}

unsigned int X509CertificateImp::IsExtensionPresent(unsigned int selector, bool *present)
{
    if (const unsigned int result = checkGetter(present != nullptr, kWrongParameter))
        return result;
    *present = false;
    if (X509_get_ext_count(certificate_.get()) == 0)
        return kNotPresent;
    const OidBytes *oid = extensionOid(selector);
    if (oid == nullptr)
        return kUnknownExtension;
    *present = findExtension(certificate_.get(), *oid) >= 0;
    return kOk;
}

unsigned int X509CertificateImp::GetValidity(bool start, unsigned int *year, unsigned int *month, unsigned int *day,
                                             unsigned int *hour, unsigned int *minute, unsigned int *second,
                                             bool *zeroOffset)
{
    if (!decoded_)
        return kBufferNotSet;
    const ASN1_TIME *time = start ? X509_get0_notBefore(certificate_.get()) : X509_get0_notAfter(certificate_.get());
    TimeFields fields;
    // A time that doesn't parse leaves the caller's values as they were.
    if (time == nullptr || !parseTime(time, fields))
        return kOk;
    store(year, fields.year);
    store(month, fields.month);
    store(day, fields.day);
    store(hour, fields.hour);
    store(minute, fields.minute);
    store(second, fields.second);
    store(zeroOffset, fields.zeroOffset);
    return kOk;
}

bool X509CertificateImp::IsRootCertificate()
{
    if (!decoded_)
        return false;
    OpenSslErrorScope errors;
    unsigned char *subject = nullptr;
    unsigned char *issuer = nullptr;
    const int subjectSize = i2d_X509_NAME(name(true), &subject);
    OpenSslBytes ownedSubject(subject);
    const int issuerSize = i2d_X509_NAME(name(false), &issuer);
    OpenSslBytes ownedIssuer(issuer);
    return subjectSize > 0 && subjectSize == issuerSize &&
           std::memcmp(subject, issuer, static_cast<std::size_t>(subjectSize)) == 0;
}

bool X509CertificateImp::IsCACertificate()
{
    if (!decoded_)
        return false;
    if (IsRootCertificate())
        return true;
    const int count = X509_get_ext_count(certificate_.get());
    OpenSslErrorScope errors;
    for (int i = 0; i < count; ++i) {
        const X509_EXTENSION *extension = X509_get_ext(certificate_.get(), i);
        const ASN1_OBJECT *type = X509_EXTENSION_get_object(const_cast<X509_EXTENSION *>(extension));
        if (oidEquals(type, knownOids().basicConstraints)) {
            // cA decides, whatever the path length allows below it.
            BasicConstraintsPtr constraints(decodeExtension<BASIC_CONSTRAINTS>(extension, d2i_BASIC_CONSTRAINTS));
            return constraints && constraints->ca != 0;
        }
        if (oidEquals(type, knownOids().keyUsage)) {
            Asn1BitStringPtr bits(decodeExtension<ASN1_BIT_STRING>(extension, d2i_ASN1_BIT_STRING));
            if (!bits)
                return false;
        }
    }
    return false;
}

unsigned int X509CertificateImp::SetSignature(const unsigned char *data, unsigned int length)
{
    if (data == nullptr)
        return kWrongParameter;
    if (length == 0)
        return kNullLength;
    if (!decoded_)
        return kNothingUsable;
    // OpenSSL takes an int, and a negative one as "measure with strlen",
    // which would read to the first NUL instead of the octets given.
    if (length > static_cast<unsigned int>(INT_MAX))
        return kNothingUsable;
    const ASN1_BIT_STRING *current = nullptr;
    X509_get0_signature(&current, nullptr, certificate_.get());
    // The certificate owns its signature; OpenSSL only hands it out const.
    ASN1_BIT_STRING *signature = const_cast<ASN1_BIT_STRING *>(current);
    OpenSslErrorScope errors;
    if (!ASN1_BIT_STRING_set(signature, const_cast<unsigned char *>(data), static_cast<int>(length)))
        return kNothingUsable;
    // Every octet counts: no unused bits, and no trailing zero octets dropped.
    signature->flags &= ~0x07L;
    signature->flags |= ASN1_STRING_FLAG_BITS_LEFT;
    changed_ = true;
    return kOk;
}

unsigned int X509CertificateImp::SetPublicKey(unsigned int keyType, const unsigned char *modulus,
                                              unsigned int modulusLength, const unsigned char *exponent,
                                              unsigned int exponentLength)
{
    if (modulus == nullptr || exponent == nullptr)
        return kWrongParameter;
    if (modulusLength == 0 || exponentLength == 0)
        return kNullLength;
    if (keyType != 1)
        return kKeyTypeNotSupported;
    key_.reset();
    RsaPublicKey key;
    key.modulus.assign(modulus, modulus + modulusLength);
    key.exponent.assign(exponent, exponent + exponentLength);
    const std::vector<unsigned char> encoded = key.encode();
    if (!decoded_ || encoded.size() > static_cast<std::size_t>(INT_MAX))
        return kNothingUsable;
    OpenSslErrorScope errors;
    unsigned char *copy = static_cast<unsigned char *>(OPENSSL_malloc(encoded.size()));
    if (copy == nullptr)
        return kNothingUsable;
    std::memcpy(copy, encoded.data(), encoded.size());
    // rsaEncryption with the parameters field absent (V_ASN1_UNDEF); the
    // key info takes the copy over on success.
    if (!X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(certificate_.get()), OBJ_nid2obj(NID_rsaEncryption), V_ASN1_UNDEF,
                                nullptr, copy, static_cast<int>(encoded.size()))) {
        OPENSSL_free(copy);
        context_.keepOpenSslMessage();
        return kNothingUsable;
    }
    key_ = std::move(key);
    markChanged();
    return kOk;
}

} // namespace certcodec
