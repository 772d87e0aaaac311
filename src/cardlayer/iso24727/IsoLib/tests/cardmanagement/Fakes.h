// A card offering the three card services and recording what it receives,
// a recording interception context and a recording card-state observer.
#ifndef ISOLIB_TESTS_CARDMANAGEMENT_FAKES_H
#define ISOLIB_TESTS_CARDMANAGEMENT_FAKES_H

#include <functional>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>

#include "../nodes/Fakes.h"
#include "app/IInterceptionContext.h"
#include "card/CardException.h"
#include "card/InitSpec.h"
#include "card/service/IAppletManagementService.h"
#include "card/service/ICardManagementService.h"
#include "card/service/ICryptographyService.h"
#include "iso24727/management/ICardStateObserver.h"

namespace cardmanagementtest
{

// Test doubles that stand in for a card, an interception context and a card-state observer, so a
// test can check what code under test asked for and in what order. Card operations append a line
// of text to one shared list and then consult a table of failures, which lets a test make a single
// operation throw. The context keeps the last values it was given, and the observer keeps each
// report with its node. Byte arguments are turned into unseparated hex first, so expectations can
// be compared as plain strings.
inline std::string hex(const qv::Buffer &bytes)
{
    return bytes.toHex();
}

// Instances must be owned by a boost::shared_ptr before getInterface() is called, because the
// look-up hands out shared_from_this(). All services are the same object, so whichever name is
// asked for, the calls end up in one list.
class ServiceCard : public nodestest::FakeCard,
                    public card::service::ICardManagementService,
                    public card::service::IAppletManagementService,
                    public card::service::ICryptographyService,
                    public boost::enable_shared_from_this<ServiceCard>
{
public:
    ServiceCard() { serial = "SN-0042"; }

    // The look-up: only the names listed in `offered`.
    bool hasInterface(const std::string &wanted) const override
    {
        // The match is exact and case-sensitive. An empty list makes every look-up fail.
        return std::find(offered.begin(), offered.end(), wanted) != offered.end();
    }
    boost::shared_ptr<card::IBaseInterface> getInterface(const std::string &wanted) override
    {
        if (!hasInterface(wanted))
            throw card::UnsupportedInterfaceException();
        // Going through ICard settles which base the pointer is converted from. The caller has to
        // cast on to the service it asked for.
        return boost::static_pointer_cast<card::ICard>(shared_from_this());
    }
    boost::shared_ptr<const card::IBaseInterface> getInterface(const std::string &wanted) const override
    {
        if (!hasInterface(wanted))
            throw card::UnsupportedInterfaceException();
        return boost::static_pointer_cast<const card::ICard>(shared_from_this());
    }
    const std::vector<std::string> &getInterfaceNames() const override { return offered; }
    const std::string getSerialNumber() const override
    {
        // The counter is mutable because this getter is const; a test can read from it how often
        // the serial number was fetched.
        ++serialReads;
        return serial;
    }

    // CardManagementService
    bool isInitialized() override { return false; }
    void initialize(card::IChannel &, const card::InitSpec &spec) override
    {
        calls.push_back("initialize");
        // The address alone is kept, without ownership, so it serves to check which object was
        // passed and must not be dereferenced once the caller's spec is gone.
        lastSpec = &spec;
        // The values are copied out as text while the spec is still alive, and before fail() may
        // throw. SO PIN 3132, label 41, lengths 4 and 8, 3 retries and serial S give
        // "3132|41|4|8|3|S".
        specSeen = hex(spec.getSoPin()) + "|" + hex(spec.getTokenLabel()) + "|" +
                   std::to_string(spec.getMinPinLength()) + "|" + std::to_string(spec.getMaxPinLength()) + "|" +
                   std::to_string(spec.getRetryCounter()) + "|" + spec.getSerialNumber();
        fail("initialize");
    }
    // The comma operator runs left to right, so the call is recorded even when fail() throws.
    void selectMF(card::IChannel &) override { calls.push_back("selectMF"), fail("selectMF"); }
    void deleteMF(card::IChannel &) override { calls.push_back("deleteMF"), fail("deleteMF"); }

    // AppletManagementService
    qv::Buffer loadPackage(card::IChannel &, const qv::Buffer &capFileName, const qv::Buffer &domain) override
    {
        // The file name arrives as bytes and is recorded as text, the domain as hex: "a.cap" with
        // domain A000 becomes "loadPackage a.cap A000".
        calls.push_back("loadPackage " + std::string(capFileName.begin(), capFileName.end()) + " " + hex(domain));
        fail("loadPackage");
        // The result is fixed and does not depend on the file or domain passed in.
        return qv::Buffer::fromHex("A00000000101");
    }
    void deletePackage(card::IChannel &, const qv::Buffer &package) override
    {
        calls.push_back("deletePackage " + hex(package));
        fail("deletePackage");
    }
    qv::Buffer installApplet(card::IChannel &, const qv::Buffer &capFileName, const qv::Buffer &classAid,
                             const qv::Buffer &instanceAid, const qv::Buffer &parameters, bool privileges) override
    {
        // Empty parameters still leave their separator, so two blanks then stand before the
        // privilege word, as in "installApplet a.cap A001 A002  true".
        calls.push_back("installApplet " + std::string(capFileName.begin(), capFileName.end()) + " " + hex(classAid) +
                        " " + hex(instanceAid) + " " + hex(parameters) + (privileges ? " true" : " false"));
        fail("installApplet");
        return instanceAid;
    }
    void deleteApplet(card::IChannel &, const qv::Buffer &instance) override
    {
        calls.push_back("deleteApplet " + hex(instance));
        fail("deleteApplet");
    }
    void selectCardManager(card::IChannel &) override
    {
        calls.push_back("selectCardManager");
        fail("selectCardManager");
    }

    // CryptographyService: never asked by the application itself.
    boost::shared_ptr<card::crypto::IMessageDigest> getMessageDigest(const std::string &) const override { return {}; }
    boost::shared_ptr<card::crypto::ICipher> getCipher(const std::string &) const override { return {}; }
    boost::shared_ptr<card::crypto::ISignature> getSignature(const std::string &) const override { return {}; }
    boost::shared_ptr<card::crypto::IAuthentication> getAuthentication(const std::string &) const override
    {
        return {};
    }
    qv::Buffer getChallenge(card::IChannel &, std::uint64_t) const override { return {}; }

    // Remove a name here to play a card without that service; getInterface() then throws for it.
    std::vector<std::string> offered{"Card", "CardManagementService", "AppletManagementService", "CryptographyService"};
    std::vector<std::string> calls;
    // Operation name -> what it throws.
    std::map<std::string, std::function<void()>> failures;
    const card::InitSpec *lastSpec = nullptr;
    std::string specSeen;
    mutable int serialReads = 0;

private:
    // The key is the bare operation name, without the arguments that appear in `calls`. An
    // operation with no entry succeeds, and so does one whose function returns without throwing.
    void fail(const std::string &operation)
    {
        auto found = failures.find(operation);
        if (found != failures.end())
            found->second();
    }
};

class RecordingContext : public app::IInterceptionContext
{
public:
    void setSecureMessagingParams(const boost::shared_ptr<app::ISecureMessagingParams> &value) override
    {
        params = value;
    }
    void setCloseSecureMessaging(bool value) override { close = value; }
    bool isCloseSecureMessaging() const override { return close; }
    // The flag is dropped, so a test cannot observe it through this context.
    void setAuxiliaryFlag(bool) override {}
    bool isSecureMessagingActive() const override { return false; }
    boost::shared_ptr<app::ISecureMessagingParams> params;
    bool close = false;
};

class RecordingObserver : public iso24727::management::ICardStateObserver
{
public:
    void cardContentChanged(card::IChannel &, const boost::shared_ptr<iso24727::management::node::INode> &n) override
    {
        record("cardContentChanged", n);
    }
    void nodeRemoved(card::IChannel &, const boost::shared_ptr<iso24727::management::node::INode> &n) override
    {
        record("nodeRemoved", n);
    }
    void applicationChanged(card::IChannel &, const boost::shared_ptr<iso24727::management::node::INode> &n) override
    {
        record("applicationChanged", n);
    }
    void cardEmptied(card::IChannel &, const boost::shared_ptr<iso24727::management::node::INode> &n) override
    {
        record("cardEmptied", n);
    }
    void applicationsAdded(card::IChannel &, const boost::shared_ptr<iso24727::management::node::INode> &n) override
    {
        record("applicationsAdded", n);
    }
    std::vector<std::string> reports;
    std::vector<boost::shared_ptr<iso24727::management::node::INode>> nodes;
    // Optional hook for acting in the middle of a notification, for example by throwing.
    std::function<void()> onReport;

private:
    // Both lists grow together, so reports[i] belongs to nodes[i]. The hook runs last and
    // therefore already sees the new entry, which stays recorded if the hook throws. The stored
    // shared pointers keep a reported node alive after it has been removed.
    void record(const char *what, const boost::shared_ptr<iso24727::management::node::INode> &n)
    {
        reports.push_back(what);
        nodes.push_back(n);
        if (onReport)
            onReport();
    }
};

} // namespace cardmanagementtest

#endif
