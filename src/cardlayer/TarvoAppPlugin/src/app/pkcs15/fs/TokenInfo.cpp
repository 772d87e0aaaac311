#include <algorithm>

#include <boost/make_shared.hpp>

#include "app/ApplicationException.h"
#include "app/pkcs15/P15Application.h"
#include "app/pkcs15/Raise.h"
#include "app/pkcs15/fs/DirectoryFiles.h"
#include "app/pkcs15/fs/ODF.h"
#include "app/pkcs15/object/P15ApplicationInfo.h"
#include "app/pkcs15/oss/OssCodec.h"
#include "card/CardException.h"
#include "card/IChannel.h"
#include "card/service/IFileAccessService.h"

namespace app
{
namespace pkcs15
{
namespace fs
{

namespace
{
// Offsets are 16-bit: a reader reads no further than this.
const std::size_t READ_LIMIT = 0xFFFF;
} // namespace

boost::shared_ptr<app::object::IApplicationInfo>
TokenInfo::readAttributes(card::IChannel &channel, const card::service::IFileAccessService &files) const
{
    const boost::shared_ptr<TokenInfo> self = boost::const_pointer_cast<TokenInfo>(shared_from_this());
    files.selectFile(channel, getFileId(channel, files));
    qv::Buffer content = files.readFile(channel, 0, 2);
    if (content.size() == 2 && content[0] == 0 && content[1] == 0) {
        clearContent();
        mustRead = false;
        return {};
    }
    const std::size_t chunk = std::max<std::size_t>(1, channel.getMaxResponseLength(255));
    // A short read is the end of the file.
    bool reading = content.size() == 2;
    for (;;) {
        if (reading) {
            const std::size_t want = std::min(chunk, READ_LIMIT - content.size());
            qv::Buffer more;
            try {
                more = files.readFile(channel, static_cast<std::uint16_t>(content.size()),
                                      static_cast<std::uint16_t>(want));
            } catch (const card::CardException &) {
                // The chunk reaches past the end of the file: the rest.
                more = files.readFile(channel, static_cast<std::uint16_t>(content.size()), 0);
                reading = false;
            }
            if (more.size() < want)
                reading = false;
            qv::Buffer grown(content.size() + more.size());
            std::copy(content.begin(), content.end(), grown.begin());
            std::copy(more.begin(), more.end(), grown.begin() + static_cast<long>(content.size()));
            content = std::move(grown);
            if (content.size() >= READ_LIMIT) {
                content.resize(READ_LIMIT);
                reading = false;
            }
        }
        auto info = boost::make_shared<object::P15ApplicationInfo>(content, self);
        try {
            info->decode();
        } catch (const ::oss::oss_error &e) {
            if (reading)
                continue;
            InvalidDataException failure;
            failure << tag_error_text("EF(TokenInfo) could not be decoded") << tag_codec_text(e.what())
                    << boost::throw_function(__PRETTY_FUNCTION__) << boost::throw_file(__FILE__)
                    << boost::throw_line(__LINE__);
            boost::throw_exception(failure);
        }
        // The file holds one value: it replaces whatever the record held.
        clearContent();
        const std::string &serial = info->getSerialNumber();
        updateEncodedAttributes(qv::Buffer(reinterpret_cast<const unsigned char *>(serial.data()), serial.size()),
                                info->getEncodedEntry());
        mustRead = false;
        return info;
    }
}

void TokenInfo::writeAttributes(card::IChannel &channel, const card::service::IFileAccessService &files,
                                const qv::Buffer &key, const qv::Buffer &encoded) const
{
    try {
        const qv::Buffer bytes = updateEncodedAttributes(key, encoded);
        // The value starts the file, whatever the record's write offset.
        files.updateFile(channel, bytes, 0);
    } catch (...) {
        // The card may hold the old value, the new one or a mix: the file
        // is to be read again.
        try {
            clearContent();
        } catch (...) {
        }
        mustRead = true;
        throw;
    }
}

} // namespace fs
} // namespace pkcs15
} // namespace app
