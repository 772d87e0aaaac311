// Keys stored as DIDs of the generic-cryptography protocol and key objects
// built from a DID's crypto marker, over the fake card service, which keeps
// the first marker of a DID and every update's marker byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "FakeHub.h"
#include "IsoObjectAttributes.h"
#include "ObjectTestSupport.h"
#include "P11Exception.h"
#include "P11Object.h"
#include "Templates.h"
#include "qvtest/TempDir.h"
#include "TestTokens.h"
#include "hubclient/iso24727.h"

namespace
{

namespace fake = p11test::fakehub;
using p11test::Template;
using pkcs11::IsoObjectAttributes;
using pkcs11::P11Object;
using Bytes = std::vector<CK_BYTE>;
using namespace p11test::objecttest;

// Evaluates to 0x80000008. It has to match the type the module files the container name under, or
// each lookup would find no attribute.
constexpr CK_ATTRIBUTE_TYPE CKA_CONTAINER_NAME = CKA_VENDOR_DEFINED + 8;

Bytes bytesOf(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

// Holds the two public values and no CKA_ID, label or usage, so that tests can add just what they
// examine; NewPairOneCreateThenOneUpdate relies on this when it expects no key attributes.
// CKA_TOKEN must be TRUE, as updates of a session key are refused.
Template publicKeyTemplate(const std::map<std::string, Bytes> &key)
{
    return Template()
        .ulong(CKA_CLASS, CKO_PUBLIC_KEY)
        .ulong(CKA_KEY_TYPE, CKK_RSA)
        .bbool(CKA_TOKEN, CK_TRUE)
        .bytes(CKA_MODULUS, key.at("modulus"))
        .bytes(CKA_PUBLIC_EXPONENT, key.at("publicExponent"));
}

// Carries all eight RSA values, since a new private key that lacks one, such as the coefficient,
// is refused. As above, CKA_ID is left to the caller; without it the key gets a drawn name.
Template privateKeyTemplate(const std::map<std::string, Bytes> &key)
{
    return Template()
        .ulong(CKA_CLASS, CKO_PRIVATE_KEY)
        .ulong(CKA_KEY_TYPE, CKK_RSA)
        .bbool(CKA_TOKEN, CK_TRUE)
        .bytes(CKA_MODULUS, key.at("modulus"))
        .bytes(CKA_PUBLIC_EXPONENT, key.at("publicExponent"))
        .bytes(CKA_PRIVATE_EXPONENT, key.at("privateExponent"))
        .bytes(CKA_PRIME_1, key.at("prime1"))
        .bytes(CKA_PRIME_2, key.at("prime2"))
        .bytes(CKA_EXPONENT_1, key.at("exponent1"))
        .bytes(CKA_EXPONENT_2, key.at("exponent2"))
        .bytes(CKA_COEFFICIENT, key.at("coefficient"));
}

// A null field and a field without a buffer both give no bytes, so optional marker fields can be
// passed without a check. Where absent and empty must differ, the tests compare the pointer
// itself.
Bytes octets(const OCTET_STRING_t *field)
{
    return field && field->buf ? Bytes(field->buf, field->buf + field->size) : Bytes{};
}
// For fields embedded in their record by value, such as modulus, which have no pointer to be null.
Bytes octets(const OCTET_STRING_t &field)
{
    return octets(&field);
}
// A bit string's bytes, for the bit tables.
Bytes bitBytes(const BIT_STRING_t *bits)
{
    // The count of unused bits is lost here: 0x40 0x00 looks the same whether 9 or 10 bits were
    // declared. Tests that care about the length compute it from size and bits_unused.
    return bits && bits->buf ? Bytes(bits->buf, bits->buf + bits->size) : Bytes{};
}

// A crypto marker, decoded with the codec.
struct Marker {
    ISO24727_ASN1::OSSC context{ISO24727_ASN1::module(), true, 1024};
    asn1_CryptoMarker_t *record = nullptr;
    Bytes der;

    // The input is copied to der first, so the encoded bytes live as long as the record decoded
    // from them. A zero result without a record counts as a failure too.
    bool decode(const Bytes &bytes)
    {
        der = bytes;
        return context.decode(ISO24727_ASN1::cryptoMarker_PDU, der.data(), der.size(), record) == 0 &&
               record != nullptr;
    }
    // Follows keyInfo without looking at its presence or its chosen alternative, so it may be used
    // only on a decoded marker known to hold key content.
    const asn1_CryptoMarker::asn1_CryptoMarker__keyInfo::asn1_CryptoMarker__keyInfo_u::
        asn1_CryptoMarker__keyInfo__keyContent &
        content() const
    {
        return record->keyInfo->choice.keyContent;
    }
    // Assumes in addition an asymmetric key given as a key pair. The markers the module writes in
    // these tests meet this; the other shapes of MarkerSpec do not.
    const asn1_KeyPair_t &pair() const { return content().keys.choice.asymmetricKey.choice.keyPair; }
};

// A marker the test writes itself, as other writers might.
struct MarkerSpec {
    // Each shape other than PAIR leaves the usual structure at a different depth: no keyInfo at
    // all, another kind of info, another kind of key, a request to generate a key, or a key pair
    // with neither entry. EMPTY_PAIR drops both entries whatever publicEntry and privateEntry say.
    enum Shape { PAIR, NO_KEY_INFO, OTHER_INFO, SYMMETRIC, GENERATE, EMPTY_PAIR } shape = PAIR;
    std::string didName;
    bool hasContainerName = false;
    std::string containerName;
    bool publicEntry = true;
    bool privateEntry = true;
    // When false, the entries are still written but without their value records, so a key exists
    // whose modulus is unknown.
    bool values = true;
    Bytes modulus, exponent;
    // Key attributes of both entries: raw bit-string bytes and unused bits.
    bool attributes = false;
    // Bit 0 is the highest bit of the first byte. The bytes 28 80 with 6 unused bits therefore
    // declare 10 bits, of which 2, 4 and 8 are set. An empty usage writes no usage field at all.
    Bytes usage;
    int usageUnused = 0;
    // Decides by itself whether the access flags are written, because a key without them is read
    // differently from one whose flags are all clear.
    bool hasAccess = false;
    Bytes access;
    int accessUnused = 0;
    // An empty text leaves its field out of the marker; a present but empty field cannot be
    // expressed.
    std::string label, subject, startDate, endDate;
};

// Builds the record from the outside in, each shape ending at its own level, and encodes it with
// the codec the module's markers are decoded with. Only fields named in the spec are set; the
// algorithm is never among them, so these markers also show that reading a key does not need one.
Bytes encodeMarker(const MarkerSpec &spec)
{
    using ISO24727_ASN1::check;
    ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
    auto set = [&](OCTET_STRING_t &target, const Bytes &value) {
        check(context.setOctetString(target, value.data(), value.size()), context);
    };
    auto *record = context.allocate<asn1_CryptoMarker_t>();
    set(record->didName, bytesOf(spec.didName));
    if (spec.shape != MarkerSpec::NO_KEY_INFO) {
        // The whole key information hangs on this optional record, so NO_KEY_INFO yields a marker
        // with just the DID name.
        record->keyInfo = context.allocate<asn1_CryptoMarker::asn1_CryptoMarker__keyInfo>();
        if (spec.shape == MarkerSpec::OTHER_INFO) {
            record->keyInfo->present = asn1_CryptoMarker__keyInfo_PR_otherInfo;
            set(record->keyInfo->choice.otherInfo.data, {1});
        } else {
            record->keyInfo->present = asn1_CryptoMarker__keyInfo_PR_keyContent;
            auto &content = record->keyInfo->choice.keyContent;
            if (spec.hasContainerName) {
                // The container name is set apart from the kind of key, before the keys are
                // chosen, so any shape with key content could carry one.
                content.containerName = context.allocate<asn1_VisibleString256_t>();
                set(*content.containerName, bytesOf(spec.containerName));
            }
            if (spec.shape == MarkerSpec::SYMMETRIC) {
                content.keys.present = asn1_CryptoMarker__keyInfo__keyContent__keys_PR_otherKey;
                set(content.keys.choice.otherKey.data, {1});
            } else {
                content.keys.present = asn1_CryptoMarker__keyInfo__keyContent__keys_PR_asymmetricKey;
                auto &asymmetric = content.keys.choice.asymmetricKey;
                if (spec.shape == MarkerSpec::GENERATE) {
                    asymmetric.present = asn1_CryptoMarker__keyInfo__keyContent__keys__asymmetricKey_PR_generateKey;
                    asymmetric.choice.generateKey.modulusBits = 1024;
                } else {
                    asymmetric.present = asn1_CryptoMarker__keyInfo__keyContent__keys__asymmetricKey_PR_keyPair;
                    auto &pair = asymmetric.choice.keyPair;
                    // Stays null unless the spec asks for attributes. Both entries below point to
                    // this one record, so the public and private key of a test marker always get
                    // the same bits and texts.
                    asn1_KeyAttributes_t *attributes = nullptr;
                    if (spec.attributes) {
                        attributes = context.allocate<asn1_KeyAttributes_t>();
                        if (!spec.usage.empty()) {
                            attributes->usage = context.allocate<BIT_STRING_t>();
                            // The size counts bytes and bits_unused the low bits of the last byte
                            // to ignore, so the two together give the declared length: 2 bytes
                            // with 7 unused are 9 bits.
                            attributes->usage->buf = context.copy(spec.usage.data(), spec.usage.size());
                            attributes->usage->size = static_cast<int>(spec.usage.size());
                            attributes->usage->bits_unused = spec.usageUnused;
                        }
                        if (spec.hasAccess) {
                            attributes->accessFlags = context.allocate<BIT_STRING_t>();
                            attributes->accessFlags->buf = context.copy(spec.access.data(), spec.access.size());
                            attributes->accessFlags->size = static_cast<int>(spec.access.size());
                            attributes->accessFlags->bits_unused = spec.accessUnused;
                        }
                        // The second member refers to the pointer field itself, so allocating
                        // through t.field below sets the field in the attributes record, although
                        // the table is const.
                        const struct {
                            const std::string &text;
                            OCTET_STRING_t *&field;
                        } texts[] = {{spec.label, attributes->label},
                                     {spec.subject, attributes->subject},
                                     {spec.startDate, attributes->startDate},
                                     {spec.endDate, attributes->endDate}};
                        for (const auto &t : texts)
                            if (!t.text.empty()) {
                                t.field = context.allocate<OCTET_STRING_t>();
                                set(*t.field, bytesOf(t.text));
                            }
                    }
                    if (spec.shape == MarkerSpec::PAIR && spec.publicEntry) {
                        // The value record and the attributes are attached independently, so a
                        // spec can give an entry either, both or none.
                        pair.publicKey = context.allocate<IsoObjectAttributes::PublicKeyEntry>();
                        if (spec.values) {
                            auto *v = context.allocate<IsoObjectAttributes::PublicKeyValues>();
                            set(v->modulus, spec.modulus);
                            set(v->publicExponent, spec.exponent);
                            pair.publicKey->publicKeyValue = v;
                        }
                        pair.publicKey->publicKeyAttributes = attributes;
                    }
                    if (spec.shape == MarkerSpec::PAIR && spec.privateEntry) {
                        // Only the modulus and public exponent are filled, also for the private
                        // key. The six secret values stay as allocated, and the objects built from
                        // these markers are expected to have no private exponent.
                        pair.privateKey = context.allocate<IsoObjectAttributes::PrivateKeyEntry>();
                        if (spec.values) {
                            auto *v = context.allocate<IsoObjectAttributes::PrivateKeyValues>();
                            set(v->modulus, spec.modulus);
                            set(v->publicExponent, spec.exponent);
                            pair.privateKey->privateKeyValue = v;
                        }
                        pair.privateKey->privateKeyAttributes = attributes;
                    }
                }
            }
        }
    }
    ISO24727_ASN1::Encoded encoded;
    check(context.encode(ISO24727_ASN1::cryptoMarker_PDU, record, encoded), context);
    // Copies the bytes out, as the context and the encoded buffer end with this function.
    return Bytes(encoded.value, encoded.value + encoded.length);
}

Bytes attribute(const P11Object &object, CK_ATTRIBUTE_TYPE type)
{
    const auto value = object.getAttribute(type);
    return value ? Bytes(value->getValue(), value->getValue() + value->getLength()) : Bytes{};
}

// Gives 0 for a missing attribute and for one of the wrong length. That is enough where the
// expected value is not 0; memcpy is used because the value's bytes need not be aligned for a
// CK_ULONG.
CK_ULONG ulongOf(const P11Object &object, CK_ATTRIBUTE_TYPE type)
{
    const auto value = object.getAttribute(type);
    CK_ULONG out = 0;
    if (value && value->getLength() == sizeof out)
        std::memcpy(&out, value->getValue(), sizeof out);
    return out;
}

// What DIDGet hands out, released with the client's function.
struct DidAnswer {
    tagDIDDiscoveryData discovery{nullptr, nullptr, nullptr};
    tagOctetString attributes{nullptr, 0};
    DidAnswer() = default;
    // A copy would hold the same four pointers and release them a second time.
    DidAnswer(const DidAnswer &) = delete;
    DidAnswer &operator=(const DidAnswer &) = delete;
    // Runs on an exception too, so the buffers are released also in the many cases where parsing
    // is expected to throw.
    ~DidAnswer()
    {
        iso24727Free(discovery.Protocol);
        iso24727Free(discovery.Markers);
        iso24727Free(discovery.Qualifier);
        iso24727Free(attributes.data);
    }
};

// Gives each test a token on the fake card service and a journal holding only the calls the test
// itself causes. The service's state is shared by all tests of the process, so it is reset both
// before and after each one.
class KeyStorage : public ::testing::Test
{
protected:
    // Tests also call this inside their loops to start a case with an empty card, so it must work
    // on a fixture in use. The old token goes before the state it was opened on; the journal is
    // cleared last, so that the calls of opening the application are not counted.
    void SetUp() override
    {
        token.reset();
        fake::reset();
        token = std::make_shared<p11test::TestToken>();
        fake::addDataSets(path());
        fake::addKeyDids(path());
        handle = token->getAppHandle();
        fake::clearJournal();
    }
    void TearDown() override
    {
        // Same order as in SetUp: the token is given up while the service it belongs to still has
        // its state.
        token.reset();
        fake::reset();
    }
    static const std::string &path() { return p11test::testApplicationPath(); }

    // The template is taken by value, so it can be a temporary and its buffers last until the
    // object has been filled. The object has no card name yet; storing it sets one.
    std::shared_ptr<P11Object> tokenObject(Template t)
    {
        auto object = std::make_shared<P11Object>();
        object->setAttributes(t.data(), t.size(), false);
        token->addObject(object);
        return object;
    }
    // Only the function names, in the order of the calls, which lets a test compare a whole
    // sequence and so catch an extra call as well as a missing one.
    static std::vector<std::string> calls()
    {
        std::vector<std::string> functions;
        for (const auto &call : fake::journal())
            functions.push_back(call.function);
        return functions;
    }
    // The DID's first marker (as created) or its last update.
    static bool marker(const std::string &name, Marker &out, bool lastUpdate = false)
    {
        fake::KeyDid did;
        // An unknown DID, an empty list and bytes that do not decode all give false. Tests
        // therefore wrap this in ASSERT_TRUE before they touch the record.
        if (!fake::keyDid(path(), bytesOf(name), did))
            return false;
        const auto &list = lastUpdate ? did.updates : did.markers;
        return !list.empty() && out.decode(list.back());
    }
    // An exception from the parse passes through, so that failureOf can turn it into a code. A
    // test that gives no names object gets none shared between calls.
    IsoObjectAttributes::KeyObjects parse(const std::string &name, const IsoObjectAttributes::IdTable &ids = {},
                                          IsoObjectAttributes::ContainerNames *names = nullptr)
    {
        DidAnswer answer;
        // EXPECT rather than ASSERT, since a function that returns a value cannot use a fatal
        // check; after a failure here the parse still runs on whatever the answer holds.
        EXPECT_EQ(DIDGet_dnt(handle, static_cast<DIDScope>(0), name, &answer.discovery, &answer.attributes), API_OK);
        return IsoObjectAttributes::parseDIDObject(name, answer.discovery, &answer.attributes, handle, ids, names);
    }
    // Bypasses the module, so the bytes need not be something it would write. Loops use it
    // repeatedly with one name and rely on the latest marker being the one read back.
    static void putDid(const std::string &name, const Bytes &marker)
    {
        fake::KeyDid did;
        did.name = bytesOf(name);
        did.markers = {marker};
        fake::addKeyDid(path(), did);
    }

    std::shared_ptr<p11test::TestToken> token;
    // Replaced whenever SetUp runs again, so a loop must not keep an older copy.
    unsigned long handle = 0;
};

// Both orders of a pair with one CKA_ID, for 1024- and 2048-bit keys: one
// DIDCreate, then one DIDUpdate adding the second key; each marker as the
// module fills it, the key values byte for byte.
TEST_F(KeyStorage, NewPairOneCreateThenOneUpdate)
{
    for (const int bits : {1024, 2048}) {
        for (const bool privateFirst : {true, false}) {
            SCOPED_TRACE(std::to_string(bits) + (privateFirst ? " private first" : " public first"));
            // Without a fresh card the DID named pair would remain from the round before, and the
            // first store would find it and send an update instead of a create.
            SetUp();
            const auto key = rsaKey(bits);
            // 1024 bits are 128 bytes and 2048 bits are 256, so the test data has no leading zero
            // byte that would upset the byte comparison further down.
            ASSERT_EQ(key.at("modulus").size(), static_cast<std::size_t>(bits / 8));
            // The shared CKA_ID becomes the DID's name and is the only thing that ties the two
            // keys together here; neither object knows the other as its partner.
            auto pub = tokenObject(publicKeyTemplate(key).text(CKA_ID, "pair"));
            auto priv = tokenObject(privateKeyTemplate(key).text(CKA_ID, "pair"));
            auto store = [&](bool privateKey) {
                if (privateKey)
                    IsoObjectAttributes::storeNewPrivateKey(*priv, handle);
                else
                    IsoObjectAttributes::storeNewPublicKey(*pub, handle);
            };
            ASSERT_NO_THROW(store(privateFirst));
            // The listing tells the module whether the name is already on the card. Here it is
            // not, so the key goes out in a DIDCreate; for the second key the same listing leads
            // to a DIDUpdate.
            EXPECT_EQ(calls(), (std::vector<std::string>{"DIDList", "DIDCreate"}));
            fake::clearJournal();
            ASSERT_NO_THROW(store(!privateFirst));
            EXPECT_EQ(calls(), (std::vector<std::string>{"DIDList", "DIDUpdate"}));
            for (const auto &object : {pub, priv}) {
                // Both objects take the name and the protocol of their shared DID, whichever of
                // them created it.
                EXPECT_EQ(object->getCardName(), "pair");
                EXPECT_EQ(object->getCardContainer(), "1.0.24727.3.0.0.2");
            }

            Marker created, added;
            ASSERT_TRUE(marker("pair", created));
            ASSERT_TRUE(marker("pair", added, true));
            // Which marker belongs to which key depends on the order of storing; from here on the
            // checks are the same for both orders.
            const Marker &ofPrivate = privateFirst ? created : added;
            const Marker &ofPublic = privateFirst ? added : created;
            for (const Marker *m : {&created, &added}) {
                EXPECT_EQ(octets(m->record->didName), bytesOf("pair"));
                ASSERT_NE(m->record->algorithm, nullptr);
                // This identifier is rsaEncryption. The update that adds a second key carries it
                // just as the create does, unlike the updates for changed attributes, which have
                // no algorithm.
                EXPECT_EQ(ISO24727_ASN1::OSSC::objectIdentifierText(m->record->algorithm->algorithmId),
                          "1.2.840.113549.1.1.1");
                EXPECT_EQ(m->record->algorithm->algorithmText, nullptr);
            }
            // Only the private key names its container.
            ASSERT_NE(ofPrivate.content().containerName, nullptr);
            EXPECT_EQ(octets(ofPrivate.content().containerName), bytesOf("pair"));
            EXPECT_EQ(ofPublic.content().containerName, nullptr);

            // Each marker describes the key being stored and never repeats the other one, not even
            // in the update that completes the pair.
            ASSERT_EQ(ofPublic.pair().privateKey, nullptr);
            ASSERT_NE(ofPublic.pair().publicKey, nullptr);
            const auto *pv = ofPublic.pair().publicKey->publicKeyValue;
            ASSERT_NE(pv, nullptr);
            EXPECT_EQ(octets(pv->modulus), key.at("modulus"));
            EXPECT_EQ(octets(pv->publicExponent), key.at("publicExponent"));
            // Nothing but the values set: no key attributes.
            EXPECT_EQ(ofPublic.pair().publicKey->publicKeyAttributes, nullptr);

            ASSERT_EQ(ofPrivate.pair().publicKey, nullptr);
            ASSERT_NE(ofPrivate.pair().privateKey, nullptr);
            const auto *v = ofPrivate.pair().privateKey->privateKeyValue;
            ASSERT_NE(v, nullptr);
            // Holds references to the decoded fields next to the names they have in the test data,
            // so a failure prints which of the eight values differs.
            const std::pair<const OCTET_STRING_t &, const char *> fields[] = {{v->modulus, "modulus"},
                                                                              {v->publicExponent, "publicExponent"},
                                                                              {v->privateExponent, "privateExponent"},
                                                                              {v->prime1, "prime1"},
                                                                              {v->prime2, "prime2"},
                                                                              {v->exponent1, "exponent1"},
                                                                              {v->exponent2, "exponent2"},
                                                                              {v->coefficient, "coefficient"}};
            for (const auto &field : fields)
                EXPECT_EQ(octets(field.first), key.at(field.second)) << field.second;
        }
    }
}

// Keys without a usable CKA_ID get a drawn name, sent as the private key's
// container name too; one zero byte (an empty CKA_ID) names nothing.
TEST_F(KeyStorage, NewKeyWithoutIdGetsDrawnName)
{
    const auto key = rsaKey(1024);
    // The two cases share one card on purpose: no SetUp runs in the loop, so the second key meets
    // the first one's DID.
    const struct {
        const char *what;
        bool withId;
    } cases[] = {{"no CKA_ID", false}, {"empty CKA_ID", true}};
    std::vector<std::string> seen;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Template t = privateKeyTemplate(key);
        if (c.withId)
            t.bytes(CKA_ID, {0});
        auto object = tokenObject(t);
        ASSERT_NO_THROW(IsoObjectAttributes::storeNewPrivateKey(*object, handle));
        const std::string name = object->getCardName();
        // The drawn name is tarv_ and eight upper-case hex digits, 13 characters in all.
        // regex_match covers the whole string, so a longer name fails as well.
        EXPECT_TRUE(std::regex_match(name, std::regex("tarv_[0-9A-F]{8}"))) << name;
        Marker m;
        ASSERT_TRUE(marker(name, m));
        ASSERT_NE(m.content().containerName, nullptr);
        EXPECT_EQ(octets(m.content().containerName), bytesOf(name));
        seen.push_back(name);
    }
    // Two keys with empty IDs land in two DIDs.
    EXPECT_NE(seen[0], seen[1]);
    // If an empty CKA_ID were taken as a name, or a name were drawn twice, the second key would
    // join the first one's DID and this would be 1.
    EXPECT_EQ(fake::keyDidNames(path()).size(), 2u);
}

// The key-attributes record of a new key: attached only when something is
// set, then with both bit strings.
TEST_F(KeyStorage, NewKeyAttributesRecord)
{
    const auto key = rsaKey(1024);
    const struct {
        const char *what;
        Template extra;
        // False also where the template does contain something: a flag that is FALSE, a flag of
        // the wrong length or an unusable date does not count as set.
        bool attached;
        // Bit 0 is the top bit of the first byte, so decrypt, bit 1, gives 40 00. The nine usage
        // flags fill bits 0 to 8, FF 80, and the tenth bit stays clear. In the access case F9 80
        // means bits 0 to 4, 7 and 8; bits 5 and 6 stay clear though nine attributes are TRUE. A
        // date of eight digits gains 000000Z, midnight.
        Bytes usage, access, label, subject, startDate, endDate;
    } cases[] = {
        {"nothing set", Template().bbool(CKA_ENCRYPT, CK_FALSE), false, {}, {}, {}, {}, {}, {}},
        {"decrypt only",
         Template().bbool(CKA_ENCRYPT, CK_FALSE).bbool(CKA_DECRYPT, CK_TRUE),
         true,
         {0x40, 0x00},
         {0x00, 0x00},
         {},
         {},
         {},
         {}},
        {"every usage bit",
         Template()
             .bbool(CKA_ENCRYPT, 1)
             .bbool(CKA_DECRYPT, 1)
             .bbool(CKA_SIGN, 1)
             .bbool(CKA_SIGN_RECOVER, 1)
             .bbool(CKA_WRAP, 1)
             .bbool(CKA_UNWRAP, 1)
             .bbool(CKA_VERIFY, 1)
             .bbool(CKA_VERIFY_RECOVER, 1)
             .bbool(CKA_DERIVE, 1),
         true,
         {0xFF, 0x80},
         {0x00, 0x00},
         {},
         {},
         {},
         {}},
        {"access bits",
         Template()
             .bbool(CKA_SENSITIVE, 1)
             .bbool(CKA_EXTRACTABLE, 1)
             .bbool(CKA_ALWAYS_SENSITIVE, 1)
             .bbool(CKA_NEVER_EXTRACTABLE, 1)
             .bbool(CKA_LOCAL, 1)
             .bbool(CKA_PRIVATE, 1)
             .bbool(CKA_MODIFIABLE, 1)
             .bbool(CKA_ALWAYS_AUTHENTICATE, 1)
             .bbool(CKA_WRAP_WITH_TRUSTED, 1),
         true,
         {0x00, 0x00},
         {0xF9, 0x80},
         {},
         {},
         {},
         {}},
        {"a TRUE of two bytes is no TRUE", Template().bytes(CKA_SIGN, {1, 0}), false, {}, {}, {}, {}, {}, {}},
        {"label", Template().text(CKA_LABEL, "my key"), true, {0, 0}, {0, 0}, bytesOf("my key"), {}, {}, {}},
        {"subject cut at zero",
         Template().bytes(CKA_SUBJECT, {'a', 'b', 0, 'c'}),
         true,
         {0, 0},
         {0, 0},
         {},
         bytesOf("ab"),
         {},
         {}},
        {"dates",
         Template().text(CKA_START_DATE, "20240131").text(CKA_END_DATE, "20991231"),
         true,
         {0, 0},
         {0, 0},
         {},
         {},
         bytesOf("20240131000000Z"),
         bytesOf("20991231000000Z")},
        {"6-byte date left out", Template().text(CKA_START_DATE, "202401"), false, {}, {}, {}, {}, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case stores a key with the ID k, so the card must be empty for the marker to be the
        // one of a create.
        SetUp();
        Template t = publicKeyTemplate(key).text(CKA_ID, "k");
        Template extra = c.extra;
        for (CK_ULONG i = 0; i < extra.size(); ++i) {
            const CK_ATTRIBUTE &a = extra.data()[i];
            const auto *bytes = static_cast<const CK_BYTE *>(a.pValue);
            // Copied with type and exact length, which keeps the malformed values malformed: the
            // TRUE of two bytes arrives as two bytes and the subject keeps its inner zero.
            t.bytes(a.type, Bytes(bytes, bytes + a.ulValueLen));
        }
        auto object = tokenObject(t);
        ASSERT_NO_THROW(IsoObjectAttributes::storeNewPublicKey(*object, handle));
        Marker m;
        ASSERT_TRUE(marker("k", m));
        const auto *attributes = m.pair().publicKey->publicKeyAttributes;
        // Fatal, as the lines after it depend on it: a wrongly missing record ends the test here,
        // while an expected absence goes on to the next case.
        ASSERT_EQ(attributes != nullptr, c.attached);
        if (!attributes)
            continue;
        // A label alone is enough for both bit strings to be written, all zero.
        ASSERT_NE(attributes->usage, nullptr);
        ASSERT_NE(attributes->accessFlags, nullptr);
        // Declared lengths of 10 and 9 bits.
        EXPECT_EQ(attributes->usage->size * 8 - attributes->usage->bits_unused, 10);
        // 2 bytes less 7 unused bits are 9, and for the usage 2 bytes less 6 are 10. The lengths
        // stay fixed even when the last bits are clear; nothing is trimmed.
        EXPECT_EQ(attributes->accessFlags->size * 8 - attributes->accessFlags->bits_unused, 9);
        EXPECT_EQ(bitBytes(attributes->usage), c.usage);
        EXPECT_EQ(bitBytes(attributes->accessFlags), c.access);
        EXPECT_EQ(octets(attributes->label), c.label);
        EXPECT_EQ(octets(attributes->subject), c.subject);
        EXPECT_EQ(octets(attributes->startDate), c.startDate);
        EXPECT_EQ(octets(attributes->endDate), c.endDate);
        EXPECT_EQ(attributes->keyReference, nullptr);
        EXPECT_EQ(attributes->otherFlags, nullptr);
    }
}

// A key value missing or empty: refused before any card call.
TEST_F(KeyStorage, NewKeyWithoutValueRefusedBeforeAnyCall)
{
    const auto key = rsaKey(1024);
    const struct {
        bool privateKey;
        // One value of each kind is enough for the public key's two; for the private key the first
        // and the last of the secret values stand for the rest.
        CK_ATTRIBUTE_TYPE dropped;
        bool empty; // present with no bytes
        CK_RV expected;
    } cases[] = {
        {false, CKA_MODULUS, false, CKR_TEMPLATE_INCONSISTENT},
        {false, CKA_PUBLIC_EXPONENT, false, CKR_TEMPLATE_INCONSISTENT},
        {true, CKA_PRIVATE_EXPONENT, false, CKR_TEMPLATE_INCONSISTENT},
        {true, CKA_COEFFICIENT, false, CKR_TEMPLATE_INCONSISTENT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dropped);
        Template full = c.privateKey ? privateKeyTemplate(key) : publicKeyTemplate(key);
        Template t;
        // The template is rebuilt rather than edited, so the object never held the dropped value.
        for (CK_ULONG i = 0; i < full.size(); ++i) {
            const CK_ATTRIBUTE &a = full.data()[i];
            const auto *bytes = static_cast<const CK_BYTE *>(a.pValue);
            if (a.type != c.dropped)
                t.bytes(a.type, Bytes(bytes, bytes + a.ulValueLen));
            else if (c.empty)
                t.bytes(a.type, {});
        }
        auto object = tokenObject(t);
        // Cleared after the object was added to the token, so that the count below covers the
        // store call alone.
        fake::clearJournal();
        EXPECT_EQ(failureOf([&] {
                      if (c.privateKey)
                          IsoObjectAttributes::storeNewPrivateKey(*object, handle);
                      else
                          IsoObjectAttributes::storeNewPublicKey(*object, handle);
                  }),
                  c.expected);
        // Not even the listing has run, so a key that lacks a value can neither create a DID nor
        // change an existing one.
        EXPECT_EQ(fake::callCount(), 0u);
    }
}

// Refusals at each step come back mapped; a pulled card or a restarted
// service as part six maps them.
TEST_F(KeyStorage, NewKeyRefusalsComeBackMapped)
{
    const auto key = rsaKey(1024);
    const struct {
        const char *what;
        std::string function;
        // The values -1, -2 and -3 are this table's own marks for a situation to set up, not
        // answers of the service; they must stay distinct from the real codes used beside them.
        // Other values are returned by the fake as they are.
        int code;
        CK_RV expected;
    } cases[] = {
        {"list refused", "DIDList", API_SECURITY_CONDITION_NOT_SATISFIED, CKR_USER_NOT_LOGGED_IN},
        {"create refused", "DIDCreate", API_NAME_EXISTS, CKR_TEMPLATE_INCONSISTENT},
        {"create: no room on the card", "DIDCreate", -3, CKR_DEVICE_MEMORY},
        {"create: the service's host memory", "DIDCreate", API_INSUFFICIENT_RESOURCES, CKR_HOST_MEMORY},
        {"create: card pulled", "DIDCreate", -1, CKR_DEVICE_REMOVED},
        {"create: service restarted", "DIDCreate", -2, CKR_DEVICE_ERROR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        auto object = tokenObject(privateKeyTemplate(key).text(CKA_ID, "k"));
        if (c.code == -1) {
            // Two things together make a pulled card: the call fails in communication and the
            // card's path is gone. The expected code is then the removed device, not a general
            // device error.
            fake::failCall(c.function, API_COMMUNICATION_FAILURE);
            fake::removePath(p11test::testCardPath());
        } else if (c.code == -2) {
            // A restarted service no longer knows the client; this answer is reported as a device
            // error, while the card itself is still there.
            fake::failCall(c.function, API_NOT_INITIALIZED);
        } else if (c.code == -3) {
            // Card memory and host memory end in different PKCS #11 codes, so a full card needs
            // its own way to fail, apart from API_INSUFFICIENT_RESOURCES.
            fake::failCallForCardMemory(c.function);
        } else {
            fake::failCall(c.function, c.code);
        }
        EXPECT_EQ(failureOf([&] { IsoObjectAttributes::storeNewPrivateKey(*object, handle); }), c.expected);
        // A store that failed, in the listing or in the create, must leave no half-made DID
        // behind.
        EXPECT_TRUE(fake::keyDidNames(path()).empty());
    }
}

// Changed attributes: one DIDUpdate per template whose bits describe the
// object after the change; label, subject and dates from the template
// only; key values only when the template brings them.
TEST_F(KeyStorage, ChangedAttributesOneUpdateEach)
{
    const auto key = rsaKey(1024);
    // The starting state for all cases: sign is usage bit 2, 20 00, and sensitive is access bit 0,
    // 80 00. The label old is there to show that it is not sent again.
    auto priv = tokenObject(privateKeyTemplate(key)
                                .text(CKA_ID, "k")
                                .text(CKA_LABEL, "old")
                                .bbool(CKA_SIGN, CK_TRUE)
                                .bbool(CKA_SENSITIVE, CK_TRUE));
    ASSERT_NO_THROW(IsoObjectAttributes::storeNewPrivateKey(*priv, handle));

    // The object itself is never given the changes, so each case starts from the same state: the
    // third expects sign, 20 00, although the second has cleared it on the card. Applying a change
    // to the object is left to the caller of storeAttributesToToken.
    const struct {
        const char *what;
        Template change;
        bool attributes;
        Bytes usage, access, label;
        bool values;
    } cases[] = {
        {"label alone", Template().text(CKA_LABEL, "new"), true, {0x20, 0}, {0x80, 0}, bytesOf("new"), false},
        {"sign cleared, decrypt set",
         Template().bbool(CKA_SIGN, CK_FALSE).bbool(CKA_DECRYPT, CK_TRUE),
         true,
         {0x40, 0},
         {0x80, 0},
         {},
         false},
        {"a modulus", Template().bytes(CKA_MODULUS, key.at("modulus")), true, {0x20, 0}, {0x80, 0}, {}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake::clearJournal();
        Template t = c.change;
        ASSERT_NO_THROW(IsoObjectAttributes::storeAttributesToToken(*priv, handle, t.data(), t.size()));
        // No DIDList as for a new key: the object already carries its card name, and the update is
        // addressed to it directly.
        EXPECT_EQ(calls(), std::vector<std::string>{"DIDUpdate"});
        Marker m;
        ASSERT_TRUE(marker("k", m, true));
        EXPECT_EQ(octets(m.record->didName), bytesOf("k"));
        // The update names its DID but repeats neither algorithm nor container name; those were
        // given when the key was created.
        EXPECT_EQ(m.record->algorithm, nullptr);
        EXPECT_EQ(m.content().containerName, nullptr);
        ASSERT_NE(m.pair().privateKey, nullptr);
        EXPECT_EQ(m.pair().publicKey, nullptr);
        const auto *attributes = m.pair().privateKey->privateKeyAttributes;
        ASSERT_EQ(attributes != nullptr, c.attributes);
        // The bits are always complete, not just the changed ones. For sign cleared and decrypt
        // set, 20 becomes 40, and the access byte 80 is sent again untouched.
        EXPECT_EQ(bitBytes(attributes->usage), c.usage);
        EXPECT_EQ(bitBytes(attributes->accessFlags), c.access);
        EXPECT_EQ(octets(attributes->label), c.label);
        const auto *values = m.pair().privateKey->privateKeyValue;
        ASSERT_EQ(values != nullptr, c.values);
        if (values) {
            // Only the value in the template is written. The object holds prime1 as well, but it
            // does not travel with a new modulus.
            EXPECT_EQ(octets(values->modulus), key.at("modulus"));
            EXPECT_TRUE(octets(values->prime1).empty());
        }
    }
}

// Renaming a pair by CKA_ID: the private key renames the DID; the public
// key's update then finds its partner renamed. A failed rename keeps the
// card name; an empty CKA_ID renames nothing.
TEST_F(KeyStorage, RenamingAPair)
{
    const auto key = rsaKey(1024);
    auto pub = tokenObject(publicKeyTemplate(key).text(CKA_ID, "old"));
    auto priv = tokenObject(privateKeyTemplate(key).text(CKA_ID, "old"));
    ASSERT_NO_THROW(IsoObjectAttributes::storeNewPrivateKey(*priv, handle));
    ASSERT_NO_THROW(IsoObjectAttributes::storeNewPublicKey(*pub, handle));
    // Storing the two keys under one ID does not link the objects; the renaming of the public key
    // needs the link, so it is made by hand.
    pub->setPartnerKey(priv);
    priv->setPartnerKey(pub);

    // Refused: the name stays.
    Template rename = Template().text(CKA_ID, "new");
    // The refusal is used up by this one call, so the update after it reaches the fake normally.
    fake::failCall("DIDUpdate", API_INCORRECT_PARAMETER);
    EXPECT_EQ(
        failureOf([&] { IsoObjectAttributes::storeAttributesToToken(*priv, handle, rename.data(), rename.size()); }),
        CKR_ARGUMENTS_BAD);
    // The object must go on naming the DID that is really on the card, otherwise its next update
    // would be sent to a name that does not exist.
    EXPECT_EQ(priv->getCardName(), "old");

    // An empty CKA_ID: an update under the old name.
    Template empty = Template().bytes(CKA_ID, {0});
    // One zero byte is the form of an empty CKA_ID. It must not become a DID name, so both the
    // object and the card keep the old one.
    ASSERT_NO_THROW(IsoObjectAttributes::storeAttributesToToken(*priv, handle, empty.data(), empty.size()));
    EXPECT_EQ(priv->getCardName(), "old");
    EXPECT_EQ(fake::keyDidNames(path()), std::vector<Bytes>{bytesOf("old")});

    ASSERT_NO_THROW(IsoObjectAttributes::storeAttributesToToken(*priv, handle, rename.data(), rename.size()));
    EXPECT_EQ(priv->getCardName(), "new");
    EXPECT_EQ(fake::keyDidNames(path()), std::vector<Bytes>{bytesOf("new")});
    // Needed before the public key's turn: its update is accepted only if the partner object
    // already shows the new CKA_ID.
    priv->setAttributes(rename.data(), rename.size(), false);

    // The public key: 10 for the old name, its partner already has the ID.
    fake::clearJournal();
    ASSERT_NO_THROW(IsoObjectAttributes::storeAttributesToToken(*pub, handle, rename.data(), rename.size()));
    // One attempt and no listing to look for the new name; the answer and the partner object are
    // enough to decide.
    ASSERT_EQ(fake::journal().size(), 1u);
    // The private key has already renamed the DID, so the update under the old name finds nothing.
    // With a partner that has the new ID this means the rename is done, and the public object only
    // takes over the name.
    EXPECT_EQ(fake::journal()[0].result, API_NAMED_ENTITY_NOT_FOUND);
    EXPECT_EQ(pub->getCardName(), "new");

    // Without such a partner the same answer fails and restores the name.
    auto lone = tokenObject(publicKeyTemplate(key).text(CKA_ID, "gone"));
    // The card name is set by hand because this key was never stored: its DID does not exist and
    // no partner can explain why.
    lone->setCardName("gone");
    Template other = Template().text(CKA_ID, "other");
    EXPECT_EQ(
        failureOf([&] { IsoObjectAttributes::storeAttributesToToken(*lone, handle, other.data(), other.size()); }),
        CKR_DEVICE_ERROR);
    // Whatever name was tried during the update, the object is back at its former one after the
    // error.
    EXPECT_EQ(lone->getCardName(), "gone");
}

// Updates of objects that are no stored RSA keys, and a card pulled out
// during a rename.
TEST_F(KeyStorage, UpdateRefusals)
{
    const auto key = rsaKey(1024);
    // All three are refused on the object's own attributes. The last adds a CKA_TOKEN of FALSE to
    // a template that already has a TRUE one, and its expected code depends on the later value
    // being the one that counts.
    const struct {
        const char *what;
        Template t;
        CK_RV expected;
    } cases[] = {
        {"no key type", Template().ulong(CKA_CLASS, CKO_PUBLIC_KEY), CKR_ARGUMENTS_BAD},
        {"another key type", Template().ulong(CKA_CLASS, CKO_PRIVATE_KEY).ulong(CKA_KEY_TYPE, CKK_EC),
         CKR_ARGUMENTS_BAD},
        {"session key", publicKeyTemplate(key).bbool(CKA_TOKEN, CK_FALSE), CKR_TEMPLATE_INCONSISTENT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto object = tokenObject(c.t);
        // A change that would be accepted for a stored RSA key, so the refusal can only come from
        // the object.
        Template label = Template().text(CKA_LABEL, "x");
        fake::clearJournal();
        EXPECT_EQ(failureOf([&] {
                      IsoObjectAttributes::storeAttributesToToken(*object, handle, label.data(), label.size());
                  }),
                  c.expected);
        EXPECT_EQ(fake::callCount(), 0u);
    }

    auto priv = tokenObject(privateKeyTemplate(key).text(CKA_ID, "k"));
    ASSERT_NO_THROW(IsoObjectAttributes::storeNewPrivateKey(*priv, handle));
    // As in the refusals of new keys, the communication failure and the missing path belong
    // together; the code for a removed device depends on both being set up.
    fake::failCall("DIDUpdate", API_COMMUNICATION_FAILURE);
    fake::removePath(p11test::testCardPath());
    Template rename = Template().text(CKA_ID, "n");
    EXPECT_EQ(
        failureOf([&] { IsoObjectAttributes::storeAttributesToToken(*priv, handle, rename.data(), rename.size()); }),
        CKR_DEVICE_REMOVED);
    // The card may come back with the DID under its old name, so the object keeps that name.
    EXPECT_EQ(priv->getCardName(), "k");
}

// Key objects built from markers the module writes and markers of other
// writers.
TEST_F(KeyStorage, KeyObjectsFromMarkers)
{
    const auto key = rsaKey(2048);
    MarkerSpec full;
    full.didName = "k";
    full.hasContainerName = true;
    full.containerName = "box";
    full.modulus = key.at("modulus");
    full.exponent = key.at("publicExponent");
    full.attributes = true;
    // 28 sets bits 2 and 4, the 80 in the second byte sets bit 8; with 6 unused bits 10 are
    // declared.
    full.usage = {0x28, 0x80}; // sign, wrap, derive
    full.usageUnused = 6;
    full.hasAccess = true;
    full.access = {0x80, 0x00}; // sensitive; bit 7 clear
    full.accessUnused = 7;
    full.label = "lbl";
    full.subject = "CN=x";
    full.startDate = "20240131120000Z";
    full.endDate = "20991231000000Z";
    putDid("k", encodeMarker(full));

    const auto objects = parse("k");
    // Fatal, since everything below dereferences both objects.
    ASSERT_TRUE(objects.publicKey && objects.privateKey);
    EXPECT_EQ(objects.publicKey->getPartnerKey().lock(), objects.privateKey);
    EXPECT_EQ(objects.privateKey->getPartnerKey().lock(), objects.publicKey);
    // One DID gives two objects, and each needs a handle of its own to be told apart by
    // applications.
    EXPECT_NE(objects.publicKey->getHandle(), objects.privateKey->getHandle());
    for (const auto &object : {objects.publicKey, objects.privateKey}) {
        EXPECT_EQ(object->getCardName(), "k");
        EXPECT_EQ(object->getCardContainer(), "1.0.24727.3.0.0.2");
        EXPECT_EQ(attribute(*object, CKA_MODULUS), key.at("modulus"));
        EXPECT_EQ(attribute(*object, CKA_PUBLIC_EXPONENT), key.at("publicExponent"));
        // Checked before the value, because ulongOf answers 0 for any other length and would hide
        // the reason.
        EXPECT_EQ(attribute(*object, CKA_MODULUS_BITS).size(), sizeof(CK_ULONG));
        // The marker has no such number; it follows from the modulus, 256 bytes of 8 bits.
        EXPECT_EQ(ulongOf(*object, CKA_MODULUS_BITS), 2048u);
        EXPECT_EQ(ulongOf(*object, CKA_KEY_TYPE), static_cast<CK_ULONG>(CKK_RSA));
        EXPECT_TRUE(object->isAttributeTrue(CKA_TOKEN));
        EXPECT_EQ(attribute(*object, CKA_ID), bytesOf("k"));
        EXPECT_TRUE(object->isAttributeTrue(CKA_SIGN));
        EXPECT_TRUE(object->isAttributeTrue(CKA_WRAP));
        EXPECT_TRUE(object->isAttributeTrue(CKA_DERIVE));
        // A bit that is clear in a present usage string becomes an explicit FALSE, not a missing
        // attribute.
        EXPECT_TRUE(object->isAttributeFalse(CKA_ENCRYPT));
        EXPECT_TRUE(object->isAttributeTrue(CKA_SENSITIVE));
        EXPECT_TRUE(object->isAttributeFalse(CKA_MODIFIABLE));
        // Bit 7 of the access flags: CKA_PRIVATE FALSE even for the private key.
        EXPECT_TRUE(object->isAttributeFalse(CKA_PRIVATE));
        EXPECT_EQ(attribute(*object, CKA_LABEL), bytesOf("lbl"));
        EXPECT_EQ(attribute(*object, CKA_SUBJECT), bytesOf("CN=x"));
        // The marker's time has 15 characters, a CK_DATE 8: the day is kept and the time, here
        // 120000Z, is dropped.
        EXPECT_EQ(attribute(*object, CKA_START_DATE), bytesOf("20240131"));
        EXPECT_EQ(attribute(*object, CKA_END_DATE), bytesOf("20991231"));
    }
    EXPECT_EQ(ulongOf(*objects.privateKey, CKA_CLASS), static_cast<CK_ULONG>(CKO_PRIVATE_KEY));
    EXPECT_EQ(ulongOf(*objects.publicKey, CKA_CLASS), static_cast<CK_ULONG>(CKO_PUBLIC_KEY));
    EXPECT_EQ(attribute(*objects.privateKey, CKA_CONTAINER_NAME), bytesOf("box"));
    // The container name is the private key's alone, even though the marker gives it for the DID
    // as a whole.
    EXPECT_EQ(objects.publicKey->getAttribute(CKA_CONTAINER_NAME), nullptr);
    EXPECT_EQ(objects.privateKey->getAttribute(CKA_PRIVATE_EXPONENT), nullptr);

    // The ID table wins over didName.
    const auto byTable = parse("k", {{"k", "cert-id"}});
    // The table maps a DID name to the ID to use, here k to cert-id, and both halves of the pair
    // must get the same one.
    EXPECT_EQ(attribute(*byTable.publicKey, CKA_ID), bytesOf("cert-id"));
    EXPECT_EQ(attribute(*byTable.privateKey, CKA_ID), bytesOf("cert-id"));
}

// The shapes of markers: objects, none, or the codes.
TEST_F(KeyStorage, MarkerShapes)
{
    const auto key = rsaKey(1024);
    MarkerSpec base;
    base.didName = "d";
    base.modulus = key.at("modulus");
    base.exponent = key.at("publicExponent");
    // Changes a copy of the base, so each case differs from a good marker in one point only and
    // cannot influence the next.
    auto with = [&](auto change) {
        MarkerSpec spec = base;
        change(spec);
        return encodeMarker(spec);
    };
    const struct {
        const char *what;
        std::vector<Bytes> markers;
        // Bytes that cannot be decoded give CKR_GENERAL_ERROR: 30 05 01 announces five bytes of
        // content and has one. Markers that are missing, or decode but hold no key entry, give
        // CKR_ARGUMENTS_BAD. CKR_OK may still mean no objects, as for a marker without a name when
        // the table has no ID either.
        CK_RV expected;
        bool publicKey, privateKey;
    } cases[] = {
        {"no marker", {}, CKR_ARGUMENTS_BAD, false, false},
        {"marker without data", {Bytes{}}, CKR_ARGUMENTS_BAD, false, false},
        {"not DER", {Bytes{0x30, 0x05, 0x01}}, CKR_GENERAL_ERROR, false, false},
        {"no keyInfo",
         {with([](MarkerSpec &s) { s.shape = MarkerSpec::NO_KEY_INFO; })},
         CKR_ARGUMENTS_BAD,
         false,
         false},
        {"other info",
         {with([](MarkerSpec &s) { s.shape = MarkerSpec::OTHER_INFO; })},
         CKR_ARGUMENTS_BAD,
         false,
         false},
        {"symmetric", {with([](MarkerSpec &s) { s.shape = MarkerSpec::SYMMETRIC; })}, CKR_ARGUMENTS_BAD, false, false},
        {"generateKey", {with([](MarkerSpec &s) { s.shape = MarkerSpec::GENERATE; })}, CKR_ARGUMENTS_BAD, false, false},
        {"neither entry",
         {with([](MarkerSpec &s) { s.shape = MarkerSpec::EMPTY_PAIR; })},
         CKR_ARGUMENTS_BAD,
         false,
         false},
        {"private only", {with([](MarkerSpec &s) { s.publicEntry = false; })}, CKR_OK, false, true},
        {"public only", {with([](MarkerSpec &s) { s.privateEntry = false; })}, CKR_OK, true, false},
        {"no values", {with([](MarkerSpec &s) { s.values = false; })}, CKR_OK, true, true},
        {"empty didName, no ID", {with([](MarkerSpec &s) { s.didName.clear(); })}, CKR_OK, false, false},
        {"second marker ignored", {with([](MarkerSpec &) {}), Bytes{1, 2}}, CKR_OK, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake::KeyDid did;
        did.name = bytesOf("d");
        did.markers = c.markers;
        // Every case reuses the name d, so the DID set last must be the one that counts.
        fake::addKeyDid(path(), did);
        IsoObjectAttributes::KeyObjects objects;
        // The assignment happens only if the parse returns, so after an exception both pointers
        // are still null, as the table expects.
        EXPECT_EQ(failureOf([&] { objects = parse("d"); }), c.expected);
        EXPECT_EQ(objects.publicKey != nullptr, c.publicKey);
        EXPECT_EQ(objects.privateKey != nullptr, c.privateKey);
        if (objects.privateKey && !objects.publicKey) {
            EXPECT_EQ(objects.privateKey->getPartnerKey().lock(), nullptr);
        }
        if (objects.publicKey && std::string(c.what) == "no values") {
            // Without a modulus there is no size to derive, and the attribute is left out instead
            // of being reported as 0.
            EXPECT_EQ(objects.publicKey->getAttribute(CKA_MODULUS_BITS), nullptr);
        }
    }

    // A PIN DID is no key.
    fake::PinDid pin;
    pin.name = bytesOf("pin");
    fake::addPinDid(path(), pin);
    IsoObjectAttributes::KeyObjects objects;
    // Success without objects, not an error, so a caller can pass every DID of an application
    // through the parse.
    EXPECT_EQ(failureOf([&] { objects = parse("pin"); }), CKR_OK);
    EXPECT_FALSE(objects.publicKey || objects.privateKey);

    // Bits beyond a short string are FALSE; usage without access flags
    // keeps the private key's CKA_PRIVATE TRUE.
    putDid("d", with([](MarkerSpec &s) {
               s.attributes = true;
               // All eight bits are set in the byte but only the upper four are declared.
               // Sign-recover is among them and TRUE; wrap comes after them and must be FALSE
               // although its bit is set.
               s.usage = {0xFF};
               s.usageUnused = 4; // bits 0 to 3 only
           }));
    const auto shortBits = parse("d");
    ASSERT_TRUE(shortBits.privateKey);
    EXPECT_TRUE(shortBits.privateKey->isAttributeTrue(CKA_SIGN_RECOVER));
    EXPECT_TRUE(shortBits.privateKey->isAttributeFalse(CKA_WRAP));
    EXPECT_TRUE(shortBits.privateKey->isAttributeFalse(CKA_DERIVE));
    // In KeyObjectsFromMarkers the flags are present with bit 7 clear and the same attribute is
    // FALSE; here no flags are given and the default for private keys stays.
    EXPECT_TRUE(shortBits.privateKey->isAttributeTrue(CKA_PRIVATE));
    // With no access flags nothing is known about sensitivity, so the attribute is missing rather
    // than FALSE.
    EXPECT_EQ(shortBits.privateKey->getAttribute(CKA_SENSITIVE), nullptr);
}

// Every key read back answers CKA_LOCAL, and a private key
// CKA_ALWAYS_AUTHENTICATE: from the access flags when the marker has them,
// FALSE (origin not recorded, no such rule) when it has none.
TEST_F(KeyStorage, OriginAndAlwaysAuthenticateOfKeysReadBack)
{
    const auto key = rsaKey(1024);
    const struct {
        const char *what;
        bool hasAccess;
        // 08 is bit 4, local, and 04 is bit 5, always authenticate. F8 with 3 unused bits declares
        // bits 0 to 4 only, so local is TRUE and always authenticate, just beyond the end, is
        // FALSE.
        Bytes access;
        int unused;
        CK_BBOOL local, always;
    } cases[] = {
        {"no access flags", false, {}, 0, CK_FALSE, CK_FALSE},
        {"sensitive only", true, {0x80, 0x00}, 7, CK_FALSE, CK_FALSE},
        {"local", true, {0x08, 0x00}, 7, CK_TRUE, CK_FALSE},
        {"always authenticate", true, {0x04, 0x00}, 7, CK_FALSE, CK_TRUE},
        {"five bits only", true, {0xF8}, 3, CK_TRUE, CK_FALSE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        MarkerSpec spec;
        spec.didName = "o";
        spec.modulus = key.at("modulus");
        spec.exponent = key.at("publicExponent");
        spec.attributes = true;
        spec.usage = {0x20, 0x00}; // sign
        spec.usageUnused = 6;
        spec.hasAccess = c.hasAccess;
        spec.access = c.access;
        spec.accessUnused = c.unused;
        putDid("o", encodeMarker(spec));
        const auto objects = parse("o");
        ASSERT_TRUE(objects.publicKey && objects.privateKey);
        // Compared as bytes, because a missing attribute gives no bytes and a FALSE gives one zero
        // byte; an object that did not answer at all would fail here.
        EXPECT_EQ(attribute(*objects.privateKey, CKA_LOCAL), Bytes{c.local});
        EXPECT_EQ(attribute(*objects.publicKey, CKA_LOCAL), Bytes{c.local});
        EXPECT_EQ(attribute(*objects.privateKey, CKA_ALWAYS_AUTHENTICATE), Bytes{c.always});
        // A public key has no such attribute.
        EXPECT_EQ(objects.publicKey->getAttribute(CKA_ALWAYS_AUTHENTICATE), nullptr);
    }
}

// The container name of markers without one: the "container_names" DSI
// whose content, trailing zero bytes dropped, is the DID name exactly.
TEST_F(KeyStorage, ContainerNamesFromDataSet)
{
    const auto key = rsaKey(1024);
    // The fake takes the name of a DSI as hex digits, so c1 is passed as 6331. The buffer holds
    // two digits and the terminating zero.
    auto put = [&](const std::string &name, const Bytes &content) {
        std::string nameHex;
        for (unsigned char ch : name) {
            char two[3];
            std::snprintf(two, sizeof two, "%02X", ch);
            nameHex += two;
        }
        fake::putDSI(path(), "container_names", nameHex, content);
    };
    const struct {
        const char *what;
        // Each entry is a DSI name and its content: the name is the container, the content the DID
        // it belongs to. Contents that are empty, shorter than key or longer than it must not
        // match.
        std::vector<std::pair<std::string, Bytes>> dsis;
        std::string expected;
    } cases[] = {
        {"none", {}, ""},
        {"exact", {{"c1", bytesOf("key")}}, "c1"},
        {"zero-terminated", {{"c1", Bytes{'k', 'e', 'y', 0, 0}}}, "c1"},
        {"empty content matches nothing", {{"a", {}}, {"b", bytesOf("key")}}, "b"},
        {"prefix matches nothing", {{"a", bytesOf("ke")}, {"b", bytesOf("keyx")}}, ""},
    };
    // The spec sets no container name, which is the condition for the data set to be consulted at
    // all.
    MarkerSpec spec;
    spec.didName = "key";
    spec.modulus = key.at("modulus");
    spec.exponent = key.at("publicExponent");
    putDid("key", encodeMarker(spec));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts the data sets afresh; a c1 left from an earlier case would match in the last one,
        // where nothing may.
        fake::addDataSets(path());
        for (const auto &dsi : c.dsis)
            put(dsi.first, dsi.second);
        const auto objects = parse("key");
        ASSERT_TRUE(objects.privateKey);
        // An empty name is held as one zero byte.
        EXPECT_EQ(attribute(*objects.privateKey, CKA_CONTAINER_NAME),
                  c.expected.empty() ? Bytes{0} : bytesOf(c.expected));
    }

    // A refused data set leaves the name empty.
    put("c1", bytesOf("key"));
    // The DSI just written would match, so an empty name can only come from the refusal; the key
    // object itself is still built.
    fake::setDataSetRefusal(path(), "container_names", API_SECURITY_CONDITION_NOT_SATISFIED);
    EXPECT_EQ(attribute(*parse("key").privateKey, CKA_CONTAINER_NAME), Bytes{0});
}

// One listing reads "container_names" once for every key without a
// container name in its marker.
TEST_F(KeyStorage, ContainerNamesReadOncePerListing)
{
    const auto key = rsaKey(1024);
    // Key i belongs to container ci, so each lookup has exactly one right answer and a mix-up
    // between keys would show.
    for (int i = 0; i < 50; ++i) {
        const std::string name = "key" + std::to_string(i);
        MarkerSpec spec;
        spec.didName = name;
        spec.modulus = key.at("modulus");
        spec.exponent = key.at("publicExponent");
        putDid(name, encodeMarker(spec));
        std::string nameHex;
        for (unsigned char ch : "c" + std::to_string(i)) {
            char two[3];
            std::snprintf(two, sizeof two, "%02X", ch);
            nameHex += two;
        }
        fake::putDSI(path(), "container_names", nameHex, bytesOf(name));
    }
    // Shared by all parse calls of the loop; it keeps what was read for the first key and answers
    // the others from it.
    IsoObjectAttributes::ContainerNames names;
    fake::clearJournal();
    for (int i = 0; i < 50; ++i) {
        const auto objects = parse("key" + std::to_string(i), {}, &names);
        ASSERT_TRUE(objects.privateKey);
        EXPECT_EQ(attribute(*objects.privateKey, CKA_CONTAINER_NAME), bytesOf("c" + std::to_string(i)));
    }
    EXPECT_EQ(names.reads(), 1u);
    // One listing and one read for each of the 50 DSIs. Without the shared object every key would
    // have to go through the data set again.
    EXPECT_EQ(fake::callCount("DSIList"), 1u);
    EXPECT_EQ(fake::callCount("DSIRead"), 50u);
}

// What the module stores, it reads back: a pair stored through the
// module, its marker completed as the service keeps it, and the values
// byte for byte.
TEST_F(KeyStorage, StoredKeyReadBack)
{
    for (const int bits : {1024, 2048}) {
        SCOPED_TRACE(bits);
        SetUp();
        const auto key = rsaKey(bits);
        // No CKA_ID is given, so the module draws the name, and the ID read back below has to come
        // from the DID name.
        auto priv = tokenObject(
            privateKeyTemplate(key).text(CKA_LABEL, "mine").bbool(CKA_SIGN, CK_TRUE).bbool(CKA_PRIVATE, CK_TRUE));
        ASSERT_NO_THROW(IsoObjectAttributes::storeNewPrivateKey(*priv, handle));
        const std::string name = priv->getCardName();
        const auto objects = parse(name);
        ASSERT_TRUE(objects.privateKey);
        // Only the private half was stored, and its public values must not lead to a public key
        // object.
        EXPECT_FALSE(objects.publicKey);
        EXPECT_EQ(attribute(*objects.privateKey, CKA_MODULUS), key.at("modulus"));
        EXPECT_EQ(attribute(*objects.privateKey, CKA_PUBLIC_EXPONENT), key.at("publicExponent"));
        EXPECT_EQ(ulongOf(*objects.privateKey, CKA_MODULUS_BITS), static_cast<CK_ULONG>(bits));
        EXPECT_EQ(attribute(*objects.privateKey, CKA_ID), bytesOf(name));
        // The name was drawn by the module and sent as container name too, so the ID and the
        // container are equal here.
        EXPECT_EQ(attribute(*objects.privateKey, CKA_CONTAINER_NAME), bytesOf(name));
        EXPECT_EQ(attribute(*objects.privateKey, CKA_LABEL), bytesOf("mine"));
        EXPECT_TRUE(objects.privateKey->isAttributeTrue(CKA_SIGN));
        EXPECT_TRUE(objects.privateKey->isAttributeTrue(CKA_PRIVATE));
        // The fake, like the service, made the container's DSI.
        fake::Bytes content;
        std::string nameHex;
        for (unsigned char ch : name) {
            char two[3];
            std::snprintf(two, sizeof two, "%02X", ch);
            nameHex += two;
        }
        // The DSI bears the container name and contains the DID name, the link the lookup by
        // content uses. For a drawn name both are the same text.
        ASSERT_TRUE(fake::readDSI(path(), "container_names", nameHex, content));
        EXPECT_EQ(Bytes(content.begin(), content.end()), bytesOf(name));
    }
}

// The module's marker as pyasn1 reads it, from the module description the
// service shares.
TEST_F(KeyStorage, MarkerDecodesWithPyasn1)
{
    const auto key = rsaKey(1024);
    // Chosen so that each checked field has a known value: decrypt for the usage, modifiable for
    // the access flags, and a start date to be extended with a time.
    auto priv = tokenObject(privateKeyTemplate(key)
                                .text(CKA_ID, "py")
                                .text(CKA_LABEL, "lbl")
                                .bbool(CKA_DECRYPT, CK_TRUE)
                                .bbool(CKA_MODIFIABLE, CK_TRUE)
                                .text(CKA_START_DATE, "20240131"));
    ASSERT_NO_THROW(IsoObjectAttributes::storeNewPrivateKey(*priv, handle));
    fake::KeyDid did;
    ASSERT_TRUE(fake::keyDid(path(), bytesOf("py"), did));
    // A folder of its own: runs of two trees at once would share one file.
    const qvtest::TempDir folder;
    const std::string file = folder.path() + "/key_markers.txt";
    {
        std::ofstream out(file);
        // Written as hex digits on one line, the form in which the marker is handed to the script.
        for (unsigned char c : did.markers.at(0)) {
            char two[3];
            std::snprintf(two, sizeof two, "%02X", c);
            out << two;
        }
        out << "\n";
    }
    const std::string command =
        "python3 '" + std::string(KEY_STORAGE_DATA) + "/decode_marker.py' '" + PYASN1_RECORDS + "' '" + file + "'";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::map<std::string, std::string> fields;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe)) {
        // The widths in the format leave room for the terminating zero: 511 in 512 and 2999 in
        // 3000. The longest value checked, a modulus of 128 bytes, takes 256 digits. Lines without
        // both a name and a value are skipped.
        char name[512], value[3000];
        if (std::sscanf(line, "%511s %2999s", name, value) == 2)
            fields[name] = value;
    }
    // A script that ends with an error fails the test here, before its missing fields could be
    // taken for a fault in the marker.
    ASSERT_EQ(pclose(pipe), 0);
    const std::string content = "marker.keyInfo.keyContent.";
    const std::string entry = content + "keys.asymmetricKey.keyPair.privateKey.";
    std::string modulus;
    for (unsigned char c : key.at("modulus")) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", c);
        modulus += two;
    }
    // Texts are compared as hex: 7079 is py, 6C626C is lbl, and the long value is 20240131000000Z.
    // Bit strings appear as digits, so decrypt is the second of 10 and modifiable the last of 9.
    const std::map<std::string, std::string> expected = {
        {"marker.didName", "7079"},
        {"marker.algorithm.algorithmId", "1.2.840.113549.1.1.1"},
        {content + "containerName", "7079"},
        {entry + "privateKeyValue.modulus", modulus},
        {entry + "privateKeyAttributes.usage", "0100000000"},
        {entry + "privateKeyAttributes.accessFlags", "000000001"},
        {entry + "privateKeyAttributes.label", "6C626C"},
        {entry + "privateKeyAttributes.startDate", "32303234303133313030303030305A"},
    };
    for (const auto &e : expected) {
        // Checked first, so that a field the script did not print is reported by its name instead
        // of ending in an exception from at().
        ASSERT_TRUE(fields.count(e.first)) << e.first;
        EXPECT_EQ(fields.at(e.first), e.second) << e.first;
    }
    EXPECT_EQ(fields.count("marker.keyInfo.keyContent.keys.asymmetricKey.keyPair.publicKey"), 0u);
}

} // namespace
