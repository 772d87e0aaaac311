#ifndef TARVOPKCS11_MECHANISMTABLES_H
#define TARVOPKCS11_MECHANISMTABLES_H

#include <cstddef>
#include <map>
#include <string>

#include "Pkcs11Types.h"

namespace pkcs11
{
namespace mechanism
{

// Every OID text the mechanisms hand to the cryptography engines, once.
namespace oid
{
inline constexpr char MD2[] = "1.2.840.113549.2.2";
inline constexpr char MD5[] = "1.2.840.113549.2.5";
inline constexpr char SHA1[] = "1.3.14.3.2.26";
inline constexpr char SHA224[] = "2.16.840.1.101.3.4.2.4";
inline constexpr char SHA256[] = "2.16.840.1.101.3.4.2.1";
inline constexpr char SHA384[] = "2.16.840.1.101.3.4.2.2";
inline constexpr char SHA512[] = "2.16.840.1.101.3.4.2.3";
inline constexpr char RIPEMD128[] = "1.3.36.3.2.2";
inline constexpr char RIPEMD160[] = "1.3.36.3.2.1";

inline constexpr char RSA_PKCS[] = "1.2.840.113549.1.1.1";
inline constexpr char MD2_RSA[] = "1.2.840.113549.1.1.2";
inline constexpr char MD5_RSA[] = "1.2.840.113549.1.1.4";
inline constexpr char SHA1_RSA[] = "1.2.840.113549.1.1.5";
inline constexpr char SHA224_RSA[] = "1.2.840.113549.1.1.14";
inline constexpr char SHA256_RSA[] = "1.2.840.113549.1.1.11";
inline constexpr char SHA384_RSA[] = "1.2.840.113549.1.1.12";
inline constexpr char SHA512_RSA[] = "1.2.840.113549.1.1.13";
inline constexpr char RIPEMD128_RSA[] = "1.3.36.3.3.1.3";
inline constexpr char RIPEMD160_RSA[] = "1.3.36.3.3.1.2";

// The RSA key factory.
inline constexpr char RSA_KEY_FACTORY[] = "2.5.8.1.1";
} // namespace oid

// One row of a table: the type, the algorithm text for the engines or the
// card, and the key sizes C_GetMechanismInfo reports.
struct MechanismDescription {
    CK_MECHANISM_TYPE type;
    const char *algorithm;
    CK_ULONG minKeySize;
    CK_ULONG maxKeySize;
};

using MechanismMap = std::map<CK_MECHANISM_TYPE, std::string>;

class MechanismTable
{
public:
    template <std::size_t N> constexpr MechanismTable(const MechanismDescription (&rows)[N]) : rows_(rows), count_(N) {}

    const MechanismDescription *begin() const { return rows_; }
    const MechanismDescription *end() const { return rows_ + count_; }
    std::size_t size() const { return count_; }

    // Type to algorithm text; a later row of the same type wins.
    MechanismMap getMechanismMap() const;
    // Sets the flags and, when the table has a row of the type, the key
    // sizes of its last such row; otherwise the sizes stay as given.
    CK_MECHANISM_INFO &lookupMechanismInfo(CK_MECHANISM_INFO &info, CK_FLAGS flags, CK_MECHANISM_TYPE type) const;

private:
    const MechanismDescription *rows_;
    std::size_t count_;
};

namespace tables
{
extern const MechanismTable digest;
extern const MechanismTable symmetricCipher;
extern const MechanismTable secretKeyGeneration;
extern const MechanismTable signature;
extern const MechanismTable verification;
extern const MechanismTable signRecover;
extern const MechanismTable verifyRecover;
extern const MechanismTable rsaEncryption;
} // namespace tables

// The one key-pair entry, which has no table.
constexpr CK_MECHANISM_TYPE KEY_PAIR_GEN_TYPE = CKM_RSA_PKCS_KEY_PAIR_GEN;
inline constexpr char KEY_PAIR_GEN_ALGORITHM[] = "HW_SUPPORTED";
constexpr CK_ULONG KEY_PAIR_GEN_MIN_KEY_SIZE = 1024;
constexpr CK_ULONG KEY_PAIR_GEN_MAX_KEY_SIZE = 2048;

// The flags with which each table's entries enter a token's list.
namespace flags
{
constexpr CK_FLAGS DIGEST = CKF_DIGEST;
constexpr CK_FLAGS SYMMETRIC_ENCRYPT = CKF_ENCRYPT;
constexpr CK_FLAGS SYMMETRIC_DECRYPT = CKF_DECRYPT;
constexpr CK_FLAGS SECRET_KEY_GENERATION = CKF_GENERATE;
constexpr CK_FLAGS KEY_PAIR_GENERATION = CKF_GENERATE_KEY_PAIR | CKF_HW;
constexpr CK_FLAGS RSA_ENCRYPT = CKF_ENCRYPT;
constexpr CK_FLAGS RSA_DECRYPT = CKF_DECRYPT | CKF_HW;
constexpr CK_FLAGS SIGN = CKF_SIGN | CKF_HW;
constexpr CK_FLAGS SIGN_RECOVER = CKF_SIGN_RECOVER | CKF_HW;
constexpr CK_FLAGS VERIFY = CKF_VERIFY;
constexpr CK_FLAGS VERIFY_RECOVER = CKF_VERIFY_RECOVER;
} // namespace flags

} // namespace mechanism
} // namespace pkcs11

#endif
