// Sessions of one token under threads, over the fake card service; meant
// for the ThreadSanitizer tree. Each worker holds the slot's recursive
// mutex for its call, as the entry functions do, while a watcher looks
// sessions up by handle and counts them without it.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "FakeHub.h"
#include "P11Session.h"
#include "TestContainer.h"
#include "TestTokens.h"

namespace
{

// Eight workers run 200 cycles each of open, publish, use, withdraw and close. The threads only
// count what goes wrong, in atomics, and the expectations run after the joins.
TEST(SessionThreads, OpenUseAndCloseBesideLookUps)
{
    p11test::fakehub::reset();
    auto token = p11test::makeToken();
    std::recursive_mutex slot;
    std::atomic<bool> stop{false};
    std::atomic<int> lost{0}, foreign{0}, cycles{0};
    std::mutex handlesMutex;
    // Handles the watcher may look up, guarded by handlesMutex. A handle enters after its session
    // is opened and leaves before it is closed.
    std::set<CK_SESSION_HANDLE> open;

    std::thread watcher([&] {
        while (!stop) {
            std::vector<CK_SESSION_HANDLE> snapshot;
            {
                std::lock_guard<std::mutex> guard(handlesMutex);
                // Copied so that the look-ups below run without handlesMutex and overlap the
                // workers' calls.
                snapshot.assign(open.begin(), open.end());
            }
            for (CK_SESSION_HANDLE handle : snapshot) {
                auto session = token->getSession(handle);
                // A null session is no fault: its worker may have closed it since the snapshot.
                // Only a session under another handle counts.
                if (session && session->getHandle() != handle)
                    ++foreign;
            }
            // A worker has at most one session open, so neither count may pass 8.
            if (token->getSessionCount() > 8 || token->getRwSessionCount() > 8)
                ++foreign;
        }
    });

    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) {
        workers.emplace_back([&, t] {
            CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
            unsigned char data[] = "data";
            for (int i = 0; i < 200; ++i) {
                CK_SESSION_HANDLE handle = 0;
                {
                    std::lock_guard<std::recursive_mutex> guard(slot);
                    handle = token->openSession(CKF_SERIAL_SESSION | (t % 2 ? CKF_RW_SESSION : 0));
                }
                {
                    std::lock_guard<std::mutex> guard(handlesMutex);
                    open.insert(handle);
                }
                {
                    std::lock_guard<std::recursive_mutex> guard(slot);
                    auto session = token->getSession(handle);
                    if (!session) {
                        ++lost;
                        // Skips ++cycles too, so the total at the end falls short as well.
                        continue;
                    }
                    session->addObject(p11test::objectFrom(p11test::Template()));
                    auto &digest = token->initHashMechanism(session->getOperations(), &sha256);
                    digest->hashUpdate(data, 4);
                }
                {
                    std::lock_guard<std::mutex> guard(handlesMutex);
                    open.erase(handle);
                }
                {
                    std::lock_guard<std::recursive_mutex> guard(slot);
                    // The digest was never finished, so the close meets a running operation and a
                    // session object.
                    if (!token->closeSession(token->getSession(handle)))
                        ++lost;
                }
                ++cycles;
            }
        });
    }
    for (auto &worker : workers)
        worker.join();
    // Set after the workers' joins, so the watcher runs beside them to their last close.
    stop = true;
    watcher.join();
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(foreign, 0);
    EXPECT_EQ(cycles, 8 * 200);
    EXPECT_EQ(token->getSessionCount(), 0u);
}

} // namespace
