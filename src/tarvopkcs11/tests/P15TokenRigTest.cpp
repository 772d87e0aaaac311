// The PKCS#15 token as a user meets it, through pkcs11-tool with the module
// given by its path, on blank cards of the rig that the module personalises:
// the whole path on a Halcyte 3.2 card (token, user PIN, key pair, a
// signature openssl verifies, a certificate for the key and a public and a
// private data object stored, listed, read back after a card pull and
// deleted, the directory files then read with the rig's own PC/SC tool),
// key pairs of the IDs users pick (the PINs' identifiers and a SHA-1 length
// among them) until the card is full, a key pair on the Halcyte 3.2 card as
// delivered, the storage of both kinds of object and those key pairs on the
// other token kinds, a token initialised again under another label on a
// Halcyte 3.2 card and the applet token, and public values the logged-in
// user changes on every token kind. One service for all; the client
// library beside the module starts cardhub with the build's card,
// application and applet plug-ins.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "ClientCommands.h"
#include "RuntimeServices.h"
#include "qv/Buffer.h"
#include "qvtest/Rig.h"
#include "qvtest/TempDir.h"
#include "qvtest/TestEnvironment.h"
#include "tarvopkcs11.h"

namespace
{

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using p11rig::firstLabel;
using p11rig::has;
using p11rig::run;

const std::string kModule = std::string(LIBRARY_DIR) + "/libtarvopkcs11.so";
const std::string kSoPin = "87654321";
const std::string kUserPin = "135790";
const std::string kAid = "A000000063504B43532D3135";

// The entries of pkcs11-tool's object listing, each from its unindented
// first line to the next; the handle number a data object's line shows
// changes from one listing to the next and is left out.
std::vector<std::string> listedObjects(const std::string &listing)
{
    std::vector<std::string> entries;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line.compare(0, 10, "Using slot") == 0)
            continue;
        if (line[0] != ' ') {
            if (line.compare(0, 12, "Data object ") == 0)
                line = "Data object";
            entries.push_back(line + "\n");
        } else if (!entries.empty()) {
            entries.back() += line + "\n";
        }
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Where the DER entries at the start of a directory file end: at the end
// mark 00 00, or where no whole entry follows.
std::size_t entriesEnd(const qv::Buffer &content)
{
    std::size_t at = 0;
    while (at + 2 <= content.size() && !(content[at] == 0 && content[at + 1] == 0)) {
        std::size_t header = 2, length = content[at + 1];
        if (length == 0x81 && at + 3 <= content.size()) {
            header = 3;
            length = content[at + 2];
        } else if (length == 0x82 && at + 4 <= content.size()) {
            header = 4;
            length = static_cast<std::size_t>(content[at + 2] << 8 | content[at + 3]);
        } else if (length > 0x80) {
            break;
        }
        if (at + header + length > content.size())
            break;
        at += header + length;
    }
    return at;
}

std::string fileText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

CK_BYTE_PTR bytes(const std::string &text)
{
    return reinterpret_cast<CK_BYTE_PTR>(const_cast<char *>(text.data()));
}

// DER of a length, and of an INTEGER of an unsigned big-endian value.
std::string derLength(std::size_t n)
{
    if (n < 0x80)
        return std::string(1, static_cast<char>(n));
    if (n < 0x100)
        return std::string("\x81") + static_cast<char>(n);
    return std::string("\x82") + static_cast<char>(n >> 8) + static_cast<char>(n & 0xFF);
}

std::string derInteger(std::string value)
{
    while (value.size() > 1 && value[0] == 0)
        value.erase(0, 1);
    if (value.empty() || (static_cast<unsigned char>(value[0]) & 0x80) != 0)
        value.insert(0, 1, '\0');
    return "\x02" + derLength(value.size()) + value;
}

std::string attributeOf(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                        CK_ATTRIBUTE_TYPE type)
{
    CK_ATTRIBUTE entry = {type, nullptr, 0};
    if (f->C_GetAttributeValue(session, object, &entry, 1) != CKR_OK)
        return std::string();
    std::string value(entry.ulValueLen, '\0');
    entry.pValue = &value[0];
    if (f->C_GetAttributeValue(session, object, &entry, 1) != CKR_OK)
        return std::string();
    return value;
}

// The one key of the class with the ID, or 0.
CK_OBJECT_HANDLE keyWithId(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, CK_OBJECT_CLASS keyClass,
                           const std::string &id)
{
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_ID, bytes(id), id.size()}};
    CK_OBJECT_HANDLE found[2] = {0, 0};
    CK_ULONG count = 0;
    if (f->C_FindObjectsInit(session, search, 2) != CKR_OK)
        return 0;
    f->C_FindObjects(session, found, 2, &count);
    f->C_FindObjectsFinal(session);
    return count == 1 ? found[0] : 0;
}

CK_RV generatePair(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, const std::string &id)
{
    CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 1024;
    CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &yes, sizeof yes},
                                     {CKA_VERIFY, &yes, sizeof yes},
                                     {CKA_MODULUS_BITS, &bits, sizeof bits},
                                     {CKA_ID, bytes(id), id.size()}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &yes, sizeof yes},
                                      {CKA_PRIVATE, &yes, sizeof yes},
                                      {CKA_SIGN, &yes, sizeof yes},
                                      {CKA_ID, bytes(id), id.size()}};
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    return f->C_GenerateKeyPair(session, &mechanism, publicTemplate, 4, privateTemplate, 4, &publicKey, &privateKey);
}

class P15TokenRig : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        qvtest::environment();
        runtime_ = new qvtest::TempDir;
        fs::create_directories(runtime_->path() + "/run");
        fs::permissions(runtime_->path() + "/run", fs::owner_all);
        setenv("XDG_RUNTIME_DIR", (runtime_->path() + "/run").c_str(), 1);
        // The module takes the PKCS#15 application, and a card it can
        // personalise, as its token.
        std::ofstream(qvtest::environment().userConfigDir() + "/Quorvane.conf", std::ios::trunc)
            << "IFD\n{\n  Provider\n  {\n    pcscplug \"\"\n  }\n  ProviderMonitoringInterval 1\n}\n"
            << "TARVOPKCS11\n{\n  AID\n  {\n    " << kAid << "\n  }\n  MECH\n}\n";
        ASSERT_EQ(qvtest::rig("rig-pcscd.sh' start", true), 0);
        qvtest::rig("rig-card.sh' --reader 1 remove", true);
        prefix_ = p11rig::sanitizerPreload();
    }
    static void TearDownTestSuite()
    {
        for (const pid_t pid : p11rig::runtimeServices(runtime_->path() + "/run"))
            kill(pid, SIGTERM);
        // The rig's cards as it starts them, for the next program on it.
        qvtest::rig("rig-card.sh' --reader 1 insert iso7816-t0", true);
        qvtest::rig("rig-card.sh' --reader 0 insert iso7816", true);
        std::remove((qvtest::environment().userConfigDir() + "/Quorvane.conf").c_str());
        delete runtime_;
    }

    std::string tool(const std::string &arguments, int *status)
    {
        return run("timeout 60 env " + prefix_ + "pkcs11-tool --module '" + kModule + "' " + arguments, status);
    }
    std::string user(const std::string &arguments, int *status)
    {
        return tool("--login --pin " + kUserPin + " " + arguments, status);
    }
    std::string file(const std::string &name) const { return work_.path() + "/" + name; }
    // The token's objects as a process of its own reads them (see
    // pykcs11/attributes.py): its lines, the user logged in.
    std::string attributesInANewProcess(const std::vector<CK_ATTRIBUTE_TYPE> &types)
    {
        std::string arguments;
        for (const CK_ATTRIBUTE_TYPE type : types) {
            char text[24];
            std::snprintf(text, sizeof text, " %lx", static_cast<unsigned long>(type));
            arguments += text;
        }
        int status = -1;
        const std::string out = run("timeout 60 env " + prefix_ + "/usr/bin/python3 '" PYKCS11_ATTRIBUTES "' '" +
                                        kModule + "' " + kUserPin + arguments,
                                    &status);
        EXPECT_EQ(status, 0) << out;
        // Only the script's own lines.
        std::string lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            if (std::count(line.begin(), line.end(), ' ') == 2)
                lines += line + "\n";
        return lines;
    }

    // Until the module shows the card's token, initialised or not.
    ::testing::AssertionResult waitForToken()
    {
        std::string listing;
        for (int i = 0; i < 100; ++i) {
            listing = tool("-T", nullptr);
            if (has(listing, "token label") || has(listing, "token state:   uninitialized"))
                return ::testing::AssertionSuccess();
            std::this_thread::sleep_for(200ms);
        }
        return ::testing::AssertionFailure() << "no token: " << listing;
    }
    ::testing::AssertionResult insert(const std::string &profile)
    {
        if (qvtest::rig("rig-card.sh' --reader 0 insert " + profile, true) != 0)
            return ::testing::AssertionFailure() << profile << " was not inserted";
        return waitForToken();
    }
    // The same card out and back in.
    ::testing::AssertionResult pullAndInsert()
    {
        if (qvtest::rig("rig-card.sh' --reader 0 remove", true) != 0 ||
            qvtest::rig("rig-card.sh' --reader 0 insert", true) != 0)
            return ::testing::AssertionFailure() << "the card did not come back";
        return waitForToken();
    }
    // The token personalised by C_InitToken and its user PIN set by the
    // security officer.
    void personalise(const std::string &label)
    {
        int status = -1;
        std::string out = tool("--init-token --label '" + label + "' --so-pin " + kSoPin, &status);
        ASSERT_EQ(status, 0) << out;
        out = tool("--login --login-type so --so-pin " + kSoPin + " --init-pin --pin " + kUserPin, &status);
        ASSERT_EQ(status, 0) << out;
    }
    // A certificate of another issuer for the public key in `publicPem`
    // (a fresh key of the host when empty), DER in cert.der.
    void makeCertificate(const std::string &publicPem)
    {
        int status = -1;
        std::string key = publicPem;
        if (key.empty()) {
            run("openssl genrsa -out '" + file("host.key") + "' 2048 && openssl rsa -in '" + file("host.key") +
                    "' -pubout -out '" + file("host.pub") + "'",
                &status);
            ASSERT_EQ(status, 0);
            key = file("host.pub");
        }
        const std::string out =
            run("cd '" + work_.path() +
                    "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -subj '/CN=p15 CA' -days 2 "
                    "-out ca.pem && openssl req -new -newkey rsa:2048 -nodes -keyout request.key -subj '/CN=p15 cert' "
                    "-out request.csr && openssl x509 -req -in request.csr -CA ca.pem -CAkey ca.key -force_pubkey '" +
                    key + "' -set_serial 0x15 -days 2 -outform DER -out cert.der",
                &status);
        ASSERT_EQ(status, 0) << out;
    }
    // The certificate (ID 01) and the two data objects, each with an
    // application name and OID, stored; the values in cert.der, public.bin
    // and private.bin.
    void storeObjects()
    {
        std::ofstream(file("public.bin")) << "the public data object's value";
        std::ofstream(file("private.bin")) << "the private data object's value, kept from other eyes";
        int status = -1;
        std::string out =
            user("--write-object '" + file("cert.der") + "' --type cert --id 01 --label 'p15 cert'", &status);
        EXPECT_EQ(status, 0) << out;
        out = user("--write-object '" + file("public.bin") +
                       "' --type data --label 'p15 public' --application-label 'p15 app' --application-id 1.2.3.4.5",
                   &status);
        EXPECT_EQ(status, 0) << out;
        out = user("--write-object '" + file("private.bin") +
                       "' --type data --private --label 'p15 private' --application-label 'p15 app' "
                       "--application-id 1.2.3.4.6",
                   &status);
        EXPECT_EQ(status, 0) << out;
    }
    // Each object read back equals what was stored: the certificate and the
    // public object without a login.
    void readBackEqual()
    {
        int status = -1;
        std::string out = tool("--read-object --type cert --id 01 --output-file '" + file("cert.back") + "'", &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(fileText(file("cert.der")), fileText(file("cert.back")));
        out =
            tool("--read-object --type data --label 'p15 public' --output-file '" + file("public.back") + "'", &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(fileText(file("public.bin")), fileText(file("public.back")));
        out = user("--read-object --type data --label 'p15 private' --output-file '" + file("private.back") + "'",
                   &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(fileText(file("private.bin")), fileText(file("private.back")));
    }
    // A 1024-bit pair made with the ID (hexadecimal) as a user makes one;
    // pkcs11-tool's output.
    std::string generate(const std::string &id, int *status)
    {
        return user("--keypairgen --key-type rsa:1024 --id " + id, status);
    }
    // A signature by the private key of the ID, verified by openssl with
    // the public key of the ID read back.
    void signsAndVerifies(const std::string &id)
    {
        SCOPED_TRACE(id);
        std::ofstream(file("message.bin")) << "signed on the card by " << id;
        int status = -1;
        std::string out = user("--sign --id " + id + " -m SHA256-RSA-PKCS --input-file '" + file("message.bin") +
                                   "' --output-file '" + file("message.sig") + "'",
                               &status);
        ASSERT_EQ(status, 0) << out;
        out = tool("--read-object --type pubkey --id " + id + " --output-file '" + file("key.der") + "'", &status);
        ASSERT_EQ(status, 0) << out;
        EXPECT_TRUE(verified(file("key.der"), "message")) << id;
    }
    // Whether openssl verifies <name>.sig over <name>.bin (SHA-256, PKCS#1
    // v1.5) with the public key in DER: SubjectPublicKeyInfo, or PKCS#1's
    // RSAPublicKey with "-RSAPublicKey_in".
    bool verified(const std::string &publicDer, const std::string &name, const std::string &form = "-pubin")
    {
        const std::string out = run("openssl rsa " + form + " -inform DER -in '" + publicDer + "' -out '" +
                                    file("key.pem") + "' && openssl dgst -sha256 -verify '" + file("key.pem") +
                                    "' -signature '" + file(name + ".sig") + "' '" + file(name + ".bin") + "'");
        if (!has(out, "Verified OK"))
            std::fprintf(stderr, "%s\n", out.c_str());
        return has(out, "Verified OK");
    }

    // The same through the module in this process: the keys found by their
    // ID, the public key given to openssl as its modulus and exponent.
    bool signsAndVerifies(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, const std::string &id)
    {
        const CK_OBJECT_HANDLE privateKey = keyWithId(f, session, CKO_PRIVATE_KEY, id);
        const CK_OBJECT_HANDLE publicKey = keyWithId(f, session, CKO_PUBLIC_KEY, id);
        if (privateKey == 0 || publicKey == 0)
            return false;
        std::string message = "signed in this process";
        std::ofstream(file("own.bin")) << message;
        CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        std::string signature(512, '\0');
        CK_ULONG length = signature.size();
        if (f->C_SignInit(session, &mechanism, privateKey) != CKR_OK ||
            f->C_Sign(session, bytes(message), message.size(), bytes(signature), &length) != CKR_OK)
            return false;
        signature.resize(length);
        std::ofstream(file("own.sig"), std::ios::binary) << signature;
        const std::string numbers = derInteger(attributeOf(f, session, publicKey, CKA_MODULUS)) +
                                    derInteger(attributeOf(f, session, publicKey, CKA_PUBLIC_EXPONENT));
        std::ofstream(file("own.der"), std::ios::binary) << "\x30" + derLength(numbers.size()) + numbers;
        return verified(file("own.der"), "own", "-RSAPublicKey_in");
    }

    // The whole content of the EF `fid` of the PKCS#15 application as the
    // rig's own PC/SC tool reads it from the card in reader 0.
    static qv::Buffer readOnCard(const std::string &fid, std::size_t size)
    {
        std::string apdus = "00A4040C0C" + kAid + " 00A4020C02" + fid;
        char read[16];
        for (std::size_t at = 0; at < size; at += 256) {
            std::snprintf(read, sizeof read, " 00B0%04X00", static_cast<unsigned>(at));
            apdus += read;
        }
        const std::string answers = run("/usr/bin/python3 '" RIG_SCRIPTS "/../tests/rig/pcsc_tool.py' transmit '" +
                                        qvtest::rigReaderName(0) + "' " + apdus);
        std::istringstream lines(answers);
        qv::Buffer content;
        int n = 0;
        for (std::string line; std::getline(lines, line); ++n) {
            if (line.size() < 4)
                return qv::Buffer();
            const std::string sw = line.substr(line.size() - 4);
            const bool ok = sw == "9000" || sw == "6282";
            if (n < 2 && sw != "9000")
                return qv::Buffer();
            if (n >= 2 && ok)
                content.append(qv::Buffer::fromHex(line.substr(0, line.size() - 4)));
        }
        return content;
    }

    static qvtest::TempDir *runtime_;
    static std::string prefix_;
    qvtest::TempDir work_;
};

qvtest::TempDir *P15TokenRig::runtime_ = nullptr;
std::string P15TokenRig::prefix_;

TEST_F(P15TokenRig, TheWholePathOnABlankHalcyteCard)
{
    ASSERT_TRUE(insert("halcyte32-blank"));
    ASSERT_NO_FATAL_FAILURE(personalise("p15 token"));
    int status = -1;
    std::string out = tool("-T", &status);
    EXPECT_TRUE(has(out, "token label        : p15 token\n")) << out;

    // A key pair on the card; a signature by it, verified by openssl with
    // the public key read back.
    out = user("--keypairgen --key-type rsa:2048 --id 01 --label 'p15 key'", &status);
    ASSERT_EQ(status, 0) << out;
    std::ofstream(file("message.bin")) << "signed on the card";
    out = user("--sign --id 01 -m SHA256-RSA-PKCS --input-file '" + file("message.bin") + "' --output-file '" +
                   file("message.sig") + "'",
               &status);
    EXPECT_EQ(status, 0) << out;
    out = tool("--read-object --type pubkey --id 01 --output-file '" + file("key.der") + "'", &status);
    ASSERT_EQ(status, 0) << out;
    out = run("openssl rsa -pubin -inform DER -in '" + file("key.der") + "' -out '" + file("key.pem") +
                  "' && openssl dgst -sha256 -verify '" + file("key.pem") + "' -signature '" + file("message.sig") +
                  "' '" + file("message.bin") + "'",
              &status);
    EXPECT_TRUE(has(out, "Verified OK")) << out;

    // A certificate for the card's key and the two data objects.
    ASSERT_NO_FATAL_FAILURE(makeCertificate(file("key.pem")));
    storeObjects();
    const std::string before = user("-O", &status);
    EXPECT_EQ(status, 0) << before;
    // What the caller gave is what the token shows, and nothing warns.
    EXPECT_FALSE(has(before, "warning")) << before;
    EXPECT_TRUE(has(before, "label:      p15 cert\n")) << before;
    EXPECT_TRUE(has(before, "subject:    DN: CN=p15 cert\n")) << before;
    EXPECT_TRUE(has(before, "application:    'p15 app'\n")) << before;
    EXPECT_TRUE(has(before, "app_id:         1.2.3.4.5\n")) << before;
    EXPECT_TRUE(has(before, "app_id:         1.2.3.4.6\n")) << before;
    // The certificate's entry on the card holds its label, subject, issuer
    // and serial number (INTEGER 0x15) as the template gave them.
    {
        const qv::Buffer cdf = readOnCard("4004", 4000);
        const std::string text(cdf.begin(), cdf.end());
        for (const char *name : {"p15 cert", "p15 CA"})
            EXPECT_NE(text.find(name), std::string::npos) << name << " not in " << cdf.toHex();
        EXPECT_NE(text.find(std::string("\x02\x01\x15", 3)), std::string::npos) << cdf.toHex();
    }

    // The card out and in again: the same list, the same values.
    ASSERT_TRUE(pullAndInsert());
    const std::string after = user("-O", &status);
    EXPECT_EQ(status, 0) << after;
    EXPECT_FALSE(has(after, "warning")) << after;
    EXPECT_EQ(listedObjects(before), listedObjects(after)) << before << "\n---\n" << after;
    readBackEqual();

    // Deleted: no trace of the three entries in any directory file; behind
    // the entries that stay (the service keeps one of its own in EF.DODF)
    // only zeros.
    out = user("--delete-object --type data --label 'p15 public'", &status);
    EXPECT_EQ(status, 0) << out;
    out = user("--delete-object --type data --label 'p15 private'", &status);
    EXPECT_EQ(status, 0) << out;
    out = user("--delete-object --type cert --id 01", &status);
    EXPECT_EQ(status, 0) << out;
    out = user("-O", &status);
    EXPECT_FALSE(has(out, "p15 cert") || has(out, "p15 public") || has(out, "p15 private")) << out;
    // The directory files of the personalisation: PrKDF, PuKDF, AODF, CDF
    // and DODF with their sizes.
    const std::pair<const char *, std::size_t> directories[] = {
        {"4001", 2000}, {"4002", 2000}, {"4003", 255}, {"4004", 4000}, {"4005", 1000}};
    for (const auto &directory : directories) {
        SCOPED_TRACE(directory.first);
        const qv::Buffer content = readOnCard(directory.first, directory.second);
        ASSERT_EQ(content.size(), directory.second);
        const std::string text(content.begin(), content.end());
        for (const char *label : {"p15 cert", "p15 public", "p15 private", "p15 app"})
            EXPECT_EQ(text.find(label), std::string::npos) << label << " in " << content.toHex();
        const std::size_t end = entriesEnd(content);
        EXPECT_EQ(content.get(end, content.size() - end).toHex(), qv::Buffer(content.size() - end).toHex());
    }
}

// The data objects a card shows through pkcs11-tool: how many carry the
// label.
std::size_t dataObjectsLabelled(const std::string &listing, const std::string &label)
{
    std::size_t count = 0;
    for (const std::string &entry : listedObjects(listing))
        if (entry.compare(0, 11, "Data object") == 0 && has(entry, "label:          '" + label + "'\n"))
            ++count;
    return count;
}

// Two data objects of one label, written by pkcs11-tool on a Halcyte card
// and on the applet token: two objects after a card pull, each with its
// own value and its own CKA_ID (read by PyKCS11 in a process of its own,
// the same before and after the pull), and one deleted alone, the other
// left with its value after another pull.
TEST_F(P15TokenRig, DataObjectsSharingALabelStayApart)
{
    std::ofstream(file("a.bin")) << "A";
    std::ofstream(file("b.bin")) << "B";
    for (const char *profile : {"halcyte32-blank", "qvapplet-empty"}) {
        SCOPED_TRACE(profile);
        ASSERT_TRUE(insert(profile));
        ASSERT_NO_FATAL_FAILURE(personalise("p15 dup"));
        int status = -1;
        for (const char *name : {"a.bin", "b.bin"}) {
            const std::string out = user("--write-object '" + file(name) + "' --type data --label dup", &status);
            ASSERT_EQ(status, 0) << out;
        }
        std::string listing = user("-O", &status);
        EXPECT_EQ(dataObjectsLabelled(listing, "dup"), 2u) << listing;

        // The CKA_ID (hexadecimal) of the object of a value ("41" for A)
        // in the lines of a process of its own: label dup, and no other
        // object of that value.
        const auto idOf = [&](const std::string &lines, const std::string &value) {
            if (!has(lines, value + " 3 647570\n") || lines.find(value + " 102 ") != lines.rfind(value + " 102 "))
                return "(" + lines + ")";
            const std::size_t at = lines.find(value + " 102 ") + value.size() + 5;
            return lines.substr(at, lines.find('\n', at) - at);
        };
        // The value pkcs11-tool reads for the ID.
        const auto valueOf = [&](const std::string &id) {
            int readStatus = -1;
            std::remove(file("back.bin").c_str());
            const std::string out =
                user("--read-object --type data --id " + id + " --output-file '" + file("back.bin") + "'", &readStatus);
            return readStatus == 0 ? fileText(file("back.bin")) : "(" + out + ")";
        };
        // The lines name each object by its value.
        std::string lines = attributesInANewProcess({CKA_LABEL, CKA_ID});
        const std::string a = idOf(lines, "41"), b = idOf(lines, "42");
        EXPECT_NE(a, b);
        ASSERT_TRUE(pullAndInsert());
        listing = user("-O", &status);
        EXPECT_EQ(dataObjectsLabelled(listing, "dup"), 2u) << listing;
        lines = attributesInANewProcess({CKA_LABEL, CKA_ID});
        EXPECT_EQ(idOf(lines, "41"), a);
        EXPECT_EQ(idOf(lines, "42"), b);
        EXPECT_EQ(valueOf(a), "A");
        EXPECT_EQ(valueOf(b), "B");

        // A deleted alone: B stays with its value, also after a pull.
        std::string out = user("--delete-object --type data --id " + a, &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(valueOf(b), "B");
        ASSERT_TRUE(pullAndInsert());
        listing = user("-O", &status);
        EXPECT_EQ(dataObjectsLabelled(listing, "dup"), 1u) << listing;
        lines = attributesInANewProcess({CKA_LABEL, CKA_ID});
        EXPECT_EQ(idOf(lines, "42"), b);
        EXPECT_FALSE(has(lines, "41 3 ")) << "A is back";
    }
}

// A DER element's header (tag, length) length and content length at `at`,
// false where no whole element follows.
bool derElement(const std::string &der, std::size_t at, std::size_t &header, std::size_t &length)
{
    if (at + 2 > der.size())
        return false;
    const unsigned char first = static_cast<unsigned char>(der[at + 1]);
    header = 2;
    length = first;
    if (first == 0x81 || first == 0x82) {
        header = first == 0x81 ? 3 : 4;
        if (at + header > der.size())
            return false;
        length = static_cast<unsigned char>(der[at + 2]);
        if (first == 0x82)
            length = length << 8 | static_cast<unsigned char>(der[at + 3]);
    } else if (first > 0x80) {
        return false;
    }
    return at + header + length <= der.size();
}

// The directory with the fields of one part of every record (the part
// numbered `which` of each SEQUENCE record, itself a SEQUENCE) rewritten:
// `rewrite` takes that part's fields, each whole (tag, length, value), and
// gives what stands for them.
std::string withRecordFields(const std::string &directory, std::size_t which,
                             const std::function<std::string(const std::vector<std::string> &fields)> &rewrite)
{
    std::string out;
    std::size_t at = 0, header = 0, length = 0;
    while (at + 2 <= directory.size() && !(directory[at] == 0 && directory[at + 1] == 0) &&
           derElement(directory, at, header, length)) {
        std::string entry = directory.substr(at, header + length);
        if (directory[at] == 0x30) {
            std::string body;
            std::size_t inner = at + header, n = 0, h = 0, l = 0;
            while (inner < at + header + length && derElement(directory, inner, h, l)) {
                std::string part = directory.substr(inner, h + l);
                if (n == which && part[0] == 0x30) {
                    std::vector<std::string> fields;
                    for (std::size_t field = inner + h, fh = 0, fl = 0;
                         field < inner + h + l && derElement(directory, field, fh, fl); field += fh + fl)
                        fields.push_back(directory.substr(field, fh + fl));
                    const std::string rewritten = rewrite(fields);
                    part = "\x30" + derLength(rewritten.size()) + rewritten;
                }
                body += part;
                inner += h + l;
                ++n;
            }
            entry = "\x30" + derLength(body.size()) + body;
        }
        out += entry;
        at += header + length;
    }
    return out;
}

// The data-object directory file as a module before names were kept wrote
// it: every data object's class attributes without the identifier (04) the
// service keeps its name in.
std::string withoutKeptNames(const std::string &directory)
{
    return withRecordFields(directory, 1, [](const std::vector<std::string> &fields) {
        std::string kept;
        for (const std::string &field : fields)
            if (field[0] != 0x04)
                kept += field;
        return kept;
    });
}

// The directory with `extra` bytes added to each data object's label (the
// [0] field of its common attributes, 80); objects of one label keep one.
std::string withLongerLabels(const std::string &directory, std::size_t extra)
{
    return withRecordFields(directory, 0, [extra](const std::vector<std::string> &fields) {
        std::string out;
        bool lengthened = false;
        for (const std::string &field : fields) {
            std::size_t header = 0, length = 0;
            if (static_cast<unsigned char>(field[0]) == 0x80 && !lengthened && derElement(field, 0, header, length)) {
                const std::string label = field.substr(header, length) + std::string(extra, 'x');
                out += "\x80" + derLength(label.size()) + label;
                lengthened = true;
            } else {
                out += field;
            }
        }
        return out;
    });
}

// A delete refused on the card of the test below, in one process: see its
// definition.
void checkADeleteRefusedForWantOfRoom(const std::string &deleted, std::size_t objectCount);

std::string hexOf(const std::string &bytes_)
{
    return qv::Buffer(bytes_.data(), bytes_.size()).toHex();
}

// A card written by the module before names were kept: data objects
// labelled a, dup, dup and dup (the directory's records written over without
// their kept names, as that module left them). The object of dup-2
// renamed in a process of its own, the object of a deleted, the card
// pulled: the other three are listed with their values and their CKA_IDs
// of before, and each is deleted alone.
TEST_F(P15TokenRig, ObjectsOfAnOlderModuleStayListed)
{
    const std::vector<std::pair<std::string, std::string>> objects = {
        {"a", "a"}, {"dup-1", "dup"}, {"dup-2", "dup"}, {"dup-3", "dup"}};
    for (const char *profile : {"halcyte32-blank", "qvapplet-empty"}) {
        SCOPED_TRACE(profile);
        ASSERT_TRUE(insert(profile));
        ASSERT_NO_FATAL_FAILURE(personalise("p15 old"));
        int status = -1;
        for (const auto &object : objects) {
            std::ofstream(file(object.first)) << object.first;
            const std::string out =
                user("--write-object '" + file(object.first) + "' --type data --label " + object.second, &status);
            ASSERT_EQ(status, 0) << out;
        }
        // The data-object directory file (EF 4005) written over.
        std::string answer = qvtest::rigControl(0, "file 4005");
        ASSERT_EQ(answer.compare(0, 3, "ok "), 0) << answer;
        const qv::Buffer held = qv::Buffer::fromHex(answer.substr(3));
        const std::string old = withoutKeptNames(std::string(held.begin(), held.end()));
        ASSERT_LT(old.size() + 4 * 8, entriesEnd(held)) << "four kept names";

        // First the file filled to within a few bytes by longer labels: a
        // delete that would move another object's listed name finds no room
        // for the names to keep, and leaves its object as it was.
        std::size_t extra = 0;
        while (extra < held.size() && withLongerLabels(old, extra + 1).size() + 2 <= held.size())
            ++extra;
        const std::string full = withLongerLabels(old, extra);
        ASSERT_GT(full.size(), old.size()) << "no label lengthened";
        EXPECT_LT(held.size() - full.size() - 2, 8u) << "room for no kept name";
        answer = qvtest::rigControl(0, "file 4005 " + hexOf(full));
        ASSERT_EQ(answer.compare(0, 3, "ok "), 0) << answer;
        ASSERT_TRUE(pullAndInsert());
        checkADeleteRefusedForWantOfRoom("dup-1", objects.size());
        answer = qvtest::rigControl(0, "file 4005 " + hexOf(old));
        ASSERT_EQ(answer.compare(0, 3, "ok "), 0) << answer;
        ASSERT_TRUE(pullAndInsert());

        // The CKA_ID (hexadecimal) of the object of a value, in the lines of
        // a process of its own.
        const auto idOf = [&](const std::string &lines, const std::string &value) {
            const std::string key = hexOf(value) + " 102 ";
            const std::size_t at = lines.find(key);
            if (at == std::string::npos || lines.find(key, at + 1) != std::string::npos)
                return "(" + lines + ")";
            return lines.substr(at + key.size(), lines.find('\n', at) - at - key.size());
        };
        std::string lines = attributesInANewProcess({CKA_LABEL, CKA_ID});
        for (const auto &object : objects)
            EXPECT_EQ(idOf(lines, object.first).find('('), std::string::npos) << object.first;
        EXPECT_EQ(idOf(lines, "dup-1"), hexOf("dup"));

        // dup-2 renamed by PyKCS11, a deleted by pkcs11-tool.
        const std::string rename =
            "import PyKCS11, sys\nfrom PyKCS11.LowLevel import *\nlib = PyKCS11.PyKCS11Lib()\nlib.load(sys.argv[1])\n"
            "s = lib.openSession(lib.getSlotList(tokenPresent=True)[0], CKF_SERIAL_SESSION | CKF_RW_SESSION)\n"
            "s.login(sys.argv[2])\nfound = s.findObjects([(CKA_VALUE, b'dup-2')])\nassert len(found) == 1\n"
            "s.setAttributeValue(found[0], [(CKA_LABEL, 'dup2')])\ns.logout()\n";
        std::ofstream(file("rename.py")) << rename;
        answer = run("timeout 60 env " + prefix_ + "/usr/bin/python3 '" + file("rename.py") + "' '" + kModule + "' " +
                         kUserPin,
                     &status);
        ASSERT_EQ(status, 0) << answer;
        const std::string before = attributesInANewProcess({CKA_ID});
        answer = user("--delete-object --type data --label a", &status);
        ASSERT_EQ(status, 0) << answer;
        ASSERT_TRUE(pullAndInsert());
        lines = attributesInANewProcess({CKA_ID});
        for (const char *value : {"dup-1", "dup-2", "dup-3"})
            EXPECT_EQ(idOf(lines, value), idOf(before, value)) << value;
        EXPECT_EQ(lines.find(hexOf("a") + " 102 "), std::string::npos) << lines;

        // Each deleted alone by its CKA_ID, the others still there.
        std::vector<std::string> left = {"dup-1", "dup-2", "dup-3"};
        while (!left.empty()) {
            const std::string value = left.back();
            left.pop_back();
            answer = user("--delete-object --type data --id " + idOf(before, value), &status);
            EXPECT_EQ(status, 0) << answer;
            ASSERT_TRUE(pullAndInsert());
            lines = attributesInANewProcess({CKA_ID});
            EXPECT_EQ(lines.find(hexOf(value) + " 102 "), std::string::npos) << lines;
            for (const std::string &other : left)
                EXPECT_EQ(idOf(lines, other), idOf(before, other)) << other;
        }
        EXPECT_EQ(lines.find(" 102 "), std::string::npos) << lines;
    }
}

// The IDs users pick, PIN identifiers (04 and 05 here) and a SHA-1 length
// among them, each key found by its ID in every later process; the card
// filled with 1024-bit pairs until it has no room, which the caller learns,
// and the keys made before still sign.
TEST_F(P15TokenRig, KeyIdsUsersPickAndACardFilledUp)
{
    ASSERT_TRUE(insert("halcyte32-blank"));
    ASSERT_NO_FATAL_FAILURE(personalise("p15 keys"));
    const std::string longId = "00a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3";
    int status = -1;
    for (const std::string &id : std::vector<std::string>{"01", "04", "05", longId}) {
        const std::string out = generate(id, &status);
        ASSERT_EQ(status, 0) << id << ": " << out;
        signsAndVerifies(id);
    }
    // A second pair of one ID is refused.
    std::string out = generate("04", &status);
    EXPECT_NE(status, 0) << out;
    // Six references of 1024 bits: the seventh pair finds no room.
    for (const std::string id : {"02", "03"}) {
        out = generate(id, &status);
        ASSERT_EQ(status, 0) << id << ": " << out;
    }
    out = generate("07", &status);
    EXPECT_NE(status, 0) << out;
    EXPECT_TRUE(has(out, "CKR_DEVICE_MEMORY")) << out;
    ASSERT_TRUE(pullAndInsert());
    signsAndVerifies("04");
}

// The halcyte32 card as delivered holds key files that its directory does
// not list: after the officer sets the user PIN, a pair is made beside them
// and signs.
TEST_F(P15TokenRig, KeyPairOnTheHalcyte32CardAsDelivered)
{
    ASSERT_TRUE(insert("halcyte32"));
    int status = -1;
    std::string out = tool("--login --login-type so --so-pin 12345678 --init-pin --pin " + kUserPin, &status);
    ASSERT_EQ(status, 0) << out;
    out = generate("01", &status);
    ASSERT_EQ(status, 0) << out;
    signsAndVerifies("01");
}

// The module loaded into this process, as a long-running application has
// it: one C_Initialize while the cards come and go.
class LoadedModule
{
public:
    LoadedModule()
    {
        // Never unloaded, as applications keep it: the module's process-wide
        // state outlives C_Finalize, and an unloaded module's heap would
        // show as leaks.
        handle_ = dlopen(kModule.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!handle_)
            return;
        const auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
        if (get && get(&f) == CKR_OK && f->C_Initialize(nullptr) != CKR_OK)
            f = nullptr;
    }
    ~LoadedModule()
    {
        if (f)
            f->C_Finalize(nullptr);
    }
    // The slot with a token once `present` holds of the token list, or 0.
    CK_SLOT_ID waitForTokens(bool present) const
    {
        for (int i = 0; i < 1000; ++i) {
            CK_SLOT_ID slot = 0;
            CK_ULONG count = 1;
            const CK_RV rv = f->C_GetSlotList(CK_TRUE, &slot, &count);
            if ((rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) && (count != 0) == present)
                return present ? slot : 1;
            std::this_thread::sleep_for(20ms);
        }
        return 0;
    }

    // Whether the slot's token comes to carry the label: a card coming
    // back may show its management application's token first.
    bool waitForLabel(CK_SLOT_ID slot, const std::string &label) const
    {
        for (int i = 0; i < 1000; ++i) {
            CK_TOKEN_INFO info{};
            if (f->C_GetTokenInfo(slot, &info) == CKR_OK &&
                std::string(reinterpret_cast<const char *>(info.label), label.size()) == label)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Pulls the card in reader 0 and puts it back: `slot` is the token's
    // slot once it carries `label` again.
    ::testing::AssertionResult pullAndPutBack(const std::string &label, CK_SLOT_ID &slot) const
    {
        if (qvtest::rig("rig-card.sh' --reader 0 remove", true) != 0)
            return ::testing::AssertionFailure() << "the card was not pulled";
        if (waitForTokens(false) == 0)
            return ::testing::AssertionFailure() << "the token stayed";
        if (qvtest::rig("rig-card.sh' --reader 0 insert", true) != 0)
            return ::testing::AssertionFailure() << "the card was not put back";
        slot = waitForTokens(true);
        if (slot == 0 || !waitForLabel(slot, label))
            return ::testing::AssertionFailure() << "the token did not come back";
        return ::testing::AssertionSuccess();
    }

    // Puts a blank card of `profile` into reader 0 and personalises its
    // token under `label`: `session` is a read-write session of the
    // logged-in user on `slot`.
    ::testing::AssertionResult personalise(const std::string &profile, std::string label, CK_SLOT_ID &slot,
                                           CK_SESSION_HANDLE &session) const
    {
        if (qvtest::rig("rig-card.sh' --reader 0 insert " + profile, true) != 0)
            return ::testing::AssertionFailure() << "the card was not put in";
        slot = waitForTokens(true);
        if (slot == 0)
            return ::testing::AssertionFailure() << "no token";
        label.resize(32, ' ');
        const struct {
            const char *call;
            std::function<CK_RV()> run;
        } steps[] = {
            {"C_InitToken", [&] { return f->C_InitToken(slot, bytes(kSoPin), kSoPin.size(), bytes(label)); }},
            {"C_OpenSession",
             [&] { return f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session); }},
            {"C_Login SO", [&] { return f->C_Login(session, CKU_SO, bytes(kSoPin), kSoPin.size()); }},
            {"C_InitPIN", [&] { return f->C_InitPIN(session, bytes(kUserPin), kUserPin.size()); }},
            {"C_Logout", [&] { return f->C_Logout(session); }},
            {"C_Login", [&] { return f->C_Login(session, CKU_USER, bytes(kUserPin), kUserPin.size()); }},
        };
        for (const auto &step : steps)
            if (const CK_RV rv = step.run())
                return ::testing::AssertionFailure() << step.call << " answered " << rv;
        return ::testing::AssertionSuccess();
    }

    CK_FUNCTION_LIST_PTR f = nullptr;

private:
    void *handle_ = nullptr;
};

// In a process that keeps its handles: the logged-in delete of the data
// object of value `deleted` answers CKR_DEVICE_MEMORY, and the object stays,
// its handle reading its value and every search of every session listing
// all `objectCount` objects.
void checkADeleteRefusedForWantOfRoom(const std::string &deleted, std::size_t objectCount)
{
    LoadedModule module;
    CK_FUNCTION_LIST_PTR f = module.f;
    ASSERT_TRUE(f);
    const CK_SLOT_ID slot = module.waitForTokens(true);
    ASSERT_NE(slot, 0u);
    CK_SESSION_HANDLE session = 0, other = 0;
    ASSERT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    ASSERT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_OK);
    ASSERT_EQ(f->C_Login(session, CKU_USER, bytes(kUserPin), kUserPin.size()), CKR_OK);
    const auto listed = [&](CK_SESSION_HANDLE in) {
        std::vector<CK_OBJECT_HANDLE> found(objectCount + 8);
        CK_ULONG count = 0;
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        CK_ATTRIBUTE data = {CKA_CLASS, &dataClass, sizeof dataClass};
        if (f->C_FindObjectsInit(in, &data, 1) != CKR_OK)
            return std::vector<CK_OBJECT_HANDLE>();
        f->C_FindObjects(in, found.data(), found.size(), &count);
        f->C_FindObjectsFinal(in);
        found.resize(count);
        return found;
    };
    const std::vector<CK_OBJECT_HANDLE> before = listed(session);
    ASSERT_EQ(before.size(), objectCount);
    CK_OBJECT_HANDLE target = 0;
    for (const CK_OBJECT_HANDLE object : before)
        if (attributeOf(f, session, object, CKA_VALUE) == deleted)
            target = object;
    ASSERT_NE(target, 0u) << deleted;
    EXPECT_EQ(f->C_DestroyObject(session, target), static_cast<CK_RV>(CKR_DEVICE_MEMORY));
    EXPECT_EQ(attributeOf(f, session, target, CKA_VALUE), deleted);
    for (const CK_SESSION_HANDLE in : {session, other})
        EXPECT_EQ(listed(in), before) << "session " << in;
    f->C_Logout(session);
}

// The one object of `objectClass` labelled `label`; 0, and in `missing`
// why, when there is not exactly one.
CK_OBJECT_HANDLE oneObject(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass,
                           const std::string &label, std::string &missing)
{
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &objectClass, sizeof objectClass}, {CKA_LABEL, bytes(label), label.size()}};
    CK_OBJECT_HANDLE found[2] = {0, 0};
    CK_ULONG count = 0;
    missing = "(none)";
    if (f->C_FindObjectsInit(session, search, 2) != CKR_OK)
        return 0;
    f->C_FindObjects(session, found, 2, &count);
    f->C_FindObjectsFinal(session);
    missing = "(" + std::to_string(count) + " objects)";
    return count == 1 ? found[0] : 0;
}

// The value of the one object of `objectClass` labelled `label`, or why
// there is none.
std::string valueOf(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass,
                    const std::string &label)
{
    std::string missing;
    const CK_OBJECT_HANDLE found = oneObject(f, session, objectClass, label, missing);
    if (found == 0)
        return missing;
    CK_ATTRIBUTE value = {CKA_VALUE, nullptr, 0};
    if (f->C_GetAttributeValue(session, found, &value, 1) != CKR_OK)
        return "(no value)";
    std::string bytesRead(value.ulValueLen, '\0');
    value.pValue = &bytesRead[0];
    if (f->C_GetAttributeValue(session, found, &value, 1) != CKR_OK)
        return "(no value)";
    return bytesRead;
}

// CKA_MODIFIABLE of the data object labelled `label`: "true", "false", or
// why it could not be read.
std::string modifiableOf(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, const std::string &label)
{
    std::string missing;
    const CK_OBJECT_HANDLE object = oneObject(f, session, CKO_DATA, label, missing);
    if (object == 0)
        return missing;
    CK_BBOOL modifiable = 0xAA;
    CK_ATTRIBUTE attribute = {CKA_MODIFIABLE, &modifiable, sizeof modifiable};
    const CK_RV rv = f->C_GetAttributeValue(session, object, &attribute, 1);
    if (rv != CKR_OK)
        return "(code " + std::to_string(rv) + ")";
    return modifiable == CK_TRUE ? "true" : modifiable == CK_FALSE ? "false" : "(other)";
}

using Bytes = std::vector<CK_BYTE>;

const Bytes kOidContent = {0x2A, 0x03, 0x04, 0x05};
const Bytes kOidDer = {0x06, 0x04, 0x2A, 0x03, 0x04, 0x05};

// The data object labelled `label` as seen through its CKA_OBJECT_ID: the
// value it shows, and whether a search by the identifier in each form
// finds it.
struct ObjectIdView {
    Bytes shown;
    bool foundByContent = false;
    bool foundByDer = false;
};
ObjectIdView objectIdView(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, const std::string &label)
{
    ObjectIdView view;
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    const auto found = [&](const Bytes &oid, CK_OBJECT_HANDLE *handle) {
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                                 {CKA_LABEL, bytes(label), label.size()},
                                 {CKA_OBJECT_ID, const_cast<CK_BYTE *>(oid.data()), oid.size()}};
        CK_OBJECT_HANDLE objects[2] = {0, 0};
        CK_ULONG count = 0;
        if (f->C_FindObjectsInit(session, search, oid.empty() ? 2 : 3) != CKR_OK)
            return false;
        f->C_FindObjects(session, objects, 2, &count);
        f->C_FindObjectsFinal(session);
        if (handle)
            *handle = objects[0];
        return count == 1;
    };
    CK_OBJECT_HANDLE handle = 0;
    if (!found({}, &handle))
        return view;
    CK_ATTRIBUTE oid = {CKA_OBJECT_ID, nullptr, 0};
    if (f->C_GetAttributeValue(session, handle, &oid, 1) == CKR_OK && oid.ulValueLen < 64) {
        view.shown.resize(oid.ulValueLen);
        oid.pValue = view.shown.data();
        f->C_GetAttributeValue(session, handle, &oid, 1);
    }
    view.foundByContent = found(kOidContent, nullptr);
    view.foundByDer = found(kOidDer, nullptr);
    return view;
}

// A data object's CKA_OBJECT_ID written in either form (DER, as PKCS#11
// v2.20 writes it, or its content octets, as pkcs11-tool does): one value
// in the creating session and after a card pull, the content octets, and
// found by a search in either form.
void expectOneObjectId(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, const char *when,
                       const std::vector<std::pair<std::string, const char *>> &written)
{
    for (const auto &object : written) {
        SCOPED_TRACE(std::string(when) + ", written as " + object.second);
        const ObjectIdView view = objectIdView(f, session, object.first);
        EXPECT_EQ(qv::Buffer(view.shown.data(), view.shown.size()).toHex(),
                  qv::Buffer(kOidContent.data(), kOidContent.size()).toHex());
        EXPECT_TRUE(view.foundByContent);
        EXPECT_TRUE(view.foundByDer);
    }
}

// Both kinds of object and key pairs of the IDs users pick on every other
// token kind the module personalises (the Halcyte 3.0, 3.1 and 3.3 cards and
// the applet token), through the module in this process: personalised,
// stored, each key signing (openssl verifies), the card then filled with
// pairs until it has no room, read back equal and found by ID after a card
// pull; the data objects' identifiers, one written as DER and one as
// content octets, and a data object's CKA_MODIFIABLE left to its default,
// the same in the creating session and after the pull.
TEST_F(P15TokenRig, PublicAndPrivateObjectsOnEveryTokenKind)
{
    ASSERT_NO_FATAL_FAILURE(makeCertificate(""));
    const std::string certificate = fileText(file("cert.der"));
    const std::string publicValue = "the public data object's value";
    const std::string privateValue = "the private data object's value, kept from other eyes";
    const qv::Buffer longId = qv::Buffer::fromHex("00A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3");
    const std::string keyIds[] = {"\x01", "\x04", "\x05",
                                  std::string(reinterpret_cast<const char *>(longId.data()), longId.size())};
    LoadedModule module;
    ASSERT_NE(module.f, nullptr) << dlerror();
    CK_FUNCTION_LIST_PTR f = module.f;
    for (const char *profile : {"halcyte30-blank", "halcyte31-blank", "halcyte33-blank", "qvapplet-empty"}) {
        SCOPED_TRACE(profile);
        CK_SLOT_ID slot = 0;
        CK_SESSION_HANDLE session = 0;
        ASSERT_TRUE(module.personalise(profile, std::string("p15 ") + profile, slot, session));
        std::string label = std::string("p15 ") + profile;
        label.resize(32, ' ');

        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        CK_CERTIFICATE_TYPE x509 = CKC_X_509;
        CK_BBOOL yes = CK_TRUE;
        CK_BBOOL no = CK_FALSE;
        CK_BYTE id[] = {0x01};
        const std::string certLabel = "p15 cert", publicLabel = "p15 public", privateLabel = "p15 private";
        const std::string application = "p15 app";
        CK_ATTRIBUTE cert[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                               {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                               {CKA_TOKEN, &yes, sizeof yes},
                               {CKA_ID, id, sizeof id},
                               {CKA_LABEL, bytes(certLabel), certLabel.size()},
                               {CKA_VALUE, bytes(certificate), certificate.size()}};
        CK_ATTRIBUTE publicData[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                                     {CKA_TOKEN, &yes, sizeof yes},
                                     {CKA_PRIVATE, &no, sizeof no},
                                     {CKA_LABEL, bytes(publicLabel), publicLabel.size()},
                                     {CKA_APPLICATION, bytes(application), application.size()},
                                     {CKA_OBJECT_ID, const_cast<CK_BYTE *>(kOidDer.data()), kOidDer.size()},
                                     {CKA_VALUE, bytes(publicValue), publicValue.size()}};
        CK_ATTRIBUTE privateData[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                                      {CKA_TOKEN, &yes, sizeof yes},
                                      {CKA_PRIVATE, &yes, sizeof yes},
                                      {CKA_LABEL, bytes(privateLabel), privateLabel.size()},
                                      {CKA_APPLICATION, bytes(application), application.size()},
                                      {CKA_OBJECT_ID, const_cast<CK_BYTE *>(kOidContent.data()), kOidContent.size()},
                                      {CKA_VALUE, bytes(privateValue), privateValue.size()}};
        CK_OBJECT_HANDLE made = 0;
        EXPECT_EQ(f->C_CreateObject(session, cert, 6, &made), CKR_OK);
        EXPECT_EQ(f->C_CreateObject(session, publicData, 7, &made), CKR_OK);
        EXPECT_EQ(f->C_CreateObject(session, privateData, 7, &made), CKR_OK);
        const std::vector<std::pair<std::string, const char *>> identified = {{publicLabel, "DER"},
                                                                              {privateLabel, "content octets"}};
        expectOneObjectId(f, session, "creating session", identified);
        // The IDs users pick, the PINs' among them, each pair signing.
        for (const std::string &keyId : keyIds) {
            SCOPED_TRACE(qv::Buffer(keyId.data(), keyId.size()).toHex());
            ASSERT_EQ(generatePair(f, session, keyId), CKR_OK);
            EXPECT_TRUE(signsAndVerifies(f, session, keyId));
        }
        // More pairs until the card has no room: the caller learns it, and
        // the keys made before still sign.
        CK_RV filled = CKR_OK;
        for (char more = 0x10; more < 0x40 && filled == CKR_OK; ++more)
            filled = generatePair(f, session, std::string(1, more));
        EXPECT_EQ(filled, static_cast<CK_RV>(CKR_DEVICE_MEMORY));
        EXPECT_TRUE(signsAndVerifies(f, session, keyIds[1]));
        // Made without CKA_MODIFIABLE: modifiable now and after the pull.
        EXPECT_EQ(modifiableOf(f, session, publicLabel), "true");
        f->C_CloseSession(session);

        // Pulled and back: what the card holds, read anew.
        ASSERT_TRUE(module.pullAndPutBack(label, slot));
        ASSERT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
        // The certificate and the public object without a login.
        EXPECT_EQ(valueOf(f, session, CKO_CERTIFICATE, certLabel), certificate);
        EXPECT_EQ(valueOf(f, session, CKO_DATA, publicLabel), publicValue);
        ASSERT_EQ(f->C_Login(session, CKU_USER, bytes(kUserPin), kUserPin.size()), CKR_OK);
        EXPECT_EQ(valueOf(f, session, CKO_DATA, privateLabel), privateValue);
        expectOneObjectId(f, session, "after a pull", identified);
        for (const std::string &keyId : keyIds)
            EXPECT_NE(keyWithId(f, session, CKO_PRIVATE_KEY, keyId), 0u)
                << qv::Buffer(keyId.data(), keyId.size()).toHex();
        EXPECT_TRUE(signsAndVerifies(f, session, keyIds[1]));
        EXPECT_EQ(modifiableOf(f, session, publicLabel), "true");
        f->C_CloseSession(session);
        // A later session may change it.
        {
            CK_SESSION_HANDLE writer = 0;
            ASSERT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &writer), CKR_OK);
            std::string missing;
            const CK_OBJECT_HANDLE object = oneObject(f, writer, CKO_DATA, publicLabel, missing);
            EXPECT_NE(object, 0u) << missing;
            const std::string changed = "p15 app, changed";
            CK_ATTRIBUTE change = {CKA_APPLICATION, bytes(changed), changed.size()};
            EXPECT_EQ(f->C_SetAttributeValue(writer, object, &change, 1), CKR_OK);
            f->C_CloseSession(writer);
        }
        ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 remove", true), 0);
        ASSERT_NE(module.waitForTokens(false), 0u) << "the token stayed";
    }
}

// The attributes the table below reads, the module's vendor text among
// them.
const std::vector<CK_ATTRIBUTE_TYPE> kReadTypes = {CKA_CLASS,         CKA_TOKEN,      CKA_PRIVATE,           CKA_LABEL,
                                                   CKA_APPLICATION,   CKA_OBJECT_ID,  CKA_CERTIFICATE_TYPE,  CKA_ISSUER,
                                                   CKA_SERIAL_NUMBER, CKA_TRUSTED,    CKA_SUBJECT,           CKA_ID,
                                                   CKA_MODIFIABLE,    CKA_START_DATE, CKA_VENDOR_DEFINED + 8};

// The session's objects as pykcs11/attributes.py prints them: one line per
// object and attribute, keyed by the last 8 bytes of the object's value,
// then the number of objects a search by an empty label finds.
std::string attributeLines(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session)
{
    const auto read = [&](CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE entry = {type, nullptr, 0};
        CK_RV rv = f->C_GetAttributeValue(session, object, &entry, 1);
        std::vector<CK_BYTE> value(rv == CKR_OK ? entry.ulValueLen : 0);
        if (rv == CKR_OK) {
            entry.pValue = value.data();
            rv = f->C_GetAttributeValue(session, object, &entry, 1);
        }
        // PyKCS11 gives no code for an attribute the object lacks or keeps
        // secret: both read "-".
        char code[32];
        std::snprintf(code, sizeof code, "rv=%lx", static_cast<unsigned long>(rv));
        if (rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE)
            return std::string("-");
        return rv == CKR_OK ? qv::Buffer(value.data(), value.size()).toHex() : std::string(code);
    };
    const auto search = [&](CK_ATTRIBUTE *wanted, CK_ULONG count) {
        std::vector<CK_OBJECT_HANDLE> found;
        if (f->C_FindObjectsInit(session, wanted, count) != CKR_OK)
            return found;
        CK_OBJECT_HANDLE batch[16];
        CK_ULONG n = 0;
        while (f->C_FindObjects(session, batch, 16, &n) == CKR_OK && n > 0)
            found.insert(found.end(), batch, batch + n);
        f->C_FindObjectsFinal(session);
        return found;
    };
    std::vector<std::string> lines;
    for (const CK_OBJECT_HANDLE object : search(nullptr, 0)) {
        std::string key = read(object, CKA_VALUE);
        if (key.size() > 16)
            key.erase(0, key.size() - 16);
        for (const CK_ATTRIBUTE_TYPE type : kReadTypes) {
            char text[24];
            std::snprintf(text, sizeof text, " %lx ", static_cast<unsigned long>(type));
            lines.push_back(key + text + read(object, type));
        }
    }
    std::sort(lines.begin(), lines.end());
    std::string all;
    for (const std::string &line : lines)
        all += line + "\n";
    CK_ATTRIBUTE emptyLabel = {CKA_LABEL, bytes(""), 0};
    return all + "empty label " + std::to_string(search(&emptyLabel, 1).size()) + "\n";
}

// The line of one object's attribute: its bytes, or the failure code.
std::string readOf(const std::string &lines, const std::string &value, CK_ATTRIBUTE_TYPE type)
{
    char text[24];
    std::snprintf(text, sizeof text, " %lx ", static_cast<unsigned long>(type));
    std::string key = qv::Buffer(value.data(), value.size()).toHex();
    if (key.size() > 16)
        key.erase(0, key.size() - 16);
    key += text;
    const std::size_t at = lines.find(key);
    if (at == std::string::npos)
        return "(no line)";
    return lines.substr(at + key.size(), lines.find('\n', at) - at - key.size());
}

// Objects created through the module in this process on a Halcyte card and
// on the applet token read the same, attribute by attribute, in the
// creating session, in a new process, and after a card pull in this process
// and in another: certificates made of class, type, token, ID, label and
// value (with a serial number given as content octets and as DER), data
// objects with empty label and application, with an ID and without, a
// private one. A data object's CKA_SUBJECT, which the card cannot keep, is
// refused and stores nothing.
TEST_F(P15TokenRig, AttributesReadTheSameInEverySession)
{
    // Three certificates: the one made, the same request signed again with
    // serial number 7B0C0D, and the issuer's own.
    ASSERT_NO_FATAL_FAILURE(makeCertificate(""));
    const std::string first = fileText(file("cert.der"));
    int status = -1;
    const std::string out = run("cd '" + work_.path() +
                                    "' && openssl x509 -req -in request.csr -CA ca.pem -CAkey ca.key -force_pubkey "
                                    "host.pub -set_serial 0x7B0C0D -days 2 -outform DER -out second.der && "
                                    "openssl x509 -in ca.pem -outform DER -out ca.der",
                                &status);
    ASSERT_EQ(status, 0) << out;
    const std::string second = fileText(file("second.der"));
    const std::string third = fileText(file("ca.der"));
    LoadedModule module;
    ASSERT_NE(module.f, nullptr) << dlerror();
    CK_FUNCTION_LIST_PTR f = module.f;
    for (const char *profile : {"halcyte32-blank", "qvapplet-empty"}) {
        SCOPED_TRACE(profile);
        CK_SLOT_ID slot = 0;
        CK_SESSION_HANDLE session = 0;
        ASSERT_TRUE(module.personalise(profile, "p15 attributes", slot, session));
        std::string label = "p15 attributes";
        label.resize(32, ' ');

        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE, dataClass = CKO_DATA;
        CK_CERTIFICATE_TYPE x509 = CKC_X_509;
        CK_BBOOL yes = CK_TRUE;
        const std::string serialContent = "\x7B\x0C\x0D", serialDer = "\x02\x03\x7B\x0C\x0D";
        const auto certificate = [&](const std::string &id, const std::string &value, const std::string *serial) {
            const std::string labelText = "cert " + id;
            CK_ATTRIBUTE entries[] = {
                {CKA_CLASS, &certificateClass, sizeof certificateClass},
                {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                {CKA_TOKEN, &yes, sizeof yes},
                {CKA_ID, bytes(id), id.size()},
                {CKA_LABEL, bytes(labelText), labelText.size()},
                {CKA_VALUE, bytes(value), value.size()},
                {CKA_SERIAL_NUMBER, serial ? bytes(*serial) : nullptr, serial ? serial->size() : 0}};
            CK_OBJECT_HANDLE made = 0;
            return f->C_CreateObject(session, entries, serial ? 7 : 6, &made);
        };
        EXPECT_EQ(certificate("c1", first, nullptr), CKR_OK);
        EXPECT_EQ(certificate("c2", second, &serialContent), CKR_OK);
        EXPECT_EQ(certificate("c3", third, &serialDer), CKR_OK);

        // Data objects: the extra entries after class, token and value.
        const auto data = [&](const std::string &value, std::vector<CK_ATTRIBUTE> extra) {
            std::vector<CK_ATTRIBUTE> entries = {{CKA_CLASS, &dataClass, sizeof dataClass},
                                                 {CKA_TOKEN, &yes, sizeof yes},
                                                 {CKA_VALUE, bytes(value), value.size()}};
            entries.insert(entries.end(), extra.begin(), extra.end());
            CK_OBJECT_HANDLE made = 0;
            return f->C_CreateObject(session, entries.data(), entries.size(), &made);
        };
        const std::string empty, id77 = "\x77", labelOfId = "data id", labelNoId = "data no id",
                                 labelPrivate = "data private", subject("\x30\x00", 2);
        EXPECT_EQ(data("empty texts", {{CKA_LABEL, bytes(empty), 0}, {CKA_APPLICATION, bytes(empty), 0}}), CKR_OK);
        EXPECT_EQ(data("with id", {{CKA_ID, bytes(id77), 1}, {CKA_LABEL, bytes(labelOfId), labelOfId.size()}}), CKR_OK);
        EXPECT_EQ(data("without id", {{CKA_LABEL, bytes(labelNoId), labelNoId.size()}}), CKR_OK);
        EXPECT_EQ(
            data("private", {{CKA_PRIVATE, &yes, sizeof yes}, {CKA_LABEL, bytes(labelPrivate), labelPrivate.size()}}),
            CKR_OK);
        EXPECT_EQ(data("with subject", {{CKA_SUBJECT, bytes(subject), subject.size()}}),
                  static_cast<CK_RV>(CKR_ATTRIBUTE_TYPE_INVALID));

        const std::string creating = attributeLines(f, session);
        const std::string newProcess = attributesInANewProcess(kReadTypes);
        EXPECT_EQ(creating, newProcess);
        // What the card gives back, as every session reads it.
        EXPECT_EQ(readOf(creating, first, CKA_PRIVATE), "00");
        EXPECT_EQ(readOf(creating, first, CKA_MODIFIABLE), "01");
        EXPECT_EQ(readOf(creating, first, CKA_SUBJECT).compare(0, 2, "30"), 0) << creating;
        EXPECT_EQ(readOf(creating, first, CKA_ISSUER).compare(0, 2, "30"), 0) << creating;
        EXPECT_EQ(readOf(creating, first, CKA_SERIAL_NUMBER), "020115");
        EXPECT_EQ(readOf(creating, second, CKA_SERIAL_NUMBER), "02037B0C0D");
        EXPECT_EQ(readOf(creating, third, CKA_SERIAL_NUMBER), "02037B0C0D");
        EXPECT_EQ(readOf(creating, "empty texts", CKA_LABEL), "00");
        EXPECT_EQ(readOf(creating, "empty texts", CKA_APPLICATION), "00");
        EXPECT_EQ(readOf(creating, "with id", CKA_ID), "77");
        EXPECT_TRUE(has(creating, "empty label 1\n")) << creating;
        EXPECT_EQ(readOf(creating, "with subject", CKA_CLASS), "(no line)");
        EXPECT_EQ(readOf(creating, "with id", CKA_SUBJECT), "-");
        f->C_CloseSession(session);

        // Pulled and back.
        ASSERT_TRUE(module.pullAndPutBack(label, slot));
        ASSERT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
        ASSERT_EQ(f->C_Login(session, CKU_USER, bytes(kUserPin), kUserPin.size()), CKR_OK);
        EXPECT_EQ(creating, attributeLines(f, session));
        EXPECT_EQ(creating, attributesInANewProcess(kReadTypes));
        f->C_CloseSession(session);
        ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 remove", true), 0);
        ASSERT_NE(module.waitForTokens(false), 0u) << "the token stayed";
    }
}

// A personalised token initialised again under another label, on a Halcyte
// 3.2 card and the applet token: C_GetTokenInfo answers the new label at
// once, with the flags of a token whose user PIN the clearing blocked, the
// same as a new process and, after a card pull, this one read; the object
// stored before is gone.
TEST_F(P15TokenRig, ATokenInitialisedAgainShowsItsNewLabelAtOnce)
{
    LoadedModule module;
    ASSERT_NE(module.f, nullptr) << dlerror();
    CK_FUNCTION_LIST_PTR f = module.f;
    for (const char *profile : {"halcyte32-blank", "qvapplet-empty"}) {
        SCOPED_TRACE(profile);
        CK_SLOT_ID slot = 0;
        CK_SESSION_HANDLE session = 0;
        ASSERT_TRUE(module.personalise(profile, "first label", slot, session));
        std::string first = "first label", second = "second label";
        first.resize(32, ' ');
        second.resize(32, ' ');
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        const std::string label = "before", value = "stored before";
        CK_ATTRIBUTE data[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                               {CKA_TOKEN, &yes, sizeof yes},
                               {CKA_PRIVATE, &no, sizeof no},
                               {CKA_LABEL, bytes(label), label.size()},
                               {CKA_VALUE, bytes(value), value.size()}};
        CK_OBJECT_HANDLE made = 0;
        ASSERT_EQ(f->C_CreateObject(session, data, 5, &made), CKR_OK);
        CK_TOKEN_INFO personalised{};
        ASSERT_EQ(f->C_GetTokenInfo(slot, &personalised), CKR_OK);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(personalised.label), 32), first);
        f->C_CloseSession(session);

        ASSERT_EQ(f->C_InitToken(slot, bytes(kSoPin), kSoPin.size(), bytes(second)), CKR_OK);
        CK_TOKEN_INFO atOnce{};
        ASSERT_EQ(f->C_GetTokenInfo(slot, &atOnce), CKR_OK);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(atOnce.label), 32), second);
        EXPECT_NE(atOnce.flags & CKF_TOKEN_INITIALIZED, 0u);
        EXPECT_EQ(atOnce.flags & CKF_USER_PIN_INITIALIZED, 0u);
        EXPECT_NE(atOnce.flags & CKF_USER_PIN_LOCKED, 0u);
        ASSERT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
        std::string missing;
        EXPECT_EQ(oneObject(f, session, CKO_DATA, label, missing), 0u);
        EXPECT_EQ(missing, "(0 objects)");
        f->C_CloseSession(session);

        // A process of its own reads the same.
        int status = -1;
        const std::string listing = tool("-T", &status);
        EXPECT_EQ(status, 0) << listing;
        EXPECT_EQ(firstLabel(listing), "second label") << listing;
        EXPECT_TRUE(has(listing, "user PIN locked")) << listing;

        // So does this one once the card is read anew.
        ASSERT_TRUE(module.pullAndPutBack(second, slot));
        CK_TOKEN_INFO afterPull{};
        ASSERT_EQ(f->C_GetTokenInfo(slot, &afterPull), CKR_OK);
        EXPECT_EQ(atOnce.flags, afterPull.flags);
        ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 remove", true), 0);
        ASSERT_NE(module.waitForTokens(false), 0u) << "the token stayed";
    }
}

} // namespace

namespace
{

std::string upperHex(const std::string &text)
{
    return qv::Buffer(text.data(), text.size()).toHex();
}

// A public data object's value changed by the logged-in user, to a longer,
// a shorter and an equal-length value, on every Halcyte card and the applet
// token: accepted, and the new value read in the creating session, in a new
// process and after a card pull.
TEST_F(P15TokenRig, APublicValueChangedByTheUserOnEveryTokenKind)
{
    LoadedModule module;
    ASSERT_NE(module.f, nullptr) << dlerror();
    CK_FUNCTION_LIST_PTR f = module.f;
    const std::string oldValue = "old value";
    const std::vector<std::pair<std::string, std::string>> changes = {
        {"longer", "a new value, longer than the old one"}, {"shorter", "new"}, {"equal", "new value"}};
    for (const char *profile :
         {"halcyte30-blank", "halcyte31-blank", "halcyte32-blank", "halcyte33-blank", "qvapplet-empty"}) {
        SCOPED_TRACE(profile);
        CK_SLOT_ID slot = 0;
        CK_SESSION_HANDLE session = 0;
        ASSERT_TRUE(module.personalise(profile, "p15 values", slot, session));
        std::string tokenLabel = "p15 values";
        tokenLabel.resize(32, ' ');
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        for (const auto &change : changes) {
            CK_ATTRIBUTE data[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                                   {CKA_TOKEN, &yes, sizeof yes},
                                   {CKA_PRIVATE, &no, sizeof no},
                                   {CKA_LABEL, bytes(change.first), change.first.size()},
                                   {CKA_VALUE, bytes(oldValue), oldValue.size()}};
            CK_OBJECT_HANDLE made = 0;
            ASSERT_EQ(f->C_CreateObject(session, data, 5, &made), CKR_OK);
            CK_ATTRIBUTE value = {CKA_VALUE, bytes(change.second), change.second.size()};
            EXPECT_EQ(f->C_SetAttributeValue(session, made, &value, 1), CKR_OK) << change.first;
        }
        for (const auto &change : changes)
            EXPECT_EQ(valueOf(f, session, CKO_DATA, change.first), change.second) << "creating session";
        // A new process: each label on the line of its new value.
        const std::string lines = attributesInANewProcess({CKA_LABEL});
        for (const auto &change : changes) {
            const std::string key =
                upperHex(change.second.substr(change.second.size() > 8 ? change.second.size() - 8 : 0));
            EXPECT_TRUE(has(lines, key + " 3 " + upperHex(change.first) + "\n")) << change.first << "\n" << lines;
        }
        EXPECT_FALSE(has(lines, upperHex(oldValue.substr(1)) + " 3 ")) << lines;
        f->C_CloseSession(session);

        ASSERT_TRUE(module.pullAndPutBack(tokenLabel, slot));
        ASSERT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
        for (const auto &change : changes)
            EXPECT_EQ(valueOf(f, session, CKO_DATA, change.first), change.second) << "after a pull";
        f->C_CloseSession(session);
        ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 remove", true), 0);
        ASSERT_NE(module.waitForTokens(false), 0u) << "the token stayed";
    }
}

} // namespace
