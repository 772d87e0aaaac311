/*
 * Supplies the fakes and builders with which the tests drive a card-application channel without a
 * reader. The channel runs for real over a scripted connection and a fake card, while fake
 * authenticators, guarded objects and applications answer as the test has set them. The
 * authenticators of one test write to a shared call log, so the order of calls across them can be
 * compared as one list. Small functions build condition trees, and codeOf turns a thrown exception
 * into a number that fits in a table row.
 */
#ifndef ISOLIB_TESTS_CARDCHANNEL_CHANNELFIXTURE_H
#define ISOLIB_TESTS_CARDCHANNEL_CHANNELFIXTURE_H

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "../nodes/Fakes.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/acl/IAccessControlled.h"
#include "iso24727/management/connection/CardApplicationChannel.h"
#include "iso24727/management/connection/CardApplicationChannelImpl.h"
#include "iso24727/management/connection/IChannelAuthenticator.h"

namespace cardchanneltest
{

using iso24727::management::connection::CardApplicationChannel;
using iso24727::management::connection::IChannelAuthenticator;
using State = iso24727::management::connection::detail::CardApplicationChannelImpl::State;

// Every call of every fake authenticator of one test, in order.
using CallLog = std::vector<std::string>;

// An authenticator whose answers the test sets; records "<name>:<call>".
class FakeAuthenticator : public IChannelAuthenticator
{
public:
    // The log is kept by reference and must outlive the authenticator and whoever still holds it.
    // The creation time decides the place in a backup: the channel goes from the newest to the
    // oldest.
    FakeAuthenticator(CallLog &log, std::string name, std::int64_t created = 0)
        : m_log(log), m_name(std::move(name)), m_created(created)
    {
    }
    void backupAuthenticationState(card::IChannel &) override
    {
        // Noted before the throw, so a refused backup still shows in the log.
        note("backup");
        if (backupThrows)
            throw std::runtime_error("backup refused");
        // Can only take the authentication away: with keepsAfterBackup false an authenticated fake
        // loses it here, and an unauthenticated one stays so in either case.
        authenticated = authenticated && keepsAfterBackup;
    }
    bool restoreAuthenticationState(card::IChannel &) override
    {
        note("restore");
        if (restoreThrows)
            throw std::runtime_error("restore refused");
        return restoreAnswer;
    }
    // Queries leave no log entry, so an expected log does not depend on how often the channel
    // asks.
    bool isAuthenticated() override { return authenticated; }
    void reset() override
    {
        note("reset");
        authenticated = false;
    }
    boost::shared_ptr<iso24727::application::IDifferentialIdentity> getDID() override { return did; }
    const std::string &getDIDName() override { return m_name; }
    std::int64_t getCreationTime() override { return m_created; }
    void startListening() override
    {
        note("listen");
        listening = true;
    }
    void stopListening() override
    {
        note("stop");
        listening = false;
    }

    bool authenticated = false;
    bool keepsAfterBackup = true;
    bool restoreAnswer = true;
    bool restoreThrows = false;
    bool backupThrows = false;
    bool listening = false;
    boost::shared_ptr<iso24727::application::IDifferentialIdentity> did;

private:
    void note(const char *call) { m_log.push_back(m_name + ":" + call); }

    CallLog &m_log;
    std::string m_name;
    std::int64_t m_created;
};

// An object guarded by one condition for every action.
class Guarded : public iso24727::acl::IAccessControlled
{
public:
    explicit Guarded(app::SecurityConditionPtr condition_) : condition(std::move(condition_)) {}
    qv::Buffer aclList() const override { return {}; }
    void aclModify(const qv::Buffer &) override {}
    boost::shared_ptr<app::ISecurityCondition> getSecurityCondition(int action) const override
    {
        // Recorded so that a test can check which action the condition was asked for and how many
        // times; mutable because the getter is const.
        actions.push_back(action);
        return condition;
    }
    app::SecurityConditionPtr condition;
    mutable std::vector<int> actions;
};

// A card application whose reselect the test scripts.
class ReselectApplication : public nodestest::FakeCardApplication
{
public:
    void reselect(card::IChannel &channel) const override
    {
        // Counted before the failure, so a reselect that throws counts as well.
        ++reselects;
        (void)channel.getMaxCommandLength(1);
        if (fail)
            fail();
    }
    mutable int reselects = 0;
    std::function<void()> fail;
};

// A DID to tell authenticators apart by; only its identity is used, it is
// never called.
inline boost::shared_ptr<iso24727::application::IDifferentialIdentity> someDid()
{
    // The pointer shares ownership of a one-byte allocation and carries its address. Two DIDs
    // alive at the same time therefore differ, copies of one compare equal, and the byte is freed
    // as a char, not as a DID.
    auto token = boost::make_shared<char>('d');
    return boost::shared_ptr<iso24727::application::IDifferentialIdentity>(
        token, reinterpret_cast<iso24727::application::IDifferentialIdentity *>(token.get()));
}

inline app::SecurityConditionPtr always()
{
    return boost::make_shared<app::AlwaysSecurityCondition>();
}
inline app::SecurityConditionPtr never()
{
    return boost::make_shared<app::NeverSecurityCondition>();
}
inline app::SecurityConditionPtr authId(const std::string &name)
{
    // The length is passed along, so an identifier may be empty or contain zero bytes.
    return boost::make_shared<app::AuthIdSecurityCondition>(qv::Buffer(name.data(), name.size()));
}
inline app::SecurityConditionPtr andOf(std::vector<app::SecurityConditionPtr> parts)
{
    return boost::make_shared<app::AndSecurityCondition>(std::move(parts));
}
inline app::SecurityConditionPtr orOf(std::vector<app::SecurityConditionPtr> parts)
{
    return boost::make_shared<app::OrSecurityCondition>(std::move(parts));
}
inline app::SecurityConditionPtr notOf(app::SecurityConditionPtr part)
{
    return boost::make_shared<app::NotSecurityCondition>(std::move(part));
}

// The code of the FrameworkException that `action` throws; 0 when it
// throws nothing, -1 for another exception.
inline int codeOf(const std::function<void()> &action)
{
    // The order of the handlers matters: the framework's exception gives its own code, and the
    // catch-all then covers the rest, a std::runtime_error of a fake included.
    try {
        action();
    } catch (const iso24727::FrameworkException &error) {
        return error.code;
    } catch (...) {
        return -1;
    }
    return 0;
}

// A channel over a scripted transport and a pass-through card.
struct Channel {
    // Members are built in the order of their declaration: the APDU channel needs the connection,
    // and the channel needs both the card and the APDU channel. Moving a line up would hand over a
    // null pointer.
    boost::shared_ptr<channeltest::ScriptedConnection> connection =
        boost::make_shared<channeltest::ScriptedConnection>();
    boost::shared_ptr<iso24727::management::APDUChannel> apdu =
        boost::make_shared<iso24727::management::APDUChannel>(connection);
    boost::shared_ptr<nodestest::FakeCard> card = boost::make_shared<nodestest::FakeCard>();
    // Construction already opens a channel on the fake card, so its counter stands at 1 before the
    // test does anything.
    boost::shared_ptr<CardApplicationChannel> channel = boost::make_shared<CardApplicationChannel>(card, apdu);

    State state() const { return channel->implementation().state(); }
};

} // namespace cardchanneltest

#endif
