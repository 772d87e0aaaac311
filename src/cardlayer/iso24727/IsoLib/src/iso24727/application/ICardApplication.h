#ifndef ISO24727_APPLICATION_ICARDAPPLICATION_H
#define ISO24727_APPLICATION_ICARDAPPLICATION_H

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "iso24727/acl/IAccessControlled.h"
#include "iso24727/application/ICardApplicationInfo.h"
#include "iso24727/application/IDataSet.h"
#include "iso24727/application/IDifferentialIdentity.h"
#include "iso24727/event/FrameworkEvents.h"
#include "qv-boost/Observer"
#include "qv/Visibility.h"

namespace card
{
class IChannel;
}

namespace app
{
class IInterceptionContext;
}

namespace iso24727
{
namespace application
{

// A card application of the service. The connections, the channel and the
// framework see it only through this interface. Events raised through its
// notify reach its observers (the framework's event bus among them).
class QV_VISIBLE ICardApplication : public virtual acl::IAccessControlled,
                                    public boost::observer::Observable<event::FrameworkEvents>
{
public:
    ~ICardApplication() override = default;

    // The application's identifier bytes.
    virtual std::string getName() const = 0;
    virtual std::vector<std::string> getSupportedAlgorithms() const = 0;
    // Interception hooks before applet loading, applet deletion and
    // master-file deletion.
    virtual void onLoadApplet(app::IInterceptionContext &context) const = 0;
    virtual void onDeleteApplet(app::IInterceptionContext &context) const = 0;
    virtual void onDeleteMF(app::IInterceptionContext &context) const = 0;
    // Before a PIN authentication or a PIN change.
    virtual void interceptionHook1(app::IInterceptionContext &context) const = 0;
    virtual void interceptionHook2(app::IInterceptionContext &context) const = 0;
    virtual void interceptionHook3(app::IInterceptionContext &context) const = 0;
    virtual boost::shared_ptr<ICardApplicationInfo> getInfo(card::IChannel &channel) const = 0;
    virtual void updateInfo(card::IChannel &channel, const boost::shared_ptr<ICardApplicationInfo> &info) const = 0;
    // Paths of the card's other applications.
    virtual std::vector<std::string> getApplicationList(card::IChannel &channel) const = 0;
    virtual std::vector<boost::shared_ptr<IDataSet>> getDataSets(card::IChannel &channel) = 0;
    // The DIDs of one protocol, of every protocol when it is empty.
    virtual std::vector<boost::shared_ptr<IDifferentialIdentity>> getDids(card::IChannel &channel,
                                                                          const std::string &protocol) const = 0;
    virtual void deleteDid(card::IChannel &channel, const boost::shared_ptr<IDifferentialIdentity> &did) = 0;
    // The meaning of the last two arguments is the application's.
    virtual boost::shared_ptr<IDifferentialIdentity> createDid(const std::string &name, const std::string &protocol,
                                                               const std::vector<qv::Buffer> &markers,
                                                               const std::string &text, const qv::Buffer &data,
                                                               card::IChannel &channel) const = 0;
    virtual void writeDid(card::IChannel &channel, const boost::shared_ptr<IDifferentialIdentity> &did) = 0;
    // CardApplicationInit.
    virtual void init(card::IChannel &channel, const qv::Buffer &first, const qv::Buffer &second,
                      const std::string &text) = 0;
    // Forgets what was read from the card.
    virtual void clearCache() = 0;
    // CardApplicationClear.
    virtual void reset(card::IChannel &channel, const qv::Buffer &data) = 0;
    virtual void loadApplet(card::IChannel &channel, const std::string &first, const std::string &second,
                            const std::string &third, const std::string &fourth,
                            const std::vector<std::string> &parameters) = 0;
    virtual void deleteApplet(card::IChannel &channel, const std::string &first, const std::string &second,
                              const std::string &third) = 0;
    virtual void deleteMF(card::IChannel &channel) = 0;
    virtual qv::Buffer getRandom(card::IChannel &channel, unsigned short length) = 0;
    // Selects the application on the card again.
    virtual void reselect(card::IChannel &channel) const = 0;
};

} // namespace application
} // namespace iso24727

#endif
