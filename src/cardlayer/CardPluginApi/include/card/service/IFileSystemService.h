#ifndef CARD_SERVICE_IFILESYSTEMSERVICE_H
#define CARD_SERVICE_IFILESYSTEMSERVICE_H

#include <cstdint>

#include "card/IBaseInterface.h"
#include "card/IChannel.h"
#include "card/service/FileCreationParams.h"
#include "qv/Buffer.h"
#include "qv/Visibility.h"

namespace card
{
namespace service
{

// Creation and deletion of files (service name "FileSystemService").
class QV_VISIBLE IFileSystemService : public virtual IBaseInterface
{
public:
    virtual void createFile(IChannel &channel, const IFileCreationParams &params, const qv::Buffer &fileId,
                            std::uint16_t size) const = 0;
    virtual void deleteFile(IChannel &channel, const qv::Buffer &fileId) const = 0;
};

} // namespace service
} // namespace card

#endif
