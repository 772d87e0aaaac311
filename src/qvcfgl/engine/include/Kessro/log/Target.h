#ifndef KESSRO_LOG_TARGET_H
#define KESSRO_LOG_TARGET_H

#include <cstdarg>
#include <map>
#include <string>

#include "Kessro/log/Context.h"
#include "Kessro/log/Destination.h"
#include "Kessro/log/Mutex.h"
#include "Kessro/log/Stream.h"

namespace Kessro
{
namespace log
{

// Writing operations shared by every target.
class TargetBase
{
public:
    TargetBase() = default;
    TargetBase(const TargetBase &) = delete;
    TargetBase &operator=(const TargetBase &) = delete;
    virtual ~TargetBase() = default;

    virtual void write(int level, const std::string &message) = 0;
    virtual void writef(int level, const char *format, va_list arguments) __attribute__((format(printf, 3, 0)));
    virtual void writef(int level, const char *format, ...) __attribute__((format(printf, 3, 4)));
    virtual Stream stream(int level);
    virtual void pushContext(const std::string &name) = 0;
    virtual void popContext() = 0;

    virtual void fatal(const std::string &message);
    virtual void error(const std::string &message);
    virtual void warn(const std::string &message);
    virtual void notice(const std::string &message);
    virtual void info(const std::string &message);
    virtual void debug(const std::string &message);

    virtual Stream fatal();
    virtual Stream error();
    virtual Stream warn();
    virtual Stream notice();
    virtual Stream info();
    virtual Stream debug();
};

// Stamps messages into records and hands them to its destinations.
class Target : public TargetBase
{
public:
    Target() = default;
    ~Target() override;

    using TargetBase::writef;
    void write(int level, const std::string &message) override;
    void pushContext(const std::string &name) override;
    void popContext() override;

    // The target owns the destination.
    virtual void addDestination(Destination *destination);
    virtual void addExternalDestination(Destination *destination);
    // The destination is not deleted; whoever removes an owned one owns it.
    virtual void removeDestination(Destination *destination);
    virtual void setLevel(const int &level);
    virtual int getLevel();
    // True when every destination knew the name.
    virtual bool setAllLevels(const std::string &name);
    virtual void setAllLevels(int level);
    virtual bool isDebugEnabled();

    // Around fork(): the prepare side holds the lock, so that no thread is
    // writing to a destination at that moment; the parent lets go, and the
    // child starts with a fresh lock.
    void lockForFork() { m_mutex.lock(); }
    void unlockInParent() { m_mutex.unlock(); }
    void renewInChild() { m_mutex.renewAfterFork(); }

private:
    void holdDestination(Destination *destination, bool owned);

    Mutex m_mutex;
    std::map<Destination *, bool> m_destinations;
    Tracker m_tracker;
    int m_level = 0;
};

// Owner of the process's one target.
class RootLogger
{
public:
    RootLogger() = default;
    RootLogger(const RootLogger &) = delete;
    RootLogger &operator=(const RootLogger &) = delete;
    virtual ~RootLogger() = default;

    virtual void addDestination(Destination *destination) { target.addDestination(destination); }

    Target target;
};

} // namespace log
} // namespace Kessro

#endif
