// PIN objects over a recording PIN service and the fake card: EF.AODF
// entries both ways (known answers made by pyasn1/make_pin_entries.py), the
// rules their flags give, the values the service receives, the PIN
// information cache on the test clock, the entry's rewrite and the reader.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "FakeCard.h"
#include "TestDirectory.h"
#include "app/ApplicationException.h"
#include "app/pkcs15/P15Application.h"
#include "app/pkcs15/fs/DirectoryFiles.h"
#include "app/pkcs15/fs/ODF.h"
#include "app/pkcs15/object/P15Pin.h"
#include "qvtest/TempDir.h"
#include "qvtest/TestEnvironment.h"

namespace
{

using app::object::IPin;
using app::pkcs15::P15Application;
using app::pkcs15::object::P15Pin;
using p15test::FakeCard;

const qvtest::Environment &environment = qvtest::environment();

const std::string USER_ENTRY = "304230118008557365722050494E030206400401023003040101A1283026030304CC100A010102010402"
                               "0108020108800200810401FF300C04043F00501502010280010A";
const std::string SO_ENTRY = "302130088006534F2050494E3003040102A110300E03030401000A0100020100020108";
// EF.AODF is 4401.
const std::string ODF = "A806300404024401";

std::string textOf(const app::ApplicationException &e)
{
    const char *const *text = boost::get_error_info<app::tag_error_text>(e);
    return text ? *text : "";
}

qv::Buffer hex(const std::string &h)
{
    return qv::Buffer::fromHex(h);
}

qv::Buffer bytes(const std::string &s)
{
    return qv::Buffer(reinterpret_cast<const unsigned char *>(s.data()), s.size());
}

// Records every call with its reference and values.
class RecordingPins : public card::BaseInterface, public card::service::IPinManagementService
{
public:
    boost::shared_ptr<card::IBaseInterface> getSelf() override { return {}; }
    boost::shared_ptr<const card::IBaseInterface> getSelf() const override { return {}; }

    void verifyPin(card::IChannel &, const card::service::PinRef &pin, const qv::Buffer &value) const override
    {
        calls.push_back("verify " + ref(pin) + " " + value.toHex());
    }
    void changePin(card::IChannel &, const card::service::PinRef &pin, const qv::Buffer &newValue,
                   const qv::Buffer &currentValue) const override
    {
        calls.push_back("change " + ref(pin) + " " + newValue.toHex() + " " + currentValue.toHex());
    }
    void unblockPin(card::IChannel &, const card::service::PinRef &pin, const qv::Buffer &value) const override
    {
        calls.push_back("unblock " + ref(pin) + " " + value.toHex());
    }
    void deauthenticatePin(card::IChannel &, const card::service::PinRef &pin) const override
    {
        calls.push_back("deauthenticate " + ref(pin));
    }
    PinInfo getPinInfo(card::IChannel &, const card::service::PinRef &pin) const override
    {
        calls.push_back("info " + ref(pin));
        return info;
    }

    static std::string ref(const card::service::PinRef &pin)
    {
        return std::to_string(pin.pinNumber) + "/" + std::to_string(pin.global) + "/" + pin.path.toHex();
    }

    mutable std::vector<std::string> calls;
    PinInfo info{3, 0xFFFE};
};

struct Card {
    explicit Card(std::size_t aodfSize = 300)
        : card(FakeCard::make()), application(new P15Application(card, "label", "")),
          pins(boost::make_shared<RecordingPins>())
    {
        card->state().files["5031"] = hex(ODF);
        card->state().files["4401"] = qv::Buffer(aodfSize);
    }
    const boost::shared_ptr<app::pkcs15::fs::AODF> &aodf() { return application->getODF()->getAODF(); }
    // A PIN over the recording service, decoded from entry.
    boost::shared_ptr<P15Pin> pin(const std::string &entry, std::int32_t waitingTime = 0)
    {
        auto made = boost::make_shared<P15Pin>(hex(entry), pins, aodf(), waitingTime, [this] { return clock.now; });
        made->decode();
        return made;
    }
    std::vector<std::string> &calls() { return card->state().calls; }
    qv::Buffer &file() { return card->state().files["4401"]; }
    boost::shared_ptr<FakeCard> card;
    boost::shared_ptr<P15Application> application;
    boost::shared_ptr<RecordingPins> pins;
    p15test::TestClock clock;
    p15test::SizedChannel channel;
};

std::string ruleText(const app::AccessControlRule &rule)
{
    struct Visitor : app::ISecurityConditionVisitor {
        std::string text;
        void visitAndSecurityCondition(const app::AndSecurityCondition &) override { text += "And"; }
        void visitOrSecurityCondition(const app::OrSecurityCondition &c) override
        {
            text += "Or(";
            for (const auto &sub : c.conditions)
                sub->accept(*this), text += ",";
            text += ")";
        }
        void visitNotSecurityCondition(const app::NotSecurityCondition &) override { text += "Not"; }
        void visitAuthIdSecurityCondition(const app::AuthIdSecurityCondition &c) override
        {
            text += c.getAuthId().toHex();
        }
        void visitAlwaysSecurityCondition(const app::AlwaysSecurityCondition &) override { text += "Always"; }
        void visitNeverSecurityCondition(const app::NeverSecurityCondition &) override { text += "Never"; }
    } visitor;
    rule.condition->accept(visitor);
    return std::to_string(rule.accessMode) + ":" + visitor.text;
}

std::vector<std::string> rulesOf(const IPin &pin)
{
    std::vector<std::string> out;
    for (const auto &rule : pin.getAccessControlRules())
        out.push_back(ruleText(rule));
    return out;
}

TEST(PinTest, EntriesDecodeAndEncodeAsPyasn1Does)
{
    Card c;
    auto user = c.pin(USER_ENTRY + "0000");
    EXPECT_EQ(USER_ENTRY, user->getEncodedEntry().toHex());
    EXPECT_EQ("User PIN", *user->getLabel());
    EXPECT_EQ(1, *user->getFlags());
    EXPECT_EQ("02", user->getAuthId()->toHex());
    EXPECT_EQ("01", user->getId().toHex());
    EXPECT_EQ(0xCC1, user->getPinFlags());
    EXPECT_EQ(1, user->getPinType());
    EXPECT_EQ(4, user->getMinLength());
    EXPECT_EQ(8, user->getStoredLength());
    EXPECT_EQ(8, *user->getMaxLength());
    EXPECT_EQ(0x81, *user->getPinReference());
    EXPECT_EQ("FF", user->getPadChar()->toHex());
    EXPECT_EQ("3F005015", user->getPath()->toHex());
    EXPECT_EQ(2, *user->getPathIndex());
    EXPECT_EQ(10, *user->getPathLength());
    EXPECT_EQ(USER_ENTRY, user->encode().toHex());

    // Zero values are decoded as present and stay in a rewrite; an absent
    // reference reads as 0 and is written from then on.
    auto so = c.pin(SO_ENTRY);
    EXPECT_EQ(0x010, so->getPinFlags());
    EXPECT_EQ(0, so->getPinType());
    EXPECT_EQ(0, so->getMinLength());
    ASSERT_TRUE(so->getPinReference());
    EXPECT_EQ(0, *so->getPinReference());
    EXPECT_FALSE(so->getMaxLength());
    EXPECT_FALSE(so->getPadChar());
    EXPECT_FALSE(so->getPath());
    // pyasn1's SO entry with [0] 0 written after storedLength.
    EXPECT_EQ("302430088006534F2050494E3003040102A113301103030401000A0100020100020108800100", so->encode().toHex());
}

TEST(PinTest, EntriesTheReaderRefuses)
{
    const struct {
        const char *entry;
        const char *text;
    } rows[] = {
        {"A00B30003003040101A1020500", "Authentication object of unknown type found"},
        {"301930003003040103A110300E03030380080A0101020104020108", "Pin Flags not PKCS#15 conform"},
        {"301C30003003040103A1133011030207800A010102010402010880020100", "pin reference out of range"},
        {"301B30003003040103A1123010030207800A01010201040201088001FF", "pin reference out of range"},
        {"301A30003003040103A111300F030207800A01010203011170020108", "pin length out of range"},
        {"301B30003003040103A1123010030207800A01010201040201080201FF", "pin length out of range"},
        {"301D30003003040103A1143012030207800A06010000000000020104020108", "pin type out of range"},
    };
    Card c;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.entry);
        P15Pin pin(hex(row.entry), c.pins, c.aodf(), 0);
        try {
            pin.decode();
            ADD_FAILURE() << "decoded";
        } catch (const app::InvalidDataException &e) {
            EXPECT_EQ(row.text, textOf(e));
        }
        EXPECT_EQ(row.entry, pin.getEncodedEntry().toHex());
        EXPECT_TRUE(pin.getAccessControlRules().empty());
    }
}

TEST(PinTest, RulesFollowTheFlagsAndTheAuthId)
{
    // pinFlags, id, authId (none when empty), the rules.
    const struct {
        const char *entry;
        std::vector<std::string> rules;
    } rows[] = {
        // soPin, id 02
        {SO_ENTRY.c_str(), {"16:Never", "512:Or(02,05,)"}},
        // id 01, authId 02
        {USER_ENTRY.c_str(), {"16:02", "512:Or(02,01,)"}},
        // id 03, no authId
        {"301830003003040103A10F300D030207800A0101020104020108", {"16:04", "512:Or(04,03,)"}},
    };
    Card c;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.entry);
        EXPECT_EQ(row.rules, rulesOf(*c.pin(row.entry)));
    }
}

TEST(PinTest, ValuesReachTheServiceFormattedUnderTheEntrysReference)
{
    // maxLength, padChar, the PIN, what the service receives.
    const struct {
        unsigned short maxLength;
        const char *pad;
        const char *value;
        const char *sent;
    } rows[] = {
        {8, "FF", "31323334", "31323334FFFFFFFF"}, // padded at the end
        {4, "FF", "313233343536", "31323334"},     // cut to the maximum
        {0, "FF", "3132", ""},                     // nothing
        {6, "0020", "3132", "313200000000"},       // the pad's first byte
        {2, "FF", "", "FFFF"},
    };
    Card c;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.sent);
        auto pin = c.pin(USER_ENTRY);
        pin->setMaxLength(row.maxLength);
        pin->setPadChar(hex(row.pad));
        c.pins->calls.clear();
        pin->authenticate(c.channel, hex(row.value));
        pin->unblock(c.channel, hex(row.value));
        pin->change(c.channel, hex(row.value), hex("39"));
        ASSERT_EQ(3u, c.pins->calls.size());
        EXPECT_EQ(std::string("verify 129/0/ ") + row.sent, c.pins->calls[0]);
        EXPECT_EQ(std::string("unblock 129/0/ ") + row.sent, c.pins->calls[1]);
        // The new value first, then the current one.
        EXPECT_EQ(0u, c.pins->calls[2].find("change 129/0/ "));
        EXPECT_EQ(std::string(" ") + row.sent,
                  c.pins->calls[2].substr(c.pins->calls[2].size() - std::strlen(row.sent) - 1));
    }
    auto pin = c.pin(USER_ENTRY);
    c.pins->calls.clear();
    pin->change(c.channel, bytes("1234"), bytes("98765"));
    pin->deauthenticate(c.channel);
    EXPECT_EQ((std::vector<std::string>{"change 129/0/ 3938373635FFFFFF 31323334FFFFFFFF", "deauthenticate 129/0/"}),
              c.pins->calls);
}

TEST(PinTest, ServiceCallsMakeTheApplicationSelectItselfAgain)
{
    // The card's PIN service may leave the application's DF (the Halcyte
    // services select the MF): within the re-select interval the next
    // selection after a PIN operation still reaches the card.
    qvtest::TempDir dir;
    const std::string path = dir.path() + "/p15.conf";
    std::ofstream(path) << "[WaitingTime]\nReselect = 600000\n";
    ::chmod(path.c_str(), 0644);
    const struct {
        const char *what;
        std::function<void(const P15Pin &, card::IChannel &)> use;
    } uses[] = {
        {"verify", [](const P15Pin &p, card::IChannel &ch) { p.authenticate(ch, bytes("1234")); }},
        {"deauthenticate", [](const P15Pin &p, card::IChannel &ch) { p.deauthenticate(ch); }},
        {"unblock", [](const P15Pin &p, card::IChannel &ch) { p.unblock(ch, bytes("1234")); }},
        {"change", [](const P15Pin &p, card::IChannel &ch) { p.change(ch, bytes("1234"), bytes("5678")); }},
        {"information", [](const P15Pin &p, card::IChannel &ch) { p.getPinInfo(ch); }},
    };
    for (const auto &use : uses) {
        SCOPED_TRACE(use.what);
        Card c;
        c.application = boost::make_shared<P15Application>(c.card, "label", path);
        c.application->setClock([&c] { return c.clock.now; });
        auto pin = c.pin(USER_ENTRY);
        const auto selections = [&c] {
            return std::count_if(c.calls().begin(), c.calls().end(),
                                 [](const std::string &call) { return call.rfind("selectApplication", 0) == 0; });
        };
        c.application->select(c.channel);
        c.application->select(c.channel);
        EXPECT_EQ(selections(), 1);
        use.use(*pin, c.channel);
        c.application->select(c.channel);
        EXPECT_EQ(selections(), 2);
    }
}

TEST(PinTest, OperationsRefusedWithoutWhatTheyNeed)
{
    Card c;
    const std::string formatText = "Pin reference, max length and pad char required but not found";
    // The SO entry has a reference (0) but neither maximum nor pad.
    auto so = c.pin(SO_ENTRY);
    auto noPad = c.pin(USER_ENTRY);
    noPad->setMaxLength(8);
    auto fresh = boost::make_shared<P15Pin>(qv::Buffer(), c.pins, c.aodf(), 0);
    fresh->setMaxLength(8);
    fresh->setPadChar(hex("FF"));
    for (auto *pin : {so.get(), fresh.get()}) {
        for (int op = 0; op < 3; ++op) {
            try {
                if (op == 0)
                    pin->authenticate(c.channel, bytes("1234"));
                else if (op == 1)
                    pin->unblock(c.channel, bytes("1234"));
                else
                    pin->change(c.channel, bytes("1234"), bytes("5678"));
                ADD_FAILURE() << op;
            } catch (const app::ApplicationException &e) {
                EXPECT_EQ(formatText, textOf(e));
            }
        }
    }
    try {
        fresh->deauthenticate(c.channel);
        ADD_FAILURE();
    } catch (const app::ApplicationException &e) {
        EXPECT_EQ("Pin reference required but not found", textOf(e));
    }
    try {
        fresh->getPinInfo(c.channel);
        ADD_FAILURE();
    } catch (const app::ApplicationException &e) {
        EXPECT_EQ("pinReference path required but not found", textOf(e));
    }
    // An empty pad character fails when it is read, also for a value of
    // the maximum length.
    auto emptyPad = c.pin(USER_ENTRY);
    emptyPad->setPadChar(qv::Buffer());
    EXPECT_THROW(emptyPad->authenticate(c.channel, bytes("12345678")), qv::IndexException);
    EXPECT_THROW(emptyPad->unblock(c.channel, bytes("1234")), qv::IndexException);
    EXPECT_THROW(emptyPad->change(c.channel, bytes("1234"), bytes("5678")), qv::IndexException);
    EXPECT_TRUE(c.pins->calls.empty());

    try {
        so->read(c.channel, c.application.get());
        ADD_FAILURE();
    } catch (const app::OperationNotSupportedException &e) {
        EXPECT_EQ("read pin not supported", textOf(e));
    }
    try {
        c.application->deleteCardObject(c.channel, *so);
        ADD_FAILURE();
    } catch (const app::OperationNotSupportedException &e) {
        EXPECT_EQ("remove pin not supported", textOf(e));
    }
}

TEST(PinTest, PinInformationIsCachedForTheWaitingTime)
{
    // Waiting time; the steps: what happens before the call, whether the card is asked.
    enum Step { Advance100, Advance6000, Authenticate, Unblock, Change, Deauthenticate, Nothing };
    const struct {
        std::int32_t waitingTime;
        std::vector<std::pair<Step, bool>> steps;
    } rows[] = {
        {5000,
         {{Nothing, true},
          {Advance100, false},
          {Advance6000, true},
          {Nothing, false},
          {Authenticate, true},
          {Unblock, true},
          {Change, true},
          {Deauthenticate, false}}},
        {0, {{Nothing, true}, {Nothing, true}, {Advance100, true}}},
        {-1, {{Nothing, true}, {Nothing, true}}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.waitingTime);
        Card c;
        auto pin = c.pin(USER_ENTRY, row.waitingTime);
        c.pins->info = {2, 3};
        for (const auto &step : row.steps) {
            switch (step.first) {
            case Advance100:
                c.clock.advance(100);
                break;
            case Advance6000:
                c.clock.advance(6000);
                break;
            case Authenticate:
                pin->authenticate(c.channel, bytes("1234"));
                break;
            case Unblock:
                pin->unblock(c.channel, bytes("1234"));
                break;
            case Change:
                pin->change(c.channel, bytes("1234"), bytes("5678"));
                break;
            case Deauthenticate:
                pin->deauthenticate(c.channel);
                break;
            case Nothing:
                break;
            }
            c.pins->calls.clear();
            const IPin::PinInfo info = pin->getPinInfo(c.channel);
            EXPECT_EQ(2, info.first);
            EXPECT_EQ(3, info.second);
            EXPECT_EQ(step.second ? 1u : 0u, c.pins->calls.size()) << step.first;
        }
    }
    // The service's unsigned values come back as signed 16-bit ones.
    Card c;
    auto pin = c.pin(USER_ENTRY);
    EXPECT_EQ(-2, pin->getPinInfo(c.channel).second);
}

TEST(PinTest, TracesAndWaitingTimeInTheLogHoldNoValue)
{
    Card c;
    auto pin = c.pin(USER_ENTRY, 5000);
    qvtest::Environment::clearLog();
    pin->authenticate(c.channel, bytes("4711"));
    EXPECT_EQ(std::string::npos, qvtest::Environment::logMessages().find("P15Pin::authenticate"));
    pin->getPinInfo(c.channel);
    EXPECT_NE(qvtest::Environment::logMessages().find("WT: : 5000"), std::string::npos);
    pin->change(c.channel, bytes("4711"), bytes("8642"));
    pin->unblock(c.channel, bytes("9753"));
    const std::string log = qvtest::Environment::logMessages();
    for (const std::string secret : {"4711", "8642", "9753"}) {
        const qv::Buffer value = bytes(secret);
        qv::Buffer padded = hex(value.toHex() + "FFFFFFFF");
        std::string lower = padded.toHex();
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        for (const std::string &form : {secret, value.toHex(), padded.toHex(), lower})
            EXPECT_EQ(std::string::npos, log.find(form)) << form;
    }
}

TEST(PinTest, WriteRewritesTheEntryOnlyWhenSomethingChanged)
{
    Card c;
    // The SO PIN, then the user PIN, then the end mark.
    const std::string content = SO_ENTRY + USER_ENTRY;
    std::copy_n(hex(content).begin(), content.size() / 2, c.file().begin());
    auto pins = c.application->getPins(c.channel);
    ASSERT_EQ(2u, pins.size());
    EXPECT_EQ("02", pins[0]->getId().toHex());
    EXPECT_EQ("01", pins[1]->getId().toHex());

    const std::size_t before = c.calls().size();
    c.application->writeCardObject(c.channel, *pins[1]);
    EXPECT_EQ(before, c.calls().size());

    // The user PIN's label grows by one byte: probe, then the entry and the end mark.
    pins[1]->setLabel("User PIN1");
    c.application->writeCardObject(c.channel, *pins[1]);
    const std::vector<std::string> sent(c.calls().begin() + static_cast<long>(before), c.calls().end());
    ASSERT_EQ(3u, sent.size());
    EXPECT_EQ("selectFile 4401", sent[0]);
    EXPECT_EQ("readFile " + std::to_string(content.size() / 2 + 1 + 1) + " 1", sent[1]);
    EXPECT_EQ(0u, sent[2].find("updateFile " + std::to_string(SO_ENTRY.size() / 2) + " "));

    // What the card holds reads back with the new label, the path and the zeros kept.
    auto again = c.application->getPins(c.channel);
    ASSERT_EQ(2u, again.size());
    EXPECT_EQ("User PIN1", *again[1]->getLabel());
    EXPECT_EQ("3F005015", again[1]->getPath()->toHex());
    EXPECT_EQ(2, *again[1]->getPathIndex());
    EXPECT_EQ(10, *again[1]->getPathLength());
    EXPECT_EQ(0, again[0]->getPinType());
    c.application->writeCardObject(c.channel, *again[1]);

    // No room for a grown entry.
    Card full(static_cast<std::size_t>(USER_ENTRY.size() / 2 + 2));
    std::copy_n(hex(USER_ENTRY).begin(), USER_ENTRY.size() / 2, full.file().begin());
    auto one = full.application->getPins(full.channel);
    ASSERT_EQ(1u, one.size());
    one[0]->setLabel("Longer label");
    try {
        full.application->writeCardObject(full.channel, *one[0]);
        ADD_FAILURE();
    } catch (const app::OutOfMemoryException &e) {
        EXPECT_EQ("EF(AODF) out of memory", textOf(e));
    }
}

TEST(PinTest, TheReaderRecordsOnTopAndClearsOnlyForAnEmptyFile)
{
    Card c;
    std::copy_n(hex(SO_ENTRY + USER_ENTRY).begin(), (SO_ENTRY + USER_ENTRY).size() / 2, c.file().begin());
    c.application->getPins(c.channel);
    const auto keys = [&] {
        std::vector<std::string> out;
        for (const auto &e : c.application->getEncodedEntries(app::pkcs15::fs::P15File::EF_AODF))
            out.push_back(e.key.toHex() + "@" + std::to_string(e.offset));
        return out;
    };
    const std::vector<std::string> both{"02@0", "01@" + std::to_string(SO_ENTRY.size() / 2)};
    EXPECT_EQ(both, keys());
    // Read again: the same entries replace themselves.
    c.application->getPins(c.channel);
    EXPECT_EQ(both, keys());
    EXPECT_EQ((SO_ENTRY + USER_ENTRY).size() / 2, c.aodf()->endOffset);
    // The file now holds only the user PIN: the record keeps the SO entry.
    std::fill(c.file().begin(), c.file().end(), 0);
    std::copy_n(hex(USER_ENTRY).begin(), USER_ENTRY.size() / 2, c.file().begin());
    EXPECT_EQ(1u, c.application->getPins(c.channel).size());
    EXPECT_EQ(2u, keys().size());
    // An empty file clears it.
    std::fill(c.file().begin(), c.file().end(), 0);
    EXPECT_TRUE(c.application->getPins(c.channel).empty());
    EXPECT_TRUE(keys().empty());
    EXPECT_EQ(0, c.aodf()->endOffset);
}

} // namespace

// The service clears the application's cache after a card reset: a new
// EF.AODF object reads the file again over the record of entries the
// application kept. Its end offset must be where the entries end.
TEST(PinTest, AReReadAfterClearCacheKeepsTheEndOffsetTrue)
{
    const std::string content = SO_ENTRY + USER_ENTRY;
    const std::size_t end = content.size() / 2;
    struct Case {
        const char *name;
        std::size_t fileSize;
        std::string label;
    };
    // A grown label in a file that has no room for it, a shorter label in
    // a file with room.
    for (const Case &row : {Case{"grown in a full file", end + 2, "User PIN1"}, Case{"shortened", 300, "User PI"}}) {
        SCOPED_TRACE(row.name);
        Card c(row.fileSize);
        std::copy_n(hex(content).begin(), end, c.file().begin());
        ASSERT_EQ(2u, c.application->getPins(c.channel).size());
        c.application->clearCache();
        auto pins = c.application->getPins(c.channel);
        ASSERT_EQ(2u, pins.size());
        EXPECT_EQ(end, c.aodf()->endOffset);

        const qv::Buffer before = c.file();
        const std::size_t sent = c.calls().size();
        pins[1]->setLabel(row.label);
        if (row.fileSize != 300) {
            try {
                c.application->writeCardObject(c.channel, *pins[1]);
                ADD_FAILURE() << "written";
            } catch (const app::OutOfMemoryException &e) {
                EXPECT_EQ("EF(AODF) out of memory", textOf(e));
            }
            for (std::size_t i = sent; i < c.calls().size(); ++i)
                EXPECT_EQ(std::string::npos, c.calls()[i].find("updateFile")) << c.calls()[i];
            EXPECT_EQ(before, c.file());
            continue;
        }
        c.application->writeCardObject(c.channel, *pins[1]);
        EXPECT_EQ(end - 1, c.aodf()->endOffset);
        // Every later growth still finds its room.
        pins[1]->setLabel("User PIN, grown");
        c.application->writeCardObject(c.channel, *pins[1]);
        EXPECT_EQ(end + 7, c.aodf()->endOffset);
        auto again = c.application->getPins(c.channel);
        ASSERT_EQ(2u, again.size());
        EXPECT_EQ("User PIN, grown", *again[1]->getLabel());
        EXPECT_EQ(hex(SO_ENTRY), c.file().get(0, SO_ENTRY.size() / 2));
    }
}

// A change that would put the end before the start of the file is refused
// before anything is recorded or sent, as one past its limit is.
TEST(PinTest, AnEndBeforeTheStartOfTheFileIsRefused)
{
    Card c;
    std::copy_n(hex(SO_ENTRY + USER_ENTRY).begin(), (SO_ENTRY + USER_ENTRY).size() / 2, c.file().begin());
    c.application->getPins(c.channel);
    const auto &aodf = *c.aodf();
    const auto recorded = c.application->getEncodedEntries(aodf.fileType);
    // A record whose end offset was lost: the removal of the SO entry would
    // end at 0 minus its length.
    aodf.endOffset = 0;
    EXPECT_THROW(aodf.updateEncodedAttributes(hex("02"), qv::Buffer()), app::ApplicationException);
    const auto after = c.application->getEncodedEntries(aodf.fileType);
    ASSERT_EQ(recorded.size(), after.size());
    for (std::size_t i = 0; i < after.size(); ++i)
        EXPECT_EQ(recorded[i].offset, after[i].offset);
    EXPECT_EQ(0, aodf.endOffset);
}
