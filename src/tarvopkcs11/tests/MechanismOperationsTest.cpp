#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "HashMechanism.h"
#include "MechanismTestSupport.h"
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
        // The signature stand-in serves nothing yet; the sign-recover class
        // forwards to it and answers as it does.
        {"SignMechanism",
         [] {
             auto m = std::make_shared<SignMechanism>();
             m->setType(CKM_SHA256_RSA_PKCS);
             m->setAlgorithm(oid::SHA256_RSA);
             return m;
         },
         {},
         nullptr},
        {"SignRecoverMechanism",
         [] {
             auto m = std::make_shared<SignRecoverMechanism>();
             m->setType(CKM_RSA_PKCS);
             m->setAlgorithm(oid::RSA_PKCS);
             return m;
         },
         {},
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
