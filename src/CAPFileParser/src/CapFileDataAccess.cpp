/*
 * Reads the package and applet AIDs from a CAP archive and turns its contents into load APDUs. The
 * object stores just the path, so each call opens the archive anew and the constructor does not
 * touch the file. For an AID, component() unpacks the archive and fetches one item, a parsing
 * function checks it and returns hex text, and the Buffer overloads convert that text back to
 * bytes. For load APDUs, a director gets the open parser and a builder, and the built group is
 * copied into the caller's list.
 */
#include "capfile/CapFileDataAccess.h"

#include "ComponentAids.h"

#include <cstdio>

#include "capfile/CommandApduBuilder.h"
#include "capfile/Directors.h"
#include "capfile/ICapFileParser.h"
#include "capfile/UnzippedItemMap.h"
#include "qv/Exception.h"

namespace card::util::capfile
{

namespace
{

// Opens the archive and unpacks it; the parser and the map are released
// before this returns, whatever happens.
ItemBytes component(const std::string &path, const char *key, const char *missing)
{
    Held<ICapFileParser> parser(CreateCapFileParser());
    if (!parser)
        QV_THROW(qv::Exception, "Parser failed to open the new file. The file could not be accessed.");
    parser->Open(path);
    Held<IUnzippedItemMap> map(CreateUnzippedItemMap());
    if (!map)
        QV_THROW(qv::Exception, "Item map faild to fill the container. The given argument is inaccessible.");
    map->FillFromProvider(parser.get());
    ItemBytes bytes;
    if (!map->GetItem(key, bytes))
        QV_THROW(qv::Exception, missing);
    return bytes;
}

// Writes two digits per byte, leading zero included, so 0x0A becomes "0A" and the text stays
// convertible back to bytes. The three-character array holds the two digits and the terminator of
// snprintf.
std::string hexText(const unsigned char *bytes, std::size_t count)
{
    std::string text;
    text.reserve(count * 2);
    char digits[3];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
        text += digits;
    }
    return text;
}

bool validAidLength(unsigned length)
{
    return length >= 5 && length <= 16;
}

} // namespace

CapFileDataAccess::CapFileDataAccess(const std::string &path) : path_(path)
{
    if (path_.empty())
        QV_THROW(qv::IllegalArgumentException, "invalid CAP file path argument");
}

std::string packageAidOf(const ItemBytes &header)
{
    // Byte 12 holds the AID length and the AID starts at byte 13, so 13 bytes are the least that
    // lets the length be read.
    if (header.size() < 13)
        QV_THROW(qv::Exception, "Invalid header component size less than 13");
    const unsigned length = header[12];
    if (!validAidLength(length))
        QV_THROW(qv::Exception, "Invalid length coding of package AID length");
    // At most the bytes that are there: a header cut short after the length
    // byte gives a shorter AID.
    const std::size_t present = std::min<std::size_t>(length, header.size() - 13);
    // For a 20-byte header whose length byte says 9, seven bytes are present and the result has 14
    // digits.
    return hexText(header.data() + 13, present);
}

std::string appletAidOf(const ItemBytes &applet)
{
    if (applet.size() < 5)
        QV_THROW(qv::Exception, "Invalid applet component size - the applet AID is incomplete");
    if (applet[1] == 0 && applet[2] == 0)
        QV_THROW(qv::Exception, "Invalid applet component size - must be > 0");
    // Byte 3 is the applet count; an archive with several applets is refused here rather than
    // answered with its first one.
    if (applet[3] != 1)
        QV_THROW(qv::Exception, "Invalid applet aid count in applet component - must be 1");
    const unsigned length = applet[4];
    if (!validAidLength(length))
        QV_THROW(qv::Exception, "Invalid length coding of package AID length");
    // Stricter than the header case: a length of 7 needs at least 12 bytes, otherwise this throws
    // instead of shortening the AID.
    if (applet.size() < 5 + static_cast<std::size_t>(length))
        QV_THROW(qv::Exception, "Invalid applet component size - the applet AID is incomplete");
    return hexText(applet.data() + 5, length);
}

void CapFileDataAccess::getPackageAID(std::string &aid) const
{
    // Cleared before the archive is read, so a failure leaves the caller with an empty string and
    // not an earlier AID.
    aid.clear();
    aid = packageAidOf(component(path_, "Header.cap", "Header component not found in cap-file"));
}

void CapFileDataAccess::getClassAID(std::string &aid) const
{
    aid.clear();
    aid = appletAidOf(component(path_, "Applet.cap", "Applet component not found in cap-file"));
}

void CapFileDataAccess::getPackageAID(qv::Buffer &aid) const
{
    aid = qv::Buffer();
    std::string text;
    getPackageAID(text);
    aid = qv::Buffer::fromHex(text);
}

void CapFileDataAccess::getClassAID(qv::Buffer &aid) const
{
    aid = qv::Buffer();
    std::string text;
    getClassAID(text);
    aid = qv::Buffer::fromHex(text);
}

void CapFileDataAccess::getLoadDataApdus(unsigned blockSize, std::list<qv::Buffer> &apdus)
{
    // With at most 254 data bytes, CreateJavaCardIccCommandApdu stays with its one-byte Lc. The
    // check precedes the clearing, so a bad size leaves the caller's list as it was.
    if (blockSize < 1 || blockSize > 254)
        QV_THROW(qv::IllegalArgumentException, "CapFileParser: invalid APDU data size for load APDUs");
    apdus.clear();
    Held<ICapFileParser> parser(CreateCapFileParser());
    if (!parser)
        QV_THROW(qv::Exception, "Parser failed to open the new file. The file could not be accessed.");
    parser->Open(path_);
    Held<ICommandApduBuilder> builder(CreateCommandApduBuilder());
    if (!builder)
        QV_THROW(qv::Exception, "Director failed to process the construction. One or more arguments are inaccessible.");
    builder->SetApduDataSize(blockSize);
    CommandApduDirector director;
    // The director accepts the parser itself as provider and makes the item map and the load-data
    // builder on the way.
    director.ProcessConstruction(parser.get(), builder.get());
    builder->GetBuiltData().CopyToBuffers(apdus);
}

} // namespace card::util::capfile
