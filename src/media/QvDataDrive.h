// The data drive: the FAT volume the user sees, erased and formatted by the program.
#pragma once

#include <cstdint>

#include "media/QvDrive.h"

class CQvDataDrive : public CQvDrive {
public:
    explicit CQvDataDrive(const char* objectName = "CQvDataDrive");
    ~CQvDataDrive() override;

    void ReleaseComponent() override {}
    // Stores the binding; always 0.
    QvResult Initialize(CQvScsi* transport, CQvOwner* updater, const MediaAllocationEntry* deviceEntry,
                        std::uint16_t romId) override;

    // The transport's drive letter; 0 without a transport.
    std::uint16_t GetDriveLetter() const;
    // Transfers through the OS handle the transport holds open (volume or whole disk).
    QvResult WriteVolumeSectors(const CQvByteArray& data, std::uint32_t count, std::uint64_t startSector,
                                std::uint32_t sectorSize);
    QvResult ReadVolumeSectors(CQvByteArray& data, std::uint32_t count, std::uint64_t startSector,
                               std::uint32_t sectorSize);
    // READ CAPACITY: last LBA and block length.
    QvResult ReadCapacity(std::uint32_t& lastLba, std::uint32_t& blockLength);

    std::uint16_t m_romId = 0;
};
