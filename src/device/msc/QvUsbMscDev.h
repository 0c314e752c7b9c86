// The player as a USB mass-storage device, whichever firmware answers (hostlink, limited or
// updater). It owns the SCSI transport and one drive object per entry of the configured drive
// table, and offers the device-level operations the engine and the window use, plus the
// data-area services (formatting, protected-file save/restore, second data drive).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "transport/ddi/QvMediaAllocation.h"
#include "device/QvDevice.h"
#include "device/msc/QvPlayerFacts.h"
#include "foundation/QvByteArray.h"
#include "foundation/QvVersionInfo.h"

class CQvScsi;
class CQvDataDrivePtrArray;
class CQvSystemDrivePtrArray;
class CQvHiddenDataDrivePtrArray;

class CQvUsbMscDev : public CQvDevice {
public:
    explicit CQvUsbMscDev(CQvOwner* owner);
    ~CQvUsbMscDev() override;

    // Transport and opening.
    QvResult CreateTransport();
    // 0, -43 (player found, media not allocated), or a search result (-22, ...).
    QvResult Open(std::uint16_t updaterMode);
    QvResult CloseTransport();
    QvResult ResetDrives();

    // Identity.
    std::uint16_t GetDriveLetter() const;  // letter of the first data volume, 0 when none
    bool IsLimitedDevice() const;
    void GetProtocolVersion(std::uint8_t& major, std::uint8_t& minor) const;
    // What the player offers: its protocol version with the flags of the firmware it is given.
    CQvPlayerFacts GetPlayerFacts() const;
    QvResult GetChipMajorRevId(std::uint16_t& id);
    QvResult GetRomRevId(std::uint16_t& id);
    QvResult GetMediaType(std::uint8_t& type);
    QvResult GetMediaCapacity(std::uint64_t& bytes);
    QvResult GetPageSize(std::uint32_t& bytes);
    QvResult GetNandManufacturer(std::uint32_t& maker);
    QvResult GetNandId(std::uint64_t& id);
    QvResult GetChipSelects(std::uint32_t& count);
    QvResult GetSerialNumberLength(std::uint16_t& length);
    QvResult GetSerialNumber(CQvByteArray& serial);  // length given by the array size
    QvResult GetExternalRamSize(std::uint32_t& size);
    QvResult GetVirtualRamSize(std::uint32_t& size);
    QvResult GetJanusStatus(bool& corrupt);
    QvResult GetUpdaterVersion(CQvVersionInfo& version);

    // Allocation table.
    QvResult ReadAllocationTable();
    QvResult IsAllocationNeeded(int& flag);
    bool IsAllocationCompatible(const MediaAllocationTable& request);
    QvResult BuildAllocationRequest(MediaAllocationTable& request);
    QvResult PrepareAllocationSizes();
    // Whether the allocation request fits the player's media, checked before anything is
    // erased: -10 with a log line naming the drive that does not fit and by how much.
    QvResult CheckAllocationFits();
    QvResult EraseMedia(int keepJanus);
    QvResult WriteAllocationTable();
    QvResult RefreshDriveRecords();
    const MediaAllocationTable& GetAllocationTable() const;

    // Drives.
    QvResult UpdateSystemDrives();
    QvResult UpdateHiddenDrives();
    // Copies owned by the caller; -1 when they cannot be created, -26 when not built.
    QvResult GetDeviceVersions(CQvVersionInfoPtrArray*& versions);
    QvResult GetFileVersions(CQvVersionInfoPtrArray*& versions);
    QvResult GetProductVersion(CQvVersionInfo& version);
    QvResult GetFileProductVersion(CQvVersionInfo& version);
    QvResult GetDataDriveGeometry(std::uint8_t index, std::uint64_t& sectorCount, std::uint32_t& sectorSize);
    std::uint64_t GetDriveSizeByTag(std::uint8_t tag);
    // The largest copy of a drive the program holds in memory: the configured size of the drive
    // with that tag, and never less than kMaxDriveCopyBytes (the player may round sizes up)
    // nor more than a byte array holds.
    static constexpr std::uint64_t kMaxDriveCopyBytes = 16ull << 20;
    std::uint64_t GetDriveCopyLimit(std::uint8_t tag) const;
    // 0 when a copy of size bytes of the drive with that tag may be made; else logs the refusal
    // and returns -56 (the player's table gives the drive a size no copy is made of).
    QvResult CheckDriveCopySize(std::uint8_t tag, std::uint64_t size) const;
    QvResult ReadDriveByTag(std::uint8_t tag, CQvByteArray& data);
    QvResult WriteDriveByTag(std::uint8_t tag, CQvByteArray& data);

    // Volumes.
    QvResult LockVolumes();
    QvResult UnlockVolumes();
    std::uint8_t GetVolumeCount() const;

    // Resets. After a successful one the player leaves the bus and the transport is closed.
    QvResult ChipReset();
    QvResult ResetToRecovery();
    QvResult ResetToUpdater();
    QvResult EraseBootDriveAndReset();

    // Protected-content store and data store.
    QvResult InitializeJanus();
    QvResult InitializeDataStore();

    // Overall progress steps of an update run for an options word.
    std::int32_t GetProgressStepCount(std::uint16_t options);

    // Data-area services.
    QvResult FormatDataDrives();
    QvResult SaveRestoreHds(int restore);
    // The folder the protected files of this player are kept in between the save and the
    // restore (the engine's per-player folder); empty: "HDS" in the current folder.
    void SetProtectedFilesFolder(const std::string& folder);
    std::string ProtectedFilesFolder() const;
    // Whether the first data volume holds a file system the host can read.
    QvResult CheckDataFileSystem(bool& present);
    // Whether protected files found in the local folder are a valid copy left by a run that got
    // past its erase (kept, added to and put back) or a stale one (set aside, never put back).
    void SetLeftoverHdsValid(bool valid);
    // TRUE while the local folder holds protected files that have not gone back to the player.
    bool HasHdsCopy() const;
    // Moves a local folder of protected files out of the way (it is never put back).
    QvResult SetAsideHdsCopy();
    QvResult TransferSecondDataDrive();
    std::uint32_t CopyFileTree(const std::string& source, const std::string& destination,
                               const std::string& pattern, bool countOnly, bool recurse,
                               std::uint32_t attributeMask);
    std::uint32_t DeleteFiles(const std::string& folder, const std::string& pattern);

    CQvScsi* GetTransport() const;

    struct Impl;

private:
    QvResult BindDrives(CQvScsi* transport);
    QvResult BuildVersionArrays(bool skipDevice, bool mediaErased);

    std::unique_ptr<Impl> m_impl;
};
