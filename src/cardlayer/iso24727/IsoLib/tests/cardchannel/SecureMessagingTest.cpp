/*
 * Tests how a card channel turns secure messaging parameters into an active session. Stub
 * parameters offer a list of records, a stub cryptography service hands out a new engine for each
 * request, and the engine throws from init for a bad record, so the channel has to go on to the
 * next one. The tests set the parameters on the channel before they start secure messaging, then
 * compare the schemes the service was asked for with the state reported by the channel and by the
 * fixture's card channel.
 */
#include <gtest/gtest.h>

#include "ChannelFixture.h"
#include "app/IInterceptionContext.h"
#include "card/service/ICryptographyService.h"

using namespace cardchanneltest;

namespace
{

// Holds no key, only the verdict that Engine::init reads back. The engine casts to a reference, so
// a spec of another type would end in std::bad_cast instead of "wrong key".
struct Record : card::crypto::spec::IAuthenticationSpec {
    explicit Record(bool good_) : good(good_) {}
    bool good;
};

// Refuses every record but a good one.
class Engine : public card::crypto::IAuthentication
{
public:
    void doInitialization(card::IChannel &) override {}
    void init(const card::crypto::spec::IAuthenticationSpec &spec) override
    {
        if (!dynamic_cast<const Record &>(spec).good)
            throw std::runtime_error("wrong key");
    }
    // Commands and responses pass unchanged, which is why both overheads below are 0.
    card::Apdu wrap(const card::IChannel &, const card::Apdu &apdu) const override { return apdu; }
    card::Response unwrap(const card::IChannel &, const card::Response &response) const override { return response; }
    std::uint16_t getResponseOverhead() const override { return 0; }
    std::uint16_t getCommandOverhead() const override { return 0; }
};

class Service : public nodestest::NoInterfaces<card::service::ICryptographyService>
{
public:
    boost::shared_ptr<card::crypto::IMessageDigest> getMessageDigest(const std::string &) const override
    {
        return nullptr;
    }
    boost::shared_ptr<card::crypto::ICipher> getCipher(const std::string &) const override { return nullptr; }
    boost::shared_ptr<card::crypto::ISignature> getSignature(const std::string &) const override { return nullptr; }
    // Logs the scheme before returning a fresh engine, so the length of schemes is the number of
    // engines asked for. The log is mutable because the interface method is const.
    boost::shared_ptr<card::crypto::IAuthentication> getAuthentication(const std::string &scheme) const override
    {
        schemes.push_back(scheme);
        return boost::make_shared<Engine>();
    }
    qv::Buffer getChallenge(card::IChannel &, std::uint64_t) const override { return {}; }
    mutable std::vector<std::string> schemes;
};

class Params : public app::ISecureMessagingParams
{
public:
    explicit Params(std::vector<bool> goods)
    {
        for (bool good : goods)
            specs.push_back(boost::make_shared<Record>(good));
    }
    const std::string &getSchemeName() const override { return scheme; }
    const std::vector<boost::shared_ptr<card::crypto::spec::IAuthenticationSpec>> &
    getAuthenticationSpecs() const override
    {
        return specs;
    }
    boost::shared_ptr<card::service::ICryptographyService> getCryptographyService() const override { return service; }
    std::string scheme = "GP SM";
    std::vector<boost::shared_ptr<card::crypto::spec::IAuthenticationSpec>> specs;
    boost::shared_ptr<Service> service = boost::make_shared<Service>();
};

} // namespace

TEST(CardChannelSecureMessaging, RecordsTriedInOrder)
{
    struct Row {
        const char *name;
        std::vector<bool> records;
        int engines; // engines asked for
        bool active;
    };
    // For {false, true} the first engine throws and a second is requested for the good record,
    // giving two logged names; {true, false} stops after one.
    const std::vector<Row> table{
        {"first good", {true, false}, 1, true},
        {"second good", {false, true}, 2, true},
        {"none good", {false, false}, 2, false},
        {"no records", {}, 0, false},
    };
    for (const auto &row : table) {
        Channel c;
        auto params = boost::make_shared<Params>(row.records);
        app::IInterceptionContext &context = *c.channel;
        context.setSecureMessagingParams(params);
        context.setCloseSecureMessaging(true);
        c.channel->startSecureMessaging();
        EXPECT_EQ(params->service->schemes, std::vector<std::string>(row.engines, "GP SM")) << row.name;
        EXPECT_EQ(context.isSecureMessagingActive(), row.active) << row.name;
        EXPECT_EQ(c.card->lastChannel->starts, row.active ? 1 : 0) << row.name;
        EXPECT_EQ(static_cast<bool>(c.card->lastChannel->engine), row.active) << row.name;
        // Stopping must also be harmless in the rows where nothing was started, and it must leave
        // the close request set above untouched.
        c.channel->stopSM();
        EXPECT_FALSE(context.isSecureMessagingActive()) << row.name;
        EXPECT_TRUE(context.isCloseSecureMessaging()) << row.name;
    }
}

// The second start has one refused record: the flag of the first session stays set and the card
// channel is not started again, so starts remains 1.
TEST(CardChannelSecureMessaging, FailingRecordsKeepTheFlag)
{
    Channel c;
    c.channel->setSecureMessagingParams(boost::make_shared<Params>(std::vector<bool>{true}));
    c.channel->startSecureMessaging();
    EXPECT_TRUE(c.channel->isSecureMessagingActive());
    c.channel->setSecureMessagingParams(boost::make_shared<Params>(std::vector<bool>{false}));
    c.channel->startSecureMessaging();
    EXPECT_TRUE(c.channel->isSecureMessagingActive());
    EXPECT_EQ(c.card->lastChannel->starts, 1);
}
