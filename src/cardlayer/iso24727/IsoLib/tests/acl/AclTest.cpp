/*
 * Checks how access-controlled objects choose the condition guarding an action, encode their
 * access-control list and refuse to modify it, and how a DID base class behaves when little is
 * overridden. Table-driven objects cover the first part, since their grants and guards are plain
 * data; TestDid covers the second by leaving the operations under test to its base. Refusals go
 * through raisedBy, which turns the thrown exception into plain values that the tests compare.
 */
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include "ISO24727_ASN1/OSSC.h"
#include "TableObjects.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/application/AbstractDifferentialIdentity.h"
#include "isotest/NullChannel.h"

using namespace acltest;
using R = app::AccessControlRule;

namespace
{

// The code, cause and location a FrameworkException carries.
struct Raised {
    // Stays -1 when nothing is thrown, which differs from the codes expected here, 6 and 19.
    int code = -1;
    bool hasCause = false;
    std::string function, file;
    int line = 0;
};

// Only a FrameworkException is translated; another exception type passes through and fails the
// test. When the call returns normally, a non-fatal failure is recorded and the defaults are
// returned, so the caller's own checks still run.
Raised raisedBy(const std::function<void()> &call)
{
    Raised raised;
    try {
        call();
        ADD_FAILURE() << "nothing thrown";
    } catch (const iso24727::FrameworkException &e) {
        raised.code = e.code;
        // get_error_info answers a null pointer when the tag is not attached, so the pointer test
        // alone tells whether there is a cause.
        raised.hasCause = boost::get_error_info<iso24727::tag_cause>(e) != nullptr;
        if (auto f = boost::get_error_info<boost::throw_function>(e))
            raised.function = *f;
        if (auto f = boost::get_error_info<boost::throw_file>(e))
            raised.file = *f;
        if (auto l = boost::get_error_info<boost::throw_line>(e))
            raised.line = *l;
    }
    return raised;
}

// Overrides just enough to be instantiable. Authentication, cipher, signature and certificate
// operations stay with the base, because their default answers are what the tests look at.
class TestDid : public iso24727::application::AbstractDifferentialIdentity
{
public:
    explicit TestDid(const std::string &protocol) : AbstractDifferentialIdentity(protocol), m_name("did") {}

    void describe(card::IChannel &, std::string &, qv::Buffer &, std::string &, qv::Buffer &) const override {}
    using AbstractDifferentialIdentity::update;
    // Declaring this three-argument overload would hide the base's update overloads by name; the
    // using-declaration above keeps the two-argument one callable for the refusal test.
    void update(card::IChannel &, const std::vector<qv::Buffer> &, const qv::Buffer &) override {}
    const std::string &getName() const override { return m_name; }
    const std::vector<R> &getRules() const override { return rules; }
    // Grants code 44 whatever the rule's bits are, so a single rule is enough to give a non-empty
    // list.
    std::vector<int> getAllowedActions(const R &) const override { return {44}; }
    boost::shared_ptr<app::ISecurityCondition> getSecurityCondition(int) const override { return {}; }
    void write(card::IChannel &, iso24727::application::AbstractCardApplication &) const override {}
    void destroy(card::IChannel &, iso24727::application::AbstractCardApplication &) const override {}

    std::vector<R> rules;

private:
    std::string m_name;
};

// MatchesProtocol spells this identifier out again in its rows, so the two must change together.
const char *const pinProtocol = "1.0.24727.3.0.0.7";

} // namespace

TEST(SecurityCondition, FirstRuleWithTheGuardingBitDecides)
{
    // The rules and the expected values share these instances: shared pointers compare by address,
    // so a second condition built from the same id would not be equal.
    auto first = authId("\x01"), second = authId("\x02"), nine = authId("\x09");
    struct Row {
        const KindTable &table;
        std::vector<R> rules;
        int action;
        app::SecurityConditionPtr expected;
    } rows[] = {
        // Of two rules with the bit, the first in rule order.
        {cardManagementTable(), {R(0x02, second), R(0x01, first), R(0x01, second)}, 13, first},
        {cardManagementTable(), {R(7, first), R(8, second)}, 33, first},
        {cardManagementTable(), {R(7, first), R(8, second)}, 25, second},
        // No rule carries the bit.
        {cardManagementTable(), {R(7, first)}, 19, nullptr},
        // PIN compare: 41 is granted by bit 1 but guarded by bit 9.
        {pinCompareTable(), {R(0x02, first), R(0x200, nine)}, 41, nine},
        {pinCompareTable(), {R(0x02, first)}, 41, nullptr},
        {pinCompareTable(), {R(0x10, second), R(0x04, first)}, 45, first},
        {genericCryptographyTable(), {R(0x04, first), R(0x100, second)}, 39, second},
        {dsiTable(), {R(0x01, first), R(0x08, second)}, 28, second},
        {cardApplicationTable(), {R(0x08, first)}, 8, first},
    };
    // In the first row action 13 is guarded by bit 0: mode 0x02 lacks it, 0x01 is the first rule
    // to have it, and the later 0x01 rule must not win. In the next two, mode 7 holds bit 2 for
    // action 33, while action 25 needs bit 3 and so falls to mode 8.
    for (const auto &row : rows) {
        TableObject object(row.table, row.rules);
        EXPECT_EQ(object.getSecurityCondition(row.action), row.expected) << "action " << row.action;
    }
}

TEST(SecurityCondition, CodeWithoutTestAnswersEmptyWithoutReadingRules)
{
    for (int action : {7, 8, 26, 27, 48, 50, 0, -1}) {
        // The rule sets bits 0 to 15 with a condition, so an empty answer cannot come from a lack
        // of matching rules. A new object for each action starts the read counter at zero.
        TableObject object(pinCompareTable(), {R(0xFFFF, always())});
        EXPECT_FALSE(object.getSecurityCondition(action)) << action;
        EXPECT_EQ(object.ruleReads, 0) << action;
    }
}

TEST(AclList, GrantingNothingAnswersEmpty)
{
    // This kind has no grant columns, so even mode 0xFFFF yields no codes and neither condition
    // has anything to apply to.
    TableObject none(cardApplicationTable(), {R(0xFFFF, always()), R(1, never())});
    EXPECT_TRUE(none.aclList().empty());
    // Bits 3 and 5 to 8 map nothing on a PIN DID.
    TableObject unmapped(pinCompareTable(), {R(0x1E8, authId("\x01"))});
    EXPECT_TRUE(unmapped.aclList().empty());
}

TEST(AclList, SubConditionListsAreBoundedBy255)
{
    for (std::size_t count : {255u, 256u}) {
        std::vector<app::SecurityConditionPtr> many(count, always());
        // Mode 1 sets bit 0, which grants code 40 on a PIN DID, so the condition really reaches
        // the list. Building the object is outside the expectation: the refusal of 256 entries
        // must come from aclList.
        TableObject andObject(pinCompareTable(), {R(1, andOf(many))});
        TableObject orObject(pinCompareTable(), {R(1, orOf(many))});
        if (count == 255) {
            EXPECT_FALSE(andObject.aclList().empty());
            EXPECT_FALSE(orObject.aclList().empty());
        } else {
            EXPECT_THROW(andObject.aclList(), ISO24727_ASN1::OSSException);
            EXPECT_THROW(orObject.aclList(), ISO24727_ASN1::OSSException);
        }
    }
}

TEST(AclList, ConcurrentCallsOnOneObjectAgree)
{
    TableObject object(cardManagementTable(), {R(7, always()), R(8, orOf({authId("A"), never()}))});
    // Taken before any thread starts, as the single-threaded reference for the 4 x 50 concurrent
    // results.
    const qv::Buffer expected = object.aclList();
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                if (object.aclList() != expected)
                    ++mismatches;
        });
    // Joining comes before the counter is read and before the object, reference list and counter,
    // all captured by reference, go out of scope.
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(mismatches, 0);
}

TEST(AclModify, AlwaysCode19WithItsLocation)
{
    TableObject object(cardManagementTable(), {});
    // The contents must not matter, so an empty, a two-byte and a one-byte buffer get the same
    // refusal. The explicit length keeps the zero byte, which would otherwise end the string.
    for (const qv::Buffer &list : {qv::Buffer(), qv::Buffer("\x31\x00", 2), qv::Buffer("\xFF", 1)}) {
        Raised raised = raisedBy([&] { object.aclModify(list); });
        EXPECT_EQ(raised.code, 19);
        EXPECT_FALSE(raised.hasCause);
        EXPECT_NE(raised.function.find("aclModify"), std::string::npos) << raised.function;
        // The path is matched without directory prefix or extension, so the check does not depend
        // on where the sources are built.
        EXPECT_NE(raised.file.find("iso24727/acl/AbstractAccessControlled"), std::string::npos) << raised.file;
        EXPECT_GT(raised.line, 0);
    }
}

TEST(DidBase, RefusingDefaultsAnswerCode6WithoutCause)
{
    TestDid did(pinProtocol);
    isotest::NullChannel channel;
    qv::Buffer out;
    // Each name doubles as the text sought in the recorded throw function, so it must match the
    // method's spelling exactly.
    const std::pair<const char *, std::function<void()>> calls[] = {
        {"authenticate", [&] { did.authenticate(channel, qv::Buffer(), out); }},
        {"deauthenticate", [&] { did.deauthenticate(channel); }},
        {"encipher", [&] { did.encipher(channel, qv::Buffer()); }},
        {"decipher", [&] { did.decipher(channel, qv::Buffer()); }},
        {"sign", [&] { did.sign(channel, "1.2.840.113549.1.1.5", qv::Buffer()); }},
        {"verifySignature", [&] { did.verifySignature(channel, "", qv::Buffer(), qv::Buffer()); }},
        {"verifyCertificate", [&] { did.verifyCertificate(channel, qv::Buffer()); }},
        {"update", [&] { did.update(std::vector<qv::Buffer>(), qv::Buffer()); }},
    };
    for (const auto &call : calls) {
        Raised raised = raisedBy(call.second);
        EXPECT_EQ(raised.code, 6) << call.first;
        EXPECT_FALSE(raised.hasCause) << call.first;
        // The leading "::" and the closing "(" pin down the whole name: "::authenticate(" is not
        // found in "::deauthenticate(", though "authenticate(" would be.
        EXPECT_NE(raised.function.find(std::string("::") + call.first + "("), std::string::npos) << raised.function;
        EXPECT_NE(raised.file.find("iso24727/application/AbstractDifferentialIdentity"), std::string::npos)
            << raised.file;
        EXPECT_GT(raised.line, 0);
    }
    // The DID's own aclModify is the shared refusal.
    EXPECT_EQ(raisedBy([&] { did.aclModify(qv::Buffer()); }).code, 19);
}

TEST(DidBase, MatchesProtocol)
{
    TestDid pin(pinProtocol), generic("1.0.24727.3.0.0.2");
    struct Row {
        const char *protocol;
        bool pin, generic;
    } rows[] = {
        {"", true, true},
        {"1.0.24727.3.0.0.7", true, false},
        {"1.0.24727.3.0.0.2", false, true},
        {"1.0.24727.3.0.0", false, false},
        {"1.0.24727.3.0.0.70", false, false},
        {" 1.0.24727.3.0.0.7", false, false},
    };
    // An empty protocol matches either DID; otherwise the whole text must be equal. The last three
    // rows rule out prefix matching, a longer final number and trimming of blanks.
    for (const auto &row : rows) {
        EXPECT_EQ(pin.matchesProtocol(row.protocol), row.pin) << row.protocol;
        EXPECT_EQ(generic.matchesProtocol(row.protocol), row.generic) << row.protocol;
    }
}

// An empty buffer gets a fixed name, one containing a zero byte becomes upper-case hex of all its
// bytes (41 00 gives "4100"), and other bytes are kept unchanged, even unprintable ones such as FF
// 0A.
TEST(DidBase, NameFromBuffer)
{
    struct Row {
        std::string bytes, name;
    } rows[] = {
        {"", "noname"},
        {"AUTH", "AUTH"},
        {std::string("A\0", 2), "4100"},
        {std::string("\x01\x00\xFF", 3), "0100FF"},
        {std::string("\0", 1), "00"},
        {"\x01", "\x01"},
        {"\xFF\x0A", "\xFF\x0A"},
    };
    for (const auto &row : rows)
        EXPECT_EQ(iso24727::application::didNameFromBuffer(qv::Buffer(row.bytes.data(), row.bytes.size())), row.name);
}

TEST(DidBase, OneAccessControlledPartThroughBothPaths)
{
    auto did = boost::make_shared<TestDid>(pinProtocol);
    did->rules = {R(4, authId("P"))};
    iso24727::application::IDifferentialIdentity &viaInterface = *did;
    iso24727::acl::AbstractAccessControlled &viaBase = *did;
    // Equal addresses show that the interface and the abstract base share one IAccessControlled
    // subobject; two separate ones could carry different behaviour.
    EXPECT_EQ(static_cast<iso24727::acl::IAccessControlled *>(&viaInterface),
              static_cast<iso24727::acl::IAccessControlled *>(&viaBase));
    EXPECT_EQ(viaInterface.aclList(), viaBase.aclList());
    EXPECT_FALSE(viaInterface.aclList().empty());
    // Released through the shared base's virtual destructor.
    boost::shared_ptr<iso24727::acl::IAccessControlled> shared = did;
    // The converted pointer shares ownership with did, so dropping did leaves exactly one owner
    // and the object still alive.
    did.reset();
    EXPECT_EQ(shared.use_count(), 1);
}
