#ifndef QVTEST_KEYNUMBERS_H
#define QVTEST_KEYNUMBERS_H

#include <string>

#include <openssl/bn.h>
#include <openssl/evp.h>

namespace qvtest
{

// One number of an OpenSSL key ("n", "e", "d", "rsa-factor1", ...) as
// big-endian bytes without leading zeros; empty when the key has none.
inline std::string keyNumber(EVP_PKEY *key, const char *name)
{
    BIGNUM *value = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &value) != 1)
        return {};
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(value)), '\0');
    BN_bn2bin(value, reinterpret_cast<unsigned char *>(&bytes[0]));
    BN_clear_free(value);
    return bytes;
}

} // namespace qvtest

#endif
