#ifndef TARVOPKCS11_TESTS_CLIENTCOMMANDS_H
#define TARVOPKCS11_TESTS_CLIENTCOMMANDS_H

// Shell commands for the tests that drive the module through unchanged
// clients; nothing here needs the card rig.
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace p11rig
{

// Standard output and error of a shell command, and its exit status.
inline std::string run(const std::string &command, int *status = nullptr)
{
    std::string output;
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return output;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    const int rc = pclose(pipe);
    if (status)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return output;
}

// A module built with AddressSanitizer needs its runtime first in a client
// that is not.
inline std::string sanitizerPreload()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const auto at = line.find('/');
        if (at != std::string::npos && line.find("libasan.so") != std::string::npos)
            // libstdc++ too, so that the runtime finds what it intercepts
            // in a C client that loads the C++ libraries later.
            return "LD_PRELOAD='" + line.substr(at) +
                   " libstdc++.so.6' ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 ";
    }
    return "";
}

inline bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// The label of the first token pkcs11-tool -L or -T lists, or "<none>".
inline std::string firstLabel(const std::string &listing)
{
    const std::string key = "token label        : ";
    const std::size_t at = listing.find(key);
    if (at == std::string::npos)
        return "<none>";
    const std::size_t begin = at + key.size();
    return listing.substr(begin, listing.find('\n', begin) - begin);
}

} // namespace p11rig

#endif
