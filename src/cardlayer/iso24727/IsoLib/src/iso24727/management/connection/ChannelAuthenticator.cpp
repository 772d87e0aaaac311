#include "iso24727/management/connection/ChannelAuthenticator.h"

#include <chrono>
#include <cstring>

#include <boost/mpl/list.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/event.hpp>
#include <boost/statechart/null_exception_translator.hpp>
#include <boost/statechart/simple_state.hpp>
#include <boost/statechart/state.hpp>
#include <boost/statechart/state_machine.hpp>

#include "cryptoapi/Cipher.h"
#include "cryptoapi/DestroyBuffer.h"
#include "cryptoapi/KeyGenerator.h"
#include "cryptoapi/Keys.h"
#include "qv/platform/Random.h"

namespace sc = boost::statechart;

namespace iso24727
{
namespace management
{
namespace connection
{
namespace detail
{

namespace event
{
namespace authsm
{

// A PIN to cache; the copy is wiped when the event goes. verified: the PIN
// was just verified on the card through this channel.
struct Update : sc::event<Update> {
    explicit Update(const qv::Buffer &pin_, bool verified_ = false) : pin(pin_), verified(verified_) {}
    qv::Buffer pin;
    bool verified;
};

struct BackupAuthenticationState : sc::event<BackupAuthenticationState> {
    explicit BackupAuthenticationState(card::IChannel &channel_) : channel(channel_) {}
    card::IChannel &channel;
};

struct RestoreAuthenticationState : sc::event<RestoreAuthenticationState> {
    explicit RestoreAuthenticationState(card::IChannel &channel_) : channel(channel_) {}
    card::IChannel &channel;
};

struct ClearAuthenticationState : sc::event<ClearAuthenticationState> {
};

} // namespace authsm
} // namespace event

struct NotAuthenticated;
struct Authenticated;
struct PinUsed;
struct PinCached;

// The authentication state machine with the PIN cache. An exception in a
// reaction stops the machine and reaches whoever sent the event.
class ChannelAuthenticatorImpl : public sc::state_machine<ChannelAuthenticatorImpl, NotAuthenticated,
                                                          std::allocator<sc::none>, sc::null_exception_translator>
{
public:
    explicit ChannelAuthenticatorImpl(const boost::shared_ptr<application::IDifferentialIdentity> &did_);
    ~ChannelAuthenticatorImpl();
    ChannelAuthenticatorImpl(const ChannelAuthenticatorImpl &) = delete;
    ChannelAuthenticatorImpl &operator=(const ChannelAuthenticatorImpl &) = delete;

    // Replaces the cache with the PIN enciphered under the cache key.
    void encipher(const qv::Buffer &pin);
    qv::Buffer decipher() const;
    // Overwrites the cache with bytes from the system's generator; it keeps
    // its length.
    void scramble();

    // Sends an event; one raised while another is being processed (a DID
    // notifying from inside a reaction) waits for its turn.
    template <class Event> void send(const Event &event)
    {
        if (processing) {
            post_event(event);
            return;
        }
        struct Busy {
            bool &flag;
            explicit Busy(bool &f) : flag(f) { flag = true; }
            ~Busy() { flag = false; }
        } busy(processing);
        process_event(event);
    }

    boost::weak_ptr<application::IDifferentialIdentity> did;
    // The DID's name when the authenticator was made, and as last read.
    std::string didName;
    std::int64_t creationTime;
    qv::Buffer pinCache;
    // Made with the first PIN to cache: the channel offers an authenticator
    // for every PIN DID it lists, and most are dropped unused.
    std::unique_ptr<cryptoapi::SecretKey> cacheKey;
    // Keyed once; each message restarts them.
    std::unique_ptr<cryptoapi::Cipher> encryptor;
    mutable std::unique_ptr<cryptoapi::Cipher> decryptor;
    // Set by a restore that left the authentication off the card.
    bool restoreFailed = false;
    bool processing = false;
};

struct NotAuthenticated : sc::state<NotAuthenticated, ChannelAuthenticatorImpl> {
    using reactions = sc::custom_reaction<event::authsm::Update>;

    explicit NotAuthenticated(my_context context) : my_base(context) { outermost_context().scramble(); }
    sc::result react(const event::authsm::Update &update);
};

struct Authenticated : sc::simple_state<Authenticated, ChannelAuthenticatorImpl, PinUsed> {
    using reactions = sc::custom_reaction<event::authsm::ClearAuthenticationState>;

    sc::result react(const event::authsm::ClearAuthenticationState &) { return transit<NotAuthenticated>(); }
};

// The PIN is verified on the card for this channel.
struct PinUsed : sc::simple_state<PinUsed, Authenticated> {
    using reactions = boost::mpl::list<sc::custom_reaction<event::authsm::Update>,
                                       sc::custom_reaction<event::authsm::BackupAuthenticationState>>;

    sc::result react(const event::authsm::Update &update)
    {
        outermost_context().encipher(update.pin);
        return discard_event();
    }
    sc::result react(const event::authsm::BackupAuthenticationState &backup);
};

// The PIN is only held in the cache.
struct PinCached : sc::simple_state<PinCached, Authenticated> {
    using reactions = boost::mpl::list<sc::custom_reaction<event::authsm::Update>,
                                       sc::custom_reaction<event::authsm::RestoreAuthenticationState>>;

    // A fresh verification puts the PIN on the card again: the next backup
    // must take it off.
    sc::result react(const event::authsm::Update &update)
    {
        outermost_context().encipher(update.pin);
        if (update.verified)
            return transit<PinUsed>();
        return discard_event();
    }
    sc::result react(const event::authsm::RestoreAuthenticationState &restore);
};

sc::result NotAuthenticated::react(const event::authsm::Update &update)
{
    outermost_context().encipher(update.pin);
    return transit<Authenticated>();
}

sc::result PinUsed::react(const event::authsm::BackupAuthenticationState &backup)
{
    auto owner = outermost_context().did.lock();
    // A DID that is gone has nothing on the card to take off.
    if (!owner)
        return discard_event();
    owner->deauthenticate(backup.channel);
    return transit<PinCached>();
}

sc::result PinCached::react(const event::authsm::RestoreAuthenticationState &restore)
{
    ChannelAuthenticatorImpl &machine = outermost_context();
    auto owner = machine.did.lock();
    if (!owner) {
        machine.restoreFailed = true;
        return discard_event();
    }
    qv::Buffer response;
    const bool verified = owner->authenticate(restore.channel, machine.decipher(), response);
    // A cached PIN the card refuses is dropped: presenting it again would
    // only spend the PIN's tries.
    if (!verified) {
        machine.restoreFailed = true;
        return transit<NotAuthenticated>();
    }
    return transit<PinUsed>();
}

ChannelAuthenticatorImpl::ChannelAuthenticatorImpl(const boost::shared_ptr<application::IDifferentialIdentity> &did_)
    : did(did_), didName(did_ ? did_->getName() : std::string()),
      creationTime(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count())
{
    initiate();
}

ChannelAuthenticatorImpl::~ChannelAuthenticatorImpl()
{
    terminate();
}

namespace
{
// One message through a kept cipher. A failing cipher is dropped, so that
// the next message starts from a fresh one.
unsigned char *runCipher(std::unique_ptr<cryptoapi::Cipher> &cipher, cryptoapi::Cipher::OpMode mode,
                         const cryptoapi::SecretKey &key, const qv::Buffer &input, unsigned int &length)
{
    try {
        if (!cipher) {
            cipher.reset(cryptoapi::Cipher::getInstance("AES/ECB"));
            cipher->init(mode, &key);
        }
        return cipher->doFinal(length, input.data(), static_cast<unsigned int>(input.size()));
    } catch (...) {
        cipher.reset();
        throw;
    }
}
} // namespace

void ChannelAuthenticatorImpl::encipher(const qv::Buffer &pin)
{
    if (!cacheKey) {
        std::unique_ptr<cryptoapi::KeyGenerator> generator(cryptoapi::KeyGenerator::getInstance("AES"));
        generator->initialize(256);
        cacheKey.reset(generator->generateKey());
    }
    unsigned int length = 0;
    unsigned char *output = runCipher(encryptor, cryptoapi::Cipher::ENCRYPT_MODE, *cacheKey, pin, length);
    std::unique_ptr<unsigned char, void (*)(unsigned char *)> owned(output, &cryptoapi::DestroyBuffer);
    // The old cache is wiped as it is released.
    pinCache = qv::Buffer(output, length);
}

qv::Buffer ChannelAuthenticatorImpl::decipher() const
{
    // Nothing was ever cached.
    if (!cacheKey)
        return qv::Buffer();
    unsigned int length = 0;
    unsigned char *output = runCipher(decryptor, cryptoapi::Cipher::DECRYPT_MODE, *cacheKey, pinCache, length);
    // The engine's array held the plain PIN: overwritten before release on
    // every path.
    struct Scrub {
        unsigned char *bytes;
        unsigned int length;
        ~Scrub()
        {
            try {
                qv::platform::randomBytes(bytes, length);
            } catch (...) {
                explicit_bzero(bytes, length);
            }
            cryptoapi::DestroyBuffer(bytes);
        }
    } scrub{output, length};
    return qv::Buffer(output, length);
}

void ChannelAuthenticatorImpl::scramble()
{
    if (!pinCache.empty())
        qv::platform::randomBytes(pinCache.data(), pinCache.size());
}

} // namespace detail

ChannelAuthenticator::ChannelAuthenticator(const boost::shared_ptr<application::IDifferentialIdentity> &did)
    : m_impl(new detail::ChannelAuthenticatorImpl(did))
{
}

ChannelAuthenticator::~ChannelAuthenticator() = default;

void ChannelAuthenticator::backupAuthenticationState(card::IChannel &channel)
{
    m_impl->send(detail::event::authsm::BackupAuthenticationState(channel));
}

bool ChannelAuthenticator::restoreAuthenticationState(card::IChannel &channel)
{
    // Nothing can stand for a DID that is gone.
    if (m_impl->did.expired())
        return false;
    m_impl->restoreFailed = false;
    m_impl->send(detail::event::authsm::RestoreAuthenticationState(channel));
    return !m_impl->restoreFailed && isAuthenticated();
}

bool ChannelAuthenticator::isAuthenticated()
{
    return !m_impl->terminated() && m_impl->state_cast<const detail::Authenticated *>() != nullptr;
}

void ChannelAuthenticator::reset()
{
    m_impl->terminate();
    m_impl->initiate();
}

boost::shared_ptr<application::IDifferentialIdentity> ChannelAuthenticator::getDID()
{
    return m_impl->did.lock();
}

const std::string &ChannelAuthenticator::getDIDName()
{
    if (auto did = m_impl->did.lock())
        m_impl->didName = did->getName();
    return m_impl->didName;
}

std::int64_t ChannelAuthenticator::getCreationTime()
{
    return m_impl->creationTime;
}

const qv::Buffer &ChannelAuthenticator::pinCache() const
{
    return m_impl->pinCache;
}

void ChannelAuthenticator::handle(const event::UADVerificationSucceedEvent &event)
{
    if (!m_listening)
        return;
    try {
        m_impl->send(detail::event::authsm::Update(event.pin, true));
    } catch (...) {
        // A failing authenticator stays as the machine left it.
    }
}

void ChannelAuthenticator::handle(const event::UADChangedEvent &event)
{
    try {
        if (!isAuthenticated())
            return;
        // A changed PIN replaces the cached one. An unblocked PIN drops it:
        // presenting the old value would spend the new PIN's tries.
        if (event.changed)
            m_impl->send(detail::event::authsm::Update(event.pin));
        else
            m_impl->send(detail::event::authsm::ClearAuthenticationState());
    } catch (...) {
    }
}

void ChannelAuthenticator::handle(const event::UADDeauthenticatedEvent &)
{
    if (!m_listening)
        return;
    try {
        m_impl->send(detail::event::authsm::ClearAuthenticationState());
    } catch (...) {
    }
}

} // namespace connection
} // namespace management
} // namespace iso24727
