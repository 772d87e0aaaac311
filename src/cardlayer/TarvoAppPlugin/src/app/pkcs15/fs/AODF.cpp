#include <boost/make_shared.hpp>

#include "app/pkcs15/fs/DirectoryFiles.h"
#include "app/pkcs15/object/P15Pin.h"

namespace app
{
namespace pkcs15
{
namespace fs
{

std::vector<boost::shared_ptr<app::object::IPin>>
AODF::readObjects(card::IChannel &channel, const card::service::IFileAccessService &files,
                  const std::function<std::chrono::steady_clock::time_point()> &clock) const
{
    const boost::shared_ptr<AODF> self = boost::const_pointer_cast<AODF>(shared_from_this());
    std::vector<boost::shared_ptr<app::object::IPin>> list;
    readEntriesOnTop(channel, files, [&](const qv::Buffer &bytes) {
        auto pin = boost::make_shared<object::P15Pin>(bytes, pinService, self, pinInfoWaitingTime, clock);
        pin->decode();
        list.push_back(pin);
        return pin->getId();
    });
    return list;
}

} // namespace fs
} // namespace pkcs15
} // namespace app
