/*
 * Common behaviour for DIDs of every protocol: a mutex-guarded slot for the latest description, a
 * protocol filter, and refusals for operations a protocol leaves alone. keepDescription and
 * describedSince work as a pair around one clock, so a stored description is judged by when its
 * reading began, not by when it was stored.
 */
#include "iso24727/application/AbstractDifferentialIdentity.h"

#include <algorithm>

#include "iso24727/FrameworkException.h"
#include "iso24727/Iso24727Types.h"

namespace iso24727
{
namespace application
{

std::string didNameFromBuffer(const qv::Buffer &identifier)
{
    if (identifier.empty())
        return "noname";
    // The bytes 41 42 give "AB", while 41 00 gives "4100", so no name carries an embedded zero.
    if (std::find(identifier.begin(), identifier.end(), 0) != identifier.end())
        return identifier.toHex();
    return std::string(reinterpret_cast<const char *>(identifier.data()), identifier.size());
}

void AbstractDifferentialIdentity::keepDescription(Description description) const
{
    std::lock_guard<std::mutex> guard(m_describedLock);
    // A slow reading must not replace a newer one: a description begun at second 10 but delivered
    // after one begun at second 12 is dropped. On equal times the later delivery wins.
    if (!m_described || m_described->begun <= description.begun)
        m_described = std::move(description);
}

std::optional<AbstractDifferentialIdentity::Description>
AbstractDifferentialIdentity::describedSince(std::chrono::steady_clock::time_point asked) const
{
    std::lock_guard<std::mutex> guard(m_describedLock);
    // The copy is made while the lock is held, so a concurrent keepDescription cannot change it
    // halfway.
    if (m_described && m_described->begun >= asked)
        return m_described;
    return std::nullopt;
}

bool AbstractDifferentialIdentity::matchesProtocol(const std::string &protocol) const
{
    // An empty protocol is a wildcard here, as it is in the DID listings.
    return protocol.empty() || protocol == m_protocol;
}

bool AbstractDifferentialIdentity::authenticate(card::IChannel &, const qv::Buffer &, qv::Buffer &) const
{
    ISO24727_RAISE(FrameworkException(API_INAPPROPRIATE_PROTOCOL_FOR_ACTION));
}

void AbstractDifferentialIdentity::deauthenticate(card::IChannel &) const
{
    ISO24727_RAISE(FrameworkException(API_INAPPROPRIATE_PROTOCOL_FOR_ACTION));
}

qv::Buffer AbstractDifferentialIdentity::encipher(card::IChannel &, const qv::Buffer &) const
{
    ISO24727_RAISE(FrameworkException(API_INAPPROPRIATE_PROTOCOL_FOR_ACTION));
}

qv::Buffer AbstractDifferentialIdentity::decipher(card::IChannel &, const qv::Buffer &) const
{
    ISO24727_RAISE(FrameworkException(API_INAPPROPRIATE_PROTOCOL_FOR_ACTION));
}

qv::Buffer AbstractDifferentialIdentity::sign(card::IChannel &, const std::string &, const qv::Buffer &) const
{
    ISO24727_RAISE(FrameworkException(API_INAPPROPRIATE_PROTOCOL_FOR_ACTION));
}

bool AbstractDifferentialIdentity::verifySignature(card::IChannel &, const std::string &, const qv::Buffer &,
                                                   const qv::Buffer &) const
{
    ISO24727_RAISE(FrameworkException(API_INAPPROPRIATE_PROTOCOL_FOR_ACTION));
}

bool AbstractDifferentialIdentity::verifyCertificate(card::IChannel &, const qv::Buffer &) const
{
    ISO24727_RAISE(FrameworkException(API_INAPPROPRIATE_PROTOCOL_FOR_ACTION));
}

void AbstractDifferentialIdentity::update(const std::vector<qv::Buffer> &, const qv::Buffer &)
{
    ISO24727_RAISE(FrameworkException(API_INAPPROPRIATE_PROTOCOL_FOR_ACTION));
}

} // namespace application
} // namespace iso24727
