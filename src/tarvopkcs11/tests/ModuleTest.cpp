// The entry functions through the module's function table, over the fake
// card service: the table, start and stop, the uninitialised state, the
// frame's failure conversion, the queries and fork.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <new>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/thread/exceptions.hpp>

#include "Configuration.h"
#include "EntryFrame.h"
#include "ISO24727_ASN1/OSSC.h"
#include "MechanismTables.h"
#include "OrganizerTestSupport.h"
#include "P11Exception.h"
#include "P11Organizer.h"
#include "P11Slot.h"
#include "P11Token.h"
#include "TestDeadline.h"
#include "hubclient/iso24727.h"
#include "tarvopkcs11.h"
#include "qvtest/HangReport.h"

namespace fakehub = p11test::fakehub;
using namespace p11test;

namespace
{

// Drives the PKCS#11 entry points in-process through the pointers that C_GetFunctionList hands
// out, while a scripted fake service supplies readers, cards and notifications. The fixture
// prepares the fake and the configuration but leaves C_Initialize to the test, so the refused,
// failed and repeated starts can be checked too. Notifications are handled on another thread, so a
// test that sends one waits for its delivery or for a wake-up before it looks at the slots.
// Results are compared with the organizer's own slots and tokens or with fixed values. The
// deadline is installed during static initialisation, before a test body runs.
const bool deadlineInstalled = installTestDeadline(std::chrono::seconds(kTestDeadlineSeconds));

// Gets the table as a client would, then views it as the extended structure. The cast holds only
// while the standard list is the first member of CK_TARVO_FUNCTION_LIST, because both pointers
// must name the same address.
const CK_TARVO_FUNCTION_LIST &table()
{
    CK_FUNCTION_LIST_PTR list = nullptr;
    EXPECT_EQ(C_GetFunctionList(&list), CKR_OK);
    return *reinterpret_cast<const CK_TARVO_FUNCTION_LIST *>(list);
}

// The library is still uninitialised when a test body begins; a test that needs slots sets up the
// fake first and then calls C_Initialize itself, as the start reads what the service lists at that
// moment.
class ModuleTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fakehub::reset();
        writeOrganizerConfiguration();
        // The cast drops const because CK_FUNCTION_LIST_PTR points to a non-const list; the tests
        // only read it. The table belongs to the module and is not freed.
        f_ = const_cast<CK_FUNCTION_LIST_PTR>(&table().standard);
    }
    void TearDown() override
    {
        // The result is ignored because a test may have finalised already or never started, and
        // then the answer is CKR_CRYPTOKI_NOT_INITIALIZED. The library is stopped before the
        // configuration and the fake's state are taken away, so that no running organizer is left
        // using them.
        f_->C_Finalize(nullptr);
        pkcs11::Configuration::destroyInstance();
        fakehub::reset();
    }
    // Two readers; a card with one accepted application in the first.
    static void twoReadersOneCard()
    {
        addReader(0);
        addReader(1);
        addCard(0, {APP_1});
        // SHA256_RSA is given twice on purpose of the input: the mechanism list built from it is
        // later compared with a std::set, so a repeated algorithm must not produce a repeated
        // mechanism.
        fakehub::setAlgorithms(appPath(0, APP_1), {pkcs11::mechanism::oid::SHA256_RSA, pkcs11::mechanism::oid::RSA_PKCS,
                                                   pkcs11::mechanism::oid::SHA256_RSA});
        // Parents come before what they hold: reader 0, its card, the card's applications, then
        // reader 1. The tests expect two slots from this, reader 0's first, and a single token, so
        // the management application adds none of its own.
        fakehub::setEnumeration({{1, readerPath(0)},
                                 {3, cardPath(0)},
                                 {5, appPath(0, MANAGEMENT)},
                                 {5, appPath(0, APP_1)},
                                 {1, readerPath(1)}});
    }
    // Follows the two-call convention: the first call with a null buffer gives the length, the
    // second fills the buffer. With no slots the vector is empty and data() may be null, which
    // makes the second call another length query that also answers CKR_OK with 0. The final resize
    // keeps the length the second call reported.
    std::vector<CK_SLOT_ID> slots(CK_BBOOL tokenPresent)
    {
        CK_ULONG count = 0;
        EXPECT_EQ(f_->C_GetSlotList(tokenPresent, nullptr, &count), CKR_OK);
        std::vector<CK_SLOT_ID> ids(count);
        EXPECT_EQ(f_->C_GetSlotList(tokenPresent, ids.data(), &count), CKR_OK);
        ids.resize(count);
        return ids;
    }
    // Meant for setups with exactly one token. With no token it records a failure and returns 0,
    // an ID the slot queries refuse with CKR_ARGUMENTS_BAD, so the test goes on without indexing
    // an empty vector.
    CK_SLOT_ID slotWithToken()
    {
        const auto ids = slots(CK_TRUE);
        EXPECT_EQ(ids.size(), 1u);
        return ids.empty() ? 0 : ids[0];
    }

    CK_FUNCTION_LIST_PTR f_ = nullptr;
};

// Clients call through fixed positions, so one entry swapped with a neighbour of the same
// signature would still compile and run the wrong function. Comparing addresses by position
// catches that.
TEST_F(ModuleTest, TableHoldsTheStandardEntriesInOrderAndTheTwoExtensions)
{
    const CK_TARVO_FUNCTION_LIST &t = table();
    EXPECT_EQ(t.standard.version.major, 2);
    EXPECT_EQ(t.standard.version.minor, 20);
    // The table's slots in memory order, against the exported functions.
    const std::vector<void *> expected = {(void *)C_Initialize,
                                          (void *)C_Finalize,
                                          (void *)C_GetInfo,
                                          (void *)C_GetFunctionList,
                                          (void *)C_GetSlotList,
                                          (void *)C_GetSlotInfo,
                                          (void *)C_GetTokenInfo,
                                          (void *)C_GetMechanismList,
                                          (void *)C_GetMechanismInfo,
                                          (void *)C_InitToken,
                                          (void *)C_InitPIN,
                                          (void *)C_SetPIN,
                                          (void *)C_OpenSession,
                                          (void *)C_CloseSession,
                                          (void *)C_CloseAllSessions,
                                          (void *)C_GetSessionInfo,
                                          (void *)C_GetOperationState,
                                          (void *)C_SetOperationState,
                                          (void *)C_Login,
                                          (void *)C_Logout,
                                          (void *)C_CreateObject,
                                          (void *)C_CopyObject,
                                          (void *)C_DestroyObject,
                                          (void *)C_GetObjectSize,
                                          (void *)C_GetAttributeValue,
                                          (void *)C_SetAttributeValue,
                                          (void *)C_FindObjectsInit,
                                          (void *)C_FindObjects,
                                          (void *)C_FindObjectsFinal,
                                          (void *)C_EncryptInit,
                                          (void *)C_Encrypt,
                                          (void *)C_EncryptUpdate,
                                          (void *)C_EncryptFinal,
                                          (void *)C_DecryptInit,
                                          (void *)C_Decrypt,
                                          (void *)C_DecryptUpdate,
                                          (void *)C_DecryptFinal,
                                          (void *)C_DigestInit,
                                          (void *)C_Digest,
                                          (void *)C_DigestUpdate,
                                          (void *)C_DigestKey,
                                          (void *)C_DigestFinal,
                                          (void *)C_SignInit,
                                          (void *)C_Sign,
                                          (void *)C_SignUpdate,
                                          (void *)C_SignFinal,
                                          (void *)C_SignRecoverInit,
                                          (void *)C_SignRecover,
                                          (void *)C_VerifyInit,
                                          (void *)C_Verify,
                                          (void *)C_VerifyUpdate,
                                          (void *)C_VerifyFinal,
                                          (void *)C_VerifyRecoverInit,
                                          (void *)C_VerifyRecover,
                                          (void *)C_DigestEncryptUpdate,
                                          (void *)C_DecryptDigestUpdate,
                                          (void *)C_SignEncryptUpdate,
                                          (void *)C_DecryptVerifyUpdate,
                                          (void *)C_GenerateKey,
                                          (void *)C_GenerateKeyPair,
                                          (void *)C_WrapKey,
                                          (void *)C_UnwrapKey,
                                          (void *)C_DeriveKey,
                                          (void *)C_SeedRandom,
                                          (void *)C_GenerateRandom,
                                          (void *)C_GetFunctionStatus,
                                          (void *)C_CancelFunction,
                                          (void *)C_WaitForSlotEvent,
                                          (void *)C_SetSMPrivateKey,
                                          (void *)C_SetSMPublicKey};
    // 68 standard entries and the two extensions. The count is asserted before the loop because
    // the loop's bound comes from this list and is used to index the raw table.
    ASSERT_EQ(expected.size(), 70u);
    // With 8-byte pointers this is 2 + 6 + 560 = 568 bytes: the two version bytes are padded to 8
    // so that the first pointer is aligned. A change of packing or an added entry stops the build
    // here.
    static_assert(sizeof(CK_TARVO_FUNCTION_LIST) == sizeof(CK_VERSION) + 6 + 70 * sizeof(void *),
                  "version, padding, 70 pointers");
    // Steps over the version and its padding to the first function pointer and reads the rest as
    // an array. The last two indexes, 68 and 69, lie beyond the standard list, in the extended
    // structure's own members.
    const auto *entries =
        reinterpret_cast<void *const *>(reinterpret_cast<const char *>(&t) + offsetof(CK_FUNCTION_LIST, C_Initialize));
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(entries[i], expected[i]) << "entry " << i;
    EXPECT_EQ(C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
}

// Fixes the order of the checks: a null pointer, a non-null reserved argument or slot ID 0 gives
// CKR_ARGUMENTS_BAD even before initialisation, and only well-formed arguments get as far as
// CKR_CRYPTOKI_NOT_INITIALIZED. Functions the module does not support answer so without looking at
// the state.
TEST_F(ModuleTest, UninitialisedAnswersAfterTheChecksThatComeFirst)
{
    CK_ULONG count = 0;
    CK_INFO info;
    CK_SLOT_INFO slotInfo;
    CK_TOKEN_INFO tokenInfo;
    CK_MECHANISM_INFO mechInfo;
    CK_SLOT_ID slot = 99;
    int reserved = 0;
    struct Case {
        const char *what;
        CK_RV got;
        CK_RV expected;
    };
    // The calls run while this list is built, from top to bottom as a braced list guarantees; the
    // loop below only compares the stored answers.
    const std::vector<Case> cases = {
        {"GetSlotList", f_->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"GetSlotList NULL count", f_->C_GetSlotList(CK_FALSE, nullptr, nullptr), CKR_ARGUMENTS_BAD},
        {"Finalize", f_->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"Finalize reserved", f_->C_Finalize(&reserved), CKR_ARGUMENTS_BAD},
        {"GetInfo", f_->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"GetInfo NULL", f_->C_GetInfo(nullptr), CKR_ARGUMENTS_BAD},
        {"GetSlotInfo", f_->C_GetSlotInfo(5, &slotInfo), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"GetSlotInfo 0", f_->C_GetSlotInfo(0, &slotInfo), CKR_ARGUMENTS_BAD},
        {"GetTokenInfo", f_->C_GetTokenInfo(5, &tokenInfo), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"GetTokenInfo NULL", f_->C_GetTokenInfo(5, nullptr), CKR_ARGUMENTS_BAD},
        {"GetMechanismList", f_->C_GetMechanismList(5, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"GetMechanismList NULL", f_->C_GetMechanismList(5, nullptr, nullptr), CKR_ARGUMENTS_BAD},
        {"GetMechanismInfo", f_->C_GetMechanismInfo(5, CKM_RSA_PKCS, &mechInfo), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"GetMechanismInfo 0", f_->C_GetMechanismInfo(0, CKM_RSA_PKCS, &mechInfo), CKR_ARGUMENTS_BAD},
        {"WaitForSlotEvent", f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"WaitForSlotEvent NULL slot", f_->C_WaitForSlotEvent(0, nullptr, nullptr), CKR_ARGUMENTS_BAD},
        {"GetFunctionStatus", f_->C_GetFunctionStatus(1), CKR_FUNCTION_NOT_SUPPORTED},
        {"CancelFunction", f_->C_CancelFunction(1), CKR_FUNCTION_NOT_SUPPORTED},
        {"WrapKey", f_->C_WrapKey(1, nullptr, 2, 3, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.expected) << c.what;
    // Set again because the calls above were given the same variable. The slot must come back as 0
    // even though the reserved argument is refused, so the output is cleared before that check
    // returns.
    slot = 99;
    EXPECT_EQ(f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, &reserved), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(slot, 0u);
}

TEST_F(ModuleTest, InitializeArguments)
{
    // Lambdas without captures convert to the plain function pointers the structure wants.
    // CreateMutex takes a pointer to the mutex pointer, the other three take the mutex itself,
    // hence two of them.
    auto create = [](CK_VOID_PTR_PTR) -> CK_RV { return CKR_OK; };
    auto other = [](CK_VOID_PTR) -> CK_RV { return CKR_OK; };
    struct Case {
        const char *what;
        CK_C_INITIALIZE_ARGS args;
        CK_RV expected;
    };
    int reserved = 0;
    // The mutex callbacks count as a set: one or three are refused, the latter even with
    // CKF_OS_LOCKING_OK, while none or four are accepted. A client that forbids the library its
    // own threads gets CKR_NEED_TO_CREATE_THREADS, since notifications need one.
    const std::vector<Case> cases = {
        {"only CreateMutex", {create, nullptr, nullptr, nullptr, 0, nullptr}, CKR_ARGUMENTS_BAD},
        {"three callbacks", {create, other, other, nullptr, CKF_OS_LOCKING_OK, nullptr}, CKR_ARGUMENTS_BAD},
        {"reserved", {nullptr, nullptr, nullptr, nullptr, 0, &reserved}, CKR_ARGUMENTS_BAD},
        {"cannot create threads",
         {nullptr, nullptr, nullptr, nullptr, CKF_LIBRARY_CANT_CREATE_OS_THREADS | CKF_OS_LOCKING_OK, nullptr},
         CKR_NEED_TO_CREATE_THREADS},
        {"four callbacks without OS locking", {create, other, other, other, 0, nullptr}, CKR_OK},
        {"OS locking", {nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr}, CKR_OK},
    };
    // Copied rather than referenced because C_Initialize takes a non-const pointer and the list is
    // const.
    for (Case c : cases) {
        EXPECT_EQ(f_->C_Initialize(&c.args), c.expected) << c.what;
        if (c.expected == CKR_OK) {
            // A second call proves that the first one took effect; the C_Finalize after it returns
            // the library to the uninitialised state the next case starts from.
            EXPECT_EQ(f_->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED) << c.what;
            EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK) << c.what;
        } else {
            // Passing false asks for the organizer without creating one, so null shows that the
            // refused call left nothing behind.
            EXPECT_EQ(pkcs11::P11Organizer::instance(false), nullptr) << c.what;
        }
    }
}

TEST_F(ModuleTest, RacingInitializeCallsGiveOneSuccess)
{
    std::vector<std::future<CK_RV>> calls;
    // std::launch::async gives each call its own thread; without it the calls could be deferred
    // and run one after another inside get(), with no race at all.
    for (int i = 0; i < 4; ++i)
        calls.push_back(std::async(std::launch::async, [this] { return f_->C_Initialize(nullptr); }));
    std::multiset<CK_RV> results;
    for (auto &call : calls)
        results.insert(call.get());
    // One success and three refusals account for the four calls, so no other return value can have
    // occurred.
    EXPECT_EQ(results.count(CKR_OK), 1u);
    EXPECT_EQ(results.count(CKR_CRYPTOKI_ALREADY_INITIALIZED), 3u);
}

TEST_F(ModuleTest, FailedStartLeavesTheLibraryUninitialisedAndTheNextCallTriesAgain)
{
    // The service refuses the registration for notifications during the start. The failure is not
    // cleared afterwards, so the second C_Initialize can succeed only because it applies to a
    // single call.
    fakehub::failCall("CardApplicationNotifyRegister", API_INTERNAL_ERROR);
    EXPECT_EQ(f_->C_Initialize(nullptr), CKR_FUNCTION_FAILED);
    CK_ULONG count = 0;
    // A start that broke off halfway must not leave an organizer in place, or this would answer
    // CKR_OK and the retry below CKR_CRYPTOKI_ALREADY_INITIALIZED.
    EXPECT_EQ(f_->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(f_->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
}

TEST_F(ModuleTest, GetInfo)
{
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    CK_INFO info;
    std::memset(&info, 0, sizeof(info));
    ASSERT_EQ(f_->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 20);
    // These fields are filled with blanks and have no terminating zero, so the string is built
    // with an explicit length: 5 letters and 27 blanks make 32. The description below is exactly
    // 32 characters long and needs no blanks.
    EXPECT_EQ(std::string((const char *)info.manufacturerID, 32), "Tarvo" + std::string(27, ' '));
    EXPECT_EQ(std::string((const char *)info.libraryDescription, 32), "Veldmark Management Suite PKCS11");
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(info.libraryVersion.major, 1);
    EXPECT_EQ(info.libraryVersion.minor, 60);
}

TEST_F(ModuleTest, SlotListLengthConvention)
{
    twoReadersOneCard();
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    CK_ULONG count = 0;
    ASSERT_EQ(f_->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(f_->C_GetSlotList(2, nullptr, &count), CKR_OK); // any value but CK_TRUE: all
    EXPECT_EQ(count, 2u);
    CK_SLOT_ID buffer[5] = {0, 0, 0, 0, 0};
    // Room for one ID where there are two: the call must refuse, write no partial list and raise
    // count from 1 to the 2 that are needed, so that a client can allocate and call again.
    count = 1;
    EXPECT_EQ(f_->C_GetSlotList(CK_FALSE, buffer, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(buffer[0], 0u); // nothing written
    // A buffer larger than needed: count goes down from 5 to 2, and the third element must keep
    // its 0.
    count = 5;
    ASSERT_EQ(f_->C_GetSlotList(CK_FALSE, buffer, &count), CKR_OK);
    EXPECT_EQ(count, 2u);
    auto organizer = pkcs11::P11Organizer::instance(false);
    EXPECT_EQ(std::vector<CK_SLOT_ID>(buffer, buffer + 2), organizer->getSlotList(false));
    EXPECT_EQ(buffer[2], 0u);
    EXPECT_EQ(f_->C_GetSlotList(CK_FALSE, buffer, nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(ModuleTest, SlotAndTokenInformation)
{
    twoReadersOneCard();
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    const CK_SLOT_ID withToken = slotWithToken();
    auto organizer = pkcs11::P11Organizer::instance(false);
    CK_SLOT_INFO slotInfo, expectedSlot;
    ASSERT_EQ(f_->C_GetSlotInfo(withToken, &slotInfo), CKR_OK);
    // The organizer's slot fills a second structure directly, so the comparison shows that the
    // entry function passes the slot's data on unchanged.
    organizer->getSlot(withToken)->fillSlotInfo(&expectedSlot);
    EXPECT_EQ(std::memcmp(&slotInfo, &expectedSlot, sizeof(slotInfo)), 0);
    EXPECT_EQ(slotInfo.flags & CKF_TOKEN_PRESENT, CKF_TOKEN_PRESENT);

    CK_TOKEN_INFO tokenInfo, expectedToken;
    ASSERT_EQ(f_->C_GetTokenInfo(withToken, &tokenInfo), CKR_OK);
    organizer->getSlot(withToken)->getToken()->getTokenInfo(&expectedToken, false);
    EXPECT_EQ(std::memcmp(&tokenInfo, &expectedToken, sizeof(tokenInfo)), 0);

    // Reader 1's slot, second in the list because its reader was listed second; at() throws and
    // fails the test if it is missing.
    const CK_SLOT_ID empty = slots(CK_FALSE).at(1);
    EXPECT_EQ(f_->C_GetSlotInfo(empty, &slotInfo), CKR_OK);
    EXPECT_EQ(slotInfo.flags & CKF_TOKEN_PRESENT, 0u);
    EXPECT_EQ(f_->C_GetTokenInfo(empty, &tokenInfo), CKR_TOKEN_NOT_PRESENT);
    // Looks for an ID that no slot has. It steps over the empty slot's ID and over 0, which would
    // be refused as a bad argument instead of an unknown slot. With IDs 1 and 2, for example, it
    // moves from 2 to 3.
    CK_SLOT_ID unknown = withToken + 1;
    while (unknown == empty || unknown == 0)
        ++unknown;
    EXPECT_EQ(f_->C_GetSlotInfo(unknown, &slotInfo), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(f_->C_GetTokenInfo(unknown, &tokenInfo), CKR_SLOT_ID_INVALID);

    // The card pulled out: the token goes with the service's notifications.
    fakehub::removePath(cardPath(0));
    // The applications are reported gone before the card that held them, the reverse of the order
    // in which they were listed.
    fakehub::notify(6, appPath(0, APP_1));
    fakehub::notify(6, appPath(0, MANAGEMENT));
    fakehub::notify(4, cardPath(0));
    // The notifications are handled on the module's event thread; without this wait the token
    // could still be there when the list is read.
    ASSERT_TRUE(fakehub::waitUntilDelivered(kDeliveryWaitMs));
    EXPECT_TRUE(slots(CK_TRUE).empty());
    // The slot belongs to the reader and outlives the card, so the answer is CKR_TOKEN_NOT_PRESENT
    // and not CKR_SLOT_ID_INVALID.
    const CK_SLOT_ID reader = slots(CK_FALSE).at(0);
    EXPECT_EQ(f_->C_GetTokenInfo(reader, &tokenInfo), CKR_TOKEN_NOT_PRESENT);
}

TEST_F(ModuleTest, MechanismListAndInformationAreTheToken)
{
    twoReadersOneCard();
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    const CK_SLOT_ID slot = slotWithToken();
    auto token = pkcs11::P11Organizer::instance(false)->getSlot(slot)->getToken();
    const std::set<CK_MECHANISM_TYPE> expected = token->getMechanismList();
    ASSERT_FALSE(expected.empty());

    CK_ULONG count = 0;
    ASSERT_EQ(f_->C_GetMechanismList(slot, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, expected.size());
    // Two elements more than needed, so that the successful call has to lower count to the real
    // length; the resize then drops the spare ones.
    std::vector<CK_MECHANISM_TYPE> list(count + 2, 0);
    // One too few. The set was asserted to be non-empty, so the subtraction cannot wrap below
    // zero.
    CK_ULONG small = count - 1;
    EXPECT_EQ(f_->C_GetMechanismList(slot, list.data(), &small), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, expected.size());
    count = list.size();
    ASSERT_EQ(f_->C_GetMechanismList(slot, list.data(), &count), CKR_OK);
    list.resize(count);
    EXPECT_EQ(list, std::vector<CK_MECHANISM_TYPE>(expected.begin(), expected.end())); // ascending

    for (CK_MECHANISM_TYPE type : expected) {
        CK_MECHANISM_INFO got, want;
        ASSERT_EQ(f_->C_GetMechanismInfo(slot, type, &got), CKR_OK);
        token->getMechanismInfo(type, &want);
        EXPECT_EQ(got.ulMinKeySize, want.ulMinKeySize);
        EXPECT_EQ(got.ulMaxKeySize, want.ulMaxKeySize);
        EXPECT_EQ(got.flags, want.flags);
    }
    CK_MECHANISM_INFO info;
    // A type the token does not list is an invalid mechanism. On the empty slot further down the
    // missing token is reported instead, even for a common type such as CKM_RSA_PKCS.
    EXPECT_EQ(f_->C_GetMechanismInfo(slot, CKM_VENDOR_DEFINED + 77, &info), CKR_MECHANISM_INVALID);
    const CK_SLOT_ID empty = slots(CK_FALSE).at(1);
    EXPECT_EQ(f_->C_GetMechanismList(empty, nullptr, &count), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(f_->C_GetMechanismInfo(empty, CKM_RSA_PKCS, &info), CKR_TOKEN_NOT_PRESENT);
}

TEST_F(ModuleTest, WaitForSlotEvent)
{
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    CK_SLOT_ID slot = 99;
    EXPECT_EQ(f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    EXPECT_EQ(slot, 0u);

    // It does not matter whether this thread is already blocked when the reader is announced: an
    // event that nobody waits for is queued, and a later call takes it.
    auto waiter = std::async(std::launch::async, [this] {
        CK_SLOT_ID id = 0;
        const CK_RV rv = f_->C_WaitForSlotEvent(0, &id, nullptr);
        return std::make_pair(rv, id);
    });
    addReader(0);
    fakehub::notify(1, readerPath(0));
    // The wait is bounded so that a missed wake-up fails the test. The destructor of a future from
    // std::async waits for its thread, so returning with the waiter still blocked would hang.
    if (waiter.wait_for(std::chrono::milliseconds(kWakeWaitMs)) != std::future_status::ready) {
        // Finalising wakes the waiter, so that its future can go.
        f_->C_Finalize(nullptr);
        FAIL() << "the waiter was not woken by the new slot";
    }
    const auto woken = waiter.get();
    EXPECT_EQ(woken.first, CKR_OK);
    EXPECT_EQ(woken.second, slots(CK_FALSE).at(0));

    // This time no call is waiting. Once the notification is delivered its event lies in the
    // queue, and the call that does not block must pick it up and name the second slot.
    addReader(1);
    fakehub::notify(1, readerPath(1));
    ASSERT_TRUE(fakehub::waitUntilDelivered(kDeliveryWaitMs));
    EXPECT_EQ(f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, slots(CK_FALSE).at(1));

    // C_Finalize wakes every blocked waiter.
    std::vector<std::future<CK_RV>> blocked;
    for (int i = 0; i < 3; ++i)
        blocked.push_back(std::async(std::launch::async, [this] {
            CK_SLOT_ID id = 7;
            return f_->C_WaitForSlotEvent(0, &id, nullptr);
        }));
    // Gives the three threads time to block. A thread that comes later finds the library finalised
    // and gets the same answer, so a slow machine does not change the result.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    for (auto &b : blocked) {
        ASSERT_EQ(b.wait_for(std::chrono::milliseconds(kWakeWaitMs)), std::future_status::ready);
        EXPECT_EQ(b.get(), CKR_CRYPTOKI_NOT_INITIALIZED);
    }
    EXPECT_EQ(f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(ModuleTest, FinalizeThenInitializeStartsAFreshOrganizer)
{
    twoReadersOneCard();
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    // A shared reference to the running organizer. It keeps the object alive beyond C_Finalize,
    // which stands for an entry call that is still in progress at that time.
    auto first = pkcs11::P11Organizer::instance(false);
    const CK_SLOT_ID slot = slotWithToken();
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    // A call holding the old organizer still finishes on it.
    CK_SLOT_INFO info;
    // The entry function no longer finds an organizer, whereas the reference held above still
    // answers for the same slot.
    EXPECT_EQ(f_->C_GetSlotInfo(slot, &info), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(first->getSlot(slot)->getSlotId(), slot);
    // Gives up the old organizer before the next start, so what follows can only come from a new
    // one.
    first.reset();
    EXPECT_EQ(f_->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    // No notification was sent again: the new organizer reads the two readers and the token from
    // the service's listing during C_Initialize.
    EXPECT_EQ(slots(CK_FALSE).size(), 2u);
    EXPECT_EQ(slots(CK_TRUE).size(), 1u);
}

// The card service killed: a blocked waiter hears the token go, the token
// comes back on its slot from the service started again without a new
// C_Initialize, and blocking waits block again rather than fail; C_Finalize
// returns at once and the next C_Initialize reaches the service again.
TEST_F(ModuleTest, ServiceKilledWhileInitialised)
{
    twoReadersOneCard();
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    const std::vector<CK_SLOT_ID> all = slots(CK_FALSE);
    const CK_SLOT_ID withToken = slotWithToken();
    CK_FUNCTION_LIST_PTR f = f_;
    // Starts one blocking wait on its own thread and returns its result with the slot ID. The ID
    // starts as 7, so an untouched value would show in the comparison with the token's slot.
    const auto wait = [f] {
        return std::async(std::launch::async, [f] {
            CK_SLOT_ID id = 7;
            const CK_RV rv = f->C_WaitForSlotEvent(0, &id, nullptr);
            return std::make_pair(rv, id);
        });
    };
    auto blocked = wait();
    ASSERT_TRUE(fakehub::waitUntilDelivered(kDeliveryWaitMs));
    fakehub::killService();
    // Finalising before the failure returns releases the blocked thread, which the future's
    // destructor would otherwise wait for.
    if (blocked.wait_for(std::chrono::milliseconds(kWakeWaitMs)) != std::future_status::ready) {
        f_->C_Finalize(nullptr);
        FAIL() << "the waiter was not woken by the lost service";
    }
    EXPECT_EQ(blocked.get(), std::make_pair(static_cast<CK_RV>(CKR_OK), withToken));

    // Each event awaited until the token is back; a few of them.
    int events = 0;
    // The number of events before the token is back is not fixed, so the loop checks the list
    // first and then waits for one more event. If the token is already there it waits for none;
    // reaching 20 counts as failure below.
    for (; events < 20 && slots(CK_TRUE) != std::vector<CK_SLOT_ID>{withToken}; ++events) {
        auto next = wait();
        if (next.wait_for(std::chrono::milliseconds(kWakeWaitMs)) != std::future_status::ready) {
            f_->C_Finalize(nullptr);
            FAIL() << "no event brought the token back";
        }
        EXPECT_EQ(next.get().first, CKR_OK);
    }
    EXPECT_LT(events, 20);
    // The IDs must be the same as before the loss, since a client holds on to them across the
    // restart.
    EXPECT_EQ(slots(CK_FALSE), all);
    EXPECT_EQ(slots(CK_TRUE), std::vector<CK_SLOT_ID>{withToken});
    CK_SLOT_INFO slotInfo;
    EXPECT_EQ(f_->C_GetSlotInfo(withToken, &slotInfo), CKR_OK);
    CK_TOKEN_INFO tokenInfo;
    EXPECT_EQ(f_->C_GetTokenInfo(withToken, &tokenInfo), CKR_OK);
    CK_ULONG count = 0;
    EXPECT_EQ(f_->C_GetMechanismList(withToken, nullptr, &count), CKR_OK);
    EXPECT_GT(count, 0u);
    // Once the event thread has handled every notification (it may show the
    // token a moment before it queues the token's event) and the events are
    // taken, the queue is empty and a wait blocks.
    ASSERT_TRUE(fakehub::waitUntilDelivered(kDeliveryWaitMs));
    CK_SLOT_ID slot = 7;
    // Takes what the recovery queued until a call answers something other than CKR_OK; a leftover
    // event would end the blocking wait below at once.
    while (f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK) {
    }
    EXPECT_EQ(f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    auto waiting = wait();
    // Still pending after 100 ms: the wait blocks as usual on the empty queue instead of returning
    // an error because the service was lost earlier.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

    // Measured with the steady clock, which changes of the system time do not affect. The limit of
    // 3 seconds applies while a waiter is still blocked, so C_Finalize has to release it and not
    // wait for it.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
    ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(kWakeWaitMs)), std::future_status::ready);
    EXPECT_EQ(waiting.get().first, CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(slots(CK_FALSE).size(), 2u);
    EXPECT_EQ(slots(CK_TRUE).size(), 1u);
    // The slots and the token found during a start are not reported as events; only later changes
    // are.
    EXPECT_EQ(f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
}

// What the frame makes of every kind of failure.
TEST(EntryFrameTest, FailuresBecomeReturnValues)
{
    struct Case {
        const char *what;
        std::function<void()> raise;
        CK_RV expected;
    };
    // std::system_error derives from std::runtime_error, yet the two expect different values, so
    // the frame has to recognise the more specific type first; otherwise the resource failure
    // would end as CKR_GENERAL_ERROR. The int stands for a thrown value outside the std::exception
    // hierarchy.
    const std::vector<Case> cases = {
        {"P11Exception", [] { P11_THROW(CKR_KEY_HANDLE_INVALID); }, CKR_KEY_HANDLE_INVALID},
        {"bad_alloc", [] { throw std::bad_alloc(); }, CKR_HOST_MEMORY},
        {"thread resources", [] { throw boost::thread_resource_error(); }, CKR_HOST_MEMORY},
        {"system resources",
         [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); },
         CKR_HOST_MEMORY},
        {"qv::Exception", [] { throw qv::Exception(__FILE__, "f", __LINE__, "failed"); }, CKR_FUNCTION_FAILED},
        {"codec", [] { throw ISO24727_ASN1::OSSException(3, "codec"); }, CKR_FUNCTION_FAILED},
        {"std::runtime_error", [] { throw std::runtime_error("other"); }, CKR_GENERAL_ERROR},
        {"int", [] { throw 42; }, CKR_GENERAL_ERROR},
    };
    for (const Case &c : cases) {
        pkcs11::P11Log log(pkcs11::P11Log::moduleName, "C_Test");
        // If raise() came back without throwing, the result would be CKR_OK, which no case
        // expects, so a failure that was never raised cannot pass.
        EXPECT_EQ(pkcs11::entry::run(log,
                                     [&]() -> CK_RV {
                                         c.raise();
                                         return CKR_OK;
                                     }),
                  c.expected)
            << c.what;
    }
}

TEST_F(ModuleTest, ForkedChildNeedsItsOwnInitialize)
{
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer cannot follow a child of a threaded process that starts
    // threads of its own; the other trees run this case.
    GTEST_SKIP() << "fork with threads is not supported under ThreadSanitizer";
#endif
    twoReadersOneCard();
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    // Taken before the fork so that the child finds the number in its copy of the memory and can
    // compare its own slot count with it.
    const std::size_t parentSlots = slots(CK_FALSE).size();
    // The event thread waits for notifications: the fork catches no lock of
    // the sanitizer's allocator in use, which has no fork handlers of its own.
    ASSERT_TRUE(fakehub::waitUntilDelivered(kDeliveryWaitMs));
    // Only the calling thread exists in the child. The organizer copied with the memory has no
    // event thread there, which is why the child must count as uninitialised until it calls
    // C_Initialize itself.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(120); // ends a stuck child should the parent be gone
        CK_ULONG count = 0;
        CK_INFO info;
        // The child reports through its exit status, one bit per check, as the test's assertions
        // would be recorded in its own copy only. A status of 12, for example, means that
        // C_Finalize (4) and C_Initialize (8) both gave wrong answers; 16 is possible only after a
        // successful C_Initialize.
        int code = 0;
        if (f_->C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_CRYPTOKI_NOT_INITIALIZED)
            code |= 1;
        if (f_->C_GetInfo(&info) != CKR_CRYPTOKI_NOT_INITIALIZED)
            code |= 2;
        if (f_->C_Finalize(nullptr) != CKR_CRYPTOKI_NOT_INITIALIZED)
            code |= 4;
        if (f_->C_Initialize(nullptr) != CKR_OK)
            code |= 8;
        else if (f_->C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_OK || count != parentSlots)
            code |= 16;
        // Leaves at once, without the exit handlers, static destructors and remaining tests that
        // the child inherited from the parent.
        _exit(code);
    }
    int status = 0;
    // The parent's limit of 60 seconds is shorter than the child's alarm of 120, so a stuck child
    // is normally reported here first.
    ASSERT_TRUE(qvtest::waitForChild(child, status, std::chrono::seconds(60), "the forked child"));
    // False when a signal such as the alarm ended the child; the exit status would then have no
    // meaning.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The child's start and exit must not have disturbed the parent, which still has its slots and
    // its token without a new C_Initialize.
    EXPECT_EQ(slots(CK_FALSE).size(), parentSlots);
    EXPECT_EQ(slots(CK_TRUE).size(), 1u);
}

} // namespace
