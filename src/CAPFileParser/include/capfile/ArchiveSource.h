#ifndef CAPFILE_ARCHIVESOURCE_H
#define CAPFILE_ARCHIVESOURCE_H

#include <cstddef>
#include <cstdint>

namespace card::util::capfile
{

// The bytes of an archive as the zip reader sees them: a file opened once
// and checked, or (for the fuzz targets) bytes in memory.
class ArchiveSource
{
public:
    virtual ~ArchiveSource() = default;
    // Bytes read at the position, which moves on; 0 at the end or on error.
    virtual std::size_t Read(void *buffer, std::size_t length) = 0;
    virtual std::uint64_t Tell() = 0;
    // origin: SEEK_SET, SEEK_CUR or SEEK_END; false when refused.
    virtual bool Seek(std::int64_t offset, int origin) = 0;
    virtual void Close() = 0;
    virtual bool Failed() const = 0;
};

} // namespace card::util::capfile

#endif
