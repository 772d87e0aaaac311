#include "P11Mechanism.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "MechanismTables.h"
#include "P11Exception.h"
#include "cryptoapi/MessageDigest.h"

namespace pkcs11
{
namespace mechanism
{

namespace
{

// The digest of each hash-and-sign type: its OID text, the DER content
// bytes of that OID and the digest length.
struct DigestOfType {
    CK_MECHANISM_TYPE type;
    const char *oid;
    unsigned char der[9];
    std::size_t derLength;
    std::size_t digestLength;
};

const DigestOfType digestsOfTypes[] = {
    {CKM_MD2_RSA_PKCS, oid::MD2, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x02}, 8, 16},
    {CKM_MD5_RSA_PKCS, oid::MD5, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05}, 8, 16},
    {CKM_SHA1_RSA_PKCS, oid::SHA1, {0x2B, 0x0E, 0x03, 0x02, 0x1A}, 5, 20},
    {CKM_RIPEMD128_RSA_PKCS, oid::RIPEMD128, {0x2B, 0x24, 0x03, 0x02, 0x02}, 5, 16},
    {CKM_RIPEMD160_RSA_PKCS, oid::RIPEMD160, {0x2B, 0x24, 0x03, 0x02, 0x01}, 5, 20},
    {CKM_SHA256_RSA_PKCS, oid::SHA256, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}, 9, 32},
    {CKM_SHA384_RSA_PKCS, oid::SHA384, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}, 9, 48},
    {CKM_SHA512_RSA_PKCS, oid::SHA512, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}, 9, 64},
    {CKM_SHA224_RSA_PKCS, oid::SHA224, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04}, 9, 28},
};

const DigestOfType *findDigest(CK_MECHANISM_TYPE type)
{
    for (const DigestOfType &row : digestsOfTypes)
        if (row.type == type)
            return &row;
    return nullptr;
}

// The shortest padding string PKCS#1 v1.5 allows.
constexpr std::size_t MIN_PADDING_LENGTH = 8;

} // namespace

P11Mechanism::P11Mechanism() : mechanism_{0, nullptr, 0}, mechanismInfo_{0, 0, 0} {}

P11Mechanism::~P11Mechanism()
{
    std::memset(&mechanism_, 0, sizeof(mechanism_));
    std::memset(&mechanismInfo_, 0, sizeof(mechanismInfo_));
}

void P11Mechanism::checkDataLength(CK_ULONG length)
{
    if (length > MAX_DATA_LENGTH)
        P11_THROW(CKR_HOST_MEMORY);
}

CK_ULONG P11Mechanism::getUpdateOutputLength(CK_ULONG inputLength)
{
    return getOutputLength(inputLength);
}

CK_ULONG P11Mechanism::getFinalOutputLength()
{
    return 0;
}

void P11Mechanism::hashInit(CK_MECHANISM_PTR)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}

void P11Mechanism::hashUpdate(unsigned char *const, CK_ULONG)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}

void P11Mechanism::hashFinal(unsigned char *, CK_ULONG *)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}

void P11Mechanism::encryptInit(CK_MECHANISM_PTR, const std::shared_ptr<P11Object> &, const std::shared_ptr<P11Token> &)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}

void P11Mechanism::encryptUpdate(unsigned char *const, CK_ULONG, unsigned char *, CK_ULONG *)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}

void P11Mechanism::encryptFinal(unsigned char *, CK_ULONG *)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}

void P11Mechanism::decryptInit(CK_MECHANISM_PTR, const std::shared_ptr<P11Object> &, const std::shared_ptr<P11Token> &)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}

void P11Mechanism::decryptUpdate(unsigned char *const, CK_ULONG, unsigned char *, CK_ULONG *)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}

void P11Mechanism::decryptFinal(unsigned char *, CK_ULONG *)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}

void P11Mechanism::signInit(CK_MECHANISM_PTR, const std::shared_ptr<P11Object> &, const std::shared_ptr<P11Token> &)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}

void P11Mechanism::signUpdate(unsigned char *const, CK_ULONG)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}

void P11Mechanism::signFinal(unsigned char *, CK_ULONG *)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}

void P11Mechanism::signRecoverInit(CK_MECHANISM_PTR, const std::shared_ptr<P11Object> &,
                                   const std::shared_ptr<P11Token> &)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}

void P11Mechanism::signRecover(unsigned char *const, CK_ULONG, unsigned char *, CK_ULONG *)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}

void P11Mechanism::verifyInit(CK_MECHANISM_PTR, const std::shared_ptr<P11Object> &, const std::shared_ptr<P11Token> &)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}

void P11Mechanism::verifyUpdate(unsigned char *const, CK_ULONG)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}

void P11Mechanism::verifyFinal(unsigned char *, CK_ULONG)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}

void P11Mechanism::verifyRecoverInit(CK_MECHANISM_PTR, const std::shared_ptr<P11Object> &,
                                     const std::shared_ptr<P11Token> &)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}

void P11Mechanism::verifyRecover(unsigned char *const, CK_ULONG, unsigned char *, CK_ULONG *)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}

void P11Mechanism::keyPairGenInit(CK_MECHANISM_PTR, const std::shared_ptr<P11Token> &)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}

void P11Mechanism::keyPairGen(CK_ATTRIBUTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG, CK_ULONG *, CK_ULONG *)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}

void P11Mechanism::secKeyGenInit(CK_MECHANISM_PTR, const std::shared_ptr<P11Token> &)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}

qv::Buffer P11Mechanism::secKeyGen(CK_ATTRIBUTE_PTR, CK_ULONG)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}

void P11Mechanism::copyIdentityTo(P11Mechanism &other) const
{
    other.mechanism_.mechanism = mechanism_.mechanism;
    other.mechanismInfo_ = mechanismInfo_;
    other.algorithm_ = algorithm_;
}

void P11Mechanism::setParameter(void *const parameter, const CK_ULONG length)
{
    if ((parameter != nullptr) != (length != 0))
        P11_THROW(CKR_MECHANISM_PARAM_INVALID);
    // The copy is made before the old one goes, so a failed allocation keeps
    // the previous parameter; the buffer wipes what it releases.
    qv::Buffer copy(parameter, length);
    parameter_ = std::move(copy);
    mechanism_.pParameter = parameter_.empty() ? nullptr : parameter_.data();
    mechanism_.ulParameterLen = parameter_.size();
}

bool P11Mechanism::isPaddingMechanism(CK_MECHANISM_TYPE type)
{
    return type == CKM_DES_CBC_PAD || type == CKM_RSA_PKCS || type == CKM_AES_CBC_PAD;
}

bool P11Mechanism::isRC2Algorithm(const std::string &algorithm)
{
    return algorithm == "RC2/ECB" || algorithm == "RC2/CBC";
}

std::string P11Mechanism::getKeyAlgorithm(const std::string &transformation)
{
    return transformation.substr(0, transformation.find('/'));
}

bool P11Mechanism::needsIV(const std::string &transformation)
{
    const std::size_t slash = transformation.find('/');
    return slash != std::string::npos && transformation.compare(slash + 1, std::string::npos, "CBC") == 0;
}

std::string P11Mechanism::getDigestOid(CK_MECHANISM_TYPE type)
{
    const DigestOfType *digest = findDigest(type);
    return digest ? digest->oid : std::string();
}

qv::Buffer P11Mechanism::hash(const qv::Buffer &data, CK_ULONG type) const
{
    const std::string digestOid = getDigestOid(type);
    if (digestOid.empty())
        return data;
    try {
        std::unique_ptr<cryptoapi::MessageDigest> engine(cryptoapi::MessageDigest::getInstance(digestOid));
        // Data is fed only when there is some, so empty data gives the digest
        // of the empty message; the engine takes at most UINT_MAX at a time.
        for (std::size_t offset = 0; offset < data.size();) {
            const auto piece = static_cast<unsigned int>(std::min<std::size_t>(data.size() - offset, UINT_MAX));
            engine->update(data.data() + offset, piece);
            offset += piece;
        }
        qv::Buffer digest(engine->getDigestLength());
        engine->digest(digest.data(), static_cast<unsigned int>(digest.size()));
        return digest;
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &) {
        P11_THROW(CKR_FUNCTION_FAILED);
    }
}

qv::Buffer P11Mechanism::createDigestInfo(const qv::Buffer &hash, CK_ULONG type) const
{
    if (type == CKM_RSA_PKCS)
        return hash;
    const DigestOfType *digest = findDigest(type);
    if (!digest)
        P11_THROW(CKR_FUNCTION_FAILED);
    const std::size_t total = hash.size() + digest->derLength + 10;
    // Every length is written in one byte (DER short form), which holds
    // values up to 127; the outer one is the largest.
    if (total - 2 > 127)
        P11_THROW(CKR_FUNCTION_FAILED);
    qv::Buffer info(total);
    unsigned char *out = info.data();
    *out++ = 0x30;
    *out++ = static_cast<unsigned char>(total - 2);
    *out++ = 0x30;
    *out++ = static_cast<unsigned char>(digest->derLength + 4);
    *out++ = 0x06;
    *out++ = static_cast<unsigned char>(digest->derLength);
    out = std::copy(digest->der, digest->der + digest->derLength, out);
    *out++ = 0x05;
    *out++ = 0x00;
    *out++ = 0x04;
    *out++ = static_cast<unsigned char>(hash.size());
    std::copy(hash.begin(), hash.end(), out);
    return info;
}

qv::Buffer P11Mechanism::removePKCS1Padding(const qv::Buffer &data, CK_ULONG type) const
{
    if (type == CKM_RSA_PKCS)
        return data;
    const DigestOfType *digest = findDigest(type);
    if (!digest)
        P11_THROW(CKR_GENERAL_ERROR);
    // Exactly the prefix createDigestInfo writes for a digest of the type's
    // length, then the digest and nothing more: a looser parse admits forged
    // signatures under small exponents.
    const qv::Buffer expected = createDigestInfo(qv::Buffer(digest->digestLength), type);
    const std::size_t prefix = expected.size() - digest->digestLength;
    if (data.size() != expected.size() || !std::equal(expected.begin(), expected.begin() + prefix, data.begin()))
        P11_THROW(CKR_GENERAL_ERROR);
    return qv::Buffer(data.data() + prefix, digest->digestLength);
}

qv::Buffer P11Mechanism::removeFillBytes(const qv::Buffer &data, CK_ULONG) const
{
    // 00, block type, at least eight padding bytes, 00, at least one byte.
    if (data.size() < 2 + MIN_PADDING_LENGTH + 2 || data.data()[0] != 0x00)
        P11_THROW(CKR_GENERAL_ERROR);
    const unsigned char blockType = data.data()[1];
    if (blockType != 0x01 && blockType != 0x02)
        P11_THROW(CKR_GENERAL_ERROR);
    const unsigned char *padding = data.data() + 2;
    const unsigned char *separator = std::find(padding, data.end(), 0x00);
    if (separator == data.end() || separator + 1 == data.end())
        P11_THROW(CKR_GENERAL_ERROR);
    if (static_cast<std::size_t>(separator - padding) < MIN_PADDING_LENGTH)
        P11_THROW(CKR_GENERAL_ERROR);
    // Type 02 padding is non-zero by construction of the search.
    if (blockType == 0x01 && std::any_of(padding, separator, [](unsigned char b) { return b != 0xFF; }))
        P11_THROW(CKR_GENERAL_ERROR);
    return qv::Buffer(separator + 1, static_cast<std::size_t>(data.end() - separator - 1));
}

} // namespace mechanism
} // namespace pkcs11
