// Fuzzer-chosen calls of the encryption, decryption and verification
// functions through the function table, over the fake card service whose
// application deciphers with an RSA key and lists every verification.
// Two sessions; keys of every class (secret keys of every length, an RSA
// public key, a card private key, a data object, keys refusing their use)
// put into the sessions directly; mechanisms of every type with parameters
// of every length; inputs, cryptograms and signatures of every length;
// NULL pointers; single- and multi-part calls interleaved. Every call must
// return a code of its function's list; anything else aborts.
//
// Input: a sequence of operations, each one byte (its value modulo 9 picks
// the call) followed by the bytes that call reads.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ApiFuzzSupport.h"
#include "MechanismTables.h"
#include "P11Object.h"
#include "P11Organizer.h"
#include "P11Session.h"
#include "P11Slot.h"
#include "P11Token.h"

namespace
{

using namespace p11test;
using namespace p11test::apifuzz;

// A 1024-bit key made by `openssl genpkey -algorithm RSA` for this target.
const char kKeyPem[] = R"(-----BEGIN PRIVATE KEY-----
MIICdwIBADANBgkqhkiG9w0BAQEFAASCAmEwggJdAgEAAoGBAOSVPIzGfePkpj4R
EaD/kz0r/FL2G4bzGXe6vW9edPJKWsNQkX4iQf6hSxaxePJKxn/Gf8+STvLhV0r6
kDFn2n9no0SxAsrtXc4XjTmMNkKlINMXDDMxD5uGvJ5VkaAbY73pAlt0/2F40JFs
HHPO09fyoXTcDs1JYvm+enHkoaiXAgMBAAECgYAuoQbmDMO3jngfJyo6dohZrTRe
1BePct3aH7zvEAy5NFPJjhDv8xsVT1/a9D8g5gISJLMD6+uw/ijpga2SdoYKnqHs
mhFNGYeTpZUPliB7op6m+bQi19LtBr4MhJSywYZqoeZUjc3hFtoPZ2ddHQRRv1hW
hxlZsW9FlZ/mbMAwQQJBAPnLyb7HAwsQVp4tQhnNVPaKw352TpXJOiyux96ksqpx
4nKqXAtVaLYCamc9kd9g8K3TvUyLnYcUKHp1dW5h5PcCQQDqQpMraeNKBMFipp9S
Fd2YVG06C75Ffindbq/xvdp14cAJAUOjI+nFyiU6s8m0cXPdkiXKrzuT8wl4Jv5T
dpFhAkAt4CNZCiug6Is/2Yf+PRuRe8KTgx7Dm4U3l5HVbeHyM6Am9uqYmkL0ylTI
SSJ1J9SL2As395wipq0YcGH0t73ZAkEA5tmae/LKKBwNkrDOWi7wA3hXdxcxdvwA
N5UnT5ufGAHSo00aoT731ZECJRodUHNpEdU+5sDOflrHXx9WC1vRoQJBAKHLZ9wn
tf23KyXIyE/oIQSVxI1xyztaq5YPLCSCuNhL+RKEeK0sMdLeawL+CbSx9P4P5wqt
Hrzi0uuORpgIjJY=
-----END PRIVATE KEY-----
)";

const Codes kCommon = commonCodes({CKR_SESSION_CLOSED, CKR_SESSION_HANDLE_INVALID, CKR_OPERATION_NOT_INITIALIZED});
const std::set<CK_RV> kInit = {CKR_KEY_FUNCTION_NOT_PERMITTED, CKR_KEY_HANDLE_INVALID, CKR_KEY_SIZE_RANGE,
                               CKR_KEY_TYPE_INCONSISTENT,      CKR_MECHANISM_INVALID,  CKR_MECHANISM_PARAM_INVALID,
                               CKR_OPERATION_ACTIVE,           CKR_USER_NOT_LOGGED_IN};
const std::set<CK_RV> kEncrypt = {CKR_BUFFER_TOO_SMALL, CKR_DATA_INVALID, CKR_DATA_LEN_RANGE};
const std::set<CK_RV> kDecrypt = {CKR_BUFFER_TOO_SMALL, CKR_ENCRYPTED_DATA_INVALID, CKR_ENCRYPTED_DATA_LEN_RANGE,
                                  CKR_USER_NOT_LOGGED_IN};
const std::set<CK_RV> kVerify = {CKR_DATA_LEN_RANGE, CKR_SIGNATURE_INVALID, CKR_SIGNATURE_LEN_RANGE,
                                 CKR_BUFFER_TOO_SMALL};

void expect(CK_RV rv, const std::set<CK_RV> &own, const char *function)
{
    if (kCommon.count(rv) || own.count(rv))
        return;
    std::fprintf(stderr, "%s answered 0x%lx\n", function, static_cast<unsigned long>(rv));
    std::abort();
}

const CK_MECHANISM_TYPE kTypes[] = {CKM_RSA_PKCS,
                                    CKM_RSA_X_509,
                                    CKM_RSA_PKCS_OAEP,
                                    CKM_DES_ECB,
                                    CKM_DES_CBC,
                                    CKM_DES_CBC_PAD,
                                    CKM_DES3_ECB,
                                    CKM_DES3_CBC,
                                    CKM_AES_ECB,
                                    CKM_AES_CBC,
                                    CKM_AES_CBC_PAD,
                                    CKM_RC2_ECB,
                                    CKM_RC2_CBC,
                                    CKM_RC4,
                                    CKM_RC5_ECB,
                                    CKM_RC5_CBC,
                                    CKM_SHA1_RSA_PKCS,
                                    CKM_MD5_RSA_PKCS,
                                    CKM_SHA256_RSA_PKCS,
                                    CKM_SHA512_RSA_PKCS,
                                    CKM_RIPEMD160_RSA_PKCS,
                                    CKM_VENDOR_DEFINED,
                                    CKM_SHA256,
                                    CKM_AES_KEY_GEN};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static CK_FUNCTION_LIST_PTR f = nullptr;
    static CK_SLOT_ID slot = 0;
    static Octets modulus;
    if (!f) {
        writeOrganizerConfiguration();
        addReader(0);
        addCard(0, {APP_1});
        std::vector<std::string> algorithms;
        for (const auto &row : pkcs11::mechanism::tables::verification.getMechanismMap())
            algorithms.push_back(row.second);
        fake::setAlgorithms(appPath(0, APP_1), algorithms);
        enumerate(1);
        if (!fake::setDecipherKey(appPath(0, APP_1), {'K'}, kKeyPem))
            std::abort();
        f = loadModule();
        slot = onlyTokenSlot(f);
        modulus = Octets(128, 0xC5);
        modulus[0] = 0xB3;
    }

    // The journal would grow with every call of a long run.
    fake::clearJournal();
    Input in(data, size);
    CK_SESSION_HANDLE sessions[2] = {0, 0};
    for (CK_SESSION_HANDLE &s : sessions)
        if (f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK)
            std::abort();
    auto token = pkcs11::P11Organizer::instance(false)->getSlot(slot)->getToken();

    // The key pool: secret keys of the input's lengths, RSA keys, others.
    std::vector<CK_OBJECT_HANDLE> keys;
    const auto put = [&](const std::shared_ptr<pkcs11::P11Object> &key, int session) {
        token->getSession(sessions[session])->addObject(key);
        keys.push_back(key->getHandle());
    };
    for (int i = 0; i < 3; ++i) {
        const Octets value = in.bytes(1 + in.byte() % 40);
        std::vector<std::pair<CK_ATTRIBUTE_TYPE, Octets>> attributes = {{CKA_CLASS, ulongBytes(CKO_SECRET_KEY)},
                                                                        {CKA_VALUE, value}};
        if (i == 2)
            attributes.push_back({CKA_ENCRYPT, {CK_FALSE}});
        put(object(attributes), i % 2);
    }
    put(object({{CKA_CLASS, ulongBytes(CKO_PUBLIC_KEY)},
                {CKA_KEY_TYPE, ulongBytes(CKK_RSA)},
                {CKA_MODULUS, modulus},
                {CKA_PUBLIC_EXPONENT, {1, 0, 1}}}),
        0);
    auto cardKey =
        object({{CKA_CLASS, ulongBytes(CKO_PRIVATE_KEY)}, {CKA_KEY_TYPE, ulongBytes(CKK_RSA)}, {CKA_MODULUS, modulus}});
    cardKey->setCardName("K");
    put(cardKey, 1);
    put(object({{CKA_CLASS, ulongBytes(CKO_DATA)}, {CKA_VALUE, {1, 2, 3}}}), 0);
    put(object({{CKA_CLASS, ulongBytes(CKO_PUBLIC_KEY)}, {CKA_VERIFY, {CK_FALSE}}, {CKA_VERIFY_RECOVER, {CK_FALSE}}}),
        1);

    const auto session = [&]() -> CK_SESSION_HANDLE {
        const uint8_t c = in.byte();
        return c < 250 ? sessions[c % 2] : c * 7919UL;
    };
    const auto key = [&]() -> CK_OBJECT_HANDLE {
        const uint8_t c = in.byte();
        return c < 240 ? keys[c % keys.size()] : c;
    };
    // Input bytes of the chosen length; a NULL pointer for some choices.
    Octets buffer;
    const auto input = [&](CK_ULONG &length) -> CK_BYTE_PTR {
        const uint8_t c = in.byte();
        length = c < 200 ? c : (c == 200 ? 128 : in.word() % 4096);
        buffer = in.bytes(length);
        return (c == 255 || buffer.empty()) ? nullptr : buffer.data();
    };
    Octets output;
    CK_ULONG outputLength = 0;
    const auto out = [&](CK_ULONG_PTR &lengthPointer) -> CK_BYTE_PTR {
        const uint8_t c = in.byte();
        outputLength = c % 160;
        output.assign(outputLength, 0);
        lengthPointer = (c & 0x80) && c > 240 ? nullptr : &outputLength;
        return (c >= 160 && c < 200) || output.empty() ? nullptr : output.data();
    };

    while (in.more()) {
        const uint8_t op = in.byte();
        const bool encrypting = (op / 9) % 2 == 0;
        switch (op % 9) {
        case 0: { // init of one of the four kinds
            Octets parameter = in.bytes(in.byte() % 48);
            CK_MECHANISM mechanism{kTypes[in.byte() % (sizeof(kTypes) / sizeof(kTypes[0]))],
                                   parameter.empty() ? nullptr : parameter.data(), parameter.size()};
            const uint8_t kind = in.byte();
            CK_MECHANISM_PTR pointer = (kind & 0x40) ? nullptr : &mechanism;
            const CK_SESSION_HANDLE h = session();
            const CK_OBJECT_HANDLE k = key();
            switch (kind % 4) {
            case 0:
                expect(f->C_EncryptInit(h, pointer, k), kInit, "C_EncryptInit");
                break;
            case 1:
                expect(f->C_DecryptInit(h, pointer, k), kInit, "C_DecryptInit");
                break;
            case 2:
                expect(f->C_VerifyInit(h, pointer, k), kInit, "C_VerifyInit");
                break;
            default:
                expect(f->C_VerifyRecoverInit(h, pointer, k), kInit, "C_VerifyRecoverInit");
                break;
            }
            break;
        }
        case 1:
        case 2: { // single-part (1) or update (2)
            const CK_SESSION_HANDLE h = session();
            CK_ULONG length = 0;
            CK_BYTE_PTR pointer = input(length);
            CK_ULONG_PTR lengthPointer = nullptr;
            CK_BYTE_PTR target = out(lengthPointer);
            if (op % 9 == 1 && encrypting)
                expect(f->C_Encrypt(h, pointer, length, target, lengthPointer), kEncrypt, "C_Encrypt");
            else if (op % 9 == 1)
                expect(f->C_Decrypt(h, pointer, length, target, lengthPointer), kDecrypt, "C_Decrypt");
            else if (encrypting)
                expect(f->C_EncryptUpdate(h, pointer, length, target, lengthPointer), kEncrypt, "C_EncryptUpdate");
            else
                expect(f->C_DecryptUpdate(h, pointer, length, target, lengthPointer), kDecrypt, "C_DecryptUpdate");
            break;
        }
        case 3: {
            const CK_SESSION_HANDLE h = session();
            CK_ULONG_PTR lengthPointer = nullptr;
            CK_BYTE_PTR target = out(lengthPointer);
            if (encrypting)
                expect(f->C_EncryptFinal(h, target, lengthPointer), kEncrypt, "C_EncryptFinal");
            else
                expect(f->C_DecryptFinal(h, target, lengthPointer), kDecrypt, "C_DecryptFinal");
            break;
        }
        case 4: {
            const CK_SESSION_HANDLE h = session();
            CK_ULONG length = 0;
            CK_BYTE_PTR pointer = input(length);
            expect(f->C_VerifyUpdate(h, pointer, length), kVerify, "C_VerifyUpdate");
            break;
        }
        case 5: {
            const CK_SESSION_HANDLE h = session();
            CK_ULONG length = 0;
            CK_BYTE_PTR pointer = input(length);
            expect(f->C_VerifyFinal(h, pointer, length), kVerify, "C_VerifyFinal");
            break;
        }
        case 6: {
            const CK_SESSION_HANDLE h = session();
            CK_ULONG length = 0;
            CK_BYTE_PTR message = input(length);
            const Octets kept = buffer;
            CK_ULONG signatureLength = 0;
            CK_BYTE_PTR signature = input(signatureLength);
            expect(f->C_Verify(h, message ? const_cast<CK_BYTE_PTR>(kept.data()) : nullptr, length, signature,
                               signatureLength),
                   kVerify, "C_Verify");
            break;
        }
        case 7: {
            const CK_SESSION_HANDLE h = session();
            CK_ULONG length = 0;
            CK_BYTE_PTR signature = input(length);
            CK_ULONG_PTR lengthPointer = nullptr;
            CK_BYTE_PTR target = out(lengthPointer);
            expect(f->C_VerifyRecover(h, signature, length, target, lengthPointer), kVerify, "C_Verify");
            break;
        }
        default: { // the card refuses or answers a scripted length
            const uint8_t c = in.byte();
            fake::queueDecipherAnswer(appPath(0, APP_1), c < 128 ? 0 : c % 32, in.bytes(in.byte()));
            break;
        }
        }
    }
    for (CK_SESSION_HANDLE s : sessions)
        f->C_CloseSession(s);
    return 0;
}
