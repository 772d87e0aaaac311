/*
 * Declares the step-by-step builder that turns a Load File Data Block into a group of LOAD
 * commands, as an interface, its factory and the one implementation here. A director drives the
 * steps over a load-data builder; the caller sets the block size before that and reads the
 * finished group afterwards.
 */
#ifndef CAPFILE_COMMANDAPDUBUILDER_H
#define CAPFILE_COMMANDAPDUBUILDER_H

#include <cstdint>
#include <vector>

#include "capfile/CommandApduGroup.h"
#include "capfile/Disposable.h"
#include "capfile/LoadDataBuilder.h"

namespace card::util::capfile
{

// Cuts a Load File Data Block into LOAD commands.
class ICommandApduBuilder : public IDisposableBase
{
public:
    // 0 is taken as 1; returns the previous size.
    virtual unsigned SetApduDataSize(unsigned size) = 0;
    virtual void ApplyDataProvider(ILoadDataBuilder *provider) = 0;
    virtual void PrepareNewBuild() = 0;
    // Builds the next LOAD command; true once every block is done.
    virtual bool BuildDataPart() = 0;
    virtual void CompleteBuild() = 0;
    virtual void ValidateBuiltData() const = 0;
    // The reference points into the builder, so it must not be used after the builder's last
    // Release; CopyBuiltData fills a group of the caller's own.
    virtual const CommandApduGroup &GetBuiltData() const = 0;
    virtual CommandApduGroup &CopyBuiltData(CommandApduGroup &target) const = 0;
};

// The result already carries the caller's reference, so it goes into Held without an AddRef.
ICommandApduBuilder *CreateCommandApduBuilder();

class CommandApduBuilder : public CDisposableImpl<ICommandApduBuilder>
{
public:
    CommandApduBuilder() = default;

    bool QueryInterface(const char *name, void **out) override;
    unsigned SetApduDataSize(unsigned size) override;
    void ApplyDataProvider(ILoadDataBuilder *provider) override;
    void PrepareNewBuild() override;
    bool BuildDataPart() override;
    void CompleteBuild() override;
    void ValidateBuiltData() const override;
    const CommandApduGroup &GetBuiltData() const override { return result_; }
    CommandApduGroup &CopyBuiltData(CommandApduGroup &target) const override;

    ILoadDataBuilder *GetLoadDataBuilder() const;

protected:
    ~CommandApduBuilder() override;

private:
    // Signed, so that -1 can be a value that is no index into blocks_.
    std::int32_t block_ = -1;
    ILoadDataBuilder *provider_ = nullptr;
    // Keeps Lc to one byte: a full command is 5 + 250 + 1 = 256 bytes.
    std::uint32_t apduDataSize_ = 250;
    std::vector<std::vector<unsigned char>> blocks_;
    CommandApduGroup result_;
};

} // namespace card::util::capfile

#endif
