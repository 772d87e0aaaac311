#ifndef APP_OBJECT_IKEY_H
#define APP_OBJECT_IKEY_H

#include <cstdint>
#include <string>
#include <vector>

#include "app/object/ICardObject.h"

namespace app
{
namespace object
{

class QV_VISIBLE IKey : public virtual ICardObject
{
public:
    // Usage bits, PKCS#15 key-usage order.
    enum : unsigned short {
        USAGE_ENCRYPT = 0x200,
        USAGE_DECRYPT = 0x100,
        USAGE_SIGN = 0x080,
        USAGE_SIGN_RECOVER = 0x040,
        USAGE_WRAP = 0x020,
        USAGE_UNWRAP = 0x010,
        USAGE_VERIFY = 0x008,
        USAGE_VERIFY_RECOVER = 0x004,
        USAGE_DERIVE = 0x002,
        USAGE_NON_REPUDIATION = 0x001
    };
    // Access-flag bits.
    enum : unsigned char {
        ACCESS_SENSITIVE = 0x10,
        ACCESS_EXTRACTABLE = 0x08,
        ACCESS_ALWAYS_SENSITIVE = 0x04,
        ACCESS_NEVER_EXTRACTABLE = 0x02,
        ACCESS_LOCAL = 0x01
    };

    virtual const qv::Buffer &getId() const = 0;
    virtual void setId(const qv::Buffer &id) = 0;
    virtual const unsigned short &getUsage() const = 0;
    virtual void setUsage(const unsigned short &usage) = 0;
    virtual bool isNative() const = 0;
    virtual void setNative(bool native) = 0;
    virtual const boost::optional<unsigned char> &getAccessFlags() const = 0;
    virtual void setAccessFlags(unsigned char flags) = 0;
    virtual const boost::optional<Date> &getStartDate() const = 0;
    virtual void setStartDate(const Date &date) = 0;
    virtual const boost::optional<Date> &getEndDate() const = 0;
    virtual void setEndDate(const Date &date) = 0;
    virtual const boost::optional<std::vector<std::string>> &getStringList() const = 0;
    virtual void setStringList(const std::vector<std::string> &list) = 0;
    // The key's default algorithm identifier.
    virtual std::string getAlgorithm() const = 0;
};

class QV_VISIBLE IPrivateKey : public virtual IKey
{
public:
    // 0 is RSA, the only kind.
    using PrivateKeyType = std::uint32_t;

    virtual PrivateKeyType getKeyType() const = 0;
    // A DER X.501 Name.
    virtual const boost::optional<qv::Buffer> &getSubjectName() const = 0;
    virtual void setSubjectName(const qv::Buffer &subject) = 0;
};

class QV_VISIBLE IPrivateRSAKey : public virtual IPrivateKey
{
public:
    // Big-endian unsigned numbers.
    virtual void setCrtComponents(const qv::Buffer &p, const qv::Buffer &q, const qv::Buffer &dp, const qv::Buffer &dq,
                                  const qv::Buffer &pInv, const qv::Buffer &qInv) = 0;
    virtual const qv::Buffer &getP() const = 0;
    virtual const qv::Buffer &getQ() const = 0;
    virtual const qv::Buffer &getDp() const = 0;
    virtual const qv::Buffer &getDq() const = 0;
    virtual const qv::Buffer &getPInv() const = 0;
    virtual const qv::Buffer &getQInv() const = 0;
    virtual const qv::Buffer &getPath() const = 0;
    // Bits.
    virtual const unsigned short &getModulusLength() const = 0;
    virtual void setModulusLength(unsigned short bits) = 0;
    virtual const qv::Buffer &getPublicExponent() const = 0;
    virtual void setPublicExponent(const qv::Buffer &exponent) = 0;
};

class QV_VISIBLE IPublicKey : public virtual IKey
{
public:
    // 0 is RSA, the only kind.
    using PublicKeyType = std::uint32_t;

    virtual PublicKeyType getKeyType() const = 0;
    virtual const boost::optional<qv::Buffer> &getSubjectName() const = 0;
    virtual void setSubjectName(const qv::Buffer &subject) = 0;
};

class QV_VISIBLE IPublicRSAKey : public virtual IPublicKey
{
public:
    virtual const qv::Buffer &getPath() const = 0;
    virtual const unsigned short &getModulusLength() const = 0;
    virtual void setModulusLength(unsigned short bits) = 0;
    virtual const qv::Buffer &getModulus() const = 0;
    virtual void setModulus(const qv::Buffer &modulus) = 0;
    virtual const qv::Buffer &getPublicExponent() const = 0;
    virtual void setPublicExponent(const qv::Buffer &exponent) = 0;
};

// Named by the factory and the repository only: no secret key is created
// or listed.
class QV_VISIBLE ISecretKey : public virtual IKey
{
public:
    using SecretKeyType = std::uint32_t;
};

} // namespace object
} // namespace app

#endif
