#include "app/pkcs15/P15Application.h"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/pkcs15/Raise.h"
#include "app/pkcs15/detail/Settings.h"
#include "app/pkcs15/detail/util.h"
#include "app/pkcs15/fs/ODF.h"
#include "app/pkcs15/fs/P15File.h"
#include "app/pkcs15/impl/Generators.h"
#include "app/pkcs15/impl/RsaEngines.h"
#include "app/pkcs15/object/AbstractP15Object.h"
#include "app/pkcs15/object/P15DataObject.h"
#include "app/pkcs15/object/P15RsaPrivateKey.h"
#include "app/pkcs15/object/P15RsaPublicKey.h"
#include "app/pkcs15/object/P15X509Certificate.h"
#include "card/CardException.h"
#include "card/IApplet.h"
#include "card/ICard.h"
#include "card/InterfaceNames.h"
#include "card/service/IAsymmetricKeyManagementService.h"
#include "card/service/ICryptographyService.h"
#include "card/service/IFileAccessService.h"
#include "card/service/IFileSystemService.h"
#include "card/service/IPinManagementService.h"
#include "qv/Log.h"
#include "qv/platform/LoadCheck.h"

namespace app
{
namespace pkcs15
{

namespace
{

// A0 00 00 00 63 "PKCS-15"
const char AID_BYTES[] = "\xA0\x00\x00\x00\x63\x50\x4B\x43\x53\x2D\x31\x35";

const char RSA_ENCRYPTION[] = "1.2.840.113549.1.1.1";

// The card's answer to a SELECT of a file that is not there.
constexpr std::uint16_t fileNotFound = 0x6A82;

#define P15_SCOPE qv::Log log(typeid(P15Application), __PRETTY_FUNCTION__)

template <class Service>
void lookUp(const boost::shared_ptr<const card::IBaseInterface> &base, const char *name, const char *missing,
            boost::shared_ptr<const Service> &member)
{
    // A name the object offers but whose object is not the service counts as
    // missing: an empty service would only fail later, on first use.
    if (base->hasInterface(name))
        member = boost::dynamic_pointer_cast<const Service>(base->getInterface(name));
    if (!member)
        APP_RAISE(ApplicationException, missing);
}

// The file's text when it is a regular file of root or this user that no one
// else may write; checked on the opened file so that a file swapped after
// the look-up is not read. Empty optional otherwise.
boost::optional<std::string> readTrustedFile(const std::string &path, qv::Log &log)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return boost::none;
    struct stat status {
    };
    bool trusted = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (trusted)
        trusted = (status.st_uid == 0 || status.st_uid == ::geteuid()) && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (!trusted) {
        ::close(fd);
        log.error(qv::platform::untrustedFileText(path));
        return boost::none;
    }
    std::string text;
    char block[4096];
    for (;;) {
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ::close(fd);
            if (got < 0)
                return boost::none;
            return text;
        }
        text.append(block, static_cast<std::size_t>(got));
    }
}

} // namespace

P15Application::P15Application(const boost::shared_ptr<const card::ICard> &card, const std::string &name,
                               const std::string &settingsPath)
    : cardObject(card), aid(AID_BYTES, sizeof AID_BYTES - 1), label(name), configPath(settingsPath), appletMode(false),
      clock([] { return std::chrono::steady_clock::now(); })
{
    construct(cardObject);
}

P15Application::P15Application(const boost::shared_ptr<card::IApplet> &applet, const std::string &name,
                               const std::string &settingsPath)
    : appletObject(applet), aid(AID_BYTES, sizeof AID_BYTES - 1), label(name), configPath(settingsPath),
      appletMode(true), clock([] { return std::chrono::steady_clock::now(); })
{
    construct(appletObject);
}

P15Application::~P15Application() = default;

void P15Application::construct(const boost::shared_ptr<const card::IBaseInterface> &base)
{
    initServices(base);
    initFileIdRanges();
    initKeyIdRanges();
    initAccessControlRules();
    initAlgorithms();
    readConfiguration();
}

void P15Application::initServices(const boost::shared_ptr<const card::IBaseInterface> &base)
{
    namespace names = card::interfaces;
    lookUp(base, names::PIN_MANAGEMENT_SERVICE, "required interface not found: PinManagementService",
           pinManagementService);
    lookUp(base, names::FILE_ACCESS_SERVICE, "required interface not found: FileAccessService", fileAccessService);
    lookUp(base, names::FILE_SYSTEM_SERVICE, "required interface not found: FileSystemService", fileSystemService);
    lookUp(base, names::CRYPTOGRAPHY_SERVICE, "required interface not found: CryptographyService", cryptographyService);
    lookUp(base, names::ASYMMETRIC_KEY_MANAGEMENT_SERVICE,
           "required interface not found: AsymmetricKeyManagementService", asymmetricKeyManagementService);
}

void P15Application::initFileIdRanges()
{
    if (appletMode) {
        fileIdRanges[fs::DataObject] = {0x0D81, 0x0DFF};
        fileIdRanges[fs::ProtectedObject] = {0x0D01, 0x0D80};
        fileIdRanges[fs::Certificate] = {0xC001, 0xC03F};
        return;
    }
    // Data objects and certificates live in DF02: their paths carry it.
    fileIdRanges[fs::DataObject] = {0xDF020D81, 0xDF020DFF};
    fileIdRanges[fs::ProtectedObject] = {0x0D01, 0x0D80};
    fileIdRanges[fs::Certificate] = {0xDF02C001, 0xDF02C03F};
    fileIdRanges[fs::PublicKey1024] = {0x0E01, 0x0E06};
    fileIdRanges[fs::PrivateKey1024] = {0x0F01, 0x0F06};
    fileIdRanges[fs::PublicKey1536] = {0x0E07, 0x0E0C};
    fileIdRanges[fs::PrivateKey1536] = {0x0F07, 0x0F0C};
    fileIdRanges[fs::PublicKey2048] = {0x0E0D, 0x0E12};
    fileIdRanges[fs::PrivateKey2048] = {0x0F0D, 0x0F12};
}

void P15Application::initKeyIdRanges()
{
    // A public and a private key of one size share the range.
    const auto set = [this](fs::AppObjectType publicKey, fs::AppObjectType privateKey, unsigned int first,
                            unsigned int last) {
        keyIdRanges[publicKey] = {first, last};
        keyIdRanges[privateKey] = {first, last};
    };
    if (appletMode) {
        set(fs::PublicKey1024, fs::PrivateKey1024, 0, 31);
        set(fs::PublicKey1536, fs::PrivateKey1536, 0, 31);
        set(fs::PublicKey2048, fs::PrivateKey2048, 0, 31);
    } else {
        set(fs::PublicKey1024, fs::PrivateKey1024, 1, 6);
        set(fs::PublicKey1536, fs::PrivateKey1536, 7, 12);
        set(fs::PublicKey2048, fs::PrivateKey2048, 13, 18);
    }
}

void P15Application::initAccessControlRules()
{
    const auto authId = [](std::uint8_t id) -> SecurityConditionPtr {
        return boost::shared_ptr<AuthIdSecurityCondition>(new AuthIdSecurityCondition(qv::Buffer(&id, 1)));
    };
    accessControlRules.emplace_back(AccessControlRule::DELETE, authId(0x04));
    accessControlRules.emplace_back(
        AccessControlRule::AccessMode(0x1C0),
        boost::shared_ptr<OrSecurityCondition>(new OrSecurityCondition({authId(0x04), authId(0x05)})));
    // The card creates no file in its data DF, where public certificates
    // and data objects go, unless one of the PINs is verified there; the
    // service leaves a PIN on the card only for what a rule names, so the
    // creation of public objects (0x20) names them too. The applet creates
    // public files for anyone.
    if (!appletMode)
        accessControlRules.emplace_back(
            AccessControlRule::AccessMode(0x20),
            boost::shared_ptr<OrSecurityCondition>(new OrSecurityCondition({authId(0x04), authId(0x05)})));
}

void P15Application::initAlgorithms()
{
    const std::string rsa = "1.2.840.113549.1.1.1";
    algorithms[SIGNATURE_ALGORITHMS] = {
        {rsa, "", ""},
        {"1.2.840.113549.1.1.5", "1.3.14.3.2.26", "2B0E03021A"},
        {"1.2.840.113549.1.1.14", "2.16.840.1.101.3.4.2.4", "608648016503040204"},
        {"1.2.840.113549.1.1.11", "2.16.840.1.101.3.4.2.1", "608648016503040201"},
        {"1.2.840.113549.1.1.12", "2.16.840.1.101.3.4.2.2", "608648016503040202"},
        {"1.2.840.113549.1.1.13", "2.16.840.1.101.3.4.2.3", "608648016503040203"},
        {"1.3.36.3.3.1.3", "1.3.36.3.2.2", "2B24030202"},
        {"1.3.36.3.3.1.2", "1.3.36.3.2.1", "2B24030201"},
        {"1.2.840.113549.1.1.2", "1.2.840.113549.2.2", "2A864886F70D0202"},
        {"1.2.840.113549.1.1.4", "1.2.840.113549.2.5", "2A864886F70D0205"},
    };
    algorithms[CIPHER_ALGORITHMS] = {{rsa, "", ""}};
}

void P15Application::readConfiguration()
{
    if (configPath.empty())
        return;
    qv::Log log;
    const boost::optional<std::string> text = readTrustedFile(configPath, log);
    if (!text)
        return;
    detail::Settings settings;
    detail::readSettings(*text, settings);
    reselectInterval = settings.reselectInterval;
    pinInfoWaitingTime = settings.pinInfoWaitingTime;
    wipeForce = settings.wipeForce;
}

const std::vector<AccessControlRule> &P15Application::getAccessControlRules() const
{
    return accessControlRules;
}

void P15Application::clearCache()
{
    forgetSelection();
    odf.reset();
}

const boost::shared_ptr<fs::ODF> &P15Application::getODF() const
{
    forgetSelection();
    if (!odf)
        odf.reset(new fs::ODF(pinManagementService, shared_from_this()));
    return odf;
}

const std::string &P15Application::getAID() const
{
    return aid;
}

void P15Application::selectNow(card::IChannel &channel) const
{
    if (appletMode)
        appletObject->select(channel);
    else
        cardObject->selectApplication(channel, aid);
}

void P15Application::forgetSelection() const
{
    lastSelectTime.reset();
}

void P15Application::select(card::IChannel &channel) const
{
    P15_SCOPE;
    if (!lastSelectTime) {
        selectNow(channel);
        if (reselectInterval > 0) {
            log.addParamOut("WT: ", static_cast<int>(reselectInterval));
            lastSelectTime = clock();
        }
        return;
    }
    const auto now = clock();
    if (now - *lastSelectTime > std::chrono::milliseconds(reselectInterval)) {
        selectNow(channel);
        lastSelectTime = now;
    }
}

void P15Application::interceptionHook1(IInterceptionContext &) const {}

void P15Application::interceptionHook2(IInterceptionContext &) const {}

void P15Application::interceptionHook3(IInterceptionContext &) const {}

std::vector<std::string> P15Application::getSupportedAlgorithms(int kind) const
{
    std::vector<std::string> oids;
    for (const AlgorithmInfo &info : getAlgorithmInfos(kind))
        oids.push_back(info.oid);
    return oids;
}

const std::vector<AlgorithmInfo> &P15Application::getAlgorithmInfos(int kind) const
{
    static const std::vector<AlgorithmInfo> none;
    const auto found = algorithms.find(kind);
    return found == algorithms.end() ? none : found->second;
}

boost::shared_ptr<crypto::IMessageDigest> P15Application::getMessageDigest(const std::string &) const
{
    APP_RAISE(OperationNotSupportedException, "getMessageDigest not supported");
}

namespace
{

// The card's engine for the name, empty when the card refuses the name.
template <class Engine, class Get> boost::shared_ptr<Engine> cardEngine(Get get)
{
    try {
        return get();
    } catch (const card::service::UnsupportedAlgorithmException &) {
        return {};
    }
}

} // namespace

boost::shared_ptr<crypto::ISignature> P15Application::getSignature(const std::string &oid) const
{
    forgetSelection();
    const std::vector<std::string> &own = appletMode ? appletObject->getAlgorithms() : cardObject->getAlgorithms();
    const auto signature = [this](const std::string &name) {
        return cardEngine<card::crypto::ISignature>([&] { return cryptographyService->getSignature(name); });
    };
    if (std::find(own.begin(), own.end(), oid) != own.end()) {
        const boost::shared_ptr<card::crypto::ISignature> engine = signature(oid);
        if (!engine)
            APP_RAISE(ApplicationException, "failed to get signature algorithm implementation for oid");
        return boost::make_shared<impl::RsaSignatureEngine>(engine);
    }
    const std::vector<AlgorithmInfo> &table = getAlgorithmInfos(SIGNATURE_ALGORITHMS);
    const auto entry =
        std::find_if(table.begin(), table.end(), [&](const AlgorithmInfo &info) { return info.oid == oid; });
    if (entry == table.end())
        APP_RAISE(ApplicationException, "unsupported signature algorithm");
    const boost::shared_ptr<card::crypto::ISignature> engine = signature(RSA_ENCRYPTION);
    if (!engine)
        APP_RAISE(ApplicationException, "failed to get signature algorithm implementation for rsaEncryption");
    return boost::make_shared<impl::RsaSignatureEngine>(engine, *entry);
}

boost::shared_ptr<crypto::ICipher> P15Application::getCipher(const std::string &oid) const
{
    forgetSelection();
    const boost::shared_ptr<card::crypto::ICipher> engine =
        cardEngine<card::crypto::ICipher>([&] { return cryptographyService->getCipher(oid); });
    if (!engine)
        APP_RAISE(ApplicationException, "failed to get cipher algorithm implementation for oid");
    return boost::make_shared<impl::RsaCipherEngine>(engine);
}

boost::shared_ptr<crypto::IRandom> P15Application::getRandom() const
{
    forgetSelection();
    return boost::make_shared<impl::RandomGenerator>(cryptographyService);
}

boost::shared_ptr<crypto::IKeyPairGenerator> P15Application::getKeyPairGenerator(const std::string &oid) const
{
    forgetSelection();
    if (oid != RSA_ENCRYPTION)
        APP_RAISE(InvalidDataException, "KeyPairGenerator for given oid not supported");
    return boost::make_shared<impl::RsaKeyPairGenerator>(shared_from_this());
}

const card::service::IFileAccessService &P15Application::getFileAccessService() const
{
    return *fileAccessService;
}

const card::service::IFileSystemService &P15Application::getFileSystemService() const
{
    return *fileSystemService;
}

const card::service::IPinManagementService &P15Application::getPinManagementService() const
{
    return *pinManagementService;
}

const card::service::IAsymmetricKeyManagementService &P15Application::getAsymmetricKeyManagementService() const
{
    return *asymmetricKeyManagementService;
}

const card::service::ICryptographyService &P15Application::getCryptographyService() const
{
    return *cryptographyService;
}

std::int32_t P15Application::getPinInfoWaitingTime() const
{
    return pinInfoWaitingTime;
}

std::pair<unsigned int, unsigned int> P15Application::getFileIdRange(fs::AppObjectType type) const
{
    const auto found = fileIdRanges.find(type);
    if (found == fileIdRanges.end())
        APP_RAISE(ApplicationException, "File id range for requested object type not found");
    return found->second;
}

std::pair<unsigned int, unsigned int> P15Application::getKeyIdRange(fs::AppObjectType type) const
{
    const auto found = keyIdRanges.find(type);
    if (found == keyIdRanges.end())
        APP_RAISE(ApplicationException, "Key id range for requested object type not found");
    return found->second;
}

qv::Buffer toFileIdBuffer(unsigned int n)
{
    qv::Buffer bytes;
    const int length = n >= 0x10000 ? 4 : (n & 0xFF00) ? 2 : (n & 0xFF) ? 1 : 0;
    for (int at = length - 1; at >= 0; --at)
        bytes.append(static_cast<unsigned char>(n >> (8 * at)));
    return bytes;
}

std::vector<P15Application::EncodedEntry> &P15Application::entriesOf(const fs::P15File *file) const
{
    const int type = file ? file->fileType : -1;
    if (type < fs::P15File::EF_CDF || type > fs::P15File::EF_TokenInfo)
        APP_RAISE(ApplicationException, "unable to update encoded attributes for requested file id");
    return encodedEntries[type];
}

const std::vector<P15Application::EncodedEntry> &P15Application::getEncodedEntries(int fileType) const
{
    static const std::vector<EncodedEntry> none;
    return fileType >= fs::P15File::EF_CDF && fileType <= fs::P15File::EF_TokenInfo ? encodedEntries[fileType] : none;
}

namespace
{

// Offsets are 16-bit on the card: the entries and the end mark behind them
// must lie within the first 65,536 bytes.
const long FILE_SPACE = 0x10000;

qv::Buffer withEndMark(qv::Buffer bytes)
{
    bytes.append(0x00);
    bytes.append(0x00);
    return bytes;
}

} // namespace

void P15Application::appendEncodedEntry(const fs::P15File *file, const qv::Buffer &key, const qv::Buffer &encoded,
                                        std::uint16_t offset) const
{
    std::vector<EncodedEntry> &entries = entriesOf(file);
    if (offset < file->endOffset)
        APP_RAISE(ApplicationException, "invalid offset");
    const long at = offset;
    if (at + static_cast<long>(encoded.size()) + 2 > FILE_SPACE)
        APP_RAISE(OutOfMemoryException, "directory file full");
    entries.push_back({key, offset, encoded});
    file->endOffset = static_cast<std::uint16_t>(at + static_cast<long>(encoded.size()));
}

void P15Application::renameEncodedEntry(const fs::P15File *file, const qv::Buffer &oldKey,
                                        const qv::Buffer &newKey) const
{
    for (EncodedEntry &entry : entriesOf(file))
        if (entry.key == oldKey) {
            entry.key = newKey;
            return;
        }
}

qv::Buffer P15Application::updateEncodedAttributes(const fs::P15File *file, const qv::Buffer &key,
                                                   const qv::Buffer &encoded) const
{
    std::vector<EncodedEntry> &entries = entriesOf(file);
    const long end = file->endOffset;
    auto found = entries.begin();
    while (found != entries.end() && !(found->key == key))
        ++found;

    if (found == entries.end()) {
        if (end + static_cast<long>(encoded.size()) + 2 > FILE_SPACE)
            APP_RAISE(OutOfMemoryException, "directory file full");
        entries.push_back({key, static_cast<std::uint16_t>(end), encoded});
        file->writeOffset = static_cast<std::uint16_t>(end);
        file->endOffset = static_cast<std::uint16_t>(end + static_cast<long>(encoded.size()));
        return withEndMark(encoded);
    }

    const long at = found->offset;
    const long delta = static_cast<long>(encoded.size()) - static_cast<long>(found->encoded.size());
    if (delta == 0 && !encoded.empty()) {
        found->encoded = encoded;
        file->writeOffset = static_cast<std::uint16_t>(at);
        return encoded;
    }
    if (end + delta + 2 > FILE_SPACE)
        APP_RAISE(OutOfMemoryException, "directory file full");
    // An end offset that lost track of the entries would wrap below 0.
    if (end + delta < at)
        APP_RAISE(ApplicationException, "invalid offset");

    // Checked before anything changes, so that a refusal leaves the record
    // as it was. The tail is the changed entry and every entry behind it in
    // the list (file order); an empty entry recorded at the same offset
    // before the changed one keeps its place, one behind it moves.
    const std::size_t index = static_cast<std::size_t>(found - entries.begin());
    std::size_t tailSize = encoded.size() + 2;
    for (std::size_t i = index + 1; i < entries.size(); ++i) {
        if (entries[i].offset + delta < 0)
            APP_RAISE(ApplicationException, "invalid offset");
        tailSize += entries[i].encoded.size();
    }
    // What a shrinking change frees at the end is overwritten with zeros up
    // to the old end: no byte of a removed entry stays readable behind the
    // new end mark. The buffer starts zeroed.
    if (delta < 0)
        tailSize = std::max(tailSize, static_cast<std::size_t>(end - at));
    qv::Buffer tail(tailSize);
    unsigned char *out = tail.data();
    std::size_t next = index;
    if (encoded.empty()) {
        entries.erase(found);
    } else {
        found->encoded = encoded;
        std::memcpy(out, encoded.data(), encoded.size());
        out += encoded.size();
        ++next;
    }
    for (; next < entries.size(); ++next) {
        EncodedEntry &behind = entries[next];
        behind.offset = static_cast<std::uint16_t>(behind.offset + delta);
        if (!behind.encoded.empty())
            std::memcpy(out, behind.encoded.data(), behind.encoded.size());
        out += behind.encoded.size();
    }
    out[0] = 0x00; // the end mark
    out[1] = 0x00;
    file->endOffset = static_cast<std::uint16_t>(end + delta);
    file->writeOffset = static_cast<std::uint16_t>(at);
    return tail;
}

std::uint16_t P15Application::recordedEnd(const fs::P15File *file) const
{
    long end = 0;
    for (const EncodedEntry &entry : entriesOf(file))
        end = std::max(end, static_cast<long>(entry.offset) + static_cast<long>(entry.encoded.size()));
    // Recorded entries lie within the file's 16-bit offsets.
    return static_cast<std::uint16_t>(std::min(end, FILE_SPACE - 1));
}

void P15Application::clearContent(const fs::P15File *file) const
{
    entriesOf(file).clear();
    file->endOffset = 0;
}

qv::Buffer P15Application::getFreeFileId(fs::AppObjectType type) const
{
    const auto range = getFileIdRange(type);
    if (range.first > range.second)
        APP_RAISE(ApplicationException, "invalid argument: lower bound > upper bound");
    std::vector<const std::vector<EncodedEntry> *> used;
    switch (type) {
    case fs::DataObject:
        used = {&encodedEntries[fs::P15File::EF_DODF]};
        break;
    case fs::ProtectedObject:
        used = {&encodedEntries[fs::P15File::EF_DODF], &encodedEntries[fs::P15File::EF_CDF]};
        break;
    case fs::Certificate:
        used = {&encodedEntries[fs::P15File::EF_CDF]};
        break;
    case fs::PrivateKey1024:
    case fs::PrivateKey1536:
    case fs::PrivateKey2048:
        used = {&encodedEntries[fs::P15File::EF_PrKDF]};
        break;
    default:
        used = {&encodedEntries[fs::P15File::EF_PuKDF]};
        break;
    }
    for (unsigned long n = range.first; n <= range.second; ++n) {
        qv::Buffer candidate = toFileIdBuffer(static_cast<unsigned int>(n));
        bool taken = false;
        for (const auto *entries : used)
            for (const EncodedEntry &entry : *entries)
                taken = taken || entry.key == candidate;
        if (!taken)
            return candidate;
    }
    APP_RAISE(ApplicationException, "unable to find free file id");
}

bool P15Application::keyFileExists(card::IChannel &channel, const qv::Buffer &fileId) const
{
    if (fileId.empty())
        return false;
    try {
        fileAccessService->selectFile(channel, fileId);
        return true;
    } catch (const card::CardException &e) {
        // Only a file that is not there frees its reference. A refused
        // SELECT (6982, 6985) or any other status word may hide a file,
        // which CREATE FILE would then meet.
        const std::uint16_t *status = boost::get_error_info<card::tag_status_code>(e);
        if (status != nullptr)
            return *status != fileNotFound;
        // No status word: the card did not answer (pulled, an answer cut
        // short). Counting the file as there would end, once every
        // candidate failed so, in "card full" instead of a lost card.
        BOOST_THROW_EXCEPTION(card::ChannelException() << card::tag_cause(
                                  "SELECT of a key file without a status word: " + boost::diagnostic_information(e)));
    }
}

card::service::KeyRef P15Application::getFreeKeyReference(fs::AppObjectType type) const
{
    return freeKeyReference(type, nullptr);
}

card::service::KeyRef P15Application::getFreeKeyReference(card::IChannel &channel, fs::AppObjectType type) const
{
    return freeKeyReference(type, &channel);
}

card::service::KeyRef P15Application::freeKeyReference(fs::AppObjectType type, card::IChannel *channel) const
{
    std::uint16_t modulus = 0;
    switch (type) {
    case fs::PublicKey1024:
    case fs::PrivateKey1024:
        modulus = 1024;
        break;
    case fs::PublicKey1536:
    case fs::PrivateKey1536:
        modulus = 1536;
        break;
    case fs::PublicKey2048:
    case fs::PrivateKey2048:
        modulus = 2048;
        break;
    default:
        APP_RAISE(ApplicationException, "unable to get key reference for non-key type");
    }
    const bool isPublic = type == fs::PublicKey1024 || type == fs::PublicKey1536 || type == fs::PublicKey2048;
    const std::vector<EncodedEntry> &entries = encodedEntries[isPublic ? fs::P15File::EF_PuKDF : fs::P15File::EF_PrKDF];
    const auto range = getKeyIdRange(type);
    if (range.first > 255 || range.second > 255)
        APP_RAISE(ApplicationException, "invalid key id size");
    for (unsigned int n = range.first; n <= range.second; ++n) {
        const unsigned char reference = util::encodeKID(static_cast<unsigned char>(n));
        bool taken = false;
        for (const EncodedEntry &entry : entries)
            taken = taken || (!entry.key.empty() && entry.key[0] == reference);
        if (taken)
            continue;
        card::service::KeyRef key;
        key.keyNumber = reference;
        key.keySize = modulus;
        try {
            const unsigned int first = getFileIdRange(type).first;
            key.fileId.append(static_cast<unsigned char>(first >> 8));
            key.fileId.append(static_cast<unsigned char>(n & 0x1F));
        } catch (const ApplicationException &) {
            // Applet mode: keys live in no file.
        }
        if (channel != nullptr && keyFileExists(*channel, key.fileId))
            continue;
        key.global = 0;
        return key;
    }
    APP_RAISE(OutOfMemoryException, "unable to find free key reference");
}

std::pair<card::service::KeyRef, card::service::KeyRef>
P15Application::getFreeKeyPairReference(card::IChannel &channel, unsigned short modulusBits) const
{
    const boost::shared_ptr<fs::ODF> &odfObject = getODF();
    if (odfObject->getPuKDF()->mustRead)
        odfObject->getPuKDF()->readObjects(channel, *fileAccessService);
    if (odfObject->getPrKDF()->mustRead)
        odfObject->getPrKDF()->readObjects(channel, *fileAccessService);
    fs::AppObjectType type = fs::PublicKey1024;
    switch (modulusBits) {
    case 1024:
        break;
    case 1536:
        type = fs::PublicKey1536;
        break;
    case 2048:
        type = fs::PublicKey2048;
        break;
    default:
        APP_RAISE_DATA(InvalidDataException, "invalid modulus size", modulusBits);
    }
    const auto range = getKeyIdRange(type);
    if (range.first > 255 || range.second > 255)
        APP_RAISE(ApplicationException, "invalid key id size");
    const std::vector<EncodedEntry> &publicEntries = encodedEntries[fs::P15File::EF_PuKDF];
    const std::vector<EncodedEntry> &privateEntries = encodedEntries[fs::P15File::EF_PrKDF];
    const auto uses = [](const std::vector<EncodedEntry> &entries, unsigned char reference) {
        for (const EncodedEntry &entry : entries)
            if (!entry.key.empty() && entry.key[0] == reference)
                return true;
        return false;
    };
    for (unsigned int n = range.first; n <= range.second; ++n) {
        const unsigned char reference = util::encodeKID(static_cast<unsigned char>(n));
        if (uses(publicEntries, reference) || uses(privateEntries, reference))
            continue;
        card::service::KeyRef publicKey;
        publicKey.keyNumber = reference;
        publicKey.keySize = modulusBits;
        card::service::KeyRef privateKey = publicKey;
        try {
            const unsigned int publicFirst = getFileIdRange(fs::PublicKey1024).first;
            const unsigned int privateFirst = getFileIdRange(fs::PrivateKey1024).first;
            publicKey.fileId.append(static_cast<unsigned char>(publicFirst >> 8));
            publicKey.fileId.append(static_cast<unsigned char>(n & 0x1F));
            privateKey.fileId.append(static_cast<unsigned char>(privateFirst >> 8));
            privateKey.fileId.append(static_cast<unsigned char>(n & 0x1F));
        } catch (const ApplicationException &) {
            // Applet mode: keys live in no file.
            publicKey.fileId = qv::Buffer();
            privateKey.fileId = qv::Buffer();
        }
        if (keyFileExists(channel, privateKey.fileId) || keyFileExists(channel, publicKey.fileId))
            continue;
        return std::make_pair(publicKey, privateKey);
    }
    APP_RAISE(OutOfMemoryException, "maximum number of key pairs reached");
}

namespace
{

const object::AbstractP15Object &p15Object(const app::object::ICardObject &item)
{
    const auto *own = dynamic_cast<const object::AbstractP15Object *>(&item);
    if (!own)
        APP_RAISE(ApplicationException, "failed to cast to AbstractP15Object");
    return *own;
}

} // namespace

void P15Application::readCardObject(card::IChannel &channel, app::object::ICardObject &item) const
{
    forgetSelection();
    p15Object(item).read(channel, this);
}

void P15Application::writeCardObject(card::IChannel &channel, const app::object::ICardObject &item) const
{
    forgetSelection();
    p15Object(item).write(channel, this);
}

void P15Application::deleteCardObject(card::IChannel &channel, const app::object::ICardObject &item) const
{
    forgetSelection();
    p15Object(item).remove(channel, this);
}

boost::shared_ptr<app::object::IApplicationInfo> P15Application::getApplicationInfo(card::IChannel &channel) const
{
    return getODF()->getTokenInfo()->readAttributes(channel, *fileAccessService);
}

std::vector<boost::shared_ptr<app::object::IPin>> P15Application::getPins(card::IChannel &channel) const
{
    return getODF()->getAODF()->readObjects(channel, *fileAccessService, clock);
}

std::vector<boost::shared_ptr<app::object::ICertificate>> P15Application::getCertificates(card::IChannel &channel) const
{
    // Read from the card on every call: the service keeps its own caches.
    return getODF()->getCDF()->readObjects(channel, *fileAccessService);
}

std::vector<boost::shared_ptr<app::object::IDataObject>> P15Application::getDataObjects(card::IChannel &channel) const
{
    return getODF()->getDODF()->readObjects(channel, *fileAccessService);
}

std::vector<boost::shared_ptr<app::object::IPrivateKey>> P15Application::getPrivateKeys(card::IChannel &channel) const
{
    return getODF()->getPrKDF()->readObjects(channel, *fileAccessService);
}

std::vector<boost::shared_ptr<app::object::IPublicKey>> P15Application::getPublicKeys(card::IChannel &channel) const
{
    return getODF()->getPuKDF()->readObjects(channel, *fileAccessService);
}

std::vector<boost::shared_ptr<app::object::ISecretKey>> P15Application::getSecretKeys(card::IChannel &) const
{
    APP_RAISE(OperationNotSupportedException, "getSecretKeys not supported");
}

boost::shared_ptr<app::object::ICertificate>
P15Application::createCertificate(app::object::ICertificate::CertificateType type,
                                  const std::vector<AccessControlRule> &rules) const
{
    if (type != 0)
        APP_RAISE(OperationNotSupportedException, "unsupported cert type");
    return boost::make_shared<object::P15X509Certificate>(getODF()->getCDF(), rules);
}

boost::shared_ptr<app::object::IPublicKey>
P15Application::createPublicKey(app::object::IPublicKey::PublicKeyType type,
                                const std::vector<AccessControlRule> &rules) const
{
    if (type != 0)
        APP_RAISE(OperationNotSupportedException, "unsupported key type");
    return boost::make_shared<object::P15RsaPublicKey>(getODF()->getPuKDF(), rules);
}

boost::shared_ptr<app::object::IPrivateKey>
P15Application::createPrivateKey(app::object::IPrivateKey::PrivateKeyType type,
                                 const std::vector<AccessControlRule> &rules) const
{
    // The type is checked before the rules.
    if (type != 0)
        APP_RAISE(OperationNotSupportedException, "unsupported key type");
    if (rules.empty())
        APP_RAISE(ApplicationException, "access control rules are required but not set");
    return boost::make_shared<object::P15RsaPrivateKey>(getODF()->getPrKDF(), rules);
}

boost::shared_ptr<app::object::ISecretKey> P15Application::createSecretKey(app::object::ISecretKey::SecretKeyType,
                                                                           const std::vector<AccessControlRule> &) const
{
    APP_RAISE(OperationNotSupportedException, "creation of secret keys not supported");
}

boost::shared_ptr<app::object::IDataObject>
P15Application::createDataObject(app::object::IDataObject::DataObjectType type,
                                 const std::vector<AccessControlRule> &rules) const
{
    if (type != 0)
        APP_RAISE(OperationNotSupportedException, "unsupported do type");
    return boost::make_shared<object::P15DataObject>(getODF()->getDODF(), rules);
}

void P15Application::setClock(Clock newClock)
{
    clock = std::move(newClock);
}

} // namespace pkcs15
} // namespace app
