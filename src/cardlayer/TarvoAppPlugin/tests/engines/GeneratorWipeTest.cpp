// The key-pair generator and the wipe over the fake card: the generator's
// checks, references, entries and clean-up; the normal wipe with its reads
// and refusals; the forced wipe's sweep against a sequence computed from the
// allocation range tables.
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "../FakeCard.h"
#include "../TestDirectory.h"
#include "app/ApplicationException.h"
#include "app/pkcs15/P15Application.h"
#include "app/pkcs15/fs/DirectoryFiles.h"
#include "app/pkcs15/fs/ODF.h"
#include "app/pkcs15/object/P15DataObject.h"
#include "app/pkcs15/object/P15RsaPrivateKey.h"
#include "app/pkcs15/object/P15RsaPublicKey.h"
#include "card/CardException.h"
#include "qvtest/TempDir.h"
#include "qvtest/TestEnvironment.h"

namespace
{

using app::pkcs15::P15Application;
using app::pkcs15::fs::P15File;
using app::pkcs15::object::P15DataObject;
using app::pkcs15::object::P15RsaPrivateKey;
using app::pkcs15::object::P15RsaPublicKey;
using p15test::FakeApplet;
using p15test::FakeCard;

// Bound at namespace scope so that the environment call runs ahead of the tests below.
const qvtest::Environment &environment = qvtest::environment();

const std::string RSA = "1.2.840.113549.1.1.1";
// EF.PrKDF 4001, EF.PuKDF 4002, EF.AODF 4003, EF.CDF 4004, EF.DODF 4005.
const std::string ODF = "A006300404024001A106300404024002A406300404024004A706300404024005A806300404024003";

qv::Buffer hex(const std::string &h)
{
    return qv::Buffer::fromHex(h);
}

std::string refusal(const std::function<void()> &f)
{
    try {
        f();
    } catch (const app::ApplicationException &e) {
        const char *const *t = boost::get_error_info<app::tag_error_text>(e);
        return t ? *t : "";
    }
    return "<none>";
}

app::AccessControlRule userRule()
{
    return {app::AccessControlRule::READ | app::AccessControlRule::UPDATE,
            app::SecurityConditionPtr(new app::AuthIdSecurityCondition(hex("01")))};
}

// One fake card or applet with empty directory files; further application
// objects over the same card stand for a new session.
struct Card {
    // The order matters: the settings file, the services and the directory files must be in place
    // before fresh() builds the application at the end, since the application is given the
    // settings path and works on those files. With empty settings the path stays empty.
    explicit Card(bool applet = false, const std::string &settings = "")
    {
        if (!settings.empty()) {
            configPath = dir.path() + "/p15.conf";
            std::ofstream(configPath) << settings;
            ::chmod(configPath.c_str(), 0600);
        }
        // Exactly one of cardObject and appletObject gets set; fresh() relies on that to choose
        // the constructor argument. services points to the same object, so the helpers below need
        // not know the mode.
        if (applet) {
            appletObject = FakeApplet::make();
            services = appletObject.get();
        } else {
            cardObject = FakeCard::make();
            services = cardObject.get();
        }
        for (const char *id : {"4001", "4002", "4003", "4004", "4005"})
            files()[id] = qv::Buffer(600);
        files()["5031"] = hex(ODF);
        application = fresh();
    }
    // Builds a further application on the same files without replacing the application member; a
    // caller that wants that assigns the result. It also clears the call log, so whatever a test
    // needs from earlier calls must be read before.
    boost::shared_ptr<P15Application> fresh()
    {
        const auto made = cardObject ? boost::make_shared<P15Application>(cardObject, "label", configPath)
                                     : boost::make_shared<P15Application>(appletObject, "label", configPath);
        calls().clear();
        return made;
    }
    p15test::FakeServiceSet &fake() { return *services; }
    // Keyed by the upper-case hex identifier. Indexing a missing file creates it, so tests ask
    // with count() whether a file is gone.
    std::map<std::string, qv::Buffer> &files() { return services->state().files; }
    std::vector<std::string> &calls() { return services->state().calls; }
    // The log without arguments. A call logged without arguments has no space; find then gives
    // npos and substr keeps the whole text.
    std::vector<std::string> operations() const
    {
        std::vector<std::string> names;
        for (const std::string &call : services->state().calls)
            names.push_back(call.substr(0, call.find(' ')));
        return names;
    }
    // Compares the complete name up to the first space and returns the lines with their arguments,
    // in log order.
    std::vector<std::string> callsNamed(const std::string &name) const
    {
        std::vector<std::string> found;
        for (const std::string &call : services->state().calls)
            if (call.substr(0, call.find(' ')) == name)
                found.push_back(call);
        return found;
    }
    // Asks the current application object, not the file bytes, so the answer belongs to that
    // session; a test checks the card's side through fresh().
    std::size_t entries(int type) const { return application->getEncodedEntries(type).size(); }

    // With bits 0 the modulus length is left unset, which is how the generator's length checks are
    // reached.
    boost::shared_ptr<P15RsaPrivateKey> privateKey(unsigned short bits)
    {
        auto key = boost::dynamic_pointer_cast<P15RsaPrivateKey>(application->createPrivateKey(0, {userRule()}));
        if (bits)
            key->setModulusLength(bits);
        return key;
    }
    boost::shared_ptr<P15RsaPublicKey> publicKey(unsigned short bits)
    {
        auto key = boost::dynamic_pointer_cast<P15RsaPublicKey>(application->createPublicKey(0, {}));
        if (bits)
            key->setModulusLength(bits);
        return key;
    }
    // Makes new key objects per call, so calling it twice gives two pairs rather than the same
    // pair again.
    void generate(unsigned short bits = 1024)
    {
        application->getKeyPairGenerator(RSA)->generate(channel, privateKey(bits), publicKey(bits));
    }
    void storeDataObject(const std::string &label)
    {
        auto object = boost::dynamic_pointer_cast<P15DataObject>(application->createDataObject(0, {}));
        object->setLabel(label);
        object->setValue(hex("0102030405"));
        application->writeCardObject(channel, *object);
    }

    // Members are destroyed in reverse order: the application goes before the card objects it was
    // built on, and the directory holding the settings file goes last.
    qvtest::TempDir dir;
    std::string configPath;
    boost::shared_ptr<FakeCard> cardObject;
    boost::shared_ptr<FakeApplet> appletObject;
    // Not owning; it points into cardObject or appletObject, whichever is set.
    p15test::FakeServiceSet *services = nullptr;
    boost::shared_ptr<P15Application> application;
    p15test::SizedChannel channel;
};

// Several rows break more than one rule, and the text shows which check came first. With both keys
// foreign the private one is reported. With lengths 1024 and 0 the lengths also differ, yet the
// refusal names the public length, so the zero checks precede the comparison.
TEST(GeneratorTest, ChecksComeInOrderBeforeAnyCardCommand)
{
    struct Case {
        const char *name;
        // False passes a null pointer in place of this key.
        bool privateP15;
        unsigned short privateBits;
        bool publicP15;
        unsigned short publicBits;
        const char *refusal;
    } cases[] = {
        {"both foreign", false, 1024, false, 1024, "failed to cast from IPrivateKey to P15RsaPrivateKey"},
        {"public foreign", true, 1024, false, 1024, "failed to cast from IPublicKey to P15RsaPublicKey"},
        {"both lengths 0", true, 0, true, 0, "private key modulus sizes must be specified"},
        {"public length 0", true, 1024, true, 0, "public key modulus sizes must be specified"},
        {"lengths differ", true, 2048, true, 1024, "modulus sizes of keys must be equal"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Card c;
        const auto generator = c.application->getKeyPairGenerator(RSA);
        // A key of another kind stands for one that is not this plug-in's.
        const boost::shared_ptr<app::object::IPrivateKey> privateKey =
            k.privateP15 ? boost::shared_ptr<app::object::IPrivateKey>(c.privateKey(k.privateBits)) : nullptr;
        const boost::shared_ptr<app::object::IPublicKey> publicKey =
            k.publicP15 ? boost::shared_ptr<app::object::IPublicKey>(c.publicKey(k.publicBits)) : nullptr;
        EXPECT_EQ(k.refusal, refusal([&] { generator->generate(c.channel, privateKey, publicKey); }));
        // The log was cleared when the Card was built, so an empty log covers obtaining the
        // generator, making the keys and the refused call.
        EXPECT_TRUE(c.calls().empty());
    }
    // The generator does not keep its application alive.
    Card c;
    const auto generator = c.application->getKeyPairGenerator(RSA);
    // The keys are made through the application, so they have to exist before it is released.
    const auto privateKey = c.privateKey(1024);
    const auto publicKey = c.publicKey(1024);
    // Drops the last owning pointer; the generator's weak pointer can then no longer be locked.
    c.application.reset();
    EXPECT_EQ("failed to get shared ptr from weak ptr",
              refusal([&] { generator->generate(c.channel, privateKey, publicKey); }));
}

TEST(GeneratorTest, PairGetsPublicReferenceFirstEntriesAndKeyFiles)
{
    Card c;
    const auto privateKey = c.privateKey(2048);
    const auto publicKey = c.publicKey(2048);
    c.application->getKeyPairGenerator(RSA)->generate(c.channel, privateKey, publicKey);
    EXPECT_EQ(hex("0E0D"), publicKey->getKeyReference().fileId);
    EXPECT_EQ(hex("0F0D"), privateKey->getKeyReference().fileId);
    // The key number is the low byte of the file identifier with the top bit set: 0E0D and 0F0D
    // both give 0x80 | 0x0D = 0x8D, so the two halves of a pair share a number and differ in the
    // file.
    EXPECT_EQ(0x8D, publicKey->getKeyReference().keyNumber);
    EXPECT_EQ(0x8D, privateKey->getKeyReference().keyNumber);
    EXPECT_FALSE(privateKey->isNew());
    EXPECT_FALSE(publicKey->isNew());
    // Key-directory reads (EF.ODF first), the two key files looked for
    // (private first), two entry writes (selection, room probe, write), two
    // key files, one generation.
    EXPECT_EQ(
        (std::vector<std::string>{"selectFile", "readFile", "selectFile", "readFile", "selectFile", "readFile",
                                  "selectFile", "selectFile", "selectFile", "readFile", "updateFile", "selectFile",
                                  "readFile", "updateFile", "createFile", "createFile", "generateKeyPair"}),
        c.operations());
    // Three directory files with one selection and one read apiece make six calls, so the two
    // lookups stand at index 6 and 7.
    EXPECT_EQ((std::vector<std::string>{"selectFile 0F0D", "selectFile 0E0D"}),
              std::vector<std::string>(c.calls().begin() + 6, c.calls().begin() + 8));
    EXPECT_EQ((std::vector<std::string>{"createFile  0 private 8D 0F0D 2048", "createFile  0 public 8D 0E0D 2048"}),
              c.callsNamed("createFile"));
    EXPECT_EQ(std::vector<std::string>{"generateKeyPair 8D 0E0D 2048 8D 0F0D 2048"}, c.callsNamed("generateKeyPair"));
    ASSERT_EQ(1u, c.entries(P15File::EF_PrKDF));
    ASSERT_EQ(1u, c.entries(P15File::EF_PuKDF));
    // An entry's key is the key number followed by the file identifier: 8D and 0F0D give 8D0F0D.
    EXPECT_EQ(hex("8D0F0D"), c.application->getEncodedEntries(P15File::EF_PrKDF)[0].key);
    EXPECT_EQ(hex("8D0E0D"), c.application->getEncodedEntries(P15File::EF_PuKDF)[0].key);
    // A second pair takes the next reference; a new session lists both.
    c.generate(2048);
    // The new session has nothing in memory, so a count of two shows that both entries reached the
    // directory file.
    EXPECT_EQ(2u, c.fresh()->getPrivateKeys(c.channel).size());
    // The low byte moves from 0D to 0E: number 0x80 | 0x0E = 8E and file 0E0E, hence 8E0E0E.
    EXPECT_EQ(hex("8E0E0E"), c.application->getEncodedEntries(P15File::EF_PuKDF)[1].key);
}

// The clean-up undoes just the steps that had succeeded: the directory entries first, private
// before public, then the keys. If the second key file is refused, the private key is deleted but
// no public key, because its file was never made. If the private entry itself is refused, nothing
// is sent at all.
TEST(GeneratorTest, FailureRemovesWhatTheCallWroteAndARetryWritesBothEntries)
{
    struct Case {
        const char *name;
        const char *operation;
        int at; // counted from the first call of the generation
        std::vector<std::string> cleanUp;
    } cases[] = {
        {"generation refused",
         "generateKeyPair",
         1,
         {"selectFile 4001", "updateFile", "selectFile 4002", "updateFile", "deletePrivateKey 81 0F01 1024",
          "deletePublicKey 81 0E01 1024"}},
        {"second key file refused",
         "createFile",
         2,
         {"selectFile 4001", "updateFile", "selectFile 4002", "updateFile", "deletePrivateKey 81 0F01 1024"}},
        {"first key file refused", "createFile", 1, {"selectFile 4001", "updateFile", "selectFile 4002", "updateFile"}},
        {"public entry refused", "updateFile", 2, {"selectFile 4001", "updateFile"}},
        {"private entry refused", "updateFile", 1, {}},
        {"no room for the private entry", "readFile", 3, {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Card c;
        const auto privateKey = c.privateKey(1024);
        const auto publicKey = c.publicKey(1024);
        // The refusal is armed after the keys are made and before the generator runs, so the count
        // in the table covers the generation.
        c.fake().failAt(k.operation, k.at, p15test::cardFailure(0x6A84));
        const auto generator = c.application->getKeyPairGenerator(RSA);
        EXPECT_THROW(generator->generate(c.channel, privateKey, publicKey), card::CardException);
        // What followed the failure: the clean-up, without the arguments of
        // the entry writes.
        std::vector<std::string> after;
        // The refused call is itself in the log. The loop counts calls of that name up to k.at,
        // sets failed there and collects from the next call on. For createFile with at = 2, the
        // first creation raises seen to 1, the second to 2, and the deletions after it are
        // collected.
        bool failed = false;
        int seen = 0;
        for (const std::string &call : c.calls()) {
            const std::string name = call.substr(0, call.find(' '));
            if (failed)
                after.push_back(name == "updateFile" ? name : call);
            else if (name == k.operation && ++seen == k.at)
                failed = true;
        }
        EXPECT_EQ(k.cleanUp, after);
        EXPECT_EQ(0u, c.entries(P15File::EF_PrKDF));
        EXPECT_EQ(0u, c.entries(P15File::EF_PuKDF));
        // The key objects must be back in their first state too: still new and without a number.
        // Otherwise the retry below, which uses the same two objects, would start from the values
        // of the failed attempt.
        EXPECT_TRUE(privateKey->isNew());
        EXPECT_TRUE(publicKey->isNew());
        EXPECT_EQ(0, privateKey->getKeyReference().keyNumber);
        EXPECT_EQ(0, publicKey->getKeyReference().keyNumber);
        // A new session finds no key; a retry writes both entries.
        EXPECT_TRUE(c.fresh()->getPrivateKeys(c.channel).empty());
        EXPECT_TRUE(c.fresh()->getPublicKeys(c.channel).empty());
        // Drops the reads of the two sessions above, so that callsNamed sees the retry alone.
        c.calls().clear();
        generator->generate(c.channel, privateKey, publicKey);
        EXPECT_EQ(1u, c.entries(P15File::EF_PrKDF));
        EXPECT_EQ(1u, c.entries(P15File::EF_PuKDF));
        // The retry gets number 81 and files 0E01 and 0F01, the same as the first attempt, so a
        // failure uses up no reference.
        EXPECT_EQ(std::vector<std::string>{"generateKeyPair 81 0E01 1024 81 0F01 1024"},
                  c.callsNamed("generateKeyPair"));
    }
}

TEST(GeneratorTest, AppletKeysHaveNoFiles)
{
    Card c(true);
    c.generate(1536);
    // The two adjacent spaces enclose an empty file identifier. Applet numbering starts at 80,
    // while the first 1024-bit pair in card mode gets 81.
    EXPECT_EQ(std::vector<std::string>{"generateKeyPair 80  1536 80  1536"}, c.callsNamed("generateKeyPair"));
    // Without a file the entry's key is the number alone, one byte instead of the three in card
    // mode.
    EXPECT_EQ(hex("80"), c.application->getEncodedEntries(P15File::EF_PrKDF)[0].key);
    // The normal wipe deletes them by the reference alone.
    c.calls().clear();
    c.application->wipe(c.channel);
    // The last field is the modulus length. The wipe passes 0 there, whereas the generator's
    // clean-up passes the real length.
    EXPECT_EQ(std::vector<std::string>{"deletePublicKey 80  0"}, c.callsNamed("deletePublicKey"));
    EXPECT_EQ(std::vector<std::string>{"deletePrivateKey 80  0"}, c.callsNamed("deletePrivateKey"));
}

// Objects stored by one session: two data objects and a key pair.
void store(Card &c)
{
    // The order fixes the identifiers the tests expect: "first" goes into DF020D81 and "second"
    // into DF020D82.
    c.storeDataObject("first");
    c.storeDataObject("second");
    c.generate();
}

TEST(WipeTest, NormalWipeReadsUnreadFilesAndDeletesWhatTheyList)
{
    Card c;
    store(c);
    // A copy taken before the wipe, since the comparison below has to be with the earlier bytes.
    const qv::Buffer certificates = c.files()["4004"];
    // The storing session already knows its entries. A new one has to read the directories from
    // the card before it can delete anything.
    c.application = c.fresh();
    c.application->wipe(c.channel);
    // The four files read (EF.ODF first), then per listed file its deletions,
    // one selection and the end mark; EF.CDF lists nothing.
    const std::vector<std::string> reads = {
        "selectFile 5031",  "readFile 0 255",   "selectFile 4005",  "readFile 0 255",
        "readFile 255 255", "readFile 510 255", "selectFile 4004",  "readFile 0 255",
        "selectFile 4002",  "readFile 0 255",   "readFile 255 255", "readFile 510 255",
        "selectFile 4001",  "readFile 0 255",   "readFile 255 255", "readFile 510 255"};
    // Within a directory the deletions come before the end mark, two zero bytes written at offset
    // 0. If the wipe breaks off between them, the directory still lists its objects and a later
    // wipe can find them.
    std::vector<std::string> expected = {"deleteFile DF020D81", "deleteFile DF020D82",        "selectFile 4005",
                                         "updateFile 0 0000",   "deletePublicKey 81 0E01 0",  "selectFile 4002",
                                         "updateFile 0 0000",   "deletePrivateKey 81 0F01 0", "selectFile 4001",
                                         "updateFile 0 0000"};
    // Must be an ASSERT: with fewer than ten calls, the iterator arithmetic in the next check
    // would go before the start of the log.
    ASSERT_GE(c.calls().size(), expected.size());
    EXPECT_EQ(expected, std::vector<std::string>(c.calls().end() - long(expected.size()), c.calls().end()));
    // Whatever precedes the ten expected calls may only select or read. rfind with position 0 is a
    // test for a prefix.
    for (const std::string &call : std::vector<std::string>(c.calls().begin(), c.calls().end() - long(expected.size())))
        EXPECT_TRUE(call.rfind("selectFile", 0) == 0 || call.rfind("readFile", 0) == 0) << call;
    EXPECT_EQ(0u, c.files().count("DF020D81"));
    EXPECT_EQ(0u, c.files().count("DF020D82"));
    // A directory without entries is left alone, not even rewritten with an end mark.
    EXPECT_EQ(certificates, c.files()["4004"]);
    for (const int type : {P15File::EF_DODF, P15File::EF_CDF, P15File::EF_PuKDF, P15File::EF_PrKDF})
        EXPECT_EQ(0u, c.entries(type));
    // A new session lists nothing, and allocation starts again.
    const auto next = c.fresh();
    EXPECT_TRUE(next->getDataObjects(c.channel).empty());
    EXPECT_TRUE(next->getPrivateKeys(c.channel).empty());
    EXPECT_TRUE(next->getPublicKeys(c.channel).empty());
    // The application that did the wipe must forget its used identifiers as well; both answers are
    // the first values of their ranges again.
    EXPECT_EQ(hex("DF020D81"), c.application->getFreeFileId(app::pkcs15::fs::DataObject));
    EXPECT_EQ(0x81, c.application->getFreeKeyPairReference(c.channel, 1024).first.keyNumber);

    // A second wipe finds nothing to delete and sends no deletion.
    c.calls().clear();
    // With the directories already empty, the end marks are not written again either.
    c.application->wipe(c.channel);
    EXPECT_TRUE(c.callsNamed("deleteFile").empty());
    EXPECT_TRUE(c.callsNamed("updateFile").empty());
}

TEST(WipeTest, NormalWipeStopsAtTheFirstCardError)
{
    Card c;
    store(c);
    const qv::Buffer dodf = c.files()["4005"];
    // The count runs over the life of the fake card, so the next deletion is the number made so
    // far plus one.
    c.fake().failAt("deleteFile", c.fake().state().counts["deleteFile"] + 1, p15test::cardFailure(0x6982));
    c.calls().clear();
    EXPECT_THROW(c.application->wipe(c.channel), card::CardException);
    // EF.CDF, not read by the storing session, is read first.
    EXPECT_EQ((std::vector<std::string>{"selectFile 4004", "readFile 0 2", "deleteFile DF020D81"}), c.calls());
    // The first object could not be deleted, so no end mark was written: the file bytes are
    // unchanged and both entries stay listed, including the one for the object not yet tried.
    EXPECT_EQ(dodf, c.files()["4005"]);
    EXPECT_EQ(2u, c.entries(P15File::EF_DODF));
    EXPECT_EQ(1u, c.entries(P15File::EF_PrKDF));

    // A refused key deletion: the data objects are gone, the keys stay.
    Card k;
    store(k);
    k.fake().failAt("deletePublicKey", 1, p15test::cardFailure(0x6982));
    EXPECT_THROW(k.application->wipe(k.channel), card::CardException);
    // EF.DODF was finished before the key directories were begun. Public keys come before private
    // ones, so after the refused public deletion no private deletion is sent.
    EXPECT_EQ(0u, k.entries(P15File::EF_DODF));
    EXPECT_EQ(1u, k.entries(P15File::EF_PuKDF));
    EXPECT_TRUE(k.callsNamed("deletePrivateKey").empty());
}

// The four directories are broken in the order the wipe handles them. The last one, 4001, matters
// most: no deletion may be sent even then, which shows that the reading is finished for all four
// before the first deletion.
TEST(WipeTest, UnreadableDirectoryStopsTheWipeBeforeAnyDeletion)
{
    // Each directory in turn holds an entry that cannot be decoded with
    // bytes behind it.
    for (const char *id : {"4005", "4004", "4002", "4001"}) {
        SCOPED_TRACE(id);
        Card c;
        store(c);
        qv::Buffer &file = c.files()[id];
        const qv::Buffer broken = hex("3003020100"
                                      "A1B2C3");
        // Behind the entries the storing session recorded.
        const auto &odf = c.application->getODF();
        // Raw pointers into the storing session's directory objects; they may be used only until
        // c.application is replaced below. The offset is therefore copied out first.
        const std::map<std::string, const P15File *> byId = {{"4005", odf->getDODF().get()},
                                                             {"4004", odf->getCDF().get()},
                                                             {"4002", odf->getPuKDF().get()},
                                                             {"4001", odf->getPrKDF().get()}};
        const std::size_t at = byId.at(id)->endOffset;
        // Overwrites bytes in place, so the file keeps its 600 bytes and the valid entries in
        // front stay intact.
        std::copy(broken.begin(), broken.end(), file.begin() + long(at));
        // The session that wipes must meet the broken bytes by reading them, so it cannot be the
        // one that stored the objects.
        c.application = c.fresh();
        EXPECT_EQ("directory file holds entries that cannot be read: not written",
                  refusal([&] { c.application->wipe(c.channel); }));
        EXPECT_TRUE(c.callsNamed("deleteFile").empty());
        EXPECT_TRUE(c.callsNamed("deletePublicKey").empty());
        EXPECT_TRUE(c.callsNamed("deletePrivateKey").empty());
        EXPECT_TRUE(c.callsNamed("updateFile").empty());
    }
}

// The identifier bytes of n, as short as the value allows.
std::string idHex(unsigned int n)
{
    qv::Buffer bytes;
    // Chooses 1, 2 or 4 bytes, never 3. The loop then takes the highest byte first: 0x81 gives
    // "81", 0x0E01 gives "0E01" and 0xDF020D81 gives "DF020D81".
    const int length = n >= 0x10000 ? 4 : (n & 0xFF00) ? 2 : 1;
    for (int at = length - 1; at >= 0; --at)
        bytes.append(static_cast<unsigned char>(n >> (8 * at)));
    return bytes.toHex();
}

// Both ends belong to the range: 0x0E01 to 0x0E06 are six identifiers.
struct Range {
    unsigned int first, last;
};

// The sweep of the forced wipe, from the allocation range tables: key files
// (card mode: selections, then two deletions per file found; applet mode:
// two deletions per key identifier), then the object files.
std::vector<std::string> sweep(bool applet, const std::vector<std::string> &keyFiles)
{
    // Public (0E) and private (0F) ranges alternate, six identifiers in each, so card mode makes 6
    // * 6 = 36 selections.
    const std::vector<Range> keyRanges = {{0x0E01, 0x0E06}, {0x0F01, 0x0F06}, {0x0E07, 0x0E0C},
                                          {0x0F07, 0x0F0C}, {0x0E0D, 0x0E12}, {0x0F0D, 0x0F12}};
    // The sizes are 127, 128 and 63 in both modes, 318 deletions together. The modes differ in the
    // DF02 prefix on the first and last range; the middle range has two-byte identifiers in both.
    const std::vector<Range> objectRanges =
        applet ? std::vector<Range>{{0x0D81, 0x0DFF}, {0x0D01, 0x0D80}, {0xC001, 0xC03F}}
               : std::vector<Range>{{0xDF020D81, 0xDF020DFF}, {0x0D01, 0x0D80}, {0xDF02C001, 0xDF02C03F}};
    std::vector<std::string> calls;
    if (applet) {
        // 32 references, 80 to 9F, with two deletions each give 64 calls. The file identifier is
        // empty, hence the two spaces.
        for (unsigned int n = 0; n <= 31; ++n) {
            const std::string ref = idHex(0x80 | n);
            calls.push_back("deletePrivateKey " + ref + "  0");
            calls.push_back("deletePublicKey " + ref + "  0");
        }
    } else {
        // Files found are collected first, because the deletions start after the last selection
        // and follow the order of the ranges.
        std::vector<std::string> found;
        for (const Range &r : keyRanges)
            for (unsigned int n = r.first; n <= r.last; ++n) {
                calls.push_back("selectFile " + idHex(n));
                for (const std::string &file : keyFiles)
                    if (file == idHex(n))
                        found.push_back(file);
            }
        // A file gets both kinds of deletion, whichever half of the pair it holds. For "0E01" the
        // reference is 0x80 | 0x01 = 81, and "0F01" gives 81 too, so the two files lead to four
        // calls.
        for (const std::string &file : found) {
            const std::string ref = idHex(0x80 | (std::stoul(file, nullptr, 16) & 0xFF));
            calls.push_back("deletePrivateKey " + ref + " " + file + " 0");
            calls.push_back("deletePublicKey " + ref + " " + file + " 0");
        }
    }
    for (const Range &r : objectRanges)
        for (unsigned int n = r.first; n <= r.last; ++n)
            calls.push_back("deleteFile " + idHex(n));
    return calls;
}

TEST(WipeTest, ForcedWipeSweepsTheRangesIgnoringRefusals)
{
    const std::string forced = "[Objects]\nwipeForce = true\n";
    for (const bool applet : {false, true}) {
        SCOPED_TRACE(applet ? "applet" : "card");
        Card c(applet, forced);
        // Without the forced mode the normal wipe would run and the comparison below would make no
        // sense.
        ASSERT_TRUE(c.application->isWipeForced());
        c.storeDataObject("first");
        // Key files without directory entries: the card sweep has to find them by selection. In
        // applet mode they play no part, since that sweep selects no key files.
        c.files()["0E01"] = qv::Buffer(4);
        c.files()["0F01"] = qv::Buffer(4);
        // A refused key deletion and the refused deletions of missing
        // files do not stop the sweep.
        c.fake().failAt("deletePrivateKey", 1, p15test::cardFailure(0x6A88));
        c.calls().clear();
        c.application->wipe(c.channel);
        const std::vector<std::string> expected = sweep(applet, {"0E01", "0F01"});
        ASSERT_GE(c.calls().size(), expected.size());
        // The comparison starts at the first call, so the forced wipe may not read a directory
        // before it sweeps.
        EXPECT_EQ(expected, std::vector<std::string>(c.calls().begin(), c.calls().begin() + long(expected.size())));
        // Applet: 318 object files and 64 key deletions, 382 calls. Card: 36 selections, 4 key
        // deletions and 318 object files, 358 calls. The fixed numbers guard against a mistake in
        // sweep() itself.
        EXPECT_EQ(applet ? 318u + 64u : 36u + 4u + 318u, expected.size());
        // Then the four directory files emptied, in order.
        std::vector<std::string> rest(c.calls().begin() + long(expected.size()), c.calls().end());
        std::vector<std::string> emptied;
        // Leaves out other calls in this part, such as reads, and keeps the selections of the 40xx
        // directory files and the writes.
        for (const std::string &call : rest)
            if (call.rfind("selectFile 40", 0) == 0 || call.rfind("updateFile", 0) == 0)
                emptied.push_back(call);
        EXPECT_EQ(
            (std::vector<std::string>{"selectFile 4005", "updateFile 0 0000", "selectFile 4004", "updateFile 0 0000",
                                      "selectFile 4002", "updateFile 0 0000", "selectFile 4001", "updateFile 0 0000"}),
            emptied);
        EXPECT_EQ(0u, c.files().count(applet ? "0D81" : "DF020D81"));
        for (const int type : {P15File::EF_DODF, P15File::EF_CDF, P15File::EF_PuKDF, P15File::EF_PrKDF})
            EXPECT_EQ(0u, c.entries(type));
        EXPECT_EQ(hex(applet ? "0D81" : "DF020D81"), c.application->getFreeFileId(app::pkcs15::fs::DataObject));
    }
}

// Refusals are ignored during the sweep alone, and there only when they come from the card. A
// channel failure ends the wipe at once, and so does a card error while the directories are being
// emptied.
TEST(WipeTest, ForcedWipePassesOtherErrorsAndDirectoryErrors)
{
    const std::string forced = "[Objects]\nwipeForce = true\n";
    {
        Card c(false, forced);
        c.fake().failAt("deleteFile", 5, p15test::channelFailure());
        EXPECT_THROW(c.application->wipe(c.channel), card::ChannelException);
        // The first four deletions aim at files that do not exist; their refusals are passed over,
        // and the fifth call is the last one sent.
        EXPECT_EQ(5u, c.callsNamed("deleteFile").size());
    }
    {
        Card c(true, forced);
        c.fake().failAt("updateFile", 2, p15test::cardFailure(0x6982));
        EXPECT_THROW(c.application->wipe(c.channel), card::CardException);
        // The second write belongs to EF.CDF, after EF.DODF; the two key directories are no longer
        // reached.
        EXPECT_EQ(2u, c.callsNamed("updateFile").size());
    }
}

} // namespace
