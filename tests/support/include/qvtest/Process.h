#ifndef QVTEST_PROCESS_H
#define QVTEST_PROCESS_H

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <dirent.h>

namespace qvtest
{

// True while the process runs; one that has ended but is not reaped yet
// counts as gone.
inline bool processAlive(long pid)
{
    if (pid <= 0 || kill(static_cast<pid_t>(pid), 0) != 0)
        return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidText, name, state;
    stat >> pidText >> name >> state;
    return state != "Z";
}

// Stops a process and waits until every one of its threads has stopped.
// kill() returns before that: the kernel wakes one thread to take SIGSTOP,
// and only that thread stops the others, so on a busy machine the rest may
// go on running for a while (accepting a connection, answering a request).
// False when the process is gone or not all its threads stopped in time.
inline bool stopProcess(long pid, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    if (pid <= 0 || kill(static_cast<pid_t>(pid), SIGSTOP) != 0)
        return false;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    const auto allStopped = [&tasks] {
        DIR *dir = opendir(tasks.c_str());
        if (!dir)
            return false;
        bool stopped = true;
        int seen = 0;
        while (dirent *entry = readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream stat(tasks + "/" + entry->d_name + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            const std::string::size_type end = text.rfind(')');
            // A thread that ended meanwhile has no state to read.
            if (end == std::string::npos || end + 2 >= text.size())
                continue;
            ++seen;
            if (text[end + 2] != 'T' && text[end + 2] != 't')
                stopped = false;
        }
        closedir(dir);
        return stopped && seen > 0;
    };
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!allStopped()) {
        if (!processAlive(pid) || std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace qvtest

#endif
