// Login and logout under threads, over the fake card service's PIN DIDs;
// meant for the ThreadSanitizer tree. Each worker holds the slot's
// recursive mutex for its call, as the entry functions do, and checks after
// every step that all sessions of the token agree with its login state.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "FakeHub.h"
#include "IsoAppRepresentation.h"
#include "P11Exception.h"
#include "P11Session.h"
#include "P11Token.h"

namespace
{

namespace fake = p11test::fakehub;

const std::string kCard = "\\\\localhost\\Fake Reader 03\\1\\Card";
const std::string kApp = kCard + "\\A000000004";

bool loggedIn(CK_STATE state)
{
    return state != CKS_RO_PUBLIC_SESSION && state != CKS_RW_PUBLIC_SESSION;
}

TEST(LoginThreads, SessionStatesFollowTheToken)
{
    fake::reset();
    fake::addPath(kCard, fake::CardRecord());
    fake::addPath(kApp, fake::ApplicationRecord());
    fake::PinDid user;
    user.name = {'U'};
    user.maxRetries = user.retriesLeft = 1000000;
    fake::addPinDid(kApp, user);
    const auto leaf = std::make_shared<pkcs11::IsoAppRepresentation>(kApp);
    auto token = std::make_shared<pkcs11::P11Token>(leaf);
    token->update(leaf);
    std::recursive_mutex slot;
    std::atomic<int> inconsistent{0};
    const qv::Buffer pin("1234", 4);

    // Every session is logged in exactly when the first one is.
    const auto consistent = [&](const std::vector<CK_SESSION_HANDLE> &handles) {
        bool first = true, state = false;
        for (CK_SESSION_HANDLE handle : handles) {
            auto session = token->getSession(handle);
            if (!session)
                continue;
            const bool in = loggedIn(session->getState());
            if (!first && in != state)
                return false;
            first = false;
            state = in;
        }
        return true;
    };

    std::vector<std::thread> workers;
    std::mutex handlesMutex;
    std::vector<CK_SESSION_HANDLE> handles;
    for (int t = 0; t < 8; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                std::lock_guard<std::recursive_mutex> guard(slot);
                const CK_SESSION_HANDLE handle = token->openSession(CKF_SERIAL_SESSION | (t % 2 ? CKF_RW_SESSION : 0));
                auto session = token->getSession(handle);
                {
                    std::lock_guard<std::mutex> lock(handlesMutex);
                    handles.push_back(handle);
                }
                if (!loggedIn(session->getState()))
                    token->loginSession(session, CKU_USER, pin);
                else
                    token->logoutSession(session);
                CK_BYTE random[16];
                token->generateRandom(random, sizeof random);
                std::vector<CK_SESSION_HANDLE> snapshot;
                {
                    std::lock_guard<std::mutex> lock(handlesMutex);
                    snapshot = handles;
                }
                if (!consistent(snapshot))
                    ++inconsistent;
                if (i % 3 == 0)
                    token->closeSession(session);
            }
        });
    }
    for (auto &worker : workers)
        worker.join();
    EXPECT_EQ(inconsistent.load(), 0);
    token->closeAllSessions();
    EXPECT_EQ(token->getSessionCount(), 0u);
}

} // namespace
