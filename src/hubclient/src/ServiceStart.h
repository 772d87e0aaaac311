#ifndef HUBCLIENT_SERVICESTART_H
#define HUBCLIENT_SERVICESTART_H

#include <string>

namespace qv
{
namespace iso24727
{
namespace client
{

// Whether a service of this user can listen at all: the runtime directory
// is private and the socket's path fits. When not, the reason goes to the
// log.
bool serviceCanListen();

// The "cardhub" beside this library, when it could be started: a service
// can listen, and the program is there. "" otherwise, with the reason in
// the log.
std::string serviceProgram();

// Starts "cardhub" from the directory of this library and waits for the
// process it started (which detaches and ends at once). True when the
// process could be started; false when the library's directory cannot be
// found or the program cannot be started there.
bool startService();

} // namespace client
} // namespace iso24727
} // namespace qv

#endif
