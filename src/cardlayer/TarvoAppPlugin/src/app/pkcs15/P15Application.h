#ifndef APP_PKCS15_P15APPLICATION_H
#define APP_PKCS15_P15APPLICATION_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "app/IApplication.h"
#include "app/object/ICardObjectRepository.h"
#include "app/pkcs15/fs/AppObjectType.h"
#include "card/service/KeyRef.h"
#include "qv/Buffer.h"

namespace card
{
class IApplet;
class IBaseInterface;
class ICard;
namespace service
{
class IAsymmetricKeyManagementService;
class ICryptographyService;
class IFileAccessService;
class IFileSystemService;
class IPinManagementService;
} // namespace service
} // namespace card

namespace app
{
namespace pkcs15
{

namespace fs
{
class ODF;
class P15File;
} // namespace fs

// The bytes of file identifier n, big-endian and as short as the value
// allows: 4 bytes from 0x10000, else 2 when a bit of 0xFF00 is set, else 1
// when one of 0xFF is, none for 0.
qv::Buffer toFileIdBuffer(unsigned int n);

// One algorithm the application offers.
struct AlgorithmInfo {
    std::string oid;          // dotted algorithm OID
    std::string digestOid;    // dotted digest OID; empty when the host does not hash
    std::string digestOidHex; // upper-case hex of the digest OID's content octets
};

// The PKCS#15 application on a card (card mode) or inside the maker's
// PKCS#15 applet (applet mode); the mode is fixed at construction.
class P15Application : public IApplication,
                       public app::object::ICardObjectRepository,
                       public app::object::ICardObjectFactory,
                       public boost::enable_shared_from_this<P15Application>
{
public:
    // The re-select clock; steady, so that setting the system clock does not
    // hold re-selection back.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    P15Application(const boost::shared_ptr<const card::ICard> &card, const std::string &label,
                   const std::string &configPath);
    P15Application(const boost::shared_ptr<card::IApplet> &applet, const std::string &label,
                   const std::string &configPath);
    ~P15Application() override;
    P15Application(const P15Application &) = delete;
    P15Application &operator=(const P15Application &) = delete;

    const std::vector<AccessControlRule> &getAccessControlRules() const override;
    void clearCache() override;
    const std::string &getAID() const override;
    void select(card::IChannel &channel) const override;
    void wipe(card::IChannel &channel) override;
    void interceptionHook1(IInterceptionContext &context) const override;
    void interceptionHook2(IInterceptionContext &context) const override;
    void interceptionHook3(IInterceptionContext &context) const override;
    std::vector<std::string> getSupportedAlgorithms(int kind) const override;
    boost::shared_ptr<crypto::IMessageDigest> getMessageDigest(const std::string &oid) const override;
    boost::shared_ptr<crypto::ISignature> getSignature(const std::string &oid) const override;
    boost::shared_ptr<crypto::ICipher> getCipher(const std::string &oid) const override;
    boost::shared_ptr<crypto::IRandom> getRandom() const override;
    boost::shared_ptr<crypto::IKeyPairGenerator> getKeyPairGenerator(const std::string &oid) const override;

    // The object's own read, write or remove with this application; only
    // PKCS#15 objects are accepted.
    void readCardObject(card::IChannel &channel, app::object::ICardObject &object) const override;
    void writeCardObject(card::IChannel &channel, const app::object::ICardObject &object) const override;
    void deleteCardObject(card::IChannel &channel, const app::object::ICardObject &object) const override;
    // The directory readers come with the object kinds; until then these
    // are refused.
    boost::shared_ptr<app::object::IApplicationInfo> getApplicationInfo(card::IChannel &channel) const override;
    std::vector<boost::shared_ptr<app::object::IPin>> getPins(card::IChannel &channel) const override;
    std::vector<boost::shared_ptr<app::object::ICertificate>> getCertificates(card::IChannel &channel) const override;
    std::vector<boost::shared_ptr<app::object::IDataObject>> getDataObjects(card::IChannel &channel) const override;
    std::vector<boost::shared_ptr<app::object::IPrivateKey>> getPrivateKeys(card::IChannel &channel) const override;
    std::vector<boost::shared_ptr<app::object::IPublicKey>> getPublicKeys(card::IChannel &channel) const override;
    // Secret keys are not kept.
    std::vector<boost::shared_ptr<app::object::ISecretKey>> getSecretKeys(card::IChannel &channel) const override;

    boost::shared_ptr<app::object::ICertificate>
    createCertificate(app::object::ICertificate::CertificateType type,
                      const std::vector<AccessControlRule> &rules) const override;
    boost::shared_ptr<app::object::IPublicKey>
    createPublicKey(app::object::IPublicKey::PublicKeyType type,
                    const std::vector<AccessControlRule> &rules) const override;
    boost::shared_ptr<app::object::IPrivateKey>
    createPrivateKey(app::object::IPrivateKey::PrivateKeyType type,
                     const std::vector<AccessControlRule> &rules) const override;
    boost::shared_ptr<app::object::ISecretKey>
    createSecretKey(app::object::ISecretKey::SecretKeyType type,
                    const std::vector<AccessControlRule> &rules) const override;
    boost::shared_ptr<app::object::IDataObject>
    createDataObject(app::object::IDataObject::DataObjectType type,
                     const std::vector<AccessControlRule> &rules) const override;

    const card::service::IFileAccessService &getFileAccessService() const;
    const card::service::IFileSystemService &getFileSystemService() const;
    const card::service::IPinManagementService &getPinManagementService() const;
    const card::service::IAsymmetricKeyManagementService &getAsymmetricKeyManagementService() const;
    const card::service::ICryptographyService &getCryptographyService() const;
    std::int32_t getPinInfoWaitingTime() const;

    // Both ends included.
    std::pair<unsigned int, unsigned int> getFileIdRange(fs::AppObjectType type) const;
    std::pair<unsigned int, unsigned int> getKeyIdRange(fs::AppObjectType type) const;

    bool isAppletMode() const { return appletMode; }
    bool isWipeForced() const { return wipeForce; }
    std::int32_t getReselectInterval() const { return reselectInterval; }
    // The algorithm table entries of one kind, in table order.
    const std::vector<AlgorithmInfo> &getAlgorithmInfos(int kind) const;

    // One entry of a directory file as recorded: the object's entry key, the
    // entry's offset in the file and its DER encoding.
    struct EncodedEntry {
        qv::Buffer key;
        std::uint16_t offset = 0;
        qv::Buffer encoded;
    };

    // Records, replaces or (for empty encoded) removes the entry of the
    // object with this key in the file's record and returns the bytes to
    // write at the file's writeOffset: the changed entry, every entry
    // behind it at its new place, and the end mark 00 00 (only the entry
    // when its length is unchanged). Refused changes leave the record as
    // it was.
    qv::Buffer updateEncodedAttributes(const fs::P15File *file, const qv::Buffer &key, const qv::Buffer &encoded) const;
    // The reader's record of the next entry of a file, at its offset in the
    // file (not before endOffset), without looking for its key (the reader
    // has made sure it is new): reading N entries stays linear. An entry the
    // reader skipped leaves a gap, so the offset is the file's, not the sum
    // of the recorded sizes.
    void appendEncodedEntry(const fs::P15File *file, const qv::Buffer &key, const qv::Buffer &encoded,
                            std::uint16_t offset) const;
    // The entry recorded under oldKey keeps its place under newKey; nothing
    // when none is recorded.
    void renameEncodedEntry(const fs::P15File *file, const qv::Buffer &oldKey, const qv::Buffer &newKey) const;
    // Where the file's recorded entries end: 0 without any.
    std::uint16_t recordedEnd(const fs::P15File *file) const;
    // Forgets the file's entries; the next entry goes to offset 0.
    void clearContent(const fs::P15File *file) const;
    // The recorded entries of one directory-file kind, in file order.
    const std::vector<EncodedEntry> &getEncodedEntries(int fileType) const;

    // The first identifier of the kind's file range that no recorded entry
    // uses as its key.
    qv::Buffer getFreeFileId(fs::AppObjectType type) const;
    // The first key reference of the kind's range that no recorded key
    // entry starts with, with the key file's path (empty in applet mode);
    // app::OutOfMemoryException when there is none.
    card::service::KeyRef getFreeKeyReference(fs::AppObjectType type) const;
    // The same, also passing over the references whose key file is on the
    // card without an entry.
    card::service::KeyRef getFreeKeyReference(card::IChannel &channel, fs::AppObjectType type) const;
    // One key reference free in both key directories, after reading those
    // not read yet, whose key files are not on the card: the public key's
    // (first) and the private key's, their key-file paths from the public
    // and the private key ranges (empty in applet mode);
    // app::OutOfMemoryException when there is none.
    std::pair<card::service::KeyRef, card::service::KeyRef> getFreeKeyPairReference(card::IChannel &channel,
                                                                                    unsigned short modulusBits) const;

    // The EF.ODF object, made on first need; it holds this application
    // weakly, so the application must be owned by a shared pointer.
    const boost::shared_ptr<fs::ODF> &getODF() const;

    // Replaces the re-select clock (tests).
    void setClock(Clock clock);
    // The card may no longer have this application current: the card
    // services select other files (the Halcyte services the MF among them)
    // and other applications share the card. The next select() selects
    // whatever the interval says.
    void forgetSelection() const;

private:
    void construct(const boost::shared_ptr<const card::IBaseInterface> &base);
    void initServices(const boost::shared_ptr<const card::IBaseInterface> &base);
    void initFileIdRanges();
    void initKeyIdRanges();
    void initAccessControlRules();
    void initAlgorithms();
    void readConfiguration();
    void selectNow(card::IChannel &channel) const;
    // The forced wipe: every key and object file the ranges can produce,
    // refusals of the card ignored, then the four directory files emptied.
    void wipeAll(card::IChannel &channel);
    std::vector<EncodedEntry> &entriesOf(const fs::P15File *file) const;
    // Whether a key file may be on the card: one that no directory lists
    // still holds its reference, and so does one whose SELECT fails with
    // any status word but "file not found". A SELECT that fails without a
    // status word throws card::ChannelException. An empty path (applet
    // mode) names no file.
    bool keyFileExists(card::IChannel &channel, const qv::Buffer &fileId) const;
    card::service::KeyRef freeKeyReference(fs::AppObjectType type, card::IChannel *channel) const;

    boost::shared_ptr<const card::ICard> cardObject;
    boost::shared_ptr<card::IApplet> appletObject;
    const std::string aid;
    const std::string label;
    const std::string configPath;
    const bool appletMode;
    bool wipeForce = false;
    std::int32_t reselectInterval = 0;
    std::int32_t pinInfoWaitingTime = 0;
    Clock clock;
    // Empty until a selection is recorded (only with a positive interval)
    // and again once the card may have moved away from the application.
    mutable boost::optional<std::chrono::steady_clock::time_point> lastSelectTime;

    boost::shared_ptr<const card::service::IFileAccessService> fileAccessService;
    boost::shared_ptr<const card::service::IFileSystemService> fileSystemService;
    boost::shared_ptr<const card::service::IPinManagementService> pinManagementService;
    boost::shared_ptr<const card::service::IAsymmetricKeyManagementService> asymmetricKeyManagementService;
    boost::shared_ptr<const card::service::ICryptographyService> cryptographyService;

    std::vector<AccessControlRule> accessControlRules;
    std::map<int, std::vector<AlgorithmInfo>> algorithms;
    std::map<fs::AppObjectType, std::pair<unsigned int, unsigned int>> fileIdRanges;
    std::map<fs::AppObjectType, std::pair<unsigned int, unsigned int>> keyIdRanges;
    mutable boost::shared_ptr<fs::ODF> odf;
    // The record of entries, one list per directory-file kind.
    mutable std::vector<EncodedEntry> encodedEntries[6];
};

} // namespace pkcs15
} // namespace app

#endif
