#ifndef HUBCLIENT_RESULTBLOCKS_H
#define HUBCLIENT_RESULTBLOCKS_H

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "iso24727/Iso24727Types.h"
#include "qv/Buffer.h"

namespace hubclient
{

// Results in the C heap, each one block that a single iso24727Free
// releases. Every function throws std::bad_alloc when its block cannot be
// had, and then holds nothing.

// The bytes in a block of their own with one zero byte behind them (not
// counted); no bytes give {null, 0}.
tagOctetString toOctetString(const qv::Buffer &bytes);

// The pointer array (one entry per string and a null entry), then each
// string with its zero byte; the entries point into the same block.
char **toStringArray(const std::vector<std::string> &strings);

// The records (one per string and {null, 0}), then each string's bytes and
// one zero byte; each record's length counts that zero byte.
tagOctetString *toOctetStringArray(const std::vector<std::string> &strings);

// The values, then an entry 0.
CardApplicationServiceName *toServiceNameArray(const std::vector<CardApplicationServiceName> &names);

// A copy up to its first zero byte, with a zero byte; a text that is empty
// there gives null.
char *toText(const std::string &text);

// A marker list as DIDGet hands it out: n + 1 records (the last the end
// record {0xFFFFFFFF, null, 0}), then the n values; every record's data
// points into the same block. No values give null.
tagMarker *toMarkerBlock(const std::vector<qv::Buffer> &values);

// The values of a marker list up to its end record, each a buffer of its
// own; a null list gives none. A record whose data is null while its length
// is not gives false, as does, when emptyRefused, one of length 0; the
// buffers made so far are then released.
bool markerValues(const tagMarker *list, bool emptyRefused, std::vector<qv::Buffer> &values);

// Names as two upper-case hexadecimal digits per byte, and back. The
// decoder reads up to the zero byte, drops a last odd character and takes
// any character that is not a decimal digit as c - 0x37.
std::string hexEncodeName(std::string name);
std::string hexDecodeName(const char *text);

// Owns a block until it is handed to the caller.
struct FreeBlock {
    void operator()(void *block) const noexcept { std::free(block); }
};
template <class T> using Block = std::unique_ptr<T, FreeBlock>;

} // namespace hubclient

#endif
