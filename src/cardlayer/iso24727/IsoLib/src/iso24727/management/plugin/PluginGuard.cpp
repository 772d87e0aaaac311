#include "iso24727/management/plugin/PluginGuard.h"

#include <mutex>
#include <vector>

namespace iso24727
{
namespace management
{
namespace plugin
{

void PluginGuard::operator()(::plugin::IPlugin *object) noexcept
{
    if (!object)
        return;
    // The result of finalize does not matter; the object goes either way and
    // a deleter has no one to report to.
    try {
        object->finalize();
    } catch (...) {
    }
    m_info.destroy(object);
}

void keepLoaded(const std::shared_ptr<PluginGuard::PluginLibGuard> &library)
{
    if (!library)
        return;
    static std::mutex lock;
    static std::vector<std::shared_ptr<PluginGuard::PluginLibGuard>> kept;
    std::lock_guard<std::mutex> guard(lock);
    kept.push_back(library);
}

} // namespace plugin
} // namespace management
} // namespace iso24727
