#ifndef IFD_PLUGIN_PLUGINGUARD_H
#define IFD_PLUGIN_PLUGINGUARD_H

#include <memory>
#include <string>

#include "plugin/IPlugin.h"
#include "plugin/Info.h"
#include "qv/platform/DynamicLibrary.h"

namespace iso24727
{
namespace management
{
namespace plugin
{

// Deleter of every plug-in pointer the loader hands out: finalises the
// object and gives it back to its own library. The library reference it
// holds goes when the deleter itself is discarded, after the object.
class PluginGuard
{
public:
    // Owner of one loaded library, shared by the objects of that load; the
    // library is unloaded when the last of them is gone.
    class PluginLibGuard
    {
    public:
        PluginLibGuard(const std::string &path, qv::platform::DynamicLibrary library)
            : m_path(path), m_library(std::move(library))
        {
        }
        PluginLibGuard(const PluginLibGuard &) = delete;
        PluginLibGuard &operator=(const PluginLibGuard &) = delete;
        const std::string &path() const { return m_path; }
        void *symbol(const char *name) const { return m_library.symbol(name); }

    private:
        std::string m_path;
        qv::platform::DynamicLibrary m_library;
    };

    PluginGuard(const ::plugin::Info &info, std::shared_ptr<PluginLibGuard> library)
        : m_info(info), m_library(std::move(library))
    {
    }
    void operator()(::plugin::IPlugin *object) noexcept;
    const std::shared_ptr<PluginLibGuard> &library() const { return m_library; }

private:
    ::plugin::Info m_info;
    std::shared_ptr<PluginLibGuard> m_library;
};

// Keeps a library loaded until the process ends. For an exception that
// leaves plug-in code and travels on to the repository's creator: its type
// information and destructor may live in that library.
void keepLoaded(const std::shared_ptr<PluginGuard::PluginLibGuard> &library);

} // namespace plugin
} // namespace management
} // namespace iso24727

#endif
