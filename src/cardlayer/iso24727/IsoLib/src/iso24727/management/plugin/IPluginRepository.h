#ifndef ISO24727_MANAGEMENT_PLUGIN_IPLUGINREPOSITORY_H
#define ISO24727_MANAGEMENT_PLUGIN_IPLUGINREPOSITORY_H

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "plugin/IPlugin.h"

namespace iso24727
{
namespace management
{
namespace plugin
{

// Hands out the loaded card, applet and application plug-ins by type.
class IPluginRepository
{
public:
    virtual ~IPluginRepository() = default;
    // The plug-ins of type ("card", "applet", "application") in the order
    // they were registered; empty for a type without any.
    virtual std::vector<boost::shared_ptr<::plugin::IPlugin>> getPlugins(const std::string &type) = 0;
};

} // namespace plugin
} // namespace management
} // namespace iso24727

#endif
