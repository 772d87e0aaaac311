#include "qv/Log.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cxxabi.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string.h>
#include <vector>

#include "Kessro/log/Destination.h"
#include "Kessro/log/Formatter.h"
#include "Kessro/log/Sink.h"
#include "Kessro/log/Target.h"
#include "Paths.h"
#include "qv/QVConfiguration.h"

namespace qv
{

void *Log::m_pLoggerSink = nullptr;

namespace
{

std::atomic<int> g_setupCounter{0};
std::atomic<bool> g_rootGone{false};
std::atomic<bool> g_logFileChecked{false};
thread_local std::uint32_t t_depth = 0;

class ErrnoKeeper
{
public:
    ErrnoKeeper() : m_saved(errno) {}
    ErrnoKeeper(const ErrnoKeeper &) = delete;
    ErrnoKeeper &operator=(const ErrnoKeeper &) = delete;
    ~ErrnoKeeper() { errno = m_saved; }

private:
    int m_saved;
};

struct RootHolder {
    Kessro::log::RootLogger root;
    ~RootHolder() { g_rootGone.store(true); }
};

// Loggers running in static destructors after the root is gone write
// nothing instead of touching a destroyed object.
Kessro::log::RootLogger *rootLogger()
{
    if (g_rootGone.load(std::memory_order_relaxed))
        return nullptr;
    static RootHolder holder;
    return &holder.root;
}

Kessro::log::Target *targetOf(Kessro::log::RootLogger *root)
{
    return root && !g_rootGone.load(std::memory_order_relaxed) ? &root->target : nullptr;
}

// localtime_r takes the C library's time-zone lock, which fork does not
// reset: a thread of ours converting the time outside the target's lock
// while another forks would leave that lock held in the child, whose first
// line of a new second would wait on it for ever. Held around fork.
std::mutex g_clockLock;

// A thread that wrote a line while another forked would leave the child's
// copy of the target's lock held for ever, and the child's first line
// would wait on it.
void forkPrepare()
{
    if (Kessro::log::Target *target = targetOf(rootLogger()))
        target->lockForFork();
    g_clockLock.lock();
}

void forkParent()
{
    g_clockLock.unlock();
    if (Kessro::log::Target *target = targetOf(rootLogger()))
        target->unlockInParent();
}

void forkChild()
{
    g_clockLock.unlock();
    if (Kessro::log::Target *target = targetOf(rootLogger()))
        target->renewInChild();
}

// Registered as the library loads, before the libraries that use it
// register theirs: its prepare handler then runs after theirs, in the
// order in which their code takes its own locks and then logs.
__attribute__((constructor)) void registerForkHandlers()
{
    rootLogger();
    pthread_atfork(&forkPrepare, &forkParent, &forkChild);
}

// Local wall-clock time in microseconds since 1970-01-01 00:00 of that clock.
long long localMicroseconds()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    static thread_local time_t lastSecond = -1;
    static thread_local long offset = 0;
    if (ts.tv_sec != lastSecond) {
        tm local{};
        std::lock_guard<std::mutex> hold(g_clockLock);
        if (localtime_r(&ts.tv_sec, &local))
            offset = local.tm_gmtoff;
        lastSecond = ts.tv_sec;
    }
    return (static_cast<long long>(ts.tv_sec) + offset) * 1000000LL + ts.tv_nsec / 1000;
}

// The first line written with tracing on makes sure the log folder exists;
// the sink opens the file itself.
void checkLogFile()
{
    if (g_logFileChecked.load(std::memory_order_relaxed) || g_logFileChecked.exchange(true))
        return;
    try {
        detail::logFilePath(true);
    } catch (...) {
        // The sink then cannot open the file and drops the lines.
    }
}

std::string demangle(const std::type_info &type)
{
    int status = 0;
    std::unique_ptr<char, void (*)(void *)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                 std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

std::string scopeName(const std::string &type, const std::string &signature)
{
    // Clang names unnamed namespaces "(anonymous namespace)" in signatures;
    // that parenthesis does not open the parameter list.
    static const std::string anonymous = "(anonymous namespace)";
    std::string::size_type p = signature.find('(');
    while (p != std::string::npos && signature.compare(p, anonymous.size(), anonymous) == 0)
        p = signature.find('(', p + anonymous.size());
    if (p == std::string::npos)
        p = signature.size();
    std::string::size_type blank = p == 0 ? std::string::npos : signature.rfind(' ', p - 1);
    std::string::size_type colons = signature.rfind("::", p);
    std::string::size_type start;
    if (colons != std::string::npos && colons > (blank == std::string::npos ? 0 : blank + 1))
        start = colons + 2;
    else
        start = blank == std::string::npos ? 0 : blank + 1;
    std::string method = start < p ? signature.substr(start, p - start) : std::string();

    std::string::size_type q = type.find('<');
    if (q == std::string::npos)
        q = type.size();
    std::string::size_type from = 0;
    std::string::size_type c = type.rfind("::", q);
    if (c != std::string::npos) {
        from = c + 2;
    } else {
        std::string::size_type b = type.rfind(' ', q);
        if (b != std::string::npos)
            from = b + 1;
    }
    std::string cls = from < q ? type.substr(from, q - from) : std::string();
    return cls + "::" + method + "(...)";
}

std::string timeAndDepth()
{
    char text[48];
    int n =
        std::snprintf(text, sizeof text, "%08lld (%02lu)", localMicroseconds(), static_cast<unsigned long>(t_depth));
    return std::string(text, static_cast<std::size_t>(n));
}

std::string formatArguments(const char *format, va_list arguments)
{
    std::vector<char> buffer(256);
    for (;;) {
        va_list attempt;
        va_copy(attempt, arguments);
        int n = std::vsnprintf(buffer.data(), buffer.size(), format, attempt);
        va_end(attempt);
        if (n < 0)
            return std::string();
        if (static_cast<std::size_t>(n) < buffer.size())
            return std::string(buffer.data(), static_cast<std::size_t>(n));
        buffer.resize(static_cast<std::size_t>(n) + 1);
    }
}

// Hexadecimal of a buffer, worked out on a copy that is wiped on release.
std::string hexOf(const qv::Buffer &value)
{
    qv::Buffer copy(value);
    return copy.toHex(" ", true);
}

void wipe(std::string &text)
{
    if (!text.empty())
        explicit_bzero(&text[0], text.size());
}

const char *textOf(const char *value)
{
    return value ? value : "NULL_PTR";
}
const char *textOf(bool value)
{
    return value ? "TRUE" : "FALSE";
}

} // namespace

Log::Log()
{
    initialize(std::string(), std::string(), false);
}

Log::Log(const std::type_info &type, const std::string &signature)
{
    setUp();
    enterScope(&type, nullptr, nullptr, &signature);
}

Log::Log(const std::type_info &type, const char *signature)
{
    setUp();
    enterScope(&type, nullptr, signature, nullptr);
}

Log::Log(const std::string &className, const char *signature)
{
    setUp();
    enterScope(nullptr, &className, signature, nullptr);
}

Log::Log(const std::string &className, const std::string &signature)
{
    initialize(className, signature, true);
}

Log::~Log()
{
    if (!m_entered)
        return;
    if (!m_scope.empty()) {
        try {
            logLine("--", m_scope, 0);
        } catch (...) {
            // The exit line is lost; the caller's own outcome must not be.
        }
    }
    if (t_depth > 0)
        --t_depth;
}

void Log::init()
{
    // The set-up takes the log file's path itself.
    if (g_setupCounter.load(std::memory_order_acquire) == 0)
        init(nullptr);
}

void Log::init(const char *)
{
    if (g_setupCounter.fetch_add(1) + 1 >= 2) {
        g_setupCounter.fetch_sub(1);
        return;
    }
    ErrnoKeeper keep;
    std::string path;
    try {
        path = QVConfiguration::getLogFilePath();
    } catch (...) {
        // A log folder that cannot be made must not stop the caller; the
        // sink will fail to open and drop its lines.
        path = detail::logFilePath(false);
    }
    auto destination = std::make_unique<Kessro::log::Destination>(5, new Kessro::log::ClassicKessroFormatter());
    auto sink = std::make_unique<Kessro::log::FileSink>(path, true);
    m_pLoggerSink = sink.get();
    destination->addSink(sink.release());
    if (Kessro::log::RootLogger *root = rootLogger())
        root->addDestination(destination.release());
    t_depth = 0;
}

void Log::setUp()
{
    m_root = rootLogger();
    if (g_setupCounter.load(std::memory_order_acquire) == 0)
        init();
}

void Log::initialize(const std::string &typeName, const std::string &signature, bool enter)
{
    setUp();
    if (enter)
        enterScope(nullptr, &typeName, nullptr, &signature);
}

void Log::enterScope(const std::type_info *type, const std::string *typeName, const char *signature,
                     const std::string *signatureText)
{
    ++t_depth;
    m_entered = true;
    // With tracing off no text is built: the name waits until it is needed.
    if (!detail::tracingOn())
        return;
    ErrnoKeeper keep;
    try {
        m_scope = scopeName(type ? demangle(*type) : *typeName,
                            signatureText ? *signatureText : std::string(signature ? signature : ""));
        logLine("++", m_scope, 0);
    } catch (...) {
        // No destructor will run for a constructor that fails: give the
        // depth back here.
        --t_depth;
        m_entered = false;
        throw;
    }
}

void Log::logLine(const std::string &marker, const std::string &text, std::uint64_t extra)
{
    if (!detail::tracingOn() || text.empty())
        return;
    ErrnoKeeper keep;
    Kessro::log::Target *target = targetOf(m_root);
    if (!target)
        return;
    checkLogFile();
    std::string prefix = timeAndDepth();
    prefix.append((marker.size() + 1) * t_depth + 1, ' ');
    prefix += marker;
    prefix += ' ';
    std::size_t width = prefix.size() < 60 ? 122 - prefix.size() : 122;
    std::size_t piece = static_cast<std::size_t>(extra) + width;
    for (std::size_t pos = 0; pos < text.size();) {
        std::string line = prefix;
        line.append(text, pos, piece);
        {
            std::lock_guard<std::mutex> lock(m_lock);
            target->debug(line);
        }
        if (pos == 0)
            prefix.append(static_cast<std::size_t>(extra), ' ');
        pos += piece;
        piece = width;
    }
}

void Log::log(const Level &level, const std::string &text)
{
    if (!detail::tracingOn())
        return;
    ErrnoKeeper keep;
    Kessro::log::Target *target = targetOf(m_root);
    if (!target)
        return;
    checkLogFile();
    std::string line = timeAndDepth();
    line.append(3 * static_cast<std::size_t>(t_depth) + 1, ' ');
    if (line.size() > 1023)
        line.resize(1023);
    line += text;
    std::lock_guard<std::mutex> lock(m_lock);
    target->write(static_cast<int>(level), line);
}

void Log::log(const Level &level, const char *format, ...)
{
    if (!detail::tracingOn() || !format)
        return;
    ErrnoKeeper keep;
    va_list arguments;
    va_start(arguments, format);
    std::string text;
    try {
        text = formatArguments(format, arguments);
    } catch (...) {
        va_end(arguments);
        throw;
    }
    va_end(arguments);
    log(level, text);
}

void Log::fatal(const std::string &text)
{
    log(Level::fatal, text);
}
void Log::error(const std::string &text)
{
    log(Level::error, text);
}
void Log::warn(const std::string &text)
{
    log(Level::warn, text);
}
void Log::notice(const std::string &text)
{
    log(Level::notice, text);
}
void Log::info(const std::string &text)
{
    log(Level::info, text);
}
void Log::debug(const std::string &text)
{
    log(Level::debug, text);
}
void Log::trace(const std::string &text)
{
    logLine("  ", text, 0);
}

void Log::paramIn(const std::string &name, const std::string &value)
{
    logLine(" +", name + ": " + value, name.size() + 2);
}

void Log::paramOut(const std::string &name, const std::string &value)
{
    try {
        logLine(" -", name + ": " + value, name.size() + 2);
    } catch (...) {
        // A result line never fails the operation that produced the result.
    }
}

void Log::addParamIn(const std::string &name, const std::string &value)
{
    if (detail::tracingOn()) {
        ErrnoKeeper keep;
        paramIn(name, value);
    }
}

void Log::addParamIn(const std::string &name, const char *value)
{
    if (detail::tracingOn()) {
        ErrnoKeeper keep;
        paramIn(name, textOf(value));
    }
}

void Log::addParamIn(const std::string &name, bool value)
{
    if (detail::tracingOn()) {
        ErrnoKeeper keep;
        paramIn(name, textOf(value));
    }
}

void Log::addParamIn(const std::string &name, const qv::Buffer &value)
{
    if (!detail::tracingOn())
        return;
    ErrnoKeeper keep;
    std::string hex = hexOf(value);
    try {
        paramIn(name, hex);
    } catch (...) {
        wipe(hex);
        throw;
    }
    wipe(hex);
}

void Log::addParamIn(const std::string &name, Hidden)
{
    if (detail::tracingOn()) {
        ErrnoKeeper keep;
        paramIn(name, "(hidden)");
    }
}

// Integers in decimal; the text is built only while tracing is on.
#define QV_LOG_NUMBER_FORMS(Type)                                                                                      \
    void Log::addParamIn(const std::string &name, Type value)                                                          \
    {                                                                                                                  \
        if (detail::tracingOn()) {                                                                                     \
            ErrnoKeeper keep;                                                                                          \
            paramIn(name, std::to_string(value));                                                                      \
        }                                                                                                              \
    }                                                                                                                  \
    void Log::addParamOut(const std::string &name, Type value)                                                         \
    {                                                                                                                  \
        if (detail::tracingOn()) {                                                                                     \
            ErrnoKeeper keep;                                                                                          \
            addParamOut(name, std::to_string(value));                                                                  \
        }                                                                                                              \
    }                                                                                                                  \
    void Log::addReturnValue(Type value)                                                                               \
    {                                                                                                                  \
        if (detail::tracingOn()) {                                                                                     \
            ErrnoKeeper keep;                                                                                          \
            addReturnValue(std::to_string(value));                                                                     \
        }                                                                                                              \
    }

QV_LOG_NUMBER_FORMS(int)
QV_LOG_NUMBER_FORMS(unsigned int)
QV_LOG_NUMBER_FORMS(long)
QV_LOG_NUMBER_FORMS(unsigned long)
QV_LOG_NUMBER_FORMS(long long)
QV_LOG_NUMBER_FORMS(unsigned long long)

#undef QV_LOG_NUMBER_FORMS

void Log::addParamOut(const std::string &name, const std::string &value)
{
    if (detail::tracingOn())
        paramOut(name, value);
}

void Log::addParamOut(const std::string &name, const char *value)
{
    if (detail::tracingOn()) {
        ErrnoKeeper keep;
        addParamOut(name, std::string(textOf(value)));
    }
}

void Log::addParamOut(const std::string &name, bool value)
{
    if (detail::tracingOn()) {
        ErrnoKeeper keep;
        addParamOut(name, std::string(textOf(value)));
    }
}

void Log::addParamOut(const std::string &name, const qv::Buffer &value)
{
    if (!detail::tracingOn())
        return;
    ErrnoKeeper keep;
    char size[24];
    std::snprintf(size, sizeof size, "(%zx)", static_cast<std::size_t>(value.size()));
    std::string hex = hexOf(value);
    addParamOut(name + size, hex);
    wipe(hex);
}

void Log::addParamOut(const std::string &name, Hidden)
{
    if (detail::tracingOn()) {
        ErrnoKeeper keep;
        addParamOut(name, std::string("(hidden)"));
    }
}

void Log::addReturnValue(const std::string &value)
{
    if (!detail::tracingOn())
        return;
    try {
        logLine(" -", "return: " + value, 0);
    } catch (...) {
        // As for result lines: the return value is already decided.
    }
}

void Log::addReturnValue(const char *value)
{
    if (detail::tracingOn()) {
        ErrnoKeeper keep;
        addReturnValue(std::string(textOf(value)));
    }
}

void Log::addReturnValue(bool value)
{
    if (detail::tracingOn()) {
        ErrnoKeeper keep;
        addReturnValue(std::string(textOf(value)));
    }
}

void Log::addReturnValue(const qv::Buffer &value)
{
    if (!detail::tracingOn())
        return;
    ErrnoKeeper keep;
    std::string hex = hexOf(value);
    addReturnValue(hex);
    wipe(hex);
}

void Log::addReturnValue(Hidden)
{
    if (detail::tracingOn()) {
        ErrnoKeeper keep;
        addReturnValue(std::string("(hidden)"));
    }
}

bool Log::isDebugEnabled()
{
    Kessro::log::Target *target = targetOf(m_root);
    return target && target->isDebugEnabled();
}

} // namespace qv
