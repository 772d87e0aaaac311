#ifndef APP_PKCS15_OBJECT_ENTRYCODEC_H
#define APP_PKCS15_OBJECT_ENTRYCODEC_H

#include <cstddef>
#include <functional>

#include "app/pkcs15/oss/Records.h"
#include "qv/Buffer.h"

// The codec of directory entries, shared by every PKCS#15 object kind. Each
// call sets up a context of its own, works on one PDU and releases the
// context with everything decoded or built in it. Codec failures are
// oss::oss_error with the codec's code; -1 when no context can be set up.
namespace app
{
namespace pkcs15
{
namespace object
{

// The DER of the record that build makes in the codec's memory. An encoding
// of 65,536 bytes or more throws app::ApplicationException with tooLargeText.
qv::Buffer encodeEntry(int pdu, const char *tooLargeText, const std::function<const void *(::oss::codec &)> &build);

// Decodes the first entry of the PDU at the start of entry and hands the
// record to use; once use returns, entry is cut to the bytes decoded and
// their number returned. On any failure entry stays as it was.
std::size_t decodeEntry(int pdu, qv::Buffer &entry, const std::function<void(const void *)> &use);

// The same for a record type.
template <class Record>
qv::Buffer encodeEntry(int pdu, const char *tooLargeText, const std::function<Record *(::oss::codec &)> &build)
{
    return encodeEntry(pdu, tooLargeText,
                       std::function<const void *(::oss::codec &)>([&](::oss::codec &c) { return build(c); }));
}
template <class Record>
std::size_t decodeEntry(int pdu, qv::Buffer &entry, const std::function<void(const Record &)> &use)
{
    return decodeEntry(pdu, entry, std::function<void(const void *)>([&](const void *record) {
                           use(*static_cast<const Record *>(record));
                       }));
}

} // namespace object
} // namespace pkcs15
} // namespace app

#endif
