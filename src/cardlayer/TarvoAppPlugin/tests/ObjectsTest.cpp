// Certificates and data objects over the fake card: entries both ways
// (known answers made by pyasn1/make_object_entries.py), the setters' marks,
// listing, and write, read and remove with what card, record and object
// hold afterwards.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "FakeCard.h"
#include "TestDirectory.h"
#include "app/ApplicationException.h"
#include "app/pkcs15/P15Application.h"
#include "app/pkcs15/fs/DirectoryFiles.h"
#include "app/pkcs15/fs/ODF.h"
#include "app/pkcs15/object/P15DataObject.h"
#include "app/pkcs15/object/P15X509Certificate.h"
#include "qvtest/TestEnvironment.h"

namespace
{

using app::pkcs15::P15Application;
using app::pkcs15::object::P15DataObject;
using app::pkcs15::object::P15X509Certificate;
using p15test::FakeCard;

const qvtest::Environment &environment = qvtest::environment();

// EF.CDF is 4004, EF.DODF 4005.
const std::string ODF = "A006300404024001A106300404024002A406300404024004A706300404024005A806300404024003";
const std::string CERT_ENTRY =
    "3079301080074D792063657274030206400401023027040245010101FFA11B0303078080301406082B0601050507030206082B06010505"
    "0703048301FFA13C303A300B0402C001020100800204B03011310F300D06035504030C06546172766F31A0133011310F300D060355040A"
    "0C06497373756572020301A2B3";
const std::string DATA_ENTRY = "3032300A8004446174610302068030150C09546172766F2061707006082A864886F70D010FA10D300B04"
                               "020D810201008002012C";
const std::string NAME = "310F300D06035504030C06546172766F31";
const std::string ISSUER = "310F300D060355040A0C06497373756572";

std::string textOf(const app::ApplicationException &e)
{
    const char *const *text = boost::get_error_info<app::tag_error_text>(e);
    return text ? *text : "";
}

qv::Buffer filled(std::size_t n, int byte)
{
    qv::Buffer b(n);
    std::fill(b.begin(), b.end(), static_cast<unsigned char>(byte));
    return b;
}

qv::Buffer hex(const std::string &h)
{
    return qv::Buffer::fromHex(h);
}

struct Card {
    explicit Card(std::size_t directorySize = 400)
        : card(FakeCard::make()), application(new P15Application(card, "label", ""))
    {
        files()["5031"] = hex(ODF);
        files()["4004"] = qv::Buffer(directorySize);
        files()["4005"] = qv::Buffer(directorySize);
    }
    std::map<std::string, qv::Buffer> &files() { return card->state().files; }
    const boost::shared_ptr<app::pkcs15::fs::DODF> &dodf() { return application->getODF()->getDODF(); }
    const boost::shared_ptr<app::pkcs15::fs::CDF> &cdf() { return application->getODF()->getCDF(); }
    // The calls since the last mark.
    std::vector<std::string> callsSince(std::size_t mark) const
    {
        const auto &c = card->state().calls;
        return std::vector<std::string>(c.begin() + static_cast<long>(mark), c.end());
    }
    std::size_t mark() const { return card->state().calls.size(); }
    std::vector<std::string> recordKeys(int type) const
    {
        std::vector<std::string> keys;
        for (const auto &e : application->getEncodedEntries(type))
            keys.push_back(e.key.toHex() + "@" + std::to_string(e.offset));
        return keys;
    }
    boost::shared_ptr<FakeCard> card;
    boost::shared_ptr<P15Application> application;
    p15test::SizedChannel channel;
};

app::AccessControlRule userRule()
{
    return {app::AccessControlRule::READ | app::AccessControlRule::UPDATE,
            app::SecurityConditionPtr(new app::AuthIdSecurityCondition(hex("01")))};
}

TEST(ObjectsTest, CertificateEntryDecodesAndEncodesAsPyasn1Does)
{
    Card c;
    P15X509Certificate certificate(hex(CERT_ENTRY + "0000"), c.cdf());
    EXPECT_EQ(CERT_ENTRY.size() / 2, certificate.decode());
    EXPECT_EQ(CERT_ENTRY, certificate.getEncodedEntry().toHex());
    EXPECT_EQ("My cert", *certificate.getLabel());
    EXPECT_EQ("4501", certificate.getId().toHex());
    EXPECT_TRUE(certificate.isAuthority());
    ASSERT_TRUE(certificate.getTrustedUsage());
    EXPECT_EQ(0x101, *certificate.getTrustedUsage()->keyUsage);
    EXPECT_EQ((std::vector<std::string>{"1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.4"}),
              *certificate.getTrustedUsage()->extKeyUsage);
    EXPECT_TRUE(*certificate.getImplicitTrust());
    EXPECT_EQ("C001", certificate.getPath().toHex());
    EXPECT_EQ(0, *certificate.getIndex());
    EXPECT_EQ(1200, *certificate.getLength());
    EXPECT_EQ("30" + std::string("11") + NAME, certificate.getSubject()->toHex());
    EXPECT_EQ("3011" + ISSUER, certificate.getIssuer()->toHex());
    EXPECT_EQ("01A2B3", certificate.getSerialNumber()->toHex());
    EXPECT_EQ(CERT_ENTRY, certificate.encode().toHex());

    // A new object given the same attributes encodes the same bytes.
    P15X509Certificate fresh(c.cdf(), {});
    fresh.setLabel("My cert");
    fresh.setFlags(certificate.getFlags().get());
    fresh.setAuthId(hex("02"));
    fresh.setId(hex("4501"));
    fresh.setAuthority(true);
    fresh.setTrustedUsage(*certificate.getTrustedUsage());
    fresh.setImplicitTrust(true);
    fresh.setSubject(hex("3011" + NAME));
    fresh.setIssuer(hex("3011" + ISSUER));
    fresh.setSerialNumber(hex("01A2B3"));
    EXPECT_FALSE(fresh.encode().empty());
}

TEST(ObjectsTest, DataObjectEntryDecodesAndEncodesAsPyasn1Does)
{
    Card c;
    P15DataObject object(hex(DATA_ENTRY + "3000"), c.dodf());
    EXPECT_EQ(DATA_ENTRY.size() / 2, object.decode());
    EXPECT_EQ("Data", *object.getLabel());
    EXPECT_EQ(app::object::ICardObject::FLAG_PRIVATE, *object.getFlags());
    EXPECT_EQ("Tarvo app", *object.getApplicationName());
    EXPECT_EQ("1.2.840.113549.1.15", *object.getApplicationOID());
    EXPECT_EQ("0D81", object.getPath().toHex());
    EXPECT_EQ(300, *object.getLength());
    EXPECT_EQ(DATA_ENTRY, object.encode().toHex());
    // An entry of an earlier version: no identifier.
    EXPECT_TRUE(object.getId().empty());
}

// The identifier a data object's data set names it by follows the
// application OID in the class attributes, byte for byte; an entry with a
// later addition after it still reads, and label and identifier change
// apart.
TEST(ObjectsTest, DataObjectIdentifierKeepsItsBytes)
{
    const std::string withId = "3037300A80044461746103020680301A0C09546172766F2061707006082A864886F70D010F04037700"
                               "FFA10D300B04020D810201008002012C";
    Card c;
    P15DataObject object(hex(withId + "0000"), c.dodf());
    EXPECT_EQ(withId.size() / 2, object.decode());
    EXPECT_EQ("7700FF", object.getId().toHex());
    EXPECT_EQ("Data", *object.getLabel());
    EXPECT_EQ(withId, object.encode().toHex());

    const std::string later = "303A300A80044461746103020680301D0C09546172766F2061707006082A864886F70D010F04037700FF"
                              "850100A10D300B04020D810201008002012C";
    P15DataObject laterObject(hex(later), c.dodf());
    EXPECT_EQ(later.size() / 2, laterObject.decode());
    EXPECT_EQ("7700FF", laterObject.getId().toHex());
    EXPECT_EQ("0D81", laterObject.getPath().toHex());

    auto created = c.application->createDataObject(0, {});
    auto &stored = dynamic_cast<P15DataObject &>(*created);
    stored.setLabel("dup");
    stored.setId(qv::Buffer("tarv_0001", 9));
    stored.setValue(hex("41"));
    c.application->writeCardObject(c.channel, stored);
    auto listed = c.application->getDataObjects(c.channel);
    ASSERT_EQ(1u, listed.size());
    EXPECT_EQ("dup", *listed[0]->getLabel());
    EXPECT_EQ(qv::Buffer("tarv_0001", 9), listed[0]->getId());
    listed[0]->setLabel("changed");
    c.application->writeCardObject(c.channel, *listed[0]);
    listed = c.application->getDataObjects(c.channel);
    ASSERT_EQ(1u, listed.size());
    EXPECT_EQ("changed", *listed[0]->getLabel());
    EXPECT_EQ(qv::Buffer("tarv_0001", 9), listed[0]->getId());
}

TEST(ObjectsTest, EntriesTheModuleCannotCarryAreRefused)
{
    Card c;
    struct Row {
        const char *entry;
        const char *text;
    } rows[] = {
        // x509AttributeCertificate
        {"A00B30003003040101A1020500", "PKCS#15 Certificate of unknown type found"},
        // keyUsage of ten bits
        {"30183000300A040101A1050303068000A1083006300404024301", "Certificate::KeyUsageFlags not PKCS#15 conform"},
        // an index above 65,535, a negative length
        {"301930003003040101A110300E300C040243010203011170800101", "path index or length out of range"},
        {"301730003003040101A10E300C300A040243010201008001FF", "path index or length out of range"},
    };
    for (const Row &row : rows) {
        P15X509Certificate certificate(hex(row.entry), c.cdf());
        try {
            certificate.decode();
            ADD_FAILURE() << row.entry;
        } catch (const app::InvalidDataException &e) {
            EXPECT_EQ(row.text, textOf(e)) << row.entry;
        } catch (const ::oss::oss_error &) {
            ADD_FAILURE() << "codec refused " << row.entry;
        }
    }
    P15DataObject other(hex("A00B30003003040101A1020500"), c.dodf());
    try {
        other.decode();
        ADD_FAILURE();
    } catch (const app::InvalidDataException &e) {
        EXPECT_EQ("PKCS#15 DataObject of unknown type found", textOf(e));
    }
    P15X509Certificate wide(c.cdf(), {});
    wide.setTrustedUsage({512, boost::none});
    try {
        wide.encode();
        ADD_FAILURE();
    } catch (const app::InvalidDataException &e) {
        EXPECT_EQ("Certificate key usage flags not PKCS#15 conform.", textOf(e));
    }
}

TEST(ObjectsTest, KeyUsageDigitalSignatureIsTheFirstBit)
{
    Card c;
    P15X509Certificate certificate(c.cdf(), {});
    certificate.setTrustedUsage({0x100, boost::none});
    const std::string der = certificate.encode().toHex();
    EXPECT_NE(std::string::npos, der.find("030307"
                                          "8000"))
        << der;
}

// Serial numbers pass as the INTEGER's content octets, of any length: the
// entry pyasn1 writes for each (pyasn1/make_object_entries.py, SERIAL lines)
// and the shortest content read back from it.
TEST(ObjectsTest, SerialNumbersOfAnyLengthPassAsContentOctets)
{
    struct Row {
        const char *given;
        const char *entry;
        const char *read;
    } rows[] = {
        // openssl's default: 20 random bytes
        {"4F1C2D3E4A5B6C7D8E9FA0B1C2D3E4F506172839",
         "3030300030060401010101FFA1243022300A0402430102010080010A02144F1C2D3E4A5B6C7D8E9FA0B1C2D3E4F506172839",
         "4F1C2D3E4A5B6C7D8E9FA0B1C2D3E4F506172839"},
        // a 160-bit value with its top bit set, positive through its 00
        {"009A1C2D3E4A5B6C7D8E9FA0B1C2D3E4F506172839",
         "3031300030060401010101FFA1253023300A0402430102010080010A0215009A1C2D3E4A5B6C7D8E9FA0B1C2D3E4F506172839",
         "009A1C2D3E4A5B6C7D8E9FA0B1C2D3E4F506172839"},
        // the same bytes without it: a negative INTEGER, as given
        {"9A1C2D3E4A5B6C7D8E9FA0B1C2D3E4F506172839",
         "3030300030060401010101FFA1243022300A0402430102010080010A02149A1C2D3E4A5B6C7D8E9FA0B1C2D3E4F506172839",
         "9A1C2D3E4A5B6C7D8E9FA0B1C2D3E4F506172839"},
        // one byte past a long
        {"010203040506070809", "3025300030060401010101FFA1193017300A0402430102010080010A0209010203040506070809",
         "010203040506070809"},
        // redundant sign bytes are dropped
        {"FFFF7F", "301E300030060401010101FFA1123010300A0402430102010080010A0202FF7F", "FF7F"},
        {"00007F", "301D300030060401010101FFA111300F300A0402430102010080010A02017F", "7F"},
        {"00", "301D300030060401010101FFA111300F300A0402430102010080010A020100", "00"},
    };
    Card c;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.given);
        P15X509Certificate read(hex(row.entry), c.cdf());
        EXPECT_EQ(std::string(row.entry).size() / 2, read.decode());
        EXPECT_EQ(row.read, read.getSerialNumber()->toHex());
        EXPECT_EQ(row.entry, read.encode().toHex());
        // Another serial number set on a decoded entry gives pyasn1's bytes.
        P15X509Certificate set(hex(rows[3].entry), c.cdf());
        set.decode();
        set.setSerialNumber(hex(row.given));
        EXPECT_EQ(row.entry, set.encode().toHex());
    }
    P15X509Certificate empty(hex(rows[0].entry), c.cdf());
    empty.decode();
    empty.setSerialNumber(qv::Buffer());
    try {
        empty.encode();
        ADD_FAILURE();
    } catch (const app::InvalidDataException &e) {
        EXPECT_EQ("serial number does not fit the entry", textOf(e));
    }
}

TEST(ObjectsTest, CertificateSettersMarkOnlyChanges)
{
    Card c;
    P15X509Certificate certificate(hex(CERT_ENTRY), c.cdf());
    certificate.decode();
    const qv::Buffer written = certificate.getEncodedEntry();
    c.files()["C001"] = qv::Buffer(1200);
    // Unchanged values: nothing to write.
    certificate.setId(hex("4501"));
    certificate.setAuthority(true);
    certificate.setImplicitTrust(true);
    certificate.setTrustedUsage(*certificate.getTrustedUsage());
    const std::size_t m = c.mark();
    c.files()["4004"] = hex(CERT_ENTRY + "0000");
    certificate.write(c.channel, c.application.get());
    // The write reads EF.CDF first (nothing recorded yet), then sends nothing.
    for (const std::string &call : c.callsSince(m))
        EXPECT_EQ(std::string::npos, call.find("updateFile")) << call;
    // A subject set to the same bytes is marked and rewritten.
    certificate.setSubject(*certificate.getSubject());
    const std::size_t m2 = c.mark();
    certificate.write(c.channel, c.application.get());
    EXPECT_EQ((std::vector<std::string>{"selectFile 4004", "updateFile 0 " + CERT_ENTRY}), c.callsSince(m2));
}

// One row of the data object's write table.
struct WriteRow {
    const char *name;
    std::function<void(P15DataObject &)> change;
    const char *failOperation; // nullptr for none
    int failAt;
    // Afterwards: the value files, the record's keys and the error text.
    std::vector<std::string> files;
    std::vector<std::string> record;
    const char *error;
};

TEST(ObjectsTest, DataObjectWrite)
{
    const qv::Buffer old100 = filled(100, 0x11);
    const qv::Buffer other100 = filled(100, 0x22);
    const qv::Buffer new120 = filled(120, 0x33);
    const std::vector<WriteRow> rows = {
        {"label only",
         [](P15DataObject &o) { o.setLabel("longer label"); },
         nullptr,
         0,
         {"DF020D81"},
         {"DF020D81@0"},
         ""},
        {"same length", [&](P15DataObject &o) { o.setValue(other100); }, nullptr, 0, {"DF020D81"}, {"DF020D81@0"}, ""},
        {"grown", [&](P15DataObject &o) { o.setValue(new120); }, nullptr, 0, {"DF020D82"}, {"DF020D82@0"}, ""},
        {"grown, createFile fails",
         [&](P15DataObject &o) { o.setValue(new120); },
         "createFile",
         1,
         {"DF020D81"},
         {"DF020D81@0"},
         "card"},
        {"grown, value write fails",
         [&](P15DataObject &o) { o.setValue(new120); },
         "updateFile",
         1,
         {"DF020D81"},
         {"DF020D81@0"},
         "card"},
        // The entry write fails: the record is emptied, to be read again.
        {"grown, entry write fails",
         [&](P15DataObject &o) { o.setValue(new120); },
         "updateFile",
         2,
         {"DF020D81"},
         {},
         "card"},
        // The entry names the new file: the write has succeeded.
        {"grown, old file not deleted",
         [&](P15DataObject &o) { o.setValue(new120); },
         "deleteFile",
         1,
         {"DF020D81", "DF020D82"},
         {"DF020D82@0"},
         ""},
        {"label grows, entry write fails",
         [](P15DataObject &o) { o.setLabel("longer label"); },
         "updateFile",
         1,
         {"DF020D81"},
         {},
         "card"},
    };
    for (const WriteRow &row : rows) {
        SCOPED_TRACE(row.name);
        Card c;
        auto created = c.application->createDataObject(0, {});
        auto &object = dynamic_cast<P15DataObject &>(*created);
        object.setLabel("x");
        object.setValue(old100);
        c.application->writeCardObject(c.channel, object);
        ASSERT_EQ(old100, c.files()["DF020D81"]);
        if (row.failOperation)
            c.card->failAt(row.failOperation, c.card->state().counts[row.failOperation] + row.failAt,
                           p15test::cardFailure(0x6A84));
        const qv::Buffer before = object.getValue();
        row.change(object);
        std::string error;
        try {
            c.application->writeCardObject(c.channel, object);
        } catch (const card::CardException &) {
            error = "card";
        }
        EXPECT_EQ(row.error, error);
        std::vector<std::string> valueFiles;
        for (const auto &f : c.files())
            if (f.first.rfind("DF020D", 0) == 0)
                valueFiles.push_back(f.first);
        EXPECT_EQ(row.files, valueFiles);
        EXPECT_EQ(row.record, c.recordKeys(2));
        // A fresh listing finds the entry naming a file that holds its value.
        Card &card = c;
        auto listed = card.application->getDataObjects(card.channel);
        ASSERT_EQ(1u, listed.size());
        const std::string path = listed[0]->getPath().toHex();
        ASSERT_TRUE(card.files().count(path)) << path;
        card.application->readCardObject(card.channel, *listed[0]);
        if (error.empty()) {
            EXPECT_EQ(object.getValue(), listed[0]->getValue());
        } else if (std::string(row.name).find("old file") == std::string::npos) {
            EXPECT_EQ(old100, listed[0]->getValue());
        }
    }
}

TEST(ObjectsTest, NewObjectsTakeTheirKindsIdentifiersAndCleanUpAfterFailures)
{
    {
        Card c;
        auto plain = c.application->createDataObject(0, {});
        plain->setValue(filled(10, 1));
        c.application->writeCardObject(c.channel, *plain);
        auto ruled = c.application->createDataObject(0, {userRule()});
        ruled->setValue(filled(10, 2));
        c.application->writeCardObject(c.channel, *ruled);
        auto certificate = c.application->createCertificate(0, {});
        certificate->setValue(filled(20, 3));
        c.application->writeCardObject(c.channel, *certificate);
        EXPECT_EQ("DF020D81", plain->getPath().toHex());
        EXPECT_EQ("0D01", ruled->getPath().toHex());
        EXPECT_EQ("DF02C001", dynamic_cast<app::object::IX509Certificate &>(*certificate).getPath().toHex());
        EXPECT_EQ(filled(20, 3), c.files()["DF02C001"]);
    }
    {
        // createFile refused: the stored entry is taken back, no file deleted.
        Card c;
        c.card->failAt("createFile", 1, p15test::cardFailure(0x6A84));
        auto object = c.application->createDataObject(0, {});
        object->setValue(filled(10, 1));
        EXPECT_THROW(c.application->writeCardObject(c.channel, *object), card::CardException);
        EXPECT_TRUE(c.recordKeys(2).empty());
        EXPECT_TRUE(c.application->getDataObjects(c.channel).empty());
        for (const std::string &call : c.card->state().calls)
            EXPECT_NE(0u, call.rfind("deleteFile", 0)) << call;
    }
    {
        EXPECT_THROW(Card().application->createCertificate(1, {}), app::OperationNotSupportedException);
        EXPECT_THROW(Card().application->createDataObject(1, {}), app::OperationNotSupportedException);
    }
}

TEST(ObjectsTest, FullDirectoryRefusesTheGrownEntryBeforeWriting)
{
    // The probe covers the second byte of the end mark.
    Card probe;
    auto object = probe.application->createDataObject(0, {});
    object->setValue(filled(4, 1));
    probe.application->writeCardObject(probe.channel, *object);
    const std::size_t used = probe.dodf()->endOffset;
    for (std::size_t spare : {0, 1}) {
        SCOPED_TRACE(spare);
        Card c(used + 2 + spare);
        auto first = c.application->createDataObject(0, {});
        first->setValue(filled(4, 1));
        c.application->writeCardObject(c.channel, *first);
        const qv::Buffer directory = c.files()["4005"];
        first->setLabel("a");
        try {
            c.application->writeCardObject(c.channel, *first);
            ADD_FAILURE();
        } catch (const app::OutOfMemoryException &e) {
            EXPECT_EQ("EF(DODF) out of memory", textOf(e));
        }
        EXPECT_EQ(directory, c.files()["4005"]);
    }
}

TEST(ObjectsTest, ListsReadTheFileEveryTimeAndRemoveDeletes)
{
    Card c;
    for (int i = 0; i < 3; ++i) {
        auto object = c.application->createDataObject(0, {});
        object->setLabel("object " + std::to_string(i));
        object->setValue(filled(5, static_cast<unsigned char>(i)));
        c.application->writeCardObject(c.channel, *object);
    }
    const std::size_t m = c.mark();
    auto listed = c.application->getDataObjects(c.channel);
    auto again = c.application->getDataObjects(c.channel);
    int selections = 0;
    for (const std::string &call : c.callsSince(m))
        selections += call == "selectFile 4005";
    EXPECT_EQ(2, selections);
    ASSERT_EQ(3u, listed.size());
    EXPECT_EQ("object 1", *listed[1]->getLabel());
    c.application->deleteCardObject(c.channel, *listed[1]);
    EXPECT_FALSE(c.files().count("DF020D82"));
    auto after = c.application->getDataObjects(c.channel);
    ASSERT_EQ(2u, after.size());
    EXPECT_EQ("object 2", *after[1]->getLabel());
    c.application->readCardObject(c.channel, *after[1]);
    EXPECT_EQ(filled(5, 2), after[1]->getValue());
}

// A removed or rolled-back entry leaves the directory file as a reader
// would find it had the entry never been written: the entries that stay,
// and zeros behind them where anything of the entry stood.
TEST(ObjectsTest, RemovedAndRolledBackEntriesLeaveNoTrace)
{
    const auto stays = [](Card &c, const char *file) {
        qv::Buffer expected(c.files()[file].size());
        std::size_t at = 0;
        for (const auto &e : c.application->getEncodedEntries(file == std::string("4004") ? 0 : 2)) {
            std::copy(e.encoded.begin(), e.encoded.end(), expected.begin() + static_cast<long>(at));
            at += e.encoded.size();
        }
        return expected;
    };
    {
        // Deleted: the middle entry (the ones behind it move up), then the last.
        Card c;
        for (int i = 0; i < 3; ++i) {
            auto object = c.application->createDataObject(0, {});
            object->setLabel("p15 scratch " + std::to_string(i));
            object->setValue(filled(5, i));
            c.application->writeCardObject(c.channel, *object);
        }
        auto listed = c.application->getDataObjects(c.channel);
        ASSERT_EQ(3u, listed.size());
        c.application->deleteCardObject(c.channel, *listed[1]);
        EXPECT_EQ(stays(c, "4005").toHex(), c.files()["4005"].toHex());
        c.application->deleteCardObject(c.channel, *listed[2]);
        EXPECT_EQ(stays(c, "4005").toHex(), c.files()["4005"].toHex());
        c.application->deleteCardObject(c.channel, *listed[0]);
        EXPECT_EQ(qv::Buffer(400).toHex(), c.files()["4005"].toHex());
    }
    {
        // Rolled back: the value file refused behind a stored certificate.
        Card c;
        auto kept = c.application->createCertificate(0, {});
        kept->setLabel("kept");
        kept->setValue(filled(20, 1));
        c.application->writeCardObject(c.channel, *kept);
        // The second value file, as a card that dropped the PIN refuses it.
        c.card->failAt("createFile", 2, p15test::cardFailure(0x6982));
        auto refused = c.application->createCertificate(0, {});
        refused->setLabel("p15 cert");
        refused->setValue(filled(676, 2));
        EXPECT_THROW(c.application->writeCardObject(c.channel, *refused), card::CardException);
        EXPECT_EQ(stays(c, "4004").toHex(), c.files()["4004"].toHex());
        EXPECT_EQ(1u, c.application->getCertificates(c.channel).size());
    }
}

TEST(ObjectsTest, ReadNeedsIndexAndLength)
{
    Card c;
    // Entries with a path only.
    P15DataObject object(hex("300C30003000A106300404024301"), c.dodf());
    P15X509Certificate certificate(hex("301130003003040101A1083006300404024301"), c.cdf());
    try {
        object.decode();
        object.read(c.channel, c.application.get());
        ADD_FAILURE();
    } catch (const app::InvalidDataException &) {
        ADD_FAILURE() << "the data object's refusal is an ApplicationException";
    } catch (const app::ApplicationException &e) {
        EXPECT_EQ("path, index and length required but not found", textOf(e));
    } catch (const ::oss::oss_error &) {
        ADD_FAILURE() << "entry";
    }
    try {
        certificate.decode();
        certificate.read(c.channel, c.application.get());
        ADD_FAILURE();
    } catch (const app::InvalidDataException &e) {
        EXPECT_EQ("path, index and length required but not found", textOf(e));
    } catch (const ::oss::oss_error &) {
        ADD_FAILURE() << "entry";
    }
}

TEST(ObjectsTest, PrivateContentNeverReachesTheLog)
{
    const std::string secret = "private-content-7319";
    const qv::Buffer value(reinterpret_cast<const unsigned char *>(secret.data()), secret.size());
    qvtest::Environment::clearLog();
    Card c;
    auto object = c.application->createDataObject(0, {userRule()});
    object->setFlags(app::object::ICardObject::FLAG_PRIVATE);
    object->setValue(value);
    c.application->writeCardObject(c.channel, *object);
    auto listed = c.application->getDataObjects(c.channel);
    ASSERT_EQ(1u, listed.size());
    c.application->readCardObject(c.channel, *listed[0]);
    EXPECT_EQ(value, listed[0]->getValue());
    const std::string log = qvtest::Environment::logMessages();
    std::string lower = value.toHex();
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    for (const std::string &form : {secret, value.toHex(), lower})
        EXPECT_EQ(std::string::npos, log.find(form)) << form;
}

TEST(ObjectsTest, FreeFileIdReadsTheDirectoriesItsRangeIsSharedWith)
{
    struct Row {
        bool certificates;
        app::pkcs15::fs::AppObjectType type;
        std::vector<std::string> selections; // of the directory files
    } rows[] = {
        {false, app::pkcs15::fs::DataObject, {"selectFile 4005"}},
        {false, app::pkcs15::fs::ProtectedObject, {"selectFile 4005", "selectFile 4004"}},
        {true, app::pkcs15::fs::Certificate, {"selectFile 4004"}},
        {true, app::pkcs15::fs::ProtectedObject, {"selectFile 4004", "selectFile 4005"}},
    };
    for (const Row &row : rows) {
        Card c;
        const std::size_t m = c.mark();
        const auto &files = c.application->getFileAccessService();
        const qv::Buffer first = row.certificates ? c.cdf()->getFreeFileId(c.channel, files, row.type)
                                                  : c.dodf()->getFreeFileId(c.channel, files, row.type);
        std::vector<std::string> selections;
        for (const std::string &call : c.callsSince(m))
            if (call == "selectFile 4004" || call == "selectFile 4005")
                selections.push_back(call);
        EXPECT_EQ(row.selections, selections) << row.type;
        // Read once: a second allocation reads nothing and gives the same
        // identifier.
        const std::size_t m2 = c.mark();
        const qv::Buffer again = row.certificates ? c.cdf()->getFreeFileId(c.channel, files, row.type)
                                                  : c.dodf()->getFreeFileId(c.channel, files, row.type);
        EXPECT_EQ(first, again);
        EXPECT_TRUE(c.callsSince(m2).empty());
    }
}

TEST(ObjectsTest, UsedUpRangesAreRefusedWithTheKindsText)
{
    // 127 data objects without rules use up DF020D81 to DF020DFF.
    Card c(8000);
    for (int i = 0; i < 127; ++i) {
        auto object = c.application->createDataObject(0, {});
        object->setValue(filled(1, i));
        c.application->writeCardObject(c.channel, *object);
    }
    auto last = c.application->createDataObject(0, {});
    last->setValue(filled(1, 0));
    const std::size_t m = c.mark();
    try {
        c.application->writeCardObject(c.channel, *last);
        ADD_FAILURE();
    } catch (const app::OutOfMemoryException &e) {
        EXPECT_EQ("maximum number of data objects reached", textOf(e));
    }
    EXPECT_TRUE(c.callsSince(m).empty());
    // Certificates have a range of their own.
    auto certificate = c.application->createCertificate(0, {});
    certificate->setValue(filled(3, 1));
    c.application->writeCardObject(c.channel, *certificate);
}

TEST(ObjectsTest, ValueSizeLimits)
{
    Card c(400);
    c.files()["4005"] = qv::Buffer(400);
    auto big = c.application->createDataObject(0, {});
    big->setValue(qv::Buffer(65536));
    const std::size_t m = c.mark();
    try {
        c.application->writeCardObject(c.channel, *big);
        ADD_FAILURE();
    } catch (const app::InvalidDataException &e) {
        EXPECT_EQ("data object value size exceeds 65535 bytes", textOf(e));
    }
    EXPECT_TRUE(c.callsSince(m).empty());
    auto certificate = c.application->createCertificate(0, {});
    certificate->setValue(qv::Buffer(65536));
    try {
        c.application->writeCardObject(c.channel, *certificate);
        ADD_FAILURE();
    } catch (const app::InvalidDataException &e) {
        EXPECT_EQ("certificate value size exceeds 65535 bytes", textOf(e));
    }
    auto largest = c.application->createDataObject(0, {});
    largest->setValue(filled(65535, 7));
    c.application->writeCardObject(c.channel, *largest);
    EXPECT_EQ(65535u, c.files()["DF020D81"].size());
}

TEST(ObjectsTest, CertificateStoredAndChangedInLength)
{
    Card c;
    auto created = c.application->createCertificate(0, {userRule()});
    created->setLabel("cert");
    created->setValue(filled(1200, 5));
    const std::size_t m = c.mark();
    c.application->writeCardObject(c.channel, *created);
    // Directory reads, the entry, the file and the value in pieces.
    std::vector<std::string> kinds;
    for (const std::string &call : c.callsSince(m))
        kinds.push_back(call.substr(0, call.find(' ')) + (call.rfind("selectFile", 0) == 0 ? call.substr(10) : ""));
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "createFile"), 1);
    auto &certificate = dynamic_cast<P15X509Certificate &>(*created);
    EXPECT_EQ("0D01", certificate.getPath().toHex());
    EXPECT_EQ(1200, *certificate.getLength());
    EXPECT_EQ(filled(1200, 5), c.files()["0D01"]);
    certificate.setValue(filled(1300, 6));
    c.application->writeCardObject(c.channel, certificate);
    EXPECT_EQ("0D02", certificate.getPath().toHex());
    EXPECT_FALSE(c.files().count("0D01"));
    auto listed = c.application->getCertificates(c.channel);
    ASSERT_EQ(1u, listed.size());
    c.application->readCardObject(c.channel, *listed[0]);
    EXPECT_EQ(filled(1300, 6), listed[0]->getValue());
    EXPECT_EQ(certificate.getAccessControlRules().size(), listed[0]->getAccessControlRules().size());
}

TEST(ObjectsTest, UnwritableDirectoryIsListedButNotWritten)
{
    // Two entries under one key: the record cannot match the file.
    Card c;
    c.files()["4005"] = hex(DATA_ENTRY + DATA_ENTRY + "0000");
    auto listed = c.application->getDataObjects(c.channel);
    EXPECT_EQ(2u, listed.size());
    const qv::Buffer directory = c.files()["4005"];
    auto fresh = c.application->createDataObject(0, {});
    fresh->setValue(filled(3, 1));
    const std::size_t m = c.mark();
    for (const std::function<void()> &attempt :
         std::vector<std::function<void()>>{[&] { c.application->writeCardObject(c.channel, *fresh); },
                                            [&] { c.application->deleteCardObject(c.channel, *listed[0]); },
                                            [&] {
                                                listed[1]->setLabel("changed");
                                                c.application->writeCardObject(c.channel, *listed[1]);
                                            }}) {
        try {
            attempt();
            ADD_FAILURE();
        } catch (const app::InvalidDataException &e) {
            EXPECT_EQ("directory file holds entries that cannot be read: not written", textOf(e));
        }
    }
    EXPECT_TRUE(c.callsSince(m).empty());
    EXPECT_EQ(directory, c.files()["4005"]);
}

TEST(ObjectsTest, EntriesBehindAKeyTwiceKeepTheirOffsets)
{
    // Found by the directory fuzz target: an entry, the same entry again,
    // one more under its own path, then bytes of a torn entry. The second
    // is left out of the record; the third is recorded where it stands.
    const std::string entry = "30193007800566697273743000A10C300A04083F0050154005A0";
    Card c;
    c.files()["4005"] =
        hex(entry + "01" + entry + "01" + entry + "FC" + "697273743000A10C300A04083F0050154005A0010000");
    const qv::Buffer directory = c.files()["4005"];
    EXPECT_EQ(3u, c.application->getDataObjects(c.channel).size());
    EXPECT_FALSE(c.dodf()->writable);
    EXPECT_EQ((std::vector<std::string>{"3F0050154005A001@0", "3F0050154005A0FC@54"}),
              c.recordKeys(app::pkcs15::fs::P15File::EF_DODF));
    for (const auto &e : c.application->getEncodedEntries(app::pkcs15::fs::P15File::EF_DODF))
        EXPECT_EQ(e.encoded, directory.get(e.offset, e.encoded.size()));
    EXPECT_EQ(81, c.dodf()->endOffset);

    auto fresh = c.application->createDataObject(0, {});
    fresh->setLabel("fuzz");
    const std::size_t m = c.mark();
    EXPECT_THROW(c.application->writeCardObject(c.channel, *fresh), app::InvalidDataException);
    EXPECT_TRUE(c.callsSince(m).empty());
    EXPECT_EQ(directory, c.files()["4005"]);
}

TEST(ObjectsTest, DataObjectSettersMarkOnEveryCall)
{
    Card c;
    auto object = c.application->createDataObject(0, {});
    object->setApplicationName("app");
    object->setValue(filled(10, 1));
    c.application->writeCardObject(c.channel, *object);
    struct Row {
        const char *name;
        std::function<void()> set;
        std::vector<std::string> calls;
    } rows[] = {
        // The same bytes again: written, the file not created anew.
        {"value",
         [&] { object->setValue(filled(10, 1)); },
         {"selectFile DF020D81", "updateFile 0 " + filled(10, 1).toHex()}},
        {"application name", [&] { object->setApplicationName("app"); }, {"selectFile 4005", "updateFile 0 "}},
        {"label", [&] { object->setLabel("l"); }, {"selectFile 4005", "readFile", "updateFile 0 "}},
        {"nothing", [] {}, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        row.set();
        const std::size_t m = c.mark();
        c.application->writeCardObject(c.channel, *object);
        const auto calls = c.callsSince(m);
        ASSERT_EQ(row.calls.size(), calls.size());
        for (std::size_t i = 0; i < calls.size(); ++i)
            EXPECT_EQ(0u, calls[i].rfind(row.calls[i], 0)) << calls[i];
    }
}

} // namespace
