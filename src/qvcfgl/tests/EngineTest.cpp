#include <atomic>
#include <cstdarg>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Kessro/log/Destination.h"
#include "Kessro/log/Formatter.h"
#include "Kessro/log/Levels.h"
#include "Kessro/log/Sink.h"
#include "Kessro/log/Target.h"
#include "qvtest/TempDir.h"

using namespace Kessro::log;

namespace
{

// Keeps every line; the test owns it and adds it as external.
class MemorySink : public Sink
{
public:
    void write(const std::string &line) override
    {
        Lock lock(m_mutex);
        lines.push_back(line);
    }
    std::vector<std::string> lines;
};

// Shows the record's message as it is, with its level in front.
class PlainFormatter : public Formatter
{
public:
    std::string format(const Record &record) override
    {
        return std::to_string(record.level) + "|" + record.context.join(",") + "|" + record.message;
    }
};

Record recordAt(int level, const std::string &message)
{
    Record record;
    record.level = level;
    record.message = message;
    return record;
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct TargetWithSink {
    TargetWithSink(int level = 5)
    {
        destination = new Destination(level, new PlainFormatter());
        destination->addExternalSink(&sink);
        target.addDestination(destination);
    }
    MemorySink sink;
    Target target;
    Destination *destination;
};

} // namespace

TEST(Formatter, LevelTags)
{
    const std::pair<int, const char *> cases[] = {{-1, "L "}, {0, "L1"}, {1, "L1"}, {2, "L1"},
                                                  {3, "L2"},  {4, "L3"}, {5, "L4"}, {6, "L "}};
    ClassicKessroFormatter formatter;
    for (const auto &c : cases)
        EXPECT_EQ(formatter.format(recordAt(c.first, "x")).substr(0, 2), c.second) << c.first;
}

TEST(Formatter, ExampleLineWithAndWithoutContext)
{
    tm when{};
    when.tm_year = 2011 - 1900;
    when.tm_mon = 2;
    when.tm_mday = 4;
    when.tm_hour = 13;
    when.tm_min = 5;
    when.tm_sec = 9;
    when.tm_isdst = -1;
    Record record = recordAt(5, "\r\n  open\tslot 1 \r\n");
    record.time.time = mktime(&when);
    record.processId = 1234;
    record.threadId = 567;
    ClassicKessroFormatter formatter;
    EXPECT_EQ(formatter.format(record), "L4 P01234 T00567 2011-03-04 13:05:09: open slot 1");
    record.context.push("a");
    record.context.push("b");
    EXPECT_EQ(formatter.format(record), "L4 P01234 T00567 2011-03-04 13:05:09 a b: open slot 1");
}

TEST(Formatter, NumbersAreAtLeastFiveDigits)
{
    ClassicKessroFormatter formatter;
    Record record = recordAt(5, "m");
    record.processId = 123456;
    record.threadId = 7;
    EXPECT_EQ(formatter.format(record).substr(0, 17), "L4 P123456 T00007");
}

TEST(Formatter, CleanMessage)
{
    ClassicKessroFormatter formatter;
    const std::pair<std::string, std::string> cases[] = {
        {std::string("a\0b", 3), "a b"},
        {"two  blanks", "two  blanks"},
        {"\r\n\t  \r", ""},
        {std::string("\0 x\r\ny\t\0", 8), "x  y"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(formatter.cleanMessage(c.first), c.second);
    EXPECT_EQ(formatter.format(recordAt(5, " \t\r\n")).substr(36), ": ");
}

TEST(Formatter, EmptyContextNames)
{
    ClassicKessroFormatter formatter;
    Record one = recordAt(5, "m");
    one.context.push("");
    std::string line = formatter.format(one);
    EXPECT_EQ(line.substr(line.size() - 3), ": m");
    EXPECT_NE(line[line.size() - 4], ' ');
    Record two = recordAt(5, "m");
    two.context.push("");
    two.context.push("");
    line = formatter.format(two);
    EXPECT_EQ(line.substr(line.size() - 5), "  : m");
}

TEST(Context, GetJoinAndPop)
{
    Context context;
    EXPECT_EQ(context.join(" "), "");
    context.pop();
    context.push("a");
    context.push("b");
    EXPECT_EQ(context.get(1), "b");
    EXPECT_EQ(context.get(5), "");
    EXPECT_EQ(context.get(2), "");
    context.push("c");
    EXPECT_EQ(context.join(" "), "a b c");
    context.pop();
    EXPECT_EQ(context.size(), 2u);
}

TEST(Tracker, EntryGoesWhenEmptiedAndStaysPerThread)
{
    Tracker tracker;
    tracker.push("x");
    tracker.push("y");
    std::thread other([&] { EXPECT_EQ(tracker.current().size(), 0u); });
    other.join();
    tracker.pop();
    EXPECT_EQ(tracker.current().join(" "), "x");
    tracker.pop();
    EXPECT_EQ(tracker.current().size(), 0u);
    tracker.pop(); // on an absent entry: nothing to remove
    EXPECT_EQ(tracker.current().size(), 0u);
}

TEST(Levels, NamesIgnoreCase)
{
    Destination destination(0, new PlainFormatter());
    const std::pair<const char *, int> known[] = {{"DEBUG", 5}, {"fatal", 0}, {"Warn", 2}, {"notice", 3}};
    for (const auto &k : known) {
        EXPECT_TRUE(destination.setLevel(std::string(k.first)));
        EXPECT_EQ(destination.getLevel(), k.second);
    }
    EXPECT_FALSE(destination.setLevel(std::string("verbose")));
    EXPECT_FALSE(destination.setLevel(std::string("debugx")));
    EXPECT_EQ(destination.getLevel(), 3);
}

TEST(Destination, FiltersByLevel)
{
    MemorySink sink;
    Destination destination(3, new PlainFormatter());
    destination.addExternalSink(&sink);
    destination.log(recordAt(5, "debug"));
    destination.log(recordAt(3, "notice"));
    destination.log(recordAt(-7, "negative"));
    ASSERT_EQ(sink.lines.size(), 2u);
    EXPECT_EQ(sink.lines[0], "3||notice");
    EXPECT_EQ(sink.lines[1], "-7||negative");
}

TEST(Destination, SinkHeldOnceAndRemovedSinkSurvives)
{
    auto *owned = new MemorySink();
    {
        Destination destination(5, new PlainFormatter());
        destination.addSink(owned);
        destination.addSink(owned);
        destination.log(recordAt(5, "m"));
        EXPECT_EQ(owned->lines.size(), 1u);
        destination.removeSink(owned);
        destination.log(recordAt(5, "n"));
    }
    // The destination is gone; the removed sink is ours now.
    EXPECT_EQ(owned->lines.size(), 1u);
    delete owned;
}

TEST(Target, WithoutDestinationsDropsAndIsNotDebugEnabled)
{
    Target target;
    target.write(5, "lost");
    EXPECT_FALSE(target.isDebugEnabled());
    MemorySink sink;
    auto *destination = new Destination(4, new PlainFormatter());
    destination->addExternalSink(&sink);
    target.addDestination(destination);
    EXPECT_FALSE(target.isDebugEnabled());
    target.setAllLevels(5);
    EXPECT_TRUE(target.isDebugEnabled());
    EXPECT_FALSE(target.setAllLevels(std::string("loud")));
    EXPECT_TRUE(target.setAllLevels(std::string("INFO")));
    EXPECT_FALSE(target.isDebugEnabled());
}

TEST(Target, PerLevelOperations)
{
    TargetWithSink t;
    t.target.fatal("a");
    t.target.error("b");
    t.target.warn("c");
    t.target.notice("d");
    t.target.info("e");
    t.target.debug("f");
    EXPECT_EQ(t.sink.lines, (std::vector<std::string>{"0||a", "1||b", "2||c", "3||d", "4||e", "5||f"}));
}

TEST(Target, WritefAroundTheFirstBufferSize)
{
    TargetWithSink t;
    for (std::size_t length : {63u, 64u, 65u, 1000u}) {
        std::string text(length, 'x');
        text[length - 1] = 'E';
        t.target.writef(5, "%s", text.c_str());
        EXPECT_EQ(t.sink.lines.back(), "5||" + text) << length;
    }
    t.target.writef(2, "%d-%s-%c", 42, "mid", 'z');
    EXPECT_EQ(t.sink.lines.back(), "2||42-mid-z");
}

TEST(Target, RemovedDestinationSurvives)
{
    MemorySink sink;
    auto *destination = new Destination(5, new PlainFormatter());
    destination->addExternalSink(&sink);
    {
        Target target;
        target.addDestination(destination);
        target.removeDestination(destination);
        target.write(5, "not seen");
    }
    destination->log(recordAt(5, "still here"));
    EXPECT_EQ(sink.lines, std::vector<std::string>{"5||still here"});
    delete destination;
}

TEST(Target, RecordsCarryTheThreadsOwnContext)
{
    TargetWithSink t;
    t.target.pushContext("main");
    std::thread other([&] {
        t.target.pushContext("worker");
        t.target.write(5, "w");
        t.target.popContext();
    });
    other.join();
    t.target.write(5, "m");
    t.target.popContext();
    t.target.write(5, "after");
    EXPECT_EQ(t.sink.lines, (std::vector<std::string>{"5|worker|w", "5|main|m", "5||after"}));
}

namespace
{

// Keeps the last record it was given, to check its stamps.
class RecordCapture : public Formatter
{
public:
    std::string format(const Record &record) override
    {
        last = record;
        return "";
    }
    Record last;
};

} // namespace

TEST(Target, RecordStamps)
{
    auto *formatter = new RecordCapture();
    Target target;
    target.addDestination(new Destination(5, formatter));
    time_t before = time(nullptr);
    target.write(5, "m");
    EXPECT_EQ(formatter->last.processId, static_cast<std::uint32_t>(getpid()));
    EXPECT_EQ(formatter->last.threadId, currentThreadId());
    EXPECT_GE(formatter->last.time.time, before);
    EXPECT_LE(formatter->last.time.time, time(nullptr));
    EXPECT_LT(formatter->last.time.millitm, 1000);
}

TEST(Target, RecordStampsInAForkedChild)
{
    // A service that forks after its first lines must stamp the child's
    // lines with the child's own process and thread.
    auto *formatter = new RecordCapture();
    Target target;
    target.addDestination(new Destination(5, formatter));
    target.write(5, "parent");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        target.write(5, "child");
        bool ok = formatter->last.processId == static_cast<std::uint32_t>(getpid()) &&
                  formatter->last.threadId == static_cast<std::uint32_t>(syscall(SYS_gettid)) &&
                  currentThreadId() == formatter->last.threadId;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Stream, FlushDestructionAndEmptyStreams)
{
    TargetWithSink t;
    {
        Stream s = t.target.info();
        s << "no flush " << 7;
    }
    EXPECT_EQ(t.sink.lines, std::vector<std::string>{"4||no flush 7"});
    {
        Stream s = t.target.stream(2);
        s << std::flush;
        s << "one" << std::endl;
        s << "two" << std::flush;
    }
    EXPECT_EQ(t.sink.lines, (std::vector<std::string>{"4||no flush 7", "2||", "2||one\n", "2||two"}));
    {
        Stream s = t.target.debug();
    }
    EXPECT_EQ(t.sink.lines.size(), 4u);
}

class FileSinkTest : public ::testing::Test
{
protected:
    qvtest::TempDir dir;
    std::string path = dir.path() + "/out.log";
};

TEST_F(FileSinkTest, TruncatesAtFirstLineNotAtConstruction)
{
    {
        std::ofstream(path) << "old\n";
    }
    FileSink sink(path, false);
    EXPECT_EQ(readFile(path), "old\n");
    EXPECT_FALSE(sink.isOpen());
    sink.write("one");
    sink.write("two");
    EXPECT_TRUE(sink.isOpen());
    EXPECT_EQ(readFile(path), "one\ntwo\n");
    sink.reopen();
    EXPECT_FALSE(sink.isOpen());
    EXPECT_EQ(readFile(path), "one\ntwo\n");
    sink.write("three");
    EXPECT_EQ(readFile(path), "three\n");
}

TEST_F(FileSinkTest, AppendsAndCreatesPrivateFile)
{
    {
        std::ofstream(path) << "old\n";
    }
    chmod(path.c_str(), 0600);
    FileSink sink(path, true);
    sink.write("new");
    EXPECT_EQ(readFile(path), "old\nnew\n");
    std::string fresh = dir.path() + "/fresh.log";
    FileSink other(fresh, true);
    other.write("x");
    struct stat st {
    };
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileSinkTest, SymbolicLinkIsNotFollowedAndFailureIsRetriedAfterClose)
{
    std::string real = dir.path() + "/real.log";
    ASSERT_EQ(symlink(real.c_str(), path.c_str()), 0);
    FileSink sink(path, true);
    sink.write("dropped");
    EXPECT_TRUE(sink.isOpen()); // a failed attempt counts as a stream
    EXPECT_NE(access(real.c_str(), F_OK), 0);
    unlink(path.c_str());
    sink.write("still dropped");
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    sink.close();
    sink.write("kept");
    EXPECT_EQ(readFile(path), "kept\n");
}

TEST_F(FileSinkTest, LinesOfManyThreadsStayWhole)
{
    Target target;
    auto *destination = new Destination(5, new PlainFormatter());
    destination->addSink(new FileSink(path, true));
    target.addDestination(destination);
    const int threads = 8, lines = 500;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < lines; ++i)
                target.write(5, std::string(100, static_cast<char>('a' + t)));
        });
    }
    for (auto &w : workers)
        w.join();
    std::istringstream in(readFile(path));
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ASSERT_EQ(line.size(), 103u);
        EXPECT_EQ(line.find_first_not_of(line[3], 3), std::string::npos);
        ++count;
    }
    EXPECT_EQ(count, threads * lines);
}

TEST(OstreamSink, WritesLineAndEnd)
{
    std::ostringstream out;
    OstreamSink sink(out);
    sink.write("a");
    sink.write("");
    EXPECT_EQ(out.str(), "a\n\n");
}
