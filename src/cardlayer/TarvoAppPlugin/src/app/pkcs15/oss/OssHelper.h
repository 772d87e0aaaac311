#ifndef APP_PKCS15_OSS_OSSHELPER_H
#define APP_PKCS15_OSS_OSSHELPER_H

#include <vector>

#include <boost/shared_ptr.hpp>

#include "app/AccessControl.h"
#include "app/pkcs15/oss/Records.h"

namespace app
{
namespace pkcs15
{
namespace oss
{

// Access modes between the directory entries and the rules in memory. The
// three bits move as one block: the first content byte of the AccessMode
// BIT STRING shifted right by five is the in-memory mode, and back. So the
// PKCS#15 read bit (80) is the in-memory EXECUTE value 4 and the execute
// bit (20) the in-memory READ value 1, while update stays update. Every rule
// on the cards this plug-in serves was written with this mapping, which a
// corrected one would misread; it round-trips, and the card services get
// the in-memory bits. The in-memory DELETE bit (8) has no place in the
// entry; the object readers set it again wherever update is set.
//
// Conditions nest at most kMaxConditionDepth levels, so that whatever is
// written here reads again within the decoder's nesting bound.
constexpr int kMaxConditionDepth = 250;

class OssHelper
{
public:
    // Appends one rule per entry rule, in list order; out is not cleared.
    // Throws app::InvalidDataException for an access mode of more than
    // three bits or a condition it cannot read.
    void decodeAccessControlRules(const CommonObjectAttributes_accessControlRules *rules,
                                  std::vector<app::AccessControlRule> &out);

    // Appends one entry rule per rule, in vector order, built in the codec's
    // memory. Every rule is checked before anything is appended: a mode
    // above 15 (attached as data), a rule without a condition, and a
    // condition without a PKCS#15 form (always, never) throw
    // app::InvalidDataException.
    void encodeAccessControlRules(::oss::codec &codec, const std::vector<app::AccessControlRule> &rules,
                                  CommonObjectAttributes_accessControlRules *out);
};

boost::shared_ptr<app::ISecurityCondition> decodeSecurityCondition(const SecurityCondition *condition);

// A new SecurityCondition in the codec's memory.
SecurityCondition *encodeSecurityCondition(::oss::codec &codec,
                                           const boost::shared_ptr<app::ISecurityCondition> &condition);

} // namespace oss
} // namespace pkcs15
} // namespace app

#endif
