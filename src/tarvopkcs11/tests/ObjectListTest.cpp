// The token's object list over the fake card service: a second token on
// the same application reads what the first stored; objects found again
// keep their handles, changed values come in, vanished DSIs and DIDs go,
// broken items are skipped, a failed reading changes nothing; adding,
// removing and the key-removal marker.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FakeHub.h"
#include "IsoAppRepresentation.h"
#include "IsoObjectAttributes.h"
#include "ObjectTestSupport.h"
#include "P11Exception.h"
#include "P11Object.h"
#include "P11Token.h"
#include "Templates.h"
#include "TestTokens.h"

namespace
{

namespace fake = p11test::fakehub;
using p11test::Template;
using pkcs11::IsoObjectAttributes;

using pkcs11::P11Object;
using pkcs11::P11Token;
using Bytes = std::vector<CK_BYTE>;
using namespace p11test::objecttest;

// A file that cannot be opened gives an empty vector and no error, since both stream iterators
// then compare equal at once. A wrong data path therefore shows up later, as an empty certificate
// value.
Bytes fileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string textOf(const std::shared_ptr<P11Object> &object, CK_ATTRIBUTE_TYPE type)
{
    const auto attribute = object->getAttribute(type);
    return attribute ? std::string(reinterpret_cast<const char *>(attribute->getValue()), attribute->getLength())
                     : std::string("<none>");
}

// Two tokens share one application path on the fake service. The writer stores through the add
// helpers, and the reader can learn of it only by reading the fake card, which makes it stand for
// another process. Both live in this process and share no object list, so whatever reaches the
// reader went through the card.
class ObjectList : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fake::reset();
        writer = makeToken();
        fake::addDataSets(path());
        fake::addKeyDids(path());
        // Cleared last, so that the calls made by the set-up don't count in a test's journal.
        fake::clearJournal();
    }
    void TearDown() override
    {
        // The tokens go before the fake is reset, so that any call made while they are torn down
        // still meets the service they were built on.
        writer.reset();
        reader.reset();
        fake::reset();
    }
    static const std::string &path() { return p11test::testApplicationPath(); }
    static std::shared_ptr<P11Token> makeToken() { return std::make_shared<P11Token>(p11test::testApplicationLeaf()); }

    // The object is returned so that tests can check its handle and compare pointers. If addObject
    // throws, the exception passes on to the test and nothing is returned.
    std::shared_ptr<P11Object> add(P11Token &token, Template t)
    {
        auto object = std::make_shared<P11Object>();
        object->setAttributes(t.data(), t.size(), false);
        token.addObject(object);
        return object;
    }
    // The ID, not the label, becomes the card name: an object added with ID "d1" is found by
    // findObjectByName("d1", CKO_DATA), and its DSI is named hexOf("d1").
    std::shared_ptr<P11Object> addData(const std::string &id, const std::string &label, const std::string &value)
    {
        return add(*writer, Template()
                                .ulong(CKA_CLASS, CKO_DATA)
                                .bbool(CKA_TOKEN, CK_TRUE)
                                .text(CKA_ID, id)
                                .text(CKA_LABEL, label)
                                .text(CKA_VALUE, value));
    }
    // Every certificate added here has the same DER value, so only ID and label can tell two of
    // them apart.
    std::shared_ptr<P11Object> addCertificate(const std::string &id, const std::string &label)
    {
        return add(*writer, Template()
                                .ulong(CKA_CLASS, CKO_CERTIFICATE)
                                .ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
                                .bbool(CKA_TOKEN, CK_TRUE)
                                .text(CKA_ID, id)
                                .text(CKA_LABEL, label)
                                .bytes(CKA_VALUE, certificate()));
    }
    // Calling this for both classes with one ID puts both keys into one DID, which the removal
    // test relies on when it still counts one DID after deleting the private key.
    std::shared_ptr<P11Object> addKey(CK_OBJECT_CLASS objectClass, const std::string &id)
    {
        const auto key = rsaKey();
        Template t = Template()
                         .ulong(CKA_CLASS, objectClass)
                         .ulong(CKA_KEY_TYPE, CKK_RSA)
                         .bbool(CKA_TOKEN, CK_TRUE)
                         .text(CKA_ID, id)
                         .bytes(CKA_MODULUS, key.at("modulus"))
                         .bytes(CKA_PUBLIC_EXPONENT, key.at("publicExponent"));
        // A public key template stops at modulus and public exponent; the private exponent and the
        // CRT values go in for a private key only.
        if (objectClass == CKO_PRIVATE_KEY)
            t.bytes(CKA_PRIVATE_EXPONENT, key.at("privateExponent"))
                .bytes(CKA_PRIME_1, key.at("prime1"))
                .bytes(CKA_PRIME_2, key.at("prime2"))
                .bytes(CKA_EXPONENT_1, key.at("exponent1"))
                .bytes(CKA_EXPONENT_2, key.at("exponent2"))
                .bytes(CKA_COEFFICIENT, key.at("coefficient"));
        return add(*writer, t);
    }
    static Bytes certificate() { return fileBytes(std::string(OBJECT_STORAGE_DATA) + "/rsa1024.der"); }

    // The reader's objects by class and card name.
    std::map<std::pair<CK_OBJECT_CLASS, std::string>, std::shared_ptr<P11Object>> readerObjects()
    {
        // The values are shared pointers, so comparing two of these maps checks that they hold the
        // same objects, not just equal contents.
        std::map<std::pair<CK_OBJECT_CLASS, std::string>, std::shared_ptr<P11Object>> objects;
        // The lookup covers only these five names in four classes. An object stored under another
        // name stays out of the map, and out of the size checks, until its name is added here.
        for (CK_OBJECT_CLASS objectClass : {CKO_DATA, CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY})
            for (const std::string name : {"d1", "c1", "k1", "x", "k2"})
                if (auto object = reader->findObjectByName(name, objectClass))
                    objects[std::make_pair(objectClass, name)] = object;
        return objects;
    }

    std::shared_ptr<P11Token> writer;
    // Empty until a test assigns it; readerObjects() dereferences it without a check, so the
    // reader must be made first.
    std::shared_ptr<P11Token> reader;
};

TEST_F(ObjectList, ASecondTokenReadsWhatTheFirstStored)
{
    addData("d1", "data label", "data value");
    addCertificate("c1", "cert label");
    addKey(CKO_PRIVATE_KEY, "k1");
    EXPECT_EQ(writer->getObjectCount(), 3u);

    reader = makeToken();
    // A new token starts with a stale list, which is why refreshObjects(false) is enough for the
    // first reading.
    EXPECT_TRUE(reader->areObjectsStale());
    reader->refreshObjects(false);
    EXPECT_FALSE(reader->areObjectsStale());
    auto objects = readerObjects();
    ASSERT_EQ(objects.size(), 3u);
    const auto data = objects.at({CKO_DATA, "d1"});
    EXPECT_EQ(textOf(data, CKA_LABEL), "data label");
    EXPECT_EQ(textOf(data, CKA_VALUE), "data value");
    EXPECT_EQ(textOf(objects.at({CKO_CERTIFICATE, "c1"}), CKA_LABEL), "cert label");
    // Only the lengths are compared here, not the certificate's bytes.
    EXPECT_EQ(objects.at({CKO_CERTIFICATE, "c1"})->getAttribute(CKA_VALUE)->getBuffer().size(), certificate().size());
    EXPECT_TRUE(objects.count({CKO_PRIVATE_KEY, "k1"}));
    for (const auto &entry : objects)
        EXPECT_EQ(entry.second->getOwningToken().lock(), reader);

    // Not stale: no card call.
    fake::clearJournal();
    // With false the list is read only if it is stale; with true, as further down, it is read in
    // any case.
    reader->refreshObjects(false);
    EXPECT_EQ(fake::callCount(), 0u);

    // Found again: the same objects under the same handles.
    reader->refreshObjects(true);
    EXPECT_EQ(readerObjects(), objects);
}

TEST_F(ObjectList, ChangedValuesComeInAndVanishedItemsGo)
{
    addData("d1", "l", "old value");
    addKey(CKO_PUBLIC_KEY, "k1");
    addKey(CKO_PUBLIC_KEY, "k2");
    reader = makeToken();
    reader->refreshObjects(false);
    auto before = readerObjects();
    ASSERT_EQ(before.size(), 3u);

    // Another process: a new value, a deleted key DID, a new certificate.
    const std::string newValue = "new value";
    // Written straight into the fake, past both tokens. Only the value DSI changes; the attribute
    // record of d1 stays as the writer stored it.
    fake::putDSI(path(), "public_data", hexOf("d1"), Bytes(newValue.begin(), newValue.end()));
    writer->removeObject(writer->findObjectByName("k2", CKO_PUBLIC_KEY));
    addCertificate("c1", "cert");

    // Nothing tells the reader of the other token's changes, so the test marks the list stale
    // itself. Without this, refreshObjects(false) would keep the old list.
    reader->markObjectsStale();
    reader->refreshObjects(false);
    auto after = readerObjects();
    // Three again, but not the same three: d1, k1 and k2 before, d1, k1 and c1 now.
    ASSERT_EQ(after.size(), 3u);
    // The pointer is the same although the value is new: the object is updated in place, so a
    // handle given out earlier stays good.
    EXPECT_EQ(after.at({CKO_DATA, "d1"}), before.at({CKO_DATA, "d1"}));
    EXPECT_EQ(textOf(after.at({CKO_DATA, "d1"}), CKA_VALUE), newValue);
    EXPECT_EQ(after.at({CKO_PUBLIC_KEY, "k1"}), before.at({CKO_PUBLIC_KEY, "k1"}));
    EXPECT_FALSE(after.count({CKO_PUBLIC_KEY, "k2"}));
    EXPECT_TRUE(after.count({CKO_CERTIFICATE, "c1"}));

    // A DSI gone; a key DID still listed but unreadable this time stays.
    fake::removeDSI(path(), "public_data", hexOf("d1"));
    // Of the two key DIDs only k1 is left, so this failure hits k1. An internal error on one DID
    // is passed over, while a communication failure in the same call ends the whole reading, as
    // AFailedReadingChangesNothing shows.
    fake::failCall("DIDGet", API_INTERNAL_ERROR);
    reader->refreshObjects(true);
    after = readerObjects();
    EXPECT_FALSE(after.count({CKO_DATA, "d1"}));
    EXPECT_EQ(after.at({CKO_PUBLIC_KEY, "k1"}), before.at({CKO_PUBLIC_KEY, "k1"}));
}

TEST_F(ObjectList, ACertificateAndADataObjectOfOneNameKeepTheirOwnRecords)
{
    // Data objects and certificates keep their records in separate data sets,
    // public_data_attributes and certificate_attributes. Both records here have the same DSI name,
    // so mixing up the sets would swap the labels.
    addData("x", "data record", "value");
    addCertificate("x", "certificate record");
    reader = makeToken();
    reader->refreshObjects(false);
    auto objects = readerObjects();
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(textOf(objects.at({CKO_DATA, "x"}), CKA_LABEL), "data record");
    EXPECT_EQ(textOf(objects.at({CKO_CERTIFICATE, "x"}), CKA_LABEL), "certificate record");
}

TEST_F(ObjectList, BrokenItemsAreSkippedAndTheRestIsRead)
{
    addData("d1", "l", "v");
    addKey(CKO_PUBLIC_KEY, "k1");
    // A certificate value that is no DER under a record without issuer,
    // subject or serial number; a DID whose marker is no crypto marker.
    Bytes record;
    // The record the writer made for d1 is borrowed as a well-formed one that lacks the
    // certificate's fields.
    ASSERT_TRUE(fake::readDSI(path(), "public_data_attributes", hexOf("d1"), record));
    fake::putDSI(path(), "certificates", hexOf("c1"), {'j', 'u', 'n', 'k'});
    fake::putDSI(path(), "certificate_attributes", hexOf("c1"), record);
    fake::KeyDid junk;
    junk.name = {'k', '2'};
    junk.markers = {{0x30, 0x03, 0x02, 0x01, 0x05}};
    fake::addKeyDid(path(), junk);

    reader = makeToken();
    // failureOf gives CKR_OK when nothing is thrown, so this asserts that the two broken items
    // don't end the reading.
    ASSERT_EQ(failureOf([&] { reader->refreshObjects(false); }), CKR_OK);
    auto objects = readerObjects();
    EXPECT_EQ(objects.size(), 2u);
    EXPECT_TRUE(objects.count({CKO_DATA, "d1"}));
    EXPECT_TRUE(objects.count({CKO_PUBLIC_KEY, "k1"}));
}

TEST_F(ObjectList, AFailedReadingChangesNothing)
{
    addData("d1", "l", "v");
    addKey(CKO_PUBLIC_KEY, "k1");
    reader = makeToken();
    reader->refreshObjects(false);
    const auto before = readerObjects();
    // Stored after the reader's last reading, so there is a change waiting on the card. If a
    // failed reading were taken over in part, c1 could appear in the reader's objects and differ
    // from the earlier map.
    addCertificate("c1", "new");

    struct Case {
        const char *function;
        int code;
        CK_RV expected;
    } cases[] = {
        {"DataSetList", API_INTERNAL_ERROR, CKR_GENERAL_ERROR},
        {"DIDList", API_INTERNAL_ERROR, CKR_GENERAL_ERROR},
        {"DataSetList", API_COMMUNICATION_FAILURE, CKR_DEVICE_ERROR},
        {"DSIList", API_COMMUNICATION_FAILURE, CKR_DEVICE_ERROR},
        {"DSIRead", API_COMMUNICATION_FAILURE, CKR_DEVICE_ERROR},
        {"DIDGet", API_COMMUNICATION_FAILURE, CKR_DEVICE_ERROR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.function) + " " + std::to_string(c.code));
        reader->markObjectsStale();
        fake::failCall(c.function, c.code);
        EXPECT_EQ(failureOf([&] { reader->refreshObjects(false); }), c.expected);
        // Dropped after each round, so that a failure still pending can't spill into the next
        // case.
        fake::clearFailures();
        // The list stays stale after a failure, so the next refreshObjects(false) tries again
        // instead of trusting the old list.
        EXPECT_TRUE(reader->areObjectsStale());
        EXPECT_EQ(readerObjects(), before);
    }
    // The card pulled out during the reading.
    reader->markObjectsStale();
    // The same service code gave CKR_DEVICE_ERROR in the cases above. With the card's path gone as
    // well, it becomes CKR_DEVICE_REMOVED.
    fake::failAllCalls("DIDList", API_COMMUNICATION_FAILURE);
    fake::removePath(p11test::testCardPath());
    EXPECT_EQ(failureOf([&] { reader->refreshObjects(false); }), CKR_DEVICE_REMOVED);
    EXPECT_EQ(readerObjects(), before);
}

TEST_F(ObjectList, AnApplicationWithoutDataSetsStillHasKeys)
{
    addKey(CKO_PUBLIC_KEY, "k1");
    // "Not implemented" counts as having no data sets and the reading goes on to the DIDs, whereas
    // an internal error from the same call fails the reading.
    fake::failAllCalls("DataSetList", API_NOT_IMPLEMENTED);
    reader = makeToken();
    reader->refreshObjects(false);
    EXPECT_EQ(readerObjects().size(), 1u);
}

TEST_F(ObjectList, AddingByClass)
{
    // Secret keys and other classes are refused before any card call.
    for (CK_OBJECT_CLASS objectClass : {CKO_SECRET_KEY, CKO_HW_FEATURE, CKO_VENDOR_DEFINED}) {
        fake::clearJournal();
        auto object = std::make_shared<P11Object>();
        Template t = Template().ulong(CKA_CLASS, objectClass).bbool(CKA_TOKEN, CK_TRUE).text(CKA_VALUE, "v");
        object->setAttributes(t.data(), t.size(), false);
        EXPECT_EQ(failureOf([&] { writer->addObject(object); }), CKR_TOKEN_WRITE_PROTECTED);
        EXPECT_EQ(fake::callCount(), 0u);
        EXPECT_FALSE(writer->findObject(object->getHandle()));
    }
    // A failed storage keeps the object out of the container.
    auto valueless = std::make_shared<P11Object>();
    // No CKA_VALUE is given, which makes the template inconsistent for a data object.
    Template t = Template().ulong(CKA_CLASS, CKO_DATA).bbool(CKA_TOKEN, CK_TRUE);
    valueless->setAttributes(t.data(), t.size(), false);
    EXPECT_EQ(failureOf([&] { writer->addObject(valueless); }), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_FALSE(writer->findObject(valueless->getHandle()));

    // Keys get their defaults; a new private key is linked to the public
    // key of its name, whose own link stays as it was.
    const auto publicKey = addKey(CKO_PUBLIC_KEY, "k1");
    // The template in addKey doesn't set CKA_VERIFY, nor CKA_SIGN for the private key, so a true
    // value here comes from the defaults.
    EXPECT_TRUE(publicKey->isAttributeTrue(CKA_VERIFY));
    EXPECT_TRUE(publicKey->getPartnerKey().expired());
    const auto privateKey = addKey(CKO_PRIVATE_KEY, "k1");
    EXPECT_TRUE(privateKey->isAttributeTrue(CKA_SIGN));
    EXPECT_EQ(privateKey->getPartnerKey().lock(), publicKey);
    EXPECT_TRUE(publicKey->getPartnerKey().expired());
    EXPECT_EQ(writer->findObject(privateKey->getHandle()), privateKey);

    // Without a connection nothing is stored.
    fake::restartService();
    auto late = std::make_shared<P11Object>();
    Template d = Template().ulong(CKA_CLASS, CKO_DATA).bbool(CKA_TOKEN, CK_TRUE).text(CKA_VALUE, "v");
    late->setAttributes(d.data(), d.size(), false);
    // Only failure as such is required; the exact code is left open.
    EXPECT_NE(failureOf([&] { writer->addObject(late); }), CKR_OK);
    EXPECT_FALSE(writer->findObject(late->getHandle()));
}

TEST_F(ObjectList, RemovingByClass)
{
    const auto data = addData("d1", "l", "v");
    fake::clearJournal();
    writer->removeObject(data);
    EXPECT_FALSE(writer->findObject(data->getHandle()));
    EXPECT_TRUE(fake::dsiNames(path(), "public_data").empty());
    // The companion's deletion after the value's answers 10; no matter.
    ASSERT_EQ(fake::callCount("DSIDelete"), 2u);

    // A DSI that cannot be deleted: the card holds the object, and so
    // does the container.
    const auto cert = addCertificate("c1", "c");
    // The failure meets the first DSIDelete, the one for the value, so the record's deletion isn't
    // reached.
    fake::failCall("DSIDelete", API_SECURITY_CONDITION_NOT_SATISFIED);
    EXPECT_EQ(failureOf([&] { writer->removeObject(cert); }), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(writer->findObject(cert->getHandle()), cert);
    // A card too full to keep the names of the objects a delete would move
    // is told from the host's memory; a refused delete leaves the record,
    // which the card holds with the value.
    const auto full = addData("d2", "l", "v");
    // Both refusals concern lack of room, but they must stay apart: card memory gives
    // CKR_DEVICE_MEMORY, the plain resource error below gives CKR_HOST_MEMORY.
    fake::failCallForCardMemory("DSIDelete");
    EXPECT_EQ(failureOf([&] { writer->removeObject(full); }), CKR_DEVICE_MEMORY);
    const auto host = addData("d3", "l", "v");
    fake::failCall("DSIDelete", API_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(failureOf([&] { writer->removeObject(host); }), CKR_HOST_MEMORY);
    Bytes record;
    for (const char *name : {"d2", "d3"})
        EXPECT_TRUE(fake::readDSI(path(), "public_data_attributes", hexOf(name), record)) << name;
    EXPECT_EQ(writer->findObject(full->getHandle()), full);
    EXPECT_EQ(writer->findObject(host->getHandle()), host);

    // A key of a pair: its removal marker takes it out of the DID; the last
    // key of a DID: the service answers 6 and the DID is deleted.
    const auto journalOf = [] {
        // Each entry reads function=result, such as "DIDUpdate=6". Reading also empties the
        // journal, so the next call reports only what came after.
        std::vector<std::string> functions;
        for (const auto &call : fake::journal())
            functions.push_back(call.function + "=" + std::to_string(call.result));
        fake::clearJournal();
        return functions;
    };
    const auto publicKey = addKey(CKO_PUBLIC_KEY, "k1");
    const auto privateKey = addKey(CKO_PRIVATE_KEY, "k1");
    fake::clearJournal();
    writer->removeObject(privateKey);
    // Exactly one call: while the public key remains, the DID is updated and not deleted.
    EXPECT_EQ(journalOf(), (std::vector<std::string>{"DIDUpdate=0"}));
    EXPECT_TRUE(publicKey->getPartnerKey().expired());
    EXPECT_FALSE(writer->findObject(privateKey->getHandle()));
    EXPECT_EQ(fake::keyDidNames(path()).size(), 1u);

    // A key the card refuses to remove stays.
    fake::failCall("DIDUpdate", API_SECURITY_CONDITION_NOT_SATISFIED);
    EXPECT_EQ(failureOf([&] { writer->removeObject(publicKey); }), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(writer->findObject(publicKey->getHandle()), publicKey);
    fake::clearJournal();

    // The refusal above was used up by one call, so this second attempt reaches the card.
    writer->removeObject(publicKey);
    // The order matters: the DID is deleted only after the update has answered that no key would
    // be left.
    EXPECT_EQ(journalOf(), (std::vector<std::string>{"DIDUpdate=6", "DIDDelete=0"}));
    EXPECT_TRUE(fake::keyDidNames(path()).empty());
    EXPECT_FALSE(writer->findObject(publicKey->getHandle()));
}

TEST_F(ObjectList, KeyObjectsGoOnTheClearNotification)
{
    const auto data = addData("d1", "l", "v");
    const auto key = addKey(CKO_PUBLIC_KEY, "k1");
    // Only the token's list loses the keys; the DID stays on the card, which is why the forced
    // reading below can bring k1 back.
    writer->removeKeyObjects();
    EXPECT_EQ(writer->findObject(data->getHandle()), data);
    EXPECT_FALSE(writer->findObject(key->getHandle()));
    // They come back at the next reading.
    writer->refreshObjects(true);
    // Looked up by name, because the key's earlier handle isn't promised to survive; the data
    // object was not dropped and must still answer to its old handle.
    EXPECT_TRUE(writer->findObjectByName("k1", CKO_PUBLIC_KEY));
    EXPECT_EQ(writer->findObject(data->getHandle()), data);
}

TEST_F(ObjectList, ChangedAttributesAreWrittenToTheCard)
{
    const auto data = addData("d1", "old", "v");
    Template change = Template().text(CKA_LABEL, "new label");
    // Changing an object that belongs to a token writes to the card at once; no further call on
    // the writer is needed before the reader looks.
    data->changeAttributes(change.data(), change.size());
    reader = makeToken();
    reader->refreshObjects(false);
    EXPECT_EQ(textOf(readerObjects().at({CKO_DATA, "d1"}), CKA_LABEL), "new label");

    // A write the card refuses leaves the old values.
    fake::failAllCalls("DSIWrite", API_SECURITY_CONDITION_NOT_SATISFIED);
    Template refused = Template().text(CKA_LABEL, "refused");
    EXPECT_EQ(failureOf([&] { data->changeAttributes(refused.data(), refused.size()); }), CKR_USER_NOT_LOGGED_IN);
    // The object in memory must not run ahead of the card, so the label stays at the last value
    // that was written.
    EXPECT_EQ(textOf(data, CKA_LABEL), "new label");
}

} // namespace
