#ifndef ISO24727_SERVICE_SERVICEHOST_H
#define ISO24727_SERVICE_SERVICEHOST_H

#include "qv/marshal/CallTable.h"
#include "service/ClientWatch.h"

namespace iso24727
{
namespace service
{

// The entry points given, with every one missing answering as a call the
// service does not serve.
qv::marshal::EntryPoints completeEntryPoints(qv::marshal::EntryPoints entries);

// The service program: one instance per user (a lock file in the private
// runtime directory), the socket beside it, a detached serving child, and
// the orderly stop on SIGTERM, SIGINT or SIGHUP. A start that finds the lock
// held while nobody listens on the socket waits up to 5 s for it (the holder
// is ending); one that finds a listener leaves at once. argv[1], when given,
// names a path whose mount is watched instead of the program's own. Returns
// the exit status: 255 when the start fails or another instance serves; the
// process that was started exits 0 as soon as its serving child runs.
int runServiceHost(int argc, char **argv, const qv::marshal::EntryPoints &entries, IClientRelease &release);

} // namespace service
} // namespace iso24727

#endif
