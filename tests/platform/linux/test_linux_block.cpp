// The pass-through buffer <-> SG_IO mapping, the master boot record and the geometry.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/linux/QvLinuxBlock.h"

using namespace qvlinux;
namespace spt = qvplat::spt;

namespace {

// A buffer as the transport fills it for L data bytes.
std::vector<std::uint8_t> MakeBuffer(std::uint32_t L, bool dataIn, std::uint8_t cdbLength = 16,
                                     std::uint32_t timeout = 20) {
    // Zero-filled, so status, sense and data bytes start at a known value, and a test can tell
    // what ApplySgOutcome wrote from what it left alone.
    std::vector<std::uint8_t> b(L + spt::kHeaderSize, 0);
    PutLe16(b.data() + spt::kOffLength, 44);
    b[spt::kOffCdbLength] = cdbLength;
    // 18 sense bytes starting at offset 52 end at 52 + 18 = 70, exactly where the data area
    // begins, so a longer sense would run into the data.
    b[spt::kOffSenseInfoLength] = 18;
    b[spt::kOffDataIn] = dataIn ? 1 : 0;
    PutLe32(b.data() + spt::kOffDataTransferLength, L);
    PutLe32(b.data() + spt::kOffTimeOut, timeout);
    // The parser compares these two offsets with the fixed layout instead of following them; other
    // tests here change one of them and expect EINVAL.
    PutLe32(b.data() + spt::kOffDataBufferOffset, 70);
    PutLe32(b.data() + spt::kOffSenseInfoOffset, 52);
    b[spt::kOffCdb] = 0xC0;
    b[spt::kOffCdb + 1] = 0x12;
    PutLe32(b.data() + spt::kOffTotalLength, L + 71);
    return b;
}

}  // namespace

TEST(SptRequest, ReadsDirectionLengthCdbAndTimeOut) {
    auto b = MakeBuffer(512, false, 16, 600);
    SptRequest r;
    ASSERT_EQ(ParseSptRequest(b.data(), b.size(), r), 0);
    EXPECT_FALSE(r.dataIn);
    EXPECT_EQ(r.dataLength, 512u);
    EXPECT_EQ(r.timeoutSeconds, 600u);
    EXPECT_EQ(r.cdbLength, 16);
    EXPECT_EQ(r.cdb[0], 0xC0);
    EXPECT_EQ(r.cdb[1], 0x12);
    EXPECT_EQ(r.senseRoom, 18);

    // A command without data is valid, and so is a CDB shorter than 16 bytes. The same r is reused
    // on purpose: the parse has to overwrite the earlier length of 512 and the earlier direction,
    // not just leave them standing.
    auto none = MakeBuffer(0, true, 6);
    ASSERT_EQ(ParseSptRequest(none.data(), none.size(), r), 0);
    EXPECT_EQ(r.dataLength, 0u);
    EXPECT_TRUE(r.dataIn);
}

TEST(SptRequest, RejectsMalformedBuffers) {
    // Each buffer starts out valid and gets a single defect, so an EINVAL can be traced to that
    // one check. This one has room for 16 data bytes but claims 4096, which would let a transfer
    // run far past its end.
    auto longer = MakeBuffer(16, true);
    PutLe32(longer.data() + spt::kOffDataTransferLength, 4096);  // L beyond the buffer
    // CDB lengths 0 and 17 lie just outside the accepted range; 16 and 6 are accepted in the test
    // above.
    auto noCdb = MakeBuffer(0, true, 0);
    auto bigCdb = MakeBuffer(0, true, 17);
    auto moved = MakeBuffer(8, true);
    PutLe32(moved.data() + spt::kOffDataBufferOffset, 16);
    SptRequest r;
    EXPECT_EQ(ParseSptRequest(longer.data(), longer.size(), r), EINVAL);
    EXPECT_EQ(ParseSptRequest(noCdb.data(), noCdb.size(), r), EINVAL);
    EXPECT_EQ(ParseSptRequest(bigCdb.data(), bigCdb.size(), r), EINVAL);
    EXPECT_EQ(ParseSptRequest(moved.data(), moved.size(), r), EINVAL);
    // 40 bytes do not even reach the sense area at offset 52, so the size has to be checked before
    // header fields are read. The null pointer comes with a plausible size of 100 to show that the
    // pointer is checked by itself.
    EXPECT_EQ(ParseSptRequest(longer.data(), 40, r), EINVAL);
    EXPECT_EQ(ParseSptRequest(nullptr, 100, r), EINVAL);
}

// The direct form: the header alone (its data area lies elsewhere) is read and answered the
// same way; only the fixed offsets and the block length are checked.
TEST(SptRequest, HeaderWithItsDataApart) {
    // The header is cut off right before the data area but still announces 65536 bytes, as when
    // the caller keeps its data in a separate buffer.
    auto b = MakeBuffer(65536, true);
    std::vector<std::uint8_t> header(b.begin(), b.begin() + spt::kOffData);
    SptRequest r;
    ASSERT_EQ(ParseSptHeader(header.data(), r), 0);
    EXPECT_EQ(r.dataLength, 65536u);
    EXPECT_TRUE(r.dataIn);
    // The same bytes fail here because ParseSptRequest also requires the announced data to lie
    // inside the buffer, while ParseSptHeader is given no size and cannot check that.
    EXPECT_EQ(ParseSptRequest(header.data(), header.size(), r), EINVAL);  // no data after it
    // The defects go into copies, since the intact header is answered further down.
    auto moved = header;
    PutLe32(moved.data() + spt::kOffSenseInfoOffset, 40);
    auto noCdb = header;
    noCdb[spt::kOffCdbLength] = 0;
    EXPECT_EQ(ParseSptHeader(moved.data(), r), EINVAL);
    EXPECT_EQ(ParseSptHeader(noCdb.data(), r), EINVAL);
    EXPECT_EQ(ParseSptHeader(nullptr, r), EINVAL);

    // The answer goes into the bare header. resid counts what was not transferred: 65536 - 65024 =
    // 512 bytes arrived, and that count replaces the length field.
    SgOutcome o;
    o.status = 2;
    o.senseWritten = 18;
    o.resid = 65536 - 512;
    // Fixed-format sense data: byte 2 holds the sense key, here 5 (illegal request). The bytes not
    // listed are zero.
    const std::uint8_t sense[18] = {0x70, 0, 5};
    ASSERT_EQ(ApplySgOutcome(o, sense, header.data(), header.size()), 0);
    EXPECT_EQ(header[spt::kOffScsiStatus], 2);
    EXPECT_EQ(header[spt::kOffSenseInfoLength], 18);
    EXPECT_EQ(header[spt::kOffSense + 2], 5);
    EXPECT_EQ(GetLe32(header.data() + spt::kOffDataTransferLength), 512u);
    // The header up to the data area is the least ApplySgOutcome accepts; one byte less is
    // refused, because the sense area would no longer fit.
    EXPECT_EQ(ApplySgOutcome(o, sense, header.data(), spt::kOffData - 1), EINVAL);
}

// A command can fail in three places before the device's own status counts: the ioctl call, the
// host adapter and the driver layer. MapSgError folds them into one errno value, with 0 meaning
// that the SCSI status and sense are worth reading.
TEST(SgOutcome, HostAndDriverFailuresBecomeOsErrors) {
    struct Case {
        int ioctlError;
        std::uint16_t host;
        std::uint16_t driver;
        int expected;
    };
    // The rows set at most one of the three sources, so they do not pin down which one wins when
    // several are set. In the last row 0x28 & 0x0F = 0x08: only the low four bits name the driver
    // error, and the suggestion in the upper bits must not turn a normal check condition into a
    // failure.
    const Case cases[] = {
        {0, 0, 0, 0},
        {0, 0, 0x08, 0},          // DRIVER_SENSE: sense came with a check condition
        {EPERM, 0, 0, EPERM},     // the kernel refused the command (no CAP_SYS_RAWIO)
        {ENOTTY, 0, 0, ENOTTY},   // the node takes no SCSI commands
        {0, 0x01, 0, ENODEV},     // DID_NO_CONNECT: the player left the bus
        {0, 0x03, 0, ETIMEDOUT},  // DID_TIME_OUT
        {0, 0x07, 0, EIO},        // DID_ERROR
        {0, 0, 0x06, ETIMEDOUT},  // DRIVER_TIMEOUT
        {0, 0, 0x04, EIO},        // DRIVER_ERROR
        {0, 0, 0x28, 0},          // suggestion bits with DRIVER_SENSE only
    };
    for (const auto& c : cases) {
        // A fresh outcome for each row, so nothing carries over from the row before.
        SgOutcome o;
        o.ioctlError = c.ioctlError;
        o.hostStatus = c.host;
        o.driverStatus = c.driver;
        EXPECT_EQ(MapSgError(o), c.expected) << "host " << c.host << " driver " << c.driver;
    }
}

// A check condition is a completed command, not an OS error: ApplySgOutcome returns 0 and the
// caller learns of the problem from the status byte and the sense. Driver status 0x08 comes along
// with it and must not be taken for a failure.
TEST(SgOutcome, CheckConditionWritesStatusSenseAndCount) {
    auto b = MakeBuffer(96, true);
    SgOutcome o;
    o.status = 0x02;
    o.driverStatus = 0x08;
    o.senseWritten = 22;  // more than the transport has room for
    o.resid = 96;
    std::uint8_t sense[32];
    // Each byte differs from its neighbours (0x70, 0x71, up to 0x8F), so the comparison below also
    // notices sense copied from or to a shifted position.
    for (int i = 0; i < 32; ++i) sense[i] = static_cast<std::uint8_t>(0x70 + i);
    ASSERT_EQ(ApplySgOutcome(o, sense, b.data(), b.size()), 0);
    EXPECT_EQ(b[spt::kOffScsiStatus], 0x02);
    // The smaller of the two lengths counts: 22 bytes written against room for 18 gives 18.
    // Copying 22 would overwrite the first four data bytes, which the last check of this test
    // watches.
    EXPECT_EQ(b[spt::kOffSenseInfoLength], 18);
    EXPECT_EQ(0, std::memcmp(b.data() + spt::kOffSense, sense, 18));
    EXPECT_EQ(GetLe32(b.data() + spt::kOffDataTransferLength), 0u);
    EXPECT_EQ(b[spt::kOffData], 0);  // the data area stays untouched
}

TEST(SgOutcome, GoodStatusReportsTransferredBytesAndNoSense) {
    auto b = MakeBuffer(96, true);
    b[spt::kOffData] = 0xAB;  // as if received
    SgOutcome o;
    o.resid = 60;        // a 36-byte INQUIRY answer into 96 bytes of room
    o.senseWritten = 8;  // stale sense without a check condition is not reported
    std::uint8_t sense[18] = {0x70};
    ASSERT_EQ(ApplySgOutcome(o, sense, b.data(), b.size()), 0);
    EXPECT_EQ(b[spt::kOffScsiStatus], 0);
    EXPECT_EQ(b[spt::kOffSenseInfoLength], 0);
    // 96 requested - 60 left over = 36 transferred.
    EXPECT_EQ(GetLe32(b.data() + spt::kOffDataTransferLength), 36u);
    EXPECT_EQ(b[spt::kOffData], 0xAB);

    // Taken literally, 96 - (-5) would report 101 bytes, and a caller trusting that would read
    // past its 96-byte data area. The count is held at 96.
    o.resid = -5;  // nonsense from a driver: never more than was asked for
    auto c = MakeBuffer(96, true);
    ASSERT_EQ(ApplySgOutcome(o, sense, c.data(), c.size()), 0);
    EXPECT_EQ(GetLe32(c.data() + spt::kOffDataTransferLength), 96u);
}

// The host error is found before anything is written, even though a check condition is set as
// well. That is why a null sense pointer does no harm here, and why the caller can still use its
// request unchanged after a failure.
TEST(SgOutcome, FailureLeavesTheBufferAsItWas) {
    auto b = MakeBuffer(16, true);
    const auto before = b;
    SgOutcome o;
    o.hostStatus = 0x01;
    o.status = 0x02;
    EXPECT_EQ(ApplySgOutcome(o, nullptr, b.data(), b.size()), ENODEV);
    EXPECT_EQ(b, before);
}

// ---------------------------------------------------------------------------------------------

namespace {

// One cylinder is 64 x 32 = 2048 sectors of 512 bytes, which is 1 MiB, so the cylinder count is
// also the disk size in MiB. Media type 11 stands for removable media.
qvplat::DiskGeometry Geo64x32(std::int64_t cylinders) {
    qvplat::DiskGeometry g;
    g.cylinders = cylinders;
    g.tracksPerCylinder = 64;
    g.sectorsPerTrack = 32;
    g.bytesPerSector = 512;
    g.mediaType = 11;
    return g;
}

// The layout the formatter asks for: one FAT16 partition after hiddenSectors, three empty ones.
qvplat::DriveLayout FormatterLayout(const qvplat::DiskGeometry& g, std::uint32_t hidden) {
    qvplat::DriveLayout l;
    l.partitionCount = 4;
    l.signature = 0;
    // All four slots are marked for rewriting, the empty ones too, so BuildMbr clears whatever an
    // older table had in them. Partition numbers start at 1.
    for (std::uint32_t i = 0; i < 4; ++i) {
        qvplat::PartitionInfo p;
        p.partitionNumber = i + 1;
        p.rewritePartition = true;
        if (i == 0) {
            // Widened before multiplying: both factors are 32 bits wide, and the product would
            // otherwise wrap at 4 GiB.
            p.startingOffset = static_cast<std::int64_t>(hidden) * g.bytesPerSector;
            // The partition runs to the end of the last whole cylinder. With 1000 cylinders and 32
            // hidden sectors that is 2048000 - 32 = 2047968 sectors.
            p.partitionLength =
                g.cylinders * g.tracksPerCylinder * g.sectorsPerTrack * g.bytesPerSector -
                p.startingOffset;
            p.hiddenSectors = hidden;
            p.partitionType = 6;
            p.recognizedPartition = true;
        }
        l.partitions.push_back(p);
    }
    return l;
}

}  // namespace

TEST(Mbr, BuildWritesEntriesSignatureAndMarkAndKeepsBootCode) {
    // Bytes 0 to 439 get a pattern standing for boot code; the disk signature at 440, the table at
    // 446 and the mark at 510 are what BuildMbr may change.
    std::vector<std::uint8_t> sector(512, 0);
    for (int i = 0; i < 440; ++i)
        sector[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    const auto g = Geo64x32(1000);
    auto layout = FormatterLayout(g, 32);
    layout.signature = 0x11223344;
    ASSERT_EQ(BuildMbr(sector.data(), layout, g), 0);
    for (int i = 0; i < 440; ++i)
        ASSERT_EQ(sector[static_cast<std::size_t>(i)], static_cast<std::uint8_t>(i));
    EXPECT_EQ(GetLe32(&sector[440]), 0x11223344u);
    // A 16-byte entry holds the boot flag (0), start CHS (1-3), type (4), end CHS (5-7), first
    // sector (8) and sector count (12), the last two little-endian.
    const std::uint8_t* e = &sector[446];
    EXPECT_EQ(e[0], 0x00);
    EXPECT_EQ(e[4], 0x06);
    EXPECT_EQ(GetLe32(e + 8), 32u);
    EXPECT_EQ(GetLe32(e + 12), 1000u * 64 * 32 - 32);
    // CHS of LBA 32 with 64 heads x 32 sectors: cylinder 0, head 1, sector 1.
    EXPECT_EQ(e[1], 1);
    EXPECT_EQ(e[2], 1);
    EXPECT_EQ(e[3], 0);
    // Last LBA 2047999: cylinder 999 (0x3E7), head 63, sector 32.
    EXPECT_EQ(e[5], 63);
    // The sector number takes the low six bits, and cylinder bits 8 and 9 share the byte above
    // them: 0x3E7 >> 2 = 0xF9, masked to 0xC0, joined with 32 gives 0xE0. The low eight cylinder
    // bits, 0xE7, follow in the next byte.
    EXPECT_EQ(e[6], 32 | ((0x3E7 >> 2) & 0xC0));
    EXPECT_EQ(e[7], 0xE7);
    for (int i = 16; i < 64; ++i) EXPECT_EQ(sector[446 + static_cast<std::size_t>(i)], 0) << i;
    EXPECT_EQ(sector[510], 0x55);
    EXPECT_EQ(sector[511], 0xAA);
}

TEST(Mbr, ParseGivesBackWhatWasBuilt) {
    std::vector<std::uint8_t> sector(512, 0);
    const auto g = Geo64x32(1000);
    ASSERT_EQ(BuildMbr(sector.data(), FormatterLayout(g, 63), g), 0);
    qvplat::DriveLayout back;
    ParseMbr(sector.data(), 512, back);
    ASSERT_EQ(back.partitionCount, 4u);
    ASSERT_EQ(back.partitions.size(), 4u);
    EXPECT_EQ(back.partitions[0].startingOffset, 63 * 512);
    EXPECT_EQ(back.partitions[0].partitionLength, (1000LL * 64 * 32 - 63) * 512);
    EXPECT_EQ(back.partitions[0].hiddenSectors, 63u);
    EXPECT_EQ(back.partitions[0].partitionNumber, 1u);
    EXPECT_EQ(back.partitions[0].partitionType, 6);
    EXPECT_TRUE(back.partitions[0].recognizedPartition);
    // Empty slots stay in the list so that an index still means a table slot, but they come back
    // with number 0 although the layout that was written numbered them 2 to 4.
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(back.partitions[static_cast<std::size_t>(i)].partitionType, 0);
        EXPECT_EQ(back.partitions[static_cast<std::size_t>(i)].partitionNumber, 0u);
        EXPECT_FALSE(back.partitions[static_cast<std::size_t>(i)].recognizedPartition);
    }
}

// Offsets are start x sector size in signed 64 bits: with the largest sector sizes a table's
// numbers can pass that, and such a sector is then no table the layout can hold.
TEST(Mbr, OffsetsThatDoNotFitSixtyFourBitsGiveNoLayout) {
    // The limit lies between rows two and three: 0x80000000 x 0xFFFFFFFF is 2^63 - 2^31 and still
    // fits, while 0x80000001 x 0xFFFFFFFF is 2^63 + 2^31 - 1 and does not. Offset and length are
    // judged separately.
    struct Case {
        std::uint32_t bytesPerSector, start, count;
        bool fits;
        std::int64_t offset;
    } cases[] = {
        {4096, 0xFFFFFFFFu, 1, true, 0xFFFFFFFFLL * 4096},
        {0x80000000u, 0xFFFFFFFFu, 1, true, 0x7FFFFFFF80000000LL},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 1, false, 0},
        {0x80000001u, 0xFFFFFFFFu, 1, false, 0},
        {0x80000001u, 1, 0xFFFFFFFFu, false, 0},  // the length does not fit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytesPerSector);
        std::vector<std::uint8_t> sector(512, 0);
        // The entry is written by hand, which allows any start and count without going through
        // BuildMbr's own checks. The type has to be nonzero for the entry to count as used.
        std::uint8_t* e = &sector[446];
        e[4] = 0x0C;
        PutLe32(e + 8, c.start);
        PutLe32(e + 12, c.count);
        sector[510] = 0x55;
        sector[511] = 0xAA;
        qvplat::DriveLayout back;
        // A leftover value that ParseMbr has to replace; returning early without resetting the
        // layout would show up as 9.
        back.partitionCount = 9;
        ParseMbr(sector.data(), c.bytesPerSector, back);
        if (!c.fits) {
            EXPECT_EQ(back.partitionCount, 0u);
            EXPECT_TRUE(back.partitions.empty());
            continue;
        }
        ASSERT_EQ(back.partitions.size(), 4u);
        EXPECT_EQ(back.partitions[0].startingOffset, c.offset);
        EXPECT_EQ(back.partitions[0].hiddenSectors, c.start);
    }
}

TEST(Mbr, EntriesNotMarkedForRewriteStay) {
    std::vector<std::uint8_t> sector(512, 0);
    const auto g = Geo64x32(1000);
    auto two = FormatterLayout(g, 32);
    // Shortened to end at sector 32 + 1000 = 1032, ahead of the second partition at 2048.
    two.partitions[0].partitionLength = 1000 * 512;
    two.partitions[1].partitionType = 0x0B;
    two.partitions[1].startingOffset = 2048 * 512;
    two.partitions[1].partitionLength = 4096 * 512;
    ASSERT_EQ(BuildMbr(sector.data(), two, g), 0);
    // Slots 2 to 4 of this layout are empty. Were the rewrite flag ignored, the second build would
    // wipe the 0x0B entry that the first one wrote.
    auto onlyFirst = FormatterLayout(g, 64);
    for (int i = 1; i < 4; ++i)
        onlyFirst.partitions[static_cast<std::size_t>(i)].rewritePartition = false;
    ASSERT_EQ(BuildMbr(sector.data(), onlyFirst, g), 0);
    qvplat::DriveLayout back;
    ParseMbr(sector.data(), 512, back);
    EXPECT_EQ(back.partitions[0].hiddenSectors, 64u);
    EXPECT_EQ(back.partitions[1].partitionType, 0x0B);
    EXPECT_EQ(back.partitions[1].hiddenSectors, 2048u);
    EXPECT_EQ(back.partitions[1].partitionNumber, 2u);
}

TEST(Mbr, RefusesLayoutsTheTableCannotHold) {
    const auto g = Geo64x32(1000);
    struct Case {
        std::int64_t offset, length;
    };
    // The last row is 2^32 sectors, one more than the largest count a 32-bit field can hold.
    const Case bad[] = {{100, 512 * 10},              // not on a sector boundary
                        {512, 0},                     // empty
                        {-512, 512},                  // before the disk
                        {512, 0x100000000LL * 512}};  // beyond 32-bit sector counts
    for (const auto& c : bad) {
        std::vector<std::uint8_t> sector(512, 0);
        auto l = FormatterLayout(g, 32);
        l.partitions[0].startingOffset = c.offset;
        l.partitions[0].partitionLength = c.length;
        EXPECT_EQ(BuildMbr(sector.data(), l, g), EINVAL) << c.offset << "/" << c.length;
        // The mark is still missing, so a refused layout has not left a half-written sector that
        // would pass for a table.
        EXPECT_EQ(sector[510], 0) << "nothing written on failure";
    }
}

TEST(Mbr, NoTableReadsAsEmptyLayout) {
    std::vector<std::uint8_t> blank(512, 0);
    qvplat::DriveLayout l;
    ParseMbr(blank.data(), 512, l);
    EXPECT_EQ(l.partitionCount, 0u);
    EXPECT_TRUE(l.partitions.empty());

    // A FAT boot sector on the whole disk has the mark but no partition table.
    std::vector<std::uint8_t> vbr(512, 0);
    vbr[0] = 0xEB;
    vbr[1] = 0x3C;
    vbr[2] = 0x90;
    // These bytes lie where the first table entry would be. Its boot flag would be 0x29, while a
    // real entry has 0x00 or 0x80 there.
    std::memcpy(&vbr[446], "\x29\x12\x34\x56\x78NO NAME    FAT16   ", 24);
    vbr[510] = 0x55;
    vbr[511] = 0xAA;
    ParseMbr(vbr.data(), 512, l);
    EXPECT_EQ(l.partitionCount, 0u);

    // ClearMbr removes what BuildMbr wrote.
    std::vector<std::uint8_t> sector(512, 0);
    const auto g = Geo64x32(100);
    ASSERT_EQ(BuildMbr(sector.data(), FormatterLayout(g, 32), g), 0);
    ClearMbr(sector.data());
    ParseMbr(sector.data(), 512, l);
    EXPECT_EQ(l.partitionCount, 0u);
}

TEST(Geometry, KernelValuesOrAMadeUpGeometry) {
    // The kernel's heads and sectors; cylinders from the 64-bit size.
    auto g = MakeGeometry(8ull << 30, 512, 64, 32, true);
    EXPECT_EQ(g.tracksPerCylinder, 64u);
    EXPECT_EQ(g.sectorsPerTrack, 32u);
    // 8 GiB divided by 1 MiB per cylinder gives 8192.
    EXPECT_EQ(g.cylinders, static_cast<std::int64_t>((8ull << 30) / (64 * 32 * 512)));
    EXPECT_EQ(g.mediaType, 11u);
    // None from the kernel: 64 x 32 for a small disk, 255 x 63 for a big one.
    g = MakeGeometry(256ull << 20, 512, 0, 0, false);
    EXPECT_EQ(g.tracksPerCylinder, 64u);
    EXPECT_EQ(g.cylinders, 256);
    EXPECT_EQ(g.mediaType, 12u);
    g = MakeGeometry(4ull << 30, 4096, 0, 0, true);
    EXPECT_EQ(g.tracksPerCylinder, 255u);
    EXPECT_EQ(g.sectorsPerTrack, 63u);
    EXPECT_EQ(g.bytesPerSector, 4096u);
    // One cylinder is 255 x 63 x 4096 = 65802240 bytes, so 4 GiB hold 65 whole cylinders; the rest
    // of the disk is left out of the geometry.
    EXPECT_EQ(g.cylinders, static_cast<std::int64_t>((4ull << 30) / (255ull * 63 * 4096)));
}
