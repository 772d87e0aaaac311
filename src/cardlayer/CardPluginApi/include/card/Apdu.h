#ifndef CARD_APDU_H
#define CARD_APDU_H

#include <cstdint>
#include <memory>

#include "qv/Buffer.h"
#include "qv/Visibility.h"

namespace card
{

// A command APDU in ISO/IEC 7816-4 short form, held as the exact bytes that go
// to the card. The bytes live in a wiping buffer, so a command that carried a
// PIN or key material leaves nothing behind when it is released.
class QV_VISIBLE Apdu
{
public:
    // Case 1: CLA INS P1 P2.
    Apdu(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2);
    // Case 2: CLA INS P1 P2 Le; Le 00 asks for up to 256 bytes.
    Apdu(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, std::uint8_t le);
    // Case 2 with P1 as the high and P2 as the low byte of p1p2.
    Apdu(std::uint8_t cla, std::uint8_t ins, std::uint16_t p1p2, std::uint8_t le);
    // Case 3: Lc is the low byte of the data length; callers keep it within 255.
    Apdu(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, const qv::Buffer &data);
    Apdu(std::uint8_t cla, std::uint8_t ins, std::uint16_t p1p2, const qv::Buffer &data);
    // Case 4.
    Apdu(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, const qv::Buffer &data, std::uint8_t le);
    // Raw command bytes; throws ApduException when they form no ISO case.
    explicit Apdu(const qv::Buffer &bytes);
    Apdu(const Apdu &other);
    Apdu &operator=(const Apdu &other);
    virtual ~Apdu();

    // 0..3 for ISO cases 1..4, -1 when the length fits no case.
    virtual int getCase() const;
    virtual int getLc() const;
    virtual qv::Buffer getData() const;
    virtual int getLe() const;
    // Replaces Le when there is one, otherwise appends it (case 1 -> 2, 3 -> 4).
    virtual void setLe(std::uint8_t le);
    // A copy of the same class. Channels that change a command (its class
    // byte, its Le) change such a copy, so that a subclass with another
    // length encoding keeps it; each subclass overrides this.
    virtual std::unique_ptr<Apdu> clone() const;

    std::uint8_t getCla() const { return bytes_.get(0); }
    // Channels put the logical channel number into the class byte.
    void setCla(std::uint8_t cla) { bytes_[0] = cla; }
    std::uint8_t getIns() const { return bytes_.get(1); }
    const qv::Buffer &getBytes() const noexcept { return bytes_; }

protected:
    qv::Buffer bytes_;
};

} // namespace card

#endif
