#include "card/tarvo/halcyte/command/AdpuExtLen.h"

#include <algorithm>

#include "card/CardException.h"

namespace card
{

namespace
{

// Offsets of the extended layout.
constexpr std::size_t lcOffset = 4;
constexpr std::size_t dataOffset = 7;

} // namespace

AdpuExtLen::AdpuExtLen(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, const qv::Buffer &data,
                       std::uint16_t le)
    : Apdu(cla, ins, p1, p2)
{
    // A first length byte other than 00 would make a different command.
    if (data.size() > maxDataLength)
        throw ApduException();
    const std::size_t n = data.size();
    const std::uint8_t lc[] = {0x00, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xFF)};
    const std::uint8_t leBytes[] = {static_cast<std::uint8_t>(le >> 8), static_cast<std::uint8_t>(le & 0xFF)};
    // Built once at the exact size, so no partial copy is left to wipe.
    qv::Buffer bytes(bytes_.size() + sizeof lc + n + sizeof leBytes);
    unsigned char *out = std::copy(bytes_.data(), bytes_.data() + bytes_.size(), bytes.data());
    out = std::copy(lc, lc + sizeof lc, out);
    out = std::copy(data.data(), data.data() + n, out);
    std::copy(leBytes, leBytes + sizeof leBytes, out);
    bytes_.swap(bytes);
}

AdpuExtLen::~AdpuExtLen() = default;

int AdpuExtLen::getCase() const
{
    return 3;
}

int AdpuExtLen::getLc() const
{
    return static_cast<int>(bytes_.get(lcOffset) << 16 | bytes_.get(lcOffset + 1) << 8 | bytes_.get(lcOffset + 2));
}

qv::Buffer AdpuExtLen::getData() const
{
    return bytes_.get(dataOffset, static_cast<std::size_t>(getLc()));
}

int AdpuExtLen::getLe() const
{
    const std::size_t size = bytes_.size();
    return bytes_.get(size - 2) << 8 | bytes_.get(size - 1);
}

void AdpuExtLen::setLe(std::uint8_t le)
{
    // The layout always ends in the two Le bytes, so they are written in
    // place; the buffer's growing index operator has nothing to do here.
    unsigned char *const leBytes = bytes_.data() + bytes_.size() - 2;
    leBytes[0] = 0x00;
    leBytes[1] = le;
}

std::unique_ptr<Apdu> AdpuExtLen::clone() const
{
    return std::make_unique<AdpuExtLen>(*this);
}

} // namespace card
