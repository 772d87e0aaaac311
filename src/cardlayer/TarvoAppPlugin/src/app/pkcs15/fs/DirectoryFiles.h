#ifndef APP_PKCS15_FS_DIRECTORYFILES_H
#define APP_PKCS15_FS_DIRECTORYFILES_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/exception/info.hpp>
#include <boost/shared_ptr.hpp>

#include "app/object/IApplicationInfo.h"
#include "app/object/ICertificate.h"
#include "app/object/IDataObject.h"
#include "app/object/IKey.h"
#include "app/object/IPin.h"
#include "app/pkcs15/fs/AppObjectType.h"
#include "app/pkcs15/fs/P15File.h"
#include "card/service/KeyRef.h"

namespace card
{
namespace service
{
class IPinManagementService;
}
} // namespace card

namespace app
{
namespace pkcs15
{
namespace fs
{

// The directory files the EF.ODF object hands out. Their readers and
// writers build on these.
class CDF : public P15File, public boost::enable_shared_from_this<CDF>
{
public:
    explicit CDF(const boost::shared_ptr<const ODF> &owner) : P15File(EF_CDF, owner) {}

    // The certificates of EF.CDF, in file order; reads the card on every
    // call. The file object must be owned by a shared pointer.
    std::vector<boost::shared_ptr<app::object::ICertificate>>
    readObjects(card::IChannel &channel, const card::service::IFileAccessService &files) const;
    // A file identifier no recorded entry uses, after reading the
    // directories the kind's range is shared with when they have not been
    // read; app::OutOfMemoryException when the range is used up.
    qv::Buffer getFreeFileId(card::IChannel &channel, const card::service::IFileAccessService &files,
                             AppObjectType type) const;
};

class DODF : public P15File, public boost::enable_shared_from_this<DODF>
{
public:
    explicit DODF(const boost::shared_ptr<const ODF> &owner) : P15File(EF_DODF, owner) {}

    // As for CDF.
    std::vector<boost::shared_ptr<app::object::IDataObject>>
    readObjects(card::IChannel &channel, const card::service::IFileAccessService &files) const;
    qv::Buffer getFreeFileId(card::IChannel &channel, const card::service::IFileAccessService &files,
                             AppObjectType type) const;
};

class PrKDF : public P15File, public boost::enable_shared_from_this<PrKDF>
{
public:
    explicit PrKDF(const boost::shared_ptr<const ODF> &owner) : P15File(EF_PrKDF, owner) {}

    // The private keys of EF.PrKDF, in file order; reads the card on every
    // call. The file object must be owned by a shared pointer.
    std::vector<boost::shared_ptr<app::object::IPrivateKey>>
    readObjects(card::IChannel &channel, const card::service::IFileAccessService &files) const;
    // A key reference no recorded private key uses, for a modulus of 1024,
    // 1536 or 2048 bits, after reading EF.PrKDF when it has not been read.
    card::service::KeyRef getFreeKeyReference(card::IChannel &channel, const card::service::IFileAccessService &files,
                                              unsigned short modulusBits) const;
};

class PuKDF : public P15File, public boost::enable_shared_from_this<PuKDF>
{
public:
    explicit PuKDF(const boost::shared_ptr<const ODF> &owner) : P15File(EF_PuKDF, owner) {}

    // As for PrKDF.
    std::vector<boost::shared_ptr<app::object::IPublicKey>>
    readObjects(card::IChannel &channel, const card::service::IFileAccessService &files) const;
    card::service::KeyRef getFreeKeyReference(card::IChannel &channel, const card::service::IFileAccessService &files,
                                              unsigned short modulusBits) const;
};

// The codec's own text of an EF.TokenInfo that could not be decoded, beside
// the fixed app::tag_error_text.
using tag_codec_text = boost::error_info<struct tag_codec_text_, std::string>;

class TokenInfo : public P15File, public boost::enable_shared_from_this<TokenInfo>
{
public:
    explicit TokenInfo(const boost::shared_ptr<const ODF> &owner) : P15File(EF_TokenInfo, owner) {}

    // The token information of the file; an empty pointer for an empty
    // file. Reads the card on every call; the record of the file then
    // holds the one value read, whatever its key.
    boost::shared_ptr<app::object::IApplicationInfo>
    readAttributes(card::IChannel &channel, const card::service::IFileAccessService &files) const;
    // Records the value as the file's one entry and writes it at offset 0
    // of the selected file.
    void writeAttributes(card::IChannel &channel, const card::service::IFileAccessService &files,
                         const qv::Buffer &key, const qv::Buffer &encoded) const;
};

// The PIN objects it makes get the PIN service and the waiting time.
class AODF : public P15File, public boost::enable_shared_from_this<AODF>
{
public:
    AODF(const boost::shared_ptr<const ODF> &owner, std::int32_t waitingTime,
         const boost::shared_ptr<const card::service::IPinManagementService> &pins)
        : P15File(EF_AODF, owner), pinInfoWaitingTime(waitingTime), pinService(pins)
    {
    }

    // The PINs of EF.AODF, in file order; reads the card on every call. The
    // entries are recorded on top of what the application knows (an entry
    // under a known identifier replaces it); only an empty file clears the
    // record. The PINs measure their information interval on clock (the
    // steady clock when empty).
    std::vector<boost::shared_ptr<app::object::IPin>>
    readObjects(card::IChannel &channel, const card::service::IFileAccessService &files,
                const std::function<std::chrono::steady_clock::time_point()> &clock = {}) const;

    const std::int32_t pinInfoWaitingTime;
    const boost::shared_ptr<const card::service::IPinManagementService> pinService;
};

} // namespace fs
} // namespace pkcs15
} // namespace app

#endif
