#ifndef TARVO_APPLET_TARVOQVAPPLETSERVICE_H
#define TARVO_APPLET_TARVOQVAPPLETSERVICE_H

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "card/BaseInterface.h"
#include "card/IApplet.h"
#include "card/service/IAsymmetricKeyManagementService.h"
#include "card/service/ICryptographyService.h"
#include "card/service/IFileAccessService.h"
#include "card/service/IFileSystemService.h"
#include "card/service/IPinManagementService.h"
#include "tarvo/applet/TarvoQVApplet.h"

namespace tarvo
{
namespace qvapplet
{

// The PKCS#15 applet found on a card: the applet object that cardhub sees and
// the card services that the PKCS#15 plug-in looks up by name. It reads the
// applet's description once, at construction, keeps no channel, and owns its
// command object. Must be owned by a shared pointer before it is looked up.
class TarvoQVAppletService : public card::BaseInterface,
                             public card::IApplet,
                             public card::service::ICryptographyService,
                             public card::service::IFileAccessService,
                             public card::service::IFileSystemService,
                             public card::service::IPinManagementService,
                             public card::service::IAsymmetricKeyManagementService,
                             public boost::enable_shared_from_this<TarvoQVAppletService>
{
public:
    // Reads GET INFO types 3, 2 and 6 from the applet selected on `channel`;
    // a refusal of type 3 or 2 leaves the constructor. Takes `commands` over.
    TarvoQVAppletService(card::IChannel &channel, TarvoQVApplet *commands, const std::string &aid);
    ~TarvoQVAppletService() override;
    TarvoQVAppletService(const TarvoQVAppletService &) = delete;
    TarvoQVAppletService &operator=(const TarvoQVAppletService &) = delete;

    boost::shared_ptr<card::IBaseInterface> getSelf() override;
    boost::shared_ptr<const card::IBaseInterface> getSelf() const override;

    // card::IApplet
    const qv::Buffer &getAID() const override { return aid; }
    const qv::Buffer &getInfoData() const override { return infoData; }
    const std::string &getName() const override { return name; }
    const std::string &getFamily() const override { return family; }
    const std::string &getVersion() const override { return version; }
    const std::string &getManufacturer() const override { return manufacturer; }
    bool isFlagSet() const override { return false; }
    const std::vector<std::string> &getAlgorithms() const override { return algorithms; }
    const PinLengthLimits &getPinLengthLimits() const override { return pinLengthLimits; }
    bool isInitialized() const override { return initialised; }
    void initialize(card::IChannel &channel, const card::InitSpec &spec) override;
    // SELECT by AID without response data, on every call.
    void select(card::IChannel &channel) override;

    // card::service::ICryptographyService
    boost::shared_ptr<card::crypto::IMessageDigest> getMessageDigest(const std::string &algorithm) const override;
    boost::shared_ptr<card::crypto::ICipher> getCipher(const std::string &algorithm) const override;
    boost::shared_ptr<card::crypto::ISignature> getSignature(const std::string &algorithm) const override;
    boost::shared_ptr<card::crypto::IAuthentication> getAuthentication(const std::string &scheme) const override;
    // GET CHALLENGE until `length` bytes are collected; three answers in a
    // row without data end it with card::CardException.
    qv::Buffer getChallenge(card::IChannel &channel, std::uint64_t length) const override;

    // card::service::IFileAccessService
    qv::Buffer readFile(card::IChannel &channel, std::uint16_t offset, std::uint16_t length) const override;
    void selectFile(card::IChannel &channel, const qv::Buffer &fileId) const override;
    void updateFile(card::IChannel &channel, const qv::Buffer &data, std::uint16_t offset) const override;

    // card::service::IFileSystemService
    void createFile(card::IChannel &channel, const card::service::IFileCreationParams &params, const qv::Buffer &fileId,
                    std::uint16_t size) const override;
    void deleteFile(card::IChannel &channel, const qv::Buffer &fileId) const override;

    // card::service::IPinManagementService
    void verifyPin(card::IChannel &channel, const card::service::PinRef &pin, const qv::Buffer &value) const override;
    void changePin(card::IChannel &channel, const card::service::PinRef &pin, const qv::Buffer &newValue,
                   const qv::Buffer &currentValue) const override;
    // CHANGE REFERENCE DATA with the new value alone.
    void unblockPin(card::IChannel &channel, const card::service::PinRef &pin, const qv::Buffer &value) const override;
    void deauthenticatePin(card::IChannel &channel, const card::service::PinRef &pin) const override;
    PinInfo getPinInfo(card::IChannel &channel, const card::service::PinRef &pin) const override;

    // card::service::IAsymmetricKeyManagementService
    // Both references must name the same key, a number up to FF without the
    // bits 20 and 40; refused before anything is sent otherwise.
    void generateKeyPair(card::IChannel &channel, const card::service::KeyRef &publicKey,
                         const card::service::KeyRef &privateKey) const override;
    void deletePrivateKey(card::IChannel &channel, const card::service::KeyRef &key) const override;
    void deletePublicKey(card::IChannel &channel, const card::service::KeyRef &key) const override;
    // The applet exports the key into EF EF99, which is read and parsed:
    // (public exponent, modulus).
    std::pair<qv::Buffer, qv::Buffer> readPublicKey(card::IChannel &channel,
                                                    const card::service::KeyRef &key) const override;
    void writePrivateKey(card::IChannel &channel, const card::service::KeyRef &key,
                         const card::crypto::spec::PrivateKeySpec &spec) const override;
    void writePublicKey(card::IChannel &channel, const card::service::KeyRef &key,
                        const card::crypto::spec::PublicKeySpec &spec) const override;

private:
    std::unique_ptr<TarvoQVApplet> commands;
    qv::Buffer aid;
    qv::Buffer infoData;
    std::string family;
    std::string name;
    std::string version;
    std::string manufacturer;
    std::vector<std::string> algorithms;
    PinLengthLimits pinLengthLimits;
    bool initialised;
    // The two passwords that the initialisation writes.
    std::uint8_t userPinReference;
    std::uint8_t soPinReference;
};

} // namespace qvapplet
} // namespace tarvo

#endif
