// The cryptographic operations of the card-application connection: the work
// goes to a DID found by name, or to the application for random numbers.
// Decipher and sign check the DID's rule first, getRandom the application's;
// encipher and verification use public values only and check nothing.
#include "iso24727/management/connection/CardApplicationConnection.h"

#include "iso24727/acl/ActionCodes.h"
#include "iso24727/application/IDifferentialIdentity.h"

namespace iso24727
{
namespace management
{
namespace connection
{

// The lookup passes no protocol of its own, so the caller may narrow it in the name: with "4B31@P"
// the part before "@" is decoded as the name and P is the protocol searched. A name that matches
// nothing raises API_NAMED_ENTITY_NOT_FOUND, so did is not null when it is used.
qv::Buffer CardApplicationConnection::encipher(const std::string &didName, const qv::Buffer &plainText)
{
    qv::Buffer result;
    // Taken outside the lambda, where it names this method; inside, it would name the lambda's
    // call operator in the errors the lookup raises.
    const char *const function = __PRETTY_FUNCTION__;
    runFrame(function, true, [&](const auto &, const auto &application) {
        const auto did = findDidByName(*application, didName, std::string(), function);
        result = did->encipher(*m_channel, plainText);
    });
    return result;
}

qv::Buffer CardApplicationConnection::decipher(const std::string &didName, const qv::Buffer &cipherText)
{
    qv::Buffer result;
    const char *const function = __PRETTY_FUNCTION__;
    runFrame(function, true, [&](const auto &, const auto &application) {
        const auto did = findDidByName(*application, didName, std::string(), function);
        // Declared before the restore, so its destructor runs however the lambda is left, also
        // when the restore or the decipher throws.
        const AuthenticationGuard authentication(m_channel);
        m_channel->restoreAuthentication(*did, acl::Decipher);
        result = did->decipher(*m_channel, cipherText);
    });
    return result;
}

qv::Buffer CardApplicationConnection::getRandom(unsigned short length)
{
    qv::Buffer result;
    // No name is looked up here, so the lambda needs no function name for errors of its own.
    runFrame(__PRETTY_FUNCTION__, true, [&](const auto &, const auto &application) {
        const AuthenticationGuard authentication(m_channel);
        m_channel->restoreAuthentication(*application, acl::GetRandom);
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
        // The lookup comes before the guard and the restore: an unknown name fails without any
        // authentication being restored.
        const auto did = findDidByName(*application, didName, std::string(), function);
        const AuthenticationGuard authentication(m_channel);
        m_channel->restoreAuthentication(*did, acl::Sign);
        result = did->sign(*m_channel, algorithm, data);
    });
    return result;
}

bool CardApplicationConnection::verifySignature(const std::string &didName, const std::string &algorithm,
                                                const qv::Buffer &data, const qv::Buffer &signature)
{
    // Only the DID's answer sets this. An unknown DID raises in the lookup instead of reading as a
    // signature that does not match.
    bool verdict = false;
    const char *const function = __PRETTY_FUNCTION__;
    runFrame(function, true, [&](const auto &, const auto &application) {
        const auto did = findDidByName(*application, didName, std::string(), function);
        verdict = did->verifySignature(*m_channel, algorithm, data, signature);
    });
    return verdict;
}

} // namespace connection
} // namespace management
} // namespace iso24727
