#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "qv/platform/StartPace.h"

using namespace qv::platform;

namespace
{

const StartPacing kPacing{250, 2000, 2000};

StartRecord record(std::uint64_t last, std::uint64_t pause)
{
    StartRecord r;
    r.known = true;
    r.lastMs = last;
    r.pauseMs = pause;
    return r;
}

// A folder of the test's own, removed after it.
class Folder
{
public:
    Folder()
    {
        char pattern[] = "/tmp/qv-pace-XXXXXX";
        const char *made = mkdtemp(pattern);
        path_ = made ? made : "";
    }
    ~Folder()
    {
        const std::string command = "rm -rf '" + path_ + "'";
        if (std::system(command.c_str()) != 0) {
        }
    }
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;
    std::string file(const char *name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string contents(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

// When the next start is due, and what a start at that time leaves for the
// one after it.
TEST(StartPaceTest, DueTimesAndPausesFollowTheRecord)
{
    struct Case {
        const char *name;
        StartRecord before;
        std::uint64_t now;
        std::uint64_t due;
        std::uint64_t pauseAfter;
    } cases[] = {
        {"no record: at once, then the first pause", StartRecord{}, 5000, 0, 250},
        {"inside the pause", record(10000, 250), 10100, 150, 500},
        {"at the end of the pause", record(10000, 500), 10500, 0, 1000},
        {"the pause doubles up to the longest", record(10000, 2000), 12000, 0, 2000},
        {"soon after the pause: still a failing run", record(10000, 1000), 12900, 0, 2000},
        {"a quiet time after the pause begins anew", record(10000, 1000), 13000, 0, 250},
        {"long ago", record(10000, 2000), 10000000, 0, 250},
        {"a start from the clock's future counts as none", record(90000, 2000), 5000, 0, 250},
        {"a pause beyond the longest counts as the longest", record(10000, 600000), 11000, 1000, 2000},
        {"a zero pause", record(10000, 0), 10000, 0, 250},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(startDueIn(c.before, c.now, kPacing), c.due);
        const StartRecord after = afterStart(c.before, c.now, kPacing);
        EXPECT_TRUE(after.known);
        EXPECT_EQ(after.lastMs, c.now);
        EXPECT_EQ(after.pauseMs, c.pauseAfter);
    }
}

TEST(StartPaceTest, OnlyAWholeRecordReadsAsOne)
{
    struct Case {
        const char *text;
        bool known;
        std::uint64_t last;
        std::uint64_t pause;
    } cases[] = {
        {"123 250\n", true, 123, 250},
        {"0 0\n", true, 0, 0},
        {"18446744073709551615 2000\n", true, 18446744073709551615ull, 2000},
        {"18446744073709551616 2000\n", false, 0, 0},
        {"123 250", false, 0, 0},
        {"123  250\n", false, 0, 0},
        {"123 250\n\n", false, 0, 0},
        {"-1 250\n", false, 0, 0},
        {" 123 250\n", false, 0, 0},
        {"123 25x\n", false, 0, 0},
        {"123\n", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const StartRecord r = parseStartRecord(c.text);
        EXPECT_EQ(r.known, c.known);
        if (c.known) {
            EXPECT_EQ(r.lastMs, c.last);
            EXPECT_EQ(r.pauseMs, c.pause);
            EXPECT_EQ(formatStartRecord(r), c.text);
        }
    }
}

// One caller has the turn at a time, threads of one process too; a start
// noted by one is due only after its pause for the next; a damaged file
// counts as no record.
TEST(StartPaceTest, TheTurnIsOneCallersAndTheRecordOutlivesIt)
{
    Folder folder;
    const std::string path = folder.file("starts");
    {
        StartTurn first(path, kPacing);
        ASSERT_TRUE(first.held());
        EXPECT_EQ(first.dueIn(), 0u);
        StartTurn second(path, kPacing);
        EXPECT_FALSE(second.held());
        first.noteStart();
    }
    struct stat st {
    };
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const StartRecord noted = parseStartRecord(contents(path));
    ASSERT_TRUE(noted.known);
    EXPECT_EQ(noted.pauseMs, 250u);
    {
        StartTurn next(path, kPacing);
        ASSERT_TRUE(next.held());
        EXPECT_GT(next.dueIn(), 0u);
        EXPECT_LE(next.dueIn(), 250u);
    }
    std::ofstream(path, std::ios::trunc) << "garbage";
    StartTurn afterDamage(path, kPacing);
    ASSERT_TRUE(afterDamage.held());
    EXPECT_EQ(afterDamage.dueIn(), 0u);
}

// A process killed while it has the turn gives it back.
TEST(StartPaceTest, AKilledHolderGivesTheTurnBack)
{
    Folder folder;
    const std::string path = folder.file("starts");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        StartTurn turn(path, kPacing);
        const char byte = turn.held() ? 1 : 0;
        if (write(ready[1], &byte, 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    EXPECT_EQ(byte, 1);
    EXPECT_FALSE(StartTurn(path, kPacing).held());
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(StartTurn(path, kPacing).held());
}

// A link in the file's place, to a file or a hard one, is not followed nor
// written through: the turn is had without a record, and the link's target
// stays untouched.
TEST(StartPaceTest, ALinkInTheFilesPlaceIsNotWrittenThrough)
{
    struct Case {
        const char *name;
        int (*link)(const char *, const char *);
    } cases[] = {{"a symbolic link", symlink}, {"a hard link", link}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        const std::string target = folder.file("target");
        std::ofstream(target) << "kept";
        const std::string path = folder.file("starts");
        ASSERT_EQ(c.link(target.c_str(), path.c_str()), 0);
        StartTurn turn(path, kPacing);
        EXPECT_TRUE(turn.held());
        EXPECT_EQ(turn.dueIn(), 0u);
        turn.noteStart();
        EXPECT_EQ(contents(target), "kept");
    }
}

namespace
{

// A process that takes the turn, tells through ready whether it has it,
// and then waits until killed; with forkChild, it forks a child that waits
// so, gives the turn back and ends, and ready carries the child's pid.
pid_t holdTurn(const std::string &path, bool forkChild, int ready)
{
    const pid_t holder = fork();
    if (holder != 0)
        return holder;
    StartTurn turn(path, kPacing);
    pid_t keeper = getpid();
    if (forkChild && (keeper = fork()) == 0) {
        for (;;)
            pause();
    }
    const char held = turn.held() ? 1 : 0;
    if (write(ready, &held, 1) != 1 || write(ready, &keeper, sizeof keeper) != sizeof keeper)
        _exit(1);
    if (forkChild)
        _exit(0);
    for (;;)
        pause();
}

} // namespace

// A holder that is stopped keeps the turn, and says so to the others; a
// child forked while the turn is held, which lives on, does not keep it.
TEST(StartPaceTest, AStoppedHolderIsSeenAndAForkedChildKeepsNoTurn)
{
    struct Case {
        const char *name;
        bool forkChild;
        bool heldAfter;
        bool stopped;
    } cases[] = {{"a stopped holder", false, false, true}, {"a child of the holder", true, true, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        const std::string path = folder.file("starts");
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t holder = holdTurn(path, c.forkChild, ready[1]);
        ASSERT_GT(holder, 0);
        close(ready[1]);
        char held = 0;
        pid_t keeper = 0;
        EXPECT_EQ(read(ready[0], &held, 1), 1);
        EXPECT_EQ(read(ready[0], &keeper, sizeof keeper), static_cast<ssize_t>(sizeof keeper));
        close(ready[0]);
        EXPECT_EQ(held, 1);
        if (c.forkChild)
            waitpid(holder, nullptr, 0);
        else
            kill(holder, SIGSTOP);
        // Stopped is seen once the kernel has stopped it.
        bool stopped = false;
        for (int tries = 1;; ++tries) {
            StartTurn turn(path, kPacing);
            EXPECT_EQ(turn.held(), c.heldAfter);
            stopped = turn.holderStopped();
            if (stopped == c.stopped || tries == 500)
                break;
            usleep(10000);
        }
        EXPECT_EQ(stopped, c.stopped);
        if (keeper > 0)
            kill(keeper, SIGKILL);
        if (!c.forkChild)
            waitpid(holder, nullptr, 0);
    }
}
