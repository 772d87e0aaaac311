#ifndef ISO24727_APPLICATION_ABSTRACTCARDAPPLICATION_H
#define ISO24727_APPLICATION_ABSTRACTCARDAPPLICATION_H

#include <string>
#include <vector>

#include <boost/thread/mutex.hpp>

#include "iso24727/acl/AbstractAccessControlled.h"
#include "iso24727/application/ICardApplication.h"

namespace iso24727
{
namespace application
{

// Base of the card applications: the data sets and DIDs read from the card
// once and cached, one authenticator per PIN DID offered to the channel, and
// refusals of the card-management operations an application does not offer.
// The two caches have a lock each; no operation holds both at once.
class QV_VISIBLE AbstractCardApplication : public acl::AbstractAccessControlled, public ICardApplication
{
public:
    ~AbstractCardApplication() override;

    std::string getName() const override { return m_name; }
    std::vector<boost::shared_ptr<IDataSet>> getDataSets(card::IChannel &channel) override;
    std::vector<boost::shared_ptr<IDifferentialIdentity>> getDids(card::IChannel &channel,
                                                                  const std::string &protocol) const override;
    void deleteDid(card::IChannel &channel, const boost::shared_ptr<IDifferentialIdentity> &did) override;
    void writeDid(card::IChannel &channel, const boost::shared_ptr<IDifferentialIdentity> &did) override;
    void clearCache() override;
    // Drops the data sets and the generic-cryptography DIDs; the PIN DIDs
    // (and the authenticators watching them) stay.
    void reset(card::IChannel &channel, const qv::Buffer &data) override;
    // Code 6.
    void loadApplet(card::IChannel &channel, const std::string &first, const std::string &second,
                    const std::string &third, const std::string &fourth,
                    const std::vector<std::string> &parameters) override;
    void deleteApplet(card::IChannel &channel, const std::string &first, const std::string &second,
                      const std::string &third) override;
    void deleteMF(card::IChannel &channel) override;
    qv::Buffer getRandom(card::IChannel &channel, unsigned short length) override;
    // Nothing to select by default.
    void reselect(card::IChannel &channel) const override;

    // Build what the caches hold; called with the cache's lock held.
    virtual std::vector<boost::shared_ptr<IDataSet>> readDataSets(card::IChannel &channel) const = 0;
    // The DIDs of one protocol, of every protocol when it is empty.
    virtual std::vector<boost::shared_ptr<IDifferentialIdentity>> readDids(card::IChannel &channel,
                                                                           const std::string &protocol) const = 0;
    // Container names of key-pair DIDs.
    virtual void createContainerName(card::IChannel &channel, const std::string &name, const char *kind) = 0;
    virtual void adjustContainerName(card::IChannel &channel, const std::string &oldName,
                                     const std::string &newName) = 0;
    virtual void deleteContainerName(card::IChannel &channel, const std::string &name) = 0;
    // After clearCache emptied both caches.
    virtual void onCacheCleared() = 0;

protected:
    explicit AbstractCardApplication(const std::string &name = std::string());

    void setName(const std::string &name) { m_name = name; }
    // The lock of the data-set cache, for work on a cached data set.
    boost::mutex &dataSetLock() { return m_dataSetLock; }

private:
    // Registers an authenticator for each PIN DID of the answer with the
    // channel; with the DID lock held.
    void offerAuthenticators(card::IChannel &channel,
                             const std::vector<boost::shared_ptr<IDifferentialIdentity>> &dids) const;

    std::string m_name;
    boost::mutex m_dataSetLock;
    std::vector<boost::shared_ptr<IDataSet>> m_dataSets;
    // getDids is const at the interface but fills the cache.
    mutable boost::mutex m_didLock;
    mutable std::vector<boost::shared_ptr<IDifferentialIdentity>> m_dids;
    mutable bool m_pinDidsRead = false;
    mutable bool m_cryptoDidsRead = false;
};

} // namespace application
} // namespace iso24727

#endif
