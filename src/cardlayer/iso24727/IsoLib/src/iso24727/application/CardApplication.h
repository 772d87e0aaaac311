#ifndef ISO24727_APPLICATION_CARDAPPLICATION_H
#define ISO24727_APPLICATION_CARDAPPLICATION_H

#include "app/IApplication.h"
#include "iso24727/application/StandInApplication.h"

namespace iso24727
{
namespace application
{

// The card application over an application that an application plug-in
// made. Until the card applications are built it only names, selects and
// describes itself.
class QV_VISIBLE CardApplication : public StandInApplication
{
public:
    explicit CardApplication(const boost::shared_ptr<app::IApplication> &application);
    // The application's AID bytes.
    std::string getName() const override;
    std::vector<std::string> getSupportedAlgorithms() const override;
    // Every value absent.
    boost::shared_ptr<ICardApplicationInfo> getInfo(card::IChannel &channel) const override;
    void reselect(card::IChannel &channel) const override;
    const boost::shared_ptr<app::IApplication> &getApplication() const { return m_application; }

private:
    boost::shared_ptr<app::IApplication> m_application;
};

} // namespace application
} // namespace iso24727

#endif
