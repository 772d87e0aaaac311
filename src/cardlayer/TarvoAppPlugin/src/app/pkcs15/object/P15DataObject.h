#ifndef APP_PKCS15_OBJECT_P15DATAOBJECT_H
#define APP_PKCS15_OBJECT_P15DATAOBJECT_H

#include <cstddef>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "app/object/AbstractDataObject.h"
#include "app/pkcs15/object/AbstractValueFileObject.h"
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
class P15DataObject : public AbstractValueFileObject, public virtual app::object::AbstractDataObject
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
    qv::Buffer encode() const override;

    void read(card::IChannel &channel, const P15Application *application) const override;

private:
    oss::DataType *encodeDataType(::oss::codec &codec) const;
    void decodeDataType(const oss::DataType &record);
    bool isEntryChanged() const override;
    void clearEntryChanged() const override;
    ValueReference valueReference() const override;
    void readDirectory(card::IChannel &channel, const card::service::IFileAccessService &files) const override;
    qv::Buffer freeFileId(card::IChannel &channel, const card::service::IFileAccessService &files) const override;

    boost::shared_ptr<fs::DODF> m_dodf;
};

} // namespace object
} // namespace pkcs15
} // namespace app

#endif
