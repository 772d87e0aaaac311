// The fake card service: its records, its answers over the C exports, the
// scripting, fault injection and journal, and the contract it shares with
// the real service.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "DataSetContract.h"
#include "FakeHub.h"
#include "HubContract.h"
#include "hubclient/iso24727.h"
#include "qvtest/HangReport.h"

namespace
{

namespace fake = p11test::fakehub;

// The four paths nest: each longer one adds a backslash and a further segment. Removing kCard
// therefore takes kApplication and kOther with it and leaves kSlot. A test that adds paths of its
// own must mind that nesting.
const std::string kSlot = "\\\\host\\Virtual PCD 00 00\\0";
const std::string kCard = kSlot + "\\Test Card";
const std::string kApplication = kCard + "\\A000000001515649534F";
const std::string kOther = kCard + "\\E82881C11702";

// The C exports take a mutable char pointer, so the constness is cast away without a copy. The
// pointer is good for as long as the string lives: text(kOther + "\\x") inside a call holds until
// the end of that full expression, but must not be stored.
char *text(const std::string &value)
{
    return const_cast<char *>(value.c_str());
}

// Puts a 32-bit little-endian field together byte by byte, so neither host byte order nor
// alignment matters. Each byte is widened to unsigned before its shift, since a byte of 0x80 or
// more shifted by 24 as a plain int would overflow. The bytes 14 0A 00 00 give 0x0A14, that is
// 2580. The caller sees to it that at + 3 lies inside the record.
std::uint32_t int32At(const fake::Bytes &bytes, std::size_t at)
{
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// Reads one text field. The search for the terminating zero stops after 256 bytes, because a text
// that fills its field has no terminator and would otherwise run on into the next field.
std::string textAt(const fake::Bytes &bytes, std::size_t at)
{
    const char *start = reinterpret_cast<const char *>(&bytes[at]);
    return std::string(start, strnlen(start, fake::RECORD_TEXT_SIZE));
}

// Gives each test the same small world: a slot, a card and two applications below it. The helpers
// call the exports as a client would and release what these hand out, while the tests script the
// model through the fake namespace.
class FakeHub : public ::testing::Test
{
protected:
    // The model is shared by the whole process, so the reset comes first: anything a former test
    // left behind, such as a fault or a queued answer, would otherwise answer here.
    void SetUp() override
    {
        fake::reset();
        fake::SlotRecord slot;
        slot.name = "Virtual PCD 00 00";
        fake::CardRecord card;
        card.name = "Test Card";
        card.flags = fake::CARD_FLAG_JAVA;
        fake::ApplicationRecord application;
        application.name = "A000000001515649534F";
        application.label = "Test application";
        fake::addPath(kSlot, slot);
        fake::addPath(kCard, card);
        fake::addPath(kApplication, application);
        // A default record is enough to make this path connectable, since its kind is that of an
        // application. It gets no random script, so it serves as the unrestricted counterpart of
        // kApplication.
        fake::addPath(kOther, fake::ApplicationRecord());
        fake::RandomBehaviour random;
        // Narrows kApplication to requests of 1 to 256 bytes, so a length of 257 is the first one
        // refused there, while kOther still takes up to 65,535.
        random.maxLength = 256;
        fake::setRandomBehaviour(kApplication, random);
        ASSERT_EQ(GetFunctionList(&api_), API_OK);
    }
    void TearDown() override { fake::reset(); }

    // Reports a failure without ending the test, as an ASSERT cannot be used in a function that
    // returns a value. The handle is then 0, which a successful connect does not give, so later
    // calls on it fail visibly too.
    unsigned long connect(const std::string &path)
    {
        unsigned long handle = 0;
        EXPECT_EQ(CardApplicationConnect(text(path), false, &handle), API_OK);
        return handle;
    }
    // Runs one GetRandom and returns its code. The bytes are copied into `answer` before the block
    // is freed; when no data came back, `answer` keeps what it held before, so check the code
    // before looking at it.
    int randomCode(unsigned long handle, unsigned short length, fake::Bytes *answer = nullptr)
    {
        tagOctetString bytes{nullptr, 0};
        const int code = GetRandom(handle, length, &bytes);
        if (answer && bytes.data)
            answer->assign(bytes.data, bytes.data + bytes.length);
        iso24727Free(bytes.data);
        return code;
    }
    // Fetches a path's record through the export and copies it. The length comes from the size
    // field of the record itself, so this suits well-formed records; a raw record that announces
    // more bytes than it has must be read directly from the block.
    fake::Bytes record(const std::string &path)
    {
        PathCapabilities *block = nullptr;
        EXPECT_EQ(PathObjectCapabilities(text(path), &block), API_OK);
        if (!block)
            return {};
        const auto *bytes = reinterpret_cast<const unsigned char *>(block);
        const auto size = static_cast<std::size_t>(block->size);
        // At least the 8 header bytes are taken, also when the size field says less, because a
        // block has that many in any case. A size of 0 thus still yields kind and size.
        fake::Bytes copy(bytes, bytes + std::max<std::size_t>(size, 8));
        iso24727Free(block);
        return copy;
    }

    tagFunctionList *api_ = nullptr;
};

} // namespace

// The first three paths are a slot, a card and an application that SetUp added; the fourth lies
// below the card but was not added, so it stands for a path the service does not know.
TEST_F(FakeHub, KeepsTheContractOfTheRealService)
{
    p11test::fakehub::checkContract(*api_, {kSlot, kCard, kApplication, kCard + "\\0102030405"});
}

// Checks the encoded bytes against fixed offsets rather than by decoding them again, so a field
// that moved shows up here even if writer and reader had moved together.
TEST_F(FakeHub, RecordsHaveTheServicesLayout)
{
    fake::ApplicationRecord application;
    application.name = "A0";
    application.version = -1;
    // With 300 characters the label exceeds its 256-byte field by 44. The field starts at 268 and
    // the next one at 268 + 256 = 524, which must still be zero if the text was cut and not
    // spilled over.
    application.label = std::string(300, 'L'); // longer than its field
    application.manufacturer = "Maker";
    application.minPin = 4;
    application.maxPin = 0xFFFF;
    application.flags = fake::APPLICATION_FLAG_UNINITIALISED | 0x1;
    const fake::Bytes bytes = fake::encode(application);
    ASSERT_EQ(bytes.size(), fake::APPLICATION_RECORD_SIZE);
    EXPECT_EQ(int32At(bytes, 0), 2u);
    EXPECT_EQ(int32At(bytes, 4), 2580u);
    EXPECT_EQ(textAt(bytes, 8), "A0");
    // The version -1 is stored in two's complement, so it reads back as 0xFFFFFFFF through the
    // unsigned helper.
    EXPECT_EQ(int32At(bytes, 264), 0xFFFFFFFFu);
    EXPECT_EQ(textAt(bytes, 268), std::string(256, 'L')); // cut, unterminated
    EXPECT_EQ(bytes[524], 0);                             // the next field starts clean
    EXPECT_EQ(textAt(bytes, 2316), "Maker");
    // The PIN limits are 16-bit fields with the low byte first: 4 becomes 04 00, and 0xFFFF, the
    // value for an unknown limit, becomes FF FF.
    EXPECT_EQ(bytes[2572], 4);
    EXPECT_EQ(bytes[2573], 0);
    EXPECT_EQ(bytes[2574], 0xFF);
    EXPECT_EQ(bytes[2575], 0xFF);
    EXPECT_EQ(int32At(bytes, 2576), 0x8001u);

    fake::CardRecord card;
    card.atr = {0x3B, 0x00, 0x8F};
    card.protocol = "T=1";
    card.minPin = 4;
    card.maxPin = 8;
    card.flags = fake::CARD_FLAG_JAVA;
    const fake::Bytes cardBytes = fake::encode(card);
    ASSERT_EQ(cardBytes.size(), fake::CARD_RECORD_SIZE);
    EXPECT_EQ(int32At(cardBytes, 0), 1u);
    EXPECT_EQ(int32At(cardBytes, 4), 1304u);
    // The ATR is three bytes long; the fourth byte compared is the zero fill behind it, which
    // shows that raw bytes are padded the way texts are.
    EXPECT_EQ(fake::Bytes(cardBytes.begin() + 8, cardBytes.begin() + 12), (fake::Bytes{0x3B, 0x00, 0x8F, 0x00}));
    EXPECT_EQ(textAt(cardBytes, 1032), "T=1");
    EXPECT_EQ(cardBytes[1296], 4);
    EXPECT_EQ(cardBytes[1298], 8);
    EXPECT_EQ(int32At(cardBytes, 1300), 1u);

    fake::SlotRecord slot;
    slot.name = "Reader";
    slot.pluginType = "pcsc";
    slot.flags = 3;
    const fake::Bytes slotBytes = fake::encode(slot);
    ASSERT_EQ(slotBytes.size(), fake::SLOT_RECORD_SIZE);
    EXPECT_EQ(int32At(slotBytes, 0), 0u);
    EXPECT_EQ(int32At(slotBytes, 4), 2068u);
    EXPECT_EQ(textAt(slotBytes, 8), "Reader");
    EXPECT_EQ(textAt(slotBytes, 264), "pcsc");
    // One member feeds two fields: pluginType is written at 264 and again at 520, so both places
    // have to be checked.
    EXPECT_EQ(textAt(slotBytes, 520), "pcsc");
    EXPECT_EQ(int32At(slotBytes, 2064), 3u);

    // Through the export: the same bytes.
    fake::addPath(kOther, application);
    // addPath replaced the default record SetUp gave kOther. Equality over the full length shows
    // that the export hands out just what encode() made, with nothing added or converted on the
    // way.
    EXPECT_EQ(record(kOther), bytes);
}

// Raw records pass through without any check of their content. Records shorter than the header are
// filled up with zeros to 8 bytes, so that a client can read kind and size without leaving the
// block.
TEST_F(FakeHub, RawRecordsAreHandedOutAsTheyStandWithAtLeastTheHeader)
{
    struct Case {
        fake::Bytes given;
        fake::Bytes handedOut; // the first max(given, 8) bytes of the block
    };
    // The third case is a bare header whose size field, 14 0A 00 00, announces 2580 bytes while 8
    // were given. The fake keeps such a contradiction, which lets tests feed truncated records to
    // the module.
    const Case cases[] = {
        {{}, fake::Bytes(8, 0)},
        {{2, 0, 0}, {2, 0, 0, 0, 0, 0, 0, 0}},
        {{2, 0, 0, 0, 0x14, 0x0A, 0, 0}, {2, 0, 0, 0, 0x14, 0x0A, 0, 0}},
        {{1, 0, 0, 0, 12, 0, 0, 0, 'a', 'b', 'c', 'd'}, {1, 0, 0, 0, 12, 0, 0, 0, 'a', 'b', 'c', 'd'}},
    };
    for (const Case &c : cases) {
        fake::addPath(kOther, c.given);
        PathCapabilities *block = nullptr;
        ASSERT_EQ(PathObjectCapabilities(text(kOther), &block), API_OK);
        ASSERT_NE(block, nullptr);
        const auto *bytes = reinterpret_cast<const unsigned char *>(block);
        // Compares just the bytes the case expects and does not go by the size field, which in
        // these records may promise more than the block holds. The helper record() would trust
        // that field and is therefore not used here.
        EXPECT_EQ(fake::Bytes(bytes, bytes + c.handedOut.size()), c.handedOut);
        iso24727Free(block);
    }
}

TEST_F(FakeHub, OnlyApplicationPathsConnect)
{
    // Headers alone: the kind is little-endian at offset 0, so setting the first byte to 2 or 1 is
    // enough, and the size field stays 0. What makes a path connectable is the kind, not a
    // complete record.
    fake::Bytes applicationKind(8, 0), cardKind(8, 0);
    applicationKind[0] = 2;
    cardKind[0] = 1;
    struct Case {
        std::string path;
        int code;
    };
    fake::addPath(kOther + "\\a", applicationKind);
    fake::addPath(kOther + "\\b", cardKind);
    // The same card-kind bytes are refused when added with addPath ("\\b") and accepted when added
    // as an application, so the explicit call outweighs the bytes. The next line does the same
    // with no bytes at all.
    fake::addApplicationPath(kOther + "\\c", cardKind);
    fake::addApplicationPath(kOther + "\\d", {});
    const Case cases[] = {
        {kApplication, API_OK},
        {kOther + "\\a", API_OK},
        {kOther + "\\c", API_OK},
        {kOther + "\\d", API_OK},
        {kSlot, API_INCORRECT_PARAMETER},
        {kCard, API_INCORRECT_PARAMETER},
        {kOther + "\\b", API_INCORRECT_PARAMETER},
        {kOther + "\\e", API_NAMED_ENTITY_NOT_FOUND},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        unsigned long handle = 0;
        EXPECT_EQ(CardApplicationConnect(text(c.path), false, &handle), c.code);
        // A refused connect must leave the caller's handle at 0, and a successful one must change
        // it. The comparison covers both directions in one line.
        EXPECT_EQ(handle != 0, c.code == API_OK);
    }
    // Four of the eight cases connect and none of them is closed, so four open connections remain;
    // the refused ones left nothing behind.
    EXPECT_EQ(fake::openConnectionCount(), 4u);
}

TEST_F(FakeHub, PathsLeaveWithEverythingBelowThem)
{
    // This path begins with the same characters as kCard but without a following backslash. A
    // removal that compared bare prefixes would take it along, so it has to survive, together with
    // its connection.
    fake::addPath(kCard + "2", fake::ApplicationRecord()); // a sibling sharing the prefix
    const unsigned long handle = connect(kApplication);
    const unsigned long sibling = connect(kCard + "2");
    fake::removePath(kCard);
    EXPECT_EQ(fake::paths(), (std::vector<std::string>{kSlot, kCard + "2"}));
    EXPECT_FALSE(fake::hasPath(kApplication));
    PathCapabilities *block = nullptr;
    EXPECT_EQ(PathObjectCapabilities(text(kApplication), &block), API_NAMED_ENTITY_NOT_FOUND);
    EXPECT_EQ(PathObjectCapabilities(text(kCard), &block), API_NAMED_ENTITY_NOT_FOUND);
    EXPECT_EQ(block, nullptr);
    // The application left: its connection answers 4 and can be closed.
    EXPECT_EQ(randomCode(handle, 8), API_COMMUNICATION_FAILURE);
    EXPECT_EQ(randomCode(sibling, 8), API_OK);
    // Two connections were made, but the one whose application left is detached and does not count
    // as open. The service still holds it until it is closed.
    EXPECT_EQ(fake::openConnectionCount(), 1u);
    // A detached connection can still be closed, once. After that its handle is unknown, and
    // Disconnect answers 2 for an unknown handle where other calls answer 23.
    EXPECT_EQ(CardApplicationDisconnect(handle), API_OK);
    EXPECT_EQ(CardApplicationDisconnect(handle), API_INCORRECT_PARAMETER);
    unsigned long again = 0;
    EXPECT_EQ(CardApplicationConnect(text(kApplication), false, &again), API_NAMED_ENTITY_NOT_FOUND);
}

// Dropping a connection is the milder event beside removing a path: the old handle answers 4, yet
// the path stays known and a new connect succeeds at once.
TEST_F(FakeHub, ADroppedConnectionAnswers4WhileTheApplicationStays)
{
    const unsigned long handle = connect(kApplication);
    fake::dropConnections(kApplication);
    EXPECT_EQ(randomCode(handle, 8), API_COMMUNICATION_FAILURE);
    const unsigned long fresh = connect(kApplication);
    EXPECT_NE(fresh, handle);
    EXPECT_EQ(randomCode(fresh, 8), API_OK);
    // The list is ordered by handle and includes detached connections, so the dropped one comes
    // first and the later one second.
    const std::vector<fake::Connection> all = fake::connections();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(all[0].detached);
    EXPECT_FALSE(all[1].detached);
    EXPECT_EQ(all[1].path, kApplication);
}

// The state of the service is looked at before the handle: until Initialize has run, known and
// unknown handles alike get 3. Only then does it show that the restart forgot the connections.
TEST_F(FakeHub, ARestartedServiceAnswers3UntilInitialisedAndKnowsNoHandle)
{
    const unsigned long handle = connect(kApplication);
    fake::restartService();
    EXPECT_FALSE(fake::initialised());
    EXPECT_EQ(randomCode(handle, 8), API_NOT_INITIALIZED);
    EXPECT_EQ(CardApplicationDisconnect(handle), API_NOT_INITIALIZED);
    PathCapabilities *block = nullptr;
    EXPECT_EQ(PathObjectCapabilities(text(kApplication), &block), API_NOT_INITIALIZED);
    unsigned long fresh = 0;
    EXPECT_EQ(CardApplicationConnect(text(kApplication), false, &fresh), API_NOT_INITIALIZED);
    ASSERT_EQ(Initialize(), API_OK);
    EXPECT_TRUE(fake::initialised());
    EXPECT_EQ(randomCode(handle, 8), API_INVALID_HANDLE);
    // The same forgotten handle gives 23 from GetRandom and 2 from Disconnect. Code that
    // recognises stale handles has to know both answers.
    EXPECT_EQ(CardApplicationDisconnect(handle), API_INCORRECT_PARAMETER);
    EXPECT_EQ(randomCode(connect(kApplication), 8), API_OK);
}

TEST_F(FakeHub, AlgorithmListsAreAnsweredAsScripted)
{
    // The first identifier is listed twice, so an answer that merged equal entries would be
    // caught; the list must come back with all three.
    const std::vector<std::string> listed = {"1.2.840.113549.1.1.11", "1.2.840.113549.1.1.11",
                                             "2.16.840.1.101.3.4.2.1"};
    fake::setAlgorithms(kApplication, listed);
    struct Case {
        std::string path;
        int code;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {kApplication, API_OK, listed},
        {kOther, API_OK, {}},
        {kApplication + "\\gone", API_NAMED_ENTITY_NOT_FOUND, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        char **names = nullptr;
        ASSERT_EQ(CardApplicationAlgorithms(text(c.path), &names), c.code);
        std::vector<std::string> got;
        // The list ends with a null pointer. The test for `names` itself is needed for the refused
        // case, where no list is handed out.
        for (char **name = names; name && *name; ++name)
            got.emplace_back(*name);
        EXPECT_EQ(got, c.names);
        // Separates an empty list from none: a known path without a script gives a non-null array
        // whose first entry is null, an unknown path leaves the pointer null.
        EXPECT_EQ(names == nullptr, c.code != API_OK);
        iso24727Free(names);
    }
}

TEST_F(FakeHub, RandomAnswersFollowTheScript)
{
    const unsigned long handle = connect(kApplication);
    const unsigned long other = connect(kOther);
    fake::Bytes answer;
    // Unscripted: the length asked, up to 65,535 bytes.
    ASSERT_EQ(randomCode(other, 65535, &answer), API_OK);
    EXPECT_EQ(answer.size(), 65535u);
    // More than one distinct value among the bytes shows that the buffer was filled with varying
    // data and not with zeros or one repeated byte. It says nothing about the quality of the
    // randomness.
    EXPECT_NE(std::set<unsigned char>(answer.begin(), answer.end()).size(), 1u);
    // Outside the application's range.
    EXPECT_EQ(randomCode(handle, 0), API_INCORRECT_PARAMETER);
    // One above the scripted maximum of 256. Together with the request for 0 bytes this tests both
    // ends of the range.
    EXPECT_EQ(randomCode(handle, 257), API_INCORRECT_PARAMETER);
    // Queued answers come first and in order, whatever length was asked.
    fake::queueRandomAnswer(kApplication, {1, 2, 3});
    // These 300 bytes lie beyond the range set for kApplication, which shows that a queued answer
    // goes past the range check as well as past the requested length.
    fake::queueRandomAnswer(kApplication, fake::Bytes(300, 7));
    ASSERT_EQ(randomCode(handle, 16, &answer), API_OK);
    EXPECT_EQ(answer, (fake::Bytes{1, 2, 3}));
    ASSERT_EQ(randomCode(handle, 16, &answer), API_OK);
    EXPECT_EQ(answer, fake::Bytes(300, 7));
    // With both queued answers used up, the same request falls back to the scripted range and gets
    // the 16 bytes it asked for.
    ASSERT_EQ(randomCode(handle, 16, &answer), API_OK);
    EXPECT_EQ(answer.size(), 16u);
    // A refusing application.
    fake::RandomBehaviour refusing;
    refusing.refusal = API_INAPPROPRIATE_PROTOCOL_FOR_ACTION;
    fake::setRandomBehaviour(kOther, refusing);
    EXPECT_EQ(randomCode(other, 16), API_INAPPROPRIATE_PROTOCOL_FOR_ACTION);
    // A behaviour belongs to a path, so refusing on kOther must leave the connection to
    // kApplication as it was.
    EXPECT_EQ(randomCode(handle, 16), API_OK);
}

// The steps build on one another: the connections made at the start are counted again after the
// lost answer, and the handle from them serves the later calls. Keep the order when adding a step.
TEST_F(FakeHub, InjectedFaultsHitTheChosenCalls)
{
    // The second connect from now fails, and leaves no connection.
    fake::failCall("CardApplicationConnect", API_COMMUNICATION_FAILURE, 2);
    unsigned long handle = 0;
    EXPECT_EQ(CardApplicationConnect(text(kApplication), false, &handle), API_OK);
    EXPECT_EQ(CardApplicationConnect(text(kApplication), false, &handle), API_COMMUNICATION_FAILURE);
    EXPECT_EQ(CardApplicationConnect(text(kApplication), false, &handle), API_OK);
    // Three connects were made and the second was stopped before it reached the model, so two
    // connections exist.
    EXPECT_EQ(fake::connections().size(), 2u);
    // A lost answer: the connection is made, the caller hears 4.
    fake::loseAnswer("CardApplicationConnect");
    EXPECT_EQ(CardApplicationConnect(text(kApplication), false, &handle), API_COMMUNICATION_FAILURE);
    // The count rises from two to three although the caller heard a failure. This is the
    // difference from failCall: here the work was done and only the answer went missing, so a
    // caller that retries leaves an extra connection behind.
    EXPECT_EQ(fake::connections().size(), 3u);

    // Every call, until cleared; other functions untouched.
    fake::failAllCalls("PathObjectCapabilities", API_INCORRECT_PARAMETER);
    PathCapabilities *block = nullptr;
    // Several rounds show that this fault is not used up by firing, unlike one given with a call
    // number.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(PathObjectCapabilities(text(kApplication), &block), API_INCORRECT_PARAMETER);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(randomCode(handle, 4), API_OK);
    fake::clearFailures();
    EXPECT_EQ(record(kApplication).size(), fake::APPLICATION_RECORD_SIZE);

    // A fault fires even where the model would refuse, and on unserved
    // calls; two faults on one function each count their own calls.
    fake::failCall("GetRandom", API_FATAL_ERROR, 1);
    // On this handle the model would answer 23 by itself. That the injected code comes back
    // instead shows the fault is answered before any look at the handle.
    EXPECT_EQ(randomCode(fake::kNeverGiven, 4), API_FATAL_ERROR);
    fake::failCall("GetRandom", 5, 1);
    // Both faults count from the moment they were set. The first call fires the 5 and is also call
    // one for the second fault, so the next call is its second and answers 6; the third finds no
    // fault left.
    fake::failCall("GetRandom", 6, 2);
    EXPECT_EQ(randomCode(handle, 4), 5);
    EXPECT_EQ(randomCode(handle, 4), 6);
    EXPECT_EQ(randomCode(handle, 4), API_OK);
    fake::failCall("Sign", API_SECURITY_CONDITION_NOT_SATISFIED, 1);
    tagOctetString signature{nullptr, 0};
    unsigned char byte = 0x6D;
    const tagOctetString message{&byte, 1};
    EXPECT_EQ(Sign(handle, DIDScope(0), text("4B4559"), text("1.2"), &message, &signature),
              API_SECURITY_CONDITION_NOT_SATISFIED);
    // The model's own answer once the fault has fired: no key of that DID.
    EXPECT_EQ(Sign(handle, DIDScope(0), text("4B4559"), text("1.2"), &message, &signature), API_NAMED_ENTITY_NOT_FOUND);
    fake::failCall("Hash", API_SECURITY_CONDITION_NOT_SATISFIED, 1);
    tagOctetString hash{nullptr, 0};
    EXPECT_EQ(Hash(handle, DIDScope(0), text("4B4559"), &message, &hash), API_SECURITY_CONDITION_NOT_SATISFIED);
    EXPECT_EQ(Hash(handle, DIDScope(0), text("4B4559"), &message, &hash), API_NOT_IMPLEMENTED);
}

// The journal records what reached the service, so the test mixes accepted calls, one the service
// answers with 19, and three that the client library turns down because of a null argument.
TEST_F(FakeHub, TheJournalHoldsEveryRemoteCallWithItsArguments)
{
    unsigned long handle = 0;
    ASSERT_EQ(CardApplicationConnect(text(kApplication), true, &handle), API_OK);
    ASSERT_EQ(randomCode(handle, 32), API_OK);
    // Refused by the client library itself: no remote call.
    EXPECT_EQ(CardApplicationConnect(nullptr, false, &handle), API_INCORRECT_PARAMETER);
    EXPECT_EQ(GetRandom(handle, 8, nullptr), API_INCORRECT_PARAMETER);
    EXPECT_EQ(PathObjectCapabilities(text(kOther + "\\x"), nullptr), API_INCORRECT_PARAMETER);
    // A name given as bytes travels as hexadecimal text.
    EXPECT_EQ(DIDDelete_dnt(handle, std::string("\x01\xAB", 2)), API_NOT_IMPLEMENTED);
    EXPECT_EQ(CardApplicationDisconnect(handle), API_OK);

    const std::string h = std::to_string(handle);
    const std::vector<fake::Call> calls = fake::journal();
    // Seven calls were made and the three with a null argument never left the client library, so
    // four entries remain. The assertion also guards the loop below, which indexes the expected
    // entries by the journal's length.
    ASSERT_EQ(calls.size(), 4u);
    // A call made through a _dnt variant is journaled under the plain export name, with its byte
    // string in upper-case hexadecimal. Handles are compared as decimal text and flags as words.
    const std::pair<std::string, std::vector<std::string>> expected[] = {
        {"CardApplicationConnect", {kApplication, "true"}},
        {"GetRandom", {h, "32"}},
        {"DIDDelete", {h, "01AB"}},
        {"CardApplicationDisconnect", {h}},
    };
    const int results[] = {API_OK, API_OK, API_NOT_IMPLEMENTED, API_OK};
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].function, expected[i].first);
        EXPECT_EQ(calls[i].arguments, expected[i].second);
        EXPECT_EQ(calls[i].result, results[i]);
    }
    EXPECT_EQ(fake::callCount(), 4u);
    EXPECT_EQ(fake::callCount("GetRandom"), 1u);
    EXPECT_EQ(fake::callCount("Sign"), 0u);
    fake::clearJournal();
    EXPECT_EQ(fake::callCount(), 0u);
    EXPECT_TRUE(fake::hasPath(kApplication)); // the model stays
}

// Besides the code, the out parameters matter: a refused call must leave them null or empty, since
// callers free or read them afterwards. The DSI calls belong here because this application has not
// been given data sets.
TEST_F(FakeHub, UnservedCallsAnswer19)
{
    const unsigned long handle = connect(kApplication);
    char **names = nullptr;
    tagOctetString acl{nullptr, 0};
    EXPECT_EQ(ACLList(handle, static_cast<TargetType>(0), text("name"), &acl), API_NOT_IMPLEMENTED);
    EXPECT_EQ(acl.data, nullptr);
    EXPECT_EQ(DeleteMF(handle), API_NOT_IMPLEMENTED);
    (void)names;
    EXPECT_EQ(CardApplicationEndSession(handle), API_NOT_IMPLEMENTED);
    std::vector<std::string> dsis;
    EXPECT_EQ(DSIList_dnt(handle, &dsis), API_NOT_IMPLEMENTED);
    EXPECT_TRUE(dsis.empty());
    tagOctetString content{nullptr, 0};
    EXPECT_EQ(DSIRead_dnt(handle, "name", &content), API_NOT_IMPLEMENTED);
    EXPECT_EQ(content.data, nullptr);
}

// Notifications as the service hands them out: the enumeration first,
// 21 while more wait, null paths for codes 0 and 7, the wait counted in
// milliseconds and ended by the registration's withdrawal.
TEST_F(FakeHub, NotificationsAsTheServiceDeliversThem)
{
    p11test::fakehub::setEnumeration({{1, "\\\\l\\r\\1"}, {3, "\\\\l\\r\\1\\3B00"}});
    unsigned long handle = 0;
    ASSERT_EQ(CardApplicationNotifyRegister(nullptr, &handle), API_OK);
    char *path = nullptr;
    NotifyEvent code = NOTIFY_TIME_OUT;
    // Two notifications are waiting. The first answer says that more are to come, the second,
    // being the last, answers 0. A client that drains the queue therefore goes by the return code
    // and not by the event.
    EXPECT_EQ(CardApplicationNotify(handle, 1000, &path, &code), API_MORE_EVENTS);
    EXPECT_EQ(code, NOTIFY_SLOT_ADDED);
    EXPECT_STREQ(path, "\\\\l\\r\\1");
    iso24727Free(path);
    EXPECT_EQ(CardApplicationNotify(handle, 1000, &path, &code), API_OK);
    EXPECT_EQ(code, NOTIFY_CARD_ADDED);
    iso24727Free(path);
    // Measured with the steady clock, which a change of the system time does not touch. With the
    // queue empty the wait must last its full 100 ms, then report a timeout with code 0 and a null
    // path.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(CardApplicationNotify(handle, 100, &path, &code), API_OK);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
    EXPECT_EQ(code, NOTIFY_TIME_OUT);
    EXPECT_EQ(path, nullptr);

    // A wait without limit ends with code 7 when another thread withdraws.
    std::thread withdraw([&] {
        // Returns true once the queue is empty and a thread is waiting, so the withdrawal meets a
        // wait already in progress. Withdrawing earlier would make the main thread's call find an
        // unknown handle instead of being interrupted.
        ASSERT_TRUE(p11test::fakehub::waitUntilDelivered(5000));
        EXPECT_EQ(CardApplicationNotifyUnregister(handle), API_OK);
    });
    EXPECT_EQ(CardApplicationNotify(handle, 0, &path, &code), API_OK);
    withdraw.join();
    EXPECT_EQ(code, NOTIFY_INTERRUPTED);
    EXPECT_EQ(path, nullptr);
    EXPECT_EQ(CardApplicationNotifyUnregister(handle), API_INCORRECT_PARAMETER);

    // Terminate ends the registration; a kill ends the wait with 4.
    p11test::fakehub::setEnumeration({});
    ASSERT_EQ(CardApplicationNotifyRegister(nullptr, &handle), API_OK);
    // Leaves one notification unread when Terminate runs. The following call must answer 3 and not
    // deliver it, since the registration and its queue went with Terminate.
    p11test::fakehub::notify(5, "x");
    EXPECT_EQ(Terminate(), API_OK);
    EXPECT_EQ(CardApplicationNotify(handle, 10, &path, &code), API_NOT_INITIALIZED);
    EXPECT_EQ(CardApplicationNotifyUnregister(handle), API_NOT_INITIALIZED);
    ASSERT_EQ(Initialize(), API_OK);
    ASSERT_EQ(CardApplicationNotifyRegister(nullptr, &handle), API_OK);
    std::thread kill([] {
        ASSERT_TRUE(p11test::fakehub::waitUntilDelivered(5000));
        p11test::fakehub::killService();
    });
    // The waiting call had reached the service before the kill and hears 4. The next call after it
    // meets a newly started service that nobody has initialised, and so answers 3.
    EXPECT_EQ(CardApplicationNotify(handle, 0, &path, &code), API_COMMUNICATION_FAILURE);
    kill.join();
    EXPECT_EQ(CardApplicationNotify(handle, 10, &path, &code), API_NOT_INITIALIZED);
    EXPECT_EQ(p11test::fakehub::registrationCount(), 0u);
}

TEST_F(FakeHub, ApplicationListOfAConnection)
{
    p11test::fakehub::setApplicationList(kApplication, {"A\\B", "C"});
    const unsigned long handle = connect(kApplication);
    tagOctetString *names = nullptr;
    ASSERT_EQ(CardApplicationList(handle, &names), API_OK);
    ASSERT_NE(names, nullptr);
    // The entry is read as a C string, so this also relies on a zero behind the name. The
    // backslash in the first name shows that it is handed out unchanged and not taken for a path
    // separator.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(names[0].data)), "A\\B");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(names[1].data)), "C");
    // The array carries no count: an entry with null data marks its end, and a reader has to stop
    // there.
    EXPECT_EQ(names[2].data, nullptr);
    iso24727Free(names);
    EXPECT_EQ(CardApplicationList(handle + 100, &names), API_INVALID_HANDLE);
}

// Compares addresses, so a call through the table and a direct call run the same function and act
// on the same model. The tests use both ways side by side.
TEST_F(FakeHub, TheFunctionTableIsTheExports)
{
    EXPECT_EQ(api_->major, 2);
    EXPECT_EQ(api_->minor, 0);
    EXPECT_EQ(api_->GetRandom, &GetRandom);
    EXPECT_EQ(api_->iso24727Free, &iso24727Free);
    EXPECT_EQ(api_->PathObjectCapabilities, &PathObjectCapabilities);
}

// First leaves behind a connection, a standing fault, an algorithm list and an uninitialised
// service, then checks that reset clears each of them. The checks after the path is added again
// matter most, as a leftover script could otherwise come back with the path's name.
TEST_F(FakeHub, ResetForgetsEverything)
{
    connect(kApplication);
    fake::failAllCalls("GetRandom", 4);
    fake::setAlgorithms(kApplication, {"1.2"});
    fake::restartService();
    fake::reset();
    EXPECT_TRUE(fake::paths().empty());
    EXPECT_TRUE(fake::connections().empty());
    EXPECT_EQ(fake::callCount(), 0u);
    EXPECT_TRUE(fake::initialised());
    fake::addPath(kApplication, fake::ApplicationRecord());
    const unsigned long handle = connect(kApplication);
    EXPECT_EQ(handle, 1UL); // numbering starts afresh
    // The fault set above would have answered 4 to this call, so a 0 shows that faults set for all
    // calls are gone too.
    EXPECT_EQ(randomCode(handle, 4), API_OK);
    char **names = nullptr;
    ASSERT_EQ(CardApplicationAlgorithms(text(kApplication), &names), API_OK);
    EXPECT_EQ(names[0], nullptr);
    iso24727Free(names);
}

// Calls and scripting from many threads at once: every connection made is
// seen, none lost, the journal complete (run under ThreadSanitizer too).
TEST_F(FakeHub, ManyThreadsShareOneModel)
{
    constexpr int kThreads = 8, kRounds = 200;
    std::atomic<bool> stop{false};
    std::thread scripter([&] {
        while (!stop) {
            // The scripting touches kOther and a path below it, while the workers use
            // kApplication. The two sides compete for the model without changing each other's
            // answers, so any failure counted below points to the sharing itself.
            fake::setAlgorithms(kOther, {"1.2.3"});
            fake::addPath(kOther + "\\extra", fake::ApplicationRecord());
            fake::removePath(kOther + "\\extra");
            (void)fake::journal().size();
            (void)fake::connections();
            (void)fake::callCount("GetRandom");
        }
    });
    std::vector<std::thread> workers;
    // Workers add to one atomic counter, and the main thread judges it after joining them.
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                unsigned long handle = 0;
                if (CardApplicationConnect(text(kApplication), false, &handle) != API_OK)
                    ++failures;
                tagOctetString bytes{nullptr, 0};
                if (GetRandom(handle, 16, &bytes) != API_OK || bytes.length != 16)
                    ++failures;
                iso24727Free(bytes.data);
                if (CardApplicationDisconnect(handle) != API_OK)
                    ++failures;
            }
        });
    for (auto &worker : workers)
        worker.join();
    // Set after the workers are joined, so the scripting goes on for as long as calls are made.
    // Setting it earlier would let the last rounds run without competition.
    stop = true;
    scripter.join();
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(fake::connections().empty());
    // Eight threads with 200 rounds each make 1,600 calls of each function. The scripting thread
    // adds nothing to the count, because control functions are not calls to the service.
    EXPECT_EQ(fake::callCount("CardApplicationConnect"), std::size_t{kThreads * kRounds});
    EXPECT_EQ(fake::callCount("GetRandom"), std::size_t{kThreads * kRounds});
}

// A fork while one thread waits for notifications and another keeps the
// model's lock busy: the child's calls find neither the lock held nor the
// parent's waiter still counted, and its own notifications reach it (no
// thread is started in the child: the sanitizer's allocator has no fork
// handlers of its own).
TEST_F(FakeHub, AForkedChildCallsTheModelWithoutWaiting)
{
    unsigned long parentHandle = 0;
    ASSERT_EQ(CardApplicationNotifyRegister(nullptr, &parentHandle), API_OK);
    std::thread waiter([parentHandle] {
        char *path = nullptr;
        NotifyEvent code = NOTIFY_TIME_OUT;
        int rc = API_OK;
        // The loop goes on over ordinary notifications and leaves in two ways: on code 7, when its
        // wait is interrupted, or on any other return code, when the handle was already withdrawn
        // between two waits.
        while ((rc = CardApplicationNotify(parentHandle, 0, &path, &code)) == API_OK || rc == API_MORE_EVENTS) {
            iso24727Free(path);
            path = nullptr;
            if (code == NOTIFY_INTERRUPTED)
                break;
        }
    });
    std::atomic<bool> stop{false};
    // Takes the lock without allocating: the sanitizer's allocator has no
    // fork handlers of its own.
    std::thread churn([&stop] {
        while (!stop)
            (void)fake::registrationCount();
    });
    // Failures are collected as text instead of asserted on the spot. Leaving the test early would
    // destroy threads that are still joinable, which ends the whole process.
    std::string failures;
    for (int round = 0; round < 20 && failures.empty(); ++round) {
        const pid_t child = fork();
        if (child == -1) {
            failures = "fork failed";
            break;
        }
        // The child reports through the bits of its exit code: 1 for the withdrawal, 2 for
        // initialising or registering, 4 for the notification. An exit code of 6 means that the
        // last two failed.
        if (child == 0) {
            alarm(60); // ends a stuck child should the parent be gone
            int code = 0;
            // The parent's waiter is not counted here, so its registration
            // simply goes.
            if (CardApplicationNotifyUnregister(parentHandle) != API_OK)
                code |= 1;
            unsigned long handle = 0;
            // Both answers are fine: 0 when the child had to initialise, 1 when it was initialised
            // already. Anything else sets bit 2.
            const int initialised = Initialize();
            if ((initialised != API_OK && initialised != API_ALREADY_INITIALIZED) ||
                CardApplicationNotifyRegister(nullptr, &handle) != API_OK)
                code |= 2;
            fake::notify(1, kSlot);
            char *path = nullptr;
            NotifyEvent event = NOTIFY_TIME_OUT;
            // The wait is bounded by 10 seconds, so a lost notification turns into a failed bit
            // and not into a stuck child. Code 0 rather than 21 also shows that just this one
            // notification was queued.
            if (CardApplicationNotify(handle, 10000, &path, &event) != API_OK || event != NOTIFY_SLOT_ADDED)
                code |= 4;
            iso24727Free(path);
            // Leaves without running exit handlers or flushing the output buffers copied from the
            // parent, and keeps the child from going on with the rest of the test program.
            _exit(code);
        }
        int status = 0;
        // A round passes when the child ended in time, by itself and with exit code 0. The text
        // keeps the raw wait status, in which the exit code sits in the second byte: on Linux,
        // status 1024 stands for exit code 4.
        if (!qvtest::waitForChild(child, status, std::chrono::seconds(20), "round " + std::to_string(round)) ||
            !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failures = "round " + std::to_string(round) + " status " + std::to_string(status);
    }
    stop = true;
    churn.join();
    // Ends the waiter's wait with code 7, or its next call.
    EXPECT_EQ(CardApplicationNotifyUnregister(parentHandle), API_OK);
    waiter.join();
    EXPECT_EQ(failures, "");
}

// The data sets of token objects as the real service keeps them, the
// rows where the fake keeps records byte for byte marked.
TEST_F(FakeHub, DataSetsKeepTheContract)
{
    // The data sets have to be in place before the contract runs, as the data-set and DSI calls
    // answer 19 on an application without them.
    p11test::fakehub::addDataSets(kApplication);
    const unsigned long handle = connect(kApplication);
    p11test::fakehub::checkDataSetContract(*api_, handle, true);
}

namespace
{

// The PIN DIDs answer as the service's generic card application does.
TEST_F(FakeHub, PinDidsAnswerAsTheService)
{
    fake::PinDid did;
    // The name starts with a byte that is no printable character. That way a mix-up of raw bytes
    // and hexadecimal text shows: the _dnt calls give the two raw bytes, the journal has "0150".
    did.name = {0x01, 'P'};
    did.soPin = true;
    fake::addPinDid(kApplication, did);
    const unsigned long handle = connect(kApplication);

    std::vector<std::string> names;
    EXPECT_EQ(DIDList_dnt(handle, text("1.0.24727.3.0.0.7"), &names), API_OK);
    EXPECT_EQ(names, std::vector<std::string>{std::string("\x01P", 2)});
    names.clear();
    // A qualifier that matches no DID is not an error: the answer is code 0 with an empty list.
    EXPECT_EQ(DIDList_dnt(handle, text("1.2.3"), &names), API_OK);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(fake::journal().back().arguments.at(1), "1.2.3");

    tagDIDDiscoveryData discovery{nullptr, nullptr, nullptr};
    tagOctetString attributes{nullptr, 0};
    ASSERT_EQ(DIDGet_dnt(handle, static_cast<DIDScope>(0), std::string("\x01P", 2), &discovery, &attributes), API_OK);
    EXPECT_STREQ(discovery.Protocol, "1.0.24727.3.0.0.7");
    ASSERT_NE(discovery.Markers, nullptr);
    EXPECT_EQ(discovery.Markers[0].Type, 0u);
    // The default values of PinDid: length 4 to 8, three attempts, three left. The comparison is
    // with freshly encoded bytes, so it holds for the whole record.
    const fake::Bytes parameters = fake::encodePinParameters(4, 8, 3, 3);
    EXPECT_EQ(fake::Bytes(discovery.Markers[0].Value.data,
                          discovery.Markers[0].Value.data + discovery.Markers[0].Value.length),
              parameters);
    // The marker list has no count either; a type of 0xFFFFFFFF ends it. Finding it in second
    // place proves that there is exactly one marker.
    EXPECT_EQ(discovery.Markers[1].Type, 0xFFFFFFFFu);
    EXPECT_EQ(fake::Bytes(attributes.data, attributes.data + attributes.length), fake::encodePinMarker(true, true));
    iso24727Free(discovery.Protocol);
    iso24727Free(discovery.Qualifier);
    iso24727Free(discovery.Markers);
    iso24727Free(attributes.data);
    EXPECT_EQ(fake::journal().back().arguments.at(2), "0150"); // the name in hexadecimal

    // A refused length spends no attempt; a wrong PIN one; blocked at 0.
    const auto authenticate = [&](const std::string &secret) {
        tagOctetString data{reinterpret_cast<unsigned char *>(const_cast<char *>(secret.data())),
                            static_cast<std::uint32_t>(secret.size())};
        tagOctetString response{nullptr, 0};
        const iso24727ReturnCode rc =
            DIDAuthenticate_dnt(handle, static_cast<DIDScope>(0), std::string("\x01P", 2), &data, &response);
        // Copied before the block is freed. When the service gave no response, pointer and length
        // are still null and 0, and the range is empty, which is what the refused length below
        // expects.
        const fake::Bytes answer(response.data, response.data + response.length);
        iso24727Free(response.data);
        return std::make_pair(static_cast<int>(rc), answer);
    };
    // Three digits fall short of the minimum of 4, so the answer is 2 without a counter. The next
    // line's counter of 3 shows that no attempt was spent.
    EXPECT_EQ(authenticate("123"), std::make_pair(2, fake::Bytes()));
    EXPECT_EQ(authenticate("1234"), std::make_pair(0, fake::encodeRetryCounter(3)));
    EXPECT_EQ(authenticate("0000"), std::make_pair(24, fake::encodeRetryCounter(2)));
    EXPECT_EQ(authenticate("0000"), std::make_pair(24, fake::encodeRetryCounter(1)));
    EXPECT_EQ(authenticate("0000"), std::make_pair(24, fake::encodeRetryCounter(0)));
    // The right PIN no longer helps once the counter is at 0: the three wrong ones took it from 3
    // to 2, 1 and 0, and only a reset brings it back.
    EXPECT_EQ(authenticate("1234"), std::make_pair(24, fake::encodeRetryCounter(0)));
    for (const auto &call : fake::journal())
        for (const auto &argument : call.arguments)
            EXPECT_EQ(argument.find("31323334"), std::string::npos);

    // A blocked PIN cannot be changed; a reset (one marker) unblocks it.
    std::string oldPin = "1234", newPin = "5678";
    // One array serves two requests. Read from the start it holds the old PIN, the new PIN and the
    // end marker, which is a change; read from its second entry it holds the new PIN alone, which
    // is a reset.
    tagMarker change[] = {{0, {reinterpret_cast<unsigned char *>(&oldPin[0]), 4}},
                          {0, {reinterpret_cast<unsigned char *>(&newPin[0]), 4}},
                          {0xFFFFFFFF, {nullptr, 0}}};
    fake::Bytes emptyMarker = fake::encodePinMarker(false, false);
    tagOctetString none{emptyMarker.data(), static_cast<std::uint32_t>(emptyMarker.size())};
    EXPECT_EQ(DIDUpdate_dnt(handle, std::string("\x01P", 2), change, &none), API_PREREQUISITE_NOT_SATISFIED);
    EXPECT_EQ(DIDUpdate_dnt(handle, std::string("\x01P", 2), change + 1, &none), API_OK);
    EXPECT_EQ(fake::pinDid(kApplication, did.name).retriesLeft, 3);
    // The reset made "5678" the PIN, so the old PIN in this request, "1234", is now wrong. It
    // answers 15 and spends one attempt, hence 2 left on the next line.
    EXPECT_EQ(DIDUpdate_dnt(handle, std::string("\x01P", 2), change, &none), API_SECURITY_CONDITION_NOT_SATISFIED);
    EXPECT_EQ(fake::pinDid(kApplication, did.name).retriesLeft, 2);
    EXPECT_EQ(DIDDeAuthenticate_dnt(handle, static_cast<DIDScope>(0), "other"), API_NAMED_ENTITY_NOT_FOUND);
}

} // namespace

namespace
{

// Takes two digits at a time, so "30FF" gives the bytes 0x30 and 0xFF. A single digit left at the
// end is dropped, and an empty text gives no bytes.
fake::Bytes fromHex(const std::string &hex)
{
    fake::Bytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The records as DER written by hand (tests/fuzz/make_pin_corpus.py), so
// that the fuzz seeds and the fake's answers are the same records.
TEST(FakeHubRecords, PinRecordsAreTheModulesDer)
{
    // The arguments can be found again in the second half of the record: 020104 and 020108 are the
    // length limits as DER integers, and the two closing 020103 are the maximum and the remaining
    // attempts.
    EXPECT_EQ(fake::encodePinParameters(4, 8, 3, 3),
              fromHex("302306082881C1170300000706082881C11703000007020104020108040100020103020103"));
    EXPECT_EQ(fake::encodePinMarker(true, true), fromHex("300AA5030101FFA8030101FF"));
    // The smallest of the records: a sequence of 3 bytes (30 03) holding one integer of 1 byte (02
    // 01) with the value 3.
    EXPECT_EQ(fake::encodeRetryCounter(3), fromHex("3003020103"));
}

// --- Key DIDs ---------------------------------------------------------------

// A crypto marker of one key entry, or of the symmetric alternative.
fake::Bytes keyMarker(const std::string &didName, bool privateKey, bool symmetric = false)
{
    ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
    auto *record = context.allocate<asn1_CryptoMarker_t>();
    ISO24727_ASN1::check(context.setOctetString(record->didName, didName.data(), didName.size()), context);
    record->keyInfo = context.allocate<asn1_CryptoMarker::asn1_CryptoMarker__keyInfo>();
    // The `present` member says which alternative of the choice is in use, and the encoder goes by
    // it. It has to agree with the member filled in below, here and in the nested choices.
    record->keyInfo->present = asn1_CryptoMarker__keyInfo_PR_keyContent;
    auto &keys = record->keyInfo->choice.keyContent.keys;
    // With `symmetric` set, `privateKey` has no effect: the record gets the other alternative and
    // no key pair at all, which is the form DIDCreate refuses.
    if (symmetric) {
        keys.present = asn1_CryptoMarker__keyInfo__keyContent__keys_PR_otherKey;
        ISO24727_ASN1::check(context.setOctetString(keys.choice.otherKey.data, "x", 1), context);
    } else {
        keys.present = asn1_CryptoMarker__keyInfo__keyContent__keys_PR_asymmetricKey;
        keys.choice.asymmetricKey.present = asn1_CryptoMarker__keyInfo__keyContent__keys__asymmetricKey_PR_keyPair;
        auto &pair = keys.choice.asymmetricKey.choice.keyPair;
        if (privateKey)
            pair.privateKey = context.allocate<asn1_KeyPair::asn1_KeyPair__privateKey>();
        else
            pair.publicKey = context.allocate<asn1_KeyPair::asn1_KeyPair__publicKey>();
    }
    ISO24727_ASN1::Encoded encoded;
    ISO24727_ASN1::check(context.encode(ISO24727_ASN1::cryptoMarker_PDU, record, encoded), context);
    // Returns a copy of the encoded bytes, so that the result does not depend on the encoder's
    // objects, which go at the end of this function.
    return fake::Bytes(encoded.value, encoded.value + encoded.length);
}

// DIDCreate of key DIDs with the real service's refusals, DIDUpdate's
// rename, and the container DSI of a private key.
TEST_F(FakeHub, KeyDidsAnswerAsTheServiceDoes)
{
    const unsigned long handle = connect(kApplication);
    char protocol[] = "1.0.24727.3.0.0.2";
    auto create = [&](const std::string &name, const fake::Bytes &marker, char *proto, const fake::Bytes &acl) {
        fake::Bytes value = marker;
        tagMarker list[] = {{0, {value.data(), static_cast<uint32_t>(value.size())}}, {0xFFFFFFFFu, {nullptr, 0}}};
        tagDIDCreationData data{proto, list, proto};
        fake::Bytes rules = acl;
        // An empty rule list travels as a null pointer with length 0, and any content as its
        // bytes. DIDCreate tells the two apart: a non-empty list is answered with 19.
        tagOctetString aclOctets{rules.empty() ? nullptr : rules.data(), static_cast<uint32_t>(rules.size())};
        return DIDCreate_dnt(handle, name, &data, &aclOctets, nullptr);
    };
    // Not turned on: unserved.
    EXPECT_EQ(create("k", keyMarker("k", false), protocol, {}), API_NOT_IMPLEMENTED);
    fake::addKeyDids(kApplication);
    fake::addDataSets(kApplication);
    char pinProtocol[] = "1.0.24727.3.0.0.7";
    // The rows run in order against one model. The refused ones come first and must leave no DID
    // behind, or "created" would answer 9; the last row needs the DID that "created" made.
    const struct {
        const char *what;
        std::string name;
        fake::Bytes marker;
        char *protocol;
        fake::Bytes acl;
        int expected;
    } cases[] = {
        {"another protocol", "k", keyMarker("k", false), pinProtocol, {}, API_PROTOCOL_NOT_RECOGNIZED},
        {"access rules", "k", keyMarker("k", false), protocol, {1}, API_NOT_IMPLEMENTED},
        {"didName differs", "k", keyMarker("j", false), protocol, {}, API_INCORRECT_PARAMETER},
        {"symmetric", "k", keyMarker("k", false, true), protocol, {}, API_INCORRECT_PARAMETER},
        {"no crypto marker", "k", {0x04, 0x00}, protocol, {}, API_INCORRECT_PARAMETER},
        {"created", "k", keyMarker("k", true), protocol, {}, API_OK},
        {"existing name", "k", keyMarker("k", true), protocol, {}, API_NAME_EXISTS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(create(c.name, c.marker, c.protocol, c.acl), c.expected);
    }
    EXPECT_EQ(fake::keyDidNames(kApplication), std::vector<fake::Bytes>{{'k'}});
    // The private key's container: named in hexadecimal of "container-6B".
    EXPECT_EQ(fake::dsiNames(kApplication, "container_names").size(), 1u);

    std::vector<std::string> names;
    EXPECT_EQ(DIDList_dnt(handle, protocol, &names), API_OK);
    EXPECT_EQ(names, std::vector<std::string>{"k"});

    // DIDUpdate keeps the marker and renames by its didName.
    fake::Bytes update = keyMarker("n", false);
    tagMarker list[] = {{0, {update.data(), static_cast<uint32_t>(update.size())}}, {0xFFFFFFFFu, {nullptr, 0}}};
    // The list's marker carries the didName "n", so this update of "k" also renames it. Sending
    // the same list to "k" again further down answers 10, because that name is gone.
    EXPECT_EQ(DIDUpdate_dnt(handle, "k", list, nullptr), API_OK);
    fake::KeyDid did;
    ASSERT_TRUE(fake::keyDid(kApplication, {'n'}, did));
    EXPECT_EQ(did.updates, std::vector<fake::Bytes>{update});
    EXPECT_EQ(DIDUpdate_dnt(handle, "k", list, nullptr), API_NAMED_ENTITY_NOT_FOUND);

    tagDIDDiscoveryData discovery{nullptr, nullptr, nullptr};
    tagOctetString attributes{nullptr, 0};
    ASSERT_EQ(DIDGet_dnt(handle, static_cast<DIDScope>(0), "n", &discovery, &attributes), API_OK);
    EXPECT_STREQ(discovery.Protocol, protocol);
    ASSERT_NE(discovery.Markers, nullptr);
    EXPECT_EQ(discovery.Markers[0].Type, 0u);
    // Compared with the DID as the model holds it now and not with the marker given at creation,
    // since the rename also reaches the didName inside that marker.
    EXPECT_EQ(fake::Bytes(discovery.Markers[0].Value.data,
                          discovery.Markers[0].Value.data + discovery.Markers[0].Value.length),
              did.markers[0]);
    EXPECT_EQ(discovery.Markers[1].Type, 0xFFFFFFFFu);
    iso24727Free(discovery.Protocol);
    iso24727Free(discovery.Markers);
    iso24727Free(discovery.Qualifier);
    iso24727Free(attributes.data);
}

} // namespace

// The administrative calls: CardApplicationPath finds application paths,
// the clearing needs the SO PIN's authentication and blocks the user PINs,
// the other calls answer as scripted; no SO PIN or key record enters the
// journal.
TEST_F(FakeHub, AdministrativeCallsAnswerAsScripted)
{
    // The request names kOther twice and a card in between. The answer keeps the order of the
    // request, gives each application once and leaves out the card: kOther, kApplication, end of
    // list.
    char *requests[] = {text(kOther), text(kCard), text(kApplication), text(kOther), nullptr};
    char **found = nullptr;
    ASSERT_EQ(CardApplicationPath(requests, &found), API_OK);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found[0], kOther.c_str());
    EXPECT_STREQ(found[1], kApplication.c_str());
    EXPECT_EQ(found[2], nullptr);
    iso24727Free(found);

    const unsigned long handle = connect(kApplication);
    unsigned char newLabel[] = {'N', 'e', 'w'};
    const tagOctetString label{newLabel, 3};
    const unsigned char pinBytes[] = {'9', '9', '9', '9'};
    const tagOctetString secret{const_cast<unsigned char *>(pinBytes), 4};
    EXPECT_EQ(CardApplicationClear(handle, &label), API_NOT_IMPLEMENTED);
    EXPECT_EQ(CardApplicationInit(handle, &label, &secret, nullptr), API_NOT_IMPLEMENTED);
    // The PIN is kept for the test to look at even though the call itself was refused with 19.
    EXPECT_EQ(fake::initSecret(kApplication), (fake::Bytes{'9', '9', '9', '9'}));

    fake::PinDid user;
    user.name = {'U'};
    fake::PinDid so;
    so.name = {'S'};
    so.soPin = true;
    fake::addPinDid(kApplication, user);
    fake::addPinDid(kApplication, so);
    fake::AdminBehaviour behaviour;
    // With clearing on, CardApplicationClear follows the model's rules, while the three other
    // calls return these fixed codes. The codes differ from each other, so a mix-up between the
    // calls would show.
    behaviour.clearing = true;
    behaviour.init = 20;
    behaviour.loadApplet = 0;
    behaviour.deleteApplet = 15;
    fake::setAdminBehaviour(kApplication, behaviour);
    EXPECT_EQ(CardApplicationInit(handle, &label, &secret, nullptr), 20);
    // The SO PIN exists but nobody has authenticated with it yet, so the clearing is refused. The
    // same call succeeds after the right PIN has been given.
    EXPECT_EQ(CardApplicationClear(handle, &label), API_SECURITY_CONDITION_NOT_SATISFIED);
    tagOctetString response{nullptr, 0};
    // "9999" has a permitted length, so it counts as a wrong PIN (24, one attempt spent) and not
    // as a malformed one (2).
    EXPECT_EQ(DIDAuthenticate_dnt(handle, static_cast<DIDScope>(0), "S", &secret, &response), API_INVALID_UAD);
    iso24727Free(response.data);
    const unsigned char right[] = {'1', '2', '3', '4'};
    const tagOctetString rightPin{const_cast<unsigned char *>(right), 4};
    EXPECT_EQ(DIDAuthenticate_dnt(handle, static_cast<DIDScope>(0), "S", &rightPin, &response), API_OK);
    iso24727Free(response.data);
    EXPECT_EQ(CardApplicationClear(handle, &label), API_OK);
    // The new label appears in the capability record at offset 1292, so a client sees it by
    // reading the path's record again.
    EXPECT_EQ(textAt(record(kApplication), 1292), "New");
    // Clearing leaves the user PIN uninitialised and with no attempts, so it must be set again
    // before use. The SO PIN keeps its state, as the line for 'S' shows.
    EXPECT_FALSE(fake::pinDid(kApplication, {'U'}).initialised);
    EXPECT_EQ(fake::pinDid(kApplication, {'U'}).retriesLeft, 0);
    EXPECT_TRUE(fake::pinDid(kApplication, {'S'}).initialised);

    const char *aids[] = {"A1", "A2", nullptr};
    EXPECT_EQ(LoadApplet(handle, "cap", "key", "SD", "CLASS", aids), API_OK);
    EXPECT_EQ(DeleteApplet(handle, &label, "key", "PKG"), 15);
    // Without this flag a journal that lacked the LoadApplet call would pass unnoticed, because
    // the comparison sits inside the loop.
    bool loadSeen = false;
    for (const auto &call : fake::journal()) {
        if (call.function == "LoadApplet") {
            loadSeen = true;
            // The null-terminated list of names becomes one argument, joined by commas: "A1,A2".
            EXPECT_EQ(call.arguments,
                      (std::vector<std::string>{std::to_string(handle), "cap", "key", "SD", "CLASS", "A1,A2"}));
        }
        // Byte strings are journaled in hexadecimal, so the PIN "9999" would appear as 39393939.
        // Searching inside the arguments also finds it as part of a longer value.
        for (const auto &argument : call.arguments)
            EXPECT_EQ(argument.find("39393939"), std::string::npos) << call.function;
    }
    EXPECT_TRUE(loadSeen);

    // A key DID notes every record it is given, also one it refuses.
    fake::KeyDid key;
    key.name = {'K'};
    fake::addKeyDid(kApplication, key);
    // These bytes are no crypto marker, so the key DID answers 2. The updates below send them
    // three times: refused, answered with the scripted 15, and refused again once -1 lifts the
    // script.
    unsigned char record23[] = {0xA1, 0x03, 0x30, 0x01, 0x00};
    tagMarker markers[] = {{0, {record23, 5}}, {0xFFFFFFFF, {nullptr, 0}}};
    EXPECT_EQ(DIDUpdate_dnt(handle, "K", markers, nullptr), API_INCORRECT_PARAMETER);
    fake::setKeyDidUpdateAnswer(kApplication, {'K'}, 15);
    EXPECT_EQ(DIDUpdate_dnt(handle, "K", markers, nullptr), 15);
    fake::setKeyDidUpdateAnswer(kApplication, {'K'}, -1);
    EXPECT_EQ(DIDUpdate_dnt(handle, "K", markers, nullptr), API_INCORRECT_PARAMETER);
    const auto received = fake::keyDidReceived(kApplication, {'K'});
    // All three updates are noted, whichever code they got. A test can thus check what the module
    // sent even where the answer was an error.
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[1], (std::vector<fake::Bytes>{fake::Bytes(record23, record23 + 5)}));
}

namespace
{

// A held call waits for its release and is then answered from the model as
// it stands by then: the card gone, or the service killed.
TEST_F(FakeHub, AHeldCallMeetsWhatHappenedMeanwhile)
{
    struct Case {
        const char *what;
        void (*meanwhile)();
        int expected;
    };
    // The call reached the service before anything happened, but it is judged by the model at its
    // release: a removed path has detached the connection (4), and a killed service has lost its
    // initialisation (3).
    const Case cases[] = {
        {"nothing", [] {}, API_OK},
        {"card pulled", [] { fake::removePath(kCard); }, API_COMMUNICATION_FAILURE},
        {"service killed", [] { fake::killService(); }, API_NOT_INITIALIZED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case spoils the model, so each one starts again from nothing. Only kApplication is
        // added afterwards; removing kCard still works in the second case, because it takes
        // whatever lies below that path.
        fake::reset();
        fake::addPath(kApplication, fake::ApplicationRecord());
        const unsigned long handle = connect(kApplication);
        fake::holdNextCall("GetRandom");
        // No code is -1, so that value means the call has not returned. The check before the
        // release relies on it to show that the caller is really being held.
        std::atomic<int> code{-1};
        std::thread caller([&] { code = randomCode(handle, 8); });
        // The change must not be made until the call has arrived; otherwise the call would start
        // on the changed model and the case would test nothing about calls in flight.
        ASSERT_TRUE(fake::waitUntilHeld("GetRandom", 10000));
        // Other calls go on while one is held.
        PathCapabilities *block = nullptr;
        EXPECT_EQ(PathObjectCapabilities(text(kApplication), &block), API_OK);
        iso24727Free(block);
        EXPECT_EQ(code.load(), -1);
        c.meanwhile();
        fake::releaseHeldCall("GetRandom");
        caller.join();
        EXPECT_EQ(code.load(), c.expected);
        // Only the next call was held.
        EXPECT_FALSE(fake::waitUntilHeld("GetRandom", 0));
    }
}

} // namespace
