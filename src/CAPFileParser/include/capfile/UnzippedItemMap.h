#ifndef CAPFILE_UNZIPPEDITEMMAP_H
#define CAPFILE_UNZIPPEDITEMMAP_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "capfile/Disposable.h"

namespace card::util::capfile
{

using ItemBytes = std::vector<unsigned char>;
using ItemPair = std::pair<std::string, ItemBytes>;

// Every file entry of an archive, unpacked, keyed by its bare file name.
class IUnzippedItemMap : public IDisposableBase
{
public:
    virtual void FillFromFile(const std::string &path) = 0;
    virtual void FillFromProvider(IDisposableBase *provider) = 0;
    virtual std::string GetFileName() const = 0;
    virtual void Clear() = 0;
    virtual bool IsEmpty() const = 0;
    virtual unsigned GetCount() const = 0;
    virtual bool Contains(const std::string &key) const = 0;
    virtual bool GetItem(ItemPair &item) const = 0;
    virtual bool GetItem(const std::string &key, ItemBytes &bytes) const = 0;
};

// An empty map with one reference, or null.
IUnzippedItemMap *CreateUnzippedItemMap();

// What an archive may hold before anything is unpacked: far above any
// loadable package, far below what a crafted directory could ask for.
struct ArchiveLimits {
    static constexpr std::uint64_t maxEntrySize = 1024 * 1024;
    static constexpr std::uint64_t maxTotalSize = 16 * 1024 * 1024;
    static constexpr int maxEntries = 4096;
};

// The key of an entry: its name after the last "/" or "\".
std::string ItemKey(const std::string &entryName);

class UnzippedItemMap : public CDisposableImpl<IUnzippedItemMap>
{
public:
    UnzippedItemMap() = default;

    bool QueryInterface(const char *name, void **out) override;
    void FillFromFile(const std::string &path) override;
    void FillFromProvider(IDisposableBase *provider) override;
    std::string GetFileName() const override { return path_; }
    void Clear() override;
    bool IsEmpty() const override { return items_.empty(); }
    unsigned GetCount() const override { return static_cast<unsigned>(items_.size()); }
    bool Contains(const std::string &key) const override;
    bool GetItem(ItemPair &item) const override { return GetItem(item.first, item.second); }
    bool GetItem(const std::string &key, ItemBytes &bytes) const override;

    // A key already present keeps its first bytes.
    void Insert(const ItemPair &item);

protected:
    ~UnzippedItemMap() override = default;

private:
    std::string path_;
    std::map<std::string, ItemBytes> items_;
};

} // namespace card::util::capfile

#endif
