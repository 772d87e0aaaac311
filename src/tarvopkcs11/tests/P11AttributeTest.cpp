#include "P11Attribute.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "Templates.h"

using p11test::rvOf;
using pkcs11::P11Attribute;

namespace
{

std::vector<CK_BYTE> valueOf(const P11Attribute &a)
{
    return std::vector<CK_BYTE>(a.getValue(), a.getValue() + a.getLength());
}

// Every block the wiping allocator hands back: its size and whether all of
// its bytes were zero at that moment (the hook runs before the free).
struct Release {
    std::size_t size;
    bool zero;
};
std::vector<Release> *g_releases = nullptr;

void recordRelease(const void *block, std::size_t n)
{
    if (!g_releases)
        return;
    const unsigned char *p = static_cast<const unsigned char *>(block);
    bool zero = true;
    for (std::size_t i = 0; i < n; ++i)
        zero = zero && p[i] == 0;
    g_releases->push_back({n, zero});
}

class ReleaseRecorder
{
public:
    ReleaseRecorder()
    {
        g_releases = &releases;
        qv::detail::releaseHook().store(&recordRelease);
    }
    ~ReleaseRecorder()
    {
        qv::detail::releaseHook().store(nullptr);
        g_releases = nullptr;
    }
    std::vector<Release> releases;
};

TEST(P11Attribute, DefaultHoldsTypeZeroAndNoValue)
{
    P11Attribute a;
    EXPECT_EQ(CKA_CLASS, a.getType());
    EXPECT_EQ(nullptr, a.getValue());
    EXPECT_EQ(0u, a.getLength());
}

TEST(P11Attribute, SetValueRefusesWhatIsNoBuffer)
{
    CK_BYTE byte = 7;
    P11Attribute a;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, rvOf([&] { a.setValue(nullptr, 4); }));
    EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, rvOf([&] { a.setValue(&byte, 0); }));
    EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, rvOf([&] { a.setValue(&byte, CK_UNAVAILABLE_INFORMATION); }));
    EXPECT_EQ(0u, a.getLength());

    std::vector<CK_BYTE> first{1, 2, 3}, second{9};
    a.setValue(first.data(), 3);
    first[0] = 0x55; // the attribute holds its own copy
    EXPECT_EQ((std::vector<CK_BYTE>{1, 2, 3}), valueOf(a));
    a.setValue(second.data(), 1);
    EXPECT_EQ((std::vector<CK_BYTE>{9}), valueOf(a));
}

TEST(P11Attribute, AcceptedTypesAreExactlyTheListed)
{
    const CK_ATTRIBUTE_TYPE listed[] = {
        0x000, 0x001, 0x002, 0x003, 0x010, 0x011, 0x012,      0x080,      0x081,      0x082,      0x083,
        0x084, 0x085, 0x086, 0x087, 0x088, 0x089, 0x08A,      0x08B,      0x090,      0x100,      0x101,
        0x102, 0x103, 0x104, 0x105, 0x106, 0x107, 0x108,      0x109,      0x10A,      0x10B,      0x10C,
        0x110, 0x111, 0x120, 0x121, 0x122, 0x123, 0x124,      0x125,      0x126,      0x127,      0x128,
        0x130, 0x131, 0x132, 0x133, 0x134, 0x160, 0x161,      0x162,      0x163,      0x164,      0x165,
        0x166, 0x170, 0x180, 0x181, 0x200, 0x201, 0x202,      0x210,      0x220,      0x221,      0x222,
        0x223, 0x224, 0x225, 0x226, 0x227, 0x22F, 0x22A,      0x22B,      0x22C,      0x22D,      0x22E,
        0x300, 0x301, 0x302, 0x400, 0x401, 0x402, 0x403,      0x404,      0x405,      0x406,      0x480,
        0x481, 0x482, 0x500, 0x501, 0x502, 0x503, 0x40000211, 0x40000212, 0x40000600, 0x80000000, 0x80000008,
    };
    std::set<CK_ATTRIBUTE_TYPE> distinct(std::begin(listed), std::end(listed));
    EXPECT_EQ(99u, distinct.size());
    for (CK_ATTRIBUTE_TYPE type : listed) {
        P11Attribute a;
        EXPECT_EQ(CKR_OK, rvOf([&] { a.setType(type); })) << std::hex << type;
        EXPECT_EQ(type, a.getType());
    }
    const CK_ATTRIBUTE_TYPE refused[] = {0x80000001,
                                         0x80000007,
                                         0x80000009,
                                         0x8FFFFFFF,
                                         0xFFFFFFFF,
                                         0xFFFFFFFFFFFFFFFFUL,
                                         0x100000000UL,
                                         0x004 /* CKA_UNIQUE_ID */,
                                         0x08C /* CKA_NAME_HASH_ALGORITHM */,
                                         0x171 /* CKA_COPYABLE */,
                                         0x172 /* CKA_DESTROYABLE */,
                                         0x211 /* CKA_WRAP_TEMPLATE without the array bit */,
                                         0x135,
                                         0x228,
                                         0x600};
    for (CK_ATTRIBUTE_TYPE type : refused) {
        P11Attribute a;
        a.setType(CKA_LABEL);
        EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, rvOf([&] { a.setType(type); })) << std::hex << type;
        EXPECT_EQ(CKA_LABEL, a.getType());
    }
}

TEST(P11Attribute, AssignTable)
{
    CK_BYTE four[4] = {1, 2, 3, 4};
    struct Case {
        const char *name;
        CK_ATTRIBUTE entry;
        CK_RV rv;
        std::vector<CK_BYTE> value; // the value afterwards
        CK_ATTRIBUTE_TYPE type;     // the type afterwards
    };
    const Case cases[] = {
        {"plain value", {CKA_MODULUS, four, 4}, CKR_OK, {1, 2, 3, 4}, CKA_MODULUS},
        {"empty label", {CKA_LABEL, four, 0}, CKR_OK, {0}, CKA_LABEL},
        {"empty application, null", {CKA_APPLICATION, nullptr, 0}, CKR_OK, {0}, CKA_APPLICATION},
        {"empty subject", {CKA_SUBJECT, four, 0}, CKR_OK, {0}, CKA_SUBJECT},
        {"empty id", {CKA_ID, nullptr, 0}, CKR_OK, {0}, CKA_ID},
        {"empty vendor text", {0x80000008, four, 0}, CKR_OK, {0}, 0x80000008},
        {"empty value", {CKA_VALUE, four, 0}, CKR_ATTRIBUTE_VALUE_INVALID, {}, CKA_CLASS},
        {"empty issuer", {CKA_ISSUER, four, 0}, CKR_ATTRIBUTE_VALUE_INVALID, {}, CKA_CLASS},
        {"null value", {CKA_VALUE, nullptr, 4}, CKR_ARGUMENTS_BAD, {}, CKA_CLASS},
        {"null label with length", {CKA_LABEL, nullptr, 3}, CKR_ARGUMENTS_BAD, {}, CKA_CLASS},
        {"output marker as length",
         {CKA_LABEL, four, CK_UNAVAILABLE_INFORMATION},
         CKR_ATTRIBUTE_VALUE_INVALID,
         {},
         CKA_CLASS},
        // The value is in place before the type is refused.
        {"unlisted type", {0x171, four, 2}, CKR_ATTRIBUTE_TYPE_INVALID, {1, 2}, CKA_CLASS},
        {"other vendor type", {0x80000001, four, 1}, CKR_ATTRIBUTE_TYPE_INVALID, {1}, CKA_CLASS},
    };
    for (const Case &c : cases) {
        P11Attribute a;
        EXPECT_EQ(c.rv, rvOf([&] { a.assign(c.entry); })) << c.name;
        EXPECT_EQ(c.value, valueOf(a)) << c.name;
        EXPECT_EQ(c.type, a.getType()) << c.name;
    }
}

TEST(P11Attribute, FreeValueKeepsTheType)
{
    CK_BYTE v[2] = {5, 6};
    P11Attribute a;
    a.assign({CKA_LABEL, v, 2});
    a.freeValue();
    EXPECT_EQ(CKA_LABEL, a.getType());
    EXPECT_EQ(nullptr, a.getValue());
    EXPECT_EQ(0u, a.getLength());
    a.freeValue();
    EXPECT_EQ(0u, a.getLength());
}

TEST(P11Attribute, EqualityTable)
{
    CK_BYTE ab[2] = {0xA, 0xB}, ac[2] = {0xA, 0xC}, abc[3] = {0xA, 0xB, 0xC};
    auto make = [](CK_ATTRIBUTE_TYPE type, CK_BYTE *v, CK_ULONG n) {
        P11Attribute a;
        a.assign({type, v, n});
        return std::make_shared<P11Attribute>(a);
    };
    auto base = make(CKA_ID, ab, 2);
    EXPECT_TRUE(*base == *make(CKA_ID, ab, 2));
    EXPECT_FALSE(*base == *make(CKA_LABEL, ab, 2)); // type
    EXPECT_FALSE(*base == *make(CKA_ID, ac, 2));    // bytes
    EXPECT_FALSE(*base == *make(CKA_ID, abc, 3));   // length, same prefix
    EXPECT_FALSE(*base == *make(CKA_ID, ab, 1));
    P11Attribute freed(*base);
    freed.freeValue();
    EXPECT_FALSE(*base == freed);
    P11Attribute freedToo(*base);
    freedToo.freeValue();
    EXPECT_TRUE(freed == freedToo);
}

TEST(P11Attribute, CopyIsDeepAndNeedsBytes)
{
    CK_BYTE v[3] = {1, 2, 3};
    P11Attribute a;
    a.assign({CKA_VALUE, v, 3});
    P11Attribute copy(a);
    EXPECT_TRUE(copy == a);
    EXPECT_NE(a.getValue(), copy.getValue());
    a.freeValue();
    EXPECT_EQ((std::vector<CK_BYTE>{1, 2, 3}), valueOf(copy));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, rvOf([&] { P11Attribute again(a); }));
}

TEST(P11Attribute, ValuesAreWipedWhenReplacedFreedAndDestroyed)
{
    std::vector<CK_BYTE> key(24, 0xA5), other(8, 0x3C);
    ReleaseRecorder rec;
    {
        P11Attribute a;
        a.assign({CKA_VALUE, key.data(), 24});
        a.setValue(other.data(), 8); // replaces the 24 key bytes
        a.freeValue();               // releases the 8 bytes
        a.setValue(key.data(), 24);
    } // destruction releases the last 24
    size_t valueReleases = 0;
    for (const Release &r : rec.releases) {
        EXPECT_TRUE(r.zero) << r.size;
        if (r.size == 24 || r.size == 8)
            ++valueReleases;
    }
    EXPECT_GE(valueReleases, 3u);
}

} // namespace
