// Layout computation: geometry search, FAT type and cluster choice, and the sector images.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "media/QvSDisk.h"


// The geometry record is packed like the on-disk layout it describes; its fields are read by
// value, never bound to a reference.
template <typename T>
T Value(T v) {
    return v;
}

namespace {

std::uint32_t U16(const CQvSDisk::SectorImage& s, std::size_t o) { return s[o] | (s[o + 1] << 8); }
std::uint32_t U32(const CQvSDisk::SectorImage& s, std::size_t o) {
    return s[o] | (s[o + 1] << 8) | (s[o + 2] << 16) | (static_cast<std::uint32_t>(s[o + 3]) << 24);
}

struct GeometryCase {
    std::uint32_t t;
    QvResult code;
    std::uint16_t cylinders, heads;
    std::uint8_t sectors;
    std::uint32_t remainder;
};

TEST(SDiskGeometry, SearchFindsTheTableResults) {
    const GeometryCase cases[] = {
        {1, QV_E_BAD_GEOMETRY, 0, 0, 0, 0},
        {0, QV_E_BAD_GEOMETRY, 0, 0, 0, 0},
        {2, 0, 1, 1, 2, 0},
        {3, 0, 1, 1, 2, 1},
        {1000, 0, 1, 20, 50, 0},
        {65535, 0, 7, 151, 62, 1},
        {1000000, 0, 80, 250, 50, 0},
        {1000003, 0, 80, 250, 50, 3},
        {2047999, 0, 347, 227, 26, 5},
        {7864320, 0, 512, 256, 60, 0},
        {8388608, 0, 1024, 256, 32, 0},
        // The largest medium the search handles, and the first that gets the fixed geometry.
        {0xFC0000 - 1, 0, 0, 0, 0, 0xFFFFFFFF},
        {0xFC0000, 0, 1, 1, 16, 0},
        {0xFFFFFFFF, 0, 1, 1, 16, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t);
        CQvSDisk disk(c.t, 512, 0);
        const auto& g = disk.GetGeometry();
        if (c.code == QV_E_BAD_GEOMETRY) {
            EXPECT_EQ(disk.GetLastError(), QV_E_BAD_GEOMETRY);
            continue;
        }
        EXPECT_EQ(Value(g.totalSectors), c.t);
        if (c.remainder == 0xFFFFFFFF) {
            // No table value: whatever the search finds must fit the medium and the CHS limits.
            EXPECT_EQ(disk.GetLastError(), 0);
            EXPECT_LE(Value(g.capacity), c.t);
            EXPECT_EQ(Value(g.capacity) + Value(g.remainder), c.t);
            EXPECT_EQ(Value(g.capacity), std::uint32_t(Value(g.cylinders)) * Value(g.heads) * Value(g.sectorsPerTrack));
            continue;
        }
        EXPECT_EQ(Value(g.cylinders), c.cylinders);
        EXPECT_EQ(Value(g.heads), c.heads);
        EXPECT_EQ(Value(g.sectorsPerTrack), c.sectors);
        EXPECT_EQ(Value(g.remainder), c.remainder);
        EXPECT_EQ(Value(g.capacity), c.t - c.remainder);
    }
}

TEST(SDiskGeometry, LargeMediaUseTheWholeMediumAsCapacity) {
    for (std::uint32_t t : {0xFC0000u, 0x20000000u, 0xFFFFFFFFu}) {
        CQvSDisk disk(t, 512, 0);
        ASSERT_EQ(disk.GetLastError(), 0) << t;
        EXPECT_EQ(Value(disk.GetGeometry().capacity), t);
        EXPECT_EQ(Value(disk.GetGeometry().remainder), 0u);
        EXPECT_EQ(disk.GetHiddenSectors(), 16u);
        EXPECT_EQ(disk.GetPartitionSectors(), t - 16);
        EXPECT_EQ(U32(disk.GetMbr(), 458), t - 16);
        // The CHS fields cannot describe the partition: both carry the LBA marker.
        const std::uint8_t marker[] = {0xFE, 0xFF, 0xFF};
        EXPECT_EQ(std::memcmp(&disk.GetMbr()[447], marker, 3), 0);
        EXPECT_EQ(std::memcmp(&disk.GetMbr()[451], marker, 3), 0);
        EXPECT_EQ(disk.GetFatType(), CQvSDisk::kFat32);
        EXPECT_GE(disk.GetClusterCount(), 65525u);
    }
}

struct LayoutCase {
    std::uint32_t t, preference;
    std::uint16_t fatType;
    std::uint32_t cluster, fatSectors, reserved, rootSectors, total16, total32;
};

TEST(SDiskLayout, ListedLayouts) {
    const LayoutCase cases[] = {
        {1000000, 0, 1, 64, 62, 1, 64, 0, 999950},
        {2000000, 2, 2, 16, 977, 32, 16, 0, 0},
        {200000, 2, 1, 32, 25, 1, 64, 0, 0},
        {7864320, 0, 2, 64, 960, 32, 64, 0, 7864320 - 60},
        {65535, 0, 1, 16, 16, 1, 64, 65472, 0},
        {8000, 0, 1, 1, 31, 1, 64, 0, 0},
        {8388608, 0, 2, 64, 1024, 32, 64, 0, 8388608 - 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t);
        CQvSDisk disk(c.t, 512, c.preference);
        ASSERT_EQ(disk.GetLastError(), 0);
        const auto& bs = disk.GetBootSector();
        EXPECT_EQ(disk.GetFatType(), c.fatType);
        EXPECT_EQ(bs[13], c.cluster);
        EXPECT_EQ(disk.GetFatSectors(), c.fatSectors);
        EXPECT_EQ(U16(bs, 14), c.reserved);
        EXPECT_EQ(disk.GetRootSectors(), c.rootSectors);
        if (c.total16 != 0) {
            EXPECT_EQ(U16(bs, 19), c.total16);
            EXPECT_EQ(U32(bs, 32), 0u);
        }
        if (c.total32 != 0) {
            EXPECT_EQ(U16(bs, 19), 0u);
            EXPECT_EQ(U32(bs, 32), c.total32);
        }
        EXPECT_GE(disk.GetClusterCount(), c.fatType == 1 ? 4085u : 65525u);
        if (c.fatType == 1) {
            EXPECT_LT(disk.GetClusterCount(), 65525u);
        }
    }
}

TEST(SDiskLayout, TooSmallForFat16Fails) {
    CQvSDisk disk(4000, 512, 0);
    EXPECT_EQ(disk.GetLastError(), QV_E_CALC_GEOMETRY);
}

TEST(SDiskLayout, BadSectorSizeOrPreferenceFails) {
    // Sector sizes a FAT volume cannot have, and a preference that names no FAT type.
    for (std::uint32_t ss : {0u, 256u, 520u, 65536u}) {
        CQvSDisk disk(1000000, ss, 0);
        EXPECT_EQ(disk.GetLastError(), QV_E_CALC_GEOMETRY) << ss;
    }
    CQvSDisk odd(2000000, 512, 3);
    EXPECT_EQ(odd.GetLastError(), QV_E_CALC_GEOMETRY);
    std::vector<std::uint8_t> fat(512);
    EXPECT_EQ(odd.FillFatStart(fat), QV_E_BAD_FILE_SYSTEM);
}

TEST(SDiskLayout, ClusterCountDecidesTheClusterSize) {
    // 2 GiB automatic: 64-sector clusters would leave 65519 clusters after the FATs, which
    // readers take for FAT16; the next smaller cluster gives a true FAT32 count.
    CQvSDisk two(4194304, 512, 0);
    ASSERT_EQ(two.GetLastError(), 0);
    EXPECT_EQ(two.GetFatType(), CQvSDisk::kFat32);
    EXPECT_EQ(two.GetClusterSize(), 32u);
    EXPECT_GE(two.GetClusterCount(), 65525u);
    EXPECT_EQ(two.GetRootSectors(), 32u);
    // A FAT16 medium just large enough for the count by the plain division, but not after the
    // FATs and root are taken away, gets smaller clusters.
    int smaller = 0;
    for (std::uint32_t t = 8180; t < 8300; t += 3) {
        CQvSDisk d(t, 512, 0);
        ASSERT_EQ(d.GetLastError(), 0) << t;
        EXPECT_GE(d.GetClusterCount(), 4085u) << t;
        const std::uint32_t u = d.GetPartitionSectors();
        std::uint32_t plain = 64;
        while (plain > 1 && u / plain < 4085) plain /= 2;
        if (d.GetClusterSize() < plain) ++smaller;
    }
    EXPECT_GT(smaller, 0);
    // Preference FAT16 between 256 MiB and 2 GiB stays FAT16 while the count allows it.
    CQvSDisk pref16(2000000, 512, 1);
    EXPECT_EQ(pref16.GetFatType(), CQvSDisk::kFat16);
    EXPECT_EQ(pref16.GetClusterSize(), 64u);
}

TEST(SDiskLayout, Fat16TooManyClustersBecomesFat32) {
    // 2 GiB with FAT16 asked for: 64-sector clusters give more than FAT16 can count.
    CQvSDisk disk(4194304, 512, 1);
    ASSERT_EQ(disk.GetLastError(), 0);
    EXPECT_EQ(disk.GetFatType(), CQvSDisk::kFat32);
    EXPECT_EQ(disk.GetMbr()[450], 0x0B);
    EXPECT_EQ(std::memcmp(&disk.GetBootSector()[82], "FAT32   ", 8), 0);
    // The second attempt starts from a clean image: no FAT16 fields are left over.
    EXPECT_EQ(U16(disk.GetBootSector(), 17), 0u);
    EXPECT_EQ(U16(disk.GetBootSector(), 22), 0u);
    EXPECT_EQ(disk.GetBootSector()[38], 0u);
}

TEST(SDiskImages, Fat16BootSectorAndMbrFor1000000) {
    CQvSDisk disk(1000000, 512, 0);
    ASSERT_EQ(disk.GetLastError(), 0);

    CQvSDisk::SectorImage bs{};
    const std::uint8_t head[] = {0xEB, 0x3E, 0x90, 'M', 'S', 'W', 'I', 'N', '4', '.', '1',
                                 0x00, 0x02, 64, 1, 0, 2, 0x00, 0x04, 0, 0, 0xF8, 62, 0,
                                 50, 0, 250, 0, 50, 0, 0, 0};
    std::memcpy(bs.data(), head, sizeof(head));
    const std::uint32_t u = 999950;
    for (int k = 0; k < 4; ++k) bs[32 + k] = static_cast<std::uint8_t>(u >> (8 * k));
    bs[36] = 0x80;
    bs[38] = 0x29;
    std::memcpy(&bs[43], "NO NAME    ", 11);  // serial number 39-42 stays zero
    std::memcpy(&bs[54], "FAT16   ", 8);
    bs[510] = 0x55;
    bs[511] = 0xAA;
    EXPECT_EQ(disk.GetBootSector(), bs);

    CQvSDisk::SectorImage mbr{};
    std::memcpy(mbr.data(), CQvSDisk::BootStub().data(), 48);
    const std::uint8_t entry[] = {0x80, 1, 1, 0, 0x06, 249, 50 | ((79 >> 2) & 0xC0), 79,
                                  50, 0, 0, 0, 0x0E, 0x42, 0x0F, 0x00};
    std::memcpy(&mbr[446], entry, sizeof(entry));
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    EXPECT_EQ(disk.GetMbr(), mbr);
    EXPECT_EQ(U32(mbr, 458), 999950u);

    std::vector<std::uint8_t> fat(512, 0xAA);
    ASSERT_EQ(disk.FillFatStart(fat), 0);
    EXPECT_EQ(fat[0], 0xF8);
    EXPECT_EQ(fat[1], 0xFF);
    EXPECT_EQ(fat[2], 0xFF);
    EXPECT_EQ(fat[3], 0xFF);
    EXPECT_EQ(fat[4], 0xAA);  // the rest is left alone
    std::vector<std::uint8_t> tiny(3);
    EXPECT_EQ(disk.FillFatStart(tiny), QV_E_DATA_TOO_LARGE);
}

TEST(SDiskImages, BootStubLayout) {
    const auto& stub = CQvSDisk::BootStub();
    EXPECT_EQ(stub[0], 0xFA);
    EXPECT_EQ(stub[1], 0xEB);
    EXPECT_EQ(stub[2], 0x1D);  // lands on offset 32, past the text block
    const std::uint8_t code[] = {0x33, 0xC0, 0xBC, 0x00, 0x7C, 0x8E, 0xD0, 0xFB,
                                 0xCD, 0x18, 0xEB, 0xFE, 0x30, 0x39, 0x31, 0x33};
    EXPECT_EQ(std::memcmp(stub.data() + 32, code, 16), 0);
}

TEST(SDiskImages, Fat32ReservedSectorsFor2000000) {
    CQvSDisk disk(2000000, 512, 2);
    ASSERT_EQ(disk.GetLastError(), 0);
    const auto& bs = disk.GetBootSector();
    const auto& g = disk.GetGeometry();
    EXPECT_EQ(bs[13], 16);
    EXPECT_EQ(U16(bs, 14), 32u);
    EXPECT_EQ(bs[16], 2);
    EXPECT_EQ(U16(bs, 17), 0u);
    EXPECT_EQ(U16(bs, 19), 0u);
    EXPECT_EQ(U16(bs, 22), 0u);
    EXPECT_EQ(U16(bs, 24), Value(g.sectorsPerTrack));
    EXPECT_EQ(U16(bs, 26), Value(g.heads));
    EXPECT_EQ(U32(bs, 28), Value(g.sectorsPerTrack));
    EXPECT_EQ(U32(bs, 32), Value(g.capacity) - Value(g.sectorsPerTrack));
    EXPECT_EQ(U32(bs, 36), 977u);
    EXPECT_EQ(U32(bs, 40), 0u);  // extended flags and version
    EXPECT_EQ(U32(bs, 44), 2u);
    EXPECT_EQ(U16(bs, 48), 1u);
    EXPECT_EQ(U16(bs, 50), 6u);
    EXPECT_EQ(bs[64], 0x80);
    EXPECT_EQ(bs[66], 0x29);
    EXPECT_EQ(std::memcmp(&bs[82], "FAT32   ", 8), 0);
    EXPECT_EQ(U16(bs, 510), 0xAA55u);
    // Serial number and boot code stay zero; the label field says there is no label.
    for (std::size_t o = 67; o < 71; ++o) EXPECT_EQ(bs[o], 0) << o;
    EXPECT_EQ(std::memcmp(&bs[71], "NO NAME    ", 11), 0);
    for (std::size_t o = 90; o < 510; ++o) ASSERT_EQ(bs[o], 0) << o;

    CQvSDisk::SectorImage fsInfo{};
    const std::pair<std::size_t, std::uint32_t> fields[] = {
        {0, 0x41615252}, {484, 0x61417272}, {488, 0xFFFFFFFF}, {492, 0xFFFFFFFF}, {508, 0xAA550000}};
    for (auto [o, v] : fields)
        for (int k = 0; k < 4; ++k) fsInfo[o + k] = static_cast<std::uint8_t>(v >> (8 * k));
    EXPECT_EQ(disk.GetFsInfo(), fsInfo);
    CQvSDisk::SectorImage third{};
    third[510] = 0x55;
    third[511] = 0xAA;
    EXPECT_EQ(disk.GetBootSector2(), third);
    EXPECT_EQ(disk.GetMbr()[450], 0x0B);

    std::vector<std::uint8_t> fat(12);
    ASSERT_EQ(disk.FillFatStart(fat), 0);
    const std::vector<std::uint8_t> start = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};
    EXPECT_EQ(fat, start);
}

TEST(SDiskImages, ChsOfPartitionEnds) {
    // Ending CHS of 8388608 (1024/256/32): the last cylinder needs its two high bits.
    CQvSDisk disk(8388608, 512, 0);
    ASSERT_EQ(disk.GetLastError(), 0);
    const auto& m = disk.GetMbr();
    EXPECT_EQ(m[447], 1);     // head 1
    EXPECT_EQ(m[448], 1);     // sector 1, cylinder 0
    EXPECT_EQ(m[449], 0);
    EXPECT_EQ(m[451], 255);   // head 255
    EXPECT_EQ(m[452], 0xC0 | 32);  // sector 32, cylinder bits 8-9 = 3
    EXPECT_EQ(m[453], 0xFF);  // cylinder 1023
    // With one head the first partition sector is on cylinder 1.
    CQvSDisk three(3, 512, 0);
    EXPECT_EQ(three.GetLastError(), QV_E_CALC_GEOMETRY);  // far too small, but geometry is set
    EXPECT_EQ(three.GetGeometry().sectorsPerTrack, 2);
}

TEST(SDiskImages, OtherSectorSizes) {
    // 2048-byte sectors: 16-sector clusters at most, a root of 16 sectors, and the partition
    // starts at sector S in both the LBA and the CHS fields.
    CQvSDisk disk(500000, 2048, 0);
    ASSERT_EQ(disk.GetLastError(), 0);
    EXPECT_EQ(U16(disk.GetBootSector(), 11), 2048u);
    EXPECT_LE(disk.GetClusterSize(), 16u);
    EXPECT_EQ(disk.GetRootSectors(), 16u);
    const auto& g = disk.GetGeometry();
    const auto& m = disk.GetMbr();
    const std::uint32_t s = g.sectorsPerTrack;
    const std::uint32_t lba = ((m[449] | ((m[448] & 0xC0) << 2)) * g.heads + m[447]) * s + (m[448] & 0x3F) - 1;
    EXPECT_EQ(lba, s);
}

}  // namespace
