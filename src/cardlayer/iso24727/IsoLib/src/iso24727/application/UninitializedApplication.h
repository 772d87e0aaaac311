#ifndef ISO24727_APPLICATION_UNINITIALIZEDAPPLICATION_H
#define ISO24727_APPLICATION_UNINITIALIZEDAPPLICATION_H

#include <boost/weak_ptr.hpp>

#include "iso24727/application/ICardApplication.h"
#include "iso24727/management/ICardStateObserver.h"

namespace iso24727
{
namespace management
{
namespace node
{
class AppletNode;
}
} // namespace management

namespace application
{

// The card application of an applet that is not initialised yet. The
// observer and the applet node are kept weakly.
class QV_VISIBLE UninitializedApplication : public ICardApplication
{
public:
    UninitializedApplication(const boost::shared_ptr<management::ICardStateObserver> &observer,
                             const boost::shared_ptr<management::node::AppletNode> &applet);

    // The applet's AID bytes.
    std::string getName() const override;
    std::vector<std::string> getSupportedAlgorithms() const override;
    boost::shared_ptr<ICardApplicationInfo> getInfo(card::IChannel &channel) const override;
    // Selects the applet.
    void reselect(card::IChannel &channel) const override;

private:
    boost::shared_ptr<management::node::AppletNode> appletNode() const;

    boost::weak_ptr<management::ICardStateObserver> m_observer;
    boost::weak_ptr<management::node::AppletNode> m_applet;
};

} // namespace application
} // namespace iso24727

#endif
