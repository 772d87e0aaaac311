// DIDAuthenticate with the right PIN through a card-application connection
// on the rig (reselection SELECT, VERIFY, the backup's VERIFY P1 FF) against
// the same three commands, as the simulator logged them, sent bare through
// the slot's APDU channel inside one card transaction, as the operation holds
// one. Starts the rig's card itself (profile iso7816); needs pcscd's rig
// (scripts/rig-start.sh) and the rig lock.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "DidRig.h"
#include "card/Apdu.h"
#include "iso24727/management/node/SlotNode.h"
#include "qv/QVConfiguration.h"

namespace
{

using namespace didrig;
using iso24727::management::APDUChannel;

DidRig &theRig()
{
    static DidRig rig;
    return rig;
}

boost::shared_ptr<CardApplicationConnection> &theConnection()
{
    static boost::shared_ptr<CardApplicationConnection> connection;
    return connection;
}

// The three commands of one DIDAuthenticate, taken from the simulator's log.
std::vector<qv::Buffer> &theCommands()
{
    static std::vector<qv::Buffer> commands;
    return commands;
}

void didAuthenticateThroughConnection(benchmark::State &state)
{
    const auto &connection = theConnection();
    const qv::Buffer pin = text("1234");
    const unsigned before = qvtest::rigCommandCount(0);
    for (auto _ : state) {
        qv::Buffer response;
        if (!connection->authenticate(kPin, pin, response)) {
            state.SkipWithError("the right PIN was refused");
            return;
        }
        benchmark::DoNotOptimize(response.data());
    }
    state.counters["apdus_per_op"] =
        static_cast<double>(qvtest::rigCommandCount(0) - before) / static_cast<double>(state.iterations());
}

boost::shared_ptr<APDUChannel> slotChannel()
{
    const auto slot = boost::dynamic_pointer_cast<SlotNode>(theRig().node_->getParent()->getParent());
    return slot ? slot->getAPDUChannel(true) : boost::shared_ptr<APDUChannel>();
}

std::vector<card::Apdu> theApdus()
{
    std::vector<card::Apdu> apdus;
    for (const auto &command : theCommands())
        apdus.emplace_back(command);
    return apdus;
}

void sendBare(APDUChannel &channel, const std::vector<card::Apdu> &apdus)
{
    channel.beginTransaction();
    for (const auto &apdu : apdus) {
        card::Response response = channel << apdu;
        benchmark::DoNotOptimize(response.getSW());
    }
    channel.endTransaction();
}

void sameApdusBare(benchmark::State &state)
{
    const auto channel = slotChannel();
    if (!channel) {
        state.SkipWithError("no slot node");
        return;
    }
    const auto apdus = theApdus();
    for (auto _ : state)
        sendBare(*channel, apdus);
}

// Both forms in every iteration, in turns, each timed on its own: a change of
// load on pcscd or the simulator hits both alike, which the separate rounds
// above cannot promise. Reports the mean of each and the connection's extra
// cost in percent.
void pairedConnectionAndBare(benchmark::State &state)
{
    using Clock = std::chrono::steady_clock;
    const auto channel = slotChannel();
    if (!channel) {
        state.SkipWithError("no slot node");
        return;
    }
    const auto apdus = theApdus();
    const auto &connection = theConnection();
    const qv::Buffer pin = text("1234");
    Clock::duration throughConnection{};
    Clock::duration bare{};
    bool connectionFirst = true;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            const auto start = Clock::now();
            if ((turn == 0) == connectionFirst) {
                qv::Buffer response;
                if (!connection->authenticate(kPin, pin, response)) {
                    state.SkipWithError("the right PIN was refused");
                    return;
                }
                throughConnection += Clock::now() - start;
            } else {
                sendBare(*channel, apdus);
                bare += Clock::now() - start;
            }
        }
        connectionFirst = !connectionFirst;
    }
    const double n = static_cast<double>(state.iterations());
    const double connectionUs = std::chrono::duration<double, std::micro>(throughConnection).count() / n;
    const double bareUs = std::chrono::duration<double, std::micro>(bare).count() / n;
    state.counters["connection_us"] = connectionUs;
    state.counters["bare_us"] = bareUs;
    state.counters["extra_pct"] = bareUs > 0 ? 100.0 * (connectionUs - bareUs) / bareUs : 0.0;
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    const std::string failure = theRig().start();
    if (!failure.empty()) {
        std::fprintf(stderr, "rig: %s\n", failure.c_str());
        theRig().stop();
        return 1;
    }
    qv::QVConfiguration::setLogStatus(false);
    theConnection() = theRig().connect(7, iso24727::sharedChannel);
    qv::Buffer response;
    // The first DIDAuthenticate also reads the PIN's tries; later ones send
    // the three commands measured here.
    for (int i = 0; i < 2; ++i)
        if (!theConnection() || !theConnection()->authenticate(kPin, text("1234"), response)) {
            std::fprintf(stderr, "rig: DIDAuthenticate failed\n");
            theRig().stop();
            return 1;
        }
    const auto logged = qvtest::rigLoggedCommands(0);
    if (logged.size() < 3) {
        std::fprintf(stderr, "rig: no APDU log\n");
        theRig().stop();
        return 1;
    }
    for (std::size_t i = logged.size() - 3; i < logged.size(); ++i) {
        theCommands().push_back(qv::Buffer::fromHex(logged[i]));
        std::fprintf(stderr, "measured command %s\n", logged[i].substr(0, 10).c_str());
    }

    // Alternating, so that a change of load hits both alike.
    // Real time: the work waits on pcscd and the simulator.
    for (int round = 0; round < 9; ++round) {
        benchmark::RegisterBenchmark(("didAuthenticateThroughConnection/round:" + std::to_string(round)).c_str(),
                                     didAuthenticateThroughConnection)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime()
            ->MinTime(0.5);
        benchmark::RegisterBenchmark(("sameApdusBare/round:" + std::to_string(round)).c_str(), sameApdusBare)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime()
            ->MinTime(0.5);
    }
    for (int round = 0; round < 5; ++round)
        benchmark::RegisterBenchmark(("pairedConnectionAndBare/round:" + std::to_string(round)).c_str(),
                                     pairedConnectionAndBare)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime()
            ->MinTime(1.0);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    theConnection().reset();
    theRig().stop();
    return 0;
}
