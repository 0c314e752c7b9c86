// Storage of the simulated computer: volumes over partitions, the mounted view of a data volume
// and what empties it, locks, injected faults, and a player shared by two computers.
#include <fstream>

#include "SimTestSupport.h"

namespace {

using namespace simtest;
using qvplat::Handle;

// Exercises the disks of a simulated computer at sector level, through the mounted view and with
// raw pass-through commands. The fixture builds a computer over one player and keeps its first
// letter, from which the tests open volume and disk handles. Both kinds of handle reach the same
// sectors at different offsets, so data written through the disk can be read back through the
// volume. Fault rules are given to the player before the command they should hit. The last test
// leaves the fixture aside and checks the shell services on computers over a folder without
// players.
struct SimStorage : ::testing::Test {
    // Declared before sim and therefore destroyed after it: the folder is deleted only when the
    // computer using it is gone.
    TempDir t;
    // Built in SetUp and not as a plain member, because the player has to be in the folder before
    // the computer is made over it.
    std::unique_ptr<qvsim::SimComputer> sim;
    char letter = 0;
    void SetUp() override {
        MakePlayer(t.path + "/p0");
        sim = std::make_unique<qvsim::SimComputer>(t.path, QuietOptions());
        // If the player could not be created, at() throws here, so no test runs with a letter that
        // does not exist.
        letter = sim->PlayerLetters(0).at(0);
    }
    qvplat::IStorage& St() { return sim->Storage(); }
    // Turns the text of a rule into a fault of the player. The number after @ is the occurrence
    // that fires: "error:C0/02@2=0x0101" fails the second C0 02 command with device error 0x0101.
    // Text that does not parse is reported and adds no rule, but the ASSERT leaves only the lambda
    // and the test continues.
    void AddFault(const char* text) {
        sim->WithPlayer(0, [&](qvemu::Player& p) {
            qvemu::FaultRule r;
            std::string error;
            ASSERT_TRUE(qvemu::ParseFaultRule(text, r, error)) << error;
            p.AddFault(r);
        });
    }
};

TEST_F(SimStorage, VolumeStartsAtThePartitionAndTheDiskAtSectorZero) {
    Handle vol = qvplat::kInvalidHandle, disk = qvplat::kInvalidHandle;
    ASSERT_EQ(St().OpenVolume(letter, vol), 0);
    int index = -1;
    ASSERT_EQ(St().GetDiskIndexOfVolume(letter, index), 0);
    ASSERT_EQ(St().OpenDisk(index, disk), 0);
    std::vector<std::uint8_t> a(512), b(512);
    std::size_t done = 0;
    ASSERT_EQ(St().ReadAt(disk, 0, a.data(), 512, done), 0);
    ASSERT_EQ(St().ReadAt(vol, 0, b.data(), 512, done), 0);
    EXPECT_EQ(a[510], 0x55);
    // The partition table starts at byte 446, and the type is the fifth byte of an entry.
    EXPECT_EQ(a[446 + 4], 0x06);  // the MBR's FAT16 entry
    EXPECT_EQ(b[0], 0xEB);         // the volume's first sector is the boot sector
    EXPECT_EQ(std::string(b.begin() + 54, b.begin() + 59), "FAT16");
    // Sector 63 of the disk, byte 32256, is where the partition begins, so it must hold the same
    // bytes as sector 0 of the volume.
    ASSERT_EQ(St().ReadAt(disk, 63 * 512, a.data(), 512, done), 0);
    EXPECT_EQ(a, b);

    qvplat::DriveLayout layout;
    ASSERT_EQ(St().GetLayout(disk, layout), 0);
    ASSERT_EQ(layout.partitionCount, 4u);
    EXPECT_EQ(layout.partitions[0].startingOffset, 63 * 512);
    qvplat::DiskGeometry g;
    ASSERT_EQ(St().GetGeometry(vol, g), 0);
    EXPECT_EQ(g.bytesPerSector, 512u);
    // In the Windows disk geometry, 11 is the media type for removable media.
    EXPECT_EQ(g.mediaType, 11u);

    // Unaligned transfers are refused, as on a raw device; a read past the end is short.
    EXPECT_EQ(St().ReadAt(vol, 100, a.data(), 512, done), EINVAL);
    qvplat::VolumeInfo info;
    ASSERT_EQ(St().GetVolumeInfo(letter, info), 0);
    // The volume reports plain FAT, although the label in its boot sector reads FAT16.
    EXPECT_EQ(info.fileSystemName, "FAT");
    // Starts one sector before the end and asks for two. The call still returns 0, and only done
    // tells that 512 of the 1024 bytes arrived, so a caller has to check both.
    EXPECT_EQ(St().ReadAt(vol, layout.partitions[0].partitionLength - 512, a.data(), 1024, done), 0);
    EXPECT_EQ(done, 512u);
    St().Close(vol);
    St().Close(disk);
}

TEST_F(SimStorage, SetLayoutMovesTheVolumeOnTheNextOpen) {
    Handle disk = qvplat::kInvalidHandle;
    int index = -1;
    ASSERT_EQ(St().GetDiskIndexOfVolume(letter, index), 0);
    ASSERT_EQ(St().OpenDisk(index, disk), 0);
    qvplat::DiskGeometry g;
    ASSERT_EQ(St().GetGeometry(disk, g), 0);
    qvplat::DriveLayout layout;
    layout.partitionCount = 4;
    qvplat::PartitionInfo p;
    p.startingOffset = 128 * 512;
    // The partition takes the rest of the disk: its size from the geometry, less the 128 * 512 =
    // 65536 bytes in front.
    p.partitionLength = g.cylinders * g.tracksPerCylinder * g.sectorsPerTrack * 512 - p.startingOffset;
    p.partitionType = 6;
    p.partitionNumber = 1;
    layout.partitions = {p, {}, {}, {}};
    ASSERT_EQ(St().DeleteLayout(disk), 0);
    ASSERT_EQ(St().SetLayout(disk, layout), 0);
    std::vector<std::uint8_t> marker(512, 0x5A), back(512);
    std::size_t done = 0;
    // The marker goes in through the disk handle, at the new start of the partition. A volume
    // still placed by the old layout would begin at sector 63 and not return it.
    ASSERT_EQ(St().WriteAt(disk, 128 * 512, marker.data(), 512, done), 0);
    Handle vol = qvplat::kInvalidHandle;
    ASSERT_EQ(St().OpenVolume(letter, vol), 0);
    ASSERT_EQ(St().ReadAt(vol, 0, back.data(), 512, done), 0);
    EXPECT_EQ(back, marker);
    // A partition beyond the disk is refused.
    layout.partitions[0].partitionLength *= 4;
    EXPECT_EQ(St().SetLayout(disk, layout), EINVAL);
    St().Close(vol);
    St().Close(disk);
}

TEST_F(SimStorage, MountedViewKeepsAttributesUntilTheDriveIsFormatted) {
    std::string host;
    // A path can be mapped before its file exists; this one is written only further down.
    ASSERT_EQ(St().MapVolumePath(std::string(1, letter) + ":\\HDS\\a.hds", host), 0);
    // A path that climbs out of the volume's root is refused, which keeps mapped paths inside the
    // folder that stands for the volume.
    EXPECT_EQ(St().MapVolumePath(std::string(1, letter) + ":\\..\\x", host), EINVAL);
    ASSERT_EQ(St().MapVolumePath(std::string(1, letter) + ":\\", host), 0);
    const std::string root = host;
    std::filesystem::create_directories(root + "/HDS");
    // The unnamed stream is destroyed at the end of the statement, so the file is flushed and
    // closed before its attributes are touched.
    std::ofstream(root + "/HDS/a.hds") << "protected";
    std::ofstream(root + "/song.mp3") << "music";
    std::uint32_t attr = 0;
    ASSERT_EQ(St().SetFileAttributes(root + "/HDS/a.hds", qvplat::kAttrHidden | qvplat::kAttrArchive), 0);
    ASSERT_EQ(St().GetFileAttributes(root + "/HDS/a.hds", attr), 0);
    EXPECT_EQ(attr, qvplat::kAttrHidden | qvplat::kAttrArchive);
    ASSERT_EQ(St().GetFileAttributes(root + "/song.mp3", attr), 0);
    // A file whose attributes were never set reports the archive bit alone.
    EXPECT_EQ(attr, qvplat::kAttrArchive);
    ASSERT_EQ(St().GetFileAttributes(root + "/HDS", attr), 0);
    EXPECT_EQ(attr, qvplat::kAttrDirectory);
    EXPECT_EQ(St().GetFileAttributes(root + "/missing", attr), ENOENT);

    // Another computer on the same folder sees the same files and attributes.
    {
        qvsim::SimComputer other(t.path, QuietOptions());
        std::string otherRoot;
        // The letter is asked of the other computer, since each one hands out its own.
        ASSERT_EQ(other.Storage().MapVolumePath(std::string(1, other.PlayerLetters(0).at(0)) + ":\\", otherRoot), 0);
        ASSERT_EQ(other.Storage().GetFileAttributes(otherRoot + "/HDS/a.hds", attr), 0);
        EXPECT_EQ(attr, qvplat::kAttrHidden | qvplat::kAttrArchive);
    }

    qvplat::VolumeInfo info;
    ASSERT_EQ(St().GetVolumeInfo(letter, info), 0);
    EXPECT_LT(info.freeBytes, info.totalBytes);

    // Writing a new master boot record (what a format starts with) empties the view.
    Handle disk = qvplat::kInvalidHandle;
    int index = -1;
    ASSERT_EQ(St().GetDiskIndexOfVolume(letter, index), 0);
    ASSERT_EQ(St().OpenDisk(index, disk), 0);
    std::vector<std::uint8_t> s0(512);
    std::size_t done = 0;
    ASSERT_EQ(St().ReadAt(disk, 0, s0.data(), 512, done), 0);
    // Sector 0 goes back exactly as it was read: the write itself empties the view, not a change
    // in the bytes.
    ASSERT_EQ(St().WriteAt(disk, 0, s0.data(), 512, done), 0);
    St().Close(disk);
    EXPECT_FALSE(std::filesystem::exists(root + "/HDS/a.hds"));
    EXPECT_FALSE(std::filesystem::exists(root + "/song.mp3"));
}

TEST_F(SimStorage, EraseOfTheMediaLeavesTheVolumeWithoutMediumOrFileSystem) {
    std::string root;
    ASSERT_EQ(St().MapVolumePath(std::string(1, letter) + ":\\", root), 0);
    std::ofstream(root + "/keep.txt") << "x";
    sim->WithPlayer(0, [](qvemu::Player& p) { EXPECT_EQ(p.EraseMedia(true), 0); });
    EXPECT_FALSE(std::filesystem::exists(root + "/keep.txt"));
    std::string host;
    // Only a failure is asked for here and below, not a particular error code.
    EXPECT_NE(St().MapVolumePath(std::string(1, letter) + ":\\", host), 0);
    qvplat::VolumeInfo info;
    EXPECT_NE(St().GetVolumeInfo(letter, info), 0);
    // The letter stays: a removable device whose medium is gone.
    EXPECT_EQ(St().GetDriveType(letter), qvplat::DriveType::Removable);
}

TEST_F(SimStorage, LockIsExclusiveAndABusyVolumeRefusesIt) {
    Handle a = qvplat::kInvalidHandle, b = qvplat::kInvalidHandle;
    ASSERT_EQ(St().OpenVolume(letter, a), 0);
    ASSERT_EQ(St().OpenVolume(letter, b), 0);
    EXPECT_EQ(St().LockVolume(a), 0);
    // The lock belongs to the handle that took it, so a second handle is refused even within the
    // same computer.
    EXPECT_EQ(St().LockVolume(b), EBUSY);
    EXPECT_EQ(St().UnlockVolume(a), 0);
    EXPECT_EQ(St().LockVolume(b), 0);
    St().Close(b);  // closing releases the lock
    EXPECT_EQ(St().LockVolume(a), 0);
    St().UnlockVolume(a);
    // No handle holds the lock at this point, so the EBUSY that follows comes from the busy mark
    // alone.
    sim->SetVolumeBusy(letter, true);
    EXPECT_EQ(St().LockVolume(a), EBUSY);
    St().Close(a);
    // The volume is still marked busy, so EBADF shows that a closed handle is detected before the
    // state of the volume counts.
    EXPECT_EQ(St().LockVolume(a), EBADF);
}

TEST_F(SimStorage, InjectedFaultsFireAtTheirOccurrenceAndNowhereElse) {
    AddFault("error:C0/02@2=0x0101");
    Handle h = qvplat::kInvalidHandle;
    ASSERT_EQ(St().OpenVolume(letter, h), 0);
    const auto media = Vendor(0xC0, 0x02, 9);  // GetLogicalMediaInfo, is system media
    struct Step {
        std::vector<std::uint8_t> cdb;
        std::size_t in;
        std::uint16_t expectError;
    };
    // The rule fires on the second media query. The INQUIRY in between does not advance its count,
    // so the failure falls on the third step, and the fourth passes because the rule is spent.
    const Step steps[] = {
        {media, 1, 0},
        {{0x12, 0, 0, 0, 96, 0}, 96, 0},  // other commands are not counted by the rule
        {media, 1, 0x0101},
        {media, 1, 0},
    };
    for (const auto& s : steps) {
        const auto r = Send(St(), h, s.cdb, s.in);
        ASSERT_EQ(r.os, 0);
        // DeviceError joins sense bytes 12 and 13 when the sense key is 9, and is 0 otherwise, so
        // the steps that pass compare against 0.
        EXPECT_EQ(r.DeviceError(), s.expectError);
        // A command that the device fails still returns 0 from the call. The failure shows as
        // status 2, CHECK CONDITION, with the reason in the sense data.
        EXPECT_EQ(r.status, s.expectError ? 2 : 0);
    }
    EXPECT_EQ(Send(St(), h, media, 1).data.at(0), 1);  // the player is system media

    // A corrupted read shows through a positioned read of the volume, once.
    AddFault("corrupt:28@1");
    std::vector<std::uint8_t> first(4096), second(4096);
    std::size_t done = 0;
    ASSERT_EQ(St().ReadAt(h, 0, first.data(), first.size(), done), 0);
    ASSERT_EQ(St().ReadAt(h, 0, second.data(), second.size(), done), 0);
    EXPECT_NE(first, second);
    ASSERT_EQ(St().ReadAt(h, 0, first.data(), first.size(), done), 0);
    // The third read equals the second, so only the first transfer was damaged and the stored
    // sectors are intact.
    EXPECT_EQ(first, second);

    // A disconnect takes the player off the bus for good.
    AddFault("disconnect:12@1");
    EXPECT_EQ(Send(St(), h, {0x12, 0, 0, 0, 96, 0}, 96).os, ENODEV);
    sim->Clock().SleepMs(10000);
    EXPECT_TRUE(sim->PlayerLetters(0).empty());
    St().Close(h);
}

TEST_F(SimStorage, CardReaderSlotAndStickAnswerButAreNotTheSystemMedia) {
    const auto all = Letters(St().GetLogicalDrives());
    ASSERT_EQ(all.size(), 4u);
    // The letters come in ascending order, C to F, so index 1 is the stick and index 3 the card
    // slot. The size check above keeps both indexes in range.
    const char stick = all[1], card = all[3];
    Handle h = qvplat::kInvalidHandle;
    ASSERT_EQ(St().OpenVolume(card, h), 0);
    auto inq = Send(St(), h, {0x12, 0, 0, 0, 96, 0}, 96);
    EXPECT_EQ(std::string(inq.data.begin() + 8, inq.data.begin() + 16), "Quillvex");
    // The slot gives the same vendor name as the data drive, so INQUIRY cannot tell them apart.
    // This query can: it returns 0 here and 1 for the data drive.
    EXPECT_EQ(Send(St(), h, Vendor(0xC0, 0x02, 9), 1).data.at(0), 0);
    St().Close(h);
    ASSERT_EQ(St().OpenVolume(stick, h), 0);
    const auto vendor = Send(St(), h, Vendor(0xC0, 0x00), 2);
    EXPECT_EQ(vendor.status, 2);
    // Sense key 5 is ILLEGAL REQUEST: the stick does not accept the player's vendor command.
    EXPECT_EQ(vendor.sense.at(2), 5);
    std::string id;
    EXPECT_EQ(St().GetUsbInstanceId(stick, id), 0);
    EXPECT_EQ(id.find("VID_F05A"), std::string::npos);
    EXPECT_EQ(St().GetUsbInstanceId(letter, id), 0);
    EXPECT_NE(id.find("VID_F05A&PID_0A01"), std::string::npos);
    St().Close(h);
}

// The pass-through buffer as the transport lays it out: any fixed field off its value and the
// command never reaches a device (EINVAL, as the OS refuses a malformed buffer).
TEST_F(SimStorage, PassThroughBufferFieldsAreChecked) {
    namespace spt = qvplat::spt;
    Handle h = qvplat::kInvalidHandle;
    ASSERT_EQ(St().OpenVolume(letter, h), 0);
    auto put32 = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    // A ChipReset (C1 31, no data), so that a buffer that got through would show: the player
    // would leave the bus.
    auto good = [&] {
        // The buffer is the header alone, as the command moves no data. It is zeroed, so the path,
        // target and lun bytes that some cases change start at 0.
        std::vector<std::uint8_t> b(spt::kHeaderSize, 0);
        b[spt::kOffLength] = 44;
        b[spt::kOffCdbLength] = 16;
        b[spt::kOffSenseInfoLength] = 18;
        b[spt::kOffDataIn] = 0;
        put32(b, spt::kOffTimeOut, 120);
        put32(b, spt::kOffDataBufferOffset, spt::kOffData);
        put32(b, spt::kOffSenseInfoOffset, spt::kOffSense);
        b[spt::kOffCdb] = 0xC1;
        b[spt::kOffCdb + 1] = 0x31;
        put32(b, spt::kOffTotalLength, spt::kHeaderSize);
        return b;
    };
    struct Case {
        const char* what;
        std::size_t at;
        std::uint8_t value;
    };
    // Each case overwrites one byte. That is enough for the 32-bit fields too: the total length is
    // 71, so its upper bytes are already 0, and a low byte of 0 makes the whole field 0.
    const Case cases[] = {
        {"length field", spt::kOffLength, 40},
        {"path id", 3, 1},
        {"target id", 4, 1},
        {"lun", 5, 1},
        {"sense room", spt::kOffSenseInfoLength, 32},
        {"direction", spt::kOffDataIn, 2},
        {"data length", spt::kOffDataTransferLength, 1},
        {"data offset", spt::kOffDataBufferOffset, 72},
        {"sense offset", spt::kOffSenseInfoOffset, 50},
        {"total length", spt::kOffTotalLength, spt::kHeaderSize + 1},
        {"total length zero", spt::kOffTotalLength, 0},
    };
    for (const auto& c : cases) {
        // A fresh buffer for each case, so that exactly one field is off and a refusal can be put
        // down to it.
        auto b = good();
        b[c.at] = c.value;
        EXPECT_EQ(St().ScsiPassThrough(h, b.data(), b.size()), EINVAL) << c.what;
        EXPECT_EQ(sim->PlayerMode(0), qvemu::Mode::Hostlink) << c.what;
    }
    // The same command naming the data-in direction reaches the player, which refuses it.
    auto in = good();
    // This buffer is well formed, so the call returns 0, and the refusal comes from the player as
    // status 2 with sense key 5.
    in[spt::kOffDataIn] = 1;
    ASSERT_EQ(St().ScsiPassThrough(h, in.data(), in.size()), 0);
    EXPECT_EQ(in[spt::kOffScsiStatus], 2);
    EXPECT_EQ(in[spt::kOffSense + 2], 5);
    EXPECT_EQ(sim->PlayerMode(0), qvemu::Mode::Hostlink);
    St().Close(h);
}

// INQUIRY with a control byte: refused by the player and by the other disks alike.
TEST_F(SimStorage, InquiryControlByteIsChecked) {
    for (const char l : Letters(St().GetLogicalDrives())) {
        // Adds the letter to any failure message, since the same checks run for each drive, the
        // fixed C: included.
        SCOPED_TRACE(std::string(1, l));
        Handle h = qvplat::kInvalidHandle;
        ASSERT_EQ(St().OpenVolume(l, h), 0);
        const auto bad = Send(St(), h, {0x12, 0, 0, 0, 96, 0x04}, 96);
        EXPECT_EQ(bad.os, 0);
        EXPECT_EQ(bad.status, 2);
        // Byte 12 is read below, so at least 13 bytes of sense data must be there.
        ASSERT_GE(bad.sense.size(), 13u);
        EXPECT_EQ(bad.sense[2], 5);
        // 0x24 is the standard code for an invalid field in the command block.
        EXPECT_EQ(bad.sense[12], 0x24);
        // The same command with a control byte of 0 passes on the same handle, so that byte alone
        // caused the refusal and nothing lingers from it.
        EXPECT_EQ(Send(St(), h, {0x12, 0, 0, 0, 96, 0}, 96).status, 0);
        St().Close(h);
    }
}

TEST(SimShell, OsKindFlagsInstanceLockAndAutomountAreRecorded) {
    TempDir t;
    // The kind is an option given at construction, so each value needs a computer of its own.
    for (int kind : {2, 3, 4, 7, 8}) {
        qvsim::Options o = QuietOptions();
        o.osKind = kind;
        o.mtpCapable = kind != 2;
        qvsim::SimComputer sim(t.path, o);
        EXPECT_EQ(sim.Shell().GetOsKind(), kind);
        EXPECT_EQ(sim.Shell().IsMtpCapable(), kind != 2);
    }
    qvsim::SimComputer a(t.path, QuietOptions()), b(t.path, QuietOptions());
    EXPECT_EQ(a.Shell().AcquireInstanceLock("QvUpdater"), 0);
    // The lock holds between computers on the same folder, not just within one. Once a releases
    // it, b gets it under the same name.
    EXPECT_EQ(b.Shell().AcquireInstanceLock("QvUpdater"), EEXIST);
    a.Shell().ReleaseInstanceLock();
    EXPECT_EQ(b.Shell().AcquireInstanceLock("QvUpdater"), 0);
    EXPECT_EQ(a.Shell().SaveAndDisableAutomount(), 0);
    EXPECT_TRUE(a.ShellLog().automountDisabled);
    EXPECT_EQ(a.Shell().RestoreAutomount(), 0);
    EXPECT_FALSE(a.ShellLog().automountDisabled);
    a.Shell().NotifyMediaInserted('e');
    // The letter was passed in lower case and is recorded in upper case.
    EXPECT_EQ(a.ShellLog().mediaInserted, std::vector<char>{'E'});
}

}  // namespace
