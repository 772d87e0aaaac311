// The file operations of the Halcyte service and its selection of the DF
// below the upper one.
#include <memory>
#include <typeinfo>

#include "card/detail/CommandSupport.h"
#include "card/service/FileCreationParams.h"
#include "card/tarvo/halcyte/Halcyte3xCardService.h"
#include "card/tarvo/halcyte/detail/FileControlParameters.h"
#include "qv/Log.h"

namespace card
{
namespace tarvo
{
namespace halcyte
{

namespace
{

constexpr std::uint8_t dataFileRule = 2;
constexpr std::uint8_t protectedDataFileRule = 8;
constexpr std::uint8_t publicKeyFileRule = 7;
constexpr std::uint8_t privateKeyFileRule = 6;
constexpr std::int32_t privateKeyRecords = 6;

enum CreationKind { dataFile = 0, publicKeyFile = 1, privateKeyFile = 2 };

// Size of a public-key file: the modulus and a four-byte exponent, each
// behind a tag and a three-byte length.
std::uint16_t publicKeyFileSize(std::uint16_t bits)
{
    return static_cast<std::uint16_t>(bits / 8 + 12);
}

// Largest record of a private-key file: half the modulus behind tag and
// length, with room to spare.
std::int32_t privateKeyRecordSize(std::uint16_t bits)
{
    return bits / 16 + 5;
}

template <class Params> const Params &castParams(const service::IFileCreationParams &params, const char *text)
{
    const auto *typed = dynamic_cast<const Params *>(&params);
    if (!typed)
        card::detail::raiseInvalidData(text, CARD_RAISE_SITE);
    return *typed;
}

} // namespace

void Halcyte3xCardService::selectChildDF(IChannel &channel, const qv::Buffer &dfId) const
{
    qv::Buffer answer =
        card->select(channel, iso7816::SELECT_CHILD_DF, iso7816::OCCURRENCE_FIRST, iso7816::INFO_NONE, dfId);
    currentChildDf = dfId;
}

void Halcyte3xCardService::selectParentDF(IChannel &channel) const
{
    qv::Buffer answer =
        card->select(channel, iso7816::SELECT_PARENT_DF, iso7816::OCCURRENCE_FIRST, iso7816::INFO_FCP, qv::Buffer());
    currentChildDf.clear();
}

void Halcyte3xCardService::enterChildDF(IChannel &channel, const qv::Buffer &dfId) const
{
    if (currentChildDf == dfId)
        return;
    // A sibling is current: its files are not the ones named.
    leaveChildDF(channel);
    selectChildDF(channel, dfId);
}

void Halcyte3xCardService::leaveChildDF(IChannel &channel) const
{
    if (inChildDF())
        selectParentDF(channel);
}

qv::Buffer Halcyte3xCardService::enterFileDF(IChannel &channel, const qv::Buffer &fileId, const char *badSize) const
{
    if (fileId.size() == 2) {
        leaveChildDF(channel);
        return fileId;
    }
    if (fileId.size() == 4) {
        enterChildDF(channel, fileId.get(0, 2));
        return fileId.get(2, 2);
    }
    card::detail::raiseInvalidData(badSize, static_cast<std::uint32_t>(fileId.size()), CARD_RAISE_SITE);
}

void Halcyte3xCardService::selectFile(IChannel &channel, const qv::Buffer &fileId) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    const qv::Buffer ef = enterFileDF(channel, fileId, "invalid file id size");
    qv::Buffer answer =
        card->select(channel, iso7816::SELECT_EF_UNDER_CURRENT_DF, iso7816::OCCURRENCE_FIRST, iso7816::INFO_NONE, ef);
}

void Halcyte3xCardService::createFile(IChannel &channel, const service::IFileCreationParams &params,
                                      const qv::Buffer &fileId, std::uint16_t size) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    std::unique_ptr<iso7816::FileControlParameterDO> fcp;
    switch (params.getType()) {
    case dataFile: {
        const auto &data =
            castParams<service::DataObjectCreateParams>(params, "Failed to cast to DataObjectCreateParams");
        if (fileId.size() != 2 && fileId.size() != 4)
            card::detail::raiseInvalidData("Invalid file id size", static_cast<std::uint32_t>(fileId.size()),
                                           CARD_RAISE_SITE);
        const std::uint8_t rule = data.getRules().empty() ? dataFileRule : protectedDataFileRule;
        qv::Buffer ef = fileId;
        if (fileId.size() == 4) {
            enterChildDF(channel, fileId.get(0, 2));
            ef = fileId.get(2, 2);
        }
        fcp.reset(new detail::FCPTransparentEF(size, ef, rule));
        break;
    }
    case publicKeyFile: {
        const service::KeyRef key =
            castParams<service::PublicKeyCreateParams>(params, "Failed to cast to PublicKeyCreateParams").getKeyRef();
        leaveChildDF(channel);
        fcp.reset(new detail::FCPTransparentEF(publicKeyFileSize(key.keySize), key.fileId, publicKeyFileRule));
        break;
    }
    case privateKeyFile: {
        const service::KeyRef key =
            castParams<service::PrivateKeyCreateParams>(params, "Failed to cast to PrivateKeyCreateParams").getKeyRef();
        leaveChildDF(channel);
        const std::int32_t m = privateKeyRecordSize(key.keySize);
        fcp.reset(new detail::FCPLinearVarEF(static_cast<std::uint16_t>(5 * m + 6), key.fileId, m, privateKeyRecords,
                                             privateKeyFileRule));
        break;
    }
    default:
        card::detail::raiseInvalidData("Unknown card object type", CARD_RAISE_SITE);
    }
    card->createFile(channel, *fcp);
}

void Halcyte3xCardService::deleteFile(IChannel &channel, const qv::Buffer &fileId) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    card->deleteFile(channel, enterFileDF(channel, fileId, "Invalid file id size"));
}

} // namespace halcyte
} // namespace tarvo
} // namespace card
