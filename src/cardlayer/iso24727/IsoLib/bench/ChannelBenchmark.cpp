// 1000 SELECT commands to the rig's card through the APDU channel and
// directly through the reader layer's connection, with tracing off and on,
// so that the channel's own share of a transmission shows; beside them, in
// the same run, what a channel authenticator's PIN cache costs: one write,
// one read (a restore) and one authenticator made. Needs the running rig
// (scripts/rig-start.sh).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>

#include "card/Apdu.h"
#include "ifd/IFDContext.h"
#include "ifd/ITerminal.h"
#include "iso24727/application/AbstractDifferentialIdentity.h"
#include "iso24727/management/APDUChannel.h"
#include "iso24727/management/connection/ChannelAuthenticator.h"
#include "qv/QVConfiguration.h"

namespace
{

const char kReader[] = "Virtual PCD 00 00";
const unsigned char kSelect[] = {0x00, 0xA4, 0x04, 0x0C, 0x0A, 0xA0, 0x00, 0x00,
                                 0x00, 0x01, 0x51, 0x56, 0x49, 0x53, 0x4F};
constexpr int kCommands = 1000;

// Configuration, log file and log switch of this run's own, under $TEMP.
struct Setting {
    Setting()
    {
        const char *temp = std::getenv("TEMP");
        std::string base = temp && *temp ? temp : "/tmp";
        setenv("APPDATA", (base + "/apps").c_str(), 1);
        setenv("TARVO_QUORVANE_LOG_SEGMENT", ("qv_bench_" + std::to_string(getpid())).c_str(), 1);
        const std::string conf = base + "/apps/Tarvo/Veldmark/conf";
        boost::filesystem::create_directories(conf);
        std::ofstream(conf + "/Quorvane.conf")
            << "IFD\n{\n  Provider\n  {\n    pcscplug \"\"\n  }\n  ProviderMonitoringInterval 1\n}\n";
    }
};

boost::shared_ptr<ifd::IConnectionChannel> connect()
{
    static Setting setting;
    static boost::shared_ptr<ifd::IFDContext> context = ifd::IFDContext::getInstance();
    for (int i = 0; i < 100; ++i) {
        for (const auto &terminal : context->getTerminals())
            if (terminal->getProperty("friendly.name") == kReader)
                return terminal->connect(1, false, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nullptr;
}

void selectThroughConnection(benchmark::State &state)
{
    auto connection = connect();
    if (!connection) {
        state.SkipWithError("rig not running");
        return;
    }
    qv::QVConfiguration::setLogStatus(false);
    const qv::CommandAPDU select(sizeof kSelect, kSelect);
    for (auto _ : state) {
        for (int i = 0; i < kCommands; ++i) {
            auto response = connection->transmit(select, false);
            benchmark::DoNotOptimize(response->data());
        }
    }
}

void selectThroughChannel(benchmark::State &state)
{
    auto connection = connect();
    if (!connection) {
        state.SkipWithError("rig not running");
        return;
    }
    qv::QVConfiguration::setLogStatus(state.range(0) != 0);
    iso24727::management::APDUChannel channel(connection);
    const card::Apdu select(qv::Buffer(kSelect, sizeof kSelect));
    for (auto _ : state) {
        for (int i = 0; i < kCommands; ++i) {
            card::Response response = channel << select;
            benchmark::DoNotOptimize(response.getSW());
        }
    }
    qv::QVConfiguration::setLogStatus(false);
}

// A connection that answers 90 00 at once: what remains is the channel's own
// share of a transmission, without the reader's.
class CannedConnection : public ifd::IConnectionChannel
{
public:
    void close(ifd::DispositionAction) override {}
    void reconnect(ifd::DispositionAction, bool) override {}
    void beginTransaction() override {}
    void endTransaction() override {}
    const qv::ATR &getATR() override { return m_atr; }
    std::string getProtocol() override { return "T=1"; }
    unsigned getSlotNumber() override { return 1; }
    std::vector<ResultEntry> transmit(const std::vector<CommandEntry> &) override { return {}; }
    boost::shared_ptr<qv::ResponseAPDU> transmit(const qv::CommandAPDU &command, bool) override
    {
        benchmark::DoNotOptimize(command.data());
        static const unsigned char ok[] = {0x90, 0x00};
        return boost::make_shared<qv::ResponseAPDU>(sizeof ok, ok);
    }
    boost::shared_ptr<ifd::ITerminal> getTerminal() override { return nullptr; }

private:
    qv::ATR m_atr{nullptr, 0};
};

void cannedDirect(benchmark::State &state)
{
    static Setting setting;
    qv::QVConfiguration::setLogStatus(false);
    CannedConnection connection;
    for (auto _ : state) {
        const qv::CommandAPDU select(sizeof kSelect, kSelect);
        auto response = connection.transmit(select, false);
        benchmark::DoNotOptimize(response->data());
    }
}

void cannedThroughChannel(benchmark::State &state)
{
    static Setting setting;
    qv::QVConfiguration::setLogStatus(false);
    iso24727::management::APDUChannel channel(boost::make_shared<CannedConnection>());
    const card::Apdu select(qv::Buffer(kSelect, sizeof kSelect));
    for (auto _ : state) {
        card::Response response = channel << select;
        benchmark::DoNotOptimize(response.getSW());
    }
}

// A PIN DID that accepts every PIN at no cost.
class CostlessDid : public iso24727::application::AbstractDifferentialIdentity,
                    public boost::observer::Observable<iso24727::event::UADEvents>
{
public:
    CostlessDid() : AbstractDifferentialIdentity("1.0.24727.3.0.0.7"), m_name("PIN") {}
    void describe(card::IChannel &, std::string &, qv::Buffer &, std::string &, qv::Buffer &) const override {}
    using AbstractDifferentialIdentity::update;
    void update(card::IChannel &, const std::vector<qv::Buffer> &, const qv::Buffer &) override {}
    bool authenticate(card::IChannel &, const qv::Buffer &pin, qv::Buffer &) const override
    {
        benchmark::DoNotOptimize(pin.data());
        return true;
    }
    void deauthenticate(card::IChannel &) const override {}
    const std::string &getName() const override { return m_name; }
    const std::vector<app::AccessControlRule> &getRules() const override { return m_rules; }
    std::vector<int> getAllowedActions(const app::AccessControlRule &) const override { return {}; }
    boost::shared_ptr<app::ISecurityCondition> getSecurityCondition(int) const override { return {}; }
    void write(card::IChannel &, iso24727::application::AbstractCardApplication &) const override {}
    void destroy(card::IChannel &, iso24727::application::AbstractCardApplication &) const override {}

private:
    std::string m_name;
    std::vector<app::AccessControlRule> m_rules;
};

const qv::Buffer kPin(reinterpret_cast<const unsigned char *>("12345678"), 8);

void authenticatorMade(benchmark::State &state)
{
    auto did = boost::make_shared<CostlessDid>();
    for (auto _ : state)
        benchmark::DoNotOptimize(boost::make_shared<iso24727::management::connection::ChannelAuthenticator>(did));
}

// The Update action: a verified PIN enciphered into the cache.
void cacheWrite(benchmark::State &state)
{
    auto did = boost::make_shared<CostlessDid>();
    auto authenticator = boost::make_shared<iso24727::management::connection::ChannelAuthenticator>(did);
    did->addObserver(authenticator);
    authenticator->startListening();
    const iso24727::event::UADVerificationSucceedEvent verified(kPin);
    for (auto _ : state)
        authenticator->handle(verified);
}

// A restore (decipher, hand the PIN over) and the backup that makes the next
// restore possible; the DID's own work costs nothing here.
void cacheRead(benchmark::State &state)
{
    auto did = boost::make_shared<CostlessDid>();
    auto authenticator = boost::make_shared<iso24727::management::connection::ChannelAuthenticator>(did);
    authenticator->startListening();
    authenticator->handle(iso24727::event::UADVerificationSucceedEvent(kPin));
    authenticator->stopListening();
    iso24727::management::APDUChannel channel(boost::make_shared<CannedConnection>());
    for (auto _ : state) {
        authenticator->backupAuthenticationState(channel);
        benchmark::DoNotOptimize(authenticator->restoreAuthenticationState(channel));
    }
}

} // namespace

BENCHMARK(authenticatorMade);
BENCHMARK(cacheWrite);
BENCHMARK(cacheRead);
BENCHMARK(cannedDirect);
BENCHMARK(cannedThroughChannel);

// Interleaved, so that a slow phase of the machine hits both alike.
BENCHMARK(selectThroughConnection)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(selectThroughChannel)
    ->Arg(0)
    ->ArgName("tracing")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(selectThroughChannel)
    ->Arg(1)
    ->ArgName("tracing")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
