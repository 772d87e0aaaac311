#ifndef CARD_TARVO_HALCYTE_COMMAND_ADPUEXTLEN_H
#define CARD_TARVO_HALCYTE_COMMAND_ADPUEXTLEN_H

#include <cstdint>
#include <memory>

#include "card/Apdu.h"
#include "qv/Buffer.h"

namespace card
{

// A case-4 command APDU in ISO/IEC 7816-4 extended form:
// CLA INS P1 P2 00 Lc(2) data Le(2). The bytes live in the wiping buffer of
// Apdu, so cryptograms sent this way leave nothing behind either.
class AdpuExtLen : public Apdu
{
public:
    // More than 65,535 data bytes fit no extended Lc: ApduException.
    AdpuExtLen(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, const qv::Buffer &data,
               std::uint16_t le);
    ~AdpuExtLen() override;
    AdpuExtLen(const AdpuExtLen &) = default;
    AdpuExtLen &operator=(const AdpuExtLen &) = default;

    // Always 3: the case-4 number of Apdu, whatever the content.
    int getCase() const override;
    int getLc() const override;
    qv::Buffer getData() const override;
    int getLe() const override;
    // The two Le bytes become 00 le.
    void setLe(std::uint8_t le) override;
    std::unique_ptr<Apdu> clone() const override;

    static constexpr std::size_t maxDataLength = 0xFFFF;
};

} // namespace card

#endif
