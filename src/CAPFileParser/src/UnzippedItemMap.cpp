/*
 * Unpacks the files of a CAP archive into memory and hands out copies of them by bare file name.
 * FillFromFile opens a parser and passes it to FillFromProvider, which walks the archive twice:
 * once to check the declared sizes, once to read the data. The contents are copied into items_, so
 * the parser is not needed after filling.
 */
#include "capfile/UnzippedItemMap.h"

#include "capfile/CapFileParser.h"
#include "qv/Exception.h"

namespace card::util::capfile
{

namespace
{

bool isFolder(const CapFileItemInfo &info)
{
    // Java tools mark folders by the trailing slash alone, without the
    // MS-DOS directory attribute.
    return (info.externalAttributes & 0x10) != 0 || (!info.name.empty() && info.name.back() == '/');
}

} // namespace

IUnzippedItemMap *CreateUnzippedItemMap()
{
    auto *map = new UnzippedItemMap();
    void *out = nullptr;
    if (!map->QueryInterface("IUnzippedItemMap", &out)) {
        map->Release();
        return nullptr;
    }
    return static_cast<IUnzippedItemMap *>(out);
}

// Cuts the folders off an entry name, with either kind of slash: "a/b/Header.cap" gives
// "Header.cap". A name without a slash stays as it is, and one that ends in a slash gives an empty
// key, which Insert refuses.
std::string ItemKey(const std::string &entryName)
{
    const std::string::size_type cut = entryName.find_last_of("/\\");
    return cut == std::string::npos ? entryName : entryName.substr(cut + 1);
}

bool UnzippedItemMap::QueryInterface(const char *name, void **out)
{
    return AnswerInterface(name, "IUnzippedItemMap", out);
}

void UnzippedItemMap::FillFromFile(const std::string &path)
{
    Held<ICapFileParser> parser(CreateCapFileParser());
    if (!parser)
        QV_THROW(qv::Exception, "Item map faild to fill the container. The given argument is inaccessible.");
    parser->Open(path);
    FillFromProvider(parser.get());
}

void UnzippedItemMap::FillFromProvider(IDisposableBase *provider)
{
    if (!provider)
        QV_THROW(qv::Exception, "Item map faild to fill the container. The given argument is inaccessible.");
    Held<ICapFileParser> parser(QueryAs<ICapFileParser>(provider, "ICapFileParser"));
    if (!parser)
        QV_THROW(qv::Exception,
                 "Item map faild to fill the container. The given argument does not support the expected interface.");
    if (!parser->IsOpen())
        QV_THROW(qv::Exception, "Item map faild to fill the container. The given argument is in an invalid state.");
    // The checks above leave the old contents alone. From here on they are gone, and a later
    // failure can leave the map empty or partly filled.
    Clear();
    path_ = parser->GetFileName();
    const int count = parser->GetItemCount();
    // An archive without entries is no error: the map stays empty but knows its path.
    if (count <= 0)
        return;
    if (count > ArchiveLimits::maxEntries)
        QV_THROW(qv::Exception, "Item map failed to fill the container. The archive exceeds the size limits.");

    Held<ICapFileIterator> iterator(parser->CreateIterator());
    if (!iterator || !iterator->GotoFirstItem())
        return;
    CapFileItemInfo info;
    // The declared sizes decide nothing alone: the whole directory is
    // checked against the limits before any bytes are set aside for it.
    std::uint64_t total = 0;
    // In a do-while loop, continue jumps to the condition, so a skipped folder still moves the
    // iterator on.
    do {
        iterator->ReadCurrentItemInfo(info);
        if (isFolder(info))
            continue;
        const std::uint64_t size = info.uncompressedSize;
        total += size;
        if (size > ArchiveLimits::maxEntrySize || total > ArchiveLimits::maxTotalSize)
            QV_THROW(qv::Exception, "Item map failed to fill the container. The archive exceeds the size limits.");
    } while (iterator->GotoNextItem());

    // The first pass left the iterator at the end, so it is rewound for the reading pass.
    if (!iterator->GotoFirstItem())
        return;
    do {
        iterator->ReadCurrentItemInfo(info);
        if (isFolder(info))
            continue;
        // One read of the declared size + 1 takes the whole entry and closes
        // it with its CRC check.
        ItemPair item(ItemKey(info.name), ItemBytes(static_cast<std::size_t>(info.uncompressedSize) + 1, 0));
        iterator->ReadCurrentItemData(item.second);
        Insert(item);
    } while (iterator->GotoNextItem());
}

void UnzippedItemMap::Clear()
{
    items_.clear();
    path_.clear();
}

bool UnzippedItemMap::Contains(const std::string &key) const
{
    return !key.empty() && items_.find(key) != items_.end();
}

bool UnzippedItemMap::GetItem(const std::string &key, ItemBytes &bytes) const
{
    // Cleared first, so a failed lookup never leaves old bytes with the caller. The return value
    // tells a missing item from a stored empty one.
    bytes.clear();
    if (key.empty())
        return false;
    const auto found = items_.find(key);
    if (found == items_.end())
        return false;
    bytes = found->second;
    return true;
}

void UnzippedItemMap::Insert(const ItemPair &item)
{
    if (item.first.empty())
        QV_THROW(qv::Exception, "Item map failed to insert a new element pair. The given key is invalid or empty.");
    // emplace does not overwrite: with "a/Header.cap" and "b/Header.cap" in one archive, the item
    // read first stays stored.
    items_.emplace(item.first, item.second);
}

} // namespace card::util::capfile
