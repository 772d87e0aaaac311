// The key-agreement reader in both roles, fed through a channel that hands
// the bytes over in pieces the fuzzer chooses. Only the agreement's own
// errors may come out.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cryptoapi/Exceptions.h"
#include "qv/streamlib/DHFilter.h"

namespace
{

class PieceChannel final : public qv::iso24727::detail::KeyChannel
{
public:
    PieceChannel(const std::uint8_t *data, std::size_t size, std::vector<std::size_t> pieces)
        : data_(data), size_(size), pieces_(std::move(pieces))
    {
    }
    std::size_t read(unsigned char *out, std::size_t n) override
    {
        std::size_t piece = pieces_.empty() ? n : pieces_[turn_++ % pieces_.size()];
        std::size_t take = n < piece ? n : piece;
        if (take > size_ - pos_)
            take = size_ - pos_;
        for (std::size_t i = 0; i < take; ++i)
            out[i] = data_[pos_ + i];
        pos_ += take;
        return take;
    }
    void write(const unsigned char *, std::size_t) override {}

private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::vector<std::size_t> pieces_;
    std::size_t pos_ = 0;
    std::size_t turn_ = 0;
};

} // namespace

// Input: one byte whose low bit is the role, one byte giving the number of
// piece sizes (0 to 7), those sizes (each 1 to 256), then the peer's bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    int role = data[0] & 1;
    std::size_t count = data[1] % 8;
    if (size < 2 + count)
        return 0;
    std::vector<std::size_t> pieces;
    for (std::size_t i = 0; i < count; ++i)
        pieces.push_back(std::size_t(data[2 + i]) + 1);
    PieceChannel channel(data + 2 + count, size - 2 - count, pieces);
    try {
        qv::iso24727::detail::agree(role, channel);
    } catch (const qv::iso24727::DHFilterException &) {
    } catch (const cryptoapi::SecurityException &) {
    }
    return 0;
}
