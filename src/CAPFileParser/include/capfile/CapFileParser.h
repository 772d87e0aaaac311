/*
 * Declares a reference-counted zip reader and the iterator that offers its entry walk through an
 * interface. The parser owns the byte source and the zip handle, and the handle carries the
 * current entry. An iterator keeps nothing but its parser, so two iterators over one parser share
 * one position, and moving either moves both.
 */
#ifndef CAPFILE_CAPFILEPARSER_H
#define CAPFILE_CAPFILEPARSER_H

#include <memory>
#include <string>
#include <vector>

#include "capfile/ArchiveSource.h"
#include "capfile/ICapFileParser.h"

namespace card::util::capfile
{

// The zip archive reader over minizip.
class CapFileParser : public CDisposableImpl<ICapFileParser>
{
public:
    // Starts at count 0: call AddRef before giving a new parser to Held, whose Release would
    // otherwise be unmatched.
    CapFileParser() = default;

    bool QueryInterface(const char *name, void **out) override;
    void Open(const std::string &path) override;
    void Close() override;
    bool IsOpen() const override { return handle_ != nullptr; }
    int GetItemCount() const override;
    std::string GetFileName() const override { return path_; }
    ICapFileIterator *CreateIterator() override;

    // Opens an archive from a source of bytes already opened; path names it.
    void OpenSource(std::unique_ptr<ArchiveSource> source, const std::string &path);

    bool GotoFirstItem();
    bool GotoNextItem();
    void ReadCurrentItemInfo(CapFileItemInfo &info);
    void OpenCurrentItem();
    bool ReadDataFromCurrentItem(unsigned char *buffer, std::uint32_t capacity, std::uint32_t &bytesRead);
    void CloseCurrentItem(bool state);
    bool ReadCurrentItemChunk(CAPFILE_ITEMDATA_TAG &chunk);
    bool ReadCurrentItemData(std::vector<unsigned char> &bytes);

protected:
    // Protected, so a parser can't live on the stack or be deleted from outside; it ends through
    // Release.
    ~CapFileParser() override;

private:
    void CheckOpenable(const std::string &path) const;
    void Attach(std::unique_ptr<ArchiveSource> source, const std::string &path);

    bool itemOpen_ = false;
    // Untyped and not owning: no member destructor closes it. Null means no archive is open.
    void *handle_ = nullptr;
    std::string path_;
    std::unique_ptr<ArchiveSource> source_;
};

class CapFileIterator : public CDisposableImpl<ICapFileIterator>
{
public:
    // Takes a reference on the parser; null is refused.
    explicit CapFileIterator(CapFileParser *parser);

    bool QueryInterface(const char *name, void **out) override;
    bool GotoFirstItem() override;
    bool GotoNextItem() override;
    void ReadCurrentItemInfo(CapFileItemInfo &info) override;
    bool ReadCurrentItemData(std::vector<unsigned char> &bytes) override;
    bool ReadCurrentItemChunk(CAPFILE_ITEMDATA_TAG &chunk) override;

protected:
    ~CapFileIterator() override;
    // Runs inside the last Release, before the destructor, while the iterator is still whole; an
    // exception from here reaches the caller of that Release.
    void OnFinalRelease() override;

private:
    CapFileParser *parser_;
};

} // namespace card::util::capfile

#endif
