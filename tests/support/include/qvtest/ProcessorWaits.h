// The time the threads of this process spent ready to run but without a
// processor. On a loaded machine (a test beside others, a fuzz target at
// the lowest priority beside the tests) that, not the code under test,
// stretches a wait measured on the clock: bounds take it off.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>

namespace qvtest
{

// Summed over the threads alive now; zero where the kernel does not tell.
inline std::chrono::nanoseconds processorWaits()
{
    std::chrono::nanoseconds total(0);
    std::error_code error;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream in(task.path() / "schedstat");
        unsigned long long run = 0, wait = 0;
        if (in >> run >> wait)
            total += std::chrono::nanoseconds(wait);
    }
    return total;
}

} // namespace qvtest
