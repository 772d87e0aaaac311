#ifndef CARD_SERVICE_ACCESSCONTROLRULE_H
#define CARD_SERVICE_ACCESSCONTROLRULE_H

#include <cstdint>
#include <utility>

#include "card/service/SecurityCondition.h"
#include "qv/Visibility.h"

namespace card
{
namespace service
{

// An access mode and the condition under which it is granted.
struct QV_VISIBLE AccessControlRule {
    // Bits of the PKCS#15 access modes; a rule may combine them.
    enum AccessMode : std::uint16_t { READ = 0x01, UPDATE = 0x02, EXECUTE = 0x04, DELETE = 0x08 };

    AccessControlRule() = default;
    AccessControlRule(std::uint16_t mode, SecurityConditionPtr securityCondition)
        : accessMode(mode), condition(std::move(securityCondition))
    {
    }

    std::uint16_t accessMode = 0;
    SecurityConditionPtr condition;
};

} // namespace service
} // namespace card

#endif
