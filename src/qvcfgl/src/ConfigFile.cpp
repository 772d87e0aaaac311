#include "qv/ConfigFile.h"

#include <cstdio>
#include <mutex>
#include <set>

namespace qv
{

std::string configFileErrorText(const std::string &file, unsigned long line, const std::string &what)
{
    std::string text = "configuration file " + file;
    if (line > 0)
        text += ", line " + std::to_string(line);
    return text + ": " + what;
}

unsigned long lastLineOf(const std::string &file, unsigned long countedLines)
{
    std::ifstream in(file, std::ios::binary);
    if (countedLines > 1 && in.seekg(-1, std::ios::end) && in.get() == '\n')
        return countedLines - 1;
    return countedLines;
}

bool reportConfigFileError(const std::string &file, unsigned long line, const std::string &what)
{
    // Never destroyed: a report may come from an exit handler.
    static std::mutex *const lock = new std::mutex;
    static std::set<std::string> *const reported = new std::set<std::string>;
    try {
        const std::string text = configFileErrorText(file, line, what) + "\n";
        std::lock_guard<std::mutex> guard(*lock);
        if (!reported->insert(file).second)
            return false;
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
        return true;
    } catch (...) {
        // Out of memory: the caller's own failure tells what matters.
        return false;
    }
}

} // namespace qv
