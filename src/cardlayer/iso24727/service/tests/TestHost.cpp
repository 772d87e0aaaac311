// The service host with entry points of the tests' own: a notification wait
// that only an interruption ends (as the framework's waits do), a card
// operation that cannot be interrupted, and a release that writes each pid
// to the file named by CARDHUB_TEST_RELEASES (as the notification wait writes
// "waiting" when it begins and "interrupted" when it is interrupted).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/thread/thread.hpp>

#include "service/ServiceHost.h"

namespace
{

using namespace qv::marshal;

// Tells the test how far the notification wait has come.
void record(const char *line)
{
    if (const char *path = std::getenv("CARDHUB_TEST_RELEASES")) {
        if (FILE *f = std::fopen(path, "a")) {
            std::fprintf(f, "%s\n", line);
            std::fclose(f);
        }
    }
}

iso24727ReturnCode notify(in<const ClientData &>, in<unsigned long>, in<unsigned int> timeout, out<std::string &>,
                          out<NotifyEvent &> event)
{
    try {
        if (timeout.get() == 0) {
            record("waiting");
            boost::this_thread::sleep_for(boost::chrono::hours(24));
        } else {
            boost::this_thread::sleep_for(boost::chrono::milliseconds(timeout.get()));
        }
        event = static_cast<NotifyEvent>(0);
    } catch (const boost::thread_interrupted &) {
        event = static_cast<NotifyEvent>(7);
        // The test learns when the worker is on its way back to the pool.
        record("interrupted");
    }
    return API_OK;
}

iso24727ReturnCode cardOperation(in<const ClientData &>, in<unsigned long>, in<unsigned short> length,
                                 out<qv::Buffer &> random)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    random = qv::Buffer(length.get());
    return API_OK;
}

class RecordingRelease final : public iso24727::service::IClientRelease
{
public:
    void releaseClient(uint32_t processId) override
    {
        const char *path = std::getenv("CARDHUB_TEST_RELEASES");
        if (!path)
            return;
        if (FILE *f = std::fopen(path, "a")) {
            std::fprintf(f, "%u\n", processId);
            std::fclose(f);
        }
    }
};

} // namespace

int main(int argc, char **argv)
{
    EntryPoints entries;
    entries.P_CardApplicationNotify = &notify;
    entries.P_GetRandom = &cardOperation;
    RecordingRelease release;
    return iso24727::service::runServiceHost(argc, argv, iso24727::service::completeEntryPoints(entries), release);
}
