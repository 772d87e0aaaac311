#ifndef APP_PKCS15_OBJECT_COMMONATTRIBUTES_H
#define APP_PKCS15_OBJECT_COMMONATTRIBUTES_H

#include <vector>

#include "app/AccessControl.h"
#include "app/object/AbstractCardObject.h"
#include "app/pkcs15/oss/Records.h"

// CommonObjectAttributes, the part every directory entry shares.
namespace app
{
namespace pkcs15
{
namespace object
{

// Fills out (zeroed, in the codec's memory) from the object's label, flags
// and authId; the rules go in when rules is given and holds at least one.
// userConsent is never written. Throws app::InvalidDataException for flags
// above 3 and for rules without a PKCS#15 form.
void encodeCommonObjectAttributes(::oss::codec &codec, const app::object::AbstractCardObject &object,
                                  const std::vector<app::AccessControlRule> *rules,
                                  app::pkcs15::oss::CommonObjectAttributes &out);

// Stores the decoded label, flags and authId into the object without
// changed marks and, when rules is given, appends the decoded rules to it,
// each rule that grants update also granting delete. userConsent is
// ignored. Throws app::InvalidDataException for flags of more than two bits
// or rules it cannot read; the object and the rules are then untouched.
void decodeCommonObjectAttributes(const app::pkcs15::oss::CommonObjectAttributes &in,
                                  app::object::AbstractCardObject &object, std::vector<app::AccessControlRule> *rules);

} // namespace object
} // namespace pkcs15
} // namespace app

#endif
