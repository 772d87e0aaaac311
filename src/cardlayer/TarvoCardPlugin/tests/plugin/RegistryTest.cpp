#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/weak_ptr.hpp>
#include <gtest/gtest.h>

#include "HalcyteTestSupport.h"
#include "ScriptedChannel.h"
#include "card/gemalto/AbstractGemaltoCard.h"
#include "card/gemalto/GemaltoCardService.h"
#include "card/javacard/PlainJavaCardService.h"
#include "card/oberthur/OberthurCardService.h"
#include "card/plugin/CardCreators.h"
#include "card/tarvo/bnx/BNXCardService.h"
#include "card/tarvo/halcyte/Halcyte30CardService.h"
#include "card/tarvo/halcyte/Halcyte3xCardService.h"

namespace
{

using card::ICard;
using card::testing::ScriptedChannel;

const std::string cplc = "47905167479120813B001234A0B1C2D30102555566661981777788889999AAAAAAAABBBBCCCCDDDDDDDD";

struct Row {
    const char *name;
    std::function<bool(ICard *)> servedBy;
    std::vector<std::string> interfaces;
    // The Halcyte cards read EF 2F02 while they are built; the rest send nothing.
    bool readsSerialFile = false;
};

template <class Service> std::function<bool(ICard *)> servedBy()
{
    return [](ICard *card) { return dynamic_cast<Service *>(card) != nullptr; };
}

const std::vector<std::string> javaCardInterfaces = {"Card", "AppletManagementService"};
const std::vector<std::string> bnxInterfaces = {"Card", "AppletManagementService", "CryptographyService"};

const std::vector<std::string> halcyteInterfaces = {"Card",
                                                    "FileAccessService",
                                                    "FileSystemService",
                                                    "CryptographyService",
                                                    "PinManagementService",
                                                    "AsymmetricKeyManagementService",
                                                    "CardManagementService"};

namespace bnx = card::tarvo::bnx;
namespace halcyte = card::tarvo::halcyte;

const std::vector<Row> rows = {
    {"BrellinExpert64K", servedBy<bnx::BNXCardService>(), bnxInterfaces},
    {"BrellinExpert31", servedBy<bnx::BNXCardService>(), bnxInterfaces},
    {"BrellinExpert32", servedBy<bnx::BNXCardService>(), bnxInterfaces},
    {"BrellinExpert40", servedBy<bnx::BNXCardService>(), bnxInterfaces},
    {"BrellinExpert50", servedBy<bnx::BNXCardService>(), bnxInterfaces},
    {"BrellinExpert51", servedBy<bnx::BNXCardService>(), bnxInterfaces},
    {"BrellinExpert60", servedBy<bnx::BNXCardService>(), bnxInterfaces},
    {"CyberflexAccess64K", servedBy<card::gemalto::GemaltoCardService>(), javaCardInterfaces},
    {"GemCombiXpressoR4", servedBy<card::gemalto::GemaltoCardService>(), javaCardInterfaces},
    {"GemXpressoPro64K", servedBy<card::gemalto::GemaltoCardService>(), javaCardInterfaces},
    {"Cryptoflex", servedBy<card::gemalto::GemaltoCardService>(), javaCardInterfaces},
    {"TOPDMGX4", servedBy<card::gemalto::GemaltoCardService>(), javaCardInterfaces},
    {"CosmopolIC64K", servedBy<card::oberthur::OberthurCardService>(), javaCardInterfaces},
    {"Galactic", servedBy<card::oberthur::OberthurCardService>(), javaCardInterfaces},
    {"IDOneCosmo", servedBy<card::oberthur::OberthurCardService>(), javaCardInterfaces},
    {"UnknownPIVCard", servedBy<card::oberthur::OberthurCardService>(), javaCardInterfaces},
    {"Unknown JavaCard", servedBy<bnx::BNXCardService>(), bnxInterfaces},
    {"Halcyte30", servedBy<halcyte::Halcyte30CardService>(), halcyteInterfaces, true},
    {"Halcyte31", servedBy<halcyte::Halcyte30CardService>(), halcyteInterfaces, true},
    {"Halcyte32",
     [](ICard *c) {
         return dynamic_cast<halcyte::Halcyte3xCardService *>(c) && !dynamic_cast<halcyte::Halcyte30CardService *>(c);
     },
     halcyteInterfaces, true},
    {"Halcyte33",
     [](ICard *c) {
         return dynamic_cast<halcyte::Halcyte3xCardService *>(c) && !dynamic_cast<halcyte::Halcyte30CardService *>(c);
     },
     halcyteInterfaces, true},
};

TEST(Registry, EveryRowMakesItsCardInItsService)
{
    std::vector<std::string> names;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        names.push_back(row.name);
        const card::CardCreator *creator = card::findCardCreator(row.name);
        ASSERT_NE(creator, nullptr);
        ScriptedChannel channel;
        boost::shared_ptr<ICard> made;
        if (row.readsSerialFile) {
            // EF 2F02 answers and nothing else is sent.
            channel.expect(halcyte_test::selectSerialFile, "6A82").expect(halcyte_test::readSerialFile, "6A82");
            made =
                (*creator)(channel, halcyte_test::hex(halcyte_test::completedAtr), halcyte_test::hex("9F6803000000"));
            EXPECT_TRUE(channel.finished());
            EXPECT_EQ(made->getSerialNumber(), halcyte_test::quietCard(row.name)->serialNumber);
        } else {
            made = (*creator)(channel, qv::Buffer::fromHex("3B00"), qv::Buffer::fromHex(cplc));
            EXPECT_TRUE(channel.sent().empty());
            EXPECT_EQ(made->getSerialNumber(), "47900102A0B1C2D3");
        }
        ASSERT_TRUE(made);
        EXPECT_TRUE(row.servedBy(made.get()));
        EXPECT_EQ(made->getName(), row.name);
        EXPECT_EQ(made->getInterfaceNames(), row.interfaces);
        // The weak self link is set: the named interface is the card itself.
        EXPECT_EQ(boost::dynamic_pointer_cast<ICard>(made->getInterface("Card")), made);

        const boost::weak_ptr<ICard> watch = made;
        made.reset();
        EXPECT_TRUE(watch.expired());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(card::cardCreatorNames(), names);
}

TEST(Registry, NamesCompareExactly)
{
    for (const char *name :
         {"UnknownJavaCard", "unknown javacard", "halcyte30", "Halcyte34", "galactic", "Galactic ", ""})
        EXPECT_EQ(card::findCardCreator(name), nullptr) << name;
}

// A card model that counts its objects and may fail in its constructor
// after its bases were built.
class CountedCard final : public card::gemalto::AbstractGemaltoCard
{
public:
    static int alive;
    static bool failing;
    CountedCard(card::IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplcBytes)
        : AbstractGemaltoCard(channel, atrBytes, cplcBytes, "Counted")
    {
        ++alive;
        if (failing) {
            --alive;
            throw std::runtime_error("card");
        }
    }
    ~CountedCard() override { --alive; }
};
int CountedCard::alive = 0;
bool CountedCard::failing = false;

// A service whose constructor fails before or after it took the card over.
class FailingService final : public card::javacard::PlainJavaCardService
{
public:
    static bool failEarly;
    explicit FailingService(std::unique_ptr<card::gemalto::AbstractGemaltoCard> owned)
        : PlainJavaCardService(take(std::move(owned)))
    {
        throw std::runtime_error("service late");
    }
    boost::shared_ptr<card::IBaseInterface> getSelf() override { return {}; }
    boost::shared_ptr<const card::IBaseInterface> getSelf() const override { return {}; }

private:
    static std::unique_ptr<card::javacard::gp::AbstractGlobalPlatformCard>
    take(std::unique_ptr<card::gemalto::AbstractGemaltoCard> owned)
    {
        if (failEarly)
            throw std::runtime_error("service early");
        return owned;
    }
    card::javacard::PlainJavaCardChannel *newBasicChannel(boost::shared_ptr<card::IChannel>) const override
    {
        return nullptr;
    }
};
bool FailingService::failEarly = false;

std::string failure(const card::CardCreator &creator)
{
    ScriptedChannel channel;
    try {
        creator(channel, qv::Buffer::fromHex("3B00"), qv::Buffer::fromHex(cplc));
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "none";
}

TEST(Registry, ConstructorFailuresPassThroughAndFreeTheCard)
{
    const card::CardCreator served = card::createServedCard<CountedCard, card::gemalto::GemaltoCardService>;
    const card::CardCreator failing = card::createServedCard<CountedCard, FailingService>;

    CountedCard::failing = true;
    EXPECT_EQ(failure(served), "card");
    EXPECT_EQ(CountedCard::alive, 0);
    CountedCard::failing = false;

    for (bool early : {true, false}) {
        FailingService::failEarly = early;
        EXPECT_EQ(failure(failing), early ? "service early" : "service late");
        EXPECT_EQ(CountedCard::alive, 0);
    }

    ScriptedChannel channel;
    boost::shared_ptr<ICard> made = served(channel, qv::Buffer::fromHex("3B00"), qv::Buffer::fromHex(cplc));
    EXPECT_EQ(CountedCard::alive, 1);
    made.reset();
    EXPECT_EQ(CountedCard::alive, 0);
}

} // namespace
