/*
 * Caches the data sets and DIDs of a card application, each list under its own mutex and filled
 * from the card on demand through readDataSets and readDids. Two flags record which of the two
 * main DID protocols have been read, so that getDids can fetch just what is missing. writeDid and
 * deleteDid change the card first and the cached list after it, while clearCache and reset drop
 * cached entries. The PIN-compare DIDs that getDids returns are also offered to the channel as
 * authenticators.
 */
#include "iso24727/application/AbstractCardApplication.h"

#include <algorithm>

#include "iso24727/FrameworkException.h"
#include "iso24727/Iso24727Types.h"
#include "iso24727/application/AbstractDifferentialIdentity.h"
#include "iso24727/event/UADEvents.h"
#include "iso24727/management/connection/ChannelAuthenticator.h"
#include "iso24727/management/connection/ICardApplicationChannel.h"
#include "qv/Log.h"

namespace iso24727
{
namespace application
{

namespace
{
// The two protocols whose reading getDids tracks with a flag; PIN-compare DIDs also get
// authenticators, and crypto DIDs are the ones reset drops.
const char *const pinCompareProtocol = "1.0.24727.3.0.0.7";
const char *const cryptoProtocol = "1.0.24727.3.0.0.2";

void appendAll(std::vector<boost::shared_ptr<IDifferentialIdentity>> &to,
               const std::vector<boost::shared_ptr<IDifferentialIdentity>> &from)
{
    to.insert(to.end(), from.begin(), from.end());
}
} // namespace

AbstractCardApplication::AbstractCardApplication(const std::string &name) : m_name(name) {}

AbstractCardApplication::~AbstractCardApplication() = default;

// The lock is held during the card read, so a second caller waits and then finds the list filled.
// An empty list counts as not yet read, so an application without data sets is read again at each
// call. The caller gets its own vector, whose pointers share the cached objects.
std::vector<boost::shared_ptr<IDataSet>> AbstractCardApplication::getDataSets(card::IChannel &channel)
{
    const boost::lock_guard<boost::mutex> lock(m_dataSetLock);
    if (m_dataSets.empty())
        m_dataSets = readDataSets(channel);
    return m_dataSets;
}

// An empty protocol asks for all DIDs. With an empty cache the card is read for whatever was
// asked; otherwise a named protocol is served from the cache if anything there matches, and a
// request for all adds the lists whose flags are still unset.
std::vector<boost::shared_ptr<IDifferentialIdentity>>
AbstractCardApplication::getDids(card::IChannel &channel, const std::string &protocol) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    std::vector<boost::shared_ptr<IDifferentialIdentity>> answer;
    const boost::lock_guard<boost::mutex> lock(m_didLock);
    if (m_dids.empty()) {
        answer = readDids(channel, protocol);
        m_dids = answer;
    } else if (!protocol.empty()) {
        for (const auto &did : m_dids)
            if (did->matchesProtocol(protocol))
                answer.push_back(did);
        // For example, after a first call for cryptoProtocol has cached no PIN-compare DID, a call
        // for pinCompareProtocol reads them here and adds them to the cache.
        if (answer.empty()) {
            answer = readDids(channel, protocol);
            appendAll(m_dids, answer);
        }
    } else {
        // Read both lists before touching the cache, so that a failing read
        // leaves cache and flags as they were.
        std::vector<boost::shared_ptr<IDifferentialIdentity>> pins, cryptos;
        // If only the PIN-compare DIDs were asked for so far, their flag is set and just the
        // crypto list is read.
        if (!m_pinDidsRead)
            pins = readDids(channel, pinCompareProtocol);
        if (!m_cryptoDidsRead)
            cryptos = readDids(channel, cryptoProtocol);
        appendAll(m_dids, pins);
        appendAll(m_dids, cryptos);
        answer = m_dids;
    }

    // Set only once the reads have returned, and even when they found nothing. Other protocols
    // leave both flags alone.
    if (protocol.empty())
        m_pinDidsRead = m_cryptoDidsRead = true;
    else if (protocol == pinCompareProtocol)
        m_pinDidsRead = true;
    else if (protocol == cryptoProtocol)
        m_cryptoDidsRead = true;

    // Done for cached answers too, since this call's channel may differ from the one the DIDs were
    // read through.
    offerAuthenticators(channel, answer);
    return answer;
}

// Precondition: did is not null and is an AbstractDifferentialIdentity, as the static_cast does
// not check. If destroy throws, the DID stays cached. The erase compares pointers, not names.
void AbstractCardApplication::deleteDid(card::IChannel &channel, const boost::shared_ptr<IDifferentialIdentity> &did)
{
    const boost::lock_guard<boost::mutex> lock(m_didLock);
    static_cast<AbstractDifferentialIdentity &>(*did).destroy(channel, *this);
    m_dids.erase(std::remove(m_dids.begin(), m_dids.end(), did), m_dids.end());
}

void AbstractCardApplication::writeDid(card::IChannel &channel, const boost::shared_ptr<IDifferentialIdentity> &did)
{
    const boost::lock_guard<boost::mutex> lock(m_didLock);
    static_cast<AbstractDifferentialIdentity &>(*did).write(channel, *this);
    // A DID already cached was only updated and must not be listed twice; the search compares
    // pointers.
    if (std::find(m_dids.begin(), m_dids.end(), did) == m_dids.end())
        m_dids.push_back(did);
}

// The two locks are taken one after the other and never together, so no lock order arises here.
// onCacheCleared runs with neither held, because boost::mutex is not recursive and a hook that
// called getDids or getDataSets under them would deadlock.
void AbstractCardApplication::clearCache()
{
    {
        const boost::lock_guard<boost::mutex> lock(m_didLock);
        m_dids.clear();
        m_pinDidsRead = m_cryptoDidsRead = false;
    }
    {
        const boost::lock_guard<boost::mutex> lock(m_dataSetLock);
        m_dataSets.clear();
    }
    onCacheCleared();
}

// Forgets the data sets, so the next getDataSets reads them again, and the DIDs that match
// cryptoProtocol; other DIDs, such as PINs, stay cached.
void AbstractCardApplication::reset(card::IChannel &, const qv::Buffer &)
{
    {
        const boost::lock_guard<boost::mutex> lock(m_dataSetLock);
        m_dataSets.clear();
    }
    const boost::lock_guard<boost::mutex> lock(m_didLock);
    m_dids.erase(std::remove_if(m_dids.begin(), m_dids.end(),
                                [](const boost::shared_ptr<IDifferentialIdentity> &did) {
                                    return did->matchesProtocol(cryptoProtocol);
                                }),
                 m_dids.end());
}

// This and the next three operations refuse every call without using the channel.
void AbstractCardApplication::loadApplet(card::IChannel &, const std::string &, const std::string &,
                                         const std::string &, const std::string &, const std::vector<std::string> &)
{
    ISO24727_RAISE(FrameworkException(API_INAPPROPRIATE_PROTOCOL_FOR_ACTION));
}

void AbstractCardApplication::deleteApplet(card::IChannel &, const std::string &, const std::string &,
                                           const std::string &)
{
    ISO24727_RAISE(FrameworkException(API_INAPPROPRIATE_PROTOCOL_FOR_ACTION));
}

void AbstractCardApplication::deleteMF(card::IChannel &)
{
    ISO24727_RAISE(FrameworkException(API_INAPPROPRIATE_PROTOCOL_FOR_ACTION));
}

qv::Buffer AbstractCardApplication::getRandom(card::IChannel &, unsigned short)
{
    ISO24727_RAISE(FrameworkException(API_INAPPROPRIATE_PROTOCOL_FOR_ACTION));
}

void AbstractCardApplication::reselect(card::IChannel &) const {}

void AbstractCardApplication::offerAuthenticators(
    card::IChannel &channel, const std::vector<boost::shared_ptr<IDifferentialIdentity>> &dids) const
{
    // Only the card-application channel keeps authenticators; other channels
    // (tests hand plain ones) get none.
    auto *const applicationChannel = dynamic_cast<management::connection::ICardApplicationChannel *>(&channel);
    if (applicationChannel == nullptr)
        return;
    for (const auto &did : dids) {
        if (!did->matchesProtocol(pinCompareProtocol))
            continue;
        const boost::shared_ptr<management::connection::ChannelAuthenticator> authenticator(
            new management::connection::ChannelAuthenticator(did));
        // When the channel does not take the authenticator, it must not observe the DID either.
        if (!applicationChannel->addAuthenticator(authenticator))
            continue;
        // A cross-cast to another base of the same object; a DID that does not publish UADEvents
        // gives null and is left unobserved.
        if (auto *const events = dynamic_cast<boost::observer::Observable<event::UADEvents> *>(did.get()))
            events->addObserver(authenticator);
    }
}

} // namespace application
} // namespace iso24727
