// The codec context over the PKCS#15 module: the entries the maker's
// initialisation writes, first values of longer input, cut-off and
// malformed input, and the bytes the object classes rely on.
#include "TestRecords.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

using namespace app::pkcs15::oss;
using p15test::cat;
using p15test::hex;
using p15test::tlv;

namespace
{

std::string aodf(const char *maxLength)
{
    return std::string("3035") + "3012800C534F2050494E202850554B29030206C0" + "300304010" + "4" + "A11A3018030304CD10" +
           "0A0101020104020108" + "0201" + maxLength + "80020084040100" + "3034" +
           "301180085573657220504"
           "94E030206C0040104" +
           "3003040105" + "A11A3018030304C410" + "0A0101020104020108" + "0201" + maxLength + "80020085040100" + "0000";
}

std::string compact(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return text;
}

} // namespace

// Both PIN entries of the AODF of the card personalisation (maxLength 8)
// and of the applet initialisation (maxLength 15) read and write back to
// the same bytes: label under [0], PIN attributes under an explicit [1].
TEST(OssCodec, MakersAuthenticationEntriesRoundTrip)
{
    for (const char *maxLength : {"08", "0F"}) {
        SCOPED_TRACE(maxLength);
        const qv::Buffer file = hex(compact(aodf(maxLength)));
        std::size_t offset = 0;
        const unsigned char references[] = {0x84, 0x85};
        for (int object = 0; object < 2; ++object) {
            ::oss::codec c;
            AuthenticationType *entry = nullptr;
            std::size_t consumed = 0;
            c.check(c.decode(AuthenticationType_PDU, file.data() + offset, file.size() - offset, entry, consumed));
            ASSERT_EQ(P15_AuthenticationType_PR_pin, entry->present);
            const PinObject &pin = entry->choice.pin;
            ASSERT_NE(nullptr, pin.commonObjectAttributes.label);
            EXPECT_EQ(object == 0 ? "SO PIN (PUK)" : "User PIN",
                      std::string(reinterpret_cast<const char *>(pin.commonObjectAttributes.label->buf),
                                  static_cast<std::size_t>(pin.commonObjectAttributes.label->size)));
            EXPECT_EQ(4, pin.typeAttributes.pinFlags.bits_unused); // 12 bits
            ASSERT_NE(nullptr, pin.typeAttributes.pinReference);
            EXPECT_EQ(references[object], *pin.typeAttributes.pinReference);
            ASSERT_NE(nullptr, pin.typeAttributes.maxLength);
            qv::Buffer again;
            c.check(c.encode(AuthenticationType_PDU, entry, again));
            EXPECT_EQ(file.get(offset, consumed).toHex(), again.toHex());
            offset += consumed;
        }
        EXPECT_EQ(file.size() - 2, offset);
    }
}

TEST(OssCodec, FirstValueOfLongerInputAndItsLength)
{
    const qv::Buffer odf = hex("A006300404024001A106300404024002A406300404024004A706300404024005A8063004040240030000");
    const P15_PKCS15Objects_PR kinds[] = {P15_PKCS15Objects_PR_privateKeys, P15_PKCS15Objects_PR_publicKeys,
                                          P15_PKCS15Objects_PR_certificates, P15_PKCS15Objects_PR_dataObjects,
                                          P15_PKCS15Objects_PR_authObjects};
    std::size_t offset = 0;
    for (P15_PKCS15Objects_PR kind : kinds) {
        ::oss::codec c;
        PKCS15Objects *entry = nullptr;
        std::size_t consumed = 0;
        c.check(c.decode(PKCS15Objects_PDU, odf.data() + offset, odf.size() - offset, entry, consumed));
        EXPECT_EQ(8u, consumed);
        EXPECT_EQ(kind, entry->present);
        offset += consumed;
    }
    // The zero bytes after the last entry are no entry.
    ::oss::codec c;
    PKCS15Objects *entry = nullptr;
    std::size_t consumed = 0;
    EXPECT_EQ(::oss::DECODE_FAILED, c.decode(PKCS15Objects_PDU, odf.data() + offset, 2, entry, consumed));
    EXPECT_EQ(nullptr, entry);
}

// An entry of a kind this module leaves out (trustedCertificates [5])
// does not decode; one of an alternative nobody writes decodes as such.
TEST(OssCodec, OtherAlternatives)
{
    ::oss::codec c;
    PKCS15Objects *odf = nullptr;
    std::size_t consumed = 0;
    EXPECT_EQ(::oss::DECODE_FAILED, c.decode(PKCS15Objects_PDU, hex("A506300404024006").data(), 8, odf, consumed));

    PublicKeyType *key = nullptr;
    const qv::Buffer entry = hex("A20B30003003040101A1020500");
    c.check(c.decode(PublicKeyType_PDU, entry.data(), entry.size(), key, consumed));
    EXPECT_EQ(P15_PublicKeyType_PR_publicDSAKey, key->present);
    EXPECT_EQ(entry.size(), consumed);
}

TEST(OssCodec, CutOffAndMalformedInput)
{
    for (const p15test::Record &record : p15test::sampleRecords()) {
        for (std::size_t cut = 0; cut < record.der.size(); ++cut) {
            ::oss::codec c;
            void *value = nullptr;
            std::size_t consumed = 0;
            const int rc = c.decode(record.pdu, record.der.data(), cut, value, consumed);
            ASSERT_EQ(::oss::INCOMPLETE, rc) << record.pdu << " " << record.der.toHex() << " cut at " << cut;
            EXPECT_EQ(nullptr, value);
        }
    }
    struct {
        int pdu;
        const char *hex;
        int rc;
    } cases[] = {
        {TokenInfo_PDU, "0401", ::oss::INCOMPLETE},          // a header without its content
        {TokenInfo_PDU, "3003020102", ::oss::DECODE_FAILED}, // no serialNumber, no flags
        {PKCS15Objects_PDU, "A0063004040240", ::oss::INCOMPLETE},
        {PKCS15Objects_PDU, "0406300404024001", ::oss::DECODE_FAILED},
        {PKCS15Objects_PDU, "8006300404024001", ::oss::DECODE_FAILED}, // an explicit tag in primitive form
        {4, "3000", ::oss::PDU_RANGE},
        {12, "3000", ::oss::PDU_RANGE},
    };
    for (const auto &entry : cases) {
        ::oss::codec c;
        const qv::Buffer bytes = hex(entry.hex);
        void *value = nullptr;
        std::size_t consumed = 0;
        EXPECT_EQ(entry.rc, c.decode(entry.pdu, bytes.data(), bytes.size(), value, consumed)) << entry.hex;
        EXPECT_FALSE(c.context()->lastErrorText().empty());
    }
}

// A condition nested a hundred thousand levels deep fails as a decoding
// error, not as a stack overflow.
TEST(OssCodec, DeeplyNestedConditionFails)
{
    const std::size_t depth = 100000;
    std::string text = "3080308030803080030205A0";
    for (std::size_t i = 0; i < depth; ++i)
        text += "A080";
    text += "040101";
    for (std::size_t i = 0; i < depth; ++i)
        text += "0000";
    text += "0000000000003000A1063004040245010000";
    const qv::Buffer entry = hex(text);
    ::oss::codec c;
    DataType *value = nullptr;
    std::size_t consumed = 0;
    EXPECT_EQ(::oss::DECODE_FAILED, c.decode(DataType_PDU, entry.data(), entry.size(), value, consumed));
}

// What the object classes write comes out as given: bit strings of fixed
// length with their trailing zero bits, present DEFAULT components, and
// dates as their text.
TEST(OssCodec, FixedBitsDefaultsAndDateText)
{
    ::oss::codec c;
    auto *entry = allocate<PrivateKeyType>(c);
    entry->present = P15_PrivateKeyType_PR_privateRSAKey;
    PrivateRSAKeyObject &key = entry->choice.privateRSAKey;
    const unsigned char flags = 0x00;
    key.commonObjectAttributes.flags = allocate<P15_CommonObjectFlags_t>(c);
    setBitString(c, *key.commonObjectAttributes.flags, &flags, 2);
    const unsigned char id = 0x45;
    setOctetString(c, key.classAttributes.iD, &id, 1);
    const unsigned char usage[] = {0x20, 0x00};
    setBitString(c, key.classAttributes.usage, usage, 10);
    key.classAttributes.native = allocate<BOOLEAN_t>(c);
    *key.classAttributes.native = 0;
    key.classAttributes.startDate = allocate<P15_GeneralizedTime_t>(c);
    setOctetString(c, *key.classAttributes.startDate, "20240131000000Z", 15);
    key.typeAttributes.value.present = decltype(key.typeAttributes.value.present)(1);
    key.typeAttributes.value.choice.indirect.present = P15_ReferencedValue_PR_path;
    key.typeAttributes.modulusLength = 2048;
    qv::Buffer out;
    c.check(c.encode(PrivateKeyType_PDU, entry, out));
    EXPECT_EQ("3030"
              "300403020600"
              "301C"
              "040145"
              "0303062000"
              "010100"
              "180F32303234303133313030303030305A"
              "A10A30083002040002020800",
              out.toHex());
}
