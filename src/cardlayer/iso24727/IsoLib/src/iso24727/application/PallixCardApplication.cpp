#include "iso24727/application/PallixCardApplication.h"

#include <boost/make_shared.hpp>

#include "iso24727/application/StandInInfo.h"
#include "iso24727/management/node/CardNode.h"

namespace iso24727
{
namespace application
{

PallixCardApplication::PallixCardApplication(const boost::shared_ptr<management::ICardStateObserver> &observer,
                                             const boost::shared_ptr<management::node::CardNode> &card)
    : m_observer(observer), m_card(card)
{
}

std::string PallixCardApplication::getName() const
{
    static const char name[] = {'\xE8', '\x28', '\x81', '\xC1', '\x17', '\x02'};
    return std::string(name, sizeof name);
}

std::vector<std::string> PallixCardApplication::getSupportedAlgorithms() const
{
    return {};
}

boost::shared_ptr<ICardApplicationInfo> PallixCardApplication::getInfo(card::IChannel &) const
{
    auto info = boost::make_shared<detail::StandInInfo>();
    info->manufacturer = std::string("Tarvo");
    info->name = std::string("Pallix Application");
    info->label = std::string("Tarvo Pallix Application");
    return info;
}

void PallixCardApplication::reselect(card::IChannel &) const {}

} // namespace application
} // namespace iso24727
