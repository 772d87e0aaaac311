#ifndef APP_CRYPTO_ENGINES_H
#define APP_CRYPTO_ENGINES_H

#include <cstddef>
#include <string>

#include <boost/shared_ptr.hpp>

#include "app/object/IKey.h"
#include "qv/Buffer.h"
#include "qv/Visibility.h"

namespace card
{
class IChannel;
}

namespace app
{
namespace crypto
{

// A signature engine of an application for one algorithm.
class QV_VISIBLE ISignature
{
public:
    // 0 signs; every other value verifies.
    enum OperationMode : int { SIGN = 0, VERIFY = 1 };

    virtual ~ISignature() = default;
    virtual const std::string &getAlgorithm() const = 0;
    virtual qv::Buffer sign(card::IChannel &channel, const qv::Buffer &data) const = 0;
    virtual bool verify(card::IChannel &channel, const qv::Buffer &data, const qv::Buffer &signature) const = 0;
    virtual void init(card::IChannel &channel, OperationMode mode, const object::IKey &key) = 0;
};

// A cipher engine of an application for one algorithm.
class QV_VISIBLE ICipher
{
public:
    // 1 deciphers; every other value enciphers.
    enum OperationMode : int { ENCIPHER = 0, DECIPHER = 1 };

    virtual ~ICipher() = default;
    virtual const std::string &getAlgorithm() const = 0;
    virtual qv::Buffer decipher(card::IChannel &channel, const qv::Buffer &data) const = 0;
    virtual qv::Buffer encipher(card::IChannel &channel, const qv::Buffer &data) const = 0;
    virtual void init(card::IChannel &channel, OperationMode mode, const object::IKey &key) = 0;
};

// Generates a key pair on the card into two objects made by the factory.
class QV_VISIBLE IKeyPairGenerator
{
public:
    virtual ~IKeyPairGenerator() = default;
    virtual void generate(card::IChannel &channel, const boost::shared_ptr<object::IPrivateKey> &privateKey,
                          const boost::shared_ptr<object::IPublicKey> &publicKey) const = 0;
};

// Random bytes from the card.
class QV_VISIBLE IRandom
{
public:
    virtual ~IRandom() = default;
    virtual qv::Buffer generateRandom(card::IChannel &channel, std::size_t length) = 0;
};

// Named by the application's digest query, which every application of this
// system refuses; no operation of its own.
class QV_VISIBLE IMessageDigest
{
public:
    virtual ~IMessageDigest() = default;
};

} // namespace crypto
} // namespace app

#endif
