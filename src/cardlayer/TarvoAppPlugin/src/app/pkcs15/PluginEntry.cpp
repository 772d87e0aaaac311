#include "app/pkcs15/P15ApplicationPlugin.h"
#include "plugin/Entry.h"
#include "qv/Visibility.h"

extern "C" QV_VISIBLE void QueryPlugin(plugin::Info *info)
{
    plugin::describePlugin<app::pkcs15::P15ApplicationPlugin>(info);
}
