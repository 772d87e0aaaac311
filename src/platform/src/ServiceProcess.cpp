#include "qv/platform/ServiceProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qv
{
namespace platform
{

namespace
{

sigset_t stopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

} // namespace

void closeInheritedDescriptors()
{
    // A closed standard stream would hand its number to the next file we
    // open, and our error lines would land in it.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) < 0)
            break;
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3u, ~0u, 0u) == 0)
        return;
#endif
    // Without close_range: collect the open descriptors first, since
    // closing while the directory is read would disturb the listing.
    int list[1024];
    int count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        int own = dirfd(dir);
        while (dirent *entry = readdir(dir)) {
            char *end = nullptr;
            long fd = std::strtol(entry->d_name, &end, 10);
            if (end != entry->d_name && *end == '\0' && fd > 2 && fd != own && count < 1024)
                list[count++] = static_cast<int>(fd);
        }
        closedir(dir);
    }
    for (int i = 0; i < count; ++i)
        close(list[i]);
}

int takeInstanceLock(const std::string &path, int &fd, const std::function<bool()> &waitMore)
{
    fd = -1;
    int f = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f < 0)
        return errno;
    struct stat st {
    };
    // Only a plain file of our own serves as the lock.
    if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(f);
        return EPERM;
    }
    if ((st.st_mode & 077) != 0 && fchmod(f, 0600) != 0) {
        int error = errno;
        close(f);
        return error;
    }
    while (flock(f, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        int error = errno == EAGAIN ? EWOULDBLOCK : errno;
        if (error == EWOULDBLOCK && waitMore && waitMore())
            continue;
        close(f);
        return error;
    }
    fd = f;
    return 0;
}

int detachChild(long &child)
{
    child = 0;
    pid_t pid = fork();
    if (pid < 0)
        return errno;
    if (pid > 0) {
        child = static_cast<long>(pid);
        return 0;
    }
    // Fails only for a process group leader, which a fresh child never is.
    setsid();
    return 0;
}

void blockStopSignals()
{
    sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int waitStopSignal()
{
    sigset_t set = stopSignals();
    int number = 0;
    while (sigwait(&set, &number) != 0) {
    }
    return number;
}

int waitStopSignalFor(unsigned ms)
{
    sigset_t set = stopSignals();
    timespec wait{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    for (;;) {
        const int number = sigtimedwait(&set, nullptr, &wait);
        if (number > 0)
            return number;
        // An interruption starts the wait anew: it only makes it longer.
        if (errno != EINTR)
            return 0;
    }
}

int raiseDescriptorLimit(unsigned long long wanted, unsigned long long &allowed)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return errno;
    allowed = limit.rlim_cur;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted ? wanted : limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0)
            return errno;
        allowed = raised.rlim_cur;
    }
    return 0;
}

int openProcessWatch(long pid, int &fd)
{
    fd = -1;
#ifdef SYS_pidfd_open
    long r = syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u);
    if (r < 0)
        return errno;
    fd = static_cast<int>(r);
    // pidfd_open gives close-on-exec descriptors already; made sure here.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return 0;
#else
    (void)pid;
    return ENOSYS;
#endif
}

bool processEnded(int watchFd)
{
    pollfd p{watchFd, POLLIN, 0};
    int n;
    while ((n = poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    return n > 0;
}

void nameThread(const char *name)
{
    char shortName[16] = {};
    for (int i = 0; i < 15 && name[i]; ++i)
        shortName[i] = name[i];
    pthread_setname_np(pthread_self(), shortName);
}

std::string programPath()
{
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return std::string();
    return std::string(buffer, static_cast<std::size_t>(n));
}

} // namespace platform
} // namespace qv
