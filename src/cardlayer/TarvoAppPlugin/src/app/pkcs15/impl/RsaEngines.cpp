/*
 * Splits RSA work between card and host: private key operations go to the card engine, public key
 * operations run in the host's crypto library. The mode given to init decides which side is
 * prepared: signing and deciphering pass the key's reference to the card engine, while other modes
 * copy the modulus and exponent that verify and encipher later build a host key from. An init in
 * the matching mode must therefore come before each kind of operation. For signatures with a named
 * digest, hashing is also done on the host.
 */
#include "app/pkcs15/impl/RsaEngines.h"

#include <typeinfo>

#include "app/pkcs15/Raise.h"
#include "app/pkcs15/object/P15RsaPrivateKey.h"
#include "app/pkcs15/object/P15RsaPublicKey.h"
#include "cryptoapi/Cipher.h"
#include "cryptoapi/KeyFactory.h"
#include "cryptoapi/KeySpecs.h"
#include "cryptoapi/Keys.h"
#include "cryptoapi/MessageDigest.h"
#include "cryptoapi/Signature.h"
#include "qv/AutoPtr.h"
#include "qv/DerNode.h"
#include "qv/Log.h"

namespace app
{
namespace pkcs15
{
namespace impl
{

namespace
{

const char RSA_KEY_FACTORY[] = "2.5.8.1.1";

// The reference is copied for the card engine and wiped with the copy.
template <class CardEngine, class Mode>
void initOnCard(CardEngine &engine, card::IChannel &channel, const app::object::IKey &key, Mode mode)
{
    // Only a private key object is accepted here. The pointer form of the cast gives null for
    // other keys, which then becomes an application exception instead of std::bad_cast.
    const auto *privateKey = dynamic_cast<const pkcs15::object::P15RsaPrivateKey *>(&key);
    if (!privateKey)
        APP_RAISE(ApplicationException, "failed to cast from IKey to P15RsaPrivateKey");
    const card::service::KeyRef reference = privateKey->getKeyReference();
    engine.init(channel, reference, mode);
}

// The outputs are assigned before they are checked for being empty, so after an exception they may
// already hold the refused key's values. Callers pass locals and copy them on success.
void takePublicKey(const app::object::IKey &key, qv::Buffer &modulus, qv::Buffer &publicExponent)
{
    const auto *publicKey = dynamic_cast<const pkcs15::object::P15RsaPublicKey *>(&key);
    if (!publicKey)
        APP_RAISE(ApplicationException, "failed to cast from IKey to P15RsaPublicKey");
    modulus = publicKey->getModulus();
    publicExponent = publicKey->getPublicExponent();
    if (modulus.empty() || publicExponent.empty())
        APP_RAISE(InvalidDataException, "modulus and public exponent must not be empty");
}

// Builds a host key from the raw numbers on each call; the returned pointer owns it.
qv::AutoPtr<cryptoapi::PublicKey> rsaPublicKey(const qv::Buffer &modulus, const qv::Buffer &publicExponent)
{
    const qv::AutoPtr<cryptoapi::KeyFactory> factory(cryptoapi::KeyFactory::getInstance(RSA_KEY_FACTORY));
    const cryptoapi::RSAPublicKeySpec spec(modulus, publicExponent);
    return qv::AutoPtr<cryptoapi::PublicKey>(factory->generatePublic(&spec));
}

} // namespace

// The algorithm strings stay empty here. An empty signatureAlgorithm is what makes cardInput pass
// the data through and verify use the card engine's algorithm name.
RsaSignatureEngine::RsaSignatureEngine(const boost::shared_ptr<card::crypto::ISignature> &engine) : cardEngine(engine)
{
}

// Copies the three strings: the signature OID selects the host's verification, the digest OID
// selects the host's hash, and its hex form goes into the DigestInfo.
RsaSignatureEngine::RsaSignatureEngine(const boost::shared_ptr<card::crypto::ISignature> &engine,
                                       const AlgorithmInfo &entry)
    : cardEngine(engine), signatureAlgorithm(entry.oid), digestAlgorithm(entry.digestOid),
      digestOidHex(entry.digestOidHex)
{
}

RsaSignatureEngine::~RsaSignatureEngine() = default;

// The name is kept in a mutable member so that a reference can be returned. The next call assigns
// to the same string, so a caller that needs the old text must copy it.
const std::string &RsaSignatureEngine::getAlgorithm() const
{
    algorithm = cardEngine->getAlgorithm();
    return algorithm;
}

// Modes other than SIGN take the public key path. The two paths are independent: preparing to sign
// leaves the modulus and exponent as they were.
void RsaSignatureEngine::init(card::IChannel &channel, OperationMode mode, const app::object::IKey &key)
{
    if (mode == SIGN) {
        initOnCard(*cardEngine, channel, key, card::crypto::ISignature::SIGN_MODE);
        return;
    }
    // The key is checked whole before the engine keeps any of it.
    qv::Buffer newModulus;
    qv::Buffer newExponent;
    takePublicKey(key, newModulus, newExponent);
    modulus = newModulus;
    publicExponent = newExponent;
}

qv::Buffer RsaSignatureEngine::cardInput(const qv::Buffer &data) const
{
    // Without an entry, and with the entry of the raw signature whose digest
    // is not named, the card signs the data as given.
    if (signatureAlgorithm.empty() || digestAlgorithm.empty())
        return data;
    const qv::AutoPtr<cryptoapi::MessageDigest> digest(cryptoapi::MessageDigest::getInstance(digestAlgorithm));
    unsigned int length = 0;
    // Empty data is passed as a null pointer with length 0. The digest returns an array and sets
    // length, so the array deallocator must go with it.
    const qv::AutoPtr<unsigned char> hash(
        digest->digest(length, data.empty() ? nullptr : data.data(), static_cast<unsigned int>(data.size())),
        qv::ArrayDeallocator());
    const qv::Buffer oid = qv::Buffer::fromHex(digestOidHex);
    // With a 9-byte OID and a 32-byte hash, the algorithm identifier takes 2 + 11 + 2 = 15 bytes
    // and the octet string 34, so the whole DigestInfo is 2 + 49 = 51 bytes.
    qv::DerNode algorithmIdentifier(0x30);
    // The childless 0x05 node is the NULL parameter. Without it the signed bytes change, and a
    // verifier that compares the exact encoding refuses the signature.
    algorithmIdentifier.addChild(qv::DerNode(0x06, oid)).addChild(qv::DerNode(0x05));
    qv::DerNode digestInfo(0x30);
    digestInfo.addChild(algorithmIdentifier).addChild(qv::DerNode(0x04, hash.get(), length));
    return digestInfo.encode();
}

qv::Buffer RsaSignatureEngine::sign(card::IChannel &channel, const qv::Buffer &data) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    const qv::Buffer bytes = cardInput(data);
    return cardEngine->sign(channel, bytes);
}

// The channel is unused, as verification needs only the public key. The data is passed as given,
// not through cardInput, because the named signature algorithm does its own hashing.
bool RsaSignatureEngine::verify(card::IChannel &, const qv::Buffer &data, const qv::Buffer &signature) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    const std::string name = signatureAlgorithm.empty() ? cardEngine->getAlgorithm() : signatureAlgorithm;
    const qv::AutoPtr<cryptoapi::Signature> engine(cryptoapi::Signature::getInstance(name));
    const qv::AutoPtr<cryptoapi::PublicKey> key = rsaPublicKey(modulus, publicExponent);
    engine->initVerify(key.get());
    engine->update(data.empty() ? nullptr : data.data(), static_cast<unsigned int>(data.size()));
    const bool verified =
        engine->verify(signature.empty() ? nullptr : signature.data(), static_cast<unsigned int>(signature.size()));
    log.addParamOut("verified", verified);
    return verified;
}

RsaCipherEngine::RsaCipherEngine(const boost::shared_ptr<card::crypto::ICipher> &engine) : cardEngine(engine) {}

RsaCipherEngine::~RsaCipherEngine() = default;

const std::string &RsaCipherEngine::getAlgorithm() const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    algorithm = cardEngine->getAlgorithm();
    return algorithm;
}

// Only DECIPHER reaches the card; other modes store the public key for encipher.
void RsaCipherEngine::init(card::IChannel &channel, OperationMode mode, const app::object::IKey &key)
{
    if (mode == DECIPHER) {
        initOnCard(*cardEngine, channel, key, card::crypto::ICipher::DECIPHER_MODE);
        return;
    }
    // Read into locals, so a refused key leaves the one from an earlier init in place.
    qv::Buffer newModulus;
    qv::Buffer newExponent;
    takePublicKey(key, newModulus, newExponent);
    modulus = newModulus;
    publicExponent = newExponent;
}

qv::Buffer RsaCipherEngine::decipher(card::IChannel &channel, const qv::Buffer &data) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    return cardEngine->decipher(channel, data);
}

qv::Buffer RsaCipherEngine::encipher(card::IChannel &, const qv::Buffer &data) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    const qv::AutoPtr<cryptoapi::PublicKey> key = rsaPublicKey(modulus, publicExponent);
    // The card engine's own algorithm name is used, so the host enciphers under the same scheme
    // the card deciphers.
    const qv::AutoPtr<cryptoapi::Cipher> cipher(cryptoapi::Cipher::getInstance(cardEngine->getAlgorithm()));
    cipher->init(cryptoapi::CipherSPI::ENCRYPT_MODE, key.get());
    unsigned int length = 0;
    const qv::AutoPtr<unsigned char> output(
        cipher->doFinal(length, data.empty() ? nullptr : data.data(), static_cast<unsigned int>(data.size())),
        qv::ArrayDeallocator());
    return qv::Buffer(output.get(), length);
}

} // namespace impl
} // namespace pkcs15
} // namespace app
