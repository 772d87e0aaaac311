// Test programs that count the starts of cardhub export a posix_spawn of
// their own (link with -Wl,--export-dynamic-symbol=posix_spawn); these are
// the pieces every such hook shares.
#pragma once

#include <dlfcn.h>
#include <spawn.h>

#include <cstring>

namespace qvtest
{

// Whether the program spawned is a cardhub, whatever folder it lies in.
inline bool spawnsCardhub(const char *path)
{
    static const char kName[] = "/cardhub";
    const std::size_t length = path ? std::strlen(path) : 0;
    return length >= sizeof kName - 1 && std::strcmp(path + length - (sizeof kName - 1), kName) == 0;
}

// Hands the spawn on to the C library's posix_spawn.
inline int nextSpawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
                     const posix_spawnattr_t *attributes, char *const argv[], char *const envp[])
{
    using Spawn = int (*)(pid_t *, const char *, const posix_spawn_file_actions_t *, const posix_spawnattr_t *,
                          char *const[], char *const[]);
    static const Spawn next = reinterpret_cast<Spawn>(dlsym(RTLD_NEXT, "posix_spawn"));
    return next(pid, path, actions, attributes, argv, envp);
}

} // namespace qvtest
