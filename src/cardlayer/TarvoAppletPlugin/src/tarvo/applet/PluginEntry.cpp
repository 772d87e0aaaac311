#include "plugin/Entry.h"
#include "qv/Visibility.h"
#include "tarvo/applet/TarvoAppletPlugin.h"

extern "C" QV_VISIBLE void QueryPlugin(plugin::Info *info)
{
    plugin::describePlugin<tarvo::TarvoAppletPlugin>(info);
}
