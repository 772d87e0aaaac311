/*
 * Serves a caller's byte array to the zip reader as if it were a file, so a fuzz input needs no
 * disk. Read and Seek share one position, which stays between 0 and the size.
 */
#ifndef CAPFILE_FUZZ_MEMORYARCHIVE_H
#define CAPFILE_FUZZ_MEMORYARCHIVE_H

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "capfile/ArchiveSource.h"

namespace capfuzz
{

// Archive bytes in memory, read through the parser's own file-function table.
class MemoryArchive final : public card::util::capfile::ArchiveSource
{
public:
    MemoryArchive(const unsigned char *bytes, std::size_t size) : bytes_(bytes), size_(size) {}

    std::size_t Read(void *buffer, std::size_t length) override
    {
        // A short count is returned near the end, and 0 at it.
        const std::size_t count = position_ < size_ ? std::min(length, size_ - position_) : 0;
        if (count)
            std::memcpy(buffer, bytes_ + position_, count);
        position_ += count;
        return count;
    }
    std::uint64_t Tell() override { return position_; }
    bool Seek(std::int64_t offset, int origin) override
    {
        const std::int64_t base = origin == SEEK_SET   ? 0
                                  : origin == SEEK_CUR ? static_cast<std::int64_t>(position_)
                                                       : static_cast<std::int64_t>(size_);
        const std::int64_t target = base + offset;
        // The end itself is a valid target, which lets a reader find the size with Seek and Tell;
        // a refused seek leaves the position alone.
        if (target < 0 || target > static_cast<std::int64_t>(size_))
            return false;
        position_ = static_cast<std::size_t>(target);
        return true;
    }
    void Close() override {}
    bool Failed() const override { return false; }

private:
    // Borrowed, not copied: the array must outlive this object.
    const unsigned char *bytes_;
    std::size_t size_;
    std::size_t position_ = 0;
};

} // namespace capfuzz

#endif
