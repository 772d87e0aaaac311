#ifndef CAPFILE_LOADDATABUILDER_H
#define CAPFILE_LOADDATABUILDER_H

#include <cstdint>

#include "capfile/CapFileLoadData.h"
#include "capfile/Disposable.h"
#include "capfile/UnzippedItemMap.h"

namespace card::util::capfile
{

// Joins the components of an unpacked CAP file into the Load File Data Block.
class ILoadDataBuilder : public IDisposableBase
{
public:
    virtual void ApplyDataProvider(IUnzippedItemMap *provider) = 0;
    virtual void PrepareNewBuild() = 0;
    // Adds the next component; true once every one is done.
    virtual bool BuildDataPart() = 0;
    virtual void CompleteBuild() = 0;
    virtual void ValidateBuiltData() const = 0;
    virtual const CapFileLoadData &GetBuiltData() const = 0;
    virtual CapFileLoadData &CopyBuiltData(CapFileLoadData &target) const = 0;
};

ILoadDataBuilder *CreateLoadDataBuilder();

class LoadDataBuilder : public CDisposableImpl<ILoadDataBuilder>
{
public:
    LoadDataBuilder() = default;

    bool QueryInterface(const char *name, void **out) override;
    void ApplyDataProvider(IUnzippedItemMap *provider) override;
    void PrepareNewBuild() override;
    bool BuildDataPart() override;
    void CompleteBuild() override;
    void ValidateBuiltData() const override;
    const CapFileLoadData &GetBuiltData() const override { return result_; }
    CapFileLoadData &CopyBuiltData(CapFileLoadData &target) const override;

    IUnzippedItemMap *GetUnzippedItemMap() const;

    // The largest block: C4 82 HH LL and 65535 bytes of components.
    static constexpr std::size_t maxLoadFileDataSize = 0xFFFF + 4;

protected:
    ~LoadDataBuilder() override;

private:
    std::int32_t row_ = -1;
    CapFileLoadData result_;
    IUnzippedItemMap *provider_ = nullptr;
};

} // namespace card::util::capfile

#endif
