// Signing on the card rig's test application with the configured key DID
// "K1", whose key is an openssl pair put on the card: the sign harness (a
// plain C client) signs with recovery and copies objects through the
// module, `openssl pkeyutl -verifyrecover` recovers each input, and the
// traced log holds none of the PIN, the data or the signatures; PyKCS11
// signs with each mechanism, in parts and in two sessions at once, and
// digests. Then the entry functions in this process: the remote calls and
// the APDUs of one warm C_Sign, and cardhub killed during C_Sign. One
// cardhub and one card for all of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ClientRigSupport.h"
#include "HarnessChecks.h"
#include "TokenRigSupport.h"
#include "qvtest/ProcessorWaits.h"
#include "tarvopkcs11.h"

namespace
{

using namespace p11rig;
using namespace std::chrono_literals;

const std::string kModule = std::string(LIBRARY_DIR) + "/libtarvopkcs11.so";
const std::string kUserPin = "1234";

CK_BYTE_PTR bytes(const std::string &text)
{
    return reinterpret_cast<CK_BYTE_PTR>(const_cast<char *>(text.data()));
}

// The remote calls the client library traced in the log, by name.
std::vector<std::string> tracedCalls(const std::string &log)
{
    std::vector<std::string> calls;
    const std::string marker = "++ iso24727-C::";
    for (std::size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
        const std::size_t from = at + marker.size();
        calls.push_back(log.substr(from, log.find('(', from) - from));
    }
    return calls;
}

class SignRig : public ::testing::Test, protected RigService
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(prepare());
        int status = -1;
        const std::string made = run("cd '" + work_.path() +
                                         "' && openssl genrsa -out key.pem 2048 && "
                                         "openssl rsa -in key.pem -pubout -out key.pub.pem && "
                                         "printf 'data signed on the rig' > data.bin",
                                     &status);
        ASSERT_EQ(status, 0) << made;
        // The application reports the ten signature algorithms.
        ASSERT_TRUE(
            insertKeyCard(*this, work_.path(),
                          "signatures=1.2.840.113549.1.1.1,1.2.840.113549.1.1.2,1.2.840.113549.1.1.4,"
                          "1.2.840.113549.1.1.5,1.2.840.113549.1.1.14,1.2.840.113549.1.1.11,1.2.840.113549.1.1.12,"
                          "1.2.840.113549.1.1.13,1.3.36.3.3.1.3,1.3.36.3.3.1.2\n"
                          "ciphers=1.2.840.113549.1.1.1\n"));
        configureTestToken();
        ASSERT_EQ(C_GetFunctionList(&f_), CKR_OK);
    }
    void TearDown() override
    {
        if (f_)
            f_->C_Finalize(nullptr);
        finish();
    }
    std::string file(const std::string &name) const { return work_.path() + "/" + name; }

    // The module initialised in this process, the token's first session
    // logged in and K1 found; false when the token did not come.
    bool start() { return f_->C_Initialize(nullptr) == CKR_OK && resume(std::chrono::steady_clock::now() + 20s); }
    // Without initialising again: the first slot with a token, as the
    // clients take it, waited for until `deadline`, then as start().
    bool resume(std::chrono::steady_clock::time_point deadline)
    {
        CK_ULONG count = 0;
        for (;;) {
            std::vector<CK_SLOT_ID> slots(8);
            count = slots.size();
            if (f_->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK)
                count = 0;
            if (count != 0)
                slot_ = slots[0];
            if (count != 0 || std::chrono::steady_clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(20ms);
        }
        if (count == 0 ||
            f_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_) != CKR_OK ||
            f_->C_Login(session_, CKU_USER, bytes(kUserPin), kUserPin.size()) != CKR_OK)
            return false;
        CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
        CK_BYTE id[] = {'K', '1'};
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &privateClass, sizeof privateClass}, {CKA_ID, id, sizeof id}};
        CK_ULONG found = 0;
        if (f_->C_FindObjectsInit(session_, search, 2) != CKR_OK ||
            f_->C_FindObjects(session_, &key_, 1, &found) != CKR_OK || f_->C_FindObjectsFinal(session_) != CKR_OK ||
            found != 1)
            return false;
        // The test application keeps a key's usage in the service's memory:
        // a service started afresh knows K1 without it.
        CK_BBOOL sign = CK_FALSE, yes = CK_TRUE;
        CK_ATTRIBUTE usage = {CKA_SIGN, &sign, sizeof sign};
        if (f_->C_GetAttributeValue(session_, key_, &usage, 1) != CKR_OK)
            return false;
        if (sign == CK_TRUE)
            return true;
        usage.pValue = &yes;
        usageSet_ = true;
        return f_->C_SetAttributeValue(session_, key_, &usage, 1) == CKR_OK;
    }
    // The usage set by resume() reaches the module again as the service's
    // notice of a changed DID, and the module's event thread then reads the
    // token's PIN states from the card, while this thread goes on: a test
    // that counts the APDUs of its next call waits until that is over (the
    // module's trace shows it), however long a loaded machine takes for it.
    // False when it does not end within the minute.
    bool awaitTokenRefresh()
    {
        if (!usageSet_)
            return true;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!has(qvtest::Environment::logMessages(), "-- P11Organizer::handleApplicationModificationEvent")) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        usageSet_ = false;
        return true;
    }
    CK_RV sign(const std::string &data, std::string *signature, bool query = true)
    {
        CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        CK_RV rv = f_->C_SignInit(session_, &mechanism, key_);
        CK_ULONG length = 256;
        if (rv == CKR_OK && query)
            rv = f_->C_Sign(session_, bytes(data), data.size(), nullptr, &length);
        signature->assign(length, '\0');
        if (rv == CKR_OK)
            rv = f_->C_Sign(session_, bytes(data), data.size(), reinterpret_cast<CK_BYTE_PTR>(&(*signature)[0]),
                            &length);
        signature->resize(rv == CKR_OK ? length : 0);
        return rv;
    }
    bool opensslAccepts(const std::string &signature)
    {
        std::ofstream(file("data.sig"), std::ios::binary | std::ios::trunc) << signature;
        int status = -1;
        run("openssl dgst -sha256 -verify '" + file("key.pub.pem") + "' -signature '" + file("data.sig") + "' '" +
                file("data.bin") + "'",
            &status);
        return status == 0;
    }

    CK_FUNCTION_LIST_PTR f_ = nullptr;
    CK_SLOT_ID slot_ = 0;
    CK_SESSION_HANDLE session_ = 0;
    CK_OBJECT_HANDLE key_ = 0;
    bool usageSet_ = false;
    qvtest::TempDir work_;
};

TEST_F(SignRig, ClientsSignAndTheCardServesOneWarmSignature)
{
    int status = -1;
    // The harness: sign-recover, C_Sign and C_VerifyRecover agree; openssl
    // recovers each input; the traced log keeps the secrets out.
    qvtest::Environment::clearLog();
    const std::string harness = run(std::string("timeout 120 '") + SIGN_HARNESS + "' '" + kModule + "' " + kUserPin +
                                        " --id 4B31 --out '" + work_.path() + "'",
                                    &status);
    EXPECT_EQ(status, 0) << harness;
    EXPECT_FALSE(has(harness, "FAIL")) << harness;
    for (const std::string &line : p11harness::expectedLines(256))
        EXPECT_TRUE(has(harness, line)) << line << " in\n" << harness;
    for (std::size_t n : {std::size_t(1), std::size_t(20), std::size_t(51), std::size_t(245)}) {
        const std::string base = file("recover_" + std::to_string(n));
        const std::string recovered = run("openssl pkeyutl -verifyrecover -pubin -inkey '" + file("key.pub.pem") +
                                              "' -in '" + base + ".sig' -out '" + base + ".out'",
                                          &status);
        EXPECT_EQ(status, 0) << recovered;
        EXPECT_EQ(readFile(base + ".out"), readFile(base + ".bin")) << n;
    }
    const std::string log = qvtest::Environment::logMessages();
    const std::string packed = p11harness::compact(log);
    ASSERT_TRUE(has(log, "C_SignRecover")) << "tracing is off";
    // The PIN "1234" as text would hit other numbers of the log.
    for (const auto &form : p11harness::secretForms(work_.path(), 256, kUserPin, false)) {
        ASSERT_FALSE(form.second.empty()) << form.first;
        EXPECT_FALSE(has(log, form.second)) << form.first << " in the log";
        EXPECT_FALSE(has(packed, form.second)) << form.first << " spaced out in the log";
    }

    // PyKCS11.
    const std::string py = run("timeout 120 env " + sanitizerPreload() + "/usr/bin/python3 '" + PYKCS11_SIGN + "' '" +
                                   kModule + "' " + kUserPin + " '" + work_.path() + "'",
                               &status);
    EXPECT_EQ(status, 0) << py;
    EXPECT_FALSE(has(py, "failed")) << py;
    for (const std::string expected :
         {"sign CKM_MD2_RSA_PKCS ok\n", "sign CKM_MD5_RSA_PKCS ok\n", "sign CKM_SHA1_RSA_PKCS ok\n",
          "sign CKM_SHA224_RSA_PKCS ok\n", "sign CKM_SHA256_RSA_PKCS ok\n", "sign CKM_SHA384_RSA_PKCS ok\n",
          "sign CKM_SHA512_RSA_PKCS ok\n", "sign CKM_RIPEMD128_RSA_PKCS ok\n", "sign CKM_RIPEMD160_RSA_PKCS ok\n",
          "sign CKM_RSA_PKCS ok\n", "multi-part CKM_SHA256_RSA_PKCS 7 ok\n", "multi-part CKM_SHA256_RSA_PKCS 1000 ok\n",
          "multi-part CKM_SHA1_RSA_PKCS 333 ok\n", "interleaved ok\n", "digest in parts ok\n", "digest key ok\n",
          "done\n"})
        EXPECT_TRUE(has(py, expected)) << expected << " in\n" << py;

    // A warm C_Sign in this process: logged in, K1 found, one signature
    // made. Its length query makes no remote call and sends no APDU; the
    // signature makes one remote call, Sign, and the card's APDUs for it.
    qvtest::Environment::clearLog();
    ASSERT_TRUE(start());
    ASSERT_TRUE(awaitTokenRefresh());
    const std::string data = readFile(file("data.bin"));
    std::string signature;
    ASSERT_EQ(sign(data, &signature), CKR_OK);
    EXPECT_TRUE(opensslAccepts(signature));

    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(f_->C_SignInit(session_, &mechanism, key_), CKR_OK);
    qvtest::Environment::clearLog();
    const std::size_t apdusBefore = qvtest::rigLoggedCommands(0).size();
    CK_ULONG length = 0;
    ASSERT_EQ(f_->C_Sign(session_, bytes(data), data.size(), nullptr, &length), CKR_OK);
    EXPECT_EQ(tracedCalls(qvtest::Environment::logMessages()), std::vector<std::string>{});
    EXPECT_EQ(qvtest::rigLoggedCommands(0).size(), apdusBefore);
    signature.assign(length, '\0');
    ASSERT_EQ(f_->C_Sign(session_, bytes(data), data.size(), bytes(signature), &length), CKR_OK);
    EXPECT_TRUE(opensslAccepts(signature));
    EXPECT_EQ(tracedCalls(qvtest::Environment::logMessages()), std::vector<std::string>{"Sign"});
    std::vector<std::string> apdus = qvtest::rigLoggedCommands(0);
    apdus.erase(apdus.begin(), apdus.begin() + static_cast<std::ptrdiff_t>(std::min(apdusBefore, apdus.size())));
    // By instruction (and P1 for the VERIFY that ends the authentication):
    // the reselection, the PIN cache's VERIFY, MSE SET, PERFORM SECURITY
    // OPERATION, the closing VERIFY.
    std::vector<std::string> instructions;
    for (const std::string &apdu : apdus) {
        std::cout << "warm C_Sign APDU: " << apdu.substr(0, 40) << (apdu.size() > 40 ? "..." : "") << "\n";
        instructions.push_back(apdu.size() >= 6 && apdu.compare(2, 4, "20FF") == 0 ? "20FF" : apdu.substr(2, 2));
    }
    EXPECT_EQ(instructions, (std::vector<std::string>{"A4", "20", "22", "2A", "20FF"}));

    // cardhub killed while C_Sign is under way (the card has received an
    // APDU of it): the call answers CKR_DEVICE_ERROR, without hanging.
    std::atomic<bool> signing{true};
    std::atomic<unsigned> signatures{0};
    auto loop = std::async(std::launch::async, [&]() {
        std::string made;
        CK_RV rv = CKR_OK;
        while (rv == CKR_OK) {
            rv = sign(data, &made, false);
            if (rv == CKR_OK)
                ++signatures;
        }
        signing = false;
        return rv;
    });
    while (signatures < 2 && signing)
        std::this_thread::sleep_for(1ms);
    const unsigned count = qvtest::rigCommandCount(0);
    while (qvtest::rigCommandCount(0) == count && signing)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(stopService(SIGKILL), 1);
    ASSERT_EQ(loop.wait_for(60s), std::future_status::ready) << "C_Sign hangs";
    EXPECT_EQ(loop.get(), static_cast<CK_RV>(CKR_DEVICE_ERROR));

    // After C_Finalize and C_Initialize the service runs again and signing
    // works (K1 given its usage again, which the killed service held).
    EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    ASSERT_TRUE(start());
    ASSERT_EQ(sign(data, &signature), CKR_OK);
    EXPECT_TRUE(opensslAccepts(signature));
}

// The card pulled as the Nth APDU of a warm C_Sign reaches it, N over the
// reselection, the cached PIN's VERIFY, MSE SET and PERFORM SECURITY
// OPERATION: each answers CKR_DEVICE_REMOVED, never a login code; pulled at
// the closing VERIFY the signature is made already. The card put back
// signs again. Only the C_Sign's own APDUs count: the module's reading of
// the token after the card came back is over before the pull is set.
TEST_F(SignRig, CardPulledDuringSignAnswersDeviceRemoved)
{
    qvtest::Environment::clearLog();
    ASSERT_TRUE(start());
    ASSERT_TRUE(awaitTokenRefresh());
    const std::string data = readFile(file("data.bin"));
    std::string signature;
    ASSERT_EQ(sign(data, &signature), CKR_OK);
    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    const std::pair<int, CK_RV> cases[] = {{1, CKR_DEVICE_REMOVED},
                                           {2, CKR_DEVICE_REMOVED},
                                           {3, CKR_DEVICE_REMOVED},
                                           {4, CKR_DEVICE_REMOVED},
                                           {5, CKR_OK}};
    for (const auto &[n, expected] : cases) {
        SCOPED_TRACE("card pulled at APDU " + std::to_string(n));
        ASSERT_EQ(f_->C_SignInit(session_, &mechanism, key_), CKR_OK);
        ASSERT_EQ(qvtest::rigControl(0, "remove-after " + std::to_string(n)).rfind("ok", 0), 0u);
        CK_BYTE made[256];
        CK_ULONG length = sizeof made;
        EXPECT_EQ(f_->C_Sign(session_, bytes(data), data.size(), made, &length), expected);
        ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 remove", true), 0);
        ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 insert iso7816", true), 0);
        ASSERT_EQ(putKeyPrimes(work_.path()), "9000\n9000\n");
        qvtest::Environment::clearLog();
        ASSERT_TRUE(resume(std::chrono::steady_clock::now() + 30s)) << "the card put back does not sign";
        ASSERT_EQ(sign(data, &signature), CKR_OK);
        ASSERT_TRUE(awaitTokenRefresh()) << qvtest::Environment::logMessages();
    }
}

// A client signs in a loop while cardhub is killed, or stopped with SIGTERM
// (its clean-up, which waits for the signature under way, holding the
// instance lock when the client starts the next one), three times, never
// finalising the module: each time the next call starts a new service, and
// a new session and login on the token that comes back sign again within
// 5 s. A thread blocked in C_WaitForSlotEvent
// sees the token go and come back each time, without spinning.
class SignRigServiceEnds : public SignRig, public ::testing::WithParamInterface<int>
{
};

TEST_P(SignRigServiceEnds, SigningResumesAfterTheServiceEnds)
{
    const int signal = GetParam();
    ASSERT_TRUE(start());
    const std::string data = readFile(file("data.bin"));

    std::mutex mutex;
    std::condition_variable changed;
    unsigned signatures = 0;
    bool resumed = true, stop = false;
    std::vector<std::chrono::steady_clock::duration> pauses;
    std::chrono::steady_clock::time_point killed;
    // The time this program, the service and the card's processes waited
    // for a processor during a pause is the machine's: on two loaded
    // processors under AddressSanitizer a pause of 5.085 s was mostly that.
    const qvtest::ChainWaits chain;
    qvtest::ChainWaits::Reading atKill;
    std::vector<std::chrono::nanoseconds> starved;
    auto signer = std::async(std::launch::async, [&] {
        std::string made;
        bool session = true;
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(mutex);
                if (stop)
                    return;
            }
            if (!session)
                session = resume(std::chrono::steady_clock::now() + 100ms);
            if (session && sign(data, &made, false) == CKR_OK) {
                std::lock_guard<std::mutex> guard(mutex);
                ++signatures;
                if (!resumed) {
                    pauses.push_back(std::chrono::steady_clock::now() - killed);
                    starved.push_back(qvtest::ChainWaits::between(atKill, chain.read()));
                    resumed = true;
                }
                changed.notify_all();
            } else if (session) {
                f_->C_CloseSession(session_);
                session = false;
            }
        }
    });

    // Events, and whether a token was listed as each came.
    std::atomic<unsigned> waits{0};
    std::vector<bool> tokenAtEvent;
    auto waiter = std::async(std::launch::async, [&] {
        for (;;) {
            CK_SLOT_ID slot = 0;
            ++waits;
            const CK_RV rv = f_->C_WaitForSlotEvent(0, &slot, nullptr);
            if (rv == CKR_CRYPTOKI_NOT_INITIALIZED)
                return;
            if (rv != CKR_OK)
                continue;
            CK_ULONG count = 0;
            const bool token = f_->C_GetSlotList(CK_TRUE, nullptr, &count) == CKR_OK && count > 0;
            std::lock_guard<std::mutex> guard(mutex);
            tokenAtEvent.push_back(token);
        }
    });

    // A failed assertion still ends both threads before their futures wait.
    struct Ending {
        std::function<void()> run;
        ~Ending() { run(); }
    } ending{[&] {
        {
            std::lock_guard<std::mutex> guard(mutex);
            stop = true;
        }
        if (f_)
            f_->C_Finalize(nullptr);
    }};

    for (int round = 0; round < 3; ++round) {
        std::unique_lock<std::mutex> lock(mutex);
        // Signing after the last return, then the signal while the card
        // answers a signature a second late: a stopping service ends that
        // card operation before it lets go of its lock.
        const unsigned before = signatures;
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return signatures > before; })) << "round " << round;
        lock.unlock();
        ASSERT_EQ(qvtest::rigControl(0, "stall 2A 1").rfind("ok", 0), 0u);
        std::this_thread::sleep_for(300ms);
        lock.lock();
        resumed = false;
        atKill = chain.read();
        killed = std::chrono::steady_clock::now();
        lock.unlock();
        ASSERT_EQ(stopService(signal), 1);
        lock.lock();
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return resumed; })) << "no signature after stop " << round;
    }
    {
        std::lock_guard<std::mutex> guard(mutex);
        stop = true;
    }
    ASSERT_EQ(signer.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready) << "the waiter stays blocked after C_Finalize";
    f_ = nullptr;

    ASSERT_EQ(pauses.size(), 3u);
    for (std::size_t i = 0; i < pauses.size(); ++i) {
        const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
        std::cout << "[ figure ] signing again after " << sigabbrev_np(signal) << ": " << ms(pauses[i])
                  << " ms, of which " << ms(starved[i]) << " ms without a processor\n";
        EXPECT_LT(pauses[i] - starved[i], 5s);
    }
    std::cout << "C_WaitForSlotEvent calls: " << waits.load() << ", events: " << tokenAtEvent.size() << "\n";
    unsigned returns = 0;
    for (std::size_t i = 1; i < tokenAtEvent.size(); ++i)
        returns += !tokenAtEvent[i - 1] && tokenAtEvent[i];
    EXPECT_GE(returns, 3u) << "events seen: " << tokenAtEvent.size();
    // A few events per kill, and the one that C_Finalize ends.
    EXPECT_LT(waits.load(), 60u);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignRigServiceEnds, ::testing::Values(SIGKILL, SIGTERM),
                         [](const ::testing::TestParamInfo<int> &row) { return std::string(sigabbrev_np(row.param)); });

} // namespace
