#ifndef APP_PKCS15_OBJECT_VALUEFILES_H
#define APP_PKCS15_OBJECT_VALUEFILES_H

#include <string>

#include <boost/optional.hpp>

#include "app/pkcs15/oss/Records.h"
#include "qv/Buffer.h"

// Pieces the certificate and data object kinds share: their Path, their
// object identifiers, the probe for room in a directory file.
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
class P15Application;
namespace fs
{
class P15File;
}
namespace object
{

// The value's Path: efidOrPath, index and length when present.
void encodeValuePath(::oss::codec &codec, oss::Path &out, const qv::Buffer &path,
                     const boost::optional<unsigned short> &index, const boost::optional<unsigned short> &length);
// Index and length beyond an unsigned 16-bit value throw
// app::InvalidDataException; nothing is stored then.
void decodeValuePath(const oss::Path &in, qv::Buffer &path, boost::optional<unsigned short> &index,
                     boost::optional<unsigned short> &length);

// Dotted text to the OBJECT IDENTIFIER's content octets and back; text
// that is no object identifier throws app::InvalidDataException.
void setObjectIdentifier(::oss::codec &codec, OBJECT_IDENTIFIER_t &out, const std::string &dotted);
std::string objectIdentifierText(const OBJECT_IDENTIFIER_t &in);

// A DER Name (SEQUENCE OF relative distinguished names) into the module's
// Name, each name kept whole, and back; bytes that are no DER SEQUENCE of
// complete elements throw app::InvalidDataException.
void setName(::oss::codec &codec, oss::Name &out, const qv::Buffer &der);
qv::Buffer nameBytes(const oss::Name &in);

// INTEGER content octets (two's complement, big-endian, of any length) into
// the module's INTEGER and back, in the shortest form: leading bytes that
// only repeat the sign are dropped. Empty content throws
// app::InvalidDataException; an empty INTEGER read from a card is zero.
void setInteger(::oss::codec &codec, INTEGER_t &out, const qv::Buffer &content);
qv::Buffer integerContent(const INTEGER_t &in);

// The size of the entry the application records under key in the file;
// 0 when none.
std::size_t recordedEntrySize(const P15Application &application, const fs::P15File &file, const qv::Buffer &key);

// Proves that the selected directory file has room for its entries grown
// by growth bytes and the two bytes of the end mark; throws
// app::OutOfMemoryException with fullText otherwise.
void probeRoom(card::IChannel &channel, const card::service::IFileAccessService &files, const fs::P15File &file,
               long growth, const char *fullText);

} // namespace object
} // namespace pkcs15
} // namespace app

#endif
