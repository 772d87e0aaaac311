#include <atomic>
#include <chrono>
#include <dlfcn.h>
#include <mutex>
#include <boost/interprocess/shared_memory_object.hpp>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "LogFile.h"
#include "qv/Log.h"
#include "qv/QVConfiguration.h"
#include "qvtest/Fork.h"
#include "qvtest/HangReport.h"
#include "qvtest/TempDir.h"
#include "qvtest/TestEnvironment.h"

// localtime_r as the log calls it, slowed for the threads that ask for it:
// such a thread holds a lock of this test's own for a while inside it, as
// the C library holds its time-zone lock, and a fork at that moment copies
// that lock held into the child.
namespace zonestub
{
std::mutex lock;
std::atomic<bool> inside{false};
thread_local bool slow = false;
thread_local time_t lastSlow = -1;
} // namespace zonestub

extern "C" __attribute__((visibility("default"))) struct tm *localtime_r(const time_t *when, struct tm *out)
{
    using Real = struct tm *(*)(const time_t *, struct tm *);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "localtime_r"));
    std::lock_guard<std::mutex> hold(zonestub::lock);
    // Only the first conversion of a second: the one the log makes before it
    // takes the target's lock (the record's time and stamp follow under it).
    if (zonestub::slow && *when != zonestub::lastSlow) {
        zonestub::lastSlow = *when;
        zonestub::inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        zonestub::inside = false;
    }
    return real(when, out);
}

namespace
{

// Stops and joins a test's background thread on every way out of the test.
class StopAndJoin
{
public:
    StopAndJoin(std::atomic<bool> &stop, std::thread &thread) : m_stop(stop), m_thread(thread) {}
    StopAndJoin(const StopAndJoin &) = delete;
    StopAndJoin &operator=(const StopAndJoin &) = delete;
    ~StopAndJoin()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::atomic<bool> &m_stop;
    std::thread &m_thread;
};

// Points the library at folders and a switch of this test's own before
// anything reads the environment, and removes them at the end.
class PrivateSetting
{
public:
    PrivateSetting() : m_segment("qvcfgl_logtest_" + std::to_string(getpid()))
    {
        setenv("APPDATA", (m_dir.path() + "/apps").c_str(), 1);
        setenv("TEMP", (m_dir.path() + "/temp").c_str(), 1);
        setenv("TARVO_QUORVANE_LOG_SEGMENT", m_segment.c_str(), 1);
    }
    ~PrivateSetting()
    {
        boost::interprocess::shared_memory_object::remove((m_segment + "_" + std::to_string(geteuid())).c_str());
    }
    const std::string &dir() const { return m_dir.path(); }

private:
    qvtest::TempDir m_dir;
    std::string m_segment;
};

PrivateSetting &setting()
{
    static PrivateSetting instance;
    return instance;
}
const PrivateSetting &g_setting = setting();

class LogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qv::QVConfiguration::setLogStatus(true));
        m_path = qv::QVConfiguration::getLogFilePath();
        ASSERT_EQ(m_path, g_setting.dir() + "/apps/Tarvo/Veldmark/logs/TarvoQV.log");
        qv::Log::init();
        ASSERT_EQ(truncate(m_path.c_str(), 0), 0);
    }
    std::vector<qvtest::LogLine> lines() const { return qvtest::readLog(m_path); }
    // The message after the "(NN)" of each line.
    std::vector<std::string> rests() const
    {
        std::vector<std::string> out;
        for (const auto &line : lines())
            out.push_back(line.rest);
        return out;
    }

    std::string m_path;
};

template <class T> struct Box {
    T get()
    {
        qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
        log.addReturnValue(1);
        return T();
    }
    T put()
    {
        qv::Log log(typeid(*this), std::string(__PRETTY_FUNCTION__));
        return T();
    }
};

const std::string in1 = "     + "; // depth 1: 4 blanks, then the marker " +" and a blank
const std::string out1 = "     - ";

} // namespace

TEST_F(LogTest, EntryAndExitLinesNestAndIndent)
{
    {
        qv::Log outer(std::string("Widget"), "void Widget::open(int)");
        {
            qv::Log inner(std::string("Part"), "int ns::Part::close()");
        }
    }
    auto all = lines();
    ASSERT_EQ(all.size(), 4u);
    const std::pair<int, std::string> expected[] = {{1, "    ++ Widget::open(...)"},
                                                    {2, "       ++ Part::close(...)"},
                                                    {2, "       -- Part::close(...)"},
                                                    {1, "    -- Widget::open(...)"}};
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].tag, "L4");
        EXPECT_EQ(all[i].pid, static_cast<unsigned long>(getpid()));
        EXPECT_EQ(all[i].depth, expected[i].first) << i;
        EXPECT_EQ(all[i].rest, expected[i].second) << i;
    }
}

TEST_F(LogTest, ScopeNames)
{
    const char *const cases[][3] = {
        {"class ns::Foo", "void __cdecl ns::Foo::bar(int)", "Foo::bar(...)"},
        {"class Foo<int>", "int __cdecl Foo<int>::get(void)", "Foo::get(...)"},
        {"TARVO_PKCS11", "CK_RV C_Finalize(CK_VOID_PTR)", "TARVO_PKCS11::C_Finalize(...)"},
        {"X", "void ns::Y::run", "X::run(...)"},
        {"X", "plain", "X::plain(...)"},
        {"a::b::C<std::map<int, int> >", "void a::b::C<T>::f(T) [with T = int]", "C::f(...)"},
        {"(anonymous namespace)::K", "int (anonymous namespace)::K<int>::g(int) [T = int]", "K::g(...)"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(truncate(m_path.c_str(), 0), 0);
        {
            qv::Log log(std::string(c[0]), c[1]);
        }
        {
            qv::Log log{std::string(c[0]), std::string(c[1])};
        }
        auto all = rests();
        ASSERT_EQ(all.size(), 4u);
        EXPECT_EQ(all[0], std::string("    ++ ") + c[2]) << c[0] << " / " << c[1];
        EXPECT_EQ(all[1], std::string("    -- ") + c[2]);
        EXPECT_EQ(all[2], all[0]);
    }
    ASSERT_EQ(truncate(m_path.c_str(), 0), 0);
    Box<int>().get();
    auto all = rests();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], "    ++ Box::get(...)");
    EXPECT_EQ(all[1], out1 + "return: 1");
    Box<char>().put();
    all = rests();
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[3], "    ++ Box::put(...)");
}

TEST_F(LogTest, ParameterAndReturnLines)
{
    const unsigned char three[] = {0x00, 0xAB, 0x10};
    qv::Buffer buf(three, 3);
    qv::Buffer twenty(20);
    {
        qv::Log log(std::string("C"), "void C::m()");
        log.addParamIn("flag", true);
        log.addParamIn("off", false);
        log.addParamIn("name", static_cast<const char *>(nullptr));
        log.addParamIn("text", std::string("abc"));
        log.addParamIn("buf", buf);
        log.addParamIn("pin", qv::Log::hidden);
        log.addParamIn("slot", 5);
        log.addParamOut("buf", buf);
        log.addParamOut("data", twenty);
        log.addParamOut("empty", qv::Buffer());
        log.addParamOut("key", qv::Log::hidden);
        log.addParamOut("count", 42);
        log.addParamOut("big", 18446744073709551615UL);
        log.addParamOut("neg", -5L);
        log.addParamOut("c", "x");
        log.addParamOut("ok", true);
        log.addReturnValue("CKR_OK");
        log.addReturnValue(static_cast<const char *>(nullptr));
        log.addReturnValue(false);
        log.addReturnValue(buf);
        log.addReturnValue(7u);
    }
    std::vector<std::string> expected = {"    ++ C::m(...)",
                                         in1 + "flag: TRUE",
                                         in1 + "off: FALSE",
                                         in1 + "name: NULL_PTR",
                                         in1 + "text: abc",
                                         in1 + "buf: 00 AB 10",
                                         in1 + "pin: (hidden)",
                                         in1 + "slot: 5",
                                         out1 + "buf(3): 00 AB 10",
                                         out1 + "data(14): " +
                                             std::string(59, '0').replace(0, 59,
                                                                          [] {
                                                                              std::string s;
                                                                              for (int i = 0; i < 20; ++i)
                                                                                  s += i ? " 00" : "00";
                                                                              return s;
                                                                          }()),
                                         out1 + "empty(0):",
                                         out1 + "key: (hidden)",
                                         out1 + "count: 42",
                                         out1 + "big: 18446744073709551615",
                                         out1 + "neg: -5",
                                         out1 + "c: x",
                                         out1 + "ok: TRUE",
                                         out1 + "return: CKR_OK",
                                         out1 + "return: NULL_PTR",
                                         out1 + "return: FALSE",
                                         out1 + "return: 00 AB 10",
                                         out1 + "return: 7",
                                         "    -- C::m(...)"};
    EXPECT_EQ(rests(), expected);
}

TEST_F(LogTest, LongValueIsCutIntoPiecesOfTheComputedWidth)
{
    std::string value;
    for (int i = 0; i < 300; ++i)
        value += static_cast<char>('a' + i % 26);
    {
        qv::Log log(std::string("C"), "void C::m()");
        log.addParamIn("name", value);
    }
    auto all = lines();
    ASSERT_EQ(all.size(), 6u);
    // A 16-digit stamp gives a 28-character prefix and pieces of 94.
    ASSERT_EQ(all[1].stamp.size(), 16u);
    EXPECT_EQ(all[1].rest, in1 + "name: " + value.substr(0, 94));
    EXPECT_EQ(all[2].rest, in1 + "      " + value.substr(94, 94));
    EXPECT_EQ(all[3].rest, in1 + "      " + value.substr(188, 94));
    EXPECT_EQ(all[4].rest, in1 + "      " + value.substr(282));
    for (int i = 2; i <= 4; ++i)
        EXPECT_EQ(all[i].stamp, all[1].stamp);
}

TEST_F(LogTest, DeepNestingKeepsTheFullWidth)
{
    std::vector<std::unique_ptr<qv::Log>> scopes;
    for (int depth = 1; depth <= 12; ++depth)
        scopes.push_back(std::make_unique<qv::Log>(std::string("C"), "void C::m()"));
    std::string text(300, 'z');
    ASSERT_EQ(truncate(m_path.c_str(), 0), 0);
    scopes[10]->trace(text); // writes at the thread's depth, 12
    scopes.resize(11);
    scopes.back()->trace(text);
    auto all = lines();
    ASSERT_EQ(all.size(), 9u); // 3 pieces, the exit line, 5 pieces
    // Depth 12: prefix 16 + 5 + 37 + 2 + 1 = 61 characters, pieces of 122.
    EXPECT_EQ(all[0].depth, 12);
    EXPECT_EQ(all[0].rest.size(), 37u + 3 + 122);
    EXPECT_EQ(all[2].rest.size(), 37u + 3 + 56);
    // Depth 11: prefix 58, pieces of 64.
    EXPECT_EQ(all[4].depth, 11);
    EXPECT_EQ(all[4].rest.size(), 34u + 3 + 64);
}

TEST_F(LogTest, FreeTextLinesAndLevels)
{
    {
        qv::Log log(std::string("C"), "void C::m()");
        log.trace("");
        log.info("");
        log.info("ready");
        log.trace("traced");
        log.fatal("f");
        log.error("e");
        log.warn("w");
        log.notice("n");
        log.debug("d");
        log.log(qv::Log::Level::info, "%s=%d", "slot", 3);
        log.log(qv::Log::Level::warn, std::string("%s%n kept"));
    }
    auto all = lines();
    ASSERT_EQ(all.size(), 12u);
    const std::pair<const char *, const char *> expected[] = {
        {"L3", ""},      {"L3", "    ready"}, {"L4", "       traced"}, {"L1", "    f"},      {"L1", "    e"},
        {"L1", "    w"}, {"L2", "    n"},     {"L4", "    d"},         {"L3", "    slot=3"}, {"L1", "    %s%n kept"}};
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(all[i + 1].tag, expected[i].first) << i;
        EXPECT_EQ(all[i + 1].rest, expected[i].second) << i;
        EXPECT_EQ(all[i + 1].depth, 1);
    }
}

// The rig tests search the log's messages for secrets; what the log puts
// before each message (ids, date, time, ticks, depth) must not reach that
// search, or a four-digit PIN can match a process id.
TEST_F(LogTest, MessagesLeaveOutWhatTheLogAddsToEachLine)
{
    {
        qv::Log log(std::string("C"), "void C::m()");
        log.info("value 5791");
        log.log(qv::Log::Level::warn, "%s: %d", "slot", 3);
    }
    std::ifstream in(m_path);
    std::vector<std::string> raw;
    for (std::string line; std::getline(in, line);)
        raw.push_back(line);
    const auto parsed = lines();
    ASSERT_EQ(raw.size(), 4u);
    ASSERT_EQ(parsed.size(), raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        ASSERT_EQ(parsed[i].rest.compare(0, 1, " "), 0) << raw[i];
        EXPECT_EQ(qvtest::Environment::messageOf(raw[i]), parsed[i].rest.substr(1)) << raw[i];
    }
    const auto text = [&](std::size_t i) {
        const std::string message = qvtest::Environment::messageOf(raw[i]);
        return message.substr(message.find_first_not_of(' '));
    };
    EXPECT_EQ(text(1), "value 5791");
    EXPECT_EQ(text(2), "slot: 3");

    const std::pair<const char *, const char *> table[] = {
        {"L4 P35791 T35792 2026-12-14 09:06:08: 1797239168686336 (01)    ++ X::y(...)", "   ++ X::y(...)"},
        {"L2 P00042 T00043 2026-12-14 09:06:08 ctx: 00001234 (00) + C-APDU: 00 20", "+ C-APDU: 00 20"},
        {"L3 P01234 T01234 2026-12-14 09:06:08: not traced: 12", "not traced: 12"},
        {"12345678 (03) older form", "older form"},
        {"no head at all", "no head at all"},
        {"L4 P1234 without a colon", "L4 P1234 without a colon"},
    };
    for (const auto &row : table)
        EXPECT_EQ(qvtest::Environment::messageOf(row.first), row.second) << row.first;
}

TEST_F(LogTest, TimeStampIsLocalMicroseconds)
{
    qv::Log log;
    timespec before{}, after{};
    clock_gettime(CLOCK_REALTIME, &before);
    log.info("now");
    clock_gettime(CLOCK_REALTIME, &after);
    auto all = lines();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].depth, 0);
    tm local{};
    localtime_r(&before.tv_sec, &local);
    long long offset = local.tm_gmtoff * 1000000LL;
    long long stamp = std::stoll(all[0].stamp);
    EXPECT_GE(stamp, before.tv_sec * 1000000LL + before.tv_nsec / 1000 + offset);
    EXPECT_LE(stamp, after.tv_sec * 1000000LL + after.tv_nsec / 1000 + offset);
}

TEST_F(LogTest, NothingIsWrittenWhileOffAndDepthIsKept)
{
    ASSERT_TRUE(qv::QVConfiguration::setLogStatus(false) || !qv::QVConfiguration::getLogStatus());
    {
        qv::Log outer(std::string("C"), "void C::m()");
        outer.addParamIn("a", std::string("b"));
        outer.addParamOut("n", 1);
        outer.info("x");
        outer.log(qv::Log::Level::error, "%d", 1);
        qv::Log inner(std::string("D"), "void D::m()");
        inner.addReturnValue(true);
    }
    EXPECT_TRUE(lines().empty());
    ASSERT_TRUE(qv::QVConfiguration::setLogStatus(true));
    {
        qv::Log log(std::string("C"), "void C::m()");
    }
    auto all = lines();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].depth, 1);
}

TEST_F(LogTest, CallerErrnoIsKept)
{
    for (bool on : {true, false}) {
        qv::QVConfiguration::setLogStatus(on);
        errno = EDOM;
        {
            qv::Log log(std::string("C"), "void C::m()");
            EXPECT_EQ(errno, EDOM);
            log.addParamIn("a", qv::Buffer(3));
            log.addParamOut("b", 3);
            log.info("x");
            log.log(qv::Log::Level::info, "%s", "y");
            log.addReturnValue("r");
            EXPECT_EQ(errno, EDOM);
            EXPECT_TRUE(qv::QVConfiguration::getLogStatus() == on);
            EXPECT_EQ(errno, EDOM);
        }
        EXPECT_EQ(errno, EDOM) << on;
    }
}

TEST_F(LogTest, DebugIsEnabledWhateverTheSwitch)
{
    qv::Log log;
    EXPECT_TRUE(log.isDebugEnabled());
    qv::QVConfiguration::setLogStatus(false);
    EXPECT_TRUE(log.isDebugEnabled());
    EXPECT_NE(qv::Log::m_pLoggerSink, nullptr);
}

TEST_F(LogTest, DepthIsPerThreadAndNeverBelowZero)
{
    std::unique_ptr<qv::Log> stray;
    std::thread maker([&] { stray = std::make_unique<qv::Log>(std::string("S"), "void S::m()"); });
    maker.join();
    std::thread other([&] {
        stray.reset(); // lowers this thread's depth, which is 0
        qv::Log log(std::string("T"), "void T::m()");
        log.trace("here");
    });
    other.join();
    auto all = lines();
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].rest, "    ++ S::m(...)");
    EXPECT_EQ(all[1].rest, " -- S::m(...)"); // written at that thread's depth
    EXPECT_EQ(all[1].depth, 0);
    EXPECT_EQ(all[2].depth, 1);
    EXPECT_EQ(all[3].depth, 1);
    EXPECT_NE(all[0].tid, all[2].tid);
}

TEST_F(LogTest, ThreadsTraceSideBySide)
{
    const int threads = 4, calls = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([] {
            for (int i = 0; i < calls; ++i) {
                qv::Log outer(std::string("Outer"), "void Outer::run()");
                outer.addParamIn("i", i);
                qv::Log inner(std::string("Inner"), "void Inner::step()");
            }
        });
    }
    for (auto &w : workers)
        w.join();
    std::map<unsigned long, std::vector<std::pair<int, std::string>>> byThread;
    for (const auto &line : lines())
        byThread[line.tid].emplace_back(line.depth, line.rest);
    ASSERT_EQ(byThread.size(), static_cast<std::size_t>(threads));
    const std::pair<int, std::string> cycle[] = {{1, "    ++ Outer::run(...)"},
                                                 {1, in1 + "i: "},
                                                 {2, "       ++ Inner::step(...)"},
                                                 {2, "       -- Inner::step(...)"},
                                                 {1, "    -- Outer::run(...)"}};
    for (const auto &entry : byThread) {
        const auto &seen = entry.second;
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(calls) * 5);
        for (std::size_t k = 0; k < seen.size(); ++k) {
            const auto &want = cycle[k % 5];
            ASSERT_EQ(seen[k].first, want.first) << k;
            ASSERT_EQ(seen[k].second.compare(0, want.second.size(), want.second), 0) << seen[k].second;
        }
        EXPECT_EQ(seen[5 * 7 + 1].second, in1 + "i: 7");
    }
}

// A fork while another thread writes lines, so that the target's lock is
// often held at that moment: the child's own lines never wait for a lock
// that a thread of the parent holds.
TEST_F(LogTest, AForkedChildWritesWhileAnotherThreadWasWriting)
{
    QVTEST_SKIP_THREADED_FORK_UNDER_ASAN();
    std::atomic<bool> stop{false};
    std::thread writer([&stop] {
        while (!stop)
            qv::Log log(std::string("Writer"), "void Writer::run()");
    });
    StopAndJoin joined(stop, writer);
    for (int round = 0; round < 20; ++round) {
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            alarm(60); // ends a stuck child should the parent be gone
            {
                qv::Log log(std::string("Child"), "void Child::run()");
                log.addParamIn("round", round);
            }
            _exit(0);
        }
        int status = 0;
        ASSERT_TRUE(qvtest::waitForChild(child, status, std::chrono::seconds(20), "round " + std::to_string(round)));
        ASSERT_TRUE(WIFEXITED(status)) << "round " << round << " status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "round " << round;
    }
}

// A fork while another thread is inside localtime_r for a line's time: the
// child's first line of a new second converts the time too, and must not
// wait on the lock that the other thread held at the fork.
TEST_F(LogTest, AForkedChildWritesWhileAnotherThreadReadTheClock)
{
    QVTEST_SKIP_THREADED_FORK_UNDER_ASAN();
    std::atomic<bool> stop{false};
    std::thread writer([&stop] {
        zonestub::slow = true;
        while (!stop)
            qv::Log log(std::string("Writer"), "void Writer::run()");
    });
    StopAndJoin joined(stop, writer);
    for (int round = 0; round < 2; ++round) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!zonestub::inside && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(zonestub::inside) << "the writer never converted the time";
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            alarm(60);
            const time_t now = time(nullptr);
            while (time(nullptr) == now)
                usleep(10000);
            qv::Log log(std::string("Child"), "void Child::run()");
            _exit(0);
        }
        int status = 0;
        ASSERT_TRUE(qvtest::waitForChild(child, status, std::chrono::seconds(10), "round " + std::to_string(round)));
        ASSERT_TRUE(WIFEXITED(status)) << "round " << round << " status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "round " << round;
        // The next round forks inside a later conversion.
        while (zonestub::inside)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
