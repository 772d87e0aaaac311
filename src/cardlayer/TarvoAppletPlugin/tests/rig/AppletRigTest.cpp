// Applet discovery and the applet's services against pcscd, the vpcd readers
// and the card simulator: the card and applet plug-ins as the service's
// plug-in repository loads them, over the slot's APDU channel.
#include <string>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>
#include <gtest/gtest.h>

#include "card/CardException.h"
#include "card/IAppletPlugin.h"
#include "card/ICardChannel.h"
#include "card/ICardPlugin.h"
#include "card/service/IAsymmetricKeyManagementService.h"
#include "card/service/ICryptographyService.h"
#include "card/service/IFileAccessService.h"
#include "card/service/IPinManagementService.h"
#include "iso24727/event/EventBus.h"
#include "iso24727/management/APDUChannel.h"
#include "iso24727/management/node/AppletNode.h"
#include "iso24727/management/node/CardNode.h"
#include "iso24727/management/node/NodeManager.h"
#include "iso24727/management/node/NodeManagerImpl.h"
#include "iso24727/management/node/NodeSpecification.h"
#include "iso24727/management/plugin/PluginRepository.h"
#include "qv/QVConfiguration.h"
#include "qvtest/Rig.h"
#include "qvtest/TestEnvironment.h"

namespace
{

using iso24727::management::APDUChannel;
using qvtest::rig;
using qvtest::rigCommandCount;

const qvtest::Environment &environment = qvtest::environment();

// The simulator's SO PIN, padded to the applet's 15 bytes.
qv::Buffer soPin()
{
    qv::Buffer value = qv::Buffer::fromHex("3837363534333231");
    value.resize(15, 0x00);
    return value;
}

class AppletRig : public qvtest::RigCardTest<APDUChannel>
{
protected:
    static void TearDownTestSuite()
    {
        // The other rig tests expect the fixture's card.
        rig("rig-card.sh' --reader 0 remove");
        rig("rig-card.sh' --reader 0 insert iso7816");
    }

    void SetUp() override
    {
        repository = std::make_unique<iso24727::management::plugin::PluginRepository>(
            qv::QVConfiguration::getLibraryLocationPath());
        const auto cardPlugins = repository->getPlugins("card");
        ASSERT_EQ(cardPlugins.size(), 1u);
        cards = boost::dynamic_pointer_cast<card::ICardPlugin>(cardPlugins[0]);
        const auto appletPlugins = repository->getPlugins("applet");
        ASSERT_EQ(appletPlugins.size(), 1u);
        applets = boost::dynamic_pointer_cast<card::IAppletPlugin>(appletPlugins[0]);
        ASSERT_TRUE(cards && applets);
    }

    void TearDown() override
    {
        cards.reset();
        applets.reset();
        repository.reset();
        RigCardTest::TearDown();
    }

    // The card of that profile in reader 0 and the card object the card
    // plug-in makes of it.
    boost::shared_ptr<card::ICard> cardFor(const std::string &profile, boost::shared_ptr<APDUChannel> &channel)
    {
        channel = insert(0, profile);
        if (!channel)
            return {};
        return cards->createCard(*channel, channel->getATR());
    }

    void servicesReachTheApplet();

    std::unique_ptr<iso24727::management::plugin::PluginRepository> repository;
    boost::shared_ptr<card::ICardPlugin> cards;
    boost::shared_ptr<card::IAppletPlugin> applets;
};

TEST_F(AppletRig, DiscoveryOnEachProfileWithItsCommandCount)
{
    struct Case {
        const char *profile;
        std::size_t applets;
        bool initialised;
        unsigned commands; // sent by getApplets
    };
    for (const Case &c :
         {Case{"qvapplet", 1, true, 4}, Case{"qvapplet-empty", 1, false, 4}, Case{"javacard", 0, false, 1}}) {
        SCOPED_TRACE(c.profile);
        boost::shared_ptr<APDUChannel> channel;
        const auto cardObject = cardFor(c.profile, channel);
        ASSERT_TRUE(cardObject);
        const unsigned before = rigCommandCount(0);
        const auto found = applets->getApplets(*channel, cardObject);
        EXPECT_EQ(rigCommandCount(0) - before, c.commands);
        ASSERT_EQ(found.size(), c.applets);
        if (found.empty())
            continue;
        EXPECT_EQ(found[0]->isInitialized(), c.initialised);
        EXPECT_EQ(found[0]->getName(), c.initialised ? "TarvoQVApplet" : "Uninitialized Applet");
        EXPECT_EQ(found[0]->getVersion(), "1.0 Build 05");
        EXPECT_EQ(found[0]->getInfoData().toHex(), "0102" + qv::Buffer("QV-P15", 6).toHex());
    }
}

TEST_F(AppletRig, ServicesReachTheApplet)
{
    try {
        servicesReachTheApplet();
    } catch (const boost::exception &error) {
        ADD_FAILURE() << boost::diagnostic_information(error);
    }
}

void AppletRig::servicesReachTheApplet()
{
    boost::shared_ptr<APDUChannel> channel;
    const auto cardObject = cardFor("qvapplet", channel);
    ASSERT_TRUE(cardObject);
    const auto found = applets->getApplets(*channel, cardObject);
    ASSERT_EQ(found.size(), 1u);
    const auto files =
        boost::dynamic_pointer_cast<card::service::IFileAccessService>(found[0]->getInterface("FileAccessService"));
    const auto pins = boost::dynamic_pointer_cast<card::service::IPinManagementService>(
        found[0]->getInterface("PinManagementService"));
    const auto crypto =
        boost::dynamic_pointer_cast<card::service::ICryptographyService>(found[0]->getInterface("CryptographyService"));
    ASSERT_TRUE(files && pins && crypto);

    // A file written and read back: one command each (EF 4005 is free).
    const qv::Buffer content = qv::Buffer::fromHex("3003020101A003040142");
    unsigned before = rigCommandCount(0);
    files->selectFile(*channel, qv::Buffer::fromHex("4005"));
    files->updateFile(*channel, content, 0);
    EXPECT_EQ(files->readFile(*channel, 0, static_cast<std::uint16_t>(content.size())), content);
    EXPECT_EQ(rigCommandCount(0) - before, 3u);

    // The SO PIN verified and deauthenticated; EF.TokenInfo follows it.
    const card::service::PinRef so{0x84, 0, {}};
    pins->verifyPin(*channel, so, soPin());
    files->selectFile(*channel, qv::Buffer::fromHex("5032"));
    files->updateFile(*channel, qv::Buffer::fromHex("30"), 0);
    pins->deauthenticatePin(*channel, so);
    EXPECT_THROW(files->updateFile(*channel, qv::Buffer::fromHex("30"), 0), card::CardException);

    // A challenge of 20 bytes: three GET CHALLENGE commands.
    before = rigCommandCount(0);
    EXPECT_EQ(crypto->getChallenge(*channel, 20).size(), 20u);
    EXPECT_EQ(rigCommandCount(0) - before, 3u);

    // Once more over a logical channel opened through the card service.
    const boost::shared_ptr<card::ICardChannel> logical =
        cardObject->openChannel(channel, card::ICard::LOGICAL_CHANNEL);
    ASSERT_TRUE(logical);
    ASSERT_NE(logical->getLogicalChannel(), 0);
    found[0]->select(*logical);
    files->selectFile(*logical, qv::Buffer::fromHex("4005"));
    const qv::Buffer other = qv::Buffer::fromHex("0102030405");
    files->updateFile(*logical, other, 0);
    EXPECT_EQ(files->readFile(*logical, 0, 5), other);
    logical->close();
}

TEST_F(AppletRig, CardRemovedDuringDiscovery)
{
    for (const char *after : {"1", "3"}) {
        SCOPED_TRACE(after);
        boost::shared_ptr<APDUChannel> channel;
        const auto cardObject = cardFor("qvapplet", channel);
        ASSERT_TRUE(cardObject);
        ASSERT_EQ(rig(std::string("rig-card.sh' --reader 0 remove-after ") + after), 0);
        EXPECT_THROW(applets->getApplets(*channel, cardObject), card::ChannelException);
    }
}

class AnyNode : public iso24727::management::node::NodeSpecification
{
public:
    bool matches(const boost::shared_ptr<iso24727::management::node::INode> &) const override { return true; }
};

// The node manager with the real plug-ins from the library directory makes
// the applet node of the simulator's applet under the card's node.
TEST_F(AppletRig, NodeManagerMakesTheAppletNode)
{
    using iso24727::management::node::AppletNode;
    using iso24727::management::node::CardNode;
    ASSERT_TRUE(insert(0, "qvapplet"));
    channels.clear();
    context.reset();
    ifd::IFDContext::releaseInstance();
    qvtest::useRigReaders("  ProviderMonitoringInterval 1\n");
    const std::string libraries = qv::QVConfiguration::getLibraryLocationPath();
    auto manager = std::make_unique<iso24727::management::node::NodeManager>(
        boost::make_shared<iso24727::event::EventBus>(), [libraries] {
            return std::unique_ptr<iso24727::management::plugin::IPluginRepository>(
                new iso24727::management::plugin::PluginRepository(libraries));
        });
    boost::shared_ptr<CardNode> cardNode;
    for (const auto &node : manager->getImpl()->find(AnyNode()))
        if (auto found = boost::dynamic_pointer_cast<CardNode>(node))
            if (found->getPath().find("Virtual PCD 00 00") != std::string::npos)
                cardNode = found;
    ASSERT_TRUE(cardNode);
    boost::shared_ptr<AppletNode> appletNode;
    for (const auto &child : cardNode->getChildren())
        if (auto found = boost::dynamic_pointer_cast<AppletNode>(child))
            appletNode = found;
    ASSERT_TRUE(appletNode);
    EXPECT_EQ(appletNode->getApplet()->getName(), "TarvoQVApplet");
    EXPECT_TRUE(appletNode->getApplet()->isInitialized());
    manager.reset();
    ifd::IFDContext::releaseInstance();
    qvtest::useRigReaders();
}

} // namespace
