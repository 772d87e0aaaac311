// Each bad argument of RSA encryption, secret-key generation and the
// token's list and operations, with the code it is refused with.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "RSAEncryptMechanism.h"
#include "SecKeyGenMechanism.h"
#include "SymCryptTestSupport.h"
#include "TokenMechTestSupport.h"

using namespace p11test;
using pkcs11::P11Operations;
using pkcs11::mechanism::RSAEncryptMechanism;
using pkcs11::mechanism::SecKeyGenMechanism;

namespace
{

// The OpenSSL-made 1024-bit fixture key as a public-key object.
std::shared_ptr<pkcs11::P11Object> fixturePublicKey()
{
    std::ifstream in(std::string(TARVOPKCS11_MECHANISM_DATA) + "/vectors.txt");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind, name, modulus, exponent;
        fields >> kind >> name >> modulus >> exponent;
        if (kind != "key" || name != "rsa1024")
            continue;
        Template keyTemplate = Template()
                                   .ulong(CKA_CLASS, CKO_PUBLIC_KEY)
                                   .ulong(CKA_KEY_TYPE, CKK_RSA)
                                   .bytes(CKA_MODULUS, octetsFromHex(modulus))
                                   .bytes(CKA_PUBLIC_EXPONENT, octetsFromHex(exponent));
        auto key = std::make_shared<pkcs11::P11Object>(pkcs11::P11Object::WithoutHandle());
        key->setAttributes(keyTemplate.data(), keyTemplate.size(), false);
        return key;
    }
    throw std::runtime_error("fixture key missing");
}

struct Fixture {
    std::shared_ptr<ListToken> token = makeListToken();
    std::shared_ptr<pkcs11::P11Object> rsaKey = fixturePublicKey();
    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    CK_MECHANISM aesGen{CKM_AES_KEY_GEN, nullptr, 0};
    CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
    Octets out = Octets(256);
    CK_ULONG length = 256;

    std::shared_ptr<RSAEncryptMechanism> runningRsa()
    {
        auto m = std::make_shared<RSAEncryptMechanism>();
        m->setType(CKM_RSA_PKCS);
        m->setAlgorithm("1.2.840.113549.1.1.1");
        m->encryptInit(&rsa, rsaKey, token);
        return m;
    }
    std::shared_ptr<SecKeyGenMechanism> readyKeyGen()
    {
        auto m = std::make_shared<SecKeyGenMechanism>();
        m->setType(CKM_AES_KEY_GEN);
        m->setAlgorithm("AES");
        m->secKeyGenInit(&aesGen, token);
        return m;
    }
};

struct BadCase {
    std::string name;
    std::function<void(Fixture &)> call;
    CK_RV expected;
};

void PrintTo(const BadCase &c, std::ostream *os)
{
    *os << c.name;
}

class BadArguments : public ::testing::TestWithParam<BadCase>
{
};

TEST_P(BadArguments, RefusedWithTheDefinedCode)
{
    Fixture f;
    EXPECT_EQ(rvOf([&] { GetParam().call(f); }), GetParam().expected);
}

unsigned char oneByte = 1;

INSTANTIATE_TEST_SUITE_P(
    Table, BadArguments,
    ::testing::Values(
        BadCase{"rsaInitNullMechanism",
                [](Fixture &f) { RSAEncryptMechanism().encryptInit(nullptr, f.rsaKey, f.token); }, CKR_ARGUMENTS_BAD},
        BadCase{"rsaInitNullKey", [](Fixture &f) { f.runningRsa()->encryptInit(&f.rsa, nullptr, f.token); },
                CKR_ARGUMENTS_BAD},
        BadCase{"rsaInitNullToken", [](Fixture &f) { f.runningRsa()->encryptInit(&f.rsa, f.rsaKey, nullptr); },
                CKR_ARGUMENTS_BAD},
        BadCase{"rsaInitParameterWithoutLength",
                [](Fixture &f) {
                    CK_MECHANISM bad{CKM_RSA_PKCS, &oneByte, 0};
                    f.runningRsa()->encryptInit(&bad, f.rsaKey, f.token);
                },
                CKR_MECHANISM_PARAM_INVALID},
        BadCase{"rsaInitSecretKey",
                [](Fixture &f) { f.runningRsa()->encryptInit(&f.rsa, keyObject(Octets(16, 1)), f.token); },
                CKR_KEY_TYPE_INCONSISTENT},
        BadCase{"rsaUpdateNotStarted",
                [](Fixture &f) { RSAEncryptMechanism().encryptUpdate(f.out.data(), 1, f.out.data(), &f.length); },
                CKR_OPERATION_NOT_INITIALIZED},
        BadCase{"rsaUpdatePartTooLong",
                [](Fixture &f) { f.runningRsa()->encryptUpdate(f.out.data(), 118, f.out.data(), &f.length); },
                CKR_DATA_LEN_RANGE},
        BadCase{"rsaUpdateNullPart",
                [](Fixture &f) { f.runningRsa()->encryptUpdate(nullptr, 10, f.out.data(), &f.length); },
                CKR_ARGUMENTS_BAD},
        BadCase{"rsaUpdateNullLength",
                [](Fixture &f) { f.runningRsa()->encryptUpdate(f.out.data(), 10, f.out.data(), nullptr); },
                CKR_ARGUMENTS_BAD},
        BadCase{"rsaUpdateShortRoom",
                [](Fixture &f) {
                    f.length = 127;
                    f.runningRsa()->encryptUpdate(f.out.data(), 10, f.out.data(), &f.length);
                },
                CKR_BUFFER_TOO_SMALL},
        BadCase{"rsaFinalNullLength", [](Fixture &f) { f.runningRsa()->encryptFinal(f.out.data(), nullptr); },
                CKR_ARGUMENTS_BAD},
        BadCase{"rsaFinalNotStarted", [](Fixture &f) { RSAEncryptMechanism().encryptFinal(f.out.data(), &f.length); },
                CKR_OPERATION_NOT_INITIALIZED},
        BadCase{"keyGenInitNullMechanism", [](Fixture &f) { f.readyKeyGen()->secKeyGenInit(nullptr, f.token); },
                CKR_ARGUMENTS_BAD},
        BadCase{"keyGenInitOtherType",
                [](Fixture &f) {
                    CK_MECHANISM des{CKM_DES_KEY_GEN, nullptr, 0};
                    f.readyKeyGen()->secKeyGenInit(&des, f.token);
                },
                CKR_MECHANISM_INVALID},
        BadCase{"keyGenInitLengthWithoutParameter",
                [](Fixture &f) {
                    CK_MECHANISM bad{CKM_AES_KEY_GEN, nullptr, 8};
                    f.readyKeyGen()->secKeyGenInit(&bad, f.token);
                },
                CKR_MECHANISM_PARAM_INVALID},
        BadCase{"keyGenNullTemplate", [](Fixture &f) { f.readyKeyGen()->secKeyGen(nullptr, 2); }, CKR_ARGUMENTS_BAD},
        BadCase{"keyGenEmptyTemplate",
                [](Fixture &f) {
                    Template keyTemplate = Template().text(CKA_LABEL, "k");
                    f.readyKeyGen()->secKeyGen(keyTemplate.data(), 0);
                },
                CKR_TEMPLATE_INCOMPLETE},
        BadCase{"keyGenEntryWithNullValue",
                [](Fixture &f) {
                    Template keyTemplate = Template().raw(CKA_LABEL, nullptr, 4);
                    f.readyKeyGen()->secKeyGen(keyTemplate.data(), keyTemplate.size());
                },
                CKR_ARGUMENTS_BAD},
        BadCase{"keyGenOtherClass",
                [](Fixture &f) {
                    Template keyTemplate = Template().ulong(CKA_CLASS, CKO_DATA);
                    f.readyKeyGen()->secKeyGen(keyTemplate.data(), keyTemplate.size());
                },
                CKR_TEMPLATE_INCONSISTENT},
        BadCase{"keyGenValueLengthOutsideRule",
                [](Fixture &f) {
                    Template keyTemplate = Template().ulong(CKA_VALUE_LEN, 20);
                    f.readyKeyGen()->secKeyGen(keyTemplate.data(), keyTemplate.size());
                },
                CKR_ATTRIBUTE_VALUE_INVALID},
        BadCase{"keyGenValueLengthOfOneByte",
                [](Fixture &f) {
                    Template keyTemplate = Template().bytes(CKA_VALUE_LEN, {16});
                    f.readyKeyGen()->secKeyGen(keyTemplate.data(), keyTemplate.size());
                },
                CKR_ATTRIBUTE_VALUE_INVALID},
        BadCase{"tokenInitNullMechanism",
                [](Fixture &f) {
                    P11Operations record;
                    f.token->initHashMechanism(record, nullptr);
                },
                CKR_ARGUMENTS_BAD},
        BadCase{"tokenSecondDigest",
                [](Fixture &f) {
                    P11Operations record;
                    f.token->initHashMechanism(record, &f.sha);
                    f.token->initHashMechanism(record, &f.sha);
                },
                CKR_OPERATION_ACTIVE},
        BadCase{"tokenInfoNullOutput", [](Fixture &f) { f.token->getMechanismInfo(CKM_SHA256, nullptr); },
                CKR_ARGUMENTS_BAD},
        BadCase{"tokenInfoUnknownType",
                [](Fixture &f) {
                    CK_MECHANISM_INFO merged{};
                    f.token->getMechanismInfo(CKM_DES3_CBC_PAD, &merged);
                },
                CKR_MECHANISM_INVALID}),
    [](const ::testing::TestParamInfo<BadCase> &param) { return param.param.name; });

} // namespace
