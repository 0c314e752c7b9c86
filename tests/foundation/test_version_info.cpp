/*
 * Checks the three-part version record: its text form, ordering, optional BCD decoding, copying
 * and parsing from text. The parts are 16-bit numbers, which is why the cases cluster around 65535
 * and values just above it. Most tests build their values through the small helper V and compare
 * the padded text, which shows the three parts at once.
 */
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
    // The first part that differs decides: 1.10.0 is newer than 1.9.99 because 10 > 9, and the
    // revision is not considered. Equal versions are not newer.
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
    // The low byte holds the first two decimal digits and the high byte the last two, so 0x0100
    // reads as 00 01, which is 1. Without the flag the value is taken as it is, 256.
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
    // Each nibble is 15, so the result is 16665, which still fits 16 bits.
    EXPECT_EQ(CQvVersionInfo::FromBcd(0xFFFF), 15 * 1000 + 15 * 100 + 15 * 10 + 15);
}

TEST(QvVersionInfo, CopyTakesEveryField) {
    CQvVersionInfo src("ProductVersion");
    // The source gets values that differ from a fresh record's, so a field left out of the copy
    // would show.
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

// Version text as firmware files write it: the parts scanf's "%u.%u.%u" would read, but a part
// that does not fit 16 bits makes the text no version instead of wrapping.
TEST(QvVersionInfo, ReadTextRefusesPartsThatDoNotFit) {
    // The parts column is the return value: the number of parts read, or -1 when a part does not
    // fit 16 bits.
    struct Case {
        const char* text;
        int parts;
        const char* version;  // after reading into 7.7.7
    } cases[] = {
        {"1.2.3", 3, "001.002.003"},
        {" 4.5.6 build 7", 3, "004.005.006"},
        {"65535.65535.65535", 3, "65535.65535.65535"},
        {"+1. 2.3", 3, "001.002.003"},
        {"9.8", 2, "009.008.000"},
        {"12", 1, "012.000.000"},
        {"1..3", 1, "001.000.000"},
        {"-0.1.2", 3, "000.001.002"},
        {"", 0, "007.007.007"},
        {"v1.2.3", 0, "007.007.007"},
        {"99999.70000.1", -1, "007.007.007"},
        {"1.2.65536", -1, "007.007.007"},
        {"-1.2.3", -1, "007.007.007"},
        {"4294967297.0.0", -1, "007.007.007"},
        {"1.2.99999999999999999999", -1, "007.007.007"},
    };
    for (const auto& c : cases) {
        // Starting from 7.7.7 separates untouched from zeroed: results 0 and -1 leave the record
        // alone, while "9.8" sets the absent third part to 0. 4294967297 is 2 to the power 32 plus
        // 1 and would pass as 1 if it wrapped.
        CQvVersionInfo v = V(7, 7, 7);
        EXPECT_EQ(CQvVersionInfo::ReadText(c.text, v), c.parts) << c.text;
        EXPECT_EQ(v.ToText(), c.version) << c.text;
    }
}

}  // namespace
