// A card plug-in for the PKCS#15 application's rig and end-to-end tests: it
// stands in for the maker's card service until that exists. It knows one
// card, the simulator's "pkcs15" profile, by its ATR; the card is no Java
// card, and its one object offers "Card" and the five services of the
// PKCS#15 application over plain ISO 7816-4 commands, one command per
// service call:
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
    void createFile(IChannel &channel, const service::IFileCreationParams &, const qv::Buffer &fileId,
                    std::uint16_t size) const override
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
    void verifyPin(IChannel &, const service::PinRef &, const qv::Buffer &) const override { refuse("Verify"); }
    void changePin(IChannel &, const service::PinRef &, const qv::Buffer &, const qv::Buffer &) const override
    {
        refuse("Change reference data");
    }
    void unblockPin(IChannel &, const service::PinRef &, const qv::Buffer &) const override
    {
        refuse("Reset retry counter");
    }
    void deauthenticatePin(IChannel &, const service::PinRef &) const override { refuse("Verify"); }
    PinInfo getPinInfo(IChannel &, const service::PinRef &) const override { refuse("Verify"); }

    // Keys -------------------------------------------------------------------
    void generateKeyPair(IChannel &, const service::KeyRef &, const service::KeyRef &) const override
    {
        refuse("Generate asymmetric key pair");
    }
    void deletePrivateKey(IChannel &, const service::KeyRef &) const override { refuse("Delete key"); }
    void deletePublicKey(IChannel &, const service::KeyRef &) const override { refuse("Delete key"); }
    std::pair<qv::Buffer, qv::Buffer> readPublicKey(IChannel &, const service::KeyRef &) const override
    {
        refuse("Read public key");
    }
    void writePrivateKey(IChannel &, const service::KeyRef &, const crypto::spec::PrivateKeySpec &) const override
    {
        refuse("Put key");
    }
    void writePublicKey(IChannel &, const service::KeyRef &, const crypto::spec::PublicKeySpec &) const override
    {
        refuse("Put key");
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
