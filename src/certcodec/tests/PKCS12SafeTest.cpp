#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "TestSupport.h"
#include "certcodec/PKCS12Safe.h"

namespace
{

void load(PKCS12Safe &safe, const std::string &name)
{
    const Bytes der = fixture(name);
    ASSERT_EQ(0u, safe.SetBuffer(der.data(), static_cast<unsigned int>(der.size()), 2)) << name;
}

unsigned int verify(PKCS12Safe &safe, const std::string &password)
{
    return safe.Verify(static_cast<unsigned int>(password.size()), password.c_str());
}

Bytes certificate(PKCS12Safe &safe, unsigned int index)
{
    Bytes out;
    EXPECT_EQ(0u, fetch([&](unsigned char *o, unsigned int *l) { return safe.GetCertificate(index, o, l); }, out));
    return out;
}

Bytes pemCertificateDer(const std::string &name)
{
    return expectedValues(name).at("der");
}

TEST(PKCS12Safe, CommandLineContainersInEveryForm)
{
    const struct {
        const char *file;
        const char *password;
    } rows[] = {
        {"leaf.p12", "secret"},
        // RC2 and triple DES, read through the legacy provider.
        {"leaf-legacy.p12", "secret"},
    };
    for (const auto &row : rows) {
        PKCS12Safe safe;
        load(safe, row.file);
        ASSERT_EQ(0u, verify(safe, row.password)) << row.file;
        unsigned int count = 0;
        ASSERT_EQ(0u, safe.GetNumberOfCerts(&count));
        ASSERT_EQ(2u, count) << row.file;
        EXPECT_EQ(fixture("leaf.der"), certificate(safe, 1)) << row.file;
        EXPECT_EQ(fixture("ca.der"), certificate(safe, 2)) << row.file;
        ASSERT_EQ(0u, safe.GetNumberOfKeys(&count));
        EXPECT_EQ(1u, count);
        unsigned int type = 0;
        EXPECT_EQ(0u, safe.GetPrivKeyType(1, &type));
        EXPECT_EQ(1u, type);
        unsigned int match = 9;
        EXPECT_EQ(0u, safe.GetAppropriateCertificate(1, &match));
        EXPECT_EQ(1u, match) << row.file;
        Bytes modulus;
        ASSERT_EQ(0u,
                  fetch([&](unsigned char *o, unsigned int *l) { return safe.GetPrivKeyData(1, 1, o, l); }, modulus));
        EXPECT_EQ(expectedValues("leaf.der").at("modulus"), modulus);
    }
}

TEST(PKCS12Safe, NoPasswordAndEmptyPassword)
{
    // One MAC made with no password at all, one with the empty string.
    for (const char *file : {"nullpass.p12", "leaf-emptypass.p12"}) {
        PKCS12Safe safe;
        load(safe, file);
        EXPECT_EQ(0u, safe.Verify(0, "")) << file;
        unsigned int count = 0;
        EXPECT_EQ(0u, safe.GetNumberOfKeys(&count));
        EXPECT_EQ(1u, count) << file;
        EXPECT_EQ(0u, safe.GetNumberOfCerts(&count));
        EXPECT_EQ(1u, count) << file;
        EXPECT_EQ(769u, verify(safe, "secret")) << file;
    }
}

TEST(PKCS12Safe, KeyPartsOfAnRsaKey)
{
    PKCS12Safe safe;
    load(safe, "rsa1024.p12");
    ASSERT_EQ(0u, verify(safe, "secret"));
    const auto expected = expectedValues("rsa1024a.key");
    for (unsigned int part = 1; part <= 8; ++part) {
        Bytes value;
        EXPECT_EQ(0u,
                  fetch([&](unsigned char *o, unsigned int *l) { return safe.GetPrivKeyData(1, part, o, l); }, value));
        EXPECT_EQ(expected.at("part" + std::to_string(part)), value) << part;
    }
    unsigned int length = 0;
    EXPECT_EQ(0u, safe.GetPrivKeyData(1, 1, nullptr, &length));
    EXPECT_EQ(128u, length);
    for (unsigned int part : {0u, 9u})
        EXPECT_EQ(6u, safe.GetPrivKeyData(1, part, nullptr, &length));
    for (unsigned int index : {0u, 2u})
        EXPECT_EQ(6u, safe.GetPrivKeyData(index, 1, nullptr, &length));
    EXPECT_EQ(4u, safe.GetPrivKeyData(1, 1, nullptr, nullptr));
}

TEST(PKCS12Safe, TwoKeysAndDuplicateCertificatesKeepTheirOrder)
{
    PKCS12Safe safe;
    load(safe, "twokeys.p12");
    ASSERT_EQ(0u, verify(safe, "twokeys"));
    unsigned int count = 0;
    ASSERT_EQ(0u, safe.GetNumberOfCerts(&count));
    ASSERT_EQ(2u, count);
    EXPECT_EQ(pemCertificateDer("keyb.pem"), certificate(safe, 1));
    EXPECT_EQ(pemCertificateDer("keya.pem"), certificate(safe, 2));
    ASSERT_EQ(0u, safe.GetNumberOfKeys(&count));
    ASSERT_EQ(2u, count);
    Bytes modulus;
    ASSERT_EQ(0u, fetch([&](unsigned char *o, unsigned int *l) { return safe.GetPrivKeyData(2, 1, o, l); }, modulus));
    EXPECT_EQ(expectedValues("rsa1024b.key").at("part1"), modulus);
    unsigned int match = 0;
    EXPECT_EQ(0u, safe.GetAppropriateCertificate(1, &match));
    EXPECT_EQ(2u, match);
    EXPECT_EQ(0u, safe.GetAppropriateCertificate(2, &match));
    EXPECT_EQ(1u, match);
    EXPECT_EQ(6u, safe.GetAppropriateCertificate(3, &match));
    EXPECT_EQ(6u, safe.GetAppropriateCertificate(0, &match));
    EXPECT_EQ(6u, safe.GetAppropriateCertificate(1, nullptr));
    unsigned int length = 0;
    EXPECT_EQ(6u, safe.GetCertificate(0, nullptr, &length));
    EXPECT_EQ(6u, safe.GetCertificate(3, nullptr, &length));
}

TEST(PKCS12Safe, KeysOtherThanRsa)
{
    const struct {
        const char *file;
        unsigned int typeResult, type;
    } rows[] = {{"ec.p12", 771, 0}, {"dsa.p12", 0, 2}};
    for (const auto &row : rows) {
        PKCS12Safe safe;
        load(safe, row.file);
        ASSERT_EQ(0u, verify(safe, "secret"));
        unsigned int type = 0;
        EXPECT_EQ(row.typeResult, safe.GetPrivKeyType(1, &type)) << row.file;
        EXPECT_EQ(row.type, type) << row.file;
        unsigned int length = 0;
        EXPECT_EQ(771u, safe.GetPrivKeyData(1, 1, nullptr, &length)) << row.file;
        unsigned int match = 9;
        EXPECT_EQ(2u, safe.GetAppropriateCertificate(1, &match)) << row.file;
        EXPECT_EQ(0u, match);
    }
}

TEST(PKCS12Safe, KeyWithoutItsCertificate)
{
    PKCS12Safe mismatch;
    load(mismatch, "mismatch.p12");
    ASSERT_EQ(0u, verify(mismatch, "secret"));
    unsigned int match = 9;
    EXPECT_EQ(0u, mismatch.GetAppropriateCertificate(1, &match));
    EXPECT_EQ(0u, match);

    PKCS12Safe keyOnly;
    load(keyOnly, "nocert.p12");
    ASSERT_EQ(0u, verify(keyOnly, "secret"));
    unsigned int count = 9;
    EXPECT_EQ(0u, keyOnly.GetNumberOfCerts(&count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(772u, keyOnly.GetAppropriateCertificate(1, &match));
}

TEST(PKCS12Safe, StatesAndPasswords)
{
    PKCS12Safe safe;
    unsigned int count = 0;
    EXPECT_EQ(3u, safe.GetNumberOfCerts(&count));
    EXPECT_EQ(3u, verify(safe, "secret"));
    load(safe, "leaf.p12");
    EXPECT_EQ(770u, safe.GetNumberOfCerts(&count));
    EXPECT_EQ(770u, safe.GetNumberOfKeys(&count));
    EXPECT_EQ(6u, safe.Verify(6, nullptr));
    EXPECT_EQ(769u, verify(safe, "wrong"));
    unsigned int value = 0;
    unsigned int length = 0;
    EXPECT_EQ(770u, safe.GetNumberOfCerts(&count));
    EXPECT_EQ(770u, safe.GetCertificate(1, nullptr, &length));
    EXPECT_EQ(770u, safe.GetPrivKeyType(1, &value));
    EXPECT_EQ(770u, safe.GetPrivKeyData(1, 1, nullptr, &length));
    EXPECT_EQ(770u, safe.GetAppropriateCertificate(1, &value));
    // The length cuts the text; so does a NUL inside it.
    EXPECT_EQ(0u, safe.Verify(6, "secretXYZ"));
    EXPECT_EQ(0u, safe.Verify(9, "secret\0xy"));
    // Nothing after the NUL is read: a C string in a block of its own size
    // with a longer length (the memory checkers watch the block's end).
    const std::unique_ptr<char[]> exact(new char[7]);
    std::memcpy(exact.get(), "secret", 7);
    EXPECT_EQ(0u, safe.Verify(64, exact.get()));
    EXPECT_EQ(4u, safe.GetNumberOfCerts(nullptr));
    EXPECT_EQ(4u, safe.GetCertificate(1, nullptr, nullptr));
    // A new container starts unverified.
    load(safe, "rsa1024.p12");
    EXPECT_EQ(770u, safe.GetNumberOfCerts(&count));
}

TEST(PKCS12Safe, InputThatIsNoContainer)
{
    PKCS12Safe safe;
    const Bytes certificate = fixture("leaf.der");
    EXPECT_EQ(2u, safe.SetBuffer(nullptr, 10, 2));
    EXPECT_EQ(768u, safe.SetBuffer(certificate.data(), 0, 2));
    EXPECT_EQ(768u, safe.SetBuffer(certificate.data(), static_cast<unsigned int>(certificate.size()), 2));
    unsigned int count = 0;
    EXPECT_EQ(3u, safe.GetNumberOfCerts(&count));
    // A container without a MAC is not taken on trust.
    load(safe, "nomac.p12");
    EXPECT_EQ(769u, verify(safe, "secret"));
    unsigned char output[4];
    unsigned int length = 0;
    PKCS12Safe fresh;
    for (unsigned int format : {0u, 1u, 2u, 3u}) {
        EXPECT_EQ(5u, fresh.GetEncodedBuffer(format, output, &length));
        EXPECT_EQ(5u, safe.GetEncodedBuffer(format, nullptr, nullptr));
    }
}

TEST(PKCS12Safe, AssignmentCopiesContainerListsAndFlags)
{
    PKCS12Safe copy;
    {
        PKCS12Safe source;
        load(source, "twokeys.p12");
        ASSERT_EQ(0u, verify(source, "twokeys"));
        copy = source;
        EXPECT_EQ(769u, verify(source, "wrong"));
    }
    unsigned int count = 0;
    ASSERT_EQ(0u, copy.GetNumberOfKeys(&count));
    EXPECT_EQ(2u, count);
    EXPECT_EQ(pemCertificateDer("keyb.pem"), certificate(copy, 1));
    // The copied container still verifies and walks on its own.
    EXPECT_EQ(0u, verify(copy, "twokeys"));
    unsigned int match = 0;
    EXPECT_EQ(0u, copy.GetAppropriateCertificate(1, &match));
    EXPECT_EQ(2u, match);
}

TEST(PKCS12Safe, AssignmentCopiesCertificatesOpenSslReadsButCannotRebuild)
{
    // A public key that doesn't decode; signatureAlgorithm parameters (20 00)
    // that OpenSSL writes back as 00 00 and then refuses.
    const struct {
        const char *file;
        unsigned int count;
    } rows[] = {
        {"leaf-badkey.p12", 2},
        {"leaf-sigparams.p12", 1},
    };
    for (const auto &row : rows) {
        PKCS12Safe copy;
        Bytes first;
        {
            PKCS12Safe source;
            load(source, row.file);
            ASSERT_EQ(0u, verify(source, "secret")) << row.file;
            copy = source;
            first = certificate(source, 1);
        }
        unsigned int count = 0;
        ASSERT_EQ(0u, copy.GetNumberOfCerts(&count));
        EXPECT_EQ(row.count, count) << row.file;
        EXPECT_EQ(first, certificate(copy, 1)) << row.file;
    }
    PKCS12Safe badKey;
    load(badKey, "leaf-badkey.p12");
    ASSERT_EQ(0u, verify(badKey, "secret"));
    EXPECT_EQ(fixture("leaf-badkey.der"), certificate(badKey, 1));
}

TEST(PKCS12Safe, AssignmentCopiesAContainerOpenSslCannotRebuild)
{
    // The MAC's digest algorithm carries parameters (20 00) that OpenSSL
    // writes back as 00 00 and then refuses; the MAC check doesn't read them.
    PKCS12Safe loaded;
    PKCS12Safe verified;
    {
        PKCS12Safe source;
        load(source, "leaf-macparams.p12");
        loaded = source;
        ASSERT_EQ(0u, verify(source, "secret"));
        verified = source;
    }
    unsigned int count = 0;
    EXPECT_EQ(770u, loaded.GetNumberOfCerts(&count));
    for (PKCS12Safe *copy : {&loaded, &verified}) {
        ASSERT_EQ(0u, verify(*copy, "secret"));
        ASSERT_EQ(0u, copy->GetNumberOfCerts(&count));
        EXPECT_EQ(2u, count);
        EXPECT_EQ(fixture("leaf.der"), certificate(*copy, 1));
    }
}

} // namespace
