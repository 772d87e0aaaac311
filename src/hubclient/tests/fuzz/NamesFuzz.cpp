// Names and DIDGet results from outside. Byte 0 picks the path; the rest is
// a text to decode, or a reply that the client's reply reader takes apart
// and the export turns into result blocks. No crash, no read past a text,
// and every pointer of a block lies inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "Exports.h"
#include "qv/QVConfiguration.h"
#include "qv/marshal/Caller.h"

namespace
{

using Archive = qv::streamlib::adapter::stream_archive_adapter;

[[noreturn]] void fail()
{
    std::abort();
}

// A stub whose answers come from the fuzzer's reply.
struct ReplyStub {
    static Archive *archive;
    static ReplyStub &current()
    {
        static ReplyStub stub;
        return stub;
    }
    int DIDGet(unsigned long, DIDScope, const std::string &, std::string &protocol, std::string &qualifier,
               std::vector<qv::Buffer> &markers, qv::Buffer &attributes)
    {
        return qv::marshal::readReply(*archive, nullptr, ClientData{1, 2}, qv::marshal::out<std::string &>(protocol),
                                      qv::marshal::out<std::string &>(qualifier),
                                      qv::marshal::out<std::vector<qv::Buffer> &>(markers),
                                      qv::marshal::out<qv::Buffer &>(attributes));
    }
    int DSIList(unsigned long, std::vector<std::string> &names)
    {
        return qv::marshal::readReply(*archive, nullptr, ClientData{1, 2},
                                      qv::marshal::out<std::vector<std::string> &>(names));
    }
    int DIDList(unsigned long, const std::string &, std::vector<std::string> &names)
    {
        return qv::marshal::readReply(*archive, nullptr, ClientData{1, 2},
                                      qv::marshal::out<std::vector<std::string> &>(names));
    }
};
Archive *ReplyStub::archive = nullptr;

bool inside(const void *pointer, std::size_t length, const void *block, std::size_t size)
{
    const auto *p = static_cast<const unsigned char *>(pointer);
    const auto *b = static_cast<const unsigned char *>(block);
    return p >= b && p <= b + size && length <= static_cast<std::size_t>(b + size - p);
}

void checkDIDGet()
{
    tagDIDDiscoveryData found{};
    tagOctetString attributes{};
    char name[] = "N";
    const int code = hubclient::exports::DIDGet<ReplyStub>(1, DIDScope(0), name, &found, &attributes);
    if (code != API_OK) {
        if (found.Protocol || found.Markers || found.Qualifier || attributes.data || attributes.length)
            fail();
        return;
    }
    if (found.Markers) {
        // The records up to the end record, then the values: the block's
        // size is their sum, and every value lies behind the records.
        std::size_t n = 0, bytes = 0;
        while (found.Markers[n].Type != 0xFFFFFFFFu) {
            if (found.Markers[n].Type != 0)
                fail();
            bytes += found.Markers[n].Value.length;
            ++n;
        }
        if (n == 0 || found.Markers[n].Value.data || found.Markers[n].Value.length)
            fail();
        const std::size_t size = (n + 1) * sizeof(tagMarker) + bytes;
        const unsigned char *next = reinterpret_cast<unsigned char *>(found.Markers + n + 1);
        for (std::size_t i = 0; i < n; ++i) {
            const tagOctetString &value = found.Markers[i].Value;
            if (value.length && (value.data != next || !inside(value.data, value.length, found.Markers, size)))
                fail();
            if (value.length)
                std::memcpy(const_cast<unsigned char *>(next), value.data, value.length);
            next += value.length;
        }
    }
    if (found.Protocol && !*found.Protocol)
        fail();
    if (found.Qualifier && !*found.Qualifier)
        fail();
    if ((attributes.data == nullptr) != (attributes.length == 0))
        fail();
    if (attributes.data && attributes.data[attributes.length] != 0)
        fail();
    std::free(found.Markers);
    std::free(found.Protocol);
    std::free(found.Qualifier);
    std::free(attributes.data);
}

void checkList(bool did)
{
    std::vector<std::string> names = {"kept"};
    const iso24727ReturnCode code = did ? hubclient::exports::dnt::DIDList<ReplyStub>(1, nullptr, &names)
                                        : hubclient::exports::dnt::DSIList<ReplyStub>(1, &names);
    if (names.empty() || names[0] != "kept" || (code != API_OK && names.size() != 1))
        fail();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    qv::QVConfiguration::setLogStatus(false);
    const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    switch (data[0] % 4) {
    case 0: {
        // The text ends at its first zero byte; an exact-size copy lets
        // AddressSanitizer see any read beyond it.
        const std::size_t n = std::strlen(rest.c_str());
        std::vector<char> text(rest.c_str(), rest.c_str() + n + 1);
        if (hubclient::hexDecodeName(text.data()).size() != n / 2)
            fail();
        if (hubclient::hexDecodeName(hubclient::hexEncodeName(rest).c_str()) != rest)
            fail();
        return 0;
    }
    default: {
        std::istringstream in(rest);
        Archive archive(&in, nullptr);
        ReplyStub::archive = &archive;
        // A damaged reply surfaces as the export's own code 20.
        if (data[0] % 4 == 1)
            checkDIDGet();
        else
            checkList(data[0] % 4 == 3);
        return 0;
    }
    }
}
