#ifndef APP_PKCS15_IMPL_RSAENGINES_H
#define APP_PKCS15_IMPL_RSAENGINES_H

#include <string>

#include <boost/shared_ptr.hpp>

#include "app/crypto/Engines.h"
#include "app/pkcs15/P15Application.h"
#include "card/crypto/ICipher.h"
#include "card/crypto/ISignature.h"
#include "qv/Buffer.h"

namespace app
{
namespace pkcs15
{
namespace impl
{

// RSA signatures: signed on the card, verified on the host. With an
// algorithm entry whose digest is named, the host hashes the data and the
// card signs the DigestInfo with its raw RSA signature.
class RsaSignatureEngine : public crypto::ISignature
{
public:
    // The card computes the algorithm itself.
    explicit RsaSignatureEngine(const boost::shared_ptr<card::crypto::ISignature> &cardEngine);
    RsaSignatureEngine(const boost::shared_ptr<card::crypto::ISignature> &cardEngine, const AlgorithmInfo &entry);
    ~RsaSignatureEngine() override;
    RsaSignatureEngine(const RsaSignatureEngine &) = delete;
    RsaSignatureEngine &operator=(const RsaSignatureEngine &) = delete;

    const std::string &getAlgorithm() const override;
    qv::Buffer sign(card::IChannel &channel, const qv::Buffer &data) const override;
    bool verify(card::IChannel &channel, const qv::Buffer &data, const qv::Buffer &signature) const override;
    void init(card::IChannel &channel, OperationMode mode, const app::object::IKey &key) override;

    // The bytes sign hands to the card for data.
    qv::Buffer cardInput(const qv::Buffer &data) const;

private:
    boost::shared_ptr<card::crypto::ISignature> cardEngine;
    std::string signatureAlgorithm;
    std::string digestAlgorithm;
    std::string digestOidHex;
    qv::Buffer modulus;
    qv::Buffer publicExponent;
    mutable std::string algorithm;
};

// RSA encryption: deciphered on the card, enciphered on the host under the
// card engine's algorithm name.
class RsaCipherEngine : public crypto::ICipher
{
public:
    explicit RsaCipherEngine(const boost::shared_ptr<card::crypto::ICipher> &cardEngine);
    ~RsaCipherEngine() override;
    RsaCipherEngine(const RsaCipherEngine &) = delete;
    RsaCipherEngine &operator=(const RsaCipherEngine &) = delete;

    const std::string &getAlgorithm() const override;
    qv::Buffer decipher(card::IChannel &channel, const qv::Buffer &data) const override;
    qv::Buffer encipher(card::IChannel &channel, const qv::Buffer &data) const override;
    void init(card::IChannel &channel, OperationMode mode, const app::object::IKey &key) override;

private:
    boost::shared_ptr<card::crypto::ICipher> cardEngine;
    qv::Buffer modulus;
    qv::Buffer publicExponent;
    mutable std::string algorithm;
};

} // namespace impl
} // namespace pkcs15
} // namespace app

#endif
