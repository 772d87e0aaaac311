#ifndef TARVOPKCS11_TESTS_NEWSTARTS_H
#define TARVOPKCS11_TESTS_NEWSTARTS_H

// New applications started as real processes beside a busy card, for the
// rig tests of what another program's hold on a card does to everyone
// else: pkcs11-tool -L, a PyKCS11 program's first calls and a program's
// first calls of the ISO/IEC 24727-3 interface, each timed. The test
// program defines STARTS, the folder of the start scripts.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ClientCommands.h"

#ifndef STARTS
#error "STARTS names the folder of the start scripts"
#endif

namespace p11rig
{

// The other program's processes: children of this one running pcsc_tool.py.
inline std::vector<pid_t> holders()
{
    std::vector<pid_t> found;
    DIR *dir = opendir("/proc");
    while (dirent *e = dir ? readdir(dir) : nullptr) {
        char *end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0)
            continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string all;
        std::getline(stat, all);
        const auto close = all.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(all.substr(close + 2));
        char state = 0;
        long parent = 0;
        rest >> state >> parent;
        std::ifstream cmd("/proc/" + std::string(e->d_name) + "/cmdline");
        const std::string line((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
        if (parent == getpid() && line.find("pcsc_tool.py") != std::string::npos)
            found.push_back(static_cast<pid_t>(pid));
    }
    if (dir)
        closedir(dir);
    return found;
}

// What new applications took to start, and what they listed.
struct Start {
    // pkcs11-tool -L, the whole process.
    double tool = 0;
    std::string toolOutput;
    // Each first call of the PyKCS11 and the ISO program, summed over its
    // calls of that name: the time it waited for others (not for a
    // processor).
    std::map<std::string, double> calls;
    std::string output;
    bool ok = true;
};

// The "call NAME TOOK WAITED" lines of a start script, by name ("prefix"
// before it).
inline void addCalls(const std::string &text, const std::string &prefix, Start &start)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word, name;
        double took = 0, waited = 0;
        if (words >> word >> name >> took >> waited && word == "call")
            start.calls[prefix + name] += waited;
    }
}

inline int countOf(const std::string &text, const std::string &part)
{
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// What a start may take beside the busy card: its time with reader 0 empty
// and about a second, with room for a loaded machine; a start held by the
// card waits for most of the card's time instead.
inline double allowed(double before)
{
    return before * 1.5 + 2.5;
}

// New applications, one after the other: pkcs11-tool -L and, with `all`,
// the PyKCS11 and the ISO interface programs. `prefix` goes before each
// command (the sanitizer's preload).
inline Start newStarts(const std::string &prefix, const std::string &module, const std::string &hubClient, bool all)
{
    using Clock = std::chrono::steady_clock;
    Start start;
    int status = -1;
    const auto began = Clock::now();
    start.toolOutput = run("timeout 120 env " + prefix + "pkcs11-tool --module '" + module + "' -L", &status);
    start.tool = std::chrono::duration<double>(Clock::now() - began).count();
    start.ok = status == 0;
    start.output = "pkcs11-tool -L (" + std::to_string(start.tool) + " s):\n" + start.toolOutput;
    if (!all)
        return start;
    const std::string pkcs11 =
        run("timeout 120 env " + prefix + "/usr/bin/python3 '" STARTS "/start.py' '" + module + "'", &status);
    start.ok = start.ok && status == 0;
    addCalls(pkcs11, "", start);
    const std::string iso =
        run("timeout 120 env " + prefix + "/usr/bin/python3 '" STARTS "/iso_start.py' '" + hubClient + "'", &status);
    start.ok = start.ok && status == 0;
    addCalls(iso, "iso ", start);
    start.output += "PyKCS11:\n" + pkcs11 + "ISO interface:\n" + iso;
    return start;
}

} // namespace p11rig

#endif
