#include "app/pkcs15/fs/P15File.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "app/pkcs15/oss/OssCodec.h"
#include "card/CardException.h"
#include "card/IChannel.h"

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

void P15File::forgetApplicationSelection() const
{
    if (const boost::shared_ptr<const ODF> owner = odf.lock())
        owner->forgetSelection();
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
    if (!writable)
        APP_RAISE(InvalidDataException, "directory file holds entries that cannot be read: not written");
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

namespace
{

// Offsets are 16-bit: a reader reads no further than this.
const std::size_t READ_LIMIT = 0xFFFF;
// The longest response a short Le asks for without meaning "all" (00).
const std::uint16_t CHUNK = 255;

// Where the DER element at pos ends, from its header alone.
struct Extent {
    enum State { Complete, Incomplete, Broken } state;
    std::size_t end; // Complete: one past the value; Broken: where the header breaks
};

Extent extentAt(const unsigned char *bytes, std::size_t size, std::size_t pos)
{
    std::size_t at = pos;
    if (at >= size)
        return {Extent::Incomplete, 0};
    if ((bytes[at++] & 0x1F) == 0x1F) {
        // High tag number: more bytes while bit 8 is set.
        for (int n = 0;; ++n) {
            if (at >= size)
                return {Extent::Incomplete, 0};
            if (n == 4)
                return {Extent::Broken, at};
            if (!(bytes[at++] & 0x80))
                break;
        }
    }
    if (at >= size)
        return {Extent::Incomplete, 0};
    const unsigned char first = bytes[at++];
    std::size_t length = first;
    if (first & 0x80) {
        const std::size_t count = first & 0x7F;
        // Indefinite form and lengths beyond the file's space are not DER
        // entries of a directory file.
        if (count == 0 || count > 3)
            return {Extent::Broken, at - 1};
        length = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (at >= size)
                return {Extent::Incomplete, 0};
            length = (length << 8) | bytes[at++];
        }
    }
    if (length > size - at)
        return {Extent::Incomplete, at + length};
    return {Extent::Complete, at + length};
}

// File content as it is read, grown geometrically; wiped when released.
class Content
{
public:
    const unsigned char *data() const { return bytes.data(); }
    std::size_t size() const { return used; }
    void append(const qv::Buffer &more)
    {
        if (used + more.size() > bytes.size())
            bytes.resize(std::max(bytes.size() * 2, used + more.size()));
        if (!more.empty())
            std::memcpy(bytes.data() + used, more.data(), more.size());
        used += more.size();
    }
    void truncate(std::size_t n) { used = std::min(used, n); }
    bool endMarkAt(std::size_t pos) const { return pos + 2 <= used && bytes[pos] == 0 && bytes[pos + 1] == 0; }

private:
    qv::Buffer bytes{512};
    std::size_t used = 0;
};

} // namespace

void P15File::readEntries(card::IChannel &channel, const card::service::IFileAccessService &files,
                          const std::function<qv::Buffer(const qv::Buffer &entry)> &take) const
{
    readEntries(channel, files, take, false);
}

void P15File::readEntriesOnTop(card::IChannel &channel, const card::service::IFileAccessService &files,
                               const std::function<qv::Buffer(const qv::Buffer &entry)> &take) const
{
    readEntries(channel, files, take, true);
}

void P15File::readEntries(card::IChannel &channel, const card::service::IFileAccessService &files,
                          const std::function<qv::Buffer(const qv::Buffer &entry)> &take, bool onTop) const
{
    // Held for the whole read: one look-up, not one per entry.
    const boost::shared_ptr<const ODF> owner = lockOdf();
    const qv::Buffer id = getFileId(channel, files);
    files.selectFile(channel, id);
    Content content;
    content.append(files.readFile(channel, 0, 2));
    if (!onTop || content.endMarkAt(0))
        clearContent();
    else
        // A file object made after the application's cache was cleared
        // starts at 0 while the record still holds the entries: the end
        // must be theirs before any entry is added on top.
        endOffset = owner->recordedEnd(this);
    writable = true;
    if (content.endMarkAt(0)) {
        mustRead = false;
        return;
    }

    // One short READ BINARY per chunk, less what secure messaging takes.
    // Channels without a limit of their own answer more than was asked
    // for; a longer chunk would read on behind the end mark.
    const std::size_t chunk =
        std::max<std::size_t>(1, std::min<std::size_t>(CHUNK, channel.getMaxResponseLength(CHUNK)));
    std::size_t parse = 0;
    // A short read is the end of the file.
    bool reading = content.size() == 2;
    bool beyondLimit = false;
    // Set when an entry could not be decoded: from where the bytes behind
    // it must be free space for the file to stay writable.
    bool undecodable = false;
    std::size_t freeFrom = 0;
    std::set<std::vector<unsigned char>> keys;

    // A chunk read that fails reads the rest of the file instead; the
    // look-ahead's failure passes to its caller.
    auto readMore = [&](std::size_t length, bool restOnError) {
        const std::size_t room = READ_LIMIT - content.size();
        if (room == 0) {
            reading = false;
            beyondLimit = true;
            return;
        }
        const std::size_t want = std::min(length, room);
        qv::Buffer more;
        try {
            more =
                files.readFile(channel, static_cast<std::uint16_t>(content.size()), static_cast<std::uint16_t>(want));
        } catch (const card::CardException &) {
            if (!restOnError)
                throw;
            // The chunk reaches past the end of the file: the rest, and no more.
            more = files.readFile(channel, static_cast<std::uint16_t>(content.size()), 0);
            reading = false;
        }
        if (more.size() < want)
            reading = false;
        content.append(more);
        if (content.size() > READ_LIMIT) {
            content.truncate(READ_LIMIT);
            beyondLimit = true;
            reading = false;
        }
    };

    bool done = false;
    while (!done) {
        if (reading)
            readMore(chunk, true);
        while (!done) {
            if (content.endMarkAt(parse)) {
                done = true;
                break;
            }
            const Extent extent = extentAt(content.data(), content.size(), parse);
            if (extent.state == Extent::Incomplete) {
                if (reading)
                    break; // the next chunk
                // Cut off by the end of the file: a torn append or free
                // space, which the next append overwrites.
                done = true;
                if (parse < content.size())
                    undecodable = true, freeFrom = content.size();
                if (beyondLimit)
                    writable = false;
                break;
            }
            if (extent.state == Extent::Broken) {
                undecodable = true;
                freeFrom = extent.end;
                done = true;
                break;
            }
            const qv::Buffer entry(content.data() + parse, extent.end - parse);
            qv::Buffer key;
            try {
                key = take(entry);
            } catch (const ::oss::oss_error &) {
                undecodable = true;
                freeFrom = extent.end;
                done = true;
                break;
            }
            // Two entries under one key cannot both stand in the record.
            if (keys.insert(std::vector<unsigned char>(key.begin(), key.end())).second) {
                if (onTop)
                    owner->updateEncodedAttributes(this, key, entry);
                else
                    owner->appendEncodedEntry(this, key, entry, static_cast<std::uint16_t>(parse));
            } else
                // Left out of the record; the entries behind it keep their
                // own offsets.
                writable = false;
            parse = extent.end;
            if (parse == content.size() && reading) {
                // The end mark or the next entry: a card error here is the
                // end of the file.
                try {
                    readMore(2, false);
                } catch (const card::CardException &) {
                    reading = false;
                }
            }
            if (parse == content.size() && !reading)
                done = true;
        }
    }

    // The end mark, the undecodable entry or the cut-off bytes stand here,
    // also when the last entries were left out of the record.
    if (!onTop)
        endOffset = static_cast<std::uint16_t>(parse);

    if (undecodable) {
        // Read what follows the undecodable entry, to see whether it is
        // only free space.
        while (reading)
            readMore(chunk, true);
        for (std::size_t i = freeFrom; i < content.size(); ++i)
            if (content.data()[i] != 0x00 && content.data()[i] != 0xFF) {
                writable = false;
                break;
            }
        if (beyondLimit)
            writable = false;
    }
    mustRead = false;
}

void P15File::renameEntry(const qv::Buffer &oldKey, const qv::Buffer &newKey) const
{
    lockOdf()->renameEncodedEntry(this, oldKey, newKey);
}

void P15File::clearOnCard(card::IChannel &channel, const card::service::IFileAccessService &files) const
{
    const qv::Buffer id = getFileId(channel, files);
    files.selectFile(channel, id);
    const unsigned char endMark[] = {0x00, 0x00};
    files.updateFile(channel, qv::Buffer(endMark, sizeof endMark), 0);
    clearContent();
    // Whatever stood behind the end mark is free space now.
    writable = true;
}

} // namespace fs
} // namespace pkcs15
} // namespace app
