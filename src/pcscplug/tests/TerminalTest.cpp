// Terminal and factory against a scripted stand-in for pcsc-lite: readers
// with PIN pads, displays and attributes that vpcd does not have, and every
// result code the Parts map.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <PCSC/reader.h>
#include <PCSC/winscard.h>
#include <boost/exception/get_error_info.hpp>

#include "PcscTerminalFactoryImpl.h"
#include "PcscTerminalImpl.h"
#include "ifd/IFDException.h"

namespace
{

typedef std::vector<unsigned char> Bytes;

struct Answer {
    LONG result;
    Bytes bytes;
};

struct FakeReader {
    std::deque<LONG> establish;                       // results; success when empty
    std::deque<std::pair<LONG, DWORD>> statusChange;  // result and event state; present when empty
    std::deque<std::pair<LONG, std::string>> listing; // results of SCardListReaders, with the names
    LONG connectResult = SCARD_S_SUCCESS;
    std::map<DWORD, Answer> attributes; // missing: not supported
    std::map<DWORD, Answer> control;    // missing: not supported
    DWORD currentStateSeen = 0;
    DWORD shareMode = 0xFFFF;
    DWORD protocols = 0xFFFF;
    DWORD connectProtocol = SCARD_PROTOCOL_T1; // answered by SCardConnect
    DWORD statusProtocol = SCARD_PROTOCOL_T1;  // answered by SCardStatus
    std::vector<std::string> calls;
    std::map<DWORD, int> attributeQueries;
    SCARDCONTEXT nextContext = 100;
    SCARDCONTEXT connectContext = 0; // of the last SCardConnect
    SCARDCONTEXT statusContext = 0;  // of the last SCardGetStatusChange
};

FakeReader fake;

// Another program's transaction on the card: pcscd holds every connection
// back until it ends. Connections are asked for on threads of the terminal's
// own, so the stand-in's record is kept under a lock while one runs.
struct HeldBack {
    std::mutex mutex;
    std::condition_variable changed;
    bool on = false;

    void set(bool value)
    {
        std::lock_guard<std::mutex> guard(mutex);
        on = value;
        changed.notify_all();
    }
} heldBack;
std::mutex recordMutex;

void record(const std::string &call)
{
    std::lock_guard<std::mutex> guard(recordMutex);
    fake.calls.push_back(call);
}

std::vector<std::string> callsSoFar()
{
    std::lock_guard<std::mutex> guard(recordMutex);
    return fake.calls;
}

LONG copyAnswer(const std::map<DWORD, Answer> &table, DWORD key, unsigned char *buffer, DWORD capacity, LPDWORD length)
{
    auto it = table.find(key);
    if (it == table.end())
        return SCARD_E_UNSUPPORTED_FEATURE;
    if (it->second.result != SCARD_S_SUCCESS)
        return it->second.result;
    if (it->second.bytes.size() > capacity)
        return SCARD_E_INSUFFICIENT_BUFFER;
    std::copy(it->second.bytes.begin(), it->second.bytes.end(), buffer);
    *length = static_cast<DWORD>(it->second.bytes.size());
    return SCARD_S_SUCCESS;
}

} // namespace

extern "C" {

LONG SCardEstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context)
{
    record("SCardEstablishContext");
    LONG rv = SCARD_S_SUCCESS;
    if (!fake.establish.empty()) {
        rv = fake.establish.front();
        fake.establish.pop_front();
    }
    if (rv == SCARD_S_SUCCESS)
        *context = fake.nextContext++;
    return rv;
}

LONG SCardReleaseContext(SCARDCONTEXT context)
{
    record("SCardReleaseContext " + std::to_string(context));
    return SCARD_S_SUCCESS;
}

LONG SCardCancel(SCARDCONTEXT)
{
    record("SCardCancel");
    return SCARD_S_SUCCESS;
}

LONG SCardGetStatusChange(SCARDCONTEXT context, DWORD, SCARD_READERSTATE *states, DWORD)
{
    record("SCardGetStatusChange");
    fake.statusContext = context;
    fake.currentStateSeen = states[0].dwCurrentState;
    std::pair<LONG, DWORD> a(SCARD_S_SUCCESS, SCARD_STATE_CHANGED | SCARD_STATE_PRESENT);
    if (!fake.statusChange.empty()) {
        a = fake.statusChange.front();
        fake.statusChange.pop_front();
    }
    if (a.first == SCARD_S_SUCCESS)
        states[0].dwEventState = a.second;
    return a.first;
}

LONG SCardConnect(SCARDCONTEXT context, LPCSTR, DWORD share, DWORD protocols, LPSCARDHANDLE card, LPDWORD active)
{
    record("SCardConnect");
    {
        std::unique_lock<std::mutex> lock(heldBack.mutex);
        heldBack.changed.wait(lock, [] { return !heldBack.on; });
    }
    std::lock_guard<std::mutex> guard(recordMutex);
    fake.connectContext = context;
    fake.shareMode = share;
    fake.protocols = protocols;
    if (fake.connectResult == SCARD_S_SUCCESS) {
        *card = 55;
        *active = protocols ? fake.connectProtocol : 0;
    }
    return fake.connectResult;
}

LONG SCardDisconnect(SCARDHANDLE, DWORD disposition)
{
    record("SCardDisconnect " + std::to_string(disposition));
    return SCARD_S_SUCCESS;
}

LONG SCardBeginTransaction(SCARDHANDLE)
{
    record("SCardBeginTransaction");
    return SCARD_S_SUCCESS;
}

LONG SCardEndTransaction(SCARDHANDLE, DWORD disposition)
{
    record("SCardEndTransaction " + std::to_string(disposition));
    return SCARD_S_SUCCESS;
}

LONG SCardStatus(SCARDHANDLE, LPSTR, LPDWORD, LPDWORD, LPDWORD protocol, LPBYTE atr, LPDWORD atrLength)
{
    record("SCardStatus");
    atr[0] = 0x3B;
    atr[1] = 0x00;
    *atrLength = 2;
    *protocol = fake.statusProtocol;
    return SCARD_S_SUCCESS;
}

LONG SCardGetAttrib(SCARDHANDLE, DWORD attribute, LPBYTE buffer, LPDWORD length)
{
    std::lock_guard<std::mutex> guard(recordMutex);
    ++fake.attributeQueries[attribute];
    return copyAnswer(fake.attributes, attribute, buffer, *length, length);
}

LONG SCardControl(SCARDHANDLE, DWORD code, LPCVOID, DWORD, LPVOID buffer, DWORD capacity, LPDWORD length)
{
    record("SCardControl " + std::to_string(code));
    return copyAnswer(fake.control, code, static_cast<unsigned char *>(buffer), capacity, length);
}

LONG SCardListReaders(SCARDCONTEXT, LPCSTR, LPSTR names, LPDWORD length)
{
    record("SCardListReaders");
    std::pair<LONG, std::string> a = fake.listing.front();
    fake.listing.pop_front();
    if (a.first != SCARD_S_SUCCESS)
        return a.first;
    if (names)
        std::copy(a.second.begin(), a.second.end(), names);
    *length = static_cast<DWORD>(a.second.size());
    return SCARD_S_SUCCESS;
}
}

namespace
{

using ifd::IFDException;
using ifd::plugin::CanceledException;
using ifd::plugin::NoServiceException;
using ifd::plugin::pcsc::PcscTerminalFactoryImpl;
using ifd::plugin::pcsc::PcscTerminalImpl;

const DWORD kFeatureRequest = CM_IOCTL_GET_FEATURE_REQUEST;
const DWORD kPinProperties = 0x4233000A;
const Bytes kPinPropertiesEntry = {0x0A, 0x04, 0x42, 0x33, 0x00, 0x0A};
const Bytes kVerifyEntry = {0x06, 0x04, 0x42, 0x33, 0x00, 0x06};
const Bytes kTlvEntry = {0x12, 0x04, 0x42, 0x33, 0x00, 0x12};

Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

long errnoOf(const boost::exception &e)
{
    const long *code = boost::get_error_info<ifd::tag_errno>(e);
    return code ? *code : -1;
}

class FakeTest : public ::testing::Test
{
protected:
    void SetUp() override { fake = FakeReader(); }
    // A connection still held back ends before the next test's stand-in.
    void TearDown() override
    {
        heldBack.set(false);
        for (int i = 0; i < 200 && PcscTerminalImpl::abandonedConnects("Reader") > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
};

using Clock = std::chrono::steady_clock;

long millisecondsSince(Clock::time_point began)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count());
}

TEST_F(FakeTest, PinPadAndDisplayFromTheFeatureList)
{
    struct {
        const char *what;
        Answer features;
        Answer pinProperties;
        const char *pinpad;
        const char *display;
    } cases[] = {
        {"no answer", {SCARD_E_UNSUPPORTED_FEATURE, {}}, {SCARD_E_UNSUPPORTED_FEATURE, {}}, "no", "no"},
        {"empty answer", {SCARD_S_SUCCESS, {}}, {SCARD_E_UNSUPPORTED_FEATURE, {}}, "no", "no"},
        {"plain reader with PIN properties",
         {SCARD_S_SUCCESS, join({kPinPropertiesEntry, kTlvEntry})},
         {SCARD_S_SUCCESS, {0x00, 0x00, 0x07, 0x00}},
         "no",
         "no"},
        {"PIN pad without display",
         {SCARD_S_SUCCESS, join({kVerifyEntry, kPinPropertiesEntry})},
         {SCARD_S_SUCCESS, {0x00, 0x00, 0x07, 0x00}},
         "yes",
         "no"},
        {"PIN pad with display",
         {SCARD_S_SUCCESS, join({kVerifyEntry, kPinPropertiesEntry})},
         {SCARD_S_SUCCESS, {0x10, 0x02, 0x07, 0x00}},
         "yes",
         "yes"},
        {"display announced without a PIN pad",
         {SCARD_S_SUCCESS, join({kPinPropertiesEntry})},
         {SCARD_S_SUCCESS, {0x10, 0x02, 0x07, 0x00}},
         "no",
         "yes"},
        {"PIN properties query fails",
         {SCARD_S_SUCCESS, join({kVerifyEntry, kPinPropertiesEntry})},
         {SCARD_E_COMM_DATA_LOST, {}},
         "yes",
         "no"},
        {"PIN properties of the wrong length",
         {SCARD_S_SUCCESS, join({kVerifyEntry, kPinPropertiesEntry})},
         {SCARD_S_SUCCESS, {0x10, 0x02, 0x07, 0x00, 0x00}},
         "yes",
         "no"},
    };
    for (const auto &c : cases) {
        fake = FakeReader();
        fake.control[kFeatureRequest] = c.features;
        fake.control[kPinProperties] = c.pinProperties;
        PcscTerminalImpl terminal("Reader");
        EXPECT_EQ(terminal.getProperty(nullptr, "pinpad"), c.pinpad) << c.what;
        EXPECT_EQ(terminal.getProperty(nullptr, "display"), c.display) << c.what;
        // Once set, the feature request is not repeated.
        fake.calls.clear();
        terminal.getProperties(nullptr);
        for (const std::string &call : fake.calls)
            EXPECT_EQ(call.find("SCardControl"), std::string::npos) << c.what;
    }
}

TEST_F(FakeTest, AttributesFillTheirKeysAndFailuresAreRetried)
{
    fake.attributes[SCARD_ATTR_CHANNEL_ID] = {SCARD_S_SUCCESS, {0x00, 0x00, 0x20, 0x00}};
    fake.attributes[SCARD_ATTR_VENDOR_NAME] = {SCARD_S_SUCCESS, {'A', 'C', 'M', 'E', 0, 'x'}};
    fake.attributes[SCARD_ATTR_VENDOR_IFD_TYPE] = {SCARD_S_SUCCESS, {'P', 'a', 'd', '1'}};
    fake.attributes[SCARD_ATTR_VENDOR_IFD_VERSION] = {SCARD_S_SUCCESS, {0x01, 0x02, 0x00, 0x00}};
    fake.attributes[SCARD_ATTR_VENDOR_IFD_SERIAL_NO] = {SCARD_E_COMM_DATA_LOST, {}};
    PcscTerminalImpl terminal("Reader");
    const auto &p = terminal.getProperties(nullptr);
    EXPECT_EQ(p.at("channel.type"), "USB");
    EXPECT_EQ(p.at("channel.port"), "2097152");
    EXPECT_EQ(p.at("vendor.name"), "ACME");
    EXPECT_EQ(p.at("vendor.type"), "Pad1");
    EXPECT_EQ(p.at("vendor.fw.version"), "513");
    EXPECT_EQ(p.count("vendor.serialnumber"), 0u);

    fake.attributes[SCARD_ATTR_VENDOR_IFD_SERIAL_NO] = {SCARD_S_SUCCESS, {'4', '2', 0}};
    EXPECT_EQ(terminal.getProperty(nullptr, "vendor.serialnumber"), "42");
    // Keys read once are not asked for again.
    EXPECT_EQ(fake.attributeQueries[SCARD_ATTR_VENDOR_NAME], 1);
    EXPECT_EQ(fake.attributeQueries[SCARD_ATTR_VENDOR_IFD_SERIAL_NO], 2);
}

// An attribute the reader answers it does not have (vpcd has none of
// them) is not asked for again: every capability record of a slot asks for
// each key, and each ask re-read every missing attribute from pcscd while
// other clients' calls queued behind the lock that guards them. A failure
// that may pass is asked again.
TEST_F(FakeTest, AttributesTheReaderLacksAreNotAskedForAgain)
{
    struct Case {
        const char *name;
        Answer answer;
        int queries; // after three asks
    };
    const Case cases[] = {
        {"not supported", {SCARD_E_UNSUPPORTED_FEATURE, {}}, 1},
        {"longer than the buffer", {SCARD_S_SUCCESS, Bytes(300, 'x')}, 1},
        {"lost data", {SCARD_E_COMM_DATA_LOST, {}}, 3},
        {"reader failure", {SCARD_E_NOT_TRANSACTED, {}}, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake = FakeReader();
        fake.attributes[SCARD_ATTR_VENDOR_NAME] = {SCARD_S_SUCCESS, {'A', 'C', 'M', 'E', 0}};
        fake.attributes[SCARD_ATTR_VENDOR_IFD_SERIAL_NO] = c.answer;
        PcscTerminalImpl terminal("Reader");
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(terminal.getProperty(nullptr, "vendor.serialnumber"), "");
            EXPECT_EQ(terminal.getProperty(nullptr, "vendor.name"), "ACME");
        }
        EXPECT_EQ(fake.attributeQueries[SCARD_ATTR_VENDOR_IFD_SERIAL_NO], c.queries);
        EXPECT_EQ(fake.attributeQueries[SCARD_ATTR_VENDOR_NAME], 1);
        // An attribute the fake never has: asked once.
        EXPECT_EQ(fake.attributeQueries[SCARD_ATTR_VENDOR_IFD_TYPE], 1);
        EXPECT_EQ(terminal.getProperties(nullptr).count("vendor.serialnumber"), 0u);
    }
}

// A channel's protocol is the one its SCardConnect negotiated. pcsc-lite's
// SCardStatus answers from the reader states that all contexts of the
// process share, which a call on another context may have just overwritten
// with a copy from before the connect: the card then still unpowered, no
// protocol (0), or a protocol of the card before.
TEST_F(FakeTest, AChannelTakesTheProtocolItsConnectNegotiated)
{
    struct {
        DWORD connect;
        DWORD status;
        const char *name;
    } cases[] = {{SCARD_PROTOCOL_T1, 0, "T=1"},
                 {SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T1, "T=0"},
                 {SCARD_PROTOCOL_T1, SCARD_PROTOCOL_T1, "T=1"}};
    for (const auto &c : cases) {
        fake = FakeReader();
        fake.connectProtocol = c.connect;
        fake.statusProtocol = c.status;
        PcscTerminalImpl terminal("Reader");
        std::unique_ptr<ifd::plugin::IConnectionChannel> channel(terminal.openChannel(1, false, false));
        EXPECT_EQ(channel->getProtocol(), c.name) << c.connect << " " << c.status;
    }
}

TEST_F(FakeTest, PropertiesWithoutChannelConnectByCardPresence)
{
    {
        PcscTerminalImpl terminal("Reader");
        fake.calls.clear();
        fake.statusChange.push_back({SCARD_S_SUCCESS, SCARD_STATE_EMPTY});
        terminal.getProperties(nullptr);
        EXPECT_EQ(fake.currentStateSeen, 0u);
        // The presence is read on the state queries' context.
        EXPECT_EQ(fake.statusContext, 101u);
        EXPECT_EQ(fake.shareMode, static_cast<DWORD>(SCARD_SHARE_DIRECT));
        EXPECT_EQ(fake.protocols, 0u);
        // On a context of its own (the terminal's are 100 and 101), inside a
        // transaction of its own, left without disposition and released.
        EXPECT_EQ(fake.connectContext, 102u);
        const std::vector<std::string> reading = {"SCardEstablishContext", "SCardConnect",
                                                  "SCardBeginTransaction", "SCardEndTransaction 0",
                                                  "SCardDisconnect 0",     "SCardReleaseContext 102"};
        std::vector<std::string> seen;
        for (const std::string &call : fake.calls)
            if (std::find(reading.begin(), reading.end(), call) != reading.end())
                seen.push_back(call);
        EXPECT_EQ(seen, reading);
    }
    {
        PcscTerminalImpl terminal("Reader");
        fake.statusChange.push_back({SCARD_S_SUCCESS, SCARD_STATE_PRESENT});
        terminal.getProperties(nullptr);
        EXPECT_EQ(fake.shareMode, static_cast<DWORD>(SCARD_SHARE_SHARED));
        EXPECT_EQ(fake.protocols, static_cast<DWORD>(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1));
    }
    {
        // A failed state query or connection leaves the map as it was.
        PcscTerminalImpl terminal("Reader");
        fake.statusChange.push_back({SCARD_E_NO_SERVICE, 0});
        EXPECT_EQ(terminal.getProperties(nullptr).size(), 3u);
        fake.connectResult = SCARD_E_SHARING_VIOLATION;
        EXPECT_EQ(terminal.getProperties(nullptr).size(), 3u);
        EXPECT_EQ(terminal.getProperty(nullptr, "pinpad"), "");
    }
}

TEST_F(FakeTest, StateWaitResultCodes)
{
    struct {
        LONG code;
        bool canceled;
    } cases[] = {
        {SCARD_E_CANCELLED, true},  {SCARD_E_NO_READERS_AVAILABLE, true}, {SCARD_E_INVALID_VALUE, true},
        {SCARD_E_NO_SERVICE, true}, {SCARD_E_SERVICE_STOPPED, true},      {SCARD_E_SYSTEM_CANCELLED, true},
        {SCARD_F_COMM_ERROR, true}, {SCARD_E_INVALID_HANDLE, false},      {SCARD_E_UNKNOWN_READER, false},
    };
    PcscTerminalImpl terminal("Reader");
    for (const auto &c : cases) {
        fake.statusChange.push_back({c.code, 0});
        try {
            terminal.getState(1, 0x00010022, true);
            ADD_FAILURE() << "no exception for " << std::hex << c.code;
        } catch (const CanceledException &) {
            EXPECT_TRUE(c.canceled) << std::hex << c.code;
        } catch (const IFDException &e) {
            EXPECT_FALSE(c.canceled) << std::hex << c.code;
            EXPECT_STREQ(*boost::get_error_info<ifd::tag_function>(e), "SCardGetStatusChange");
            EXPECT_EQ(errnoOf(e), static_cast<long>(c.code));
        }
    }
}

TEST_F(FakeTest, StateWaitRunsInSlicesUntilAChangeOrAPendingCancel)
{
    PcscTerminalImpl terminal("Reader");
    fake.statusChange = {{SCARD_E_TIMEOUT, 0}, {SCARD_E_TIMEOUT, 0}, {SCARD_S_SUCCESS, 0x00020012}};
    EXPECT_EQ(terminal.getState(1, 0x0001002F, true), 0x00020012u);
    // The four lowest bits of the given state are not passed on.
    EXPECT_EQ(fake.currentStateSeen, 0x00010020u);

    // A cancel with no wait running ends the next wait at its first time-out,
    // and is consumed by it.
    terminal.cancel();
    fake.statusChange = {{SCARD_E_TIMEOUT, 0}, {SCARD_S_SUCCESS, 0x22}};
    EXPECT_THROW(terminal.getState(1, 0x22, false), CanceledException);
    EXPECT_EQ(terminal.getState(1, 0x22, false), 0x22u);

    // A cancelled wait consumes the flag as well.
    terminal.cancel();
    fake.statusChange = {{SCARD_E_CANCELLED, 0}, {SCARD_E_TIMEOUT, 0}, {SCARD_S_SUCCESS, 0x12}};
    EXPECT_THROW(terminal.getState(1, 0x22, true), CanceledException);
    EXPECT_EQ(terminal.getState(1, 0x22, true), 0x12u);
}

TEST_F(FakeTest, TerminalContextsAreReleasedAlsoWhenConstructionFails)
{
    // The wait's and the state queries' contexts: a failure at either
    // releases the one made before it.
    const struct {
        std::deque<LONG> establish;
        std::vector<std::string> calls;
    } cases[] = {
        {{SCARD_E_NO_MEMORY}, {"SCardEstablishContext"}},
        {{SCARD_S_SUCCESS, SCARD_E_NO_MEMORY},
         {"SCardEstablishContext", "SCardEstablishContext", "SCardReleaseContext 100"}},
    };
    for (const auto &c : cases) {
        fake = FakeReader();
        fake.establish = c.establish;
        try {
            PcscTerminalImpl terminal("Reader");
            ADD_FAILURE() << "terminal built";
        } catch (const IFDException &e) {
            EXPECT_STREQ(*boost::get_error_info<ifd::tag_function>(e), "SCardEstablishContext");
            EXPECT_EQ(errnoOf(e), static_cast<long>(SCARD_E_NO_MEMORY));
        }
        EXPECT_EQ(fake.calls, c.calls);
    }

    fake = FakeReader();
    {
        PcscTerminalImpl terminal("Reader");
        // A plain state query on the state queries' context, a cancellable
        // wait on the wait's; each connection on one of its own, released
        // with it after the connection ends.
        terminal.getState(1, 0, false);
        EXPECT_EQ(fake.statusContext, 101u);
        terminal.getState(1, 0, true);
        EXPECT_EQ(fake.statusContext, 100u);
        fake.calls.clear();
        std::unique_ptr<ifd::plugin::IConnectionChannel>(terminal.openChannel(1, false, false)).reset();
        EXPECT_EQ(fake.connectContext, 102u);
        EXPECT_EQ(fake.calls, (std::vector<std::string>{"SCardEstablishContext", "SCardConnect", "SCardStatus",
                                                        "SCardDisconnect 0", "SCardReleaseContext 102"}));
        std::unique_ptr<ifd::plugin::IConnectionChannel>(terminal.openChannel(1, false, false)).reset();
        EXPECT_EQ(fake.connectContext, 103u);
        fake.calls.clear();
    }
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"SCardReleaseContext 101", "SCardReleaseContext 100"}));
}

TEST_F(FakeTest, ListingResultCodes)
{
    PcscTerminalFactoryImpl factory;
    factory.activate();
    const std::string names("Reader A (1) 00 00\0Reader, B\0\0", 30);
    fake.listing = {{SCARD_S_SUCCESS, names}, {SCARD_S_SUCCESS, names}};
    EXPECT_EQ(factory.listTerminalNames(), (std::vector<std::string>{"Reader A (1) 00 00", "Reader, B"}));

    fake.listing = {{SCARD_E_NO_READERS_AVAILABLE, ""}};
    EXPECT_TRUE(factory.listTerminalNames().empty());

    for (LONG code : {SCARD_E_NO_SERVICE, SCARD_E_SERVICE_STOPPED, SCARD_E_SYSTEM_CANCELLED, SCARD_F_COMM_ERROR}) {
        fake.listing = {{code, ""}};
        EXPECT_THROW(factory.listTerminalNames(), NoServiceException) << std::hex << code;
    }
    // A reader that arrives between the size query and the read.
    fake.listing = {{SCARD_S_SUCCESS, names}, {SCARD_E_INSUFFICIENT_BUFFER, ""}};
    try {
        factory.listTerminalNames();
        ADD_FAILURE() << "no exception";
    } catch (const IFDException &e) {
        EXPECT_STREQ(*boost::get_error_info<ifd::tag_function>(e), "SCardListReaders");
        EXPECT_EQ(errnoOf(e), static_cast<long>(SCARD_E_INSUFFICIENT_BUFFER));
    }
}

TEST_F(FakeTest, ActivateRetriesWhileTheServiceIsDown)
{
    PcscTerminalFactoryImpl factory;
    fake.establish = {SCARD_E_NO_SERVICE, SCARD_E_NO_SERVICE, SCARD_S_SUCCESS};
    factory.activate();
    EXPECT_EQ(fake.establish.size(), 0u);
    factory.suspend();
    EXPECT_EQ(fake.calls.back(), "SCardReleaseContext 100");

    fake.establish = {SCARD_E_NO_MEMORY};
    try {
        factory.activate();
        ADD_FAILURE() << "no exception";
    } catch (const IFDException &e) {
        EXPECT_STREQ(*boost::get_error_info<ifd::tag_function>(e), "SCardEstablishContext");
    }
}

// pcscd holds a connection back for as long as another program keeps the
// card in a transaction. The caller waits a second for it, then hears of a
// sharing violation; while that connection is still held back, the next one
// is refused at once rather than waiting too. Once the program lets go, the
// connection nobody waits for any more ends at once, context and all.
TEST_F(FakeTest, AConnectionHeldBackIsGivenUpAfterASecond)
{
    PcscTerminalImpl terminal("Reader");
    heldBack.set(true);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto began = Clock::now();
        try {
            std::unique_ptr<ifd::plugin::IConnectionChannel>(terminal.openChannel(1, false, false));
            ADD_FAILURE() << "connected while held back";
        } catch (const IFDException &e) {
            EXPECT_EQ(errnoOf(e), static_cast<long>(SCARD_E_SHARING_VIOLATION));
        }
        const long took = millisecondsSince(began);
        if (attempt == 0) {
            EXPECT_GE(took, 900);
            EXPECT_LT(took, 2500);
        } else {
            EXPECT_LT(took, 200);
        }
    }
    const auto calls = callsSoFar();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "SCardConnect"), 1);
    EXPECT_EQ(PcscTerminalImpl::abandonedConnects("Reader"), 1u);

    heldBack.set(false);
    for (int i = 0; i < 200 && PcscTerminalImpl::abandonedConnects("Reader") > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(PcscTerminalImpl::abandonedConnects("Reader"), 0u);
    const auto after = callsSoFar();
    const std::vector<std::string> tail(after.end() - 3, after.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"SCardStatus", "SCardDisconnect 0", "SCardReleaseContext 102"}));
    std::unique_ptr<ifd::plugin::IConnectionChannel> channel(terminal.openChannel(1, false, false));
    EXPECT_NE(channel, nullptr);
}

// The reader's attributes without a channel, while pcscd holds the reading's
// connection back: the caller waits a fifth of a second, then answers with
// what is known; later callers do not wait for the same reading again. The
// reading goes on and fills the keys once the card is free.
TEST_F(FakeTest, AttributesHeldBackAnswerWithWhatIsKnown)
{
    fake.attributes[SCARD_ATTR_VENDOR_NAME] = {SCARD_S_SUCCESS, {'A', 'C', 'M', 'E', 0}};
    PcscTerminalImpl terminal("Reader");
    heldBack.set(true);
    auto began = Clock::now();
    EXPECT_EQ(terminal.getProperties(nullptr).size(), 3u);
    long took = millisecondsSince(began);
    EXPECT_GE(took, 150);
    EXPECT_LT(took, 1500);
    began = Clock::now();
    EXPECT_EQ(terminal.getProperty(nullptr, "vendor.name"), "");
    EXPECT_LT(millisecondsSince(began), 200);
    auto calls = callsSoFar();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "SCardConnect"), 1);

    heldBack.set(false);
    for (int i = 0; i < 200 && terminal.readingAttributes(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(terminal.readingAttributes());
    EXPECT_EQ(terminal.getProperty(nullptr, "vendor.name"), "ACME");
    calls = callsSoFar();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "SCardConnect"), 1);
    EXPECT_EQ(calls.back(), "SCardReleaseContext 102");
}

} // namespace
