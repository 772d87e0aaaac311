#ifndef ISO24727_IFRAMEWORK_H
#define ISO24727_IFRAMEWORK_H

#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "iso24727/ConnectionShareability.h"
#include "iso24727/ICardApplicationConnection.h"
#include "iso24727/INotificationConnection.h"
#include "iso24727/IObjectCapabilities.h"
#include "qv/Visibility.h"

namespace iso24727
{

// What the service entry points see of the framework. Every failure is an
// iso24727::FrameworkException whose code the entry point returns.
// Process and thread ids are the caller's ClientData fields (32-bit).
class QV_VISIBLE IFramework
{
public:
    virtual ~IFramework() = default;

    // Drops the record of the calling service thread; the process goes
    // when that was its last record.
    virtual void releaseCurrentThread() = 0;
    // Registered client processes.
    virtual unsigned long getClientCount() = 0;
    // Initialize: registers the process (code 1 when it already was).
    virtual void allocateRessources(unsigned long processId, unsigned long threadId) = 0;
    // Terminate: unregisters the process and drops its connections.
    virtual void releaseRessources(unsigned long processId) = 0;
    virtual std::vector<std::string> getCardApplicationPaths(unsigned long processId,
                                                             const std::vector<std::string> &filters) const = 0;
    virtual unsigned long openNotificationConnection(unsigned long processId, const std::string path) = 0;
    virtual void closeNotificationConnection(unsigned long processId, unsigned long handle) = 0;
    virtual boost::shared_ptr<INotificationConnection> getNotificationConnection(unsigned long processId,
                                                                                 unsigned long handle) = 0;
    // The flag is accepted and not used.
    virtual unsigned long openApplicationConnection(unsigned long processId, const std::string path, bool flag,
                                                    ConnectionShareability shareability) = 0;
    virtual void closeApplicationConnection(unsigned long processId, unsigned long handle) = 0;
    virtual boost::shared_ptr<ICardApplicationConnection> getApplicationConnection(unsigned long processId,
                                                                                   unsigned long handle) const = 0;
    virtual std::vector<std::string> getSupportedAlgorithms(unsigned long processId, const std::string path) const = 0;
    virtual std::unique_ptr<IObjectCapabilities> getObjectCapabilities(unsigned long processId,
                                                                       const std::string path) const = 0;
};

} // namespace iso24727

#endif
