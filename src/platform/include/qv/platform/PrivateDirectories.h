#ifndef QV_PLATFORM_PRIVATEDIRECTORIES_H
#define QV_PLATFORM_PRIVATEDIRECTORIES_H

#include <string>

namespace qv
{
namespace platform
{

// The effective user id: the unit that owns per-session objects here.
unsigned long effectiveUserId();

// True when path is a directory (not a symbolic link) owned by the effective
// user with no access for group or others.
bool isPrivateDirectory(const std::string &path);

// The user's folder for transient files: $XDG_RUNTIME_DIR when it is set
// and private; otherwise /tmp/tarvo-<uid>, created 0700 when missing and
// used only when private. "" when neither can be had.
std::string privateTempDirectory();

// The user's runtime directory, where the service's lock file and socket
// live: $XDG_RUNTIME_DIR when it is set and private; otherwise
// $XDG_CACHE_HOME (else $HOME/.cache) + "/tarvo/run-<host name>", created
// 0700 when missing and used only when private. "" when neither can be
// had; problem then says why, naming the folder at fault.
std::string privateRuntimeDirectory(std::string *problem = nullptr);

// Creates path and its missing parents, new directories with the given
// mode. Returns 0, or the errno of the step that failed.
int createDirectories(const std::string &path, unsigned mode);

} // namespace platform
} // namespace qv

#endif
