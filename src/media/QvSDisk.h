// The on-disk layout of a freshly formatted data drive: a cylinder/head/sector geometry, the
// choice between FAT16 and FAT32, the cluster and FAT sizes, and the four 512-byte sector images
// (master boot record with one partition, the partition's boot sector, and for FAT32 the FSInfo
// sector and the third reserved sector). Everything is computed once, in the constructor; the
// object does no I/O, so the formatter writes what it computed and tests can check it alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "foundation/QvBase.h"

class CQvSDisk : public CQvBase {
public:
    using SectorImage = std::array<std::uint8_t, 512>;

    static constexpr std::uint16_t kFat16 = 1;
    static constexpr std::uint16_t kFat32 = 2;
    static constexpr std::uint16_t kFatUndecided = 0xFF;

    // Media this large get the fixed 1/1/16 geometry instead of a searched one.
    static constexpr std::uint32_t kLargeMedium = 0xFC0000;  // 1024 x 256 x 63

    static constexpr std::uint32_t kFat16RootEntries = 1024;
    static constexpr std::uint32_t kFat16Reserved = 1;
    static constexpr std::uint32_t kFat32Reserved = 32;
    static constexpr std::uint32_t kFat16MinClusters = 4085;
    static constexpr std::uint32_t kFat32MinClusters = 65525;

#pragma pack(push, 1)
    struct Geometry {
        std::uint32_t totalSectors = 0;
        std::uint16_t heads = 0;
        std::uint8_t sectorsPerTrack = 0;
        std::uint16_t cylinders = 0;
        std::uint32_t remainder = 0;
        std::uint32_t capacity = 0;
    };
#pragma pack(pop)

    // totalSectors T, bytes per sector, file-system preference (0 automatic, 1 FAT16, 2 FAT32).
    // GetLastError afterwards: 0, -33 or -34.
    CQvSDisk(std::uint32_t totalSectors, std::uint32_t sectorSize, std::uint32_t preference);

    const SectorImage& GetMbr() const { return m_mbr; }
    const SectorImage& GetBootSector() const { return m_bootSector; }
    const SectorImage& GetFsInfo() const { return m_fsInfo; }
    const SectorImage& GetBootSector2() const { return m_bootSector2; }
    std::uint16_t GetFatType() const { return m_fatType; }
    std::uint32_t GetRootSectors() const { return m_rootSectors; }
    const Geometry& GetGeometry() const { return m_geometry; }
    std::uint32_t GetTotalSectors() const { return m_totalSectors; }
    std::uint32_t GetSectorSize() const { return m_sectorSize; }

    // Layout terms derived from the boot sector image.
    std::uint32_t GetHiddenSectors() const;     // S, also the partition's first disk sector
    std::uint32_t GetPartitionSectors() const;  // U
    std::uint32_t GetClusterSize() const;       // sectors per cluster
    std::uint32_t GetReservedSectors() const;
    std::uint32_t GetFatSectors() const;        // sectors per FAT
    std::uint32_t GetFatCount() const;
    // Clusters of the data area: (U - reserved - FATs - FAT16 root) / cluster size.
    std::uint32_t GetClusterCount() const;

    // Writes the first FAT entries (media byte, end-of-chain, and the FAT32 root directory's
    // end-of-chain) into the first bytes of `fat`. -39 when the FAT type is neither 1 nor 2,
    // -10 when `fat` is too short to hold them.
    QvResult FillFatStart(std::span<std::uint8_t> fat) const;

    // Bytes that FillFatStart writes for the current FAT type (0 when undecided).
    std::size_t GetFatStartLength() const;

    // The 48-byte boot code at the start of the master boot record.
    static const std::array<std::uint8_t, 48>& BootStub();

private:
    QvResult ChooseFatType(std::uint32_t preference);
    QvResult ComputeGeometry();
    QvResult BuildBootSector();
    QvResult BuildBootSectorAttempt(bool& typeChanged);
    QvResult BuildMasterBootRecord();
    QvResult BuildRootSize();
    QvResult EncodeChs(std::uint64_t target, std::uint8_t* out) const;

    std::uint32_t m_totalSectors = 0;
    std::uint32_t m_sectorSize = 0;
    SectorImage m_mbr{};
    SectorImage m_bootSector{};
    SectorImage m_fsInfo{};
    SectorImage m_bootSector2{};
    std::uint32_t m_rootSectors = 0;
    Geometry m_geometry{};
    std::uint16_t m_fatType = kFatUndecided;
};
