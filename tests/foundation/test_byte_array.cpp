/*
 * Checks the byte array's integer accessors, block copies, comparison, hex text and copy and move
 * behaviour against small literal byte lists. The range tests share one pattern: outputs or
 * targets start with known contents, a call that does not fit must return QV_E_BAD_REQUEST, and
 * those contents must be unchanged afterwards. Offsets near the 32-bit maximum are included
 * because an offset plus a width can wrap round to a small number.
 */
#include <gtest/gtest.h>

#include <limits>

#include "foundation/QvByteArray.h"

namespace {

CQvByteArray Bytes(std::vector<std::uint8_t> v) { return CQvByteArray::FromVector(v); }

TEST(QvByteArray, ReadsBothByteOrders) {
    const CQvByteArray b = Bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
    EXPECT_EQ(b.GetObjectName(), "CQvByteArray");
    std::uint16_t s = 0;
    std::uint32_t l = 0;
    std::uint64_t q = 0;
    EXPECT_EQ(b.GetULongLE(l, 0), 0);
    EXPECT_EQ(l, 0x04030201u);
    EXPECT_EQ(b.GetULongBE(l, 0), 0);
    EXPECT_EQ(l, 0x01020304u);
    // Offset 1 is not aligned for a 16-bit value; the bytes there are 02 03, giving 0x0203
    // big-endian and 0x0302 little-endian.
    EXPECT_EQ(b.GetUShortBE(s, 1), 0);
    EXPECT_EQ(s, 0x0203);
    EXPECT_EQ(b.GetUShortLE(s, 1), 0);
    EXPECT_EQ(s, 0x0302);
    EXPECT_EQ(b.GetUInt64BE(q, 0), 0);
    EXPECT_EQ(q, 0x0102030405060708ull);
    EXPECT_EQ(b.GetUInt64LE(q, 0), 0);
    EXPECT_EQ(q, 0x0807060504030201ull);
}

TEST(QvByteArray, FieldPastTheEndIsRejectedWithoutTouchingTheOutput) {
    const CQvByteArray b = Bytes({0xAA, 0xBB, 0xCC, 0xDD});
    // One row describes a field by its width in bytes and its offset, and the expected code serves
    // both the read and the write of that field.
    struct Case {
        const char* what;
        unsigned width;
        std::uint32_t offset;
        QvResult expected;
    };
    // The array has 4 bytes, so a field fits when offset + width <= 4. In 32 bits 0xFFFFFFFF + 2
    // wraps to 1 and 0xFFFFFFFE + 4 wraps to 2, so a check on the plain sum would accept both.
    const Case cases[] = {
        {"ushort at count-2", 2, 2, 0},
        {"ushort at count-1", 2, 3, QV_E_BAD_REQUEST},
        {"ushort at count", 2, 4, QV_E_BAD_REQUEST},
        {"ushort beyond count", 2, 9, QV_E_BAD_REQUEST},
        {"ushort at max offset (no wrap)", 2, 0xFFFFFFFFu, QV_E_BAD_REQUEST},
        {"ulong at 0", 4, 0, 0},
        {"ulong at 1", 4, 1, QV_E_BAD_REQUEST},
        {"ulong at max-2", 4, 0xFFFFFFFEu, QV_E_BAD_REQUEST},
        {"uint64 at 0 (4 bytes only)", 8, 0, QV_E_BAD_REQUEST},
        {"bool at 3", 1, 3, 0},
        {"bool at 4", 1, 4, QV_E_BAD_REQUEST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each output starts with its own marker value, so a failing read that wrote a partial or
        // zero result would be noticed.
        std::uint64_t q = 0x1111;
        std::uint32_t l = 0x2222, le = 0x3333;
        std::uint16_t s = 0x4444;
        bool f = false;
        QvResult r = 0;
        switch (c.width) {
            case 1: r = b.GetBool(f, c.offset); break;
            case 2: r = b.GetUShortBE(s, c.offset); break;
            case 4:
                r = b.GetULongBE(l, c.offset);
                EXPECT_EQ(b.GetULongLE(le, c.offset), r);
                break;
            case 8: r = b.GetUInt64BE(q, c.offset); break;
        }
        EXPECT_EQ(r, c.expected);
        if (r != 0) {
            EXPECT_EQ(q, 0x1111u);
            EXPECT_EQ(l, 0x2222u);
            EXPECT_EQ(le, 0x3333u);
            EXPECT_EQ(s, 0x4444u);
            EXPECT_FALSE(f);
        }
        // Writes follow the same rule and leave the array alone when they fail.
        CQvByteArray w = b;
        QvResult wr = 0;
        switch (c.width) {
            // There is no write check for width 1; continue acts on the surrounding for loop and
            // goes on to the next row.
            case 1: continue;
            case 2: wr = w.SetUShortBE(0x0102, c.offset); break;
            case 4: wr = w.SetULongBE(0x01020304, c.offset); break;
            case 8: wr = w.SetUInt64BE(1, c.offset); break;
        }
        EXPECT_EQ(wr, c.expected);
        if (wr != 0) {
            EXPECT_TRUE(w.Equals(b));
        }
    }
}

TEST(QvByteArray, WritesBigAndLittleEndian) {
    // The 14 bytes are exactly 2 + 4 + 8, with the fields at offsets 0, 2 and 6. In the 64-bit
    // field the byte 0x50 is the sixth, so it lands at index 11.
    CQvByteArray b(14);
    EXPECT_EQ(b.SetUShortBE(0x0A0B, 0), 0);
    EXPECT_EQ(b.SetULongBE(0x01020304, 2), 0);
    EXPECT_EQ(b.SetUInt64BE(0x0000000000500000ull, 6), 0);  // 5 MiB
    EXPECT_EQ(b.ToVector(), (std::vector<std::uint8_t>{0x0A, 0x0B, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0x50, 0, 0}));
    CQvByteArray le(8);
    EXPECT_EQ(le.SetULongLE(0x01020304, 0), 0);
    // The two bytes after this field are not written and keep the zeros from construction.
    EXPECT_EQ(le.SetUShortLE(0x0506, 4), 0);
    EXPECT_EQ(le.ToVector(), (std::vector<std::uint8_t>{4, 3, 2, 1, 6, 5, 0, 0}));
    EXPECT_EQ(le.SetUInt64LE(0x1122334455667788ull, 0), 0);
    std::uint64_t q = 0;
    le.GetUInt64LE(q, 0);
    EXPECT_EQ(q, 0x1122334455667788ull);
}

TEST(QvByteArray, BlockCopiesCheckEveryRange) {
    CQvByteArray b = Bytes({1, 2, 3, 4, 5});
    std::uint8_t out[3] = {9, 9, 9};
    // The arguments are buffer, length and offset: three bytes from offset 2 are 3, 4, 5, ending
    // exactly at the array's end.
    EXPECT_EQ(b.GetBytes(out, 3, 2), 0);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[2], 5);
    // Puts the marker back, since the successful call above overwrote it and the next call must
    // leave it alone.
    out[0] = 9;
    EXPECT_EQ(b.GetBytes(out, 3, 3), QV_E_BAD_REQUEST);
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(b.GetBytes(out, 1, 0xFFFFFFFFu), QV_E_BAD_REQUEST);
    const std::uint8_t in[2] = {0xEE, 0xFF};
    // Byte 4 exists but byte 5 does not; the whole write is refused rather than storing the one
    // byte that fits.
    EXPECT_EQ(b.SetBytes(in, 2, 4), QV_E_BAD_REQUEST);
    EXPECT_EQ(b.ToVector(), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(b.SetBytes(in, 2, 3), 0);
    EXPECT_EQ(b.ToVector(), (std::vector<std::uint8_t>{1, 2, 3, 0xEE, 0xFF}));

    // CopyInto needs room for the whole array from the target offset.
    CQvByteArray target(7);
    const CQvByteArray src = Bytes({7, 8, 9});
    // 5 + 3 is 8, one more than the target's 7 bytes; from offset 4 the copy ends exactly at 7.
    EXPECT_EQ(src.CopyInto(target, 5), QV_E_BAD_REQUEST);
    EXPECT_EQ(target.ToVector(), std::vector<std::uint8_t>(7, 0));
    EXPECT_EQ(src.CopyInto(target, 4), 0);
    EXPECT_EQ(target.ToVector(), (std::vector<std::uint8_t>{0, 0, 0, 0, 7, 8, 9}));

    // CopyRange checks the source range and the target range; nothing is copied on failure.
    CQvByteArray t2(4);
    EXPECT_EQ(CQvByteArray::CopyRange(src, 1, t2, 0, 3), QV_E_BAD_REQUEST);  // source too short
    EXPECT_EQ(CQvByteArray::CopyRange(src, 0, t2, 2, 3), QV_E_BAD_REQUEST);  // target too short
    // The wrapped sum 0xFFFFFFFF + 2 would be 1 and seem to lie inside the 3-byte source.
    EXPECT_EQ(CQvByteArray::CopyRange(src, 0xFFFFFFFFu, t2, 0, 2), QV_E_BAD_REQUEST);
    EXPECT_EQ(t2.ToVector(), std::vector<std::uint8_t>(4, 0));
    EXPECT_EQ(CQvByteArray::CopyRange(src, 1, t2, 2, 2), 0);
    EXPECT_EQ(t2.ToVector(), (std::vector<std::uint8_t>{0, 0, 8, 9}));
    // Overlapping ranges in one array.
    CQvByteArray o = Bytes({1, 2, 3, 4});
    // A plain front-to-back byte copy would read bytes it had just overwritten and give 1, 1, 1,
    // 1, so the copy has to cope with source and target being the same storage.
    EXPECT_EQ(CQvByteArray::CopyRange(o, 0, o, 1, 3), 0);
    EXPECT_EQ(o.ToVector(), (std::vector<std::uint8_t>{1, 1, 2, 3}));
}

TEST(QvByteArray, EqualityNeedsTheSameLength) {
    EXPECT_TRUE(CQvByteArray(0).Equals(CQvByteArray(0)));
    EXPECT_TRUE(Bytes({1, 2}).Equals(Bytes({1, 2})));
    EXPECT_FALSE(Bytes({1, 2}).Equals(Bytes({1, 2, 3})));  // a prefix is not equal
    EXPECT_FALSE(Bytes({1, 2, 3}).Equals(Bytes({1, 2})));
    EXPECT_TRUE(Bytes({1, 2}).Differs(Bytes({1, 3})));
    // The only byte is zero, so just the length tells these two apart.
    EXPECT_FALSE(Bytes({}).Equals(Bytes({0})));
}

TEST(QvByteArray, HexText) {
    // Digits are lower case without zero padding, and the separator stands only between values, so
    // an empty array gives empty text.
    EXPECT_EQ(Bytes({0x00, 0x0A, 0xFF}).ToHexText(), "0x0, 0xa, 0xff");
    EXPECT_EQ(Bytes({0x5C}).ToHexText(), "0x5c");
    EXPECT_EQ(CQvByteArray(0).ToHexText(), "");
}

}  // namespace

namespace {

TEST(QvByteArray, CopyIsDeepAndMoveLeavesTheSourceEmpty) {
    CQvByteArray a = CQvByteArray::FromVector({1, 2, 3});
    CQvByteArray copy = a;
    // Changing the copy must not show in the original, which would happen if both shared storage.
    copy.SetAt(0, 9);
    std::uint8_t b = 0;
    a.GetAt(0, b);
    EXPECT_EQ(b, 1);
    CQvByteArray moved = std::move(a);
    EXPECT_EQ(moved.ToVector(), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(moved.GetObjectName(), "CQvByteArray");
    EXPECT_EQ(a.GetCount(), 0u);  // NOLINT(bugprone-use-after-move): the moved-from state is defined
    // The emptied source has count 0, so the ordinary index check refuses the read before any
    // storage is reached.
    EXPECT_EQ(a.GetAt(0, b), QV_E_BAD_POSITION);
}

}  // namespace
