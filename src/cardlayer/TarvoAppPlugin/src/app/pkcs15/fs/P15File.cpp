#include "app/pkcs15/fs/P15File.h"

#include "app/pkcs15/Raise.h"
#include "app/pkcs15/fs/ODF.h"
#include "card/service/IFileAccessService.h"

namespace app
{
namespace pkcs15
{
namespace fs
{

P15File::P15File(int type, const boost::shared_ptr<const ODF> &owner) : fileType(type), odf(owner) {}

P15File::~P15File() = default;

boost::shared_ptr<const ODF> P15File::lockOdf() const
{
    boost::shared_ptr<const ODF> owner = odf.lock();
    if (!owner)
        APP_RAISE(ApplicationException, "failed to get shared ptr from weak ptr");
    return owner;
}

qv::Buffer P15File::getFileId(card::IChannel &channel, const card::service::IFileAccessService &files) const
{
    return lockOdf()->getFileId(channel, files, fileType);
}

void P15File::clearContent() const
{
    lockOdf()->clearContent(this);
}

qv::Buffer P15File::updateEncodedAttributes(const qv::Buffer &key, const qv::Buffer &encoded) const
{
    return lockOdf()->updateEncodedAttributes(this, key, encoded);
}

void P15File::writeEncodedAttributes(card::IChannel &channel, const card::service::IFileAccessService &files,
                                     const qv::Buffer &key, const qv::Buffer &encoded) const
{
    try {
        const qv::Buffer bytes = updateEncodedAttributes(key, encoded);
        files.updateFile(channel, bytes, writeOffset);
    } catch (...) {
        // The card may hold the old entries, the new ones or a mix: what
        // the record says is no longer known to be true.
        try {
            clearContent();
        } catch (...) {
        }
        mustRead = true;
        throw;
    }
}

void P15File::clearOnCard(card::IChannel &channel, const card::service::IFileAccessService &files) const
{
    const qv::Buffer id = getFileId(channel, files);
    files.selectFile(channel, id);
    const unsigned char endMark[] = {0x00, 0x00};
    files.updateFile(channel, qv::Buffer(endMark, sizeof endMark), 0);
    clearContent();
}

} // namespace fs
} // namespace pkcs15
} // namespace app
