#ifndef PLUGIN_ENTRY_H
#define PLUGIN_ENTRY_H

#include "plugin/IPlugin.h"
#include "plugin/Info.h"

namespace plugin
{

// The record an entry function reports for a plug-in class that is made with
// new and its default constructor, and deleted with delete.
template <class Plugin> void describePlugin(Info *info)
{
    info->major = 0;
    info->minor = 0;
    info->create = []() -> IPlugin * { return new Plugin(); };
    info->destroy = [](IPlugin *object) { delete object; };
}

} // namespace plugin

#endif
