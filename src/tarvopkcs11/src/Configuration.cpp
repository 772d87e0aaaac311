#include "Configuration.h"

#include <atomic>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/property_tree/info_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "P11Exception.h"
#include "qv/ConfigFile.h"
#include "qv/Log.h"
#include "qv/QVConfiguration.h"

namespace pkcs11
{

namespace
{

namespace pt = boost::property_tree;
namespace fs = boost::filesystem;

const char *const configFileName = "Quorvane.conf";
const char *const defaultAuthNames[3] = {"QVAuth", "MTAuth", "ICCAuth"};
const char *const defaultSdAid = "F2D8470019BC040304010401";

// The instance is published atomically, so that the first test of
// instance() needs no lock; creation and destruction are serialised by the
// instance lock.
std::mutex g_instanceLock;
std::shared_ptr<const Configuration> g_instance;
bool g_alive = false;
bool g_exitHandlerRegistered = false;
std::atomic<std::size_t> g_loads{0};

void exitHandler()
{
    bool alive;
    {
        std::lock_guard<std::mutex> lock(g_instanceLock);
        alive = g_alive;
    }
    if (alive)
        Configuration::destroyInstance();
}

void refuse(const std::string &path, const char *why)
{
    try {
        qv::Log().error("TARVOPKCS11: configured file " + path + " refused: " + why);
    } catch (...) {
        // The file stays refused whether or not the line is written.
    }
}

std::string textOr(const pt::iptree &tree, const char *key, const char *fallback)
{
    const boost::optional<std::string> value = tree.get_optional<std::string>(key);
    return value ? *value : std::string(fallback);
}

// "true", "false", "1" or "0" with blanks around; anything else is false.
bool flagOf(const pt::iptree &tree, const char *key)
{
    const boost::optional<std::string> value = tree.get_optional<std::string>(key);
    if (!value)
        return false;
    const std::size_t begin = value->find_first_not_of(" \t");
    if (begin == std::string::npos)
        return false;
    const std::size_t end = value->find_last_not_of(" \t");
    const std::string word = value->substr(begin, end - begin + 1);
    return word == "true" || word == "1";
}

// A property tree destroys itself recursively, one stack frame per level:
// a deeply nested file would overflow the stack. The parse fills a tree held
// here, also when it fails half-way, and the tree is taken apart level by
// level without recursion.
class ParsedTree
{
public:
    ParsedTree() = default;
    ParsedTree(const ParsedTree &) = delete;
    ParsedTree &operator=(const ParsedTree &) = delete;
    ~ParsedTree()
    {
        try {
            std::vector<pt::iptree> pending(1);
            pending.back().swap(tree);
            while (!pending.empty()) {
                pt::iptree node;
                node.swap(pending.back());
                pending.pop_back();
                for (auto &child : node) {
                    pending.emplace_back();
                    pending.back().swap(child.second);
                }
            }
        } catch (...) {
            // Out of memory: whatever is left goes the recursive way.
        }
    }

    // INFO syntax; a text that cannot be read or parsed raises
    // CKR_FUNCTION_FAILED.
    void parse(std::istream &in, const std::string &name)
    {
        try {
            pt::info_parser::read_info_internal(in, tree, name, 0);
        } catch (const pt::ptree_error &) {
            P11_THROW(CKR_FUNCTION_FAILED);
        }
    }
    // The same for a file, which is reported when it cannot be used.
    void load(const std::string &path)
    {
        try {
            qv::readInfoFile(path, tree);
        } catch (const pt::ptree_error &) {
            P11_THROW(CKR_FUNCTION_FAILED);
        }
    }

    pt::iptree tree;
};

std::vector<std::string> childNames(const pt::iptree &tree, const char *key)
{
    std::vector<std::string> names;
    for (const auto &child : tree.get_child(key))
        names.push_back(child.first);
    return names;
}

} // namespace

std::string resolveFilePath(const std::string &libraryDirectory, const std::string &name)
{
    if (name.empty())
        return std::string();
    std::string path;
    if (fs::path(name).is_absolute()) {
        path = name;
    } else if (name.find('/') != std::string::npos || name == "." || name == "..") {
        // Only a plain file name may point into the library directory.
        refuse(name, "no plain file name");
        return std::string();
    } else {
        path = libraryDirectory + "/" + name;
    }
    struct stat state {
    };
    if (::stat(path.c_str(), &state) != 0)
        return std::string();
    if ((state.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        refuse(path, "writable by group or others");
        return std::string();
    }
    if (state.st_uid != 0 && state.st_uid != ::geteuid()) {
        refuse(path, "owned by another user");
        return std::string();
    }
    return path;
}

std::shared_ptr<const Configuration> Configuration::instance()
{
    if (std::shared_ptr<const Configuration> current = std::atomic_load(&g_instance))
        return current;
    std::lock_guard<std::mutex> lock(g_instanceLock);
    if (std::shared_ptr<const Configuration> current = std::atomic_load(&g_instance))
        return current;
    auto created = std::make_shared<Configuration>(Key{});
    created->loadData();
    if (!g_exitHandlerRegistered) {
        // Without the handler an instance alive at exit is still freed by
        // the holder's own destruction.
        g_exitHandlerRegistered = std::atexit(exitHandler) == 0;
    }
    g_alive = true;
    std::atomic_store(&g_instance, std::shared_ptr<const Configuration>(created));
    return created;
}

void Configuration::destroyInstance()
{
    std::shared_ptr<const Configuration> ending;
    std::lock_guard<std::mutex> lock(g_instanceLock);
    ending = std::atomic_exchange(&g_instance, std::shared_ptr<const Configuration>());
    g_alive = false;
}

void Configuration::forgetAfterFork() noexcept
{
    // A lock that a parent thread held at the fork is never released here.
    new (&g_instanceLock) std::mutex();
    std::shared_ptr<const Configuration> inherited =
        std::atomic_exchange(&g_instance, std::shared_ptr<const Configuration>());
    if (inherited)
        new std::shared_ptr<const Configuration>(std::move(inherited)); // kept, never released
    g_alive = false;
}

std::shared_ptr<const Configuration> Configuration::loadFromText(const std::string &text)
{
    auto created = std::make_shared<Configuration>(Key{});
    ParsedTree parsed;
    std::istringstream in(text);
    parsed.parse(in, "text");
    created->loadTree(parsed.tree, std::string());
    return created;
}

std::size_t Configuration::loadCount()
{
    return g_loads.load();
}

void Configuration::loadData()
{
    std::vector<std::string> passedOver;
    const std::string path = qv::QVConfiguration::getConfigFilePath(configFileName, passedOver);
    if (path.empty()) {
        // A file passed over as unsafe has been named with the reason.
        if (passedOver.empty())
            qv::reportConfigFileError(configFileName, 0, "found in none of the configuration folders");
        ++g_loads;
        P11_THROW(CKR_FUNCTION_FAILED);
    }
    ParsedTree parsed;
    parsed.load(path);
    loadTree(parsed.tree, path);
}

void Configuration::loadTree(const pt::iptree &tree, const std::string &path)
{
    ++g_loads;
    for (const char *list : {"TARVOPKCS11.AID", "TARVOPKCS11.MECH"}) {
        if (!tree.get_child_optional(list)) {
            if (!path.empty())
                qv::reportConfigFileError(path, 0, std::string("no ") + list + " list");
            P11_THROW(CKR_FUNCTION_FAILED);
        }
    }
    try {
        reloadAppletOnInitToken_ = flagOf(tree, "TARVOPKCS11.ReloadAppletOnInitToken");
        const std::string libraryDirectory = qv::QVConfiguration::getLibraryLocationPath();
        capFile_ = resolveFilePath(libraryDirectory, textOr(tree, "TARVOPKCS11.CapFile", ""));
        keyFile_ = resolveFilePath(libraryDirectory, textOr(tree, "TARVOPKCS11.KeyFile", ""));
        aidList_ = childNames(tree, "TARVOPKCS11.AID");
        mechList_ = childNames(tree, "TARVOPKCS11.MECH");
        sdAid_ = textOr(tree, "TARVOPKCS11.SD_AID", defaultSdAid);
        authNames_[0] = textOr(tree, "TARVOPKCS11.QVAUTH", defaultAuthNames[0]);
        authNames_[1] = textOr(tree, "TARVOPKCS11.MTAUTH", defaultAuthNames[1]);
        authNames_[2] = textOr(tree, "TARVOPKCS11.ICCAUTH", defaultAuthNames[2]);
    } catch (const pt::ptree_error &) {
        P11_THROW(CKR_FUNCTION_FAILED);
    }
}

} // namespace pkcs11
