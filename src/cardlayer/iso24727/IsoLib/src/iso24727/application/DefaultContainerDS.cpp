/*
 * Works out the default container name afresh at each listing by joining three sources: the
 * certificates, the differential identities of the generic cryptography protocol, and the packed
 * container names. A certificate's name links them, since it must equal the identity's name and
 * the value of a container entry. The result is an empty list or a single name; the other item
 * operations raise API_NOT_IMPLEMENTED.
 */
#include <algorithm>

#include "iso24727/FrameworkException.h"
#include "iso24727/Iso24727Types.h"
#include "iso24727/application/AbstractCardApplication.h"
#include "iso24727/application/DataSets.h"
#include "iso24727/application/protocol/GenericCryptography.h"

namespace iso24727
{
namespace application
{

namespace
{
// Tested as a bit mask, so other usages may be set too: 0x180 passes, 0x080 does not.
const unsigned short digitalSignature = 0x100;
const char *const smartCardLogon = "1.3.6.1.4.1.311.20.2.2";
} // namespace

// The two data sets and the application are kept by reference, so they must outlive this object.
DefaultContainerDS::DefaultContainerDS(const CertificateDS &certificates, const ContainerNamesDS &containerNames,
                                       AbstractCardApplication &application)
    : AbstractDataSet("default_container_name"), m_certificates(certificates), m_containerNames(containerNames),
      m_application(application)
{
}

DefaultContainerDS::~DefaultContainerDS() = default;

std::vector<std::string> DefaultContainerDS::getDSIList(card::IChannel &channel) const
{
    const auto dids = m_application.getDids(channel, protocol::GenericCryptography::PROTOCOL);
    const std::vector<std::string> names = m_certificates.getDSIList(channel);
    const boost::shared_ptr<CardObjectContainer> &container = m_certificates.getContainer();
    if (!container)
        ISO24727_RAISE(FrameworkException(API_INTERNAL_ERROR)
                       << tag_cause("cardObjectContainer of certificate dataset not available"));
    std::string answer;
    // Walks from the last name to the first and stops at the first answer. With A, B and C listed,
    // where C qualifies but has no container entry, B is tried next.
    for (auto name = names.rbegin(); name != names.rend() && answer.empty(); ++name) {
        const auto certificate = container->getCertificate(*name);
        if (!certificate)
            continue;
        const auto &usage = certificate->getTrustedUsage();
        // Each optional part is checked before it is dereferenced; a certificate lacking either
        // usage field is passed over.
        if (!usage || !usage->keyUsage || !usage->extKeyUsage || !(*usage->keyUsage & digitalSignature) ||
            std::find(usage->extKeyUsage->begin(), usage->extKeyUsage->end(), smartCardLogon) ==
                usage->extKeyUsage->end())
            continue;
        for (const auto &did : dids) {
            if (did->getName() != *name)
                continue;
            const auto keyPair = boost::dynamic_pointer_cast<protocol::GenericCryptography>(did);
            if (!keyPair || !keyPair->privateKey())
                continue;
            try {
                // A missing entry raises an exception; catching everything leaves the answer
                // empty, so a failed lookup moves the search to an earlier certificate instead of
                // ending the listing.
                answer = m_containerNames.dsiFindValue(channel, qv::Buffer(name->data(), name->size()));
            } catch (...) {
                answer.clear();
            }
            // Only the first matching identity with a private key is tried for each certificate,
            // even when its lookup failed.
            break;
        }
    }
    // Built locally, then stored whole: concurrent listings never mix.
    std::vector<std::string> result;
    if (!answer.empty())
        result.push_back(answer);
    // Taken after the card has been read, so the lock is never held during card access; the
    // returned copy is made while it is still held.
    boost::mutex::scoped_lock lock(m_namesLock);
    m_names = result;
    return m_names;
}

void DefaultContainerDS::deleteDSI(card::IChannel &, const std::string &)
{
    ISO24727_RAISE(FrameworkException(API_NOT_IMPLEMENTED));
}

void DefaultContainerDS::writeDSI(card::IChannel &, const std::string &, const qv::Buffer &)
{
    ISO24727_RAISE(FrameworkException(API_NOT_IMPLEMENTED));
}

qv::Buffer DefaultContainerDS::readDSI(card::IChannel &, const std::string &)
{
    ISO24727_RAISE(FrameworkException(API_NOT_IMPLEMENTED));
}

boost::shared_ptr<acl::IAccessControlled> DefaultContainerDS::getDSIAccessControlled(const std::string &) const
{
    ISO24727_RAISE(FrameworkException(API_NOT_IMPLEMENTED));
}

} // namespace application
} // namespace iso24727
