#include "app/pkcs15/P15ApplicationPlugin.h"
#include "plugin/Info.h"
#include "qv/Visibility.h"

namespace
{

plugin::IPlugin *createPlugin()
{
    return new app::pkcs15::P15ApplicationPlugin();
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
