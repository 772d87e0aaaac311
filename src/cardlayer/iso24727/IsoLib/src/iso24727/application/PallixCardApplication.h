#ifndef ISO24727_APPLICATION_PALLIXCARDAPPLICATION_H
#define ISO24727_APPLICATION_PALLIXCARDAPPLICATION_H

#include <boost/weak_ptr.hpp>

#include "iso24727/application/StandInApplication.h"
#include "iso24727/management/ICardStateObserver.h"

namespace iso24727
{
namespace management
{
namespace node
{
class CardNode;
}
} // namespace management

namespace application
{

// The card-management application of a recognised card. Until the card
// applications are built it only names itself and describes itself.
class QV_VISIBLE PallixCardApplication : public StandInApplication
{
public:
    PallixCardApplication(const boost::shared_ptr<management::ICardStateObserver> &observer,
                          const boost::shared_ptr<management::node::CardNode> &card);
    // The six bytes E8 28 81 C1 17 02.
    std::string getName() const override;
    std::vector<std::string> getSupportedAlgorithms() const override;
    boost::shared_ptr<ICardApplicationInfo> getInfo(card::IChannel &channel) const override;
    void reselect(card::IChannel &channel) const override;

private:
    boost::weak_ptr<management::ICardStateObserver> m_observer;
    boost::weak_ptr<management::node::CardNode> m_card;
};

} // namespace application
} // namespace iso24727

#endif
