#ifndef APP_PKCS15_FS_ODF_H
#define APP_PKCS15_FS_ODF_H

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "app/pkcs15/fs/AppObjectType.h"
#include "app/pkcs15/fs/DirectoryFiles.h"
#include "app/pkcs15/fs/P15File.h"
#include "card/service/KeyRef.h"
#include "qv/Buffer.h"

namespace app
{
namespace pkcs15
{

class P15Application;

namespace fs
{

// EF.ODF (5031): reads which file holds which directory once, hands out the
// directory-file objects (made on first use) and forwards their record and
// allocation questions to the application, which it holds only weakly.
class ODF : public P15File, public boost::enable_shared_from_this<ODF>
{
public:
    ODF(const boost::shared_ptr<const card::service::IPinManagementService> &pinService,
        const boost::shared_ptr<const P15Application> &application);
    ~ODF() override;

    // Reads and decodes EF.ODF; an entry that does not decode ends the list.
    void readFromCard(card::IChannel &channel, const card::service::IFileAccessService &files) const;
    // The identifier of a directory file (empty when EF.ODF names none),
    // after reading EF.ODF when that has not completed yet.
    qv::Buffer getFileId(card::IChannel &channel, const card::service::IFileAccessService &files, int type) const;

    const boost::shared_ptr<CDF> &getCDF() const;
    const boost::shared_ptr<AODF> &getAODF() const;
    const boost::shared_ptr<DODF> &getDODF() const;
    const boost::shared_ptr<PrKDF> &getPrKDF() const;
    const boost::shared_ptr<PuKDF> &getPuKDF() const;
    const boost::shared_ptr<TokenInfo> &getTokenInfo() const;

    qv::Buffer getFreeFileId(AppObjectType type) const;
    card::service::KeyRef getFreeKeyReference(AppObjectType type) const;
    card::service::KeyRef getFreeKeyReference(card::IChannel &channel, AppObjectType type) const;
    qv::Buffer updateEncodedAttributes(const P15File *file, const qv::Buffer &key, const qv::Buffer &encoded) const;
    void clearContent(const P15File *file) const;
    void appendEncodedEntry(const P15File *file, const qv::Buffer &key, const qv::Buffer &encoded,
                            std::uint16_t offset) const;
    void renameEncodedEntry(const P15File *file, const qv::Buffer &oldKey, const qv::Buffer &newKey) const;
    // See P15Application::forgetSelection; nothing once the application is
    // gone.
    void forgetSelection() const;
    std::uint16_t recordedEnd(const P15File *file) const;

private:
    boost::shared_ptr<const P15Application> lockApplication() const;

    const boost::shared_ptr<const card::service::IPinManagementService> pinService;
    const boost::weak_ptr<const P15Application> application;
    // By P15File::FileId.
    mutable qv::Buffer fileIds[6];
    mutable boost::shared_ptr<CDF> cdf;
    mutable boost::shared_ptr<AODF> aodf;
    mutable boost::shared_ptr<DODF> dodf;
    mutable boost::shared_ptr<PrKDF> prkdf;
    mutable boost::shared_ptr<PuKDF> pukdf;
    mutable boost::shared_ptr<TokenInfo> tokenInfo;
};

} // namespace fs
} // namespace pkcs15
} // namespace app

#endif
