// Runs qvcfgl operations in a fresh process, so that tests control the
// environment that the per-process caches are filled from. Each argument
// group is one command; each command prints one line.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <thread>

#include "qv/Log.h"
#include "qv/Properties.h"
#include "qv/QVConfiguration.h"

namespace
{

std::string escaped(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

int run(int argc, char **argv)
{
    using qv::QVConfiguration;
    for (int i = 1; i < argc; ++i) {
        std::string command = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        try {
            if (command == "props") {
                for (const auto &entry : qv::Properties::getSystemProperties())
                    std::cout << "prop " << escaped(entry.first) << "=" << escaped(entry.second) << "\n";
                std::cout << "end\n";
            } else if (command == "same") {
                const qv::Properties *first = &qv::Properties::getSystemProperties();
                setenv("QV_LATE_VARIABLE", "1", 1);
                const qv::Properties *second = &qv::Properties::getSystemProperties();
                std::cout << "same=" << (first == second) << " late=" << second->count("QV_LATE_VARIABLE") << "\n";
            } else if (command == "stderr") {
                // The error stream into a file the test reads.
                std::cout << "stderr=" << (std::freopen(next().c_str(), "w", stderr) != nullptr) << "\n";
            } else if (command == "libdir") {
                std::cout << QVConfiguration::getLibraryLocationPath() << "\n";
            } else if (command == "plugin") {
                std::string result = QVConfiguration::getPluginFilePath(next());
                std::cout << "[" << result << "]\n";
            } else if (command == "config") {
                std::string result = QVConfiguration::getConfigFilePath(next());
                std::cout << "[" << result << "]\n";
            } else if (command == "defaultconf") {
                std::string result = QVConfiguration::getDefaultConfigPath();
                std::cout << "[" << result << "]\n";
            } else if (command == "userconf") {
                std::string result = QVConfiguration::getUserConfigPath();
                std::cout << "[" << result << "]\n";
            } else if (command == "logpath") {
                std::string result = QVConfiguration::getLogFilePath();
                std::cout << "[" << result << "]\n";
            } else if (command == "status") {
                std::cout << "status=" << QVConfiguration::getLogStatus() << "\n";
            } else if (command == "set") {
                std::cout << "set=" << QVConfiguration::setLogStatus(next() == "1") << "\n";
            } else if (command == "errno") {
                errno = 4242;
                QVConfiguration::getLogStatus();
                int afterStatus = errno;
                QVConfiguration::setLogStatus(true);
                int afterSet = errno;
                QVConfiguration::getLogFilePath();
                std::cout << "errno=" << afterStatus << "," << afterSet << "," << errno << "\n";
            } else if (command == "info") {
                qv::Log log;
                log.info(next());
                std::cout << "logged\n";
            } else if (command == "waiton") {
                int limit = std::stoi(next());
                std::cout << "ready status=" << QVConfiguration::getLogStatus() << std::endl;
                auto start = std::chrono::steady_clock::now();
                while (!QVConfiguration::getLogStatus()) {
                    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(limit)) {
                        std::cout << "timeout\n";
                        return 0;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                std::cout << "on\n";
            } else {
                std::cout << "unknown command " << command << "\n";
                return 2;
            }
        } catch (const std::exception &e) {
            std::cout << "EXC " << e.what() << "\n";
        }
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    return run(argc, argv);
}
