// Block-level paths on a real loop device: positioned transfers, the partition table written
// and read back, lock against a busy mount, private mounts for volume paths. Needs root and
// loop devices; skipped otherwise.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/QvLinuxBlock.h"
#include "platform/linux/QvLinuxShell.h"
#include "platform/linux/QvLinuxStorage.h"

using namespace qvlinux;

namespace {

// Tests depend on this size: one writes at about 4.5 GiB, where a 32-bit byte offset would have
// wrapped, and another expects a file system of more than 4 GiB.
constexpr std::uint64_t kImageSize = 5ull << 30;  // sparse; past 4 GiB on purpose

// Returns the full path of a tool, or an empty string if no folder has it in executable form,
// which the callers use to skip. Fixed folders are searched rather than PATH, which may lack the
// sbin folders.
std::string Program(const char* name) {
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        const std::string p = std::string(dir) + "/" + name;
        if (::access(p.c_str(), X_OK) == 0)
            return p;
    }
    return {};
}

// Asks the kernel's list of mounts for this process rather than LinuxStorage, so the tests do not
// rely on the code under test. The comparison is exact: a folder with a trailing slash would not
// be found.
bool IsMounted(const std::string& folder) {
    std::ifstream in("/proc/self/mountinfo");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const auto& m : ParseMountInfo(text))
        if (m.mountPoint == folder)
            return true;
    return false;
}

// Gives each test its own blank image, loop device and LinuxStorage. The members record what SetUp
// got done, and since GoogleTest runs TearDown after a skipped or failed SetUp too, cleaning up
// relies on them being empty for steps never reached.
class LoopDisk : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "loop-device tests need root (losetup, mount)";
        const std::string losetup = Program("losetup");
        if (losetup.empty())
            GTEST_SKIP() << "losetup is not installed";
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/var/tmp/qvloopXXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_image = m_dir + "/disk.img";
        {
            const int fd = ::open(m_image.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            // Sets the size without writing data, so the image takes up next to no space until a
            // test writes to it.
            ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kImageSize)), 0);
            ::close(fd);
        }
        std::string out;
        // With -f --show, losetup picks a free device and prints its node. Checking the prefix as
        // well as the exit code keeps any other output from being used as a device path.
        if (RunProgram({losetup, "-f", "--show", m_image}, out) != 0 ||
            out.rfind("/dev/loop", 0) != 0)
            GTEST_SKIP() << "no loop device could be attached on this machine";
        // "/dev/loop7" plus a newline becomes the node "/dev/loop7", and dropping the five
        // characters of "/dev/" leaves "loop7", the name under which the disk is listed.
        m_loopNode = out.substr(0, out.find('\n'));
        m_loopName = m_loopNode.substr(5);
        ASSERT_EQ(::mkdir((m_dir + "/run").c_str(), 0700), 0);
        LinuxOptions o;
        // Has this one loop device treated as a removable disk; the geometry test sees the effect
        // as media type 11.
        o.extraRemovable = {m_loopName};
        // Private mounts go below the test's own folder, away from those of a running program.
        o.runtimeDir = m_dir + "/run";
        m_storage = std::make_unique<LinuxStorage>(o);
        Locate();
        ASSERT_GE(m_diskIndex, 0) << m_loopName << " not among the disks";
        ASSERT_NE(m_letter, 0) << m_loopName << " got no letter";
    }

    void TearDown() override {
        // The order matters. Mounts keep the loop device busy, so they go before it is detached,
        // and the folder is deleted last: removing it with a file system still mounted inside
        // would delete that file system's files as well.
        m_storage.reset();  // releases private mounts
        // The result is ignored, because a successful LockVolume may already have unmounted the
        // folder.
        for (const auto& mp : m_mounts) ::umount2(mp.c_str(), 0);
        if (!m_loopNode.empty()) {
            std::string out;
            RunProgram({Program("losetup"), "-d", m_loopNode}, out);
        }
        if (!m_dir.empty())
            std::system(("rm -rf '" + m_dir + "'").c_str());
    }

    // Finds the disk's index and letter by its name. Both come from one snapshot, since a letter
    // refers to its disk by the index within that snapshot. The members are reset first, so a disk
    // that is not found shows as -1 and 0 and SetUp's assertions catch it.
    void Locate() {
        const auto s = m_storage->TakeSnapshot();
        m_diskIndex = -1;
        m_letter = 0;
        for (std::size_t i = 0; i < s.disks.size(); ++i)
            if (s.disks[i].name == m_loopName)
                m_diskIndex = static_cast<int>(i);
        for (const auto& l : s.letters)
            if (l.diskIndex == m_diskIndex && l.letter != 'C')
                m_letter = l.letter;
    }

    // Asks again on each call instead of remembering the node, because the letter moves between
    // the whole disk and its first partition as tables come and go. EXPECT is used since ASSERT
    // cannot return from a function with a result.
    std::string VolumeNode() {
        std::string node, mp;
        EXPECT_EQ(m_storage->DescribeVolume(m_letter, node, mp), 0);
        return node;
    }

    // Describes one FAT16 partition from the hidden sectors up to the last whole cylinder, plus
    // three empty slots marked for rewriting so that older entries vanish.
    qvplat::DriveLayout OnePartition(const qvplat::DiskGeometry& g, std::uint32_t hidden) {
        qvplat::DriveLayout l;
        l.partitionCount = 4;
        for (std::uint32_t i = 0; i < 4; ++i) {
            qvplat::PartitionInfo p;
            p.partitionNumber = i + 1;
            p.rewritePartition = true;
            if (i == 0) {
                p.startingOffset = static_cast<std::int64_t>(hidden) * g.bytesPerSector;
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

    // Writes a one-partition table and an ext4 file system into it.
    void MakePartitionWithFileSystem() {
        qvplat::Handle h;
        ASSERT_EQ(m_storage->OpenDisk(m_diskIndex, h), 0);
        qvplat::DiskGeometry g;
        ASSERT_EQ(m_storage->GetGeometry(h, g), 0);
        // 2048 hidden sectors put the start of the partition at 1 MiB.
        ASSERT_EQ(m_storage->SetLayout(h, OnePartition(g, 2048)), 0);
        ASSERT_EQ(m_storage->Close(h), 0);
        const std::string node = VolumeNode();
        // Checked before formatting: if the letter still named the whole disk, mkfs would
        // overwrite the table just written.
        ASSERT_EQ(node, m_loopNode + "p1");
        const std::string mkfs = Program("mkfs.ext4");
        if (mkfs.empty())
            GTEST_SKIP() << "mkfs.ext4 is not installed";
        std::string out;
        ASSERT_EQ(RunProgram({mkfs, "-q", "-F", node}, out, 60000), 0);
    }

    // Held by pointer so that TearDown can destroy it, and with it the private mounts, before the
    // loop device is detached.
    std::unique_ptr<LinuxStorage> m_storage;
    std::string m_dir, m_image, m_loopNode, m_loopName;
    // Folders a test has mounted by itself; mounts made by LinuxStorage are not listed here.
    std::vector<std::string> m_mounts;
    int m_diskIndex = -1;
    char m_letter = 0;
};

}  // namespace

TEST_F(LoopDisk, PositionedTransfersWith64BitOffsets) {
    qvplat::Handle h;
    ASSERT_EQ(m_storage->OpenDisk(m_diskIndex, h), 0);
    // Unaligned on both ends and beyond 4 GiB: the sectors around it keep their bytes.
    const std::uint64_t offset = (4ull << 30) + (512ull << 20) + 100;
    // The start lies 100 bytes into a sector, and 3000 bytes later the end lies 28 bytes into
    // another (3100 = 6 x 512 + 28). The first and last sectors are therefore only partly
    // replaced, and their other bytes have to survive.
    std::vector<std::uint8_t> pattern(3000);
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<std::uint8_t>(i * 7 + 1);
    std::size_t done = 0;
    ASSERT_EQ(m_storage->WriteAt(h, offset, pattern.data(), pattern.size(), done), 0);
    EXPECT_EQ(done, pattern.size());

    // Filled with 0xEE so that bytes ReadAt never delivered cannot pass for the zeros of the blank
    // disk.
    std::vector<std::uint8_t> back(4000, 0xEE);
    // Starting 500 bytes early, 4000 bytes cover 500 zeros, the 3000 bytes of the pattern and 500
    // zeros again.
    ASSERT_EQ(m_storage->ReadAt(h, offset - 500, back.data(), back.size(), done), 0);
    EXPECT_EQ(done, back.size());
    for (std::size_t i = 0; i < 500; ++i) ASSERT_EQ(back[i], 0) << i;
    EXPECT_EQ(0, std::memcmp(back.data() + 500, pattern.data(), pattern.size()));
    for (std::size_t i = 3500; i < 4000; ++i) ASSERT_EQ(back[i], 0) << i;

    // A read across the end of the disk is short, not an error.
    ASSERT_EQ(m_storage->ReadAt(h, kImageSize - 100, back.data(), 1000, done), 0);
    EXPECT_EQ(done, 100u);
    ASSERT_EQ(m_storage->Close(h), 0);

    // The bytes are in the backing file, where the 64-bit offset says.
    const int fd = ::open(m_image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Reading the image directly bypasses LinuxStorage: had write and read both dropped the upper
    // half of the offset, the comparison through the handle would still have matched.
    std::vector<std::uint8_t> raw(pattern.size());
    ASSERT_EQ(::pread(fd, raw.data(), raw.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(raw.size()));
    ::close(fd);
    EXPECT_EQ(raw, pattern);
}

TEST_F(LoopDisk, PartitionTableWrittenAndReadBackByTheKernel) {
    qvplat::Handle h;
    ASSERT_EQ(m_storage->OpenDisk(m_diskIndex, h), 0);
    qvplat::DiskGeometry g;
    ASSERT_EQ(m_storage->GetGeometry(h, g), 0);
    EXPECT_EQ(g.bytesPerSector, 512u);
    EXPECT_EQ(g.mediaType, 11u);  // counted as removable here
    EXPECT_GT(g.cylinders, 0);
    const std::uint64_t cylinderBytes =
        static_cast<std::uint64_t>(g.tracksPerCylinder) * g.sectorsPerTrack * 512;
    // Whole cylinders only; a remainder at the end of the disk is not counted.
    EXPECT_EQ(static_cast<std::uint64_t>(g.cylinders), kImageSize / cylinderBytes);

    qvplat::DriveLayout before;
    ASSERT_EQ(m_storage->GetLayout(h, before), 0);
    EXPECT_EQ(before.partitionCount, 0u);  // a blank disk
    EXPECT_EQ(VolumeNode(), m_loopNode);   // the letter names the whole disk

    // Deleting the layout of a disk that has none succeeds, so a caller can clear first without
    // looking.
    ASSERT_EQ(m_storage->DeleteLayout(h), 0);
    ASSERT_EQ(m_storage->SetLayout(h, OnePartition(g, 63)), 0);
    qvplat::DriveLayout after;
    ASSERT_EQ(m_storage->GetLayout(h, after), 0);
    ASSERT_EQ(after.partitionCount, 4u);
    EXPECT_EQ(after.partitions[0].startingOffset, 63 * 512);
    EXPECT_EQ(after.partitions[0].hiddenSectors, 63u);
    EXPECT_EQ(after.partitions[0].partitionType, 6);
    EXPECT_EQ(after.partitions[0].partitionLength,
              static_cast<std::int64_t>(g.cylinders * cylinderBytes) - 63 * 512);
    EXPECT_EQ(after.partitions[1].partitionType, 0);

    // The kernel sees the new partition and the letter now names it.
    const auto disks = EnumerateDisks("/sys");
    const DiskEntry* d = nullptr;
    for (const auto& e : disks)
        if (e.name == m_loopName)
            d = &e;
    ASSERT_NE(d, nullptr);
    // The kernel lists just the one real partition, while the layout read from the table also
    // counts its three empty slots.
    ASSERT_EQ(d->partitions.size(), 1u);
    EXPECT_EQ(d->partitions[0].startSector, 63u);
    // sysfs gives sizes in units of 512 bytes, whatever the sector size of the disk.
    EXPECT_EQ(d->partitions[0].sizeSectors * 512,
              static_cast<std::uint64_t>(after.partitions[0].partitionLength));
    EXPECT_EQ(VolumeNode(), m_loopNode + "p1");

    // The table is in sector 0 of the backing file as a standard MBR.
    std::ifstream img(m_image, std::ios::binary);
    std::vector<std::uint8_t> s0(512);
    img.read(reinterpret_cast<char*>(s0.data()), 512);
    EXPECT_EQ(s0[510], 0x55);
    EXPECT_EQ(s0[511], 0xAA);
    EXPECT_EQ(s0[446 + 4], 0x06);
    // The first sector of the first entry, at byte 8 of the entry: 63, as asked for above.
    EXPECT_EQ(GetLe32(&s0[446 + 8]), 63u);

    // Deleting the layout takes the partition away again.
    ASSERT_EQ(m_storage->DeleteLayout(h), 0);
    // Enumerated afresh, since the earlier list still describes the disk with its partition.
    for (const auto& e : EnumerateDisks("/sys")) {
        if (e.name == m_loopName) {
            EXPECT_TRUE(e.partitions.empty());
        }
    }
    EXPECT_EQ(VolumeNode(), m_loopNode);
    ASSERT_EQ(m_storage->Close(h), 0);
}

TEST_F(LoopDisk, NewTableWhileTheProgramHoldsTheOldPartitionLocked) {
    // The data volume is opened and locked on its partition while the formatter writes a table
    // with another partition through the whole disk: our own hold must not make the kernel refuse.
    qvplat::Handle disk;
    ASSERT_EQ(m_storage->OpenDisk(m_diskIndex, disk), 0);
    qvplat::DiskGeometry g;
    ASSERT_EQ(m_storage->GetGeometry(disk, g), 0);
    // The first table starts the partition at sector 2048 and the second at 63, so the start
    // sector tells which table the kernel is using.
    ASSERT_EQ(m_storage->SetLayout(disk, OnePartition(g, 2048)), 0);
    ASSERT_EQ(VolumeNode(), m_loopNode + "p1");
    qvplat::Handle volume;
    ASSERT_EQ(m_storage->OpenVolume(m_letter, volume), 0);
    ASSERT_EQ(m_storage->LockVolume(volume), 0);

    // Linux does not replace a partition that is in use, and the locked volume handle is such a
    // use. The call can only succeed if that hold is given up for the change and taken again
    // afterwards.
    ASSERT_EQ(m_storage->SetLayout(disk, OnePartition(g, 63)), 0);
    const DiskEntry* d = nullptr;
    const auto disks = EnumerateDisks("/sys");
    for (const auto& e : disks)
        if (e.name == m_loopName)
            d = &e;
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->partitions.size(), 1u);
    EXPECT_EQ(d->partitions[0].startSector, 63u);

    // The volume handle works on the new partition and is still exclusive.
    std::uint8_t sector[512] = {1, 2, 3};
    std::size_t done = 0;
    EXPECT_EQ(m_storage->WriteAt(volume, 0, sector, sizeof sector, done), 0);
    EXPECT_EQ(done, sizeof sector);
    // On a block device Linux refuses O_EXCL while someone else holds it exclusively. A failing
    // open therefore shows that the lock was renewed on the new p1 and did not vanish with the old
    // one.
    const int other = ::open((m_loopNode + "p1").c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    EXPECT_LT(other, 0);
    if (other >= 0) ::close(other);
    ASSERT_EQ(m_storage->Close(volume), 0);
    ASSERT_EQ(m_storage->Close(disk), 0);
}

TEST_F(LoopDisk, LockFailsWhileAMountedPartitionIsBusyAndSucceedsAfter) {
    MakePartitionWithFileSystem();
    const std::string mp = m_dir + "/mnt";
    ASSERT_EQ(::mkdir(mp.c_str(), 0700), 0);
    ASSERT_EQ(::mount((m_loopNode + "p1").c_str(), mp.c_str(), "ext4", 0, nullptr), 0)
        << std::strerror(errno);
    // Recorded right after mounting, so TearDown still unmounts it if an assertion ends the test
    // early.
    m_mounts.push_back(mp);
    // An open file is what keeps the file system from being unmounted.
    const int busy = ::open((mp + "/held").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(busy, 0);

    qvplat::Handle h;
    ASSERT_EQ(m_storage->OpenVolume(m_letter, h), 0);
    // Locking includes unmounting the volume. With the file open that fails, and the caller gets
    // EBUSY instead of a lock on a volume still in use.
    EXPECT_EQ(m_storage->LockVolume(h), EBUSY);
    EXPECT_TRUE(IsMounted(mp));  // a failed lock leaves the mount alone
    EXPECT_EQ(m_storage->DismountVolume(h), EBUSY);

    ::close(busy);
    // With the file closed the same call on the same handle succeeds, so the failed attempt left
    // the handle usable.
    ASSERT_EQ(m_storage->LockVolume(h), 0);
    EXPECT_FALSE(IsMounted(mp));
    // Locked: nobody else gets the volume exclusively, nor mounts it.
    EXPECT_LT(::open((m_loopNode + "p1").c_str(), O_RDWR | O_EXCL | O_CLOEXEC), 0);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_NE(::mount((m_loopNode + "p1").c_str(), mp.c_str(), "ext4", 0, nullptr), 0);

    // Transfers work through the locked handle.
    std::vector<std::uint8_t> sector(512, 0x5A), back(512);
    std::size_t done = 0;
    // This overwrites part of the ext4 file system at byte 51200 of the partition; nothing in the
    // test mounts it again afterwards.
    ASSERT_EQ(m_storage->WriteAt(h, 512 * 100, sector.data(), sector.size(), done), 0);
    ASSERT_EQ(m_storage->ReadAt(h, 512 * 100, back.data(), back.size(), done), 0);
    EXPECT_EQ(back, sector);

    ASSERT_EQ(m_storage->UnlockVolume(h), 0);
    // The exclusive open succeeds although h is still open: unlocking gives up only the exclusive
    // hold, not the handle.
    const int other = ::open((m_loopNode + "p1").c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
    EXPECT_GE(other, 0);
    if (other >= 0)
        ::close(other);
    ASSERT_EQ(m_storage->Close(h), 0);
}

TEST_F(LoopDisk, VolumePathsMountPrivatelyAndAreReleased) {
    MakePartitionWithFileSystem();
    // The place where LinuxStorage mounts a volume: the runtime folder, a folder carrying the
    // process id, then the drive letter. The test spells it out to look for the mount from
    // outside.
    const std::string base =
        m_dir + "/run/qvupdater-volumes-" + std::to_string(::getpid()) + "/" + m_letter;
    // A query of a volume nobody mounted leaves no mount behind (the player may reset next).
    qvplat::VolumeInfo queried;
    ASSERT_EQ(m_storage->GetVolumeInfo(m_letter, queried), 0);
    EXPECT_EQ(queried.fileSystemName, "ext4");
    EXPECT_FALSE(IsMounted(base));

    std::string host;
    // The drive prefix becomes the mount folder and backslashes become slashes. Neither HDS nor
    // a.bin exists yet, so mapping needs no existing file, and a caller can map a path it is about
    // to create.
    ASSERT_EQ(m_storage->MapVolumePath(std::string(1, m_letter) + ":\\HDS\\a.bin", host), 0);
    EXPECT_EQ(host, base + "/HDS/a.bin");
    EXPECT_TRUE(IsMounted(base));
    struct stat st {};
    ASSERT_EQ(::stat(base.c_str(), &st),
              0);  // the mounted root keeps its own mode; its parent is private
    ASSERT_EQ(::stat((m_dir + "/run/qvupdater-volumes-" + std::to_string(::getpid())).c_str(), &st),
              0);
    // No permission bits for group or others: other users cannot get through this folder to the
    // mounted volume, whatever modes its root has.
    EXPECT_EQ(st.st_mode & 077, 0u);

    // A second mapping reuses the same mount.
    std::string again;
    ASSERT_EQ(m_storage->MapVolumePath(std::string(1, m_letter) + ":\\", again), 0);
    // The root of the drive keeps its trailing slash.
    EXPECT_EQ(again, base + "/");

    // Created through the mapped path, so this also shows that the private mount is writable.
    ASSERT_EQ(::mkdir((base + "/HDS").c_str(), 0700), 0);
    { std::ofstream(host) << "x"; }
    std::uint32_t attr = 0;
    ASSERT_EQ(m_storage->GetFileAttributes(host, attr), 0);
    // A new ordinary file reports the archive attribute and nothing else.
    EXPECT_EQ(attr, qvplat::kAttrArchive);
    ASSERT_EQ(m_storage->SetFileAttributes(host, qvplat::kAttrReadOnly | qvplat::kAttrHidden), 0);
    ASSERT_EQ(m_storage->GetFileAttributes(host, attr), 0);
    // Compared through a mask, so other attributes may be present as well.
    EXPECT_EQ(attr & qvplat::kAttrReadOnly, qvplat::kAttrReadOnly);
    ASSERT_EQ(m_storage->GetFileAttributes(base + "/HDS", attr), 0);
    EXPECT_EQ(attr & qvplat::kAttrDirectory, qvplat::kAttrDirectory);

    qvplat::VolumeInfo info;
    // Unlike the first query, this one finds the volume already mounted for a mapping. It must not
    // unmount it, or the paths handed out before would lead into an empty folder.
    ASSERT_EQ(m_storage->GetVolumeInfo(m_letter, info), 0);
    EXPECT_TRUE(IsMounted(base)) << "the mapping's mount stays for its files";
    EXPECT_EQ(info.fileSystemName, "ext4");
    EXPECT_GT(info.totalBytes, 4ull << 30);
    EXPECT_GT(info.freeBytes, 0u);
    EXPECT_LE(info.freeBytes, info.totalBytes);
    EXPECT_EQ(info.bytesPerSector, 512u);
    EXPECT_GT(info.totalNumberOfClusters, 0u);

    std::string refused;
    // From HDS, the first ".." reaches the root of the volume and the second would leave it, so
    // the path is refused instead of being resolved to a place outside the mount. The next path is
    // refused because it has no drive letter.
    EXPECT_EQ(m_storage->MapVolumePath(std::string(1, m_letter) + ":\\HDS\\..\\..\\etc", refused),
              EINVAL);
    EXPECT_EQ(m_storage->MapVolumePath("HDS\\a.bin", refused), EINVAL);

    ASSERT_EQ(m_storage->ReleaseVolumePaths(m_letter), 0);
    EXPECT_FALSE(IsMounted(base));
}

TEST_F(LoopDisk, ScsiCommandsToADiskWithoutScsiFailAsOsErrors) {
    qvplat::Handle h;
    ASSERT_EQ(m_storage->OpenVolume(m_letter, h), 0);
    // The same layout as a real request, with 96 data bytes and valid offsets, so the failure
    // comes from the disk and not from a malformed buffer.
    std::vector<std::uint8_t> b(96 + qvplat::spt::kHeaderSize, 0);
    PutLe16(&b[0], 44);
    b[qvplat::spt::kOffCdbLength] = 6;
    b[qvplat::spt::kOffSenseInfoLength] = 18;
    b[qvplat::spt::kOffDataIn] = 1;
    PutLe32(&b[qvplat::spt::kOffDataTransferLength], 96);
    PutLe32(&b[qvplat::spt::kOffTimeOut], 5);
    PutLe32(&b[qvplat::spt::kOffDataBufferOffset], 70);
    PutLe32(&b[qvplat::spt::kOffSenseInfoOffset], 52);
    b[qvplat::spt::kOffCdb] = 0x12;  // INQUIRY
    // Byte 4 of the INQUIRY command is the allocation length and matches the 96 bytes of data
    // room.
    b[qvplat::spt::kOffCdb + 4] = 96;
    const int err = m_storage->ScsiPassThrough(h, b.data(), b.size());
    // Only failure is required, not a particular code, as the error depends on how the kernel
    // turns the command down.
    EXPECT_NE(err, 0);
    EXPECT_EQ(GetLe32(&b[qvplat::spt::kOffDataTransferLength]), 96u);  // left as it was
    // A handle that was never given out is reported as EBADF, and so is closing the same handle a
    // second time below.
    EXPECT_EQ(m_storage->ScsiPassThrough(h + 1000, b.data(), b.size()), EBADF);
    ASSERT_EQ(m_storage->Close(h), 0);
    EXPECT_EQ(m_storage->Close(h), EBADF);
}
