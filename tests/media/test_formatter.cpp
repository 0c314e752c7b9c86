// The formatter against a drive backed by an image file: what lands on the disk, where each
// OS kind's path writes it, and how failures end the format.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "formatter_fake.h"

using namespace fatfake;

namespace {

class FormatterTest : public ::testing::Test {
protected:
    void TearDown() override { g_globals.SetBackend(nullptr); }

    std::unique_ptr<ImageLink> MakeLink(std::uint64_t sectors, std::uint32_t sectorSize = 512) {
        auto link = std::make_unique<ImageLink>(dir.path() + "/disk.img", sectors, sectorSize);
        EXPECT_TRUE(link->ok());
        return link;
    }

    TempDir dir;
    TestOwner owner;
};

bool AllZero(const std::vector<std::uint8_t>& v) {
    for (auto b : v)
        if (b) return false;
    return !v.empty();
}

TEST_F(FormatterTest, Fat16OnDiskResultFor1000000) {
    InstallKind(4);
    auto link = MakeLink(1000000);
    CQvFormatter formatter(&owner, link.get());
    ASSERT_EQ(formatter.Format(false, nullptr, 0, 0), 0);

    CQvSDisk layout(1000000, 512, 0);
    auto sector = [&](std::uint64_t s) { return link->ReadDisk(s); };
    auto image = [](const CQvSDisk::SectorImage& i) { return std::vector<std::uint8_t>(i.begin(), i.end()); };

    EXPECT_EQ(sector(0), image(layout.GetMbr()));
    for (int s = 1; s <= 49; ++s) EXPECT_TRUE(AllZero(sector(s))) << s;
    EXPECT_EQ(sector(50), image(layout.GetBootSector()));
    // Two FATs of 62 sectors at partition sectors 1 and 63, then 64 root sectors at 125.
    for (std::uint64_t fat : {51u, 113u}) {
        auto first = sector(fat);
        EXPECT_EQ(first[0], 0xF8);
        EXPECT_EQ(first[1], 0xFF);
        EXPECT_EQ(first[2], 0xFF);
        EXPECT_EQ(first[3], 0xFF);
        first[0] = first[1] = first[2] = first[3] = 0;
        EXPECT_TRUE(AllZero(first));
        for (std::uint64_t s = fat + 1; s < fat + 62; ++s) EXPECT_TRUE(AllZero(sector(s))) << s;
    }
    auto root = sector(175);
    EXPECT_EQ(root[11], 0x08);
    root[11] = 0;
    EXPECT_TRUE(AllZero(root));
    for (std::uint64_t s = 176; s < 239; ++s) EXPECT_TRUE(AllZero(sector(s))) << s;

    // Every write was read back, nothing was written past the root, and all of it went
    // through the whole disk at disk positions.
    std::uint64_t end = 0;
    for (const auto& w : link->writes) {
        EXPECT_EQ(w.handle, HandleKind::Disk);
        end = std::max<std::uint64_t>(end, w.position + w.count);
    }
    EXPECT_EQ(end, 239u);
    EXPECT_EQ(link->physicalIndex, 0);
    EXPECT_EQ(link->physicalUpdaterMode, 1);
    EXPECT_EQ(link->layoutHidden, 50u);
    // The partition table the system keeps says what sector 0 says: FAT16, U sectors.
    EXPECT_EQ(link->layoutType, sector(0)[0x1BE + 4]);
    EXPECT_EQ(link->layoutType, 0x06);
    EXPECT_EQ(link->layoutSectors, 1000000u - 50u);
    const std::vector<std::string> calls = {"Unlock", "Close", "OpenPhysicalDrive", "Lock",
                                            "GetDriveGeometry", "SetDriveLayout", "ReleaseVolume(0)"};
    EXPECT_EQ(link->calls, calls);

    // Operations in order, each step pair per chunk: 53, 54, 52, 55, FAT 1 and 2, 67.
    std::vector<std::int32_t> ops;
    int steps = 0;
    for (const auto& c : owner.progress.calls) {
        if (c.what == "op") ops.push_back(c.a);
        if (c.what == "drive") ops.push_back(c.a * 100 + c.c);
        if (c.what == "step") steps += c.a;
    }
    EXPECT_EQ(ops, (std::vector<std::int32_t>{53, 54, 52, 55, 5601, 5602, 67}));
    // Capacity, layout, then write + read-back of MBR, 49 hidden sectors (one chunk), boot
    // sector, 2 FATs in one chunk each, root in one chunk.
    EXPECT_EQ(steps, 2 + 2 * 6);
}

struct KindCase {
    int kind;
    HandleKind bootHandle;
    std::uint32_t bootPosition;
    std::uint32_t nextPosition;  // the write after the boot sector
    HandleKind nextHandle;
    std::vector<std::string> calls;
};

TEST_F(FormatterTest, EachOsKindWritesTheSameVolumeByItsOwnPath) {
    const std::vector<std::string> toDisk = {"Unlock", "Close", "OpenPhysicalDrive", "Lock",
                                             "GetDriveGeometry", "SetDriveLayout"};
    auto with = [&](std::vector<std::string> extra) {
        auto v = toDisk;
        v.insert(v.end(), extra.begin(), extra.end());
        v.push_back("ReleaseVolume(1)");
        return v;
    };
    const std::vector<std::string> reopen = {"Unlock", "Close", "Open", "Lock"};
    for (std::uint32_t t : {1000000u, 2000000u}) {
        const std::uint8_t pref = t == 2000000 ? 2 : 0;  // FAT16, then FAT32
        const std::uint32_t s = CQvSDisk(t, 512, pref).GetHiddenSectors();
        const KindCase cases[] = {
            {2, HandleKind::Volume, 0, 1, HandleKind::Volume, with(reopen)},
            {3, HandleKind::Volume, 0, 1, HandleKind::Volume, with(reopen)},
            {4, HandleKind::Disk, s, s + 1, HandleKind::Disk, with({})},
            {7, HandleKind::Disk, s, 1, HandleKind::Volume, with(reopen)},
            {8, HandleKind::Disk, s, 1, HandleKind::Volume, with(reopen)},
            {9, HandleKind::Disk, s, s + 1, HandleKind::Disk, with({})},
        };
        std::vector<std::uint8_t> reference;
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "T " << t << " kind " << c.kind);
            CountingClock* clock = InstallKind(c.kind);
            auto link = MakeLink(t);
            link->choice = pref;
            CQvFormatter formatter(&owner, link.get());
            ASSERT_EQ(formatter.Format(true, nullptr, 0, 0), 0);
            EXPECT_EQ(clock->now, 100u);  // the pause before the boot sector
            EXPECT_EQ(link->calls, c.calls);
            // Writes: MBR at disk 0, hidden sectors, then the boot sector and the next one.
            ASSERT_GE(link->writes.size(), 4u);
            EXPECT_EQ(link->writes[0].handle, HandleKind::Disk);
            EXPECT_EQ(link->writes[0].position, 0u);
            EXPECT_EQ(link->writes[1].position, 1u);
            EXPECT_EQ(link->writes[2].handle, c.bootHandle);
            EXPECT_EQ(link->writes[2].position, c.bootPosition);
            EXPECT_EQ(link->writes[3].handle, c.nextHandle);
            EXPECT_EQ(link->writes[3].position, c.nextPosition);
            // Whatever the path, the disk holds the same bytes.
            const std::uint32_t span = s + 32 + 2 * CQvSDisk(t, 512, pref).GetFatSectors() + 64;
            auto bytes = link->ReadDisk(0, span);
            if (reference.empty()) {
                reference = bytes;
            } else {
                EXPECT_TRUE(bytes == reference);
            }
        }
        reference.clear();
    }
}

TEST_F(FormatterTest, Fat32ReservedAreaAndRootCluster) {
    InstallKind(4);
    auto link = MakeLink(2000000);
    link->choice = 2;
    CQvFormatter formatter(&owner, link.get());
    ASSERT_EQ(formatter.Format(false, nullptr, 0, 0), 0);
    CQvSDisk layout(2000000, 512, 2);
    const std::uint32_t s = layout.GetHiddenSectors();
    auto image = [](const CQvSDisk::SectorImage& i) { return std::vector<std::uint8_t>(i.begin(), i.end()); };
    EXPECT_EQ(link->ReadDisk(s + 0), image(layout.GetBootSector()));
    EXPECT_EQ(link->ReadDisk(s + 1), image(layout.GetFsInfo()));
    EXPECT_EQ(link->ReadDisk(s + 2), image(layout.GetBootSector2()));
    for (int k = 3; k <= 5; ++k) EXPECT_TRUE(AllZero(link->ReadDisk(s + k))) << k;
    EXPECT_EQ(link->ReadDisk(s + 6), image(layout.GetBootSector()));
    EXPECT_EQ(link->ReadDisk(s + 7), image(layout.GetFsInfo()));
    EXPECT_EQ(link->ReadDisk(s + 8), image(layout.GetBootSector2()));
    for (int k = 9; k < 32; ++k) EXPECT_TRUE(AllZero(link->ReadDisk(s + k))) << k;
    const std::vector<std::uint8_t> start = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};
    for (std::uint32_t fat : {s + 32, s + 32 + 977}) {
        auto first = link->ReadDisk(fat);
        EXPECT_TRUE(std::equal(start.begin(), start.end(), first.begin())) << fat;
        // 977 sectors: seven full chunks of 128 and a rest of 81; only the first carries the start.
        EXPECT_TRUE(AllZero(link->ReadDisk(fat + 128)));
    }
    // The root directory is cluster 2: one cluster of 16 sectors right after the FATs.
    const std::uint32_t root = s + 32 + 2 * 977;
    EXPECT_EQ(link->ReadDisk(root)[11], 0x08);
    std::uint64_t end = 0;
    for (const auto& w : link->writes) end = std::max<std::uint64_t>(end, w.position + w.count);
    EXPECT_EQ(end, root + 16u);
}

TEST_F(FormatterTest, LabelBytesAreCopiedButNeverPastTheNameField) {
    InstallKind(4);
    auto link = MakeLink(200000);
    CQvFormatter formatter(&owner, link.get());
    const std::uint8_t label[] = "QVPLAYER   TOO LONG";
    ASSERT_EQ(formatter.Format(false, label, sizeof(label) - 1, 0), 0);
    CQvSDisk layout(200000, 512, 0);
    auto root = link->ReadDisk(layout.GetHiddenSectors() + 1 + 2 * layout.GetFatSectors());
    EXPECT_EQ(std::string(root.begin(), root.begin() + 11), "QVPLAYER   ");
    EXPECT_EQ(root[11], 0x08);
    EXPECT_EQ(root[12], 0);
}

TEST_F(FormatterTest, FailuresEndTheFormatWithTheirCode) {
    struct Case {
        const char* op;
        int nth;
        QvResult code;
        bool mediaErased;
        QvResult expected;
    };
    const Case cases[] = {
        {"ReadCapacity", 1, QV_E_SCSI_COMMAND, false, QV_E_SCSI_COMMAND},
        {"Unlock", 1, QV_E_UNLOCK, false, QV_E_UNLOCK},
        {"OpenPhysicalDrive", 1, QV_E_DEVICE_NOT_CONNECTED, false, QV_E_DEVICE_NOT_CONNECTED},
        {"Lock", 1, QV_E_LOCK, false, QV_E_LOCK},
        {"GetDriveGeometry", 1, QV_E_IOCTL_FAILED, false, QV_E_IOCTL_FAILED},
        {"SetDriveLayout", 1, QV_E_IOCTL_FAILED, false, QV_E_IOCTL_FAILED},
        {"Write", 3, QV_E_WRITE_SECTOR, false, QV_E_WRITE_SECTOR},
        {"Read", 5, QV_E_READ_SECTOR, false, QV_E_READ_SECTOR},
        {"Open", 1, QV_E_INVALID_HANDLE, false, QV_E_INVALID_HANDLE},  // kind 2 reopens the volume
        {"ReleaseVolume", 1, QV_E_DISMOUNT, false, QV_E_DISMOUNT},
        // After a full erase of the media the dismount failure is not an error.
        {"ReleaseVolume", 1, QV_E_DISMOUNT, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.op << " " << c.nth);
        InstallKind(2);
        auto link = MakeLink(1000000);
        link->failures[c.op] = {c.nth, c.code};
        TestOwner localOwner;
        CQvFormatter formatter(&localOwner, link.get());
        EXPECT_EQ(formatter.Format(c.mediaErased, nullptr, 0, 0), c.expected);
        if (c.expected != 0 && std::string(c.op) != "ReleaseVolume") {
            EXPECT_EQ(std::count(link->calls.begin(), link->calls.end(), "ReleaseVolume(0)"), 0);
        }
        if (std::string(c.op) == "ReadCapacity") {
            // The capacity step is counted even when it fails.
            ASSERT_EQ(localOwner.progress.calls.size(), 1u);
            EXPECT_EQ(localOwner.progress.calls[0].what, "step");
            EXPECT_TRUE(link->calls.empty());
        }
    }
}

TEST_F(FormatterTest, ReadBackThatDiffersStopsAtThatChunk) {
    InstallKind(4);
    auto link = MakeLink(1000000);
    link->corruptReadNumber = 4;  // MBR, hidden sectors, boot sector, first FAT chunk
    CQvFormatter formatter(&owner, link.get());
    EXPECT_EQ(formatter.Format(false, nullptr, 0, 0), QV_E_VERIFY_FAILED);
    ASSERT_EQ(link->writes.size(), 4u);
    EXPECT_EQ(link->writes.back().position, 51u);
    EXPECT_EQ(std::count(link->calls.begin(), link->calls.end(), "ReleaseVolume(0)"), 0);
}

TEST_F(FormatterTest, LayoutFailureStopsBeforeTheDiskIsTouched) {
    InstallKind(4);
    auto link = MakeLink(4000);
    CQvFormatter formatter(&owner, link.get());
    EXPECT_EQ(formatter.Format(false, nullptr, 0, 0), QV_E_CALC_GEOMETRY);
    EXPECT_TRUE(link->calls.empty());
    EXPECT_TRUE(link->writes.empty());
}

TEST_F(FormatterTest, NotInUpdaterModeSearchesTheConfiguredDrive) {
    InstallKind(4);
    auto link = MakeLink(200000);
    link->deviceMode = 3;
    CQvFormatter formatter(&owner, link.get());
    ASSERT_EQ(formatter.Format(false, nullptr, 0, 1), 0);
    EXPECT_EQ(link->physicalIndex, 1);
    EXPECT_EQ(link->physicalUpdaterMode, 0);
}

class WriteImageTest : public FormatterTest {
protected:
    std::string WriteFile(std::size_t length) {
        const std::string path = dir.path() + "/content.img";
        std::ofstream out(path, std::ios::binary);
        for (std::size_t i = 0; i < length; ++i) out.put(static_cast<char>(i * 7 + 3));
        return path;
    }
};

TEST_F(WriteImageTest, WritesWholeChunksAndThePaddedTail) {
    InstallKind(4);
    auto link = MakeLink(4096);
    link->imagePath = WriteFile(200000);
    CQvFormatter formatter(&owner, link.get());
    ASSERT_EQ(formatter.WriteImage(), 0);
    EXPECT_EQ(link->physicalIndex, 1);
    // Three chunks of 128 sectors, then 6 whole sectors and 320 bytes as one write of 7.
    ASSERT_EQ(link->writes.size(), 4u);
    EXPECT_EQ(link->writes[3].position, 384u);
    EXPECT_EQ(link->writes[3].count, 7u);
    ASSERT_FALSE(owner.progress.calls.empty());
    EXPECT_EQ(owner.progress.calls[0].what, "op");
    EXPECT_EQ(owner.progress.calls[0].a, 73);
    EXPECT_EQ(owner.progress.calls[0].b, 8);
    auto disk = link->ReadDisk(0, 391);
    for (std::size_t i = 0; i < 200000; ++i) ASSERT_EQ(disk[i], static_cast<std::uint8_t>(i * 7 + 3)) << i;
    for (std::size_t i = 200000; i < 391 * 512; ++i) ASSERT_EQ(disk[i], 0) << i;
    const std::vector<std::string> calls = {"OpenPhysicalDrive", "Lock", "ReleaseVolume(0)", "Unlock", "Close"};
    EXPECT_EQ(link->calls, calls);
}

TEST_F(WriteImageTest, RefusesMissingOrOversizedImages) {
    InstallKind(4);
    {
        auto link = MakeLink(100);
        link->imagePath = dir.path() + "/missing.img";
        CQvFormatter formatter(&owner, link.get());
        EXPECT_EQ(formatter.WriteImage(), QV_E_OPEN_FIRMWARE_FILE);
    }
    {
        // Only a regular file is an image: a link to one is not opened, a folder is not read.
        const std::string image = WriteFile(512);
        const std::string linkPath = dir.path() + "/link.img";
        std::filesystem::create_symlink(image, linkPath);
        for (const auto& [path, result] : {std::pair{linkPath, QV_E_OPEN_FIRMWARE_FILE},
                                           std::pair{dir.path(), QV_E_READ_FIRMWARE_FILE}}) {
            auto link = MakeLink(100);
            link->imagePath = path;
            CQvFormatter formatter(&owner, link.get());
            EXPECT_EQ(formatter.WriteImage(), result) << path;
            EXPECT_TRUE(link->writes.empty());
        }
    }
    {
        // One byte more than the drive holds.
        auto link = MakeLink(100);
        link->imagePath = WriteFile(100 * 512 + 1);
        CQvFormatter formatter(&owner, link.get());
        EXPECT_EQ(formatter.WriteImage(), QV_E_DATA_TOO_LARGE);
        EXPECT_TRUE(link->writes.empty());
    }
    {
        // Exactly the drive's size fits.
        auto link = MakeLink(100);
        link->imagePath = WriteFile(100 * 512);
        CQvFormatter formatter(&owner, link.get());
        EXPECT_EQ(formatter.WriteImage(), 0);
    }
}

TEST_F(WriteImageTest, RefusesABlockLengthNoDeviceHas) {
    InstallKind(4);
    // Each of these would size the chunk buffer (0xFFFFFFFF: 4 GiB) or the sector arithmetic.
    for (const std::uint32_t block : {0xFFFFFFFFu, 0x20000000u, 131072u, 768u, 256u}) {
        SCOPED_TRACE(block);
        auto link = MakeLink(100);
        link->reportedBlockLength = block;
        link->imagePath = WriteFile(4096);
        CQvFormatter formatter(&owner, link.get());
        EXPECT_EQ(formatter.WriteImage(), QV_E_BAD_DISK_INFO);
        EXPECT_TRUE(link->writes.empty());
        EXPECT_TRUE(link->calls.empty()) << "the disk is not even opened";
    }
}

}  // namespace
