/*
 * Keeps one process-wide getter behind a mutex, through which takeFramework reaches the framework;
 * setting an empty getter puts processFramework back.
 */
#include <mutex>

#include "service/EntryFrame.h"
#include "service/FrameworkBinding.h"

namespace iso24727
{
namespace service
{

namespace
{

std::mutex &getterLock()
{
    static std::mutex lock;
    return lock;
}

FrameworkGetter &defaultGetter()
{
    static FrameworkGetter getter = &processFramework;
    return getter;
}

FrameworkGetter &currentGetter()
{
    static FrameworkGetter getter = defaultGetter();
    return getter;
}

} // namespace

void setFrameworkGetter(FrameworkGetter getter)
{
    std::lock_guard<std::mutex> hold(getterLock());
    currentGetter() = getter ? std::move(getter) : defaultGetter();
}

std::shared_ptr<IEntryFramework> takeFramework(bool create)
{
    // Copied under the lock but called after its release, so a slow getter holds up no other
    // caller and one that calls setFrameworkGetter does not deadlock.
    FrameworkGetter getter;
    {
        std::lock_guard<std::mutex> hold(getterLock());
        getter = currentGetter();
    }
    return getter(create);
}

} // namespace service
} // namespace iso24727
