// The service's entry points behind the dispatch, over a fake framework and
// a fake card-application connection whose answers and failures the input
// chooses. Byte 0: piece size of the request stream; byte 1: length L of the
// script; then L script bytes (one or two per framework or connection
// call, cycled); then the plaintext request stream of one client
// connection. Nothing may escape an entry point, crash or leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>

#include "service/EntryFrame.h"
#include "service/EntryPoints.h"
#include "service/ISO24727Proxy.h"

#include "ProxyFuzzSupport.h"

namespace
{

using namespace iso24727;
using namespace iso24727::service;

// The input's choices, read in turn; an empty script always answers.
class Script
{
public:
    void reset(const std::uint8_t *data, std::size_t size)
    {
        data_ = data;
        size_ = size;
        at_ = 0;
    }
    std::uint8_t next()
    {
        if (size_ == 0)
            return 0;
        return data_[at_++ % size_];
    }

private:
    const std::uint8_t *data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t at_ = 0;
};

Script g_script;

// Raises a failure the script chooses, or returns to answer.
void maybeFail()
{
    const std::uint8_t choice = g_script.next();
    switch (choice % 8) {
    case 0:
    case 1:
    case 2:
        return;
    case 3:
        ISO24727_RAISE(FrameworkException(static_cast<int>(g_script.next()) - 2) << tag_cause("fuzzed"));
    case 4:
        throw std::bad_alloc();
    case 5:
        throw qv::Exception(__FILE__, __func__, __LINE__, "fuzzed");
    case 6:
        throw std::runtime_error("fuzzed");
    default:
        throw choice;
    }
}

qv::Buffer bytes()
{
    qv::Buffer b(g_script.next() % 80);
    for (std::size_t i = 0; i < b.size(); ++i)
        b.data()[i] = g_script.next();
    return b;
}

std::string text()
{
    std::string s(g_script.next() % 12, 'x');
    for (char &c : s)
        c = static_cast<char>(g_script.next());
    return s;
}

std::vector<std::string> texts()
{
    std::vector<std::string> list(g_script.next() % 5);
    for (std::string &s : list)
        s = text();
    return list;
}

class FakeConnection final : public IEntryApplicationConnection
{
public:
    std::vector<std::string> getApplicationList() override { return (maybeFail(), texts()); }
    void initApplication(const qv::Buffer &, const qv::Buffer &, const std::string &) override { maybeFail(); }
    void clearApplication(const qv::Buffer &) override { maybeFail(); }
    std::vector<std::string> getDataSetList() override { return (maybeFail(), texts()); }
    void selectDataSet(const std::string &) override { maybeFail(); }
    std::vector<std::string> getDSIList() override { return (maybeFail(), texts()); }
    void createDSI(const std::string &, const qv::Buffer &) override { maybeFail(); }
    void deleteDSI(const std::string &) override { maybeFail(); }
    void writeDSIContents(const std::string &, const qv::Buffer &) override { maybeFail(); }
    qv::Buffer getDSIContents(const std::string &) override { return (maybeFail(), bytes()); }
    std::vector<std::string> getDIDList(const std::string &) override { return (maybeFail(), texts()); }
    void createDID(const std::string &, const std::string &, const std::vector<qv::Buffer> &, const std::string &,
                   const qv::Buffer &) override
    {
        maybeFail();
    }
    void getDIDContents(const std::string &, std::string &protocol, qv::Buffer &marker, std::string &qualifier,
                        qv::Buffer &attributes) override
    {
        // A failure part way leaves what was written, as a real DID may.
        protocol = text();
        maybeFail();
        marker = bytes();
        qualifier = text();
        attributes = bytes();
    }
    void updateDID(const std::string &, const std::vector<qv::Buffer> &, const qv::Buffer &) override { maybeFail(); }
    void deleteDID(const std::string &) override { maybeFail(); }
    bool authenticate(const std::string &, const qv::Buffer &, qv::Buffer &answer) override
    {
        answer = bytes();
        maybeFail();
        return g_script.next() % 2 == 0;
    }
    void deauthenticate(const std::string &) override { maybeFail(); }
    qv::Buffer getACL(int, const std::string &) override { return (maybeFail(), bytes()); }
    qv::Buffer encipher(const std::string &, const qv::Buffer &) override { return (maybeFail(), bytes()); }
    qv::Buffer decipher(const std::string &, const qv::Buffer &) override { return (maybeFail(), bytes()); }
    qv::Buffer getRandom(unsigned short) override { return (maybeFail(), bytes()); }
    qv::Buffer sign(const std::string &, const std::string &, const qv::Buffer &) override
    {
        return (maybeFail(), bytes());
    }
    bool verifySignature(const std::string &, const std::string &, const qv::Buffer &, const qv::Buffer &) override
    {
        maybeFail();
        return g_script.next() % 2 == 0;
    }
    qv::Buffer executeAction(const std::string &, const std::string &, const qv::Buffer &) override
    {
        return (maybeFail(), bytes());
    }
    void loadApplet(const std::string &, const std::string &, const std::string &, const std::string &,
                    const std::vector<std::string> &) override
    {
        maybeFail();
    }
    void deleteApplet(const std::string &, const std::string &, const std::string &) override { maybeFail(); }
    void deleteMF() override { maybeFail(); }
};

// Framework calls of the other entry points answer plainly or fail as the
// script says; a connection look-up may also give an empty pointer.
class FakeFramework final : public IEntryFramework
{
public:
    void allocateRessources(std::uint32_t, std::uint32_t) override { maybeFail(); }
    void releaseRessources(std::uint32_t) override { maybeFail(); }
    std::vector<std::string> getCardApplicationPaths(std::uint32_t, const std::vector<std::string> &) override
    {
        return (maybeFail(), texts());
    }
    unsigned long openNotificationConnection(std::uint32_t, const std::string &) override
    {
        return (maybeFail(), g_script.next());
    }
    void closeNotificationConnection(std::uint32_t, unsigned long) override { maybeFail(); }
    std::shared_ptr<INotificationConnection> getNotificationConnection(std::uint32_t, unsigned long) override
    {
        maybeFail();
        return nullptr;
    }
    unsigned long openApplicationConnection(std::uint32_t, const std::string &, bool, ConnectionShareability) override
    {
        return (maybeFail(), g_script.next());
    }
    void closeApplicationConnection(std::uint32_t, unsigned long) override { maybeFail(); }
    std::shared_ptr<IEntryApplicationConnection> getApplicationConnection(std::uint32_t, unsigned long) override
    {
        maybeFail();
        if (g_script.next() % 16 == 15)
            return nullptr;
        return std::make_shared<FakeConnection>();
    }
    std::vector<std::string> getSupportedAlgorithms(std::uint32_t, const std::string &) override
    {
        return (maybeFail(), texts());
    }
    std::unique_ptr<IObjectCapabilities> getObjectCapabilities(std::uint32_t, const std::string &) override
    {
        maybeFail();
        return nullptr;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size < 2u + data[1])
        return 0;
    static const bool quiet = [] {
        qv::QVConfiguration::setLogStatus(false);
        setFrameworkGetter([](bool) -> std::shared_ptr<IEntryFramework> { return std::make_shared<FakeFramework>(); });
        return true;
    }();
    (void)quiet;
    g_script.reset(data + 2, data[1]);
    const char *rest = reinterpret_cast<const char *>(data + 2 + data[1]);
    proxyfuzz::PieceBuf pieces(rest, size - 2 - data[1], static_cast<std::size_t>(data[0] % 64) + 1);
    std::istream in(&pieces);
    std::ostringstream out;
    qv::marshal::ProxyBase base(serviceEntryPoints());
    base.bind(&out, &in, &qv::marshal::nullOutputStream(), 4242);
    proxyfuzz::BaseRole role(base);
    try {
        while (role.dispatch()) {
        }
    } catch (const std::runtime_error &) {
        // a request that does not decode: the connection would end
    }
    return 0;
}
