// The token's mechanism list and the operations of session records: the
// host sections, the list queries, the init and finish rules of each kind,
// and two records that never share a mechanism object.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "OpenSslCheck.h"
#include "SecKeyGenMechanism.h"
#include "SymCryptTestSupport.h"
#include "TokenMechTestSupport.h"

using namespace p11test;
using pkcs11::P11Operations;
using pkcs11::P11TokenMechBase;
using pkcs11::mechanism::HashMechanism;
using pkcs11::mechanism::MechanismMap;
using pkcs11::mechanism::SecKeyGenMechanism;
using pkcs11::mechanism::SymCryptMechanism;

namespace
{

constexpr CK_MECHANISM_TYPE SCRIPTED = CKM_VENDOR_DEFINED + 0x51;

struct Expected {
    CK_MECHANISM_TYPE type;
    std::string algorithm;
    CK_MECHANISM_INFO info;
    std::string kind;
};

std::vector<Expected> section(const MechanismMap &map, CK_FLAGS flags, const std::string &kind,
                              CK_MECHANISM_INFO &(*lookup)(CK_MECHANISM_INFO &, CK_FLAGS, CK_MECHANISM_TYPE))
{
    std::vector<Expected> rows;
    for (const auto &row : map) {
        CK_MECHANISM_INFO info{0, 0, 0};
        if (lookup)
            lookup(info, flags, row.first);
        else
            info.flags = flags;
        rows.push_back({row.first, row.second, info, kind});
    }
    return rows;
}

std::string kindOf(const pkcs11::mechanism::P11Mechanism &entry)
{
    if (dynamic_cast<const SymCryptMechanism *>(&entry))
        return "cipher";
    if (dynamic_cast<const SecKeyGenMechanism *>(&entry))
        return "keygen";
    if (dynamic_cast<const HashMechanism *>(&entry))
        return "digest";
    return "other";
}

struct SectionCase {
    bool digest, encrypt, decrypt, keyGen;
};

class HostSections : public ::testing::TestWithParam<SectionCase>
{
};

TEST_P(HostSections, AppearInOrderOnlyWhenOfferedWithTableSizesAndTheSectionFlag)
{
    const SectionCase c = GetParam();
    auto token = std::make_shared<ListToken>();
    token->digest = c.digest;
    token->encrypt = c.encrypt;
    token->decrypt = c.decrypt;
    token->keyGen = c.keyGen;
    token->buildMechanismList();

    std::vector<Expected> expected;
    auto append = [&](std::vector<Expected> rows) { expected.insert(expected.end(), rows.begin(), rows.end()); };
    if (c.digest)
        append(section(HashMechanism::getMechanismMap(), CKF_DIGEST, "digest", nullptr));
    if (c.encrypt)
        append(section(SymCryptMechanism::getMechanismMap(), CKF_ENCRYPT, "cipher",
                       &SymCryptMechanism::lookupMechanismInfo));
    if (c.decrypt)
        append(section(SymCryptMechanism::getMechanismMap(), CKF_DECRYPT, "cipher",
                       &SymCryptMechanism::lookupMechanismInfo));
    if (c.keyGen)
        append(section(SecKeyGenMechanism::getMechanismMap(), CKF_GENERATE, "keygen",
                       &SecKeyGenMechanism::lookupMechanismInfo));

    const auto list = token->snapshotMechanismList();
    ASSERT_EQ(list.size(), expected.size());
    std::size_t i = 0;
    for (const auto &entry : list) {
        const Expected &e = expected[i++];
        SCOPED_TRACE(e.algorithm);
        EXPECT_EQ(entry->getType(), e.type);
        EXPECT_EQ(entry->getAlgorithm(), e.algorithm);
        EXPECT_EQ(entry->getMechanismInfo().ulMinKeySize, e.info.ulMinKeySize);
        EXPECT_EQ(entry->getMechanismInfo().ulMaxKeySize, e.info.ulMaxKeySize);
        EXPECT_EQ(entry->getMechanismInfo().flags, e.info.flags);
        EXPECT_EQ(kindOf(*entry), e.kind);
    }
}

INSTANTIATE_TEST_SUITE_P(Predicates, HostSections,
                         ::testing::Values(SectionCase{true, true, true, true}, SectionCase{false, true, true, true},
                                           SectionCase{true, false, true, true}, SectionCase{true, true, false, true},
                                           SectionCase{true, true, true, false},
                                           SectionCase{false, false, false, false}));

TEST(MechanismList, TheStandInOffersOnlyTheHostKindsAndSharesItselfOnlyWhenShared)
{
    auto token = makeListToken();
    EXPECT_FALSE(token->supportsSign());
    EXPECT_FALSE(token->supportsSignRecover());
    EXPECT_FALSE(token->supportsVerify());
    EXPECT_FALSE(token->supportsVerifyRecover());
    EXPECT_FALSE(token->supportsKeyPairGen());
    EXPECT_EQ(token->getSharedToken(), token);
    TestToken unshared;
    EXPECT_EQ(unshared.getSharedToken(), nullptr);
}

TEST(MechanismList, ListsEachTypeOnceInAscendingOrder)
{
    auto token = makeListToken();
    const std::set<CK_MECHANISM_TYPE> types = token->getMechanismList();
    std::set<CK_MECHANISM_TYPE> expected;
    for (const auto &map : {HashMechanism::getMechanismMap(), SymCryptMechanism::getMechanismMap(),
                            SecKeyGenMechanism::getMechanismMap()})
        for (const auto &row : map)
            expected.insert(row.first);
    EXPECT_EQ(types, expected);
    EXPECT_EQ(types.count(CKM_AES_CBC), 1u);
    EXPECT_LT(types.size(), token->snapshotMechanismList().size());
}

struct InfoCase {
    CK_MECHANISM_TYPE type;
    CK_RV expected;
    CK_MECHANISM_INFO info;
};

TEST(MechanismList, InformationMergesTheEntriesOfAType)
{
    auto token = makeListToken();
    const std::vector<InfoCase> cases = {
        {CKM_DES3_CBC, CKR_OK, {24, 24, CKF_ENCRYPT | CKF_DECRYPT}},
        {CKM_SHA_1, CKR_OK, {0, 0, CKF_DIGEST}},
        {CKM_AES_KEY_GEN, CKR_OK, {16, 32, CKF_GENERATE}},
        {CKM_DES3_CBC_PAD, CKR_MECHANISM_INVALID, {}},
        {CKM_RSA_PKCS, CKR_MECHANISM_INVALID, {}},
    };
    for (const InfoCase &c : cases) {
        CK_MECHANISM_INFO info{0xAA, 0xBB, 0xCC};
        EXPECT_EQ(rvOf([&] { token->getMechanismInfo(c.type, &info); }), c.expected) << c.type;
        if (c.expected == CKR_OK) {
            EXPECT_EQ(info.ulMinKeySize, c.info.ulMinKeySize) << c.type;
            EXPECT_EQ(info.ulMaxKeySize, c.info.ulMaxKeySize) << c.type;
            EXPECT_EQ(info.flags, c.info.flags) << c.type;
        } else {
            EXPECT_EQ(info.ulMinKeySize, 0xAAu);
        }
    }
    EXPECT_EQ(rvOf([&] { token->getMechanismInfo(CKM_SHA_1, nullptr); }), CKR_ARGUMENTS_BAD);

    // Smallest minimum, largest maximum, all flags.
    for (const CK_MECHANISM_INFO &own :
         {CK_MECHANISM_INFO{512, 1024, CKF_SIGN}, CK_MECHANISM_INFO{1024, 4096, CKF_VERIFY},
          CK_MECHANISM_INFO{768, 2048, CKF_HW}}) {
        auto entry = std::make_shared<HashMechanism>();
        entry->setType(SCRIPTED);
        entry->setMechanismInfo(own);
        token->appendMechanism(entry);
    }
    CK_MECHANISM_INFO merged{};
    token->getMechanismInfo(SCRIPTED, &merged);
    EXPECT_EQ(merged.ulMinKeySize, 512u);
    EXPECT_EQ(merged.ulMaxKeySize, 4096u);
    EXPECT_EQ(merged.flags, CKF_SIGN | CKF_VERIFY | CKF_HW);
}

TEST(MechanismList, FindGivesTheFirstEntryOfTypeAndFlagAndARebuildGivesTheSameList)
{
    auto token = makeListToken();
    const auto decrypting = token->findMechanism(CKM_AES_CBC, CKF_DECRYPT);
    ASSERT_TRUE(decrypting);
    EXPECT_EQ(decrypting->getMechanismInfo().flags, CKF_DECRYPT);
    const auto encrypting = token->findMechanism(CKM_AES_CBC, CKF_ENCRYPT);
    ASSERT_TRUE(encrypting);
    EXPECT_NE(encrypting, decrypting);
    EXPECT_FALSE(token->findMechanism(CKM_SHA_1, CKF_ENCRYPT));
    EXPECT_FALSE(token->findMechanism(CKM_DES2_KEY_GEN, CKF_GENERATE));

    const auto before = token->snapshotMechanismList();
    token->clearMechanismList();
    EXPECT_TRUE(token->getMechanismList().empty());
    EXPECT_FALSE(token->findMechanism(CKM_AES_CBC, CKF_DECRYPT));
    token->buildMechanismList();
    const auto after = token->snapshotMechanismList();
    ASSERT_EQ(after.size(), before.size());
    auto b = before.begin();
    for (const auto &entry : after) {
        EXPECT_EQ(entry->getType(), (*b)->getType());
        EXPECT_EQ(entry->getMechanismInfo().flags, (*b)->getMechanismInfo().flags);
        ++b;
    }
}

TEST(MechanismList, TheDestructorClearsTheList)
{
    auto token = makeListToken();
    std::weak_ptr<pkcs11::mechanism::P11Mechanism> entry = token->findMechanism(CKM_SHA256, CKF_DIGEST);
    ASSERT_FALSE(entry.expired());
    token.reset();
    EXPECT_TRUE(entry.expired());
}

const Octets aesKey = octetsFromHex("000102030405060708090a0b0c0d0e0f");
const Octets aesIv = octetsFromHex("f0e0d0c0b0a090807060504030201000");

TEST(Records, TwoRecordsInterleavedNeverInterfereAndMatchOpenSsl)
{
    auto token = makeListToken();
    P11Operations first, second;
    const ossl::Bytes a(5000, 0x61), b(3000, 0x62);
    CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
    token->initHashMechanism(first, &sha);
    token->initHashMechanism(second, &sha);
    EXPECT_NE(first.hashMechanism, second.hashMechanism);

    MechanismRecord cbc(CKM_AES_CBC, aesIv);
    const auto key = keyObject(aesKey);
    token->initEncryptMechanism(first, cbc.get(), key);
    token->initEncryptMechanism(second, cbc.get(), key);
    const Octets plainA(64, 0x11), plainB(64, 0x22);
    Octets cipherA, cipherB;
    for (int part = 0; part < 4; ++part) {
        first.hashMechanism->hashUpdate(const_cast<unsigned char *>(a.data()) + part * 1250, 1250);
        second.hashMechanism->hashUpdate(const_cast<unsigned char *>(b.data()) + part * 750, 750);
        for (auto [record, plain, out] :
             {std::tuple<P11Operations *, const Octets *, Octets *>{&first, &plainA, &cipherA},
              {&second, &plainB, &cipherB}}) {
            Octets chunk(32);
            CK_ULONG length = chunk.size();
            record->encryptMechanism->encryptUpdate(const_cast<unsigned char *>(plain->data()) + part * 16, 16,
                                                    chunk.data(), &length);
            out->insert(out->end(), chunk.begin(), chunk.begin() + length);
        }
    }
    ossl::Bytes digestA(32), digestB(32);
    CK_ULONG length = 32;
    first.hashMechanism->hashFinal(digestA.data(), &length);
    length = 32;
    second.hashMechanism->hashFinal(digestB.data(), &length);
    EXPECT_EQ(digestA, ossl::digest("SHA256", a));
    EXPECT_EQ(digestB, ossl::digest("SHA256", b));
    EXPECT_EQ(cipherA, ossl::symmetric("AES-128-CBC", aesKey, aesIv, plainA, true, false));
    EXPECT_EQ(cipherB, ossl::symmetric("AES-128-CBC", aesKey, aesIv, plainB, true, false));
}

TEST(Records, NoOperationIsAListEntryAndARebuildLeavesRunningOperationsAlone)
{
    auto token = makeListToken(SCRIPTED);
    P11Operations record;
    CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
    CK_MECHANISM scripted{SCRIPTED, nullptr, 0};
    const auto key = keyObject(aesKey);
    token->initHashMechanism(record, &sha);
    token->initEncryptMechanism(record, &scripted, key);
    token->initDecryptMechanism(record, &scripted, key);
    token->initSignMechanism(record, &scripted, key);
    token->initSignRecoverMechanism(record, &scripted, key);
    token->initVerifyMechanism(record, &scripted, key);
    token->initVerifyRecoverMechanism(record, &scripted, key);
    token->initKeyGenMechanism(record, &scripted);
    token->initKeyPairMechanism(record, &scripted);
    const std::vector<P11Operations::Mechanism *> fields = {
        &record.hashMechanism,          &record.encryptMechanism,     &record.decryptMechanism,
        &record.signMechanism,          &record.signRecoverMechanism, &record.verifyMechanism,
        &record.verifyRecoverMechanism, &record.keyGenMechanism,      &record.keyPairMechanism};
    for (const auto &entry : token->snapshotMechanismList())
        for (auto *field : fields) {
            ASSERT_TRUE(*field);
            EXPECT_NE(field->get(), entry.get());
        }

    const ossl::Bytes data(1000, 0x7A);
    record.hashMechanism->hashUpdate(const_cast<unsigned char *>(data.data()), 500);
    const auto running = record.hashMechanism;
    token->clearMechanismList();
    token->buildMechanismList();
    EXPECT_EQ(record.hashMechanism, running);
    record.hashMechanism->hashUpdate(const_cast<unsigned char *>(data.data()) + 500, 500);
    ossl::Bytes digest(32);
    CK_ULONG length = 32;
    record.hashMechanism->hashFinal(digest.data(), &length);
    EXPECT_EQ(digest, ossl::digest("SHA256", data));
}

enum class Second { Refused, Finished, Reset };

struct KindCase {
    std::string name;
    std::function<const P11Operations::Mechanism &(ListToken &, P11Operations &, CK_MECHANISM_PTR)> init;
    std::function<void(P11Operations &)> finish;
    P11Operations::Mechanism P11Operations::*field;
    Second second;
};

void PrintTo(const KindCase &c, std::ostream *os)
{
    *os << c.name;
}

std::shared_ptr<pkcs11::P11Object> anyKey()
{
    static const auto key = keyObject(aesKey);
    return key;
}

const std::vector<KindCase> &kinds()
{
    static const std::vector<KindCase> all = {
        {"digest",
         [](ListToken &t, P11Operations &r, CK_MECHANISM_PTR m) -> const P11Operations::Mechanism & {
             return t.initHashMechanism(r, m);
         },
         &P11TokenMechBase::finishHashOperation, &P11Operations::hashMechanism, Second::Refused},
        {"encrypt",
         [](ListToken &t, P11Operations &r, CK_MECHANISM_PTR m) -> const P11Operations::Mechanism & {
             return t.initEncryptMechanism(r, m, anyKey());
         },
         &P11TokenMechBase::finishEncryptOperation, &P11Operations::encryptMechanism, Second::Finished},
        {"decrypt",
         [](ListToken &t, P11Operations &r, CK_MECHANISM_PTR m) -> const P11Operations::Mechanism & {
             return t.initDecryptMechanism(r, m, anyKey());
         },
         &P11TokenMechBase::finishDecryptOperation, &P11Operations::decryptMechanism, Second::Finished},
        {"sign",
         [](ListToken &t, P11Operations &r, CK_MECHANISM_PTR m) -> const P11Operations::Mechanism & {
             return t.initSignMechanism(r, m, anyKey());
         },
         &P11TokenMechBase::finishSignOperation, &P11Operations::signMechanism, Second::Reset},
        {"signRecover",
         [](ListToken &t, P11Operations &r, CK_MECHANISM_PTR m) -> const P11Operations::Mechanism & {
             return t.initSignRecoverMechanism(r, m, anyKey());
         },
         &P11TokenMechBase::finishSignRecoverOperation, &P11Operations::signRecoverMechanism, Second::Refused},
        {"verify",
         [](ListToken &t, P11Operations &r, CK_MECHANISM_PTR m) -> const P11Operations::Mechanism & {
             return t.initVerifyMechanism(r, m, anyKey());
         },
         &P11TokenMechBase::finishVerifyOperation, &P11Operations::verifyMechanism, Second::Refused},
        {"verifyRecover",
         [](ListToken &t, P11Operations &r, CK_MECHANISM_PTR m) -> const P11Operations::Mechanism & {
             return t.initVerifyRecoverMechanism(r, m, anyKey());
         },
         &P11TokenMechBase::finishVerifyRecoverOperation, &P11Operations::verifyRecoverMechanism, Second::Refused},
        {"keyGen",
         [](ListToken &t, P11Operations &r, CK_MECHANISM_PTR m) -> const P11Operations::Mechanism & {
             return t.initKeyGenMechanism(r, m);
         },
         &P11TokenMechBase::finishKeyGenOperation, &P11Operations::keyGenMechanism, Second::Refused},
        {"keyPair",
         [](ListToken &t, P11Operations &r, CK_MECHANISM_PTR m) -> const P11Operations::Mechanism & {
             return t.initKeyPairMechanism(r, m);
         },
         &P11TokenMechBase::finishKeyPairOperation, &P11Operations::keyPairMechanism, Second::Refused},
    };
    return all;
}

class Kinds : public ::testing::TestWithParam<KindCase>
{
protected:
    std::shared_ptr<ListToken> token_ = makeListToken(SCRIPTED);
    CK_MECHANISM good_{SCRIPTED, nullptr, 0};
    unsigned char byte_ = 0;
    CK_MECHANISM failing_{SCRIPTED, &byte_, 1};
    CK_MECHANISM unknown_{CKM_VENDOR_DEFINED + 0x999, nullptr, 0};
    P11Operations record_;
};

TEST_P(Kinds, InitReturnsTheRecordsFieldHoldingAFreshCopy)
{
    const KindCase &c = GetParam();
    const auto &result = c.init(*token_, record_, &good_);
    EXPECT_EQ(&result, &(record_.*c.field));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->getType(), SCRIPTED);
}

TEST_P(Kinds, ASecondInitFollowsTheKindsRule)
{
    const KindCase &c = GetParam();
    c.init(*token_, record_, &good_);
    const auto firstOperation = record_.*c.field;
    const int resetsBefore = token_->script->resets, finalsBefore = token_->script->finals;
    const CK_RV rv = rvOf([&] { c.init(*token_, record_, &good_); });
    switch (c.second) {
    case Second::Refused:
        EXPECT_EQ(rv, CKR_OPERATION_ACTIVE);
        EXPECT_EQ(record_.*c.field, firstOperation);
        EXPECT_EQ(token_->script->resets, resetsBefore);
        break;
    case Second::Finished:
        EXPECT_EQ(rv, CKR_OK);
        EXPECT_EQ(token_->script->finals, finalsBefore + 1);
        EXPECT_NE(record_.*c.field, firstOperation);
        break;
    case Second::Reset:
        EXPECT_EQ(rv, CKR_OK);
        EXPECT_EQ(token_->script->resets, resetsBefore + 1);
        EXPECT_EQ(token_->script->finals, finalsBefore);
        EXPECT_NE(record_.*c.field, firstOperation);
        break;
    }
    EXPECT_TRUE(record_.*c.field);
}

TEST_P(Kinds, AFailedOrUnmatchedInitLeavesTheKindEmpty)
{
    const KindCase &c = GetParam();
    EXPECT_EQ(rvOf([&] { c.init(*token_, record_, &failing_); }), CKR_MECHANISM_PARAM_INVALID);
    EXPECT_FALSE(record_.*c.field);
    const P11Operations::Mechanism *result = nullptr;
    EXPECT_EQ(rvOf([&] { result = &c.init(*token_, record_, &unknown_); }), CKR_OK);
    EXPECT_FALSE(*result);
    EXPECT_FALSE(record_.*c.field);
    EXPECT_EQ(rvOf([&] { c.init(*token_, record_, nullptr); }), CKR_ARGUMENTS_BAD);
    EXPECT_FALSE(record_.*c.field);
    if (c.second != Second::Refused) {
        // The replaced operation is gone even when its successor fails.
        c.init(*token_, record_, &good_);
        EXPECT_EQ(rvOf([&] { c.init(*token_, record_, &failing_); }), CKR_MECHANISM_PARAM_INVALID);
        EXPECT_FALSE(record_.*c.field);
    }
}

TEST_P(Kinds, FinishResetsAndEmptiesOnlyItsKind)
{
    const KindCase &c = GetParam();
    CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
    if (c.field != &P11Operations::hashMechanism)
        token_->initHashMechanism(record_, &sha);
    c.init(*token_, record_, &good_);
    const int resetsBefore = token_->script->resets;
    c.finish(record_);
    EXPECT_EQ(token_->script->resets, resetsBefore + 1);
    EXPECT_FALSE(record_.*c.field);
    c.finish(record_);
    EXPECT_EQ(token_->script->resets, resetsBefore + 1);
    if (c.field != &P11Operations::hashMechanism) {
        EXPECT_TRUE(record_.hashMechanism);
    }
}

INSTANTIATE_TEST_SUITE_P(NineKinds, Kinds, ::testing::ValuesIn(kinds()),
                         [](const ::testing::TestParamInfo<KindCase> &param) { return param.param.name; });

TEST(Records, AFailingFinalOfAReplacedOperationKeepsItActive)
{
    for (bool encrypt : {true, false}) {
        auto token = makeListToken(SCRIPTED);
        P11Operations record;
        CK_MECHANISM scripted{SCRIPTED, nullptr, 0};
        const auto init = [&] {
            return encrypt ? token->initEncryptMechanism(record, &scripted, anyKey())
                           : token->initDecryptMechanism(record, &scripted, anyKey());
        };
        init();
        const auto running = encrypt ? record.encryptMechanism : record.decryptMechanism;
        token->script->failFinal = true;
        EXPECT_EQ(rvOf([&] { init(); }), CKR_ENCRYPTED_DATA_LEN_RANGE);
        EXPECT_EQ(encrypt ? record.encryptMechanism : record.decryptMechanism, running);
    }
}

TEST(Records, ReplacingRealCipherOperations)
{
    auto token = makeListToken();
    P11Operations record;
    MechanismRecord cbc(CKM_AES_CBC, aesIv);
    const auto key = keyObject(aesKey);
    // A padded decryption whose last block carries no valid padding cannot
    // end: the replacing init fails and the old decryption stays.
    MechanismRecord cbcPad(CKM_AES_CBC_PAD, aesIv);
    const Octets badPadding = ossl::symmetric("AES-128-CBC", aesKey, aesIv, Octets(16, 0x00), true, false);
    token->initDecryptMechanism(record, cbcPad.get(), key);
    Octets out(64);
    CK_ULONG length = out.size();
    record.decryptMechanism->decryptUpdate(const_cast<unsigned char *>(badPadding.data()), badPadding.size(),
                                           out.data(), &length);
    const auto running = record.decryptMechanism;
    EXPECT_NE(rvOf([&] { token->initDecryptMechanism(record, cbcPad.get(), key); }), CKR_OK);
    EXPECT_EQ(record.decryptMechanism, running);

    // ECB over whole blocks ends cleanly and is replaced.
    P11Operations other;
    MechanismRecord ecb(CKM_AES_ECB, {});
    token->initEncryptMechanism(other, ecb.get(), key);
    Octets block(16, 0x55);
    length = out.size();
    other.encryptMechanism->encryptUpdate(block.data(), block.size(), out.data(), &length);
    const auto first = other.encryptMechanism;
    token->initEncryptMechanism(other, cbc.get(), key);
    EXPECT_NE(other.encryptMechanism, first);
    length = out.size();
    other.encryptMechanism->encryptUpdate(block.data(), block.size(), out.data(), &length);
    out.resize(length);
    EXPECT_EQ(out, ossl::symmetric("AES-128-CBC", aesKey, aesIv, block, true, false));

    // A successor without an encryption entry leaves no encryption.
    CK_MECHANISM sha{CKM_SHA_1, nullptr, 0};
    EXPECT_FALSE(token->initEncryptMechanism(other, &sha, key));
    EXPECT_FALSE(other.encryptMechanism);
}

TEST(Records, EndingARecordResetsEveryRunningOperation)
{
    auto token = makeListToken(SCRIPTED);
    {
        P11Operations record;
        CK_MECHANISM scripted{SCRIPTED, nullptr, 0};
        for (const KindCase &c : kinds())
            c.init(*token, record, &scripted);
        EXPECT_EQ(token->script->resets, 0);
    }
    EXPECT_EQ(token->script->resets, 9);
}

TEST(Records, KeyGenerationThroughARecord)
{
    auto token = makeListToken();
    P11Operations record;
    CK_MECHANISM aes{CKM_AES_KEY_GEN, nullptr, 0};
    const auto &generator = token->initKeyGenMechanism(record, &aes);
    ASSERT_TRUE(generator);
    Template keyTemplate = Template().ulong(CKA_VALUE_LEN, 32);
    const qv::Buffer value = generator->secKeyGen(keyTemplate.data(), keyTemplate.size());
    EXPECT_EQ(value.size(), 32u);
    EXPECT_EQ(dynamic_cast<SecKeyGenMechanism &>(*record.keyGenMechanism).getKeyType(), CKK_AES);
    P11TokenMechBase::finishKeyGenOperation(record);
    EXPECT_FALSE(record.keyGenMechanism);
}

} // namespace
