#include "media/QvDataDrive.h"

#include "transport/ddi/QvDdiCommands.h"
#include "transport/scsi/QvScsi.h"

CQvDataDrive::CQvDataDrive(const char* objectName) : CQvDrive(objectName) {
    m_requestEntry.m_driveType = kQvDriveTypeData;
    m_requestEntry.m_sizeInBytes = 0;
}

CQvDataDrive::~CQvDataDrive() = default;

QvResult CQvDataDrive::Initialize(CQvScsi* transport, CQvOwner* updater, const MediaAllocationEntry* deviceEntry,
                                  std::uint16_t romId) {
    m_transport = transport;
    m_updater = updater;
    m_romId = romId;
    // No entry: the player's table does not list the drive, and a record of an earlier table
    // must not be taken for it.
    BindDeviceEntry(deviceEntry);
    if (deviceEntry) {
        // The drive keeps the player's size in its next allocation request.
        const std::uint8_t tag = m_requestEntry.m_tag;
        m_requestEntry = *deviceEntry;
        m_requestEntry.m_tag = tag;
    }
    return QV_OK;
}

std::uint16_t CQvDataDrive::GetDriveLetter() const { return m_transport ? m_transport->m_driveLetter : 0; }

QvResult CQvDataDrive::WriteVolumeSectors(const CQvByteArray& data, std::uint32_t count, std::uint64_t startSector,
                                          std::uint32_t sectorSize) {
    if (!m_transport) return QV_E_INVALID_HANDLE;
    return m_transport->WriteSectors(data, count, startSector, sectorSize);
}

QvResult CQvDataDrive::ReadVolumeSectors(CQvByteArray& data, std::uint32_t count, std::uint64_t startSector,
                                         std::uint32_t sectorSize) {
    if (!m_transport) return QV_E_INVALID_HANDLE;
    return m_transport->ReadSectors(data, count, startSector, sectorSize);
}

QvResult CQvDataDrive::ReadCapacity(std::uint32_t& lastLba, std::uint32_t& blockLength) {
    CQvReadCapacity command;
    const QvResult r = Send(command);
    if (r != QV_OK) return r;
    const QvResult a = command.GetLastLba(lastLba);
    if (a != QV_OK) return a;
    return command.GetBlockLength(blockLength);
}
