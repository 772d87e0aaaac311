#include "ifd/detail/TerminalFactoryContainer.h"

#include <cerrno>
#include <new>
#include <typeinfo>

#include "ifd/IFDException.h"
#include "qv/platform/LoadCheck.h"
#include "qv/Log.h"

namespace ifd
{
namespace detail
{

namespace
{

const char kLoadFailed[] = "Could not load library. Reason: ";

} // namespace

TerminalFactoryContainer::TerminalFactoryContainer(const std::string &libraryPath) : m_libraryPath(libraryPath)
{
    qv::Log log;

    // A name without a directory would send the loader through the system's
    // library search path instead of the file that was checked.
    if (!m_libraryPath.empty() && m_libraryPath.find('/') == std::string::npos)
        BOOST_THROW_EXCEPTION(
            IFDException(kLoadFailed + qv::platform::formatLoadError(0, m_libraryPath + ": not a path to a library")));
    if (qv::platform::isUntrustedFile(m_libraryPath)) {
        log.error(qv::platform::untrustedFileText(m_libraryPath));
        BOOST_THROW_EXCEPTION(
            IFDException(kLoadFailed + qv::platform::formatLoadError(EACCES, m_libraryPath + ": refused as untrusted")));
    }

    std::string error;
    int code = 0;
    if (!m_library.load(m_libraryPath, error, code))
        BOOST_THROW_EXCEPTION(IFDException(kLoadFailed + qv::platform::formatLoadError(code, error)));

    auto create = reinterpret_cast<CreateFactoryFunction>(m_library.symbol("CreateFactory"));
    auto destroy = reinterpret_cast<DestroyObjectFunction>(m_library.symbol("DestroyObject"));
    if (destroy)
        m_destroy = destroy;
    if (!create || !destroy) {
        const char *missing = create ? "DestroyObject" : "CreateFactory";
        m_destroy.clear();
        m_library.unload();
        BOOST_THROW_EXCEPTION(
            IFDException(kLoadFailed + qv::platform::formatLoadError(0, m_libraryPath + ": undefined symbol: " + missing)));
    }

    // The failure is handled after the handler: the exception object may
    // belong to the provider's code and must be gone before it is unloaded.
    bool failed = false;
    try {
        m_factory = create();
        // The provider's entry point reports its own failures as null.
        if (!m_factory)
            throw std::bad_alloc();
        m_factory->initialize();
    } catch (...) {
        failed = true;
    }
    if (failed) {
        log.trace("Initialization failed!");
        // The factory's code lives in the library: it goes first.
        if (m_factory)
            m_destroy(m_factory);
        m_factory = nullptr;
        m_destroy.clear();
        m_library.unload();
        BOOST_THROW_EXCEPTION(IFDException("Could not load or initialize library"));
    }
}

TerminalFactoryContainer::~TerminalFactoryContainer()
{
    qv::Log log;
    try {
        m_factory->finalize();
    } catch (...) {
        log.trace("Finalization failed!");
    }
    m_destroy(m_factory);
    m_factory = nullptr;
    m_destroy.clear();
    // Nothing of the provider may run after this.
    if (m_library.loaded() && m_ownsLibrary)
        m_library.unload();
    m_libraryPath.clear();
}

void TerminalFactoryContainer::activate()
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    m_factory->activate();
}

void TerminalFactoryContainer::suspend()
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    m_factory->suspend();
}

void TerminalFactoryContainer::cancel()
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    m_factory->cancel();
}

ifd::plugin::ITerminal *TerminalFactoryContainer::createTerminal(const std::string &name)
{
    return m_factory->createTerminal(name);
}

std::string TerminalFactoryContainer::getType()
{
    return m_factory->getType();
}

std::vector<std::string> TerminalFactoryContainer::listTerminalNames()
{
    return m_factory->listTerminalNames();
}

TerminalFactoryContainer::DestroyFunction TerminalFactoryContainer::getDestroyFunction() const
{
    return m_destroy;
}

} // namespace detail
} // namespace ifd
