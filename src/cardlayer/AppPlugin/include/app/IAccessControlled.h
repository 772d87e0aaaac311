#ifndef APP_IACCESSCONTROLLED_H
#define APP_IACCESSCONTROLLED_H

#include <vector>

#include "app/AccessControlRule.h"
#include "qv/Visibility.h"

namespace app
{

// Anything of an application that carries access rules: the application and
// each of its card objects.
class QV_VISIBLE IAccessControlled
{
public:
    virtual ~IAccessControlled() = default;
    // The rules in rule order.
    virtual const std::vector<AccessControlRule> &getAccessControlRules() const = 0;
};

} // namespace app

#endif
