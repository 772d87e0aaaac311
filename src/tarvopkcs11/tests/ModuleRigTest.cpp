// The module as unchanged PKCS#11 clients load it, given by its path only,
// on the card rig: pkcs11-tool and PyKCS11. The module finds the
// client library beside it, which starts cardhub from the same directory
// with the build's card plug-ins; the configuration names pcscplug. Each
// client runs once per case. What they print is compared with what the test
// reads through the ISO/IEC 24727-3 C interface of the same service, and
// the mechanisms with the module's mechanism tables.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "ClientCommands.h"
#include "MechanismTables.h"
#include "ModuleRigSupport.h"
#include "TokenRigSupport.h"
#include "hubclient/iso24727.h"
#include "qvtest/Fork.h"
#include "qvtest/Rig.h"
#include "qvtest/TempDir.h"
#include "qvtest/TestEnvironment.h"

namespace
{

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

using p11rig::run;
using p11rig::sanitizerPreload;

const std::string kModule = std::string(LIBRARY_DIR) + "/libtarvopkcs11.so";

std::string trimmed(const std::string &text)
{
    const auto first = text.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// A record's text as a token field of n bytes shows it, blanks trimmed.
std::string field(const std::string &text, std::size_t n)
{
    return trimmed(p11rig::padded(text, n));
}

using MechanismList = std::map<CK_MECHANISM_TYPE, CK_MECHANISM_INFO>;

// The token's list from the module's tables: the host part (digests,
// symmetric ciphers, secret-key generation), key-pair generation, RSA
// encryption and decryption, and the rows of the signature, sign-recover,
// verification and verify-recover tables whose algorithm text the card
// application lists. Entries of one type merge: smallest minimum, largest
// maximum, flags ORed. The configuration names no signature texts here, so
// an uninitialised Java card adds none.
MechanismList expectedMechanisms(const std::vector<std::string> &algorithms)
{
    namespace m = pkcs11::mechanism;
    MechanismList list;
    const auto add = [&list](const m::MechanismDescription &row, CK_FLAGS flags) {
        const auto entry = list.emplace(row.type, CK_MECHANISM_INFO{row.minKeySize, row.maxKeySize, flags});
        if (entry.second)
            return;
        CK_MECHANISM_INFO &info = entry.first->second;
        info.ulMinKeySize = std::min(info.ulMinKeySize, row.minKeySize);
        info.ulMaxKeySize = std::max(info.ulMaxKeySize, row.maxKeySize);
        info.flags |= flags;
    };
    for (const auto &row : m::tables::digest)
        add(row, m::flags::DIGEST);
    for (const auto &row : m::tables::symmetricCipher) {
        add(row, m::flags::SYMMETRIC_ENCRYPT);
        add(row, m::flags::SYMMETRIC_DECRYPT);
    }
    for (const auto &row : m::tables::secretKeyGeneration)
        add(row, m::flags::SECRET_KEY_GENERATION);
    add({m::KEY_PAIR_GEN_TYPE, m::KEY_PAIR_GEN_ALGORITHM, m::KEY_PAIR_GEN_MIN_KEY_SIZE, m::KEY_PAIR_GEN_MAX_KEY_SIZE},
        m::flags::KEY_PAIR_GENERATION);
    for (const auto &row : m::tables::rsaEncryption) {
        add(row, m::flags::RSA_ENCRYPT);
        add(row, m::flags::RSA_DECRYPT);
    }
    const std::pair<const m::MechanismTable *, CK_FLAGS> listed[] = {
        {&m::tables::signature, m::flags::SIGN},
        {&m::tables::signRecover, m::flags::SIGN_RECOVER},
        {&m::tables::verification, m::flags::VERIFY},
        {&m::tables::verifyRecover, m::flags::VERIFY_RECOVER}};
    for (const std::string &text : algorithms) {
        for (const auto &table : listed) {
            // The first row in type order with the text.
            const m::MechanismDescription *match = nullptr;
            for (const auto &row : *table.first)
                if (text == row.algorithm && (match == nullptr || row.type < match->type))
                    match = &row;
            if (match != nullptr)
                add(*match, table.second);
        }
    }
    return list;
}

// What the card service reports through the C interface: the names of the
// rig's two reader slots and, for the Java card in reader 0, the token's
// application (the card-management application, as the configuration
// accepts no other), its label, manufacturer and model, the card's serial
// number and the algorithms the application lists.
struct ServiceView {
    std::string readers[2];
    std::string application;
    std::string label;
    std::string manufacturer;
    std::string model;
    std::string serial;
    std::vector<std::string> algorithms;
    std::string paths; // every path the service listed, for messages
};

class ModuleRig : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        qvtest::environment();
        runtime_ = new qvtest::TempDir;
        ASSERT_TRUE(p11rig::prepareModuleRig(*runtime_));
        qvtest::rig("rig-card.sh' --reader 0 remove", true);
        qvtest::rig("rig-card.sh' --reader 1 remove", true);
        ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 insert rec-brellin-cplc", true), 0);
        prefix_ = sanitizerPreload();
    }
    static void TearDownTestSuite()
    {
        if (initialised_)
            Terminate();
        stopService();
        // The rig's cards as it starts them, for the next program on it.
        qvtest::rig("rig-card.sh' --reader 1 insert iso7816-t0", true);
        qvtest::rig("rig-card.sh' --reader 0 insert iso7816", true);
        std::remove((qvtest::environment().userConfigDir() + "/Quorvane.conf").c_str());
        delete runtime_;
    }
    // The cardhub the clients' client library started for our runtime
    // directory.
    static void stopService()
    {
        for (const pid_t pid : p11rig::runtimeServices(runtime_->path() + "/run"))
            kill(pid, SIGTERM);
    }
    static std::string tool(const std::string &arguments, int *status)
    {
        return run("timeout 60 env " + prefix_ + "pkcs11-tool --module '" + kModule + "' " + arguments, status);
    }

    // Read once, after a client started the service.
    static const ServiceView &service()
    {
        static ServiceView view;
        if (initialised_)
            return view;
        initialised_ = Initialize() == API_OK;
        for (int reader = 0; reader < 2; ++reader) {
            std::string name = p11rig::recordText("\\\\localhost\\" + qvtest::rigReaderName(reader) + "\\1", 8);
            view.readers[reader] = name.substr(name.find('\\') + 1);
        }
        const std::string slot = "\\\\localhost\\" + qvtest::rigReaderName(0) + "\\1";
        const std::string management = "\\E82881C11702";
        for (int i = 0; i < 200 && initialised_ && view.application.empty(); ++i) {
            view.paths.clear();
            char **paths = nullptr;
            char *request[] = {nullptr};
            if (CardApplicationPath(request, &paths) == API_OK && paths != nullptr)
                for (char **p = paths; *p != nullptr; ++p) {
                    const std::string path = *p;
                    view.paths += path + "\n";
                    if (path.compare(0, slot.size(), slot) == 0 && path.size() > management.size() &&
                        path.compare(path.size() - management.size(), management.size(), management) == 0)
                        view.application = path;
                }
            iso24727Free(paths);
            if (view.application.empty())
                std::this_thread::sleep_for(100ms);
        }
        if (view.application.empty())
            return view;
        view.label = p11rig::recordText(view.application, 1292);
        view.manufacturer = p11rig::recordText(view.application, 2316);
        view.model = p11rig::recordText(view.application, 268);
        view.serial = p11rig::recordText(view.application.substr(0, view.application.rfind('\\')), 776);
        std::string path = view.application;
        char **algorithms = nullptr;
        if (CardApplicationAlgorithms(&path[0], &algorithms) == API_OK && algorithms != nullptr)
            for (char **text = algorithms; *text != nullptr; ++text)
                view.algorithms.emplace_back(*text);
        iso24727Free(algorithms);
        return view;
    }

    static qvtest::TempDir *runtime_;
    static std::string prefix_;
    static bool initialised_;
};

qvtest::TempDir *ModuleRig::runtime_ = nullptr;
std::string ModuleRig::prefix_;
bool ModuleRig::initialised_ = false;

TEST_F(ModuleRig, Pkcs11ToolInformationAndSlots)
{
    int status = -1;
    // -I ends with status 1 when no slot holds a token; it prints first.
    const std::string info = tool("-I", &status);
    EXPECT_NE(info.find("Tarvo"), std::string::npos) << info;
    EXPECT_NE(info.find("Veldmark Management Suite PKCS11"), std::string::npos) << info;
    EXPECT_NE(info.find("2.20"), std::string::npos) << info;

    const std::string slots = tool("-L", &status);
    EXPECT_EQ(status, 0) << slots;
    EXPECT_NE(slots.find(qvtest::rigReaderName(0)), std::string::npos) << slots;
    EXPECT_NE(slots.find(qvtest::rigReaderName(1)), std::string::npos) << slots;
    // A reader slot stays listed whether or not a token was built on its
    // card; a second run finds the service started by the first.
    const std::string again = tool("-L", &status);
    EXPECT_EQ(status, 0) << again;
    EXPECT_NE(again.find(qvtest::rigReaderName(1)), std::string::npos) << again;

    const std::string locked = tool("--use-locking -L", &status);
    EXPECT_EQ(status, 0) << locked;
    EXPECT_NE(locked.find(qvtest::rigReaderName(0)), std::string::npos) << locked;
}

// The Java card in reader 0 is a token: -T lists its slot, -M the token's
// mechanisms.
TEST_F(ModuleRig, Pkcs11ToolTokenAndMechanisms)
{
    int status = -1;
    const std::string tokens = tool("-T", &status);
    EXPECT_EQ(status, 0) << tokens;
    EXPECT_NE(tokens.find(qvtest::rigReaderName(0)), std::string::npos) << tokens;
    EXPECT_EQ(tokens.find(qvtest::rigReaderName(1)), std::string::npos) << tokens;
    // The Java card's token is not initialised: pkcs11-tool shows its state
    // instead of its label.
    EXPECT_NE(tokens.find("token state:"), std::string::npos) << tokens;
    // The one slot listed carries the name the service gives reader 0.
    std::vector<std::string> listed;
    std::istringstream lines(tokens);
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, 5, "Slot ") == 0 && line.find("): ") != std::string::npos)
            listed.push_back(trimmed(line.substr(line.find("): ") + 3)));
    EXPECT_EQ(listed, std::vector<std::string>{service().readers[0]}) << tokens;

    const std::string mechanisms = tool("-M", &status);
    EXPECT_EQ(status, 0) << mechanisms;
    EXPECT_NE(mechanisms.find("Supported mechanisms"), std::string::npos) << mechanisms;
    // The host digests of every token.
    EXPECT_NE(mechanisms.find("SHA256"), std::string::npos) << mechanisms;
}

// --test-fork: the child of an initialised client initialises on its own
// and exits cleanly; the parent then still lists its slots. The module's
// threads allocate as the client forks: with AddressSanitizer's runtime
// preloaded, which has no fork handler, the child may wait forever for the
// runtime's allocator lock (6 of 7 runs), so the fork runs only with a
// module built without sanitizers (the label release-rig; ThreadSanitizer's
// runtime ends a child that starts threads after such a fork).
TEST_F(ModuleRig, Pkcs11ToolFork)
{
    if (!prefix_.empty())
        GTEST_SKIP() << QVTEST_FORK_SKIP_REASON;
    int status = -1;
    const std::string fork = tool("--test-fork -L", &status);
    EXPECT_EQ(status, 0) << fork;
    EXPECT_NE(fork.find("*** Calling C_Initialize in forked child process ***"), std::string::npos) << fork;
    EXPECT_EQ(fork.find("Child process exited with status"), std::string::npos) << fork;
    EXPECT_NE(fork.find(qvtest::rigReaderName(0)), std::string::npos) << fork;
}

// --test-threads: three threads initialise (two racing with and without OS
// locking), ask the library information, the slot list and the token of
// slot index 0.
TEST_F(ModuleRig, Pkcs11ToolThreads)
{
    int status = -1;
    // The third thread waits until the main thread's C_Initialize (with
    // its quiet second) is over.
    const std::string threads =
        tool("--test-threads ILGISLT0 --test-threads INGISLT0 --test-threads P5GISLT0 -L", &status);
    EXPECT_EQ(status, 0) << threads;
    EXPECT_EQ(threads.find("Unknown test"), std::string::npos) << threads;
    const auto count = [&threads](const std::string &text) {
        std::size_t n = 0;
        for (auto at = threads.find(text); at != std::string::npos; at = threads.find(text, at + 1))
            ++n;
        return n;
    };
    // Of the three racing initialisations one succeeds.
    EXPECT_EQ(count("C_Initialize returned CKR_OK") + count("C_Initialize  returned CKR_OK") +
                  count("Main C_Initialize(NULL) rv:CKR_OK"),
              1u)
        << threads;
    EXPECT_EQ(count("C_GetInfo returned CKR_OK"), 3u) << threads;
    EXPECT_EQ(count("C_GetTokenInfo from slot_index 0"), 3u) << threads;
    EXPECT_EQ(count("returning rv = 0"), 3u) << threads;
    EXPECT_NE(threads.find("all threads have ended"), std::string::npos) << threads;
    EXPECT_NE(threads.find(qvtest::rigReaderName(0)), std::string::npos) << threads;
}

// How pkcs11-tool renders a mechanism's information: the key sizes when
// either is set, then one word per flag.
std::string toolMechanism(const CK_MECHANISM_INFO &info)
{
    std::ostringstream line;
    if (info.ulMinKeySize != 0 || info.ulMaxKeySize != 0)
        line << ", keySize={" << info.ulMinKeySize << ',' << info.ulMaxKeySize << '}';
    const std::pair<CK_FLAGS, const char *> words[] = {{CKF_HW, "hw"},
                                                       {CKF_ENCRYPT, "encrypt"},
                                                       {CKF_DECRYPT, "decrypt"},
                                                       {CKF_DIGEST, "digest"},
                                                       {CKF_SIGN, "sign"},
                                                       {CKF_SIGN_RECOVER, "sign_recover"},
                                                       {CKF_VERIFY, "verify"},
                                                       {CKF_VERIFY_RECOVER, "verify_recover"},
                                                       {CKF_GENERATE, "generate"},
                                                       {CKF_GENERATE_KEY_PAIR, "generate_key_pair"}};
    for (const auto &word : words)
        if (info.flags & word.first)
            line << ", " << word.second;
    return line.str();
}

// pkcs11-tool -L and -M, verbose so that it shows the label and serial
// number of the uninitialised token too, against the service's reader
// names, label and serial number and the tables' mechanisms, in the list's
// ascending order.
TEST_F(ModuleRig, Pkcs11ToolAgreesWithService)
{
    int status = -1;
    const std::string out = tool("-v -L -M", &status);
    EXPECT_EQ(status, 0) << out;
    const ServiceView &view = service();
    ASSERT_FALSE(view.application.empty()) << view.paths;

    std::map<std::string, std::map<std::string, std::string>> slots; // by description: field to value
    std::vector<std::string> mechanisms;
    std::string slot;
    bool listing = false;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, 5, "Slot ") == 0 && line.find("): ") != std::string::npos) {
            slot = trimmed(line.substr(line.find("): ") + 3));
            slots[slot];
            listing = false;
        } else if (line == "Supported mechanisms:") {
            listing = true;
        } else if (listing && line.compare(0, 2, "  ") == 0) {
            mechanisms.push_back(line.substr(2));
        } else if (!slot.empty() && line.compare(0, 2, "  ") == 0) {
            // "  token label        : X", "  flags:         Y"
            const auto colon = line.find(':');
            slots[slot][trimmed(line.substr(2, colon == std::string::npos ? std::string::npos : colon - 2))] =
                colon == std::string::npos ? std::string() : trimmed(line.substr(colon + 1));
        } else {
            slot.clear();
        }
    }
    ASSERT_EQ(slots.size(), 2u) << out;
    ASSERT_EQ(slots.count(view.readers[0]), 1u) << view.readers[0] << '\n' << out;
    ASSERT_EQ(slots.count(view.readers[1]), 1u) << view.readers[1] << '\n' << out;
    EXPECT_NE(slots[view.readers[0]]["flags"].find("token present"), std::string::npos) << out;
    EXPECT_EQ(slots[view.readers[0]]["token label"], field(view.label, 32)) << out;
    EXPECT_EQ(slots[view.readers[0]]["token manufacturer"], field(view.manufacturer, 32)) << out;
    EXPECT_EQ(slots[view.readers[0]]["token model"], field(view.model, 16)) << out;
    EXPECT_EQ(slots[view.readers[0]]["serial num"], field(view.serial, 16)) << out;
    EXPECT_EQ(slots[view.readers[1]]["flags"].find("token present"), std::string::npos) << out;
    EXPECT_EQ(slots[view.readers[1]].count("token label"), 0u) << out;

    const MechanismList expected = expectedMechanisms(view.algorithms);
    ASSERT_EQ(mechanisms.size(), expected.size()) << out;
    auto line = mechanisms.begin();
    for (const auto &entry : expected) {
        // The name is pkcs11-tool's own; what follows it is compared.
        const auto comma = line->find(", ");
        EXPECT_EQ(comma == std::string::npos ? std::string() : line->substr(comma), toolMechanism(entry.second))
            << "type 0x" << std::hex << entry.first << ": " << *line;
        ++line;
    }
}

// --test-hotplug: pkcs11-tool lists the slots each time it reads a line;
// a card inserted into reader 1 shows as a token there in a later listing,
// and its removal empties the slot again. The driver sends lines until each
// move shows, so the listings run: empty, (empty...), token, (token...), empty.
TEST_F(ModuleRig, Pkcs11ToolHotplug)
{
    int status = -1;
    const std::string out = run("timeout 120 env " + prefix_ + "/usr/bin/python3 '" + std::string(HOTPLUG_SCRIPT) +
                                    "' '" + kModule + "' '" + RIG_SCRIPTS + "/rig-card.sh' '" +
                                    qvtest::rigReaderName(1) + "'",
                                &status);
    EXPECT_EQ(status, 0) << out;
    // The listing after each line, and what it shows under reader 1; the
    // C_WaitForSlotEvent round that follows ends at once without input.
    const std::string polled = out.substr(0, out.find("Testing card detection using C_WaitForSlotEvent()"));
    std::vector<std::string> rounds;
    const std::string prompt = "Please press return to continue";
    for (auto at = polled.find(prompt); at != std::string::npos;) {
        const auto next = polled.find(prompt, at + 1);
        rounds.push_back(polled.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    const auto reader1 = [](const std::string &round) {
        const auto slot = round.find(qvtest::rigReaderName(1));
        if (slot == std::string::npos)
            return std::string("not listed");
        const auto line = round.find('\n', slot);
        return round.compare(line + 1, 9, "  (empty)") == 0 ? std::string("empty") : std::string("token");
    };
    // The last round is the prompt answered with "x".
    ASSERT_GE(rounds.size(), 4u) << out;
    std::vector<std::string> states;
    for (std::size_t i = 0; i + 1 < rounds.size(); ++i) {
        if (states.empty() || states.back() != reader1(rounds[i]))
            states.push_back(reader1(rounds[i]));
    }
    EXPECT_EQ(states, (std::vector<std::string>{"empty", "token", "empty"})) << out;
}

// PyKCS11: the queries, the length conventions it uses, and
// waitForSlotEvent without blocking and blocking in a thread that a card
// inserted into reader 1 wakes. Runs last: it leaves reader 1 with a card.
TEST_F(ModuleRig, PyKcs11Queries)
{
    int status = -1;
    const std::string out = run("timeout 90 env " + prefix_ + "/usr/bin/python3 '" + std::string(PYKCS11_SCRIPT) +
                                    "' '" + kModule + "' '" + RIG_SCRIPTS + "'",
                                &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("info Tarvo | Veldmark Management Suite PKCS11 | 2.20"), std::string::npos) << out;
    EXPECT_NE(out.find(qvtest::rigReaderName(0)), std::string::npos) << out;
    EXPECT_NE(out.find(qvtest::rigReaderName(1)), std::string::npos) << out;
    EXPECT_NE(out.find("present 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\ntoken "), std::string::npos) << out;
    // As many information lines as listed mechanisms, and some of them.
    const auto listed = out.find("mechanisms ");
    ASSERT_NE(listed, std::string::npos) << out;
    const unsigned long count = std::strtoul(out.c_str() + listed + 11, nullptr, 10);
    EXPECT_GT(count, 0u) << out;
    std::size_t lines = 0;
    for (auto at = out.find("\nmechanism "); at != std::string::npos; at = out.find("\nmechanism ", at + 1))
        ++lines;
    EXPECT_EQ(lines, count) << out;
    // The slots, the token and its mechanisms as the service and the
    // module's tables give them.
    const ServiceView &view = service();
    ASSERT_FALSE(view.application.empty()) << view.paths;
    std::map<std::string, std::string> descriptions; // slot ID to description
    std::string token;
    MechanismList reported;
    std::istringstream printed(out);
    for (std::string line; std::getline(printed, line);) {
        std::istringstream words(line);
        std::string what, id;
        words >> what >> id;
        std::string rest;
        std::getline(words, rest);
        if (what == "slot")
            descriptions[id] = trimmed(rest);
        else if (what == "token")
            token = descriptions[id] + " | " + trimmed(rest);
        else if (what == "mechanism" && rest.find("unnamed") == std::string::npos) {
            std::istringstream fields(rest);
            CK_MECHANISM_INFO info{};
            std::string type;
            fields >> info.ulMinKeySize >> info.ulMaxKeySize >> info.flags >> type;
            reported[std::stoul(type, nullptr, 16)] = info;
        }
    }
    std::set<std::string> readers;
    for (const auto &entry : descriptions)
        readers.insert(entry.second);
    EXPECT_EQ(readers, (std::set<std::string>{view.readers[0], view.readers[1]})) << out;
    EXPECT_EQ(token, view.readers[0] + " | " + field(view.label, 32) + " | " + field(view.serial, 16)) << out;
    const MechanismList expected = expectedMechanisms(view.algorithms);
    EXPECT_EQ(reported.size(), expected.size()) << out;
    for (const auto &entry : expected) {
        const auto found = reported.find(entry.first);
        ASSERT_NE(found, reported.end()) << "type 0x" << std::hex << entry.first << '\n' << out;
        EXPECT_EQ(found->second.ulMinKeySize, entry.second.ulMinKeySize) << std::hex << entry.first;
        EXPECT_EQ(found->second.ulMaxKeySize, entry.second.ulMaxKeySize) << std::hex << entry.first;
        EXPECT_EQ(found->second.flags, entry.second.flags) << std::hex << entry.first;
    }
    EXPECT_NE(out.find("dont_block CKR_NO_EVENT"), std::string::npos) << out;
    const auto woken = out.find("woken ");
    ASSERT_NE(woken, std::string::npos) << out;
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(out[woken + 6]))) << out;
}

} // namespace
