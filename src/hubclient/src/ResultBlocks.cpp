/*
 * Builds call results as single malloc blocks for C callers and turns marker lists and hexadecimal
 * names back into C++ values. The array builders work in one order: add up the full size with
 * overflow checks, allocate once, fill the leading entries, then copy the bytes behind them. A
 * size that cannot be had therefore throws before there is a block to lose, and nothing after the
 * allocation can fail. Nothing is kept between calls, and a returned block belongs to the caller.
 */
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
    // Compared by subtraction, because size + more could wrap round and look small.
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
    // The extra byte holds the closing zero: 3 bytes take a block of 4, while the length stays 3.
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
    // The pointers stand at the front, where malloc's alignment suits them; characters can follow
    // at any address. With 8-byte pointers {"a", "bc"} needs 3 * 8 + 2 + 3 = 29 bytes.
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
        // A string of 3 bytes gets length 4. An empty one gets length 1 and a data pointer, which
        // tells it from the end record.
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
    // The - 1 leaves room for the end entry, so the multiplication below cannot overflow.
    if (names.size() > std::numeric_limits<std::size_t>::max() / sizeof(CardApplicationServiceName) - 1)
        throw std::bad_alloc();
    // sizeof does not evaluate names[0], so an empty list is fine here and gives just the end
    // entry.
    auto *entries = static_cast<CardApplicationServiceName *>(allocate((names.size() + 1) * sizeof names[0]));
    for (std::size_t i = 0; i < names.size(); ++i)
        entries[i] = names[i];
    entries[names.size()] = static_cast<CardApplicationServiceName>(0);
    return entries;
}

char *toText(const std::string &text)
{
    // A C text ends at its first zero byte: what follows could never be
    // read, and a text that starts with one is empty.
    const std::size_t length = std::strlen(text.c_str());
    if (length == 0)
        return nullptr;
    if (length == std::numeric_limits<std::size_t>::max())
        throw std::bad_alloc();
    auto *block = static_cast<char *>(allocate(length + 1));
    std::memcpy(block, text.data(), length);
    block[length] = 0;
    return block;
}

tagMarker *toMarkerBlock(const std::vector<qv::Buffer> &values)
{
    if (values.empty())
        return nullptr;
    std::size_t records = values.size();
    grow(records, 1);
    if (records > std::numeric_limits<std::size_t>::max() / sizeof(tagMarker))
        throw std::bad_alloc();
    std::size_t size = records * sizeof(tagMarker);
    for (const qv::Buffer &value : values) {
        if (value.size() > std::numeric_limits<std::uint32_t>::max())
            throw std::bad_alloc();
        grow(size, value.size());
    }
    // Zeroed memory, so that padding within the records does not carry old heap content to the
    // caller.
    void *block = std::calloc(1, size);
    if (!block)
        throw std::bad_alloc();
    auto *list = static_cast<tagMarker *>(block);
    auto *bytes = reinterpret_cast<unsigned char *>(list + records);
    std::size_t i = 0;
    for (const qv::Buffer &value : values) {
        // A buffer has no type to pass on, so each value gets 0, which also keeps it apart from
        // the end record.
        list[i].Type = 0;
        list[i].Value.length = static_cast<std::uint32_t>(value.size());
        // An empty value gets null rather than a pointer to its neighbour's bytes.
        list[i].Value.data = value.empty() ? nullptr : bytes;
        if (!value.empty())
            std::memcpy(bytes, value.data(), value.size());
        bytes += value.size();
        ++i;
    }
    list[i].Type = 0xFFFFFFFFu;
    list[i].Value.data = nullptr;
    list[i].Value.length = 0;
    return list;
}

bool markerValues(const tagMarker *list, bool emptyRefused, std::vector<qv::Buffer> &values)
{
    values.clear();
    if (!list)
        return true;
    // Only the end record's Type stops the loop, so the caller's list must have one.
    for (; list->Type != 0xFFFFFFFFu; ++list) {
        const tagOctetString &value = list->Value;
        // {null, 3} is refused in either mode; {null, 0} and {data, 0} only when emptyRefused is
        // set, and otherwise become empty buffers.
        if ((!value.data && value.length != 0) || (emptyRefused && (!value.data || value.length == 0))) {
            values.clear();
            return false;
        }
        if (value.length == 0)
            values.emplace_back();
        else
            values.emplace_back(value.data, value.length);
    }
    return true;
}

std::string hexEncodeName(std::string name)
{
    static const char digits[] = "0123456789ABCDEF";
    // The name's bytes are held where they are wiped when released.
    qv::Buffer bytes(name.data(), name.size());
    // Wipes this function's own copy once bytes holds the name; explicit_bzero is not optimised
    // away as a plain memset may be.
    if (!name.empty())
        explicit_bzero(&name[0], name.size());
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

std::string hexDecodeName(const char *text)
{
    if (!text)
        return std::string();
    const std::size_t n = std::strlen(text);
    // Halving drops an odd last character: "1FA" gives the single byte 0x1F.
    std::string name(n / 2, '\0');
    auto value = [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // '9' is 0x39 - 0x30 = 9 and 'A' is 0x41 - 0x37 = 10.
        return static_cast<unsigned char>(byte >= '0' && byte <= '9' ? byte - 0x30 : byte - 0x37);
    };
    for (std::size_t i = 0; i < name.size(); ++i)
        name[i] = static_cast<char>(static_cast<unsigned char>((value(text[2 * i]) << 4) | value(text[2 * i + 1])));
    return name;
}

} // namespace hubclient
