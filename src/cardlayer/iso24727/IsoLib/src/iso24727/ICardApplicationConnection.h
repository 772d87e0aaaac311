#ifndef ISO24727_ICARDAPPLICATIONCONNECTION_H
#define ISO24727_ICARDAPPLICATIONCONNECTION_H

#include <string>
#include <vector>

#include "qv/Buffer.h"
#include "qv/Visibility.h"

namespace iso24727
{

// One client's connection to one card application, as the service entry
// points use it. DSI names, DID names and the target name of getACL travel
// as uppercase hexadecimal text of the name's bytes.
class QV_VISIBLE ICardApplicationConnection
{
public:
    virtual ~ICardApplicationConnection() = default;

    virtual void loadApplet(const std::string &capFileName, const std::string &keyFileName,
                            const std::string &securityDomainAid, const std::string &classAid,
                            const std::vector<std::string> &aidList) = 0;
    virtual void deleteApplet(const std::string &cardApplicationName, const std::string &keyFileName,
                              const std::string &packageAid) = 0;
    virtual void deleteMF() = 0;
    virtual void initApplication(const qv::Buffer &cardApplicationName, const qv::Buffer &didAuthenticationData,
                                 const std::string &profileName) = 0;
    virtual void clearApplication(const qv::Buffer &data) = 0;
    virtual std::vector<std::string> getApplicationList() const = 0;
    virtual void createApplication(const std::string &name, const qv::Buffer &data) = 0;
    virtual void deleteApplication(const std::string &name) = 0;
    virtual std::vector<std::string> getApplicationServiceList() const = 0;
    virtual void createApplicationService(const std::string &name) = 0;
    virtual void loadApplicationService(const std::string &name, const qv::Buffer &data) = 0;
    virtual void deleteApplicationService(const std::string &name) = 0;
    virtual qv::Buffer describeApplicationService(const std::string &name) = 0;
    virtual qv::Buffer hash(const std::string &algorithm, const qv::Buffer &data) = 0;
    virtual bool verifyCertificate(const std::string &didName, const qv::Buffer &certificate) = 0;
    // The encoded access rules of one object: 0 data set, 1 DSI of the
    // selected data set, 2 DID (a name a PIN and a key share is the key's;
    // "@" and a protocol after it pick the DID of that protocol), 3 the
    // application itself.
    virtual qv::Buffer getACL(int targetType, const std::string &targetName) = 0;
    virtual void modifyACL(int targetType, const std::string &targetName, const std::string &first,
                           const std::string &second, const qv::Buffer &list) = 0;

    // Named data: actions, data sets and their items (DSIs).
    virtual qv::Buffer executeAction(const std::string &serviceName, const std::string &actionName,
                                     const qv::Buffer &input) = 0;
    virtual std::vector<std::string> getDataSetList() const = 0;
    virtual void selectDataSet(const std::string &dataSetName) = 0;
    virtual std::vector<std::string> getDSIList() const = 0;
    virtual void createDSI(const std::string &dsiName, const qv::Buffer &content) = 0;
    virtual void deleteDSI(const std::string &dsiName) = 0;
    virtual void writeDSIContents(const std::string &dsiName, const qv::Buffer &content) = 0;
    virtual qv::Buffer getDSIContents(const std::string &dsiName) = 0;

    // Differential identities (DIDs), named by hexadecimal text. PIN values
    // (authentication data, markers) only ever travel in buffers.
    virtual std::vector<std::string> getDIDList(const std::string &protocol) const = 0;
    // Code 2 for a name with "@" and a protocol after it.
    virtual void createDID(const std::string &name, const std::string &protocol, const std::vector<qv::Buffer> &markers,
                           const std::string &text, const qv::Buffer &data) = 0;
    virtual void getDIDContents(const std::string &didName, std::string &protocol, qv::Buffer &marker,
                                std::string &secondProtocol, qv::Buffer &secondBuffer) = 0;
    virtual void updateDID(const std::string &name, const std::vector<qv::Buffer> &markers,
                           const qv::Buffer &qualifier) = 0;
    virtual void deleteDID(const std::string &name) = 0;
    // The DID's verdict; response receives what the DID answered.
    virtual bool authenticate(const std::string &name, const qv::Buffer &authenticationData, qv::Buffer &response) = 0;
    virtual void deauthenticate(const std::string &name) = 0;

    // Cryptographic operations over a DID of the application (names in
    // hexadecimal) or the application itself (getRandom). A false
    // verifySignature is a verdict, not an error.
    virtual qv::Buffer encipher(const std::string &didName, const qv::Buffer &plainText) = 0;
    virtual qv::Buffer decipher(const std::string &didName, const qv::Buffer &cipherText) = 0;
    virtual qv::Buffer getRandom(unsigned short length) = 0;
    virtual qv::Buffer sign(const std::string &didName, const std::string &algorithm, const qv::Buffer &data) = 0;
    virtual bool verifySignature(const std::string &didName, const std::string &algorithm, const qv::Buffer &data,
                                 const qv::Buffer &signature) = 0;

protected:
    ICardApplicationConnection() = default;
    ICardApplicationConnection(const ICardApplicationConnection &) = default;
    ICardApplicationConnection &operator=(const ICardApplicationConnection &) = default;
};

} // namespace iso24727

#endif
