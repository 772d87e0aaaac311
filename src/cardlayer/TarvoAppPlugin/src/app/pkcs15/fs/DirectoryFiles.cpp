/*
 * Turns the entries of the certificate and data-object directories into objects and finds unused
 * file identifiers for new ones. P15File::readEntries fetches and splits the file, and the lambdas
 * here decode each entry and return its path as the record key. Allocation goes through the ODF to
 * the application, so directories not yet read are read first.
 */
#include "app/pkcs15/fs/DirectoryFiles.h"

#include <boost/make_shared.hpp>

#include "app/ApplicationException.h"
#include "app/pkcs15/Raise.h"
#include "app/pkcs15/fs/ODF.h"
#include "app/pkcs15/object/P15DataObject.h"
#include "app/pkcs15/object/P15X509Certificate.h"

namespace app
{
namespace pkcs15
{
namespace fs
{

std::vector<boost::shared_ptr<app::object::ICertificate>>
CDF::readObjects(card::IChannel &channel, const card::service::IFileAccessService &files) const
{
    // The objects keep their file alive and write through it.
    const boost::shared_ptr<CDF> self = boost::const_pointer_cast<CDF>(shared_from_this());
    std::vector<boost::shared_ptr<app::object::ICertificate>> list;
    // An oss_error thrown by decode() leaves the lambda before push_back; readEntries then ends
    // the list and the earlier certificates stand.
    readEntries(channel, files, [&](const qv::Buffer &bytes) {
        auto certificate = boost::make_shared<object::P15X509Certificate>(bytes, self);
        certificate->decode();
        list.push_back(certificate);
        return certificate->getPath();
    });
    return list;
}

qv::Buffer CDF::getFreeFileId(card::IChannel &channel, const card::service::IFileAccessService &files,
                              AppObjectType type) const
{
    const boost::shared_ptr<const ODF> owner = lockOdf();
    if (mustRead)
        readObjects(channel, files);
    // Only ProtectedObject covers both certificates and data objects, so identifiers recorded from
    // EF.DODF count too. The list returned is dropped; the read matters for what it records.
    if (type == ProtectedObject && owner->getDODF()->mustRead)
        owner->getDODF()->readObjects(channel, files);
    // Only the allocation is inside the try: a failed card read above keeps its own exception.
    try {
        return owner->getFreeFileId(type);
    } catch (const ApplicationException &) {
        APP_RAISE(OutOfMemoryException, "maximum number of certificates reached");
    }
}

std::vector<boost::shared_ptr<app::object::IDataObject>>
DODF::readObjects(card::IChannel &channel, const card::service::IFileAccessService &files) const
{
    const boost::shared_ptr<DODF> self = boost::const_pointer_cast<DODF>(shared_from_this());
    std::vector<boost::shared_ptr<app::object::IDataObject>> list;
    readEntries(channel, files, [&](const qv::Buffer &bytes) {
        auto dataObject = boost::make_shared<object::P15DataObject>(bytes, self);
        dataObject->decode();
        list.push_back(dataObject);
        return dataObject->getPath();
    });
    return list;
}

qv::Buffer DODF::getFreeFileId(card::IChannel &channel, const card::service::IFileAccessService &files,
                               AppObjectType type) const
{
    const boost::shared_ptr<const ODF> owner = lockOdf();
    if (mustRead)
        readObjects(channel, files);
    // The mirror of CDF::getFreeFileId: a ProtectedObject identifier may already belong to a
    // certificate.
    if (type == ProtectedObject && owner->getCDF()->mustRead)
        owner->getCDF()->readObjects(channel, files);
    try {
        return owner->getFreeFileId(type);
    } catch (const ApplicationException &) {
        APP_RAISE(OutOfMemoryException, "maximum number of data objects reached");
    }
}

} // namespace fs
} // namespace pkcs15
} // namespace app
