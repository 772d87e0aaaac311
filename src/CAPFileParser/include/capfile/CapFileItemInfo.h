#ifndef CAPFILE_CAPFILEITEMINFO_H
#define CAPFILE_CAPFILEITEMINFO_H

#include <cstdint>
#include <string>

namespace card::util::capfile
{

// The numbers of one archive entry as the zip directory gives them.
struct CAPFILE_ITEMINFO_TAG {
    std::uint32_t size;
    std::uint32_t versionMadeBy;
    std::uint32_t versionNeeded;
    std::uint32_t flags;
    std::uint32_t compressionMethod;
    std::uint32_t dosDate;
    std::uint32_t crc32;
    std::uint32_t compressedSize;
    std::uint32_t uncompressedSize;
    // Disk number, name, extra and comment lengths: never filled, always 0.
    std::uint32_t reserved[4];
    std::uint32_t internalAttributes;
    std::uint32_t externalAttributes;
};
static_assert(sizeof(CAPFILE_ITEMINFO_TAG) == 60, "the entry record is fifteen 32-bit fields");

// A read of one chunk of the current entry into the caller's buffer.
struct CAPFILE_ITEMDATA_TAG {
    std::uint32_t size = sizeof(CAPFILE_ITEMDATA_TAG);
    unsigned char *buffer = nullptr;
    std::uint32_t capacity = 0;
    std::uint32_t bytesRead = 0;
};

class CapFileItemInfo : public CAPFILE_ITEMINFO_TAG
{
public:
    CapFileItemInfo() { Reset(); }
    virtual ~CapFileItemInfo() = default;

    void Reset()
    {
        CAPFILE_ITEMINFO_TAG &tag = *this;
        tag = CAPFILE_ITEMINFO_TAG{};
        tag.size = sizeof(CAPFILE_ITEMINFO_TAG);
        name.clear();
        comment.clear();
    }

    // The entry's name as stored, folders included.
    std::string name;
    std::string comment;
};

} // namespace card::util::capfile

#endif
