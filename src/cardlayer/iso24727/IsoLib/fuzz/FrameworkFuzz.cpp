// The facade under client-chosen sequences of calls: process ids, handles,
// card-application paths and filter lists, over a fixed tree (the fake reader
// provider with an empty reader and one holding a recognised card, the node
// manager's detection plug-ins). Only the facade's documented error codes may
// come out; after the input's clients end, no client is left registered.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ManagerTestSupport.h"
#include "iso24727/Framework.h"
#include "iso24727/FrameworkException.h"

namespace
{

using iso24727::Framework;
using iso24727::FrameworkException;

// Unescaped, this is \\localhost\R\1. The three constants are initialised in the order written,
// which kCard relies on because it is built from kSlotS.
const std::string kSlotR = "\\\\localhost\\R\\1";
const std::string kSlotS = "\\\\localhost\\S\\1";
const std::string kCard = kSlotS + "\\3B021450";

// Everything the fixed tree needs, built once and kept for the process.
struct Fixture {
    readertest::Fake fake;
    managertest::Plugins plugins;

    Fixture()
    {
        // The order matters: configuration, plug-ins and readers are in place before the hooks are
        // handed over, and the whole constructor runs before the first input asks for the
        // framework.
        readertest::writeConfig("IFD\n{\n  Provider\n  {\n    fake_reader_provider \"\"\n  }\n"
                                "  ProviderMonitoringInterval 0\n}\n");
        plugins.install("detection_card_b", "card");
        plugins.install("detection_application", "application");
        managertest::Plugins::configure("detection_card_b", "answer=Test Card\nalgorithms=RSA\n");
        managertest::Plugins::configure("detection_application", "card=A1,A2\n");
        fake->addReader("R", 1, true, true);
        fake->addReader("S", 1, true, true);
        fake->setSlot("S", 1, 0x20);
        Framework::TestHooks hooks;
        hooks.repositoryFactory = plugins.factory();
        // A filter that matches nothing pauses four times; not 2 s per input.
        hooks.pathPause = std::chrono::milliseconds(1);
        Framework::setTestHooks(hooks);
    }
};

// The first call builds the fixture and later calls return the same one, so its readers and
// plug-ins are shared by all inputs of the process.
Fixture &fixture()
{
    // Kept to the end of the process: the framework's exit hook still uses
    // the reader provider.
    static Fixture *made = new Fixture;
    return *made;
}

class Input
{
public:
    Input(const std::uint8_t *data, std::size_t size) : m_data(data), m_size(size) {}
    bool empty() const { return m_at >= m_size; }
    // Reads 0 once the input is used up, so a step that starts near the end still gets all its
    // arguments.
    std::uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    std::string bytes(std::size_t count)
    {
        // Cuts the request to what is left: with 10 bytes, position 8 and a count of 5, two bytes
        // are returned. The inner minimum keeps the subtraction from wrapping around.
        count = std::min(count, m_size - std::min(m_at, m_size));
        std::string text(reinterpret_cast<const char *>(m_data + m_at), count);
        m_at += count;
        return text;
    }

private:
    const std::uint8_t *m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

// 0x100000001 has the same low 32 bits as 1, so a process id cut to 32 bits would mix up two
// clients. The final cleanup walks this same list, so an id used by a step must be in it.
const unsigned long kProcesses[] = {1, 2, 3, 0, 0xFFFFFFFFul, 0x100000001ul};

// One byte picks both the kind of path and the real path it starts from: 36 gives kind 36 % 5 = 1
// and entry (36 / 5) % 6 = 1, the whole of kSlotS.
std::string path(Input &in)
{
    static const std::string real[] = {kSlotR, kSlotS, kCard, kCard + "\\E82881C11702", kCard + "\\A1", kCard + "\\A2"};
    const std::uint8_t choice = in.byte();
    switch (choice % 5) {
    case 0: {
        const std::string &whole = real[(choice / 5) % 6];
        // The added 1 lets the cut fall anywhere from the empty string to the complete path.
        return whole.substr(0, in.byte() % (whole.size() + 1));
    }
    case 1:
        return real[(choice / 5) % 6];
    case 2:
        // Here the top bit chooses between the extremes: 132 gives 64 KiB of 'A', 2 gives the
        // empty path.
        return (choice & 0x80) ? std::string(64 * 1024, 'A') : std::string();
    case 3: {
        std::string text = real[(choice / 5) % 6];
        // Puts a zero byte at any position, the end included, to catch code that treats the path
        // as a C string.
        text.insert(in.byte() % (text.size() + 1), 1, '\0');
        return text;
    }
    default:
        return in.bytes(in.byte() % 64);
    }
}

// Handles stay in the list after they are closed and are not tied to a process id, so steps also
// try closed handles and those of another client. Bytes from 200 up, or an empty list, give a
// fixed raw value instead.
unsigned long handle(Input &in, const std::vector<unsigned long> &issued)
{
    const std::uint8_t choice = in.byte();
    if (!issued.empty() && choice < 200)
        return issued[choice % issued.size()];
    static const unsigned long raw[] = {0, 1, 2, 0xFFFFFFFFul, 0x100000000ul};
    return raw[choice % 5];
}

// The facade's whole set of permitted codes; step exceptions carrying any other code abort the
// run.
bool documented(int code)
{
    switch (code) {
    case API_ALREADY_INITIALIZED:
    case API_INCORRECT_PARAMETER:
    case API_NOT_INITIALIZED:
    case API_COMMUNICATION_FAILURE:
    case API_NAMED_ENTITY_NOT_FOUND:
    case API_NOT_IMPLEMENTED:
    case API_INVALID_HANDLE:
        return true;
    default:
        return false;
    }
}

// Carries out one call, reading its operation, process id and arguments from the input. Exceptions
// are left to the caller, and a handle is recorded only when the open call returned.
void step(Framework &framework, Input &in, std::vector<unsigned long> &issued)
{
    const std::uint8_t operation = in.byte();
    const unsigned long pid = kProcesses[in.byte() % 6];
    switch (operation % 12) {
    case 0:
        framework.allocateRessources(pid, in.byte());
        break;
    case 1:
        framework.releaseRessources(pid);
        break;
    case 2: {
        std::vector<std::string> filters(in.byte() % 4);
        for (auto &filter : filters)
            filter = path(in);
        framework.getCardApplicationPaths(pid, filters);
        break;
    }
    case 3:
        issued.push_back(framework.openNotificationConnection(pid, path(in)));
        break;
    case 4:
        framework.closeNotificationConnection(pid, handle(in, issued));
        break;
    case 5: {
        auto connection = framework.getNotificationConnection(pid, handle(in, issued));
        iso24727::NotificationEntry entry;
        // The connection may be null, so it is tested before each of the up to three reads.
        for (unsigned i = in.byte() % 4; i > 0 && connection; --i)
            connection->getNextEvent(1, entry);
        break;
    }
    case 6:
        issued.push_back(framework.openApplicationConnection(
            pid, path(in), in.byte() & 1, static_cast<iso24727::ConnectionShareability>(in.byte() % 3)));
        break;
    case 7:
        framework.closeApplicationConnection(pid, handle(in, issued));
        break;
    case 8:
        framework.getApplicationConnection(pid, handle(in, issued));
        break;
    case 9:
        framework.getSupportedAlgorithms(pid, path(in));
        break;
    case 10:
        framework.getObjectCapabilities(pid, path(in));
        break;
    default:
        framework.releaseCurrentThread();
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fixture();
    // The framework outlives the input, so clients left behind would carry over into the next one;
    // the cleanup below prevents that.
    const auto framework = Framework::getInstance(true);
    Input in(data, size);
    std::vector<unsigned long> issued;
    // The step limit bounds the time spent on one long input.
    for (int steps = 0; !in.empty() && steps < 64; ++steps) {
        // The try block surrounds a single step, so a refused call does not end the sequence.
        try {
            step(*framework, in, issued);
        } catch (const FrameworkException &e) {
            if (!documented(e.code))
                std::abort();
        }
    }
    // Every client of the input ends; none may stay registered.
    for (const unsigned long pid : kProcesses) {
        try {
            framework->releaseRessources(pid);
        } catch (const FrameworkException &e) {
            // An id that was never allocated, or was already released by a step, answers "not
            // initialised"; no other error is accepted here.
            if (e.code != API_NOT_INITIALIZED)
                std::abort();
        }
    }
    // One release for each id must be enough, however often the input allocated it.
    if (framework->getClientCount() != 0)
        std::abort();
    return 0;
}
