#ifndef ISO24727_MANAGEMENT_CONNECTION_CARDAPPLICATIONCONNECTION_H
#define ISO24727_MANAGEMENT_CONNECTION_CARDAPPLICATIONCONNECTION_H

#include <functional>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "app/IInterceptionContext.h"
#include "iso24727/ICardApplicationConnection.h"
#include "iso24727/application/ICardApplication.h"
#include "iso24727/management/ICardStateObserver.h"
#include "iso24727/management/connection/ICardApplicationChannel.h"
#include "iso24727/management/connection/IConnection.h"
#include "iso24727/management/node/ApplicationNode.h"

namespace iso24727
{
namespace management
{
namespace connection
{

// Uppercase hexadecimal, two digits per byte, no separator.
QV_VISIBLE std::string hexEncodeName(const std::string &name);
// Reads pairs of characters up to the first NUL; an odd last character is
// ignored. Text that is no uppercase hexadecimal is not refused: it decodes
// to other bytes, which then name nothing.
QV_VISIBLE std::string hexDecodeName(const std::string &text);

// Ends the card transaction once, whatever happens; begins it again after a
// reconnection when the reader reports a reset, a bounded number of times.
class QV_VISIBLE TransactionGuard
{
public:
    TransactionGuard(const boost::shared_ptr<ICardApplicationChannel> &channel,
                     const boost::shared_ptr<application::ICardApplication> &application);
    ~TransactionGuard();
    TransactionGuard(const TransactionGuard &) = delete;
    TransactionGuard &operator=(const TransactionGuard &) = delete;

    // Begins that fail with a channel error before the operation gives up.
    static const int maxBeginAttempts = 3;

private:
    boost::shared_ptr<ICardApplicationChannel> m_channel;
    boost::shared_ptr<application::ICardApplication> m_application;
};

// Takes the PINs used off the card and leaves the authenticated state when
// none is held any more, at the end of an operation that checked access.
class QV_VISIBLE AuthenticationGuard
{
public:
    explicit AuthenticationGuard(const boost::shared_ptr<ICardApplicationChannel> &channel) : m_channel(channel) {}
    ~AuthenticationGuard();
    AuthenticationGuard(const AuthenticationGuard &) = delete;
    AuthenticationGuard &operator=(const AuthenticationGuard &) = delete;

private:
    boost::shared_ptr<ICardApplicationChannel> m_channel;
};

// Stops secure messaging that an interception hook asked to be closed.
class QV_VISIBLE SecureMessagingGuard
{
public:
    SecureMessagingGuard(const boost::shared_ptr<ICardApplicationChannel> &channel, app::IInterceptionContext &context)
        : m_channel(channel), m_context(context)
    {
    }
    ~SecureMessagingGuard();
    SecureMessagingGuard(const SecureMessagingGuard &) = delete;
    SecureMessagingGuard &operator=(const SecureMessagingGuard &) = delete;

private:
    boost::shared_ptr<ICardApplicationChannel> m_channel;
    app::IInterceptionContext &m_context;
};

// One client's connection to the card application of one node. It keeps its
// channel alive but not the node or the node manager: once the node has left
// the tree the connection has nothing left to work on. Every operation runs
// in one frame: find the application, hold the card transaction, reselect,
// do its work, and turn channel failures into code 4.
class QV_VISIBLE CardApplicationConnection : public ICardApplicationConnection, public IConnection
{
public:
    CardApplicationConnection(const boost::shared_ptr<ICardApplicationChannel> &channel,
                              const boost::shared_ptr<const node::ApplicationNode> &node,
                              const boost::shared_ptr<ICardStateObserver> &observer);
    ~CardApplicationConnection() override;

    // The node's card application; FrameworkException 4 once the node is
    // gone.
    boost::shared_ptr<application::ICardApplication> getApplication() const;

    const boost::shared_ptr<ICardApplicationChannel> &getChannel() const { return m_channel; }

    void loadApplet(const std::string &capFileName, const std::string &keyFileName,
                    const std::string &securityDomainAid, const std::string &classAid,
                    const std::vector<std::string> &aidList) override;
    void deleteApplet(const std::string &cardApplicationName, const std::string &keyFileName,
                      const std::string &packageAid) override;
    void deleteMF() override;
    void initApplication(const qv::Buffer &cardApplicationName, const qv::Buffer &didAuthenticationData,
                         const std::string &profileName) override;
    void clearApplication(const qv::Buffer &data) override;
    std::vector<std::string> getApplicationList() const override;
    void createApplication(const std::string &name, const qv::Buffer &data) override;
    void deleteApplication(const std::string &name) override;
    std::vector<std::string> getApplicationServiceList() const override;
    void createApplicationService(const std::string &name) override;
    void loadApplicationService(const std::string &name, const qv::Buffer &data) override;
    void deleteApplicationService(const std::string &name) override;
    qv::Buffer describeApplicationService(const std::string &name) override;
    qv::Buffer hash(const std::string &algorithm, const qv::Buffer &data) override;
    bool verifyCertificate(const std::string &didName, const qv::Buffer &certificate) override;
    qv::Buffer getACL(int targetType, const std::string &targetName) override;
    void modifyACL(int targetType, const std::string &targetName, const std::string &first, const std::string &second,
                   const qv::Buffer &list) override;

    // Named data (CardApplicationConnectionDataSets.cpp).
    qv::Buffer executeAction(const std::string &serviceName, const std::string &actionName,
                             const qv::Buffer &input) override;
    std::vector<std::string> getDataSetList() const override;
    void selectDataSet(const std::string &dataSetName) override;
    std::vector<std::string> getDSIList() const override;
    void createDSI(const std::string &dsiName, const qv::Buffer &content) override;
    void deleteDSI(const std::string &dsiName) override;
    void writeDSIContents(const std::string &dsiName, const qv::Buffer &content) override;
    qv::Buffer getDSIContents(const std::string &dsiName) override;

    // DID operations (CardApplicationConnectionDids.cpp).
    std::vector<std::string> getDIDList(const std::string &protocol) const override;
    void createDID(const std::string &name, const std::string &protocol, const std::vector<qv::Buffer> &markers,
                   const std::string &text, const qv::Buffer &data) override;
    void getDIDContents(const std::string &didName, std::string &protocol, qv::Buffer &marker,
                        std::string &secondProtocol, qv::Buffer &secondBuffer) override;
    void updateDID(const std::string &name, const std::vector<qv::Buffer> &markers,
                   const qv::Buffer &qualifier) override;
    void deleteDID(const std::string &name) override;
    bool authenticate(const std::string &name, const qv::Buffer &authenticationData, qv::Buffer &response) override;
    void deauthenticate(const std::string &name) override;

    // Cryptographic operations (CardApplicationConnectionCrypto.cpp).
    qv::Buffer encipher(const std::string &didName, const qv::Buffer &plainText) override;
    qv::Buffer decipher(const std::string &didName, const qv::Buffer &cipherText) override;
    qv::Buffer getRandom(unsigned short length) override;
    qv::Buffer sign(const std::string &didName, const std::string &algorithm, const qv::Buffer &data) override;
    bool verifySignature(const std::string &didName, const std::string &algorithm, const qv::Buffer &data,
                         const qv::Buffer &signature) override;

protected:
    using Work = std::function<void(const boost::shared_ptr<const node::ApplicationNode> &,
                                    const boost::shared_ptr<application::ICardApplication> &)>;
    // The frame: application look-up (4 when the node is gone), card
    // transaction, reselection unless told otherwise, the work, and a
    // card::ChannelException from any of them turned into 4 with its
    // diagnostic text as cause. function names the operation.
    void runFrame(const char *function, bool reselect, const Work &work) const;
    // The channel's interception side (the hooks' context).
    app::IInterceptionContext &interceptionContext() const;

    // The DID of the application, among those of protocol (all when empty),
    // whose name is the decoded hexName; FrameworkException 10 without
    // cause, reported as function, when there is none. A PIN DID and a key
    // DID may share a name: the first of the kind pinFirst asks for is taken,
    // else the first of the other kind. "@" and a protocol after the hex
    // text name the DID of that protocol alone.
    boost::shared_ptr<application::IDifferentialIdentity>
    findDidByName(const application::ICardApplication &application, const std::string &hexName,
                  const std::string &protocol, const char *function, bool pinFirst = false) const;
    // Posts an object-modification event of a DID to the application's
    // observers.
    static void notifyDidModified(const node::ApplicationNode &node, application::ICardApplication &application,
                                  int modification, const std::string &didName);

private:
    void notifyCardContentChanged(const node::ApplicationNode &node, std::size_t times) const;
    void notifyAppletRemoved(const node::ApplicationNode &node, const std::string &aidText) const;
    void notifyCardEmptied(const node::ApplicationNode &node) const;
    // The selected data set, looked up again in the application's list;
    // code 10 when it has none of that name.
    boost::shared_ptr<application::IDataSet>
    findSelectedDataSet(const boost::shared_ptr<application::ICardApplication> &application,
                        const char *function) const;
    // The frame of a DSI change, reported as function: the selected data set,
    // the access check on the DSI name (code 10 when it is unknown; on the
    // data set when the DSI is being created), the change, and the
    // object-modification event once the frame has ended.
    void changeDSI(const char *function, const std::string &name, int actionCode, int modification,
                   const std::function<void(application::IDataSet &)> &change);

    const boost::shared_ptr<ICardApplicationChannel> m_channel;
    const boost::weak_ptr<const node::ApplicationNode> m_node;
    const boost::weak_ptr<ICardStateObserver> m_observer;
    std::string m_selectedDataSetName;
};

} // namespace connection
} // namespace management
} // namespace iso24727

#endif
