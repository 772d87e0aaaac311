// Pieces the card fuzz targets share: the reader of their input, a card
// channel with nothing to close, and a command APDU out of arbitrary bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "card/AbstractCardChannel.h"
#include "card/Apdu.h"
#include "card/CardException.h"
#include "qv/Buffer.h"

namespace card::testing
{

// Reads the fuzz input front to back; past its end every byte reads as 0.
class FuzzInput
{
public:
    FuzzInput(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    bool empty() const { return pos_ >= size_; }
    // Up to n bytes: fewer when the input ends first.
    qv::Buffer bytes(std::size_t n)
    {
        if (n > size_ - pos_)
            n = size_ - pos_;
        qv::Buffer out(data_ + pos_, n);
        pos_ += n;
        return out;
    }
    // Exactly n bytes, zeros past the input's end.
    qv::Buffer paddedBytes(std::size_t n)
    {
        qv::Buffer out(n);
        for (std::size_t i = 0; i < n; ++i)
            out[i] = byte();
        return out;
    }

private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

class FuzzCardChannel final : public AbstractCardChannel
{
public:
    using AbstractCardChannel::AbstractCardChannel;
    void close() override {}
    void noOperation() override {}
};

// The bytes as a command APDU; a header of zeros completes a short one, and
// a body that does not parse is dropped.
inline Apdu fuzzCommand(const qv::Buffer &bytes)
{
    qv::Buffer header(bytes);
    if (header.size() < 4)
        header.resize(4);
    try {
        return Apdu(header);
    } catch (const ApduException &) {
        return Apdu(header[0], header[1], header[2], header[3]);
    }
}

} // namespace card::testing
