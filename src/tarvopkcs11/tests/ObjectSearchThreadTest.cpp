// Threads create and destroy session objects in their own sessions while
// other threads search across all sessions with their own searches, through
// the function table over the fake card service (also under
// ThreadSanitizer): every search returns each matching object exactly once.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Configuration.h"
#include "OrganizerTestSupport.h"
#include "Templates.h"
#include "tarvopkcs11.h"

namespace fakehub = p11test::fakehub;
using namespace p11test;

namespace
{

// The label doubles as CKA_ID, so objects made with the same label share an id unless the caller
// sets another. The token flag decides whether the object lives on the token or only as long as
// the session that creates it.
Template labelled(const std::string &label, bool token)
{
    return Template()
        .ulong(CKA_CLASS, CKO_DATA)
        .bbool(CKA_TOKEN, token ? CK_TRUE : CK_FALSE)
        .text(CKA_LABEL, label)
        .text(CKA_ID, label)
        .text(CKA_VALUE, "v");
}

TEST(ObjectSearchThreads, EverySearchFindsEachStableObjectOnce)
{
    fakehub::reset();
    writeOrganizerConfiguration();
    addReader(0);
    addCard(0, {APP_1});
    fakehub::addDataSets(appPath(0, APP_1));
    fakehub::addKeyDids(appPath(0, APP_1));
    fakehub::setEnumeration(
        {{1, readerPath(0)}, {3, cardPath(0)}, {5, appPath(0, MANAGEMENT)}, {5, appPath(0, APP_1)}});
    CK_FUNCTION_LIST_PTR f = nullptr;
    ASSERT_EQ(C_GetFunctionList(&f), CKR_OK);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    // On input count is the room in the buffer, one slot here, so the call succeeds only if at
    // most one slot has a token present.
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    ASSERT_EQ(f->C_GetSlotList(CK_TRUE, &slot, &count), CKR_OK);
    // EXPECT rather than ASSERT, because a fatal assertion can't return from a lambda that yields
    // a value.
    const auto open = [&] {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
        return h;
    };

    // Stable objects: a few on the token, more in a session of their own.
    const CK_SESSION_HANDLE keeper = open();
    // Filled before the first thread starts and only read afterwards, so the searchers share it
    // without a lock.
    std::set<CK_OBJECT_HANDLE> stable;
    for (int i = 0; i < 3; ++i) {
        Template t = labelled("stable", true);
        t.text(CKA_ID, "s" + std::to_string(i));
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(f->C_CreateObject(keeper, t.data(), t.size(), &h), CKR_OK);
        stable.insert(h);
    }
    // Session objects vanish when their session closes, so keeper stays open until C_Finalize.
    for (int i = 0; i < 20; ++i) {
        Template t = labelled("stable", false);
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(f->C_CreateObject(keeper, t.data(), t.size(), &h), CKR_OK);
        stable.insert(h);
    }

    constexpr int kCreators = 3;
    constexpr int kSearchers = 3;
    constexpr int kRounds = 40;
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kCreators; ++c) {
        // The loop changes c while the thread runs, so it is captured by value. The locals
        // captured by reference outlive the threads, which are joined before the test ends.
        threads.emplace_back([&, c] {
            const CK_SESSION_HANDLE own = open();
            std::vector<CK_OBJECT_HANDLE> mine;
            for (int i = 0; !stop; ++i) {
                // Matching objects that come and go, and others.
                Template t = labelled(i % 2 ? "stable" : "other", false);
                t.text(CKA_APPLICATION, "creator " + std::to_string(c));
                CK_OBJECT_HANDLE h = 0;
                if (f->C_CreateObject(own, t.data(), t.size(), &h) != CKR_OK)
                    ++failures;
                mine.push_back(h);
                // A sliding window: the fifth object pushes out the oldest, so four remain after
                // each such round and both labels keep coming and going.
                if (mine.size() > 4) {
                    if (f->C_DestroyObject(own, mine.front()) != CKR_OK)
                        ++failures;
                    mine.erase(mine.begin());
                }
            }
            // Closing the session also destroys the objects still in mine.
            f->C_CloseSession(own);
        });
    }
    std::vector<std::thread> searchers;
    for (int s = 0; s < kSearchers; ++s) {
        searchers.emplace_back([&, s] {
            const CK_SESSION_HANDLE own = open();
            Template wanted = Template().text(CKA_LABEL, "stable");
            for (int round = 0; round < kRounds; ++round) {
                if (f->C_FindObjectsInit(own, wanted.data(), wanted.size()) != CKR_OK) {
                    ++failures;
                    continue;
                }
                std::vector<CK_OBJECT_HANDLE> found;
                // Page sizes run from 1 to 5 and differ between searchers in the same round: in
                // round 4, searcher 0 takes 5 and searcher 1 takes 1.
                const CK_ULONG page = 1 + (round + s) % 5;
                for (;;) {
                    std::vector<CK_OBJECT_HANDLE> part(page);
                    CK_ULONG n = 0;
                    if (f->C_FindObjects(own, part.data(), page, &n) != CKR_OK) {
                        ++failures;
                        break;
                    }
                    found.insert(found.end(), part.begin(), part.begin() + n);
                    // A short page ends the search. When the matches fill the last page exactly,
                    // one more call returns zero handles and ends it.
                    if (n < page)
                        break;
                }
                // Also reached after a failed C_FindObjects; a search left active would make the
                // next C_FindObjectsInit fail.
                f->C_FindObjectsFinal(own);
                std::multiset<CK_OBJECT_HANDLE> seen(found.begin(), found.end());
                for (const CK_OBJECT_HANDLE h : stable)
                    if (seen.count(h) != 1)
                        ++failures;
                // The creators' objects may be found or missed, depending on timing, but none may
                // be returned twice. A handle met twice adds two failures.
                for (const CK_OBJECT_HANDLE h : found)
                    if (seen.count(h) != 1)
                        ++failures;
            }
            f->C_CloseSession(own);
        });
    }
    // Searchers are joined before stop is set, so the creators keep adding and destroying objects
    // until the last search is done.
    for (auto &t : searchers)
        t.join();
    stop = true;
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    f->C_Finalize(nullptr);
    pkcs11::Configuration::destroyInstance();
    fakehub::reset();
}

} // namespace
