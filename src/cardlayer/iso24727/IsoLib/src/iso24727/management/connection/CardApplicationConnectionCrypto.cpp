// The cryptographic operations of the card-application connection: the work
// goes to a DID found by name, or to the application for random numbers.
// Decipher and sign check the DID's rule first, getRandom the application's;
// encipher and verification use public values only and check nothing.
#include "iso24727/management/connection/CardApplicationConnection.h"

#include "iso24727/FrameworkException.h"
#include "iso24727/Iso24727Types.h"
#include "iso24727/application/IDifferentialIdentity.h"

namespace iso24727
{
namespace management
{
namespace connection
{

namespace
{
// Action codes of the operations that check access.
enum : int { actionDecipher = 32, actionGetRandom = 33, actionSign = 35 };

// The first DID of the application whose name is the decoded name, byte for
// byte; 10 without cause when there is none.
boost::shared_ptr<application::IDifferentialIdentity> didNamed(application::ICardApplication &application,
                                                               card::IChannel &channel, const std::string &hexName,
                                                               const char *function)
{
    const std::string name = hexDecodeName(hexName);
    for (const auto &did : application.getDids(channel, std::string()))
        if (did && did->getName() == name)
            return did;
    raiseFrameworkException(FrameworkException(API_NAMED_ENTITY_NOT_FOUND), function, __FILE__, __LINE__);
}
} // namespace

qv::Buffer CardApplicationConnection::encipher(const std::string &didName, const qv::Buffer &plainText)
{
    qv::Buffer result;
    const char *const function = __PRETTY_FUNCTION__;
    runFrame(function, true, [&](const auto &, const auto &application) {
        const auto did = didNamed(*application, *m_channel, didName, function);
        result = did->encipher(*m_channel, plainText);
    });
    return result;
}

qv::Buffer CardApplicationConnection::decipher(const std::string &didName, const qv::Buffer &cipherText)
{
    qv::Buffer result;
    const char *const function = __PRETTY_FUNCTION__;
    runFrame(function, true, [&](const auto &, const auto &application) {
        const auto did = didNamed(*application, *m_channel, didName, function);
        const AuthenticationGuard authentication(m_channel);
        m_channel->restoreAuthentication(*did, actionDecipher);
        result = did->decipher(*m_channel, cipherText);
    });
    return result;
}

qv::Buffer CardApplicationConnection::getRandom(unsigned short length)
{
    qv::Buffer result;
    runFrame(__PRETTY_FUNCTION__, true, [&](const auto &, const auto &application) {
        const AuthenticationGuard authentication(m_channel);
        m_channel->restoreAuthentication(*application, actionGetRandom);
        result = application->getRandom(*m_channel, length);
    });
    return result;
}

qv::Buffer CardApplicationConnection::sign(const std::string &didName, const std::string &algorithm,
                                           const qv::Buffer &data)
{
    qv::Buffer result;
    const char *const function = __PRETTY_FUNCTION__;
    runFrame(function, true, [&](const auto &, const auto &application) {
        const auto did = didNamed(*application, *m_channel, didName, function);
        const AuthenticationGuard authentication(m_channel);
        m_channel->restoreAuthentication(*did, actionSign);
        result = did->sign(*m_channel, algorithm, data);
    });
    return result;
}

bool CardApplicationConnection::verifySignature(const std::string &didName, const std::string &algorithm,
                                                const qv::Buffer &data, const qv::Buffer &signature)
{
    bool verdict = false;
    const char *const function = __PRETTY_FUNCTION__;
    runFrame(function, true, [&](const auto &, const auto &application) {
        const auto did = didNamed(*application, *m_channel, didName, function);
        verdict = did->verifySignature(*m_channel, algorithm, data, signature);
    });
    return verdict;
}

} // namespace connection
} // namespace management
} // namespace iso24727
