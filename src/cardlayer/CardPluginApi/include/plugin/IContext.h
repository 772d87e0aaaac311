#ifndef PLUGIN_ICONTEXT_H
#define PLUGIN_ICONTEXT_H

#include <string>

#include <boost/optional.hpp>

#include "qv/Visibility.h"

namespace plugin
{

// Read-only properties the host hands a plug-in at start-up. Keys compare
// exactly. The context lives only for the initialize call: a plug-in copies
// what it needs.
class QV_VISIBLE IContext
{
public:
    virtual ~IContext() = default;
    // The value under key, or none when the key is absent.
    virtual boost::optional<std::string> getValue(const std::string &key) const = 0;
};

} // namespace plugin

#endif
