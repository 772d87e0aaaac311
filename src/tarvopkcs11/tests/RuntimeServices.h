#ifndef TARVOPKCS11_TESTS_RUNTIMESERVICES_H
#define TARVOPKCS11_TESTS_RUNTIMESERVICES_H

// The cardhub processes a test's client library started: each test gives
// the service a runtime folder of its own, so that a test never touches a
// service it did not start.
#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

namespace p11rig
{

// The cardhub processes whose environment sets XDG_RUNTIME_DIR to
// `runtimeDir`; never this process.
inline std::vector<pid_t> runtimeServices(const std::string &runtimeDir)
{
    const std::string marker = "XDG_RUNTIME_DIR=" + runtimeDir;
    std::vector<pid_t> found;
    DIR *dir = opendir("/proc");
    while (dirent *e = dir ? readdir(dir) : nullptr) {
        char *end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == getpid())
            continue;
        const std::string base = "/proc/" + std::string(e->d_name);
        char exe[4096];
        const ssize_t n = readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
        if (n <= 0 || boost::filesystem::path(std::string(exe, static_cast<std::size_t>(n))).filename() != "cardhub")
            continue;
        std::ifstream environ(base + "/environ", std::ios::binary);
        std::string entry;
        while (std::getline(environ, entry, '\0'))
            if (entry == marker) {
                found.push_back(static_cast<pid_t>(pid));
                break;
            }
    }
    if (dir)
        closedir(dir);
    return found;
}

} // namespace p11rig

#endif
