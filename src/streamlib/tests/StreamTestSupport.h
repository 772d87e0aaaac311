#ifndef QV_STREAMLIB_TESTS_STREAMTESTSUPPORT_H
#define QV_STREAMLIB_TESTS_STREAMTESTSUPPORT_H

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "qv/streamlib/DHFilter.h"
#include "qv/streamlib/basic_pipe"

namespace streamtest
{

// A private runtime directory of the test's own, made current through
// XDG_RUNTIME_DIR and removed with what is in it.
class RuntimeDir
{
public:
    RuntimeDir()
    {
        char pattern[] = "/tmp/qv-pipe-XXXXXX";
        char *made = mkdtemp(pattern);
        path_ = made ? made : "";
        chmod(path_.c_str(), 0700);
        const char *old = std::getenv("XDG_RUNTIME_DIR");
        hadOld_ = old != nullptr;
        if (old)
            old_ = old;
        setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
    }
    RuntimeDir(const RuntimeDir &) = delete;
    RuntimeDir &operator=(const RuntimeDir &) = delete;
    ~RuntimeDir()
    {
        if (hadOld_)
            setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        std::string command = "rm -rf '" + path_ + "'";
        if (std::system(command.c_str()) != 0) {
        }
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
    std::string old_;
    bool hadOld_ = false;
};

// A test with its own runtime directory and a pipe name and path in it.
class PipeFixture : public ::testing::Test
{
protected:
    RuntimeDir runtime;
    std::string name = qv::streamlib::pipeName();
    std::string path = qv::streamlib::detail::pipePath(name);
};

// Counts down once per arrival; waiters go on when it reaches zero.
class Latch
{
public:
    explicit Latch(int count) : count_(count) {}
    void arrive()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--count_ <= 0)
            cv_.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return count_ <= 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_;
};

// A key channel over bytes in memory, handed out in the given piece sizes
// (cycled; 0 entries count as 1); what is written is kept.
class MemoryChannel final : public qv::iso24727::detail::KeyChannel
{
public:
    explicit MemoryChannel(std::vector<unsigned char> input, std::vector<std::size_t> pieces = {})
        : input_(std::move(input)), pieces_(std::move(pieces))
    {
    }
    std::size_t read(unsigned char *data, std::size_t n) override
    {
        std::size_t left = input_.size() - pos_;
        std::size_t piece = pieces_.empty() ? n : std::max<std::size_t>(1, pieces_[turn_++ % pieces_.size()]);
        std::size_t take = std::min({n, left, piece});
        if (take)
            std::memcpy(data, input_.data() + pos_, take);
        pos_ += take;
        return take;
    }
    void write(const unsigned char *data, std::size_t n) override { written.insert(written.end(), data, data + n); }

    std::vector<unsigned char> written;

private:
    std::vector<unsigned char> input_;
    std::vector<std::size_t> pieces_;
    std::size_t pos_ = 0;
    std::size_t turn_ = 0;
};

// Runs body in a forked child and returns its exit status (or 128 + the
// signal that ended it).
inline int inChild(const std::function<int()> &body, pid_t *childPid = nullptr,
                   const std::function<void(pid_t)> &parent = nullptr)
{
    pid_t pid = fork();
    if (pid == 0) {
        int code = 99;
        try {
            code = body();
        } catch (...) {
            code = 98;
        }
        _exit(code);
    }
    if (childPid)
        *childPid = pid;
    if (parent)
        parent(pid);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace streamtest

#endif
