#include "PcscTerminalFactoryImpl.h"

#include <chrono>
#include <memory>

#include "PcscContext.h"
#include "PcscError.h"
#include "PcscTerminalImpl.h"
#include "qv/Tokenizer.h"

namespace ifd
{
namespace plugin
{
namespace pcsc
{

namespace
{

const std::string kType("PC/SC");

// Answers of the service while it is not (yet) running.
bool serviceDown(LONG rv)
{
    return rv == SCARD_E_NO_SERVICE || rv == SCARD_E_SERVICE_STOPPED;
}

} // namespace

PcscTerminalFactoryImpl::~PcscTerminalFactoryImpl()
{
    // The host suspends first; a factory dropped without it still lets go.
    if (hasContext_)
        SCardReleaseContext(context_);
}

ITerminal *PcscTerminalFactoryImpl::createTerminal(const std::string &name)
{
    return std::make_unique<PcscTerminalImpl>(name).release();
}

const std::string &PcscTerminalFactoryImpl::getType()
{
    return kType;
}

void PcscTerminalFactoryImpl::initialize() {}

void PcscTerminalFactoryImpl::activate()
{
    if (hasContext_)
        return;
    // pcsc-lite has no service-started event: try to reach the service until
    // it answers or cancel wakes us.
    for (;;) {
        if (stop_.load())
            return;
        SCARDCONTEXT context = 0;
        LONG rv = establishContext(&context);
        if (rv == SCARD_S_SUCCESS) {
            context_ = context;
            hasContext_ = true;
            return;
        }
        if (!serviceDown(rv))
            PCSC_THROW("SCardEstablishContext", rv);
        std::unique_lock<std::mutex> lock(wakeMutex_);
        wake_.wait_for(lock, std::chrono::milliseconds(kRetryMilliseconds), [this] { return stop_.load(); });
    }
}

void PcscTerminalFactoryImpl::suspend()
{
    if (!hasContext_)
        return;
    SCardReleaseContext(context_);
    context_ = 0;
    hasContext_ = false;
}

void PcscTerminalFactoryImpl::finalize() {}

void PcscTerminalFactoryImpl::cancel()
{
    {
        // Under the mutex, so a waiter between its check and its sleep still
        // sees the flag.
        std::lock_guard<std::mutex> lock(wakeMutex_);
        stop_.store(true);
    }
    wake_.notify_all();
}

std::vector<std::string> PcscTerminalFactoryImpl::listTerminalNames() const
{
    auto fail = [](LONG rv) {
        // pcsc-lite reports a daemon that stopped under the context as a
        // communication error.
        if (rv == SCARD_E_SYSTEM_CANCELLED || rv == SCARD_E_NO_SERVICE || rv == SCARD_E_SERVICE_STOPPED ||
            rv == SCARD_F_COMM_ERROR)
            throw NoServiceException();
        PCSC_THROW("SCardListReaders", rv);
    };
    DWORD length = 0;
    LONG rv = SCardListReaders(context_, nullptr, nullptr, &length);
    if (rv == SCARD_E_NO_READERS_AVAILABLE)
        return {};
    if (rv != SCARD_S_SUCCESS)
        fail(rv);
    std::vector<char> names(length);
    rv = SCardListReaders(context_, nullptr, names.data(), &length);
    if (rv == SCARD_E_NO_READERS_AVAILABLE)
        return {};
    if (rv != SCARD_S_SUCCESS)
        fail(rv);
    if (length > names.size())
        length = names.size();
    qv::BasicTokenizer<char, qv::IsSeparator> tokens(names.data(), length, qv::IsSeparator('\0'), false);
    return tokens.tokens();
}

} // namespace pcsc
} // namespace plugin
} // namespace ifd
