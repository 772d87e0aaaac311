// The library's two entry points, the only symbols it exports.
#include <cstdlib>
#include <memory>

#include "PcscTerminalFactoryImpl.h"
#include "pcscplug_export.h"

extern "C" {

PCSCPLUG_EXPORT ifd::plugin::ITerminalFactory *CreateFactory()
{
    // pcsc-lite's client, unless told not to block before the process's
    // first context, repeats a call that another program's transaction
    // refuses for as long as that lasts; the channels repeat such calls
    // themselves, within their callers' limits.
    setenv("PCSCLITE_NO_BLOCKING", "1", 0);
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
