#ifndef PLUGIN_INFO_H
#define PLUGIN_INFO_H

#include <cstdint>

namespace plugin
{

class IPlugin;

// What a plug-in library's entry function reports: the interface version it
// was built for and the functions that make and delete its plug-in object.
// The host zeroes the record before the call.
struct Info {
    std::uint32_t major;
    std::uint32_t minor;
    IPlugin *(*create)();
    void (*destroy)(IPlugin *);
};

} // namespace plugin

// The entry function, exported with C linkage under the name a descriptor's
// entry_point gives.
extern "C" {
typedef void (*QueryPluginFunction)(plugin::Info *);
}

#endif
