// A card plug-in for the PKCS#15 application's rig and end-to-end tests: it
// stands in for the maker's card service until that exists. It knows one
// card, the simulator's "pkcs15" profile, by its ATR; the card is no Java
// card, and its one object offers "Card" and the five services of the
// PKCS#15 application over plain ISO 7816-4 commands (and the simulator's
// own for key deletion), one command per service call where one suffices:
//
//   ICard::selectApplication  SELECT by DF name    00 A4 04 0C Lc <AID>
//   selectFile, 2 bytes       SELECT EF under the current DF
//                                                  00 A4 02 0C 02 <FID>
//   selectFile, 4 bytes       SELECT by path from the current DF
//                                                  00 A4 09 0C 04 <DF EF>
//     either one, when a four-byte selection left the child DF current,
//     first goes back:        SELECT parent DF     00 A4 03 0C
//   readFile                  READ BINARY          00 B0 <offset> Le, one
//                             per 256 bytes; length 0 reads to the end
//   updateFile                UPDATE BINARY        00 D6 <offset> Lc <data>,
//                             one per 255 bytes
//
//   createFile                (in the file's DF, after the selections below)
//                             CREATE FILE          00 E0 00 00 Lc 62 { 80 02
//                             <size>, 82 01 01, 83 02 <FID> }, then
//                             ACTIVATE FILE        00 44 00 00 (the created EF)
//   deleteFile                DELETE FILE          00 E4 00 00 02 <FID>
//     a four-byte identifier first selects its DF: SELECT DF 00 A4 01 0C 02
//     <DF>, after going back to the PKCS#15 DF when the child DF is current
//
//   PINs (P2 the PinRef's number; values as the application formats them):
//   verifyPin                 VERIFY               00 20 00 P2 Lc <value>
//   changePin                 CHANGE REFERENCE DATA
//                                                  00 24 00 P2 Lc <current new>
//   unblockPin                RESET RETRY COUNTER  00 2C 02 P2 Lc <new>
//   deauthenticatePin         VERIFY               00 20 FF P2
//   getPinInfo                VERIFY, no data      00 20 00 P2: value1 the
//                             tries left (63Cx: x, 9000: all, 6983: 0),
//                             value2 the card's fixed maximum of 3
//   63Cx and 6983 answer card::VerificationException with the tries left,
//   -1 when blocked.
//
//   Keys (the simulator's KeyStore, rsakeys.py; R the KeyRef's number):
//   writePrivateKey           PUT DATA             00 DB R <tag> Lc <value>
//                             for p 92, q 93, qInv 94, dp 95, dq 96, pInv
//                             97 and the exponent 82, in that order
//   writePublicKey            PUT DATA at R|40     81 the modulus, 82 the
//                                                  exponent
//   readPublicKey             GENERATE ASYMMETRIC KEY PAIR, P1 01
//                                                  00 46 01 R|40 00, and on
//                             6A88 the same at R; then GET RESPONSE for 61xx
//   deletePrivateKey          DELETE KEY (the simulator's E5), P1 02 (the
//                             private part) at R; GENERATE ASYMMETRIC KEY
//                             PAIR P1 01 at R, and when a generated pair's
//                             public part is left there, PUT DATA of it at
//                             R|40 and DELETE KEY P1 01 at R; then DELETE
//                             FILE of the key file
//   deletePublicKey           DELETE KEY P1 01 (the public part) at R|40,
//                             and on 6A88 at R; then DELETE FILE of the key
//                             file
//   createFile of a key record: CREATE FILE and ACTIVATE FILE of an empty EF
//                             at the KeyRef's key-file path (card mode; an
//                             empty path, applet mode, sends nothing)
//   A KeyStore object holds a public and a private part under one
//   reference, the card two key files per reference. The private key of R
//   lives in object R; a public key written on its own lives in object
//   R|40 (the references are 81 to 9F), so that it never joins the private
//   key of another pair, which the KeyStore would then refuse (6A80). A
//   pair generated on the card stays together in object R, where
//   readPublicKey and deletePublicKey look when R|40 holds nothing; once
//   its private key is deleted its public key moves to R|40. The key
//   files only mark that the key exists; deleting one that is not there
//   (6A82) is no error.
//
// The simulator guards a file with at most one PIN; the created files are
// left unguarded (the rules are not mapped): the stand-in's checks concern
// the application's files and commands, not the card's access control.
//
// A two-byte identifier names a file of the PKCS#15 DF, a four-byte one a
// file of its child DF. The card keeps a current-DF flag for that, like the
// maker's card service; the application's selection resets it.
//
//   getSignature, getCipher   "1.2.840.113549.1.1.1" only (raw RSA; any other
//                             name: UnsupportedAlgorithmException); see the
//                             engines below
//   getChallenge              GET CHALLENGE        00 84 00 00 Le, one per
//                             256 bytes
//
// Service operations without a command here are refused with
// card::OperationNotSupportedException. Recognition sends nothing.
#include <algorithm>

#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "card/Apdu.h"
#include "card/BaseInterface.h"
#include "card/CardException.h"
#include "card/ICard.h"
#include "card/ICardPlugin.h"
#include "card/InterfaceNames.h"
#include "card/Response.h"
#include "card/crypto/spec/RsaPrivateCrtKeySpec.h"
#include "card/crypto/spec/RsaPublicKeySpec.h"
#include "card/service/FileCreationParams.h"
#include "card/service/IAsymmetricKeyManagementService.h"
#include "card/service/ICryptographyService.h"
#include "card/service/IFileAccessService.h"
#include "card/service/IFileSystemService.h"
#include "card/service/IPinManagementService.h"
#include "plugin/Info.h"
#include "qv/Visibility.h"

namespace
{

using namespace card;

// The simulator's "pkcs15" card (historical bytes "QV-PKCS15", T=1).
const char PKCS15_ATR[] = "3B890151562D504B43533135AD";

[[noreturn]] void refuse(const char *operation)
{
    BOOST_THROW_EXCEPTION(OperationNotSupportedException() << tag_command(operation));
}

// The card's raw RSA engines over the simulator's key store: MANAGE
// SECURITY ENVIRONMENT 00 22 41 B6 (signing) or B8 (deciphering) with
// 84 01 <key reference>, then PERFORM SECURITY OPERATION 00 2A 9E 9A over the
// bytes given, or 00 2A 80 86 over 00 and the cipher text, in a chain of
// commands of at most 255 bytes (CLA 10 but the last), Le 00.
const char RSA_ENCRYPTION[] = "1.2.840.113549.1.1.1";

void checkAnswer(const Response &answer, const char *command)
{
    if (answer.getSW() != 0x9000)
        BOOST_THROW_EXCEPTION(CardException() << tag_command(command) << tag_status_code(answer.getSW()));
}

void setEnvironment(IChannel &channel, std::uint8_t tag, const service::KeyRef &key)
{
    qv::Buffer data = qv::Buffer::fromHex("8401");
    data.append(static_cast<unsigned char>(key.keyNumber));
    checkAnswer(channel.setMode(0) << Apdu(0x00, 0x22, std::uint8_t{0x41}, tag, data), "Manage security environment");
}

qv::Buffer performOperation(IChannel &channel, std::uint8_t p1, std::uint8_t p2, const qv::Buffer &data)
{
    std::size_t done = 0;
    do {
        const std::size_t n = std::min<std::size_t>(data.size() - done, 255);
        const bool last = done + n == data.size();
        const qv::Buffer piece(data.data() + done, n);
        const Response answer = last ? channel.setMode(0) << Apdu(0x00, 0x2A, p1, p2, piece, std::uint8_t{0x00})
                                     : channel.setMode(0) << Apdu(0x10, 0x2A, p1, p2, piece);
        checkAnswer(answer, "Perform security operation");
        done += n;
        if (last)
            return answer.getData();
    } while (true);
}

class RsaSignature : public crypto::ISignature
{
public:
    void init(IChannel &channel, const service::KeyRef &key, Mode mode) override
    {
        if (mode != SIGN_MODE)
            refuse("Manage security environment");
        setEnvironment(channel, 0xB6, key);
    }
    qv::Buffer sign(IChannel &channel, const qv::Buffer &data) const override
    {
        return performOperation(channel, 0x9E, 0x9A, data);
    }
    bool verify(IChannel &, const qv::Buffer &) const override { refuse("Perform security operation"); }
    const std::string getAlgorithm() const override { return RSA_ENCRYPTION; }
};

class RsaCipher : public crypto::ICipher
{
public:
    void init(IChannel &channel, const service::KeyRef &key, Mode mode) override
    {
        if (mode != DECIPHER_MODE)
            refuse("Manage security environment");
        setEnvironment(channel, 0xB8, key);
    }
    qv::Buffer decipher(IChannel &channel, const qv::Buffer &data) const override
    {
        qv::Buffer padded;
        padded.append(0x00);
        padded.append(data);
        return performOperation(channel, 0x80, 0x86, padded);
    }
    qv::Buffer encipher(IChannel &, const qv::Buffer &) const override { refuse("Perform security operation"); }
    const std::string getAlgorithm() const override { return RSA_ENCRYPTION; }
};

class TestCard : public BaseInterface,
                 public ICard,
                 public service::IFileAccessService,
                 public service::IFileSystemService,
                 public service::IPinManagementService,
                 public service::IAsymmetricKeyManagementService,
                 public service::ICryptographyService,
                 public boost::enable_shared_from_this<TestCard>
{
public:
    TestCard(const qv::Buffer &atr, const std::string &protocol) : atr_(atr), protocol_(protocol)
    {
        namespace n = interfaces;
        for (const char *name : {n::CARD, n::PIN_MANAGEMENT_SERVICE, n::FILE_ACCESS_SERVICE, n::FILE_SYSTEM_SERVICE,
                                 n::CRYPTOGRAPHY_SERVICE, n::ASYMMETRIC_KEY_MANAGEMENT_SERVICE})
            registerInterface(name);
    }

    boost::shared_ptr<IBaseInterface> getSelf() override { return shared_from_this(); }
    boost::shared_ptr<const IBaseInterface> getSelf() const override { return shared_from_this(); }

    // Card ---------------------------------------------------------------
    boost::shared_ptr<ICardChannel> openChannel(boost::shared_ptr<IChannel>, ChannelType) override { return {}; }
    void selectApplication(IChannel &channel, const std::string &aid) const override
    {
        const Apdu command(0x00, 0xA4, 0x04, 0x0C, qv::Buffer(aid.data(), aid.size()));
        check(channel.setMode(0) << command, "Select");
        childCurrent_ = false;
    }
    const qv::Buffer &getATR() const override { return atr_; }
    const std::string getOperatingSystem() const override { return "ISO 7816-4"; }
    const std::string getName() const override { return "PKCS15 test card"; }
    const std::string getLifeCycle() const override { return "operational"; }
    const std::string getSerialNumber() const override { return "5156000000000001"; }
    const std::string getChipBatchId() const override { return {}; }
    const std::string getProtocol() const override { return protocol_; }
    const std::string getManufacturer() const override { return "test"; }
    const std::string getChipFabricator() const override { return {}; }
    bool isJavaCard() const override { return false; }
    bool getCardFlag1() const override { return false; }
    bool getCardFlag2() const override { return false; }
    const std::vector<std::string> &getAlgorithms() const override { return algorithms_; }
    const PinLengthRange &getPinLengthRange() const override { return pinLengths_; }
    const ExtraInfo &getExtraInfo(IChannel &) const override { return extraInfo_; }

    // File access and file system ------------------------------------------
    qv::Buffer readFile(IChannel &channel, std::uint16_t offset, std::uint16_t length) const override
    {
        qv::Buffer content;
        const bool toEnd = length == 0;
        std::size_t position = offset;
        while (toEnd || content.size() < length) {
            const std::size_t wanted = toEnd ? 256 : std::min<std::size_t>(length - content.size(), 256);
            const Response answer = channel.setMode(0) << Apdu(0x00, 0xB0, p1p2(position, "Read binary"),
                                                               static_cast<std::uint8_t>(wanted & 0xFF));
            const qv::Buffer chunk = answer.getData();
            // 6282: the end of the file came first; 6B00: the last chunk
            // ended exactly at the end.
            if (answer.getSW() == 0x6282 || (answer.getSW() == 0x6B00 && toEnd && position > offset)) {
                content.append(chunk);
                break;
            }
            check(answer, "Read binary");
            content.append(chunk);
            position += chunk.size();
            if (chunk.size() < wanted)
                break;
        }
        return content;
    }
    void selectFile(IChannel &channel, const qv::Buffer &fileId) const override
    {
        if (fileId.size() != 2 && fileId.size() != 4)
            BOOST_THROW_EXCEPTION(InvalidDataException() << tag_command("Select file"));
        if (childCurrent_) {
            check(channel.setMode(0) << Apdu(0x00, 0xA4, std::uint8_t{0x03}, std::uint8_t{0x0C}), "Select file");
            childCurrent_ = false;
        }
        const std::uint8_t p1 = fileId.size() == 2 ? 0x02 : 0x09;
        check(channel.setMode(0) << Apdu(0x00, 0xA4, p1, 0x0C, fileId), "Select file");
        childCurrent_ = fileId.size() == 4;
    }
    void updateFile(IChannel &channel, const qv::Buffer &data, std::uint16_t offset) const override
    {
        for (std::size_t done = 0; done < data.size();) {
            const std::size_t n = std::min<std::size_t>(data.size() - done, 255);
            check(channel.setMode(0) << Apdu(0x00, 0xD6, p1p2(offset + done, "Update binary"),
                                             qv::Buffer(data.data() + done, n)),
                  "Update binary");
            done += n;
        }
    }
    void createFile(IChannel &channel, const service::IFileCreationParams &params, const qv::Buffer &fileId,
                    std::uint16_t size) const override
    {
        if (params.getType() == 1 || params.getType() == 2) {
            const service::KeyRef key = params.getType() == 1
                                            ? static_cast<const service::PublicKeyCreateParams &>(params).getKeyRef()
                                            : static_cast<const service::PrivateKeyCreateParams &>(params).getKeyRef();
            if (!key.fileId.empty())
                createEf(channel, key.fileId, 0);
            return;
        }
        createEf(channel, fileId, size);
    }
    void createEf(IChannel &channel, const qv::Buffer &fileId, std::uint16_t size) const
    {
        const qv::Buffer fid = enterDfOf(channel, fileId, "Create file");
        qv::Buffer fcp = qv::Buffer::fromHex("620B8002");
        fcp.append(static_cast<unsigned char>(size >> 8));
        fcp.append(static_cast<unsigned char>(size & 0xFF));
        fcp.append(qv::Buffer::fromHex("8201018302"));
        fcp.append(fid);
        check(channel.setMode(0) << Apdu(0x00, 0xE0, std::uint8_t{0x00}, std::uint8_t{0x00}, fcp), "Create file");
        check(channel.setMode(0) << Apdu(qv::Buffer::fromHex("0044000000")), "Activate file");
    }
    void deleteFile(IChannel &channel, const qv::Buffer &fileId) const override
    {
        const qv::Buffer fid = enterDfOf(channel, fileId, "Delete file");
        check(channel.setMode(0) << Apdu(0x00, 0xE4, std::uint8_t{0x00}, std::uint8_t{0x00}, fid), "Delete file");
    }

    // PINs -----------------------------------------------------------------
    void verifyPin(IChannel &channel, const service::PinRef &pin, const qv::Buffer &value) const override
    {
        checkPin(channel.setMode(0) << Apdu(0x00, 0x20, std::uint8_t{0x00}, pin.pinNumber, value), "Verify");
    }
    void changePin(IChannel &channel, const service::PinRef &pin, const qv::Buffer &newValue,
                   const qv::Buffer &currentValue) const override
    {
        qv::Buffer data = currentValue;
        data.append(newValue);
        checkPin(channel.setMode(0) << Apdu(0x00, 0x24, std::uint8_t{0x00}, pin.pinNumber, data),
                 "Change reference data");
    }
    void unblockPin(IChannel &channel, const service::PinRef &pin, const qv::Buffer &newValue) const override
    {
        checkPin(channel.setMode(0) << Apdu(0x00, 0x2C, std::uint8_t{0x02}, pin.pinNumber, newValue),
                 "Reset retry counter");
    }
    void deauthenticatePin(IChannel &channel, const service::PinRef &pin) const override
    {
        check(channel.setMode(0) << Apdu(0x00, 0x20, std::uint8_t{0xFF}, pin.pinNumber), "Verify");
    }
    PinInfo getPinInfo(IChannel &channel, const service::PinRef &pin) const override
    {
        const Response answer = channel.setMode(0) << Apdu(0x00, 0x20, std::uint8_t{0x00}, pin.pinNumber);
        const std::uint16_t sw = answer.getSW();
        if (sw == 0x9000)
            return {MAX_PIN_TRIES, MAX_PIN_TRIES};
        if ((sw & 0xFFF0) == 0x63C0)
            return {static_cast<std::uint16_t>(sw & 0x0F), MAX_PIN_TRIES};
        if (sw == 0x6983)
            return {0, MAX_PIN_TRIES};
        check(answer, "Verify");
        return {};
    }

    // Keys -------------------------------------------------------------------
    void generateKeyPair(IChannel &, const service::KeyRef &, const service::KeyRef &) const override
    {
        refuse("Generate asymmetric key pair");
    }
    void deletePrivateKey(IChannel &channel, const service::KeyRef &key) const override
    {
        const std::uint8_t object = keyObject(key, false);
        check(channel.setMode(0) << Apdu(0x00, 0xE5, std::uint8_t{0x02}, object), "Delete key");
        // The public part of a generated pair stays on its own: it moves to
        // where public keys alone live, so that a private key written to
        // this reference later does not join it.
        const qv::Buffer left = readPublicTemplate(channel, object);
        if (!left.empty()) {
            const auto parts = parsePublicTemplate(left);
            putData(channel, keyObject(key, true), 0x81, parts.second);
            putData(channel, keyObject(key, true), 0x82, parts.first);
            check(channel.setMode(0) << Apdu(0x00, 0xE5, std::uint8_t{0x01}, object), "Delete key");
        }
        deleteKeyFile(channel, key);
    }
    void deletePublicKey(IChannel &channel, const service::KeyRef &key) const override
    {
        Response answer = channel.setMode(0) << Apdu(0x00, 0xE5, std::uint8_t{0x01}, keyObject(key, true));
        if (answer.getSW() == 0x6A88)
            answer = channel.setMode(0) << Apdu(0x00, 0xE5, std::uint8_t{0x01}, keyObject(key, false));
        check(answer, "Delete key");
        deleteKeyFile(channel, key);
    }
    // The exponent first, the modulus second.
    std::pair<qv::Buffer, qv::Buffer> readPublicKey(IChannel &channel, const service::KeyRef &key) const override
    {
        qv::Buffer data = readPublicTemplate(channel, keyObject(key, true));
        if (data.empty())
            data = readPublicTemplate(channel, keyObject(key, false));
        if (data.empty())
            BOOST_THROW_EXCEPTION(CardException()
                                  << tag_command("Generate asymmetric key pair") << tag_status_code(0x6A88));
        return parsePublicTemplate(data);
    }
    // 7F49 L { 81 L modulus, 82 L exponent }: the exponent and the modulus.
    static std::pair<qv::Buffer, qv::Buffer> parsePublicTemplate(const qv::Buffer &data)
    {
        std::size_t at = 2;
        const std::size_t end = at + lengthAt(data, at);
        qv::Buffer modulus;
        qv::Buffer exponent;
        while (at < end && at < data.size()) {
            const unsigned char tag = data[at++];
            const std::size_t n = lengthAt(data, at);
            if (at + n > data.size())
                break;
            (tag == 0x81 ? modulus : exponent) = qv::Buffer(data.data() + at, n);
            at += n;
        }
        if (modulus.empty() || exponent.empty())
            BOOST_THROW_EXCEPTION(InvalidDataException() << tag_command("Generate asymmetric key pair"));
        return {exponent, modulus};
    }
    void writePrivateKey(IChannel &channel, const service::KeyRef &key,
                         const crypto::spec::PrivateKeySpec &spec) const override
    {
        const auto *rsa = dynamic_cast<const crypto::spec::RsaPrivateCrtKeySpec *>(&spec);
        if (!rsa)
            refuse("Put data");
        const std::uint8_t object = keyObject(key, false);
        putData(channel, object, 0x92, rsa->getP());
        putData(channel, object, 0x93, rsa->getQ());
        putData(channel, object, 0x94, rsa->getQInv());
        putData(channel, object, 0x95, rsa->getDp());
        putData(channel, object, 0x96, rsa->getDq());
        putData(channel, object, 0x97, rsa->getPInv());
        putData(channel, object, 0x82, rsa->getPublicExponent());
    }
    void writePublicKey(IChannel &channel, const service::KeyRef &key,
                        const crypto::spec::PublicKeySpec &spec) const override
    {
        const auto *rsa = dynamic_cast<const crypto::spec::RsaPublicKeySpec *>(&spec);
        if (!rsa)
            refuse("Put data");
        const std::uint8_t object = keyObject(key, true);
        putData(channel, object, 0x81, rsa->getModulus());
        putData(channel, object, 0x82, rsa->getPublicExponent());
    }

    // Cryptography -------------------------------------------------------------
    // Only the raw RSA engines: any other name is refused with it.
    boost::shared_ptr<crypto::IMessageDigest> getMessageDigest(const std::string &) const override { return {}; }
    boost::shared_ptr<crypto::ICipher> getCipher(const std::string &name) const override
    {
        if (name != RSA_ENCRYPTION)
            BOOST_THROW_EXCEPTION(service::UnsupportedAlgorithmException() << service::tag_algorithm(name));
        return boost::make_shared<RsaCipher>();
    }
    boost::shared_ptr<crypto::ISignature> getSignature(const std::string &name) const override
    {
        if (name != RSA_ENCRYPTION)
            BOOST_THROW_EXCEPTION(service::UnsupportedAlgorithmException() << service::tag_algorithm(name));
        return boost::make_shared<RsaSignature>();
    }
    boost::shared_ptr<crypto::IAuthentication> getAuthentication(const std::string &) const override { return {}; }
    // GET CHALLENGE, 256 bytes at most a command; nothing for length 0.
    qv::Buffer getChallenge(IChannel &channel, std::uint64_t length) const override
    {
        qv::Buffer random;
        while (random.size() < length) {
            const std::uint64_t n = std::min<std::uint64_t>(length - random.size(), 256);
            const Response answer = channel.setMode(0) << Apdu(0x00, 0x84, std::uint8_t{0x00}, std::uint8_t{0x00},
                                                               static_cast<std::uint8_t>(n & 0xFF));
            check(answer, "Get challenge");
            const qv::Buffer bytes = answer.getData();
            if (bytes.size() != n)
                BOOST_THROW_EXCEPTION(CardException() << tag_command("Get challenge"));
            random.append(bytes);
        }
        return random;
    }

private:
    // The simulator's PINs allow three tries.
    static constexpr std::uint16_t MAX_PIN_TRIES = 3;

    // The KeyStore object of a key: see the head of this file.
    static std::uint8_t keyObject(const service::KeyRef &key, bool publicAlone)
    {
        if (key.keyNumber == 0 || key.keyNumber > 0xBF || (key.keyNumber & 0x40))
            BOOST_THROW_EXCEPTION(InvalidDataException() << tag_command("Key reference"));
        return static_cast<std::uint8_t>(publicAlone ? (key.keyNumber | 0x40) : key.keyNumber);
    }
    static std::size_t lengthAt(const qv::Buffer &data, std::size_t &at)
    {
        if (at >= data.size())
            return 0;
        std::size_t n = data[at++];
        if (n == 0x81 || n == 0x82) {
            const std::size_t bytes = n & 0x7F;
            n = 0;
            for (std::size_t i = 0; i < bytes && at < data.size(); ++i)
                n = n << 8 | data[at++];
        }
        return n;
    }
    // The public key template of a KeyStore object, empty when it holds no
    // public key; answers in parts are fetched with GET RESPONSE.
    static qv::Buffer readPublicTemplate(IChannel &channel, std::uint8_t object)
    {
        Response answer = channel.setMode(0) << Apdu(0x00, 0x46, std::uint8_t{0x01}, object, std::uint8_t{0x00});
        if (answer.getSW() == 0x6A88)
            return {};
        qv::Buffer data = answer.getData();
        while ((answer.getSW() & 0xFF00) == 0x6100) {
            answer = channel.setMode(0) << Apdu(0x00, 0xC0, std::uint8_t{0x00}, std::uint8_t{0x00},
                                                static_cast<std::uint8_t>(answer.getSW() & 0xFF));
            data.append(answer.getData());
        }
        check(answer, "Generate asymmetric key pair");
        return data;
    }
    static void putData(IChannel &channel, std::uint8_t object, std::uint8_t tag, const qv::Buffer &value)
    {
        // Values longer than one command go in a chain.
        std::size_t done = 0;
        do {
            const std::size_t n = std::min<std::size_t>(value.size() - done, 255);
            const bool last = done + n == value.size();
            check(channel.setMode(0) << Apdu(last ? 0x00 : 0x10, 0xDB, object, tag, qv::Buffer(value.data() + done, n)),
                  "Put data");
            done += n;
        } while (done < value.size());
    }
    void deleteKeyFile(IChannel &channel, const service::KeyRef &key) const
    {
        if (key.fileId.empty())
            return;
        const qv::Buffer fid = enterDfOf(channel, key.fileId, "Delete file");
        const Response answer = channel.setMode(0) << Apdu(0x00, 0xE4, std::uint8_t{0x00}, std::uint8_t{0x00}, fid);
        if (answer.getSW() != 0x6A82)
            check(answer, "Delete file");
    }
    static void checkPin(const Response &answer, const char *command)
    {
        const std::uint16_t sw = answer.getSW();
        if ((sw & 0xFFF0) == 0x63C0 || sw == 0x6983)
            BOOST_THROW_EXCEPTION(VerificationException(sw == 0x6983 ? -1 : static_cast<std::int16_t>(sw & 0x0F))
                                  << tag_command(command) << tag_status_code(sw));
        check(answer, command);
    }

    // READ and UPDATE BINARY address 15 bits; the top bit of P1 selects by
    // short identifier.
    // Makes the DF of the file current and returns the file's own
    // two-byte identifier.
    qv::Buffer enterDfOf(IChannel &channel, const qv::Buffer &fileId, const char *command) const
    {
        if (fileId.size() != 2 && fileId.size() != 4)
            BOOST_THROW_EXCEPTION(InvalidDataException() << tag_command(command));
        if (childCurrent_) {
            check(channel.setMode(0) << Apdu(0x00, 0xA4, std::uint8_t{0x03}, std::uint8_t{0x0C}), command);
            childCurrent_ = false;
        }
        if (fileId.size() == 2)
            return fileId;
        check(channel.setMode(0) << Apdu(0x00, 0xA4, std::uint8_t{0x01}, std::uint8_t{0x0C},
                                         qv::Buffer(fileId.data(), 2)),
              command);
        childCurrent_ = true;
        return qv::Buffer(fileId.data() + 2, 2);
    }
    static std::uint16_t p1p2(std::size_t offset, const char *command)
    {
        if (offset > 0x7FFF)
            BOOST_THROW_EXCEPTION(InvalidDataException() << tag_command(command));
        return static_cast<std::uint16_t>(offset);
    }
    static void check(const Response &answer, const char *command)
    {
        if (answer.getSW() != 0x9000)
            BOOST_THROW_EXCEPTION(CardException() << tag_command(command) << tag_status_code(answer.getSW()));
    }

    qv::Buffer atr_;
    std::string protocol_;
    std::vector<std::string> algorithms_;
    PinLengthRange pinLengths_;
    ExtraInfo extraInfo_;
    mutable bool childCurrent_ = false;
};

class TestCardPlugin : public ICardPlugin
{
public:
    void initialize(plugin::IContext &) override {}
    void start() override {}
    void stop() override {}
    void finalize() override {}
    boost::shared_ptr<ICard> createCard(IChannel &channel, const qv::Buffer &atr) override
    {
        if (atr.toHex() != PKCS15_ATR)
            return {};
        return boost::shared_ptr<TestCard>(new TestCard(atr, channel.getProtocol()));
    }
};

plugin::IPlugin *createPlugin()
{
    return new TestCardPlugin();
}

void destroyPlugin(plugin::IPlugin *object)
{
    delete object;
}

} // namespace

extern "C" QV_VISIBLE void QueryPlugin(plugin::Info *info)
{
    info->major = 0;
    info->minor = 0;
    info->create = createPlugin;
    info->destroy = destroyPlugin;
}
