#include "MechanismTables.h"

namespace pkcs11
{
namespace mechanism
{

MechanismMap MechanismTable::getMechanismMap() const
{
    MechanismMap map;
    for (const MechanismDescription &row : *this)
        map[row.type] = row.algorithm;
    return map;
}

CK_MECHANISM_INFO &MechanismTable::lookupMechanismInfo(CK_MECHANISM_INFO &info, CK_FLAGS flags,
                                                       CK_MECHANISM_TYPE type) const
{
    info.flags = flags;
    for (const MechanismDescription &row : *this) {
        if (row.type == type) {
            info.ulMinKeySize = row.minKeySize;
            info.ulMaxKeySize = row.maxKeySize;
        }
    }
    return info;
}

namespace
{

// Key sizes: bytes for the symmetric tables, bits for the RSA tables.
const MechanismDescription digestRows[] = {
    {CKM_SHA_1, oid::SHA1, 0, 0},    {CKM_SHA256, oid::SHA256, 0, 0},       {CKM_SHA384, oid::SHA384, 0, 0},
    {CKM_SHA512, oid::SHA512, 0, 0}, {CKM_SHA224, oid::SHA224, 0, 0},       {CKM_MD2, oid::MD2, 0, 0},
    {CKM_MD5, oid::MD5, 0, 0},       {CKM_RIPEMD128, oid::RIPEMD128, 0, 0}, {CKM_RIPEMD160, oid::RIPEMD160, 0, 0},
};

// The padding types share the transformation of their plain twins; the
// type decides the padding.
const MechanismDescription symmetricCipherRows[] = {
    {CKM_DES_ECB, "DES/ECB", 8, 8},     {CKM_DES_CBC, "DES/CBC", 8, 8},
    {CKM_DES3_ECB, "DES3/ECB", 24, 24}, {CKM_DES3_CBC, "DES3/CBC", 24, 24},
    {CKM_DES_CBC_PAD, "DES/CBC", 8, 8}, {CKM_AES_ECB, "AES/ECB", 16, 32},
    {CKM_AES_CBC, "AES/CBC", 16, 32},   {CKM_AES_CBC_PAD, "AES/CBC", 16, 32},
    {CKM_RC2_ECB, "RC2/ECB", 1, 128},   {CKM_RC2_CBC, "RC2/CBC", 1, 128},
    {CKM_RC4, "ARC4", 1, 256},          {CKM_RC5_ECB, "RC5/ECB", 1, 255},
    {CKM_RC5_CBC, "RC5/CBC", 1, 255},
};

const MechanismDescription secretKeyGenerationRows[] = {
    {CKM_DES_KEY_GEN, "DES", 8, 8},    {CKM_DES3_KEY_GEN, "DES3", 24, 24}, {CKM_RC2_KEY_GEN, "RC2", 1, 128},
    {CKM_RC4_KEY_GEN, "ARC4", 1, 256}, {CKM_RC5_KEY_GEN, "RC5", 1, 255},   {CKM_AES_KEY_GEN, "AES", 16, 32},
};

// The signature and verification tables are two tables with the same rows.
const MechanismDescription signatureRows[] = {
    {CKM_SHA1_RSA_PKCS, oid::SHA1_RSA, 1024, 2048},
    {CKM_RSA_PKCS, oid::RSA_PKCS, 1024, 2048},
    {CKM_MD2_RSA_PKCS, oid::MD2_RSA, 1024, 2048},
    {CKM_MD5_RSA_PKCS, oid::MD5_RSA, 1024, 2048},
    {CKM_SHA224_RSA_PKCS, oid::SHA224_RSA, 1024, 2048},
    {CKM_SHA256_RSA_PKCS, oid::SHA256_RSA, 1024, 2048},
    {CKM_SHA384_RSA_PKCS, oid::SHA384_RSA, 1024, 2048},
    {CKM_SHA512_RSA_PKCS, oid::SHA512_RSA, 1024, 2048},
    {CKM_RIPEMD128_RSA_PKCS, oid::RIPEMD128_RSA, 1024, 2048},
    {CKM_RIPEMD160_RSA_PKCS, oid::RIPEMD160_RSA, 1024, 2048},
};

const MechanismDescription verificationRows[] = {
    {CKM_SHA1_RSA_PKCS, oid::SHA1_RSA, 1024, 2048},
    {CKM_RSA_PKCS, oid::RSA_PKCS, 1024, 2048},
    {CKM_MD2_RSA_PKCS, oid::MD2_RSA, 1024, 2048},
    {CKM_MD5_RSA_PKCS, oid::MD5_RSA, 1024, 2048},
    {CKM_SHA224_RSA_PKCS, oid::SHA224_RSA, 1024, 2048},
    {CKM_SHA256_RSA_PKCS, oid::SHA256_RSA, 1024, 2048},
    {CKM_SHA384_RSA_PKCS, oid::SHA384_RSA, 1024, 2048},
    {CKM_SHA512_RSA_PKCS, oid::SHA512_RSA, 1024, 2048},
    {CKM_RIPEMD128_RSA_PKCS, oid::RIPEMD128_RSA, 1024, 2048},
    {CKM_RIPEMD160_RSA_PKCS, oid::RIPEMD160_RSA, 1024, 2048},
};

const MechanismDescription signRecoverRows[] = {{CKM_RSA_PKCS, oid::RSA_PKCS, 1024, 2048}};
const MechanismDescription verifyRecoverRows[] = {{CKM_RSA_PKCS, oid::RSA_PKCS, 1024, 2048}};
const MechanismDescription rsaEncryptionRows[] = {{CKM_RSA_PKCS, oid::RSA_PKCS, 1024, 2048}};

} // namespace

namespace tables
{
const MechanismTable digest(digestRows);
const MechanismTable symmetricCipher(symmetricCipherRows);
const MechanismTable secretKeyGeneration(secretKeyGenerationRows);
const MechanismTable signature(signatureRows);
const MechanismTable verification(verificationRows);
const MechanismTable signRecover(signRecoverRows);
const MechanismTable verifyRecover(verifyRecoverRows);
const MechanismTable rsaEncryption(rsaEncryptionRows);
} // namespace tables

} // namespace mechanism
} // namespace pkcs11
