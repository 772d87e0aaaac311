#ifndef TARVOPKCS11_TESTS_TESTDEADLINE_H
#define TARVOPKCS11_TESTS_TESTDEADLINE_H

// A bound on every test of a program: a test still running after it ends
// the program with its name and the stacks of its threads, so that a wait
// that never ends fails at once, showing where it waits, instead of holding
// the program until CTest's time-out.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

#include "ProcessStacks.h"

namespace p11test
{

class TestDeadline : public ::testing::EmptyTestEventListener
{
public:
    explicit TestDeadline(std::chrono::seconds bound) : state_(&sharedState()), bound_(bound) {}

    void OnTestStart(const ::testing::TestInfo &info) override
    {
        std::lock_guard<std::mutex> guard(state_->mutex);
        state_->name = std::string(info.test_suite_name()) + "." + info.name();
        state_->deadline = std::chrono::steady_clock::now() + bound_;
        state_->armed = true;
        if (!state_->watching) {
            state_->watching = true;
            // Detached: the state is never freed, so the watcher may
            // outlive the listener and run while the program ends.
            std::thread([state = state_, bound = bound_] { watch(*state, bound); }).detach();
        }
        state_->changed.notify_all();
    }
    void OnTestEnd(const ::testing::TestInfo &) override
    {
        std::lock_guard<std::mutex> guard(state_->mutex);
        state_->armed = false;
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::string name;
        std::chrono::steady_clock::time_point deadline;
        bool armed = false;
        bool watching = false;
    };

    static State &sharedState()
    {
        static State *const state = new State;
        return *state;
    }

    static void watch(State &state, std::chrono::seconds bound)
    {
        std::unique_lock<std::mutex> lock(state.mutex);
        for (;;) {
            if (!state.armed) {
                state.changed.wait(lock);
                continue;
            }
            if (state.changed.wait_until(lock, state.deadline) == std::cv_status::timeout && state.armed &&
                std::chrono::steady_clock::now() >= state.deadline) {
                std::fprintf(stderr, "%s did not finish within %lld s: a wait did not end\n", state.name.c_str(),
                             static_cast<long long>(bound.count()));
                std::fflush(stderr);
                printStacks(getpid(), "the test program");
                std::abort();
            }
        }
    }

    State *state_;
    std::chrono::seconds bound_;
};

// Appends the bound to the program's listeners; call it from a namespace-
// scope initialiser of the test file.
inline bool installTestDeadline(std::chrono::seconds bound)
{
    ::testing::UnitTest::GetInstance()->listeners().Append(new TestDeadline(bound));
    return true;
}

} // namespace p11test

#endif
