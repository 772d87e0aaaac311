#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include "TestSupport.h"
#include "certcodec/X509Certificate.h"

namespace
{

class X509Setters : public ::testing::Test
{
protected:
    void SetUp() override
    {
        original_ = fixture("leaf.der");
        ASSERT_EQ(0u, certificate_.SetBuffer(original_.data(), static_cast<unsigned int>(original_.size()), 2));
        char directory[] = "/tmp/certcodec-setters-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(directory));
        directory_ = directory;
    }
    void TearDown() override
    {
        if (!directory_.empty())
            runCommand("rm -rf '" + directory_ + "'");
    }

    Bytes get(unsigned int (X509Certificate::*getter)(unsigned char *, unsigned int *))
    {
        Bytes out;
        EXPECT_EQ(0u, fetch([&](unsigned char *o, unsigned int *l) { return (certificate_.*getter)(o, l); }, out));
        return out;
    }

    X509Certificate certificate_;
    Bytes original_;
    std::string directory_;
};

Bytes derElement(unsigned char tag, const Bytes &contents)
{
    Bytes out{tag};
    const std::size_t n = contents.size();
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<unsigned char>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

bool endsWith(const Bytes &data, const Bytes &tail)
{
    return data.size() >= tail.size() && std::equal(tail.begin(), tail.end(), data.end() - tail.size());
}

TEST_F(X509Setters, SubjectAttributeIsAppendedAsItsOwnRdn)
{
    // '!' has no place in a PrintableString.
    EXPECT_EQ(2u, certificate_.SetSubjectDN(6, "Saxony!", 7));
    ASSERT_EQ(0u, certificate_.SetSubjectDN(6, "Saxony.", 7));
    unsigned int count = 0;
    ASSERT_EQ(0u, certificate_.GetNumberOfSubjectDN(6, &count));
    EXPECT_EQ(2u, count);
    // SET { SEQUENCE { OID 2.5.4.8, PrintableString "Saxony." } }
    const Bytes attribute = derElement(
        0x31, derElement(0x30, Bytes{0x06, 0x03, 0x55, 0x04, 0x08, 0x13, 0x07, 'S', 'a', 'x', 'o', 'n', 'y', '.'}));
    EXPECT_TRUE(endsWith(get(&X509Certificate::GetSubject), attribute));
    // The bytes that were set stay as they were.
    Bytes der;
    ASSERT_EQ(0u,
              fetch([&](unsigned char *o, unsigned int *l) { return certificate_.GetEncodedBuffer(2, o, l); }, der));
    EXPECT_EQ(original_, der);
}

TEST_F(X509Setters, SetterTextStopsAtNulAndAtTheLengthGiven)
{
    // The text is read up to its NUL, and never past the given length.
    const char withNul[] = {'U', 'l', 'm', '\0', 'x', 'y'};
    ASSERT_EQ(0u, certificate_.SetIssuerDN(5, withNul, sizeof withNul));
    const char unterminated[] = {'B', 'o', 'n', 'n'};
    ASSERT_EQ(0u, certificate_.SetIssuerDN(5, unterminated, 3));
    Bytes value;
    ASSERT_EQ(0u,
              fetch([&](unsigned char *o, unsigned int *l) { return certificate_.GetIssuerDN(5, o, l, 1); }, value));
    EXPECT_EQ(asBytes("Ulm"), value);
    ASSERT_EQ(0u,
              fetch([&](unsigned char *o, unsigned int *l) { return certificate_.GetIssuerDN(5, o, l, 2); }, value));
    EXPECT_EQ(asBytes("Bon"), value);
}

TEST_F(X509Setters, SetterChecks)
{
    const struct {
        unsigned int selector;
        const char *text;
        unsigned int length, result;
    } rows[] = {
        {6, "Bavaria", 0, 4},   {6, nullptr, 7, 6}, {14, "Bavaria", 7, 258},
        {0, "Bavaria", 7, 258}, {13, "a@b", 3, 2},  {1, "Gr\xc3\xbc\xc3\x9f", 6, 2},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(row.result, certificate_.SetSubjectDN(row.selector, row.text, row.length)) << row.selector;
        EXPECT_EQ(row.result, certificate_.SetIssuerDN(row.selector, row.text, row.length)) << row.selector;
    }
    const unsigned char octet = 1;
    EXPECT_EQ(6u, certificate_.SetSignature(nullptr, 1));
    EXPECT_EQ(4u, certificate_.SetSignature(&octet, 0));
    // A length OpenSSL's int cannot hold is refused before anything is read.
    EXPECT_EQ(2u, certificate_.SetSignature(&octet, 0x80000000u));
    EXPECT_EQ(6u, certificate_.SetPublicKey(1, nullptr, 1, &octet, 1));
    EXPECT_EQ(6u, certificate_.SetPublicKey(1, &octet, 1, nullptr, 1));
    EXPECT_EQ(4u, certificate_.SetPublicKey(1, &octet, 0, &octet, 1));
    EXPECT_EQ(4u, certificate_.SetPublicKey(1, &octet, 1, &octet, 0));
    const Bytes before = get(&X509Certificate::GetPublicKey);
    EXPECT_EQ(257u, certificate_.SetPublicKey(2, &octet, 1, &octet, 1));
    EXPECT_EQ(before, get(&X509Certificate::GetPublicKey));
}

TEST_F(X509Setters, SignatureKeepsEveryOctet)
{
    Bytes signature(256);
    for (std::size_t i = 0; i < signature.size(); ++i)
        signature[i] = static_cast<unsigned char>(i * 7 + 1);
    // Trailing zero octets are signature octets too.
    signature[254] = signature[255] = 0;
    ASSERT_EQ(0u, certificate_.SetSignature(signature.data(), static_cast<unsigned int>(signature.size())));
    EXPECT_EQ(signature, get(&X509Certificate::GetSignature));
}

TEST_F(X509Setters, PublicKeyIsWrittenAsRsaEncryptionWithoutParameters)
{
    const auto key = expectedValues("ca.der");
    Bytes modulus{0x00};
    modulus.insert(modulus.end(), key.at("modulus").begin(), key.at("modulus").end());
    const Bytes &exponent = key.at("exponent");
    ASSERT_EQ(0u, certificate_.SetPublicKey(1, modulus.data(), static_cast<unsigned int>(modulus.size()),
                                            exponent.data(), static_cast<unsigned int>(exponent.size())));
    EXPECT_EQ(key.at("rsapublickey"), get(&X509Certificate::GetPublicKey));
    EXPECT_EQ(key.at("modulus"), get(&X509Certificate::GetModulus));
    EXPECT_EQ(exponent, get(&X509Certificate::GetPubExponent));
    // SEQUENCE { OID rsaEncryption } with no NULL parameters, then the key.
    const Bytes algorithm{0x30, 0x0b, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
    Bytes info = algorithm;
    Bytes bits{0x00};
    bits.insert(bits.end(), key.at("rsapublickey").begin(), key.at("rsapublickey").end());
    const Bytes bitString = derElement(0x03, bits);
    info.insert(info.end(), bitString.begin(), bitString.end());
    const Bytes expectedInfo = derElement(0x30, info);
    const Bytes tbs = get(&X509Certificate::GetDataToBeSigned);
    EXPECT_NE(tbs.end(), std::search(tbs.begin(), tbs.end(), expectedInfo.begin(), expectedInfo.end()));
}

// The to-be-signed part, changed by the setters, signed by the CA outside the
// library and assembled into a certificate that OpenSSL verifies.
TEST_F(X509Setters, ChangedCertificateSignedOutsideVerifies)
{
    ASSERT_EQ(0u, certificate_.SetSubjectDN(1, "Third Holder", 12));
    const auto key = expectedValues("request-1024.der");
    const Bytes &modulus = key.at("modulus");
    Bytes twosComplement{0x00};
    twosComplement.insert(twosComplement.end(), modulus.begin(), modulus.end());
    const Bytes &exponent = key.at("exponent");
    ASSERT_EQ(0u, certificate_.SetPublicKey(1, twosComplement.data(), static_cast<unsigned int>(twosComplement.size()),
                                            exponent.data(), static_cast<unsigned int>(exponent.size())));
    const Bytes tbs = get(&X509Certificate::GetDataToBeSigned);
    const std::string tbsPath = directory_ + "/tbs.der";
    const std::string signaturePath = directory_ + "/signature.bin";
    writeFile(tbsPath, tbs.data(), tbs.size());
    int status = 0;
    runCommand("openssl dgst -sha256 -sign '" + fixturePath("ca.key") + "' -out '" + signaturePath + "' '" + tbsPath +
                   "'",
               &status);
    ASSERT_EQ(0, status);
    const Bytes signature = readFile(signaturePath);
    ASSERT_EQ(0u, certificate_.SetSignature(signature.data(), static_cast<unsigned int>(signature.size())));
    EXPECT_EQ(signature, get(&X509Certificate::GetSignature));

    // Certificate ::= SEQUENCE { tbs, sha256WithRSAEncryption, BIT STRING }
    Bytes body = tbs;
    const Bytes algorithm{0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b, 0x05, 0x00};
    body.insert(body.end(), algorithm.begin(), algorithm.end());
    Bytes bits{0x00};
    bits.insert(bits.end(), signature.begin(), signature.end());
    const Bytes bitString = derElement(0x03, bits);
    body.insert(body.end(), bitString.begin(), bitString.end());
    const Bytes assembled = derElement(0x30, body);
    const std::string certificatePath = directory_ + "/changed.der";
    const std::string pemPath = directory_ + "/changed.pem";
    writeFile(certificatePath, assembled.data(), assembled.size());
    runCommand("openssl x509 -inform DER -in '" + certificatePath + "' -out '" + pemPath + "'", &status);
    ASSERT_EQ(0, status);
    const std::string verdict =
        runCommand("openssl verify -CAfile '" + fixturePath("ca.pem") + "' '" + pemPath + "' 2>&1", &status);
    EXPECT_EQ(0, status) << verdict;
    const std::string modulusText =
        runCommand("openssl x509 -in '" + pemPath + "' -noout -modulus -subject -nameopt RFC2253", &status);
    EXPECT_NE(std::string::npos, modulusText.find("subject=CN=Third Holder,street="));
    std::string hex;
    for (unsigned char c : modulus) {
        static const char digits[] = "0123456789ABCDEF";
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    EXPECT_NE(std::string::npos, modulusText.find("Modulus=" + hex));
}

} // namespace
