#ifndef QVTEST_TESTENVIRONMENT_H
#define QVTEST_TESTENVIRONMENT_H

#include <boost/filesystem/operations.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "qv/Log.h"
#include "qv/QVConfiguration.h"
#include "qvtest/TempDir.h"

namespace qvtest
{

// Points configuration, log file, log switch and journal at folders of this
// process's own, with tracing on, before any test runs.
class Environment
{
public:
    Environment() : m_segment("qv_test_" + std::to_string(getpid()))
    {
        setenv("APPDATA", (m_dir.path() + "/apps").c_str(), 1);
        setenv("TEMP", (m_dir.path() + "/temp").c_str(), 1);
        setenv("TARVO_QUORVANE_LOG_SEGMENT", m_segment.c_str(), 1);
        setenv("QV_TEST_JOURNAL", (m_dir.path() + "/journal").c_str(), 1);
        unsetenv("TARVO_QUORVANE_INSTALL_PATH");
        boost::filesystem::create_directories(userConfigDir());
        qv::QVConfiguration::setLogStatus(true);
        qv::Log::init();
    }
    ~Environment()
    {
        boost::interprocess::shared_memory_object::remove((m_segment + "_" + std::to_string(geteuid())).c_str());
    }
    Environment(const Environment &) = delete;
    Environment &operator=(const Environment &) = delete;

    std::string userConfigDir() const { return m_dir.path() + "/apps/Tarvo/Veldmark/conf"; }
    static std::string logPath() { return qv::QVConfiguration::getLogFilePath(); }
    static void clearLog()
    {
        if (truncate(logPath().c_str(), 0) != 0)
            std::ofstream(logPath(), std::ios::trunc);
    }
    static std::string log()
    {
        std::ifstream in(logPath());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The log's messages without what the log adds to each line: the level,
    // process and thread ids, date and time ("L4 P<pid> T<tid> <date>
    // <time>[ <context>]: ") and the tick count and depth ("<ticks> (<nn>) ").
    // A search for a short secret such as a four-digit PIN must not hit the
    // digits of a process id or a time.
    static std::string logMessages()
    {
        std::istringstream in(log());
        std::string messages;
        for (std::string line; std::getline(in, line);) {
            messages += messageOf(line);
            messages += '\n';
        }
        return messages;
    }
    static std::string messageOf(const std::string &line)
    {
        std::size_t from = 0;
        if (line.size() > 1 && line[0] == 'L' && std::isdigit(static_cast<unsigned char>(line[1]))) {
            const std::size_t colon = line.find(": ");
            if (colon == std::string::npos)
                return line;
            from = colon + 2;
        }
        std::size_t at = from;
        while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at])))
            ++at;
        const std::size_t close = line.find(") ", at);
        if (at > from && line.compare(at, 2, " (") == 0 && close != std::string::npos &&
            line.find_first_not_of("0123456789", at + 2) == close)
            from = close + 2;
        return line.substr(from);
    }
    // How many lines of the log end with text.
    static int logLinesEndingWith(const std::string &text)
    {
        std::istringstream in(log());
        int count = 0;
        for (std::string line; std::getline(in, line);) {
            if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0)
                ++count;
        }
        return count;
    }

private:
    TempDir m_dir;
    std::string m_segment;
};

inline Environment &environment()
{
    static Environment instance;
    return instance;
}

} // namespace qvtest

#endif
