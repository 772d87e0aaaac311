#ifndef CAPFILE_ICAPFILEPARSER_H
#define CAPFILE_ICAPFILEPARSER_H

#include <string>
#include <vector>

#include "capfile/CapFileItemInfo.h"
#include "capfile/Disposable.h"

namespace card::util::capfile
{

class ICapFileIterator;

class ICapFileParser : public IDisposableBase
{
public:
    virtual void Open(const std::string &path) = 0;
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
    // Entries in the central directory; -1 without an open archive.
    virtual int GetItemCount() const = 0;
    virtual std::string GetFileName() const = 0;
    // A new iterator holding one reference, or null.
    virtual ICapFileIterator *CreateIterator() = 0;
};

class ICapFileIterator : public IDisposableBase
{
public:
    virtual bool GotoFirstItem() = 0;
    virtual bool GotoNextItem() = 0;
    virtual void ReadCurrentItemInfo(CapFileItemInfo &info) = 0;
    virtual bool ReadCurrentItemData(std::vector<unsigned char> &bytes) = 0;
    virtual bool ReadCurrentItemChunk(CAPFILE_ITEMDATA_TAG &chunk) = 0;
};

// A closed parser with one reference, or null.
ICapFileParser *CreateCapFileParser();

} // namespace card::util::capfile

#endif
