#include "ifd/WaitLimit.h"

namespace ifd
{

namespace
{

thread_local WaitLimitScope::State t_state;

} // namespace

std::chrono::milliseconds waitLimit()
{
    return t_state.limit;
}

bool countsOtherProgramsOnly()
{
    return t_state.limit.count() > 0 && t_state.counted == Counted::otherPrograms;
}

std::chrono::milliseconds waitLeft()
{
    if (t_state.limit.count() <= 0)
        return std::chrono::milliseconds(0);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(t_state.deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

bool mayEndConnection()
{
    return t_state.endsConnection;
}

WaitLimitScope::WaitLimitScope(std::chrono::milliseconds limit, Counted counted, bool endsConnection)
    : m_previous(t_state)
{
    t_state.limit = limit;
    t_state.counted = counted;
    t_state.endsConnection = endsConnection;
    t_state.deadline = std::chrono::steady_clock::now() + limit;
}

WaitLimitScope::~WaitLimitScope()
{
    t_state = m_previous;
}

} // namespace ifd
