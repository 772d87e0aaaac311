#ifndef APP_PKCS15_OBJECT_P15PIN_H
#define APP_PKCS15_OBJECT_P15PIN_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "app/object/AbstractPin.h"
#include "app/pkcs15/object/AbstractP15Object.h"
#include "app/pkcs15/oss/Records.h"

namespace card
{
namespace service
{
class IPinManagementService;
struct PinRef;
} // namespace service
} // namespace card

namespace app
{
namespace pkcs15
{
namespace fs
{
class AODF;
}
namespace object
{

// A PIN of the application: its EF.AODF entry, and the card's PIN service
// under the entry's reference. PINs come from EF.AODF only; they are
// neither created nor deleted here.
class P15Pin : public AbstractP15Object, public virtual app::object::AbstractPin
{
public:
    // The clock of the PIN-information interval; monotonic, so that
    // setting the system clock neither holds the card's answer back nor
    // asks it early.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    P15Pin(const qv::Buffer &bytes, const boost::shared_ptr<const card::service::IPinManagementService> &pinService,
           const boost::shared_ptr<fs::AODF> &aodf, std::int32_t pinInfoWaitingTime, Clock clock = Clock());

    const std::vector<app::AccessControlRule> &getAccessControlRules() const override { return m_accessControlRules; }

    // Decodes the entry at the start of the encoded entry, keeps exactly
    // its bytes and returns their number; builds the object's rules.
    std::size_t decode();
    qv::Buffer encode() const;

    void authenticate(card::IChannel &channel, const qv::Buffer &pin) const override;
    void deauthenticate(card::IChannel &channel) const override;
    void unblock(card::IChannel &channel, const qv::Buffer &value) const override;
    // The service receives the second value first (its new value) and the
    // first after it.
    void change(card::IChannel &channel, const qv::Buffer &first, const qv::Buffer &second) const override;
    PinInfo getPinInfo(card::IChannel &channel) const override;

    void read(card::IChannel &channel, const P15Application *application) const override;
    void write(card::IChannel &channel, const P15Application *application) const override;
    void remove(card::IChannel &channel, const P15Application *application) const override;

private:
    void leaveApplication() const;
    oss::AuthenticationType *encodeAuthenticationType(::oss::codec &codec) const;
    void decodeAuthenticationType(const oss::AuthenticationType &record);
    // The value as the card stores it: cut or padded to the maximum length.
    qv::Buffer format(const qv::Buffer &value) const;
    card::service::PinRef pinRef() const;
    void requireValueFormat() const;
    PinInfo askCard(card::IChannel &channel) const;
    bool isEntryChanged() const;
    void clearEntryChanged() const;

    boost::shared_ptr<const card::service::IPinManagementService> m_pinService;
    boost::shared_ptr<fs::AODF> m_aodf;
    std::int32_t m_pinInfoWaitingTime;
    Clock m_clock;
    // Empty while nothing is cached.
    mutable boost::optional<std::chrono::steady_clock::time_point> m_pinInfoTime;
    mutable PinInfo m_pinInfo;
};

} // namespace object
} // namespace pkcs15
} // namespace app

#endif
