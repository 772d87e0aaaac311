#ifndef IFD_PLUGIN_PLUGINCONTEXT_H
#define IFD_PLUGIN_PLUGINCONTEXT_H

#include <map>
#include <string>

#include "plugin/IContext.h"

namespace iso24727
{
namespace management
{
namespace plugin
{

// The properties one plug-in gets at start-up, held as a copy of its own.
class PluginContext final : public ::plugin::IContext
{
public:
    explicit PluginContext(const std::map<std::string, std::string> &values) : m_values(values) {}
    boost::optional<std::string> getValue(const std::string &key) const override
    {
        auto it = m_values.find(key);
        if (it == m_values.end())
            return boost::none;
        return it->second;
    }

private:
    std::map<std::string, std::string> m_values;
};

} // namespace plugin
} // namespace management
} // namespace iso24727

#endif
