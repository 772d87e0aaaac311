#include "plugin/Info.h"
#include "qv/Visibility.h"
#include "tarvo/applet/TarvoAppletPlugin.h"

namespace
{

plugin::IPlugin *createPlugin()
{
    return new tarvo::TarvoAppletPlugin();
}

void destroyPlugin(plugin::IPlugin *object)
{
    delete object;
}

} // namespace

extern "C" QV_VISIBLE void QueryPlugin(plugin::Info *info)
{
    info->major = 0;
    info->minor = 0;
    info->create = createPlugin;
    info->destroy = destroyPlugin;
}
