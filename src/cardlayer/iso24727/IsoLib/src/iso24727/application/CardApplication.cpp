#include "iso24727/application/CardApplication.h"

#include <boost/make_shared.hpp>

#include "iso24727/application/StandInInfo.h"

namespace iso24727
{
namespace application
{

CardApplication::CardApplication(const boost::shared_ptr<app::IApplication> &application) : m_application(application)
{
}

std::string CardApplication::getName() const
{
    return m_application->getAID();
}

std::vector<std::string> CardApplication::getSupportedAlgorithms() const
{
    return {};
}

boost::shared_ptr<ICardApplicationInfo> CardApplication::getInfo(card::IChannel &) const
{
    return boost::make_shared<detail::StandInInfo>();
}

void CardApplication::reselect(card::IChannel &channel) const
{
    m_application->select(channel);
}

} // namespace application
} // namespace iso24727
