#ifndef APP_PKCS15_OBJECT_P15DATAOBJECT_H
#define APP_PKCS15_OBJECT_P15DATAOBJECT_H

#include <cstddef>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "app/object/AbstractDataObject.h"
#include "app/pkcs15/object/AbstractP15Object.h"
#include "app/pkcs15/oss/Records.h"

namespace app
{
namespace pkcs15
{
namespace fs
{
class DODF;
}
namespace object
{

// An opaque data object: its EF.DODF entry, keyed by the path of its value
// file, and the value file itself.
class P15DataObject : public AbstractP15Object, public virtual app::object::AbstractDataObject
{
public:
    // A new object (the factory).
    P15DataObject(const boost::shared_ptr<fs::DODF> &dodf, const std::vector<app::AccessControlRule> &rules);
    // A reading object over an entry of EF.DODF.
    P15DataObject(const qv::Buffer &bytes, const boost::shared_ptr<fs::DODF> &dodf);

    const std::vector<app::AccessControlRule> &getAccessControlRules() const override { return m_accessControlRules; }

    // Decodes the entry at the start of the encoded entry, keeps exactly
    // its bytes and returns their number.
    std::size_t decode();
    qv::Buffer encode() const;

    void read(card::IChannel &channel, const P15Application *application) const override;
    void write(card::IChannel &channel, const P15Application *application) const override;
    void remove(card::IChannel &channel, const P15Application *application) const override;

    bool isNew() const { return m_isNew; }

private:
    oss::DataType *encodeDataType(::oss::codec &codec) const;
    void decodeDataType(const oss::DataType &record);
    bool isEntryChanged() const;
    void clearEntryChanged() const;
    // Rewrites the entry recorded under key, probing for room first.
    void storeEntry(card::IChannel &channel, const P15Application &application, const qv::Buffer &key) const;
    void writeNew(card::IChannel &channel, const P15Application &application, const qv::Buffer &value) const;
    void changeLength(card::IChannel &channel, const P15Application &application, const qv::Buffer &value) const;
    void valueWritten(const qv::Buffer &value) const;

    mutable bool m_isNew;
    boost::shared_ptr<fs::DODF> m_dodf;
};

} // namespace object
} // namespace pkcs15
} // namespace app

#endif
