#ifndef APP_PKCS15_ACCESSCONTROLCONVERSION_H
#define APP_PKCS15_ACCESSCONTROLCONVERSION_H

#include <vector>

#include "app/AccessControl.h"
#include "card/service/AccessControlRule.h"

namespace app
{
namespace pkcs15
{

// The card services' form of one rule: the access mode bit for bit and a
// condition tree of the same shape, an AuthId condition read as the PIN
// reference held in the identifier's first byte (global 0, no path). Builds
// new objects only. Throws app::InvalidDataException for a rule without a
// condition, a tree nested deeper than the entry decoder accepts, or an
// empty AuthId; nothing is converted then.
card::service::AccessControlRule convertAccessControlRule(const app::AccessControlRule &rule);

// One card rule per rule, in order; every rule is checked before any is
// converted, so a refusal leaves nothing half built.
std::vector<card::service::AccessControlRule>
convertAccessControlRules(const std::vector<app::AccessControlRule> &rules);

} // namespace pkcs15
} // namespace app

#endif
