/*
 * Joins the components of a CAP file into one load block behind a four-byte header and keeps the
 * manifest beside it. A build runs in a fixed order: ApplyDataProvider, PrepareNewBuild,
 * BuildDataPart until it returns true, CompleteBuild, ValidateBuiltData. Between the BuildDataPart
 * calls row_ carries the progress and result_ collects the bytes. The provider is held by
 * reference count from ApplyDataProvider to CompleteBuild, so a second build needs it applied
 * again.
 */
#include "capfile/LoadDataBuilder.h"

#include "qv/Exception.h"

namespace card::util::capfile
{

namespace
{

struct Component {
    bool mandatory;
    const char *key;
};

// The load order. Row 0, the manifest, is kept apart and never loaded.
constexpr Component components[] = {
    {false, "MANIFEST.MF"}, {true, "Header.cap"},       {true, "Directory.cap"},   {true, "Import.cap"},
    {false, "Applet.cap"},  {true, "Class.cap"},        {true, "Method.cap"},      {true, "StaticField.cap"},
    {false, "Export.cap"},  {true, "ConstantPool.cap"}, {true, "RefLocation.cap"}, {false, "Descriptor.cap"},
};
constexpr std::int32_t componentCount = static_cast<std::int32_t>(sizeof(components) / sizeof(components[0]));

} // namespace

ILoadDataBuilder *CreateLoadDataBuilder()
{
    auto *builder = new LoadDataBuilder();
    void *out = nullptr;
    if (!builder->QueryInterface("ILoadDataBuilder", &out)) {
        builder->Release();
        return nullptr;
    }
    return static_cast<ILoadDataBuilder *>(out);
}

LoadDataBuilder::~LoadDataBuilder()
{
    // Still set only when a build was not completed, since CompleteBuild gives the reference back
    // and clears the pointer.
    if (provider_)
        provider_->Release();
}

bool LoadDataBuilder::QueryInterface(const char *name, void **out)
{
    return AnswerInterface(name, "ILoadDataBuilder", out);
}

void LoadDataBuilder::ApplyDataProvider(IUnzippedItemMap *provider)
{
    if (!provider)
        QV_THROW(qv::Exception, "Builder failed to apply the given data provider. The argument is inaccessible.");
    // The new reference is taken before the old one goes, so applying the
    // same provider again keeps exactly one reference.
    provider->AddRef();
    IUnzippedItemMap *previous = provider_;
    provider_ = provider;
    if (previous)
        previous->Release();
}

// Lends the pointer without adding a reference. Throws before a provider is applied and again once
// CompleteBuild has let it go.
IUnzippedItemMap *LoadDataBuilder::GetUnzippedItemMap() const
{
    if (!provider_)
        QV_THROW(qv::Exception, "Builder failed to access the respective data provider for no particular reason. "
                                "Invalid state or error by design.");
    return provider_;
}

void LoadDataBuilder::PrepareNewBuild()
{
    // BuildDataPart steps before it reads, so -1 makes its first call land on row 0.
    row_ = -1;
    result_.Clear();
    result_.loadFileData_.reserve(maxLoadFileDataSize);
    // Tag C4, then 82 for a length coded in two bytes. The zeros hold the place until
    // CompleteBuild knows the size.
    result_.loadFileData_ = {0xC4, 0x82, 0x00, 0x00};
}

bool LoadDataBuilder::BuildDataPart()
{
    // Stopping at componentCount lets calls after the end go on returning true.
    if (row_ < componentCount)
        ++row_;
    if (row_ >= componentCount)
        return true;
    IUnzippedItemMap *map = GetUnzippedItemMap();
    const Component &component = components[row_];
    if (row_ == 0) {
        result_.manifest_.clear();
        ItemBytes manifest;
        if (map->GetItem(component.key, manifest))
            result_.manifest_ = std::move(manifest);
        return false;
    }
    ItemBytes bytes;
    // A component that is present but empty passes; only a missing one can fail the build.
    if (map->GetItem(component.key, bytes)) {
        result_.loadFileData_.insert(result_.loadFileData_.end(), bytes.begin(), bytes.end());
    } else if (component.mandatory) {
        QV_THROW(qv::Exception,
                 "Builder failed to construct a data part. A requested item was not found but is mandatory.");
    }
    return false;
}

void LoadDataBuilder::CompleteBuild()
{
    // Called for its throw alone: without a provider nothing below is touched.
    GetUnzippedItemMap();
    IUnzippedItemMap *provider = provider_;
    provider_ = nullptr;
    provider->Release();
    std::vector<unsigned char> &data = result_.loadFileData_;
    if (data.size() >= 4) {
        const std::size_t length = data.size() - 4;
        // High byte first: 20 bytes in all give a length of 16, stored as 00 10. A length above
        // 65535 loses its upper bits here, and ValidateBuiltData then rejects the block.
        data[2] = static_cast<unsigned char>(length >> 8);
        data[3] = static_cast<unsigned char>(length);
    }
}

void LoadDataBuilder::ValidateBuiltData() const
{
    const std::vector<unsigned char> &data = result_.loadFileData_;
    // Comes first because bytes 0 to 3 are read below.
    if (data.size() < 4 || data.size() > maxLoadFileDataSize)
        QV_THROW(qv::Exception, "Builder failed to validate the ready data. The size of the data is invalid.");
    if (data[0] != 0xC4)
        QV_THROW(qv::Exception,
                 "Builder failed to validate the ready data. The 1st byte of the header may be corrupted.");
    if (data[1] != 0x82)
        QV_THROW(qv::Exception,
                 "Builder failed to validate the ready data. The 2nd byte of the header may be corrupted.");
    const std::size_t coded = (static_cast<std::size_t>(data[2]) << 8) | data[3];
    if (data.size() != coded + 4)
        QV_THROW(qv::Exception,
                 "Builder failed to validate the ready data. The coded size is not equal to the physical size.");
}

CapFileLoadData &LoadDataBuilder::CopyBuiltData(CapFileLoadData &target) const
{
    target = result_;
    return target;
}

} // namespace card::util::capfile
