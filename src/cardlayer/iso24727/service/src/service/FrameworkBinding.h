#ifndef ISO24727_SERVICE_FRAMEWORKBINDING_H
#define ISO24727_SERVICE_FRAMEWORKBINDING_H

#include "service/EntryFrame.h"

namespace iso24727
{
namespace service
{

// The process's framework (iso24727::Framework::getInstance), as the entry
// points call it; empty when create is false and none exists yet.
std::shared_ptr<IEntryFramework> processFramework(bool create);

} // namespace service
} // namespace iso24727

#endif
