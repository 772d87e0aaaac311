#include "ResultBlocks.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

namespace hubclient
{

namespace
{

void *allocate(std::size_t size)
{
    void *block = std::malloc(size);
    if (!block)
        throw std::bad_alloc();
    return block;
}

// Adds to a block size; a size that does not fit is as unobtainable as one
// the heap refuses.
void grow(std::size_t &size, std::size_t more)
{
    if (more > std::numeric_limits<std::size_t>::max() - size)
        throw std::bad_alloc();
    size += more;
}

} // namespace

tagOctetString toOctetString(const qv::Buffer &bytes)
{
    tagOctetString result{nullptr, 0};
    if (bytes.empty())
        return result;
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::bad_alloc();
    auto *block = static_cast<unsigned char *>(allocate(bytes.size() + 1));
    std::memcpy(block, bytes.data(), bytes.size());
    block[bytes.size()] = 0;
    result.data = block;
    result.length = static_cast<std::uint32_t>(bytes.size());
    return result;
}

char **toStringArray(const std::vector<std::string> &strings)
{
    std::size_t size = 0;
    grow(size, (strings.size() + 1) * sizeof(char *));
    for (const std::string &text : strings) {
        grow(size, text.size());
        grow(size, 1);
    }
    auto **entries = static_cast<char **>(allocate(size));
    char *next = reinterpret_cast<char *>(entries + strings.size() + 1);
    for (std::size_t i = 0; i < strings.size(); ++i) {
        entries[i] = next;
        std::memcpy(next, strings[i].data(), strings[i].size());
        next[strings[i].size()] = 0;
        next += strings[i].size() + 1;
    }
    entries[strings.size()] = nullptr;
    return entries;
}

tagOctetString *toOctetStringArray(const std::vector<std::string> &strings)
{
    std::size_t size = 0;
    grow(size, (strings.size() + 1) * sizeof(tagOctetString));
    for (const std::string &bytes : strings) {
        // The counted zero byte must fit the 32-bit length.
        if (bytes.size() >= std::numeric_limits<std::uint32_t>::max())
            throw std::bad_alloc();
        grow(size, bytes.size());
        grow(size, 1);
    }
    auto *records = static_cast<tagOctetString *>(allocate(size));
    auto *next = reinterpret_cast<unsigned char *>(records + strings.size() + 1);
    for (std::size_t i = 0; i < strings.size(); ++i) {
        records[i].data = next;
        records[i].length = static_cast<std::uint32_t>(strings[i].size() + 1);
        std::memcpy(next, strings[i].data(), strings[i].size());
        next[strings[i].size()] = 0;
        next += strings[i].size() + 1;
    }
    records[strings.size()].data = nullptr;
    records[strings.size()].length = 0;
    return records;
}

CardApplicationServiceName *toServiceNameArray(const std::vector<CardApplicationServiceName> &names)
{
    if (names.size() > std::numeric_limits<std::size_t>::max() / sizeof(CardApplicationServiceName) - 1)
        throw std::bad_alloc();
    auto *entries = static_cast<CardApplicationServiceName *>(allocate((names.size() + 1) * sizeof names[0]));
    for (std::size_t i = 0; i < names.size(); ++i)
        entries[i] = names[i];
    entries[names.size()] = static_cast<CardApplicationServiceName>(0);
    return entries;
}

char *toText(const std::string &text)
{
    if (text.empty())
        return nullptr;
    if (text.size() == std::numeric_limits<std::size_t>::max())
        throw std::bad_alloc();
    auto *block = static_cast<char *>(allocate(text.size() + 1));
    std::memcpy(block, text.data(), text.size());
    block[text.size()] = 0;
    return block;
}

} // namespace hubclient
