// The library's two entry points, the only symbols it exports.
#include <memory>

#include "PcscTerminalFactoryImpl.h"
#include "pcscplug_export.h"

extern "C" {

PCSCPLUG_EXPORT ifd::plugin::ITerminalFactory *CreateFactory()
{
    // No exception crosses the C entry point: out of memory gives null.
    try {
        return std::make_unique<ifd::plugin::pcsc::PcscTerminalFactoryImpl>().release();
    } catch (...) {
        return nullptr;
    }
}

PCSCPLUG_EXPORT void DestroyObject(ifd::plugin::PluginBaseObject *object)
{
    delete object;
}
}
