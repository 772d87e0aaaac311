#include "iso24727/management/plugin/PluginRepository.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "app/IApplicationPlugin.h"
#include "card/IAppletPlugin.h"
#include "card/ICardPlugin.h"
#include "qv/platform/LoadCheck.h"
#include "iso24727/management/plugin/PluginContext.h"
#include "iso24727/management/plugin/PluginGuard.h"
#include "qv/Log.h"
#include "qv/QVConfiguration.h"
#include "qv/platform/DynamicLibrary.h"

namespace fs = boost::filesystem;

namespace iso24727
{
namespace management
{
namespace plugin
{

namespace
{

const std::string kDescriptorExtension = ".plugin";

bool endsWith(const std::string &text, const std::string &tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Whether the object made for a descriptor implements the interface of the
// type the descriptor states; the node manager uses it as that interface.
bool implementsType(const std::string &type, ::plugin::IPlugin *object)
{
    if (type == "card")
        return dynamic_cast<card::ICardPlugin *>(object) != nullptr;
    if (type == "applet")
        return dynamic_cast<card::IAppletPlugin *>(object) != nullptr;
    if (type == "application")
        return dynamic_cast<app::IApplicationPlugin *>(object) != nullptr;
    return false;
}

// An existing status error is not "missing": it ends the construction.
bool fileExists(const fs::path &path)
{
    boost::system::error_code ec;
    fs::file_status status = fs::status(path, ec);
    if (status.type() == fs::status_error)
        throw fs::filesystem_error("boost::filesystem::status", path, ec);
    return fs::exists(status);
}

} // namespace

std::unique_ptr<PluginRepository> PluginRepository::create()
{
    return std::make_unique<PluginRepository>(qv::QVConfiguration::getLibraryLocationPath());
}

PluginRepository::PluginRepository(const std::string &libraryDirectory) : m_libraryDirectory(libraryDirectory)
{
    m_versions["card"] = Version{0, 0};
    m_versions["applet"] = Version{0, 0};
    m_versions["application"] = Version{0, 0};

    // The whole listing is taken before the first plug-in runs any code.
    std::vector<std::string> descriptors;
    for (fs::directory_iterator it(m_libraryDirectory), end; it != end; ++it) {
        if (fs::is_directory(it->status()))
            continue;
        std::string path = it->path().string();
        if (endsWith(path, kDescriptorExtension))
            descriptors.push_back(path);
    }
    for (const std::string &path : descriptors)
        registerPlugin(path);
}

PluginRepository::~PluginRepository() = default;

std::vector<boost::shared_ptr<::plugin::IPlugin>> PluginRepository::getPlugins(const std::string &type)
{
    std::vector<boost::shared_ptr<::plugin::IPlugin>> result;
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_plugins.find(type);
    if (it == m_plugins.end())
        return result;
    for (const PluginEntry &entry : it->second) {
        if (entry.state == Enabled)
            result.push_back(entry.plugin);
    }
    return result;
}

void PluginRepository::registerPlugin(const std::string &descriptorPath)
{
    qv::Log log;
    log.info("registering plugin " + fs::path(descriptorPath).filename().string());

    // Declared before the try block: a plug-in dropped on a descriptor error
    // is released on the way out, after the error line.
    boost::shared_ptr<::plugin::IPlugin> plugin;
    try {
        if (qv::platform::isUntrustedFile(descriptorPath)) {
            log.error(qv::platform::untrustedFileText(descriptorPath));
            return;
        }
        boost::property_tree::ptree tree;
        boost::property_tree::read_xml(descriptorPath, tree);
        const std::string type = tree.get<std::string>("qvplugin.<xmlattr>.type");
        const std::string fileName = tree.get<std::string>("qvplugin.<xmlattr>.file_name");
        const std::string entryPoint = tree.get<std::string>("qvplugin.<xmlattr>.entry_point");
        const boost::optional<std::string> configFile =
            tree.get_optional<std::string>("qvplugin.<xmlattr>.config_file");

        // Only a plain name, resolved inside the library directory: a
        // descriptor must not lead the loader anywhere else.
        std::string libraryPath;
        if (qv::platform::isPlainFileName(fileName)) {
            fs::path candidate = fs::path(m_libraryDirectory) / (fileName + ".so");
            if (fileExists(candidate))
                libraryPath = candidate.string();
        }
        if (libraryPath.empty()) {
            log.error("Referenced library " + fileName + " does not exist");
            return;
        }
        auto version = m_versions.find(type);
        if (version == m_versions.end()) {
            log.error("Referenced library " + libraryPath + " is an unsupported plugin type: " + type);
            return;
        }
        if (qv::platform::isUntrustedFile(libraryPath)) {
            log.error(qv::platform::untrustedFileText(libraryPath));
            return;
        }

        plugin = loadPlugin(libraryPath, entryPoint, version->second);
        if (!plugin)
            return;
        if (!implementsType(type, plugin.get())) {
            log.error("Referenced library " + libraryPath + " does not implement the plugin type: " + type);
            return;
        }

        std::map<std::string, std::string> values;
        values["plugin.path"] = libraryPath;
        if (configFile)
            values["plugin.conf"] = qv::QVConfiguration::getConfigFilePath(*configFile);
        {
            PluginContext context(values);
            plugin->initialize(context);
        }

        // A second descriptor of the same type and file name loses: its
        // plug-in is dropped with the local pointer.
        if (addPlugin(type, plugin, fileName))
            enablePlugin(type, fileName);
    } catch (const boost::property_tree::ptree_error &) {
        // The plug-in, if any, outlives this handler and so the exception.
        log.error("Could not parse plugin configuration file");
    } catch (...) {
        if (plugin) {
            if (PluginGuard *deleter = boost::get_deleter<PluginGuard>(plugin))
                keepLoaded(deleter->library());
        }
        throw;
    }
}

boost::shared_ptr<::plugin::IPlugin>
PluginRepository::loadPlugin(const std::string &libraryPath, const std::string &entryPoint, const Version &hostVersion)
{
    qv::Log log;
    qv::platform::DynamicLibrary library;
    std::string error;
    int code = 0;
    if (!library.load(libraryPath, error, code)) {
        log.error("Could not load plugin");
        return boost::shared_ptr<::plugin::IPlugin>();
    }
    // From here every way out that makes no plug-in unloads the library
    // with the last reference to this guard.
    auto libraryGuard = std::make_shared<PluginGuard::PluginLibGuard>(libraryPath, std::move(library));

    // Errors of the plug-in's code are handled once its exception is gone:
    // the exception may belong to the library released on the way out.
    ::plugin::Info info{};
    ::plugin::IPlugin *object = nullptr;
    std::string parseError;
    bool parseFailed = false;
    try {
        auto query = reinterpret_cast<QueryPluginFunction>(libraryGuard->symbol(entryPoint.c_str()));
        if (!query) {
            log.error("Could not get expected entry point function");
            return boost::shared_ptr<::plugin::IPlugin>();
        }
        query(&info);
        if (info.major != hostVersion.major || info.minor > hostVersion.minor) {
            log.error("Version mismatch detected");
            return boost::shared_ptr<::plugin::IPlugin>();
        }
        if (!info.create || !info.destroy) {
            log.error("Required plugin functions not set by plugin");
            return boost::shared_ptr<::plugin::IPlugin>();
        }
        object = info.create();
    } catch (const boost::property_tree::ptree_error &e) {
        parseError = e.what();
        parseFailed = true;
    } catch (...) {
        keepLoaded(libraryGuard);
        throw;
    }
    if (parseFailed) {
        libraryGuard.reset();
        throw boost::property_tree::ptree_error(parseError);
    }
    if (!object)
        return boost::shared_ptr<::plugin::IPlugin>();
    // Should the pointer's bookkeeping fail, the guard still releases the
    // object before the exception leaves.
    return boost::shared_ptr<::plugin::IPlugin>(object, PluginGuard(info, std::move(libraryGuard)));
}

bool PluginRepository::addPlugin(const std::string &type, const boost::shared_ptr<::plugin::IPlugin> &plugin,
                                 const std::string &name)
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<PluginEntry> &entries = m_plugins[type];
    for (const PluginEntry &entry : entries) {
        if (entry.name == name)
            return false;
    }
    entries.push_back(PluginEntry{plugin, Registered, name});
    return true;
}

bool PluginRepository::enablePlugin(const std::string &type, const std::string &name)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_plugins.find(type);
    if (it == m_plugins.end())
        return false;
    for (PluginEntry &entry : it->second) {
        if (entry.name == name) {
            entry.state = Enabled;
            return true;
        }
    }
    return false;
}

} // namespace plugin
} // namespace management
} // namespace iso24727
