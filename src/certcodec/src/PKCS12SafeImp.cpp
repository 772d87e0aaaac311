#include "PKCS12SafeImp.h"

#include <string.h>

#include <openssl/core_names.h>

#include "EncodedOutput.h"
#include "OctetOutput.h"
#include "Pkcs12Walker.h"
#include "ResultCodes.h"
#include "qv/Buffer.h"

namespace certcodec
{

namespace
{

const char *const kRsaParts[] = {
    OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
    OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
    OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
    OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
};

unsigned int keyTypeCode(const EVP_PKEY *key)
{
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
        return 1;
    case EVP_PKEY_DSA:
        return 2;
    case EVP_PKEY_DH:
        return 3;
    default:
        return 0;
    }
}

SecretBignumPtr rsaValue(const EVP_PKEY *key, const char *name)
{
    BIGNUM *value = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &value) != 1)
        return nullptr;
    return SecretBignumPtr(value);
}

} // namespace

PKCS12SafeImp::PKCS12SafeImp(const PKCS12SafeImp &other)
    : input_(other.input_), verified_(other.verified_), loaded_(other.loaded_)
{
    if (other.container_) {
        OpenSslErrorScope errors;
        // The octets decoded once already; only memory can fail here.
        container_ = decodePkcs12(input_.data(), input_.size());
        if (!container_)
            throw std::bad_alloc();
    }
    // Certificates and keys are never changed once the walk has collected
    // them, so both objects may hold the same ones. A duplicate would have
    // to go through the certificate's encoding, which OpenSSL may write in a
    // form it then refuses.
    for (const auto &certificate : other.certificates_) {
        X509_up_ref(certificate.get());
        certificates_.emplace_back(certificate.get());
    }
    for (const auto &key : other.keys_) {
        EVP_PKEY_up_ref(key.get());
        keys_.emplace_back(key.get());
    }
}

void PKCS12SafeImp::releaseLists()
{
    certificates_.clear();
    keys_.clear();
}

unsigned int PKCS12SafeImp::SetBuffer(const unsigned char *data, unsigned int length, unsigned int)
{
    if (loaded_) {
        releaseLists();
        container_.reset();
        input_.clear();
        loaded_ = false;
    }
    verified_ = false;
    if (data == nullptr)
        return kNothingUsable;
    OpenSslErrorScope errors;
    container_ = decodePkcs12(data, length);
    if (!container_)
        return kNotPkcs12;
    input_ = qv::Buffer(data, length);
    loaded_ = true;
    return kOk;
}

unsigned int PKCS12SafeImp::Verify(unsigned int passwordLength, const char *password)
{
    if (!loaded_)
        return kBufferNotSet;
    if (password == nullptr)
        return kWrongParameter;
    verified_ = false;
    releaseLists();
    // The password as a C string: its first passwordLength octets, ending
    // early at a NUL. Nothing past that NUL is read, so a C string passed
    // with a generous length is not read beyond its end. The copy is wiped
    // when it goes.
    const std::size_t used = strnlen(password, passwordLength);
    qv::Buffer text(used + 1);
    std::memcpy(text.data(), password, used);
    text.data()[used] = 0;
    OpenSslErrorScope errors;
    Pkcs12Walker walker(container_.get(), reinterpret_cast<const char *>(text.data()));
    const unsigned int result = walker.walk(certificates_, keys_);
    if (result != kOk) {
        releaseLists();
        return result;
    }
    removeDuplicateCertificates();
    verified_ = true;
    return kOk;
}

void PKCS12SafeImp::removeDuplicateCertificates()
{
    std::vector<X509Ptr> unique;
    for (auto &certificate : certificates_) {
        bool seen = false;
        for (const auto &kept : unique)
            if (X509_cmp(kept.get(), certificate.get()) == 0) {
                seen = true;
                break;
            }
        if (!seen)
            unique.push_back(std::move(certificate));
    }
    certificates_ = std::move(unique);
}

unsigned int PKCS12SafeImp::readyState() const
{
    if (!loaded_)
        return kBufferNotSet;
    if (!verified_)
        return kNotVerified;
    return kOk;
}

unsigned int PKCS12SafeImp::GetNumberOfCerts(unsigned int *count) const
{
    if (const unsigned int state = readyState())
        return state;
    if (count == nullptr)
        return kNullLength;
    *count = static_cast<unsigned int>(certificates_.size());
    return kOk;
}

unsigned int PKCS12SafeImp::GetCertificate(unsigned int index, unsigned char *output, unsigned int *length) const
{
    if (const unsigned int state = readyState())
        return state;
    if (length == nullptr)
        return kNullLength;
    if (index == 0 || index > certificates_.size())
        return kWrongParameter;
    return deliverEncoding(i2d_X509, certificates_[index - 1].get(), output, length);
}

unsigned int PKCS12SafeImp::GetNumberOfKeys(unsigned int *count) const
{
    if (const unsigned int state = readyState())
        return state;
    if (count == nullptr)
        return kNullLength;
    *count = static_cast<unsigned int>(keys_.size());
    return kOk;
}

unsigned int PKCS12SafeImp::GetPrivKeyType(unsigned int index, unsigned int *type) const
{
    if (const unsigned int state = readyState())
        return state;
    if (type == nullptr || index == 0 || index > keys_.size())
        return kWrongParameter;
    const unsigned int code = keyTypeCode(keys_[index - 1].get());
    if (code == 0)
        return kPrivateKeyTypeUnsupported;
    *type = code;
    return kOk;
}

unsigned int PKCS12SafeImp::GetPrivKeyData(unsigned int index, unsigned int part, unsigned char *output,
                                           unsigned int *length) const
{
    if (const unsigned int state = readyState())
        return state;
    if (length == nullptr)
        return kNullLength;
    if (index == 0 || index > keys_.size())
        return kWrongParameter;
    const EVP_PKEY *key = keys_[index - 1].get();
    if (keyTypeCode(key) != 1)
        return kPrivateKeyTypeUnsupported;
    OpenSslErrorScope errors;
    if (!rsaValue(key, OSSL_PKEY_PARAM_RSA_N))
        return kNothingUsable;
    if (part == 0 || part > sizeof kRsaParts / sizeof kRsaParts[0])
        return kWrongParameter;
    SecretBignumPtr value = rsaValue(key, kRsaParts[part - 1]);
    if (!value)
        return kNothingUsable;
    // Unsigned big-endian without leading zero octets; the transit copy is
    // wiped when it goes.
    qv::Buffer octets(static_cast<std::size_t>(BN_num_bytes(value.get())));
    if (!octets.empty())
        BN_bn2bin(value.get(), octets.data());
    return deliverOctets(octets.data(), octets.size(), output, length);
}

unsigned int PKCS12SafeImp::GetAppropriateCertificate(unsigned int keyIndex, unsigned int *certificateIndex) const
{
    if (const unsigned int state = readyState())
        return state;
    if (certificateIndex == nullptr || keyIndex == 0 || keyIndex > keys_.size())
        return kWrongParameter;
    if (certificates_.empty())
        return kNoCertificates;
    *certificateIndex = 0;
    OpenSslErrorScope errors;
    const EVP_PKEY *key = keys_[keyIndex - 1].get();
    SecretBignumPtr modulus;
    if (keyTypeCode(key) == 1)
        modulus = rsaValue(key, OSSL_PKEY_PARAM_RSA_N);
    if (!modulus)
        return kNothingUsable;
    for (std::size_t i = 0; i < certificates_.size(); ++i) {
        const EVP_PKEY *publicKey = X509_get0_pubkey(certificates_[i].get());
        if (publicKey == nullptr || EVP_PKEY_get_base_id(publicKey) != EVP_PKEY_RSA)
            continue;
        SecretBignumPtr candidate = rsaValue(publicKey, OSSL_PKEY_PARAM_RSA_N);
        if (candidate && BN_cmp(candidate.get(), modulus.get()) == 0) {
            *certificateIndex = static_cast<unsigned int>(i + 1);
            break;
        }
    }
    return kOk;
}

} // namespace certcodec
