// Storage service: disks and volumes named by drive letters, opened as block-device nodes.
#pragma once

#include <functional>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/QvPlatform.h"
#include "platform/linux/QvLinuxBackend.h"
#include "platform/linux/QvLinuxBlock.h"
#include "platform/linux/QvLinuxSysfs.h"

namespace qvlinux {

class LinuxStorage final : public qvplat::IStorage {
public:
    explicit LinuxStorage(const LinuxOptions& options);
    ~LinuxStorage() override;

    // What the letters stand for right now (for diagnostics and the probe tool).
    struct Snapshot {
        std::vector<DiskEntry> disks;
        std::vector<MountEntry> mounts;
        std::vector<LetterEntry> letters;
    };
    Snapshot TakeSnapshot() const;
    // Bound to a port: the removable and USB disks plugged in elsewhere are left out.
    void SetPortFilter(const PortFilter* ports) { m_ports = ports; }
    std::string DeviceNode(const std::string& kernelName) const;

    std::uint32_t GetLogicalDrives() override;
    qvplat::DriveType GetDriveType(char letter) override;
    int OpenVolume(char letter, qvplat::Handle& out) override;
    int OpenDisk(int index, qvplat::Handle& out) override;
    int GetDiskIndexOfVolume(char letter, int& index) override;
    int Close(qvplat::Handle h) override;
    int ScsiPassThrough(qvplat::Handle h, std::uint8_t* buffer, std::size_t length) override;
    int ScsiPassThroughDirect(qvplat::Handle h, std::uint8_t* header, std::uint8_t* data) override;
    void HoldVolumeView(bool hold) override;
    int LockVolume(qvplat::Handle h) override;
    int UnlockVolume(qvplat::Handle h) override;
    int DismountVolume(qvplat::Handle h) override;
    int GetGeometry(qvplat::Handle h, qvplat::DiskGeometry& out) override;
    int GetLayout(qvplat::Handle h, qvplat::DriveLayout& out) override;
    int DeleteLayout(qvplat::Handle h) override;
    int SetLayout(qvplat::Handle h, const qvplat::DriveLayout& layout) override;
    int ReadAt(qvplat::Handle h, std::uint64_t offset, void* buffer, std::size_t length,
               std::size_t& done) override;
    int WriteAt(qvplat::Handle h, std::uint64_t offset, const void* buffer, std::size_t length,
                std::size_t& done) override;
    int GetVolumeName(char letter, std::string& out) override;
    int GetUsbInstanceId(char letter, std::string& out) override;
    int GetUsbSerialNumber(char letter, std::string& out) override;
    int DescribeVolume(char letter, std::string& deviceNode, std::string& mountPoint) override;
    int GetVolumeInfo(char letter, qvplat::VolumeInfo& out) override;
    int MapVolumePath(const std::string& volumePath, std::string& hostPath) override;
    int GetFileAttributes(const std::string& hostPath, std::uint32_t& attributes) override;
    int SetFileAttributes(const std::string& hostPath, std::uint32_t attributes) override;
    int ReleaseVolumePaths(char letter) override;

private:
    const PortFilter* m_ports = nullptr;
    struct OpenNode {
        int fd = -1;           // the node itself (exclusive while locked)
        int directFd = -1;     // the node with O_DIRECT, for positioned transfers
        int diskFd = -1;       // the whole disk, for SCSI commands, geometry and layout
        std::string node;      // "/dev/sdb1"
        std::string nodeName;  // "sdb1"
        std::string diskName;  // "sdb"
        bool removable = false;
        bool locked = false;
        bool dirty = false;
        bool cacheStale = false;  // SCSI commands wrote to the media since the cache was dropped
    };
    struct PrivateMount {
        std::string folder;
        std::string devNumber;
        std::string diskName;
    };

    int OpenNodeHandle(const std::string& nodeName, const std::string& diskName, bool removable,
                       qvplat::Handle& out);
    OpenNode* Find(qvplat::Handle h);
    int Reopen(OpenNode& n, bool exclusive);
    int DiskFd(OpenNode& n);
    // One SCSI command of a parsed header, its data area apart (null when there is none).
    int SendScsi(OpenNode& n, const SptRequest& req, std::uint8_t* header, std::uint8_t* data);
    // Drops the kernel's cached blocks of the node and its disk after SCSI writes.
    void FlushCacheIfStale(OpenNode& n);
    int DirectFd(OpenNode& n, bool& direct);
    int Transfer(OpenNode& n, std::uint64_t offset, std::uint8_t* buffer, std::size_t length,
                 bool write, std::size_t& done);
    int UnmountDisk(const std::string& diskName);
    int RereadPartitions(OpenNode& n);
    int ChangePartitions(OpenNode& n, int diskFd);
    int AwaitPartitionsFromUdev(OpenNode& n, const std::function<bool()>& inLine, int refused);
    static constexpr int kUdevPartitionWaitMs = 10000;
    static constexpr int kUdevSettleMs = 3000;
    int ReadSector0(OpenNode& n, std::vector<std::uint8_t>& sector, std::uint32_t& bytesPerSector);
    int WriteSector0(OpenNode& n, const std::vector<std::uint8_t>& sector);
    void Sync(OpenNode& n);
    const LetterEntry* FindLetter(const Snapshot& s, char letter) const;
    int EnsureMounted(char letter, std::string& mountPoint, std::string& fsType,
                      std::string& nodeName,
                      bool* mountedHere = nullptr);
    int ReadVolumeInfo(char letter, qvplat::VolumeInfo& out, std::string& mountPoint, bool& mountedHere);
    int ReleasePrivateMount(const std::string& folder);
    int ReleaseMountsOfDisk(const std::string& diskName);
    std::string PrivateMountBase();

    // The snapshot a thread's search holds (HoldVolumeView); retaken when this storage itself
    // changed partitions or mounts meanwhile.
    struct HeldView {
        std::thread::id thread;
        int depth = 0;
        bool valid = false;
        Snapshot snapshot;
    };
    Snapshot FreshSnapshot() const;
    void InvalidateHeldViews();
    // Around a change of partitions or mounts: held views are retaken after it (and during it).
    struct ViewChange {
        explicit ViewChange(LinuxStorage& s) : storage(s) { storage.InvalidateHeldViews(); }
        ~ViewChange() { storage.InvalidateHeldViews(); }
        LinuxStorage& storage;
    };
    mutable std::mutex m_viewMutex;
    mutable std::vector<HeldView> m_held;

    LinuxOptions m_options;
    mutable std::mutex m_mutex;
    std::map<qvplat::Handle, OpenNode> m_open;
    qvplat::Handle m_nextHandle = 1;
    std::vector<PrivateMount> m_privateMounts;
    std::string m_privateBase;
};

}  // namespace qvlinux
