#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "LogLines.h"
#include "P11Log.h"
#include "iso24727/Iso24727Log.h"
#include "qv/QVConfiguration.h"
#include "qvtest/TestEnvironment.h"

// Allocation failures on demand: the countdown gives how many allocations of
// the calling thread still succeed before one fails.
namespace
{
thread_local long t_allocationsLeft = -1;
}

namespace
{
void *allocate(std::size_t size)
{
    if (t_allocationsLeft == 0)
        throw std::bad_alloc();
    if (t_allocationsLeft > 0)
        --t_allocationsLeft;
    if (void *memory = std::malloc(size ? size : 1))
        return memory;
    throw std::bad_alloc();
}
} // namespace

// Every plain form goes through malloc and free, so that the sanitizer sees
// matching pairs.
void *operator new(std::size_t size)
{
    return allocate(size);
}
void *operator new[](std::size_t size)
{
    return allocate(size);
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void *memory) noexcept
{
    std::free(memory);
}
void operator delete[](void *memory) noexcept
{
    std::free(memory);
}
void operator delete(void *memory, std::size_t) noexcept
{
    std::free(memory);
}
void operator delete[](void *memory, std::size_t) noexcept
{
    std::free(memory);
}
void operator delete(void *memory, const std::nothrow_t &) noexcept
{
    std::free(memory);
}
void operator delete[](void *memory, const std::nothrow_t &) noexcept
{
    std::free(memory);
}

namespace
{

using p11test::LogLine;
using pkcs11::P11Log;

const qvtest::Environment &g_environment = qvtest::environment();
const std::string g_scope = "TARVO_PKCS11::C_Test(...)";

class P11LogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qv::QVConfiguration::setLogStatus(true);
        qvtest::Environment::clearLog();
    }
    void TearDown() override { qv::QVConfiguration::setLogStatus(true); }

    static std::vector<LogLine> linesOf(const std::function<void(P11Log &)> &call)
    {
        qvtest::Environment::clearLog();
        {
            P11Log log(P11Log::moduleName, "C_Test");
            call(log);
        }
        return p11test::linesInside(g_scope);
    }
};

// --- name functions -------------------------------------------------------

struct NameCase {
    std::function<std::string(unsigned long)> name;
    unsigned long value;
    const char *text;
};

TEST(P11LogNames, ValuesAndUnknownForms)
{
    const auto rv = [](unsigned long v) { return pkcs11::returnValueName(v); };
    const auto at = [](unsigned long v) { return pkcs11::attributeTypeName(v); };
    const auto mt = [](unsigned long v) { return pkcs11::mechanismTypeName(v); };
    const auto hex = [](unsigned long v) { return pkcs11::toHexText(v); };
    const std::vector<NameCase> cases = {
        {hex, 0x0, "0x0"},
        {hex, 0x1b0, "0x1b0"},
        {hex, 0xFFFFFFFFFFFFFFFFUL, "0xffffffffffffffff"},
        {rv, 0x0, "CKR_OK"},
        {rv, 0x7, "CKR_ARGUMENTS_BAD"},
        {rv, 0xA4, "CKR_PIN_LOCKED"},
        {rv, 0x6A, "CKR_KEY_UNEXTRACTABLE"},
        {rv, 0xB8, "CKR_SESSION_READ_WRITE_SO_EXISTS"},
        {rv, 0x150, "CKR_BUFFER_TOO_SMALL"},
        {rv, 0x1B0, "CKR_NEW_PIN_MODE"},
        {rv, 0x1B1, "CKR_NEXT_OTP"},
        {rv, 0x200, "CKR_FUNCTION_REJECTED"},
        {rv, 0x80000000, "CKR_VENDOR_DEFINED"},
        {rv, 0x4, "UNKNOWN P11 ERROR (0x4)"},
        {rv, 0x12345, "UNKNOWN P11 ERROR (0x12345)"},
        {rv, 0x140, "UNKNOWN P11 ERROR (0x140)"}, // a v2.40 value
        {rv, 0x100000007UL, "UNKNOWN P11 ERROR (0x100000007)"},
        {at, 0x0, "CKA_CLASS"},
        {at, 0x11, "CKA_VALUE"},
        {at, 0x134, "CKA_SUBPRIME_BITS"},
        {at, 0x180, "CKA_ECDSA_PARAMS"},
        {at, 0x202, "CKA_ALWAYS_AUTHENTICATE"},
        {at, 0x220, "CKA_OTP_FORMAT"},
        {at, 0x22F, "CKA_OTP_TIME"},
        {at, 0x503, "CKA_SUPPORTED_CMS_ATTRIBUTES"},
        {at, 0x40000211, "CKA_WRAP_TEMPLATE"},
        {at, 0x40000212, "CKA_UNWRAP_TEMPLATE"},
        {at, 0x40000600, "CKA_ALLOWED_MECHANISMS"},
        {at, 0x80000000, "CKA_VENDOR_DEFINED"},
        {at, 0x80000001, "UNKNOWN_P11_ATTRIBUTE_TYPE (0x80000001)"},
        {at, 0x80000008, "UNKNOWN_P11_ATTRIBUTE_TYPE (0x80000008)"},
        {at, 0x100000000UL, "UNKNOWN_P11_ATTRIBUTE_TYPE (0x100000000)"},
        {mt, 0x0, "CKM_RSA_PKCS_KEY_PAIR_GEN"},
        {mt, 0x6, "CKM_SHA1_RSA_PKCS"},
        {mt, 0x46, "CKM_SHA224_RSA_PKCS"},
        {mt, 0x220, "CKM_SHA_1"},
        {mt, 0x255, "CKM_SHA224"},
        {mt, 0x332, "CKM_RC5_CBC"},
        {mt, 0x1085, "CKM_AES_CBC_PAD"},
        {mt, 0x1083, "UNKNOWN P11 MECHANISM TYPE (0x1083)"},
        {mt, 0x3, "UNKNOWN P11 MECHANISM TYPE (0x3)"}, // CKM_RSA_X_509 is not the module's
        {mt, 0x100001082UL, "UNKNOWN P11 MECHANISM TYPE (0x100001082)"},
    };
    for (const NameCase &c : cases)
        EXPECT_EQ(c.name(c.value), c.text) << std::hex << c.value;
}

// Exactly the 36 mechanisms of the module have names.
TEST(P11LogNames, MechanismTableHasThirtySixRows)
{
    int named = 0;
    for (unsigned long type = 0; type < 0x2000; ++type)
        if (pkcs11::mechanismTypeName(type).compare(0, 7, "UNKNOWN") != 0)
            ++named;
    EXPECT_EQ(named, 36);
}

// --- lines read back from the log file ------------------------------------

struct LineCase {
    const char *what;
    std::function<void(P11Log &)> call;
    std::vector<LogLine> lines;
};

CK_BYTE g_param[] = {0x01, 0xAB, 0xFF};
CK_ATTRIBUTE g_attributes[] = {{CKA_CLASS, nullptr, 0}, {CKA_LABEL, nullptr, 0}, {0x80000001, nullptr, 0}};
CK_OBJECT_HANDLE g_handles[] = {3, 4294967295UL};
CK_UTF8CHAR g_label[] = "My token                        ";

TEST_F(P11LogTest, EveryRowKindRendersItsText)
{
    const void *pointer = reinterpret_cast<const void *>(0x1234abcdUL);
    const std::string address = Iso24727Log::addressForm(pointer);
    ASSERT_EQ(address, "000000001234ABCD");
    CK_ULONG five = 5;
    CK_MECHANISM noParameter{CKM_SHA1_RSA_PKCS, nullptr, 0};
    CK_MECHANISM zeroLength{CKM_DES_CBC, g_param, 0};
    CK_MECHANISM threeBytes{CKM_DES_CBC, g_param, 3};
    CK_MECHANISM unknown{0x1083, nullptr, 0};

    const std::vector<LineCase> cases = {
        {"ulong 5", [](P11Log &l) { l.addUlongIn("hSession", 5); }, {{"in", "hSession:    5 (0x5)"}}},
        {"ulong 32-bit max",
         [](P11Log &l) { l.addUlongIn("hSession", 4294967295UL); },
         {{"in", "hSession: 4294967295 (0xffffffff)"}}},
        {"ulong 64-bit",
         [](P11Log &l) { l.addUlongOut("*pulLen", 0x100000000UL); },
         {{"out", "*pulLen: 4294967296 (0x100000000)"}}},
        {"ulong by address", [&](P11Log &l) { l.addUlongOut("*pulLen", &five); }, {{"out", "*pulLen:    5 (0x5)"}}},
        {"ulong null address",
         [](P11Log &l) { l.addUlongIn("pulLen", static_cast<CK_ULONG *>(nullptr)); },
         {{"in", "pulLen: NULL_PTR"}}},
        {"pointer", [&](P11Log &l) { l.addPointerIn("pInfo", pointer); }, {{"in", "pInfo: (0x" + address + ")"}}},
        {"null pointer", [](P11Log &l) { l.addPointerIn("pInfo", nullptr); }, {{"in", "pInfo: NULL_PTR"}}},
        {"log pointer", [&](P11Log &l) { l.logPointer("pSlot", pointer); }, {{"msg", "pSlot0x" + address, 3}}},
        {"log null pointer", [](P11Log &l) { l.logPointer("pSlot", nullptr); }, {{"in", "pSlot: NULL_PTR"}}},
        {"null object", [](P11Log &l) { l.logNullObject("key", nullptr); }, {{"msg", "P11Object* key is NULL_PTR", 3}}},
        {"object", [&](P11Log &l) { l.logNullObject("key", pointer); }, {}},
        {"hidden", [](P11Log &l) { l.addHiddenIn("pPin", nullptr, 4); }, {{"in", "pPin: template = (hidden)"}}},
        {"hidden out",
         [](P11Log &l) { l.addHiddenOut("pSignature", g_param, 3); },
         {{"out", "pSignature: template = (hidden)"}}},
        {"template",
         [](P11Log &l) { l.addTemplateIn("pTemplate", g_attributes, 3); },
         {{"in", "pTemplate: template = (hidden)"}}},
        {"template null",
         [](P11Log &l) { l.addTemplateOut("pTemplate", nullptr, 3); },
         {{"out", "pTemplate: template = NULL_PTR"}}},
        {"template empty",
         [](P11Log &l) { l.addTemplateIn("pTemplate", nullptr, 0); },
         {{"in", "pTemplate: template with length = 0"}}},
        {"attribute types",
         [](P11Log &l) { l.addAttributeTypesIn("pTemplate", g_attributes, 3); },
         {{"in", "pTemplate[0]: CKA_CLASS"},
          {"in", "pTemplate[1]: CKA_LABEL"},
          {"in", "pTemplate[2]: UNKNOWN_P11_ATTRIBUTE_TYPE (0x80000001)"}}},
        {"attribute types empty",
         [](P11Log &l) { l.addAttributeTypesIn("pTemplate", g_attributes, 0); },
         {{"in", "pTemplate: template with length = 0"}}},
        {"attribute types null",
         [](P11Log &l) { l.addAttributeTypesIn("pTemplate", nullptr, 2); },
         {{"in", "pTemplate: template = NULL_PTR"}}},
        {"handles",
         [](P11Log &l) { l.addObjectHandlesOut("*phObject", g_handles, 2); },
         {{"out", "*phObject: keyobject-array follows:"},
          {"out", "object[0]:    3 (0x3)"},
          {"out", "object[1]: 4294967295 (0xffffffff)"}}},
        {"handles none", [](P11Log &l) { l.addObjectHandlesOut("*phObject", g_handles, 0); }, {}},
        {"handles null", [](P11Log &l) { l.addObjectHandlesOut("*phObject", nullptr, 2); }, {}},
        {"mechanism type", [](P11Log &l) { l.addMechanismTypeIn("type", CKM_AES_CBC); }, {{"in", "type: CKM_AES_CBC"}}},
        {"mechanism no parameter",
         [&](P11Log &l) { l.addMechanismIn("pMechanism", &noParameter); },
         {{"in", "pMechanism: ->mechanism: CKM_SHA1_RSA_PKCS ->pParameter = NULL_PTR"}}},
        {"mechanism zero length",
         [&](P11Log &l) { l.addMechanismIn("pMechanism", &zeroLength); },
         {{"in", "pMechanism: ->mechanism: CKM_DES_CBC ->ulParameterLen = NULL_PTR"}}},
        {"mechanism parameter",
         [&](P11Log &l) { l.addMechanismIn("pMechanism", &threeBytes); },
         {{"in", "pMechanism: ->mechanism: CKM_DES_CBC ->ulParameterLen = 3, pParameter = 0x01 0xab 0xff"}}},
        {"mechanism unknown",
         [&](P11Log &l) { l.addMechanismIn("pMechanism", &unknown); },
         {{"in", "pMechanism: ->mechanism: UNKNOWN P11 MECHANISM TYPE (0x1083) ->pParameter = NULL_PTR"}}},
        {"mechanism null",
         [](P11Log &l) { l.addMechanismIn("pMechanism", nullptr); },
         {{"in", "pMechanism: NULL_PTR"}}},
        {"flags 6",
         [](P11Log &l) { l.addSessionFlagsIn("flags", 6); },
         {{"in", "flags: CKF_SERIAL_SESSION CKF_RW_SESSION"}}},
        {"flags 4", [](P11Log &l) { l.addSessionFlagsIn("flags", 4); }, {{"in", "flags: CKF_SERIAL_SESSION"}}},
        {"flags 2", [](P11Log &l) { l.addSessionFlagsIn("flags", 2); }, {{"in", "flags: CKF_RW_SESSION"}}},
        {"flags 0", [](P11Log &l) { l.addSessionFlagsIn("flags", 0); }, {{"in", "flags: no flags set (flags = 0)"}}},
        {"flags 1", [](P11Log &l) { l.addSessionFlagsIn("flags", 1); }, {{"in", "flags: unknown value (0x1)"}}},
        {"flags 5", [](P11Log &l) { l.addSessionFlagsIn("flags", 5); }, {{"in", "flags: CKF_SERIAL_SESSION"}}},
        {"user 0", [](P11Log &l) { l.addUserTypeIn("userType", 0); }, {{"in", "userType: CKU_SO"}}},
        {"user 1", [](P11Log &l) { l.addUserTypeIn("userType", 1); }, {{"in", "userType: CKU_USER"}}},
        {"user 2", [](P11Log &l) { l.addUserTypeIn("userType", 2); }, {{"in", "userType: unknown value (0x2)"}}},
        {"label", [](P11Log &l) { l.addLabelIn("pLabel", g_label, 32); }, {{"in", "pLabel: My token"}}},
        {"label null", [](P11Log &l) { l.addLabelIn("pLabel", nullptr, 32); }, {{"in", "pLabel:  = NULL_PTR"}}},
        {"label empty", [](P11Log &l) { l.addLabelIn("pLabel", g_label, 0); }, {{"in", "pLabel:  ulMaxLabelLen = 0"}}},
        {"return known", [](P11Log &l) { l.addReturnValue(CKR_PIN_LOCKED); }, {{"out", "return: CKR_PIN_LOCKED"}}},
        {"return unknown",
         [](P11Log &l) { l.addReturnValue(CK_RV(0x12345)); },
         {{"out", "return: UNKNOWN P11 ERROR (0x12345)"}}},
    };
    for (const LineCase &c : cases)
        EXPECT_EQ(linesOf(c.call), c.lines) << c.what;
}

// The log file drops the blanks at the end of a line; the texts keep them.
TEST(P11LogTexts, TrailingBlanksOfTheTexts)
{
    CK_MECHANISM noParameter{CKM_SHA1_RSA_PKCS, nullptr, 0};
    CK_MECHANISM zeroLength{CKM_DES_CBC, g_param, 0};
    CK_MECHANISM threeBytes{CKM_DES_CBC, g_param, 3};
    EXPECT_EQ(P11Log::mechanismText(noParameter), "->mechanism: CKM_SHA1_RSA_PKCS ->pParameter = NULL_PTR ");
    EXPECT_EQ(P11Log::mechanismText(zeroLength), "->mechanism: CKM_DES_CBC ->ulParameterLen = NULL_PTR ");
    EXPECT_EQ(P11Log::mechanismText(threeBytes),
              "->mechanism: CKM_DES_CBC ->ulParameterLen = 3, pParameter = 0x01 0xab 0xff ");
    EXPECT_EQ(P11Log::sessionFlagsText(4), "CKF_SERIAL_SESSION ");
    EXPECT_EQ(P11Log::sessionFlagsText(6), "CKF_SERIAL_SESSION CKF_RW_SESSION");
}

std::string withoutBlanks(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return text;
}

TEST_F(P11LogTest, EntryAndExitLinesNameTheModuleScope)
{
    {
        P11Log log(P11Log::moduleName, "C_SignInit");
        log.addUlongIn("hSession", 1);
    }
    const std::vector<LogLine> lines = p11test::logLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], (LogLine{"++", "TARVO_PKCS11::C_SignInit(...)"}));
    EXPECT_EQ(lines[2], (LogLine{"--", "TARVO_PKCS11::C_SignInit(...)"}));
}

// The limits: at the limit the data is shown, one above it only a length.
TEST_F(P11LogTest, SizeLimits)
{
    std::vector<CK_BYTE> parameter(20001, 0x5A);
    CK_MECHANISM atLimit{CKM_AES_CBC, parameter.data(), 20000};
    std::vector<LogLine> lines = linesOf([&](P11Log &l) { l.addMechanismIn("pMechanism", &atLimit); });
    ASSERT_EQ(lines.size(), 1u);
    std::string expected = "pMechanism: ->mechanism: CKM_AES_CBC ->ulParameterLen = 20000, pParameter = ";
    for (int i = 0; i < 20000; ++i)
        expected += "0x5a ";
    // The file drops the blanks at the ends of the wrapped pieces.
    EXPECT_EQ(withoutBlanks(lines[0].text), withoutBlanks(expected));
    EXPECT_EQ(P11Log::mechanismText(atLimit), expected.substr(std::string("pMechanism: ").size()));

    // Above the limit the parameter is never read: a null-free pointer to
    // one byte would be overrun otherwise.
    CK_BYTE one = 0;
    CK_MECHANISM above{CKM_AES_CBC, &one, 20001};
    EXPECT_EQ(linesOf([&](P11Log &l) { l.addMechanismIn("pMechanism", &above); }),
              (std::vector<LogLine>{
                  {"in", "pMechanism: ->mechanism: CKM_AES_CBCulParameterLen (20001) is too long - data not logged"}}));

    std::vector<CK_ATTRIBUTE> attributes(20000, CK_ATTRIBUTE{CKA_ID, nullptr, 0});
    lines = linesOf([&](P11Log &l) { l.addAttributeTypesIn("pTemplate", attributes.data(), 20000); });
    ASSERT_EQ(lines.size(), 20000u);
    EXPECT_EQ(lines.back(), (LogLine{"in", "pTemplate[19999]: CKA_ID"}));
    EXPECT_EQ(linesOf([&](P11Log &l) { l.addAttributeTypesIn("pTemplate", attributes.data(), 20001); }),
              (std::vector<LogLine>{{"in", "pTemplate: ulArraySize (20001) is too long - data not logged"}}));

    std::vector<CK_UTF8CHAR> label(20000);
    for (std::size_t i = 0; i < label.size(); ++i)
        label[i] = static_cast<CK_UTF8CHAR>('a' + i % 26);
    const std::string text(label.begin(), label.end());
    EXPECT_EQ(linesOf([&](P11Log &l) { l.addLabelIn("pLabel", label.data(), 6000); }),
              (std::vector<LogLine>{{"in", "pLabel: " + text.substr(0, 6000)}}));
    for (CK_ULONG big : {6001UL, 20000UL})
        EXPECT_EQ(linesOf([&](P11Log &l) { l.addLabelIn("pLabel", label.data(), big); }),
                  (std::vector<LogLine>{
                      {"in", "pLabel: labellength (" + std::to_string(big) + ") is big - only first part is logged"},
                      {"in", "pLabel: " + text.substr(0, 6000)}}))
            << big;
    EXPECT_EQ(linesOf([&](P11Log &l) { l.addLabelIn("pLabel", label.data(), 20001); }),
              (std::vector<LogLine>{{"in", "pLabel: labellength (20001) is too long - data not logged"}}));
}

// Every operation of one call, as an entry function writes them.
void everyOperation(P11Log &log, const CK_BYTE *secret, CK_ULONG length)
{
    CK_ATTRIBUTE attribute{CKA_VALUE, const_cast<CK_BYTE *>(secret), length};
    CK_MECHANISM mechanism{CKM_DES_CBC, g_param, 3};
    log.addUlongIn("hSession", 7);
    log.addUlongOut("*pulLen", 7);
    log.addPointerIn("pInfo", &log);
    log.logPointer("pSlot", &log);
    log.logNullObject("key", nullptr);
    log.addHiddenIn("pPin", secret, length);
    log.addHiddenOut("pData", secret, length);
    log.addTemplateIn("pTemplate", &attribute, 1);
    log.addTemplateOut("pTemplate", &attribute, 1);
    log.addAttributeTypesIn("pTemplate", &attribute, 1);
    log.addObjectHandlesOut("*phObject", g_handles, 2);
    log.addMechanismTypeIn("type", CKM_AES_CBC);
    log.addMechanismIn("pMechanism", &mechanism);
    log.addSessionFlagsIn("flags", 6);
    log.addUserTypeIn("userType", 1);
    log.addLabelIn("pLabel", g_label, 32);
    log.addReturnValue(CKR_OK);
}

TEST_F(P11LogTest, SwitchOffWritesNothing)
{
    qv::QVConfiguration::setLogStatus(false);
    {
        P11Log log(P11Log::moduleName, "C_Test");
        everyOperation(log, g_param, 3);
    }
    qv::QVConfiguration::setLogStatus(true);
    EXPECT_EQ(qvtest::Environment::log(), "");
    // The switch counts as it was when the call started: no lines without
    // their entry line.
    qv::QVConfiguration::setLogStatus(false);
    {
        P11Log log(P11Log::moduleName, "C_Test");
        qv::QVConfiguration::setLogStatus(true);
        everyOperation(log, g_param, 3);
    }
    EXPECT_EQ(qvtest::Environment::log(), "");
}

TEST_F(P11LogTest, SecretsNeverReachTheLog)
{
    const std::string secret = "S3cr3t-PIN-4711";
    const auto *bytes = reinterpret_cast<const CK_BYTE *>(secret.data());
    {
        P11Log log(P11Log::moduleName, "C_Test");
        everyOperation(log, bytes, secret.size());
        log.addHiddenIn("pSeed", bytes, secret.size());
        CK_ATTRIBUTE attributes[] = {{CKA_VALUE, const_cast<CK_BYTE *>(bytes), secret.size()}};
        log.addTemplateIn("pTemplate", attributes, 1);
    }
    const std::string messages = qvtest::Environment::logMessages();
    EXPECT_NE(messages.find("template = (hidden)"), std::string::npos);
    EXPECT_EQ(messages.find("4711"), std::string::npos);
    EXPECT_EQ(messages.find("S3cr"), std::string::npos);
    // Nor as hexadecimal bytes.
    EXPECT_EQ(messages.find("0x53 0x33"), std::string::npos);
    EXPECT_EQ(messages.find("53 33 63"), std::string::npos);
}

// An allocation failure at any point while a line is built or written is
// swallowed, and the log works again afterwards.
TEST_F(P11LogTest, AllocationFailuresAreSwallowed)
{
    std::vector<CK_ATTRIBUTE> attributes(3, CK_ATTRIBUTE{CKA_ID, nullptr, 0});
    for (long n = 0; n < 200; ++n) {
        t_allocationsLeft = n;
        try {
            P11Log log(P11Log::moduleName, "C_Test");
            everyOperation(log, g_param, 3);
            log.addAttributeTypesIn("pTemplate", attributes.data(), attributes.size());
        } catch (...) {
            t_allocationsLeft = -1;
            ADD_FAILURE() << "escaped after " << n << " allocations";
        }
        t_allocationsLeft = -1;
    }
    qvtest::Environment::clearLog();
    EXPECT_EQ(linesOf([](P11Log &l) { l.addReturnValue(CKR_OK); }), (std::vector<LogLine>{{"out", "return: CKR_OK"}}));
}

} // namespace
