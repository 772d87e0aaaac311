// The mechanism list under readers while it is cleared and rebuilt, and two
// session records driven at once; meant for the ThreadSanitizer tree.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "OpenSslCheck.h"
#include "SymCryptTestSupport.h"
#include "TokenMechTestSupport.h"

using namespace p11test;
using pkcs11::P11Operations;
using pkcs11::P11TokenMechBase;

namespace
{

TEST(TokenMechThreads, ListQueriesWhileTheListIsRebuilt)
{
    auto token = makeListToken();
    const std::set<CK_MECHANISM_TYPE> full = token->getMechanismList();
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                const auto types = token->getMechanismList();
                // Empty, or a prefix of the rebuild, never a foreign type.
                for (CK_MECHANISM_TYPE type : types)
                    if (!full.count(type))
                        ++bad;
                CK_MECHANISM_INFO info{};
                const CK_RV rv = rvOf([&] { token->getMechanismInfo(CKM_AES_KEY_GEN, &info); });
                if (rv == CKR_OK && (info.ulMinKeySize != 16 || info.ulMaxKeySize != 32 || info.flags != CKF_GENERATE))
                    ++bad;
                if (rv != CKR_OK && rv != CKR_MECHANISM_INVALID)
                    ++bad;
                const auto entry = token->findMechanism(CKM_SHA256, CKF_DIGEST);
                if (entry && entry->getType() != CKM_SHA256)
                    ++bad;
            }
        });
    }
    for (int round = 0; round < 200; ++round) {
        token->clearMechanismList();
        token->buildMechanismList();
    }
    stop = true;
    for (auto &reader : readers)
        reader.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(token->getMechanismList(), full);
}

TEST(TokenMechThreads, TwoRecordsDrivenAtOnceMatchOpenSsl)
{
    auto token = makeListToken();
    const Octets key = octetsFromHex("2b7e151628aed2a6abf7158809cf4f3c");
    const Octets iv = octetsFromHex("000102030405060708090a0b0c0d0e0f");
    const auto keyObj = keyObject(key);
    std::atomic<int> mismatches{0};
    auto drive = [&](unsigned char fill) {
        P11Operations record;
        const Octets data(4096, fill);
        for (int round = 0; round < 20; ++round) {
            CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
            token->initHashMechanism(record, &sha);
            MechanismRecord cbc(CKM_AES_CBC, iv);
            token->initEncryptMechanism(record, cbc.get(), keyObj);
            Octets cipherText;
            for (std::size_t offset = 0; offset < data.size(); offset += 1024) {
                record.hashMechanism->hashUpdate(const_cast<unsigned char *>(data.data()) + offset, 1024);
                Octets out(1024);
                CK_ULONG length = out.size();
                record.encryptMechanism->encryptUpdate(const_cast<unsigned char *>(data.data()) + offset, 1024,
                                                       out.data(), &length);
                cipherText.insert(cipherText.end(), out.begin(), out.begin() + length);
            }
            Octets digest(32);
            CK_ULONG length = digest.size();
            record.hashMechanism->hashFinal(digest.data(), &length);
            P11TokenMechBase::finishHashOperation(record);
            Octets last(16);
            length = last.size();
            record.encryptMechanism->encryptFinal(last.data(), &length);
            P11TokenMechBase::finishEncryptOperation(record);
            if (digest != ossl::digest("SHA256", data) ||
                cipherText != ossl::symmetric("AES-128-CBC", key, iv, data, true, false))
                ++mismatches;
        }
    };
    ossl::loadProviders();
    std::thread first(drive, 0x31), second(drive, 0x32);
    first.join();
    second.join();
    EXPECT_EQ(mismatches, 0);
}

} // namespace
