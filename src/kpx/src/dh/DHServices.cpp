#include "dh/DHServices.h"

#include <cstring>

#include <cryptopp/dh.h>
#include <cryptopp/nbtheory.h>

#include "cryptoapi/AlgorithmParameters.h"
#include "cryptoapi/Exceptions.h"
#include "cryptoapi/KeyPair.h"
#include "dh/KPXDHKeys.h"
#include "provider/BigNumber.h"
#include "provider/OsRandomGenerator.h"
#include "provider/publickey/AgreedSecret.h"

namespace cryptoapi
{

using bignum::toBuffer;
using bignum::toInteger;

namespace
{

const char MODULUS_TOO_SMALL[] = "provided modulus size is not suitable for usage with DH";
const unsigned int MINIMUM_SIZE = 48;

// A safe-prime group (p, g, q = (p - 1) / 2) with a prime of primeBits bits.
DHParameterSpec generateGroup(unsigned int primeBits)
{
    OsRandomGenerator rng;
    CryptoPP::DH domain(static_cast<CryptoPP::RandomNumberGenerator &>(rng), primeBits);
    const auto &group = domain.GetGroupParameters();
    return DHParameterSpec(toBuffer(group.GetModulus()), toBuffer(group.GetGenerator()),
                           toBuffer(group.GetSubgroupOrder()));
}

} // namespace

// --- parameter generator ---

DHAlgorithmParameterGenerator::DHAlgorithmParameterGenerator() = default;
DHAlgorithmParameterGenerator::~DHAlgorithmParameterGenerator() = default;

void DHAlgorithmParameterGenerator::spiInit(const AlgorithmParameterSpec *spec, SecureRandom *random)
{
    auto *genSpec = dynamic_cast<const DHGenParameterSpec *>(spec);
    if (!genSpec)
        QV_THROW(InvalidAlgorithmParameterException,
                 "DH parameter generator requires a DHGenParameterSpec for initialisation");
    if (genSpec->getPrimeSize() < MINIMUM_SIZE)
        QV_THROW(InvalidAlgorithmParameterException, MODULUS_TOO_SMALL);
    primeSize_ = genSpec->getPrimeSize();
    exponentSize_ = genSpec->getExponentSize();
    random_ = random;
}

void DHAlgorithmParameterGenerator::spiInit(unsigned int size, SecureRandom *random)
{
    if (size < MINIMUM_SIZE)
        QV_THROW(InvalidAlgorithmParameterException, MODULUS_TOO_SMALL);
    primeSize_ = size;
    random_ = random;
}

AlgorithmParameters *DHAlgorithmParameterGenerator::spiGenerateParameters()
{
    DHParameterSpec spec = generateGroup(primeSize_ >> 3);
    std::unique_ptr<AlgorithmParameters> params(AlgorithmParameters::getInstance("DH", "KPXProvider"));
    params->init(&spec);
    return params.release();
}

// --- algorithm parameters ---

DHAlgorithmParameters::DHAlgorithmParameters() = default;
DHAlgorithmParameters::~DHAlgorithmParameters() = default;

void DHAlgorithmParameters::spiInit(const unsigned char *, unsigned int, const std::string &)
{
    QV_THROW(qv::Exception, "not supported for now");
}

void DHAlgorithmParameters::spiInit(const AlgorithmParameterSpec *spec)
{
    auto *dhSpec = dynamic_cast<const DHParameterSpec *>(spec);
    if (!dhSpec)
        QV_THROW(InvalidParameterSpecException,
                 "DHParameterSpec required to initialise a Diffie-Hellman algorithm parameters object");
    spec_ = std::make_unique<DHParameterSpec>(*dhSpec);
}

AlgorithmParameterSpec *DHAlgorithmParameters::spiGetParameterSpec()
{
    if (!spec_)
        QV_THROW(qv::IllegalStateException, "Diffie-Hellman parameters not initialised");
    return new DHParameterSpec(*spec_);
}

unsigned char *DHAlgorithmParameters::spiGetEncoded(unsigned int &, const std::string &)
{
    QV_THROW(qv::Exception, "not supported for now");
}

std::string DHAlgorithmParameters::spiToString()
{
    return "Diffie-Hellman Parameters";
}

// --- key-pair generator ---

DHKeyPairGenerator::DHKeyPairGenerator() = default;
DHKeyPairGenerator::~DHKeyPairGenerator() = default;

void DHKeyPairGenerator::spiInitialize(const AlgorithmParameterSpec *spec, SecureRandom *)
{
    auto *dhSpec = dynamic_cast<const DHParameterSpec *>(spec);
    if (!dhSpec)
        QV_THROW(InvalidAlgorithmParameterException, "parameter object not a DHParameterSpec");
    // Checked before the group is taken, so a refused group leaves nothing behind.
    if (!toInteger(dhSpec->getP()).IsOdd())
        QV_THROW(InvalidAlgorithmParameterException, "Prime has to be odd");
    group_ = std::make_unique<DHParameterSpec>(*dhSpec);
    initialised_ = true;
}

void DHKeyPairGenerator::spiInitialize(unsigned int keySize, SecureRandom *)
{
    if (keySize < MINIMUM_SIZE)
        QV_THROW(InvalidAlgorithmParameterException, "provided key size is not suitable for usage with DH");
    keySize_ = keySize;
}

KeyPair *DHKeyPairGenerator::spiGenerateKeyPair()
{
    if (!initialised_) {
        // The recorded key size does not choose the group: an uninitialised
        // generator makes one 128-bit group and keeps it.
        group_ = std::make_unique<DHParameterSpec>(generateGroup(128));
        initialised_ = true;
    }
    OsRandomGenerator rng;
    CryptoPP::DH domain(toInteger(group_->getP()), toInteger(group_->getG()));
    qv::Buffer x(domain.PrivateKeyLength());
    qv::Buffer y(domain.PublicKeyLength());
    domain.GenerateKeyPair(rng, x.data(), y.data());
    auto privateKey = std::make_unique<KPXDHPrivateKey>(x, *group_);
    auto publicKey = std::make_unique<KPXDHPublicKey>(y, *group_);
    auto *pair = new KeyPair(privateKey.get(), publicKey.get());
    privateKey.release();
    publicKey.release();
    return pair;
}

// --- key factory ---

DHKeyFactory::DHKeyFactory() = default;
DHKeyFactory::~DHKeyFactory() = default;

PublicKey *DHKeyFactory::spiGeneratePublic(const KeySpec *spec)
{
    if (auto *encoded = dynamic_cast<const X509EncodedKeySpec *>(spec)) {
        try {
            unsigned int len = 0;
            const unsigned char *data = encoded->getEncoded(len);
            return createPublicKey(data, len);
        } catch (const qv::Exception &e) {
            QV_THROW(InvalidKeySpecException, e.what());
        }
    }
    if (auto *publicSpec = dynamic_cast<const DHPublicKeySpec *>(spec))
        return new KPXDHPublicKey(*publicSpec);
    QV_THROW(InvalidKeySpecException, "Unknown KeySpec type in factory");
}

PrivateKey *DHKeyFactory::spiGeneratePrivate(const KeySpec *spec)
{
    if (auto *privateSpec = dynamic_cast<const DHPrivateKeySpec *>(spec))
        return new KPXDHPrivateKey(privateSpec->getX(),
                                   DHParameterSpec(privateSpec->getP(), privateSpec->getG(), privateSpec->getQ()));
    QV_THROW(InvalidKeySpecException, "Unknown KeySpec type in factory");
}

Key *DHKeyFactory::spiTranslateKey(const Key *key)
{
    if (auto *publicKey = dynamic_cast<const DHPublicKey *>(key))
        return new KPXDHPublicKey(*publicKey);
    if (auto *privateKey = dynamic_cast<const DHPrivateKey *>(key))
        return new KPXDHPrivateKey(*privateKey);
    QV_THROW(InvalidKeyException, "key type unknown");
}

PublicKey *DHKeyFactory::createPublicKey(const unsigned char *data, unsigned int len)
{
    return dhcodec::decodePublicKey(data, len);
}

// --- key agreement ---

DHKeyAgreement::DHKeyAgreement() = default;
DHKeyAgreement::~DHKeyAgreement() = default;

void DHKeyAgreement::spiInit(const Key *key, const AlgorithmParameterSpec *spec, SecureRandom *)
{
    auto *privateKey = dynamic_cast<const DHPrivateKey *>(key);
    if (!privateKey)
        QV_THROW(InvalidKeyException, "DHKeyAgreement requires DHPrivateKey");
    const DHParameterSpec *params = &privateKey->getParams();
    if (spec) {
        params = dynamic_cast<const DHParameterSpec *>(spec);
        if (!params)
            QV_THROW(InvalidAlgorithmParameterException, "DHKeyAgreement only accepts DHParameterSpec");
    }
    x_ = privateKey->getX();
    p_ = params->getP();
    g_ = params->getG();
    q_ = params->getQ();
    // Nothing is agreed yet; the private value is never handed out as a secret.
    secret_ = qv::Buffer();
    agreed_ = false;
}

Key *DHKeyAgreement::spiDoPhase(const Key *key, bool lastPhase)
{
    auto *peer = dynamic_cast<const DHPublicKey *>(key);
    if (!peer)
        QV_THROW(InvalidKeyException, "DHKeyAgreement doPhase requires DHPublicKey");
    const DHParameterSpec &peerParams = peer->getParams();
    if (peerParams.getG() != g_ || peerParams.getP() != p_)
        QV_THROW(InvalidKeyException, "DHPublicKey not for this KeyAgreement!");
    CryptoPP::Integer p = toInteger(p_);
    CryptoPP::Integer y = toInteger(peer->getY());
    // 0, 1 and p - 1 (and anything outside the group) would force the
    // secret into a tiny set of values.
    if (y < CryptoPP::Integer::Two() || y > p - CryptoPP::Integer::Two())
        QV_THROW(InvalidKeyException, "DHPublicKey value out of range");
    // Where the subgroup order q is known, a value outside that subgroup (an
    // element of a small subgroup of the group) would confine the secret to a
    // few values and give away the private value modulo their number.
    if (!q_.empty()) {
        const CryptoPP::Integer q = toInteger(q_);
        if (q.IsPositive() && CryptoPP::ModularExponentiation(y, q, p) != CryptoPP::Integer::One())
            QV_THROW(InvalidKeyException, "DHPublicKey value not in the subgroup");
    }
    CryptoPP::Integer z = CryptoPP::ModularExponentiation(y, toInteger(x_), p);
    secret_ = toBuffer(z);
    agreed_ = true;
    if (lastPhase)
        return nullptr;
    return new KPXDHPublicKey(secret_, peerParams);
}

const qv::Buffer &DHKeyAgreement::secret() const
{
    if (!agreed_)
        QV_THROW(qv::IllegalStateException, "DHKeyAgreement - no secret before doPhase");
    return secret_;
}

SecretKey *DHKeyAgreement::spiGenerateSecret(const std::string &algorithm)
{
    return agreement::makeSecretKey(secret(), algorithm, "DHKeyAgreement");
}

unsigned int DHKeyAgreement::spiGenerateSecret(unsigned char *output, unsigned int capacity)
{
    const qv::Buffer &value = secret();
    if (capacity < value.size())
        QV_THROW(ShortBufferException, "DHKeyAgreement - buffer too short");
    std::memcpy(output, value.data(), value.size());
    return static_cast<unsigned int>(value.size());
}

unsigned char *DHKeyAgreement::spiGenerateSecret(unsigned int &length)
{
    return agreement::copySecret(secret(), length);
}

} // namespace cryptoapi
