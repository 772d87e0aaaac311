// RSA keys stored by a token on the test application through the real
// client library and cardhub, read back through the C interface and built
// into key objects again; the configured pairs of the application as the
// service lists them.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "IsoAppRepresentation.h"
#include "IsoObjectAttributes.h"
#include "P11Exception.h"
#include "P11Object.h"
#include "P11Token.h"
#include "Templates.h"
#include "TokenRigSupport.h"

namespace
{

using namespace p11rig;
using p11test::Template;
using pkcs11::IsoObjectAttributes;
using pkcs11::P11Object;
using pkcs11::P11Token;
using Bytes = std::vector<CK_BYTE>;

// The container name is asked for under this vendor type, 0x80000000 + 8 = 0x80000008. With
// another number than the module's, attribute() would find nothing and the container check below
// would fail.
constexpr CK_ATTRIBUTE_TYPE CKA_CONTAINER_NAME = CKA_VENDOR_DEFINED + 8;

// One name=hex line per RSA value, keyed by the name; of two lines with one name the later counts.
// A missing file gives an empty map and shows only when key.at() throws std::out_of_range.
std::map<std::string, Bytes> rsaKey(int bits)
{
    std::ifstream in(std::string(KEY_STORAGE_DATA) + "/rsa" + std::to_string(bits) + ".components");
    std::map<std::string, Bytes> key;
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        Bytes value;
        // Two digits make one byte: in modulus=00C1 the equals sign stands at index 7, i takes 8
        // and 10, and the value is 00 C1. The bound on i + 1 keeps a lone last digit from being
        // read as a byte.
        for (std::size_t i = eq + 1; i + 1 < line.size(); i += 2)
            value.push_back(static_cast<CK_BYTE>(std::stoul(line.substr(i, 2), nullptr, 16)));
        key[line.substr(0, eq)] = value;
    }
    return key;
}

Bytes bytesOf(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

// An absent attribute and one without bytes both come back empty, so a lost attribute fails a
// comparison with real key bytes instead of crashing the test.
Bytes attribute(const P11Object &object, CK_ATTRIBUTE_TYPE type)
{
    const auto value = object.getAttribute(type);
    return value ? Bytes(value->getValue(), value->getValue() + value->getLength()) : Bytes{};
}

// DIDGet through the C interface, then the module's reading.
IsoObjectAttributes::KeyObjects readBack(unsigned long handle, const std::string &name)
{
    tagDIDDiscoveryData discovery{nullptr, nullptr, nullptr};
    tagOctetString attributes{nullptr, 0};
    IsoObjectAttributes::KeyObjects objects;
    // After a refused DIDGet nothing is parsed and both key pointers stay null, which the callers'
    // checks on them then report.
    if (DIDGet_dnt(handle, static_cast<DIDScope>(0), name, &discovery, &attributes) == API_OK)
        objects = IsoObjectAttributes::parseDIDObject(name, discovery, &attributes, handle, {});
    // The parse reads these buffers, so they can be released only after it. This point is reached
    // after a refused DIDGet as well, so the fields need their null start values.
    iso24727Free(discovery.Protocol);
    iso24727Free(discovery.Markers);
    iso24727Free(discovery.Qualifier);
    iso24727Free(attributes.data);
    return objects;
}

// For the reader of the log only: no check depends on the time, so a slow machine cannot fail the
// test here.
void report(const char *step, std::chrono::steady_clock::time_point started)
{
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    std::cout << "[ time     ] " << step << ": " << us << " us" << std::endl;
}

class KeyStorageRig : public ::testing::Test, protected RigService
{
protected:
    // A fatal failure here skips the test body, but googletest still runs TearDown, so finish()
    // has to cope with a rig that was only partly prepared.
    void SetUp() override { ASSERT_TRUE(prepare()); }
    void TearDown() override { finish(); }
};

} // namespace

TEST_F(KeyStorageRig, StoredPairsAndConfiguredKeys)
{
    // K1's private key with another public id: two one-key DIDs.
    ASSERT_TRUE(insertTestCard("keys=4B31:30:4B32\n")) << "the test application did not appear";
    auto token = std::make_shared<P11Token>(std::make_shared<pkcs11::IsoAppRepresentation>(application_));
    const unsigned long handle = token->getAppHandle();
    ASSERT_NE(handle, 0UL);

    // 4B31 and 4B32 in the card description are the hex ASCII codes of K1 and K2, the names read
    // back here; each must yield one half of a pair only.
    const auto configuredPrivate = readBack(handle, "K1");
    EXPECT_TRUE(configuredPrivate.privateKey);
    EXPECT_FALSE(configuredPrivate.publicKey);
    const auto configuredPublic = readBack(handle, "K2");
    ASSERT_TRUE(configuredPublic.publicKey);
    EXPECT_FALSE(configuredPublic.privateKey);
    EXPECT_FALSE(attribute(*configuredPublic.publicKey, CKA_MODULUS).empty());

    // A pair stored private key first: one DIDCreate, then one DIDUpdate.
    const auto key = rsaKey(1024);
    Template privateTemplate = Template()
                                   .ulong(CKA_CLASS, CKO_PRIVATE_KEY)
                                   .ulong(CKA_KEY_TYPE, CKK_RSA)
                                   .bbool(CKA_TOKEN, CK_TRUE)
                                   .bbool(CKA_PRIVATE, CK_TRUE)
                                   .bbool(CKA_SIGN, CK_TRUE)
                                   .text(CKA_LABEL, "rig key")
                                   .text(CKA_ID, "rk")
                                   .bytes(CKA_MODULUS, key.at("modulus"))
                                   .bytes(CKA_PUBLIC_EXPONENT, key.at("publicExponent"))
                                   .bytes(CKA_PRIVATE_EXPONENT, key.at("privateExponent"))
                                   .bytes(CKA_PRIME_1, key.at("prime1"))
                                   .bytes(CKA_PRIME_2, key.at("prime2"))
                                   .bytes(CKA_EXPONENT_1, key.at("exponent1"))
                                   .bytes(CKA_EXPONENT_2, key.at("exponent2"))
                                   .bytes(CKA_COEFFICIENT, key.at("coefficient"));
    // The CKA_ID is the private template's, which makes the second store join the first key's DID
    // instead of creating another.
    Template publicTemplate = Template()
                                  .ulong(CKA_CLASS, CKO_PUBLIC_KEY)
                                  .ulong(CKA_KEY_TYPE, CKK_RSA)
                                  .bbool(CKA_TOKEN, CK_TRUE)
                                  .bbool(CKA_VERIFY, CK_TRUE)
                                  .text(CKA_ID, "rk")
                                  .bytes(CKA_MODULUS, key.at("modulus"))
                                  .bytes(CKA_PUBLIC_EXPONENT, key.at("publicExponent"));
    auto priv = std::make_shared<P11Object>();
    priv->setAttributes(privateTemplate.data(), privateTemplate.size(), false);
    token->addObject(priv);
    auto pub = std::make_shared<P11Object>();
    pub->setAttributes(publicTemplate.data(), publicTemplate.size(), false);
    token->addObject(pub);
    auto started = std::chrono::steady_clock::now();
    ASSERT_NO_THROW(IsoObjectAttributes::storeNewPrivateKey(*priv, handle));
    ASSERT_NO_THROW(IsoObjectAttributes::storeNewPublicKey(*pub, handle));
    report("store key pair", started);

    started = std::chrono::steady_clock::now();
    const auto back = readBack(handle, "rk");
    report("read key pair back", started);
    // Fatal, because the checks that follow dereference both objects.
    ASSERT_TRUE(back.publicKey && back.privateKey);
    EXPECT_EQ(back.publicKey->getPartnerKey().lock(), back.privateKey);
    for (const auto &object : {back.publicKey, back.privateKey}) {
        EXPECT_EQ(attribute(*object, CKA_MODULUS), key.at("modulus"));
        EXPECT_EQ(attribute(*object, CKA_PUBLIC_EXPONENT), key.at("publicExponent"));
        EXPECT_EQ(attribute(*object, CKA_ID), bytesOf("rk"));
    }
    EXPECT_EQ(attribute(*back.privateKey, CKA_CONTAINER_NAME), bytesOf("rk"));
    EXPECT_EQ(attribute(*back.privateKey, CKA_LABEL), bytesOf("rig key"));
    EXPECT_TRUE(back.privateKey->isAttributeTrue(CKA_SIGN));
    EXPECT_TRUE(back.publicKey->isAttributeTrue(CKA_VERIFY));

    // A second modulus for the stored private key: the service's refusal.
    Template again = Template().bytes(CKA_MODULUS, key.at("modulus"));
    // KeyStorageTest makes the same change without an error, as its fake accepts the update; the
    // refusal can be seen only with the real service.
    EXPECT_THROW(IsoObjectAttributes::storeAttributesToToken(*priv, handle, again.data(), again.size()), P11Exception);

    // The pair renamed, private key first.
    Template rename = Template().text(CKA_ID, "rn");
    // This renames the DID on the card but leaves the object's own CKA_ID alone, hence the
    // setAttributes call after it.
    ASSERT_NO_THROW(IsoObjectAttributes::storeAttributesToToken(*priv, handle, rename.data(), rename.size()));
    priv->setAttributes(rename.data(), rename.size(), false);
    // The public key's update still goes out under the old name, which is gone by now. It succeeds
    // only because its partner already carries the new CKA_ID, so the link and the partner's new
    // ID must both be in place first.
    pub->setPartnerKey(priv);
    ASSERT_NO_THROW(IsoObjectAttributes::storeAttributesToToken(*pub, handle, rename.data(), rename.size()));
    EXPECT_EQ(pub->getCardName(), "rn");
    std::vector<std::string> names;
    char protocol[] = "1.0.24727.3.0.0.2";
    ASSERT_EQ(DIDList_dnt(handle, protocol, &names), API_OK);
    // Both flags are needed: a copy made under the new name would set the first, yet leave the old
    // DID in the list.
    bool renamed = false, old = false;
    for (const auto &name : names) {
        renamed |= name == "rn";
        old |= name == "rk";
    }
    EXPECT_TRUE(renamed);
    EXPECT_FALSE(old);
}
