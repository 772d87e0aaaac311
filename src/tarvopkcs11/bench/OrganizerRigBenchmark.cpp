// The organizer's figures on the real stack (rig): the start-up time beyond
// the quiet second, the process's CPU use while the event thread idles with
// two readers and a card, and the delay from a card insertion to the queued
// slot ID over 20 insertions, split at the management application's
// notification: the service's share before it, the module's (handling,
// token build included) after it. The notification's arrival is timed on a
// registration of the program's own, which the service serves with the
// organizer's. Needs pcscd's rig (scripts/rig-start.sh) and the rig lock.
//
//   tarvopkcs11_organizer_rig_bench [INSERTIONS] [IDLE_SECONDS]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "P11Exception.h"
#include "P11Organizer.h"
#include "P11Slot.h"
#include "TokenRigSupport.h"

namespace
{

using Clock = std::chrono::steady_clock;
using pkcs11::P11Organizer;

double secondsOf(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The program's own registration: the arrival time of each management
// application notification (code 5) on the rig's reader 0.
class Listener
{
public:
    bool start()
    {
        if (CardApplicationNotifyRegister(nullptr, &handle_) != API_OK)
            return false;
        thread_ = std::thread([this] {
            for (;;) {
                char *path = nullptr;
                NotifyEvent code{};
                const auto rc = CardApplicationNotify(handle_, 0, &path, &code);
                const auto now = Clock::now();
                const std::string text = path ? path : "";
                iso24727Free(path);
                if ((rc != API_OK && rc != 21) || static_cast<int>(code) == 7)
                    return;
                if (static_cast<int>(code) == 5 && text.compare(0, p11rig::kSlot.size(), p11rig::kSlot) == 0 &&
                    text.size() > 13 && text.compare(text.size() - 13, 13, "\\E82881C11702") == 0) {
                    std::lock_guard<std::mutex> guard(mutex_);
                    arrivals_.push_back(now);
                }
            }
        });
        return true;
    }
    void stop()
    {
        CardApplicationNotifyUnregister(handle_);
        if (thread_.joinable())
            thread_.join();
    }
    // The first management notification after `since`, if any.
    bool arrivalAfter(Clock::time_point since, Clock::time_point &at)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (auto t : arrivals_)
            if (t >= since) {
                at = t;
                return true;
            }
        return false;
    }

private:
    unsigned long handle_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Clock::time_point> arrivals_;
};

struct Figures {
    std::vector<double> values;
    void print(const char *what)
    {
        std::sort(values.begin(), values.end());
        if (values.empty()) {
            std::printf("%s: no values\n", what);
            return;
        }
        std::printf("%s: median %.1f ms, max %.1f ms (%zu)\n", what, 1000 * values[values.size() / 2],
                    1000 * values.back(), values.size());
    }
};

std::shared_ptr<pkcs11::P11Slot> readerSlot(const P11Organizer::Ptr &organizer)
{
    for (CK_SLOT_ID id : organizer->getSlotList(false)) {
        auto slot = organizer->getSlot(id);
        if (slot->getHardwarePath() == p11rig::kSlot)
            return slot;
    }
    return nullptr;
}

void drain(const P11Organizer::Ptr &organizer)
{
    try {
        for (;;)
            organizer->waitForSlotEvents(false);
    } catch (const P11Exception &) {
    }
}

int run(p11rig::RigService &rig, int insertions, int idleSeconds)
{
    p11rig::RigService::writeAids("  {\n    B1\n  }\n");

    // Start-up with two readers and the Java card in reader 0.
    auto begin = Clock::now();
    auto organizer = P11Organizer::instance(true);
    const double startup = secondsOf(Clock::now() - begin);
    std::printf("start-up, two readers, Java card with B1: %.1f ms beyond the quiet second (%zu slots)\n",
                1000 * (startup - 1.0), organizer->getSlotList(false).size());
    drain(organizer);

    // Idle: the event thread waits in CardApplicationNotify.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpu0 = cpuSeconds();
    begin = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const double used = cpuSeconds() - cpu0, wall = secondsOf(Clock::now() - begin);
    std::printf("idle %ds, two readers and a card: cpu %.3f s of %.1f s = %.2f%% of one core\n", idleSeconds, used,
                wall, 100.0 * used / wall);

    Listener listener;
    if (!listener.start()) {
        std::fprintf(stderr, "bench: no registration of its own\n");
        return 1;
    }
    Figures total, service, module;
    for (int i = 0; i < insertions; ++i) {
        if (qvtest::rig("rig-card.sh' --reader 0 remove", true) != 0)
            return 1;
        for (int wait = 0; wait < 300; ++wait) {
            auto slot = readerSlot(organizer);
            if (slot && !slot->hasToken() && slot->getPath() == p11rig::kSlot)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        drain(organizer);
        const auto command = Clock::now();
        std::thread insert([&] { qvtest::rig("rig-card.sh' --reader 0 insert detection:" + rig.profile_, true); });
        Clock::time_point queued{};
        bool found = false;
        while (!found && Clock::now() - command < std::chrono::seconds(30)) {
            CK_SLOT_ID id = 0;
            try {
                id = organizer->waitForSlotEvents(false);
            } catch (const P11Exception &) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            auto slot = readerSlot(organizer);
            if (slot && slot->getSlotId() == id && slot->hasToken() && slot->getPath() == rig.application_) {
                queued = Clock::now();
                found = true;
            }
        }
        insert.join();
        Clock::time_point arrival{};
        if (!found || !listener.arrivalAfter(command, arrival)) {
            std::fprintf(stderr, "bench: insertion %d gave no queued ID or no notification\n", i);
            continue;
        }
        total.values.push_back(secondsOf(queued - command));
        service.values.push_back(secondsOf(arrival - command));
        module.values.push_back(secondsOf(queued - arrival));
    }
    listener.stop();
    total.print("insertion to queued slot ID");
    service.print("  service: insert command to the management application's notification");
    module.print("  module: notification to queued ID, token build included");

    organizer.reset();
    P11Organizer::shutDown();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const int insertions = argc > 1 ? std::atoi(argv[1]) : 20;
    const int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 10;
    p11rig::RigService rig;
    if (!rig.prepare() || !rig.insertJavaCard() ||
        qvtest::rig("rig-card.sh' --reader 1 insert iso7816-t0", true) != 0) {
        std::fprintf(stderr, "rig: the Java card's applications did not appear\n");
        rig.finish();
        return 1;
    }
    const int status = run(rig, insertions, idleSeconds);
    rig.finish();
    return status;
}
