/*
 * Stands in for the channel, card application, DIDs and data sets of the frame tests, so that a
 * test can see which calls were made and make chosen ones fail. A test builds one Recorder and one
 * Failures and passes them by reference to its fakes, so both must outlive them. The application
 * and the channel note each hooked call under a prefixed name, "app." or "ch.", and then look up
 * the same name in Failures, which may throw. Because all share one Recorder, its list shows how
 * calls to different objects follow each other. The remaining overrides return empty or fixed
 * values, and public fields let a test change some of the answers.
 */
#ifndef ISOLIB_TESTS_FRAME_FRAMEFAKES_H
#define ISOLIB_TESTS_FRAME_FRAMEFAKES_H

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "app/IInterceptionContext.h"
#include "card/CardException.h"
#include "iso24727/application/AbstractCardApplication.h"
#include "iso24727/application/AbstractDifferentialIdentity.h"
#include "iso24727/event/UADEvents.h"
#include "iso24727/management/connection/ICardApplicationChannel.h"
#include "qv-boost/Observer"

namespace frametest
{

const std::string pinProtocol = "1.0.24727.3.0.0.7";
const std::string cryptoProtocol = "1.0.24727.3.0.0.2";

// Calls in the order they happened, from every fake of one test.
class Recorder
{
public:
    void add(const std::string &call)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_calls.push_back(call);
    }
    // Returns a copy made under the lock, so a test can walk through it while other threads go on
    // recording.
    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_calls;
    }
    // Whole strings are compared, so arguments count as part of the name:
    // "ch.restoreAuthentication" does not match "ch.restoreAuthentication:32".
    std::size_t count(const std::string &call) const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::size_t n = 0;
        for (const auto &c : m_calls)
            n += c == call;
        return n;
    }
    // Lets a test drop the calls of its preparation, so that later counts cover only the step it
    // looks at.
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_calls.clear();
    }

private:
    // Mutable because the const readers have to lock it too.
    mutable std::mutex m_lock;
    std::vector<std::string> m_calls;
};

// Throws what the test put under the call's name, once per entry.
class Failures
{
public:
    // Entries under one name are kept in the order they were set and are used up one per call.
    // With times = 2 the first two calls throw and the third goes through; with 0 nothing is
    // added. There is no lock here, unlike in Recorder, so entries should be in place before other
    // threads make calls.
    void set(const std::string &call, std::function<void()> thrower, int times = 1)
    {
        for (int i = 0; i < times; ++i)
            m_throwers[call].push_back(thrower);
    }
    void check(const std::string &call)
    {
        // find leaves the map as it is, where operator[] would add an empty list for each name
        // asked about.
        auto it = m_throwers.find(call);
        if (it == m_throwers.end() || it->second.empty())
            return;
        // The thrower is copied and its entry removed before it runs. It normally leaves by an
        // exception, so a removal after it would not be reached and the same entry would throw
        // again on the next call.
        auto thrower = it->second.front();
        it->second.erase(it->second.begin());
        thrower();
    }

private:
    std::map<std::string, std::vector<std::function<void()>>> m_throwers;
};

// Has the signature Failures::set expects, so it can be passed there directly, as can throwLogic.
inline void throwChannel()
{
    BOOST_THROW_EXCEPTION(card::ChannelException());
}
inline void throwLogic()
{
    // A standard exception that belongs neither to the card layer nor to the framework, for
    // checking how errors of a foreign type are handled.
    throw std::logic_error("logic");
}

class FakeDid : public iso24727::application::AbstractDifferentialIdentity,
                public boost::observer::Observable<iso24727::event::UADEvents>
{
public:
    // The protocol goes to the base class, whose matchesProtocol later decides whether
    // TestCardApplication::readDids returns this DID.
    FakeDid(const std::string &name, const std::string &protocol, Recorder &recorder)
        : AbstractDifferentialIdentity(protocol), m_name(name), m_recorder(recorder)
    {
    }
    const std::vector<app::AccessControlRule> &getRules() const override { return rules; }
    std::vector<int> getAllowedActions(const app::AccessControlRule &) const override { return {}; }
    boost::shared_ptr<app::ISecurityCondition> getSecurityCondition(int) const override { return {}; }
    // The output arguments are left as the caller passed them.
    void describe(card::IChannel &, std::string &, qv::Buffer &, std::string &, qv::Buffer &) const override {}
    using AbstractDifferentialIdentity::update;
    // Declaring update here would hide the base class's overloads of that name, which is why the
    // using declaration stands before it.
    void update(card::IChannel &, const std::vector<qv::Buffer> &, const qv::Buffer &) override {}
    const std::string &getName() const override { return m_name; }
    // The call is noted before the failure flag is looked at, so a failed write is recorded as
    // well. The entry is "write:" and the DID's name, without the "app." or "ch." prefix.
    void write(card::IChannel &, iso24727::application::AbstractCardApplication &) const override
    {
        m_recorder.add("write:" + m_name);
        if (failWrite)
            throwLogic();
    }
    void destroy(card::IChannel &, iso24727::application::AbstractCardApplication &) const override
    {
        m_recorder.add("destroy:" + m_name);
        if (failDestroy)
            throwLogic();
    }

    std::vector<app::AccessControlRule> rules;
    // These flags make every call fail while they are set, unlike the entries in Failures, which
    // are used up.
    bool failWrite = false, failDestroy = false;

private:
    std::string m_name;
    Recorder &m_recorder;
};

// A data set whose rules grant nothing; its DSIs are access objects of the
// same kind.
class FakeDataSet : public iso24727::acl::AbstractAccessControlled, public iso24727::application::IDataSet
{
public:
    explicit FakeDataSet(const std::string &name) : m_name(name) {}
    const std::vector<app::AccessControlRule> &getRules() const override { return rules; }
    std::vector<int> getAllowedActions(const app::AccessControlRule &) const override { return {}; }
    boost::shared_ptr<app::ISecurityCondition> getSecurityCondition(int) const override { return {}; }
    std::vector<std::string> getDSIList(card::IChannel &) const override { return {}; }
    void createDSI(card::IChannel &, const std::string &, const qv::Buffer &) const override {}
    void deleteDSI(card::IChannel &, const std::string &) override {}
    void writeDSI(card::IChannel &, const std::string &, const qv::Buffer &) override {}
    // Nothing is stored by writeDSI, so reading gives an empty buffer whatever was written before.
    qv::Buffer readDSI(card::IChannel &, const std::string &) override { return {}; }
    const std::string &getName() const override { return m_name; }
    // A known name gets a new object on each call, with no rules and no DSIs of its own, so
    // changes made to one answer do not show in the next. An unknown name gives a null pointer.
    boost::shared_ptr<iso24727::acl::IAccessControlled> getDSIAccessControlled(const std::string &name) const override
    {
        for (const auto &dsi : dsis)
            if (dsi == name)
                return boost::make_shared<FakeDataSet>(name);
        return {};
    }

    std::vector<app::AccessControlRule> rules;
    // The names that getDSIAccessControlled accepts.
    std::vector<std::string> dsis;

private:
    std::string m_name;
};

// A card application over lists of DIDs and data sets, recording every call.
class TestCardApplication : public iso24727::application::AbstractCardApplication
{
public:
    // The length 3 is needed because the identifier has a zero byte in the middle. Without it the
    // string would end after 0xA0.
    TestCardApplication(Recorder &recorder, Failures &failures)
        : AbstractCardApplication(std::string("\xA0\x00\x01", 3)), m_recorder(recorder), m_failures(failures)
    {
    }

    const std::vector<app::AccessControlRule> &getRules() const override { return rules; }
    // The same actions are returned for whichever rule is asked about, so a test sets allowed once
    // for all its rules.
    std::vector<int> getAllowedActions(const app::AccessControlRule &) const override { return allowed; }
    boost::shared_ptr<app::ISecurityCondition> getSecurityCondition(int) const override { return {}; }
    std::vector<std::string> getSupportedAlgorithms() const override { return {}; }
    // The three on... callbacks go through hook, so they can be recorded, made to fail, or made to
    // ask for the end of secure messaging.
    void onLoadApplet(app::IInterceptionContext &context) const override { hook("onLoadApplet", context); }
    void onDeleteApplet(app::IInterceptionContext &context) const override { hook("onDeleteApplet", context); }
    void onDeleteMF(app::IInterceptionContext &context) const override { hook("onDeleteMF", context); }
    void interceptionHook1(app::IInterceptionContext &) const override {}
    void interceptionHook2(app::IInterceptionContext &) const override {}
    void interceptionHook3(app::IInterceptionContext &) const override {}
    boost::shared_ptr<iso24727::application::ICardApplicationInfo> getInfo(card::IChannel &) const override
    {
        return {};
    }
    void updateInfo(card::IChannel &,
                    const boost::shared_ptr<iso24727::application::ICardApplicationInfo> &) const override
    {
    }
    std::vector<std::string> getApplicationList(card::IChannel &) const override
    {
        call("getApplicationList");
        return applicationList;
    }
    boost::shared_ptr<iso24727::application::IDifferentialIdentity> createDid(const std::string &, const std::string &,
                                                                              const std::vector<qv::Buffer> &,
                                                                              const std::string &, const qv::Buffer &,
                                                                              card::IChannel &) const override
    {
        return {};
    }
    void init(card::IChannel &, const qv::Buffer &, const qv::Buffer &, const std::string &) override { call("init"); }
    void reset(card::IChannel &channel, const qv::Buffer &data) override
    {
        // Recorded first and then passed to the base class, so an entry under "app.reset" throws
        // before the real reset has begun.
        call("reset");
        AbstractCardApplication::reset(channel, data);
    }
    void loadApplet(card::IChannel &, const std::string &, const std::string &, const std::string &,
                    const std::string &, const std::vector<std::string> &) override
    {
        call("loadApplet");
    }
    void deleteApplet(card::IChannel &, const std::string &, const std::string &, const std::string &) override
    {
        call("deleteApplet");
    }
    void deleteMF(card::IChannel &) override { call("deleteMF"); }
    void reselect(card::IChannel &) const override { call("reselect"); }
    void clearCache() override
    {
        // The entry precedes whatever the base class does, so a failure set for "app.clearCache"
        // leaves the base class's cache uncleared.
        call("clearCache");
        AbstractCardApplication::clearCache();
    }

    std::vector<boost::shared_ptr<iso24727::application::IDataSet>> readDataSets(card::IChannel &) const override
    {
        call("readDataSets");
        // Keeps the read going for the set time, so that a test can bring in a second thread while
        // it runs. The call is already recorded by then.
        std::this_thread::sleep_for(delay);
        return dataSets;
    }
    std::vector<boost::shared_ptr<iso24727::application::IDifferentialIdentity>>
    readDids(card::IChannel &, const std::string &protocol) const override
    {
        // The protocol is part of both the record and the failure key, so a failure has to be set
        // under "app.readDids:" followed by the protocol.
        call("readDids:" + protocol);
        std::this_thread::sleep_for(delay);
        std::vector<boost::shared_ptr<iso24727::application::IDifferentialIdentity>> answer;
        // The order of dids is kept, and the answer shares the same objects, so a test can change
        // a DID after it has been read.
        for (const auto &did : dids)
            if (did->matchesProtocol(protocol))
                answer.push_back(did);
        return answer;
    }
    void createContainerName(card::IChannel &, const std::string &, const char *) override {}
    void adjustContainerName(card::IChannel &, const std::string &, const std::string &) override {}
    void deleteContainerName(card::IChannel &, const std::string &) override {}
    // Written straight to the recorder, so it has no "app." prefix and cannot be made to fail
    // through Failures.
    void onCacheCleared() override { m_recorder.add("onCacheCleared"); }

    std::vector<app::AccessControlRule> rules;
    std::vector<int> allowed;
    std::vector<std::string> applicationList{"one", "two"};
    std::vector<boost::shared_ptr<iso24727::application::IDataSet>> dataSets;
    std::vector<boost::shared_ptr<FakeDid>> dids;
    std::chrono::milliseconds delay{0};
    bool closeSecureMessagingInHook = false;

private:
    // Recording comes before the check, so a call that throws is still counted. It can be const
    // because only the referenced recorder and failures change.
    void call(const std::string &name) const
    {
        m_recorder.add("app." + name);
        m_failures.check("app." + name);
    }
    // A failure set for the hook leaves before the context is touched. The flag is only ever set
    // to true, so the context keeps its value when closeSecureMessagingInHook is off.
    void hook(const std::string &name, app::IInterceptionContext &context) const
    {
        call(name);
        if (closeSecureMessagingInHook)
            context.setCloseSecureMessaging(true);
    }

    Recorder &m_recorder;
    Failures &m_failures;
};

// A card-application channel that records every call and throws what the
// test asks for.
class RecordingChannel : public iso24727::management::connection::ICardApplicationChannel,
                         public app::IInterceptionContext
{
public:
    RecordingChannel(Recorder &recorder, Failures &failures) : m_recorder(recorder), m_failures(failures) {}

    // Returns the fake itself, so calls chained onto it stay on this channel.
    card::IChannel &setMode(int) override { return *this; }
    // No test on this channel should get as far as sending a command, and the exception makes it
    // show if one does.
    card::Response operator<<(const card::Apdu &) const override { throw std::logic_error("no card behind"); }
    // The wish is granted unchanged, so this channel never sets a limit of its own on lengths.
    std::uint16_t getMaxResponseLength(std::uint16_t wanted) const override { return wanted; }
    std::uint16_t getMaxCommandLength(std::uint16_t wanted) const override { return wanted; }
    std::string getProtocol() const override { return "T=1"; }
    std::uint8_t getLogicalChannel() const override { return 0; }
    int getMode() const override { return 0; }
    const std::string getProperty(const std::string &) const override { return {}; }
    const std::map<std::string, std::string> &getProperties() const override { return m_properties; }
    void close() override { call("close"); }
    void noOperation() override {}
    void startSM(boost::shared_ptr<card::crypto::IAuthentication>) override { call("startSM"); }
    void stopSM() override
    {
        // When a failure is set for this call, the exception leaves before the flag is cleared and
        // secure messaging still counts as active.
        call("stopSM");
        secureMessagingActive = false;
    }

    // The object is ignored and only the action code is kept. Code 32, for example, gives
    // "ch.restoreAuthentication:32", which is also the key for refusing just that action.
    void restoreAuthentication(const iso24727::acl::IAccessControlled &, int actionCode) override
    {
        call("restoreAuthentication:" + std::to_string(actionCode));
    }
    void backupAuthentication() override { call("backupAuthentication"); }
    bool addAuthenticator(const boost::shared_ptr<iso24727::management::connection::IChannelAuthenticator> &a) override
    {
        call("addAuthenticator");
        // The authenticator is kept even when acceptAuthenticators is false, so offered lists what
        // was offered and not what was accepted.
        offered.push_back(a);
        return acceptAuthenticators;
    }
    bool
    removeAuthenticator(const boost::shared_ptr<iso24727::management::connection::IChannelAuthenticator> &) override
    {
        return false;
    }
    void reselectApplication(const boost::shared_ptr<iso24727::application::ICardApplication> &application) override
    {
        call("reselectApplication");
        // The application gets this channel to reselect on, so "app.reselect" follows
        // "ch.reselectApplication" in the record. If the channel's own call is made to fail, the
        // application is not asked.
        application->reselect(*this);
    }
    void verifyAuthentication() override { call("verifyAuthentication"); }
    void selectChannel() override { call("selectChannel"); }
    void beginTransaction() override { call("beginTransaction"); }
    void endTransaction() override { call("endTransaction"); }
    void reconnect() override { call("reconnect"); }
    void reset() override { call("reset"); }
    void startSecureMessaging() override
    {
        call("startSecureMessaging");
        // Without secureMessagingWillStart the call returns normally but secure messaging stays
        // off, so a test can tell a start that was requested from one that took effect.
        if (secureMessagingWillStart)
            secureMessagingActive = true;
    }

    void setSecureMessagingParams(const boost::shared_ptr<app::ISecureMessagingParams> &) override {}
    // Kept as plain state and not recorded. When the channel itself is passed as the interception
    // context, the application's hook sets it here.
    void setCloseSecureMessaging(bool close) override { closeSecureMessaging = close; }
    bool isCloseSecureMessaging() const override { return closeSecureMessaging; }
    void setAuxiliaryFlag(bool) override {}
    bool isSecureMessagingActive() const override { return secureMessagingActive; }

    bool acceptAuthenticators = true;
    bool secureMessagingWillStart = false;
    bool secureMessagingActive = false;
    bool closeSecureMessaging = false;
    std::vector<boost::shared_ptr<iso24727::management::connection::IChannelAuthenticator>> offered;

private:
    // The same string is recorded and then used as the failure key, so a name read from the record
    // can be given to Failures::set as it is.
    void call(const std::string &name) const
    {
        m_recorder.add("ch." + name);
        m_failures.check("ch." + name);
    }

    Recorder &m_recorder;
    Failures &m_failures;
    // Stays empty. It exists because getProperties returns a reference and needs an object that
    // lives as long as the channel.
    std::map<std::string, std::string> m_properties;
};

} // namespace frametest

#endif
