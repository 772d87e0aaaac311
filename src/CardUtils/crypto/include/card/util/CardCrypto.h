#ifndef CARD_UTIL_CARDCRYPTO_H
#define CARD_UTIL_CARDCRYPTO_H

#include <cstddef>
#include <memory>
#include <string>

#include "cryptoapi/KeySpecs.h"
#include "cryptoapi/ParameterSpecs.h"
#include "qv/Buffer.h"

// Host-side symmetric cryptography of card protocols (secure channels,
// secure messaging), driven through the cryptography API by name.
namespace card
{
namespace util
{

// Values other than the first two pad nothing (2 is the one used).
enum PaddingMode : int {
    ZERO_PADDING = 0,
    ISO9797_M2_PADDING = 1,
    NO_PADDING = 2,
};

// A transformation name split at its first slash.
struct OidData {
    std::string cipher;
    std::string mode;
};

OidData oidParser(const std::string &text);

qv::Buffer padData(const qv::Buffer &data, std::size_t blockSize, const PaddingMode &mode);

// The IV for a chained mode: the first length bytes of icv, or zeros when
// icv is empty.
cryptoapi::IVParameterSpec fetchIVSpec(const qv::Buffer &icv, std::size_t length);

qv::Buffer encryptBlockCipher(const std::string &algorithm, const cryptoapi::SecretKeySpec &key, const qv::Buffer &icv,
                              const qv::Buffer &data, const PaddingMode &mode);
qv::Buffer decryptBlockCipher(const std::string &algorithm, const cryptoapi::SecretKeySpec &key, const qv::Buffer &icv,
                              const qv::Buffer &ciphertext, const PaddingMode &mode);

// ISO/IEC 9797-1 MAC algorithm 1 with single DES (8-byte key).
qv::Buffer simpleMac(const cryptoapi::SecretKeySpec &key, const qv::Buffer &icv, const qv::Buffer &data,
                     const PaddingMode &mode);
// ISO/IEC 9797-1 MAC algorithm 3 with DES (16-byte key).
qv::Buffer retailMac(const cryptoapi::SecretKeySpec &key, const qv::Buffer &icv, const qv::Buffer &data,
                     const PaddingMode &mode);

// The retail MAC under one 16-byte key with a zero ICV and no padding,
// keyed once: a session's MACs skip the DES key schedules that retailMac
// sets up on every call. The key schedules wipe on release.
class KeyedRetailMac
{
public:
    explicit KeyedRetailMac(const cryptoapi::SecretKeySpec &key);
    ~KeyedRetailMac();
    KeyedRetailMac(const KeyedRetailMac &) = delete;
    KeyedRetailMac &operator=(const KeyedRetailMac &) = delete;

    // The data: a multiple of 8 bytes, at least one block.
    qv::Buffer compute(const qv::Buffer &data) const;

private:
    struct Schedules;
    std::unique_ptr<Schedules> schedules;
};

// Last block of two-key triple-DES CBC encryption.
qv::Buffer des2CbcMac(const cryptoapi::SecretKeySpec &key, const qv::Buffer &icv, const qv::Buffer &data,
                      const PaddingMode &mode);
// CMAC with AES (NIST SP 800-38B).
qv::Buffer aesMac(const cryptoapi::SecretKeySpec &key, const qv::Buffer &icv, const qv::Buffer &data);

qv::Buffer randomBuffer(std::size_t n);
qv::Buffer sha1(const qv::Buffer &data);
qv::Buffer adjustDesParity(const qv::Buffer &data);

qv::Buffer operator^(const qv::Buffer &a, const qv::Buffer &b);

} // namespace util
} // namespace card

#endif
