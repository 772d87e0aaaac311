#ifndef APP_ACCESSCONTROLRULE_H
#define APP_ACCESSCONTROLRULE_H

#include <cstdint>

#include <boost/shared_ptr.hpp>

namespace app
{

class ISecurityCondition;

// One access rule: the access modes it covers (bit n has the value 2^n) and
// the condition they require. Copied by value.
struct AccessControlRule {
    std::uint16_t accessMode = 0;
    boost::shared_ptr<ISecurityCondition> condition;
};

} // namespace app

#endif
