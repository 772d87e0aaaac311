// DIDGet with 1, 8 and 64 markers of 256 bytes: the reply read by the
// client's reply reader from memory, then the export's result blocks.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "Exports.h"
#include "qv/QVConfiguration.h"
#include "qv/marshal/Caller.h"

namespace
{

using Archive = qv::streamlib::adapter::stream_archive_adapter;

// The archive is given a null input stream and only writes. Each value gets its own stream, so the
// results can be joined with + into one reply.
template <class T> std::string encode(const T &value)
{
    std::ostringstream out;
    Archive archive(nullptr, &out);
    archive.write(value);
    return out.str();
}

struct ReplyStub {
    static std::string reply;
    static ReplyStub &current()
    {
        static ReplyStub stub;
        return stub;
    }
    int DIDGet(unsigned long, DIDScope, const std::string &, std::string &protocol, std::string &qualifier,
               std::vector<qv::Buffer> &markers, qv::Buffer &attributes)
    {
        // A new stream for each call starts at the first byte, so one prepared reply serves each
        // iteration. Copying the reply into the stream is part of the time measured.
        std::istringstream in(reply);
        Archive archive(&in, nullptr);
        return qv::marshal::readReply(archive, nullptr, ClientData{1, 2}, qv::marshal::out<std::string &>(protocol),
                                      qv::marshal::out<std::string &>(qualifier),
                                      qv::marshal::out<std::vector<qv::Buffer> &>(markers),
                                      qv::marshal::out<qv::Buffer &>(attributes));
    }
};
std::string ReplyStub::reply;

void DIDGetMarkers(benchmark::State &state)
{
    qv::QVConfiguration::setLogStatus(false);
    std::vector<qv::Buffer> markers(static_cast<std::size_t>(state.range(0)), qv::Buffer(256));
    // The order must match the reader: two integers first, then protocol, qualifier, markers and
    // attributes, in the order DIDGet passes its out wrappers.
    ReplyStub::reply = encode(0) + encode(0) + encode(std::string("urn:protocol")) + encode(std::string("qual")) +
                       encode(markers) + encode(qv::Buffer(32));
    char name[] = "KEY";
    for (auto _ : state) {
        tagDIDDiscoveryData found{};
        tagOctetString attributes{};
        if (hubclient::exports::DIDGet<ReplyStub>(1, DIDScope(0), name, &found, &attributes) != API_OK)
            state.SkipWithError("DIDGet failed");
        // One free releases the marker records together with their value bytes, so the values are
        // not freed one by one. The four frees are timed too.
        std::free(found.Markers);
        std::free(found.Protocol);
        std::free(found.Qualifier);
        std::free(attributes.data);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(DIDGetMarkers)->Arg(1)->Arg(8)->Arg(64)->Complexity(benchmark::oN);

// The block alone, without the reply reader.
void MarkerBlock(benchmark::State &state)
{
    // With the argument 64 the block holds 65 records, the last being the end record, and 64 * 256
    // = 16384 value bytes.
    const std::vector<qv::Buffer> markers(static_cast<std::size_t>(state.range(0)), qv::Buffer(256));
    for (auto _ : state) {
        tagMarker *block = hubclient::toMarkerBlock(markers);
        // Without this the compiler could drop work whose result is not otherwise used.
        benchmark::DoNotOptimize(block);
        std::free(block);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(MarkerBlock)->Arg(1)->Arg(8)->Arg(64)->Complexity(benchmark::oN);

} // namespace

BENCHMARK_MAIN();
