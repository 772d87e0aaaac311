// The pipe's text archive: the CardApplicationConnect request and reply, and
// octet strings of 64 KiB and 1 MiB (time per byte must not grow with size).
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "qv/streamlib/adapter/stream_archive_adapter.h"

using qv::streamlib::adapter::stream_archive_adapter;

namespace
{

void ConnectRequest(benchmark::State &state)
{
    const std::string path = "/reader 0/slot 0/application A000000063";
    for (auto _ : state) {
        std::stringstream stream;
        stream_archive_adapter archive(&stream, &stream);
        archive.write(12u);
        archive.write(ClientData{4242, 77});
        archive.write(path);
        archive.write(true);
        unsigned int id = 0;
        ClientData client{};
        std::string got;
        bool exclusive = false;
        archive.read(id);
        archive.read(client);
        archive.read(got);
        archive.read(exclusive);
        benchmark::DoNotOptimize(got.data());
    }
}
BENCHMARK(ConnectRequest);

void ConnectReply(benchmark::State &state)
{
    for (auto _ : state) {
        std::stringstream stream;
        stream_archive_adapter archive(&stream, &stream);
        archive.write(0);
        archive.write(static_cast<int>(API_OK));
        archive.write(5ul);
        int flag = 1, code = 1;
        unsigned long handle = 0;
        archive.read(flag);
        archive.read(code);
        archive.read(handle);
        benchmark::DoNotOptimize(handle);
    }
}
BENCHMARK(ConnectReply);

void OctetString(benchmark::State &state)
{
    qv::Buffer value(static_cast<std::size_t>(state.range(0)));
    for (std::size_t i = 0; i < value.size(); ++i)
        value.data()[i] = static_cast<unsigned char>(i * 7);
    for (auto _ : state) {
        std::stringstream stream;
        stream_archive_adapter archive(&stream, &stream);
        archive.write(value);
        qv::Buffer back;
        archive.read(back);
        benchmark::DoNotOptimize(back.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(OctetString)->Arg(64 << 10)->Arg(1 << 20);

} // namespace

BENCHMARK_MAIN();
