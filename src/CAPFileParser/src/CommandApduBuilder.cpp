/*
 * Cuts the load file of an ILoadDataBuilder into blocks and makes one command APDU from each. The
 * calls must come in the order in which the directors make them: apply a provider, prepare, build
 * parts until true is returned, complete, validate. Preparation does the cutting, so the provider
 * has to be finished by then. The APDUs collect in result_, which outlives completion, whereas the
 * provider and the blocks are dropped there.
 */
#include "capfile/CommandApduBuilder.h"

#include "qv/Exception.h"

namespace card::util::capfile
{

ICommandApduBuilder *CreateCommandApduBuilder()
{
    auto *builder = new CommandApduBuilder();
    void *out = nullptr;
    if (!builder->QueryInterface("ICommandApduBuilder", &out)) {
        builder->Release();
        return nullptr;
    }
    return static_cast<ICommandApduBuilder *>(out);
}

CommandApduBuilder::~CommandApduBuilder()
{
    if (provider_)
        provider_->Release();
}

bool CommandApduBuilder::QueryInterface(const char *name, void **out)
{
    return AnswerInterface(name, "ICommandApduBuilder", out);
}

// Returns the former size so that a caller can restore it. Zero becomes 1, since the size is a
// divisor and a step width in PrepareNewBuild; no upper limit is applied here.
unsigned CommandApduBuilder::SetApduDataSize(unsigned size)
{
    const unsigned previous = apduDataSize_;
    apduDataSize_ = size == 0 ? 1 : size;
    return previous;
}

void CommandApduBuilder::ApplyDataProvider(ILoadDataBuilder *provider)
{
    if (!provider)
        QV_THROW(qv::Exception, "Builder failed to apply the given data provider. The argument is inaccessible.");
    // As for the load-data builder: one reference, also on a second apply.
    provider->AddRef();
    // The new reference was taken before the old one is released, so applying the same provider
    // twice cannot destroy it in between.
    ILoadDataBuilder *previous = provider_;
    provider_ = provider;
    if (previous)
        previous->Release();
}

// Hands out the pointer without adding a reference; it is good only while this builder holds the
// provider.
ILoadDataBuilder *CommandApduBuilder::GetLoadDataBuilder() const
{
    if (!provider_)
        QV_THROW(qv::Exception, "Builder failed to access the respective data provider for no particular reason. "
                                "Invalid state or error by design.");
    return provider_;
}

void CommandApduBuilder::PrepareNewBuild()
{
    // BuildDataPart advances before it uses the index, so -1 makes the first call take block 0.
    block_ = -1;
    const std::vector<unsigned char> &data = GetLoadDataBuilder()->GetBuiltData().GetLoadFileData();
    if (data.empty())
        QV_THROW(qv::Exception,
                 "Builder failed to access the required data to build APDU's. The given source container is empty.");
    blocks_.clear();
    result_.RemoveAll();
    const std::size_t size = apduDataSize_;
    if (size == 0)
        QV_THROW(qv::Exception,
                 "Builder failed to access the required data to build APDU's. Invalid state or error by design.");
    // Rounds up: 600 bytes in blocks of 254 give (600 + 253) / 254 = 3 blocks, of 254, 254 and 92
    // bytes.
    const std::size_t count = (data.size() + size - 1) / size;
    blocks_.reserve(count);
    for (std::size_t at = 0; at < data.size(); at += size) {
        const std::size_t length = std::min(size, data.size() - at);
        blocks_.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                             data.begin() + static_cast<std::ptrdiff_t>(at + length));
    }
    if (blocks_.empty())
        QV_THROW(qv::Exception,
                 "Builder failed to access the required data to build APDU's. The source collection is empty.");
    for (const auto &block : blocks_)
        if (block.empty())
            QV_THROW(qv::Exception, "Builder failed to access the required data to build APDU's. One or more APDU's "
                                    "of the source collection does not contain any data.");
}

// Makes one APDU per call and returns true when no block is left. Three blocks take four calls:
// false three times, then true, and the index stays at 3 on further calls.
bool CommandApduBuilder::BuildDataPart()
{
    const auto count = static_cast<std::int64_t>(blocks_.size());
    if (block_ < count)
        ++block_;
    if (block_ >= count)
        return true;
    const std::vector<unsigned char> &block = blocks_[static_cast<std::size_t>(block_)];
    // This is the LOAD command of GlobalPlatform: the high bit of P1 marks the last block, and P2
    // carries the low byte of the block number, counted from 0.
    const unsigned char p1 = block_ == count - 1 ? 0x80 : 0x00;
    const auto p2 = static_cast<unsigned char>(block_ & 0xFF);
    result_.AddOwnership(CommandApduGroup::CreateJavaCardIccCommandApdu(
        0x80, 0xE8, p1, p2, static_cast<std::uint32_t>(block.size()), block.data(), 0x00));
    return false;
}

void CommandApduBuilder::CompleteBuild()
{
    // Called for its check alone: it throws if no provider is applied, before the pointer is used
    // below. Another build needs a new ApplyDataProvider.
    GetLoadDataBuilder();
    ILoadDataBuilder *provider = provider_;
    provider_ = nullptr;
    provider->Release();
    blocks_.clear();
}

void CommandApduBuilder::ValidateBuiltData() const
{
    if (result_.IsEmpty())
        QV_THROW(qv::Exception, "Builder failed to validate the ready built APDU's. The collection is empty.");
}

CommandApduGroup &CommandApduBuilder::CopyBuiltData(CommandApduGroup &target) const
{
    target = result_;
    return target;
}

} // namespace card::util::capfile
