#include "media/QvDrive.h"

#include <algorithm>

#include "transport/ddi/QvDdiCommands.h"
#include "transport/scsi/QvScsi.h"
#include "foundation/QvProgress.h"

CQvDrive::CQvDrive(const char* objectName) : CQvBase(objectName) {}

CQvDrive::~CQvDrive() = default;

QvResult CQvDrive::GetRequestEntry(MediaAllocationEntry* entry) const {
    if (entry) *entry = m_requestEntry;
    return QV_OK;
}

QvResult CQvDrive::SetRequestEntry(const MediaAllocationEntry* entry) {
    if (entry) m_requestEntry = *entry;
    return QV_OK;
}

QvResult CQvDrive::SetDeviceEntry(const MediaAllocationEntry* entry) {
    if (entry) m_deviceEntry = *entry;
    return QV_OK;
}

QvResult CQvDrive::Send(CQvDdiApi& command) {
    if (command.GetLastError() != QV_OK) return command.GetLastError();
    if (!m_transport) return QV_E_INVALID_HANDLE;
    return m_transport->SendDdiCommand(command);
}

void CQvDrive::BeginDriveOperation(std::int32_t operation, std::int32_t range) const {
    if (CQvProgress* p = m_updater ? m_updater->GetProgress() : nullptr) p->BeginDriveOperation(operation, range, m_configIndex);
}

void CQvDrive::BeginOperation(std::int32_t operation, std::int32_t range) const {
    if (CQvProgress* p = m_updater ? m_updater->GetProgress() : nullptr) p->BeginOperation(operation, range);
}

void CQvDrive::Step(std::int32_t count) const {
    if (CQvProgress* p = m_updater ? m_updater->GetProgress() : nullptr) p->Step(count);
}

QvResult CQvDrive::QuerySectorSize(std::uint32_t& sectorSize) {
    CQvGetLogicalDriveInfo command(m_deviceEntry.m_driveNumber, QvDriveInfo::SectorSize);
    const QvResult r = Send(command);
    if (r != QV_OK) return r;
    return command.GetSectorSize(sectorSize);
}

QvResult CQvDrive::QuerySectorCount(std::uint64_t& sectors) {
    CQvGetLogicalDriveInfo command(m_deviceEntry.m_driveNumber, QvDriveInfo::SizeInSectors);
    const QvResult r = Send(command);
    if (r != QV_OK) return r;
    return command.GetSectorCount(sectors);
}

QvResult CQvDrive::Erase() {
    if (m_updater) m_updater->LogF(" Erasing Logical Drive %d.", m_deviceEntry.m_driveNumber);
    CQvEraseLogicalDrive command(m_deviceEntry.m_driveNumber);
    return Send(command);
}

QvResult CQvDrive::ReadDriveSectors(std::uint64_t startSector, std::uint32_t count, CQvByteArray& data) {
    CQvReadLogicalDriveSector command(m_deviceEntry.m_driveNumber, m_sectorSize, startSector, count);
    const QvResult r = Send(command);
    if (r != QV_OK) return r;
    // Sectors the player did not send are missing, not zeros.
    const CQvByteArray* reply = command.GetResponse();
    if (!reply || reply->GetCount() < static_cast<std::uint64_t>(count) * m_sectorSize) return QV_E_INCOMPLETE_DATA;
    return command.GetData(data);
}

QvResult CQvDrive::WriteDriveSectors(std::uint64_t startSector, std::uint32_t count, const CQvByteArray& data) {
    CQvWriteLogicalDriveSector command(m_deviceEntry.m_driveNumber, m_sectorSize, startSector, count);
    if (command.GetLastError() != QV_OK) return command.GetLastError();
    const QvResult set = command.SetData(data);
    if (set != QV_OK) return set;
    return Send(command);
}

QvResult CQvDrive::WriteSectorsFrom(std::uint64_t startSector, std::uint32_t count, const std::uint8_t* data) {
    // The command carries only its block (payload room 0): the bytes go to the transport apart.
    CQvWriteLogicalDriveSector command(m_deviceEntry.m_driveNumber, 0, startSector, count);
    if (command.GetLastError() != QV_OK) return command.GetLastError();
    if (!m_transport) return QV_E_INVALID_HANDLE;
    const std::uint64_t bytes = static_cast<std::uint64_t>(count) * m_sectorSize;
    if (bytes > 0xFFFFFFFFull) return QV_E_BAD_REQUEST;
    std::uint32_t received = 0;
    return m_transport->SendDataCommand(command, data, nullptr, static_cast<std::uint32_t>(bytes), received);
}

QvResult CQvDrive::ReadSectorsInto(std::uint64_t startSector, std::uint32_t count, std::uint8_t* data) {
    CQvReadLogicalDriveSector command(m_deviceEntry.m_driveNumber, m_sectorSize, startSector, count);
    if (command.GetLastError() != QV_OK) return command.GetLastError();
    if (!m_transport) return QV_E_INVALID_HANDLE;
    const std::uint32_t bytes = command.m_responseLength;
    std::uint32_t received = 0;
    const QvResult r = m_transport->SendDataCommand(command, nullptr, data, bytes, received);
    if (r != QV_OK) return r;
    // Sectors the player did not send are missing, not zeros.
    return received < bytes ? QV_E_INCOMPLETE_DATA : QV_OK;
}

QvResult CQvDrive::ReadDrive(CQvByteArray& data) {
    std::uint64_t count = 0;
    QvResult r = QuerySectorCount(count);
    if (r != QV_OK) return r;
    r = QuerySectorSize(m_sectorSize);
    if (r != QV_OK) return r;
    if (count == 0 || m_sectorSize == 0) return QV_E_SCSI_COMMAND;
    if (count * m_sectorSize > data.GetCount()) return QV_E_DATA_TOO_LARGE;

    // Each chunk lands in its place in the caller's array.
    const std::uint32_t k = ChunkSectors(m_sectorSize);
    std::uint64_t s = 0;
    while (s < count) {
        const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(k, count - s));
        r = ReadSectorsInto(s, n, data.GetData() + s * m_sectorSize);
        if (r != QV_OK) return r;
        s += n;
    }
    return r;
}

QvResult CQvDrive::WriteDrive(const CQvByteArray& data) {
    std::uint64_t count = 0;
    QvResult r = QuerySectorCount(count);
    if (r != QV_OK) return r;
    r = QuerySectorSize(m_sectorSize);
    if (r != QV_OK) return r;
    if (m_sectorSize == 0) return QV_E_SCSI_COMMAND;
    if (count == 0) return data.GetCount() == 0 ? r : QV_E_SCSI_COMMAND;
    if (count * m_sectorSize > data.GetCount()) return QV_E_DATA_TOO_LARGE;

    const std::uint32_t k = ChunkSectors(m_sectorSize);
    std::uint64_t s = 0;
    while (s < count) {
        const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(k, count - s));
        r = WriteSectorsFrom(s, n, data.GetData() + s * m_sectorSize);
        if (r != QV_OK) return r;
        s += n;
    }
    return r;
}
