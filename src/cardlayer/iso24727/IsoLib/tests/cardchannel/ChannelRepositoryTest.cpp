/*
 * Checks how the repository hands out card-application channels: which requests share a channel,
 * how long a shared one lives, and what a failed opening leaves behind. Requests name a client, a
 * shareability and one of two fake cards, and each card counts its openings, which shows whether a
 * channel was built or found again. The table tests take a new repository for each row, so no row
 * sees the channels of another.
 */
#include <climits>

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include "ChannelFixture.h"
#include "card/CardException.h"
#include "iso24727/Iso24727Types.h"
#include "iso24727/management/connection/CardApplicationChannelRepository.h"

using namespace cardchanneltest;
using iso24727::ConnectionShareability;
using iso24727::management::connection::CardApplicationChannelRepository;
using iso24727::management::connection::ICardApplicationChannel;

namespace
{

struct Repository {
    nodestest::Tree tree;
    nodestest::Tree other;
    CardApplicationChannelRepository repository;

    // The shareability is a plain int so that values outside the enumeration, such as 2 or
    // INT_MIN, can reach the repository through the cast. Two trees give two slots with a card
    // each, which lets one client ask for different cards.
    boost::shared_ptr<ICardApplicationChannel> get(unsigned long client, int shareability, bool otherCard = false)
    {
        const nodestest::Tree &on = otherCard ? other : tree;
        return repository.getGetCardApplicationChannel(client, static_cast<ConnectionShareability>(shareability),
                                                       on.slot, on.card);
    }
};

} // namespace

TEST(ChannelRepository, HandOutByShareability)
{
    struct Row {
        const char *name;
        unsigned long firstClient;
        int firstMode;
        bool firstOther;
        unsigned long secondClient;
        int secondMode;
        bool secondOther;
        bool same;
    };
    // Mode 0 asks for an own channel and mode 1 for a shared one. Only two shared requests of the
    // same client for the same card meet in one channel; changing any one of the three gives a
    // second channel.
    const std::vector<Row> table{
        {"own twice", 1, 0, false, 1, 0, false, false},
        {"shared twice", 1, 1, false, 1, 1, false, true},
        {"own then shared", 1, 0, false, 1, 1, false, false},
        {"shared then own", 1, 1, false, 1, 0, false, false},
        {"two clients", 1, 1, false, 2, 1, false, false},
        {"client key compared unsigned", ULONG_MAX, 1, false, ULONG_MAX, 1, false, true},
        {"another card", 1, 1, false, 1, 1, true, false},
    };
    for (const auto &row : table) {
        Repository r;
        const auto first = r.get(row.firstClient, row.firstMode, row.firstOther);
        const auto second = r.get(row.secondClient, row.secondMode, row.secondOther);
        // Both must exist before they are compared, as two null pointers would count as the same
        // channel.
        ASSERT_TRUE(first && second) << row.name;
        EXPECT_EQ(first == second, row.same) << row.name;
        // Shows that the second channel was built on the card it was asked for, which a mere
        // difference from the first would not prove.
        EXPECT_EQ(boost::dynamic_pointer_cast<CardApplicationChannel>(second)->getCard(),
                  row.secondOther ? r.other.card : r.tree.card)
            << row.name;
    }
}

TEST(ChannelRepository, SharedChannelLivesWithItsHoldersOnly)
{
    Repository r;
    auto first = r.get(5, 1);
    auto onOther = r.get(5, 1, true);
    // Watches without holding, so only the repository could keep the channel alive once the test
    // lets go of it.
    boost::weak_ptr<ICardApplicationChannel> watch = first;
    EXPECT_EQ(r.get(5, 1), first);
    first.reset();
    EXPECT_TRUE(watch.expired());
    const auto again = r.get(5, 1);
    // One opening for the first channel and one for its successor; the request in between found
    // the first channel and opened nothing. The other card has a counter of its own.
    EXPECT_EQ(r.tree.card->opened, 2);
    EXPECT_EQ(r.get(5, 1), again);
    // The other card's channel stayed the client's one for that card.
    EXPECT_EQ(r.get(5, 1, true), onOther);
    // An own channel is never remembered.
    boost::weak_ptr<ICardApplicationChannel> own = r.get(5, 0);
    // The pointer returned by get was the only owner and went at the end of that statement.
    EXPECT_TRUE(own.expired());
}

TEST(ChannelRepository, Failures)
{
    struct Row {
        const char *name;
        int shareability;
        std::function<void()> failure;
        int code; // FrameworkException code, -1 another exception
        bool causeHasText;
    };
    const std::vector<Row> table{
        {"shareability 2", 2, nullptr, API_NOT_IMPLEMENTED, false},
        {"shareability -1", -1, nullptr, API_NOT_IMPLEMENTED, false},
        {"shareability INT_MIN", INT_MIN, nullptr, API_NOT_IMPLEMENTED, false},
        {"shareability INT_MAX", INT_MAX, nullptr, API_NOT_IMPLEMENTED, false},
        {"card error, own", 0, [] { BOOST_THROW_EXCEPTION(card::AccessViolationException()); },
         API_COMMUNICATION_FAILURE, true},
        {"card error, shared", 1, [] { BOOST_THROW_EXCEPTION(card::CardException()); }, API_COMMUNICATION_FAILURE,
         true},
        {"reader error passes", 1, [] { BOOST_THROW_EXCEPTION(card::ChannelException()); }, -1, false},
        {"other error passes", 1, [] { throw std::runtime_error("x"); }, -1, false},
    };
    for (const auto &row : table) {
        Repository r;
        // An empty function means that the card opens normally, so in those rows the error can
        // come only from the shareability.
        r.tree.card->openFailure = row.failure;
        int code = 0;
        std::string cause;
        try {
            r.get(9, row.shareability);
        } catch (const iso24727::FrameworkException &error) {
            code = error.code;
            if (const std::string *text = boost::get_error_info<iso24727::tag_cause>(error))
                cause = *text;
        } catch (...) {
            code = -1;
        }
        EXPECT_EQ(code, row.code) << row.name;
        EXPECT_EQ(!cause.empty(), row.causeHasText) << row.name;
        // The cause carries the diagnostic text of the card's exception, recognised here by a
        // phrase Boost puts into it.
        if (row.causeHasText) {
            EXPECT_NE(cause.find("Dynamic exception type"), std::string::npos) << row.name << ": " << cause;
        }
        // An unknown shareability is refused before the card is touched.
        if (!row.failure) {
            EXPECT_EQ(r.tree.card->opened, 0) << row.name;
        }
        // No entry is left and the lock is free: the next request builds.
        r.tree.card->openFailure = nullptr;
        // Compared with the count so far, so the check holds whether or not the failed opening was
        // counted.
        const int before = r.tree.card->opened;
        const auto channel = r.get(9, 1);
        EXPECT_TRUE(channel) << row.name;
        EXPECT_EQ(r.tree.card->opened, before + 1) << row.name;
    }
}
