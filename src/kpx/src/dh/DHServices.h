#ifndef KPX_DH_DHSERVICES_H
#define KPX_DH_DHSERVICES_H

#include <memory>

#include "cryptoapi/AlgorithmParameterGeneratorSPI.h"
#include "cryptoapi/AlgorithmParametersSPI.h"
#include "cryptoapi/KeyAgreementSPI.h"
#include "cryptoapi/KeyFactorySPI.h"
#include "cryptoapi/KeyPairGeneratorSPI.h"
#include "cryptoapi/ParameterSpecs.h"
#include "qv/Buffer.h"

namespace cryptoapi
{

// Safe-prime groups whose prime has a eighth of the requested size in
// bits: 2048 gives the 256-bit groups of the client/service pipe.
class DHAlgorithmParameterGenerator final : public AlgorithmParameterGeneratorSPI
{
public:
    DHAlgorithmParameterGenerator();
    ~DHAlgorithmParameterGenerator() override;

    void spiInit(const AlgorithmParameterSpec *spec, SecureRandom *random) override;
    void spiInit(unsigned int size, SecureRandom *random) override;
    AlgorithmParameters *spiGenerateParameters() override;

private:
    unsigned int exponentSize_ = 0;
    unsigned int primeSize_ = 1024;
    SecureRandom *random_ = nullptr; // kept for the caller; never used
};

class DHAlgorithmParameters final : public AlgorithmParametersSPI
{
public:
    DHAlgorithmParameters();
    ~DHAlgorithmParameters() override;

    void spiInit(const unsigned char *encoded, unsigned int length, const std::string &format) override;
    void spiInit(const AlgorithmParameterSpec *spec) override;
    AlgorithmParameterSpec *spiGetParameterSpec() override;
    unsigned char *spiGetEncoded(unsigned int &length, const std::string &format) override;
    std::string spiToString() override;

private:
    std::unique_ptr<DHParameterSpec> spec_;
};

class DHKeyPairGenerator final : public KeyPairGeneratorSPI
{
public:
    DHKeyPairGenerator();
    ~DHKeyPairGenerator() override;

    void spiInitialize(const AlgorithmParameterSpec *spec, SecureRandom *random) override;
    void spiInitialize(unsigned int keySize, SecureRandom *random) override;
    KeyPair *spiGenerateKeyPair() override;

private:
    std::unique_ptr<DHParameterSpec> group_;
    unsigned int keySize_ = 1024;
    bool initialised_ = false;
};

class DHKeyFactory final : public KeyFactorySPI
{
public:
    DHKeyFactory();
    ~DHKeyFactory() override;

    PublicKey *spiGeneratePublic(const KeySpec *spec) override;
    PrivateKey *spiGeneratePrivate(const KeySpec *spec) override;
    Key *spiTranslateKey(const Key *key) override;

    static PublicKey *createPublicKey(const unsigned char *data, unsigned int len);
};

class DHKeyAgreement final : public KeyAgreementSPI
{
public:
    DHKeyAgreement();
    ~DHKeyAgreement() override;

    void spiInit(const Key *key, const AlgorithmParameterSpec *spec, SecureRandom *random) override;
    Key *spiDoPhase(const Key *key, bool lastPhase) override;
    SecretKey *spiGenerateSecret(const std::string &algorithm) override;
    unsigned int spiGenerateSecret(unsigned char *output, unsigned int capacity) override;
    unsigned char *spiGenerateSecret(unsigned int &length) override;

private:
    const qv::Buffer &secret() const;

    qv::Buffer x_;
    qv::Buffer p_;
    qv::Buffer g_;
    // The subgroup order, empty when the parameters carry none.
    qv::Buffer q_;
    qv::Buffer secret_;
    bool agreed_ = false;
};

} // namespace cryptoapi

#endif
