#ifndef CARD_SERVICE_IFILEACCESSSERVICE_H
#define CARD_SERVICE_IFILEACCESSSERVICE_H

#include "card/IBaseInterface.h"
#include "card/IChannel.h"
#include "qv/Buffer.h"
#include "qv/Visibility.h"
#include <cstdint>

namespace card
{
namespace service
{

// Transparent files (service name "FileAccessService").
class QV_VISIBLE IFileAccessService : public virtual IBaseInterface
{
public:
    // Reads the currently selected file.
    virtual qv::Buffer readFile(IChannel &channel, std::uint16_t offset, std::uint16_t length) const = 0;
    virtual void selectFile(IChannel &channel, const qv::Buffer &fileId) const = 0;
    // Writes into the currently selected file.
    virtual void updateFile(IChannel &channel, const qv::Buffer &data, std::uint16_t offset) const = 0;
};

} // namespace service
} // namespace card

#endif
