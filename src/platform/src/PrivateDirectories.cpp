#include "qv/platform/PrivateDirectories.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv
{
namespace platform
{

unsigned long effectiveUserId()
{
    return static_cast<unsigned long>(geteuid());
}

bool isPrivateDirectory(const std::string &path)
{
    struct stat st {
    };
    if (path.empty() || lstat(path.c_str(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

std::string privateTempDirectory()
{
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/' && isPrivateDirectory(runtime))
        return runtime;
    std::string dir = "/tmp/tarvo-" + std::to_string(effectiveUserId());
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::string();
    // Someone else may have made it first: use it only when it is ours.
    return isPrivateDirectory(dir) ? dir : std::string();
}

namespace
{

std::string homeDirectory()
{
    const char *home = std::getenv("HOME");
    if (home && *home == '/')
        return home;
    struct passwd entry {
    };
    struct passwd *found = nullptr;
    char buffer[4096];
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return found->pw_dir;
    return std::string();
}

std::string hostName()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || !name[0])
        return "localhost";
    // A host name never holds a slash, but a folder name must not either.
    std::string text(name);
    for (char &c : text)
        if (c == '/')
            c = '_';
    return text;
}

} // namespace

std::string privateRuntimeDirectory(std::string *problem)
{
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/' && isPrivateDirectory(runtime))
        return runtime;
    std::string cache;
    const char *xdgCache = std::getenv("XDG_CACHE_HOME");
    if (xdgCache && *xdgCache == '/') {
        cache = xdgCache;
    } else {
        const std::string home = homeDirectory();
        if (home.empty()) {
            if (problem)
                *problem = "no home directory for the runtime directory";
            return std::string();
        }
        cache = home + "/.cache";
    }
    const std::string dir = cache + "/tarvo/run-" + hostName();
    if (int error = createDirectories(dir, 0700)) {
        if (problem)
            *problem = "the runtime directory " + dir + " cannot be created: " + std::strerror(error);
        return std::string();
    }
    // A folder that others can reach (or made by someone else) is refused:
    // the service's socket and lock must be ours alone.
    if (!isPrivateDirectory(dir)) {
        if (problem)
            *problem = "the runtime directory " + dir +
                       " is not private (it must be a folder owned by this user with no access for group or others)";
        return std::string();
    }
    return dir;
}

int createDirectories(const std::string &path, unsigned mode)
{
    if (path.empty())
        return ENOENT;
    struct stat st {
    };
    if (stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : EEXIST;
    std::string::size_type pos = 0;
    for (;;) {
        pos = path.find('/', pos + 1);
        std::string part = path.substr(0, pos);
        if (!part.empty() && part.back() != '/' && mkdir(part.c_str(), static_cast<mode_t>(mode)) != 0) {
            int error = errno;
            if (error != EEXIST || stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                return error == EEXIST ? ENOTDIR : error;
        }
        if (pos == std::string::npos)
            return 0;
    }
}

} // namespace platform
} // namespace qv
