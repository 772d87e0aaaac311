#include "Definite.h"

#include <cstring>

namespace QV_ASN1_NAMESPACE
{
namespace detail
{
namespace
{

struct Header {
    std::size_t tagLength = 0;
    std::size_t headerLength = 0; // tag and length octets
    bool constructed = false;
    bool indefinite = false;
    std::size_t contentLength = 0; // definite form only
};

// Reads a TLV header; a failure because the input ends sets truncated.
bool readHeader(const unsigned char *p, std::size_t size, Header &h, bool &truncated)
{
    if (size < 2) {
        truncated = true;
        return false;
    }
    h = Header();
    h.constructed = (p[0] & 0x20) != 0;
    std::size_t at = 1;
    if ((p[0] & 0x1F) == 0x1F) {
        while (at < size && (p[at] & 0x80)) {
            if (++at > 6)
                return false;
        }
        if (at >= size) {
            truncated = true;
            return false;
        }
        ++at;
    }
    h.tagLength = at;
    if (at >= size) {
        truncated = true;
        return false;
    }
    const unsigned char first = p[at++];
    if (first == 0x80) {
        if (!h.constructed)
            return false;
        h.indefinite = true;
    } else if (first & 0x80) {
        const std::size_t count = first & 0x7F;
        if (count > sizeof(std::size_t))
            return false;
        if (count > size - at) {
            truncated = true;
            return false;
        }
        std::size_t length = 0;
        for (std::size_t i = 0; i < count; ++i)
            length = (length << 8) | p[at++];
        h.contentLength = length;
    } else {
        h.contentLength = first;
    }
    h.headerLength = at;
    if (!h.indefinite && h.contentLength > size - at) {
        truncated = true;
        return false;
    }
    return true;
}

std::size_t lengthOctets(std::size_t length)
{
    if (length < 0x80)
        return 1;
    std::size_t count = 0;
    for (std::size_t rest = length; rest; rest >>= 8)
        ++count;
    return 1 + count;
}

bool isEndOfContents(const unsigned char *p, std::size_t size)
{
    return size >= 2 && p[0] == 0 && p[1] == 0;
}

bool measureAt(const unsigned char *p, std::size_t size, int depth, TlvShape &shape)
{
    if (depth > kMaxNesting)
        return false;
    Header h;
    if (!readHeader(p, size, h, shape.truncated))
        return false;
    std::size_t content = 0; // definite content length
    std::size_t at = h.headerLength;
    if (!h.constructed) {
        content = h.contentLength;
        at += h.contentLength;
    } else {
        const std::size_t end = h.indefinite ? size : h.headerLength + h.contentLength;
        for (;;) {
            if (h.indefinite && isEndOfContents(p + at, end - at)) {
                at += 2;
                break;
            }
            if (!h.indefinite && at == end)
                break;
            TlvShape child;
            if (!measureAt(p + at, end - at, depth + 1, child)) {
                // Only the outermost indefinite value can run into the end
                // of the input; a definite one that holds its children
                // ends where its length says.
                shape.truncated = child.truncated && h.indefinite;
                return false;
            }
            at += child.rawLength;
            content += child.definiteLength;
            shape.indefinite = shape.indefinite || child.indefinite;
        }
    }
    shape.indefinite = shape.indefinite || h.indefinite;
    shape.rawLength = at;
    shape.contentLength = content;
    shape.definiteLength = h.tagLength + lengthOctets(content) + content;
    return true;
}

unsigned char *writeAt(const unsigned char *p, std::size_t size, unsigned char *out)
{
    Header h;
    bool truncated = false;
    readHeader(p, size, h, truncated);
    TlvShape shape;
    measureAt(p, size, 0, shape);
    std::memcpy(out, p, h.tagLength);
    out += h.tagLength;
    const std::size_t contentLength = shape.contentLength;
    if (contentLength < 0x80) {
        *out++ = static_cast<unsigned char>(contentLength);
    } else {
        const std::size_t count = lengthOctets(contentLength) - 1;
        *out++ = static_cast<unsigned char>(0x80 | count);
        for (std::size_t i = count; i-- > 0;)
            *out++ = static_cast<unsigned char>(contentLength >> (8 * i));
    }
    std::size_t at = h.headerLength;
    if (!h.constructed) {
        std::memcpy(out, p + at, h.contentLength);
        return out + h.contentLength;
    }
    const std::size_t end = h.indefinite ? size : h.headerLength + h.contentLength;
    for (;;) {
        if (h.indefinite && isEndOfContents(p + at, end - at))
            break;
        if (!h.indefinite && at == end)
            break;
        TlvShape child;
        measureAt(p + at, end - at, 0, child);
        out = writeAt(p + at, end - at, out);
        at += child.rawLength;
    }
    return out;
}

} // namespace

bool measure(const unsigned char *data, std::size_t size, TlvShape &shape)
{
    shape = TlvShape();
    return data && measureAt(data, size, 0, shape);
}

void writeDefinite(const unsigned char *data, std::size_t size, unsigned char *out)
{
    writeAt(data, size, out);
}

} // namespace detail
} // namespace QV_ASN1_NAMESPACE
