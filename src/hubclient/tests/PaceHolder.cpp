// A process that takes the user's start turn and does not move on, for the
// start pace tests: argv[1] is the pace file, argv[3] the descriptor on
// which it writes "<pid>\n" of the process that then lives on. With
// argv[2] "stay" it keeps the turn and waits until killed (the test stops
// it). With "fork" one thread takes the turn, another forks a child while
// it is held, the turn is given back and the process ends; the child, which
// never calls exec, waits until killed.
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "qv/platform/StartPace.h"

namespace
{

const qv::platform::StartPacing kPacing{250, 2000, 2000};

[[noreturn]] void waitForEver()
{
    for (;;)
        pause();
}

int tell(int fd, pid_t pid)
{
    const std::string line = std::to_string(pid) + "\n";
    return write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 3;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    const std::string path = argv[1];
    const int fd = std::atoi(argv[3]);
    if (std::strcmp(argv[2], "stay") == 0) {
        qv::platform::StartTurn turn(path, kPacing);
        if (!turn.held())
            return 4;
        if (int error = tell(fd, getpid()))
            return error;
        waitForEver();
    }
    std::mutex lock;
    std::condition_variable changed;
    int taken = 0; // 1 held, -1 not had
    bool forked = false;
    std::thread holder([&] {
        qv::platform::StartTurn turn(path, kPacing);
        std::unique_lock<std::mutex> hold(lock);
        taken = turn.held() ? 1 : -1;
        changed.notify_all();
        changed.wait(hold, [&] { return forked; });
    });
    pid_t child = 0;
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return taken != 0; });
        if (taken > 0 && (child = fork()) == 0)
            waitForEver();
        forked = true;
    }
    changed.notify_all();
    holder.join();
    if (taken < 0 || child < 0)
        return 4;
    return tell(fd, child);
}
