#include "media/QvSystemDrive.h"

#include <algorithm>
#include <new>

#include "config/QvConfigInfo.h"
#include "transport/ddi/QvDdiCommands.h"
#include "foundation/QvFormat.h"
#include "foundation/QvProgress.h"

CQvSystemDrive::CQvSystemDrive(std::uint16_t firmwareLanguage, const char* objectName)
    : CQvDrive(objectName), m_firmwareLanguage(firmwareLanguage) {
    m_deviceEntry = {0xFF, kQvDriveTypeSystem, 0, 0};
    m_requestEntry = {0xFF, kQvDriveTypeSystem, 0, 0};
}

CQvSystemDrive::~CQvSystemDrive() = default;

void CQvSystemDrive::ReleaseComponent() { m_component.reset(); }

void CQvSystemDrive::Bind(CQvScsi* transport, CQvOwner* updater, const MediaAllocationEntry* deviceEntry,
                          std::uint16_t romId) {
    m_transport = transport;
    m_updater = updater;
    m_romId = romId;
    // No entry: the player's table does not list the drive, and a record of an earlier table
    // must not be taken for it.
    BindDeviceEntry(deviceEntry);
    if (deviceEntry) {
        // The drive keeps the player's size in its next allocation request too.
        const std::uint8_t tag = m_requestEntry.m_tag;
        m_requestEntry = *deviceEntry;
        m_requestEntry.m_tag = tag;
    }
}

std::uint64_t CQvSystemDrive::RequestSize(std::uint64_t configuredBytes, std::uint64_t imageBytes, double factor) {
    if (configuredBytes > imageBytes) return configuredBytes;
    return static_cast<std::uint64_t>(static_cast<double>(imageBytes) * factor);
}

void CQvSystemDrive::ApplyRequestSizeRule() {
    std::uint64_t configured = 0;
    double factor = 1.15;
    if (CQvConfigInfo* config = m_updater ? m_updater->GetConfig() : nullptr) {
        if (config->GetDriveSize(m_configIndex, configured) != QV_OK) configured = 0;
        factor = config->GetSizeFactor();
    }
    m_requestEntry.m_sizeInBytes = RequestSize(configured, m_component ? m_component->GetImageSize() : 0, factor);
}

QvResult CQvSystemDrive::Initialize(CQvScsi* transport, CQvOwner* updater, const MediaAllocationEntry* deviceEntry,
                                    std::uint16_t romId) {
    Bind(transport, updater, deviceEntry, romId);
    m_component.reset(new (std::nothrow) CQvFwComponent(updater, m_configIndex, m_firmwareLanguage, "CQvFwComponent"));
    if (m_component && m_component->GetLastError() == QV_E_NO_FILE_NAME) return QV_E_NO_FILE_NAME;
    if (!m_component || !m_component->IsLoaded()) return QV_E_OPEN_FIRMWARE_FILE;
    ApplyRequestSizeRule();
    return m_component->GetLastError();
}

QvResult CQvSystemDrive::UpdateRequestSize() {
    if (!m_component) return QV_E_OPEN_FIRMWARE_FILE;
    if (m_component->IsLoaded()) return QV_OK;
    const QvResult r = m_component->Load();
    if (r != QV_OK) return r;
    ApplyRequestSizeRule();
    return QV_OK;
}

QvResult CQvSystemDrive::GetDeviceVersion(std::uint8_t type, CQvVersionInfo& version) {
    CQvGetLogicalDriveInfo command(m_deviceEntry.m_driveNumber, type);
    const QvResult r = Send(command);
    if (r != QV_OK) return r;
    return type == QvDriveInfo::ComponentVersion ? command.GetComponentVersion(version)
                                                 : command.GetProjectVersion(version);
}

QvResult CQvSystemDrive::SetDeviceVersion(std::uint8_t type, const CQvVersionInfo& version) {
    if (const QvResult b = CheckBound()) return b;
    CQvSetLogicalDriveInfo command(m_deviceEntry.m_driveNumber, type);
    if (command.GetLastError() != QV_OK) return command.GetLastError();
    const QvResult set = command.SetVersion(version);
    if (set != QV_OK) return set;
    return Send(command);
}

QvResult CQvSystemDrive::GetDeviceComponentVersion(CQvVersionInfo& version) {
    return GetDeviceVersion(QvDriveInfo::ComponentVersion, version);
}
QvResult CQvSystemDrive::GetDeviceProductVersion(CQvVersionInfo& version) {
    return GetDeviceVersion(QvDriveInfo::ProjectVersion, version);
}
QvResult CQvSystemDrive::SetDeviceComponentVersion(CQvVersionInfo version) {
    return SetDeviceVersion(QvDriveInfo::ComponentVersion, version);
}
QvResult CQvSystemDrive::SetDeviceProductVersion(CQvVersionInfo version) {
    return SetDeviceVersion(QvDriveInfo::ProjectVersion, version);
}
QvResult CQvSystemDrive::GetFileComponentVersion(CQvVersionInfo& version) {
    if (m_component) m_component->GetComponentVersion(version);
    return QV_OK;
}
QvResult CQvSystemDrive::GetFileProductVersion(CQvVersionInfo& version) {
    if (m_component) m_component->GetProductVersion(version);
    return QV_OK;
}

QvResult CQvSystemDrive::Write(std::uint32_t& steps) {
    steps = 0;
    if (!m_component) return QV_E_OPEN_FIRMWARE_FILE;
    if (const QvResult b = CheckBound()) return b;
    if (m_updater)
        m_updater->LogF(" Writing %s to Logical Drive %d, tag: 0x%02x, type %d. ", m_component->GetFileName().c_str(),
                        m_deviceEntry.m_driveNumber, m_deviceEntry.m_tag, m_deviceEntry.m_driveType);

    CQvVersionInfo product, component;
    m_component->GetProductVersion(product);
    m_component->GetComponentVersion(component);
    QvResult r = SetDeviceProductVersion(product);
    if (r == QV_OK) r = SetDeviceComponentVersion(component);
    if (r == QV_OK) r = QuerySectorSize(m_sectorSize);
    // A sector size of 0 cannot be written in sectors.
    if (r == QV_OK && m_sectorSize == 0) r = QV_E_SCSI_COMMAND;
    if (r != QV_OK) {
        Log("   FAIL");
        return r;
    }

    const std::uint64_t total = m_component->GetSectorCount(m_sectorSize);
    const std::uint32_t k = ChunkSectors(m_sectorSize);
    const std::uint64_t full = total / k;
    const std::uint64_t rest = total % k;
    steps = static_cast<std::uint32_t>(full + (rest ? 1 : 0));
    BeginDriveOperation(QvOp::DriveWriteSystem, static_cast<std::int32_t>(steps));

    std::uint64_t s = 0;
    // Chunks inside the image go out from the image itself; the one transfer buffer of this
    // operation holds a chunk that reaches past the image's end (0xFF there).
    CQvByteArray transfer(0);
    for (std::uint64_t i = 0; i <= full && r == QV_OK; ++i) {
        const std::uint32_t n = i < full ? k : static_cast<std::uint32_t>(rest);
        if (n == 0) break;
        const std::uint32_t bytes = n * m_sectorSize;
        const std::uint64_t offset = s * m_sectorSize;
        const std::uint8_t* data = m_component->ImageBytesAt(offset, bytes);
        if (!data) {
            r = transfer.ResizeForOverwrite(bytes);
            if (r == QV_OK) r = m_component->ReadImageBytes(offset, bytes, transfer.GetData());
            data = transfer.GetData();
        }
        if (r == QV_OK) r = WriteSectorsFrom(s, n, data);
        if (r == QV_OK) {
            s += n;
            Step(1);
        }
    }
    if (r != QV_OK) {
        if (m_updater)
            m_updater->LogF("  (FAIL) Wrote 0x%x(%d) of 0x%x(%d) sectors.", static_cast<unsigned>(s),
                            static_cast<int>(s), static_cast<unsigned>(total), static_cast<int>(total));
        return r;
    }
    if (m_updater)
        m_updater->LogF("  (PASS) Wrote 0x%x(%d) sectors.", static_cast<unsigned>(total), static_cast<int>(total));
    return QV_OK;
}

QvResult CQvSystemDrive::Verify() {
    if (!m_component) return QV_E_OPEN_FIRMWARE_FILE;
    if (const QvResult b = CheckBound()) return b;
    if (m_updater)
        m_updater->LogF(" Verifying %s on Logical Drive %d, tag: 0x%02x, type %d. ", m_component->GetFileName().c_str(),
                        m_deviceEntry.m_driveNumber, m_deviceEntry.m_tag, m_deviceEntry.m_driveType);
    if (m_sectorSize == 0) {
        Log("   FAIL");
        return QV_E_SCSI_COMMAND;
    }
    const std::uint64_t total = m_component->GetSectorCount(m_sectorSize);
    const std::uint32_t k = ChunkSectors(m_sectorSize);
    const std::uint64_t full = total / k;
    const std::uint64_t rest = total % k;

    QvResult r = QV_OK;
    std::uint64_t s = 0;
    // One transfer buffer for the whole operation; each chunk read back is compared with the
    // image where it lies.
    CQvByteArray actual(0);
    for (std::uint64_t i = 0; i <= full && r == QV_OK; ++i) {
        const std::uint32_t n = i < full ? k : static_cast<std::uint32_t>(rest);
        if (n == 0) break;
        const std::uint32_t bytes = n * m_sectorSize;
        r = actual.ResizeForOverwrite(bytes);
        if (r == QV_OK) r = ReadSectorsInto(s, n, actual.GetData());
        if (r == QV_OK && !m_component->ImageEquals(s * m_sectorSize, actual.GetData(), bytes)) r = QV_E_VERIFY_FAILED;
        if (r == QV_OK) {
            s += n;
            Step(1);
        }
    }
    if (r != QV_OK) {
        if (m_updater)
            m_updater->LogF("  (FAIL) Verified 0x%x(%d) of 0x%x(%d) sectors.", static_cast<unsigned>(s),
                            static_cast<int>(s), static_cast<unsigned>(total), static_cast<int>(total));
        return r;
    }
    if (m_updater)
        m_updater->LogF("  (PASS) Verified 0x%x(%d) sectors.", static_cast<unsigned>(total), static_cast<int>(total));
    return QV_OK;
}
