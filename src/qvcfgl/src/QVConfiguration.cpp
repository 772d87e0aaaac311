#include "qv/QVConfiguration.h"

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Paths.h"
#include "qv/ConfigFile.h"
#include "qv/Log.h"
#include "qv/platform/DynamicLibrary.h"
#include "qv/platform/PrivateDirectories.h"

namespace fs = boost::filesystem;

namespace qv
{

namespace
{

char g_libraryDirectory[4096];

// Runs when the library is loaded, before any caller can ask.
__attribute__((constructor)) void findLibraryDirectory()
{
    std::string dir = platform::directoryOfAddress(reinterpret_cast<const void *>(&findLibraryDirectory));
    std::size_t n = std::min(dir.size(), sizeof g_libraryDirectory - 1);
    std::memcpy(g_libraryDirectory, dir.data(), n);
    g_libraryDirectory[n] = '\0';
}

fs::path installConfigDirectory(const Properties &properties)
{
    auto it = properties.find("TARVO_QUORVANE_INSTALL_PATH");
    if (it == properties.end())
        return fs::path();
    return fs::path(it->second) / "conf";
}

// A configuration file names libraries that get loaded: only the user and
// root may own it, and only the owner may change it. What makes the file
// unsafe, for the user to mend; "" when it is safe.
std::string unsafeBecause(const fs::path &file)
{
    struct stat st {
    };
    if (stat(file.c_str(), &st) != 0)
        return std::string("its owner and mode cannot be read (") + std::strerror(errno) + ")";
    std::string why;
    const uid_t user = geteuid();
    if (st.st_uid != 0 && st.st_uid != user)
        why = "it belongs to uid " + std::to_string(st.st_uid) + ", neither root nor this user (uid " +
              std::to_string(user) + ")";
    const bool group = (st.st_mode & S_IWGRP) != 0;
    const bool others = (st.st_mode & S_IWOTH) != 0;
    if (group || others) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        if (!why.empty())
            why += "; ";
        why += group && others ? "its group and others may write it"
               : group         ? "its group may write it"
                               : "others may write it";
        why += std::string(" (mode ") + mode + ")";
    }
    return why;
}

// Passing over a file the user put there must not look like a missing one:
// the file and the reason go to the log and, once per process, to the
// standard error stream, where the reader's other complaints go.
void reportPassedOver(const fs::path &file, const std::string &why)
{
    Log().error("Ignoring configuration file " + file.string() + ": " + why);
    reportConfigFileError(file.string(), 0, "passed over as unsafe: " + why);
}

} // namespace

namespace detail
{

bool pathExists(const fs::path &path)
{
    boost::system::error_code ec;
    fs::file_status status = fs::status(path, ec);
    if (status.type() == fs::status_error)
        throw fs::filesystem_error("boost::filesystem::status", path, ec);
    return fs::exists(status);
}

void createDirectories(const fs::path &path, unsigned mode)
{
    int error = platform::createDirectories(path.string(), mode);
    if (error != 0)
        throw fs::filesystem_error("boost::filesystem::create_directories", path,
                                   boost::system::error_code(error, boost::system::system_category()));
}

std::string fallbackFolder(Properties &properties)
{
    std::string temp = properties["temp"];
    if (temp.empty())
        return temp;
    struct stat st {
    };
    if (stat(temp.c_str(), &st) == 0 && (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0))
        return platform::privateTempDirectory();
    return temp;
}

fs::path userConfigDirectory(bool create)
{
    Properties properties(Properties::getSystemProperties());
    fs::path dir;
    auto apps = properties.find("user.apps");
    if (apps != properties.end())
        dir = fs::path(apps->second) / "Tarvo" / "Veldmark" / "conf";
    else
        dir = fallbackFolder(properties);
    if (create && !dir.empty() && !pathExists(dir))
        createDirectories(dir, 0700);
    return dir;
}

} // namespace detail

QVConfiguration &QVConfiguration::operator=(const QVConfiguration &)
{
    return *this;
}

std::string QVConfiguration::getLibraryLocationPath()
{
    return g_libraryDirectory;
}

std::string QVConfiguration::getPluginFilePath(const std::string &name)
{
    // A name from a descriptor must not lead out of the library directory.
    if (!platform::isPlainFileName(name))
        return std::string();
    fs::path full = fs::path(g_libraryDirectory) / (name + ".so");
    return detail::pathExists(full) ? full.string() : std::string();
}

std::string QVConfiguration::getDefaultConfigPath()
{
    fs::path dir = installConfigDirectory(Properties(Properties::getSystemProperties()));
    if (dir.empty())
        return std::string();
    if (!detail::pathExists(dir))
        detail::createDirectories(dir, 0755);
    return dir.string();
}

std::string QVConfiguration::getUserConfigPath()
{
    return detail::userConfigDirectory(false).string();
}

std::string QVConfiguration::getConfigFilePath(const std::string &name)
{
    std::vector<std::string> passedOver;
    return getConfigFilePath(name, passedOver);
}

std::string QVConfiguration::getConfigFilePath(const std::string &name, std::vector<std::string> &passedOver)
{
    if (name.empty())
        return std::string();
    if (!platform::isPlainFileName(name)) {
        Log().error("Configuration file name " + name + " is not a plain file name");
        return std::string();
    }
    // The installation's directory is only looked at here, never created:
    // a place where "conf" cannot be made must not hide the other copies.
    const fs::path candidates[] = {fs::path(g_libraryDirectory),
                                   installConfigDirectory(Properties(Properties::getSystemProperties())),
                                   detail::userConfigDirectory(false)};
    for (const fs::path &dir : candidates) {
        if (dir.empty())
            continue;
        fs::path full = dir / name;
        boost::system::error_code ec;
        fs::file_status status = fs::status(full, ec);
        if (!fs::exists(status))
            continue; // missing, or its status cannot be read
        const std::string why = unsafeBecause(full);
        if (!why.empty()) {
            reportPassedOver(full, why);
            passedOver.push_back(full.string());
            continue;
        }
        return full.string();
    }
    return std::string();
}

} // namespace qv
