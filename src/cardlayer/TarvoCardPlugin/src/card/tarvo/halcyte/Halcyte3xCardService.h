#ifndef CARD_TARVO_HALCYTE_HALCYTE3XCARDSERVICE_H
#define CARD_TARVO_HALCYTE_HALCYTE3XCARDSERVICE_H

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "card/BaseInterface.h"
#include "card/ICard.h"
#include "card/service/IAsymmetricKeyManagementService.h"
#include "card/service/ICardManagementService.h"
#include "card/service/ICryptographyService.h"
#include "card/service/IFileAccessService.h"
#include "card/service/IFileSystemService.h"
#include "card/service/IPinManagementService.h"
#include "card/tarvo/halcyte/AbstractHalcyte3xCard.h"
#include "card/tarvo/halcyte/detail/Personalisation.h"

namespace card
{
namespace tarvo
{
namespace halcyte
{

// The card service of the Halcyte 3.x cards: the card's description,
// channels, card management, the card's engines and file access. It owns
// its card object; channels and engines it hands out refer to that object
// and must not outlive the service. It must be owned by a
// boost::shared_ptr before anyone looks it up.
class Halcyte3xCardService : public BaseInterface,
                             public ICard,
                             public service::ICardManagementService,
                             public service::ICryptographyService,
                             public service::IAsymmetricKeyManagementService,
                             public service::IPinManagementService,
                             public service::IFileSystemService,
                             public service::IFileAccessService,
                             public boost::enable_shared_from_this<Halcyte3xCardService>
{
public:
    // Registers the seven interface names; sends nothing.
    explicit Halcyte3xCardService(std::unique_ptr<AbstractHalcyte3xCard> ownedCard);
    ~Halcyte3xCardService() override;
    Halcyte3xCardService(const Halcyte3xCardService &) = delete;
    Halcyte3xCardService &operator=(const Halcyte3xCardService &) = delete;

    boost::shared_ptr<IBaseInterface> getSelf() override;
    boost::shared_ptr<const IBaseInterface> getSelf() const override;

    // ICard. The basic channel sends nothing; a logical one is opened with
    // MANAGE CHANNEL, and numbers above 3 are refused.
    boost::shared_ptr<ICardChannel> openChannel(boost::shared_ptr<IChannel> channel, ChannelType type) override;
    // The characters are the AID bytes as they stand.
    void selectApplication(IChannel &channel, const std::string &aid) const override;
    const qv::Buffer &getATR() const override;
    const std::string getOperatingSystem() const override;
    const std::string getName() const override;
    const std::string getLifeCycle() const override;
    const std::string getSerialNumber() const override;
    const std::string getChipBatchId() const override;
    const std::string getProtocol() const override;
    const std::string getManufacturer() const override;
    const std::string getChipFabricator() const override;
    bool isJavaCard() const override;
    bool getCardFlag1() const override;
    bool getCardFlag2() const override;
    const std::vector<std::string> &getAlgorithms() const override;
    const PinLengthRange &getPinLengthRange() const override;
    // Both -1; nothing is read from the card.
    const ExtraInfo &getExtraInfo(IChannel &channel) const override;

    // ICardManagementService.
    bool isInitialized() override;
    // Empties the card and runs the 3.2/3.3 personalisation script; a
    // success sets the initialised flag, which refuses a second call.
    void initialize(IChannel &channel, const InitSpec &spec) override;
    // The card's own select of the MF by file identifier.
    void selectMF(IChannel &channel) override;
    void deleteMF(IChannel &channel) override;

    // ICryptographyService: one new engine per call, for exact names only.
    boost::shared_ptr<crypto::IMessageDigest> getMessageDigest(const std::string &algorithm) const override;
    boost::shared_ptr<crypto::ICipher> getCipher(const std::string &algorithm) const override;
    boost::shared_ptr<crypto::ISignature> getSignature(const std::string &algorithm) const override;
    boost::shared_ptr<crypto::IAuthentication> getAuthentication(const std::string &scheme) const override;
    // Eight bytes per GET CHALLENGE; three answers in a row without data
    // end the collection.
    qv::Buffer getChallenge(IChannel &channel, std::uint64_t length) const override;

    // IAsymmetricKeyManagementService.
    void generateKeyPair(IChannel &channel, const service::KeyRef &publicKey,
                         const service::KeyRef &privateKey) const override;
    void deletePrivateKey(IChannel &channel, const service::KeyRef &key) const override;
    void deletePublicKey(IChannel &channel, const service::KeyRef &key) const override;
    std::pair<qv::Buffer, qv::Buffer> readPublicKey(IChannel &channel, const service::KeyRef &key) const override;
    void writePrivateKey(IChannel &channel, const service::KeyRef &key,
                         const crypto::spec::PrivateKeySpec &spec) const override;
    void writePublicKey(IChannel &channel, const service::KeyRef &key,
                        const crypto::spec::PublicKeySpec &spec) const override;

    // IPinManagementService.
    void verifyPin(IChannel &channel, const service::PinRef &pin, const qv::Buffer &value) const override;
    void changePin(IChannel &channel, const service::PinRef &pin, const qv::Buffer &newValue,
                   const qv::Buffer &currentValue) const override;
    void unblockPin(IChannel &channel, const service::PinRef &pin, const qv::Buffer &value) const override;
    void deauthenticatePin(IChannel &channel, const service::PinRef &pin) const override;
    PinInfo getPinInfo(IChannel &channel, const service::PinRef &pin) const override;

    // IFileSystemService.
    void createFile(IChannel &channel, const service::IFileCreationParams &params, const qv::Buffer &fileId,
                    std::uint16_t size) const override;
    void deleteFile(IChannel &channel, const qv::Buffer &fileId) const override;

    // IFileAccessService: the current EF.
    qv::Buffer readFile(IChannel &channel, std::uint16_t offset, std::uint16_t length) const override;
    void selectFile(IChannel &channel, const qv::Buffer &fileId) const override;
    void updateFile(IChannel &channel, const qv::Buffer &data, std::uint16_t offset) const override;

    // True while a DF the service selected below the then current DF is current.
    bool inChildDF() const { return !currentChildDf.empty(); }
    // The identifier of that DF, empty while the upper DF is current.
    const qv::Buffer &currentChildDF() const { return currentChildDf; }

protected:
    // The personalisation of that generation's script.
    void personalise(IChannel &channel, const InitSpec &spec, detail::Generation generation);
    AbstractHalcyte3xCard &halcyteCard() const { return *card; }
    // The select one level down and back up, for the file operations.
    void selectChildDF(IChannel &channel, const qv::Buffer &dfId) const;
    void selectParentDF(IChannel &channel) const;
    // Makes the child DF named by dfId current: nothing when it already is,
    // the parent first when another child DF is.
    void enterChildDF(IChannel &channel, const qv::Buffer &dfId) const;
    // Back to the upper DF when a child DF is current.
    void leaveChildDF(IChannel &channel) const;
    // Makes the DF of a 2- or 4-byte file id current (the upper DF, or the
    // child DF its first two bytes name); the EF's own id. Another size
    // raises badSize.
    qv::Buffer enterFileDF(IChannel &channel, const qv::Buffer &fileId, const char *badSize) const;
    // The PIN's descriptor record of EF_PWDD in the current DF.
    qv::Buffer findPinDescriptor(IChannel &channel, const service::PinRef &pin, const char *globalText,
                                 const char *notFoundText) const;

private:
    std::unique_ptr<AbstractHalcyte3xCard> card;
    PinLengthRange pinLengthRange;
    ExtraInfo extraInfo;
    bool initialized = false;
    // The child DF the service selected; empty while the upper DF is current.
    mutable qv::Buffer currentChildDf;
};

} // namespace halcyte
} // namespace tarvo
} // namespace card

#endif
