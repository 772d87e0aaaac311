#ifndef QVTEST_PROCESS_H
#define QVTEST_PROCESS_H

#include <csignal>
#include <fstream>
#include <string>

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

} // namespace qvtest

#endif
