#ifndef QVTEST_RIGHOLDER_H
#define QVTEST_RIGHOLDER_H

// Another program at a rig card (tests/rig/pcsc_tool.py hold), for tests of
// what the system does while someone else holds the card. The test program
// defines RIG_SCRIPTS, the folder of the rig scripts.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qvtest/RigCard.h"

#ifndef RIG_SCRIPTS
#error "RIG_SCRIPTS names the folder of the rig scripts"
#endif

namespace qvtest
{

// Another program at the card (tests/rig/pcsc_tool.py hold): it asks for the
// card exclusively until it has it, keeps it for a while and lets go; its
// lines are noted with the time each came. With --first it takes the empty
// reader and says "ready": a card put in after that is its first, whoever
// else waits for it.
class OtherProgram
{
public:
    OtherProgram(int reader, const std::string &arguments)
    {
        const std::string command = "exec /usr/bin/python3 '" RIG_SCRIPTS "/../tests/rig/pcsc_tool.py' hold '" +
                                    qvtest::rigReaderName(reader) + "' " + arguments + " 2>&1";
        m_pipe = popen(command.c_str(), "r");
        if (m_pipe)
            m_thread = std::thread([this] { read(); });
    }
    ~OtherProgram()
    {
        if (m_thread.joinable())
            m_thread.join();
        if (m_pipe)
            pclose(m_pipe);
    }
    OtherProgram(const OtherProgram &) = delete;
    OtherProgram &operator=(const OtherProgram &) = delete;

    // Waits for the program's line that starts with the word ("held",
    // "released"); false when it ended without it or took too long.
    bool waitFor(const std::string &word, std::chrono::steady_clock::time_point *at = nullptr,
                 std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const bool seen = m_changed.wait_for(lock, limit, [&] { return m_ended || find(word); });
        const auto line = find(word);
        if (line && at)
            *at = line->second;
        return seen && line;
    }
    std::string output()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::string text;
        for (const auto &line : m_lines)
            text += line.first;
        return text;
    }

private:
    void read()
    {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, m_pipe)) {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_lines.emplace_back(buffer, std::chrono::steady_clock::now());
            m_changed.notify_all();
        }
        std::lock_guard<std::mutex> guard(m_mutex);
        m_ended = true;
        m_changed.notify_all();
    }
    const std::pair<std::string, std::chrono::steady_clock::time_point> *find(const std::string &word) const
    {
        for (const auto &line : m_lines)
            if (line.first.compare(0, word.size(), word) == 0)
                return &line;
        return nullptr;
    }

    FILE *m_pipe = nullptr;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> m_lines;
    bool m_ended = false;
};

} // namespace qvtest

#endif
