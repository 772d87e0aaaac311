/*
 * Finds out whether a program lies on a removable medium and reports when that medium's mount
 * disappears. decide resolves the path, picks its mount from the parsed mount table and asks for
 * the removable flag of the device. The mount it accepts is kept in watched_, which mountGone and
 * run depend on: without a successful decide both return at once. run then sleeps until the table
 * changes and checks the mount again each time.
 */
#include "service/DriveWatch.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace iso24727
{
namespace service
{

namespace
{

// mountinfo writes blank, tab, line feed and backslash as \ooo.
std::string unescape(const std::string &field)
{
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // For \040 the sum is 0*64 + 4*8 + 0 = 32, a blank. A first digit of at most 3 keeps the
        // value within one byte (\377 is 255); a cut-off escape is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
            field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// A bare prefix is not enough: /media/usb holds /media/usb/app but not /media/usb2/app, where a 2
// follows the prefix instead of a slash. The root is handled apart because its own slash ends the
// prefix.
bool within(const std::string &path, const std::string &mountPoint)
{
    if (mountPoint == "/")
        return !path.empty() && path[0] == '/';
    return path.compare(0, mountPoint.size(), mountPoint) == 0 &&
           (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

std::string realPath(const std::string &path)
{
    char buffer[PATH_MAX];
    if (!realpath(path.c_str(), buffer))
        return std::string();
    return buffer;
}

bool readFlag(const std::string &path)
{
    std::ifstream in(path);
    int value = 0;
    // A file that is absent or holds no number counts as false.
    return in >> value && value == 1;
}

} // namespace

std::vector<MountEntry> parseMountInfo(const std::string &text)
{
    // id parent major:minor root mount-point options ... - type source ...
    std::vector<MountEntry> table;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        MountEntry entry;
        std::string parent, device, root, point, field;
        if (!(fields >> entry.id >> parent >> device >> root >> point))
            continue;
        auto colon = device.find(':');
        if (colon == std::string::npos)
            continue;
        char *end = nullptr;
        unsigned long major = std::strtoul(device.c_str(), &end, 10);
        // The digits must run right up to the colon, and the minor's to the end of the field: 8:17
        // gives 8 and 17, while a line with anything else is skipped.
        if (end != device.c_str() + colon)
            continue;
        const char *minorText = device.c_str() + colon + 1;
        unsigned long minor = std::strtoul(minorText, &end, 10);
        if (end == minorText || *end != '\0')
            continue;
        entry.major = static_cast<unsigned>(major);
        entry.minor = static_cast<unsigned>(minor);
        entry.mountPoint = unescape(point);
        // The number of optional fields varies, so they are skipped up to the lone dash.
        while (fields >> field && field != "-") {
        }
        std::string type;
        if (field == "-" && fields >> type >> field)
            entry.source = unescape(field);
        table.push_back(entry);
    }
    return table;
}

std::optional<MountEntry> mountOf(const std::vector<MountEntry> &table, const std::string &path)
{
    std::optional<MountEntry> best;
    // The longest mount point wins, so /media/usb beats /. On equal length the later line wins, as
    // a later mount on the same point covers the earlier one.
    for (const auto &entry : table)
        if (within(path, entry.mountPoint) && (!best || entry.mountPoint.size() >= best->mountPoint.size()))
            best = entry;
    return best;
}

ProcMountTable::ProcMountTable()
{
    fd_ = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
}

ProcMountTable::~ProcMountTable()
{
    if (fd_ >= 0)
        close(fd_);
}

std::string ProcMountTable::read()
{
    std::string text;
    // The descriptor stays open between calls, so each read must go back to the start. Failure
    // yields an empty text.
    if (fd_ < 0 || lseek(fd_, 0, SEEK_SET) < 0)
        return text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

bool ProcMountTable::waitChange(int cancelFd)
{
    for (;;) {
        pollfd set[2] = {{fd_, POLLPRI, 0}, {cancelFd, POLLIN, 0}};
        int n = poll(set, 2, -1);
        if (n < 0 && errno == EINTR)
            continue;
        // Cancelling takes precedence when both descriptors are ready.
        if (n < 0 || set[1].revents)
            return false;
        if (set[0].revents & (POLLPRI | POLLERR))
            return true;
    }
}

bool SysfsRemovableMedia::isRemovable(unsigned major, unsigned minor)
{
    std::string device = realPath("/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor));
    if (device.empty())
        return false;
    // A partition carries no flag of its own: its disk is the parent folder.
    struct stat st {
    };
    // A partition folder such as .../sdb/sdb1 is cut to .../sdb before the flag is read.
    if (stat((device + "/partition").c_str(), &st) == 0)
        device = device.substr(0, device.rfind('/'));
    return readFlag(device + "/removable");
}

DriveWatch::DriveWatch(IMountTable &table, IRemovableMedia &media) : table_(table), media_(media) {}

bool DriveWatch::decide(const std::string &programPath, const std::string &argumentPath)
{
    // A refused path must not leave the mount of an earlier decide watched.
    watched_.reset();
    const std::string &given = argumentPath.empty() ? programPath : argumentPath;
    // Links are followed where the path exists; a path that does not is
    // taken as it stands.
    std::string path = realPath(given);
    if (path.empty())
        path = given;
    if (path.empty() || path[0] != '/')
        return false;
    auto mount = mountOf(parseMountInfo(table_.read()), path);
    // Major 0 marks file systems without a block device, such as tmpfs, which have no entry to ask
    // in sysfs.
    if (!mount || mount->major == 0 || !media_.isRemovable(mount->major, mount->minor))
        return false;
    watched_ = mount;
    return true;
}

bool DriveWatch::mountGone()
{
    if (!watched_)
        return false;
    for (const auto &entry : parseMountInfo(table_.read()))
        if (entry.id == watched_->id && entry.major == watched_->major && entry.minor == watched_->minor)
            return false;
    return true;
}

void DriveWatch::run(int cancelFd, const std::function<void()> &gone)
{
    if (!watched_)
        return;
    // Changes to other mounts lead back to waiting. gone is called at most once, and not when the
    // wait was cancelled.
    while (table_.waitChange(cancelFd)) {
        if (mountGone()) {
            gone();
            return;
        }
    }
}

} // namespace service
} // namespace iso24727
