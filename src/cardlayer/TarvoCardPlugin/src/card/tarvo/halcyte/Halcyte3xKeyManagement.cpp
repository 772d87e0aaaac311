// RSA key management of the Halcyte service: a key lives in a transparent
// public-key file and a linear private-key file of six records.
#include <typeinfo>

#include "card/crypto/spec/RsaPrivateCrtKeySpec.h"
#include "card/crypto/spec/RsaPublicKeySpec.h"
#include "card/detail/CommandSupport.h"
#include "card/tarvo/halcyte/Halcyte3xCardService.h"
#include "card/tarvo/halcyte/detail/FileControlParameters.h"
#include "qv/DerNode.h"
#include "qv/Log.h"

namespace card
{
namespace tarvo
{
namespace halcyte
{

namespace
{

constexpr std::uint32_t generateAlgorithm = 0x41;

bool supportedModulus(std::uint16_t bits)
{
    return bits == 1024 || bits == 1536 || bits == 2048;
}

void requireTwoByteId(const service::KeyRef &key, const char *text)
{
    if (key.fileId.size() != 2)
        card::detail::raiseInvalidData(text, static_cast<std::uint32_t>(key.fileId.size()), CARD_RAISE_SITE);
}

// One record of a private-key file: the length 81 n below 256 bytes, else
// 82 h l.
qv::Buffer privateRecord(std::uint8_t tag, const qv::Buffer &value)
{
    qv::Buffer record(&tag, 1);
    const std::size_t n = value.size();
    if (n < 0x100) {
        const std::uint8_t length[] = {0x81, static_cast<std::uint8_t>(n)};
        record.append(length, sizeof length);
    } else {
        const std::uint8_t length[] = {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        record.append(length, sizeof length);
    }
    record.append(value);
    return record;
}

// An object of the public-key file: always 82 h l.
void appendPublicObject(qv::Buffer &out, std::uint8_t tag, const qv::Buffer &value)
{
    const std::size_t n = value.size();
    const std::uint8_t head[] = {tag, 0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    out.append(head, sizeof head);
    out.append(value);
}

// Unsigned big-endian comparison, leading zeros ignored.
bool greaterThan(const qv::Buffer &a, const qv::Buffer &b)
{
    std::size_t i = 0, j = 0;
    while (i < a.size() && a.data()[i] == 0)
        ++i;
    while (j < b.size() && b.data()[j] == 0)
        ++j;
    if (a.size() - i != b.size() - j)
        return a.size() - i > b.size() - j;
    for (; i < a.size(); ++i, ++j)
        if (a.data()[i] != b.data()[j])
            return a.data()[i] > b.data()[j];
    return false;
}

void appendRecords(const AbstractHalcyte3xCard &card, IChannel &channel, const char *const (&records)[6])
{
    for (const char *text : records)
        card.appendRecord(channel, qv::Buffer::fromHex(text));
}

} // namespace

void Halcyte3xCardService::generateKeyPair(IChannel &channel, const service::KeyRef &publicKey,
                                           const service::KeyRef &privateKey) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    if (publicKey.fileId.size() < 2)
        card::detail::raiseInvalidData(
            "Invalid public key file id size: ", static_cast<std::uint32_t>(publicKey.fileId.size()), CARD_RAISE_SITE);
    if (privateKey.fileId.size() < 2)
        card::detail::raiseInvalidData("Invalid private key file id size: ",
                                       static_cast<std::uint32_t>(privateKey.fileId.size()), CARD_RAISE_SITE);
    if (!supportedModulus(privateKey.keySize))
        card::detail::raiseInvalidData("invalid private key modulus length", privateKey.keySize, CARD_RAISE_SITE);
    if (!supportedModulus(publicKey.keySize))
        card::detail::raiseInvalidData("invalid public key modulus length", publicKey.keySize, CARD_RAISE_SITE);
    if (publicKey.keySize != privateKey.keySize)
        card::detail::raiseInvalidData("public and private key modulus sizes must be equal", CARD_RAISE_SITE);
    if (publicKey.keyNumber != privateKey.keyNumber)
        card::detail::raiseInvalidData("public and private key references must be equal", CARD_RAISE_SITE);

    // The placeholders go into the private-key file first: a file that
    // already holds a key refuses them before the public key is overwritten.
    static const char *const placeholders[6] = {"92810100", "93810100", "94810100",
                                                "95810100", "96810100", "978103010001"};
    selectFile(channel, privateKey.fileId);
    appendRecords(*card, channel, placeholders);

    qv::Buffer publicTemplate;
    appendPublicObject(publicTemplate, 0x81, qv::Buffer(publicKey.keySize / 8));
    appendPublicObject(publicTemplate, 0x82, qv::Buffer::fromHex("00010001"));
    selectFile(channel, publicKey.fileId);
    card->updateBinary(channel, publicTemplate, 0, 0);

    selectFile(channel, privateKey.fileId);
    qv::Buffer environment = detail::KID(false, publicKey, 0x00).encode();
    environment.append(detail::AlgID(generateAlgorithm).encode());
    card->manageSecurityEnvironment(channel, iso7816::MSE_SET, iso7816::MSE_DIGITAL_SIGNATURE,
                                    iso7816::MSE_FOR_COMPUTATION, iso7816::MSE_SM_NONE, environment);
    qv::Buffer answer = card->generateAsymKeyPair(channel);
}

void Halcyte3xCardService::deletePrivateKey(IChannel &channel, const service::KeyRef &key) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    requireTwoByteId(key, "invalid private key file id size");
    deleteFile(channel, key.fileId);
}

void Halcyte3xCardService::deletePublicKey(IChannel &channel, const service::KeyRef &key) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    requireTwoByteId(key, "invalid public key file id size");
    deleteFile(channel, key.fileId);
}

std::pair<qv::Buffer, qv::Buffer> Halcyte3xCardService::readPublicKey(IChannel &channel,
                                                                      const service::KeyRef &key) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    requireTwoByteId(key, "invalid public key file id size");
    selectFile(channel, key.fileId);
    const qv::Buffer content = card->readBinary(channel, 0, 0, 0);
    const qv::DerNode::List objects = qv::DerNode::parse(content);
    qv::Buffer modulus;
    if (!qv::DerNode::findChildValue(objects, 0x81, modulus))
        card::detail::raiseInvalidData("modulus not present", CARD_RAISE_SITE);
    qv::Buffer exponent;
    if (!qv::DerNode::findChildValue(objects, 0x82, exponent))
        card::detail::raiseInvalidData("public exponent not present", CARD_RAISE_SITE);
    std::size_t first = 0;
    while (first < exponent.size() && exponent.data()[first] == 0)
        ++first;
    // An exponent of zero bytes only is no exponent.
    if (first == exponent.size())
        card::detail::raiseInvalidData("public exponent not present", CARD_RAISE_SITE);
    return std::make_pair(exponent.get(first, exponent.size() - first), modulus);
}

void Halcyte3xCardService::writePrivateKey(IChannel &channel, const service::KeyRef &key,
                                           const crypto::spec::PrivateKeySpec &spec) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    requireTwoByteId(key, "invalid private key file id size");
    const auto *crt = dynamic_cast<const crypto::spec::RsaPrivateCrtKeySpec *>(&spec);
    if (!crt)
        card::detail::raiseInvalidData("invalid key spec: RsaPrivateCrtKeySpec expected", CARD_RAISE_SITE);
    selectFile(channel, key.fileId);
    // The smaller prime comes first, with the inverse of the larger one
    // modulo it and the exponents in the same order.
    const bool swap = greaterThan(crt->getP(), crt->getQ());
    const qv::Buffer *values[6] = {&crt->getP(),  &crt->getQ(),  &crt->getQInv(),
                                   &crt->getDp(), &crt->getDq(), &crt->getPublicExponent()};
    if (swap) {
        values[0] = &crt->getQ();
        values[1] = &crt->getP();
        values[2] = &crt->getPInv();
        values[3] = &crt->getDq();
        values[4] = &crt->getDp();
    }
    // Tags 92 to 97 in record order.
    for (std::uint8_t i = 0; i < 6; ++i)
        card->appendRecord(channel, privateRecord(static_cast<std::uint8_t>(0x92 + i), *values[i]));
}

void Halcyte3xCardService::writePublicKey(IChannel &channel, const service::KeyRef &key,
                                          const crypto::spec::PublicKeySpec &spec) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    requireTwoByteId(key, "invalid public key file id size");
    const auto *rsa = dynamic_cast<const crypto::spec::RsaPublicKeySpec *>(&spec);
    if (!rsa)
        card::detail::raiseInvalidData("invalid key spec: RsaPublicKeySpec expected", CARD_RAISE_SITE);
    if (rsa->getModulus().empty())
        card::detail::raiseInvalidData("invalid modulus size", 0, CARD_RAISE_SITE);
    if (rsa->getPublicExponent().empty())
        card::detail::raiseInvalidData("invalid public exponent size", 0, CARD_RAISE_SITE);
    selectFile(channel, key.fileId);
    qv::Buffer content;
    appendPublicObject(content, 0x81, rsa->getModulus());
    appendPublicObject(content, 0x82, rsa->getPublicExponent());
    card->updateBinary(channel, content, 0, 0);
}

} // namespace halcyte
} // namespace tarvo
} // namespace card
