/*
 * Turns the entries of the private and public key directories into RSA key objects and finds
 * unused key references. Entries are recorded under the key identification instead of a path. For
 * a new key, the modulus size and the directory select an AppObjectType, the directory is read if
 * it has not been, and the ODF passes the question on to the application.
 */
#include <boost/make_shared.hpp>

#include "app/ApplicationException.h"
#include "app/pkcs15/Raise.h"
#include "app/pkcs15/fs/DirectoryFiles.h"
#include "app/pkcs15/fs/ODF.h"
#include "app/pkcs15/object/P15RsaPrivateKey.h"
#include "app/pkcs15/object/P15RsaPublicKey.h"

namespace app
{
namespace pkcs15
{
namespace fs
{

namespace
{

// The kind of a key of the modulus, the private kind one above the public.
AppObjectType keyKind(unsigned short modulusBits, bool isPrivate)
{
    // Relies on each private kind following its public one in AppObjectType: 1536 bits gives
    // PublicKey1536 (5), and a private key of that size 5 + 1 = 6, PrivateKey1536. Reordering the
    // enum would break this.
    int kind = 0;
    switch (modulusBits) {
    case 1024:
        kind = PublicKey1024;
        break;
    case 1536:
        kind = PublicKey1536;
        break;
    case 2048:
        kind = PublicKey2048;
        break;
    default:
        APP_RAISE_DATA(InvalidDataException, "invalid modulus size", modulusBits);
    }
    return static_cast<AppObjectType>(isPrivate ? kind + 1 : kind);
}

} // namespace

std::vector<boost::shared_ptr<app::object::IPrivateKey>>
PrKDF::readObjects(card::IChannel &channel, const card::service::IFileAccessService &files) const
{
    // shared_from_this() yields a pointer to const in a const method; the cast is needed because
    // the key objects take a non-const file.
    const boost::shared_ptr<PrKDF> self = boost::const_pointer_cast<PrKDF>(shared_from_this());
    std::vector<boost::shared_ptr<app::object::IPrivateKey>> list;
    readEntries(channel, files, [&](const qv::Buffer &bytes) {
        auto key = boost::make_shared<object::P15RsaPrivateKey>(bytes, self);
        key->decode();
        list.push_back(key);
        // The value returned becomes the record key. readEntries records just the first entry
        // under a given identification, yet a later duplicate is still in this list, and the file
        // is then no longer writable.
        return key->getKeyIdentification();
    });
    return list;
}

card::service::KeyRef PrKDF::getFreeKeyReference(card::IChannel &channel,
                                                 const card::service::IFileAccessService &files,
                                                 unsigned short modulusBits) const
{
    const boost::shared_ptr<const ODF> owner = lockOdf();
    // Comes before the read, so an unsupported modulus size throws without touching the card.
    const AppObjectType type = keyKind(modulusBits, true);
    if (mustRead)
        readObjects(channel, files);
    // Narrower than the catch in CDF and DODF: just OutOfMemoryException is reworded, while other
    // failures, such as the application being gone, pass through.
    try {
        return owner->getFreeKeyReference(channel, type);
    } catch (const OutOfMemoryException &) {
        APP_RAISE(OutOfMemoryException, "maximum number of private keys reached");
    }
}

std::vector<boost::shared_ptr<app::object::IPublicKey>>
PuKDF::readObjects(card::IChannel &channel, const card::service::IFileAccessService &files) const
{
    const boost::shared_ptr<PuKDF> self = boost::const_pointer_cast<PuKDF>(shared_from_this());
    std::vector<boost::shared_ptr<app::object::IPublicKey>> list;
    readEntries(channel, files, [&](const qv::Buffer &bytes) {
        auto key = boost::make_shared<object::P15RsaPublicKey>(bytes, self);
        key->decode();
        list.push_back(key);
        return key->getKeyIdentification();
    });
    return list;
}

card::service::KeyRef PuKDF::getFreeKeyReference(card::IChannel &channel,
                                                 const card::service::IFileAccessService &files,
                                                 unsigned short modulusBits) const
{
    const boost::shared_ptr<const ODF> owner = lockOdf();
    // The odd kinds are asked for here, for example 7 for 2048 bits. EF.PrKDF is not read for
    // this.
    const AppObjectType type = keyKind(modulusBits, false);
    if (mustRead)
        readObjects(channel, files);
    try {
        return owner->getFreeKeyReference(channel, type);
    } catch (const OutOfMemoryException &) {
        APP_RAISE(OutOfMemoryException, "maximum number of public keys reached");
    }
}

} // namespace fs
} // namespace pkcs15
} // namespace app
