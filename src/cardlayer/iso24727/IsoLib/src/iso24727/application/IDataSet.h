#ifndef ISO24727_APPLICATION_IDATASET_H
#define ISO24727_APPLICATION_IDATASET_H

#include <string>
#include <vector>

#include "iso24727/acl/IAccessControlled.h"

namespace card
{
class IChannel;
}

namespace iso24727
{
namespace application
{

// A data set of a card application and its items (DSIs). Held by
// boost::shared_ptr.
class QV_VISIBLE IDataSet : public virtual acl::IAccessControlled
{
public:
    ~IDataSet() override = default;

    virtual std::vector<std::string> getDSIList(card::IChannel &channel) const = 0;
    virtual void createDSI(card::IChannel &channel, const std::string &name, const qv::Buffer &content) const = 0;
    virtual void deleteDSI(card::IChannel &channel, const std::string &name) = 0;
    virtual void writeDSI(card::IChannel &channel, const std::string &name, const qv::Buffer &content) = 0;
    virtual qv::Buffer readDSI(card::IChannel &channel, const std::string &name) = 0;
    virtual const std::string &getName() const = 0;
    // The access-controlled holder of one DSI.
    virtual boost::shared_ptr<acl::IAccessControlled> getDSIAccessControlled(const std::string &name) const = 0;
};

} // namespace application
} // namespace iso24727

#endif
