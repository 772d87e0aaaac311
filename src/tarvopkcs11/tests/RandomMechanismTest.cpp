#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "P11Exception.h"
#include "RandomMechanism.h"
#include "TestTokens.h"
#include "cryptoapi/CryptoAPI.h"
#include "qvtest/TestEnvironment.h"

namespace
{

using p11test::TestToken;
using pkcs11::mechanism::RandomMechanism;

const qvtest::Environment &g_environment = qvtest::environment();

// A host generator that gives 0xA5 bytes, records its seeds and fails on
// request.
struct HostJournal {
    std::mutex mutex;
    std::string seeds;
    int draws = 0;
    bool fail = false;
};

class RecordingRandom final : public cryptoapi::SecureRandomSPI
{
public:
    explicit RecordingRandom(HostJournal &journal) : journal_(journal) {}
    void spiSetSeed(const unsigned char *seed, unsigned int length) override
    {
        std::lock_guard<std::mutex> lock(journal_.mutex);
        if (seed)
            journal_.seeds.append(reinterpret_cast<const char *>(seed), length);
    }
    void spiNextBytes(unsigned char *output, unsigned int length) override
    {
        std::lock_guard<std::mutex> lock(journal_.mutex);
        ++journal_.draws;
        if (journal_.fail)
            QV_THROW(cryptoapi::SecurityException, "no entropy");
        std::memset(output, 0xA5, length);
    }
    unsigned char *spiGenerateSeed(unsigned int count) override { return new unsigned char[count](); }

private:
    HostJournal &journal_;
};

class RecordingProvider final : public cryptoapi::Provider, public cryptoapi::ObjectFactory
{
public:
    explicit RecordingProvider(HostJournal &journal) : Provider("P11TestProvider", 1.0, "test"), journal_(journal) {}
    cryptoapi::ObjectFactory *getFactory(const std::string &algorithm, const std::string &type) const override
    {
        return algorithm == "TESTPRNG" && type == cryptoapi::Provider::RANDOM ? const_cast<RecordingProvider *>(this)
                                                                              : nullptr;
    }
    std::vector<std::string> getAlgorithms(const std::string &type) const override
    {
        return type == cryptoapi::Provider::RANDOM ? std::vector<std::string>{"TESTPRNG"} : std::vector<std::string>{};
    }
    cryptoapi::KPXObject *create() const override { return new RecordingRandom(journal_); }
    const cryptoapi::Provider *getProvider() const override { return this; }

private:
    HostJournal &journal_;
};

class RandomMechanismTest : public ::testing::Test
{
protected:
    RandomMechanismTest()
        : provider_(journal_), mechanism_(std::unique_ptr<cryptoapi::SecureRandom>(
                                   cryptoapi::SecureRandom::getInstance("TESTPRNG", &provider_)))
    {
    }

    static CK_RV failureOf(const std::function<void()> &call)
    {
        try {
            call();
        } catch (const P11Exception &e) {
            return e.getReturnValue();
        }
        return CKR_OK;
    }

    HostJournal journal_;
    RecordingProvider provider_;
    RandomMechanism mechanism_;
};

// Card bytes when the card answers; otherwise, whatever the card's failure,
// host bytes with no trace of the failure.
TEST_F(RandomMechanismTest, CardFirstHostOtherwise)
{
    const struct {
        const char *what;
        bool withToken;
        TestToken::RandomAnswer answer;
        CK_BYTE expected;
        int hostDraws;
    } cases[] = {
        {"card answers", true, TestToken::RandomAnswer::Bytes, 0x3C, 0},
        {"card P11 failure", true, TestToken::RandomAnswer::P11Failure, 0xA5, 1},
        {"card other failure", true, TestToken::RandomAnswer::OtherFailure, 0xA5, 1},
        {"no token", false, TestToken::RandomAnswer::Bytes, 0xA5, 1},
    };
    for (const auto &c : cases) {
        auto token = p11test::makeToken();
        token->setRandomBytes({0x3C});
        token->answerRandomWith(c.answer);
        journal_.draws = 0;
        qvtest::Environment::clearLog();
        std::vector<CK_BYTE> buffer(33, 0);
        EXPECT_EQ(failureOf([&] {
                      mechanism_.generateRandom(buffer.data(), buffer.size(),
                                                c.withToken ? token : std::shared_ptr<pkcs11::P11Token>());
                  }),
                  CKR_OK)
            << c.what;
        EXPECT_EQ(buffer, std::vector<CK_BYTE>(33, c.expected)) << c.what;
        EXPECT_EQ(token->randomCalls(), c.withToken ? 1u : 0u) << c.what;
        EXPECT_EQ(journal_.draws, c.hostDraws) << c.what;
        EXPECT_EQ(qvtest::Environment::log(), "") << c.what;
    }
}

TEST_F(RandomMechanismTest, LengthZeroIsRefusedBeforeTheCardIsAsked)
{
    auto token = p11test::makeToken();
    CK_BYTE byte = 0;
    EXPECT_EQ(failureOf([&] { mechanism_.generateRandom(&byte, 0, token); }), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(failureOf([&] { mechanism_.generateRandom(&byte, 0, nullptr); }), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token->randomCalls(), 0u);
    EXPECT_EQ(journal_.draws, 0);
}

TEST_F(RandomMechanismTest, HostFailureIsFunctionFailed)
{
    journal_.fail = true;
    auto token = p11test::makeToken();
    token->answerRandomWith(TestToken::RandomAnswer::OtherFailure);
    CK_BYTE buffer[8];
    EXPECT_EQ(failureOf([&] { mechanism_.generateRandom(buffer, sizeof buffer, nullptr); }), CKR_FUNCTION_FAILED);
    EXPECT_EQ(failureOf([&] { mechanism_.generateRandom(buffer, sizeof buffer, token); }), CKR_FUNCTION_FAILED);
    // A card that answers needs no host generator.
    token->answerRandomWith(TestToken::RandomAnswer::Bytes);
    EXPECT_EQ(failureOf([&] { mechanism_.generateRandom(buffer, sizeof buffer, token); }), CKR_OK);
}

TEST_F(RandomMechanismTest, SeedReachesTheHostGeneratorOnly)
{
    auto token = p11test::makeToken();
    const CK_BYTE seed[] = {'s', 'e', 'e', 'd', 0, 1};
    mechanism_.setSeed(seed, sizeof seed);
    mechanism_.setSeed(seed, 2);
    EXPECT_EQ(journal_.seeds, std::string("seed\0\1se", 8));
    EXPECT_EQ(token->randomCalls(), 0u);
}

// The default generator of the cryptography library fills the caller's
// whole buffer, and seeding it does not make its output repeat.
TEST(RandomMechanismHost, DefaultGeneratorFillsTheBuffer)
{
    RandomMechanism mechanism;
    const CK_BYTE seed[16] = {1, 2, 3};
    mechanism.setSeed(seed, sizeof seed);
    std::vector<CK_BYTE> first(1000, 0), second(1000, 0);
    mechanism.generateRandom(first.data(), first.size(), nullptr);
    mechanism.generateRandom(second.data(), second.size(), nullptr);
    EXPECT_NE(first, second);
    // 1000 random bytes take nearly every byte value.
    EXPECT_GT(std::set<CK_BYTE>(first.begin(), first.end()).size(), 200u);
}

// Draws for several slots and seeding at the same time.
TEST(RandomMechanismHost, ConcurrentDrawsAndSeeding)
{
    RandomMechanism mechanism;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&mechanism] {
            CK_BYTE buffer[64];
            for (int i = 0; i < 200; ++i)
                mechanism.generateRandom(buffer, sizeof buffer, nullptr);
        });
    threads.emplace_back([&mechanism] {
        CK_BYTE seed[32] = {7};
        for (int i = 0; i < 200; ++i) {
            seed[1] = static_cast<CK_BYTE>(i);
            mechanism.setSeed(seed, sizeof seed);
        }
    });
    for (auto &thread : threads)
        thread.join();
}

} // namespace
