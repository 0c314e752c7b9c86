// Formats one data drive of the player with the layout CQvSDisk computes, writing every sector
// itself (master boot record, the rest of the first track, boot sector and reserved area, both
// FATs, root directory) and reading each chunk back. Also writes a raw disk image over the
// player's second data drive.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/QvBase.h"
#include "foundation/QvByteArray.h"
#include "media/QvSDisk.h"
#include "platform/QvPlatform.h"

class CQvOwner;

// What the formatter needs of the drive it formats: the data drive's capacity and sector
// transfers, the transport's volume and disk handle services, and the two settings it reads
// (the configured file-system choice and image path, the device mode of the updater).
class CQvFormatterLink {
public:
    virtual ~CQvFormatterLink() = default;

    // Data drive.
    virtual QvResult ReadCapacity(std::uint32_t& lastLba, std::uint32_t& blockLength) = 0;
    virtual QvResult WriteVolumeSectors(CQvByteArray& data, std::uint32_t count, std::uint32_t startSector,
                                        std::uint32_t sectorSize) = 0;
    virtual QvResult ReadVolumeSectors(CQvByteArray& data, std::uint32_t count, std::uint32_t startSector,
                                       std::uint32_t sectorSize) = 0;

    // Transport.
    virtual QvResult Open() = 0;
    virtual QvResult Lock(int arg) = 0;
    virtual QvResult Unlock(int arg) = 0;
    virtual QvResult Close() = 0;
    virtual QvResult ReleaseVolume(int mediaErased) = 0;
    virtual QvResult OpenPhysicalDrive(std::uint16_t index, std::uint16_t updaterMode) = 0;
    virtual QvResult GetDriveGeometry(qvplat::DiskGeometry& geometry) = 0;
    // The partition table for one partition of partitionType covering partitionSectors sectors
    // from hiddenSectors on, so that the system's view of the disk and sector 0 agree.
    virtual QvResult SetDriveLayout(const qvplat::DiskGeometry& geometry, std::uint32_t hiddenSectors,
                                    std::uint8_t partitionType, std::uint32_t partitionSectors) = 0;

    // Configuration and updater.
    virtual std::uint8_t GetFileSystemChoice() = 0;  // 0 default, 1 FAT, 2 FAT32
    virtual std::string GetRecoverImagePath() = 0;
    virtual std::int16_t GetDeviceMode() = 0;        // 5: updater mass-storage mode
};

class CQvFormatter : public CQvBase {
public:
    static constexpr std::int16_t kUpdaterMode = 5;

    // updater: log, progress and command line (not owned); link: the drive to format (not owned).
    CQvFormatter(CQvOwner* updater, CQvFormatterLink* link);

    // Overall progress units the device counts for formatting one data drive.
    static int GetFormatWeight() { return 10; }

    // Formats the data drive; position is the drive's place among the player's data drives.
    QvResult Format(bool mediaErased, const std::uint8_t* label, std::uint32_t labelLength, std::uint16_t position);

    // Writes the configured image file over the player's second data drive.
    QvResult WriteImage();

    // Sectors per transfer: 64 KiB in whole sectors, at least one.
    std::uint32_t GetChunk() const;

    QvResult WriteVerifySectors(CQvByteArray& data, std::uint32_t position);
    QvResult WriteSectorImage(const CQvSDisk::SectorImage& image, std::uint32_t& position, std::int32_t operation);
    QvResult WriteZeroSectors(std::uint32_t count, std::uint32_t& position);
    QvResult WriteFats(const CQvSDisk& layout, std::uint32_t& position);
    QvResult WriteRootDirectory(std::uint32_t sectors, std::uint32_t& position, const std::uint8_t* label,
                                std::uint32_t labelLength, std::uint16_t fatType);

private:
    QvResult ReopenVolume();
    void BeginOperation(std::int32_t operation, std::int32_t range);
    void Step(std::int32_t count);

    CQvOwner* m_updater = nullptr;
    CQvFormatterLink* m_link = nullptr;
    std::uint32_t m_sectorSize = 0;
    int m_osKind = 0;
};
