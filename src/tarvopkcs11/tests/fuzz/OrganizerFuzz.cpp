// Fuzzer-made notification scripts played through the fake card service
// into one real organizer: codes 0 to 10 and others, known paths, null,
// empty, unsplittable, NUL-bearing and 64 KiB paths, in any order. After
// each script: every slot ID is unique and non-zero, no two slots stand for
// the same path, and every queued ID is that of a listed or a removed slot.
//
// Input: events of two bytes, a code and a path selector; a selector of
// 200 and above takes a path from the input (a byte of length, then the
// bytes), 255 a path of 64 KiB.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "FakeHub.h"
#include "P11Exception.h"
#include "P11Organizer.h"
#include "P11Slot.h"
#include "ProcessStacks.h"
#include "qvtest/ProcessorWaits.h"
#include "qvtest/TestEnvironment.h"

namespace
{

namespace fake = p11test::fakehub;

const std::string kReaders[] = {"\\\\localhost\\Fuzz PCD 00\\1", "\\\\localhost\\Fuzz PCD 01\\1"};
const char *const kNames[] = {"E82881C11702", "A0000000630101", "D2760001240102", "F00000000001"};

std::vector<std::string> knownPaths()
{
    std::vector<std::string> paths;
    for (const std::string &reader : kReaders) {
        paths.push_back(reader);
        paths.push_back(reader + "\\3B00");
        for (const char *name : kNames)
            paths.push_back(reader + "\\3B00\\" + name);
    }
    return paths;
}

void model()
{
    std::ofstream(qvtest::environment().userConfigDir() + "/Quorvane.conf", std::ios::trunc)
        << "TARVOPKCS11\n{\n  AID\n  {\n    A000000063\n    D27600012401\n  }\n  MECH\n}\n";
    for (const std::string &reader : kReaders) {
        fake::SlotRecord slot;
        slot.name = "localhost\\" + reader.substr(12);
        fake::addPath(reader, slot);
        fake::CardRecord card;
        card.name = "Fuzz Card";
        fake::addPath(reader + "\\3B00", card);
        std::vector<std::string> listed;
        for (const char *name : kNames) {
            fake::ApplicationRecord application;
            application.label = name;
            fake::addPath(reader + "\\3B00\\" + name, application);
            if (std::string(name) != kNames[0])
                listed.push_back(reader + "\\3B00\\" + name);
        }
        fake::setApplicationList(reader + "\\3B00\\" + kNames[0], listed);
    }
}

// Whether the event thread took every event within 10 s. The fuzz runs
// beside the tests at the lowest priority, where its threads can wait
// seconds for a processor: that time does not count.
bool delivered()
{
    const auto began = std::chrono::steady_clock::now();
    const auto waitedBefore = qvtest::processorWaits();
    for (;;) {
        if (fake::waitUntilDelivered(1000))
            return true;
        const auto waited = std::max(qvtest::processorWaits() - waitedBefore, std::chrono::nanoseconds(0));
        if (std::chrono::steady_clock::now() - began - waited >= std::chrono::seconds(10))
            return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::vector<std::string> known = [] {
        model();
        return knownPaths();
    }();
    static const pkcs11::P11Organizer::Ptr organizer = pkcs11::P11Organizer::instance(true);

    // The fake service journals every call; kept, a long run's calls would
    // fill the memory.
    p11test::fakehub::clearJournal();
    std::set<CK_SLOT_ID> seen;
    for (CK_SLOT_ID id : organizer->getSlotList(false))
        seen.insert(id);
    size_t at = 0;
    for (int events = 0; at + 1 < size && events < 64; ++events) {
        const int code = data[at] < 240 ? data[at] % 12 : -static_cast<int>(data[at]);
        const uint8_t selector = data[at + 1];
        at += 2;
        std::string path;
        if (selector == 255) {
            path.assign(65536, '\\');
            path.replace(0, kReaders[0].size(), kReaders[0]);
        } else if (selector >= 200) {
            const size_t length = at < size ? std::min<size_t>(data[at], size - at - 1) : 0;
            if (at < size)
                path.assign(reinterpret_cast<const char *>(data + at + 1), length);
            at += length + 1;
        } else {
            path = known[selector % known.size()];
        }
        // Code 7 would end the registration's wait as a withdrawal does.
        if (code == 7)
            continue;
        fake::notify(code, path);
        if (!delivered()) {
            // Where the event thread stands tells why it took no event.
            std::fprintf(stderr, "event %d (code %d, path of %zu bytes) not taken within 10 s\n", events, code,
                         path.size());
            p11test::printStacks(getpid(), "the fuzz target");
            std::abort();
        }
        for (CK_SLOT_ID id : organizer->getSlotList(false))
            seen.insert(id);
    }

    std::set<CK_SLOT_ID> ids;
    std::set<std::string> paths;
    for (CK_SLOT_ID id : organizer->getSlotList(false)) {
        if (id == 0 || !ids.insert(id).second)
            std::abort();
        if (!paths.insert(organizer->getSlot(id)->getPath()).second)
            std::abort();
    }
    for (;;) {
        CK_SLOT_ID queued = 0;
        try {
            queued = organizer->waitForSlotEvents(false);
        } catch (const P11Exception &) {
            break;
        }
        if (!seen.count(queued))
            std::abort();
    }
    return 0;
}
