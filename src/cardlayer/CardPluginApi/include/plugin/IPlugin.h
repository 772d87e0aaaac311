#ifndef PLUGIN_IPLUGIN_H
#define PLUGIN_IPLUGIN_H

#include "plugin/IContext.h"
#include "qv/Visibility.h"

namespace plugin
{

// Base of every card, applet and application plug-in object. Each kind's
// interface derives from this one alone and continues its operations, so
// the host can use the created object as its kind's interface.
class QV_VISIBLE IPlugin
{
public:
    // The plug-in's destroy function deletes through this.
    virtual ~IPlugin() = default;
    // Called once, right after creation, before any other use.
    virtual void initialize(IContext &context) = 0;
    // Reserved; the host never calls these two.
    virtual void start() = 0;
    virtual void stop() = 0;
    // Called once, immediately before the destroy function.
    virtual void finalize() = 0;
};

} // namespace plugin

#endif
