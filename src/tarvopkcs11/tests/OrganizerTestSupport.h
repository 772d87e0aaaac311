#ifndef TARVOPKCS11_TESTS_ORGANIZERTESTSUPPORT_H
#define TARVOPKCS11_TESTS_ORGANIZERTESTSUPPORT_H

// A card service of readers, cards and applications on the fake, with the
// paths the real service gives them, and the module's configuration.

#include <fstream>
#include <string>
#include <vector>

#include "FakeHub.h"
#include "qvtest/TestEnvironment.h"

namespace p11test
{

// Bound on waiting for the event thread to take what the fake queued: it
// returns as soon as everything is delivered, so only a loaded machine
// comes near it.
constexpr unsigned kDeliveryWaitMs = 60000;
// Bound on a blocked slot-event waiter's wake-up once its event is queued
// or the queue is interrupted.
constexpr unsigned kWakeWaitMs = 30000;
// Bound on one test of a program (TestDeadline.h): above every bound of
// its own waits, below CTest's time-out.
constexpr unsigned kTestDeadlineSeconds = 150;

const char *const MANAGEMENT = "E82881C11702";
// Accepted by the configuration below; OTHER_APP is not.
const char *const APP_1 = "A0000000630101";
const char *const APP_2 = "D2760001240102";
const char *const OTHER_APP = "F00000000001";

inline void writeOrganizerConfiguration()
{
    std::ofstream(qvtest::environment().userConfigDir() + "/Quorvane.conf", std::ios::trunc)
        << "TARVOPKCS11\n{\n  AID\n  {\n    A000000063\n    D27600012401\n  }\n  MECH\n}\n";
}

inline std::string readerPath(int reader)
{
    return "\\\\localhost\\Virtual PCD 00 0" + std::to_string(reader) + "\\1";
}
inline std::string cardPath(int reader)
{
    return readerPath(reader) + "\\3B8F800180";
}
inline std::string appPath(int reader, const std::string &name)
{
    return cardPath(reader) + "\\" + name;
}

inline void addReader(int reader, const std::string &name = "")
{
    fakehub::SlotRecord record;
    record.name = name.empty() ? "localhost\\Virtual PCD 00 0" + std::to_string(reader) : name;
    record.vendorName = "Virtual PCD";
    fakehub::addPath(readerPath(reader), record);
}

// A card whose management application lists the given applications.
inline void addCard(int reader, const std::vector<std::string> &applications)
{
    fakehub::CardRecord card;
    card.name = "Test Card";
    card.serial = "0123456789";
    fakehub::addPath(cardPath(reader), card);
    std::vector<std::string> listed;
    for (const std::string &name : std::vector<std::string>{MANAGEMENT, APP_1, APP_2, OTHER_APP}) {
        fakehub::ApplicationRecord application;
        application.label = name;
        application.manufacturer = "Quorvane";
        fakehub::addPath(appPath(reader, name), application);
    }
    for (const std::string &name : applications)
        listed.push_back(appPath(reader, name));
    fakehub::setApplicationList(appPath(reader, MANAGEMENT), listed);
}

// A PIN DID with the fake's defaults, made by its library (no DID lives
// under the empty path): the inlined default PIN trips a false
// uninitialised-use warning at -O3.
inline fakehub::PinDid defaultPinDid()
{
    return fakehub::pinDid(std::string(), {});
}

} // namespace p11test

#endif
