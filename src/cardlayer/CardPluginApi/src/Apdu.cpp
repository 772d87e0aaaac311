#include "card/Apdu.h"

#include "card/CardException.h"

namespace card
{

namespace
{

void appendHeader(qv::Buffer &bytes, std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2)
{
    const std::uint8_t header[] = {cla, ins, p1, p2};
    bytes.append(header, sizeof header);
}

void appendBody(qv::Buffer &bytes, const qv::Buffer &data)
{
    bytes.append(static_cast<std::uint8_t>(data.size() & 0xFF));
    bytes.append(data.data(), data.size());
}

} // namespace

Apdu::Apdu(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2)
{
    appendHeader(bytes_, cla, ins, p1, p2);
}

Apdu::Apdu(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, std::uint8_t le)
{
    appendHeader(bytes_, cla, ins, p1, p2);
    bytes_.append(le);
}

Apdu::Apdu(std::uint8_t cla, std::uint8_t ins, std::uint16_t p1p2, std::uint8_t le)
    : Apdu(cla, ins, static_cast<std::uint8_t>(p1p2 >> 8), static_cast<std::uint8_t>(p1p2 & 0xFF), le)
{
}

Apdu::Apdu(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, const qv::Buffer &data)
{
    appendHeader(bytes_, cla, ins, p1, p2);
    appendBody(bytes_, data);
}

Apdu::Apdu(std::uint8_t cla, std::uint8_t ins, std::uint16_t p1p2, const qv::Buffer &data)
    : Apdu(cla, ins, static_cast<std::uint8_t>(p1p2 >> 8), static_cast<std::uint8_t>(p1p2 & 0xFF), data)
{
}

Apdu::Apdu(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, const qv::Buffer &data,
           std::uint8_t le)
{
    appendHeader(bytes_, cla, ins, p1, p2);
    appendBody(bytes_, data);
    bytes_.append(le);
}

Apdu::Apdu(const qv::Buffer &bytes) : bytes_(bytes)
{
    if (Apdu::getCase() == -1)
        throw ApduException();
}

Apdu::Apdu(const Apdu &other) = default;
Apdu &Apdu::operator=(const Apdu &other) = default;

// The buffer wipes its bytes on release.
Apdu::~Apdu() = default;

int Apdu::getCase() const
{
    const std::size_t length = bytes_.size();
    if (length == 4)
        return 0;
    if (length == 5)
        return 1;
    const std::size_t lc = bytes_.get(4);
    if (length == 5 + lc)
        return 2;
    if (length == 6 + lc)
        return 3;
    return -1;
}

int Apdu::getLc() const
{
    const int isoCase = getCase();
    return isoCase == 2 || isoCase == 3 ? bytes_.get(4) : -1;
}

qv::Buffer Apdu::getData() const
{
    const int lc = getLc();
    if (lc == -1)
        return qv::Buffer();
    return bytes_.get(5, static_cast<std::size_t>(lc));
}

int Apdu::getLe() const
{
    const int isoCase = getCase();
    return isoCase == 1 || isoCase == 3 ? bytes_.get(bytes_.size() - 1) : -1;
}

void Apdu::setLe(std::uint8_t le)
{
    if (getLe() != -1)
        bytes_[bytes_.size() - 1] = le;
    else
        bytes_.append(le);
}

std::unique_ptr<Apdu> Apdu::clone() const
{
    return std::make_unique<Apdu>(*this);
}

} // namespace card
