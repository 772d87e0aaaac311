#include "ifd/WaitLimit.h"

namespace ifd
{

namespace
{

thread_local std::chrono::milliseconds t_limit{0};

} // namespace

std::chrono::milliseconds waitLimit()
{
    return t_limit;
}

WaitLimitScope::WaitLimitScope(std::chrono::milliseconds limit) : m_previous(t_limit)
{
    t_limit = limit;
}

WaitLimitScope::~WaitLimitScope()
{
    t_limit = m_previous;
}

} // namespace ifd
