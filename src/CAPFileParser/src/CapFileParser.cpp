/*
 * Reads items out of a zip archive through minizip, from a regular file or from a source the
 * caller hands in. Both ways end in Attach, which gives minizip a table of callbacks onto the
 * ArchiveSource the parser owns. After that an item is selected, its attributes are read if
 * wanted, and its bytes are read in chunks; the first chunk opens the item and the last one closes
 * it. An iterator forwards to its parser and has no position of its own, so iterators on one
 * parser move each other. Close must come before another Open.
 */
#include "capfile/CapFileParser.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qv/Exception.h"

namespace card::util::capfile
{

namespace
{

// The archive file, opened once and checked to be a regular file, so that
// the file checked is the file read. Reads go through a buffer of its own:
// minizip reads the directory a few bytes at a time.
class FileSource final : public ArchiveSource
{
public:
    // Takes over the descriptor: Close or the destructor closes it, so the caller must not.
    FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size), buffer_(64 * 1024) {}
    ~FileSource() override { Close(); }

    // Copies from the buffer and refills it whenever the position lies outside it. With bytes 0 to
    // 65535 buffered, a read of 10 bytes at 65530 takes 6, refills at 65536 and takes 4 more. A
    // short count means the end of the file or a failed refill; Failed() reports a read error.
    std::size_t Read(void *target, std::size_t length) override
    {
        auto *out = static_cast<unsigned char *>(target);
        std::size_t done = 0;
        while (done < length && position_ < size_) {
            if (position_ < bufferStart_ || position_ >= bufferStart_ + bufferLength_) {
                if (!Fill())
                    break;
            }
            const std::size_t offset = static_cast<std::size_t>(position_ - bufferStart_);
            const std::size_t count = std::min(length - done, bufferLength_ - offset);
            std::memcpy(out + done, buffer_.data() + offset, count);
            done += count;
            position_ += count;
        }
        return done;
    }

    std::uint64_t Tell() override { return position_; }

    // Moves just the position and does no I/O; the buffer stays usable if the new position still
    // falls inside it. A position past the end is accepted, and the next Read then returns 0.
    bool Seek(std::int64_t offset, int origin) override
    {
        std::int64_t base = 0;
        if (origin == SEEK_CUR)
            base = static_cast<std::int64_t>(position_);
        else if (origin == SEEK_END)
            base = static_cast<std::int64_t>(size_);
        const std::int64_t target = base + offset;
        if (target < 0) {
            failed_ = true;
            return false;
        }
        position_ = static_cast<std::uint64_t>(target);
        return true;
    }

    void Close() override
    {
        if (fd_ >= 0)
            ::close(fd_);
        // Setting -1 makes a second Close harmless, which matters because the destructor calls it
        // again.
        fd_ = -1;
    }

    bool Failed() const override { return failed_; }

private:
    // Loads the buffer from the current position on. pread takes that position as an argument, so
    // the descriptor's own offset plays no part and Seek need not touch it.
    bool Fill()
    {
        bufferStart_ = position_;
        // Emptied first, so that after a failed read no old bytes pass for data at the new start.
        bufferLength_ = 0;
        for (;;) {
            const ssize_t got = ::pread(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(position_));
            // A signal interrupted the call before any data came; this is no error, so the read is
            // tried again.
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                // A result of 0 means the file ended earlier than the size noted at opening; that
                // gives a short read, not a failure.
                failed_ = got < 0;
                return false;
            }
            bufferLength_ = static_cast<std::size_t>(got);
            return true;
        }
    }

    int fd_;
    std::uint64_t size_;
    std::vector<unsigned char> buffer_;
    // The buffer covers the range from bufferStart_ up to, but not including, bufferStart_ +
    // bufferLength_. A length of 0 matches no position and forces a fill.
    std::uint64_t bufferStart_ = 0;
    std::size_t bufferLength_ = 0;
    std::uint64_t position_ = 0;
    bool failed_ = false;
};

// Shows an archive one zero byte further on. minizip never finds an end
// record at offset 0, which is where an archive without entries has it; it
// takes the byte for data before the archive and reads the rest unchanged.
class ShiftedSource final : public ArchiveSource
{
public:
    explicit ShiftedSource(std::unique_ptr<ArchiveSource> inner) : inner_(std::move(inner))
    {
        // The inner source was already read by the first attempt to open it, so it has to go back
        // to its start to match position_ 0.
        inner_->Seek(0, SEEK_SET);
    }

    std::size_t Read(void *buffer, std::size_t length) override
    {
        auto *out = static_cast<unsigned char *>(buffer);
        std::size_t done = 0;
        // The extra byte exists only at position 0; the rest of the request goes to the inner
        // source. Outside position 0 the inner position is always one less than position_, which
        // lets Read pass straight through.
        if (position_ == 0 && length > 0) {
            out[0] = 0;
            done = 1;
        }
        done += inner_->Read(out + done, length - done);
        position_ += done;
        return done;
    }

    std::uint64_t Tell() override { return position_; }

    bool Seek(std::int64_t offset, int origin) override
    {
        std::int64_t base = 0;
        if (origin == SEEK_CUR) {
            base = static_cast<std::int64_t>(position_);
        } else if (origin == SEEK_END) {
            if (!inner_->Seek(0, SEEK_END))
                return false;
            // The end lies one byte further on too: an inner archive of 22 bytes has its end at 23
            // here.
            base = static_cast<std::int64_t>(inner_->Tell()) + 1;
        }
        const std::int64_t target = base + offset;
        // Position 5 here is position 4 inside. Positions 0 and 1 both map to the inner 0, since
        // the added byte has no counterpart there. position_ changes only once the inner move has
        // succeeded.
        if (target < 0 || !inner_->Seek(target > 0 ? target - 1 : 0, SEEK_SET))
            return false;
        position_ = static_cast<std::uint64_t>(target);
        return true;
    }

    void Close() override { inner_->Close(); }
    bool Failed() const override { return inner_->Failed(); }

private:
    std::unique_ptr<ArchiveSource> inner_;
    std::uint64_t position_ = 0;
};

// Tells an archive without entries, which begins with the end record "PK" 5 6, from a file that is
// no archive. It moves the source, so whoever reads next must seek first.
bool startsWithEndRecord(ArchiveSource &source)
{
    unsigned char signature[4] = {};
    return source.Seek(0, SEEK_SET) && source.Read(signature, 4) == 4 && signature[0] == 'P' && signature[1] == 'K' &&
           signature[2] == 5 && signature[3] == 6;
}

// minizip reaches the source through this table; the "file name" it is
// handed is the source itself.
voidpf ZCALLBACK sourceOpen(voidpf, const void *source, int)
{
    return const_cast<void *>(source);
}

uLong ZCALLBACK sourceRead(voidpf, voidpf stream, void *buffer, uLong length)
{
    return static_cast<uLong>(static_cast<ArchiveSource *>(stream)->Read(buffer, length));
}

uLong ZCALLBACK sourceWrite(voidpf, voidpf, const void *, uLong)
{
    // A count of 0 says that nothing was written; an ArchiveSource is used for reading here.
    return 0;
}

ZPOS64_T ZCALLBACK sourceTell(voidpf, voidpf stream)
{
    return static_cast<ZPOS64_T>(static_cast<ArchiveSource *>(stream)->Tell());
}

long ZCALLBACK sourceSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin)
{
    int whence = SEEK_SET;
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_CUR:
        whence = SEEK_CUR;
        break;
    case ZLIB_FILEFUNC_SEEK_END:
        whence = SEEK_END;
        break;
    case ZLIB_FILEFUNC_SEEK_SET:
        break;
    default:
        return -1;
    }
    // Offsets come as unsigned numbers; relative moves backwards wrap.
    const auto signedOffset = static_cast<std::int64_t>(offset);
    // An offset of 2^64 - 4 becomes -4 again through the cast. minizip expects 0 for success, the
    // reverse of the bool that Seek returns.
    return static_cast<ArchiveSource *>(stream)->Seek(signedOffset, whence) ? 0 : -1;
}

// The parser owns the source and closes it; minizip may give up on an
// archive and close it before the parser tries once more.
int ZCALLBACK sourceClose(voidpf, voidpf)
{
    return 0;
}

int ZCALLBACK sourceError(voidpf, voidpf stream)
{
    return static_cast<ArchiveSource *>(stream)->Failed() ? 1 : 0;
}

// Sizes beyond 32 bits are held at 0xFFFFFFFF instead of wrapping to a small, plausible number.
std::uint32_t clamp32(ZPOS64_T value)
{
    return value > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                             : static_cast<std::uint32_t>(value);
}

unzFile zip(void *handle)
{
    return static_cast<unzFile>(handle);
}

} // namespace

// Returns null, and does not throw, when the new object refuses the interface; callers have to
// test the result.
ICapFileParser *CreateCapFileParser()
{
    auto *parser = new CapFileParser();
    void *out = nullptr;
    if (!parser->QueryInterface("ICapFileParser", &out)) {
        parser->Release();
        return nullptr;
    }
    return static_cast<ICapFileParser *>(out);
}

CapFileParser::~CapFileParser()
{
    Close();
}

bool CapFileParser::QueryInterface(const char *name, void **out)
{
    return AnswerInterface(name, "ICapFileParser", out);
}

// Shared by both ways of opening. An open parser is refused rather than closed silently, because
// iterators may still be working on its archive.
void CapFileParser::CheckOpenable(const std::string &path) const
{
    if (path.empty())
        QV_THROW(qv::Exception, "Parser failed to open the new file. One or more arguments are invalid.");
    if (handle_)
        QV_THROW(qv::Exception, "Parser failed to open the new file. A previous file is currently open.");
}

void CapFileParser::Open(const std::string &path)
{
    CheckOpenable(path);
    // Non-blocking, so that a FIFO or a device cannot hold the service; only
    // a regular file is an archive.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    std::unique_ptr<ArchiveSource> source;
    if (fd >= 0) {
        struct stat st {
        };
        // The check uses the open descriptor, not the path, so the file cannot be exchanged
        // between check and reading. From here the source owns the descriptor; in the other branch
        // it is closed at once.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
            source = std::make_unique<FileSource>(fd, static_cast<std::uint64_t>(st.st_size));
        else
            ::close(fd);
    }
    if (!source)
        QV_THROW(qv::Exception, "Parser failed to open the new file. The file could not be found.: " + path);
    Attach(std::move(source), path);
}

void CapFileParser::OpenSource(std::unique_ptr<ArchiveSource> source, const std::string &path)
{
    CheckOpenable(path);
    if (!source)
        QV_THROW(qv::Exception, "Parser failed to open the new file. One or more arguments are invalid.");
    Attach(std::move(source), path);
}

// Members are set only after minizip has accepted the archive. If it has not, the exception
// destroys the source, which closes the file, and the parser stays closed and can be used for
// another Open.
void CapFileParser::Attach(std::unique_ptr<ArchiveSource> source, const std::string &path)
{
    zlib_filefunc64_def functions{};
    functions.zopen64_file = sourceOpen;
    functions.zread_file = sourceRead;
    functions.zwrite_file = sourceWrite;
    functions.ztell64_file = sourceTell;
    functions.zseek64_file = sourceSeek;
    functions.zclose_file = sourceClose;
    functions.zerror_file = sourceError;
    functions.opaque = nullptr;
    unzFile handle = unzOpen2_64(source.get(), &functions);
    // The second attempt is limited to files that begin with an end record; for others the first
    // refusal stands.
    if (!handle && startsWithEndRecord(*source)) {
        source = std::make_unique<ShiftedSource>(std::move(source));
        handle = unzOpen2_64(source.get(), &functions);
    }
    if (!handle)
        QV_THROW(qv::Exception, "Parser failed to open the new file. The file could not be accessed.");
    handle_ = handle;
    // Moving the pointer does not move the object, so the address minizip got from source.get()
    // stays valid. The source must live as long as handle_.
    source_ = std::move(source);
    path_ = path;
    itemOpen_ = false;
}

// Goes from the inside out: the item, then the archive, then the source that minizip reads from.
// It can be called on a closed parser, as the destructor may do, and leaves the parser ready for
// another Open.
void CapFileParser::Close()
{
    if (handle_) {
        if (itemOpen_)
            unzCloseCurrentFile(zip(handle_));
        unzClose(zip(handle_));
    }
    itemOpen_ = false;
    handle_ = nullptr;
    source_.reset();
    path_.clear();
}

// Answers -1 when no archive is open or its totals cannot be read, where the Goto methods throw
// for a closed parser.
int CapFileParser::GetItemCount() const
{
    if (!handle_)
        return -1;
    unz_global_info64 info{};
    if (unzGetGlobalInfo64(zip(handle_), &info) != UNZ_OK)
        return -1;
    return info.number_entry > static_cast<ZPOS64_T>(INT_MAX) ? INT_MAX : static_cast<int>(info.number_entry);
}

ICapFileIterator *CapFileParser::CreateIterator()
{
    auto *iterator = new CapFileIterator(this);
    void *out = nullptr;
    if (!iterator->QueryInterface("ICapFileIterator", &out)) {
        iterator->Release();
        return nullptr;
    }
    return static_cast<ICapFileIterator *>(out);
}

bool CapFileParser::GotoFirstItem()
{
    if (!handle_)
        QV_THROW(qv::Exception, "Parser failed to select the first item. No file is currently open.");
    // Without this reset OpenCurrentItem would take the former item for the selected one and skip
    // opening it. GotoNextItem needs it for the same reason.
    itemOpen_ = false;
    return unzGoToFirstFile(zip(handle_)) == UNZ_OK;
}

bool CapFileParser::GotoNextItem()
{
    if (!handle_)
        QV_THROW(qv::Exception, "Parser failed to select the next item. No file is currently open.");
    itemOpen_ = false;
    return unzGoToNextFile(zip(handle_)) == UNZ_OK;
}

void CapFileParser::ReadCurrentItemInfo(CapFileItemInfo &info)
{
    if (!handle_)
        QV_THROW(qv::Exception, "Parser failed to read the current item attributes. No file is currently open.");
    info.Reset();
    unz_file_info64 entry{};
    // The first call passes no buffers and just learns the lengths; the second, below, fetches the
    // texts.
    if (unzGetCurrentFileInfo64(zip(handle_), &entry, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
        QV_THROW(qv::Exception, "Parser failed to read the current item attributes. No item maybe selected.");
    // Both lengths are 16-bit fields of the zip directory.
    std::vector<char> name(entry.size_filename ? entry.size_filename + 1 : 0);
    // The extra byte is the terminator. minizip is told the bare length and then adds no zero
    // itself, so a 10-character name relies on the eleventh, zeroed byte when it is read as a C
    // string.
    std::vector<char> comment(entry.size_file_comment ? entry.size_file_comment + 1 : 0);
    const int result =
        unzGetCurrentFileInfo64(zip(handle_), &entry, name.empty() ? nullptr : name.data(), entry.size_filename,
                                nullptr, 0, comment.empty() ? nullptr : comment.data(), entry.size_file_comment);
    if (!comment.empty())
        info.comment = comment.data();
    if (!name.empty())
        info.name = name.data();
    if (result != UNZ_OK)
        QV_THROW(qv::Exception, "Parser failed to read the current item attributes. Maybe internal error by design.");
    info.versionMadeBy = static_cast<std::uint32_t>(entry.version);
    info.versionNeeded = static_cast<std::uint32_t>(entry.version_needed);
    info.flags = static_cast<std::uint32_t>(entry.flag);
    info.compressionMethod = static_cast<std::uint32_t>(entry.compression_method);
    info.dosDate = static_cast<std::uint32_t>(entry.dosDate);
    info.crc32 = static_cast<std::uint32_t>(entry.crc);
    info.compressedSize = clamp32(entry.compressed_size);
    info.uncompressedSize = clamp32(entry.uncompressed_size);
    info.internalAttributes = static_cast<std::uint32_t>(entry.internal_fa);
    info.externalAttributes = static_cast<std::uint32_t>(entry.external_fa);
}

void CapFileParser::OpenCurrentItem()
{
    if (!handle_)
        QV_THROW(qv::Exception, "Parser failed to open an item. No file is currently open.");
    // Opening again would start the item from its beginning; returning early lets successive
    // chunks continue where the last one stopped.
    if (itemOpen_)
        return;
    if (unzOpenCurrentFile(zip(handle_)) != UNZ_OK)
        QV_THROW(qv::Exception, "Parser failed to open the item. No item accessible or selected.");
    itemOpen_ = true;
}

// Returns true when the buffer was filled, which means that more may follow, not that it does. The
// item must be open already; ReadCurrentItemChunk sees to that.
bool CapFileParser::ReadDataFromCurrentItem(unsigned char *buffer, std::uint32_t capacity, std::uint32_t &bytesRead)
{
    bytesRead = 0;
    if (capacity == 0 || !buffer)
        QV_THROW(qv::Exception, "Parser failed to read the current item raw data. One or more arguments are invalid.");
    if (!handle_)
        QV_THROW(qv::Exception, "Parser failed to read the current item raw data. One or more arguments are invalid.");
    // minizip takes at most an int's worth of bytes per call.
    const unsigned length = capacity > static_cast<std::uint32_t>(INT_MAX) ? INT_MAX : capacity;
    const int result = unzReadCurrentFile(zip(handle_), buffer, length);
    if (result < 0)
        QV_THROW(qv::Exception, "Parser failed to read the current item raw data. Maybe corrupted item.");
    bytesRead = static_cast<std::uint32_t>(result);
    return bytesRead >= capacity;
}

void CapFileParser::CloseCurrentItem(bool state)
{
    if (!handle_ || itemOpen_ == state)
        return;
    // minizip compares the CRC on closing, once the item has been read to its end, so damaged data
    // may show up only here, after its bytes were delivered.
    const int result = unzCloseCurrentFile(zip(handle_));
    itemOpen_ = state;
    if (result != UNZ_OK)
        QV_THROW(qv::Exception, "Parser failed to close the current item. Maybe corrupted item raw data.");
}

// Opens the item if needed, reads one chunk and closes the item when the chunk was not filled. An
// item of 200 bytes read with a capacity of 100 gives true, true, and then false with 0 bytes.
bool CapFileParser::ReadCurrentItemChunk(CAPFILE_ITEMDATA_TAG &chunk)
{
    OpenCurrentItem();
    bool filled = false;
    try {
        filled = ReadDataFromCurrentItem(chunk.buffer, chunk.capacity, chunk.bytesRead);
    } catch (...) {
        if (itemOpen_) {
            // Closed directly, with the result ignored: CloseCurrentItem could throw and replace
            // the exception being passed on.
            unzCloseCurrentFile(zip(handle_));
            itemOpen_ = false;
        }
        throw;
    }
    if (filled)
        return true;
    CloseCurrentItem(false);
    return false;
}

// The size of the vector on entry is the chunk size, and on return the vector holds just the bytes
// read. An empty vector asks for a size chosen here. A vector carried over from another item keeps
// its length as the new chunk size, so clear it between items.
bool CapFileParser::ReadCurrentItemData(std::vector<unsigned char> &bytes)
{
    try {
        if (bytes.empty()) {
            if (!handle_)
                QV_THROW(qv::Exception,
                         "Parser failed to read the current item attributes. No file is currently open.");
            CapFileItemInfo info;
            ReadCurrentItemInfo(info);
            // Counted in 64 bits: the declared size is a 32-bit field.
            const std::uint64_t wanted = static_cast<std::uint64_t>(info.uncompressedSize) + 1;
            // One byte more than declared leaves the buffer unfilled, so a small item ends in one
            // call: 300 bytes get a buffer of 301 and the result is false. From 1025 bytes on, the
            // first chunk is full and the caller has to go on.
            bytes.assign(wanted <= 1025 ? static_cast<std::size_t>(wanted) : 1025, 0);
        }
        if (bytes.size() > std::numeric_limits<std::uint32_t>::max())
            QV_THROW(qv::Exception,
                     "Parser failed to read the current item raw data. One or more arguments are invalid.");
        // Reading goes into a second buffer, and the caller's vector is swapped only when the read
        // has succeeded.
        std::vector<unsigned char> buffer(bytes.size(), 0);
        CAPFILE_ITEMDATA_TAG chunk;
        chunk.buffer = buffer.data();
        chunk.capacity = static_cast<std::uint32_t>(buffer.size());
        const bool more = ReadCurrentItemChunk(chunk);
        buffer.resize(chunk.bytesRead);
        bytes.swap(buffer);
        return more;
    } catch (...) {
        bytes.clear();
        throw;
    }
}

CapFileIterator::CapFileIterator(CapFileParser *parser) : parser_(parser)
{
    if (!parser_)
        QV_THROW(qv::IllegalArgumentException, "CapFileParser: invalid null argument");
    // This reference keeps the parser alive while the iterator exists; it does not keep the
    // archive open if someone calls Close.
    parser_->AddRef();
}

CapFileIterator::~CapFileIterator()
{
    // Normally gone with the final release already.
    if (parser_)
        parser_->Release();
}

void CapFileIterator::OnFinalRelease()
{
    CapFileParser *parser = parser_;
    // Cleared before the release, so the destructor does not release the parser a second time and
    // the methods below find null and answer with empty results.
    parser_ = nullptr;
    if (parser)
        parser->Release();
}

bool CapFileIterator::QueryInterface(const char *name, void **out)
{
    return AnswerInterface(name, "ICapFileIterator", out);
}

bool CapFileIterator::GotoFirstItem()
{
    return parser_ ? parser_->GotoFirstItem() : false;
}

bool CapFileIterator::GotoNextItem()
{
    return parser_ ? parser_->GotoNextItem() : false;
}

void CapFileIterator::ReadCurrentItemInfo(CapFileItemInfo &info)
{
    if (!parser_) {
        info.Reset();
        return;
    }
    parser_->ReadCurrentItemInfo(info);
}

bool CapFileIterator::ReadCurrentItemData(std::vector<unsigned char> &bytes)
{
    // After the final release reading reports the end of the data and no error, so a reading loop
    // stops.
    if (!parser_) {
        bytes.clear();
        return false;
    }
    return parser_->ReadCurrentItemData(bytes);
}

bool CapFileIterator::ReadCurrentItemChunk(CAPFILE_ITEMDATA_TAG &chunk)
{
    if (!parser_) {
        chunk.bytesRead = 0;
        return false;
    }
    return parser_->ReadCurrentItemChunk(chunk);
}

} // namespace card::util::capfile
