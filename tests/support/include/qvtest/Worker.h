#ifndef QVTEST_WORKER_H
#define QVTEST_WORKER_H

// A thread that runs one job after another. Races that a test repeats
// thousands of times run on a few of these: under the sanitizers starting
// and joining a thread per round costs far more than the round itself, and
// a loaded machine makes every start a wait.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace qvtest
{

class Worker
{
public:
    Worker() : m_thread([this] { run(); }) {}
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;
    ~Worker()
    {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_quit = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    // Hands the job over; the worker starts it at once. The job handed over
    // before must have finished.
    void start(std::function<void()> job)
    {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_job = std::move(job);
        }
        m_changed.notify_all();
    }
    // Waits until the job handed over has returned.
    void finish()
    {
        std::unique_lock<std::mutex> hold(m_lock);
        m_changed.wait(hold, [&] { return !m_job; });
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> hold(m_lock);
        for (;;) {
            m_changed.wait(hold, [&] { return m_quit || m_job; });
            if (!m_job)
                return;
            hold.unlock();
            m_job();
            hold.lock();
            m_job = nullptr;
            m_changed.notify_all();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::function<void()> m_job;
    bool m_quit = false;
    std::thread m_thread;
};

} // namespace qvtest

#endif
