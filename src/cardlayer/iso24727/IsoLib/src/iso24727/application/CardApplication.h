#ifndef ISO24727_APPLICATION_CARDAPPLICATION_H
#define ISO24727_APPLICATION_CARDAPPLICATION_H

#include <boost/shared_ptr.hpp>

#include "app/IApplication.h"
#include "app/object/ICertificate.h"
#include "iso24727/application/AbstractCardApplication.h"
#include "iso24727/application/CardApplicationInfo.h"

namespace iso24727
{
namespace application
{

class ContainerNamesDS;

// The card application over an application that an application plug-in
// reports: the plug-in's card objects seen as data sets and DIDs, its
// information record, algorithms and random numbers. Every card command
// goes through the plug-in.
class QV_VISIBLE CardApplication : public AbstractCardApplication
{
public:
    explicit CardApplication(const boost::shared_ptr<app::IApplication> &application);
    ~CardApplication() override;

    const std::vector<app::AccessControlRule> &getRules() const override;
    std::vector<int> getAllowedActions(const app::AccessControlRule &) const override { return {}; }
    // Only CardApplicationClear (8) is guarded: by the first rule with the
    // delete bit.
    boost::shared_ptr<app::ISecurityCondition> getSecurityCondition(int action) const override;

    std::vector<std::string> getSupportedAlgorithms() const override;
    void onLoadApplet(app::IInterceptionContext &) const override {}
    void onDeleteApplet(app::IInterceptionContext &) const override {}
    void onDeleteMF(app::IInterceptionContext &) const override {}
    void interceptionHook1(app::IInterceptionContext &context) const override;
    void interceptionHook2(app::IInterceptionContext &context) const override;
    void interceptionHook3(app::IInterceptionContext &context) const override;
    boost::shared_ptr<ICardApplicationInfo> getInfo(card::IChannel &channel) const override;
    // Code 2 for a record that getInfo did not make.
    void updateInfo(card::IChannel &channel, const boost::shared_ptr<ICardApplicationInfo> &info) const override;
    std::vector<std::string> getApplicationList(card::IChannel &) const override { return {}; }
    boost::shared_ptr<IDifferentialIdentity> createDid(const std::string &name, const std::string &protocol,
                                                       const std::vector<qv::Buffer> &markers, const std::string &text,
                                                       const qv::Buffer &data, card::IChannel &channel) const override;
    // Code 6.
    void init(card::IChannel &channel, const qv::Buffer &first, const qv::Buffer &second,
              const std::string &text) override;
    // CardApplicationClear: wipes the application, empties the container
    // names, writes the label when given and blocks every PIN but the SO's;
    // the information record is read again afterwards.
    void reset(card::IChannel &channel, const qv::Buffer &label) override;
    qv::Buffer getRandom(card::IChannel &channel, unsigned short length) override;
    void reselect(card::IChannel &channel) const override;

    std::vector<boost::shared_ptr<IDataSet>> readDataSets(card::IChannel &channel) const override;
    std::vector<boost::shared_ptr<IDifferentialIdentity>> readDids(card::IChannel &channel,
                                                                   const std::string &protocol) const override;
    void createContainerName(card::IChannel &channel, const std::string &keyName, const char *containerName) override;
    void adjustContainerName(card::IChannel &channel, const std::string &oldName, const std::string &newName) override;
    void deleteContainerName(card::IChannel &channel, const std::string &keyName) override;
    void onCacheCleared() override;

    std::vector<boost::shared_ptr<IDifferentialIdentity>> readPinDids(card::IChannel &channel) const;
    std::vector<boost::shared_ptr<IDifferentialIdentity>> readKeyPairs(card::IChannel &channel) const;

    const boost::shared_ptr<app::IApplication> &getApplication() const { return m_application; }
    const boost::shared_ptr<ContainerNamesDS> &getContainerNames() const { return m_containerNames; }

    // True when the certificate's attributes hold a key usage and an
    // extended-key-usage list.
    static bool hasCertificateAttributes(const app::object::ICertificate &certificate);
    // Sets both attributes from the certificate's value; unchanged when the
    // value does not decode.
    static void updateCertificateAttributes(app::object::ICertificate &certificate);

private:
    app::object::ICardObjectRepository &repository() const;
    void blockPin(card::IChannel &channel, app::object::IPin &pin) const;

    boost::shared_ptr<app::IApplication> m_application;
    mutable boost::shared_ptr<CardApplicationInfo> m_info;
    boost::shared_ptr<ContainerNamesDS> m_containerNames;
};

} // namespace application
} // namespace iso24727

#endif
