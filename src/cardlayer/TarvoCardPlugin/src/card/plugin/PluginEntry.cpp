#include "card/plugin/TarvoCardPlugin.h"
#include "plugin/Entry.h"
#include "qv/Visibility.h"

extern "C" QV_VISIBLE void QueryPlugin(plugin::Info *info)
{
    plugin::describePlugin<card::TarvoCardPlugin>(info);
}
