#ifndef QVTEST_COPYFILE_H
#define QVTEST_COPYFILE_H

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace qvtest
{

// Copies a file's bytes and permission bits (a plug-in stays loadable) to a
// new file; an existing target is an error. boost::filesystem::copy_file
// fails with "Invalid cross-device link" when the two files lie on different
// filesystems, as the build tree and a tmpfs /tmp do, hence plain read and
// write.
inline void copyFile(const std::string &from, const std::string &to)
{
    const auto fail = [&](int error) {
        throw std::system_error(error, std::generic_category(), "copying " + from + " to " + to);
    };
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        fail(errno);
    struct stat st {
    };
    if (fstat(in, &st) != 0) {
        const int error = errno;
        close(in);
        fail(error);
    }
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        const int error = errno;
        close(in);
        fail(error);
    }
    int error = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            error = got < 0 ? errno : 0;
            break;
        }
        for (ssize_t done = 0; done < got && error == 0;) {
            const ssize_t put = write(out, buffer + done, static_cast<size_t>(got - done));
            if (put >= 0)
                done += put;
            else if (errno != EINTR)
                error = errno;
        }
        if (error != 0)
            break;
    }
    // fchmod ignores the umask, so the target gets the source's bits as they are.
    if (error == 0 && fchmod(out, st.st_mode & 07777) != 0)
        error = errno;
    if (close(out) != 0 && error == 0)
        error = errno;
    close(in);
    if (error != 0) {
        // No half-written copy for a later step to load.
        unlink(to.c_str());
        fail(error);
    }
}

} // namespace qvtest

#endif
