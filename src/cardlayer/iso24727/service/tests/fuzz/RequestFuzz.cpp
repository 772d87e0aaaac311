// The service's request decoder. Mode 0: the bytes are the plaintext
// request stream of one connection, delivered in fuzzer-chosen pieces to the
// dispatch with the recording fake behind it. Mode 1: one value of a
// fuzzer-chosen type. Only decode failures and "function N not implemented"
// may come out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

#include "../ProxyTestSupport.h"
#include "ProxyFuzzSupport.h"

namespace
{

template <class T> void one(qv::streamlib::adapter::stream_archive_adapter &archive)
{
    T value{};
    archive.read(value);
}

void decodeOne(unsigned type, std::istream &in)
{
    qv::streamlib::adapter::stream_archive_adapter archive(&in, nullptr);
    using namespace qv::marshal;
    switch (type % 12) {
    case 0:
        one<unsigned long>(archive);
        break;
    case 1:
        one<unsigned int>(archive);
        break;
    case 2:
        one<unsigned short>(archive);
        break;
    case 3:
        one<int>(archive);
        break;
    case 4:
        one<bool>(archive);
        break;
    case 5:
        one<DIDScope>(archive);
        break;
    case 6:
        one<std::string>(archive);
        break;
    case 7:
        one<ClientData>(archive);
        break;
    case 8:
        one<qv::Buffer>(archive);
        break;
    case 9:
        one<StringList>(archive);
        break;
    case 10:
        one<BufferList>(archive);
        break;
    default:
        one<ServiceNameList>(archive);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const char *rest = reinterpret_cast<const char *>(data + 2);
    proxyfuzz::PieceBuf pieces(rest, size - 2, static_cast<std::size_t>(data[1] % 64) + 1);
    std::istream in(&pieces);
    if (data[0] % 2 == 0) {
        std::ostringstream out;
        qv::marshal::ProxyBase base(prx::fakes());
        base.bind(&out, &in, &qv::marshal::nullOutputStream(), 4242);
        proxyfuzz::BaseRole role(base);
        try {
            while (role.dispatch()) {
            }
        } catch (const std::runtime_error &) {
            // archive_error or an id without a call: the connection would end
        }
        // every call that ran saw the connection's peer pid, never the message's
        for (const auto &record : prx::takeRecords())
            if (record.values.compare(0, 37, "22 serialization::archive 9 0 0 4242 ") != 0)
                std::abort();
    } else {
        try {
            decodeOne(data[1], in);
        } catch (const qv::streamlib::adapter::archive_error &) {
        }
    }
    return 0;
}
