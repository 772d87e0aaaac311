#ifndef ISO24727_SERVICE_SERVERSETTINGS_H
#define ISO24727_SERVICE_SERVERSETTINGS_H

#include <string>

#include "service/PipeServer.h"

namespace iso24727
{
namespace service
{

// The pipe server's settings from the section ISO24727S of the INFO file
// (KeyAgreementTimeout, RequestTimeout and IdleWorkerTime in milliseconds,
// MaxConnections, MaxBufferedBytes). A missing or unreadable file, or a missing key, keeps
// the default; a value that is not a number in range keeps it too, with a
// line on the error stream.
ServerSettings readServerSettings(const std::string &file);
// The same from "Quorvane.conf" found by the configuration search order.
ServerSettings readServerSettings();

} // namespace service
} // namespace iso24727

#endif
