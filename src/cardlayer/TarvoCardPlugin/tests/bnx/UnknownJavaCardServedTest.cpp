// The unknown Java card as the registry hands it out: served by the Brellin
// card service over its GlobalPlatform card part.
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <gtest/gtest.h>

#include "BrellinTestSupport.h"
#include "ScriptedChannel.h"
#include "card/service/IAppletManagementService.h"
#include "card/service/ICryptographyService.h"
#include "card/unknown/UnknownJavaCard.h"

namespace
{

using namespace brellin_test;
using namespace javacard_test;
using card::ICard;
using card::testing::ScriptedChannel;
using card::unknown::UnknownJavaCard;

// Counts destructions, so that a test sees the card deleted exactly once.
int g_deleted = 0;

// A card with AbstractGlobalPlatformCard as its second base, so a pointer to that part need not
// equal the start of the object. Deleting through it has to reach this destructor, which the
// counter shows.
class CountedUnknownJavaCard final : public card::BaseInterface, public card::javacard::gp::AbstractGlobalPlatformCard
{
public:
    // The ATR goes to the base and to the inner card, the channel and the CPLC to the inner card
    // alone.
    CountedUnknownJavaCard(card::IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplc)
        : AbstractGlobalPlatformCard(atrBytes), inner(channel, atrBytes, cplc)
    {
    }
    ~CountedUnknownJavaCard() override { ++g_deleted; }
    boost::shared_ptr<card::IBaseInterface> getSelf() override { return {}; }
    boost::shared_ptr<const card::IBaseInterface> getSelf() const override { return {}; }

    // Held as a member, so it is destroyed with the wrapper and does not add to the count.
    UnknownJavaCard inner;
};

TEST(UnknownJavaCardServed, DescriptionAndServices)
{
    // The script lists the exchanges expected while the card is built; described tells whether the
    // serial number and manufacturer come from a CPLC or stay "unknown".
    const struct {
        const char *name;
        std::string cplc;
        std::vector<std::pair<std::string, std::string>> script;
        bool described;
    } cases[] = {
        {"CPLC given: nothing sent", cplcHex, {}, true},
        {"CPLC read: GET DATA alone", "", {{getCplc, cplcAnswer}}, true},
        {"GET DATA refused", "", {{getCplc, "6A88"}}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto script = boost::make_shared<ScriptedChannel>();
        for (const auto &step : c.script)
            script->expect(step.first, step.second);
        const auto service =
            boost::make_shared<Service>(std::make_unique<UnknownJavaCard>(*script, hex(atrHex), hex(c.cplc)));
        // Checked straight after construction: the scripted exchanges must be over by then, and
        // the count shows that no SELECT or other command came with them.
        EXPECT_TRUE(script->finished());
        EXPECT_EQ(script->sent().size(), c.script.size());

        const boost::shared_ptr<ICard> card = boost::dynamic_pointer_cast<ICard>(service->getInterface("Card"));
        ASSERT_TRUE(card);
        EXPECT_EQ(card->getName(), "Unknown JavaCard");
        EXPECT_EQ(card->getOperatingSystem(), "");
        EXPECT_EQ(card->getProtocol(), "T=1");
        EXPECT_EQ(card->getPinLengthRange().minLength, 1);
        EXPECT_EQ(card->getPinLengthRange().maxLength, 127);
        // A refused GET DATA does not stop the construction; it just leaves the default texts in
        // place.
        EXPECT_EQ(card->getSerialNumber(), c.described ? cplcSerial : "unknown");
        EXPECT_EQ(card->getManufacturer(), c.described ? "1981" : "unknown");
        EXPECT_TRUE(boost::dynamic_pointer_cast<card::service::IAppletManagementService>(
            service->getInterface("AppletManagementService")));
        EXPECT_TRUE(boost::dynamic_pointer_cast<card::service::ICryptographyService>(
            service->getInterface("CryptographyService")));

        // Served, it has the Brellin service's channels and selection.
        script->expect("0070000001", "019000")
            .expect("01A4040003414243"
                    "00",
                    "9000")
            .expect("01708001", "9000");
        // The card answers with channel 01, so the selection carries class 01, with the three
        // bytes 414243 of "ABC" as its AID.
        auto logical = service->openChannel(script, ICard::LOGICAL_CHANNEL);
        ASSERT_TRUE(logical);
        service->selectApplication(*logical, "ABC");
        // Dropping the last reference is what sends 01708001, so it must come before the script is
        // checked.
        logical.reset();
        EXPECT_TRUE(script->finished());
    }
}

TEST(UnknownJavaCardServed, DeletedOnceThroughItsGlobalPlatformPart)
{
    ScriptedChannel script;
    // The counter is global, so it starts from zero here whatever ran before.
    g_deleted = 0;
    {
        // The inner scope ends the service's life before the last check, while the channel outside
        // it still exists. With the CPLC given, nothing needs to be scripted.
        const auto service =
            boost::make_shared<Service>(std::make_unique<CountedUnknownJavaCard>(script, hex(atrHex), hex(cplcHex)));
        // Handing the card over to the service must not destroy it.
        EXPECT_EQ(g_deleted, 0);
    }
    EXPECT_EQ(g_deleted, 1);
    // The real class, with its further bases: ASan reports a wrong deletion.
    boost::make_shared<Service>(std::make_unique<UnknownJavaCard>(script, hex(atrHex), hex(cplcHex))).reset();
}

} // namespace
