#ifndef TARVOPKCS11_TESTS_LOGLINES_H
#define TARVOPKCS11_TESTS_LOGLINES_H

// The per-user log file read back as lines of kinds "++", "--", "in", "out"
// and "msg" (a message, with its level). Continuation pieces of a long
// parameter line are joined to it. The file drops the blanks at the end of
// each written piece. Each line keeps the id of the thread that wrote it.

#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "qvtest/TestEnvironment.h"

namespace p11test
{

struct LogLine {
    std::string kind;
    std::string text;
    int level = -1; // messages only: the file's level tag (info is L3)
    long thread = 0; // the writer's thread id, 0 when the line has none
    bool operator==(const LogLine &other) const
    {
        return kind == other.kind && text == other.text && (kind != "msg" || level == other.level);
    }
};

inline std::ostream &operator<<(std::ostream &out, const LogLine &line)
{
    out << line.kind << " [" << line.text << "]";
    if (line.kind == "msg")
        out << " L" << line.level;
    return out;
}

// The id the log gives the calling thread's lines.
inline long loggedThreadId()
{
    return static_cast<long>(syscall(SYS_gettid));
}

// The "T<id>" field of a line's prefix ("L4 P<pid> T<tid> <date> ..."), or 0.
inline long threadOf(const std::string &raw)
{
    const std::size_t colon = raw.find(": ");
    std::size_t at = raw.find(" T");
    if (at == std::string::npos || colon == std::string::npos || at > colon)
        return 0;
    return std::strtol(raw.c_str() + at + 2, nullptr, 10);
}

inline std::vector<LogLine> logLines()
{
    std::vector<LogLine> lines;
    std::istringstream in(qvtest::Environment::log());
    for (std::string raw; std::getline(in, raw);) {
        LogLine entry;
        if (raw.size() > 1 && raw[0] == 'L' && raw[1] >= '0' && raw[1] <= '9') {
            entry.level = raw[1] - '0';
            entry.thread = threadOf(raw);
        }
        const std::string message = qvtest::Environment::messageOf(raw);
        const std::size_t at = message.find_first_not_of(' ');
        if (at == std::string::npos)
            continue;
        const std::string rest = message.substr(at);
        if (rest.compare(0, 3, "++ ") == 0 || rest.compare(0, 3, "-- ") == 0) {
            entry.kind = rest.substr(0, 2);
            entry.text = rest.substr(3);
        } else if (rest.compare(0, 2, "+ ") == 0 || rest.compare(0, 2, "- ") == 0) {
            entry.kind = rest[0] == '+' ? "in" : "out";
            std::string text = rest.substr(2);
            if (!text.empty() && text[0] == ' ' && !lines.empty() && lines.back().kind == entry.kind) {
                const std::size_t indent = lines.back().text.find(": ") + 2;
                lines.back().text += text.substr(indent < text.size() ? indent : text.size());
                continue;
            }
            entry.text = text;
        } else {
            entry.kind = "msg";
            entry.text = rest;
        }
        lines.push_back(entry);
    }
    return lines;
}

// The lines between a scope's entry and exit lines.
inline std::vector<LogLine> linesInside(const std::string &scope)
{
    std::vector<LogLine> inside;
    bool in = false;
    for (const LogLine &line : logLines()) {
        if (line.kind == "++" && line.text == scope) {
            in = true;
            continue;
        }
        if (line.kind == "--" && line.text == scope)
            break;
        if (in)
            inside.push_back(line);
    }
    return inside;
}

} // namespace p11test

#endif
