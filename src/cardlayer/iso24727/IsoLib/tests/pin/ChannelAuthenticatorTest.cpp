/*
 * Drives a ChannelAuthenticator through its states, by events and by direct calls, against a fake
 * PIN DID that reaches no card. Rig subscribes the authenticator to the DID, so a test raises
 * events with notify, and the authenticator calls back into the DID's authenticate and
 * deauthenticate. A backup takes the verified PIN off the card but keeps it cached, and a restore
 * presents the cached PIN again. A verification counts only after startListening, so a test that
 * needs a verified PIN calls that first.
 */
#include <chrono>
#include <functional>
#include <stdexcept>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "iso24727/application/AbstractDifferentialIdentity.h"
#include "iso24727/management/connection/ChannelAuthenticator.h"
#include "isotest/FakeObjects.h"
#include "isotest/NullChannel.h"

using iso24727::management::connection::ChannelAuthenticator;
using isotest::bytes;
namespace event = iso24727::event;

namespace
{

// A PIN DID that records what the authenticator asks of it.
class FakeDid : public iso24727::application::AbstractDifferentialIdentity,
                public boost::observer::Observable<event::UADEvents>
{
public:
    FakeDid() : AbstractDifferentialIdentity("1.0.24727.3.0.0.7"), m_name("PIN1") {}

    void describe(card::IChannel &, std::string &, qv::Buffer &, std::string &, qv::Buffer &) const override {}
    using AbstractDifferentialIdentity::update;
    void update(card::IChannel &, const std::vector<qv::Buffer> &, const qv::Buffer &) override {}
    bool authenticate(card::IChannel &, const qv::Buffer &pin, qv::Buffer &) const override
    {
        // Recorded before the failure check, so an attempt that throws still counts as a presented
        // PIN.
        presented.push_back(pin);
        if (failure)
            throw std::runtime_error("card gone");
        return accept;
    }
    void deauthenticate(card::IChannel &) const override
    {
        ++deauthentications;
        if (failure)
            throw std::runtime_error("card gone");
    }
    const std::string &getName() const override { return m_name; }
    const std::vector<app::AccessControlRule> &getRules() const override { return m_rules; }
    std::vector<int> getAllowedActions(const app::AccessControlRule &) const override { return {}; }
    boost::shared_ptr<app::ISecurityCondition> getSecurityCondition(int) const override { return {}; }
    void write(card::IChannel &, iso24727::application::AbstractCardApplication &) const override {}
    void destroy(card::IChannel &, iso24727::application::AbstractCardApplication &) const override {}

    // Mutable because authenticate and deauthenticate are const and still have to record their
    // calls.
    mutable std::vector<qv::Buffer> presented;
    mutable int deauthentications = 0;
    bool accept = true;
    // Makes authenticate and deauthenticate throw, which is a different case from a refusal
    // through accept.
    bool failure = false;
    std::string m_name;

private:
    std::vector<app::AccessControlRule> m_rules;
};

// Members are initialised in the order declared, so did has to stand before authenticator, which
// is built from it.
struct Rig {
    boost::shared_ptr<FakeDid> did = boost::make_shared<FakeDid>();
    boost::shared_ptr<ChannelAuthenticator> authenticator = boost::make_shared<ChannelAuthenticator>(did);
    isotest::NullChannel channel;
    Rig() { did->addObserver(authenticator); }
};

} // namespace

// One authenticator through every state, event by event.
TEST(ChannelAuthenticator, TransitionTable)
{
    // All steps share this Rig, so each row starts in the state the previous one left and its
    // counters are running totals. A row inserted or moved can change what later rows must expect.
    Rig r;
    // The lengths probe the size of the cache: PINs of 4 and 8 bytes both take 16 bytes, while one
    // of 16 bytes takes 32.
    const qv::Buffer pin = bytes("1234"), changed = bytes("87654321"), longPin = bytes("0123456789ABCDEF");
    struct Step {
        const char *name;
        std::function<void()> action;
        bool authenticated;
        std::size_t presented;
        int deauthentications;
        // Zero until a PIN is first cached. Dropping the PIN keeps the size, because the content
        // is replaced by other bytes of the same length.
        std::size_t cacheSize;
    };
    // Filled by the two steps that drop the cache, just before their event, and compared in the
    // loop once the step has run.
    qv::Buffer before;
    const Step steps[] = {
        {"new", [] {}, false, 0, 0, 0},
        {"verified, not listening", [&] { r.did->notify(event::UADVerificationSucceedEvent(pin)); }, false, 0, 0, 0},
        {"deauthenticated, not listening", [&] { r.did->notify(event::UADDeauthenticatedEvent()); }, false, 0, 0, 0},
        {"backup when not authenticated", [&] { r.authenticator->backupAuthenticationState(r.channel); }, false, 0, 0,
         0},
        {"verified, listening",
         [&] {
             r.authenticator->startListening();
             r.did->notify(event::UADVerificationSucceedEvent(pin));
         },
         true, 0, 0, 16},
        {"restore in PinUsed sends nothing",
         [&] { EXPECT_TRUE(r.authenticator->restoreAuthenticationState(r.channel)); }, true, 0, 0, 16},
        {"backup",
         [&] {
             // Listening ends here, so the change and the unblock further down reach an
             // authenticator that is not listening. Both still take effect, unlike a verification;
             // otherwise a restore would present an outdated PIN.
             r.authenticator->stopListening();
             r.authenticator->backupAuthenticationState(r.channel);
         },
         true, 0, 1, 16},
        {"second backup does nothing", [&] { r.authenticator->backupAuthenticationState(r.channel); }, true, 0, 1, 16},
        {"restore presents the cached PIN",
         [&] { EXPECT_TRUE(r.authenticator->restoreAuthenticationState(r.channel)); }, true, 1, 1, 16},
        {"backup again", [&] { r.authenticator->backupAuthenticationState(r.channel); }, true, 1, 2, 16},
        {"changed while not listening replaces the cache",
         [&] { r.did->notify(event::UADChangedEvent(changed, true)); }, true, 1, 2, 16},
        {"restore presents the changed PIN",
         [&] { EXPECT_TRUE(r.authenticator->restoreAuthenticationState(r.channel)); }, true, 2, 2, 16},
        {"unblocked: the cache is dropped",
         [&] {
             before = r.authenticator->pinCache();
             // False marks a PIN that was set without the old one, as by an unblock. This ends the
             // authentication, whereas a change with true keeps it.
             r.did->notify(event::UADChangedEvent(pin, false));
         },
         false, 2, 2, 16},
        {"restore when not authenticated fails",
         [&] { EXPECT_FALSE(r.authenticator->restoreAuthenticationState(r.channel)); }, false, 2, 2, 16},
        {"changed when not authenticated is ignored", [&] { r.did->notify(event::UADChangedEvent(pin, true)); }, false,
         2, 2, 16},
        {"a PIN of 16 bytes",
         [&] {
             // Listening was stopped at the first backup and not resumed since, so without this
             // call the verification would be ignored.
             r.authenticator->startListening();
             r.did->notify(event::UADVerificationSucceedEvent(longPin));
         },
         true, 2, 2, 32},
        {"backup to PinCached", [&] { r.authenticator->backupAuthenticationState(r.channel); }, true, 2, 3, 32},
        // A new verification through this channel while only cached: the PIN
        // is on the card again, and the next backup takes it off.
        {"verified again while cached", [&] { r.did->notify(event::UADVerificationSucceedEvent(longPin)); }, true, 2, 3,
         32},
        {"backup after it", [&] { r.authenticator->backupAuthenticationState(r.channel); }, true, 2, 4, 32},
        {"deauthenticated while listening",
         [&] {
             before = r.authenticator->pinCache();
             r.did->notify(event::UADDeauthenticatedEvent());
         },
         false, 2, 4, 32},
        {"reset when not authenticated", [&] { r.authenticator->reset(); }, false, 2, 4, 32},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        step.action();
        EXPECT_EQ(r.authenticator->isAuthenticated(), step.authenticated);
        EXPECT_EQ(r.did->presented.size(), step.presented);
        EXPECT_EQ(r.did->deauthentications, step.deauthentications);
        EXPECT_EQ(r.authenticator->pinCache().size(), step.cacheSize);
        // Matched by the text of the name, so renaming either row without changing it here drops
        // this check unnoticed. The size cannot show that the PIN was dropped, as it stays the
        // same.
        if (std::string(step.name) == "unblocked: the cache is dropped" ||
            std::string(step.name) == "deauthenticated while listening") {
            EXPECT_NE(r.authenticator->pinCache(), before);
        }
    }
    // Only the two successful restores with a cached PIN presented anything; the 16-byte PIN was
    // cached but not presented. ASSERT ends the test on a wrong count, before the indexing below.
    ASSERT_EQ(r.did->presented.size(), 2u);
    EXPECT_EQ(r.did->presented[0], pin);
    EXPECT_EQ(r.did->presented[1], changed);
}

TEST(ChannelAuthenticator, ResetInEveryState)
{
    // State 0 has nothing verified, 1 a verified PIN, 2 a PIN that is only cached after a backup,
    // and 3 a restore that threw. Each adds one step to the state before it.
    for (int state = 0; state < 4; ++state) {
        Rig r;
        r.authenticator->startListening();
        if (state >= 1)
            r.did->notify(event::UADVerificationSucceedEvent(bytes("1234")));
        if (state >= 2)
            r.authenticator->backupAuthenticationState(r.channel);
        if (state == 3) {
            r.did->failure = true;
            EXPECT_THROW(r.authenticator->restoreAuthenticationState(r.channel), std::runtime_error);
            r.did->failure = false;
        }
        const qv::Buffer cache = r.authenticator->pinCache();
        r.authenticator->reset();
        EXPECT_FALSE(r.authenticator->isAuthenticated()) << state;
        EXPECT_EQ(r.authenticator->pinCache().size(), cache.size());
        // In state 0 the cache is empty both before and after the reset, so the two are equal and
        // no difference can be asked for.
        if (!cache.empty()) {
            EXPECT_NE(r.authenticator->pinCache(), cache) << state;
        }
        // Running again.
        r.did->notify(event::UADVerificationSucceedEvent(bytes("1234")));
        // No new startListening was needed: a reset leaves the authenticator listening.
        EXPECT_TRUE(r.authenticator->isAuthenticated()) << state;
    }
}

TEST(ChannelAuthenticator, ExceptionInAnActionStopsTheMachine)
{
    // With false, the backup's deauthenticate throws while the PIN is verified. With true, the
    // backup succeeds first and the restore's authenticate throws.
    for (bool duringRestore : {false, true}) {
        Rig r;
        r.authenticator->startListening();
        r.did->notify(event::UADVerificationSucceedEvent(bytes("1234")));
        if (duringRestore)
            r.authenticator->backupAuthenticationState(r.channel);
        const qv::Buffer cache = r.authenticator->pinCache();
        r.did->failure = true;
        if (duringRestore) {
            EXPECT_THROW(r.authenticator->restoreAuthenticationState(r.channel), std::runtime_error);
        } else {
            EXPECT_THROW(r.authenticator->backupAuthenticationState(r.channel), std::runtime_error);
        }
        // The DID works again from here, so the refusals that follow come from the stopped
        // authenticator and not from a new exception.
        r.did->failure = false;
        EXPECT_FALSE(r.authenticator->isAuthenticated());
        // Stopped: every event is ignored, the cache kept, until reset.
        r.did->notify(event::UADVerificationSucceedEvent(bytes("5678")));
        r.did->notify(event::UADDeauthenticatedEvent());
        r.authenticator->backupAuthenticationState(r.channel);
        EXPECT_FALSE(r.authenticator->restoreAuthenticationState(r.channel));
        EXPECT_FALSE(r.authenticator->isAuthenticated());
        EXPECT_EQ(r.authenticator->pinCache(), cache);
        r.authenticator->reset();
        r.did->notify(event::UADVerificationSucceedEvent(bytes("5678")));
        EXPECT_TRUE(r.authenticator->isAuthenticated());
    }
}

TEST(ChannelAuthenticator, RefusedCachedPinIsDropped)
{
    Rig r;
    r.authenticator->startListening();
    r.did->notify(event::UADVerificationSucceedEvent(bytes("1234")));
    r.authenticator->backupAuthenticationState(r.channel);
    const qv::Buffer cache = r.authenticator->pinCache();
    // A refusal without an exception replaces the cached PIN, whereas an exception leaves the
    // cache as it was.
    r.did->accept = false;
    EXPECT_FALSE(r.authenticator->restoreAuthenticationState(r.channel));
    EXPECT_FALSE(r.authenticator->isAuthenticated());
    EXPECT_EQ(r.authenticator->pinCache().size(), cache.size());
    EXPECT_NE(r.authenticator->pinCache(), cache);
    // Presented once only.
    EXPECT_FALSE(r.authenticator->restoreAuthenticationState(r.channel));
    // The second restore fails without asking the DID. Presenting a refused PIN again would use up
    // the card's remaining tries.
    EXPECT_EQ(r.did->presented.size(), 1u);
}

TEST(ChannelAuthenticator, DidThatIsGone)
{
    Rig r;
    r.authenticator->startListening();
    r.did->notify(event::UADVerificationSucceedEvent(bytes("1234")));
    r.did->m_name = "RENAMED";
    EXPECT_EQ(r.authenticator->getDIDName(), "RENAMED");
    EXPECT_EQ(r.authenticator->getDID(), r.did);
    // The authenticator does not keep the DID alive: dropping the Rig's pointer is enough for
    // getDID to come back empty.
    r.did.reset();
    EXPECT_FALSE(r.authenticator->getDID());
    // With no DID to call, a backup neither throws nor ends the authentication, but a restore
    // fails because nothing can take the PIN.
    EXPECT_NO_THROW(r.authenticator->backupAuthenticationState(r.channel));
    EXPECT_TRUE(r.authenticator->isAuthenticated());
    EXPECT_FALSE(r.authenticator->restoreAuthenticationState(r.channel));
    EXPECT_EQ(r.authenticator->getDIDName(), "RENAMED");

    Rig gone;
    const std::string name = gone.authenticator->getDIDName();
    gone.did.reset();
    EXPECT_EQ(gone.authenticator->getDIDName(), name);
}

TEST(ChannelAuthenticator, EachHasItsOwnKeyAndCreationTime)
{
    const auto now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const auto before = now();
    Rig a, b;
    const auto after = now();
    for (Rig *r : {&a, &b}) {
        EXPECT_GE(r->authenticator->getCreationTime(), before);
        EXPECT_LE(r->authenticator->getCreationTime(), after);
        r->authenticator->startListening();
        r->did->notify(event::UADVerificationSucceedEvent(bytes("1234")));
    }
    EXPECT_EQ(a.authenticator->pinCache().size(), 16u);
    // Both were given the same PIN, so equal caches would mean that the two authenticators protect
    // it identically.
    EXPECT_NE(a.authenticator->pinCache(), b.authenticator->pinCache());
    const auto created = a.authenticator->getCreationTime();
    a.authenticator->reset();
    EXPECT_EQ(a.authenticator->getCreationTime(), created);
}
