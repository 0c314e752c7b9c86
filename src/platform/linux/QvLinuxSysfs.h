// Reading the block-device tree of sysfs and the mount table: which disks exist, which of
// them are removable or USB-attached, their partitions, the USB device behind them, and the
// drive letters the program names them by. Everything here reads files only, so tests point
// it at a sysfs-shaped folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/QvPlatform.h"

namespace qvlinux {

struct UsbIdentity {
    bool present = false;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string serial;   // may be empty
    std::string busPort;  // kernel name of the USB device, e.g. "1-1.2"
};

struct PartitionEntry {
    std::string name;               // "sdb1"
    int number = 0;                 // partition number from sysfs
    std::string devNumber;          // "8:17"
    std::uint64_t startSector = 0;  // 512-byte units, as sysfs gives them
    std::uint64_t sizeSectors = 0;  // 512-byte units
};

struct DiskEntry {
    std::string name;        // kernel name, "sdb"
    std::string devNumber;   // "8:16"
    bool removable = false;  // sysfs says removable media
    bool readOnly = false;
    std::uint64_t sizeSectors = 0;  // 512-byte units
    std::string vendor;             // SCSI vendor text, trimmed (empty when the disk has none)
    std::string model;
    UsbIdentity usb;
    std::vector<PartitionEntry> partitions;  // by partition number

    // A disk gets a letter from 'D' on when its media is removable or it sits on USB.
    bool IsLetterCandidate() const { return removable || usb.present; }
};

// One line of /proc/self/mountinfo.
struct MountEntry {
    std::string devNumber;   // "8:17"
    std::string mountPoint;  // unescaped
    std::string fsType;
    std::string source;
};

// The disks under <sysfsRoot>/block (partitions folded into their disk), in the kernel-name
// order of CompareKernelNames. Unbound loop devices and other empty non-removable disks are
// left out.
std::vector<DiskEntry> EnumerateDisks(const std::string& sysfsRoot);

// Order of kernel names, a strict weak order: names of one family (the same first two
// characters before any digit: "sd", "nv", "lo") by their runs, letters by length then
// alphabet (sdz before sdaa) and digits by value (sda2 before sda10), names of different
// families alphabetically by family; names whose runs are equal in value ("sda1", "sda01") by
// their text.
bool CompareKernelNames(const std::string& a, const std::string& b);

// The USB device above a sysfs device folder (walking up to the first folder with idVendor and
// idProduct).
UsbIdentity FindUsbParent(const std::string& sysfsDevicePath);

std::vector<MountEntry> ParseMountInfo(const std::string& text);

// The mount of this process's root: the last mount on "/" in the table. Where "/" is no mount
// point of its own (a chroot, some containers) the table does not list it; then the file system
// that holds the root folder stands in, mounted on "/": rootDevNumber is its "major:minor"
// (from stat of "/"), and the type is that of another mount of the same device, when one is
// listed. Empty devNumber when neither is known.
MountEntry RootMount(const std::vector<MountEntry>& mounts, const std::string& rootDevNumber);
std::string UnescapeMountField(const std::string& field);

// Letters: 'C' is the root file system; each letter candidate except the disk that holds the
// root file system gets the next letter from 'D' on, up to 'Z'.
struct LetterEntry {
    char letter = 0;
    int diskIndex = -1;      // index into the disk list; -1 for a root that is no listed disk
    std::string volumeName;  // kernel name of the node the letter names ("sdb1", or "sdb")
    std::string volumeDevNumber;
};
std::vector<LetterEntry> AssignLetters(const std::vector<DiskEntry>& disks,
                                       const std::string& rootDevNumber);

// The USB port the backend is bound to (empty: every device is shown). Set once at start,
// before any service enumerates; the services keep a pointer to it.
struct PortFilter {
    std::string port;
    bool Allows(const std::string& devicePort) const;
};

// The USB devices of <sysfsRoot>/bus/usb/devices (the ones named by a port path; root hubs
// and interfaces are not), with vendor, product and the product text.
std::vector<qvplat::UsbDeviceEntry> EnumerateUsbDevices(const std::string& sysfsRoot);

// The whole text of a file of the kernel's (sysfs, procfs); empty when it cannot be read, also
// when the device it belongs to leaves while it is read.
std::string ReadKernelFile(const std::string& path);
// Reads a small sysfs attribute; empty when absent.
std::string ReadAttribute(const std::string& path);
std::string Trim(const std::string& s);

}  // namespace qvlinux
