#include "app/pkcs15/object/EntryCodec.h"

#include <new>

#include "app/pkcs15/Raise.h"

namespace app
{
namespace pkcs15
{
namespace object
{
namespace
{

constexpr std::size_t kMaxEntrySize = 65535;

::oss::codec freshCodec()
{
    try {
        return ::oss::codec();
    } catch (const ::oss::oss_error &) {
    } catch (const std::bad_alloc &) {
    }
    throw ::oss::oss_error(::oss::OWN_FAILURE);
}

} // namespace

qv::Buffer encodeEntry(int pdu, const char *tooLargeText, const std::function<const void *(::oss::codec &)> &build)
{
    ::oss::codec c = freshCodec();
    const void *record = build(c);
    qv::Buffer out;
    c.check(c.encode(pdu, record, out));
    if (out.size() > kMaxEntrySize)
        APP_RAISE(app::ApplicationException, tooLargeText);
    return out;
}

std::size_t decodeEntry(int pdu, qv::Buffer &entry, const std::function<void(const void *)> &use)
{
    ::oss::codec c = freshCodec();
    void *record = nullptr;
    std::size_t consumed = 0;
    c.check(c.decode(pdu, entry.data(), entry.size(), record, consumed));
    use(record);
    entry.resize(consumed);
    return consumed;
}

} // namespace object
} // namespace pkcs15
} // namespace app
