/*
 * Reads from EF.ODF which file holds which PKCS#15 directory and connects the directory-file
 * objects with the application. The first getFileId decodes the list into fileIds, and later calls
 * answer from there until mustRead is set again. The directory objects are made on demand and hold
 * the ODF weakly, as the ODF holds the application, so no ownership cycle arises. Calls about
 * records and free identifiers lock the application and are passed on.
 */
#include "app/pkcs15/fs/ODF.h"

#include "app/pkcs15/P15Application.h"
#include "app/pkcs15/Raise.h"
#include "app/pkcs15/oss/OssCodec.h"
#include "app/pkcs15/oss/Records.h"
#include "card/service/IFileAccessService.h"

namespace app
{
namespace pkcs15
{
namespace fs
{

namespace
{

// The file identifier a path names: the identifier itself, the second of
// two, the third of three or more; 0000 for a path shorter than that.
// A path of odd length is no sequence of identifiers and names no file.
bool fileIdOfPath(const OCTET_STRING_t &path, qv::Buffer &id)
{
    // Path 3F00 5015 4401 has six bytes, so the identifier starts at offset 4 and is 4401. A path
    // of eight bytes also yields its third identifier, not its last.
    const std::size_t size = static_cast<std::size_t>(path.size);
    if (size >= 2 && size % 2 != 0)
        return false;
    const unsigned char none[] = {0x00, 0x00};
    const unsigned char *at = none;
    if (size >= 6)
        at = path.buf + 4;
    else if (size == 4)
        at = path.buf + 2;
    else if (size == 2)
        at = path.buf;
    id = qv::Buffer(at, 2);
    return true;
}

} // namespace

// The ODF has no file type and no owning ODF of its own, so the inherited methods that call
// lockOdf() throw on it. EF.TokenInfo gets its fixed identifier 5032 here because no entry handled
// in readFromCard sets it.
ODF::ODF(const boost::shared_ptr<const card::service::IPinManagementService> &pins,
         const boost::shared_ptr<const P15Application> &owner)
    : P15File(-1, nullptr), pinService(pins), application(owner)
{
    const unsigned char tokenInfoId[] = {0x50, 0x32};
    fileIds[EF_TokenInfo] = qv::Buffer(tokenInfoId, sizeof tokenInfoId);
}

ODF::~ODF() = default;

void ODF::readFromCard(card::IChannel &channel, const card::service::IFileAccessService &files) const
{
    const unsigned char odfId[] = {0x50, 0x31};
    files.selectFile(channel, qv::Buffer(odfId, sizeof odfId));
    // Length 0 asks for the whole rest of the file.
    const qv::Buffer content = files.readFile(channel, 0, 0);
    // Cleared only after the read has succeeded, so a card error leaves the earlier identifiers in
    // place. EF_TokenInfo is left out on purpose: clearing it would lose the fixed identifier for
    // good.
    for (const int kind : {EF_PrKDF, EF_PuKDF, EF_DODF, EF_AODF, EF_CDF})
        fileIds[kind].clear();

    ::oss::codec codec;
    std::size_t at = 0;
    // Each pass consumes at least one byte or ends the list.
    while (at < content.size() && content.data()[at] != 0x00) {
        oss::PKCS15Objects *entry = nullptr;
        std::size_t consumed = 0;
        // A failed decode is treated as the end of the list and not as an error; directories named
        // up to there stay usable.
        if (codec.decode(oss::PKCS15Objects_PDU, content.data() + at, content.size() - at, entry, consumed) != 0 ||
            !entry || consumed == 0)
            break;
        int kind = -1;
        const oss::PathOrObjects *named = nullptr;
        switch (entry->present) {
        case P15_PKCS15Objects_PR_privateKeys:
            kind = EF_PrKDF;
            named = &entry->choice.privateKeys;
            break;
        case P15_PKCS15Objects_PR_publicKeys:
            kind = EF_PuKDF;
            named = &entry->choice.publicKeys;
            break;
        case P15_PKCS15Objects_PR_certificates:
            kind = EF_CDF;
            named = &entry->choice.certificates;
            break;
        case P15_PKCS15Objects_PR_dataObjects:
            kind = EF_DODF;
            named = &entry->choice.dataObjects;
            break;
        case P15_PKCS15Objects_PR_authObjects:
            kind = EF_AODF;
            named = &entry->choice.authObjects;
            break;
        default:
            // The decoded entry must be released before the throw, which skips the release below.
            // The throw also skips mustRead = false, so the next getFileId reads EF.ODF again.
            codec.release(oss::PKCS15Objects_PDU, entry);
            APP_RAISE(ApplicationException, "EF(ODF): unknown file referenced");
        }
        qv::Buffer id;
        // Must run before the release, since named points into entry. An entry without a usable
        // path is passed over, and when two entries name the same kind the later one wins.
        if (named->present == P15_PathOrObjects_PR_path && fileIdOfPath(named->choice.path.efidOrPath, id))
            fileIds[kind] = id;
        codec.release(oss::PKCS15Objects_PDU, entry);
        at += consumed;
    }
    mustRead = false;
}

qv::Buffer ODF::getFileId(card::IChannel &channel, const card::service::IFileAccessService &files, int type) const
{
    if (mustRead)
        readFromCard(channel, files);
    // The range check keeps the index inside fileIds and relies on EF_CDF being the lowest and
    // EF_TokenInfo the highest file type. It rejects the -1 of the ODF itself.
    if (type < EF_CDF || type > EF_TokenInfo)
        APP_RAISE(ApplicationException, "unknown PKCS#15 file type parameter");
    return fileIds[type];
}

void ODF::forgetSelection() const
{
    if (const auto owner = application.lock())
        owner->forgetSelection();
}

boost::shared_ptr<const P15Application> ODF::lockApplication() const
{
    // The caller gets a shared pointer, so the application stays alive until the forwarded call
    // has returned.
    boost::shared_ptr<const P15Application> owner = application.lock();
    if (!owner)
        APP_RAISE(ApplicationException, "failed to get shared ptr from weak ptr");
    return owner;
}

const boost::shared_ptr<CDF> &ODF::getCDF() const
{
    // shared_from_this() requires the ODF to be owned by a shared pointer already, so this cannot
    // be called from its constructor. The reference returned is to the member and lasts no longer
    // than the ODF.
    if (!cdf)
        cdf.reset(new CDF(shared_from_this()));
    return cdf;
}

const boost::shared_ptr<AODF> &ODF::getAODF() const
{
    if (!aodf) {
        // Needed just for the first call, which throws when the application is gone. The waiting
        // time is copied into a const field, so a later change in the application does not reach
        // this AODF.
        const auto owner = lockApplication();
        aodf.reset(new AODF(shared_from_this(), owner->getPinInfoWaitingTime(), pinService));
    }
    return aodf;
}

const boost::shared_ptr<DODF> &ODF::getDODF() const
{
    if (!dodf)
        dodf.reset(new DODF(shared_from_this()));
    return dodf;
}

const boost::shared_ptr<PrKDF> &ODF::getPrKDF() const
{
    if (!prkdf)
        prkdf.reset(new PrKDF(shared_from_this()));
    return prkdf;
}

const boost::shared_ptr<PuKDF> &ODF::getPuKDF() const
{
    if (!pukdf)
        pukdf.reset(new PuKDF(shared_from_this()));
    return pukdf;
}

const boost::shared_ptr<TokenInfo> &ODF::getTokenInfo() const
{
    if (!tokenInfo)
        tokenInfo.reset(new TokenInfo(shared_from_this()));
    return tokenInfo;
}

qv::Buffer ODF::getFreeFileId(AppObjectType type) const
{
    return lockApplication()->getFreeFileId(type);
}

card::service::KeyRef ODF::getFreeKeyReference(AppObjectType type) const
{
    return lockApplication()->getFreeKeyReference(type);
}

card::service::KeyRef ODF::getFreeKeyReference(card::IChannel &channel, AppObjectType type) const
{
    return lockApplication()->getFreeKeyReference(channel, type);
}

// P15File::writeEncodedAttributes writes the returned bytes to the card at its writeOffset.
qv::Buffer ODF::updateEncodedAttributes(const P15File *file, const qv::Buffer &key, const qv::Buffer &encoded) const
{
    return lockApplication()->updateEncodedAttributes(file, key, encoded);
}

// The offset is the entry's position in the file as read. With 40-byte entries at 0, 40 and 80,
// the second being a duplicate key, the third is still recorded at 80.
void ODF::appendEncodedEntry(const P15File *file, const qv::Buffer &key, const qv::Buffer &encoded,
                             std::uint16_t offset) const
{
    lockApplication()->appendEncodedEntry(file, key, encoded, offset);
}

// Lets a file object whose own end offset starts at 0 take over the end of entries already
// recorded, before a read adds more on top.
std::uint16_t ODF::recordedEnd(const P15File *file) const
{
    return lockApplication()->recordedEnd(file);
}

void ODF::renameEncodedEntry(const P15File *file, const qv::Buffer &oldKey, const qv::Buffer &newKey) const
{
    lockApplication()->renameEncodedEntry(file, oldKey, newKey);
}

// Called before a fresh read and also after a failed write, when the record may no longer match
// the card.
void ODF::clearContent(const P15File *file) const
{
    lockApplication()->clearContent(file);
}

} // namespace fs
} // namespace pkcs15
} // namespace app
