// The time the threads of this process spent ready to run but without a
// processor. On a loaded machine (a test beside others, a fuzz target at
// the lowest priority beside the tests) that, not the code under test,
// stretches a wait measured on the clock: bounds take it off.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace qvtest
{

// Each thread's time without a processor so far, by thread id, of the
// process pid (0: this one); empty where the kernel does not tell or the
// process is gone.
inline std::map<long, std::chrono::nanoseconds> threadProcessorWaits(pid_t pid = 0)
{
    std::map<long, std::chrono::nanoseconds> waits;
    const std::string tasks = pid == 0 ? std::string("/proc/self/task") : "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto &task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream in(task.path() / "schedstat");
        unsigned long long run = 0, wait = 0;
        if (in >> run >> wait)
            waits[std::stol(task.path().filename().string())] = std::chrono::nanoseconds(wait);
    }
    return waits;
}

// Summed over the threads alive now; zero where the kernel does not tell.
inline std::chrono::nanoseconds processorWaits()
{
    std::chrono::nanoseconds total(0);
    for (const auto &[tid, wait] : threadProcessorWaits())
        total += wait;
    return total;
}

// The processes that serve a card to a client, by pid: the card service,
// pcscd and the rig's card simulator.
inline std::vector<pid_t> cardServingProcesses()
{
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        char *end = nullptr;
        const long pid = std::strtol(name.c_str(), &end, 10);
        if (*end != '\0' || pid <= 0 || pid == getpid())
            continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string program, argument;
        std::getline(in, program, '\0');
        std::getline(in, argument, '\0');
        const auto base = [](const std::string &path) { return std::filesystem::path(path).filename().string(); };
        if (base(program) == "cardhub" || base(program) == "pcscd" || base(argument) == "cardsim.py")
            found.push_back(static_cast<pid_t>(pid));
    }
    return found;
}

// How long a chain of processes, each serving the next's request in turn,
// waited for a processor between two readings: for each process its most
// waiting thread, summed. A request is served by one thread of each at a
// time, so that is the most the machine's load can have added to it, while
// a wait for a lock or another client's work (which is the code's, and
// sleeps) is not counted. A process or thread new since the first reading
// counts from its start.
class ChainWaits
{
public:
    // The given processes; with none, this one and those serving cards,
    // found anew at each reading (a service restarted meanwhile counts).
    explicit ChainWaits(std::vector<pid_t> processes = {}) : processes_(std::move(processes)) {}

    using Reading = std::map<pid_t, std::map<long, std::chrono::nanoseconds>>;
    Reading read() const
    {
        std::vector<pid_t> processes = processes_;
        if (processes.empty()) {
            processes = cardServingProcesses();
            processes.push_back(getpid());
        }
        Reading reading;
        for (const pid_t pid : processes)
            reading[pid] = threadProcessorWaits(pid == getpid() ? 0 : pid);
        return reading;
    }
    static std::chrono::nanoseconds between(const Reading &before, const Reading &after)
    {
        std::chrono::nanoseconds total(0);
        for (const auto &[pid, threads] : after) {
            const auto was = before.find(pid);
            std::chrono::nanoseconds longest(0);
            for (const auto &[tid, wait] : threads) {
                std::chrono::nanoseconds earlier(0);
                if (was != before.end()) {
                    const auto thread = was->second.find(tid);
                    if (thread != was->second.end())
                        earlier = thread->second;
                }
                longest = std::max(longest, wait - earlier);
            }
            total += longest;
        }
        return total;
    }

private:
    std::vector<pid_t> processes_;
};

} // namespace qvtest
