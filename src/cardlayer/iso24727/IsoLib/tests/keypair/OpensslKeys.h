#ifndef KEYPAIRTEST_OPENSSLKEYS_H
#define KEYPAIRTEST_OPENSSLKEYS_H

// The openssl side of the key-pair rig tests: keys made by the command line
// become import markers, keys read back from the card become public key
// files, and the command line judges the card's signatures.
#include <cstdio>
#include <string>

#include <openssl/pem.h>

#include "../manager/PluginKeys.h"
#include "MarkerBuilder.h"
#include "qvtest/Command.h"
#include "qvtest/KeyNumbers.h"

namespace keypairtest
{

// An RSA key of `bits` made by openssl into `pemPath`, as an import marker
// of both parts for `didName`; a marker without DID name when openssl fails.
inline Marker importMarkerOfNewKey(const std::string &pemPath, const std::string &didName, int bits)
{
    Marker marker;
    if (!qvtest::commandSucceeds("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) +
                                 " -out " + pemPath))
        return marker;
    FILE *file = std::fopen(pemPath.c_str(), "r");
    if (!file)
        return marker;
    EVP_PKEY *key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (!key)
        return marker;
    marker.didName = didName;
    marker.publicKey = marker.publicValue = marker.privateKey = marker.privateValue = true;
    marker.modulus = qvtest::keyNumber(key, "n");
    marker.exponent = qvtest::keyNumber(key, "e");
    marker.d = qvtest::keyNumber(key, "d");
    marker.p = qvtest::keyNumber(key, "rsa-factor1");
    marker.q = qvtest::keyNumber(key, "rsa-factor2");
    marker.dp = qvtest::keyNumber(key, "rsa-exponent1");
    marker.dq = qvtest::keyNumber(key, "rsa-exponent2");
    marker.coefficient = qvtest::keyNumber(key, "rsa-coefficient1");
    EVP_PKEY_free(key);
    return marker;
}

// A public key file of the modulus and exponent that a DID described.
inline void writePublicPem(const std::string &path, const Described &described)
{
    testkeys::PublicKey key(0, {});
    key.modulus = qv::Buffer(described.modulus.data(), described.modulus.size());
    key.publicExponent = qv::Buffer(described.exponent.data(), described.exponent.size());
    const auto host = testkeys::hostKey(key);
    FILE *file = std::fopen(path.c_str(), "w");
    if (!file)
        return;
    PEM_write_PUBKEY(file, host.get());
    std::fclose(file);
}

// What `openssl dgst -sha256 -verify` says of a signature over data, with
// the two written into `workDir` first ("Verified OK" when it holds).
inline std::string opensslVerdict(const std::string &workDir, const std::string &publicPem, const qv::Buffer &data,
                                  const qv::Buffer &signature)
{
    qvtest::writeFileBytes(workDir + "/data", data);
    qvtest::writeFileBytes(workDir + "/sig", signature);
    return qvtest::runCommand("openssl dgst -sha256 -verify " + publicPem + " -signature " + workDir + "/sig " +
                              workDir + "/data");
}

} // namespace keypairtest

#endif
