// The connection channel against a scripted stand-in for the card calls of
// pcsc-lite: the executable's own definitions take the place of the library's,
// so the paths the rig cannot provoke (a reset warning at construction, the
// state of the receive buffer after an exchange) can be checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <PCSC/winscard.h>
#include <boost/exception/get_error_info.hpp>

#include "PcscConnectionChannelImpl.h"
#include "ifd/IFDException.h"

namespace
{

struct StatusAnswer {
    LONG result;
    std::vector<unsigned char> atr;
    DWORD protocol;
};

// What the stand-in answers and what it was asked.
struct FakeService {
    std::deque<StatusAnswer> status;
    LONG result = SCARD_S_SUCCESS; // of transmit, control, transactions, disconnect, reconnect
    std::vector<unsigned char> response;
    DWORD reconnectProtocol = SCARD_PROTOCOL_T1;

    std::vector<std::string> calls;
    const SCARD_IO_REQUEST *sendPci = nullptr;
    DWORD controlCode = 0;
    DWORD receiveCapacity = 0;
    unsigned char *receiveBuffer = nullptr;
    DWORD disposition = 0xFFFF;
    DWORD shareMode = 0;
};

FakeService fake;

// Another program's transaction on the card. pcsc-lite's client, told not to
// block, answers a status read, a transmission or a reconnect with a sharing
// violation at once; it asks again and again from inside a transaction's
// begin until the program lets go or the handle ends, which a watch does
// from a thread of its own.
struct OtherTransaction {
    std::mutex mutex;
    std::condition_variable changed;
    bool on = false;
    // The program begins its transaction just as ours is asked for, after
    // our status read found the card free.
    bool beginsWithOurs = false;
    bool disconnected = false;
    int disconnects = 0;

    // A call refused at once while the program holds the card.
    bool refuses()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return on && !disconnected;
    }
    // Inside a call that waits for the card: its answer.
    LONG wait(LONG otherwise)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return !on || disconnected; });
        return disconnected ? SCARD_E_INVALID_HANDLE : otherwise;
    }
    void end()
    {
        std::lock_guard<std::mutex> guard(mutex);
        on = false;
        changed.notify_all();
    }
} other;

LONG answer(unsigned char *buffer, DWORD capacity, LPDWORD length)
{
    fake.receiveBuffer = buffer;
    fake.receiveCapacity = capacity;
    // Fill the buffer even on failure, as a driver may, so that wiping shows.
    std::fill(buffer, buffer + capacity, 0xA5);
    std::copy(fake.response.begin(), fake.response.end(), buffer);
    *length = static_cast<DWORD>(fake.response.size());
    return fake.result;
}

} // namespace

extern "C" {

LONG SCardStatus(SCARDHANDLE, LPSTR, LPDWORD, LPDWORD, LPDWORD protocol, LPBYTE atr, LPDWORD atrLength)
{
    fake.calls.push_back("SCardStatus");
    if (other.refuses())
        return SCARD_E_SHARING_VIOLATION;
    // A status read a test did not plan (a begin's look at the card).
    if (fake.status.empty())
        return SCARD_S_SUCCESS;
    StatusAnswer a = fake.status.front();
    fake.status.pop_front();
    // A reset warning leaves the buffers alone.
    if (a.result == SCARD_S_SUCCESS) {
        std::copy(a.atr.begin(), a.atr.end(), atr);
        *atrLength = static_cast<DWORD>(a.atr.size());
        *protocol = a.protocol;
    }
    return a.result;
}

LONG SCardTransmit(SCARDHANDLE, const SCARD_IO_REQUEST *pci, LPCBYTE, DWORD, SCARD_IO_REQUEST *, LPBYTE buffer,
                   LPDWORD length)
{
    fake.calls.push_back("SCardTransmit");
    if (other.refuses())
        return SCARD_E_SHARING_VIOLATION;
    fake.sendPci = pci;
    return answer(buffer, *length, length);
}

LONG SCardControl(SCARDHANDLE, DWORD code, LPCVOID, DWORD, LPVOID buffer, DWORD capacity, LPDWORD length)
{
    fake.calls.push_back("SCardControl");
    fake.controlCode = code;
    return answer(static_cast<unsigned char *>(buffer), capacity, length);
}

LONG SCardReconnect(SCARDHANDLE, DWORD share, DWORD, DWORD initialization, LPDWORD protocol)
{
    fake.calls.push_back("SCardReconnect");
    if (other.refuses())
        return SCARD_E_SHARING_VIOLATION;
    fake.shareMode = share;
    fake.disposition = initialization;
    if (fake.result == SCARD_S_SUCCESS)
        *protocol = fake.reconnectProtocol;
    return fake.result;
}

LONG SCardDisconnect(SCARDHANDLE, DWORD disposition)
{
    {
        std::lock_guard<std::mutex> guard(other.mutex);
        if (other.on) {
            // From the watch's thread, while the call waits: its own record.
            other.disconnected = true;
            ++other.disconnects;
            fake.disposition = disposition;
            other.changed.notify_all();
            return SCARD_S_SUCCESS;
        }
    }
    fake.calls.push_back("SCardDisconnect");
    fake.disposition = disposition;
    return fake.result;
}

LONG SCardBeginTransaction(SCARDHANDLE)
{
    fake.calls.push_back("SCardBeginTransaction");
    {
        std::lock_guard<std::mutex> guard(other.mutex);
        if (other.beginsWithOurs)
            other.on = true;
    }
    return other.wait(fake.result);
}

LONG SCardEndTransaction(SCARDHANDLE, DWORD)
{
    fake.calls.push_back("SCardEndTransaction");
    return fake.result;
}
}

namespace
{

using ifd::plugin::pcsc::PcscConnectionChannelImpl;

const std::vector<unsigned char> kAtrT1 = {0x3B, 0x82, 0x01, 0x51, 0x56, 0xC4};
const std::vector<unsigned char> kAtrAfterReset = {0x3B, 0x02, 0x51, 0x56};

class ChannelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fake = FakeService();
        std::lock_guard<std::mutex> guard(other.mutex);
        other.on = other.beginsWithOurs = other.disconnected = false;
        other.disconnects = 0;
    }

    std::unique_ptr<PcscConnectionChannelImpl> open(bool borrowed = false)
    {
        fake.status.push_back({SCARD_S_SUCCESS, kAtrT1, SCARD_PROTOCOL_T1});
        auto channel = std::make_unique<PcscConnectionChannelImpl>(7, borrowed);
        fake.calls.clear();
        return channel;
    }

    static bool wiped(std::size_t from, std::size_t to)
    {
        return std::all_of(fake.receiveBuffer + from, fake.receiveBuffer + to, [](unsigned char b) { return b == 0; });
    }
};

TEST_F(ChannelTest, ResetWarningAtConnectionReconnectsAndReadsTheAtrAgain)
{
    fake.status.push_back({SCARD_W_RESET_CARD, {}, 0});
    fake.status.push_back({SCARD_S_SUCCESS, kAtrAfterReset, SCARD_PROTOCOL_T0});
    fake.reconnectProtocol = SCARD_PROTOCOL_T0;
    PcscConnectionChannelImpl channel(7, false);
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"SCardStatus", "SCardReconnect", "SCardStatus"}));
    EXPECT_EQ(fake.shareMode, static_cast<DWORD>(SCARD_SHARE_SHARED));
    EXPECT_EQ(fake.disposition, static_cast<DWORD>(SCARD_LEAVE_CARD));
    EXPECT_EQ(channel.getATR().toString(), "3B025156");
    EXPECT_EQ(channel.getProtocol(), "T=0");
}

TEST_F(ChannelTest, FailedStatusLeavesTheConnectionOpen)
{
    fake.status.push_back({SCARD_E_NO_SMARTCARD, {}, 0});
    try {
        PcscConnectionChannelImpl channel(7, false);
        FAIL() << "channel built";
    } catch (const ifd::IFDException &e) {
        EXPECT_STREQ(*boost::get_error_info<ifd::tag_function>(e), "SCardStatus");
        EXPECT_EQ(*boost::get_error_info<ifd::tag_errno>(e), static_cast<long>(SCARD_E_NO_SMARTCARD));
    }
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"SCardStatus"}));
}

TEST_F(ChannelTest, ExchangeWipesTheUsedPartOfTheReceiveBuffer)
{
    auto channel = open();
    fake.response = {0x01, 0x02, 0x03, 0x90, 0x00};
    const unsigned char select[] = {0x00, 0xA4, 0x00, 0x0C};
    auto response = channel->transmit(qv::CommandAPDU(sizeof select, select), false);
    EXPECT_EQ(response->toHex(), "0102039000");
    EXPECT_EQ(fake.sendPci, SCARD_PCI_T1);
    EXPECT_EQ(fake.receiveCapacity, 65538u);
    EXPECT_TRUE(wiped(0, fake.response.size()));
}

TEST_F(ChannelTest, FailedExchangeWipesTheWholeBuffer)
{
    struct {
        LONG code;
        bool reset;
    } cases[] = {{SCARD_W_RESET_CARD, true},
                 {SCARD_W_UNPOWERED_CARD, true},
                 {SCARD_W_REMOVED_CARD, false},
                 {SCARD_E_INSUFFICIENT_BUFFER, false}};
    for (const auto &c : cases) {
        for (bool control : {false, true}) {
            auto channel = open();
            fake.result = c.code;
            fake.response = {0x6A, 0x82};
            const unsigned char command[] = {0x00, 0xB0, 0x00, 0x00, 0x00};
            bool reset = false;
            std::string function;
            try {
                channel->transmit(qv::CommandAPDU(sizeof command, command), control);
                ADD_FAILURE() << "no exception";
            } catch (const ifd::plugin::CardResetException &e) {
                reset = true;
                function = *boost::get_error_info<ifd::tag_function>(e);
            } catch (const ifd::IFDException &e) {
                function = *boost::get_error_info<ifd::tag_function>(e);
            }
            EXPECT_EQ(reset, c.reset) << std::hex << c.code;
            EXPECT_EQ(function, control ? "SCardControl" : "SCardTransmit");
            EXPECT_TRUE(wiped(0, 65538)) << std::hex << c.code;
            fake.result = SCARD_S_SUCCESS;
        }
    }
}

TEST_F(ChannelTest, ControlPassesTheCodeAndTheReaderAnswer)
{
    auto channel = open();
    fake.response = {0x06, 0x04, 0x42, 0x33, 0x00, 0x06};
    qv::CommandAPDU request(0, nullptr);
    request.setControlCode(0x42000D48);
    auto answer = channel->transmit(request, true);
    EXPECT_EQ(fake.controlCode, 0x42000D48u);
    EXPECT_EQ(fake.receiveCapacity, 65538u);
    EXPECT_EQ(answer->toHex(), "060442330006");
    EXPECT_TRUE(wiped(0, fake.response.size()));
}

TEST_F(ChannelTest, SendRecordFollowsTheActiveProtocol)
{
    struct {
        DWORD protocol;
        const SCARD_IO_REQUEST *pci;
        const char *name;
    } cases[] = {
        {SCARD_PROTOCOL_T0, SCARD_PCI_T0, "T=0"}, {SCARD_PROTOCOL_T1, SCARD_PCI_T1, "T=1"}, {0, SCARD_PCI_RAW, "RAW"}};
    for (const auto &c : cases) {
        fake.status.push_back({SCARD_S_SUCCESS, kAtrT1, c.protocol});
        PcscConnectionChannelImpl channel(7, false);
        fake.response = {0x90, 0x00};
        const unsigned char command[] = {0x00, 0xA4, 0x00, 0x0C};
        channel.transmit(qv::CommandAPDU(sizeof command, command), false);
        EXPECT_EQ(fake.sendPci, c.pci) << c.name;
        EXPECT_EQ(channel.getProtocol(), c.name);
    }
}

TEST_F(ChannelTest, CloseAndDestructionEndTheConnectionOnce)
{
    {
        auto channel = open();
        channel->close(ifd::UnpowerCard);
        EXPECT_EQ(fake.disposition, static_cast<DWORD>(SCARD_UNPOWER_CARD));
        EXPECT_EQ(channel->handle(), 0);
    }
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"SCardDisconnect"}));

    fake.calls.clear();
    open().reset();
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"SCardDisconnect"}));
    EXPECT_EQ(fake.disposition, static_cast<DWORD>(SCARD_LEAVE_CARD));

    // A failing disconnect leaves the channel open and the destructor quiet.
    fake.calls.clear();
    {
        auto channel = open();
        fake.result = SCARD_E_INVALID_HANDLE;
        EXPECT_THROW(channel->close(ifd::LeaveCard), ifd::IFDException);
        EXPECT_NE(channel->handle(), 0);
    }
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"SCardDisconnect", "SCardDisconnect"}));
}

TEST_F(ChannelTest, BorrowedConnectionIsNeverEnded)
{
    {
        auto channel = open(true);
        channel->close(static_cast<ifd::DispositionAction>(3)); // not even checked
        channel->close(ifd::ResetCard);
    }
    EXPECT_TRUE(fake.calls.empty());
}

TEST_F(ChannelTest, ReconnectTakesTheNewProtocol)
{
    auto channel = open();
    fake.reconnectProtocol = SCARD_PROTOCOL_T0;
    channel->reconnect(ifd::ResetCard, true);
    EXPECT_EQ(fake.shareMode, static_cast<DWORD>(SCARD_SHARE_EXCLUSIVE));
    EXPECT_EQ(fake.disposition, static_cast<DWORD>(SCARD_RESET_CARD));
    EXPECT_EQ(channel->getProtocol(), "T=0");
    // The ATR stays the one read at construction.
    EXPECT_EQ(channel->getATR().toString(), "3B82015156C4");
}

// Each call that another program's transaction refuses. With a limit, the
// call ends by it with a sharing violation, which the caller may try again
// later, asking again until the limit has run out: a transaction's begin,
// which pcsc-lite repeats itself, asks by a status read first and then lets
// the handle go (left as it is, once), unless others use the connection;
// the others keep the connection. Without a limit a call waits for the
// program, as a plain PC/SC program does.
TEST_F(ChannelTest, CallsThatWaitForAnotherProgramEndByTheThreadsLimit)
{
    const struct {
        const char *name;
        std::function<void(PcscConnectionChannelImpl &)> call;
    } cases[] = {
        {"SCardBeginTransaction", [](PcscConnectionChannelImpl &c) { c.beginTransaction(); }},
        {"SCardTransmit",
         [](PcscConnectionChannelImpl &c) {
             const unsigned char select[] = {0x00, 0xA4, 0x04, 0x00};
             c.transmit(qv::CommandAPDU(sizeof select, select), false);
         }},
        {"SCardReconnect", [](PcscConnectionChannelImpl &c) { c.reconnect(ifd::LeaveCard, false); }},
        {"SCardStatus",
         [](PcscConnectionChannelImpl &) {
             fake.status.push_back({SCARD_S_SUCCESS, kAtrT1, SCARD_PROTOCOL_T1});
             PcscConnectionChannelImpl made(7, false);
         }},
    };
    using Clock = std::chrono::steady_clock;
    for (const auto &c : cases) {
        SetUp();
        auto channel = open();
        {
            std::lock_guard<std::mutex> guard(other.mutex);
            other.on = true;
        }
        channel->limitWaits(300, true);
        const auto began = Clock::now();
        try {
            c.call(*channel);
            ADD_FAILURE() << c.name << " did not fail";
        } catch (const ifd::IFDException &e) {
            const long *code = boost::get_error_info<ifd::tag_errno>(e);
            ASSERT_TRUE(code) << c.name;
            EXPECT_EQ(*code, static_cast<long>(SCARD_E_SHARING_VIOLATION)) << c.name;
        }
        const auto took = Clock::now() - began;
        EXPECT_GE(took, std::chrono::milliseconds(250)) << c.name;
        EXPECT_LT(took, std::chrono::milliseconds(2000)) << c.name;
        const bool begin = std::string(c.name) == "SCardBeginTransaction";
        {
            std::lock_guard<std::mutex> guard(other.mutex);
            EXPECT_EQ(other.disconnects, begin ? 1 : 0) << c.name;
            other.on = false;
        }
        const char *asked = begin ? "SCardStatus" : c.name;
        EXPECT_GT(std::count(fake.calls.begin(), fake.calls.end(), asked), 2) << asked << " was not asked again";
        if (!begin)
            continue;
        EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "SCardBeginTransaction"), 0);
        EXPECT_EQ(fake.disposition, static_cast<DWORD>(SCARD_LEAVE_CARD)) << c.name;
        channel->limitWaits(0, true);
        {
            // The handle is gone: the channel does not end it a second time.
            fake.calls.clear();
            channel.reset();
            EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "SCardDisconnect"), 0) << c.name;
        }
    }

    // A connection that others use too is kept when the begin's limit runs
    // out.
    {
        SetUp();
        auto channel = open();
        {
            std::lock_guard<std::mutex> guard(other.mutex);
            other.on = true;
        }
        channel->limitWaits(300, false);
        EXPECT_THROW(channel->beginTransaction(), ifd::IFDException);
        std::lock_guard<std::mutex> guard(other.mutex);
        EXPECT_EQ(other.disconnects, 0);
        other.on = false;
    }

    // No limit: the call waits until the other program lets go.
    for (const auto &c : cases) {
        SetUp();
        auto channel = open();
        {
            std::lock_guard<std::mutex> guard(other.mutex);
            other.on = true;
        }
        fake.response = {0x90, 0x00};
        fake.status.push_back({SCARD_S_SUCCESS, kAtrT1, SCARD_PROTOCOL_T1});
        channel->limitWaits(0, true);
        std::thread letGo([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            other.end();
        });
        const auto began = Clock::now();
        EXPECT_NO_THROW(c.call(*channel)) << c.name;
        EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(550)) << c.name;
        letGo.join();
        EXPECT_EQ(other.disconnects, 0) << c.name;
    }
}

// The program begins its transaction between our status read, which found
// the card free, and our begin, which pcsc-lite then repeats for as long as
// the program likes. A connection nobody else uses is ended once the limit
// has run out (left as it is, once), so that the program may take the card;
// one that others use too is kept, and the begin waits for the program.
TEST_F(ChannelTest, ABeginOvertakenByAnotherProgramEndsOnlyAConnectionOfItsOwn)
{
    using Clock = std::chrono::steady_clock;
    for (const bool mayEnd : {true, false}) {
        SetUp();
        auto channel = open();
        {
            std::lock_guard<std::mutex> guard(other.mutex);
            other.beginsWithOurs = true;
        }
        channel->limitWaits(300, mayEnd);
        std::thread letGo([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(900));
            other.end();
        });
        const auto began = Clock::now();
        long code = 0;
        try {
            channel->beginTransaction();
        } catch (const ifd::IFDException &e) {
            const long *found = boost::get_error_info<ifd::tag_errno>(e);
            code = found ? *found : -1;
        }
        const auto took = Clock::now() - began;
        letGo.join();
        {
            std::lock_guard<std::mutex> guard(other.mutex);
            if (mayEnd) {
                EXPECT_EQ(code, static_cast<long>(SCARD_E_SHARING_VIOLATION));
                EXPECT_LT(took, std::chrono::milliseconds(800));
                EXPECT_EQ(other.disconnects, 1);
                EXPECT_EQ(fake.disposition, static_cast<DWORD>(SCARD_LEAVE_CARD));
            } else {
                EXPECT_EQ(code, 0);
                EXPECT_GE(took, std::chrono::milliseconds(850));
                EXPECT_EQ(other.disconnects, 0);
            }
            other.beginsWithOurs = false;
            other.disconnected = false;
        }
        if (mayEnd) {
            // The handle is gone: the channel does not end it a second time.
            fake.calls.clear();
            channel->limitWaits(0, true);
            channel.reset();
            EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "SCardDisconnect"), 0);
        }
    }
}

} // namespace
