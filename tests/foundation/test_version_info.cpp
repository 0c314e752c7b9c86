#include <gtest/gtest.h>

#include "foundation/QvVersionInfo.h"

namespace {

CQvVersionInfo V(std::uint16_t a, std::uint16_t b, std::uint16_t c) {
    CQvVersionInfo v;
    v.Set(a, b, c);
    return v;
}

TEST(QvVersionInfo, Text) {
    EXPECT_EQ(V(1, 2, 3).ToText(), "001.002.003");
    EXPECT_EQ(V(1000, 0, 12).ToText(), "1000.000.012");
    EXPECT_EQ(V(65535, 65535, 65535).ToText(), "65535.65535.65535");
    EXPECT_EQ(CQvVersionInfo().ToText(), "000.000.000");
}

TEST(QvVersionInfo, NewerComparesPartByPart) {
    struct Case {
        CQvVersionInfo a, b;
        bool newer;
    };
    const Case cases[] = {
        {V(1, 2, 3), V(1, 2, 3), false},  {V(1, 10, 0), V(1, 9, 99), true}, {V(1, 9, 99), V(1, 10, 0), false},
        {V(2, 0, 0), V(1, 99, 99), true}, {V(1, 2, 4), V(1, 2, 3), true},   {V(1, 2, 3), V(1, 2, 4), false},
        {V(0, 0, 0), V(0, 0, 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a.ToText() + " vs " + c.b.ToText());
        EXPECT_EQ(c.a.IsNewerThan(c.b), c.newer);
    }
}

TEST(QvVersionInfo, BcdOnlyWhenAsked) {
    CQvVersionInfo v;
    v.SetMajor(0x0100, true);
    EXPECT_EQ(v.GetMajor(), 1);
    v.SetMajor(0x0100, false);
    EXPECT_EQ(v.GetMajor(), 256);
    // The bytes 01 23 in file order, read little-endian: 0x2301 is 123.
    v.SetMinor(0x2301, true);
    EXPECT_EQ(v.GetMinor(), 123);
    // Only the low 16 bits count.
    v.SetRevision(0xABCD0100u, true);
    EXPECT_EQ(v.GetRevision(), 1);
    v.SetRevision(0xABCD0100u, false);
    EXPECT_EQ(v.GetRevision(), 0x0100);
    // Nibbles above 9 are converted by the same formula, unchecked.
    EXPECT_EQ(CQvVersionInfo::FromBcd(0x000A), 1000);
    EXPECT_EQ(CQvVersionInfo::FromBcd(0x3412), 1234);
    EXPECT_EQ(CQvVersionInfo::FromBcd(0xFFFF), 15 * 1000 + 15 * 100 + 15 * 10 + 15);
}

TEST(QvVersionInfo, CopyTakesEveryField) {
    CQvVersionInfo src("ProductVersion");
    src.Set(4, 5, 6);
    src.SetBoundImage(1);
    src.SetLastError(-12);
    src.SetSystemError(2);
    CQvVersionInfo dst;
    dst.Copy(src);
    EXPECT_EQ(dst.ToText(), "004.005.006");
    EXPECT_EQ(dst.GetBoundImage(), 1);
    EXPECT_EQ(dst.GetObjectName(), "ProductVersion");
    EXPECT_EQ(dst.GetLastError(), -12);
    EXPECT_EQ(dst.GetSystemError(), 2);
    CQvVersionInfo copy(src);
    EXPECT_TRUE(copy.IsSameAs(src));
    EXPECT_EQ(copy.m_boundImage, 1);
}

}  // namespace
