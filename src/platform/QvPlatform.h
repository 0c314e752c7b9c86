// The operating-system layer. The program's classes reach the machine only through these
// services, held by the active backend (the real Linux backend or the simulated computer).
// Calls keep the shape their callers were designed around: integer OS error codes (errno
// values, 0 = success), handles, volumes named by a drive letter.
#pragma once

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qvplat {

// ---------------------------------------------------------------------------------------------
// Handles. A handle is a small positive number issued by the backend; kInvalidHandle when closed.
using Handle = std::intptr_t;
inline constexpr Handle kInvalidHandle = -1;

// ---------------------------------------------------------------------------------------------
// storage

enum class DriveType : int {
    Unknown = 0,    // the root cannot be classified
    NoRootDir = 1,  // no volume is mounted at the root
    Removable = 2,
    Fixed = 3,
    Remote = 4,
    CdRom = 5,
    RamDisk = 6,
};

// Disk geometry as the transport and the formatter use it (the layout of DISK_GEOMETRY).
struct DiskGeometry {
    std::int64_t cylinders = 0;
    std::uint32_t mediaType = 0;  // 11 removable media, 12 fixed media
    std::uint32_t tracksPerCylinder = 0;
    std::uint32_t sectorsPerTrack = 0;
    std::uint32_t bytesPerSector = 0;
};

// One partition record of a drive layout.
struct PartitionInfo {
    std::int64_t startingOffset = 0;  // bytes
    std::int64_t partitionLength = 0;  // bytes
    std::uint32_t hiddenSectors = 0;
    std::uint32_t partitionNumber = 0;
    std::uint8_t partitionType = 0;
    bool bootIndicator = false;
    bool recognizedPartition = false;
    bool rewritePartition = false;
};

// A drive layout: the partition table in sector 0 of a disk (up to four primary entries).
struct DriveLayout {
    std::uint32_t partitionCount = 0;
    std::uint32_t signature = 0;
    std::vector<PartitionInfo> partitions;
};

// Space and file-system facts of a mounted volume root.
struct VolumeInfo {
    std::string fileSystemName;  // "FAT", "FAT32", "vfat", ...
    std::string volumeLabel;
    std::uint32_t serialNumber = 0;
    std::uint64_t totalBytes = 0;
    std::uint64_t freeBytes = 0;
    std::uint32_t sectorsPerCluster = 0;
    std::uint32_t bytesPerSector = 0;
    std::uint32_t numberOfFreeClusters = 0;
    std::uint32_t totalNumberOfClusters = 0;
};

// FAT attribute bits as stored in a directory entry.
inline constexpr std::uint32_t kAttrReadOnly = 0x01;
inline constexpr std::uint32_t kAttrHidden = 0x02;
inline constexpr std::uint32_t kAttrSystem = 0x04;
inline constexpr std::uint32_t kAttrDirectory = 0x10;
inline constexpr std::uint32_t kAttrArchive = 0x20;

// The pass-through buffer handed to ScsiPassThrough is the transport's 71-byte header followed
// by the data area (little-endian fields):
//   0 u16 Length (44)     2 u8 ScsiStatus (out)   6 u8 CdbLength   7 u8 SenseInfoLength (in 18, out n)
//   8 u8 DataIn (1 = from device)   12 u32 DataTransferLength L   16 u32 TimeOutValue (seconds)
//   20 u32 DataBufferOffset (70)   24 u32 SenseInfoOffset (52)   28 Cdb[16]   44 u32 total length
//   52 sense[18]   70 data[L]   70+L reserved
// The backend reads direction, length, CDB and time-out from it and writes the SCSI status, the
// sense bytes and their count, the received data and (at offset 12) the number of data bytes
// actually transferred back into it.
namespace spt {
inline constexpr std::size_t kHeaderSize = 71;
inline constexpr std::size_t kOffLength = 0;
inline constexpr std::size_t kOffScsiStatus = 2;
inline constexpr std::size_t kOffCdbLength = 6;
inline constexpr std::size_t kOffSenseInfoLength = 7;
inline constexpr std::size_t kOffDataIn = 8;
inline constexpr std::size_t kOffDataTransferLength = 12;
inline constexpr std::size_t kOffTimeOut = 16;
inline constexpr std::size_t kOffDataBufferOffset = 20;
inline constexpr std::size_t kOffSenseInfoOffset = 24;
inline constexpr std::size_t kOffCdb = 28;
inline constexpr std::size_t kOffTotalLength = 44;
inline constexpr std::size_t kOffSense = 52;
inline constexpr std::size_t kOffData = 70;
inline constexpr std::size_t kSenseRoom = 18;
}  // namespace spt

class IStorage {
public:
    virtual ~IStorage() = default;

    // Bit n set: a volume with letter 'A' + n is present.
    virtual std::uint32_t GetLogicalDrives() = 0;
    // Type of the volume root "X:\".
    virtual DriveType GetDriveType(char letter) = 0;

    // Opens the volume "\\.\X:" for reading and writing (shared).
    virtual int OpenVolume(char letter, Handle& out) = 0;
    // Opens the index-th disk ("\\.\PhysicalDrive%d"); ENOENT when there is none.
    virtual int OpenDisk(int index, Handle& out) = 0;
    // Index of the disk that holds the volume of a letter (for OpenDisk); ENOENT when unknown.
    virtual int GetDiskIndexOfVolume(char letter, int& index) = 0;
    virtual int Close(Handle h) = 0;

    // One SCSI command through the handle; see spt above. Returns 0 when the command was
    // delivered (whatever its SCSI status), an errno when the OS call itself failed.
    virtual int ScsiPassThrough(Handle h, std::uint8_t* buffer, std::size_t length) = 0;
    // The same command with its data area apart from the header, as a direct pass-through
    // does: `header` holds the first spt::kOffData bytes of the layout above, filled exactly
    // as for ScsiPassThrough (the data offset 70, the total length 71 + L); `data` holds the L
    // bytes of DataTransferLength (null when L is 0). The out fields land in the header, the
    // received bytes in `data`. A backend that can hand `data` to the device as it is does so
    // without copying it; the default builds the contiguous buffer and calls ScsiPassThrough.
    virtual int ScsiPassThroughDirect(Handle h, std::uint8_t* header, std::uint8_t* data);

    // A search of the volumes and disks begins (TRUE) or ends (FALSE) on the calling thread.
    // In between, the backend may answer the calling thread from what it saw of the system at
    // the search's first look instead of looking again for each letter; calls nest. The
    // default looks every time.
    virtual void HoldVolumeView(bool hold) { (void)hold; }

    // Volume control. Lock fails with EBUSY while the volume is in use elsewhere.
    virtual int LockVolume(Handle h) = 0;
    virtual int UnlockVolume(Handle h) = 0;
    virtual int DismountVolume(Handle h) = 0;

    virtual int GetGeometry(Handle h, DiskGeometry& out) = 0;
    virtual int GetLayout(Handle h, DriveLayout& out) = 0;
    virtual int DeleteLayout(Handle h) = 0;
    virtual int SetLayout(Handle h, const DriveLayout& layout) = 0;

    // Positioned transfers with 64-bit byte offsets from the start of the volume or disk.
    // `done` receives the number of bytes moved; a short transfer is not an error here.
    virtual int ReadAt(Handle h, std::uint64_t offset, void* buffer, std::size_t length,
                       std::size_t& done) = 0;
    virtual int WriteAt(Handle h, std::uint64_t offset, const void* buffer, std::size_t length,
                        std::size_t& done) = 0;

    // Volume name of the mount point "X:\" ("\\?\Volume{...}\"-like unique text).
    virtual int GetVolumeName(char letter, std::string& out) = 0;
    // Device instance ID of the USB device behind the volume, e.g. "USB\VID_1234&PID_5678\0001".
    virtual int GetUsbInstanceId(char letter, std::string& out) = 0;
    // The USB serial string of the device behind the volume, as the device reports it (raw: it
    // may hold anything). ENOENT when the device reports none; ENOTSUP where it cannot be told.
    virtual int GetUsbSerialNumber(char letter, std::string& out) {
        (void)letter;
        out.clear();
        return ENOTSUP;
    }
    // Human-readable names of what stands behind a letter (device node and mount point), for
    // tooltips and diagnostics; empty strings when unknown.
    virtual int DescribeVolume(char letter, std::string& deviceNode, std::string& mountPoint) = 0;

    // File-system facts of the volume root "X:\".
    virtual int GetVolumeInfo(char letter, VolumeInfo& out) = 0;

    // Maps a path on a volume ("E:\HDS\a.bin") to a host path the C++ file library can use.
    // The volume is mounted somewhere private first when nothing has mounted it.
    virtual int MapVolumePath(const std::string& volumePath, std::string& hostPath) = 0;
    // FAT attributes (kAttr... bits) of a file or folder given by host path.
    virtual int GetFileAttributes(const std::string& hostPath, std::uint32_t& attributes) = 0;
    virtual int SetFileAttributes(const std::string& hostPath, std::uint32_t attributes) = 0;
    // Releases whatever MapVolumePath mounted for the volume (before it is locked or formatted).
    virtual int ReleaseVolumePaths(char letter) = 0;
};

// ---------------------------------------------------------------------------------------------
// hid

struct HidCaps {
    std::uint16_t usage = 0;
    std::uint16_t usagePage = 0;
    std::uint16_t inputReportByteLength = 0;
    std::uint16_t outputReportByteLength = 0;
    std::uint16_t featureReportByteLength = 0;
};

class IHid {
public:
    virtual ~IHid() = default;
    // Interface paths of the present HID devices, in the form
    // "\\?\hid#vid_xxxx&pid_xxxx#<instance>#{4d1e55b2-f16f-11cf-88cb-001111000030}".
    virtual std::vector<std::string> EnumerateInterfaces() = 0;
    virtual int Open(const std::string& path, Handle& out) = 0;
    virtual int GetCaps(Handle h, HidCaps& out) = 0;
    // Writes one report; returns 0 with `written` set, ETIMEDOUT when it did not complete within
    // timeoutMs (the write is then cancelled), or another errno.
    virtual int Write(Handle h, const std::uint8_t* data, std::size_t length, std::uint32_t timeoutMs,
                      std::size_t& written) = 0;
    virtual int Close(Handle h) = 0;
};

// ---------------------------------------------------------------------------------------------
// recovery

class IRecovery {
public:
    virtual ~IRecovery() = default;
    // Interface paths of the present recovery-class devices (empty on backends that address
    // them by numbered name only).
    virtual std::vector<std::string> EnumerateInterfaces() = 0;
    // Opens an interface path or a numbered name "\\.\QvRx3RecDevice%d".
    virtual int Open(const std::string& path, Handle& out) = 0;
    // Writes one piece; same contract as IHid::Write.
    virtual int Write(Handle h, const std::uint8_t* data, std::size_t length, std::uint32_t timeoutMs,
                      std::size_t& written) = 0;
    virtual int Close(Handle h) = 0;
};

// ---------------------------------------------------------------------------------------------
// mtp

struct MtpDeviceEntry {
    std::string id;             // backend's key for Open
    std::string manufacturer;   // as the device reports it (may carry trailing blanks)
    std::string canonicalName;  // holds "Vid_%04x&Pid_%04x" of the device
    bool offersVendorCommands = true;  // false: the device cannot carry vendor operations
};

class IMtp {
public:
    virtual ~IMtp() = default;
    virtual int Enumerate(std::vector<MtpDeviceEntry>& out) = 0;
    virtual int Open(const std::string& id, Handle& out) = 0;
    // One vendor operation: the 34-byte packed little-endian command record in, the 30-byte
    // response record out. Returns 0 when the operation was carried (the response code tells
    // the outcome), a negative value or errno when it could not be.
    virtual int SendCommand(Handle h, const std::uint8_t* command34, std::uint8_t* response30) = 0;
    virtual int Close(Handle h) = 0;
};

// ---------------------------------------------------------------------------------------------
// shell

// A USB device as seen on the bus: the port path it is plugged into ("1-2.3": bus 1, port 2 of
// the root hub, port 3 of the hub there) and who it says it is. The port stays the same while a
// player resets through its modes, so it names one player on a production line.
struct UsbDeviceEntry {
    std::string port;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string description;  // what the backend knows of it, for people
};

// The state folder named by QVUPDATER_STATE_DIR (an absolute path), empty when it names none;
// every backend's GetStateFolder gives it first.
std::string StateFolderFromEnvironment();

// TRUE for a USB port path: a bus number, '-', then one or more port numbers joined by '.'.
bool IsUsbPortPath(const std::string& port);
// TRUE when the device at devicePort is plugged into port or into a hub below it.
bool IsBelowPort(const std::string& devicePort, const std::string& port);

enum class DeviceChange : int {
    Arrival = 0,        // a USB device, block disk or hidraw node appeared
    Removal = 1,        // one went away
    MediaChange = 2,    // removable media changed (not a reason to scan)
};

class IShell {
public:
    virtual ~IShell() = default;

    // OS kind as the program classifies it: 2, 3, 4, 7, 8 or 9 (Linux answers 4).
    virtual int GetOsKind() = 0;
    // TRUE when MTP devices can be searched.
    virtual bool IsMtpCapable() = 0;
    // TRUE when the process may send vendor SCSI commands (root or CAP_SYS_RAWIO).
    virtual bool HasUpdatePrivilege() = 0;

    // Device-change notification: the callback runs on a backend thread; the window marshals it.
    // Returns a registration id; 0 when notifications are not available.
    virtual int RegisterDeviceChange(std::function<void(DeviceChange)> callback) = 0;
    virtual void UnregisterDeviceChange(int id) = 0;

    // Tell the desktop that the media of a volume went away or came back.
    virtual void NotifyMediaRemoved(char letter) = 0;
    virtual void NotifyMediaInserted(char letter) = 0;

    // Desktop automount switch: save the current value, turn it off, restore the saved value.
    // Returns 0, or ENOTSUP where the desktop has none.
    virtual int SaveAndDisableAutomount() = 0;
    virtual int RestoreAutomount() = 0;

    // Single-instance lock by name. Returns 0 when this process holds it, EEXIST when another
    // instance does, another errno on failure. RaiseOtherInstance asks the holder to show itself
    // (0 on success; ESRCH when the holder has no window to show). SetRaiseHandler installs what
    // this instance does when asked; an instance without a window installs none.
    virtual int AcquireInstanceLock(const std::string& name) = 0;
    virtual void ReleaseInstanceLock() = 0;
    virtual int RaiseOtherInstance(const std::string& name) = 0;
    virtual void SetRaiseHandler(std::function<void()> handler) = 0;

    // Folders: temporary files, and where the device access rule is installed.
    virtual std::string GetTempFolder() = 0;
    virtual std::string GetDriverRuleFolder() = 0;
    // Every folder the device manager reads rules from (a rule in any of them is in force),
    // the install folder among them.
    virtual std::vector<std::string> GetDriverRuleSearchFolders() { return {GetDriverRuleFolder()}; }
    // Text of an OS error code in the C library's words.
    virtual std::string GetOsErrorText(int error) = 0;
    // Where the program keeps what it must remember between runs (the copies of a player's
    // settings and protected files while an update of it is unfinished): the machine's state
    // folder of the program for the administrator, the user's own otherwise. Empty: none.
    virtual std::string GetStateFolder() { return {}; }

    // The USB devices present, with their port paths (of the bound port only, once bound).
    virtual std::vector<UsbDeviceEntry> EnumerateUsbDevices() { return {}; }
};

// ---------------------------------------------------------------------------------------------
// clock

class IClock {
public:
    virtual ~IClock() = default;
    // Milliseconds since an arbitrary start (virtual in the simulated computer).
    virtual std::uint64_t NowMs() = 0;
    virtual void SleepMs(std::uint32_t ms) = 0;
    // Blocks on cv until ready() holds or the clock reaches deadlineMs, and returns ready().
    // lock is held on entry and on return and guards what ready() reads; whoever makes ready()
    // true notifies cv. The wait wakes on that notification, not by looking again and again.
    // This default measures the time left in real time, which is right for a clock that follows
    // real time; a virtual clock decides itself how its waits pass.
    virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           std::uint64_t deadlineMs, const std::function<bool()>& ready);
};

// Manual-reset event whose timed waits go through a clock, so that the simulated computer's
// virtual time governs them.
class QvEvent {
public:
    void Set();
    void Reset();
    bool IsSet() const;
    // TRUE when the event is (or becomes) set within timeoutMs of the clock. Wakes as soon as
    // the event is set.
    bool Wait(IClock& clock, std::uint32_t timeoutMs);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_set = false;
};

// ---------------------------------------------------------------------------------------------
// resources: files bound into the program (settings values, firmware copies, driver rules)

class IResourceStore {
public:
    virtual ~IResourceStore() = default;
    // Finds a bound resource by type name ("QVRXRESINFOTYPE", "QVRXFWRESTYPE",
    // "QVRXRECVRESTYPE"), numeric id and LANGID (0 = neutral). Returns false when absent.
    virtual bool Find(const std::string& type, std::uint32_t id, std::uint16_t langId,
                      std::vector<std::uint8_t>& out) = 0;
    // Ids of the resources of a type, ascending.
    virtual std::vector<std::uint32_t> List(const std::string& type) = 0;
};

// ---------------------------------------------------------------------------------------------
// The backend: one object with one service per concern.

class IBackend {
public:
    virtual ~IBackend() = default;
    virtual const char* Name() const = 0;  // "linux", "sim", "none"
    virtual IStorage& Storage() = 0;
    virtual IHid& Hid() = 0;
    virtual IRecovery& Recovery() = 0;
    virtual IMtp& Mtp() = 0;
    virtual IShell& Shell() = 0;
    virtual IClock& Clock() = 0;

    // Binds every service to one USB port: disks and volumes, HID, recovery-class and MTP
    // devices plugged in elsewhere are no longer shown. Called once at start, before any
    // device is opened. 0, EINVAL for a text that is no port path, ENOTSUP where the backend
    // cannot tell ports apart.
    virtual int BindToPort(const std::string& port) {
        (void)port;
        return ENOTSUP;
    }
    // The port bound to, empty when every device is shown.
    virtual std::string BoundPort() const { return {}; }
};

// A backend that has no devices at all: every enumeration is empty and every open fails with
// ENODEV. It answers until a real backend is installed, and for tests of pure logic.
std::unique_ptr<IBackend> CreateNullBackend();

}  // namespace qvplat
