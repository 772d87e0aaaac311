#ifndef ISO24727_MANAGEMENT_PLUGIN_PLUGINREPOSITORY_H
#define ISO24727_MANAGEMENT_PLUGIN_PLUGINREPOSITORY_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "iso24727/management/plugin/IPluginRepository.h"

namespace iso24727
{
namespace management
{
namespace plugin
{

// Finds the plug-in descriptors ("*.plugin") in the library directory,
// loads, checks, creates and initialises each plug-in and files it under its
// type. All loading happens in the constructor; afterwards the repository
// only hands plug-ins out. A plug-in's library stays loaded while any object
// made from it is alive, also after the repository is gone.
class PluginRepository final : public IPluginRepository
{
public:
    struct Version {
        std::uint32_t major;
        std::uint32_t minor;
    };

    // A repository over the library directory of qvcfgl.
    static std::unique_ptr<PluginRepository> create();

    // Loads from the given directory: descriptors are looked for there and
    // the libraries they name are resolved in it.
    explicit PluginRepository(const std::string &libraryDirectory);
    ~PluginRepository() override;
    PluginRepository(const PluginRepository &) = delete;
    PluginRepository &operator=(const PluginRepository &) = delete;

    std::vector<boost::shared_ptr<::plugin::IPlugin>> getPlugins(const std::string &type) override;

private:
    enum State : std::int32_t { Registered = 1, Enabled = 2 };
    struct PluginEntry {
        boost::shared_ptr<::plugin::IPlugin> plugin;
        std::int32_t state;
        std::string name;
    };

    void registerPlugin(const std::string &descriptorPath);
    boost::shared_ptr<::plugin::IPlugin> loadPlugin(const std::string &libraryPath, const std::string &entryPoint,
                                                    const Version &hostVersion);
    bool addPlugin(const std::string &type, const boost::shared_ptr<::plugin::IPlugin> &plugin,
                   const std::string &name);
    bool enablePlugin(const std::string &type, const std::string &name);

    std::string m_libraryDirectory;
    std::map<std::string, Version> m_versions;
    std::map<std::string, std::vector<PluginEntry>> m_plugins;
    std::mutex m_lock;
};

} // namespace plugin
} // namespace management
} // namespace iso24727

#endif
