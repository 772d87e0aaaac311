#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "HashMechanism.h"
#include "MechanismTestSupport.h"
#include "RawVerifyMechanism.h"
#include "SignMechanism.h"
#include "SignRecoverMechanism.h"
#include "TestTokens.h"

using namespace pkcs11::mechanism;
using p11test::rvOf;

namespace
{

// Operations 6 to 28 of the contract, each called with harmless arguments.
struct Operation {
    int slot;
    const char *name;
    std::function<void(P11Mechanism &)> call;
};

std::vector<Operation> operations()
{
    static CK_MECHANISM mechanism = {0, nullptr, 0};
    static unsigned char buffer[16];
    static CK_ULONG length = sizeof(buffer);
    std::shared_ptr<pkcs11::P11Object> key;
    std::shared_ptr<pkcs11::P11Token> token = p11test::makeToken();
    return {
        {6, "hashInit", [](P11Mechanism &m) { m.hashInit(&mechanism); }},
        {7, "hashUpdate", [](P11Mechanism &m) { m.hashUpdate(buffer, 1); }},
        {8, "hashFinal", [](P11Mechanism &m) { m.hashFinal(buffer, &length); }},
        {9, "encryptInit", [=](P11Mechanism &m) { m.encryptInit(&mechanism, key, token); }},
        {10, "encryptUpdate", [](P11Mechanism &m) { m.encryptUpdate(buffer, 1, buffer, &length); }},
        {11, "encryptFinal", [](P11Mechanism &m) { m.encryptFinal(buffer, &length); }},
        {12, "decryptInit", [=](P11Mechanism &m) { m.decryptInit(&mechanism, key, token); }},
        {13, "decryptUpdate", [](P11Mechanism &m) { m.decryptUpdate(buffer, 1, buffer, &length); }},
        {14, "decryptFinal", [](P11Mechanism &m) { m.decryptFinal(buffer, &length); }},
        {15, "signInit", [=](P11Mechanism &m) { m.signInit(&mechanism, key, token); }},
        {16, "signUpdate", [](P11Mechanism &m) { m.signUpdate(buffer, 1); }},
        {17, "signFinal", [](P11Mechanism &m) { m.signFinal(buffer, &length); }},
        {18, "signRecoverInit", [=](P11Mechanism &m) { m.signRecoverInit(&mechanism, key, token); }},
        {19, "signRecover", [](P11Mechanism &m) { m.signRecover(buffer, 1, buffer, &length); }},
        {20, "verifyInit", [=](P11Mechanism &m) { m.verifyInit(&mechanism, key, token); }},
        {21, "verifyUpdate", [](P11Mechanism &m) { m.verifyUpdate(buffer, 1); }},
        {22, "verifyFinal", [](P11Mechanism &m) { m.verifyFinal(buffer, 1); }},
        {23, "verifyRecoverInit", [=](P11Mechanism &m) { m.verifyRecoverInit(&mechanism, key, token); }},
        {24, "verifyRecover", [](P11Mechanism &m) { m.verifyRecover(buffer, 1, buffer, &length); }},
        {25, "keyPairGenInit", [=](P11Mechanism &m) { m.keyPairGenInit(&mechanism, token); }},
        {26, "keyPairGen",
         [](P11Mechanism &m) {
             CK_ULONG a = 0, b = 0;
             m.keyPairGen(nullptr, 0, nullptr, 0, &a, &b);
         }},
        {27, "secKeyGenInit", [=](P11Mechanism &m) { m.secKeyGenInit(&mechanism, token); }},
        {28, "secKeyGen", [](P11Mechanism &m) { m.secKeyGen(nullptr, 0); }},
    };
}

// What an unserved operation must leave as it was.
struct Snapshot {
    CK_MECHANISM_TYPE type;
    std::vector<unsigned char> parameter;
    CK_ULONG outputLength;
    CK_MECHANISM_INFO info;
    std::string algorithm;

    explicit Snapshot(P11Mechanism &m)
        : type(m.getType()), outputLength(m.getOutputLength(0)), info(m.getMechanismInfo()), algorithm(m.getAlgorithm())
    {
        const auto *p = static_cast<const unsigned char *>(m.getMechanism().pParameter);
        if (p)
            parameter.assign(p, p + m.getMechanism().ulParameterLen);
    }
    bool operator==(const Snapshot &o) const
    {
        return type == o.type && parameter == o.parameter && outputLength == o.outputLength &&
               info.flags == o.info.flags && info.ulMinKeySize == o.info.ulMinKeySize &&
               info.ulMaxKeySize == o.info.ulMaxKeySize && algorithm == o.algorithm;
    }
};

struct ClassCase {
    const char *name;
    // An object in the middle of an operation of its role where it has one.
    std::function<std::shared_ptr<P11Mechanism>()> make;
    std::set<int> served;
    // Proves the operation in progress survived, where there is one.
    std::function<void(P11Mechanism &)> finish;
};

std::vector<ClassCase> classCases()
{
    return {
        {"HashMechanism",
         [] {
             auto m = std::make_shared<HashMechanism>();
             m->setType(CKM_SHA256);
             m->setAlgorithm(oid::SHA256);
             unsigned char parameter[3] = {1, 2, 3};
             CK_MECHANISM mechanism = {CKM_SHA256, parameter, sizeof(parameter)};
             m->hashInit(&mechanism);
             unsigned char abc[] = {'a', 'b', 'c'};
             m->hashUpdate(abc, 3);
             return m;
         },
         {6, 7, 8},
         [](P11Mechanism &m) {
             unsigned char digest[32];
             CK_ULONG length = sizeof(digest);
             m.hashFinal(digest, &length);
             EXPECT_EQ(std::vector<unsigned char>(digest, digest + length),
                       p11test::fromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
         }},
        {"VerifyMechanism",
         [] {
             auto m = std::make_shared<VerifyMechanism>();
             m->setType(CKM_SHA256_RSA_PKCS);
             m->setAlgorithm(oid::SHA256_RSA);
             unsigned char parameter[2] = {4, 5};
             CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, parameter, sizeof(parameter)};
             m->verifyInit(&mechanism, p11test::publicKey("rsa1024"), p11test::makeToken());
             unsigned char abc[] = {'a', 'b', 'c'};
             m->verifyUpdate(abc, 3);
             return m;
         },
         {20, 21, 22},
         [](P11Mechanism &m) {
             for (const auto &v : p11test::signaturesOf("rsa1024")) {
                 if (v.mechanism == "CKM_SHA256_RSA_PKCS" && v.messageId == "abc") {
                     p11test::Octets signature = v.signature;
                     m.verifyFinal(signature.data(), signature.size());
                 }
             }
         }},
        {"VerifyMechanism in raw mode",
         [] {
             auto m = std::make_shared<p11test::RawVerifyMechanism>();
             m->setType(CKM_RSA_PKCS);
             m->setAlgorithm(oid::RSA_PKCS);
             CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
             m->verifyInit(&mechanism, p11test::publicKey("rsa1024"), p11test::makeToken());
             return m;
         },
         {20, 21, 22},
         [](P11Mechanism &m) {
             const auto &raw = p11test::fixtures().raws.front();
             p11test::Octets signature = raw.signature;
             EXPECT_EQ(
                 p11test::toBytes(dynamic_cast<VerifyMechanism &>(m).directAction(signature.data(), signature.size())),
                 raw.data);
         }},
        // Signing serves its three operations; sign-recover adds its own two.
        {"SignMechanism",
         [] {
             auto m = std::make_shared<SignMechanism>();
             m->setType(CKM_SHA256_RSA_PKCS);
             m->setAlgorithm(oid::SHA256_RSA);
             return m;
         },
         {15, 16, 17},
         nullptr},
        {"SignRecoverMechanism",
         [] {
             auto m = std::make_shared<SignRecoverMechanism>();
             m->setType(CKM_RSA_PKCS);
             m->setAlgorithm(oid::RSA_PKCS);
             return m;
         },
         {15, 16, 17, 18, 19},
         nullptr},
    };
}

TEST(MechanismOperations, EveryUnservedOperationAnswersMechanismInvalidAndChangesNothing)
{
    for (const ClassCase &c : classCases()) {
        auto m = c.make();
        for (const Operation &op : operations()) {
            if (c.served.count(op.slot))
                continue;
            SCOPED_TRACE(std::string(c.name) + "::" + op.name);
            const Snapshot before(*m);
            EXPECT_EQ(rvOf([&] { op.call(*m); }), CKR_MECHANISM_INVALID);
            EXPECT_TRUE(Snapshot(*m) == before);
        }
        if (c.finish)
            c.finish(*m);
    }
}

TEST(MechanismOperations, FreshCopyIsAnIdleObjectOfTheSameClassAndIdentity)
{
    const CK_MECHANISM_INFO info = {1024, 2048, CKF_SIGN | CKF_HW};
    for (const ClassCase &c : classCases()) {
        SCOPED_TRACE(c.name);
        auto m = c.make();
        m->setMechanismInfo(info);
        auto copy = m->freshCopy();
        ASSERT_NE(copy, m);
        const P11Mechanism &copied = *copy, &original = *m;
        EXPECT_EQ(typeid(copied), typeid(original));
        EXPECT_EQ(copy->getType(), m->getType());
        EXPECT_EQ(copy->getAlgorithm(), m->getAlgorithm());
        EXPECT_EQ(copy->getMechanismInfo().flags, info.flags);
        EXPECT_EQ(copy->getMechanismInfo().ulMinKeySize, info.ulMinKeySize);
        EXPECT_EQ(copy->getMechanismInfo().ulMaxKeySize, info.ulMaxKeySize);
        EXPECT_EQ(copy->getMechanism().pParameter, nullptr);
        EXPECT_EQ(copy->getMechanism().ulParameterLen, 0u);
        const auto idle = c.make()->freshCopy();
        EXPECT_EQ(copy->getOutputLength(0), idle->getOutputLength(0));
    }
}

} // namespace

namespace
{

// Each bad argument of the operations built here, with its code.
TEST(MechanismOperations, BadArgumentsAndTheirCodes)
{
    auto hash = [] {
        auto m = std::make_shared<HashMechanism>();
        m->setType(CKM_SHA_1);
        m->setAlgorithm(oid::SHA1);
        CK_MECHANISM mechanism = {CKM_SHA_1, nullptr, 0};
        m->hashInit(&mechanism);
        return m;
    };
    auto verify = [](std::shared_ptr<VerifyMechanism> m, CK_MECHANISM_TYPE type) {
        m->setType(type);
        m->setAlgorithm(VerifyMechanism::getMechanismMap().at(type));
        CK_MECHANISM mechanism = {type, nullptr, 0};
        m->verifyInit(&mechanism, p11test::publicKey("rsa1024"), p11test::makeToken());
        return m;
    };
    auto engine = [&] { return verify(std::make_shared<VerifyMechanism>(), CKM_SHA1_RSA_PKCS); };
    auto raw = [&] { return verify(std::make_shared<p11test::RawVerifyMechanism>(), CKM_RSA_PKCS); };
    unsigned char byte = 0;
    unsigned char buffer[256] = {};
    CK_ULONG length = sizeof(buffer);
    struct Case {
        const char *name;
        std::function<void()> call;
        CK_RV rv;
    };
    const std::vector<Case> cases = {
        {"setParameter pointer without length", [&] { hash()->setParameter(&byte, 0); }, CKR_MECHANISM_PARAM_INVALID},
        {"setParameter length without pointer", [&] { hash()->setParameter(nullptr, 1); }, CKR_MECHANISM_PARAM_INVALID},
        {"hashInit without mechanism", [&] { hash()->hashInit(nullptr); }, CKR_ARGUMENTS_BAD},
        {"hashUpdate with a null part", [&] { hash()->hashUpdate(nullptr, 1); }, CKR_FUNCTION_FAILED},
        {"hashUpdate with no length", [&] { hash()->hashUpdate(&byte, 0); }, CKR_FUNCTION_FAILED},
        {"hashFinal without length", [&] { hash()->hashFinal(buffer, nullptr); }, CKR_ARGUMENTS_BAD},
        {"hashFinal without buffer", [&] { hash()->hashFinal(nullptr, &length); }, CKR_ARGUMENTS_BAD},
        {"hashFinal into too small a buffer",
         [&] {
             CK_ULONG small = 19;
             hash()->hashFinal(buffer, &small);
         },
         CKR_BUFFER_TOO_SMALL},
        {"verifyInit without mechanism",
         [&] { engine()->verifyInit(nullptr, p11test::publicKey("rsa1024"), p11test::makeToken()); },
         CKR_ARGUMENTS_BAD},
        {"verifyUpdate with a null part", [&] { engine()->verifyUpdate(nullptr, 1); }, CKR_ARGUMENTS_BAD},
        {"verifyFinal without signature", [&] { engine()->verifyFinal(nullptr, 128); }, CKR_ARGUMENTS_BAD},
        {"verifyFinal of another length", [&] { engine()->verifyFinal(buffer, 127); }, CKR_SIGNATURE_LEN_RANGE},
        {"directAction without signature", [&] { raw()->directAction(nullptr, 128); }, CKR_ARGUMENTS_BAD},
        {"directAction of another length", [&] { raw()->directAction(buffer, 129); }, CKR_SIGNATURE_LEN_RANGE},
        {"createDigestInfo of an over-long hash", [&] { hash()->createDigestInfo(qv::Buffer(200), CKM_SHA1_RSA_PKCS); },
         CKR_FUNCTION_FAILED},
        {"createDigestInfo for a type without digest", [&] { hash()->createDigestInfo(qv::Buffer(20), CKM_SHA_1); },
         CKR_FUNCTION_FAILED},
        {"removePKCS1Padding of nothing", [&] { hash()->removePKCS1Padding(qv::Buffer(), CKM_SHA1_RSA_PKCS); },
         CKR_GENERAL_ERROR},
        {"removeFillBytes of nothing", [&] { hash()->removeFillBytes(qv::Buffer(), CKM_RSA_PKCS); }, CKR_GENERAL_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rvOf(c.call), c.rv);
    }
}

} // namespace
