// RSA key objects over the fake card: the checked setters, the entries both
// ways (known answers made by pyasn1/make_key_entries.py), listing, the key
// references, and write, read and remove with what card, record and object
// hold afterwards.
#include <algorithm>
#include <cstdio>
#include <map>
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
#include "app/pkcs15/object/P15RsaPrivateKey.h"
#include "app/pkcs15/object/P15RsaPublicKey.h"
#include "card/CardException.h"
#include "qvtest/TempDir.h"
#include "qvtest/TestEnvironment.h"

namespace
{

using app::pkcs15::P15Application;
using app::pkcs15::object::P15RsaPrivateKey;
using app::pkcs15::object::P15RsaPublicKey;
using p15test::FakeCard;

// Binding this reference at namespace scope makes the call run during static initialization,
// before the first test starts. The tests themselves use the static members of
// qvtest::Environment, not this name.
const qvtest::Environment &environment = qvtest::environment();

// EF.PrKDF is 4001, EF.PuKDF 4002.
const std::string ODF = "A006300404024001A106300404024002A406300404024004A706300404024005A806300404024003";
// DER, read from the left: label "Key", common flags, authId 01; then id 4501, usage 6000 with 6
// unused bits, native FALSE, access flags 90 with 3 unused bits, reference 0081 and two dates;
// then the subject name under A0; last, under A1, path 0F01 with index 0 and length 012C, and
// modulus length 0800. Tests cut and patch this text by position, so a changed length moves their
// offsets.
const std::string PRIVATE_ENTRY =
    "3072300C80034B65790302064004010130360402450103030660000101000302039002020081180F32303236303130313030303030305A"
    "800F32303238313233313030303030305AA01530133011310F300D06035504030C06546172766F31A1133011300B04020F01020100800201"
    "2C02020800";
// Differs from the private entry in ways the tests rely on: the id is an empty OCTET STRING, there
// are no access flags, dates or index, and the A0 block is left out altogether. Path 0E02,
// reference 0082, modulus length 0400.
const std::string PUBLIC_ENTRY =
    "302C300C80034B657903020640040101300E0400030306820001010002020082A10C300A300404020E0202020400";
const std::string NAME = "310F300D06035504030C06546172766F31";

std::string textOf(const app::ApplicationException &e)
{
    // The lookup gives null when the exception carries no text. That case and an empty text both
    // come back as "".
    const char *const *text = boost::get_error_info<app::tag_error_text>(e);
    return text ? *text : "";
}

unsigned int dataOf(const app::ApplicationException &e)
{
    // The fallback for missing data is not 0, because 0 is a value one of the setter tests expects
    // to find in the exception.
    const unsigned int *data = boost::get_error_info<app::tag_error_data>(e);
    return data ? *data : 0xFFFFFFFF;
}

qv::Buffer hex(const std::string &h)
{
    return qv::Buffer::fromHex(h);
}

qv::Buffer filled(std::size_t n, int byte)
{
    qv::Buffer b(n);
    std::fill(b.begin(), b.end(), static_cast<unsigned char>(byte));
    return b;
}

// p = q = 2^512 - 1: a product of 1024 bits.
const qv::Buffer P = filled(64, 0xFF);

// One fake card with an application on top, built anew for each case so that call counts, files
// and the application's record start clean. The files are put on the card after the application is
// constructed; this works because the application reads EF.ODF and the directories at their first
// use.
struct Card {
    // The directories are filled with zero bytes, which read as an end mark right at the start, so
    // they hold no entry. The size is therefore the room left for entries.
    explicit Card(std::size_t directorySize = 400)
        : card(FakeCard::make()), application(new P15Application(card, "label", ""))
    {
        files()["5031"] = hex(ODF);
        files()["4001"] = qv::Buffer(directorySize);
        files()["4002"] = qv::Buffer(directorySize);
    }
    // The card's live map, keyed by the file id in upper-case hex. A change here bypasses the
    // application: a directory it has already read stays as recorded until mustRead is set.
    std::map<std::string, qv::Buffer> &files() { return card->state().files; }
    const boost::shared_ptr<app::pkcs15::fs::PrKDF> &prkdf() { return application->getODF()->getPrKDF(); }
    const boost::shared_ptr<app::pkcs15::fs::PuKDF> &pukdf() { return application->getODF()->getPuKDF(); }
    // The number of calls logged so far. Take it directly before the step under test;
    // operationsSince and callsSince then return what that step added.
    std::size_t mark() const { return card->state().calls.size(); }
    // The operations since the mark, without their arguments.
    std::vector<std::string> operationsSince(std::size_t mark) const
    {
        std::vector<std::string> names;
        const auto &c = card->state().calls;
        // A call without arguments has no space, so find returns npos and substr keeps the whole
        // text. "selectFile 4001" becomes "selectFile".
        for (auto it = c.begin() + static_cast<long>(mark); it != c.end(); ++it)
            names.push_back(it->substr(0, it->find(' ')));
        return names;
    }
    std::vector<std::string> callsSince(std::size_t mark) const
    {
        const auto &c = card->state().calls;
        return std::vector<std::string>(c.begin() + static_cast<long>(mark), c.end());
    }
    // Shows what the application has recorded, not what the directory file contains. Type 3 is
    // used for private keys and 4 for public ones. Each item is the key identification and the
    // entry's offset: reference 81 with file 0F01 at the start of the directory gives "810F01@0".
    std::vector<std::string> recordKeys(int type) const
    {
        std::vector<std::string> keys;
        for (const auto &e : application->getEncodedEntries(type))
            keys.push_back(e.key.toHex() + "@" + std::to_string(e.offset));
        return keys;
    }
    // Must stay declared before application: members are initialized in declaration order, and the
    // application is constructed from this pointer.
    boost::shared_ptr<FakeCard> card;
    boost::shared_ptr<P15Application> application;
    p15test::SizedChannel channel;
};

// A rule that ties read and update to authentication object 01. Creating a private key through the
// application needs at least one rule; with an empty list it is refused.
app::AccessControlRule userRule()
{
    return {app::AccessControlRule::READ | app::AccessControlRule::UPDATE,
            app::SecurityConditionPtr(new app::AuthIdSecurityCondition(hex("01")))};
}

template <class F> std::string refusal(F f, unsigned int *data = nullptr)
{
    try {
        f();
    } catch (const app::ApplicationException &e) {
        if (data)
            *data = dataOf(e);
        return textOf(e);
    }
    return "<none>";
}

TEST(KeysTest, CheckedSettersRefuseAndLeaveTheKeyUnchanged)
{
    Card c;
    P15RsaPrivateKey key(c.prkdf(), {userRule()});
    P15RsaPublicKey pub(c.pukdf(), {});
    unsigned int data = 0;
    struct Row {
        std::function<void()> call;
        const char *text;
        // The size the exception has to report, in the unit of the check: bits for a modulus,
        // bytes for an exponent. So 03 reports 1 and 00010001 reports 4.
        unsigned int data;
    } rows[] = {
        {[&] { key.setModulusLength(1280); }, "invalid modulus size", 1280},
        {[&] { pub.setModulusLength(0); }, "invalid modulus size", 0},
        {[&] { key.setPublicExponent(hex("03")); }, "invalid public exponent size", 1},
        {[&] { key.setPublicExponent(hex("00010001")); }, "invalid public exponent size", 4},
        // 2^511 squared has 1023 bits.
        {[&] {
             // 80 followed by 126 zero digits makes 64 bytes, as long as a valid prime of a
             // 1024-bit key. The refusal thus comes from the bit length of the product, not from
             // the byte length of the factors.
             const qv::Buffer half = hex("80" + std::string(126, '0'));
             key.setCrtComponents(half, half, P, P, P, P);
         },
         "invalid modulus size", 1023},
        // A leading zero byte counts.
        {[&] { pub.setModulus(hex("00" + filled(128, 0xC1).toHex())); }, "invalid modulus size", 1032},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(row.text, refusal(row.call, &data));
        EXPECT_EQ(row.data, data) << row.text;
    }
    // The same two objects went through all the refused calls, so a setter that stored its value
    // before checking it would show here.
    EXPECT_EQ(0, key.getModulusLength());
    EXPECT_TRUE(key.getP().empty());
    EXPECT_TRUE(key.getPublicExponent().empty());
    EXPECT_TRUE(pub.getModulus().empty());
    EXPECT_EQ(0, pub.getModulusLength());

    key.setPublicExponent(hex("010001"));
    // The last four arguments are dp, dq, pInv and qInv, in that order; the small distinct values
    // make a swap visible. No modulus length is set by hand: it follows from the product of the
    // first two.
    key.setCrtComponents(P, P, hex("01"), hex("02"), hex("03"), hex("04"));
    EXPECT_EQ(1024, key.getModulusLength());
    EXPECT_EQ("03", key.getPInv().toHex());
    EXPECT_EQ("04", key.getQInv().toHex());
    // A modulus is measured in whole bytes times 8, leading zero bits included: 256 bytes that
    // start with 01 count as 2048 bits, and 00 followed by 191 bytes counts as 192 * 8 = 1536.
    // This differs from setCrtComponents, which counts the significant bits of the product.
    pub.setModulus(filled(256, 0x01));
    EXPECT_EQ(2048, pub.getModulusLength());
    pub.setModulus(hex("00" + filled(191, 0x80).toHex()));
    EXPECT_EQ(1536, pub.getModulusLength());
}

TEST(KeysTest, EntriesDecodeAndEncodeAsPyasn1Does)
{
    Card c;
    // The two zero bytes after the entry stand for the end mark in a directory. decode has to stop
    // before them and return the bytes it used: 0x72 of content plus 2 of header, 116.
    P15RsaPrivateKey key(hex(PRIVATE_ENTRY + "0000"), c.prkdf());
    EXPECT_EQ(PRIVATE_ENTRY.size() / 2, key.decode());
    EXPECT_EQ("Key", *key.getLabel());
    EXPECT_EQ("4501", key.getId().toHex());
    // The bit string is read as a number without its unused bits: 0x6000 >> 6 = 0x180. The access
    // flags below work the same way, 0x90 >> 3 = 0x12.
    EXPECT_EQ(0x180, key.getUsage());
    EXPECT_FALSE(key.isNative());
    EXPECT_EQ(0x12, *key.getAccessFlags());
    EXPECT_EQ(2026, key.getStartDate()->year);
    EXPECT_EQ(12, key.getEndDate()->month);
    EXPECT_EQ(31, key.getEndDate()->day);
    // The name keeps its own SEQUENCE header: 30, then length 0x11 for the 17 bytes of NAME.
    EXPECT_EQ("3011" + NAME, key.getSubjectName()->toHex());
    EXPECT_EQ("0F01", key.getPath().toHex());
    EXPECT_EQ(0, *key.getIndex());
    EXPECT_EQ(300, *key.getLength());
    EXPECT_EQ(2048, key.getModulusLength());
    EXPECT_EQ(0x81, key.getKeyReference().keyNumber);
    // The identification is the key reference byte followed by the path, 81 and 0F01. The same
    // bytes serve as the key of the application's record of entries.
    EXPECT_EQ("810F01", key.getKeyIdentification().toHex());
    // Decoding does not turn the entry's authId 01 into an access control rule, so the list stays
    // empty. The authId is still kept, as the identical encoding below shows.
    ASSERT_EQ(0u, key.getAccessControlRules().size());
    EXPECT_EQ(PRIVATE_ENTRY, key.encode().toHex());

    P15RsaPublicKey pub(hex(PUBLIC_ENTRY), c.pukdf());
    pub.decode();
    EXPECT_TRUE(pub.getId().empty());
    EXPECT_EQ(0x208, pub.getUsage());
    // Absent optional fields come back unset. That is not the same as zero: the private key above
    // has an index that is present and 0.
    EXPECT_FALSE(pub.getAccessFlags());
    EXPECT_FALSE(pub.getIndex());
    EXPECT_EQ(1024, pub.getModulusLength());
    EXPECT_EQ("820E02", pub.getKeyIdentification().toHex());
    // The sub-class attributes are always written.
    const std::string pubHex = PUBLIC_ENTRY;
    // The expected text is built from the entry: the 60 digits after the outer header are the 14
    // bytes of common object attributes and the 16 bytes of key attributes. The empty A0023000
    // goes in behind them, and its four bytes raise the outer length from 2C to 30.
    EXPECT_EQ("3030" + pubHex.substr(4, 60) + "A0023000" + pubHex.substr(64), pub.encode().toHex());

    // A new key with nothing set writes native FALSE, an empty id, no
    // reference and no keyInfo.
    P15RsaPublicKey fresh(c.pukdf(), {});
    // Read from the left: empty common attributes, empty id, usage 0 in ten bits, native FALSE,
    // the empty A0 block, then an empty path and modulus length 0.
    const std::string freshHex = fresh.encode().toHex();
    EXPECT_EQ("301D3000300A04000303060000010100A0023000A109300730020400020100", freshHex);
    EXPECT_NE(std::string::npos, freshHex.find("A0023000"));
}

TEST(KeysTest, EntriesTheKindsCannotCarryAreRefused)
{
    Card c;
    // Each entry breaks one thing. The A0 ones have a choice tag where a SEQUENCE is expected.
    // Usage 0580 00 has 16 - 5 = 11 bits, one more than the ten of the valid entries, and access
    // flags 0280 have six instead of five. The modulus lengths are 011170, which is 70000, and FF,
    // which DER reads as -1.
    struct Row {
        bool isPrivate;
        const char *entry;
        const char *text;
    } rows[] = {
        {true, "A00830003000A1020500", "PKCS#15 RSA Private Key of unknown type found"},
        {true, "3029300C80034B657903020640040101300B0401010303058000010100A10C300A300404020F0102020400",
         "PrivateKey::UsageFlags not PKCS#15 conform"},
        {true, "302C300C80034B657903020640040101300E0401010302078001010003020280A10C300A300404020F0102020400",
         "PrivateKey::AccessFlags not PKCS#15 conform"},
        {true, "3029300C80034B657903020640040101300A04010103020780010100A10D300B300404020F010203011170",
         "PrivateKey::ModulusLength not PKCS#15 conform"},
        {false, "3027300C80034B657903020640040101300A04010103020780010100A10B3009300404020E010201FF",
         "PublicKey::ModulusLength not PKCS#15 conform"},
        {false, "A00830003000A1020500", "PKCS#15 RSA Public Key of unknown type found"},
    };
    for (const Row &row : rows) {
        const std::string text = refusal([&] {
            if (row.isPrivate)
                P15RsaPrivateKey(hex(row.entry), c.prkdf()).decode();
            else
                P15RsaPublicKey(hex(row.entry), c.pukdf()).decode();
        });
        EXPECT_EQ(row.text, text) << row.entry;
    }
    // The setters take these values unchecked and encode refuses them. 1024 needs an eleventh
    // usage bit, 32 a sixth access bit, 4 a third common flag. Earlier bad values stay set, so the
    // changing text also fixes the order of the checks: common flags first, then access flags,
    // then usage.
    P15RsaPrivateKey wide(c.prkdf(), {userRule()});
    wide.setUsage(1024);
    EXPECT_EQ("Private RSA key usage flags not PKCS#15 conform.", refusal([&] { wide.encode(); }));
    wide.setAccessFlags(32);
    EXPECT_EQ("Private RSA key access flags not PKCS#15 conform.", refusal([&] { wide.encode(); }));
    wide.setFlags(4);
    EXPECT_EQ("Common Object flags not PKCS#15 conform", refusal([&] { wide.encode(); }));
}

TEST(KeysTest, UsageBitsAndSettersMarks)
{
    Card c;
    P15RsaPrivateKey key(hex(PRIVATE_ENTRY), c.prkdf());
    key.decode();
    // 0x280 is 1010000000 in ten bits. Shifted left by the six unused bits it becomes A000, hence
    // 030306A000.
    key.setUsage(0x200 | 0x080);
    EXPECT_NE(std::string::npos, key.encode().toHex().find("030306A000"));
    P15RsaPrivateKey back(key.encode(), c.prkdf());
    back.decode();
    EXPECT_EQ(0x280, back.getUsage());

    // Setting the stored id rewrites the entry, and only the entry.
    c.files()["4001"] = hex(PRIVATE_ENTRY + "0000");
    const auto keys = c.application->getPrivateKeys(c.channel);
    ASSERT_EQ(1u, keys.size());
    // The value does not change, yet the setter marks the entry as changed: marking does not
    // compare old and new. The update below therefore carries the same bytes as before, and the
    // key itself is not written because no key part was set.
    keys[0]->setId(keys[0]->getId());
    const std::size_t m = c.mark();
    c.application->writeCardObject(c.channel, *keys[0]);
    EXPECT_EQ((std::vector<std::string>{"selectFile 4001", "updateFile 0 " + PRIVATE_ENTRY}), c.callsSince(m));
    EXPECT_EQ("read not supported", refusal([&] { c.application->readCardObject(c.channel, *keys[0]); }));
}

struct WriteRow {
    const char *name;
    // Written as operation#n, where n counts the calls of that operation on a card that is new for
    // each row.
    const char *failAt; // operation to fail, empty for none
    // The complete sequence from the start of the write, the undo steps included. A failing
    // operation is listed too, since the card logs it before it throws.
    std::vector<std::string> operations;
    bool entryAfter;   // EF.PrKDF still records the key
    bool keyWiped;     // the CRT parts left the object
    const char *error; // empty for none
};

TEST(KeysTest, PrivateKeyWriteOfANewKey)
{
    // EF.ODF and EF.PrKDF are read first, the free reference's key file is
    // looked for (not there), then the directory is selected, probed and
    // written.
    const std::vector<std::string> all = {"selectFile", "readFile", "selectFile", "readFile",   "selectFile",
                                          "selectFile", "readFile", "updateFile", "createFile", "writePrivateKey"};
    // The entry is stored before the key file is created, so what has to be undone depends on how
    // far the write came. A failed entry write undoes nothing, a failed createFile takes the entry
    // out again, and a failed writePrivateKey also deletes the key.
    const WriteRow rows[] = {
        {"stored", "", all, true, true, ""},
        {"probe fails",
         "",
         {"selectFile", "readFile", "selectFile", "readFile", "selectFile", "selectFile", "readFile"},
         false,
         false,
         "EF(PrKDF) out of memory"},
        {"entry write fails",
         "updateFile#1",
         {"selectFile", "readFile", "selectFile", "readFile", "selectFile", "selectFile", "readFile", "updateFile"},
         false,
         false,
         "card"},
        {"createFile fails",
         "createFile#1",
         {"selectFile", "readFile", "selectFile", "readFile", "selectFile", "selectFile", "readFile", "updateFile",
          "createFile", "selectFile", "updateFile"},
         false,
         false,
         "card"},
        {"writePrivateKey fails",
         "writePrivateKey#1",
         {"selectFile", "readFile", "selectFile", "readFile", "selectFile", "selectFile", "readFile", "updateFile",
          "createFile", "writePrivateKey", "selectFile", "updateFile", "deletePrivateKey"},
         false,
         false,
         "card"},
    };
    for (const WriteRow &row : rows) {
        // A directory of two bytes has room for its end mark only.
        Card c(std::string(row.name) == "probe fails" ? 2 : 400);
        const std::string fail = row.failAt;
        // "createFile#1" is split at the mark into the operation name and the number of the call
        // that is to fail. Setting up the card filled the file map directly, so no operation has
        // been counted yet.
        if (!fail.empty())
            c.card->failAt(fail.substr(0, fail.find('#')), std::stoi(fail.substr(fail.find('#') + 1)),
                           p15test::cardFailure(0x6A84));
        auto object = c.application->createPrivateKey(0, {userRule()});
        auto &key = dynamic_cast<P15RsaPrivateKey &>(*object);
        key.setLabel("Key");
        key.setPublicExponent(hex("010001"));
        key.setCrtComponents(P, P, hex("01"), hex("02"), hex("03"), hex("04"));
        // Creating the object and setting its parts has not read the card. The reads of EF.ODF and
        // EF.PrKDF therefore fall behind this mark and belong to the expected sequences.
        const std::size_t m = c.mark();
        std::string error;
        try {
            c.application->writeCardObject(c.channel, key);
        } catch (const app::ApplicationException &e) {
            // A refusal by the application is compared by its text; the exception injected into
            // the card is reduced to the word "card".
            error = textOf(e);
        } catch (const card::CardException &) {
            error = "card";
        }
        EXPECT_EQ(row.error, error) << row.name;
        auto operations = c.operationsSince(m);
        // The ODF read and the directory read come first on the first call.
        EXPECT_EQ(row.operations, operations) << row.name;
        EXPECT_EQ(row.entryAfter, !c.recordKeys(3).empty()) << row.name;
        // The secret parts are wiped once the card has stored the key. After a failure they are
        // still in the object.
        EXPECT_EQ(row.keyWiped, key.getP().empty()) << row.name;
        // The object stops being new when its entry is recorded, and it counts as new again if the
        // write was undone.
        EXPECT_EQ(!row.entryAfter, key.isNew()) << row.name;
        if (row.entryAfter) {
            EXPECT_EQ((std::vector<std::string>{"810F01@0"}), c.recordKeys(3));
            // The modulus length outlives the wiping of the factors it was derived from.
            EXPECT_EQ(1024, key.getModulusLength());
            // The card takes the parts in another order than the setter: p, q, qInv, dp, dq, pInv,
            // exponent. With dp, dq, pInv, qInv set to 01 to 04 this gives 04, 01, 02, 03 in the
            // middle.
            EXPECT_EQ((std::vector<std::string>{P.toHex(), P.toHex(), "04", "01", "02", "03", "010001"}), [&] {
                std::vector<std::string> v;
                for (const auto &b : c.card->state().writtenKey)
                    v.push_back(b.toHex());
                return v;
            }());
            // A second write without changes touches nothing.
            const std::size_t m2 = c.mark();
            c.application->writeCardObject(c.channel, key);
            EXPECT_TRUE(c.callsSince(m2).empty());
        }
    }
}

TEST(KeysTest, PrivateKeyWriteOfAStoredKey)
{
    // With new key material the entry is updated first, then the old key is deleted and a new file
    // created and written. A failure from the deletion on takes the entry out and deletes the key
    // once more, so no entry is left that points to a half-replaced key.
    struct Row {
        const char *name;
        bool newMaterial;
        // An empty dq passes setCrtComponents. It is refused only after the old key is deleted and
        // the new file created, and before writePrivateKey is called, so entry and key are both
        // gone afterwards.
        bool emptyDq;
        const char *failAt;
        std::vector<std::string> operations;
        bool entryAfter;
        const char *error;
    } rows[] = {
        {"label only", false, false, "", {"selectFile", "updateFile"}, true, ""},
        {"new material",
         true,
         false,
         "",
         {"selectFile", "updateFile", "deletePrivateKey", "createFile", "writePrivateKey"},
         true,
         ""},
        {"entry write fails", true, false, "updateFile#1", {"selectFile", "updateFile"}, true, "card"},
        {"deletion fails",
         true,
         false,
         "deletePrivateKey#1",
         {"selectFile", "updateFile", "deletePrivateKey", "selectFile", "updateFile", "deletePrivateKey"},
         false,
         "card"},
        {"no dq",
         true,
         true,
         "",
         {"selectFile", "updateFile", "deletePrivateKey", "createFile", "selectFile", "updateFile", "deletePrivateKey"},
         false,
         "invalid crt component size: dq"},
    };
    for (const Row &row : rows) {
        Card c;
        // One entry, its end mark and 200 more zero bytes of room. The file must be replaced
        // before getPrivateKeys, which reads it into the application's record.
        c.files()["4001"] = hex(PRIVATE_ENTRY + "0000" + std::string(400, '0'));
        const auto keys = c.application->getPrivateKeys(c.channel);
        ASSERT_EQ(1u, keys.size());
        auto &key = dynamic_cast<P15RsaPrivateKey &>(*keys[0]);
        const std::string fail = row.failAt;
        // failAt counts calls from the creation of the card. The calls already made while listing
        // are added, so that #1 means the first one within the write below.
        if (!fail.empty())
            c.card->failAt(fail.substr(0, fail.find('#')),
                           c.card->state().counts[fail.substr(0, fail.find('#'))] +
                               std::stoi(fail.substr(fail.find('#') + 1)),
                           p15test::cardFailure(0x6982));
        // As long as the old label, and a modulus length of 0400 takes as many bytes as 0800, so
        // the rewritten entry keeps its size.
        key.setLabel("Yek");
        if (row.newMaterial) {
            key.setPublicExponent(hex("010001"));
            key.setCrtComponents(P, P, hex("01"), row.emptyDq ? qv::Buffer() : hex("02"), hex("03"), hex("04"));
        }
        const std::size_t m = c.mark();
        std::string error;
        try {
            c.application->writeCardObject(c.channel, key);
        } catch (const app::ApplicationException &e) {
            error = textOf(e);
        } catch (const card::CardException &e) {
            // The text is looked up here as well, so a refusal is compared by its words whichever
            // of the two exception classes carries it. An exception without text counts as "card".
            const char *const *text = boost::get_error_info<card::tag_error_text>(e);
            error = text ? *text : "card";
        }
        EXPECT_EQ(row.error, error) << row.name;
        EXPECT_EQ(row.operations, c.operationsSince(m)) << row.name;
        // For this row the state of the record is checked instead of entryAfter: after a failed
        // update the application can't know what the directory holds.
        if (std::string(row.failAt) == "updateFile#1") {
            // The record was dropped with the failed write; the next write reads again.
            EXPECT_TRUE(c.prkdf()->mustRead);
            continue;
        }
        EXPECT_EQ(row.entryAfter, !c.recordKeys(3).empty()) << row.name;
    }
}

TEST(KeysTest, PublicKeyWriteReadAndRemove)
{
    Card c;
    auto object = c.application->createPublicKey(0, {});
    auto &key = dynamic_cast<P15RsaPublicKey &>(*object);
    std::size_t m = c.mark();
    // The missing modulus is noticed before the first card operation, so nothing has to be undone.
    EXPECT_EQ("modulus length not set", refusal([&] { c.application->writeCardObject(c.channel, key); }));
    EXPECT_TRUE(c.callsSince(m).empty());

    key.setModulus(filled(256, 0xC3));
    m = c.mark();
    c.application->writeCardObject(c.channel, key);
    // The directory read, the free reference's key file looked for, the
    // entry and the key written.
    EXPECT_EQ((std::vector<std::string>{"selectFile", "readFile", "selectFile", "readFile", "selectFile", "selectFile",
                                        "readFile", "updateFile", "createFile", "writePublicKey"}),
              c.operationsSince(m));
    // Each size has six references: 81 to 86 for 1024 bits, 87 to 8C for 1536, and 8D as the first
    // for 2048. The file id is 0E for a public key, or 0F for a private one, followed by the low
    // part of the reference, here 0D.
    EXPECT_EQ("selectFile 0E0D", c.callsSince(m)[4]);
    EXPECT_EQ("writePublicKey 8D 0E0D 2048", c.callsSince(m).back());
    ASSERT_EQ(2u, c.card->state().writtenKey.size());
    // An empty exponent is passed on unchanged.
    EXPECT_TRUE(c.card->state().writtenKey[1].empty());
    EXPECT_FALSE(key.isNew());

    // A new application lists the key and reads its value from the card.
    boost::shared_ptr<P15Application> again(new P15Application(c.card, "label", ""));
    // The fake card answers a read with the exponent first and the modulus second, the reverse of
    // writtenKey, where the modulus comes first.
    c.card->state().publicKey = {hex("010001"), filled(256, 0xC3)};
    const auto keys = again->getPublicKeys(c.channel);
    ASSERT_EQ(1u, keys.size());
    auto &listed = dynamic_cast<app::object::IPublicRSAKey &>(*keys[0]);
    EXPECT_EQ(2048, listed.getModulusLength());
    EXPECT_EQ("0E0D", listed.getPath().toHex());
    m = c.mark();
    again->readCardObject(c.channel, *keys[0]);
    // The reference, path and length come from the listed entry, so reading the value takes a
    // single operation and no new look at the directory.
    EXPECT_EQ((std::vector<std::string>{"readPublicKey 8D 0E0D 2048"}), c.callsSince(m));
    EXPECT_EQ("010001", listed.getPublicExponent().toHex());
    EXPECT_EQ(filled(256, 0xC3).toHex(), listed.getModulus().toHex());

    // A new exponent alone deletes and rewrites the key; the entry stays.
    listed.setPublicExponent(hex("03"));
    m = c.mark();
    again->writeCardObject(c.channel, *keys[0]);
    // The entry holds the modulus length but no exponent, so there is nothing in it to update.
    EXPECT_EQ((std::vector<std::string>{"deletePublicKey", "createFile", "writePublicKey"}), c.operationsSince(m));

    m = c.mark();
    again->deleteCardObject(c.channel, *keys[0]);
    // Removal goes the other way round from a write: the key is deleted first, its entry
    // afterwards.
    EXPECT_EQ((std::vector<std::string>{"deletePublicKey", "selectFile", "updateFile"}), c.operationsSince(m));
    EXPECT_TRUE(again->getPublicKeys(c.channel).empty());
}

TEST(KeysTest, PublicKeyNewExponentFailures)
{
    // A stored key given only a new exponent reaches the deletion with its
    // entry unchanged: a failure before the deletion leaves entry and key,
    // one after it removes the entry too.
    struct Row {
        const char *failAt;
        std::vector<std::string> operations;
        // A failed deletion keeps the entry here, unlike for the private key given new material:
        // there the entry had already been rewritten for the new key, here it still describes the
        // one on the card.
        bool entryAfter;
    } rows[] = {
        {"deletePublicKey", {"deletePublicKey"}, true},
        {"createFile", {"deletePublicKey", "createFile", "selectFile", "updateFile", "deletePublicKey"}, false},
        {"writePublicKey",
         {"deletePublicKey", "createFile", "writePublicKey", "selectFile", "updateFile", "deletePublicKey"},
         false},
    };
    for (const Row &row : rows) {
        Card c;
        c.files()["4002"] = hex(PUBLIC_ENTRY + "0000" + std::string(200, '0'));
        const auto keys = c.application->getPublicKeys(c.channel);
        ASSERT_EQ(1u, keys.size());
        dynamic_cast<app::object::IPublicRSAKey &>(*keys[0]).setPublicExponent(hex("03"));
        // Indexing counts with an operation not called yet creates it with 0, so the sum names the
        // next call. Only that call fails, which lets the second deletePublicKey of the undo go
        // through.
        c.card->failAt(row.failAt, c.card->state().counts[row.failAt] + 1, p15test::cardFailure(0x6982));
        const std::size_t m = c.mark();
        EXPECT_THROW(c.application->writeCardObject(c.channel, *keys[0]), card::CardException) << row.failAt;
        EXPECT_EQ(row.operations, c.operationsSince(m)) << row.failAt;
        EXPECT_EQ(row.entryAfter, !c.recordKeys(4).empty()) << row.failAt;
    }
}

TEST(KeysTest, KeyReferencesAndTheRepository)
{
    Card c;
    EXPECT_EQ("unsupported key type", refusal([&] { c.application->createPrivateKey(1, {}); }));
    EXPECT_EQ("access control rules are required but not set",
              refusal([&] { c.application->createPrivateKey(0, {}); }));
    EXPECT_EQ("unsupported key type", refusal([&] { c.application->createPublicKey(1, {}); }));
    EXPECT_TRUE(c.card->state().calls.empty() || c.operationsSince(0).size() < 20);

    unsigned int data = 0;
    std::size_t m = c.mark();
    // The size is checked before the directory is read, as the empty call list shows.
    EXPECT_EQ("invalid modulus size",
              refusal([&] { c.prkdf()->getFreeKeyReference(c.channel, c.application->getFileAccessService(), 1280); },
                      &data));
    EXPECT_EQ(1280u, data);
    EXPECT_TRUE(c.callsSince(m).empty());

    // The private key 81 (0F01) is on the card; the public key 82 (0E02).
    c.files()["4001"] = hex(PRIVATE_ENTRY + "0000");
    c.files()["4002"] = hex(PUBLIC_ENTRY + "0000");
    // A pair needs one number that is free on both sides: 81 is held by the private entry and 82
    // by the public one, which leaves 83. The public half comes first in the result, the private
    // half second.
    const auto pair = c.application->getFreeKeyPairReference(c.channel, 1024);
    EXPECT_EQ(0x83, pair.first.keyNumber);
    EXPECT_EQ("0E03", pair.first.fileId.toHex());
    EXPECT_EQ("0F03", pair.second.fileId.toHex());
    EXPECT_EQ(1024, pair.second.keySize);
    EXPECT_EQ("invalid modulus size", refusal([&] { c.application->getFreeKeyPairReference(c.channel, 4096); }));
    // A single private key looks at the private side alone, so 82 is free for it although a public
    // key holds that number.
    const auto single = c.prkdf()->getFreeKeyReference(c.channel, c.application->getFileAccessService(), 1024);
    EXPECT_EQ(0x82, single.keyNumber);
    EXPECT_EQ("0F02", single.fileId.toHex());

    // Six references of 1024 bits on the card: the range is used up.
    std::string full;
    // Only the reference changes, from 81 to 86, and the replacement is as long as the original,
    // so the DER lengths stay right. The copies all keep path 0F01 and 2048 bits: the reference
    // number alone decides what is taken.
    for (int n = 1; n <= 6; ++n) {
        std::string entry = PRIVATE_ENTRY;
        entry.replace(entry.find("02020081"), 8, "0202008" + std::to_string(n));
        full += entry;
    }
    c.files()["4001"] = hex(full + "0000");
    // The directory was read by the allocations above. Without this the record would still show
    // one key and 82 would be handed out.
    c.prkdf()->mustRead = true;
    EXPECT_EQ("maximum number of private keys reached",
              refusal([&] { c.prkdf()->getFreeKeyReference(c.channel, c.application->getFileAccessService(), 1024); }));
    // A card without room says so: the caller can tell it from a fault.
    EXPECT_THROW(c.prkdf()->getFreeKeyReference(c.channel, c.application->getFileAccessService(), 1024),
                 app::OutOfMemoryException);
}

// A key file that no directory entry lists still holds its reference (the
// card refuses to create it again): allocation passes over it and deletes
// nothing. A range whose every reference is held leaves no room.
TEST(KeysTest, KeyFilesTheDirectoriesDoNotListAreNotFree)
{
    struct Row {
        std::vector<std::string> keyFiles;
        int pair;          // the pair's reference, 0: no room
        int privateSingle; // a private key's alone
        int publicSingle;  // a public key's alone
    };
    // In the fourth row the private files 1 and 3 and the public file 2 exist. The pair needs a
    // number free in both kinds and gets 84, a private key alone gets 82, a public one 81.
    const Row rows[] = {
        {{}, 0x81, 0x81, 0x81},
        {{"0F01"}, 0x82, 0x82, 0x81},
        {{"0E01"}, 0x82, 0x81, 0x82},
        {{"0F01", "0E02", "0F03"}, 0x84, 0x82, 0x81},
        {{"0F01", "0F02", "0F03", "0F04", "0F05", "0F06"}, 0, 0, 0x81},
        // Keys of the other sizes do not count.
        {{"0F07", "0E0D"}, 0x81, 0x81, 0x81},
    };
    for (const Row &row : rows) {
        std::string label;
        for (const auto &file : row.keyFiles)
            label += file + " ";
        Card c;
        // Only the presence of the file matters, not its content.
        for (const auto &file : row.keyFiles)
            c.files()[file] = qv::Buffer(16);
        // A copy, although files() returns a reference: the comparison at the end of the loop
        // needs the state from before the allocations.
        const auto before = c.files();
        if (row.pair != 0) {
            const auto pair = c.application->getFreeKeyPairReference(c.channel, 1024);
            EXPECT_EQ(row.pair, pair.first.keyNumber) << label;
            EXPECT_EQ(row.pair, pair.second.keyNumber) << label;
        } else {
            EXPECT_THROW(c.application->getFreeKeyPairReference(c.channel, 1024), app::OutOfMemoryException) << label;
        }
        const auto &files = c.application->getFileAccessService();
        if (row.privateSingle != 0) {
            EXPECT_EQ(row.privateSingle, c.prkdf()->getFreeKeyReference(c.channel, files, 1024).keyNumber) << label;
        } else {
            EXPECT_THROW(c.prkdf()->getFreeKeyReference(c.channel, files, 1024), app::OutOfMemoryException) << label;
        }
        EXPECT_EQ(row.publicSingle, c.pukdf()->getFreeKeyReference(c.channel, files, 1024).keyNumber) << label;
        EXPECT_EQ(before, c.files()) << label;
        // rfind with position 0 returns 0 exactly when the call begins with that name. This also
        // catches a file deleted and created again, which the comparison of the maps would miss.
        for (const auto &call : c.card->state().calls)
            EXPECT_NE(call.rfind("deleteFile", 0), 0u) << label << call;
    }
}

// A SELECT of a candidate key file that the card refuses (the file is there,
// but not to be selected now) or fails otherwise keeps the reference taken:
// only a file that is not found frees it, so CREATE FILE never meets a file
// that exists. A SELECT without a status word (a card pulled, an answer cut
// short) tells nothing about the file: allocation fails as a lost channel,
// so that the caller sees the card gone rather than a full card.
TEST(KeysTest, OnlyAFileNotFoundFreesAReference)
{
    struct Row {
        std::uint16_t sw; // answered to the SELECT of 0F01, the first private key file; 0: none
        int pair;         // 0: the failure reaches the caller
        int privateSingle;
    };
    const Row rows[] = {
        {0x6A82, 0x81, 0x81}, {0x6982, 0x82, 0x82}, {0x6985, 0x82, 0x82}, {0x6F00, 0x82, 0x82}, {0, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.sw);
        Card c;
        // The file itself is not put on the card; the answer to its SELECT alone has to decide.
        // With 6A82 the result is the same as for a card without the file.
        c.card->state().refusedSelects["0F01"] = row.sw;
        const auto &files = c.application->getFileAccessService();
        if (row.pair == 0) {
            EXPECT_THROW(c.application->getFreeKeyPairReference(c.channel, 1024), card::ChannelException);
            EXPECT_THROW(c.prkdf()->getFreeKeyReference(c.channel, files, 1024), card::ChannelException);
        } else {
            const auto pair = c.application->getFreeKeyPairReference(c.channel, 1024);
            EXPECT_EQ(row.pair, pair.first.keyNumber);
            EXPECT_EQ(row.pair, pair.second.keyNumber);
            EXPECT_EQ(row.privateSingle, c.prkdf()->getFreeKeyReference(c.channel, files, 1024).keyNumber);
        }
        // The public key file of the first reference is not refused.
        EXPECT_EQ(0x81, c.pukdf()->getFreeKeyReference(c.channel, files, 1024).keyNumber);
    }
    // Every candidate refused: no reference is free, as on a full card;
    // every candidate without an answer: the channel failed.
    for (const std::uint16_t sw : {0x6982, 0}) {
        SCOPED_TRACE(sw);
        Card c;
        // Only the six private files are refused. The public ones are free, but a pair needs both
        // halves under one number, so none can be formed.
        for (int n = 1; n <= 6; ++n)
            c.card->state().refusedSelects["0F0" + std::to_string(n)] = sw;
        if (sw != 0)
            EXPECT_THROW(c.application->getFreeKeyPairReference(c.channel, 1024), app::OutOfMemoryException);
        else
            EXPECT_THROW(c.application->getFreeKeyPairReference(c.channel, 1024), card::ChannelException);
    }
}

TEST(KeysTest, KeyBytesNeverReachTheLog)
{
    qv::Buffer p;
    // Eight times eight bytes make the 64 bytes of a prime. The leading F1 keeps the product with
    // P at 1024 bits, and the pattern is distinctive enough not to turn up in a log by chance.
    for (int i = 0; i < 8; ++i)
        p.append(hex("F1D2C3B4A5968778").data(), 8);
    const qv::Buffer dp = hex("5EC2E75EC2E75EC2E75EC2E75EC2E75E");
    // Cleared before the card and application exist, so whatever is logged from their construction
    // to the end of the write is searched.
    qvtest::Environment::clearLog();
    Card c;
    auto object = c.application->createPrivateKey(0, {userRule()});
    auto &key = dynamic_cast<app::object::IPrivateRSAKey &>(*object);
    key.setPublicExponent(hex("010001"));
    key.setCrtComponents(p, P, dp, hex("02"), hex("03"), hex("04"));
    c.application->writeCardObject(c.channel, *object);
    // The card has them; host memory does not any more.
    EXPECT_TRUE(key.getP().empty());
    EXPECT_TRUE(key.getDp().empty());
    EXPECT_EQ(1024, key.getModulusLength());
    // Shows that the bytes really went through the write. Otherwise a log without them would prove
    // nothing.
    EXPECT_EQ(p, c.card->state().writtenKey[0]);
    const std::string log = qvtest::Environment::logMessages();
    // Each part is searched as raw bytes and as hex in both cases, since a log line could hold any
    // of these forms.
    for (const qv::Buffer &secret : {p, dp}) {
        std::string lower = secret.toHex();
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        const std::string binary(reinterpret_cast<const char *>(secret.data()), secret.size());
        for (const std::string &form : {binary, secret.toHex(), lower})
            EXPECT_EQ(std::string::npos, log.find(form)) << secret.toHex();
    }
}

// Keys of 1024 and 1536 bits from openssl genrsa imported over the fake
// card (the rig imports one of 2048 bits): each takes the first reference
// and key files of its size, and the card receives the parts openssl shows,
// in the key record's order.
TEST(KeysTest, OpensslKeysOfEachSizeImported)
{
    const qvtest::TempDir dir;
    for (const int bits : {1024, 1536}) {
        SCOPED_TRACE(bits);
        const std::string key = dir.path() + "/key" + std::to_string(bits) + ".pem";
        std::map<std::string, qv::Buffer> parts;
        // The script runs only if openssl succeeded, because of the &&. CARD_TESTS is a string
        // literal joined to its neighbours at compile time.
        FILE *pipe = popen(("openssl genrsa -out '" + key + "' " + std::to_string(bits) +
                            " 2>/dev/null && /usr/bin/python3 '" CARD_TESTS "/rig/rsa_parts.py' '" + key + "'")
                               .c_str(),
                           "r");
        ASSERT_NE(pipe, nullptr);
        char line[1024];
        // Each line is a part's name, a space and its hex value. The longest value, a modulus of
        // 1536 bits, has 384 digits, so a line fits the buffer with room to spare.
        while (std::fgets(line, sizeof line, pipe)) {
            std::string text(line);
            text.erase(text.find_last_not_of("\n") + 1);
            parts[text.substr(0, text.find(' '))] = hex(text.substr(text.find(' ') + 1));
        }
        // The status is that of the shell command, so a failure of openssl or of the script ends
        // the test here.
        ASSERT_EQ(0, pclose(pipe));
        // parts[...] below would silently create an empty buffer for a name that is not there, so
        // an incomplete output has to stop the test first.
        ASSERT_EQ(9u, parts.size());
        const std::string first = bits == 1024 ? "01" : "07";

        Card c;
        auto privateObject = c.application->createPrivateKey(0, {userRule()});
        auto &privateKey = dynamic_cast<P15RsaPrivateKey &>(*privateObject);
        privateKey.setPublicExponent(parts["e"]);
        privateKey.setCrtComponents(parts["p"], parts["q"], parts["dp"], parts["dq"], parts["pinv"], parts["qinv"]);
        EXPECT_EQ(bits, privateKey.getModulusLength());
        std::size_t mark = c.mark();
        c.application->writeCardObject(c.channel, privateKey);
        const std::string privateRef = bits == 1024 ? "81" : "87";
        // The first reference of the size with its private key file: 81 and 0F01 for 1024 bits, 87
        // and 0F07 for 1536.
        EXPECT_EQ((std::vector<std::string>{privateRef + "0F" + first + "@0"}), c.recordKeys(3));
        std::vector<std::string> written;
        for (const qv::Buffer &part : c.card->state().writtenKey)
            written.push_back(part.toHex());
        EXPECT_EQ((std::vector<std::string>{parts["p"].toHex(), parts["q"].toHex(), parts["qinv"].toHex(),
                                            parts["dp"].toHex(), parts["dq"].toHex(), parts["pinv"].toHex(),
                                            parts["e"].toHex()}),
                  written);
        const auto calls = c.callsSince(mark);
        EXPECT_NE(std::find(calls.begin(), calls.end(),
                            "writePrivateKey " + privateRef + " 0F" + first + " " + std::to_string(bits)),
                  calls.end());

        auto publicObject = c.application->createPublicKey(0, {});
        auto &publicKey = dynamic_cast<P15RsaPublicKey &>(*publicObject);
        publicKey.setModulus(parts["n"]);
        publicKey.setPublicExponent(parts["e"]);
        EXPECT_EQ(bits, publicKey.getModulusLength());
        c.application->writeCardObject(c.channel, publicKey);
        // The public key gets the same number as the private one, because each kind is allocated
        // from its own directory and its own key files.
        EXPECT_EQ((std::vector<std::string>{privateRef + "0E" + first + "@0"}), c.recordKeys(4));
        // The public write has replaced the seven private parts in writtenKey, leaving the modulus
        // and then the exponent.
        EXPECT_EQ((std::vector<qv::Buffer>{parts["n"], parts["e"]}), c.card->state().writtenKey);
    }
}

} // namespace
