#include "qv/ConfigFile.h"

#include <cctype>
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

namespace
{

// The parser's white space: ASCII only.
bool isBlank(char c)
{
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 128 && std::isspace(u) != 0;
}

} // namespace

std::vector<unsigned long> openBlockLines(std::istream &in)
{
    // Read as the parser reads: line by line, each to its first NUL; a line
    // is a directive, or keys, values and braces up to a comment.
    std::vector<unsigned long> open;
    std::string line;
    for (unsigned long number = 1; in.good(); ++number) {
        std::getline(in, line);
        const char *text = line.c_str();
        while (isBlank(*text))
            ++text;
        if (*text == '#')
            continue;
        while (true) {
            while (isBlank(*text))
                ++text;
            if (*text == '\0' || *text == ';')
                break;
            if (*text == '{') {
                open.push_back(number);
                ++text;
            } else if (*text == '}') {
                if (!open.empty())
                    open.pop_back();
                ++text;
            } else if (*text == '"') {
                bool escaped = false;
                for (++text; *text != '\0' && (escaped || *text != '"'); ++text)
                    escaped = !escaped && *text == '\\';
                if (*text == '"')
                    ++text;
            } else {
                while (*text != '\0' && *text != ';' && !isBlank(*text))
                    ++text;
            }
        }
    }
    return open;
}

std::string openBlocksText(const std::vector<unsigned long> &lines)
{
    const std::string end = " by the end of the file (unmatched {)";
    switch (lines.size()) {
    case 0: // the file changed since it was parsed
        return "a block is not closed" + end;
    case 1:
        return "the block opened on line " + std::to_string(lines[0]) + " is not closed" + end;
    case 2:
        return "the blocks opened on lines " + std::to_string(lines[0]) + " and " + std::to_string(lines[1]) +
               " are not closed" + end;
    default:
        return std::to_string(lines.size()) + " blocks, the outermost opened on line " + std::to_string(lines.front()) +
               " and the innermost on line " + std::to_string(lines.back()) + ", are not closed" + end;
    }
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
