/*
 * Drives AbstractCardApplication through a test application that serves data sets and DIDs from
 * plain lists, and counts the reads it records to tell a cached answer from a fresh one. The tests
 * follow the caches through first reads, partial reads by protocol, failures, writes, deletions,
 * reset and clearing, and also check the authenticators offered to the channel, the base's
 * refusals and concurrent first reads. Recorder, failures and channel are shared within one
 * fixture, so a test clears the recorder when only later calls should count.
 */
#include <atomic>
#include <thread>

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include "FrameFakes.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/Iso24727Types.h"
#include "iso24727/management/connection/ChannelAuthenticator.h"

namespace
{

using namespace frametest;
using DidList = std::vector<boost::shared_ptr<iso24727::application::IDifferentialIdentity>>;

// The order of the members matters: the channel and the application take the recorder and the
// failures in their initialisers, so those two must come first.
struct Fixture {
    Recorder recorder;
    Failures failures;
    RecordingChannel channel{recorder, failures};
    boost::shared_ptr<TestCardApplication> application = boost::make_shared<TestCardApplication>(recorder, failures);

    // Adds the DID to the list the application reads from, not to its cache. One added after a
    // full read would stay unseen until the cache is cleared.
    boost::shared_ptr<FakeDid> addDid(const std::string &name, const std::string &protocol)
    {
        auto did = boost::make_shared<FakeDid>(name, protocol, recorder);
        application->dids.push_back(did);
        return did;
    }
    // Keeps the calls that begin with "app.read", in order; rfind from position 0 is a prefix
    // test. Other records, such as "write:fresh", are left out.
    std::vector<std::string> reads() const
    {
        std::vector<std::string> result;
        for (const auto &call : recorder.calls())
            if (call.rfind("app.read", 0) == 0)
                result.push_back(call);
        return result;
    }
};

// Keeps the order of the answer, so comparisons check the order as well as the content.
std::vector<std::string> names(const DidList &dids)
{
    std::vector<std::string> result;
    for (const auto &did : dids)
        result.push_back(did->getName());
    return result;
}

TEST(AbstractCardApplication, DataSetsAreReadOnceAndCopied)
{
    Fixture f;
    EXPECT_TRUE(f.application->getDataSets(f.channel).empty());
    EXPECT_TRUE(f.application->getDataSets(f.channel).empty());
    EXPECT_EQ(f.recorder.count("app.readDataSets"), 2u) << "an empty read is read again";

    f.application->dataSets.push_back(boost::make_shared<FakeDataSet>("one"));
    auto first = f.application->getDataSets(f.channel);
    // Emptying the returned list must not touch the cache; the next call still gives one data set.
    first.clear();
    EXPECT_EQ(f.application->getDataSets(f.channel).size(), 1u);
    // Two empty reads and the first one that found something; the call after it was served from
    // the cache.
    EXPECT_EQ(f.recorder.count("app.readDataSets"), 3u);

    // Clearing forces a fourth read although the data sets are unchanged, and runs the
    // onCacheCleared hook once.
    f.application->clearCache();
    EXPECT_EQ(f.application->getDataSets(f.channel).size(), 1u);
    EXPECT_EQ(f.recorder.count("app.readDataSets"), 4u);
    EXPECT_EQ(f.recorder.count("onCacheCleared"), 1u);
}

// Each case: the protocols asked in turn, the reads they cause and the last
// answer.
TEST(AbstractCardApplication, DidReadsTable)
{
    struct Case {
        std::vector<std::string> asked;
        std::vector<std::string> reads;
        std::vector<std::string> lastAnswer;
    };
    const std::string other = "1.0.24727.3.0.0.9";
    // An empty protocol asks for all DIDs. After a read of one known protocol it reads just the
    // other one, and the answer follows the order of reading: crypto first gives "key", "pin". A
    // read that finds nothing does not count as done, and even a full read does not spare a later
    // read for a protocol without DIDs.
    const Case cases[] = {
        {{""}, {"app.readDids:"}, {"pin", "key"}},
        {{"", ""}, {"app.readDids:"}, {"pin", "key"}},
        {{cryptoProtocol, ""}, {"app.readDids:" + cryptoProtocol, "app.readDids:" + pinProtocol}, {"key", "pin"}},
        {{pinProtocol, "", ""}, {"app.readDids:" + pinProtocol, "app.readDids:" + cryptoProtocol}, {"pin", "key"}},
        {{pinProtocol, pinProtocol}, {"app.readDids:" + pinProtocol}, {"pin"}},
        // The card has no DID of this protocol: read at every call.
        {{other, other, other}, {"app.readDids:" + other, "app.readDids:" + other, "app.readDids:" + other}, {}},
        {{"", other}, {"app.readDids:", "app.readDids:" + other}, {}},
        {{pinProtocol, other, ""},
         {"app.readDids:" + pinProtocol, "app.readDids:" + other, "app.readDids:" + cryptoProtocol},
         {"pin", "key"}},
    };
    for (const auto &c : cases) {
        // A new fixture for each row, since a cache kept from the row before would hide reads.
        Fixture f;
        f.addDid("pin", pinProtocol);
        f.addDid("key", cryptoProtocol);
        DidList answer;
        for (const auto &protocol : c.asked)
            answer = f.application->getDids(f.channel, protocol);
        EXPECT_EQ(f.reads(), c.reads) << c.asked.size() << " calls, first " << c.asked.front();
        EXPECT_EQ(names(answer), c.lastAnswer) << c.asked.front();
    }
}

TEST(AbstractCardApplication, FailedReadLeavesCacheAndFlags)
{
    Fixture f;
    f.addDid("pin", pinProtocol);
    // The failure strikes once: the second call below succeeds without disarming it.
    f.failures.set("app.readDids:", throwLogic);
    EXPECT_THROW(f.application->getDids(f.channel, ""), std::logic_error);
    EXPECT_EQ(names(f.application->getDids(f.channel, "")), std::vector<std::string>{"pin"});
    // The failed read is recorded too, so two reads mean that the failure did not mark the DIDs as
    // read.
    EXPECT_EQ(f.recorder.count("app.readDids:"), 2u);
}

TEST(AbstractCardApplication, OneAuthenticatorPerPinDidLinkedOnlyWhenAccepted)
{
    for (const bool accept : {true, false}) {
        Fixture f;
        auto pin = f.addDid("pin", pinProtocol);
        f.addDid("key", cryptoProtocol);
        auto pin2 = f.addDid("pin2", pinProtocol);
        f.channel.acceptAuthenticators = accept;
        f.application->getDids(f.channel, "");
        // One for each of the two PIN DIDs and none for the crypto DID.
        ASSERT_EQ(f.channel.offered.size(), 2u);
        f.application->getDids(f.channel, cryptoProtocol);
        EXPECT_EQ(f.channel.offered.size(), 2u) << "no PIN DID in that answer";
        f.application->getDids(f.channel, pinProtocol);
        ASSERT_EQ(f.channel.offered.size(), 4u) << "every answer offers again";

        auto authenticator = f.channel.offered[0];
        EXPECT_EQ(authenticator->getDID(), pin);
        authenticator->startListening();
        // The event reaches the authenticator only if it was linked to the DID as an observer, so
        // its state afterwards reveals whether the link was made.
        pin->notify(iso24727::event::UADVerificationSucceedEvent(qv::Buffer::fromHex("31323334")));
        EXPECT_EQ(authenticator->isAuthenticated(), accept) << "observer linked only when accepted";
        f.channel.offered.clear();
    }
}

TEST(AbstractCardApplication, PlainChannelGetsNoAuthenticator)
{
    Fixture f;
    f.addDid("pin", pinProtocol);
    // A card::IChannel that is no card-application channel.
    class Bare : public card::IChannel
    {
    public:
        card::IChannel &setMode(int) override { return *this; }
        // Throws on any command, so an answer from getDids shows that nothing was sent through
        // this channel.
        card::Response operator<<(const card::Apdu &) const override { throw std::logic_error("none"); }
        std::uint16_t getMaxResponseLength(std::uint16_t w) const override { return w; }
        std::uint16_t getMaxCommandLength(std::uint16_t w) const override { return w; }
        std::string getProtocol() const override { return {}; }
        std::uint8_t getLogicalChannel() const override { return 0; }
        int getMode() const override { return 0; }
        const std::string getProperty(const std::string &) const override { return {}; }
        const std::map<std::string, std::string> &getProperties() const override { return m; }
        std::map<std::string, std::string> m;
    } bare;
    // The DID is still returned; only the offer of an authenticator is left out.
    EXPECT_EQ(f.application->getDids(bare, "").size(), 1u);
    EXPECT_TRUE(f.channel.offered.empty());
}

TEST(AbstractCardApplication, DeleteWriteClearReset)
{
    Fixture f;
    auto pin = f.addDid("pin", pinProtocol);
    auto key = f.addDid("key", cryptoProtocol);
    f.application->getDids(f.channel, "");

    // The card object refuses to be destroyed, so the cached entry has to stay. The recorder is
    // cleared next, and the absence of reads then proves that both names came from the cache.
    key->failDestroy = true;
    EXPECT_THROW(f.application->deleteDid(f.channel, key), std::logic_error);
    f.recorder.clear();
    EXPECT_EQ(names(f.application->getDids(f.channel, "")), (std::vector<std::string>{"pin", "key"}));
    EXPECT_TRUE(f.reads().empty());

    key->failDestroy = false;
    f.application->deleteDid(f.channel, key);
    EXPECT_EQ(names(f.application->getDids(f.channel, "")), std::vector<std::string>{"pin"});

    // "pin" is cached already, so writing it must not list it twice. The same goes for "fresh",
    // which is written to the card twice but cached once.
    f.application->writeDid(f.channel, pin);
    auto fresh = boost::make_shared<FakeDid>("fresh", cryptoProtocol, f.recorder);
    f.application->writeDid(f.channel, fresh);
    f.application->writeDid(f.channel, fresh);
    EXPECT_EQ(names(f.application->getDids(f.channel, "")), (std::vector<std::string>{"pin", "fresh"}));
    EXPECT_EQ(f.recorder.count("write:fresh"), 2u);

    // A failed write adds nothing.
    auto broken = boost::make_shared<FakeDid>("broken", cryptoProtocol, f.recorder);
    broken->failWrite = true;
    EXPECT_THROW(f.application->writeDid(f.channel, broken), std::logic_error);
    EXPECT_EQ(f.application->getDids(f.channel, "").size(), 2u);

    // reset keeps the PIN DIDs and the flags.
    f.application->dataSets.push_back(boost::make_shared<FakeDataSet>("one"));
    f.application->getDataSets(f.channel);
    f.recorder.clear();
    // The qualified call runs the base's reset itself, past any override in the test application.
    f.application->AbstractCardApplication::reset(f.channel, qv::Buffer());
    // "fresh" is dropped as a crypto DID, while "pin" stays. No read follows, because the
    // protocols still count as read.
    EXPECT_EQ(names(f.application->getDids(f.channel, "")), std::vector<std::string>{"pin"});
    EXPECT_TRUE(f.reads().empty()) << "flags left as they were";
    f.application->getDataSets(f.channel);
    // Unlike the PIN DIDs, the data sets are forgotten by reset, so the call after it reads them
    // again.
    EXPECT_EQ(f.recorder.count("app.readDataSets"), 1u);

    f.recorder.clear();
    f.application->clearCache();
    // The deletion and the writes above changed the cache but not the list behind the reads, so a
    // full read brings "key" back and loses "fresh".
    EXPECT_EQ(names(f.application->getDids(f.channel, "")), (std::vector<std::string>{"pin", "key"}));
    EXPECT_EQ(f.reads(), std::vector<std::string>{"app.readDids:"});
}

TEST(AbstractCardApplication, RefusingDefaults)
{
    // Only the base's refusals: the test application overrides the others.
    class Bare : public TestCardApplication
    {
    public:
        using TestCardApplication::TestCardApplication;
        qv::Buffer callRandom(card::IChannel &c) { return AbstractCardApplication::getRandom(c, 8); }
    };
    Fixture f;
    Bare bare(f.recorder, f.failures);
    card::IChannel &c = f.channel;
    // Qualified names bypass virtual dispatch, so the base's own versions run even where the test
    // application overrides them.
    const std::vector<std::function<void()>> calls = {
        [&] { bare.AbstractCardApplication::loadApplet(c, "a", "b", "c", "d", {}); },
        [&] { bare.AbstractCardApplication::deleteApplet(c, "a", "b", "c"); },
        [&] { bare.AbstractCardApplication::deleteMF(c); },
        [&] { bare.callRandom(c); },
    };
    for (const auto &call : calls) {
        try {
            call();
            ADD_FAILURE() << "nothing thrown";
        } catch (const iso24727::FrameworkException &e) {
            EXPECT_EQ(e.code, API_INAPPROPRIATE_PROTOCOL_FOR_ACTION);
            EXPECT_EQ(boost::get_error_info<iso24727::tag_cause>(e), nullptr);
            const auto file = boost::get_error_info<boost::throw_file>(e);
            ASSERT_NE(file, nullptr);
            // The recorded file ties the refusal to the base class; the same code raised elsewhere
            // would not pass.
            EXPECT_NE(std::string(*file).find("iso24727/application/AbstractCardApplication"), std::string::npos);
        }
    }
    f.recorder.clear();
    bare.AbstractCardApplication::reselect(c);
    EXPECT_TRUE(f.recorder.calls().empty());
    // The name is the raw identifier bytes. The explicit length of 3 is needed because a plain C
    // string would end at the zero byte, after the first character.
    EXPECT_EQ(bare.getName(), std::string("\xA0\x00\x01", 3));
}

TEST(AbstractCardApplication, ConcurrentFirstReadsReadOnce)
{
    Fixture f;
    f.addDid("pin", pinProtocol);
    f.application->dataSets.push_back(boost::make_shared<FakeDataSet>("one"));
    // Holds each read open for 50 ms, so that the other threads ask while the first read is still
    // running.
    f.application->delay = std::chrono::milliseconds(50);
    f.channel.acceptAuthenticators = false;
    std::vector<std::thread> threads;
    // Atomic because several threads may count at once; it is checked after all of them are
    // joined.
    std::atomic<int> wrong{0};
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&, i] {
            // Odd threads ask for DIDs and even ones for data sets, three of each, so both caches
            // are filled under contention.
            if (i % 2) {
                if (f.application->getDids(f.channel, "").size() != 1)
                    ++wrong;
            } else if (f.application->getDataSets(f.channel).size() != 1) {
                ++wrong;
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(wrong, 0);
    // Three threads asked, yet one read happened: the others must wait for the first read's result
    // instead of starting their own.
    EXPECT_EQ(f.recorder.count("app.readDids:"), 1u);
    EXPECT_EQ(f.recorder.count("app.readDataSets"), 1u);
}

} // namespace
