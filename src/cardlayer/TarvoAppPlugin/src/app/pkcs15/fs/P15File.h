#ifndef APP_PKCS15_FS_P15FILE_H
#define APP_PKCS15_FS_P15FILE_H

#include <cstddef>
#include <cstdint>
#include <functional>

#include <boost/weak_ptr.hpp>

#include "qv/Buffer.h"

namespace card
{
class IChannel;
namespace service
{
class IFileAccessService;
}
} // namespace card

namespace app
{
namespace pkcs15
{
namespace fs
{

class ODF;

// Base of the directory-file objects: the file's kind, where the entries
// the application has recorded for it end, and the operations that reach
// the application through the EF.ODF object.
class P15File
{
public:
    // The kind of a directory file; the values index the application's
    // record of entries.
    enum FileId : int { EF_CDF = 0, EF_AODF = 1, EF_DODF = 2, EF_PrKDF = 3, EF_PuKDF = 4, EF_TokenInfo = 5 };

    virtual ~P15File();

    // The file identifier EF.ODF gives this file.
    qv::Buffer getFileId(card::IChannel &channel, const card::service::IFileAccessService &files) const;
    // The application forgets the file's entries.
    void clearContent() const;
    // See P15Application::updateEncodedAttributes.
    qv::Buffer updateEncodedAttributes(const qv::Buffer &key, const qv::Buffer &encoded) const;
    // Records the entry and writes what changed into the selected file. On
    // any failure the file's record is emptied and the file is to be read
    // again: the card may hold part of the change.
    void writeEncodedAttributes(card::IChannel &channel, const card::service::IFileAccessService &files,
                                const qv::Buffer &key, const qv::Buffer &encoded) const;
    // Selects the file, writes the end mark at its start and forgets its
    // entries.
    void clearOnCard(card::IChannel &channel, const card::service::IFileAccessService &files) const;
    // The recorded entry under oldKey is recorded under newKey from now on,
    // in its place.
    void renameEntry(const qv::Buffer &oldKey, const qv::Buffer &newKey) const;

    const int fileType;
    // Bytes the recorded entries occupy from the start of the file: where the
    // next entry goes. Kept by the application.
    mutable std::uint16_t endOffset = 0;
    // Where the bytes of the last record update are to be written.
    mutable std::uint16_t writeOffset = 0;
    // Until the file's reader has read it from the card.
    mutable bool mustRead = true;
    // Cleared by a read that left entries it could not record (an entry
    // it could not decode followed by more than free space, two entries
    // under one key, entries beyond 65,535 bytes): writing the record's
    // changes would overwrite them.
    mutable bool writable = true;

    // The card services of the objects in this file may select other
    // files: the application re-selects itself at its next selection.
    void forgetApplicationSelection() const;

protected:
    // Reads the file from the card in chunks of the channel's response size
    // and hands each complete entry's DER, in file order, to take, which
    // decodes it and returns its entry key; the entry is then recorded.
    // An oss::oss_error from take ends the list there (the rest of the file
    // is still read); any other exception passes to the caller. The
    // record is emptied first; afterwards it holds exactly the listed
    // entries, endOffset is where the end mark stands and mustRead is
    // clear.
    void readEntries(card::IChannel &channel, const card::service::IFileAccessService &files,
                     const std::function<qv::Buffer(const qv::Buffer &entry)> &take) const;
    // The same, keeping the record unless the file is empty: each listed
    // entry replaces the one recorded under its key or is appended.
    void readEntriesOnTop(card::IChannel &channel, const card::service::IFileAccessService &files,
                          const std::function<qv::Buffer(const qv::Buffer &entry)> &take) const;

    // The EF.ODF object itself has no kind (-1) and no owner.
    P15File(int type, const boost::shared_ptr<const ODF> &owner);
    P15File(const P15File &) = delete;
    P15File &operator=(const P15File &) = delete;

    boost::shared_ptr<const ODF> lockOdf() const;

private:
    void readEntries(card::IChannel &channel, const card::service::IFileAccessService &files,
                     const std::function<qv::Buffer(const qv::Buffer &entry)> &take, bool onTop) const;

    boost::weak_ptr<const ODF> odf;
};

} // namespace fs
} // namespace pkcs15
} // namespace app

#endif
