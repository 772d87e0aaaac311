#ifndef ISO24727_APPLICATIONCAPABILITIES_H
#define ISO24727_APPLICATIONCAPABILITIES_H

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "iso24727/IObjectCapabilities.h"
#include "iso24727/PathCapabilities.h"
#include "iso24727/application/ICardApplication.h"
#include "iso24727/management/node/INode.h"

namespace iso24727
{

// A card application's description, read at construction: the application
// is selected again and its information record read on `channel`.
class QV_VISIBLE ApplicationCapabilities : public IObjectCapabilities
{
public:
    ApplicationCapabilities(const boost::shared_ptr<application::ICardApplication> &application,
                            card::IChannel &channel, const boost::shared_ptr<management::node::INode> &parent);
    // A new record of the application form, allocated with calloc; release
    // it with free.
    void translate(PathCapabilities *&record) override;

private:
    std::string m_name;
    std::string m_holder;   // getter 7
    std::string m_issuer;   // getter 6
    std::string m_infoName; // getter 9
    std::string m_label;    // getter 10
    std::string m_manufacturer;
    std::string m_language; // getter 8
    std::string m_serial;   // getter 2
    std::int32_t m_version = -1;
    std::uint32_t m_flags = 0;
    std::string m_appletFamily;
    std::string m_appletVersion;
    std::int16_t m_minPin = -1;
    std::int16_t m_maxPin = -1;
};

} // namespace iso24727

#endif
