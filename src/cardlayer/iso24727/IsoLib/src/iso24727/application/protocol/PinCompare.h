#ifndef ISO24727_APPLICATION_PROTOCOL_PINCOMPARE_H
#define ISO24727_APPLICATION_PROTOCOL_PINCOMPARE_H

#include <cstdint>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "app/object/ICardObjectRepository.h"
#include "app/object/IPin.h"
#include "iso24727/application/AbstractDifferentialIdentity.h"
#include "iso24727/event/Deliver.h"
#include "iso24727/event/UADEvents.h"
#include "qv-boost/Observer"

namespace iso24727
{
namespace application
{
namespace protocol
{

// The DID of a PIN object. It reaches the card only through the PIN object
// and announces every change of the PIN's verification state to its
// observers (the channels' authenticators).
class QV_VISIBLE PinCompare : public AbstractDifferentialIdentity, public boost::observer::Observable<event::UADEvents>
{
public:
    static const char *const PROTOCOL;

    PinCompare(const boost::shared_ptr<app::object::ICardObjectRepository> &repository,
               const boost::shared_ptr<app::object::IPin> &pin);
    ~PinCompare() override;

    const boost::shared_ptr<app::object::IPin> &getPin() const { return m_pin; }

    // parameters receive the PIN-parameters record (PDU 13), marker the PIN
    // marker (PDU 2).
    void describe(card::IChannel &channel, std::string &protocol, qv::Buffer &parameters, std::string &protocol2,
                  qv::Buffer &marker) const override;
    using AbstractDifferentialIdentity::update;
    // One marker sets the PIN, two change it (old, new); a qualifier is a
    // PIN marker applied to the PIN object in memory. Nothing reaches the
    // card before write.
    void update(card::IChannel &channel, const std::vector<qv::Buffer> &markers, const qv::Buffer &qualifier) override;
    // answer receives the retry-counter record (PDU 15).
    // Drops what the last update staged when its write will not run (the
    // call failed before it): the PIN values, the pending changes, and the
    // qualifier's label and flags, which go back to their earlier values (a
    // label the PIN object had none of stays: it cannot be removed).
    void discardUpdate();
    bool authenticate(card::IChannel &channel, const qv::Buffer &pin, qv::Buffer &answer) const override;
    void deauthenticate(card::IChannel &channel) const override;
    // Derived from the PIN object's identifier at every call.
    const std::string &getName() const override;
    void write(card::IChannel &channel, AbstractCardApplication &application) const override;
    // A PIN cannot be removed: code 6.
    void destroy(card::IChannel &channel, AbstractCardApplication &application) const override;
    const std::vector<app::AccessControlRule> &getRules() const override;
    std::vector<int> getAllowedActions(const app::AccessControlRule &rule) const override;
    boost::shared_ptr<app::ISecurityCondition> getSecurityCondition(int action) const override;

private:
    bool lengthAllowed(const qv::Buffer &value) const;
    // Raising an event changes nothing of the DID; its const operations
    // raise them.
    void post(const event::UADEvents::variant_type &raised) const
    {
        event::deliver(*const_cast<PinCompare *>(this), raised);
    }
    void discardStaged() const;

    boost::shared_ptr<app::object::ICardObjectRepository> m_repository;
    boost::shared_ptr<app::object::IPin> m_pin;
    // Bit value 1 set the PIN, 2 change it, 4 the label or flags changed.
    mutable std::uint8_t m_pendingChanges = 0;
    // -1 until the PIN information was first read.
    mutable std::int16_t m_cachedMaxRetries = -1;
    mutable std::string m_name;
    // The new PIN of a set, or the old PIN of a change.
    mutable qv::Buffer m_stagedPin;
    mutable qv::Buffer m_stagedNewPin;
    // The PIN object's label and flags before a qualifier changed them,
    // until write or discardUpdate.
    mutable bool m_attributesSaved = false;
    mutable boost::optional<std::string> m_labelBefore;
    mutable unsigned short m_flagsBefore = 0;
};

} // namespace protocol
} // namespace application
} // namespace iso24727

#endif
