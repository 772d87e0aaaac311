// loadPackage of a package of about 60 KB over the "GP SM" secure channel
// against the card rig, and the same INSTALL and LOAD commands, as recorded,
// sent straight to a card that accepts them unchecked: what the service,
// the channel and the secure channel add to the exchanges themselves. A
// third figure runs loadPackage against that card too, which leaves out the
// card's own MAC checks.
// Expects the rig running (scripts/bench.sh starts it).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>

#include "ConnectionChannel.h"
#include "card/crypto/spec/GPAuthenticationSpec.h"
#include "card/tarvo/bnx/BNXCardService.h"
#include "card/tarvo/bnx/BrellinExpert60Card.h"
#include "ifd/IFDContext.h"

namespace
{

using Clock = std::chrono::steady_clock;

// CAPFILE_DATA has to be a string literal, as the preprocessor's output joins it with the file
// name.
const std::string kCapFile = CAPFILE_DATA "/large.cap";
const qv::Buffer kSecurityDomain = qv::Buffer::fromHex("A000000003000000");
const qv::Buffer kMasterKey = qv::Buffer::fromHex("407269C2C00616003BC165B759A6D2B7");
// The simulator's CPLC, given so that building the card sends nothing.
const qv::Buffer kCplc =
    qv::Buffer::fromHex("479051674791123456781111000012340042000000000000000000000000000000000000000000000000");

// Passes every exchange on and keeps the commands, as they reach the reader.
class Recorder final : public card::IChannel
{
public:
    // Shares ownership of the channel it wraps, so the wrapped one lives at least as long as the
    // recorder.
    explicit Recorder(boost::shared_ptr<card::IChannel> channel) : inner(std::move(channel)) {}
    IChannel &setMode(int mode) override
    {
        // Returns the recorder and not the inner channel; otherwise a command chained onto the
        // result would bypass the recording.
        inner->setMode(mode);
        return *this;
    }
    card::Response operator<<(const card::Apdu &apdu) const override
    {
        // The recorder lies beneath the secure channel, so the bytes kept already carry their MAC.
        // A command is stored before it is sent, so it is in the list even if sending throws.
        if (recording)
            commands.push_back(apdu.getBytes());
        return *inner << apdu;
    }
    std::uint16_t getMaxResponseLength(std::uint16_t wanted) const override
    {
        // The length limits come from the real channel, so that the service splits the package
        // just as it would without the recorder.
        return inner->getMaxResponseLength(wanted);
    }
    std::uint16_t getMaxCommandLength(std::uint16_t wanted) const override
    {
        return inner->getMaxCommandLength(wanted);
    }
    std::string getProtocol() const override { return inner->getProtocol(); }
    std::uint8_t getLogicalChannel() const override { return inner->getLogicalChannel(); }
    int getMode() const override { return inner->getMode(); }
    const std::string getProperty(const std::string &key) const override { return inner->getProperty(key); }
    const std::map<std::string, std::string> &getProperties() const override { return inner->getProperties(); }

    // Off at first, which keeps the selection and the authentication out of the list; main turns
    // it on right before loadPackage.
    bool recording = false;
    // Mutable because the sending operator of the interface is const.
    mutable std::vector<qv::Buffer> commands;

private:
    boost::shared_ptr<card::IChannel> inner;
};

void insert(const std::string &profile)
{
    // Removes the old card before inserting the new one, so that each run starts on a freshly
    // inserted card. Either command failing throws, which ends the benchmark.
    const std::string card = std::string("'") + RIG_SCRIPTS + "/rig-card.sh' --reader 0 ";
    if (std::system((card + "remove >/dev/null 2>&1").c_str()) != 0 ||
        std::system((card + "insert " + profile + " >/dev/null").c_str()) != 0)
        throw std::runtime_error("cannot insert " + profile + " (is the rig running?)");
}

boost::shared_ptr<card::testing::ConnectionChannel> connect(ifd::IFDContext &context)
{
    for (const auto &terminal : context.getTerminals())
        if (terminal->getProperty("friendly.name") == "Virtual PCD 00 00")
            return boost::make_shared<card::testing::ConnectionChannel>(terminal->connect(1, false, false));
    // Throws instead of returning null, so callers use the channel unchecked.
    throw std::runtime_error("no reader Virtual PCD 00 00");
}

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

double median(std::vector<double> values)
{
    // Sorts its own copy, leaving the caller's values in order. With the five rounds of main,
    // index 5 / 2 = 2 is the middle one. The list must not be empty.
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main()
{
    // An unset and an empty variable both fall back to /tmp.
    const char *temp = std::getenv("TEMP");
    const std::string base = std::string(temp && *temp ? temp : "/tmp") + "/tarvo-bnx-bench";
    const std::string conf = base + "/apps/Tarvo/Veldmark/conf";
    boost::filesystem::create_directories(conf);
    // Set, and the configuration written, before the first IFDContext is created, so that the
    // library finds this configuration and not the user's.
    setenv("APPDATA", (base + "/apps").c_str(), 1);
    std::ofstream(conf + "/Quorvane.conf", std::ios::trunc) << "IFD\n{\n  Provider\n  {\n    pcscplug \"\"\n  }\n}\n";

    std::vector<double> loads, replays, hostOnly;
    std::size_t apdus = 0;
    try {
        // Alternated rounds, so that drift of a shared machine hits both alike.
        for (int round = 0; round < 5; ++round) {
            // Filled by the first profile of the round and replayed at its end, so each replay is
            // compared with a load of the same round.
            std::vector<qv::Buffer> recorded;
            for (const char *profile : {"brellin", "brellin-nocheck"}) {
                insert(profile);
                auto context = ifd::IFDContext::getInstance();
                // Context, recorder, service and secure channel are built anew for each profile,
                // so no session carries over; that setup stays outside the timing.
                auto recorder = boost::make_shared<Recorder>(connect(*context));
                auto service = boost::make_shared<card::tarvo::bnx::BNXCardService>(
                    std::make_unique<card::tarvo::bnx::BrellinExpert60Card>(*recorder, qv::Buffer(), kCplc));
                service->selectCardManager(*recorder);
                auto channel = service->openChannel(recorder, card::ICard::BASIC_CHANNEL);
                auto engine = service->getAuthentication("GP SM");
                engine->init(card::crypto::spec::GPAuthenticationSpec(
                    0, card::crypto::spec::GPAuthenticationSpec::C_MAC, kMasterKey));
                channel->startSM(engine);
                // Switched on after startSM, so that just the commands of loadPackage are
                // recorded, as the clock also covers just these.
                recorder->recording = true;
                const Clock::time_point start = Clock::now();
                // The bytes handed over are those of the path of the package file, not its
                // content.
                service->loadPackage(
                    *channel, qv::Buffer(reinterpret_cast<const unsigned char *>(kCapFile.data()), kCapFile.size()),
                    kSecurityDomain);
                const double took = seconds(Clock::now() - start);
                if (std::string(profile) == "brellin") {
                    loads.push_back(took);
                    recorded = recorder->commands;
                } else {
                    hostOnly.push_back(took);
                }
                // Released from the outermost user inwards: the secure channel, the service, the
                // recorder with its connection, the context, and then the shared instance, so that
                // the next card starts with a new one.
                channel.reset();
                service.reset();
                recorder.reset();
                context.reset();
                ifd::IFDContext::releaseInstance();
            }
            {
                // The recorded MACs belong to a session that has ended, so the replay needs the
                // profile that doesn't check them. For the same reason it can skip selection and
                // authentication.
                insert("brellin-nocheck");
                auto context = ifd::IFDContext::getInstance();
                auto plain = connect(*context);
                const Clock::time_point start = Clock::now();
                // A status other than 9000 stops the benchmark, since a replay cut short by
                // refusals would give a time that can't be compared.
                for (const qv::Buffer &command : recorded)
                    if ((*plain << card::Apdu(command)).getSW() != 0x9000)
                        throw std::runtime_error("a recorded command was refused");
                replays.push_back(seconds(Clock::now() - start));
                apdus = recorded.size();
                plain.reset();
                context.reset();
                ifd::IFDContext::releaseInstance();
            }
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tarvo_bnx_bench: %s\n", e.what());
        return 1;
    }
    const double load = median(loads), replay = median(replays);
    std::printf("loadPackage of %s over GP SM: %zu APDUs\n", kCapFile.c_str(), apdus);
    std::printf("  loadPackage (median of %zu): %.1f ms\n", loads.size(), load * 1e3);
    std::printf("  same APDUs replayed to brellin-nocheck (median): %.1f ms\n", replay * 1e3);
    std::printf("  loadPackage against brellin-nocheck, no card-side checks (median): %.1f ms\n",
                median(hostOnly) * 1e3);
    // A load of 120 ms against a replay of 100 ms prints 1.20. The target is just printed: the
    // exit code is 0 whatever the ratio, and 1 after an exception.
    std::printf("  ratio: %.2f (target at most 1.20)\n", load / replay);
    return 0;
}
