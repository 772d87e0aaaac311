#ifndef APP_PKCS15_OBJECT_ABSTRACTP15OBJECT_H
#define APP_PKCS15_OBJECT_ABSTRACTP15OBJECT_H

#include <vector>

#include <boost/shared_ptr.hpp>

#include "app/AccessControl.h"
#include "qv/Buffer.h"

namespace card
{
class IChannel;
}

namespace app
{
namespace pkcs15
{
class P15Application;
namespace fs
{
class P15File;
}

namespace object
{

// A PKCS#15 object as the application's repository handles it, and the
// state every kind keeps about its directory entry. read and write are
// const operations that bring the object and the card into line, so that
// state is mutable.
class AbstractP15Object
{
public:
    virtual ~AbstractP15Object() = default;

    // Fetches the object's value from the card.
    virtual void read(card::IChannel &channel, const P15Application *application) const = 0;
    // Stores a new or changed object on the card.
    virtual void write(card::IChannel &channel, const P15Application *application) const = 0;
    // Deletes the object from the card.
    virtual void remove(card::IChannel &channel, const P15Application *application) const = 0;

    // The exact DER of the object's entry as its directory file holds it;
    // empty for an object not yet written.
    const qv::Buffer &getEncodedEntry() const { return m_encodedEntry; }

protected:
    AbstractP15Object() = default;
    // A reading object: bytes from its entry on, to be cut by decode.
    AbstractP15Object(const qv::Buffer &bytes, boost::shared_ptr<fs::P15File> owner)
        : m_owner(std::move(owner)), m_encodedEntry(bytes)
    {
    }

    // The directory file the object belongs to.
    mutable boost::shared_ptr<fs::P15File> m_owner;
    mutable qv::Buffer m_encodedEntry;
    // In rule order.
    mutable std::vector<app::AccessControlRule> m_accessControlRules;
};

} // namespace object
} // namespace pkcs15
} // namespace app

#endif
