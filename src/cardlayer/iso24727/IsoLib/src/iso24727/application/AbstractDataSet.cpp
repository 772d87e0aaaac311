/*
 * Default answers for the operations on the entries of a data set: each refuses with
 * API_NOT_IMPLEMENTED without touching the channel or its arguments. A derived data set therefore
 * overrides just the operations it supports, and a caller of the others gets a FrameworkException
 * instead of an empty result.
 */
#include "iso24727/FrameworkException.h"
#include "iso24727/Iso24727Types.h"
#include "iso24727/application/DataSets.h"

namespace iso24727
{
namespace application
{

AbstractDataSet::~AbstractDataSet() = default;

std::vector<std::string> AbstractDataSet::getDSIList(card::IChannel &) const
{
    ISO24727_RAISE(FrameworkException(API_NOT_IMPLEMENTED));
}

void AbstractDataSet::createDSI(card::IChannel &, const std::string &, const qv::Buffer &) const
{
    ISO24727_RAISE(FrameworkException(API_NOT_IMPLEMENTED));
}

void AbstractDataSet::deleteDSI(card::IChannel &, const std::string &)
{
    ISO24727_RAISE(FrameworkException(API_NOT_IMPLEMENTED));
}

void AbstractDataSet::writeDSI(card::IChannel &, const std::string &, const qv::Buffer &)
{
    ISO24727_RAISE(FrameworkException(API_NOT_IMPLEMENTED));
}

qv::Buffer AbstractDataSet::readDSI(card::IChannel &, const std::string &)
{
    ISO24727_RAISE(FrameworkException(API_NOT_IMPLEMENTED));
}

} // namespace application
} // namespace iso24727
