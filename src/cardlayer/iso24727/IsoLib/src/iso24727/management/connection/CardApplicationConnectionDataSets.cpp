// The connection's named-data operations: actions, data sets and DSIs.
#include "iso24727/Iso24727Types.h"
#include "iso24727/RaiseCode.h"
#include "iso24727/acl/ActionCodes.h"
#include "iso24727/event/Deliver.h"
#include "iso24727/event/FrameworkEvents.h"
#include "iso24727/management/connection/CardApplicationConnection.h"

namespace iso24727
{
namespace management
{
namespace connection
{

namespace
{
// These go into the modification event as plain numbers and match the ones the DID operations
// send. In changeDSI, created also decides whose access rule is checked.
enum Modification : int { created = 0, deleted = 1, changed = 2 };
const int objectTypeDsi = 2;
} // namespace

// The connection keeps the selected data set's name, not the object, so each use searches the
// application's current list again. A selection that is no longer listed raises
// API_NAMED_ENTITY_NOT_FOUND; callers never get null.
boost::shared_ptr<application::IDataSet>
CardApplicationConnection::findSelectedDataSet(const boost::shared_ptr<application::ICardApplication> &application,
                                               const char *function) const
{
    for (const auto &dataSet : application->getDataSets(*m_channel))
        if (dataSet->getName() == m_selectedDataSetName)
            return dataSet;
    // No return follows, so raiseCode must not come back.
    detail::raiseCode(API_NAMED_ENTITY_NOT_FOUND, function, __FILE__, __LINE__);
}

qv::Buffer CardApplicationConnection::executeAction(const std::string &, const std::string &, const qv::Buffer &)
{
    // No action reaches the card: the access check is all there is.
    runFrame(__PRETTY_FUNCTION__, true, [&](const auto &, const auto &application) {
        const AuthenticationGuard authentication(m_channel);
        m_channel->restoreAuthentication(*application, acl::ExecuteAction);
    });
    return qv::Buffer();
}

std::vector<std::string> CardApplicationConnection::getDataSetList() const
{
    std::vector<std::string> names;
    runFrame(__PRETTY_FUNCTION__, true, [&](const auto &, const auto &application) {
        const AuthenticationGuard authentication(m_channel);
        m_channel->restoreAuthentication(*application, acl::DataSetList);
        for (const auto &dataSet : application->getDataSets(*m_channel))
            names.push_back(dataSet->getName());
    });
    return names;
}

// The name is compared as it stands, without hex decoding, which fits getDataSetList: that returns
// data set names unencoded, unlike the DSI names.
void CardApplicationConnection::selectDataSet(const std::string &dataSetName)
{
    const char *const function = __PRETTY_FUNCTION__;
    runFrame(function, true, [&](const auto &, const auto &application) {
        const AuthenticationGuard authentication(m_channel);
        m_channel->restoreAuthentication(*application, acl::DataSetSelect);
        for (const auto &dataSet : application->getDataSets(*m_channel))
            if (dataSet->getName() == dataSetName) {
                // Reached only after the access check and a match, so a refused or unknown
                // selection changes nothing.
                m_selectedDataSetName = dataSet->getName();
                // Leaves the lambda only; runFrame still finishes its own work.
                return;
            }
        // The earlier selection stays.
        detail::raiseCode(API_NAMED_ENTITY_NOT_FOUND, function, __FILE__, __LINE__);
    });
}

// Works on the data set chosen by selectDataSet. The names come back hex-encoded, the form that
// the other DSI methods decode again.
std::vector<std::string> CardApplicationConnection::getDSIList() const
{
    std::vector<std::string> names;
    const char *const function = __PRETTY_FUNCTION__;
    runFrame(function, true, [&](const auto &, const auto &application) {
        const auto dataSet = findSelectedDataSet(application, function);
        const AuthenticationGuard authentication(m_channel);
        m_channel->restoreAuthentication(*dataSet, acl::DSIList);
        for (const auto &name : dataSet->getDSIList(*m_channel))
            names.push_back(hexEncodeName(name));
    });
    return names;
}

// The common path of create, delete and write: find the selected data set, check access, run the
// change, then report it. The public method passes its own name as function, so that errors carry
// that name and not this helper's.
void CardApplicationConnection::changeDSI(const char *function, const std::string &name, int actionCode,
                                          int modification, const std::function<void(application::IDataSet &)> &change)
{
    // Filled at the end of the lambda and read after the frame. The shared pointer keeps the
    // application alive until the event is delivered.
    boost::shared_ptr<application::ICardApplication> changedApplication;
    std::string path, objectName;
    runFrame(function, true, [&](const auto &node, const auto &application) {
        const auto dataSet = findSelectedDataSet(application, function);
        // A DSI to be created has no rule of its own yet, so the data set's rule decides. For
        // delete and write it is replaced by the DSI's.
        boost::shared_ptr<acl::IAccessControlled> access = dataSet;
        if (modification != created) {
            // An unknown DSI fails here, before any authentication.
            access = dataSet->getDSIAccessControlled(name);
            if (!access)
                detail::raiseCode(API_NAMED_ENTITY_NOT_FOUND, function, __FILE__, __LINE__);
        }
        const AuthenticationGuard authentication(m_channel);
        m_channel->restoreAuthentication(*access, actionCode);
        // Must run while the guard is alive and after the restore. If it throws,
        // changedApplication stays null and no event goes out.
        change(*dataSet);
        changedApplication = application;
        path = node->getPath();
        // The separator is a single backslash and the DSI name is the decoded one: data set "A"
        // and DSI "B" give A\B.
        objectName = dataSet->getName() + "\\" + name;
    });
    // Delivered after runFrame has returned, so observers are not called from inside the frame.
    // The DID operations differ: they notify within it.
    if (changedApplication)
        event::deliver(*changedApplication,
                       event::ApplicationObjectModificationEvent(modification, objectTypeDsi, path, objectName));
}

void CardApplicationConnection::createDSI(const std::string &dsiName, const qv::Buffer &content)
{
    // Decoded once, for both the access lookup and the change. The lambda may capture it by
    // reference because changeDSI runs the change before it returns.
    const std::string name = hexDecodeName(dsiName);
    changeDSI(__PRETTY_FUNCTION__, name, acl::DSICreate, created,
              [&](application::IDataSet &dataSet) { dataSet.createDSI(*m_channel, name, content); });
}

void CardApplicationConnection::deleteDSI(const std::string &dsiName)
{
    const std::string name = hexDecodeName(dsiName);
    changeDSI(__PRETTY_FUNCTION__, name, acl::DSIDelete, deleted,
              [&](application::IDataSet &dataSet) { dataSet.deleteDSI(*m_channel, name); });
}

void CardApplicationConnection::writeDSIContents(const std::string &dsiName, const qv::Buffer &content)
{
    const std::string name = hexDecodeName(dsiName);
    changeDSI(__PRETTY_FUNCTION__, name, acl::DSIWrite, changed,
              [&](application::IDataSet &dataSet) { dataSet.writeDSI(*m_channel, name, content); });
}

// Follows the same order as changeDSI for an existing DSI, with the DSI's own rule checked for
// reading, but changes nothing and so sends no event.
qv::Buffer CardApplicationConnection::getDSIContents(const std::string &dsiName)
{
    const std::string name = hexDecodeName(dsiName);
    const char *const function = __PRETTY_FUNCTION__;
    qv::Buffer content;
    runFrame(function, true, [&](const auto &, const auto &application) {
        const auto dataSet = findSelectedDataSet(application, function);
        const auto access = dataSet->getDSIAccessControlled(name);
        // The pointer is dereferenced for the restore below, so an unknown DSI has to be turned
        // into an error first.
        if (!access)
            detail::raiseCode(API_NAMED_ENTITY_NOT_FOUND, function, __FILE__, __LINE__);
        const AuthenticationGuard authentication(m_channel);
        m_channel->restoreAuthentication(*access, acl::DSIRead);
        content = dataSet->readDSI(*m_channel, name);
    });
    return content;
}

} // namespace connection
} // namespace management
} // namespace iso24727
