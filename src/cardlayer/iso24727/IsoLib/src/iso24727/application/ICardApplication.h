#ifndef ISO24727_APPLICATION_ICARDAPPLICATION_H
#define ISO24727_APPLICATION_ICARDAPPLICATION_H

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "iso24727/application/ICardApplicationInfo.h"
#include "iso24727/event/FrameworkEvents.h"
#include "qv-boost/Observer"
#include "qv/Visibility.h"

namespace card
{
class IChannel;
}

namespace iso24727
{
namespace application
{

// A card application of the service. Events raised through its notify reach
// its observers (the framework's event bus among them).
class QV_VISIBLE ICardApplication : public boost::observer::Observable<event::FrameworkEvents>
{
public:
    ~ICardApplication() override = default;

    // The application's identifier bytes.
    virtual std::string getName() const = 0;
    virtual std::vector<std::string> getSupportedAlgorithms() const = 0;
    virtual boost::shared_ptr<ICardApplicationInfo> getInfo(card::IChannel &channel) const = 0;
    // Selects the application on the card again.
    virtual void reselect(card::IChannel &channel) const = 0;
};

} // namespace application
} // namespace iso24727

#endif
