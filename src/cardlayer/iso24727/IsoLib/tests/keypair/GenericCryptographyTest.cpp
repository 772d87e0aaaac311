/*
 * Tests GenericCryptography, the DID over a key pair, without a card: the channel is a null one
 * and a fake application stands behind the DID. A DID is built from ready keys or from an encoded
 * marker; the marker constructor and update leave work pending, keyKind tells which, and write
 * carries it out and returns keyKind to 0. Application, its Engines and the Generator note what
 * the DID asks of them, and the tests compare these notes with the expected order. Refusals are
 * caught by raisedBy and compared by code, where -1 stands for no exception. A Fixture is made
 * anew for each test, but inside one test its application keeps its notes, so loops that compare
 * them clear them first.
 */
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "MarkerBuilder.h"
#include "app/ApplicationException.h"
#include "app/crypto/Engines.h"
#include "card/CardException.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/application/protocol/GenericCryptography.h"
#include "isotest/FakeObjects.h"
#include "isotest/NullChannel.h"
#include "isotest/Raised.h"

using iso24727::application::protocol::GenericCryptography;
using isotest::bytes;
using keypairtest::Attributes;
using keypairtest::Marker;

namespace
{

using isotest::Raised;
using isotest::raisedBy;

// Takes the length from the buffer, so zero bytes inside a value survive the conversion.
std::string str(const qv::Buffer &value)
{
    return std::string(reinterpret_cast<const char *>(value.data()), value.size());
}

// Engines that record what they were asked and answer or fail as told.
struct Engines : app::crypto::ICipher, app::crypto::ISignature {
    const std::string &getAlgorithm() const override { return algorithm; }
    qv::Buffer decipher(card::IChannel &, const qv::Buffer &data) const override { return run("decipher", data); }
    qv::Buffer encipher(card::IChannel &, const qv::Buffer &data) const override { return run("encipher", data); }
    // The two init overloads differ only in the type of the mode, so the noted word "cipher" or
    // "signature" tells which interface the DID used. The mode is noted as its number: 0 when the
    // DID enciphers, 1 when it deciphers.
    void init(card::IChannel &, app::crypto::ICipher::OperationMode mode, const app::object::IKey &key) override
    {
        calls.push_back("cipher init " + std::to_string(mode));
        // Just the address is kept, for comparison with the key the test handed to the DID; the
        // engine does not own it.
        initKey = &key;
    }
    qv::Buffer sign(card::IChannel &, const qv::Buffer &data) const override { return run("sign", data); }
    // run is called for its note and for its possible failure; its result is dropped and the
    // verdict comes from verifies. The slash between the arguments shows their order: data "d" and
    // signature "s" are noted as "verify d/s".
    bool verify(card::IChannel &, const qv::Buffer &first, const qv::Buffer &second) const override
    {
        run("verify " + str(first) + "/" + str(second), first);
        return verifies;
    }
    void init(card::IChannel &, app::crypto::ISignature::OperationMode mode, const app::object::IKey &key) override
    {
        calls.push_back("signature init " + std::to_string(mode));
        initKey = &key;
    }
    // Common path of the engine operations. The call is noted before a failure is thrown, so a
    // failed operation is in the notes too. The answer wraps the input, "m" giving "<m>", which
    // shows that the DID passed the data in and the result out unchanged.
    qv::Buffer run(const std::string &name, const qv::Buffer &data) const
    {
        calls.push_back(name);
        if (failure)
            std::rethrow_exception(failure);
        return bytes("<" + str(data) + ">");
    }

    std::string algorithm = "engine";
    // Mutable because the operations are const in the interfaces yet have to leave a note.
    mutable std::vector<std::string> calls;
    const app::object::IKey *initKey = nullptr;
    // Null means that operations succeed. It is looked at in run alone, so init still works while
    // a failure is set.
    std::exception_ptr failure;
    bool verifies = true;
};

// The fake application with engines by name, a failing read and a failing
// factory on request, and the container-name calls of its card application.
struct Application : isotest::FakeApplication, GenericCryptography::ContainerNames {
    // Gives three kinds of answer by name: "refused" throws, "unknown" returns null, and other
    // identifiers get the engine. The DID has to turn the first two into the same error code.
    boost::shared_ptr<app::crypto::ISignature> getSignature(const std::string &oid) const override
    {
        // Noted before the refusal, so the list also holds identifiers that were turned down.
        asked.push_back("signature " + oid);
        // An application plug-in may refuse an algorithm instead.
        if (oid == "refused")
            BOOST_THROW_EXCEPTION(app::ApplicationException()
                                  << app::tag_error_text("unsupported signature algorithm"));
        return oid == "unknown" ? nullptr : engines;
    }
    boost::shared_ptr<app::crypto::ICipher> getCipher(const std::string &oid) const override
    {
        asked.push_back("cipher " + oid);
        // The same object serves as cipher and as signature, so its notes form one sequence over
        // both kinds of operation.
        return oid == "unknown" ? nullptr : engines;
    }
    void readCardObject(card::IChannel &channel, app::object::ICardObject &object) const override
    {
        // The base goes first so that the read is counted in calls even when it then fails.
        isotest::FakeApplication::readCardObject(channel, object);
        if (readFailure)
            std::rethrow_exception(readFailure);
    }
    // Private keys alone can be made to fail here; a test of this failure therefore needs a marker
    // that brings a private key.
    boost::shared_ptr<app::object::IPrivateKey>
    createPrivateKey(app::object::IPrivateKey::PrivateKeyType type,
                     const std::vector<app::AccessControlRule> &objectRules) const override
    {
        if (factoryFails)
            BOOST_THROW_EXCEPTION(app::InvalidDataException() << app::tag_error_text("no room for keys"));
        return isotest::FakeApplication::createPrivateKey(type, objectRules);
    }
    // The container must point to a string, since it is appended directly. An empty one leaves the
    // blank at the end: key "K1" without a container name is noted as "create K1 ".
    void createContainerName(card::IChannel &, const std::string &key, const char *container) override
    {
        containerCalls.push_back("create " + key + " " + container);
    }
    void adjustContainerName(card::IChannel &, const std::string &from, const std::string &to) override
    {
        containerCalls.push_back("adjust " + from + " " + to);
    }
    void deleteContainerName(card::IChannel &, const std::string &key) override
    {
        containerCalls.push_back("delete " + key);
    }

    boost::shared_ptr<Engines> engines = boost::make_shared<Engines>();
    mutable std::vector<std::string> asked;
    // Null lets reads succeed. Once set, it is thrown at each read until the test sets it back to
    // null.
    std::exception_ptr readFailure;
    bool factoryFails = false;
    std::vector<std::string> containerCalls;
};

// Holds the application, the generator and the channel the DIDs of a test share, and the helpers
// that build keys and DIDs. The helpers return the fake types, so a test can change a key's fields
// after the DID has taken the key.
struct Fixture : ::testing::Test {
    // Sets up two PINs, 0x51 with a flag and 0x55 with the fake's default flags. The access rules
    // a generated private key gets are expected to name them, so changing an identifier here
    // breaks GenerationMakesBothKeysWithRules. The members are initialised before this body runs,
    // so app and generator already exist.
    Fixture()
    {
        auto so = boost::make_shared<isotest::FakePin>(bytes("\x51"));
        so->pinFlags = 0x10;
        auto user = boost::make_shared<isotest::FakePin>(bytes("\x55"));
        app->pins = {so, user};
        // The fixture keeps its own pointer of the concrete type, through which the tests read the
        // counters.
        app->keyPairGenerator = generator;
    }

    // Makes no key material; it counts its runs and notes whether the last one was handed both key
    // objects. The counters are mutable because generate is const.
    struct Generator : app::crypto::IKeyPairGenerator {
        void generate(card::IChannel &, const boost::shared_ptr<app::object::IPrivateKey> &privateKey,
                      const boost::shared_ptr<app::object::IPublicKey> &publicKey) const override
        {
            ++runs;
            bothGiven = privateKey && publicKey;
        }
        mutable int runs = 0;
        mutable bool bothGiven = false;
    };

    // Encodes the marker first, so the DID goes through its own decoding as it would with a
    // caller's bytes. The default name is the one importing() puts into its markers; a marker with
    // another non-empty name is refused.
    std::unique_ptr<GenericCryptography> fromMarker(const Marker &marker, const std::string &name = "K1")
    {
        return std::unique_ptr<GenericCryptography>(
            new GenericCryptography(app, name, marker.encode(), qv::Buffer(), channel));
    }

    // The identifier is what the DID takes its name from and compares between the two keys; the
    // other fields keep the fake's defaults.
    boost::shared_ptr<isotest::FakePrivateKey> privateKey(const std::string &id)
    {
        auto key = boost::make_shared<isotest::FakePrivateKey>();
        key->id = bytes(id);
        return key;
    }
    // Carries a modulus and an exponent besides the identifier, because describe writes both into
    // the marker.
    boost::shared_ptr<isotest::FakePublicKey> publicKey(const std::string &id)
    {
        auto key = boost::make_shared<isotest::FakePublicKey>();
        key->id = bytes(id);
        key->modulus = bytes("\xC5\x1F");
        key->publicExponent = bytes("\x03");
        return key;
    }

    isotest::NullChannel channel;
    boost::shared_ptr<Application> app = boost::make_shared<Application>();
    boost::shared_ptr<Generator> generator = boost::make_shared<Generator>();
};

// A valid import marker for the chosen keys. Each key is listed together with its value, so that a
// test can switch off one flag and get a key without a value. The numbers and the kind of key
// information stay at Marker's defaults.
Marker importing(bool withPublic, bool withPrivate)
{
    Marker marker;
    marker.didName = "K1";
    marker.publicKey = marker.publicValue = withPublic;
    marker.privateKey = marker.privateValue = withPrivate;
    return marker;
}

// Constructor over existing keys.
TEST_F(Fixture, ExistingKeysNameAndIdentifierCheck)
{
    // A null identifier means that the key is absent. The third row has one identifier that begins
    // with the other: 01 02 against 01 02 03 must be refused, so the lengths count as well as the
    // shared bytes. Without keys the DID can still be built and its name is empty.
    struct Case {
        const char *privateId, *publicId;
        int code;
        std::string name;
    } cases[] = {
        {"\x01\x02", "\x01\x02", -1, "\x01\x02"},
        {"\x01\x02", "\x01\x03", 2, ""},
        {"\x01\x02", "\x01\x02\x03", 2, ""},
        {"AB", nullptr, -1, "AB"},
        {nullptr, "CD", -1, "CD"},
        {nullptr, nullptr, -1, ""},
    };
    for (const auto &c : cases) {
        auto priv = c.privateId ? privateKey(c.privateId) : nullptr;
        auto pub = c.publicId ? publicKey(c.publicId) : nullptr;
        std::unique_ptr<GenericCryptography> did;
        // The assignment happens inside the lambda, so did stays null when the constructor throws.
        const Raised raised = raisedBy([&] { did.reset(new GenericCryptography(app, priv, pub)); });
        EXPECT_EQ(raised.code, c.code);
        if (c.code == 2) {
            EXPECT_EQ(raised.cause, "cannot create DID: IDs of private and public key are different");
            // Nothing was built in this case, and the checks below would follow a null pointer.
            continue;
        }
        ASSERT_TRUE(did);
        EXPECT_EQ(did->getName(), c.name);
        // Keys that are there already leave nothing to write.
        EXPECT_EQ(did->keyKind(), 0);
        EXPECT_EQ(did->algorithm(), "1.2.840.113549.1.1.1");
    }
}

// The marker constructor: every refusal with its code and text.
TEST_F(Fixture, MarkerRefusals)
{
    // Each row spoils one thing in a marker that is otherwise accepted, so the error belongs to
    // that change. The rows on p and q concern the inverse of p modulo q: a q below 2 gives no
    // modulus to work with, and with p = q = 13 the remainder is 0, which has no inverse. The zero
    // p is built with a length because a literal would end at the zero byte and be empty.
    struct Case {
        const char *what;
        std::function<void(Marker &)> change;
        int code;
        std::string cause;
    } cases[] = {
        {"other name", [](Marker &m) { m.didName = "K2"; }, 2, "marker didname differs from DID's name"},
        {"no key info", [](Marker &m) { m.info = Marker::NO_INFO; }, 2, "no key information provided"},
        {"other info", [](Marker &m) { m.info = Marker::OTHER_INFO; }, 2,
         "symmetric key on token not supported by this version"},
        {"other key", [](Marker &m) { m.info = Marker::OTHER_KEY; }, 2,
         "dsa key on token not supported by this version"},
        {"no keys", [](Marker &m) { m.publicKey = m.privateKey = false; }, 2, "error in marker: no keys to be created"},
        {"no private value", [](Marker &m) { m.privateValue = false; }, 2,
         "error in marker: no private key value provided"},
        {"no public value", [](Marker &m) { m.publicValue = false; }, 2,
         "error in marker: no public key value provided"},
        {"removal", [](Marker &m) { m.info = Marker::NULL_2; }, 2, "error in marker: incorrect paramter for create"},
        {"q is 1", [](Marker &m) { m.q = "\x01"; }, 2, "error in marker: prime2 must be at least 2"},
        {"q is empty", [](Marker &m) { m.q = ""; }, 2, "error in marker: prime2 must be at least 2"},
        {"p equals q", [](Marker &m) { m.p = m.q; }, 2, "error in marker: prime1 has no inverse modulo prime2"},
        {"p is zero", [](Marker &m) { m.p = std::string(1, '\0'); }, 2,
         "error in marker: prime1 has no inverse modulo prime2"},
        {"access bit 5",
         [](Marker &m) {
             // The attributes have to be assigned before a field can be reached through them.
             m.publicAttributes = Attributes();
             m.publicAttributes->access = std::vector<unsigned>{5};
         },
         19, "key access flags alwaysAuthenticate and wrapWithTrusted are not supported by this version"},
        {"access bit 6",
         [](Marker &m) {
             m.privateAttributes = Attributes();
             // Bit 0 is accepted by itself, as KeyAttributesMapBothWays shows; here it stands
             // beside bit 6 to check that one accepted bit does not let the other through. The
             // code is 19 for an unsupported feature, against 2 for the marker errors above.
             m.privateAttributes->access = std::vector<unsigned>{0, 6};
         },
         19, "key access flags alwaysAuthenticate and wrapWithTrusted are not supported by this version"},
    };
    for (const auto &c : cases) {
        // Built again for each row, so that no change carries over to the next one.
        Marker marker = importing(true, true);
        c.change(marker);
        const Raised raised = raisedBy([&] { fromMarker(marker); });
        EXPECT_EQ(raised.code, c.code) << c.what;
        EXPECT_EQ(raised.cause, c.cause) << c.what;
    }
}

// Failures from below the DID, in the decoder and in the application's key factory, must reach the
// caller as code 2 with a cause. The bytes 30 03 04 01 are a sequence that announces three bytes
// and has two, so decoding stops early.
TEST_F(Fixture, CodecAndPluginErrorsAreCode2)
{
    const Raised bad =
        raisedBy([&] { GenericCryptography(app, "K1", bytes("\x30\x03\x04\x01"), qv::Buffer(), channel); });
    EXPECT_EQ(bad.code, 2);
    EXPECT_TRUE(bad.hasCause);
    EXPECT_FALSE(bad.cause.empty());
    app->factoryFails = true;
    // The marker brings a private key and no public one, since createPrivateKey is the factory
    // call that fails.
    const Raised plugin = raisedBy([&] { fromMarker(importing(false, true)); });
    EXPECT_EQ(plugin.code, 2);
    // Searched for rather than compared, so the DID may put more text around the plug-in's words.
    EXPECT_NE(plugin.cause.find("no room for keys"), std::string::npos);
}

// Generation has two steps: the constructor prepares both key objects with name, length, label and
// rules, and write runs the generator and then names the container.
TEST_F(Fixture, GenerationMakesBothKeysWithRules)
{
    Marker marker;
    // An empty name in the marker does not count as a different name; the DID and both keys take
    // "K1" from the constructor's argument.
    marker.didName = "";
    marker.info = Marker::GENERATE;
    marker.modulusBits = 2048;
    marker.containerName = std::string("box");
    // Attributes go to the private key alone, and the public key must come out without a label.
    marker.privateAttributes = Attributes();
    marker.privateAttributes->label = std::string("sign key");
    auto did = fromMarker(marker);
    // Kind 6 marks a generation that is still to be carried out.
    EXPECT_EQ(did->keyKind(), 6);
    EXPECT_EQ(did->modulusBits(), 2048);
    EXPECT_EQ(did->containerName(), "box");
    ASSERT_TRUE(did->privateKey() && did->publicKey());
    EXPECT_EQ(did->privateKey()->getModulusLength(), 2048);
    EXPECT_EQ(did->publicKey()->getModulusLength(), 2048);
    EXPECT_EQ(str(did->privateKey()->getId()), "K1");
    EXPECT_EQ(str(did->publicKey()->getId()), "K1");
    EXPECT_EQ(*did->privateKey()->getLabel(), "sign key");
    EXPECT_FALSE(did->publicKey()->getLabel());
    const auto &rules = did->privateKey()->getAccessControlRules();
    // The access modes are bit sets: 10 is 8 + 2 and shares no bit with 4, so the two rules never
    // speak about the same operation. Either PIN satisfies the first rule, while the second asks
    // for 0x55 alone.
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].accessMode, 10);
    EXPECT_EQ(rules[1].accessMode, 4);
    // The pointer form of the cast gives null for another condition type, and the assertion stops
    // the test before it is used.
    auto *either = dynamic_cast<const app::OrSecurityCondition *>(rules[0].condition.get());
    ASSERT_TRUE(either);
    ASSERT_EQ(either->conditions.size(), 2u);
    EXPECT_EQ(str(dynamic_cast<const app::AuthIdSecurityCondition &>(*either->conditions[0]).getAuthId()), "\x51");
    // Compares the pointers: both rules refer to the same condition object, and an equal copy
    // would fail here.
    EXPECT_EQ(either->conditions[1], rules[1].condition);
    EXPECT_EQ(str(dynamic_cast<const app::AuthIdSecurityCondition &>(*rules[1].condition).getAuthId()), "\x55");
    EXPECT_TRUE(did->publicKey()->getAccessControlRules().empty());

    // The cast picks the container-name side of the fake, which is where the "create K1 box" note
    // comes from.
    did->write(channel, static_cast<GenericCryptography::ContainerNames &>(*app));
    EXPECT_EQ(generator->runs, 1);
    EXPECT_TRUE(generator->bothGiven);
    EXPECT_EQ(app->containerCalls, std::vector<std::string>{"create K1 box"});
    EXPECT_EQ(did->keyKind(), 0);
    // Nothing pending: a second write generates nothing.
    did->write(channel, static_cast<GenericCryptography::ContainerNames &>(*app));
    EXPECT_EQ(generator->runs, 1);
}

// The three import forms and their kinds: 3 for a public key, 4 for a private key, 5 for both. A
// key the marker does not list must not be created.
TEST_F(Fixture, ImportSetsCrtPartsInOrder)
{
    struct Case {
        bool pub, priv;
        int kind;
    } cases[] = {{true, false, 3}, {false, true, 4}, {true, true, 5}};
    for (const auto &c : cases) {
        auto did = fromMarker(importing(c.pub, c.priv));
        EXPECT_EQ(did->keyKind(), c.kind);
        EXPECT_EQ(bool(did->publicKey()), c.pub);
        EXPECT_EQ(bool(did->privateKey()), c.priv);
        if (c.priv) {
            // The private parts are read from the fake's own fields, hence the cast to the
            // concrete type.
            auto &key = dynamic_cast<isotest::FakePrivateKey &>(*did->privateKey());
            EXPECT_EQ(str(key.p), "\x0B");
            EXPECT_EQ(str(key.q), "\x0D");
            EXPECT_EQ(str(key.dp), "\x07");
            EXPECT_EQ(str(key.dq), "\x05");
            // 11 * 6 = 66 = 5 * 13 + 1.
            EXPECT_EQ(str(key.pInv), "\x06");
            // The inverse the other way round: 13 * 6 = 78 = 7 * 11 + 1.
            EXPECT_EQ(str(key.qInv), "\x06");
            EXPECT_EQ(str(key.publicExponent), "\x01\x00\x01");
            EXPECT_EQ(str(key.id), "K1");
        }
        if (c.pub) {
            EXPECT_EQ(str(did->publicKey()->getModulus()), "\xC5\x1F");
            EXPECT_EQ(str(did->publicKey()->getPublicExponent()), "\x01\x00\x01");
        }
    }
}

// The attribute mapping both ways: a marker's attributes set on the key, the
// key described again.
TEST_F(Fixture, KeyAttributesMapBothWays)
{
    // The marker counts bits from the high end. Usage bit n becomes 0x200 shifted right by n, so
    // {1, 2, 6} gives 0x100 + 0x080 + 0x008 = 0x188. Access bits 0 to 4 become 0x10 shifted right
    // by n, so {1, 2, 3} gives 0x0E. Access bits 7 and 8 go into a separate flag byte as 0x02 and
    // 0x01; 5 and 6 are refused and so are missing here.
    struct Case {
        std::vector<unsigned> usage;
        std::vector<unsigned> access;
        unsigned short usageWord;
        unsigned char accessByte, flagByte;
    } cases[] = {
        {{0}, {0}, 0x200, 0x10, 0x00},
        {{9}, {4}, 0x001, 0x01, 0x00},
        {{1, 2, 6}, {1, 2, 3}, 0x188, 0x0E, 0x00},
        {{3, 4, 5, 7, 8}, {7}, 0x076, 0x00, 0x02},
        {{}, {8}, 0x000, 0x00, 0x01},
        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 1, 2, 3, 4, 7, 8}, 0x3FF, 0x1F, 0x03},
    };
    for (const auto &c : cases) {
        Marker marker = importing(true, false);
        marker.publicAttributes = Attributes();
        marker.publicAttributes->usage = c.usage;
        marker.publicAttributes->access = c.access;
        marker.publicAttributes->label = std::string("label");
        // A leap day with a time of day: the day must survive the conversion both ways.
        marker.publicAttributes->subject = std::string("CN=x");
        marker.publicAttributes->startDate = std::string("20240229123456Z");
        marker.publicAttributes->endDate = std::string("20301231000000Z");
        auto did = fromMarker(marker);
        const auto &key = *did->publicKey();
        EXPECT_EQ(key.getUsage(), c.usageWord);
        EXPECT_EQ(*key.getAccessFlags(), c.accessByte);
        EXPECT_EQ(*key.getFlags(), c.flagByte);
        EXPECT_EQ(*key.getLabel(), "label");
        EXPECT_EQ(str(*key.getSubjectName()), "CN=x");
        EXPECT_EQ(key.getStartDate()->year, 2024);
        EXPECT_EQ(key.getStartDate()->month, 2);
        EXPECT_EQ(key.getStartDate()->day, 29);

        std::string protocol, protocol2;
        // The second marker is filled beforehand so that the test can see describe leave it alone,
        // although the second protocol is written.
        qv::Buffer out, second = bytes("untouched");
        did->describe(channel, protocol, out, protocol2, second);
        EXPECT_EQ(protocol, "1.0.24727.3.0.0.2");
        EXPECT_EQ(protocol2, "1.0.24727.3.0.0.2");
        EXPECT_EQ(str(second), "untouched");
        const auto described = keypairtest::decode(out);
        const auto &attr = described.publicAttributes;
        EXPECT_EQ(attr.usage, c.usage);
        EXPECT_TRUE(attr.hasAccess);
        // The access list is put together again from both bytes: in the row with {7} the access
        // byte is 0 and the bit comes back from the flag byte.
        EXPECT_EQ(attr.access, c.access);
        EXPECT_EQ(*attr.label, "label");
        EXPECT_EQ(*attr.subject, "CN=x");
        // The time of day is dropped.
        EXPECT_EQ(*attr.startDate, "20240229000000Z");
        EXPECT_EQ(*attr.endDate, "20301231000000Z");
    }
}

// Covers what describe reads, what it writes for keys without attributes, and when it refuses. The
// order matters: the first DID has read its keys before failures are set and identifiers changed.
TEST_F(Fixture, DescribeReadsEachKeyOnceAndChecksNames)
{
    auto priv = privateKey("K9");
    auto pub = publicKey("K9");
    GenericCryptography did(app, priv, pub);
    std::string p1, p2;
    qv::Buffer marker, second;
    did.describe(channel, p1, marker, p2, second);
    did.describe(channel, p1, marker, p2, second);
    // Two keys described twice make two reads, not four.
    EXPECT_EQ(app->calls, (std::vector<std::string>{"read", "read"}));
    const auto described = keypairtest::decode(marker);
    EXPECT_EQ(described.didName, "K9");
    EXPECT_EQ(described.algorithm, "1.2.840.113549.1.1.1");
    EXPECT_FALSE(described.containerName);
    EXPECT_EQ(described.modulus, "\xC5\x1F");
    EXPECT_EQ(described.exponent, "\x03");
    EXPECT_TRUE(described.privateValue);
    // The private part repeats the modulus of the public key and leaves its exponents empty.
    EXPECT_EQ(described.privateModulus, "\xC5\x1F");
    EXPECT_EQ(described.privateExponentsEmpty, "empty");
    EXPECT_FALSE(described.publicAttributes.hasAccess);
    EXPECT_TRUE(described.publicAttributes.usage.empty());

    // A private key the card, or the application plug-in, will not let be
    // read is described.
    for (const std::exception_ptr &refusal : {std::make_exception_ptr(card::OperationNotSupportedException()),
                                              std::make_exception_ptr(app::OperationNotSupportedException())}) {
        app->readFailure = refusal;
        // A new DID for each refusal, since one that has read its key would not read it again.
        GenericCryptography privateOnly(app, privateKey("P"), nullptr);
        privateOnly.describe(channel, p1, marker, p2, second);
        EXPECT_EQ(keypairtest::decode(marker).didName, "P");
        EXPECT_FALSE(keypairtest::decode(marker).privateValue);
    }
    // Taken back so that the refusals below come from the DID's own checks and not from a read.
    app->readFailure = nullptr;

    // The constructor accepts a DID without keys; it is describe that refuses it.
    GenericCryptography none(app, nullptr, nullptr);
    const Raised empty = raisedBy([&] { none.describe(channel, p1, marker, p2, second); });
    EXPECT_EQ(empty.code, 2);
    EXPECT_EQ(empty.cause, "both the private and the public key are NULL");

    // Identifiers changed behind the DID's back.
    priv->id = bytes("A");
    pub->id = bytes("B");
    // The constructor saw "K9" on both keys, so this error shows that describe compares the
    // identifiers again.
    const Raised differ = raisedBy([&] { did.describe(channel, p1, marker, p2, second); });
    EXPECT_EQ(differ.code, 2);
    EXPECT_EQ(differ.cause, "public and private key have different didnames");
}

// One update: the keys the DID starts with, the change to a neutral marker, and the expected
// result. The kind is keyKind after the update, and a refused update has to leave it at 0.
struct UpdateCase {
    const char *what;
    bool pub, priv;
    std::function<void(Marker &)> change;
    int code;
    std::string cause;
    int kind;
};

// The kinds expected here tell what write will have to do: 1 removes the private key, 2 removes
// the public one, 3, 4 and 5 add a public value, a private value or both, and 7, 8 and 9 change
// the public key, the private key or both. A rename changes every key the DID has, so it gives 7,
// 8 or 9 depending on the keys present.
TEST_F(Fixture, UpdateAlternatives)
{
    // Fills in the attributes only; the row itself has to list the key in the marker with
    // publicKey or privateKey.
    auto attrs = [](Marker &m, bool onPublic, bool onPrivate) {
        Attributes a;
        a.label = std::string("new");
        if (onPublic)
            m.publicAttributes = a;
        if (onPrivate)
            m.privateAttributes = a;
    };
    const UpdateCase cases[] = {
        {"algorithm", true, true, [](Marker &m) { m.algorithm = std::string("1.2.3"); }, 2,
         "algorithm OID cannot be modified", 0},
        {"same algorithm, no key info", true, true,
         [](Marker &m) {
             // Repeating the DID's own algorithm is no change. Missing key information is accepted
             // here, whereas the marker constructor refuses it.
             m.algorithm = std::string("1.2.840.113549.1.1.1");
             m.info = Marker::NO_INFO;
         },
         -1, "", 0},
        {"other info", true, true, [](Marker &m) { m.info = Marker::OTHER_INFO; }, 19,
         "symmetric key on token not supported by this version", 0},
        {"other key", true, true, [](Marker &m) { m.info = Marker::OTHER_KEY; }, 19,
         "dsa on token not supported by this version", 0},
        {"container differs", true, true, [](Marker &m) { m.containerName = std::string("other"); }, 2,
         "containername cannot be modified", 0},
        {"generate", true, true, [](Marker &m) { m.info = Marker::GENERATE; }, 2,
         "generated keys on token cannot be updated", 0},
        {"remove public", true, true, [](Marker &m) { m.info = Marker::NULL_2; }, -1, "", 2},
        {"remove public, no private", true, false, [](Marker &m) { m.info = Marker::NULL_2; }, 6,
         "operation not allowed", 0},
        {"remove private", true, true, [](Marker &m) { m.info = Marker::NULL_3; }, -1, "", 1},
        {"remove private, no public", false, true, [](Marker &m) { m.info = Marker::NULL_3; }, 6,
         "operation not allowed", 0},
        {"public value over public", true, true, [](Marker &m) { m.publicKey = m.publicValue = true; }, 2,
         "update of modulus and/or public exponent not allowed", 0},
        {"public value", false, true, [](Marker &m) { m.publicKey = m.publicValue = true; }, -1, "", 3},
        {"public attributes", true, true,
         [&](Marker &m) {
             m.publicKey = true;
             attrs(m, true, false);
         },
         -1, "", 7},
        {"public attributes, no public", false, true,
         [&](Marker &m) {
             m.publicKey = true;
             attrs(m, true, false);
         },
         2, "no public key value provided for update", 0},
        {"private value over private", true, true, [](Marker &m) { m.privateKey = m.privateValue = true; }, 2,
         "update of key parameter not allowed", 0},
        {"private value", true, false, [](Marker &m) { m.privateKey = m.privateValue = true; }, -1, "", 4},
        {"both values", false, false,
         [](Marker &m) { m.publicKey = m.publicValue = m.privateKey = m.privateValue = true; }, -1, "", 5},
        {"public attributes and private value", true, false,
         [&](Marker &m) {
             // Each half would be accepted alone, as kinds 7 and 4, but no kind stands for the two
             // together, so the update is refused as a whole.
             m.publicKey = true;
             attrs(m, true, false);
             m.privateKey = m.privateValue = true;
         },
         2, "", 0},
        {"private attributes", true, true,
         [&](Marker &m) {
             m.privateKey = true;
             attrs(m, false, true);
         },
         -1, "", 8},
        {"private without attributes", true, true, [](Marker &m) { m.privateKey = true; }, -1, "", 0},
        {"both attributes", true, true,
         [&](Marker &m) {
             m.publicKey = m.privateKey = true;
             attrs(m, true, true);
         },
         -1, "", 9},
        {"public value then private attributes", false, true,
         [&](Marker &m) {
             // The public half is acceptable by itself. After the refusal the DID must again be
             // without a public key, which the comparison with the null pub below checks.
             m.publicKey = m.publicValue = true;
             m.privateKey = true;
             attrs(m, false, true);
         },
         2, "", 0},
        {"private attributes, no private", true, false,
         [&](Marker &m) {
             m.privateKey = true;
             attrs(m, false, true);
         },
         2, "no private key value provided for update", 0},
        {"rename both", true, true, [](Marker &m) { m.didName = "K2"; }, -1, "", 9},
        {"rename public", true, false, [](Marker &m) { m.didName = "K2"; }, -1, "", 7},
        {"rename private", false, true, [](Marker &m) { m.didName = "K2"; }, -1, "", 8},
        {"access bit 5", true, true,
         [](Marker &m) {
             m.publicKey = true;
             m.publicAttributes = Attributes();
             // The new label stands beside the refused access bit, so the check for "old" below
             // shows that no part of the attributes stays.
             m.publicAttributes->label = std::string("new");
             m.publicAttributes->access = std::vector<unsigned>{5};
         },
         19, "key access flags alwaysAuthenticate and wrapWithTrusted are not supported by this version", 0},
    };
    for (const auto &c : cases) {
        auto priv = c.priv ? privateKey("K1") : nullptr;
        auto pub = c.pub ? publicKey("K1") : nullptr;
        // The old label makes an update that was only half undone visible.
        if (priv)
            priv->label = std::string("old");
        if (pub)
            pub->label = std::string("old");
        GenericCryptography did(app, priv, pub);
        Marker marker;
        // Taken from the DID, because the row without keys has an empty name and "K1" would turn
        // it into a rename.
        marker.didName = did.getName();
        marker.info = Marker::PAIR;
        // An empty container name must pass as no change in the rows that do not touch it.
        marker.containerName = std::string("");
        c.change(marker);
        // A DID whose container is known refuses another one.
        if (c.cause == "containername cannot be modified") {
            // Makes "box" known to the DID through an update that changes no key, so that "other"
            // in the second update is a real difference.
            Marker first;
            first.didName = "K1";
            first.containerName = std::string("box");
            did.update(channel, {first.encode()}, {});
        }
        const Raised raised = raisedBy([&] { did.update(channel, {marker.encode()}, {}); });
        EXPECT_EQ(raised.code, c.code) << c.what;
        EXPECT_EQ(raised.cause, c.cause) << c.what;
        EXPECT_EQ(did.keyKind(), c.kind) << c.what;
        if (c.code != -1) {
            // Undone: the keys, their labels and the name are as before.
            EXPECT_EQ(did.privateKey(), priv) << c.what;
            // Compares pointers, so the very key objects from before have to be back, or null
            // where there was none.
            EXPECT_EQ(did.publicKey(), pub) << c.what;
            // "K1" can be expected outright, because each refused row starts with at least one key
            // of that name.
            EXPECT_EQ(did.getName(), "K1") << c.what;
            if (priv) {
                EXPECT_EQ(*priv->label, "old") << c.what;
            }
            if (pub) {
                EXPECT_EQ(*pub->label, "old") << c.what;
            }
        }
    }
}

TEST_F(Fixture, UpdateMarkerCountAndDiscard)
{
    auto pub = publicKey("K1");
    GenericCryptography did(app, privateKey("K1"), pub);
    // Neither entry could be decoded, yet the error speaks of the count: the number of markers is
    // checked first.
    const Raised two = raisedBy([&] { did.update(channel, {bytes("x"), bytes("y")}, {}); });
    EXPECT_EQ(two.code, 2);
    EXPECT_EQ(two.cause, "only one marker supported");
    // An empty list is accepted and changes nothing.
    did.update(channel, {}, {});
    EXPECT_EQ(did.keyKind(), 0);

    Marker rename;
    rename.didName = "K2";
    rename.info = Marker::NO_INFO;
    did.update(channel, {rename.encode()}, {});
    EXPECT_EQ(did.getName(), "K2");
    // update changes the identifier in the key object at once, before anything is written. That is
    // why discardUpdate has to put it back.
    EXPECT_EQ(str(pub->id), "K2");
    EXPECT_TRUE(did.nameChanged());
    // The old name is kept because write needs it to move the container name from "K1" to "K2".
    EXPECT_EQ(did.previousName(), "K1");
    // The caller was refused: nothing of the update stays.
    did.discardUpdate();
    EXPECT_EQ(did.getName(), "K1");
    EXPECT_EQ(str(pub->id), "K1");
    EXPECT_FALSE(did.nameChanged());
    EXPECT_EQ(did.keyKind(), 0);
    // After the discard nothing is pending, so write must not touch the card.
    did.write(channel, static_cast<GenericCryptography::ContainerNames &>(*app));
    EXPECT_TRUE(app->written.empty());

    // A sequence that announces one byte and ends there.
    const Raised undecodable = raisedBy([&] { did.update(channel, {bytes("\x30\x01")}, {}); });
    EXPECT_EQ(undecodable.code, 2);
}

// Follows an update through write for each kind of change, comparing the calls on card objects
// with those on container names. The container belongs to the private key: a public value alone
// makes no container call, and removing the private key deletes the name while removing the public
// one does not.
TEST_F(Fixture, WriteByKeyKind)
{
    // calls covers update and write together, so a key object created by update comes before its
    // write. In the row with both values the DID has neither name nor container, which is why the
    // expected note is "create" followed by two blanks.
    struct Case {
        const char *what;
        bool pub, priv;
        std::function<void(Marker &)> change;
        std::vector<std::string> calls;
        std::vector<std::string> containers;
        bool publicLeft, privateLeft;
    } cases[] = {
        {"public value",
         false,
         true,
         [](Marker &m) { m.publicKey = m.publicValue = true; },
         {"createPublicKey", "write"},
         {},
         true,
         true},
        {"private value",
         true,
         false,
         [](Marker &m) { m.privateKey = m.privateValue = true; },
         {"createPrivateKey", "write"},
         {"create K1 "},
         true,
         true},
        {"both values",
         false,
         false,
         [](Marker &m) { m.publicKey = m.publicValue = m.privateKey = m.privateValue = true; },
         {"createPublicKey", "createPrivateKey", "write", "write"},
         {"create  "},
         true,
         true},
        {"remove private",
         true,
         true,
         [](Marker &m) { m.info = Marker::NULL_3; },
         {"delete"},
         {"delete K1"},
         true,
         false},
        {"remove public", true, true, [](Marker &m) { m.info = Marker::NULL_2; }, {"delete"}, {}, false, true},
        {"rename both",
         true,
         true,
         [](Marker &m) { m.didName = "K2"; },
         {"write", "write"},
         {"adjust K1 K2"},
         true,
         true},
        {"rename public", true, false, [](Marker &m) { m.didName = "K2"; }, {"write"}, {"adjust K1 K2"}, true, false},
        {"import private and rename",
         true,
         false,
         [](Marker &m) {
             // A private key arrives together with a new name: the old public key is written again
             // under "K2", and the container is adjusted from the old name instead of created.
             m.didName = "K2";
             m.privateKey = m.privateValue = true;
         },
         {"createPrivateKey", "write", "write"},
         {"adjust K1 K2"},
         true,
         true},
    };
    for (const auto &c : cases) {
        // The application serves all the rows, so its notes have to be emptied before each one.
        app->calls.clear();
        app->containerCalls.clear();
        GenericCryptography did(app, c.priv ? privateKey("K1") : nullptr, c.pub ? publicKey("K1") : nullptr);
        Marker marker;
        marker.didName = did.getName();
        c.change(marker);
        did.update(channel, {marker.encode()}, {});
        did.write(channel, static_cast<GenericCryptography::ContainerNames &>(*app));
        EXPECT_EQ(app->calls, c.calls) << c.what;
        EXPECT_EQ(app->containerCalls, c.containers) << c.what;
        EXPECT_EQ(bool(did.publicKey()), c.publicLeft) << c.what;
        EXPECT_EQ(bool(did.privateKey()), c.privateLeft) << c.what;
        EXPECT_EQ(did.keyKind(), 0) << c.what;
        EXPECT_FALSE(did.nameChanged()) << c.what;
        // write ends the rename as well; the old name must not be left for a later write to use.
        EXPECT_TRUE(did.previousName().empty()) << c.what;
    }
}

TEST_F(Fixture, WriteErrorsAndDestroy)
{
    auto did = fromMarker(importing(false, true));
    app->factoryFails = false;
    // Lets each row choose the exception a write throws. fail has to be set before the DID writes,
    // because calling an empty std::function throws an exception of its own.
    struct Failing : Application {
        void writeCardObject(card::IChannel &, const app::object::ICardObject &) const override { fail(); }
        std::function<void()> fail;
    };
    // A card without room for the key says so (7, the card's memory); the
    // host's lack of memory is 7 too, but not the card's; other failures
    // are 20.
    struct Failure {
        // first throws the failure, second is the code the DID must answer with, and cardMemory
        // tells the two cases of code 7 apart.
        std::function<void()> first;
        int second;
        bool cardMemory;
    };
    const Failure failures[] = {
        {[] { BOOST_THROW_EXCEPTION(card::InvalidDataException()); }, 20, false},
        {[] { BOOST_THROW_EXCEPTION(app::ApplicationException() << app::tag_error_text("refused")); }, 20, false},
        {[] { BOOST_THROW_EXCEPTION(app::OutOfMemoryException() << app::tag_error_text("no room")); }, 7, true},
        {[] { throw std::bad_alloc(); }, 7, false},
    };
    for (const auto &failure : failures) {
        auto failing = boost::make_shared<Failing>();
        // A new application does not have the PINs that the fixture's constructor set, so they are
        // copied over.
        failing->pins = app->pins;
        failing->fail = failure.first;
        GenericCryptography other(failing, "K1", importing(false, true).encode(), {}, channel);
        const Raised raised =
            raisedBy([&] { other.write(channel, static_cast<GenericCryptography::ContainerNames &>(*failing)); });
        EXPECT_EQ(raised.code, failure.second);
        EXPECT_EQ(raised.cardMemory, failure.cardMemory);
        // The container is named only after the key has been written, so a failed write leaves no
        // name behind.
        EXPECT_TRUE(failing->containerCalls.empty());
        // The pending work is dropped even when write fails; calling write again would not repeat
        // the import.
        EXPECT_EQ(other.keyKind(), 0);
    }

    // Destroy: both keys with the container, a public key alone without.
    app->calls.clear();
    GenericCryptography both(app, privateKey("K1"), publicKey("K1"));
    both.destroy(channel, static_cast<GenericCryptography::ContainerNames &>(*app));
    EXPECT_EQ(app->calls, (std::vector<std::string>{"delete", "delete"}));
    EXPECT_EQ(app->containerCalls, std::vector<std::string>{"delete K1"});
    // The DID lets go of the key objects once they are deleted from the card.
    EXPECT_FALSE(both.privateKey() || both.publicKey());
    app->containerCalls.clear();
    GenericCryptography publicOnly(app, nullptr, publicKey("K1"));
    publicOnly.destroy(channel, static_cast<GenericCryptography::ContainerNames &>(*app));
    EXPECT_TRUE(app->containerCalls.empty());

    struct DeleteFails : Application {
        void deleteCardObject(card::IChannel &, const app::object::ICardObject &) const override
        {
            BOOST_THROW_EXCEPTION(app::OperationNotSupportedException() << app::tag_error_text("cannot delete"));
        }
    };
    auto deleteFails = boost::make_shared<DeleteFails>();
    GenericCryptography stuck(deleteFails, privateKey("K1"), nullptr);
    const Raised destroyed =
        raisedBy([&] { stuck.destroy(channel, static_cast<GenericCryptography::ContainerNames &>(*deleteFails)); });
    // An unsupported deletion is answered with 2, unlike the failed writes above, which give 20 or
    // 7.
    EXPECT_EQ(destroyed.code, 2);
    EXPECT_NE(destroyed.cause.find("cannot delete"), std::string::npos);
}

// Follows each operation to the engine: which key it is initialised with, in which mode, under
// which algorithm, and how failures are turned into codes. The first DID reads its two keys once
// for all six calls.
TEST_F(Fixture, CryptographicOperations)
{
    auto priv = privateKey("K1");
    auto pub = publicKey("K1");
    GenericCryptography did(app, priv, pub);
    auto &e = *app->engines;

    EXPECT_EQ(str(did.encipher(channel, bytes("m"))), "<m>");
    // Enciphering works with the public key and deciphering with the private one; the stored
    // address shows which was passed.
    EXPECT_EQ(e.initKey, pub.get());
    EXPECT_EQ(str(did.decipher(channel, bytes("c"))), "<c>");
    EXPECT_EQ(e.initKey, priv.get());
    // An empty algorithm falls back to the DID's own, as the list of requested identifiers below
    // confirms.
    EXPECT_EQ(str(did.sign(channel, "", bytes("d"))), "<d>");
    EXPECT_EQ(str(did.sign(channel, "1.2.840.113549.1.1.11", bytes("d"))), "<d>");
    EXPECT_TRUE(did.verifySignature(channel, "", bytes("d"), bytes("s")));
    e.verifies = false;
    // A signature that does not match is a result, not an exception.
    EXPECT_FALSE(did.verifySignature(channel, "", bytes("d"), bytes("s")));
    // Each operation initialises the engine anew, directly before using it. Mode 0 is for
    // enciphering and signing, 1 for deciphering and verifying.
    EXPECT_EQ(e.calls, (std::vector<std::string>{"cipher init 0", "encipher", "cipher init 1", "decipher",
                                                 "signature init 0", "sign", "signature init 0", "sign",
                                                 "signature init 1", "verify d/s", "signature init 1", "verify d/s"}));
    EXPECT_EQ(app->asked,
              (std::vector<std::string>{"cipher 1.2.840.113549.1.1.1", "cipher 1.2.840.113549.1.1.1",
                                        "signature 1.2.840.113549.1.1.1", "signature 1.2.840.113549.1.1.11",
                                        "signature 1.2.840.113549.1.1.1", "signature 1.2.840.113549.1.1.1"}));
    // Each key read once.
    EXPECT_EQ(app->calls, (std::vector<std::string>{"read", "read"}));

    const Raised unknown = raisedBy([&] { did.sign(channel, "unknown", bytes("d")); });
    // A null engine gives 14 without a cause.
    EXPECT_EQ(unknown.code, 14);
    EXPECT_FALSE(unknown.hasCause);
    // An application that refuses the algorithm answers the same.
    const Raised refused = raisedBy([&] { did.sign(channel, "refused", bytes("d")); });
    EXPECT_EQ(refused.code, 14);

    struct Failure {
        std::exception_ptr error;
        int code;
    } failures[] = {
        {std::make_exception_ptr(card::AccessViolationException() << card::tag_error_text("no rights")), 15},
        {std::make_exception_ptr(card::InvalidDataException() << card::tag_error_text("broken")), 20},
    };
    for (const auto &f : failures) {
        // Engine failures keep their cause: the card's access violation becomes 15, its other
        // error 20, for signing and deciphering alike.
        e.failure = f.error;
        const Raised signed_ = raisedBy([&] { did.sign(channel, "", bytes("d")); });
        EXPECT_EQ(signed_.code, f.code);
        EXPECT_TRUE(signed_.hasCause);
        const Raised deciphered = raisedBy([&] { did.decipher(channel, bytes("d")); });
        EXPECT_EQ(deciphered.code, f.code);
    }
    // Cleared because the DIDs below use the same engine.
    e.failure = nullptr;

    // Missing keys are refused with 6, never used.
    GenericCryptography publicOnly(app, nullptr, pub), privateOnly(app, priv, nullptr);
    // The calls run while this list is being built, so the loop body only compares what they
    // raised.
    for (const Raised &r : {raisedBy([&] { publicOnly.sign(channel, "", bytes("d")); }),
                            raisedBy([&] { publicOnly.decipher(channel, bytes("d")); }),
                            raisedBy([&] { privateOnly.encipher(channel, bytes("d")); }),
                            raisedBy([&] { privateOnly.verifySignature(channel, "", bytes("d"), bytes("s")); })}) {
        EXPECT_EQ(r.code, 6);
        EXPECT_FALSE(r.hasCause);
    }

    // An unreadable private key still signs; an unreadable public key fails.
    // The refusal comes from the card or from the application plug-in.
    for (const bool fromCard : {true, false}) {
        app->readFailure = fromCard ? std::make_exception_ptr(card::OperationNotSupportedException())
                                    : std::make_exception_ptr(app::OperationNotSupportedException());
        // Needs new keys and a new DID, since the first one has read its keys and would not meet
        // the failure.
        GenericCryptography fresh(app, privateKey("K1"), publicKey("K1"));
        // The private key is handed to the engine as it is when reading it is not supported;
        // nothing from the read is needed to use it.
        EXPECT_EQ(str(fresh.decipher(channel, bytes("c"))), "<c>");
        EXPECT_EQ(str(fresh.sign(channel, "", bytes("s"))), "<s>");
        // The plug-in's refusal passes unchanged (the service frame answers 2).
        if (fromCard)
            EXPECT_EQ(raisedBy([&] { fresh.encipher(channel, bytes("m")); }).code, 20);
        else
            EXPECT_THROW(fresh.encipher(channel, bytes("m")), app::OperationNotSupportedException);
    }
}

TEST_F(Fixture, AccessAnswers)
{
    // The cast allows combinations of access bits in one rule. The condition is one that is met at
    // all times, since these tests ask only whether a condition is found.
    const auto ruleCondition = [](unsigned mode) {
        return app::AccessControlRule(static_cast<app::AccessControlRule::AccessMode>(mode),
                                      app::SecurityConditionPtr(new app::AlwaysSecurityCondition));
    };
    GenericCryptography any(app, nullptr, nullptr);
    // Mode 15 sets the four low bits and yields six actions in this order. 0x1F0 sets the five
    // bits above them, none of which stands for an action of this DID.
    EXPECT_EQ(any.getAllowedActions(ruleCondition(15)), (std::vector<int>{40, 39, 41, 43, 32, 35}));
    EXPECT_TRUE(any.getAllowedActions(ruleCondition(0x1F0)).empty());

    auto priv = privateKey("K1");
    auto pub = publicKey("K1");
    priv->rules = {ruleCondition(0x1FF)};
    pub->rules = {ruleCondition(0x1FF)};
    app->rules = {ruleCondition(0x1FF)};
    GenericCryptography read(app, priv, pub);
    // Compares addresses: the DID returns the list held by the key itself. The private key's rules
    // come first, the public key's apply when there is no private key.
    EXPECT_EQ(&read.getRules(), &priv->rules);
    GenericCryptography publicOnly(app, nullptr, pub);
    EXPECT_EQ(&publicOnly.getRules(), &pub->rules);
    auto imported = fromMarker(importing(true, true));
    // Keys that are still to be imported are not on the card yet, so the rules of the application
    // apply.
    EXPECT_EQ(&imported->getRules(), &app->rules);

    // The rules set every bit up to 0x100, so a missing condition comes from the action and not
    // from the mode. For existing keys 39 has none, although mode 15 lists it above, and 33 is not
    // among the DID's actions.
    struct Case {
        int action;
        bool condition;
    } cases[] = {{32, true}, {35, true}, {40, true}, {41, true}, {43, true}, {39, false}, {33, false}};
    for (const auto &c : cases)
        EXPECT_EQ(bool(read.getSecurityCondition(c.action)), c.condition) << c.action;
    // The reverse of the DID over existing keys: while the import is pending, 39 has a condition
    // and 41 has none.
    EXPECT_TRUE(imported->getSecurityCondition(39));
    EXPECT_FALSE(imported->getSecurityCondition(41));
}

} // namespace
