// The encryption, decryption and verification functions through the
// module's function table over the fake card service: host secret keys
// against `openssl enc` known answers (data/crypt), RSA encryption checked
// by OpenSSL, decryption by the fake card with the fixture keys, OpenSSL
// signatures verified and recovered. Key objects are put into the session
// containers directly.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EntryTestSupport.h"
#include "LogLines.h"
#include "MechanismTables.h"
#include "MechanismTestSupport.h"
#include "OpenSslCheck.h"
#include "OrganizerTestSupport.h"
#include "P11Object.h"
#include "P11Organizer.h"
#include "P11Session.h"
#include "P11Slot.h"
#include "P11Token.h"
#include "tarvopkcs11.h"

namespace fakehub = p11test::fakehub;
using namespace p11test;
using p11test::entrytest::EntryFixture;

namespace
{

// Checks the module's C_ functions from the outside: a key object goes into a session's container,
// an init call binds it with a mechanism to session_, and the data calls that follow are compared
// with stored vectors, with OpenSSL's own result or with an expected return code. The helpers
// encrypt, decrypt and inParts expect the test to have made the init call, while verify makes its
// own. Since an operation lives in the session until a call ends it, the order of calls inside a
// test matters: many checks ask whether the operation still exists after a refusal. The fake card
// service must know its algorithms and decipher key before the module starts, which the fixture's
// set-up arranges.
const fakehub::Bytes kCardName = {'R', 'S', 'A', '1'};

// A file that can't be opened gives an empty string and no error, so a wrong path shows up later,
// where the text is used.
std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string keyFile(const std::string &key)
{
    return std::string(TARVOPKCS11_MECHANISM_DATA) + "/" + key + ".pem";
}

// An empty iv means that the mechanism takes no parameter.
struct CipherVector {
    CK_MECHANISM_TYPE type;
    std::string name;
    Octets key, iv, plain, cipher;
};
// Googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CipherVector. Without it a failing vector would be printed as raw bytes.
void PrintTo(const CipherVector &v, std::ostream *os)
{
    *os << v.name << " key " << v.key.size() << " data " << v.plain.size();
}

struct CryptFixtures {
    std::vector<CipherVector> ciphers;
    std::map<std::string, std::pair<Octets, Octets>> cryptograms; // key: plain, cryptogram
    std::map<std::string, std::pair<Octets, Octets>> signatures;  // key: message, SHA-256 signature
};

// The file is parsed on the first call and kept in a function-local static, because the
// parameterised suite asks for the vectors before a fixture object exists. References into the
// result stay valid for the rest of the run.
const CryptFixtures &cryptFixtures()
{
    static const CryptFixtures loaded = [] {
        CryptFixtures f;
        std::ifstream in(std::string(TARVOPKCS11_CRYPT_DATA) + "/vectors.txt");
        std::string line;
        // One record per line, fields separated by white space: an "enc" line holds name, key, IV,
        // plain text and cryptogram, the other kinds hold a key name and two hex values.
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string kind;
            fields >> kind;
            if (kind == "enc") {
                CipherVector v;
                std::string key, iv, plain, cipher;
                fields >> v.name >> key >> iv >> plain >> cipher;
                v.type = typeNamed(v.name);
                v.key = fromHex(key);
                // The stream operator skips white space and can't read an empty field, so the file
                // writes a missing IV as "-".
                v.iv = iv == "-" ? Octets() : fromHex(iv);
                v.plain = fromHex(plain);
                v.cipher = fromHex(cipher);
                f.ciphers.push_back(v);
            } else {
                // Kind "rsa" fills the cryptograms; a kind other than "enc" and "rsa" goes to the
                // signatures. A key name that comes twice within a map keeps its last pair.
                std::string key, first, second;
                fields >> key >> first >> second;
                (kind == "rsa" ? f.cryptograms : f.signatures)[key] = {fromHex(first), fromHex(second)};
            }
        }
        return f;
    }();
    return loaded;
}

// A mechanism record that owns its parameter.
struct Record {
    Octets parameter;
    CK_MECHANISM mechanism{};
    Record(CK_MECHANISM_TYPE type, Octets bytes = {}) : parameter(std::move(bytes))
    {
        mechanism.mechanism = type;
        // A mechanism without a parameter is passed as a null pointer with length 0. Otherwise the
        // pointer aims into this record's own vector, so the record must outlive the calls that
        // use it.
        mechanism.pParameter = parameter.empty() ? nullptr : parameter.data();
        mechanism.ulParameterLen = parameter.size();
    }
    // A copy's mechanism would still point into the first record's vector. Deleting the copy also
    // keeps the compiler from supplying a move.
    Record(const Record &) = delete;
    CK_MECHANISM_PTR get() { return &mechanism; }
};

class CryptEntryTest : public EntryFixture
{
protected:
    // The order counts: readers, algorithms and decipher key are given to the fake service first,
    // then the module starts, and the session is opened last.
    void SetUp() override
    {
        EntryFixture::SetUp();
        addCardReaders(false);
        // Every verification the tables know, and the raw RSA one.
        std::vector<std::string> algorithms;
        for (const auto &row : pkcs11::mechanism::tables::verification.getMechanismMap())
            algorithms.push_back(row.second);
        fakehub::setAlgorithms(appPath(0, APP_1), algorithms);
        // Stored under the same card name that cardKey() gives its objects. This is the one
        // decipher key set here, so card decryption in these tests uses rsa1024.
        ASSERT_TRUE(fakehub::setDecipherKey(appPath(0, APP_1), kCardName, readFile(keyFile("rsa1024"))));
        // A fatal assertion inside start() leaves only start() itself; the wrapper makes it end
        // the set-up too, before a session is opened on a module that isn't running.
        ASSERT_NO_FATAL_FAILURE(start());
        session_ = open();
    }
    // Puts the object into the session's container; its handle.
    CK_OBJECT_HANDLE add(const std::shared_ptr<pkcs11::P11Object> &object, CK_SESSION_HANDLE session = 0)
    {
        // Session 0 stands for the fixture's session_. Another handle puts the object into that
        // session's container instead, which the key look-up test uses.
        token()->getSession(session == 0 ? session_ : session)->addObject(object);
        return object->getHandle();
    }
    // The attributes come in by value, so adding class and value here leaves the caller's table
    // untouched. No key type is passed; the same helper serves the AES, DES and RC4 vectors.
    CK_OBJECT_HANDLE secretKey(const Octets &value, std::vector<AttributeValue> extra = {})
    {
        extra.push_back({CKA_CLASS, ulongValue(CKO_SECRET_KEY)});
        extra.push_back({CKA_VALUE, value});
        return add(makeObject(extra));
    }
    // The object carries the public modulus but no private value: the private operation belongs to
    // the card, and the card name ties the object to the key stored there in SetUp.
    CK_OBJECT_HANDLE cardKey(const std::string &key)
    {
        auto object = makeObject({{CKA_CLASS, ulongValue(CKO_PRIVATE_KEY)},
                                  {CKA_KEY_TYPE, ulongValue(CKK_RSA)},
                                  {CKA_MODULUS, fixtures().keys.at(key).modulus}});
        object->setCardName(std::string(kCardName.begin(), kCardName.end()));
        return add(object);
    }

    // Single-part with a buffer of the queried length.
    CK_RV encrypt(const Octets &in, Octets &out)
    {
        // The null output buffer makes this a length query, which must leave the operation running
        // for the real call below.
        CK_ULONG length = 0;
        CK_RV rv = f_->C_Encrypt(session_, const_cast<CK_BYTE_PTR>(in.data()), in.size(), nullptr, &length);
        if (rv != CKR_OK)
            return rv;
        out.assign(length, 0);
        rv = f_->C_Encrypt(session_, const_cast<CK_BYTE_PTR>(in.data()), in.size(), out.data(), &length);
        // The queried length may exceed what is written, so the buffer is cut to the length that
        // the second call reports.
        out.resize(length);
        return rv;
    }
    // Makes a single call with a buffer size chosen by the test and no length query before it, so
    // that short buffers can be tried. It doesn't end the operation after CKR_BUFFER_TOO_SMALL;
    // the test can call it again.
    CK_RV decrypt(const Octets &in, Octets &out, CK_ULONG room)
    {
        out.assign(room, 0);
        CK_ULONG length = room;
        const CK_RV rv = f_->C_Decrypt(session_, const_cast<CK_BYTE_PTR>(in.data()), in.size(), out.data(), &length);
        // On failure out is emptied, while lastLength_ still keeps the length the module reported,
        // such as the size needed after CKR_BUFFER_TOO_SMALL.
        out.resize(rv == CKR_OK ? length : 0);
        lastLength_ = length;
        return rv;
    }
    // Multi-part in pieces of the given sizes (the last one takes the rest).
    CK_RV inParts(bool encrypting, const Octets &in, const std::vector<std::size_t> &sizes, Octets &out)
    {
        out.clear();
        std::size_t at = 0;
        for (std::size_t i = 0; at < in.size(); ++i) {
            // Sizes are clamped to what is left. For 37 bytes and sizes 5, 17, 1 the pieces are 5,
            // 17, 1 and then the remaining 14.
            const std::size_t piece = i < sizes.size() ? std::min(sizes[i], in.size() - at) : in.size() - at;
            CK_BYTE_PTR part = const_cast<CK_BYTE_PTR>(in.data() + at);
            // Each piece is passed twice, first with a null buffer for the length and then for
            // real. The result is right only if the query consumes nothing, so each run of this
            // helper tests that as well.
            CK_ULONG length = 0;
            CK_RV rv = encrypting ? f_->C_EncryptUpdate(session_, part, piece, nullptr, &length)
                                  : f_->C_DecryptUpdate(session_, part, piece, nullptr, &length);
            if (rv != CKR_OK)
                return rv;
            // A null buffer asks for the length: even no output gets room.
            Octets chunk(std::max<CK_ULONG>(length, 1));
            rv = encrypting ? f_->C_EncryptUpdate(session_, part, piece, chunk.data(), &length)
                            : f_->C_DecryptUpdate(session_, part, piece, chunk.data(), &length);
            if (rv != CKR_OK)
                return rv;
            // Only the bytes reported by the second call are taken: the chunk has at least one
            // byte even when the update gives no output, for example 5 bytes into a 16-byte block
            // cipher.
            out.insert(out.end(), chunk.begin(), chunk.begin() + length);
            at += piece;
        }
        // The final follows the same two steps, so a length query here must not end the operation.
        // With empty input the loop is skipped and the final is the only call made.
        CK_ULONG length = 0;
        CK_RV rv = encrypting ? f_->C_EncryptFinal(session_, nullptr, &length)
                              : f_->C_DecryptFinal(session_, nullptr, &length);
        if (rv != CKR_OK)
            return rv;
        Octets last(std::max<CK_ULONG>(length, 1));
        rv = encrypting ? f_->C_EncryptFinal(session_, last.data(), &length)
                        : f_->C_DecryptFinal(session_, last.data(), &length);
        // A failed final adds nothing, yet the output of the updates before it stays in out.
        out.insert(out.end(), last.begin(), last.begin() + (rv == CKR_OK ? length : 0));
        return rv;
    }
    // Runs init and single-part verification on session_ and returns the first code that isn't
    // CKR_OK, so the caller can't tell from the code alone which of the two calls gave it. A
    // verification already running would make the init fail.
    CK_RV verify(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const Octets &data, const Octets &signature)
    {
        Record record(type);
        const CK_RV rv = f_->C_VerifyInit(session_, record.get(), key);
        if (rv != CKR_OK)
            return rv;
        return f_->C_Verify(session_, const_cast<CK_BYTE_PTR>(data.data()), data.size(),
                            const_cast<CK_BYTE_PTR>(signature.data()), signature.size());
    }

    // Opened by SetUp; the helpers work on this session unless a test passes another one.
    CK_SESSION_HANDLE session_ = 0;
    // The length reported by the latest decrypt() call, successful or not. Some tests also use it
    // as a scratch output argument.
    CK_ULONG lastLength_ = 0;
};

// --- Host secret keys -----------------------------------------------------

class SymmetricKnownAnswers : public CryptEntryTest, public ::testing::WithParamInterface<CipherVector>
{
};

// Takes each vector through four runs: encryption in one call and in pieces, then decryption in
// one call and in pieces. Each run needs its own init, because the one before it ended its
// operation.
TEST_P(SymmetricKnownAnswers, SingleAndMultiPartInUnevenPiecesEqualOpenSsl)
{
    const CipherVector &v = GetParam();
    const CK_OBJECT_HANDLE key = secretKey(v.key);
    Record record(v.type, v.iv);
    Octets out;

    ASSERT_EQ(f_->C_EncryptInit(session_, record.get(), key), CKR_OK);
    ASSERT_EQ(encrypt(v.plain, out), CKR_OK);
    EXPECT_EQ(out, v.cipher);
    // Parts of whole blocks where the mechanism asks for them, of any
    // length where it does not.
    const std::size_t unit = v.type == CKM_RC4 ? 1 : v.iv.size() == 16 || v.type == CKM_AES_ECB ? 16 : 8;
    // RC4 is a stream cipher, and the two padding mechanisms must hold back an incomplete block
    // themselves, so plain text may be cut anywhere. The others need multiples of the block size.
    const bool anyPlain = v.type == CKM_RC4 || v.type == CKM_DES_CBC_PAD || v.type == CKM_AES_CBC_PAD;
    // The uneven sizes leave partial blocks between calls. For a 16-byte unit without padding the
    // parts are 16, 48 and whatever remains.
    const std::vector<std::size_t> plainParts =
        anyPlain ? std::vector<std::size_t>{5, 17, 1} : std::vector<std::size_t>{unit, 3 * unit};
    // Even with padding a cryptogram is cut into whole blocks, here 32, 16 and the rest for AES,
    // since a decryption part that is no multiple of the block is refused. RC4 has no blocks and
    // gets odd sizes.
    const std::vector<std::size_t> cipherParts =
        v.type == CKM_RC4 ? std::vector<std::size_t>{3, 16, 9} : std::vector<std::size_t>{2 * unit, unit};
    ASSERT_EQ(f_->C_EncryptInit(session_, record.get(), key), CKR_OK);
    ASSERT_EQ(inParts(true, v.plain, plainParts, out), CKR_OK);
    EXPECT_EQ(out, v.cipher);

    // A buffer as long as the cryptogram takes the plain text in one call.
    ASSERT_EQ(f_->C_DecryptInit(session_, record.get(), key), CKR_OK);
    ASSERT_EQ(decrypt(v.cipher, out, v.cipher.size()), CKR_OK);
    EXPECT_EQ(out, v.plain);
    ASSERT_EQ(f_->C_DecryptInit(session_, record.get(), key), CKR_OK);
    // With padding, the last block of plain text can appear only at the final, because until then
    // the module can't know which block carries the padding.
    ASSERT_EQ(inParts(false, v.cipher, cipherParts, out), CKR_OK);
    EXPECT_EQ(out, v.plain);

    // Every single-part or final call ended its operation.
    EXPECT_EQ(f_->C_EncryptFinal(session_, nullptr, &lastLength_), CKR_OPERATION_NOT_INITIALIZED);
    // A null buffer would be a plain length query on a live operation and return CKR_OK, so this
    // code shows that the operation is gone.
    EXPECT_EQ(f_->C_DecryptFinal(session_, nullptr, &lastLength_), CKR_OPERATION_NOT_INITIALIZED);
}

INSTANTIATE_TEST_SUITE_P(OpenSslEnc, SymmetricKnownAnswers, ::testing::ValuesIn(cryptFixtures().ciphers));

// Picks the first padded AES vector whose plain text doesn't end on a block boundary, so that both
// the update and the final have output. The tests below also rely on its size: 37 bytes in, 48
// out.
const CipherVector &paddedAes()
{
    for (const CipherVector &v : cryptFixtures().ciphers)
        if (v.type == CKM_AES_CBC_PAD && v.plain.size() % 16 != 0)
            return v;
    // Without a suitable vector the calling test fails here with a clear reason instead of running
    // on unsuitable data.
    throw std::runtime_error("no padded AES vector");
}

// Of the 37 bytes, 32 form two whole blocks that an update can give out; the last 5 are padded to
// a third block for the final. A buffer between 32 and 48 bytes therefore holds the first share
// but not the whole output, and the module must still be able to deliver all 48 on a later call.
TEST_F(CryptEntryTest, ASinglePartBufferThatHoldsOnlyTheUpdatesOutputGetsTheWholeOutputOnTheRepeatedCall)
{
    const CipherVector &v = paddedAes(); // 37 bytes in, 48 out
    const CK_OBJECT_HANDLE key = secretKey(v.key);
    Record record(v.type, v.iv);
    CK_BYTE_PTR plain = const_cast<CK_BYTE_PTR>(v.plain.data());

    ASSERT_EQ(f_->C_EncryptInit(session_, record.get(), key), CKR_OK);
    Octets out(v.cipher.size(), 0);
    // 40 is enough for the 32 bytes of the two whole blocks and 8 short of the full 48.
    CK_ULONG length = 40;
    ASSERT_EQ(f_->C_Encrypt(session_, plain, v.plain.size(), out.data(), &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, v.cipher.size());
    // Asked again (a length query, then a buffer still short): the same answer.
    ASSERT_EQ(f_->C_Encrypt(session_, plain, v.plain.size(), nullptr, &length), CKR_OK);
    EXPECT_EQ(length, v.cipher.size());
    // One byte less than needed, to pin the exact limit.
    length = 47;
    ASSERT_EQ(f_->C_Encrypt(session_, plain, v.plain.size(), out.data(), &length), CKR_BUFFER_TOO_SMALL);
    length = out.size();
    ASSERT_EQ(f_->C_Encrypt(session_, plain, v.plain.size(), out.data(), &length), CKR_OK);
    EXPECT_EQ(length, v.cipher.size());
    EXPECT_EQ(out, v.cipher);
    // The successful call ended the operation, so the finished output can't be fetched a second
    // time.
    EXPECT_EQ(f_->C_Encrypt(session_, plain, v.plain.size(), out.data(), &length), CKR_OPERATION_NOT_INITIALIZED);

    // A new start abandons an output that waits for its repeated call.
    ASSERT_EQ(f_->C_EncryptInit(session_, record.get(), key), CKR_OK);
    length = 40;
    ASSERT_EQ(f_->C_Encrypt(session_, plain, v.plain.size(), out.data(), &length), CKR_BUFFER_TOO_SMALL);
    // Encryption accepts an init over an unfinished operation, whereas C_VerifyInit answers
    // CKR_OPERATION_ACTIVE in the same position. The full cryptogram below shows that nothing of
    // the abandoned output leaks into the new operation.
    ASSERT_EQ(f_->C_EncryptInit(session_, record.get(), key), CKR_OK);
    length = out.size();
    ASSERT_EQ(f_->C_Encrypt(session_, plain, v.plain.size(), out.data(), &length), CKR_OK);
    EXPECT_EQ(out, v.cipher);

    // Decryption: the update asks for the cryptogram's length, so a buffer
    // of the plain text's length is too short for it and gets the whole
    // needed length; the cryptogram's length succeeds in one call.
    ASSERT_EQ(f_->C_DecryptInit(session_, record.get(), key), CKR_OK);
    ASSERT_EQ(decrypt(v.cipher, out, v.plain.size()), CKR_BUFFER_TOO_SMALL);
    // The length reported is an upper bound, not the plain text's real size: 48 bytes of
    // cryptogram plus one block of 16 gives 64, although 37 come out.
    EXPECT_EQ(lastLength_, v.cipher.size() + 16);
    // There is no new init before this call: the refusal above must have kept the operation and
    // its input position.
    ASSERT_EQ(decrypt(v.cipher, out, v.cipher.size()), CKR_OK);
    EXPECT_EQ(out, v.plain);
}

TEST_F(CryptEntryTest, BuffersShortOfTheUpdateAndLengthQueriesKeepTheOperation)
{
    const CipherVector &v = paddedAes();
    const CK_OBJECT_HANDLE key = secretKey(v.key);
    Record record(v.type, v.iv);
    CK_BYTE_PTR plain = const_cast<CK_BYTE_PTR>(v.plain.data());
    ASSERT_EQ(f_->C_EncryptInit(session_, record.get(), key), CKR_OK);
    Octets out(64, 0);
    // 10 bytes can't even take the 32 of the whole blocks, yet the length reported is that of the
    // complete output, 48.
    CK_ULONG length = 10;
    ASSERT_EQ(f_->C_Encrypt(session_, plain, v.plain.size(), out.data(), &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, v.cipher.size());
    length = 0;
    // Goes on with multi-part calls in the same operation, which works only if the refused
    // C_Encrypt fed nothing to the cipher. Of 20 bytes one block of 16 comes out and 4 wait for
    // more input.
    ASSERT_EQ(f_->C_EncryptUpdate(session_, plain, 20, nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 16u);
    length = 15;
    ASSERT_EQ(f_->C_EncryptUpdate(session_, plain, 20, out.data(), &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 16u);
    // Nothing was consumed: the whole message still encrypts to the vector.
    ASSERT_EQ(inParts(true, v.plain, {20}, out), CKR_OK);
    EXPECT_EQ(out, v.cipher);

    ASSERT_EQ(f_->C_EncryptInit(session_, record.get(), key), CKR_OK);
    // The assignment yields length itself, so its address can be passed while the buffer size is
    // set in the same expression.
    ASSERT_EQ(f_->C_EncryptUpdate(session_, plain, 16, out.data(), &(length = 64)), CKR_OK);
    ASSERT_EQ(f_->C_EncryptFinal(session_, nullptr, &length), CKR_OK);
    // 16 bytes fill their block exactly, so the padding takes a further block of its own and the
    // final still has 16 bytes to give.
    EXPECT_EQ(length, 16u);
    // The query before left length at 16, which is exactly enough room for this call.
    EXPECT_EQ(f_->C_EncryptFinal(session_, out.data(), &length), CKR_OK);
    EXPECT_EQ(f_->C_EncryptFinal(session_, out.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(CryptEntryTest, ArgumentFaultsEndTheOperationAndMissingOperationsComeFirst)
{
    const CipherVector &v = paddedAes();
    const CK_OBJECT_HANDLE key = secretKey(v.key);
    Record record(v.type, v.iv);
    CK_BYTE data[32] = {1};
    CK_ULONG length = 64;
    CK_BYTE out[64];
    // Each case is one faulty call together with its expected code; the last member chooses which
    // kind of operation is started before it and probed after it.
    struct Case {
        const char *what;
        std::function<CK_RV()> call;
        CK_RV expected;
        bool encrypting;
    } cases[] = {
        {"C_Encrypt length 0", [&] { return f_->C_Encrypt(session_, data, 0, out, &length); }, CKR_ARGUMENTS_BAD, true},
        {"C_Encrypt NULL data", [&] { return f_->C_Encrypt(session_, nullptr, 16, out, &length); }, CKR_ARGUMENTS_BAD,
         true},
        {"C_Encrypt NULL length", [&] { return f_->C_Encrypt(session_, data, 16, out, nullptr); }, CKR_ARGUMENTS_BAD,
         true},
        {"C_EncryptUpdate length 0", [&] { return f_->C_EncryptUpdate(session_, data, 0, out, &length); },
         CKR_ARGUMENTS_BAD, true},
        {"C_EncryptFinal NULL length", [&] { return f_->C_EncryptFinal(session_, out, nullptr); }, CKR_ARGUMENTS_BAD,
         true},
        {"C_Decrypt length 0", [&] { return f_->C_Decrypt(session_, data, 0, out, &length); }, CKR_ARGUMENTS_BAD,
         false},
        {"C_DecryptUpdate NULL length", [&] { return f_->C_DecryptUpdate(session_, data, 16, out, nullptr); },
         CKR_ARGUMENTS_BAD, false},
        {"C_DecryptFinal NULL length", [&] { return f_->C_DecryptFinal(session_, out, nullptr); }, CKR_ARGUMENTS_BAD,
         false},
    };
    // Each case starts an operation, makes the faulty call and then probes with a final. The probe
    // has a real buffer and enough room, so a missing operation is the expected cause of its
    // refusal.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_EQ(k.encrypting ? f_->C_EncryptInit(session_, record.get(), key)
                               : f_->C_DecryptInit(session_, record.get(), key),
                  CKR_OK);
        // The calls in the table capture length by reference and may change it, so it is set again
        // before each use.
        length = 64;
        EXPECT_EQ(k.call(), k.expected);
        length = 64;
        EXPECT_EQ(k.encrypting ? f_->C_EncryptFinal(session_, out, &length)
                               : f_->C_DecryptFinal(session_, out, &length),
                  CKR_OPERATION_NOT_INITIALIZED);
    }
    // Without an operation the missing operation is reported before the
    // final's missing length; the init checks the mechanism pointer first.
    EXPECT_EQ(f_->C_EncryptFinal(session_, out, nullptr), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(f_->C_EncryptInit(session_, nullptr, key), CKR_ARGUMENTS_BAD);
    // The handle 0xDEAD was never opened here; mechanism and key are valid, which leaves the
    // session as the only thing to refuse.
    EXPECT_EQ(f_->C_EncryptInit(0xDEAD, record.get(), key), CKR_SESSION_HANDLE_INVALID);
}

// Covers the single-part call with 47 of the 48 bytes and the update with 17. The update doesn't
// keep a partial block of a cryptogram for later, unlike an encryption update with padding.
TEST_F(CryptEntryTest, ACryptogramOfNoWholeBlocksIsAnEncryptedDataLengthFault)
{
    const CipherVector &v = paddedAes();
    const CK_OBJECT_HANDLE key = secretKey(v.key);
    Record record(v.type, v.iv);
    Octets out;
    ASSERT_EQ(f_->C_DecryptInit(session_, record.get(), key), CKR_OK);
    EXPECT_EQ(decrypt(Octets(v.cipher.begin(), v.cipher.end() - 1), out, 64), CKR_ENCRYPTED_DATA_LEN_RANGE);
    // The complete cryptogram no longer helps: a wrong length ends the operation, whereas a short
    // output buffer keeps it.
    EXPECT_EQ(decrypt(v.cipher, out, 64), CKR_OPERATION_NOT_INITIALIZED);
    ASSERT_EQ(f_->C_DecryptInit(session_, record.get(), key), CKR_OK);
    CK_ULONG length = 64;
    out.assign(64, 0);
    EXPECT_EQ(f_->C_DecryptUpdate(session_, const_cast<CK_BYTE_PTR>(v.cipher.data()), 17, out.data(), &length),
              CKR_ENCRYPTED_DATA_LEN_RANGE);
}

TEST_F(CryptEntryTest, KeyLookUpAndTheKeysPermissions)
{
    const CipherVector &v = paddedAes();
    // Without padding, an operation replaced by the next init ends cleanly.
    Record record(CKM_AES_CBC, v.iv);
    const Octets no = {CK_FALSE}, yes = {CK_TRUE};
    struct Case {
        const char *what;
        std::vector<AttributeValue> attributes;
        CK_RV encrypt;
        CK_RV decrypt;
    } cases[] = {
        {"no flags", {}, CKR_OK, CKR_OK},
        {"CKA_ENCRYPT false", {{CKA_ENCRYPT, no}}, CKR_KEY_FUNCTION_NOT_PERMITTED, CKR_OK},
        {"CKA_DECRYPT false", {{CKA_DECRYPT, no}}, CKR_OK, CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"both true", {{CKA_ENCRYPT, yes}, {CKA_DECRYPT, yes}}, CKR_OK, CKR_OK},
    };
    // A missing flag permits the use; only an explicit CK_FALSE refuses it, and each flag governs
    // its own direction. From the second case on, the inits meet operations left by earlier cases
    // and replace them.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const CK_OBJECT_HANDLE key = secretKey(v.key, k.attributes);
        EXPECT_EQ(f_->C_EncryptInit(session_, record.get(), key), k.encrypt);
        EXPECT_EQ(f_->C_DecryptInit(session_, record.get(), key), k.decrypt);
    }
    // No object was given this handle. The key comes from the caller, so the look-up has to fail
    // with a return code of its own.
    EXPECT_EQ(f_->C_EncryptInit(session_, record.get(), 0x7777), CKR_KEY_HANDLE_INVALID);
    Record unknown(CKM_VENDOR_DEFINED + 5);
    // The key is a valid one, so the refusal can only come from the mechanism.
    EXPECT_EQ(f_->C_EncryptInit(session_, unknown.get(), secretKey(v.key)), CKR_MECHANISM_INVALID);

    // A session key of another session of the token serves this one.
    const CK_SESSION_HANDLE other = open();
    const CK_OBJECT_HANDLE foreign =
        add(makeObject({{CKA_CLASS, ulongValue(CKO_SECRET_KEY)}, {CKA_VALUE, v.key}}), other);
    // The plain text has 37 bytes, which the unpadded mechanism used above would not take, so this
    // part needs the padding one.
    Record padded(v.type, v.iv);
    ASSERT_EQ(f_->C_EncryptInit(session_, padded.get(), foreign), CKR_OK);
    Octets out;
    ASSERT_EQ(encrypt(v.plain, out), CKR_OK);
    EXPECT_EQ(out, v.cipher);
}

// --- RSA --------------------------------------------------------------------

TEST_F(CryptEntryTest, RsaEncryptionIsSinglePartOnlyAndOpenSslDecipherIt)
{
    const CK_OBJECT_HANDLE key = add(publicKey("rsa1024"));
    Record record(CKM_RSA_PKCS);
    // PKCS#1 v1.5 needs 11 bytes of overhead in the block, so a 128-byte modulus takes at most 117
    // bytes of data; 50 fit easily.
    const Octets message(50, 0x3C);
    CK_BYTE_PTR data = const_cast<CK_BYTE_PTR>(message.data());
    ASSERT_EQ(f_->C_EncryptInit(session_, record.get(), key), CKR_OK);
    Octets out(128);
    CK_ULONG length = out.size();
    // The multi-part calls are refused without ending the operation: the length query and
    // encryption further down succeed without a new init.
    EXPECT_EQ(f_->C_EncryptUpdate(session_, data, message.size(), out.data(), &length), CKR_FUNCTION_FAILED);
    EXPECT_EQ(f_->C_EncryptFinal(session_, out.data(), &length), CKR_FUNCTION_FAILED);
    ASSERT_EQ(f_->C_Encrypt(session_, data, message.size(), nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 128u);
    ASSERT_EQ(f_->C_Encrypt(session_, data, message.size(), out.data(), &length), CKR_OK);
    ASSERT_EQ(length, 128u);
    // The padding of this mechanism is random, so each cryptogram differs and can't be compared
    // with a stored one. Decrypting it with the matching private key is the check instead.
    EXPECT_EQ(ossl::rsaDecrypt(ossl::privateKey(keyFile("rsa1024")).get(), out), message);

    // Too long for one block: the operation ends.
    ASSERT_EQ(f_->C_EncryptInit(session_, record.get(), key), CKR_OK);
    // One byte more than the 117 that fit into a 128-byte block.
    const Octets tooLong(118, 0x01);
    length = 128;
    EXPECT_EQ(f_->C_Encrypt(session_, const_cast<CK_BYTE_PTR>(tooLong.data()), tooLong.size(), out.data(), &length),
              CKR_DATA_LEN_RANGE);
    EXPECT_EQ(f_->C_Encrypt(session_, data, message.size(), out.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(CryptEntryTest, RsaDecryptionOnTheCardMakesOneRemoteCallAndWritesOnlyWhatFits)
{
    const auto &c = cryptFixtures().cryptograms.at("rsa1024");
    const CK_OBJECT_HANDLE key = cardKey("rsa1024");
    Record record(CKM_RSA_PKCS);
    CK_BYTE_PTR cryptogram = const_cast<CK_BYTE_PTR>(c.second.data());
    ASSERT_EQ(f_->C_DecryptInit(session_, record.get(), key), CKR_OK);
    Octets out(128);
    CK_ULONG length = out.size();
    // As with encryption, the multi-part calls fail but leave the operation for the single-part
    // call.
    EXPECT_EQ(f_->C_DecryptUpdate(session_, cryptogram, 128, out.data(), &length), CKR_FUNCTION_FAILED);
    EXPECT_EQ(f_->C_DecryptFinal(session_, out.data(), &length), CKR_FUNCTION_FAILED);
    ASSERT_EQ(f_->C_Decrypt(session_, cryptogram, 128, nullptr, &length), CKR_OK);
    // The query answers with the modulus length, 128, as an upper limit; the real plain text is
    // shorter and its length is known only after decryption.
    EXPECT_EQ(length, 128u);
    // Emptied after the query, so the journal holds just the calls made by the actual decryption.
    fakehub::clearJournal();
    ASSERT_EQ(decrypt(c.second, out, 128), CKR_OK);
    EXPECT_EQ(out, c.first);
    ASSERT_EQ(fakehub::journal().size(), 1u);
    EXPECT_EQ(fakehub::journal()[0].function, "Decipher");

    // A longer answer than the buffer: its length, nothing written, and a
    // retry deciphers again.
    ASSERT_EQ(f_->C_DecryptInit(session_, record.get(), key), CKR_OK);
    // Longer than a 128-byte modulus can produce; only a prepared answer can make a buffer of 128
    // bytes too short.
    const Octets answer(130, 0x61);
    fakehub::queueDecipherAnswer(appPath(0, APP_1), 0, answer);
    // The second copy is for the retry: the refused call uses up the first answer, and the module
    // asks the card again instead of keeping the result.
    fakehub::queueDecipherAnswer(appPath(0, APP_1), 0, answer);
    // The marker bytes show any write, and the array is longer than both the stated 128 and the
    // answer's 130, so one past the stated length would be seen too.
    Octets block(140, 0xEE);
    length = 128;
    ASSERT_EQ(f_->C_Decrypt(session_, cryptogram, 128, block.data(), &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 130u);
    EXPECT_EQ(block, Octets(140, 0xEE));
    // The same operation continues here without an init, this time with room for the whole answer.
    ASSERT_EQ(decrypt(c.second, out, 130), CKR_OK);
    EXPECT_EQ(out, answer);

    // Wrong cryptogram length: refused before the card, the operation ends.
    ASSERT_EQ(f_->C_DecryptInit(session_, record.get(), key), CKR_OK);
    fakehub::clearJournal();
    // One byte short of the modulus. The empty journal below shows that the length is compared on
    // the host, before a remote call is made.
    EXPECT_EQ(decrypt(Octets(127, 1), out, 128), CKR_ENCRYPTED_DATA_LEN_RANGE);
    EXPECT_EQ(fakehub::callCount("Decipher"), 0u);
    EXPECT_EQ(decrypt(c.second, out, 128), CKR_OPERATION_NOT_INITIALIZED);
    // A public key does not decrypt on the card.
    EXPECT_EQ(f_->C_DecryptInit(session_, record.get(), add(publicKey("rsa1024"))), CKR_KEY_TYPE_INCONSISTENT);
}

TEST_F(CryptEntryTest, ACardPulledDuringDecryptionGivesDeviceRemovedAndWritesNothing)
{
    const auto &c = cryptFixtures().cryptograms.at("rsa1024");
    Record record(CKM_RSA_PKCS);
    ASSERT_EQ(f_->C_DecryptInit(session_, record.get(), cardKey("rsa1024")), CKR_OK);
    // The card disappears between init and decryption, so the key has been accepted but the remote
    // call can no longer succeed.
    fakehub::removePath(cardPath(0));
    Octets block(128, 0xEE);
    CK_ULONG length = block.size();
    const CK_RV rv = f_->C_Decrypt(session_, const_cast<CK_BYTE_PTR>(c.second.data()), 128, block.data(), &length);
    // Two codes are possible because the module may notice the removal on its own before this
    // call: then the session is already gone, otherwise the call itself meets the missing card.
    EXPECT_TRUE(rv == CKR_DEVICE_REMOVED || rv == CKR_SESSION_HANDLE_INVALID) << rv;
    EXPECT_EQ(block, Octets(128, 0xEE));
}

TEST_F(CryptEntryTest, AStoppedServiceDuringDecryptionGivesDeviceError)
{
    const auto &c = cryptFixtures().cryptograms.at("rsa1024");
    Record record(CKM_RSA_PKCS);
    ASSERT_EQ(f_->C_DecryptInit(session_, record.get(), cardKey("rsa1024")), CKR_OK);
    // Killed and started again: the service no longer knows the connection,
    // and the module drops the token once its event thread notices.
    fakehub::restartService();
    Octets out;
    const CK_RV rv = decrypt(c.second, out, 128);
    // The result depends on which comes first, this call or the event thread that drops the token,
    // so both outcomes are accepted.
    EXPECT_TRUE(rv == CKR_DEVICE_ERROR || rv == CKR_SESSION_HANDLE_INVALID) << rv;
}

// --- Verification -----------------------------------------------------------

TEST_F(CryptEntryTest, OpenSslSignaturesOfEveryListedHashAndSignMechanismVerify)
{
    const CK_OBJECT_HANDLE key = add(publicKey("rsa1024"));
    // Counts the vectors really used, so that an empty or shrunken fixture list can't pass
    // unnoticed; the limit at the end asks for at least nine.
    std::size_t checked = 0;
    for (const SignatureVector &s : signaturesOf("rsa1024")) {
        // This mechanism does no hashing and signs its input as given, so it doesn't belong to the
        // hash-and-sign vectors.
        if (s.mechanism == "CKM_RSA_PKCS")
            continue;
        SCOPED_TRACE(s.mechanism + " " + s.messageId);
        const std::string text = messageFor(s.messageId);
        const Octets message(text.begin(), text.end());
        const CK_MECHANISM_TYPE type = typeNamed(s.mechanism);
        EXPECT_EQ(verify(type, key, message, s.signature), CKR_OK);
        // One flipped bit in the middle keeps the length right, so the refusal has to come from
        // the signature's value and not from the length check.
        Octets changed = s.signature;
        changed[changed.size() / 2] ^= 0x01;
        EXPECT_EQ(verify(type, key, message, changed), CKR_SIGNATURE_INVALID);
        // The invalid signature ended the operation.
        EXPECT_EQ(f_->C_VerifyFinal(session_, changed.data(), changed.size()), CKR_OPERATION_NOT_INITIALIZED);
        ++checked;
    }
    EXPECT_GT(checked, 8u);
}

TEST_F(CryptEntryTest, MultiPartAndEmptyMessagesVerify)
{
    const auto &s = cryptFixtures().signatures.at("rsa2048");
    const CK_OBJECT_HANDLE key = add(publicKey("rsa2048"));
    Record record(CKM_SHA256_RSA_PKCS);
    ASSERT_EQ(f_->C_VerifyInit(session_, record.get(), key), CKR_OK);
    CK_BYTE_PTR data = const_cast<CK_BYTE_PTR>(s.first.data());
    // The cuts at 7 and 8 bytes include a part of a single byte; the hash has to carry over
    // between calls to match the signature made over the whole message.
    ASSERT_EQ(f_->C_VerifyUpdate(session_, data, 7), CKR_OK);
    ASSERT_EQ(f_->C_VerifyUpdate(session_, data + 7, 1), CKR_OK);
    ASSERT_EQ(f_->C_VerifyUpdate(session_, data + 8, s.first.size() - 8), CKR_OK);
    EXPECT_EQ(f_->C_VerifyFinal(session_, const_cast<CK_BYTE_PTR>(s.second.data()), s.second.size()), CKR_OK);

    const CK_OBJECT_HANDLE small = add(publicKey("rsa1024"));
    for (const SignatureVector &v : signaturesOf("rsa1024"))
        if (v.messageId == "empty" && v.mechanism == "CKM_SHA256_RSA_PKCS") {
            Record sha256(CKM_SHA256_RSA_PKCS);
            ASSERT_EQ(f_->C_VerifyInit(session_, sha256.get(), small), CKR_OK);
            // A single-part verification takes an empty message even with a null pointer, while an
            // update of length 0 is refused below.
            EXPECT_EQ(
                f_->C_Verify(session_, nullptr, 0, const_cast<CK_BYTE_PTR>(v.signature.data()), v.signature.size()),
                CKR_OK);
        }
    // A zero-length part is refused and ends the verification.
    ASSERT_EQ(f_->C_VerifyInit(session_, record.get(), key), CKR_OK);
    EXPECT_EQ(f_->C_VerifyUpdate(session_, data, 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f_->C_VerifyUpdate(session_, data, 1), CKR_OPERATION_NOT_INITIALIZED);
    // Here the zero signature length is reported before the missing operation. C_EncryptFinal does
    // it the other way round, naming the missing operation first.
    EXPECT_EQ(f_->C_VerifyFinal(session_, data, 0), CKR_ARGUMENTS_BAD);
}

TEST_F(CryptEntryTest, VerifyInitChecksTheKeyAndTheMechanism)
{
    const auto &s = cryptFixtures().signatures.at("rsa1024");
    Record record(CKM_SHA256_RSA_PKCS);
    const CK_OBJECT_HANDLE good = add(publicKey("rsa1024"));
    // Both lists start from a complete valid key and differ from it in one flag, so that flag must
    // be the cause of the refusal.
    auto refusing = publicKeyAttributes("rsa1024");
    refusing.push_back({CKA_VERIFY, {CK_FALSE}});
    auto noRecover = publicKeyAttributes("rsa1024");
    noRecover.push_back({CKA_VERIFY_RECOVER, {CK_FALSE}});
    EXPECT_EQ(f_->C_VerifyInit(session_, nullptr, good), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f_->C_VerifyInit(session_, record.get(), 0x4242), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(f_->C_VerifyInit(session_, record.get(), add(makeObject(refusing))), CKR_KEY_FUNCTION_NOT_PERMITTED);
    Record recover(CKM_RSA_PKCS);
    // Recovery has a permission of its own, CKA_VERIFY_RECOVER, separate from the CKA_VERIFY tried
    // above.
    EXPECT_EQ(f_->C_VerifyRecoverInit(session_, recover.get(), add(makeObject(noRecover))),
              CKR_KEY_FUNCTION_NOT_PERMITTED);
    Record vendor(CKM_VENDOR_DEFINED);
    EXPECT_EQ(f_->C_VerifyInit(session_, vendor.get(), good), CKR_MECHANISM_INVALID);
    // A mechanism the module does use, but for encryption; for verification it counts as invalid
    // just like the vendor one.
    Record aes(CKM_AES_CBC);
    EXPECT_EQ(f_->C_VerifyInit(session_, aes.get(), good), CKR_MECHANISM_INVALID);
    // The card key is a private key object, and verification needs a public one.
    EXPECT_EQ(f_->C_VerifyInit(session_, record.get(), cardKey("rsa1024")), CKR_KEY_TYPE_INCONSISTENT);
    // That failure left no operation; a second init while one runs is refused.
    ASSERT_EQ(f_->C_VerifyInit(session_, record.get(), good), CKR_OK);
    EXPECT_EQ(f_->C_VerifyInit(session_, record.get(), good), CKR_OPERATION_ACTIVE);
    // The refused second init must leave the first operation untouched, so this verification still
    // succeeds.
    EXPECT_EQ(f_->C_Verify(session_, const_cast<CK_BYTE_PTR>(s.first.data()), s.first.size(),
                           const_cast<CK_BYTE_PTR>(s.second.data()), s.second.size()),
              CKR_OK);
    // 127 bytes instead of 128: a signature of the wrong length has its own code, distinct from
    // one whose value is wrong.
    Octets shorter(s.second.begin() + 1, s.second.end());
    EXPECT_EQ(verify(CKM_SHA256_RSA_PKCS, good, s.first, shorter), CKR_SIGNATURE_LEN_RANGE);
}

// For each raw vector the calls go from length query through a short buffer and a null length to
// the real recovery, all in one operation, since none of the first three may end it.
TEST_F(CryptEntryTest, VerifyRecoverGivesTheSignedDataWithTheLengthConventions)
{
    Record record(CKM_RSA_PKCS);
    for (const RawVector &v : fixtures().raws) {
        SCOPED_TRACE(v.key + " " + std::to_string(v.data.size()));
        const CK_OBJECT_HANDLE key = add(publicKey(v.key));
        ASSERT_EQ(f_->C_VerifyRecoverInit(session_, record.get(), key), CKR_OK);
        CK_BYTE_PTR signature = const_cast<CK_BYTE_PTR>(v.signature.data());
        CK_ULONG length = 0;
        ASSERT_EQ(f_->C_VerifyRecover(session_, signature, v.signature.size(), nullptr, &length), CKR_OK);
        // The length asked for is that of the signature, not of the recovered data, which is
        // shorter by at least the 11 bytes of padding.
        EXPECT_EQ(length, v.signature.size());
        Octets out(v.signature.size());
        // One byte less than the signature is refused although the recovered data would fit: the
        // limit is the block length, not the actual result.
        length = out.size() - 1;
        ASSERT_EQ(f_->C_VerifyRecover(session_, signature, v.signature.size(), out.data(), &length),
                  CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, v.signature.size());
        // A null length pointer is refused here but the operation goes on, whereas the same
        // mistake ends an encryption or decryption.
        EXPECT_EQ(f_->C_VerifyRecover(session_, signature, v.signature.size(), out.data(), nullptr), CKR_ARGUMENTS_BAD);
        length = out.size();
        ASSERT_EQ(f_->C_VerifyRecover(session_, signature, v.signature.size(), out.data(), &length), CKR_OK);
        out.resize(length);
        EXPECT_EQ(out, v.data);
        EXPECT_EQ(f_->C_VerifyRecover(session_, signature, v.signature.size(), out.data(), &length),
                  CKR_OPERATION_NOT_INITIALIZED);
    }
    // A block of type 02 recovers nothing and ends the operation.
    for (const BadBlockVector &b : fixtures().badBlocks) {
        SCOPED_TRACE(b.key + " " + b.name);
        ASSERT_EQ(f_->C_VerifyRecoverInit(session_, record.get(), add(publicKey(b.key))), CKR_OK);
        // Filled with a marker, so the comparison after the failed call shows that no part of the
        // bad block was written out.
        Octets out(b.signature.size(), 0xEE);
        CK_ULONG length = out.size();
        EXPECT_EQ(f_->C_VerifyRecover(session_, const_cast<CK_BYTE_PTR>(b.signature.data()), b.signature.size(),
                                      out.data(), &length),
                  CKR_SIGNATURE_INVALID);
        EXPECT_EQ(out, Octets(b.signature.size(), 0xEE));
    }
}

// --- The log ------------------------------------------------------------------

TEST_F(CryptEntryTest, NoDataPlainTextOrKeyValueReachesTheLog)
{
    // Runs host encryption, host decryption in parts and card decryption first, so that the log
    // has had the chance to pick up each kind of sensitive value.
    const CipherVector &v = paddedAes();
    const CK_OBJECT_HANDLE key = secretKey(v.key);
    Record record(v.type, v.iv);
    Octets out;
    ASSERT_EQ(f_->C_EncryptInit(session_, record.get(), key), CKR_OK);
    ASSERT_EQ(encrypt(v.plain, out), CKR_OK);
    ASSERT_EQ(f_->C_DecryptInit(session_, record.get(), key), CKR_OK);
    ASSERT_EQ(inParts(false, v.cipher, {16}, out), CKR_OK);
    const auto &c = cryptFixtures().cryptograms.at("rsa1024");
    Record rsa(CKM_RSA_PKCS);
    ASSERT_EQ(f_->C_DecryptInit(session_, rsa.get(), cardKey("rsa1024")), CKR_OK);
    ASSERT_EQ(decrypt(c.second, out, 128), CKR_OK);

    const std::string log = qvtest::Environment::log();
    // Without this an empty log would pass all the searches below.
    ASSERT_NE(log.find("C_Decrypt"), std::string::npos);
    // Gives the bytes as unbroken hex in either letter case; the flag serves as index into the two
    // digit tables.
    auto hexOf = [](const Octets &bytes, bool upper) {
        static const char *digits[] = {"0123456789abcdef", "0123456789ABCDEF"};
        std::string text;
        for (unsigned char b : bytes) {
            text += digits[upper][b >> 4];
            text += digits[upper][b & 15];
        }
        return text;
    };
    const std::string plainText(v.plain.begin(), v.plain.end());
    const std::string cardText(c.first.begin(), c.first.end());
    // The first 8 bytes of the plain text are searched on their own as well, to catch a log line
    // that prints just the beginning of a buffer.
    for (const Octets &secret : {v.key, v.plain, Octets(v.plain.begin(), v.plain.begin() + 8), c.first}) {
        EXPECT_EQ(log.find(hexOf(secret, false)), std::string::npos);
        EXPECT_EQ(log.find(hexOf(secret, true)), std::string::npos);
    }
    // The text may also be logged as it stands, so its first 12 characters are looked for without
    // hex conversion.
    EXPECT_EQ(log.find(plainText.substr(0, 12)), std::string::npos);
    EXPECT_EQ(log.find(cardText.substr(0, 12)), std::string::npos);
}

TEST_F(CryptEntryTest, FailuresOfEncryptionAndDecryptionLogOnlyTheirReturnLineAndAnInvalidSignatureOneErrorLine)
{
    // Counts the message lines that this thread logged between the entry line "++" of the function
    // and the next exit line "--". An empty result means that the function logged nothing besides
    // its entry and return.
    const auto messagesOf = [](const std::string &function) {
        std::size_t messages = 0;
        bool inside = false;
        // The module's event thread logs its next wait whenever it gets to
        // run; its lines may fall between this thread's entry and exit lines.
        const long self = loggedThreadId();
        for (const LogLine &line : logLines()) {
            if (line.thread != self)
                continue;
            // The "::" before and the "(" after the name demand a whole-name match, so C_Encrypt
            // would not match C_EncryptInit. An entry line of another function switches counting
            // off, so messages of nested calls aren't counted.
            if (line.kind == "++")
                inside = line.text.find("::" + function + "(") != std::string::npos;
            else if (line.kind == "--")
                inside = false;
            else if (inside && line.kind == "msg")
                ++messages;
        }
        return messages;
    };
    // Drops what the set-up logged, so the counts cover just the calls below.
    qvtest::Environment::clearLog();
    CK_ULONG length = 0;
    EXPECT_EQ(f_->C_DecryptFinal(session_, nullptr, &length), CKR_OPERATION_NOT_INITIALIZED);
    // The temporary record lives until the end of the full expression, so its mechanism pointer is
    // valid throughout the call.
    EXPECT_EQ(f_->C_EncryptInit(session_, Record(CKM_AES_CBC).get(), 0x5151), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(messagesOf("C_DecryptFinal"), 0u);
    EXPECT_EQ(messagesOf("C_EncryptInit"), 0u);

    const auto &s = cryptFixtures().signatures.at("rsa1024");
    Octets changed = s.second;
    changed[3] ^= 0x20;
    EXPECT_EQ(verify(CKM_SHA256_RSA_PKCS, add(publicKey("rsa1024")), s.first, changed), CKR_SIGNATURE_INVALID);
    // The helper calls C_Verify, yet the line is counted under C_VerifyFinal: the test expects the
    // single-part call to pass through that function and log its error there once.
    EXPECT_EQ(messagesOf("C_VerifyFinal"), 1u);
}

// --- Threads ------------------------------------------------------------------

TEST_F(CryptEntryTest, EightThreadsShareOneSessionKeyAndOnePublicKeyInTheirOwnSessions)
{
    const CipherVector &v = paddedAes();
    // The secret key lives in a session none of the threads uses.
    const CK_OBJECT_HANDLE key = secretKey(v.key);
    const CK_OBJECT_HANDLE publicHandle = add(publicKey("rsa2048"));
    const auto &s = cryptFixtures().signatures.at("rsa2048");
    std::vector<CK_SESSION_HANDLE> sessions;
    // The sessions are opened here, one after another, before a thread starts; the threads then
    // share only the two keys and the read-only vectors.
    for (int i = 0; i < 8; ++i)
        sessions.push_back(open());
    // The threads count failures instead of asserting, and the one assertion is made on the main
    // thread after they have ended.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (CK_SESSION_HANDLE session : sessions) {
        // The session is captured by value because the loop variable changes while the threads
        // run; the rest is captured by reference and outlives them thanks to the join below.
        threads.emplace_back([&, session] {
            // Each thread has its own records, since the init calls take a pointer to non-const
            // data.
            Record record(v.type, v.iv);
            Record sha256(CKM_SHA256_RSA_PKCS);
            for (int round = 0; round < 20; ++round) {
                Octets out(64);
                CK_ULONG length = out.size();
                // The conditions stop at the first step that fails, so each of the three checks
                // adds at most one per round. Over 20 rounds and 8 threads that makes 480 checks.
                if (f_->C_EncryptInit(session, record.get(), key) != CKR_OK ||
                    f_->C_Encrypt(session, const_cast<CK_BYTE_PTR>(v.plain.data()), v.plain.size(), out.data(),
                                  &length) != CKR_OK ||
                    Octets(out.begin(), out.begin() + length) != v.cipher)
                    ++failures;
                // The encryption left length at the 48 bytes it wrote; it is set back to the real
                // buffer size for the decryption.
                length = out.size();
                if (f_->C_DecryptInit(session, record.get(), key) != CKR_OK ||
                    f_->C_Decrypt(session, const_cast<CK_BYTE_PTR>(v.cipher.data()), v.cipher.size(), out.data(),
                                  &length) != CKR_OK ||
                    Octets(out.begin(), out.begin() + length) != v.plain)
                    ++failures;
                if (f_->C_VerifyInit(session, sha256.get(), publicHandle) != CKR_OK ||
                    f_->C_Verify(session, const_cast<CK_BYTE_PTR>(s.first.data()), s.first.size(),
                                 const_cast<CK_BYTE_PTR>(s.second.data()), s.second.size()) != CKR_OK)
                    ++failures;
            }
        });
    }
    // All threads must be joined before the count is read and before the locals they refer to go
    // away.
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
