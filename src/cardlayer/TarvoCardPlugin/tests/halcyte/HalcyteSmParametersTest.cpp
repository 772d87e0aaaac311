#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "card/tarvo/halcyte/sm/SmParameters.h"
#include "qv/Exception.h"

namespace
{

using namespace card::tarvo::halcyte::sm;

qv::Buffer hex(const std::string &text)
{
    return qv::Buffer::fromHex(text);
}

SmOptionsMac macOptions(IcvMode mode)
{
    return SmOptionsMac(IcvSpec(mode));
}

TEST(HalcyteSmSpec, ExactlyOneCommandAndOneResponsePredicateHolds)
{
    struct Case {
        const char *name;
        SmSpec spec;
        bool empty;
        std::vector<bool> cmd; // mac only, enc only, enc and mac, plain
        std::vector<bool> rsp;
    };
    const std::vector<Case> cases = {
        {"default", SmSpec(), true, {false, false, false, true}, {false, false, false, true}},
        {"set-up",
         SmSpec(SmOptionsEnc(), macOptions(ICV_SSC)),
         false,
         {true, false, false, false},
         {true, false, false, false}},
        {"disabled mac",
         SmSpec(SmOptionsEnc(), SmOptionsMac()),
         false,
         {false, false, false, true},
         {false, false, false, true}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.spec.isEmpty(), c.empty);
        EXPECT_EQ((std::vector<bool>{c.spec.isCmdMacOnly(), c.spec.isCmdEncOnly(), c.spec.isCmdEncAndMac(),
                                     c.spec.isCmdPlain()}),
                  c.cmd);
        EXPECT_EQ((std::vector<bool>{c.spec.isRspMacOnly(), c.spec.isRspEncOnly(), c.spec.isRspEncAndMac(),
                                     c.spec.isRspPlain()}),
                  c.rsp);
    }
    const SmSpec setUp(SmOptionsEnc(), macOptions(ICV_SSC));
    EXPECT_EQ(setUp.getCmdMacOptions(), setUp.getRspMacOptions());
    EXPECT_EQ(setUp.getCmdMacOptions().getIcvSpec().mode, ICV_SSC);
    EXPECT_FALSE(setUp.getCmdEncOptions().isEnabled());
    EXPECT_NE(setUp, SmSpec());
    SmSpec copy;
    copy = setUp;
    EXPECT_EQ(copy, setUp);
}

TEST(HalcyteSmOptions, EqualityIgnoresTheEnabledFlagButNotTheMacLength)
{
    struct Case {
        const char *name;
        SmOptionsMac a, b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"same", macOptions(ICV_SSC), macOptions(ICV_SSC), true},
        {"other mode", macOptions(ICV_SSC), macOptions(ICV_NONE), false},
        // Default: disabled, length 0; from an IcvSpec of mode 0: enabled, length 8.
        {"enabled and length differ", SmOptionsMac(), macOptions(ICV_NONE), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a == c.b, c.equal);
    }
    const SmOptionsEnc a, b;
    EXPECT_EQ(a, b);
    EXPECT_FALSE(a.isEnabled());
    EXPECT_EQ(SmOptionsMac().getMacLength(), 0u);
    EXPECT_FALSE(SmOptionsMac().isEnabled());
    EXPECT_EQ(macOptions(ICV_VALUE).getMacLength(), 8u);
    EXPECT_TRUE(macOptions(ICV_VALUE).isEnabled());
    EXPECT_EQ(SmKeySpec(), SmOptionsMac().getKeySpec());
    EXPECT_TRUE(SmKeySpec().getKey().getEncoded().empty());
    EXPECT_EQ(SmKeySpec().getKey().getAlgorithm(), "");

    IcvSpec stored(ICV_VALUE);
    stored.icv = hex("0102");
    EXPECT_NE(stored, IcvSpec(ICV_VALUE));
    EXPECT_EQ(IcvSpec(), IcvSpec(ICV_NONE));
}

TEST(HalcyteSmOptions, CheckMacLengthAcceptsFourToEight)
{
    const SmOptionsMac options = macOptions(ICV_SSC);
    for (unsigned length : {4u, 6u, 8u})
        EXPECT_NO_THROW(options.checkMacLength(length)) << length;
    for (unsigned length : {0u, 3u, 9u, 0xFFFFFFFFu}) {
        try {
            options.checkMacLength(length);
            ADD_FAILURE() << length;
        } catch (const qv::IllegalArgumentException &e) {
            EXPECT_NE(std::string(e.what()).find("The specified parameter lengthOfMac is wrong."), std::string::npos);
        }
    }
    EXPECT_EQ(options.getMacLength(), 8u);
}

TEST(HalcyteSsc, HalvesBigEndianBytesAndWrap)
{
    struct Case {
        Ssc ssc;
        const char *bytes;
        const char *afterIncrement;
    };
    const std::vector<Case> cases = {
        {Ssc(1, 2), "0000000100000002", "0000000100000003"},
        {Ssc(0x15161718, 0x05060708), "1516171805060708", "1516171805060709"},
        {Ssc(0, 0xFFFFFFFFu), "00000000FFFFFFFF", "0000000100000000"},
        {Ssc(~std::uint64_t{0}), "FFFFFFFFFFFFFFFF", "0000000000000000"},
        {Ssc(), "0000000000000000", "0000000000000001"},
    };
    for (Case c : cases) {
        EXPECT_EQ(c.ssc.toBuffer().toHex(), c.bytes);
        c.ssc.increment();
        EXPECT_EQ(c.ssc.toBuffer().toHex(), c.afterIncrement);
    }
    EXPECT_EQ(Ssc(1, 2).getValue(), 0x100000002u);
    EXPECT_EQ(Ssc(1, 2), Ssc(0x100000002u));
}

TEST(HalcyteSmNegotiationValues, EmptyFlagsAndForms)
{
    card::service::KeyRef ref;
    ref.keyNumber = 1;
    ref.global = 1;
    const cryptoapi::SecretKeySpec enc(hex("2B7E151628AED2A6ABF7158809CF4F3C").data(), 16, "DES3");
    const cryptoapi::SecretKeySpec mac(hex("6BC1BEE22E409F96E93D7E117393172A").data(), 16, "DES3");

    const SymMutualAuthESignKData none;
    const SymMutualAuthESignKData pair(hex("4843320000000032"), ref, hex("51565445524D3031"), enc, mac);
    const SymMutualAuthESignKData single(hex("4843300000000030"), ref, hex("51565445524D3031"), enc);
    struct Case {
        const char *name;
        const SymMutualAuthESignKData &data;
        bool empty, keyPair, keyEmpty, encEmpty;
    };
    for (const Case &c : {Case{"default", none, true, false, true, true}, Case{"pair", pair, false, true, true, false},
                          Case{"single", single, false, false, false, true}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.data.isEmpty(), c.empty);
        EXPECT_EQ(c.data.hasKeyPair(), c.keyPair);
        EXPECT_EQ(c.data.getKey().getEncoded().empty(), c.keyEmpty);
        EXPECT_EQ(c.data.getEncKey().getEncoded().empty(), c.encEmpty);
        EXPECT_EQ(c.data.getMacKey().getEncoded().empty(), c.encEmpty);
    }
    EXPECT_TRUE(KeyNegotiationData().isEmpty());
    EXPECT_EQ(pair.getCardId().toHex(), "4843320000000032");
    EXPECT_EQ(pair.getTerminalId().toHex(), "51565445524D3031");
    EXPECT_EQ(pair.getKeyRef().keyNumber, 1);
    EXPECT_EQ(pair.getMacKey(), mac);
    EXPECT_TRUE(none.getCardId().empty());

    const KeyNegotiationResult failed;
    EXPECT_TRUE(failed.isEmpty());
    EXPECT_TRUE(failed.getEncKey().getEncoded().empty());
    EXPECT_TRUE(failed.getMacKey().getEncoded().empty());
    EXPECT_EQ(failed.getSsc(), Ssc(0));
    const KeyNegotiationResult fromDefaults(emptyKey(), emptyKey(), Ssc(0));
    EXPECT_FALSE(fromDefaults.isEmpty());
    EXPECT_NE(fromDefaults, failed);
    const KeyNegotiationResult full(enc, mac, Ssc(7));
    KeyNegotiationResult copy;
    copy = full;
    EXPECT_EQ(copy, full);
    EXPECT_EQ(copy.getSsc().getValue(), 7u);
    EXPECT_TRUE(KeySpecSet().encKey.getEncoded().empty());
}

} // namespace
