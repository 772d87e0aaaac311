/*
 * Drives the ISO 24727 data sets through listing, creating, reading, writing and deleting over a
 * fake application that counts its writes. A value set owns a container of card objects, and the
 * matching attribute set is built on that same container, so a change made through one shows
 * through the other. The default container name is then derived from three sources at once: the
 * certificates, the container names and the key pairs that the card application lists. The sources
 * are filled before the first listing, and the last test lists from several threads.
 */
#include <thread>

#include <atomic>

#include <boost/make_shared.hpp>
#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "../frame/FrameFakes.h"
#include "DataSetFakes.h"
#include "iso24727/Iso24727Types.h"
#include "iso24727/acl/ActionCodes.h"
#include "iso24727/application/DataSets.h"
#include "iso24727/application/protocol/GenericCryptography.h"

namespace
{

using namespace datasettest;
using namespace iso24727::application;

// Members initialise in declaration order, and the order matters here: the application comes first
// because the sets are built on it, and an attribute set follows the value set whose container it
// takes.
struct DataSets {
    boost::shared_ptr<StoringApplication> application = boost::make_shared<StoringApplication>();
    isotest::NullChannel channel;
    boost::shared_ptr<ContainerNamesDS> names = boost::make_shared<ContainerNamesDS>(application);
    boost::shared_ptr<PublicDataDS> publicData = boost::make_shared<PublicDataDS>(application);
    boost::shared_ptr<PrivateDataDS> privateData = boost::make_shared<PrivateDataDS>(application);
    boost::shared_ptr<PubDataAttrDS> publicAttributes = boost::make_shared<PubDataAttrDS>(publicData->getContainer());
    boost::shared_ptr<PrivDataAttrDS> privateAttributes =
        boost::make_shared<PrivDataAttrDS>(privateData->getContainer());
    // These two have no initialiser of their own because they depend on the constructor's
    // certificates; the second reads the container of the first, so they must stay in this order.
    boost::shared_ptr<CertificateDS> certificates;
    boost::shared_ptr<CertAttributesDS> certificateAttributes;

    explicit DataSets(const std::vector<boost::shared_ptr<app::object::ICertificate>> &certs = {})
        : certificates(boost::make_shared<CertificateDS>(application, certs)),
          certificateAttributes(boost::make_shared<CertAttributesDS>(certificates->getContainer()))
    {
    }
    // The order of this list is part of the contract with the name test, which compares it element
    // by element.
    std::vector<boost::shared_ptr<AbstractDataSet>> all() const
    {
        return {names,        privateData,          privateAttributes, publicData, publicAttributes,
                certificates, certificateAttributes};
    }
};

TEST(DataSets, NamesAndSharedContainers)
{
    DataSets d;
    std::vector<std::string> names;
    for (const auto &set : d.all())
        names.push_back(set->getName());
    EXPECT_EQ(names,
              (std::vector<std::string>{"container_names", "private_data", "private_data_attributes", "public_data",
                                        "public_data_attributes", "certificates", "certificate_attributes"}));
    // Pointers are compared, not contents: an attribute set with an equal but separate container
    // would miss later changes to the values.
    EXPECT_EQ(d.publicAttributes->getContainer(), d.publicData->getContainer());
    EXPECT_EQ(d.privateAttributes->getContainer(), d.privateData->getContainer());
    EXPECT_EQ(d.certificateAttributes->getContainer(), d.certificates->getContainer());
    // The three data containers have the bit 0x001 in common and differ in the bits above it; the
    // certificate container has 0x002 instead.
    EXPECT_EQ(d.names->getContainer()->getContext(), 0x101);
    EXPECT_EQ(d.privateData->getContainer()->getContext(), 0x201);
    EXPECT_EQ(d.publicData->getContainer()->getContext(), 0x001);
    EXPECT_EQ(d.certificates->getContainer()->getContext(), 0x002);
}

TEST(DataSets, OperationsTable)
{
    struct Case {
        const char *set;
        Raised create;
        // Doubles as the expected number of writes to the application, since a create that lists
        // one object also stores once.
        std::size_t listedAfterCreate;
        bool attributeView;
    };
    // Attribute sets make no objects, but they say so differently: the certificate attributes
    // raise, while the public and private data attributes accept the call and do nothing.
    const Case cases[] = {
        {"container_names", none(), 1, false},
        {"public_data", none(), 1, false},
        {"private_data", none(), 1, false},
        {"certificates", none(), 1, false},
        {"certificate_attributes", withCause(API_NOT_IMPLEMENTED, "object attributes cannot be created"), 0, true},
        {"public_data_attributes", none(), 0, true},
        {"private_data_attributes", none(), 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.set);
        // A new fixture for each row, so that the name "n" is free and the write counter is not
        // shared between rows.
        DataSets d;
        boost::shared_ptr<AbstractDataSet> set;
        for (const auto &candidate : d.all())
            if (candidate->getName() == c.set)
                set = candidate;
        // The search leaves the pointer null when no set has the name, and the assertion then ends
        // the test before the pointer is used.
        ASSERT_TRUE(set);
        // Taken before the create so that the check below measures the difference: one more for
        // container_names, none for public_data_attributes.
        const int writes = d.application->writes;
        EXPECT_EQ(raisedBy([&] { set->createDSI(d.channel, "n", bytes("content")); }), c.create);
        EXPECT_EQ(set->getDSIList(d.channel).size(), c.listedAfterCreate);
        EXPECT_EQ(d.application->writes, writes + static_cast<int>(c.listedAfterCreate));
        // Guards: no action granted, DSICreate by the container's rule.
        EXPECT_TRUE(set->aclList().empty());
        // The round trip below needs an object that was created, so rows that list nothing stop
        // here.
        if (c.listedAfterCreate == 0)
            continue;
        const qv::Buffer read = set->readDSI(d.channel, "n");
        EXPECT_EQ(read, bytes("content"));
        set->writeDSI(d.channel, "n", bytes("other"));
        EXPECT_EQ(set->readDSI(d.channel, "n"), bytes("other"));
        EXPECT_TRUE(set->getDSIAccessControlled("n"));
        set->deleteDSI(d.channel, "n");
        EXPECT_TRUE(set->getDSIList(d.channel).empty());
        // After the delete, the two lookups fail with the same code but not in the same form:
        // reading carries a cause text, the access query carries the code alone.
        EXPECT_EQ(raisedBy([&] { set->readDSI(d.channel, "n"); }),
                  withCause(API_NAMED_ENTITY_NOT_FOUND, "dsi not found"));
        EXPECT_EQ(raisedBy([&] { set->getDSIAccessControlled("n"); }), codeOnly(API_NAMED_ENTITY_NOT_FOUND));
    }
}

// The object is added through the value set and changed through the attribute set. Because both
// work on one container, the change must land in the very object that was added.
TEST(DataSets, AttributeSetSeesTheValueSetsObject)
{
    DataSets d;
    auto object = boost::make_shared<isotest::FakeDataObject>();
    object->value = bytes("v");
    object->flags = 1;
    d.publicData->addObject(d.channel, "obj", object, {}, false);
    EXPECT_EQ(d.publicAttributes->getDSIList(d.channel), std::vector<std::string>{"obj"});
    CardObjectContainer &container = *d.publicData->getContainer();
    // This object is never added to the container; it only carries the label and flags from which
    // the attribute record is encoded.
    isotest::FakeDataObject model;
    model.label = std::string("renamed");
    model.flags = 3;
    d.publicAttributes->writeDSI(d.channel, "obj", container.getAttributes(model));
    EXPECT_EQ(object->label, std::string("renamed"));
    EXPECT_EQ(object->flags, boost::optional<unsigned char>(3));
    // The object is still found as "obj" although its label is now "renamed", so writing a label
    // does not change the name under which the container lists it.
    EXPECT_EQ(d.publicAttributes->readDSI(d.channel, "obj"), container.getAttributes(model));
    // Writing attributes must leave the value alone.
    EXPECT_EQ(d.publicData->readDSI(d.channel, "obj"), bytes("v"));
}

TEST(DataSets, CreateGuardsAndRefusals)
{
    DataSets d;
    // Two separate condition objects, so that comparing pointers shows which rule was picked.
    const app::SecurityConditionPtr five(new app::AlwaysSecurityCondition), six(new app::NeverSecurityCondition);
    // Assigned after the sets were built: a set that had copied the rules on construction would
    // not find them. Creating public data picks the rule 0x20, creating private data the rule
    // 0x40.
    d.application->rules = {app::AccessControlRule(0x20, five), app::AccessControlRule(0x40, six)};
    EXPECT_EQ(d.publicData->getSecurityCondition(iso24727::acl::DSICreate), five);
    EXPECT_EQ(d.privateData->getSecurityCondition(iso24727::acl::DSICreate), six);
    // The attribute set answers with the private rule because the rule follows the container,
    // which it shares with the private data set.
    EXPECT_EQ(d.privateAttributes->getSecurityCondition(iso24727::acl::DSICreate), six);
    // An action without a rule gives a null condition, not a default one.
    EXPECT_FALSE(d.publicData->getSecurityCondition(iso24727::acl::DSIList));
    // Addresses are compared, since the set must hand out the application's own rules and not a
    // copy.
    EXPECT_EQ(&d.publicData->getRules(), &d.application->rules);
}

TEST(DataSets, CertificatesByIdentifier)
{
    std::vector<boost::shared_ptr<app::object::ICertificate>> certs;
    // Five certificates give three names: the fourth repeats the identifier of the second and the
    // fifth that of the first, so both are left out.
    for (const char *id : {"A", "", "B", "", "A"}) {
        auto certificate = boost::make_shared<isotest::FakeCertificate>();
        certificate->id = bytes(id);
        certs.push_back(certificate);
    }
    DataSets d(certs);
    // A name taken twice leaves out the later certificate only.
    EXPECT_EQ(d.certificates->getDSIList(d.channel), (std::vector<std::string>{"A", "no name", "B"}));
    // The name alone would not show which duplicate was kept; the pointer proves it is the earlier
    // one.
    EXPECT_EQ(d.certificates->getContainer()->getCertificate("no name"), certs[1]);
    EXPECT_EQ(d.certificates->getContainer()->getCertificate("A"), certs[0]);
}

// The DIDs of one test: the card application lists the key pairs.
class KeyPairApplication : public frametest::TestCardApplication
{
public:
    KeyPairApplication(frametest::Recorder &recorder, frametest::Failures &failures)
        : TestCardApplication(recorder, failures)
    {
    }
    // Channel and protocol are ignored, so the key pairs are returned whatever kind of DID is
    // asked for.
    std::vector<boost::shared_ptr<IDifferentialIdentity>> readDids(card::IChannel &, const std::string &) const override
    {
        return keyPairs;
    }
    std::vector<boost::shared_ptr<IDifferentialIdentity>> keyPairs;
};

// The default container set is built from objects held by the members above it, so it is declared
// last and destroyed first. Call build before addKeyPair, which needs the application inside sets.
struct DefaultContainer {
    frametest::Recorder recorder;
    frametest::Failures failures;
    boost::shared_ptr<KeyPairApplication> cardApplication = boost::make_shared<KeyPairApplication>(recorder, failures);
    std::unique_ptr<DataSets> sets;
    std::unique_ptr<DefaultContainerDS> defaultContainer;

    void build(const std::vector<boost::shared_ptr<app::object::ICertificate>> &certs)
    {
        sets.reset(new DataSets(certs));
        defaultContainer.reset(new DefaultContainerDS(*sets->certificates, *sets->names, *cardApplication));
    }
    // Both keys get the name as their identifier, which is how the pair is matched to a
    // certificate. Without a private key the DID is made from the public key and a null pointer.
    void addKeyPair(const std::string &name, bool withPrivateKey)
    {
        auto privateKey = boost::make_shared<isotest::FakePrivateKey>();
        auto publicKey = boost::make_shared<isotest::FakePublicKey>();
        privateKey->id = publicKey->id = bytes(name);
        cardApplication->keyPairs.push_back(boost::make_shared<protocol::GenericCryptography>(
            sets->application, withPrivateKey ? privateKey : nullptr, publicKey));
    }
};

boost::shared_ptr<app::object::ICertificate> certificate(const std::string &id, unsigned short keyUsage,
                                                         const std::vector<std::string> &eku)
{
    auto made = boost::make_shared<isotest::FakeCertificate>();
    made->id = bytes(id);
    app::object::ICertificate::Usage usage;
    usage.keyUsage = keyUsage;
    usage.extKeyUsage = eku;
    made->usage = usage;
    return made;
}

TEST(DefaultContainerDS, Table)
{
    const std::vector<std::string> logon{"1.3.6.1.4.1.311.20.2.2"};
    // A row is a chain to follow: certificate k1 leads to key pair k1, which needs a private key,
    // and then to the container whose content is k1. The name of that container, cont1, is the
    // answer.
    struct Case {
        const char *what;
        std::vector<boost::shared_ptr<app::object::ICertificate>> certs;
        std::vector<std::pair<std::string, bool>> keyPairs;
        std::vector<std::pair<std::string, std::string>> containerNames;
        std::vector<std::string> expected;
    };
    // The key usage bit that counts is 0x100: 0x180 contains it and qualifies, 0x080 does not.
    // When two certificates qualify, the later one wins, but only if the rest of its chain holds;
    // otherwise the earlier one stands.
    const Case cases[] = {
        {"one qualifying", {certificate("k1", 0x100, logon)}, {{"k1", true}}, {{"cont1", "k1"}}, {"cont1"}},
        {"last listed decides",
         {certificate("k1", 0x100, logon), certificate("k2", 0x180, logon)},
         {{"k1", true}, {"k2", true}},
         {{"cont1", "k1"}, {"cont2", "k2"}},
         {"cont2"}},
        {"later without private key falls back",
         {certificate("k1", 0x100, logon), certificate("k2", 0x100, logon)},
         {{"k1", true}, {"k2", false}},
         {{"cont1", "k1"}, {"cont2", "k2"}},
         {"cont1"}},
        {"no digital signature", {certificate("k1", 0x080, logon)}, {{"k1", true}}, {{"cont1", "k1"}}, {}},
        {"no smart-card logon",
         {certificate("k1", 0x100, {"1.3.6.1.5.5.7.3.2"})},
         {{"k1", true}},
         {{"cont1", "k1"}},
         {}},
        {"no private key", {certificate("k1", 0x100, logon)}, {{"k1", false}}, {{"cont1", "k1"}}, {}},
        {"no container name", {certificate("k1", 0x100, logon)}, {{"k1", true}}, {{"cont1", "other"}}, {}},
        {"no key pair", {certificate("k1", 0x100, logon)}, {}, {{"cont1", "k1"}}, {}},
        {"nothing at all", {}, {}, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DefaultContainer f;
        f.build(c.certs);
        for (const auto &pair : c.keyPairs)
            f.addKeyPair(pair.first, pair.second);
        // Names are created after the default container set was built, so the set has to look at
        // its sources when it is listed.
        for (const auto &name : c.containerNames)
            f.sets->names->createDSI(f.sets->channel, name.first, bytes(name.second));
        // A broken chain gives an empty list, not an error.
        EXPECT_EQ(f.defaultContainer->getDSIList(f.sets->channel), c.expected);
        EXPECT_EQ(f.defaultContainer->getName(), "default_container_name");
    }
}

TEST(DefaultContainerDS, RefusesEverythingElse)
{
    DefaultContainer f;
    f.build({});
    auto &set = *f.defaultContainer;
    auto &channel = f.sets->channel;
    // The name is derived and cannot be stored, so the calls on single entries are refused,
    // reading included, with a bare code.
    EXPECT_EQ(raisedBy([&] { set.createDSI(channel, "a", bytes("b")); }), codeOnly(API_NOT_IMPLEMENTED));
    EXPECT_EQ(raisedBy([&] { set.deleteDSI(channel, "a"); }), codeOnly(API_NOT_IMPLEMENTED));
    EXPECT_EQ(raisedBy([&] { set.writeDSI(channel, "a", bytes("b")); }), codeOnly(API_NOT_IMPLEMENTED));
    EXPECT_EQ(raisedBy([&] { set.readDSI(channel, "a"); }), codeOnly(API_NOT_IMPLEMENTED));
    EXPECT_EQ(raisedBy([&] { set.getDSIAccessControlled("a"); }), codeOnly(API_NOT_IMPLEMENTED));
    EXPECT_TRUE(set.aclList().empty());
    EXPECT_FALSE(set.getSecurityCondition(iso24727::acl::DSIList));
}

TEST(DefaultContainerDS, ConcurrentListingsAgree)
{
    DefaultContainer f;
    f.build({certificate("k1", 0x100, {"1.3.6.1.4.1.311.20.2.2"})});
    f.addKeyPair("k1", true);
    // All sources are filled before a thread starts, because the list of key pairs has no lock. No
    // listing is made beforehand, so the threads can meet in the very first one.
    f.sets->names->createDSI(f.sets->channel, "cont1", bytes("k1"));
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // A channel for each thread leaves the default container set and its sources as the
            // shared state under test: 4 threads with 50 listings each make 200 answers.
            isotest::NullChannel channel;
            for (int i = 0; i < 50; ++i)
                if (f.defaultContainer->getDSIList(channel) != std::vector<std::string>{"cont1"})
                    ++wrong;
        });
    // Joining comes before the counter is read and before the fixture that the threads use is
    // destroyed.
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(wrong, 0);
}

} // namespace
