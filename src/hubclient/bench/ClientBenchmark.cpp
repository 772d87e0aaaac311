// The client through the real cardhub beside the library: the round trip
// of a small call against a plain Unix-socket echo of the same bytes, a
// thread's first call (connect and key agreement), and Initialize while the
// service runs (the start and the started process's exit).
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "hubclient/ClientStub.h"
#include "qv/streamlib/adapter/stream_archive_adapter.h"

using qv::iso24727::client::ClientStub;
using qv::streamlib::adapter::stream_archive_adapter;

namespace
{

// A runtime directory of the run's own, so that the service started here
// is this run's; it is stopped at the end. The service's framework needs a
// reader provider: the PC/SC one, whose start waits until pcscd answers, so
// pcscd must run (scripts/bench.sh starts the rig's).
struct Runtime {
    Runtime()
    {
        char pattern[] = "/tmp/qv-hubbench-XXXXXX";
        dir = mkdtemp(pattern);
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        const std::string conf = dir + "/apps/Tarvo/Veldmark/conf";
        std::string command = "mkdir -p '" + conf + "'";
        if (std::system(command.c_str()) == 0)
            std::ofstream(conf + "/Quorvane.conf")
                << "IFD\n{\n  Provider\n  {\n    pcscplug \"\"\n  }\n  ProviderMonitoringInterval 1\n}\n";
        setenv("APPDATA", (dir + "/apps").c_str(), 1);
    }
    ~Runtime()
    {
        if (long pid = servicePid()) {
            kill(static_cast<pid_t>(pid), SIGTERM);
            for (int i = 0; i < 500 && kill(static_cast<pid_t>(pid), 0) == 0; ++i)
                usleep(10000);
        }
        std::string command = "rm -rf '" + dir + "'";
        if (std::system(command.c_str()) != 0) {
        }
    }
    long servicePid() const
    {
        const std::string mark = "XDG_RUNTIME_DIR=" + dir;
        long found = 0;
        DIR *proc = opendir("/proc");
        while (dirent *e = proc ? readdir(proc) : nullptr) {
            char *end = nullptr;
            long pid = std::strtol(e->d_name, &end, 10);
            if (*end || pid <= 0 || pid == getpid())
                continue;
            std::ifstream in("/proc/" + std::string(e->d_name) + "/environ", std::ios::binary);
            for (std::string entry; std::getline(in, entry, '\0');)
                if (entry == mark)
                    found = pid;
        }
        if (proc)
            closedir(proc);
        return found;
    }
    std::string dir;
};

Runtime &runtime()
{
    static Runtime r;
    return r;
}

void ensureService(benchmark::State &state)
{
    runtime();
    static const std::string failure = [] {
        iso24727ReturnCode code = ClientStub::current().Initialize();
        if (code == API_OK || code == API_ALREADY_INITIALIZED)
            return std::string();
        return "Initialize through cardhub beside the library returned " + std::to_string(code);
    }();
    if (!failure.empty())
        state.SkipWithError(failure.c_str());
}

// The plaintext bytes of the call measured: CardApplicationList of an
// unknown handle, answered without a list.
std::string requestBytes()
{
    std::ostringstream out;
    stream_archive_adapter archive(nullptr, &out);
    archive.write(16u);
    archive.write(ClientData{static_cast<uint32_t>(getpid()), 1});
    archive.write(0xFFFFFFFFul);
    return out.str();
}

std::string replyBytes()
{
    std::ostringstream out;
    stream_archive_adapter archive(nullptr, &out);
    archive.write(0);
    archive.write(static_cast<int>(API_NOT_IMPLEMENTED));
    archive.write(std::vector<std::string>{});
    return out.str();
}

void BM_CardApplicationListThroughService(benchmark::State &state)
{
    ensureService(state);
    ClientStub &stub = ClientStub::current();
    std::vector<std::string> names;
    for (auto _ : state) {
        iso24727ReturnCode code = stub.CardApplicationList(0xFFFFFFFFul, names);
        benchmark::DoNotOptimize(code);
    }
}
BENCHMARK(BM_CardApplicationListThroughService)->UseRealTime();

void BM_NotServedThroughService(benchmark::State &state)
{
    ensureService(state);
    ClientStub &stub = ClientStub::current();
    std::vector<CardApplicationServiceName> services;
    for (auto _ : state) {
        iso24727ReturnCode code = stub.CardApplicationServiceList(0xFFFFFFFFul, services);
        benchmark::DoNotOptimize(code);
    }
}
BENCHMARK(BM_NotServedThroughService)->UseRealTime();

bool readAll(int fd, char *data, std::size_t n)
{
    while (n) {
        ssize_t got = read(fd, data, n);
        if (got <= 0)
            return false;
        data += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

void BM_SameBytesThroughPlainSocketEcho(benchmark::State &state)
{
    const std::string request = requestBytes();
    const std::string reply = replyBytes();
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    std::thread echo([&] {
        std::string in(request.size(), '\0');
        while (readAll(fds[1], &in[0], in.size())) {
            if (write(fds[1], reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
                break;
        }
    });
    std::string in(reply.size(), '\0');
    for (auto _ : state) {
        if (write(fds[0], request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
            !readAll(fds[0], &in[0], in.size()))
            state.SkipWithError("echo failed");
    }
    shutdown(fds[0], SHUT_RDWR);
    echo.join();
    close(fds[0]);
    close(fds[1]);
    state.counters["request_bytes"] = static_cast<double>(request.size());
    state.counters["reply_bytes"] = static_cast<double>(reply.size());
}
BENCHMARK(BM_SameBytesThroughPlainSocketEcho)->UseRealTime();

// The same echo answered by another process, as the service is: switching
// between address spaces costs more than between two threads of one, most
// of all when every core is busy. A figure to read the ratio by, not the
// yardstick itself.
void BM_SameBytesThroughEchoInAnotherProcess(benchmark::State &state)
{
    const std::string request = requestBytes();
    const std::string reply = replyBytes();
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    std::string echoed(request.size(), '\0');
    const pid_t child = fork();
    if (child < 0) {
        state.SkipWithError("fork");
        close(fds[0]);
        close(fds[1]);
        return;
    }
    if (child == 0) {
        // Only close, read, write and _exit here: the parent has threads.
        close(fds[0]);
        while (readAll(fds[1], &echoed[0], echoed.size()))
            if (write(fds[1], reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
                break;
        _exit(0);
    }
    close(fds[1]);
    std::string in(reply.size(), '\0');
    for (auto _ : state) {
        if (write(fds[0], request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
            !readAll(fds[0], &in[0], in.size()))
            state.SkipWithError("echo failed");
    }
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
}
BENCHMARK(BM_SameBytesThroughEchoInAnotherProcess)->UseRealTime();

void BM_FirstCallOfAThread(benchmark::State &state)
{
    ensureService(state);
    std::vector<std::string> names;
    for (auto _ : state) {
        // A new stub: its first call connects and runs the key agreement.
        ClientStub::releaseCurrent();
        iso24727ReturnCode code = ClientStub::current().CardApplicationList(0xFFFFFFFFul, names);
        benchmark::DoNotOptimize(code);
    }
}
BENCHMARK(BM_FirstCallOfAThread)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_InitializeWhileTheServiceRuns(benchmark::State &state)
{
    ensureService(state);
    ClientStub &stub = ClientStub::current();
    for (auto _ : state) {
        iso24727ReturnCode code = stub.Initialize();
        benchmark::DoNotOptimize(code);
    }
}
BENCHMARK(BM_InitializeWhileTheServiceRuns)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    runtime();
    benchmark::RunSpecifiedBenchmarks();
    ClientStub::releaseCurrent();
    return 0;
}
