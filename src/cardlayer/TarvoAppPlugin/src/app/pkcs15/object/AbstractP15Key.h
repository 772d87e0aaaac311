#ifndef APP_PKCS15_OBJECT_ABSTRACTP15KEY_H
#define APP_PKCS15_OBJECT_ABSTRACTP15KEY_H

#include <boost/shared_ptr.hpp>

#include "app/pkcs15/object/AbstractP15Object.h"
#include "card/service/KeyRef.h"

namespace app
{
namespace pkcs15
{
namespace object
{

// What a PKCS#15 key adds to the object: its reference on the card. The
// key-file path lives in a wiping buffer, as do all its copies.
class AbstractP15Key : public AbstractP15Object
{
public:
    card::service::KeyRef getKeyReference() const { return m_keyRef; }
    // The key-pair generator gives new keys their references this way.
    void setKeyReference(const card::service::KeyRef &key) { m_keyRef = key; }

    // The entry key: the key reference byte followed by the key-file path.
    qv::Buffer getKeyIdentification() const
    {
        qv::Buffer bytes;
        bytes.append(static_cast<unsigned char>(m_keyRef.keyNumber));
        bytes.append(m_keyRef.fileId.data(), m_keyRef.fileId.size());
        return bytes;
    }

protected:
    AbstractP15Key() = default;
    AbstractP15Key(const qv::Buffer &bytes, boost::shared_ptr<fs::P15File> owner)
        : AbstractP15Object(bytes, std::move(owner))
    {
    }

    mutable card::service::KeyRef m_keyRef;
};

} // namespace object
} // namespace pkcs15
} // namespace app

#endif
