#include "app/pkcs15/object/ValueFiles.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "app/ApplicationException.h"
#include "app/pkcs15/P15Application.h"
#include "app/pkcs15/Raise.h"
#include "app/pkcs15/fs/P15File.h"
#include "card/CardException.h"
#include "card/service/IFileAccessService.h"

namespace app
{
namespace pkcs15
{
namespace object
{

namespace
{

long *newLong(::oss::codec &codec, long value)
{
    long *p = oss::allocate<long>(codec);
    *p = value;
    return p;
}

boost::optional<unsigned short> fieldValue(const long *value)
{
    if (!value)
        return boost::none;
    if (*value < 0 || *value > 0xFFFF)
        APP_RAISE(InvalidDataException, "path index or length out of range");
    return static_cast<unsigned short>(*value);
}

} // namespace

void encodeValuePath(::oss::codec &codec, oss::Path &out, const qv::Buffer &path,
                     const boost::optional<unsigned short> &index, const boost::optional<unsigned short> &length)
{
    oss::setOctetString(codec, out.efidOrPath, path.data(), path.size());
    if (index)
        out.index = newLong(codec, *index);
    if (length)
        out.length = newLong(codec, *length);
}

void decodeValuePath(const oss::Path &in, qv::Buffer &path, boost::optional<unsigned short> &index,
                     boost::optional<unsigned short> &length)
{
    const boost::optional<unsigned short> i = fieldValue(in.index);
    const boost::optional<unsigned short> l = fieldValue(in.length);
    path = qv::Buffer(in.efidOrPath.buf, static_cast<std::size_t>(in.efidOrPath.size));
    index = i;
    length = l;
}

void setObjectIdentifier(::oss::codec &codec, OBJECT_IDENTIFIER_t &out, const std::string &dotted)
{
    std::vector<unsigned long> arcs;
    const char *p = dotted.c_str();
    while (true) {
        if (*p < '0' || *p > '9')
            APP_RAISE(InvalidDataException, "invalid object identifier");
        char *end = nullptr;
        errno = 0;
        const unsigned long arc = std::strtoul(p, &end, 10);
        if (errno != 0 || arc > 0xFFFFFFFFUL)
            APP_RAISE(InvalidDataException, "invalid object identifier");
        arcs.push_back(arc);
        p = end;
        if (*p == '\0')
            break;
        if (*p != '.')
            APP_RAISE(InvalidDataException, "invalid object identifier");
        ++p;
    }
    if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39))
        APP_RAISE(InvalidDataException, "invalid object identifier");
    std::vector<unsigned char> bytes;
    auto put = [&bytes](unsigned long long v) {
        unsigned char tmp[10];
        int n = 0;
        do {
            tmp[n++] = static_cast<unsigned char>(v & 0x7F);
            v >>= 7;
        } while (v);
        while (n > 1)
            bytes.push_back(static_cast<unsigned char>(tmp[--n] | 0x80));
        bytes.push_back(tmp[0]);
    };
    put(static_cast<unsigned long long>(arcs[0]) * 40 + arcs[1]);
    for (std::size_t i = 2; i < arcs.size(); ++i)
        put(arcs[i]);
    unsigned char *copy = codec.copy(bytes.data(), bytes.size());
    if (!copy)
        codec.check(::oss::OUT_OF_MEMORY);
    out.buf = copy;
    out.size = static_cast<int>(bytes.size());
}

std::string objectIdentifierText(const OBJECT_IDENTIFIER_t &in)
{
    std::string text;
    unsigned long long v = 0;
    bool first = true;
    for (int i = 0; i < in.size; ++i) {
        if (v > (~0ULL >> 8))
            APP_RAISE(InvalidDataException, "invalid object identifier");
        v = (v << 7) | (in.buf[i] & 0x7F);
        if (in.buf[i] & 0x80)
            continue;
        if (first) {
            const unsigned long long top = v < 80 ? v / 40 : 2;
            text = std::to_string(top) + "." + std::to_string(v - top * 40);
            first = false;
        } else {
            text += "." + std::to_string(v);
        }
        v = 0;
    }
    if (first || (in.size > 0 && (in.buf[in.size - 1] & 0x80)))
        APP_RAISE(InvalidDataException, "invalid object identifier");
    return text;
}

namespace
{

// The length of the DER element at pos, or 0 when it is not complete.
std::size_t elementLength(const unsigned char *bytes, std::size_t size, std::size_t pos)
{
    std::size_t at = pos;
    if (at + 2 > size || (bytes[at] & 0x1F) == 0x1F)
        return 0;
    ++at;
    std::size_t length = bytes[at++];
    if (length & 0x80) {
        const std::size_t count = length & 0x7F;
        if (count == 0 || count > 3 || at + count > size)
            return 0;
        length = 0;
        for (std::size_t i = 0; i < count; ++i)
            length = (length << 8) | bytes[at++];
    }
    if (length > size - at)
        return 0;
    return at + length - pos;
}

} // namespace

void setName(::oss::codec &codec, oss::Name &out, const qv::Buffer &der)
{
    const std::size_t total = elementLength(der.data(), der.size(), 0);
    if (der.empty() || der[0] != 0x30 || total != der.size())
        APP_RAISE(InvalidDataException, "invalid name");
    std::size_t at = 1 + ((der[1] & 0x80) ? 1 + (der[1] & 0x7F) : 1);
    while (at < der.size()) {
        const std::size_t n = elementLength(der.data(), der.size(), at);
        if (n == 0)
            APP_RAISE(InvalidDataException, "invalid name");
        auto *element = oss::allocate<ANY_t>(codec);
        oss::setOctetString(codec, *reinterpret_cast<OCTET_STRING_t *>(element), der.data() + at, n);
        codec.check(codec.append(out.list, element));
        at += n;
    }
}

qv::Buffer nameBytes(const oss::Name &in)
{
    std::size_t length = 0;
    for (int i = 0; i < in.list.count; ++i)
        length += static_cast<std::size_t>(in.list.array[i]->size);
    std::vector<unsigned char> out{0x30};
    if (length < 0x80) {
        out.push_back(static_cast<unsigned char>(length));
    } else {
        unsigned char digits[4];
        int n = 0;
        for (std::size_t v = length; v; v >>= 8)
            digits[n++] = static_cast<unsigned char>(v & 0xFF);
        out.push_back(static_cast<unsigned char>(0x80 | n));
        while (n)
            out.push_back(digits[--n]);
    }
    for (int i = 0; i < in.list.count; ++i)
        out.insert(out.end(), in.list.array[i]->buf, in.list.array[i]->buf + in.list.array[i]->size);
    return qv::Buffer(out.data(), out.size());
}

namespace
{

// The first of size content bytes that is not a redundant sign byte.
std::size_t shortestStart(const unsigned char *bytes, std::size_t size)
{
    std::size_t skip = 0;
    while (skip + 1 < size &&
           ((bytes[skip] == 0x00 && !(bytes[skip + 1] & 0x80)) || (bytes[skip] == 0xFF && (bytes[skip + 1] & 0x80))))
        ++skip;
    return skip;
}

} // namespace

void setInteger(::oss::codec &codec, INTEGER_t &out, const qv::Buffer &content)
{
    if (content.empty())
        APP_RAISE(InvalidDataException, "serial number does not fit the entry");
    const std::size_t skip = shortestStart(content.data(), content.size());
    unsigned char *copy = codec.copy(content.data() + skip, content.size() - skip);
    if (!copy)
        codec.check(::oss::OUT_OF_MEMORY);
    out.buf = copy;
    out.size = static_cast<int>(content.size() - skip);
}

qv::Buffer integerContent(const INTEGER_t &in)
{
    if (!in.buf || in.size <= 0) {
        const unsigned char zero = 0;
        return qv::Buffer(&zero, 1);
    }
    const std::size_t size = static_cast<std::size_t>(in.size);
    const std::size_t skip = shortestStart(in.buf, size);
    return qv::Buffer(in.buf + skip, size - skip);
}

std::size_t recordedEntrySize(const P15Application &application, const fs::P15File &file, const qv::Buffer &key)
{
    for (const P15Application::EncodedEntry &entry : application.getEncodedEntries(file.fileType))
        if (entry.key == key)
            return entry.encoded.size();
    return 0;
}

void probeRoom(card::IChannel &channel, const card::service::IFileAccessService &files, const fs::P15File &file,
               long growth, const char *fullText)
{
    if (growth <= 0)
        return;
    // The last byte the write needs: the second byte of the end mark.
    const long last = static_cast<long>(file.endOffset) + growth + 1;
    if (last > 0xFFFF)
        APP_RAISE(OutOfMemoryException, fullText);
    std::size_t got = 0;
    try {
        got = files.readFile(channel, static_cast<std::uint16_t>(last), 1).size();
    } catch (const card::CardException &) {
        APP_RAISE(OutOfMemoryException, fullText);
    }
    // A read at the end of the file may answer with no bytes.
    if (got == 0)
        APP_RAISE(OutOfMemoryException, fullText);
}

} // namespace object
} // namespace pkcs15
} // namespace app
