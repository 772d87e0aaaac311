#ifndef TARVOPKCS11_TESTS_OBJECTTESTSUPPORT_H
#define TARVOPKCS11_TESTS_OBJECTTESTSUPPORT_H

// Small helpers of the object, object list and key storage tests: hex text,
// the RSA keys of data/keystorage and the code a call fails with.

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "FailureOf.h"
#include "Pkcs11Types.h"

namespace p11test::objecttest
{

inline std::vector<CK_BYTE> fromHex(const std::string &hex)
{
    std::vector<CK_BYTE> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<CK_BYTE>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Upper-case hex text of the bytes, as card names travel.
inline std::string hexOf(const unsigned char *bytes, std::size_t size)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (std::size_t i = 0; i < size; ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 0xF];
    }
    return hex;
}
inline std::string hexOf(const std::string &bytes)
{
    return hexOf(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}
inline std::string hexOf(const std::vector<CK_BYTE> &bytes)
{
    return hexOf(bytes.data(), bytes.size());
}

#ifdef KEY_STORAGE_DATA
// The components of an `openssl genrsa` key (data/keystorage/make_keys.sh).
inline std::map<std::string, std::vector<CK_BYTE>> rsaKey(int bits = 1024)
{
    std::ifstream in(std::string(KEY_STORAGE_DATA) + "/rsa" + std::to_string(bits) + ".components");
    std::map<std::string, std::vector<CK_BYTE>> key;
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            key[line.substr(0, eq)] = fromHex(line.substr(eq + 1));
    }
    return key;
}
#endif

using p11test::failureOf;

} // namespace p11test::objecttest

#endif
