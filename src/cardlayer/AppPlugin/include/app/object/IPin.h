#ifndef APP_OBJECT_IPIN_H
#define APP_OBJECT_IPIN_H

#include <cstdint>

#include "app/object/ICardObject.h"

namespace card
{
class IChannel;
}

namespace app
{
namespace object
{

// An object that authenticates a card holder; other objects and the
// AuthId conditions name it by its identifier.
class QV_VISIBLE IAuthenticationObject : public virtual ICardObject
{
public:
    virtual const qv::Buffer &getId() const = 0;
    virtual void setId(const qv::Buffer &id) = 0;
};

class QV_VISIBLE IPin : public virtual IAuthenticationObject
{
public:
    // Two values of the card's PIN information, in the card service's order:
    // the tries left, then the maximum number of tries.
    struct QV_VISIBLE PinInfo {
        std::int16_t first = 0;
        std::int16_t second = 0;
    };

    // PIN flags, the first named flag highest.
    enum : unsigned short {
        CASE_SENSITIVE = 0x800,
        LOCAL = 0x400,
        CHANGE_DISABLED = 0x200,
        UNBLOCK_DISABLED = 0x100,
        INITIALIZED = 0x080,
        NEEDS_PADDING = 0x040,
        UNBLOCKING_PIN = 0x020,
        SO_PIN = 0x010,
        DISABLE_ALLOWED = 0x008,
        INTEGRITY_PROTECTED = 0x004,
        CONFIDENTIALITY_PROTECTED = 0x002,
        EXCHANGE_REF_DATA = 0x001
    };

    // Verifies the PIN; card::VerificationException when the card refuses it.
    virtual void authenticate(card::IChannel &channel, const qv::Buffer &pin) const = 0;
    // Resets the PIN's verified state on the card.
    virtual void deauthenticate(card::IChannel &channel) const = 0;
    virtual void unblock(card::IChannel &channel, const qv::Buffer &value) const = 0;
    // The current value, then the new one.
    virtual void change(card::IChannel &channel, const qv::Buffer &first, const qv::Buffer &second) const = 0;
    virtual const unsigned short &getPinFlags() const = 0;
    virtual void setPinFlags(const unsigned short &flags) = 0;
    // 0 bcd, 1 ascii-numeric, 2 utf8, 3 half-nibble-bcd, 4 iso9564-1.
    virtual const int &getPinType() const = 0;
    virtual void setPinType(int type) = 0;
    virtual const boost::optional<unsigned short> &getMaxLength() const = 0;
    virtual void setMaxLength(unsigned short length) = 0;
    virtual unsigned short getMinLength() const = 0;
    virtual void setMinLength(unsigned short length) = 0;
    virtual unsigned short getStoredLength() const = 0;
    virtual void setStoredLength(unsigned short length) = 0;
    virtual const boost::optional<unsigned char> &getPinReference() const = 0;
    virtual void setPinReference(unsigned char reference) = 0;
    virtual const boost::optional<qv::Buffer> &getPadChar() const = 0;
    virtual void setPadChar(const qv::Buffer &padChar) = 0;
    virtual const boost::optional<qv::Buffer> &getPath() const = 0;
    virtual const boost::optional<unsigned short> &getPathIndex() const = 0;
    virtual const boost::optional<unsigned short> &getPathLength() const = 0;
    virtual PinInfo getPinInfo(card::IChannel &channel) const = 0;
};

} // namespace object
} // namespace app

#endif
