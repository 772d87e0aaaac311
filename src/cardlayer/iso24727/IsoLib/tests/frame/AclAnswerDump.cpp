// Prints the answer of the connection's getACL for each target type as
// "case hex" ("case -" for an empty answer), for acl_answers.py to decode.
#include <iostream>

#include "../nodes/Fakes.h"
#include "FrameFakes.h"
#include "iso24727/management/connection/CardApplicationConnection.h"
#include "iso24727/management/node/ApplicationNode.h"
#include "iso24727/management/node/CardNode.h"
#include "iso24727/management/node/SlotNode.h"

namespace
{

using namespace iso24727::management;

// The condition holds the name's bytes by explicit length, without a terminating zero.
app::SecurityConditionPtr authId(const std::string &name)
{
    return boost::make_shared<app::AuthIdSecurityCondition>(qv::Buffer(name.data(), name.size()));
}

// Grants its codes under every rule.
template <class Base> class Granting : public Base
{
public:
    using Base::Base;
    // The rule passed in is ignored, so a target with several rules would grant the same codes
    // under each of them.
    std::vector<int> getAllowedActions(const app::AccessControlRule &) const override { return granted; }
    // Empty until a case fills it, which makes a target that has rules but allows no action.
    std::vector<int> granted;
};

class GrantingDataSet : public Granting<frametest::FakeDataSet>
{
public:
    using Granting::Granting;
    // Knows the single name "DSI" and gives a null pointer for others. The object is built anew on
    // each call, so changes made to one answer do not show in the next.
    boost::shared_ptr<iso24727::acl::IAccessControlled> getDSIAccessControlled(const std::string &name) const override
    {
        if (name != "DSI")
            return {};
        auto dsi = boost::make_shared<Granting<frametest::FakeDataSet>>(name);
        dsi->rules = {app::AccessControlRule(app::AccessControlRule::READ, authId("PIN"))};
        // Each target gets codes of its own (here 26 and 27, for the data set 22 and 23), so a
        // decoded answer shows which object it came from.
        dsi->granted = {26, 27};
        return dsi;
    }
};

} // namespace

int main()
{
    // Declared ahead of the fakes that receive them, so they are destroyed after those fakes.
    frametest::Recorder recorder;
    frametest::Failures failures;
    auto slot = boost::make_shared<node::SlotNode>(boost::make_shared<nodestest::NodeTerminal>(), 1);
    auto cardNode = boost::make_shared<node::CardNode>(slot, boost::make_shared<nodestest::FakeCard>(), nullptr);
    auto application = boost::make_shared<frametest::TestCardApplication>(recorder, failures);
    // One unconditional rule and one with two alternatives. With the negated condition of the data
    // set and the plain ones of the DIDs, the dump covers always, or, not and single-name
    // conditions.
    application->rules = {
        app::AccessControlRule(app::AccessControlRule::READ, boost::make_shared<app::AlwaysSecurityCondition>()),
        app::AccessControlRule(app::AccessControlRule::UPDATE,
                               boost::make_shared<app::OrSecurityCondition>(
                                   std::vector<app::SecurityConditionPtr>{authId("PIN"), authId("SO PIN")}))};
    application->allowed = {7, 13};

    auto did = boost::make_shared<Granting<frametest::FakeDid>>("PIN", frametest::pinProtocol, recorder);
    did->rules = {app::AccessControlRule(app::AccessControlRule::UPDATE, authId("SO PIN"))};
    did->granted = {38, 41};
    // Has a rule but no granted codes: the case for a rule under which nothing is allowed.
    auto silentDid = boost::make_shared<Granting<frametest::FakeDid>>("SILENT", frametest::pinProtocol, recorder);
    silentDid->rules = {app::AccessControlRule(app::AccessControlRule::READ, authId("PIN"))};
    application->dids = {did, silentDid};

    auto dataSet = boost::make_shared<GrantingDataSet>("DS");
    dataSet->rules = {app::AccessControlRule(app::AccessControlRule::READ,
                                             boost::make_shared<app::NotSecurityCondition>(authId("PIN")))};
    dataSet->granted = {22, 23};
    // No data set is selected yet: DSI targets are looked up in the data set
    // of the empty name.
    auto unnamed = boost::make_shared<GrantingDataSet>("");
    // The unnamed data set needs no rules of its own here; it serves to find "DSI" for the case of
    // type 1.
    application->dataSets = {dataSet, unnamed};

    auto node = boost::make_shared<node::ApplicationNode>(cardNode, application, nullptr);
    auto channel = boost::make_shared<frametest::RecordingChannel>(recorder, failures);
    connection::CardApplicationConnection connection(channel, node, nullptr);
    // The name starts the output line, and type and target go to getACL: 0 is a data set, 1 a DSI,
    // 2 a DID and 3 the application, which is asked for with an empty target.
    const struct {
        const char *name;
        int type;
        std::string target;
    } cases[] = {
        {"data_set", 0, "DS"},  {"dsi", 1, "DSI"},           {"did", 2, "PIN"},
        {"application", 3, ""}, {"did_silent", 2, "SILENT"},
    };
    int status = 0;
    for (const auto &c : cases) {
        try {
            // getACL is given the target name in its hex-encoded form, not as plain text.
            const qv::Buffer list = connection.getACL(c.type, connection::hexEncodeName(c.target));
            std::cout << c.name << ' ' << (list.empty() ? std::string("-") : list.toHex()) << '\n';
        } catch (const std::exception &e) {
            // A failing case prints its own line and the loop goes on, so the remaining answers
            // still come out; the exit status of 1 reports the failure.
            std::cout << c.name << " error " << e.what() << '\n';
            status = 1;
        }
    }
    return status;
}
