// Diffie-Hellman: groups, key pairs, the public-key encoding and agreement.
#include <cryptopp/integer.h>
#include <cryptopp/nbtheory.h>
#include <gtest/gtest.h>

#include "PublicKeyTestSupport.h"

using namespace cryptoapi;
using namespace pktest;

namespace
{

std::string description(const std::exception &e)
{
    std::string what = e.what();
    auto at = what.find("Description: ");
    return at == std::string::npos ? what : what.substr(at + 13);
}

CryptoPP::Integer num(const qv::Buffer &b)
{
    return CryptoPP::Integer(b.data(), b.size());
}

std::unique_ptr<DHParameterSpec> generateGroup(unsigned int size)
{
    std::unique_ptr<AlgorithmParameterGenerator> generator(AlgorithmParameterGenerator::getInstance("DH"));
    generator->init(size);
    std::unique_ptr<AlgorithmParameters> params(generator->generateParameters());
    std::unique_ptr<AlgorithmParameterSpec> spec(params->getParameterSpec());
    auto *dh = dynamic_cast<DHParameterSpec *>(spec.get());
    if (!dh)
        throw std::runtime_error("not a DH group");
    spec.release();
    return std::unique_ptr<DHParameterSpec>(dh);
}

std::unique_ptr<KeyPair> keyPair(const DHParameterSpec &group)
{
    std::unique_ptr<KeyPairGenerator> generator(KeyPairGenerator::getInstance("DH"));
    generator->initialize(&group);
    return std::unique_ptr<KeyPair>(generator->generateKeyPair());
}

// The pipe's exchange: the peer's key travels in its encoded form.
std::unique_ptr<KeyAgreement> agree(const KeyPair &own, const PublicKey &peer)
{
    std::unique_ptr<KeyFactory> factory(KeyFactory::getInstance("DH"));
    qv::Buffer encoded = peer.getEncoded();
    X509EncodedKeySpec spec(encoded.data(), static_cast<unsigned int>(encoded.size()));
    std::unique_ptr<PublicKey> received(factory->generatePublic(&spec));
    std::unique_ptr<KeyAgreement> agreement(KeyAgreement::getInstance("DH"));
    agreement->init(own.getPrivate());
    EXPECT_EQ(agreement->doPhase(received.get(), true), nullptr);
    return agreement;
}

qv::Buffer secretOf(KeyAgreement &agreement)
{
    unsigned int len = 0;
    unsigned char *bytes = agreement.generateSecret(len);
    qv::Buffer out(bytes, len);
    DestroyBuffer(bytes);
    return out;
}

} // namespace

TEST(DiffieHellman, PipeGroupHas256BitSafePrime)
{
    auto group = generateGroup(2048);
    CryptoPP::Integer p = num(group->getP()), q = num(group->getQ()), g = num(group->getG());
    EXPECT_EQ(group->getP().size(), 32u);
    EXPECT_EQ(p.BitCount(), 256u);
    EXPECT_EQ(group->getG().size(), 1u);
    EXPECT_EQ(group->getQ().size(), 32u);
    EXPECT_EQ(q, (p - 1) / 2);
    EXPECT_TRUE(CryptoPP::IsPrime(p));
    EXPECT_TRUE(CryptoPP::IsPrime(q));
    EXPECT_EQ(CryptoPP::ModularExponentiation(g, q, p), CryptoPP::Integer::One());

    auto small = generateGroup(1024);
    EXPECT_EQ(num(small->getP()).BitCount(), 128u);
}

TEST(DiffieHellman, GeneratorSizesBelow48AreRefused)
{
    std::unique_ptr<AlgorithmParameterGenerator> generator(AlgorithmParameterGenerator::getInstance("DH"));
    generator->init(48);
    try {
        generator->init(47);
        FAIL();
    } catch (const InvalidAlgorithmParameterException &e) {
        EXPECT_EQ(description(e), "provided modulus size is not suitable for usage with DH");
    }
    DHGenParameterSpec tooSmall(47, 0);
    EXPECT_THROW(generator->init(&tooSmall), InvalidAlgorithmParameterException);
    DHParameterSpec notGen(hex("17"), hex("02"), hex("0b"));
    try {
        generator->init(&notGen);
        FAIL();
    } catch (const InvalidAlgorithmParameterException &e) {
        EXPECT_EQ(description(e), "DH parameter generator requires a DHGenParameterSpec for initialisation");
    }

    std::unique_ptr<KeyPairGenerator> pairs(KeyPairGenerator::getInstance("DH"));
    pairs->initialize(48);
    try {
        pairs->initialize(47);
        FAIL();
    } catch (const InvalidAlgorithmParameterException &e) {
        EXPECT_EQ(description(e), "provided key size is not suitable for usage with DH");
    }
    DHParameterSpec even(hex("16"), hex("02"), hex("0b"));
    try {
        pairs->initialize(&even);
        FAIL();
    } catch (const InvalidAlgorithmParameterException &e) {
        EXPECT_EQ(description(e), "Prime has to be odd");
    }
}

TEST(DiffieHellman, UninitialisedGeneratorMakesOne128BitGroup)
{
    std::unique_ptr<KeyPairGenerator> generator(KeyPairGenerator::getInstance("DH"));
    generator->initialize(2048);
    std::unique_ptr<KeyPair> first(generator->generateKeyPair());
    std::unique_ptr<KeyPair> second(generator->generateKeyPair());
    auto *a = dynamic_cast<const DHPublicKey *>(first->getPublic());
    auto *b = dynamic_cast<const DHPublicKey *>(second->getPublic());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(num(a->getParams().getP()).BitCount(), 128u);
    EXPECT_TRUE(a->getParams().equals(b->getParams()));
    EXPECT_NE(a->getY(), b->getY());
}

TEST(DiffieHellman, KeyPairInPipeGroup)
{
    auto group = generateGroup(2048);
    auto pair = keyPair(*group);
    auto *pub = dynamic_cast<const DHPublicKey *>(pair->getPublic());
    auto *priv = dynamic_cast<const DHPrivateKey *>(pair->getPrivate());
    ASSERT_TRUE(pub && priv);
    EXPECT_EQ(pub->getY().size(), 32u);
    EXPECT_EQ(priv->getX().size(), 32u);
    EXPECT_EQ(num(pub->getY()),
              CryptoPP::ModularExponentiation(num(group->getG()), num(priv->getX()), num(group->getP())));
    EXPECT_EQ(pub->getAlgorithm(), "DH");
    EXPECT_EQ(pub->getFormat(), "X.509");
    EXPECT_EQ(priv->getFormat(), "PKCS#8");
    try {
        priv->getEncoded();
        FAIL();
    } catch (const SecurityException &e) {
        EXPECT_EQ(description(e), "Not supported now");
    }
}

// The encodings of Python-composed keys: decoding then encoding gives the
// same bytes, for short and long length forms.
TEST(DiffieHellman, EncodingMatchesTheWireFormat)
{
    std::unique_ptr<KeyFactory> factory(KeyFactory::getInstance("DH"));
    for (const char *name : {"dh256", "dh512"}) {
        SCOPED_TRACE(name);
        std::string n(name);
        const qv::Buffer &encoded = vec(n + ".spki");
        X509EncodedKeySpec spec(encoded.data(), static_cast<unsigned int>(encoded.size()));
        std::unique_ptr<PublicKey> key(factory->generatePublic(&spec));
        auto *dh = dynamic_cast<const DHPublicKey *>(key.get());
        ASSERT_NE(dh, nullptr);
        EXPECT_EQ(dh->getY(), vec(n + ".y"));
        EXPECT_EQ(dh->getParams().getP(), vec(n + ".p"));
        EXPECT_EQ(dh->getParams().getQ(), vec(n + ".q"));
        EXPECT_EQ(toHex(dh->getParams().getG()), "02");
        EXPECT_EQ(toHex(key->getEncoded()), toHex(encoded));
    }
    EXPECT_EQ(vec("dh256.spki").size(), 120u);

    // A generated key of the pipe's size has the same layout.
    auto pair = keyPair(*generateGroup(2048));
    qv::Buffer encoded = pair->getPublic()->getEncoded();
    EXPECT_EQ(encoded.size(), 120u);
    EXPECT_EQ(toHex(encoded).substr(0, 34), "3076305206072a8648ce3e020130470420");
    TempFile file(encoded);
    EXPECT_TRUE(openssl("asn1parse -inform DER -in " + file.path()));
}

TEST(DiffieHellman, UndecodableOrForeignEncodingsAreRefused)
{
    std::unique_ptr<KeyFactory> factory(KeyFactory::getInstance("DH"));
    const qv::Buffer &good = vec("dh256.spki");
    struct Row {
        qv::Buffer bytes;
        const char *text;
    } rows[] = {
        {vec("dh256.wrongoid"), "Invalid OID for DH"},
        {good.get(0, 60), "could not decode subject public key data"},
        {good.get(0, 119), "could not decode subject public key data"},
        {qv::Buffer(), "could not decode subject public key data"},
    };
    for (const Row &row : rows) {
        X509EncodedKeySpec spec(row.bytes.data(), static_cast<unsigned int>(row.bytes.size()));
        try {
            delete factory->generatePublic(&spec);
            FAIL() << row.text;
        } catch (const InvalidKeySpecException &e) {
            EXPECT_NE(description(e).find(row.text), std::string::npos) << e.what();
        }
    }
}

TEST(DiffieHellman, FactorySpecsAndTranslation)
{
    std::unique_ptr<KeyFactory> factory(KeyFactory::getInstance("DH"));
    DHPublicKeySpec pubSpec(vec("dh256.y"), vec("dh256.p"), hex("02"), vec("dh256.q"));
    std::unique_ptr<PublicKey> pub(factory->generatePublic(&pubSpec));
    EXPECT_EQ(toHex(pub->getEncoded()), toHex(vec("dh256.spki")));
    DHPrivateKeySpec privSpec(hex("1234"), vec("dh256.p"), hex("02"), vec("dh256.q"));
    std::unique_ptr<PrivateKey> priv(factory->generatePrivate(&privSpec));
    auto *dhPriv = dynamic_cast<const DHPrivateKey *>(priv.get());
    ASSERT_NE(dhPriv, nullptr);
    EXPECT_EQ(toHex(dhPriv->getParams().getG()), "02");
    EXPECT_EQ(dhPriv->getParams().getQ(), vec("dh256.q"));
    std::unique_ptr<Key> copy(factory->translateKey(priv.get()));
    EXPECT_EQ(dynamic_cast<const DHPrivateKey *>(copy.get())->getX(), hex("1234"));
    copy.reset(factory->translateKey(pub.get()));
    EXPECT_EQ(dynamic_cast<const DHPublicKey *>(copy.get())->getY(), vec("dh256.y"));

    RSAPublicKeySpec rsa(vec("rsa1024.n"), vec("rsa1024.e"));
    EXPECT_THROW(delete factory->generatePublic(&rsa), InvalidKeySpecException);
    EXPECT_THROW(delete factory->generatePrivate(&rsa), InvalidKeySpecException);
    auto rsaKey = rsaPublic("rsa1024");
    EXPECT_THROW(delete factory->translateKey(rsaKey.get()), InvalidKeyException);
}

TEST(DiffieHellman, TwoEnginesAgree)
{
    auto group = generateGroup(2048);
    auto alice = keyPair(*group);
    auto bob = keyPair(*group);
    auto a = agree(*alice, *bob->getPublic());
    auto b = agree(*bob, *alice->getPublic());
    qv::Buffer za = secretOf(*a);
    EXPECT_EQ(za, secretOf(*b));
    EXPECT_LE(za.size(), 32u);
    EXPECT_TRUE(za.size() == 1 || za[0] != 0); // shortest form
    EXPECT_EQ(num(za), CryptoPP::ModularExponentiation(
                           num(dynamic_cast<const DHPublicKey *>(bob->getPublic())->getY()),
                           num(dynamic_cast<const DHPrivateKey *>(alice->getPrivate())->getX()), num(group->getP())));

    // Fetched again, by any form, until the next init.
    std::unique_ptr<SecretKey> aes(a->generateSecret("AES"));
    EXPECT_EQ(aes->getEncoded(), za);
    EXPECT_EQ(aes->getAlgorithm(), "AES");
    std::unique_ptr<SecretKey> lower(a->generateSecret("aes"));
    EXPECT_EQ(lower->getAlgorithm(), "aes");
    EXPECT_EQ(lower->getEncoded(), za);
    unsigned char out[64];
    EXPECT_EQ(a->generateSecret(out, static_cast<unsigned int>(za.size())), za.size());
    try {
        a->generateSecret(out, static_cast<unsigned int>(za.size() - 1));
        FAIL();
    } catch (const ShortBufferException &e) {
        EXPECT_EQ(description(e), "DHKeyAgreement - buffer too short");
    }
}

TEST(DiffieHellman, NamedSecretLengthsAndParity)
{
    // A fixed exchange whose secret is 32 bytes.
    qv::Buffer p = vec("dh256.p"), q = vec("dh256.q"), g = hex("02");
    DHParameterSpec group(p, g, q);
    std::unique_ptr<KeyFactory> factory(KeyFactory::getInstance("DH"));
    DHPrivateKeySpec privSpec(hex("0123456789abcdef"), p, g, q);
    std::unique_ptr<PrivateKey> priv(factory->generatePrivate(&privSpec));
    DHPublicKeySpec pubSpec(vec("dh256.y"), p, g, q);
    std::unique_ptr<PublicKey> pub(factory->generatePublic(&pubSpec));
    std::unique_ptr<KeyAgreement> agreement(KeyAgreement::getInstance("DH"));
    agreement->init(priv.get());
    delete agreement->doPhase(pub.get(), true);
    qv::Buffer z = secretOf(*agreement);
    ASSERT_EQ(z.size(), 32u);

    std::unique_ptr<SecretKey> des(agreement->generateSecret("DES"));
    std::unique_ptr<SecretKey> desede(agreement->generateSecret("desede"));
    EXPECT_EQ(des->getEncoded().size(), 8u);
    EXPECT_EQ(desede->getEncoded().size(), 24u);
    EXPECT_EQ(desede->getAlgorithm(), "desede");
    qv::Buffer key = desede->getEncoded();
    for (size_t i = 0; i < key.size(); ++i) {
        EXPECT_EQ(__builtin_popcount(key[i]) % 2, 1) << i;
        EXPECT_EQ(key[i] & 0xfe, z[i] & 0xfe) << i;
    }
    // 56 bytes cannot come out of 32.
    EXPECT_THROW(delete agreement->generateSecret("BLOWFISH"), InvalidKeyException);
}

// A secret with a leading zero byte is handed out in its shortest form.
TEST(DiffieHellman, SecretWithLeadingZeroIsShorter)
{
    qv::Buffer p = vec("dh256.p"), q = vec("dh256.q"), g = hex("02");
    qv::Buffer x = hex("0123456789abcdef");
    CryptoPP::Integer y(2), limit = CryptoPP::Integer::Power2(248);
    while (CryptoPP::ModularExponentiation(y, num(x), num(p)) >= limit)
        ++y;
    qv::Buffer yBytes(y.MinEncodedSize());
    y.Encode(yBytes.data(), yBytes.size());
    std::unique_ptr<KeyFactory> factory(KeyFactory::getInstance("DH"));
    DHPrivateKeySpec privSpec(x, p, g, q);
    DHPublicKeySpec pubSpec(yBytes, p, g, q);
    std::unique_ptr<PrivateKey> priv(factory->generatePrivate(&privSpec));
    std::unique_ptr<PublicKey> pub(factory->generatePublic(&pubSpec));
    std::unique_ptr<KeyAgreement> agreement(KeyAgreement::getInstance("DH"));
    agreement->init(priv.get());
    delete agreement->doPhase(pub.get(), true);
    qv::Buffer z = secretOf(*agreement);
    EXPECT_LE(z.size(), 31u);
    EXPECT_NE(z[0], 0);
}

TEST(DiffieHellman, PeerKeysOutsideTheGroupAreRefused)
{
    qv::Buffer p = vec("dh256.p"), q = vec("dh256.q"), g = hex("02");
    std::unique_ptr<KeyFactory> factory(KeyFactory::getInstance("DH"));
    DHPrivateKeySpec privSpec(hex("0123456789abcdef"), p, g, q);
    std::unique_ptr<PrivateKey> priv(factory->generatePrivate(&privSpec));
    std::unique_ptr<KeyAgreement> agreement(KeyAgreement::getInstance("DH"));
    agreement->init(priv.get());

    qv::Buffer pMinus1 = p, pMinus2 = p;
    pMinus1.data()[31] -= 1;
    pMinus2.data()[31] -= 2;
    qv::Buffer paddedP(1);
    paddedP.append(p);
    struct Row {
        DHPublicKeySpec spec;
        const char *text;
    } rows[] = {
        {DHPublicKeySpec(hex("00"), p, g, q), "DHPublicKey value out of range"},
        {DHPublicKeySpec(hex("01"), p, g, q), "DHPublicKey value out of range"},
        {DHPublicKeySpec(pMinus1, p, g, q), "DHPublicKey value out of range"},
        {DHPublicKeySpec(p, p, g, q), "DHPublicKey value out of range"},
        {DHPublicKeySpec(hex("05"), paddedP, g, q), "DHPublicKey not for this KeyAgreement!"},
        {DHPublicKeySpec(hex("05"), p, hex("05"), q), "DHPublicKey not for this KeyAgreement!"},
    };
    for (const Row &row : rows) {
        std::unique_ptr<PublicKey> peer(factory->generatePublic(&row.spec));
        try {
            delete agreement->doPhase(peer.get(), true);
            FAIL() << row.text;
        } catch (const InvalidKeyException &e) {
            EXPECT_EQ(description(e), row.text);
        }
    }
    // The ends of the range pass the range check (parameters without q, so
    // that only the range is checked); the peer's q is not compared.
    DHPrivateKeySpec withoutQ(hex("0123456789abcdef"), p, g, qv::Buffer());
    std::unique_ptr<PrivateKey> plain(factory->generatePrivate(&withoutQ));
    agreement->init(plain.get());
    for (const qv::Buffer &y : {hex("02"), pMinus2}) {
        DHPublicKeySpec edge(y, p, g, hex("07"));
        std::unique_ptr<PublicKey> peer(factory->generatePublic(&edge));
        EXPECT_NO_THROW(delete agreement->doPhase(peer.get(), true));
    }
}

// A group with p = 6q + 1: beside the subgroup of prime order q (generated
// by g = 2^6) there are elements of order 2, 3 and 6.
TEST(DiffieHellman, PeerValuesOutsideTheSubgroupAreRefused)
{
    const qv::Buffer p = hex("0537b29a0adab196bad2e9ac4b233b844b549bc66b"),
                     q = hex("de9dc4572472ee74787c4761db34960c8e19f667"), g = hex("40");
    const qv::Buffer orderThree = hex("cbab397291497af66ac4b181969508cfc40b07ae");
    // 3 divides the private value, so an element of order 3 makes the secret 1.
    const qv::Buffer x = hex("0369d0369d0369cd");
    std::unique_ptr<KeyFactory> factory(KeyFactory::getInstance("DH"));
    auto agreeWith = [&](const qv::Buffer &subgroupOrder, const qv::Buffer &y) {
        DHPrivateKeySpec privSpec(x, p, g, subgroupOrder);
        DHPublicKeySpec pubSpec(y, p, g, subgroupOrder);
        std::unique_ptr<PrivateKey> priv(factory->generatePrivate(&privSpec));
        std::unique_ptr<PublicKey> pub(factory->generatePublic(&pubSpec));
        std::unique_ptr<KeyAgreement> agreement(KeyAgreement::getInstance("DH"));
        agreement->init(priv.get());
        delete agreement->doPhase(pub.get(), true);
        return secretOf(*agreement);
    };
    ASSERT_EQ(CryptoPP::ModularExponentiation(num(orderThree), CryptoPP::Integer(3), num(p)), CryptoPP::Integer::One());
    const qv::Buffer orderThreeQ = hex("03f586f242a220710946f551c1682a8d4b0947f1bd"); // g * orderThree
    for (const qv::Buffer &y : {orderThree, orderThreeQ}) {
        try {
            agreeWith(q, y);
            FAIL() << "accepted";
        } catch (const InvalidKeyException &e) {
            EXPECT_EQ(description(e), "DHPublicKey value not in the subgroup");
        }
    }
    // A member of the subgroup is accepted and gives y^x.
    const qv::Buffer member = hex("02b4d6c19e372a02f363f5b8b670cc24b733f5f84f"); // g^0xfedcba98765
    EXPECT_EQ(num(agreeWith(q, member)), CryptoPP::ModularExponentiation(num(member), num(x), num(p)));
    // Parameters without q keep the range check only: the small subgroup
    // confines the secret.
    EXPECT_EQ(agreeWith(qv::Buffer(), orderThree), hex("01"));
}

TEST(DiffieHellman, AgreementStates)
{
    qv::Buffer p = vec("dh256.p"), q = vec("dh256.q"), g = hex("02");
    std::unique_ptr<KeyFactory> factory(KeyFactory::getInstance("DH"));
    DHPrivateKeySpec privSpec(hex("0123456789abcdef"), p, g, q);
    std::unique_ptr<PrivateKey> priv(factory->generatePrivate(&privSpec));
    DHPublicKeySpec pubSpec(vec("dh256.y"), p, g, q);
    std::unique_ptr<PublicKey> pub(factory->generatePublic(&pubSpec));
    std::unique_ptr<KeyAgreement> agreement(KeyAgreement::getInstance("DH"));

    agreement->init(priv.get());
    unsigned int len = 0;
    // Before a phase there is no secret; the private value is never one.
    EXPECT_THROW(agreement->generateSecret(len), qv::IllegalStateException);
    std::unique_ptr<Key> intermediate(agreement->doPhase(pub.get(), false));
    auto *mid = dynamic_cast<const DHPublicKey *>(intermediate.get());
    ASSERT_NE(mid, nullptr);
    EXPECT_EQ(mid->getY(), secretOf(*agreement));
    agreement->init(priv.get());
    EXPECT_THROW(delete agreement->generateSecret("AES"), qv::IllegalStateException);

    auto rsaPriv = rsaPrivate("rsa1024");
    try {
        agreement->init(rsaPriv.get());
        FAIL();
    } catch (const InvalidKeyException &e) {
        EXPECT_EQ(description(e), "DHKeyAgreement requires DHPrivateKey");
    }
    IVParameterSpec iv(p.data(), 8);
    try {
        agreement->init(priv.get(), &iv);
        FAIL();
    } catch (const InvalidAlgorithmParameterException &e) {
        EXPECT_EQ(description(e), "DHKeyAgreement only accepts DHParameterSpec");
    }
    agreement->init(priv.get());
    auto rsaPub = rsaPublic("rsa1024");
    try {
        agreement->doPhase(rsaPub.get(), true);
        FAIL();
    } catch (const InvalidKeyException &e) {
        EXPECT_EQ(description(e), "DHKeyAgreement doPhase requires DHPublicKey");
    }
}

TEST(DiffieHellman, AlgorithmParametersObject)
{
    std::unique_ptr<AlgorithmParameters> params(AlgorithmParameters::getInstance("DH"));
    IVParameterSpec iv(reinterpret_cast<const unsigned char *>("12345678"), 8);
    try {
        params->init(&iv);
        FAIL();
    } catch (const InvalidParameterSpecException &e) {
        EXPECT_EQ(description(e),
                  "DHParameterSpec required to initialise a Diffie-Hellman algorithm parameters object");
    }
    DHParameterSpec group(vec("dh256.p"), hex("02"), vec("dh256.q"));
    params->init(&group);
    std::unique_ptr<AlgorithmParameterSpec> back(params->getParameterSpec());
    EXPECT_TRUE(group.equals(*dynamic_cast<DHParameterSpec *>(back.get())));
    EXPECT_EQ(params->toString(), "Diffie-Hellman Parameters");
    unsigned int len = 0;
    try {
        params->getEncoded(len, "ASN.1");
        FAIL();
    } catch (const qv::Exception &e) {
        EXPECT_EQ(description(e), "not supported for now");
    }
}
