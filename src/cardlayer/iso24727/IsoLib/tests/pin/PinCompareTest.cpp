/*
 * Tests a PIN DID against a fake PIN object and a fake application, with no card behind them.
 * Authentication calls the PIN object at once, while an update checks the lengths of its markers
 * and stages the work, and the write after it makes the PIN calls and stores changed attributes.
 * Recorder observes the DID and notes how many PIN calls came before each event, which shows
 * whether the event waited for the card's answer. Refusals are compared by the code and cause of
 * the framework exception, while some card errors have to pass through unchanged.
 */
#include <functional>
#include <string>

#include <boost/exception/get_error_info.hpp>
#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "ISO24727_ASN1/OSSC.h"
#include "PinFixture.h"
#include "app/ApplicationException.h"
#include "card/CardException.h"
#include "iso24727/FrameworkException.h"
#include "isotest/Raised.h"

using iso24727::event::UADChangedEvent;
using iso24727::event::UADDeauthenticatedEvent;
using iso24727::event::UADEvents;
using iso24727::event::UADVerificationSucceedEvent;
using isotest::bytes;

namespace pintest
{

// What the DID raised: kind and PIN of each event, and the PIN object's
// calls made before it was raised.
class Recorder : public boost::observer::Observer<Recorder, UADEvents>
{
public:
    // Keeps only a reference, so the PIN object must outlive the recorder.
    explicit Recorder(const isotest::FakePin &pin_) : pin(pin_) {}
    using boost::observer::Observer<Recorder, UADEvents>::handle;
    void handle(const UADVerificationSucceedEvent &e) { add("verified", e.pin); }
    // The flag separates two ways to a new PIN: changed with the old PIN given, or set by an
    // unblock without it.
    void handle(const UADChangedEvent &e) { add(e.changed ? "changed" : "set", e.pin); }
    void handle(const UADDeauthenticatedEvent &) { add("deauthenticated", qv::Buffer()); }

    std::vector<std::string> kinds;
    std::vector<qv::Buffer> pins;
    std::vector<std::size_t> callsBefore;

private:
    void add(const char *kind, const qv::Buffer &value)
    {
        kinds.push_back(kind);
        pins.push_back(value);
        // Read at the moment the event arrives: 1 means that the PIN object had already been
        // called once by then.
        callsBefore.push_back(pin.calls.size());
    }
    const isotest::FakePin &pin;
};

using isotest::Raised;

// Every call given here must raise.
Raised raisedBy(const std::function<void()> &call)
{
    return isotest::raisedBy(call, true);
}

// Decodes the record that authenticate leaves in its answer. A record without a counter gives
// -1000, which no test expects, so it cannot be taken for 0 tries left.
int retryCounterOf(const qv::Buffer &record)
{
    ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
    asn1_RetryCounter_t *decoded = nullptr;
    ISO24727_ASN1::check(context.decode(ISO24727_ASN1::retryCounter_PDU, record.data(), record.size(), decoded),
                         context);
    return decoded && decoded->retryCounter ? static_cast<int>(*decoded->retryCounter) : -1000;
}

// The PIN DID never looks at the application it is written for.
iso24727::application::AbstractCardApplication &application()
{
    alignas(std::max_align_t) static unsigned char storage[256];
    return *reinterpret_cast<iso24727::application::AbstractCardApplication *>(storage);
}

struct Observed : Fixture {
    boost::shared_ptr<Recorder> recorder = boost::make_shared<Recorder>(*pin);
    Observed() { did->addObserver(recorder); }
};

} // namespace pintest

using namespace pintest;

// Without a maximum the upper bound is 127, as the rows for 127 and 128 show. The lengths 65536
// and 65540 catch a comparison made in 16 bits, where 65540 would become 4 and pass. In the last
// row a maximum of 0 is present, which differs from none, and an empty PIN is allowed.
TEST(PinCompare, LengthRuleRefusesBeforeTheCard)
{
    struct Row {
        unsigned short minLength;
        boost::optional<unsigned short> maxLength;
        std::size_t length;
        bool allowed;
    } rows[] = {
        {4, boost::none, 4, true},
        {4, boost::none, 127, true},
        {4, boost::none, 3, false},
        {4, boost::none, 128, false},
        {4, boost::none, 0, false},
        {4, boost::none, 65536, false},
        {4, boost::none, 65540, false},
        {6, 8, 6, true},
        {6, 8, 8, true},
        {6, 8, 5, false},
        {6, 8, 9, false},
        {0, 0, 0, true},
    };
    for (const auto &row : rows) {
        Observed f;
        f.pin->minLength = row.minLength;
        f.pin->maxLength = row.maxLength;
        const qv::Buffer value(row.length);
        qv::Buffer answer;
        if (row.allowed) {
            EXPECT_FALSE(f.did->authenticate(f.channel, value, answer)) << row.length;
        } else {
            Raised raised = raisedBy([&] { f.did->authenticate(f.channel, value, answer); });
            EXPECT_EQ(raised.code, 2) << row.length;
            EXPECT_FALSE(raised.hasCause);
            // No call was recorded, so a PIN of bad length costs no try on the card.
            EXPECT_TRUE(f.pin->calls.empty()) << row.length;
            EXPECT_TRUE(answer.empty());
            // The same rule guards the markers of an update.
            EXPECT_EQ(raisedBy([&] { f.did->update(f.channel, {value}, qv::Buffer()); }).code, 2);
            EXPECT_EQ(raisedBy([&] { f.did->update(f.channel, {bytes("1234"), value}, qv::Buffer()); }).code, 2);
        }
    }
}

// A refused PIN is an answer and not an error: a verification exception from the PIN object
// becomes a false verdict, and the tries left go into the answer. A wrong PIN leaves 2 of 3 tries,
// or 0 when only one was left; a right PIN answers the full 3.
TEST(PinCompare, Authenticate)
{
    struct Row {
        const char *name;
        std::function<void(isotest::FakePin &)> prepare;
        std::string value;
        bool verdict;
        int retries;
        std::vector<std::string> events;
    } rows[] = {
        {"right", [](isotest::FakePin &) {}, "1234", true, 3, {"verified"}},
        {"wrong", [](isotest::FakePin &) {}, "9999", false, 2, {}},
        {"last try", [](isotest::FakePin &p) { p.triesLeft = 1; }, "9999", false, 0, {}},
        {"blocked", [](isotest::FakePin &p) { p.triesLeft = 0; }, "1234", false, 0, {}},
        {"error carrying 0xFFFF",
         [](isotest::FakePin &p) { p.failure = std::make_exception_ptr(card::VerificationException(-1)); },
         "1234",
         false,
         0,
         {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Observed f;
        row.prepare(*f.pin);
        qv::Buffer answer;
        EXPECT_EQ(f.did->authenticate(f.channel, bytes(row.value), answer), row.verdict);
        EXPECT_EQ(retryCounterOf(answer), row.retries);
        EXPECT_EQ(f.recorder->kinds, row.events);
        if (row.verdict) {
            EXPECT_EQ(f.recorder->pins[0], bytes(row.value));
            EXPECT_EQ(f.recorder->callsBefore[0], 1u);
        }
    }
    // A card error other than a verification error passes; the answer stays.
    Observed f;
    f.pin->failure = std::make_exception_ptr(card::AccessViolationException());
    // Filled beforehand, because an empty buffer could not show whether the failing call had
    // cleared it.
    qv::Buffer answer = bytes("untouched");
    EXPECT_THROW(f.did->authenticate(f.channel, bytes("1234"), answer), card::AccessViolationException);
    EXPECT_EQ(answer, bytes("untouched"));
    EXPECT_TRUE(f.recorder->kinds.empty());
}

TEST(PinCompare, MaximumTriesReadOnceTriesLeftEveryTime)
{
    Fixture f;
    std::string protocol, protocol2;
    qv::Buffer parameters, marker, answer;
    f.did->describe(f.channel, protocol, parameters, protocol2, marker);
    EXPECT_EQ(protocol, "1.0.24727.3.0.0.7");
    EXPECT_EQ(protocol2, "1.0.24727.3.0.0.7");
    // Both counts change after the first describe. The next one must still report the maximum of 3
    // that was read before, but 1 as the tries left, which is read anew.
    f.pin->maxTries = 9;
    f.pin->triesLeft = 1;
    f.did->describe(f.channel, protocol, parameters, protocol2, marker);
    ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
    asn1_PinParameters_t *record = nullptr;
    ISO24727_ASN1::check(context.decode(ISO24727_ASN1::pinParameters_PDU, parameters.data(), parameters.size(), record),
                         context);
    EXPECT_EQ(record->maxRetries, 3);
    EXPECT_EQ(record->retriesLeft, 1);
    const std::vector<std::string> names = f.pin->callNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "getPinInfo"), 2);
    // A right PIN answers the kept maximum.
    EXPECT_TRUE(f.did->authenticate(f.channel, bytes("1234"), answer));
    // The answer is 3 and not the 9 that the PIN object holds by now.
    EXPECT_EQ(retryCounterOf(answer), 3);
}

namespace
{
// Encodes a qualifier for update. Each pair names a flag by its place in fields and gives its
// value. Flags not listed, and a label of none, are left out of the record, which update has to
// take as no change.
qv::Buffer pinMarker(const boost::optional<std::string> &label, const std::vector<std::pair<int, bool>> &flags)
{
    ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
    auto *record = context.allocate<asn1_PinMarker_t>();
    if (label) {
        record->label = context.allocate<OCTET_STRING_t>();
        context.setOctetString(*record->label, label->data(), label->size());
    }
    // The rows of the next test rely on this order: index 0 pairs with bit 0x800 of pinFlags, 4
    // with 0x080 and 11 with 0x001, that is 0x800 >> index.
    BOOLEAN_t *asn1_PinMarker::*fields[] = {&asn1_PinMarker::caseSensitive,
                                            &asn1_PinMarker::local,
                                            &asn1_PinMarker::changeDisabled,
                                            &asn1_PinMarker::unblockDisabled,
                                            &asn1_PinMarker::initialized,
                                            &asn1_PinMarker::needsPadding,
                                            &asn1_PinMarker::unblockingPin,
                                            &asn1_PinMarker::soPin,
                                            &asn1_PinMarker::disableAllowed,
                                            &asn1_PinMarker::integrityProtected,
                                            &asn1_PinMarker::confidentialityProtected,
                                            &asn1_PinMarker::exchangeRefData};
    for (const auto &flag : flags) {
        auto *value = context.allocate<BOOLEAN_t>();
        *value = flag.second ? 1 : 0;
        record->*fields[flag.first] = value;
    }
    ISO24727_ASN1::Encoded encoded;
    ISO24727_ASN1::check(context.encode(ISO24727_ASN1::pinMarker_PDU, record, encoded), context);
    return qv::Buffer(encoded.value, encoded.length);
}
} // namespace

// The number of markers picks the operation: none leaves the PIN value alone, one sets it through
// unblock, two are the old and new PIN of a change, and three are refused. A failed change raises
// the deauthenticated event, with code 15 while tries remain and 13 once the PIN is blocked.
TEST(PinCompare, UpdateAndWrite)
{
    struct Row {
        const char *name;
        std::vector<std::string> markers;
        qv::Buffer qualifier;
        std::function<void(isotest::FakePin &)> prepare;
        // Expected: PIN calls, events, flags, label, card writes, error code.
        std::vector<std::string> calls;
        std::vector<std::string> events;
        // The label row starts at 0x401: setting index 0 adds 0x800 and clearing index 11 removes
        // 0x001, which gives 0xC00 with 0x400 untouched. Setting a PIN that is not initialised
        // gives 0x881 without a qualifier, but only the named flag, 0x080, with one.
        unsigned short flags;
        boost::optional<std::string> label;
        // Counted apart from the PIN calls: setting a PIN that is already initialised calls
        // unblock but writes nothing to the application.
        std::size_t writes;
        int code;
    } rows[] = {
        {"set on a PIN not initialised",
         {"5678"},
         {},
         [](isotest::FakePin &) {},
         {"unblock"},
         {"set"},
         0x881,
         boost::none,
         1,
         0},
        {"set on an initialised PIN",
         {"5678"},
         {},
         [](isotest::FakePin &p) { p.pinFlags = 0x080; },
         {"unblock"},
         {"set"},
         0x080,
         boost::none,
         0,
         0},
        {"change", {"1234", "5678"}, {}, [](isotest::FakePin &) {}, {"change"}, {"changed"}, 0, boost::none, 0, 0},
        {"change refused",
         {"0000", "5678"},
         {},
         [](isotest::FakePin &) {},
         {"change"},
         {"deauthenticated"},
         0,
         boost::none,
         0,
         15},
        {"change of a blocked PIN",
         {"1234", "5678"},
         {},
         [](isotest::FakePin &p) { p.triesLeft = 0; },
         {"change"},
         {"deauthenticated"},
         0,
         boost::none,
         0,
         13},
        {"qualifier sets only its flags and the label",
         {},
         pinMarker(std::string("New"), {{0, true}, {11, false}}),
         [](isotest::FakePin &p) { p.pinFlags = 0x401; },
         {},
         {},
         0xC00,
         std::string("New"),
         1,
         0},
        {"no markers, empty qualifier", {}, {}, [](isotest::FakePin &) {}, {}, {}, 0, boost::none, 0, 0},
        {"set with a qualifier",
         {"5678"},
         pinMarker(boost::none, {{4, true}}),
         [](isotest::FakePin &) {},
         {"unblock"},
         {"set"},
         0x080,
         boost::none,
         1,
         0},
        {"three markers", {"1234", "5678", "9999"}, {}, [](isotest::FakePin &) {}, {}, {}, 0, boost::none, 0, 2},
        {"bad length", {"12"}, {}, [](isotest::FakePin &) {}, {}, {}, 0, boost::none, 0, 2},
        {"undecodable qualifier",
         {"5678"},
         bytes("\x30\x05\x01"),
         [](isotest::FakePin &) {},
         {},
         {},
         0,
         boost::none,
         0,
         2},
        {"foreign qualifier",
         {"5678"},
         bytes("\x30\x03\x02\x01\x03"),
         [](isotest::FakePin &) {},
         {},
         {},
         0,
         boost::none,
         0,
         2},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Observed f;
        row.prepare(*f.pin);
        std::vector<qv::Buffer> markers;
        for (const auto &m : row.markers)
            markers.push_back(bytes(m));
        Raised raised;
        // Caught by hand, as raisedBy demands an exception and several rows expect none. Both
        // calls share the block, so a refusal by update skips the write.
        try {
            f.did->update(f.channel, markers, row.qualifier);
            f.did->write(f.channel, application());
            raised.code = 0;
        } catch (const iso24727::FrameworkException &e) {
            raised.code = e.code;
            if (auto cause = boost::get_error_info<iso24727::tag_cause>(e))
                raised.cause = *cause;
        }
        EXPECT_EQ(raised.code, row.code);
        // Of the rows with code 2, those with a qualifier fail in decoding it. The rows for a bad
        // length and for three markers have none and are left out here.
        if (row.code == 2 && !row.qualifier.empty()) {
            EXPECT_EQ(raised.cause, "asn1 encoding error");
        }
        if (row.code == 2 && row.markers.size() > 2) {
            EXPECT_EQ(raised.cause, "unsupported marker list provided");
        }
        EXPECT_EQ(f.pin->callNames(), row.calls);
        EXPECT_EQ(f.recorder->kinds, row.events);
        EXPECT_EQ(f.pin->pinFlags, row.flags);
        EXPECT_EQ(f.pin->label, row.label);
        EXPECT_EQ(f.application->written.size(), row.writes);
        if (row.events == std::vector<std::string>{"set"} || row.events == std::vector<std::string>{"changed"}) {
            EXPECT_EQ(f.recorder->pins[0], bytes("5678"));
        }
        // Nothing stays staged: a write without update touches nothing.
        const std::size_t calls = f.pin->calls.size(), writes = f.application->written.size();
        // This runs after the failing rows too, so a refused update or a failed write must leave
        // nothing behind either.
        f.did->write(f.channel, application());
        EXPECT_EQ(f.pin->calls.size(), calls);
        EXPECT_EQ(f.application->written.size(), writes);
    }
}

TEST(PinCompare, WriteTranslatesErrorsInOrder)
{
    struct Row {
        std::exception_ptr error;
        // A verification error is translated by its tries: -1 gives 13, as for a blocked PIN, and
        // 2 gives 15, as for a refused one. The app and card kinds of InvalidDataException are
        // separate types, and both must give 20.
        int code;
    } rows[] = {
        {std::make_exception_ptr(card::VerificationException(-1)), 13},
        {std::make_exception_ptr(card::VerificationException(2)), 15},
        {std::make_exception_ptr(app::OutOfMemoryException()), 7},
        {std::make_exception_ptr(app::InvalidDataException()), 20},
        {std::make_exception_ptr(card::AccessViolationException()), 15},
        {std::make_exception_ptr(card::InvalidDataException()), 20},
    };
    for (const auto &row : rows) {
        std::string text;
        try {
            std::rethrow_exception(row.error);
        } catch (const std::exception &e) {
            text = e.what();
        }
        Observed f;
        f.pin->failure = row.error;
        // The failure is already armed, yet update must not raise, since the PIN object is first
        // called in write.
        f.did->update(f.channel, {bytes("5678")}, qv::Buffer());
        Raised raised = raisedBy([&] { f.did->write(f.channel, application()); });
        EXPECT_EQ(raised.code, row.code);
        EXPECT_NE(raised.cause.find(text), std::string::npos) << raised.cause;
        // The card without room for the PIN's record says so.
        EXPECT_EQ(raised.cardMemory, row.code == 7);
    }
    // Other errors pass unchanged.
    Observed f;
    // An error without a translation has to reach the caller as its own type, not wrapped in a
    // framework exception.
    f.pin->failure = std::make_exception_ptr(card::ChannelException());
    f.did->update(f.channel, {bytes("5678")}, qv::Buffer());
    EXPECT_THROW(f.did->write(f.channel, application()), card::ChannelException);
}

TEST(PinCompare, DeauthenticatePostsAfterTheCardCall)
{
    Observed f;
    f.did->deauthenticate(f.channel);
    ASSERT_EQ(f.recorder->kinds, std::vector<std::string>{"deauthenticated"});
    EXPECT_EQ(f.recorder->callsBefore[0], 1u);
    f.pin->failure = std::make_exception_ptr(card::CardException());
    EXPECT_THROW(f.did->deauthenticate(f.channel), card::CardException);
    // Still the one event from the first call. Announcing a deauthentication that failed would
    // make observers believe the PIN is off the card.
    EXPECT_EQ(f.recorder->kinds.size(), 1u);
}

TEST(PinCompare, RefusalsAccessAndName)
{
    Fixture f;
    Raised destroyed = raisedBy([&] { f.did->destroy(f.channel, application()); });
    EXPECT_EQ(destroyed.code, 6);
    EXPECT_EQ(destroyed.cause, "can't remove pin from card");
    EXPECT_EQ(raisedBy([&] { f.did->sign(f.channel, "", qv::Buffer()); }).code, 6);
    EXPECT_EQ(raisedBy([&] { f.did->encipher(f.channel, qv::Buffer()); }).code, 6);
    EXPECT_EQ(raisedBy([&] { f.did->update(std::vector<qv::Buffer>(), qv::Buffer()); }).code, 6);

    using R = app::AccessControlRule;
    auto one = boost::make_shared<app::AlwaysSecurityCondition>();
    auto nine = boost::make_shared<app::NeverSecurityCondition>();
    f.pin->rules = {R(0x02, one), R(0x200, nine), R(0x15, one)};
    EXPECT_EQ(f.did->getAllowedActions(R(0x02, one)), std::vector<int>{41});
    // Bits without an action are skipped: 0xFF gives five actions with 43 missing, and 0x200 alone
    // gives none.
    EXPECT_EQ(f.did->getAllowedActions(R(0xFF, one)), (std::vector<int>{40, 41, 42, 44, 45}));
    EXPECT_EQ(f.did->getAllowedActions(R(0x200, one)), std::vector<int>{});
    // Only the 0x200 rule holds nine, so action 41 takes its condition from that rule, although
    // getAllowedActions lists 41 for 0x02.
    EXPECT_EQ(f.did->getSecurityCondition(41), nine);
    EXPECT_EQ(f.did->getSecurityCondition(40), one);
    EXPECT_EQ(f.did->getSecurityCondition(44), one);
    EXPECT_EQ(f.did->getSecurityCondition(42), one);
    EXPECT_FALSE(f.did->getSecurityCondition(43));
    EXPECT_TRUE(f.did->matchesProtocol("1.0.24727.3.0.0.7"));

    f.pin->id = bytes("AUTH");
    EXPECT_EQ(f.did->getName(), "AUTH");
    // The length is passed because the literal would otherwise end at its zero byte. With that
    // byte the id is not plain text, so the name is its hex form.
    f.pin->id = qv::Buffer("\x41\x00", 2);
    EXPECT_EQ(f.did->getName(), "4100");
    f.pin->id = qv::Buffer();
    EXPECT_EQ(f.did->getName(), "noname");
}
