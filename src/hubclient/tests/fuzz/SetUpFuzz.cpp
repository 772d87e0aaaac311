// The client's connection set-up against a scripted listener in this
// process, in a runtime folder of each input's own. Byte 0 chooses the call
// (% 3): 0 the thread's first call, which starts no service; 1 Initialize;
// 2 the thread's next call after the service it talked to has gone (both
// may start one). Each further byte scripts one connection, in the order
// the client makes them: the low three bits what the listener does with
// it, the other five a parameter p:
//   0 closes it at once;  1 reads 16 * p bytes of the client's key message,
//   then closes;  2 reads the key message, writes p bytes of the start of
//   its own, then closes;  3 ends the key agreement, then closes without
//   reading the request;  4 ends the key agreement, reads a byte of the
//   request, then closes;  5 stalls 20 * p ms, then closes;  6 serves;
//   7 closes it and stops listening.
// Connections past the script are served. A start of cardhub (posix_spawn,
// which the target exports) listens again when nobody does, and runs
// /bin/true in its place.
// Checked: the call ends within its wait (the set-up's 500 ms without a
// configuration file, at least 250 ms for a key agreement, Initialize's
// answer at least 1 s more, and a loaded machine's slack), starts the
// service at most twice, and the thread's first call starts none.
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HubTestService.h"
#include "hubclient/ClientStub.h"
#include "qvtest/ProcessorWaits.h"
#include "qvtest/SpawnHook.h"

namespace
{

std::atomic<int> g_starts{0};
void serviceStarted();

} // namespace

extern "C" __attribute__((visibility("default"))) int posix_spawn(pid_t *pid, const char *path,
                                                                  const posix_spawn_file_actions_t *actions,
                                                                  const posix_spawnattr_t *attributes,
                                                                  char *const argv[], char *const envp[])
{
    if (!qvtest::spawnsCardhub(path))
        return qvtest::nextSpawn(pid, path, actions, attributes, argv, envp);
    ++g_starts;
    serviceStarted();
    char *const trueArgv[] = {const_cast<char *>("/bin/true"), nullptr};
    return qvtest::nextSpawn(pid, "/bin/true", actions, attributes, trueArgv, envp);
}

namespace
{

using qv::iso24727::client::ClientStub;
using qv::streamlib::basic_pipe;
using qv::streamlib::detail::pipe_impl;
using qv::streamlib::detail::pipe_listener;
using Clock = std::chrono::steady_clock;

const long kSetUpMs = 500;
const long kLeastKeyAgreementMs = 250;
const long kLeastAnswerMs = 1000;
const long kSlackMs = 3000;
// No server-side wait holds an input longer than this.
const unsigned kServerWaitMs = 3000;

[[noreturn]] void fail(const char *what, long value)
{
    std::fprintf(stderr, "set-up fuzz: %s (%ld)\n", what, value);
    std::abort();
}

// The listener of one input: its script, its accept thread and the
// threads of the connections it took.
class Script
{
public:
    explicit Script(std::vector<uint8_t> steps) : steps_(std::move(steps)) {}
    ~Script() { stop(); }

    void listen()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (listener_ || stopping_)
            return;
        try {
            listener_ = std::make_shared<pipe_listener>(qv::streamlib::detail::pipePath(qv::streamlib::pipeName()));
        } catch (const std::exception &) {
            return;
        }
        threads_.emplace_back([this, listener = listener_] { acceptLoop(listener); });
    }

    // The service goes: listener and connections closed.
    void vanish()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropListener();
        for (auto &weak : live_)
            if (auto impl = weak.lock())
                impl->close();
    }

    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            dropListener();
            for (auto &weak : live_)
                if (auto impl = weak.lock())
                    impl->close();
        }
        wake_.notify_all();
        for (;;) {
            std::thread t;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (threads_.empty())
                    break;
                t = std::move(threads_.back());
                threads_.pop_back();
            }
            t.join();
        }
    }

private:
    void dropListener()
    {
        if (!listener_)
            return;
        listener_->close();
        listener_.reset();
    }

    void acceptLoop(std::shared_ptr<pipe_listener> listener)
    {
        for (;;) {
            auto impl = std::make_shared<pipe_impl<char>>();
            try {
                impl->accept(*listener);
            } catch (...) {
                return;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                impl->close();
                return;
            }
            const uint8_t step = next_ < steps_.size() ? steps_[next_] : 6;
            ++next_;
            live_.push_back(impl);
            threads_.emplace_back([this, impl, step] { serve(impl, step); });
        }
    }

    void pauseFor(unsigned ms)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
    }

    void serve(std::shared_ptr<pipe_impl<char>> impl, uint8_t step)
    {
        const unsigned p = step >> 3;
        impl->limitEachWait(static_cast<int>(kServerWaitMs));
        try {
            basic_pipe<char> pipe(impl);
            switch (step & 7) {
            case 0:
                break;
            case 1: {
                std::vector<char> buffer(16 * p);
                for (std::size_t have = 0; have < buffer.size();) {
                    const std::int64_t n =
                        pipe.read(buffer.data() + have, static_cast<std::int64_t>(buffer.size() - have));
                    if (n <= 0)
                        break;
                    have += static_cast<std::size_t>(n);
                }
                break;
            }
            case 2: {
                qv::iso24727::DHFilter<1, char>::readElement(pipe);
                const unsigned char start[] = {0x30, 0x82, 0x01, 0x26, 0x30, 0x82, 0x01, 0x1b, 0x06, 0x09, 0x2a,
                                               0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x03, 0x01, 0x30, 0x82, 0x01,
                                               0x0c, 0x02, 0x82, 0x01, 0x01, 0x00, 0xff, 0xff, 0xff, 0xff};
                pipe.write(reinterpret_cast<const char *>(start), std::min<std::size_t>(p, sizeof start));
                break;
            }
            case 3: {
                hubtest::Connection c{pipe};
                break;
            }
            case 4: {
                hubtest::Connection c{pipe};
                c.stream.get();
                break;
            }
            case 5:
                pauseFor(20 * p);
                break;
            case 6: {
                hubtest::Connection c{pipe};
                // An idle served connection waits for its client's next
                // call or its end, however long.
                impl->limitEachWait(-1);
                while (c.base.dispatch()) {
                }
                break;
            }
            case 7: {
                std::lock_guard<std::mutex> lock(mutex_);
                dropListener();
                break;
            }
            }
        } catch (...) {
        }
        impl->close();
    }

    std::vector<uint8_t> steps_;
    std::size_t next_ = 0;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::shared_ptr<pipe_listener> listener_;
    std::vector<std::thread> threads_;
    std::vector<std::weak_ptr<pipe_impl<char>>> live_;
};

std::mutex g_scriptMutex;
Script *g_script = nullptr;

void serviceStarted()
{
    std::lock_guard<std::mutex> lock(g_scriptMutex);
    if (g_script)
        g_script->listen();
}

// A runtime folder for one input, removed after it; no configuration file,
// so the wait is the one without a file.
class InputFolders
{
public:
    InputFolders()
    {
        static const std::string base = [] {
            const char *tmp = std::getenv("TMPDIR");
            std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv-setup-fuzz-XXXXXX";
            if (!mkdtemp(&pattern[0]))
                fail("no folder", 0);
            // No configuration of the user's reaches the target.
            setenv("APPDATA", (pattern + "/apps").c_str(), 1);
            return pattern;
        }();
        static unsigned count = 0;
        runtime_ = base + "/run" + std::to_string(++count);
        if (mkdir(runtime_.c_str(), 0700) != 0)
            fail("no runtime folder", 0);
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    }
    ~InputFolders()
    {
        const std::string command = "rm -rf '" + runtime_ + "'";
        if (std::system(command.c_str()) != 0) {
        }
    }
    InputFolders(const InputFolders &) = delete;
    InputFolders &operator=(const InputFolders &) = delete;

private:
    std::string runtime_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 24)
        return 0;
    const unsigned call = data[0] % 3;
    InputFolders folders;
    // The reopen's first call is served by a connection of its own, ahead
    // of the script.
    std::vector<uint8_t> steps;
    if (call == 2)
        steps.push_back(6);
    steps.insert(steps.end(), data + 1, data + size);
    Script script(steps);
    {
        std::lock_guard<std::mutex> lock(g_scriptMutex);
        g_script = &script;
    }
    script.listen();
    long spent = 0;
    int starts = 0;
    std::thread caller([&] {
        ClientStub &stub = ClientStub::current();
        ClientStub::StringList names;
        if (call == 2) {
            stub.DSIList(1, names);
            script.vanish();
        }
        g_starts = 0;
        const auto began = Clock::now();
        const auto waitedBefore = qvtest::processorWaits();
        if (call == 1)
            stub.Initialize();
        else
            stub.DSIList(1, names);
        // Time without a processor (the fuzz runs at the lowest priority
        // beside the tests) is not the call's.
        const auto waited = std::max(qvtest::processorWaits() - waitedBefore, std::chrono::nanoseconds(0));
        spent = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began - waited).count());
        starts = g_starts.load();
    });
    caller.join();
    {
        std::lock_guard<std::mutex> lock(g_scriptMutex);
        g_script = nullptr;
    }
    script.stop();
    const long bound = kSetUpMs + kLeastKeyAgreementMs + (call == 1 ? kLeastAnswerMs : 0) + kSlackMs;
    if (spent > bound)
        fail("the call outlasted its wait, ms", spent);
    if (starts > 2)
        fail("one call started the service more than twice", starts);
    if (call == 0 && starts != 0)
        fail("the thread's first call started the service", starts);
    return 0;
}
