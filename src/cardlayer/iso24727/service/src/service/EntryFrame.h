#ifndef ISO24727_SERVICE_ENTRYFRAME_H
#define ISO24727_SERVICE_ENTRYFRAME_H

// The frame every service entry point runs in: the framework taken, the
// failures mapped to return codes with one error line each, and the result
// logged by name on every path.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/thread/exceptions.hpp>

#include "iso24727/ConnectionShareability.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/INotificationConnection.h"
#include "iso24727/IObjectCapabilities.h"
#include "iso24727/Iso24727Log.h"
#include "iso24727/Iso24727Types.h"
#include "iso24727/ReturnCodeName.h"
#include "qv/Buffer.h"
#include "qv/Exception.h"
#include "qv/marshal/Marshal.h"

namespace iso24727
{
namespace service
{

// The channel of every trace these entry points write but ACLList's.
constexpr const char *kEntryChannel = "iso24727-R";
// ACLList's channel.
constexpr const char *kAccessChannel = "iso24727-S";

// What the entry points call on a card-application connection.
class IEntryApplicationConnection
{
public:
    virtual ~IEntryApplicationConnection() = default;
    virtual std::vector<std::string> getApplicationList() = 0;
    virtual void initApplication(const qv::Buffer &name, const qv::Buffer &authenticationData,
                                 const std::string &profile) = 0;
    virtual void clearApplication(const qv::Buffer &name) = 0;

    // Data sets and their items; item names as the client sent them.
    virtual std::vector<std::string> getDataSetList() = 0;
    virtual void selectDataSet(const std::string &name) = 0;
    virtual std::vector<std::string> getDSIList() = 0;
    virtual void createDSI(const std::string &name, const qv::Buffer &content) = 0;
    virtual void deleteDSI(const std::string &name) = 0;
    virtual void writeDSIContents(const std::string &name, const qv::Buffer &content) = 0;
    virtual qv::Buffer getDSIContents(const std::string &name) = 0;

    // DIDs and access rules.
    virtual std::vector<std::string> getDIDList(const std::string &qualifier) = 0;
    virtual void createDID(const std::string &name, const std::string &protocol, const std::vector<qv::Buffer> &markers,
                           const std::string &qualifier, const qv::Buffer &attributes) = 0;
    virtual void getDIDContents(const std::string &name, std::string &protocol, qv::Buffer &marker,
                                std::string &qualifier, qv::Buffer &attributes) = 0;
    virtual void updateDID(const std::string &name, const std::vector<qv::Buffer> &markers,
                           const qv::Buffer &attributes) = 0;
    virtual void deleteDID(const std::string &name) = 0;
    virtual bool authenticate(const std::string &name, const qv::Buffer &data, qv::Buffer &answer) = 0;
    virtual void deauthenticate(const std::string &name) = 0;
    virtual qv::Buffer getACL(int targetType, const std::string &targetName) = 0;

    // Cryptography, the generic action, applets and the master file.
    virtual qv::Buffer encipher(const std::string &name, const qv::Buffer &data) = 0;
    virtual qv::Buffer decipher(const std::string &name, const qv::Buffer &data) = 0;
    virtual qv::Buffer getRandom(unsigned short length) = 0;
    virtual qv::Buffer sign(const std::string &name, const std::string &objectIdentifier,
                            const qv::Buffer &message) = 0;
    virtual bool verifySignature(const std::string &name, const std::string &objectIdentifier,
                                 const qv::Buffer &signature, const qv::Buffer &digest) = 0;
    virtual qv::Buffer executeAction(const std::string &serviceName, const std::string &actionName,
                                     const qv::Buffer &request) = 0;
    virtual void loadApplet(const std::string &capFileName, const std::string &keyFileName,
                            const std::string &securityDomainAid, const std::string &classAid,
                            const std::vector<std::string> &aidList) = 0;
    virtual void deleteApplet(const std::string &cardApplicationName, const std::string &keyFileName,
                              const std::string &packageAid) = 0;
    virtual void deleteMF() = 0;
};

// What the entry points call on the framework. The client key of every
// operation is the peer's process id from the socket.
class IEntryFramework
{
public:
    virtual ~IEntryFramework() = default;
    virtual void allocateRessources(std::uint32_t process, std::uint32_t thread) = 0;
    virtual void releaseRessources(std::uint32_t process) = 0;
    virtual std::vector<std::string> getCardApplicationPaths(std::uint32_t process,
                                                             const std::vector<std::string> &requests) = 0;
    virtual unsigned long openNotificationConnection(std::uint32_t process, const std::string &path) = 0;
    virtual void closeNotificationConnection(std::uint32_t process, unsigned long handle) = 0;
    virtual std::shared_ptr<INotificationConnection> getNotificationConnection(std::uint32_t process,
                                                                               unsigned long handle) = 0;
    virtual unsigned long openApplicationConnection(std::uint32_t process, const std::string &path, bool exclusive,
                                                    ConnectionShareability shareability) = 0;
    virtual void closeApplicationConnection(std::uint32_t process, unsigned long handle) = 0;
    virtual std::shared_ptr<IEntryApplicationConnection> getApplicationConnection(std::uint32_t process,
                                                                                  unsigned long handle) = 0;
    virtual std::vector<std::string> getSupportedAlgorithms(std::uint32_t process, const std::string &path) = 0;
    virtual std::unique_ptr<IObjectCapabilities> getObjectCapabilities(std::uint32_t process,
                                                                       const std::string &path) = 0;
};

// getInstance(create) of the process's framework. The service binds the real
// framework; tests put a fake in its place. An empty getter restores the
// binding in force before the first replacement.
using FrameworkGetter = std::function<std::shared_ptr<IEntryFramework>(bool create)>;
void setFrameworkGetter(FrameworkGetter getter);
std::shared_ptr<IEntryFramework> takeFramework(bool create);

// A connection pointer the framework answered: an empty one is taken as an
// unknown handle rather than followed.
template <class Pointer> Pointer requireConnection(Pointer connection, const char *function, const char *file, int line)
{
    if (!connection)
        raiseFrameworkException(FrameworkException(API_INVALID_HANDLE), function, file, line);
    return connection;
}

// The card-application connection of (process, handle) for one call: the
// framework's answer, an empty one taken as an unknown handle, raised with
// the entry point's own signature `self` (inside the frame's lambda
// __PRETTY_FUNCTION__ names the lambda).
#define ISO24727_CONNECTION(framework, process, handle, self)                                                          \
    ::iso24727::service::requireConnection((framework).getApplicationConnection((process), (handle)), (self),          \
                                           __FILE__, __LINE__)

// The size line of a logged list: the count right-aligned in 8 places, then
// its hexadecimal form, e.g. "       3 (0x3)".
inline std::string listSizeText(std::size_t count)
{
    char text[40];
    std::snprintf(text, sizeof text, "%8zu (0x%zx)", count, count);
    return text;
}

// Writes a line without letting a logging failure change the result.
inline void quietError(Iso24727Log &log, const std::string &text) noexcept
{
    try {
        log.error(text);
    } catch (...) {
    }
}

// Runs `body(framework)` as the guarded part of an entry point: takes the
// framework (created only when `create`), raises 3 with the caller's
// location when there is none, maps every failure to its code and logs the
// result by name. Nothing escapes.
template <class Body>
iso24727ReturnCode runFrame(Iso24727Log &log, bool create, const char *function, const char *file, int line,
                            Body &&body) noexcept
{
    iso24727ReturnCode result = API_OK;
    try {
        std::shared_ptr<IEntryFramework> framework = takeFramework(create);
        if (!framework)
            raiseFrameworkException(FrameworkException(API_NOT_INITIALIZED), function, file, line);
        result = body(*framework);
    } catch (const FrameworkException &e) {
        quietError(log, boost::diagnostic_information(e));
        result = static_cast<iso24727ReturnCode>(e.code);
        // The reply tells the card's lack of room from the host's.
        const bool *cardMemory = boost::get_error_info<tag_card_memory>(e);
        if (result == API_INSUFFICIENT_RESOURCES && cardMemory != nullptr && *cardMemory)
            qv::marshal::entryCardMemory() = true;
    } catch (const qv::Exception &e) {
        quietError(log, e.what());
        result = API_INCORRECT_PARAMETER;
    } catch (const std::bad_alloc &) {
        quietError(log, "bad_alloc catched");
        result = API_INSUFFICIENT_RESOURCES;
    } catch (const boost::thread_resource_error &) {
        quietError(log, "thread_resource_error catched");
        result = API_INSUFFICIENT_RESOURCES;
    } catch (const std::exception &e) {
        quietError(log, e.what());
        result = API_INCORRECT_PARAMETER;
    } catch (...) {
        quietError(log, "unknown exception catched");
        result = API_INCORRECT_PARAMETER;
    }
    try {
        log.addReturnValue(returnCodeName(result));
    } catch (...) {
    }
    return result;
}

} // namespace service
} // namespace iso24727

// The frame with the caller's own signature and location.
#define ISO24727_ENTRY_FRAME(log, create, ...)                                                                         \
    ::iso24727::service::runFrame((log), (create), __PRETTY_FUNCTION__, __FILE__, __LINE__, __VA_ARGS__)

#endif
