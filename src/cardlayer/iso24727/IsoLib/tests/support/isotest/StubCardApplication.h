/*
 * Supplies a concrete card application that tests can derive from without writing each override
 * themselves. Queries give empty strings, empty lists or null pointers, while the applet
 * callbacks, the interception hooks, cache clearing and reselection do nothing. Operations that
 * would change the card or have to produce something real end in the shared refuse(), so an
 * unexpected call surfaces as an exception. The only state is the public rules list, which
 * getRules hands out by reference, so a test that fills it changes what the next reader of the
 * rules sees.
 */
#ifndef ISOTEST_STUBCARDAPPLICATION_H
#define ISOTEST_STUBCARDAPPLICATION_H

#include <stdexcept>

#include "iso24727/acl/AbstractAccessControlled.h"
#include "iso24727/application/ICardApplication.h"

namespace isotest
{

// A card application whose every operation answers nothing or fails with
// std::logic_error; tests override what they look at.
class StubCardApplication : public iso24727::acl::AbstractAccessControlled,
                            public iso24727::application::ICardApplication
{
public:
    const std::vector<app::AccessControlRule> &getRules() const override { return rules; }
    // Empty whatever rule is passed, so filling the rules list alone yields no allowed action; a
    // test that needs one overrides this too.
    std::vector<int> getAllowedActions(const app::AccessControlRule &) const override { return {}; }
    boost::shared_ptr<app::ISecurityCondition> getSecurityCondition(int) const override { return {}; }

    std::string getName() const override { return {}; }
    std::vector<std::string> getSupportedAlgorithms() const override { return {}; }
    void onLoadApplet(app::IInterceptionContext &) const override {}
    void onDeleteApplet(app::IInterceptionContext &) const override {}
    void onDeleteMF(app::IInterceptionContext &) const override {}
    void interceptionHook1(app::IInterceptionContext &) const override {}
    void interceptionHook2(app::IInterceptionContext &) const override {}
    void interceptionHook3(app::IInterceptionContext &) const override {}
    // The pointer is null, as it is from getSecurityCondition, so a test whose code reads through
    // either one has to override it.
    boost::shared_ptr<iso24727::application::ICardApplicationInfo> getInfo(card::IChannel &) const override
    {
        return {};
    }
    void updateInfo(card::IChannel &,
                    const boost::shared_ptr<iso24727::application::ICardApplicationInfo> &) const override
    {
        refuse();
    }
    std::vector<std::string> getApplicationList(card::IChannel &) const override { return {}; }
    std::vector<boost::shared_ptr<iso24727::application::IDataSet>> getDataSets(card::IChannel &) override
    {
        return {};
    }
    std::vector<boost::shared_ptr<iso24727::application::IDifferentialIdentity>>
    getDids(card::IChannel &, const std::string &) const override
    {
        return {};
    }
    void deleteDid(card::IChannel &, const boost::shared_ptr<iso24727::application::IDifferentialIdentity> &) override
    {
        refuse();
    }
    boost::shared_ptr<iso24727::application::IDifferentialIdentity> createDid(const std::string &, const std::string &,
                                                                              const std::vector<qv::Buffer> &,
                                                                              const std::string &, const qv::Buffer &,
                                                                              card::IChannel &) const override
    {
        refuse();
    }
    void writeDid(card::IChannel &, const boost::shared_ptr<iso24727::application::IDifferentialIdentity> &) override
    {
        refuse();
    }
    void init(card::IChannel &, const qv::Buffer &, const qv::Buffer &, const std::string &) override { refuse(); }
    void clearCache() override {}
    void reset(card::IChannel &, const qv::Buffer &) override { refuse(); }
    void loadApplet(card::IChannel &, const std::string &, const std::string &, const std::string &,
                    const std::string &, const std::vector<std::string> &) override
    {
        refuse();
    }
    void deleteApplet(card::IChannel &, const std::string &, const std::string &, const std::string &) override
    {
        refuse();
    }
    void deleteMF(card::IChannel &) override { refuse(); }
    qv::Buffer getRandom(card::IChannel &, unsigned short) override { refuse(); }
    void reselect(card::IChannel &) const override {}

    // Public so that a test can set it directly. A reference taken from getRules earlier sees
    // later changes, but a reference to a single rule may dangle once the vector grows.
    std::vector<app::AccessControlRule> rules;

private:
    // Being [[noreturn]] is what lets createDid and getRandom, which have a result type, end in
    // this call without a return statement.
    [[noreturn]] static void refuse() { throw std::logic_error("not offered by the stub"); }
};

} // namespace isotest

#endif
