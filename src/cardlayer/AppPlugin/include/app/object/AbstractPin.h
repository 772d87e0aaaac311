#ifndef APP_OBJECT_ABSTRACTPIN_H
#define APP_OBJECT_ABSTRACTPIN_H

#include "app/object/AbstractAuthenticationObject.h"
#include "app/object/IPin.h"

namespace app
{
namespace object
{

// The attributes of a PIN in memory with their changed marks; the
// application's class talks to the card.
class QV_VISIBLE AbstractPin : public AbstractAuthenticationObject, public virtual IPin
{
public:
    ~AbstractPin() override = default;

    const unsigned short &getPinFlags() const override { return m_pinFlags.get(); }
    void setPinFlags(const unsigned short &flags) override { m_pinFlags.set(flags); }
    const int &getPinType() const override { return m_pinType.get(); }
    void setPinType(int type) override { m_pinType.set(type); }
    const boost::optional<unsigned short> &getMaxLength() const override { return m_maxLength.get(); }
    void setMaxLength(unsigned short length) override { m_maxLength.set(length); }
    unsigned short getMinLength() const override { return m_minLength.get(); }
    void setMinLength(unsigned short length) override { m_minLength.set(length); }
    unsigned short getStoredLength() const override { return m_storedLength.get(); }
    void setStoredLength(unsigned short length) override { m_storedLength.set(length); }
    const boost::optional<unsigned char> &getPinReference() const override { return m_pinReference.get(); }
    void setPinReference(unsigned char reference) override { m_pinReference.set(reference); }
    const boost::optional<qv::Buffer> &getPadChar() const override { return m_padChar.get(); }
    void setPadChar(const qv::Buffer &padChar) override { m_padChar.set(padChar); }
    const boost::optional<qv::Buffer> &getPath() const override { return m_path.get(); }
    const boost::optional<unsigned short> &getPathIndex() const override { return m_pathIndex.get(); }
    const boost::optional<unsigned short> &getPathLength() const override { return m_pathLength.get(); }

protected:
    AbstractPin(const qv::Buffer &defaultId, unsigned short defaultFlags, int defaultType,
                unsigned short defaultMinLength, unsigned short defaultStoredLength)
        : AbstractAuthenticationObject(defaultId), m_pinFlags(defaultFlags), m_pinType(defaultType),
          m_minLength(defaultMinLength), m_storedLength(defaultStoredLength)
    {
    }

    DefaultedAttribute<unsigned short> m_pinFlags;
    DefaultedAttribute<int> m_pinType;
    OptionalAttribute<unsigned short> m_maxLength;
    DefaultedAttribute<unsigned short> m_minLength;
    DefaultedAttribute<unsigned short> m_storedLength;
    OptionalAttribute<unsigned char> m_pinReference;
    OptionalAttribute<qv::Buffer> m_padChar;
    OptionalAttribute<qv::Buffer> m_path;
    OptionalAttribute<unsigned short> m_pathIndex;
    OptionalAttribute<unsigned short> m_pathLength;
};

} // namespace object
} // namespace app

#endif
