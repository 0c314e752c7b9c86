#include "media/QvDrive.h"

#include <algorithm>

#include "transport/ddi/QvDdiCommands.h"
#include "transport/scsi/QvScsi.h"
#include "foundation/QvChecked.h"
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
    if (entry) {
        m_deviceEntry = *entry;
        m_bound = true;
    }
    return QV_OK;
}

void CQvDrive::Unbind() {
    m_bound = false;
    m_deviceEntry.m_driveNumber = 0xFF;
    m_deviceEntry.m_sizeInBytes = 0;
}

void CQvDrive::BindDeviceEntry(const MediaAllocationEntry* entry) {
    if (entry)
        SetDeviceEntry(entry);
    else
        Unbind();
}

QvResult CQvDrive::CheckBound() const {
    if (m_bound) return QV_OK;
    if (m_updater)
        m_updater->LogF("  The player's allocation table lists no drive tagged 0x%02x (type %d); it is not touched.",
                        m_requestEntry.m_tag, m_requestEntry.m_driveType);
    return QV_E_DRIVE_NOT_IN_TABLE;
}

QvResult CQvDrive::RefuseReply(const char* what, std::uint64_t value) const {
    if (m_updater)
        m_updater->LogF("  Logical Drive %d reports %s 0x%llx(%llu); refused.", m_deviceEntry.m_driveNumber, what,
                        static_cast<unsigned long long>(value), static_cast<unsigned long long>(value));
    return QV_E_BAD_DISK_INFO;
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
    if (const QvResult b = CheckBound()) return b;
    CQvGetLogicalDriveInfo command(m_deviceEntry.m_driveNumber, QvDriveInfo::SectorSize);
    QvResult r = Send(command);
    if (r != QV_OK) return r;
    std::uint32_t size = 0;
    r = command.GetSectorSize(size);
    if (r != QV_OK) return r;
    // A size no device has would size every transfer buffer of the drive. 0 goes to the caller,
    // which refuses it as a failed command before anything is transferred.
    if (size != 0 && !qvchk::IsSectorSize(size)) return RefuseReply("a sector size of", size);
    sectorSize = size;
    return QV_OK;
}

QvResult CQvDrive::QuerySectorCount(std::uint64_t& sectors) {
    if (const QvResult b = CheckBound()) return b;
    CQvGetLogicalDriveInfo command(m_deviceEntry.m_driveNumber, QvDriveInfo::SizeInSectors);
    const QvResult r = Send(command);
    if (r != QV_OK) return r;
    return command.GetSectorCount(sectors);
}

QvResult CQvDrive::Erase() {
    if (const QvResult b = CheckBound()) return b;
    if (m_updater) m_updater->LogF(" Erasing Logical Drive %d.", m_deviceEntry.m_driveNumber);
    CQvEraseLogicalDrive command(m_deviceEntry.m_driveNumber);
    return Send(command);
}

QvResult CQvDrive::ReadDriveSectors(std::uint64_t startSector, std::uint32_t count, CQvByteArray& data) {
    if (const QvResult b = CheckBound()) return b;
    CQvReadLogicalDriveSector command(m_deviceEntry.m_driveNumber, m_sectorSize, startSector, count);
    const QvResult r = Send(command);
    if (r != QV_OK) return r;
    // Sectors the player did not send are missing, not zeros.
    const CQvByteArray* reply = command.GetResponse();
    if (!reply || reply->GetCount() < static_cast<std::uint64_t>(count) * m_sectorSize) return QV_E_INCOMPLETE_DATA;
    return command.GetData(data);
}

QvResult CQvDrive::WriteDriveSectors(std::uint64_t startSector, std::uint32_t count, const CQvByteArray& data) {
    if (const QvResult b = CheckBound()) return b;
    CQvWriteLogicalDriveSector command(m_deviceEntry.m_driveNumber, m_sectorSize, startSector, count);
    if (command.GetLastError() != QV_OK) return command.GetLastError();
    const QvResult set = command.SetData(data);
    if (set != QV_OK) return set;
    return Send(command);
}

QvResult CQvDrive::WriteSectorsFrom(std::uint64_t startSector, std::uint32_t count, const std::uint8_t* data) {
    if (const QvResult b = CheckBound()) return b;
    // The command carries only its block (payload room 0): the bytes go to the transport apart.
    CQvWriteLogicalDriveSector command(m_deviceEntry.m_driveNumber, 0, startSector, count);
    if (command.GetLastError() != QV_OK) return command.GetLastError();
    if (!m_transport) return QV_E_INVALID_HANDLE;
    std::uint64_t bytes64 = 0;
    std::uint32_t bytes = 0;
    if (!qvchk::Bytes(count, m_sectorSize, bytes64) || !qvchk::Narrow(bytes64, bytes)) return QV_E_BAD_REQUEST;
    std::uint32_t received = 0;
    return m_transport->SendDataCommand(command, data, nullptr, bytes, received);
}

QvResult CQvDrive::ReadSectorsInto(std::uint64_t startSector, std::uint32_t count, std::uint8_t* data) {
    if (const QvResult b = CheckBound()) return b;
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
    // The player's count x size, exact: a product that wraps would pass any bound.
    std::uint64_t bytes = 0;
    if (!qvchk::Bytes(count, m_sectorSize, bytes)) return RefuseReply("a sector count of", count);
    if (bytes > data.GetCount()) return QV_E_DATA_TOO_LARGE;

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
    std::uint64_t bytes = 0;
    if (!qvchk::Bytes(count, m_sectorSize, bytes)) return RefuseReply("a sector count of", count);
    if (bytes > data.GetCount()) return QV_E_DATA_TOO_LARGE;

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
