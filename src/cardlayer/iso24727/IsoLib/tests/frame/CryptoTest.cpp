// The cryptographic operations of the connection over a recording channel,
// test card application and DIDs: steps in order, the look-up, the access
// check and how failures come out.
#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include "../nodes/Fakes.h"
#include "FrameFakes.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/Iso24727Types.h"
#include "iso24727/management/connection/CardApplicationConnection.h"
#include "iso24727/management/node/ApplicationNode.h"
#include "iso24727/management/node/CardNode.h"
#include "iso24727/management/node/SlotNode.h"

namespace
{

using namespace frametest;
using namespace iso24727::management;
using iso24727::management::connection::CardApplicationConnection;
using Calls = std::vector<std::string>;

// The length is taken from the string, not from a terminator. A literal handed in still ends at
// its first zero byte, since it becomes a std::string first.
qv::Buffer text(const std::string &value)
{
    return qv::Buffer(value.data(), value.size());
}

// A key-pair DID whose operations answer fixed values and record the call
// with what they were given.
class CryptoDid : public FakeDid
{
public:
    // The recorder is kept here a second time because FakeDid holds its own reference as a private
    // member.
    CryptoDid(const std::string &name, Recorder &recorder, Failures &failures)
        : FakeDid(name, cryptoProtocol, recorder), m_recorder(recorder), m_failures(failures)
    {
    }
    qv::Buffer encipher(card::IChannel &, const qv::Buffer &plainText) const override
    {
        // Arguments go into the record in hexadecimal, so the byte 0x01 given by the encipher row
        // shows up as "did.encipher:01".
        call("encipher:" + plainText.toHex());
        return text("cipher");
    }
    qv::Buffer decipher(card::IChannel &, const qv::Buffer &cipherText) const override
    {
        call("decipher:" + cipherText.toHex());
        return text("plain");
    }
    qv::Buffer sign(card::IChannel &, const std::string &algorithm, const qv::Buffer &data) const override
    {
        call("sign:" + algorithm + ":" + data.toHex());
        return text("signature");
    }
    bool verifySignature(card::IChannel &, const std::string &algorithm, const qv::Buffer &data,
                         const qv::Buffer &signature) const override
    {
        call("verify:" + algorithm + ":" + data.toHex() + ":" + signature.toHex());
        // A wrong signature is answered with false and not with an exception. Only the bytes that
        // sign() returns are accepted.
        return signature == text("signature");
    }

private:
    // The call is recorded before the failure check, so an operation that throws still appears in
    // the record. The record carries the operation and its arguments, but the failure key is plain
    // "did", so one entry under that key hits whichever operation comes first.
    void call(const std::string &what) const
    {
        m_recorder.add("did." + what);
        m_failures.check("did");
    }
    Recorder &m_recorder;
    Failures &m_failures;
};

// A test card application whose random numbers are a fixed answer of
// `length + 1` bytes, as an application may answer more than asked.
class RandomApplication : public TestCardApplication
{
public:
    RandomApplication(Recorder &recorder, Failures &failures) : TestCardApplication(recorder, failures), m_r(recorder)
    {
    }
    qv::Buffer getRandom(card::IChannel &, unsigned short length) override
    {
        // Only the record is written here. No failure entry is looked up, unlike in the calls of
        // the base class.
        m_r.add("app.getRandom:" + std::to_string(length));
        // The sum is made in unsigned int, so a length of 65535 gives 65536 bytes and does not
        // wrap to 0.
        return qv::Buffer(std::string(length + 1u, '\x5A').data(), length + 1u);
    }

private:
    Recorder &m_r;
};

// The members are built in the order they are declared, and the later ones use the earlier: the
// recorder and failures go into the application and channel, the slot into the card node, the card
// node and application into the application node. Moving a declaration up can hand an unbuilt
// member to a constructor. The connection comes last because it takes the channel and the
// application node.
struct Frame {
    explicit Frame(bool random = false)
        : application(random ? boost::make_shared<RandomApplication>(recorder, failures)
                             : boost::make_shared<TestCardApplication>(recorder, failures))
    {
        // The nodes were told their parent when they were built. These calls also enter them as
        // children, and can only run once all members exist.
        slot->addChild(cardNode);
        cardNode->addChild(applicationNode);
        // A PIN DID first, then the key pair "\x4B\x01"; a second DID of the
        // same name after it is never reached.
        application->dids.push_back(boost::make_shared<FakeDid>("PIN", pinProtocol, recorder));
        // The length is given explicitly and the name is two raw bytes, not text. Callers of the
        // connection name this DID by its hexadecimal form, "4B01".
        application->dids.push_back(boost::make_shared<CryptoDid>(std::string("\x4B\x01", 2), recorder, failures));
        // This one is a plain FakeDid, which records no cryptographic call. If the look-up ever
        // took it instead of the key pair, the "did." step would be missing from the record.
        application->dids.push_back(boost::make_shared<FakeDid>(std::string("\x4B\x01", 2), pinProtocol, recorder));
    }

    Recorder recorder;
    Failures failures;
    boost::shared_ptr<nodestest::NodeTerminal> terminal = boost::make_shared<nodestest::NodeTerminal>();
    boost::shared_ptr<node::SlotNode> slot = boost::make_shared<node::SlotNode>(terminal, 1);
    boost::shared_ptr<node::CardNode> cardNode =
        boost::make_shared<node::CardNode>(slot, boost::make_shared<nodestest::FakeCard>(), nullptr);
    boost::shared_ptr<TestCardApplication> application;
    boost::shared_ptr<node::ApplicationNode> applicationNode =
        boost::make_shared<node::ApplicationNode>(cardNode, application, nullptr);
    boost::shared_ptr<RecordingChannel> channel = boost::make_shared<RecordingChannel>(recorder, failures);
    CardApplicationConnection connection{channel, applicationNode, nullptr};
};

// The code stays -1 when no FrameworkException was caught. hasCause tells an absent cause from one
// that is present but empty.
struct Raised {
    int code = -1;
    std::string cause;
    bool hasCause = false;
    std::string file;
};

// Only a FrameworkException is turned into a Raised. An exception of another type passes through
// to the calling test and fails it there.
Raised raisedBy(const std::function<void()> &call)
{
    Raised raised;
    try {
        call();
        // This failure does not end the function, so the caller still gets a Raised with code -1
        // and its own comparison of the code fails too.
        ADD_FAILURE() << "nothing thrown";
    } catch (const iso24727::FrameworkException &e) {
        raised.code = e.code;
        // get_error_info gives a null pointer when the exception carries no such entry, so the
        // value may be read only inside the condition.
        if (const auto cause = boost::get_error_info<iso24727::tag_cause>(e)) {
            raised.hasCause = true;
            raised.cause = *cause;
        }
        if (const auto file = boost::get_error_info<boost::throw_file>(e))
            raised.file = *file;
    }
    return raised;
}

// The connection is given DID names as hexadecimal digits: the bytes 0x4B 0x01 are "4B01", and
// "PIN" is "50494E".
const std::string keyName = "4B01";

// One row of the table that most tests here loop over. The call holds its own expectation on the
// result. An exception from the connection leaves that expectation before anything is compared, so
// the same row also serves the tests that expect a failure.
struct Operation {
    const char *name;
    std::function<void(CardApplicationConnection &, const std::string &)> call;
    // The calls between the look-up and the end of the transaction.
    Calls work;
    // Set for the rows whose work begins with ch.restoreAuthentication. The Failures test depends
    // on this, as it takes the first step of the work as the place to refuse.
    bool checksAccess;
};

// The number after ch.restoreAuthentication is the action code the connection asks for, 32 for
// decipher and 35 for sign. The rows without an access check have the DID call as their only step.
const std::vector<Operation> &didOperations()
{
    static const std::vector<Operation> operations = {
        {"encipher",
         [](auto &c, const auto &n) { EXPECT_EQ(c.encipher(n, text("\x01")), text("cipher")); },
         {"did.encipher:01"},
         false},
        {"decipher",
         [](auto &c, const auto &n) { EXPECT_EQ(c.decipher(n, text("\x02")), text("plain")); },
         {"ch.restoreAuthentication:32", "did.decipher:02", "ch.backupAuthentication", "ch.verifyAuthentication"},
         true},
        {"sign",
         [](auto &c, const auto &n) { EXPECT_EQ(c.sign(n, "SHA256withRSA", text("\x03")), text("signature")); },
         {"ch.restoreAuthentication:35", "did.sign:SHA256withRSA:03", "ch.backupAuthentication",
          "ch.verifyAuthentication"},
         true},
        {"verifySignature",
         [](auto &c, const auto &n) {
             // The last part of the expected record, 7369676E6174757265, is the word "signature"
             // in hexadecimal.
             EXPECT_TRUE(c.verifySignature(n, "SHA1withRSA", text("\x04"), text("signature")));
         },
         {"did.verify:SHA1withRSA:04:7369676E6174757265"},
         false},
    };
    return operations;
}

TEST(ConnectionCrypto, StepsInOrder)
{
    // The reselection shows as two entries because the recording channel notes its own call and
    // then asks the application to reselect.
    const Calls begin = {"ch.beginTransaction", "ch.reselectApplication", "app.reselect", "app.readDids:",
                         // The two PIN DIDs are offered to the channel as read.
                         "ch.addAuthenticator", "ch.addAuthenticator"};
    for (const auto &op : didOperations()) {
        // A new frame for each operation starts with an empty record and an application that has
        // not been read yet, so the look-up steps are the same for every row.
        Frame f;
        op.call(f.connection, keyName);
        Calls expected = begin;
        expected.insert(expected.end(), op.work.begin(), op.work.end());
        expected.push_back("ch.endTransaction");
        EXPECT_EQ(f.recorder.calls(), expected) << op.name;
    }
    Frame f(true);
    // The connection hands on the 8 bytes the application answered to a request for 7, without
    // cutting them. No DID is looked up, so the record has no app.readDids step.
    EXPECT_EQ(f.connection.getRandom(7).size(), 8u);
    EXPECT_EQ(f.recorder.calls(),
              (Calls{"ch.beginTransaction", "ch.reselectApplication", "app.reselect", "ch.restoreAuthentication:33",
                     "app.getRandom:7", "ch.backupAuthentication", "ch.verifyAuthentication", "ch.endTransaction"}));
}

// Names that no DID has, wrongly coded names among them: 10 without cause
// before any access check, the transaction ended once.
TEST(ConnectionCrypto, UnknownNames)
{
    // Among these are the right name in small letters, its first byte alone, the name with a byte
    // added, the name with another last byte, and "PN" where the DID is called "PIN". A look-up by
    // prefix or without regard to case would let some of them through.
    const std::string names[] = {"", "4b01", "4B", "4B0100", "4B02", "504E"};
    for (const auto &op : didOperations())
        for (const auto &name : names) {
            Frame f;
            const Raised raised = raisedBy([&] { op.call(f.connection, name); });
            EXPECT_EQ(raised.code, API_NAMED_ENTITY_NOT_FOUND) << op.name << " " << name;
            EXPECT_FALSE(raised.hasCause);
            // The file comes from the throw site, so this shows that the connection itself raised
            // the error and no layer below it.
            EXPECT_NE(raised.file.find("iso24727/management/connection/CardApplicationConnection"), std::string::npos)
                << raised.file;
            EXPECT_EQ(f.recorder.calls().back(), "ch.endTransaction");
            EXPECT_EQ(f.recorder.count("ch.endTransaction"), 1u);
            // 32 and 35 are the two action codes in the table, so a sum of zero means that no
            // access check was started.
            EXPECT_EQ(f.recorder.count("ch.restoreAuthentication:32") + f.recorder.count("ch.restoreAuthentication:35"),
                      0u);
        }
}

// Refusal by the access check, a channel error and another error from the
// DID: what comes out, and that the guards still ran.
TEST(ConnectionCrypto, Failures)
{
    const auto refuse = [] { ISO24727_RAISE(iso24727::FrameworkException(API_SECURITY_CONDITION_NOT_SATISFIED)); };
    for (const auto &op : didOperations()) {
        if (op.checksAccess) {
            Frame f;
            // The channel uses one string both for the record and as the failure key, so the
            // expected first step, such as "ch.restoreAuthentication:32", can be used directly to
            // make that step throw.
            f.failures.set(op.work.front(), refuse);
            EXPECT_EQ(raisedBy([&] { op.call(f.connection, keyName); }).code, API_SECURITY_CONDITION_NOT_SATISFIED)
                << op.name;
            const Calls calls = f.recorder.calls();
            // rfind with position 0 looks only at the start of the string. It returns 0 exactly
            // when the entry begins with "did.".
            for (const auto &c : calls)
                EXPECT_NE(c.rfind("did.", 0), 0u) << op.name << ": the DID was asked";
            // The backup runs although the restore before it was refused.
            EXPECT_EQ(f.recorder.count("ch.backupAuthentication"), 1u);
            EXPECT_EQ(calls.back(), "ch.endTransaction");
        }
        {
            Frame f;
            // A channel exception comes out as a communication failure whose cause contains the
            // original text. The search below is for a part, so the cause may hold more than that.
            f.failures.set("did",
                           [] { BOOST_THROW_EXCEPTION(card::ChannelException() << card::tag_cause("reader gone")); });
            const Raised raised = raisedBy([&] { op.call(f.connection, keyName); });
            EXPECT_EQ(raised.code, API_COMMUNICATION_FAILURE) << op.name;
            EXPECT_NE(raised.cause.find("reader gone"), std::string::npos) << raised.cause;
            // Operations without an access check have no authentication to put back, so for them
            // no backup may appear.
            EXPECT_EQ(f.recorder.count("ch.backupAuthentication"), op.checksAccess ? 1u : 0u);
            EXPECT_EQ(f.recorder.calls().back(), "ch.endTransaction");
        }
        {
            Frame f;
            // A card exception is not translated: it must leave the connection with its own type,
            // and the transaction must still be ended.
            f.failures.set("did", [] { BOOST_THROW_EXCEPTION(card::CardException()); });
            EXPECT_THROW(op.call(f.connection, keyName), card::CardException) << op.name;
            EXPECT_EQ(f.recorder.calls().back(), "ch.endTransaction");
        }
    }
}

// The name is the hexadecimal form of "PIN", so the look-up succeeds and the refusal is about the
// protocol, not about an unknown name.
TEST(ConnectionCrypto, PinDidOffersNoCryptography)
{
    for (const auto &op : didOperations()) {
        Frame f;
        EXPECT_EQ(raisedBy([&] { op.call(f.connection, "50494E"); }).code, API_INAPPROPRIATE_PROTOCOL_FOR_ACTION)
            << op.name;
    }
}

// The DID answers false for any signature other than its own. The connection must return that
// answer and not turn it into an exception.
TEST(ConnectionCrypto, BadSignatureIsAVerdict)
{
    Frame f;
    EXPECT_FALSE(f.connection.verifySignature(keyName, "SHA256withRSA", text("data"), text("forged")));
}

TEST(ConnectionCrypto, RandomNumbers)
{
    {
        // The base application offers none: 6 once the access check passed.
        Frame f;
        EXPECT_EQ(raisedBy([&] { f.connection.getRandom(8); }).code, API_INAPPROPRIATE_PROTOCOL_FOR_ACTION);
        EXPECT_EQ(f.recorder.count("ch.restoreAuthentication:33"), 1u);
        // The verification at the end of the access guard runs even though the application refused
        // the request.
        EXPECT_EQ(f.recorder.count("ch.verifyAuthentication"), 1u);
    }
    // The values are the smallest, the next and the largest an unsigned short can hold. The
    // expected size is formed in unsigned int, so 65535 is compared with 65536.
    for (const unsigned short length : {0, 1, 65535}) {
        Frame f(true);
        EXPECT_EQ(f.connection.getRandom(length).size(), length + 1u) << length;
    }
}

// A connection without an application node must fail before it touches the channel, which the
// empty record shows. Frame is not used because it always builds a node.
TEST(ConnectionCrypto, NodeGone)
{
    for (const auto &op : didOperations()) {
        Recorder recorder;
        Failures failures;
        auto channel = boost::make_shared<RecordingChannel>(recorder, failures);
        CardApplicationConnection connection(channel, nullptr, nullptr);
        const Raised raised = raisedBy([&] { op.call(connection, keyName); });
        EXPECT_EQ(raised.code, API_COMMUNICATION_FAILURE);
        EXPECT_FALSE(raised.hasCause);
        EXPECT_TRUE(recorder.calls().empty());
    }
}

} // namespace
