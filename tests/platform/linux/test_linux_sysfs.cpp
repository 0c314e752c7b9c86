// Disks, letters and USB identities read from a sysfs-shaped fixture folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/QvLinuxHid.h"
#include "platform/linux/QvLinuxStorage.h"
#include "platform/linux/QvLinuxSysfs.h"

using namespace qvlinux;

namespace {

std::string FixtureRoot() {
    const char* src = std::getenv("QV_SOURCE_DIR");
    return std::string(src ? src : ".") + "/tests/fixtures";
}

LinuxOptions FixtureOptions() {
    LinuxOptions o;
    o.sysfsRoot = FixtureRoot() + "/sysfs-usb";
    o.mountInfoPath = FixtureRoot() + "/sysfs-usb.mountinfo";
    o.devRoot = "/dev";
    return o;
}

}  // namespace

TEST(LinuxSysfs, EnumeratesDisksInKernelOrderWithPartitionsAndUsbParents) {
    const auto disks = EnumerateDisks(FixtureOptions().sysfsRoot);
    // The unbound loop device (size 0, fixed) is left out; the empty card slot stays.
    ASSERT_EQ(disks.size(), 4u);
    EXPECT_EQ(disks[0].name, "sda");
    EXPECT_EQ(disks[1].name, "sdb");
    EXPECT_EQ(disks[2].name, "sdc");
    EXPECT_EQ(disks[3].name, "sdd");

    EXPECT_FALSE(disks[0].usb.present);
    EXPECT_FALSE(disks[0].removable);
    ASSERT_EQ(disks[0].partitions.size(), 2u);
    EXPECT_EQ(disks[0].partitions[1].devNumber, "8:2");

    const DiskEntry& player = disks[1];
    EXPECT_TRUE(player.removable);
    EXPECT_EQ(player.vendor, "Quillvx");
    EXPECT_EQ(player.model, "Player");
    ASSERT_TRUE(player.usb.present);
    EXPECT_EQ(player.usb.vendorId, 0xF05A);
    EXPECT_EQ(player.usb.productId, 0x0A01);
    EXPECT_EQ(player.usb.serial, "QV0001");
    EXPECT_EQ(player.usb.busPort, "1-1");
    ASSERT_EQ(player.partitions.size(), 1u);
    EXPECT_EQ(player.partitions[0].name, "sdb1");
    EXPECT_EQ(player.partitions[0].startSector, 2048u);

    EXPECT_EQ(disks[2].usb.vendorId, 0x1A2B);
    EXPECT_TRUE(disks[2].partitions.empty());
}

TEST(LinuxSysfs, LettersFollowRootAndRemovableDisks) {
    LinuxStorage storage(FixtureOptions());
    // C root (sda2), D player partition, E card reader whole disk, F empty slot.
    EXPECT_EQ(storage.GetLogicalDrives(), (1u << 2) | (1u << 3) | (1u << 4) | (1u << 5));
    EXPECT_EQ(storage.GetDriveType('C'), qvplat::DriveType::Fixed);
    EXPECT_EQ(storage.GetDriveType('D'), qvplat::DriveType::Removable);
    EXPECT_EQ(storage.GetDriveType('e'), qvplat::DriveType::Removable);
    EXPECT_EQ(storage.GetDriveType('G'), qvplat::DriveType::NoRootDir);

    std::string node, mount;
    ASSERT_EQ(storage.DescribeVolume('D', node, mount), 0);
    EXPECT_EQ(node, "/dev/sdb1");
    EXPECT_EQ(mount, "/media/user/PLAYER ONE");
    ASSERT_EQ(storage.DescribeVolume('E', node, mount), 0);
    EXPECT_EQ(node, "/dev/sdc");  // no partition table: the letter names the whole disk
    EXPECT_EQ(mount, "");
    ASSERT_EQ(storage.DescribeVolume('C', node, mount), 0);
    EXPECT_EQ(node, "/dev/sda2");
    EXPECT_EQ(mount, "/");
    EXPECT_EQ(storage.DescribeVolume('H', node, mount), ENOENT);

    int index = -1;
    ASSERT_EQ(storage.GetDiskIndexOfVolume('C', index), 0);
    EXPECT_EQ(index, 0);
    ASSERT_EQ(storage.GetDiskIndexOfVolume('D', index), 0);
    EXPECT_EQ(index, 1);
    ASSERT_EQ(storage.GetDiskIndexOfVolume('F', index), 0);
    EXPECT_EQ(index, 3);
    EXPECT_EQ(storage.GetDiskIndexOfVolume('Q', index), ENOENT);
}

// The root's mount: the last mount on "/" in the table; where the table lists no mount on "/"
// (a chroot, a container), the device that holds the root folder, with the type of another
// mount of it when there is one.
TEST(LinuxSysfs, RootMountWhereSlashIsNoMountPointOfItsOwn) {
    const auto mounts = ParseMountInfo(
        "22 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
        "30 22 8:3 / / rw - xfs /dev/sda3 rw\n"
        "24 22 8:1 / /boot/efi rw - vfat /dev/sda1 rw\n");
    const auto chroot = ParseMountInfo(
        "24 22 8:1 / /boot/efi rw - vfat /dev/sda1 rw\n"
        "31 22 0:21 / /proc rw - proc proc rw\n"
        "32 22 8:2 /var /var rw - ext4 /dev/sda2 rw\n");
    struct Case {
        const char* what;
        std::vector<MountEntry> mounts;
        std::string statDev;
        std::string dev, point, type;
    } cases[] = {
        {"listed: the last mount on /", mounts, "8:9", "8:3", "/", "xfs"},
        {"not listed: the root folder's device", chroot, "8:2", "8:2", "/", "ext4"},
        {"not listed, no other mount of the device", chroot, "8:7", "8:7", "/", ""},
        {"nothing known", chroot, "", "", "", ""},
    };
    for (const Case& c : cases) {
        const MountEntry root = RootMount(c.mounts, c.statDev);
        EXPECT_EQ(root.devNumber, c.dev) << c.what;
        EXPECT_EQ(root.mountPoint, c.point) << c.what;
        EXPECT_EQ(root.fsType, c.type) << c.what;
    }
}

// In a chroot the mount table does not list "/": the disk that holds the root folder is still
// C:, with "/" as its mount point, and gets no letter from D: on.
TEST(LinuxSysfs, RootDiskIsCWhereTheMountTableDoesNotListTheRoot) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("qv-sysfs-root-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy(FixtureRoot() + "/sysfs-usb", dir / "sysfs", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // The fixture's root partition carries the device number of the folder we stand in for "/".
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    const std::string dev = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    std::ofstream(dir / "sysfs/devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda2/dev")
        << dev << "\n";
    std::ofstream(dir / "mountinfo") << "40 22 8:17 / /media/user/PLAYER rw - vfat /dev/sdb1 rw\n";
    LinuxOptions o;
    o.sysfsRoot = (dir / "sysfs").string();
    o.mountInfoPath = (dir / "mountinfo").string();
    o.rootPath = dir.string();
    LinuxStorage storage(o);
    int index = -1;
    ASSERT_EQ(storage.GetDiskIndexOfVolume('C', index), 0);
    EXPECT_EQ(index, 0);
    std::string node, mount;
    ASSERT_EQ(storage.DescribeVolume('C', node, mount), 0);
    EXPECT_EQ(node, "/dev/sda2");
    EXPECT_EQ(mount, "/");
    ASSERT_EQ(storage.GetDiskIndexOfVolume('D', index), 0);
    EXPECT_EQ(index, 1) << "D: is the player, not the root disk";
    EXPECT_EQ(storage.GetLogicalDrives(), (1u << 2) | (1u << 3) | (1u << 4) | (1u << 5));
    fs::remove_all(dir);
}

// A search holds one view of the system: a disk that leaves meanwhile is seen gone only by
// other threads until the search ends.
TEST(LinuxSysfs, ASearchAnswersFromOneLookAndOtherThreadsLookAgain) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("qv-sysfs-view-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy(FixtureRoot() + "/sysfs-usb", dir / "sysfs", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    LinuxOptions o = FixtureOptions();
    o.sysfsRoot = (dir / "sysfs").string();
    LinuxStorage storage(o);
    const std::uint32_t all = storage.GetLogicalDrives();
    const auto otherThread = [&] {
        std::uint32_t mask = 0;
        std::thread([&] { mask = storage.GetLogicalDrives(); }).join();
        return mask;
    };

    storage.HoldVolumeView(true);
    storage.HoldVolumeView(true);  // nested: the outer search still holds it
    EXPECT_EQ(storage.GetLogicalDrives(), all);
    fs::remove(dir / "sysfs/block/sdd");
    EXPECT_EQ(storage.GetLogicalDrives(), all);
    EXPECT_EQ(storage.GetDriveType('F'), qvplat::DriveType::Removable);
    const std::uint32_t gone = otherThread();
    EXPECT_NE(gone, all);
    storage.HoldVolumeView(false);
    EXPECT_EQ(storage.GetLogicalDrives(), all);
    storage.HoldVolumeView(false);
    EXPECT_EQ(storage.GetLogicalDrives(), gone);
    fs::remove_all(dir);
}

TEST(LinuxSysfs, UsbInstanceIdCarriesTheIdentityTheTransportMatches) {
    LinuxStorage storage(FixtureOptions());
    std::string id;
    ASSERT_EQ(storage.GetUsbInstanceId('D', id), 0);
    EXPECT_EQ(id, "USB\\VID_F05A&PID_0A01\\QV0001");
    // Without a serial the device's bus place stands in.
    ASSERT_EQ(storage.GetUsbInstanceId('E', id), 0);
    EXPECT_EQ(id, "USB\\VID_1A2B&PID_3C4D\\1-2");
    // A disk that is not on USB has no USB identity: the transport must not take it for a player.
    EXPECT_EQ(storage.GetUsbInstanceId('C', id), ENODEV);
    EXPECT_EQ(storage.GetUsbInstanceId('Z', id), ENOENT);
    // The serial string alone, as the player's identity: none where the device has none (its
    // bus place is no identity), and none for a disk that is not on USB.
    std::string serial;
    ASSERT_EQ(storage.GetUsbSerialNumber('D', serial), 0);
    EXPECT_EQ(serial, "QV0001");
    EXPECT_EQ(storage.GetUsbSerialNumber('E', serial), ENOENT);
    EXPECT_EQ(serial, "");
    EXPECT_EQ(storage.GetUsbSerialNumber('C', serial), ENODEV);
    EXPECT_EQ(storage.GetUsbSerialNumber('Z', serial), ENOENT);

    std::string a, b;
    ASSERT_EQ(storage.GetVolumeName('D', a), 0);
    ASSERT_EQ(storage.GetVolumeName('E', b), 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.rfind("\\\\?\\Volume{", 0), 0u);
}

TEST(LinuxSysfs, ExtraRemovableDisksGetLettersAndTheRootDiskNever) {
    LinuxOptions o = FixtureOptions();
    o.extraRemovable = {"sda"};  // the root disk stays C even when called removable
    LinuxStorage storage(o);
    EXPECT_EQ(storage.GetLogicalDrives(), (1u << 2) | (1u << 3) | (1u << 4) | (1u << 5));
}

TEST(LinuxSysfs, KernelNameOrder) {
    struct Case {
        const char* a;
        const char* b;
    };
    // Each pair is in order: a before b.
    const Case cases[] = {{"sda", "sdb"},     {"sdz", "sdaa"},        {"sdb", "sdaa"},
                          {"sda", "sda1"},    {"sda2", "sda10"},      {"loop2", "loop10"},
                          {"mmcblk0", "sda"}, {"nvme0n1", "nvme0n2"}, {"nvme0n9", "nvme1n1"}};
    for (const auto& c : cases) {
        EXPECT_TRUE(CompareKernelNames(c.a, c.b)) << c.a << " < " << c.b;
        EXPECT_FALSE(CompareKernelNames(c.b, c.a)) << c.b << " !< " << c.a;
    }
    EXPECT_FALSE(CompareKernelNames("sdc", "sdc"));
}

// std::sort needs a strict weak order: irreflexive, asymmetric and transitive, also for names
// with leading zeros, where "a1b" < "a1aa" < "a01ab" < "a1b" once made a cycle.
TEST(LinuxSysfs, KernelNameOrderIsAStrictWeakOrder) {
    const std::vector<std::string> names = {
        "a1b", "a1aa", "a01ab", "a1", "a01", "a001", "a", "", "0", "00", "01", "1a", "01a", "sda", "sdb",
        "sdz", "sdaa", "sda1", "sda01", "sda10", "sda2", "s", "s1", "sd", "sd0", "nvme0n1", "nvme00n1",
        "nvme0n01", "nvme1n1", "loop0", "loop10", "mmcblk0p1", "dm-0", "dm-10", "x9", "x10", "x09z", "x9a"};
    std::size_t broken = 0;
    for (const auto& a : names) {
        if (CompareKernelNames(a, a)) ++broken;
        for (const auto& b : names) {
            const bool ab = CompareKernelNames(a, b), ba = CompareKernelNames(b, a);
            if (ab && ba) ADD_FAILURE() << a << " and " << b << " are each before the other";
            for (const auto& c : names) {
                const bool bc = CompareKernelNames(b, c), cb = CompareKernelNames(c, b);
                const bool ac = CompareKernelNames(a, c), ca = CompareKernelNames(c, a);
                if (ab && bc && !ac) ADD_FAILURE() << a << " < " << b << " < " << c << " but not " << a << " < " << c;
                // Incomparability is transitive too.
                if (!ab && !ba && !bc && !cb && (ac || ca)) ADD_FAILURE() << a << " ~ " << b << " ~ " << c;
            }
        }
    }
    EXPECT_EQ(broken, 0u) << "a name before itself";
    std::vector<std::string> sorted = {"a01ab", "a1aa", "a1b"};
    std::sort(sorted.begin(), sorted.end(), CompareKernelNames);
    EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(), CompareKernelNames));
}

TEST(LinuxSysfs, LettersStopAtZ) {
    std::vector<DiskEntry> disks;
    for (int i = 0; i < 30; ++i) {
        DiskEntry d;
        d.name = "sd" + std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i);
        d.devNumber = "8:" + std::to_string(16 * i);
        d.removable = true;
        disks.push_back(d);
    }
    const auto letters = AssignLetters(disks, "254:0");
    ASSERT_EQ(letters.size(), 24u);  // C plus D..Z
    EXPECT_EQ(letters.front().letter, 'C');
    EXPECT_EQ(letters.front().diskIndex, -1);  // the root is on no listed disk
    EXPECT_EQ(letters.back().letter, 'Z');
    EXPECT_EQ(letters.back().diskIndex, 22);
}

TEST(LinuxSysfs, MountInfoFieldsAndEscapes) {
    const std::string text =
        "36 35 98:0 /mnt1 /mnt/with\\040space\\011tab rw,noatime master:1 shared:7 - ext3 "
        "/dev/root rw\n"
        "37 35 8:17 / /media/a\\134b rw - vfat /dev/sdb1 rw\n"
        "bad line\n"
        "38 35 8:18 / /x rw - fuseblk\n";
    const auto m = ParseMountInfo(text);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].devNumber, "98:0");
    EXPECT_EQ(m[0].mountPoint, "/mnt/with space\ttab");
    EXPECT_EQ(m[0].fsType, "ext3");
    EXPECT_EQ(m[0].source, "/dev/root");
    EXPECT_EQ(m[1].mountPoint, "/media/a\\b");
    EXPECT_EQ(m[2].fsType, "fuseblk");
    EXPECT_EQ(m[2].source, "");
    EXPECT_EQ(UnescapeMountField("a\\04"), "a\\04");  // cut-off escape stays as it is
}

TEST(LinuxHidEnumeration, PathsCarryTheUsbIdentityOfEachHidrawNode) {
    LinuxHid hid(FixtureOptions().sysfsRoot, "/nonexistent-dev");
    const auto paths = hid.EnumerateInterfaces();
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0],
              "\\\\?\\hid#vid_f05a&pid_0b10#hidraw0#{4d1e55b2-f16f-11cf-88cb-001111000030}");
    EXPECT_EQ(paths[1],
              "\\\\?\\hid#vid_1234&pid_5678#hidraw1#{4d1e55b2-f16f-11cf-88cb-001111000030}");
    qvplat::Handle h = qvplat::kInvalidHandle;
    EXPECT_EQ(hid.Open(paths[0], h), ENOENT);  // no such node under the given /dev
    EXPECT_EQ(h, qvplat::kInvalidHandle);
}

// A backend bound to one USB port shows only what is plugged in there; the root disk stays.
TEST(LinuxPorts, TheDeviceListAndABoundBackend) {
    const auto all = EnumerateUsbDevices(FixtureOptions().sysfsRoot);
    ASSERT_EQ(all.size(), 4u);  // the root hub "usb1" is no port
    EXPECT_EQ(all[0].port, "1-1");
    EXPECT_EQ(all[0].vendorId, 0xF05A);
    EXPECT_EQ(all[0].productId, 0x0A01);
    EXPECT_EQ(all[2].port, "1-3");
    EXPECT_EQ(all[2].productId, 0x0B10);

    struct Case {
        const char* port;
        std::uint32_t drives;  // letters left
        std::size_t hid;       // hidraw nodes left
    } cases[] = {
        {"1-1", (1u << 2) | (1u << 3), 0},  // C: and the player's partition D:
        {"1-3", 1u << 2, 1},                // the HID recovery player: C: only, its hidraw node
        {"2-1", 1u << 2, 0},                // nothing there
    };
    for (const auto& c : cases) {
        auto backend = CreateLinuxBackend(FixtureOptions());
        ASSERT_EQ(backend->BindToPort(c.port), 0) << c.port;
        EXPECT_EQ(backend->BoundPort(), c.port);
        EXPECT_EQ(backend->Storage().GetLogicalDrives(), c.drives) << c.port;
        EXPECT_EQ(backend->Hid().EnumerateInterfaces().size(), c.hid) << c.port;
        for (const auto& d : backend->Shell().EnumerateUsbDevices()) EXPECT_EQ(d.port, c.port);
    }
    auto backend = CreateLinuxBackend(FixtureOptions());
    EXPECT_EQ(backend->BindToPort("1-1;rm"), EINVAL);
    EXPECT_EQ(backend->BoundPort(), "");
}
