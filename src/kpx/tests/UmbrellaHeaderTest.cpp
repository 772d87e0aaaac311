// The umbrella header gives the whole public API: this file includes nothing
// else from kpx and names one type (or function) of every public header.
#include "cryptoapi/CryptoAPI.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace
{

// sizeof of an incomplete type does not compile.
template <class... T> constexpr bool allComplete = ((sizeof(T) > 0) && ...);

static_assert(
    allComplete<
        cryptoapi::AlgorithmParameterGenerator, cryptoapi::AlgorithmParameterGeneratorSPI,
        cryptoapi::AlgorithmParameters, cryptoapi::AlgorithmParametersSPI, cryptoapi::Cipher, cryptoapi::CipherSPI,
        cryptoapi::ECPublicKey, cryptoapi::EllipticCurve, cryptoapi::InvalidKeyException, cryptoapi::KPXObject,
        cryptoapi::KeyAgreement, cryptoapi::KeyAgreementSPI, cryptoapi::KeyFactory, cryptoapi::KeyFactorySPI,
        cryptoapi::KeyGenerator, cryptoapi::KeyGeneratorSPI, cryptoapi::KeyPair, cryptoapi::KeyPairGenerator,
        cryptoapi::KeyPairGeneratorSPI, cryptoapi::RSAPublicKeySpec, cryptoapi::SecretKey, cryptoapi::Mac,
        cryptoapi::MacSPI, cryptoapi::MessageDigest, cryptoapi::MessageDigestSPI, cryptoapi::DHParameterSpec,
        cryptoapi::Provider, cryptoapi::SecretKeyFactory, cryptoapi::SecretKeyFactorySPI, cryptoapi::SecureRandom,
        cryptoapi::SecureRandomSPI, cryptoapi::Signature, cryptoapi::SignatureSPI, qv::Cloneable, qv::Identity>);

TEST(UmbrellaHeader, NamesEveryPublicHeader)
{
    void (*destroy)(unsigned char *) = &cryptoapi::DestroyBuffer;
    EXPECT_NE(destroy, nullptr);
    // A header added later is caught here until the umbrella includes it.
    const std::filesystem::path folder = std::filesystem::path(KPX_INCLUDE_DIR) / "cryptoapi";
    std::ifstream in(folder / "CryptoAPI.h");
    std::stringstream text;
    text << in.rdbuf();
    ASSERT_FALSE(text.str().empty());
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name != "CryptoAPI.h") {
            EXPECT_NE(text.str().find("#include \"cryptoapi/" + name + "\""), std::string::npos) << name;
        }
    }
}

} // namespace
