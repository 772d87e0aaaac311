// 1000 SELECT commands to the rig's card through the APDU channel and
// directly through the reader layer's connection, with tracing off and on,
// so that the channel's own share of a transmission shows; beside them, in
// the same run, what a channel authenticator's PIN cache costs: one write,
// one read (a restore) and one authenticator made; the card-application
// channel's own work for one operation (reselection that sends nothing,
// restore, backup and verification with four authenticators, idle ones and
// real ones with their PIN caches); and getACL of an application through a
// connection on the rig (its one SELECT) against the bare SELECT, alone and
// inside a card transaction. Needs the running rig (scripts/rig-start.sh).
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
#include "iso24727/management/connection/CardApplicationChannel.h"
#include "iso24727/management/connection/CardApplicationChannelImpl.h"
#include "iso24727/management/connection/CardApplicationConnection.h"
#include "iso24727/management/connection/ChannelAuthenticator.h"
#include "iso24727/management/node/ApplicationNode.h"
#include "iso24727/management/node/CardNode.h"
#include "iso24727/management/node/SlotNode.h"
#include "qv/QVConfiguration.h"

#include "FrameFakes.h"

namespace
{

// Compared for equality with each terminal's friendly.name property. A reader that reports any
// other name is not found, and the rig benchmarks then end as skipped.
const char kReader[] = "Virtual PCD 00 00";
// SELECT by application identifier: a five-byte header whose last byte, 0A, announces the ten
// identifier bytes after it, 15 bytes in all. There is no Le byte and P2 0C asks for no response
// data, so a successful answer is just the status word.
const unsigned char kSelect[] = {0x00, 0xA4, 0x04, 0x0C, 0x0A, 0xA0, 0x00, 0x00,
                                 0x00, 0x01, 0x51, 0x56, 0x49, 0x53, 0x4F};
// Commands sent in one iteration of the rig benchmarks. With 1000, a result in milliseconds per
// iteration reads directly as microseconds per command. The canned benchmarks send one command per
// iteration instead.
constexpr int kCommands = 1000;

// Configuration, log file and log switch of this run's own, under $TEMP.
struct Setting {
    // Held as a function-local static by each benchmark that needs it, so it can run several times
    // in one process. That does no harm: it sets the same values and writes the same file again.
    Setting()
    {
        const char *temp = std::getenv("TEMP");
        // An empty TEMP counts as unset; otherwise the paths below would start at the file system
        // root.
        std::string base = temp && *temp ? temp : "/tmp";
        setenv("APPDATA", (base + "/apps").c_str(), 1);
        // The process id gives each running benchmark process a log segment name of its own.
        setenv("TARVO_QUORVANE_LOG_SEGMENT", ("qv_bench_" + std::to_string(getpid())).c_str(), 1);
        const std::string conf = base + "/apps/Tarvo/Veldmark/conf";
        // Has to come before the file is written, because an ofstream does not create missing
        // directories. Directories that already exist are accepted.
        boost::filesystem::create_directories(conf);
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the configuration is complete on disk before the constructor returns.
        std::ofstream(conf + "/Quorvane.conf")
            << "IFD\n{\n  Provider\n  {\n    pcscplug \"\"\n  }\n  ProviderMonitoringInterval 1\n}\n";
    }
};

// Looks for the rig's reader up to 100 times with 50 ms between the rounds, so it gives up after
// about five seconds. It then returns null, which the callers must test before they use the
// connection.
boost::shared_ptr<ifd::IConnectionChannel> connect()
{
    // Declared before the context because function-local statics are initialised in order: the
    // environment and the configuration file must be in place when getInstance first runs.
    static Setting setting;
    static boost::shared_ptr<ifd::IFDContext> context = ifd::IFDContext::getInstance();
    for (int i = 0; i < 100; ++i) {
        // The terminal list is fetched anew in each round, so a reader that appears only after the
        // context has started is still found.
        for (const auto &terminal : context->getTerminals())
            if (terminal->getProperty("friendly.name") == kReader)
                return terminal->connect(1, false, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nullptr;
}

// The baseline without a channel. The command object is built once outside the loop, so what is
// timed is transmission and the handling of the response, not construction of the command.
void selectThroughConnection(benchmark::State &state)
{
    auto connection = connect();
    if (!connection) {
        // Marks this benchmark alone as failed; the run goes on, so the benchmarks that need no
        // rig still give results.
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

// Sends the same bytes as selectThroughConnection, but through an APDUChannel. The difference
// between the two with tracing off is the channel's share; the difference between its own two
// registrations is the cost of tracing.
void selectThroughChannel(benchmark::State &state)
{
    auto connection = connect();
    if (!connection) {
        state.SkipWithError("rig not running");
        return;
    }
    // The argument comes from the registrations at the end: 0 measures without tracing, 1 with it.
    qv::QVConfiguration::setLogStatus(state.range(0) != 0);
    iso24727::management::APDUChannel channel(connection);
    const card::Apdu select(qv::Buffer(kSelect, sizeof kSelect));
    for (auto _ : state) {
        for (int i = 0; i < kCommands; ++i) {
            card::Response response = channel << select;
            benchmark::DoNotOptimize(response.getSW());
        }
    }
    // The log switch is static and outlives this function, so it is turned off again here;
    // otherwise a benchmark that does not set it would run with tracing on.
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
    // Makes a new response object for every call. That allocation is part of both cannedDirect and
    // cannedThroughChannel and so cancels out when one is subtracted from the other.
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

// Builds the command inside the loop, unlike selectThroughConnection, so its construction counts
// in this figure. Subtracting the result from cannedThroughChannel leaves what the channel adds to
// one transmission.
void cannedDirect(benchmark::State &state)
{
    // This benchmark never calls connect(), so it makes the setting itself. It therefore also
    // works when a filter selects it alone or when it runs before the rig benchmarks.
    static Setting setting;
    qv::QVConfiguration::setLogStatus(false);
    CannedConnection connection;
    for (auto _ : state) {
        const qv::CommandAPDU select(sizeof kSelect, kSelect);
        auto response = connection.transmit(select, false);
        benchmark::DoNotOptimize(response->data());
    }
}

// One command per iteration, as in cannedDirect, so the two times can be compared without scaling.
// The channel and the Apdu are made once, outside the measurement.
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
    // The name matters where several DIDs share a channel: Guarded refers to a DID by it. The
    // cache benchmarks have just one DID and use the default.
    explicit CostlessDid(std::string name = "PIN")
        : AbstractDifferentialIdentity("1.0.24727.3.0.0.7"), m_name(std::move(name))
    {
    }
    void describe(card::IChannel &, std::string &, qv::Buffer &, std::string &, qv::Buffer &) const override {}
    using AbstractDifferentialIdentity::update;
    // Overriding one update would hide the base class's other overloads of that name; the using
    // declaration above keeps them callable.
    void update(card::IChannel &, const std::vector<qv::Buffer> &, const qv::Buffer &) override {}
    // Sends nothing and leaves the response buffer as it was. Reading the PIN through
    // DoNotOptimize keeps the compiler from dropping the work that produced it, which is what
    // cacheRead wants to time.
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

// Eight digits, the upper end of the 4 to 8 that PassCard reports as its PIN length range.
const qv::Buffer kPin(reinterpret_cast<const unsigned char *>("12345678"), 8);

// The DID is made once and shared. Each authenticator is a temporary that dies at the end of its
// statement, so the figure covers destruction as well as creation.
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
    // Registration and startListening are done once, before the loop. The loop then calls handle
    // directly, so the cost of an observable passing the event on is not part of the figure.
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
    // Fills the cache once: the authenticator listens only while it receives the verified PIN, and
    // stops before the measurement begins.
    authenticator->startListening();
    authenticator->handle(iso24727::event::UADVerificationSucceedEvent(kPin));
    authenticator->stopListening();
    // Should the backup or the restore send a command, CannedConnection answers it with 90 00, so
    // no reader time gets into the figure.
    iso24727::management::APDUChannel channel(boost::make_shared<CannedConnection>());
    for (auto _ : state) {
        // The backup precedes the restore so that the very first iteration has a state to restore
        // too. The result is the cost of the pair, not of the restore alone.
        authenticator->backupAuthenticationState(channel);
        benchmark::DoNotOptimize(authenticator->restoreAuthenticationState(channel));
    }
}

// The card-application channel's own work for one operation, and a
// connection's getACL on the rig. The card opens a basic channel that passes
// every command on unchanged.
class PassChannel : public card::ICardChannel
{
public:
    explicit PassChannel(const boost::shared_ptr<card::IChannel> &channel) : m_channel(channel) {}
    // Returns this wrapper and not the inner channel, so that commands chained onto the result
    // still pass through it.
    card::IChannel &setMode(int mode) override
    {
        m_channel->setMode(mode);
        return *this;
    }
    card::Response operator<<(const card::Apdu &apdu) const override { return *m_channel << apdu; }
    // Lengths come back as asked for, with nothing taken off for secure messaging, which startSM
    // below never turns on.
    std::uint16_t getMaxResponseLength(std::uint16_t wanted) const override { return wanted; }
    std::uint16_t getMaxCommandLength(std::uint16_t wanted) const override { return wanted; }
    std::string getProtocol() const override { return m_channel->getProtocol(); }
    std::uint8_t getLogicalChannel() const override { return 0; }
    int getMode() const override { return m_channel->getMode(); }
    const std::string getProperty(const std::string &key) const override { return m_channel->getProperty(key); }
    const std::map<std::string, std::string> &getProperties() const override { return m_channel->getProperties(); }
    // Leaves the wrapped channel open. It is shared with whoever passed it in, and closing this
    // wrapper must not end their use of it.
    void close() override {}
    void noOperation() override {}
    void startSM(boost::shared_ptr<card::crypto::IAuthentication>) override {}
    void stopSM() override {}

private:
    boost::shared_ptr<card::IChannel> m_channel;
};

class PassCard : public card::ICard
{
public:
    bool hasInterface(const std::string &) const override { return false; }
    boost::shared_ptr<card::IBaseInterface> getInterface(const std::string &) override { return nullptr; }
    boost::shared_ptr<const card::IBaseInterface> getInterface(const std::string &) const override { return nullptr; }
    const std::vector<std::string> &getInterfaceNames() const override { return m_names; }
    // The requested channel type is ignored: each call wraps the given channel in a new
    // PassChannel.
    boost::shared_ptr<card::ICardChannel> openChannel(boost::shared_ptr<card::IChannel> channel, ChannelType) override
    {
        return boost::make_shared<PassChannel>(channel);
    }
    // Sends nothing, so selecting through the card adds no command. The SELECT that
    // getAclThroughConnection is meant to include comes from BenchApplication::reselect.
    void selectApplication(card::IChannel &, const std::string &) const override {}
    const qv::Buffer &getATR() const override { return m_atr; }
    const std::string getOperatingSystem() const override { return {}; }
    const std::string getName() const override { return "bench card"; }
    const std::string getLifeCycle() const override { return {}; }
    const std::string getSerialNumber() const override { return {}; }
    const std::string getChipBatchId() const override { return {}; }
    const std::string getProtocol() const override { return "T=1"; }
    const std::string getManufacturer() const override { return {}; }
    const std::string getChipFabricator() const override { return {}; }
    bool isJavaCard() const override { return false; }
    bool getCardFlag1() const override { return false; }
    bool getCardFlag2() const override { return false; }
    const std::vector<std::string> &getAlgorithms() const override { return m_names; }
    const PinLengthRange &getPinLengthRange() const override { return m_range; }
    const ExtraInfo &getExtraInfo(card::IChannel &) const override { return m_extra; }

private:
    std::vector<std::string> m_names;
    qv::Buffer m_atr;
    PinLengthRange m_range{4, 8};
    ExtraInfo m_extra{0, -1};
};

// The test card application; its reselection is either nothing or the
// SELECT of the simulator's application.
class BenchApplication : public frametest::TestCardApplication
{
public:
    // Base classes are constructed before members, so the base receives references to a recorder
    // and a failures object that do not exist yet. Its constructor may bind them but must not use
    // them.
    BenchApplication(bool selects) : TestCardApplication(m_recorder, m_failures), m_selects(selects)
    {
        allowed = {7, 8, 13};
    }
    // With false it returns before touching the channel, which keeps APDUs out of the
    // channelOperation figures. With true it sends exactly one SELECT, the same bytes as the bare
    // SELECT benchmarks, so the results can be compared.
    void reselect(card::IChannel &channel) const override
    {
        if (!m_selects)
            return;
        card::Response response = channel << card::Apdu(qv::Buffer(kSelect, sizeof kSelect));
        benchmark::DoNotOptimize(response.getSW());
    }

private:
    frametest::Recorder m_recorder;
    frametest::Failures m_failures;
    bool m_selects;
};

// An object that needs the PIN of one DID for every action.
class Guarded : public iso24727::acl::IAccessControlled
{
public:
    // The condition holds the DID's name as raw bytes. A target made with "PIN3" is therefore
    // meant for the authenticator whose DID carries exactly that name.
    explicit Guarded(const std::string &did)
        : m_condition(boost::make_shared<app::AuthIdSecurityCondition>(qv::Buffer(did.data(), did.size())))
    {
    }
    qv::Buffer aclList() const override { return {}; }
    void aclModify(const qv::Buffer &) override {}
    // The action is ignored and the same condition object is returned each time, so the action
    // number passed by the benchmarks makes no difference here.
    boost::shared_ptr<app::ISecurityCondition> getSecurityCondition(int) const override { return m_condition; }

private:
    app::SecurityConditionPtr m_condition;
};

// An authenticated authenticator whose own work costs nothing: what remains
// is the channel's.
class IdleAuthenticator : public iso24727::management::connection::IChannelAuthenticator
{
public:
    IdleAuthenticator(std::string name, std::int64_t created) : m_name(std::move(name)), m_created(created)
    {
        // Uses the member and not the parameter, which has already been moved from. The DID's name
        // and getDIDName() thus agree.
        m_did = boost::make_shared<CostlessDid>(m_name);
    }
    void backupAuthenticationState(card::IChannel &) override {}
    bool restoreAuthenticationState(card::IChannel &) override { return true; }
    // Constant, and reset() does not change it, so every iteration starts from the same
    // authenticated state.
    bool isAuthenticated() override { return true; }
    void reset() override {}
    boost::shared_ptr<iso24727::application::IDifferentialIdentity> getDID() override { return m_did; }
    const std::string &getDIDName() override { return m_name; }
    std::int64_t getCreationTime() override { return m_created; }
    void startListening() override {}
    void stopListening() override {}

private:
    std::string m_name;
    std::int64_t m_created;
    boost::shared_ptr<iso24727::application::IDifferentialIdentity> m_did;
};

// Builds a new card, APDU channel and connection for every call, so no state passes from one
// benchmark to the next.
boost::shared_ptr<iso24727::management::connection::CardApplicationChannel> cannedChannel()
{
    return boost::make_shared<iso24727::management::connection::CardApplicationChannel>(
        boost::make_shared<PassCard>(),
        boost::make_shared<iso24727::management::APDUChannel>(boost::make_shared<CannedConnection>()));
}

// One operation's channel work: reselect (nothing sent), restore the PIN of
// one of four authenticated authenticators, back all up, verify; the
// authenticators do nothing.
void channelOperation(benchmark::State &state)
{
    static Setting setting;
    qv::QVConfiguration::setLogStatus(false);
    auto channel = cannedChannel();
    std::int64_t created = 0;
    // The pre-increment gives the four authenticators the creation times 1, 2, 3 and 4, so no two
    // are equally old.
    for (const char *name : {"PIN1", "PIN2", "PIN3", "PIN4"})
        channel->addAuthenticator(boost::make_shared<IdleAuthenticator>(name, ++created));
    // Done once before the loop, after all authenticators were added, so the loop times the
    // repeated work of an operation without the first selection.
    channel->selectChannel();
    const auto application = boost::make_shared<BenchApplication>(false);
    // Names the third of the four authenticators, neither the first nor the last one added.
    const Guarded target("PIN3");
    for (auto _ : state) {
        channel->reselectApplication(application);
        channel->restoreAuthentication(target, 1);
        channel->backupAuthentication();
        channel->verifyAuthentication();
    }
}

// The same with four real authenticators: their PIN caches' work added.
void channelOperationWithPinCaches(benchmark::State &state)
{
    static Setting setting;
    qv::QVConfiguration::setLogStatus(false);
    namespace conn = iso24727::management::connection;
    auto channel = cannedChannel();
    // Keeps the DIDs, with which the authenticators are registered as observers, alive until the
    // benchmark ends, whatever the authenticators themselves hold.
    std::vector<boost::shared_ptr<CostlessDid>> dids;
    for (const char *name : {"PIN1", "PIN2", "PIN3", "PIN4"}) {
        auto did = boost::make_shared<CostlessDid>(name);
        auto authenticator = boost::make_shared<conn::ChannelAuthenticator>(did);
        did->addObserver(authenticator);
        channel->addAuthenticator(authenticator);
        // Each cache gets its PIN before the measurement, and listening ends right after it. The
        // loop below then starts with four authenticators that have all seen a successful
        // verification.
        authenticator->startListening();
        authenticator->handle(iso24727::event::UADVerificationSucceedEvent(kPin));
        authenticator->stopListening();
        dids.push_back(did);
    }
    channel->selectChannel();
    const auto application = boost::make_shared<BenchApplication>(false);
    const Guarded target("PIN3");
    for (auto _ : state) {
        channel->reselectApplication(application);
        channel->restoreAuthentication(target, 1);
        channel->backupAuthentication();
        channel->verifyAuthentication();
    }
    // Checked after the loop, outside the measured time. If the channel had dropped out of this
    // state, the loop would have timed some other path than four authenticated PIN caches, so the
    // result is reported as an error.
    if (channel->implementation().state() !=
        iso24727::management::connection::detail::CardApplicationChannelImpl::State::authenticated)
        state.SkipWithError("the channel left the authenticated state");
}

// The bare SELECT inside the card transaction that every operation holds:
// what getACL costs beyond it is the frame's own work.
void selectInTransaction(benchmark::State &state)
{
    auto connection = connect();
    if (!connection) {
        state.SkipWithError("rig not running");
        return;
    }
    qv::QVConfiguration::setLogStatus(false);
    iso24727::management::APDUChannel channel(connection);
    const card::Apdu select(qv::Buffer(kSelect, sizeof kSelect));
    for (auto _ : state) {
        for (int i = 0; i < kCommands; ++i) {
            // One transaction for each SELECT, not one around all 1000, so the cost of beginning
            // and ending it is counted with every command, as it would be for separate operations.
            channel.beginTransaction();
            card::Response response = channel << select;
            benchmark::DoNotOptimize(response.getSW());
            channel.endTransaction();
        }
    }
}

// getACL of the test application itself (one SELECT as its reselection)
// through a connection over the rig's card, 1000 times.
void getAclThroughConnection(benchmark::State &state)
{
    // Repeats the search of connect() because the SlotNode needs the terminal itself, not a
    // connection to it. The setting again comes before the context.
    static Setting setting;
    static boost::shared_ptr<ifd::IFDContext> context = ifd::IFDContext::getInstance();
    boost::shared_ptr<ifd::ITerminal> terminal;
    for (int i = 0; i < 100 && !terminal; ++i) {
        for (const auto &t : context->getTerminals())
            if (t->getProperty("friendly.name") == kReader)
                terminal = t;
        if (!terminal)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!terminal) {
        state.SkipWithError("rig not running");
        return;
    }
    qv::QVConfiguration::setLogStatus(false);
    namespace node = iso24727::management::node;
    auto card = boost::make_shared<PassCard>();
    // The nodes are built from the top down, since each takes its parent: slot, then card, then
    // application.
    auto slot = boost::make_shared<node::SlotNode>(terminal, 1);
    auto cardNode = boost::make_shared<node::CardNode>(slot, card, nullptr);
    // Here the reselection really sends its SELECT, so that each getACL can be set against one
    // bare SELECT.
    auto application = boost::make_shared<BenchApplication>(true);
    auto applicationNode = boost::make_shared<node::ApplicationNode>(cardNode, application, nullptr);
    // The channel works over the slot's own APDU channel, so commands reach the rig's card, while
    // questions about the card's properties are answered by PassCard without a command.
    auto channel =
        boost::make_shared<iso24727::management::connection::CardApplicationChannel>(card, slot->getAPDUChannel(true));
    // Made once outside the loop, so setting up the connection is not part of the getACL figure.
    iso24727::management::connection::CardApplicationConnection connection(channel, applicationNode, nullptr);
    for (auto _ : state) {
        for (int i = 0; i < kCommands; ++i)
            benchmark::DoNotOptimize(connection.getACL(3, std::string()).size());
    }
}

} // namespace

// The benchmarks from here to cannedThroughChannel need no rig.
BENCHMARK(authenticatorMade);
BENCHMARK(channelOperation);
BENCHMARK(channelOperationWithPinCaches);
BENCHMARK(cacheWrite);
BENCHMARK(cacheRead);
BENCHMARK(cannedDirect);
BENCHMARK(cannedThroughChannel);

// Interleaved, so that a slow phase of the machine hits both alike.
BENCHMARK(selectThroughConnection)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
// Five repetitions with only the aggregates printed, so the spread shows how far a small
// difference from selectThroughConnection can be relied on.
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

// Registered next to the bare SELECT in a transaction and the one without, so that all three meet
// similar load on the machine.
BENCHMARK(getAclThroughConnection)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(selectInTransaction)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
// A second registration of the same baseline. Comparing it with the earlier one shows how much the
// machine's speed drifted during the run.
BENCHMARK(selectThroughConnection)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
