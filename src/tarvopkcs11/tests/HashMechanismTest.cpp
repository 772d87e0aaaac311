#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HashMechanism.h"
#include "MechanismTestSupport.h"

using namespace pkcs11::mechanism;
using p11test::Octets;
using p11test::rvOf;

namespace
{

struct DigestVector {
    CK_MECHANISM_TYPE type;
    std::string oid;
    std::string messageId;
    Octets digest;
};

void PrintTo(const DigestVector &v, std::ostream *os)
{
    *os << v.oid << " " << v.messageId;
}

// kpx's vector files, for the OIDs of the digest table.
std::vector<DigestVector> digestVectors()
{
    const MechanismMap table = HashMechanism::getMechanismMap();
    std::vector<DigestVector> vectors;
    for (const char *file : {"/digests-openssl.txt", "/digests-published.txt"}) {
        std::ifstream in(std::string(KPX_TEST_DATA) + file);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#')
                continue;
            std::istringstream fields(line);
            DigestVector v;
            std::string digest;
            fields >> v.oid >> v.messageId >> digest;
            v.digest = p11test::fromHex(digest);
            for (const auto &[type, text] : table)
                if (text == v.oid) {
                    v.type = type;
                    vectors.push_back(v);
                }
        }
    }
    return vectors;
}

std::shared_ptr<HashMechanism> makeHash(CK_MECHANISM_TYPE type)
{
    auto m = std::make_shared<HashMechanism>();
    m->setType(type);
    m->setAlgorithm(HashMechanism::getMechanismMap().at(type));
    return m;
}

void init(HashMechanism &m)
{
    CK_MECHANISM mechanism = {m.getType(), nullptr, 0};
    m.hashInit(&mechanism);
}

Octets finish(HashMechanism &m)
{
    Octets digest(64);
    CK_ULONG length = digest.size();
    m.hashFinal(digest.data(), &length);
    digest.resize(length);
    return digest;
}

TEST(HashMechanismVectors, CoverEveryDigestType)
{
    std::set<CK_MECHANISM_TYPE> types;
    for (const auto &v : digestVectors())
        types.insert(v.type);
    EXPECT_EQ(types.size(), HashMechanism::getMechanismMap().size());
}

class HashMechanismVectors : public ::testing::TestWithParam<DigestVector>
{
};

TEST_P(HashMechanismVectors, OneUpdate)
{
    const DigestVector &v = GetParam();
    auto m = makeHash(v.type);
    init(*m);
    std::string message = p11test::messageFor(v.messageId);
    if (!message.empty())
        m->hashUpdate(reinterpret_cast<unsigned char *>(message.data()), message.size());
    EXPECT_EQ(finish(*m), v.digest);
    EXPECT_EQ(m->getOutputLength(0), 0u);
}

TEST_P(HashMechanismVectors, UnevenParts)
{
    const DigestVector &v = GetParam();
    auto m = makeHash(v.type);
    init(*m);
    std::string message = p11test::messageFor(v.messageId);
    auto *data = reinterpret_cast<unsigned char *>(message.data());
    std::size_t offset = 0;
    for (std::size_t part = 1; offset < message.size(); part = part * 3 + 1) {
        const std::size_t length = std::min(part, message.size() - offset);
        m->hashUpdate(data + offset, length);
        offset += length;
    }
    EXPECT_EQ(finish(*m), v.digest);
}

INSTANTIATE_TEST_SUITE_P(KpxFiles, HashMechanismVectors, ::testing::ValuesIn(digestVectors()),
                         [](const ::testing::TestParamInfo<DigestVector> &row) {
                             std::string name = row.param.oid + "_" + row.param.messageId;
                             for (char &c : name)
                                 if (c == '.')
                                     c = '_';
                             return name;
                         });

TEST(HashMechanism, OutputLengthFollowsTheOperation)
{
    for (const auto &[type, length] : std::vector<std::pair<CK_MECHANISM_TYPE, CK_ULONG>>{
             {CKM_SHA_1, 20}, {CKM_SHA256, 32}, {CKM_MD5, 16}, {CKM_SHA512, 64}, {CKM_RIPEMD128, 16}}) {
        SCOPED_TRACE(type);
        auto m = makeHash(type);
        EXPECT_EQ(m->getOutputLength(0), 0u);
        init(*m);
        EXPECT_EQ(m->getOutputLength(0), length);
        EXPECT_EQ(m->getUpdateOutputLength(7), length);
        unsigned char byte = 'x';
        m->hashUpdate(&byte, 1);
        EXPECT_EQ(m->getOutputLength(0), length);
        EXPECT_EQ(finish(*m).size(), length);
        EXPECT_EQ(m->getOutputLength(0), 0u);
        EXPECT_EQ(m->getFinalOutputLength(), 0u);
    }
}

TEST(HashMechanism, SmallBufferGetsTheLengthAndTheDigestKeepsRunning)
{
    auto m = makeHash(CKM_SHA256);
    init(*m);
    unsigned char abc[] = {'a', 'b', 'c'};
    m->hashUpdate(abc, 3);
    Octets out(31, 0xEE);
    CK_ULONG length = out.size();
    EXPECT_EQ(rvOf([&] { m->hashFinal(out.data(), &length); }), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(out, Octets(31, 0xEE));
    EXPECT_EQ(finish(*m), p11test::fromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

// Each failure with its code and what is left: true when the digest is
// still running afterwards.
TEST(HashMechanism, FailuresAndTheStateAfterEach)
{
    unsigned char part[] = {'a'};
    unsigned char parameter[] = {1};
    struct Case {
        const char *name;
        bool initFirst;
        std::function<void(HashMechanism &)> call;
        CK_RV rv;
        bool running;
    };
    const std::vector<Case> cases = {
        {"init without mechanism", false, [](HashMechanism &m) { m.hashInit(nullptr); }, CKR_ARGUMENTS_BAD, false},
        {"init with another type", false,
         [](HashMechanism &m) {
             CK_MECHANISM other = {CKM_SHA_1, nullptr, 0};
             m.hashInit(&other);
         },
         CKR_MECHANISM_INVALID, false},
        {"init with pointer and no length", false,
         [&](HashMechanism &m) {
             CK_MECHANISM bad = {CKM_SHA256, parameter, 0};
             m.hashInit(&bad);
         },
         CKR_MECHANISM_PARAM_INVALID, false},
        {"init with length and no pointer", false,
         [](HashMechanism &m) {
             CK_MECHANISM bad = {CKM_SHA256, nullptr, 4};
             m.hashInit(&bad);
         },
         CKR_MECHANISM_PARAM_INVALID, false},
        {"init with an algorithm no provider has", false,
         [](HashMechanism &m) {
             m.setAlgorithm("1.2.3.4");
             init(m);
         },
         CKR_FUNCTION_FAILED, false},
        {"update before init", false, [&](HashMechanism &m) { m.hashUpdate(part, 1); }, CKR_OPERATION_NOT_INITIALIZED,
         false},
        {"final before init", false,
         [](HashMechanism &m) {
             unsigned char out[32];
             CK_ULONG length = 32;
             m.hashFinal(out, &length);
         },
         CKR_OPERATION_NOT_INITIALIZED, false},
        {"update of zero length", true, [&](HashMechanism &m) { m.hashUpdate(part, 0); }, CKR_FUNCTION_FAILED, false},
        {"update with a null part", true, [](HashMechanism &m) { m.hashUpdate(nullptr, 4); }, CKR_FUNCTION_FAILED,
         false},
        {"final without a length", true, [](HashMechanism &m) { m.hashFinal(nullptr, nullptr); }, CKR_ARGUMENTS_BAD,
         true},
        {"final into a null buffer of enough length", true,
         [](HashMechanism &m) {
             CK_ULONG length = 32;
             m.hashFinal(nullptr, &length);
         },
         CKR_ARGUMENTS_BAD, true},
        {"final twice", true,
         [](HashMechanism &m) {
             finish(m);
             finish(m);
         },
         CKR_OPERATION_NOT_INITIALIZED, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto m = makeHash(CKM_SHA256);
        if (c.initFirst)
            init(*m);
        EXPECT_EQ(rvOf([&] { c.call(*m); }), c.rv);
        EXPECT_EQ(m->getOutputLength(0), c.running ? 32u : 0u);
        if (c.running) {
            EXPECT_EQ(finish(*m).size(), 32u);
        } else {
            EXPECT_EQ(rvOf([&] { m->hashUpdate(part, 1); }), CKR_OPERATION_NOT_INITIALIZED);
        }
    }
}

TEST(HashMechanism, DigestOfNoDataAndAFreshStartAfterEachDigest)
{
    auto m = makeHash(CKM_SHA_1);
    init(*m);
    EXPECT_EQ(finish(*m), p11test::fromHex("da39a3ee5e6b4b0d3255bfef95601890afd80709"));
    unsigned char parameter[] = {7, 7};
    CK_MECHANISM withParameter = {CKM_SHA_1, parameter, sizeof(parameter)};
    m->hashInit(&withParameter);
    EXPECT_EQ(m->getMechanism().ulParameterLen, 2u);
    unsigned char abc[] = {'a', 'b', 'c'};
    m->hashUpdate(abc, 3);
    EXPECT_EQ(finish(*m), p11test::fromHex("a9993e364706816aba3e25717850c26c9cd0d89d"));
    init(*m);
    EXPECT_EQ(m->getMechanism().ulParameterLen, 0u);
    m->reset();
    EXPECT_EQ(m->getOutputLength(0), 0u);
}

// Two digests of the same type on two threads at once.
TEST(HashMechanismThreads, TwoObjectsOfOneTypeOnTwoThreads)
{
    const std::string message = p11test::messageFor("million");
    const Octets expected = p11test::fromHex("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    auto run = [&](Octets &result) {
        auto m = makeHash(CKM_SHA256);
        for (int round = 0; round < 3; ++round) {
            init(*m);
            const auto *data = reinterpret_cast<const unsigned char *>(message.data());
            for (std::size_t offset = 0; offset < message.size(); offset += 4096)
                m->hashUpdate(const_cast<unsigned char *>(data + offset),
                              std::min<std::size_t>(4096, message.size() - offset));
            result = finish(*m);
        }
    };
    Octets first, second;
    std::thread a(run, std::ref(first));
    std::thread b(run, std::ref(second));
    a.join();
    b.join();
    EXPECT_EQ(first, expected);
    EXPECT_EQ(second, expected);
}

} // namespace
