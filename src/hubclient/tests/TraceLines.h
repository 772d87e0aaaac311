/*
 * Turns the test log into a list of entries that can be compared with == and printed with <<,
 * leaving out lines that carry no trace mark.
 */
#ifndef HUBCLIENT_TESTS_TRACELINES_H
#define HUBCLIENT_TESTS_TRACELINES_H

#include <sstream>
#include <string>
#include <vector>

#include "qvtest/TestEnvironment.h"

// The trace of the log file as (kind, text) pairs: kind "++", "--", "in" or
// "out"; continuation pieces of a long line are joined to it.
struct TraceLine {
    std::string kind;
    std::string text;
    bool operator==(const TraceLine &other) const { return kind == other.kind && text == other.text; }
};

inline std::ostream &operator<<(std::ostream &out, const TraceLine &line)
{
    return out << line.kind << " [" << line.text << "]";
}

inline std::vector<TraceLine> traceLines()
{
    std::vector<TraceLine> lines;
    std::istringstream in(qvtest::Environment::log());
    for (std::string line; std::getline(in, line);) {
        // The mark is the first non-blank text after the line's first ") ".
        const std::size_t depth = line.find(") ");
        if (depth == std::string::npos)
            continue;
        std::size_t at = line.find_first_not_of(' ', depth + 1);
        // The branches below read line[at + 1], so a mark needs a second character.
        if (at == std::string::npos || at + 1 >= line.size())
            continue;
        TraceLine entry;
        if ((line[at] == '+' || line[at] == '-') && line[at + 1] == line[at]) {
            entry.kind = line.substr(at, 2);
            entry.text = line.substr(at + 3);
        } else if ((line[at] == '+' || line[at] == '-') && line[at + 1] == ' ') {
            entry.kind = line[at] == '+' ? "in" : "out";
            std::string text = line.substr(at + 2);
            // A second blank after the sign means continuation: "+ ab" then "+   cd" gives one
            // "in" entry, "abcd". If the last entry is of another kind, the piece becomes its own
            // entry and keeps its leading blanks.
            if (!text.empty() && text[0] == ' ' && !lines.empty() && lines.back().kind == entry.kind) {
                lines.back().text += text.substr(text.find_first_not_of(' '));
                continue;
            }
            entry.text = text;
        } else {
            continue;
        }
        lines.push_back(entry);
    }
    return lines;
}

#endif
