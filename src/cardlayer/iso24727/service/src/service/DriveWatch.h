#ifndef ISO24727_SERVICE_DRIVEWATCH_H
#define ISO24727_SERVICE_DRIVEWATCH_H

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace iso24727
{
namespace service
{

// One line of a mount table in the form of /proc/<pid>/mountinfo.
struct MountEntry {
    int id = 0;
    unsigned major = 0;
    unsigned minor = 0;
    std::string mountPoint;
    std::string source;
};

// Lines that do not parse are skipped.
std::vector<MountEntry> parseMountInfo(const std::string &text);

// The mount that holds path (an absolute path without links): the longest
// mount point that is path or a parent of it; the latest such mount wins.
std::optional<MountEntry> mountOf(const std::vector<MountEntry> &table, const std::string &path);

// Where the mount table comes from, and the news that it changed.
class IMountTable
{
public:
    virtual ~IMountTable() = default;
    virtual std::string read() = 0;
    // Waits for a change; false when cancelFd became readable first.
    virtual bool waitChange(int cancelFd) = 0;
};

// Whether the block device major:minor holds removable media.
class IRemovableMedia
{
public:
    virtual ~IRemovableMedia() = default;
    virtual bool isRemovable(unsigned major, unsigned minor) = 0;
};

// /proc/self/mountinfo, which polls POLLPRI when a mount comes or goes.
class ProcMountTable final : public IMountTable
{
public:
    ProcMountTable();
    ~ProcMountTable() override;
    std::string read() override;
    bool waitChange(int cancelFd) override;

private:
    int fd_ = -1;
};

// The removable flag of the disk under /sys/dev/block.
class SysfsRemovableMedia final : public IRemovableMedia
{
public:
    bool isRemovable(unsigned major, unsigned minor) override;
};

// Ends the service when the removable medium it runs from goes away: the
// decision which mount to watch, and the watch.
class DriveWatch
{
public:
    DriveWatch(IMountTable &table, IRemovableMedia &media);

    // Picks the mount of argumentPath when it is not empty, else the one of
    // programPath; it is watched only when it sits on removable media.
    // Returns whether there is something to watch.
    bool decide(const std::string &programPath, const std::string &argumentPath);
    const std::optional<MountEntry> &watched() const { return watched_; }

    // True once the watched mount is no longer in the table.
    bool mountGone();

    // Waits for changes until the watched mount is gone (then calls gone and
    // returns) or cancelFd becomes readable.
    void run(int cancelFd, const std::function<void()> &gone);

private:
    IMountTable &table_;
    IRemovableMedia &media_;
    std::optional<MountEntry> watched_;
};

} // namespace service
} // namespace iso24727

#endif
