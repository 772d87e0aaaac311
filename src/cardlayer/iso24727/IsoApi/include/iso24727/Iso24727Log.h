#ifndef ISO24727_ISO24727LOG_H
#define ISO24727_ISO24727LOG_H

#include <string>

#include "qv/Log.h"

// Call-trace logger of the ISO/IEC 24727-3 layer: a qv::Log under a type of
// its own, opened with a channel ("iso24727-R" in the service, "iso24727-C"
// in the client library) where other traces name their class, so the scope
// reads "<channel>::<function>(...)". Header-only so that both deliverables
// build it from the same text.
class Iso24727Log : public qv::Log
{
public:
    Iso24727Log(const std::string &channel, const std::string &signature) : qv::Log(channel, signature) {}
    // For __PRETTY_FUNCTION__: with tracing off the signature is not copied.
    Iso24727Log(const std::string &channel, const char *signature) : qv::Log(channel, signature) {}
    ~Iso24727Log() override = default;
};

#endif
