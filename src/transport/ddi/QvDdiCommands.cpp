#include "transport/ddi/QvDdiCommands.h"

#include <algorithm>
#include <algorithm>
#include <cstring>

#include "foundation/QvChecked.h"
#include "foundation/QvGlobals.h"

namespace {

// count x size when it fits in 32 bits, else 0 (and fits = false).
std::uint32_t TransferLength(std::uint64_t count, std::uint64_t size, bool& fits) {
    std::uint64_t n = 0;
    std::uint32_t length = 0;
    fits = qvchk::Bytes(count, size, n) && qvchk::Narrow(n, length);
    return length;
}

std::uint32_t LengthOrZero(std::int64_t length) { return length < 0 ? 0 : static_cast<std::uint32_t>(length); }

}  // namespace

std::int64_t QvMediaInfoReplyLength(MediaInfoType type, std::uint32_t givenLength) {
    switch (type) {
        case 0: return 2;
        case 1: return 8;
        case 5: return 1;
        case 6: return 4;
        case 7: return 4;
        case 8: return givenLength;
        case 9: return 1;
        case 11: return 4;
        case 12: return 4;
        case 13: return 8;
        case 14: return 4;
        default: return -1;  // 2, 3, 4, 10 and above 14
    }
}

std::int64_t QvDriveInfoReplyLength(DriveInfoType type, std::uint32_t givenLength) {
    switch (type) {
        case 0: case 1: case 3: case 5: return 4;
        case 2: case 4: return 8;
        case 6: case 9: return 1;
        case 7: case 8: return 52;
        case 10: return 2;
        case 11: return givenLength;
        default: return -1;  // above 11
    }
}

// ---------------------------------------------------------------------------------------------

CQvGetProtocolVersion::CQvGetProtocolVersion() : CQvDdiApi("CQvGetProtocolVersion", kQvDdiCdbLength, 2) {}
QvResult CQvGetProtocolVersion::PrepareCdb() {
    PutHeader(kQvDdiOpcodeIn, 0x00);
    return QV_OK;
}
QvResult CQvGetProtocolVersion::GetMajor(std::uint8_t& major) const { return ReplyByte(major, 0); }
QvResult CQvGetProtocolVersion::GetMinor(std::uint8_t& minor) const { return ReplyByte(minor, 1); }

CQvGetChipMajorRevId::CQvGetChipMajorRevId() : CQvDdiApi("CQvGetChipMajorRevId", kQvDdiCdbLength, 2) {}
QvResult CQvGetChipMajorRevId::PrepareCdb() {
    PutHeader(kQvDdiOpcodeIn, 0x30);
    return QV_OK;
}
QvResult CQvGetChipMajorRevId::GetChipMajorRevId(std::uint16_t& revId) const { return ReplyUShortBE(revId, 0); }

CQvGetROMRevId::CQvGetROMRevId() : CQvDdiApi("CQvGetROMRevId", kQvDdiCdbLength, 2) {}
QvResult CQvGetROMRevId::PrepareCdb() {
    PutHeader(kQvDdiOpcodeIn, 0x37);
    return QV_OK;
}
QvResult CQvGetROMRevId::GetROMRevId(std::uint16_t& revId) const {
    const int overrideId = g_romIdOverride.load();
    // -1 means the option was not given; 0 asks for no override.
    if (overrideId != 0 && overrideId != -1) {
        revId = static_cast<std::uint16_t>(overrideId);
        return QV_OK;
    }
    return ReplyUShortBE(revId, 0);
}

// ---------------------------------------------------------------------------------------------

CQvGetLogicalMediaInfo::CQvGetLogicalMediaInfo(MediaInfoType type, std::uint32_t length)
    : CQvDdiApi("CQvGetLogicalMediaInfo", kQvDdiCdbLength, LengthOrZero(QvMediaInfoReplyLength(type, length))),
      m_type(type) {
    if (QvMediaInfoReplyLength(type, length) < 0) Reject(QV_E_BAD_MEDIA_INFO_REQUEST);
}
QvResult CQvGetLogicalMediaInfo::PrepareCdb() {
    PutHeader(kQvDdiOpcodeIn, 0x02);
    m_cdb.SetAt(2, m_type);
    return QV_OK;
}
QvResult CQvGetLogicalMediaInfo::Check(MediaInfoType wanted) const {
    return m_type == wanted ? QV_OK : QV_E_BAD_MEDIA_INFO_REQUEST;
}
QvResult CQvGetLogicalMediaInfo::GetCapacity(std::uint64_t& bytes) const {
    if (QvResult r = Check(QvMediaInfo::Capacity)) return r;
    return ReplyUInt64BE(bytes, 0);
}
QvResult CQvGetLogicalMediaInfo::GetMediaType(std::uint8_t& mediaType) const {
    if (QvResult r = Check(QvMediaInfo::MediaType)) return r;
    return ReplyByte(mediaType, 0);
}
QvResult CQvGetLogicalMediaInfo::IsSystemMedia(bool& systemMedia) const {
    if (QvResult r = Check(QvMediaInfo::IsSystemMedia)) return r;
    return ReplyBool(systemMedia, 0);
}
QvResult CQvGetLogicalMediaInfo::GetPageSize(std::uint32_t& pageSize) const {
    if (QvResult r = Check(QvMediaInfo::PageSize)) return r;
    return ReplyULongBE(pageSize, 0);
}
QvResult CQvGetLogicalMediaInfo::GetManufacturer(std::uint32_t& maker) const {
    if (QvResult r = Check(QvMediaInfo::Manufacturer)) return r;
    return ReplyULongBE(maker, 0);
}
QvResult CQvGetLogicalMediaInfo::GetNandId(std::uint64_t& nandId) const {
    if (QvResult r = Check(QvMediaInfo::NandId)) return r;
    return ReplyUInt64LE(nandId, 0);
}
QvResult CQvGetLogicalMediaInfo::GetChipSelects(std::uint32_t& count) const {
    if (QvResult r = Check(QvMediaInfo::ChipSelects)) return r;
    return ReplyULongBE(count, 0);
}

// ---------------------------------------------------------------------------------------------

CQvGetLogicalDriveInfo::CQvGetLogicalDriveInfo(std::uint8_t driveNumber, DriveInfoType type, std::uint32_t length)
    : CQvDdiApi("CQvGetLogicalDriveInfo", kQvDdiCdbLength, LengthOrZero(QvDriveInfoReplyLength(type, length))),
      m_driveNumber(driveNumber),
      m_type(type) {
    if (QvDriveInfoReplyLength(type, length) < 0) Reject(QV_E_BAD_DRIVE_INFO_REQUEST);
}
QvResult CQvGetLogicalDriveInfo::PrepareCdb() {
    PutHeader(kQvDdiOpcodeIn, 0x12);
    m_cdb.SetAt(2, m_driveNumber);
    m_cdb.SetAt(3, m_type);
    return QV_OK;
}
QvResult CQvGetLogicalDriveInfo::GetSectorSize(std::uint32_t& sectorSize) const {
    if (m_type != QvDriveInfo::SectorSize) return QV_E_BAD_MEDIA_INFO_REQUEST;
    return ReplyULongBE(sectorSize, 0);
}
QvResult CQvGetLogicalDriveInfo::GetSectorCount(std::uint64_t& sectors) const {
    if (m_type != QvDriveInfo::SizeInSectors) return QV_E_BAD_MEDIA_INFO_REQUEST;
    return ReplyUInt64BE(sectors, 0);
}
QvResult CQvGetLogicalDriveInfo::GetVersion(DriveInfoType wanted, CQvVersionInfo& version) const {
    if (m_type != wanted) return QV_E_BAD_MEDIA_INFO_REQUEST;
    std::uint16_t major = 0, minor = 0, revision = 0;
    if (QvResult r = ReplyUShortBE(major, 0)) return r;
    if (QvResult r = ReplyUShortBE(minor, 2)) return r;
    if (QvResult r = ReplyUShortBE(revision, 4)) return r;
    version.SetMajor(major, false);
    version.SetMinor(minor, false);
    version.SetRevision(revision, false);
    return QV_OK;
}
QvResult CQvGetLogicalDriveInfo::GetComponentVersion(CQvVersionInfo& version) const {
    return GetVersion(QvDriveInfo::ComponentVersion, version);
}
QvResult CQvGetLogicalDriveInfo::GetProjectVersion(CQvVersionInfo& version) const {
    return GetVersion(QvDriveInfo::ProjectVersion, version);
}

// ---------------------------------------------------------------------------------------------

CQvGetLogicalTable::CQvGetLogicalTable(std::uint16_t maxEntries)
    : CQvDdiApi("CQvGetLogicalTable", kQvDdiCdbLength,
                2 + 11u * std::min<std::uint16_t>(maxEntries, MediaAllocationTable::kMaxEntries)),
      m_maxEntries(std::min<std::uint16_t>(maxEntries, MediaAllocationTable::kMaxEntries)) {}

QvResult CQvGetLogicalTable::PrepareCdb() {
    PutHeader(kQvDdiOpcodeIn, 0x05);
    m_cdb.SetAt(2, static_cast<std::uint8_t>(m_maxEntries));
    return QV_OK;
}

QvResult CQvGetLogicalTable::ProcessResponse(const CQvByteArray& response) {
    if (QvResult r = CQvDdiApi::ProcessResponse(response)) return r;
    m_parsed = true;
    m_table = MediaAllocationTable{};
    const CQvByteArray& reply = *m_response;
    QvResult r = QV_OK;
    std::uint16_t count = 0;
    if ((r = reply.GetUShortBE(count, 0)) == QV_OK) {
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t at = 2 + 11 * i;
            // The reply's count is not trusted: an entry past the reply, or past the entries
            // asked for, ends the parse.
            if (i >= m_maxEntries || at >= reply.GetCount()) {
                r = QV_E_BAD_POSITION;
                break;
            }
            MediaAllocationEntry entry;
            std::uint8_t head[3] = {};
            if ((r = reply.GetBytes(head, 3, at)) != QV_OK) break;
            if ((r = reply.GetUInt64BE(entry.m_sizeInBytes, at + 3)) != QV_OK) break;
            entry.m_driveNumber = head[0];
            entry.m_driveType = head[1];
            entry.m_tag = head[2];
            m_table.m_entries[i] = entry;
            m_table.m_entryCount = static_cast<std::uint16_t>(i + 1);
        }
    }
    m_parseResult = r;
    if (r != QV_OK) m_lastError = r;
    return r;
}

QvResult CQvGetLogicalTable::GetTable(MediaAllocationTable& table) const {
    if (!m_parsed) return QV_E_RESPONSE_NOT_INITIALIZED;
    if (m_parseResult != QV_OK) return m_parseResult;
    table = m_table;
    return QV_OK;
}

// ---------------------------------------------------------------------------------------------

CQvAllocateLogicalMedia::CQvAllocateLogicalMedia(const MediaAllocationTable& table)
    : CQvDdiApi("CQvAllocateLogicalMedia", kQvDdiCdbLength, 0,
                table.m_entryCount <= MediaAllocationTable::kMaxEntries ? 11u * table.m_entryCount : 0,
                kQvDdiLongTimeout),
      m_table(table) {
    if (table.m_entryCount > MediaAllocationTable::kMaxEntries) {
        m_table.m_entryCount = 0;
        Reject(QV_E_BAD_REQUEST);
    }
}

QvResult CQvAllocateLogicalMedia::PrepareCdb() {
    PutHeader(kQvDdiOpcodeOut, 0x06);
    const std::uint16_t k = m_table.m_entryCount;
    m_cdb.SetAt(2, static_cast<std::uint8_t>(k & 0xFF));
    if (m_cdb.GetCount() < m_cdbLength + 11u * k) return QV_E_NO_MEMORY;
    for (std::uint32_t i = 0; i < k; ++i) {
        const MediaAllocationEntry& e = m_table.m_entries[i];
        const std::uint32_t at = m_cdbLength + 10 * i;
        m_cdb.SetAt(at, e.m_driveType);
        m_cdb.SetAt(at + 1, e.m_tag);
        m_cdb.SetUInt64BE(e.m_sizeInBytes, at + 2);
    }
    return QV_OK;
}

// ---------------------------------------------------------------------------------------------

CQvEraseLogicalMedia::CQvEraseLogicalMedia()
    : CQvDdiApi("CQvEraseLogicalMedia", kQvDdiCdbLength, 0, 0, kQvDdiLongTimeout) {}
QvResult CQvEraseLogicalMedia::PrepareCdb() {
    PutHeader(kQvDdiOpcodeOut, 0x07);
    m_cdb.SetAt(2, static_cast<std::uint8_t>(m_keepJanus));
    return QV_OK;
}
void CQvEraseLogicalMedia::SetKeepJanus(int keep) {
    m_keepJanus = keep;
    m_cdb.SetAt(2, static_cast<std::uint8_t>(keep));
}

// ---------------------------------------------------------------------------------------------

namespace {
void PutSectorParameters(CQvByteArray& cdb, std::uint8_t drive, std::uint64_t start, std::uint32_t count) {
    cdb.SetAt(2, drive);
    cdb.SetUInt64BE(start, 3);
    cdb.SetULongBE(count, 11);
}
}  // namespace

CQvReadLogicalDriveSector::CQvReadLogicalDriveSector(std::uint8_t driveNumber, std::uint32_t sectorSize,
                                                     std::uint64_t startSector, std::uint32_t sectorCount)
    : CQvDdiApi("CQvReadLogicalDriveSector", kQvDdiCdbLength, 0),
      m_driveNumber(driveNumber),
      m_startSector(startSector),
      m_sectorCount(sectorCount) {
    bool fits = true;
    m_responseLength = TransferLength(sectorCount, sectorSize, fits);
    if (!fits) Reject(QV_E_BAD_REQUEST);
}
QvResult CQvReadLogicalDriveSector::PrepareCdb() {
    PutHeader(kQvDdiOpcodeIn, 0x13);
    PutSectorParameters(m_cdb, m_driveNumber, m_startSector, m_sectorCount);
    return QV_OK;
}
QvResult CQvReadLogicalDriveSector::GetData(CQvByteArray& target) const {
    if (m_lastError != QV_OK) return m_lastError;
    return ReplyCopy(target);
}

CQvWriteLogicalDriveSector::CQvWriteLogicalDriveSector(std::uint8_t driveNumber, std::uint32_t sectorSize,
                                                       std::uint64_t startSector, std::uint32_t sectorCount)
    : CQvDdiApi("CQvWriteLogicalDriveSector", kQvDdiCdbLength, 0,
                [&] {
                    bool fits = true;
                    return TransferLength(sectorCount, sectorSize, fits);
                }()),
      m_driveNumber(driveNumber),
      m_startSector(startSector),
      m_sectorCount(sectorCount) {
    bool fits = true;
    TransferLength(sectorCount, sectorSize, fits);
    if (!fits) Reject(QV_E_BAD_REQUEST);
}
QvResult CQvWriteLogicalDriveSector::PrepareCdb() {
    PutHeader(kQvDdiOpcodeOut, 0x23);
    PutSectorParameters(m_cdb, m_driveNumber, m_startSector, m_sectorCount);
    return QV_OK;
}
QvResult CQvWriteLogicalDriveSector::SetData(const CQvByteArray& data) { return SetPayload(data); }

// ---------------------------------------------------------------------------------------------

CQvSetLogicalDriveInfo::CQvSetLogicalDriveInfo(std::uint8_t driveNumber, DriveInfoType type)
    : CQvDdiApi("CQvSetLogicalDriveInfo", kQvDdiCdbLength, 0), m_driveNumber(driveNumber), m_type(type) {
    if (type > 11) Reject(QV_E_BAD_DRIVE_INFO_REQUEST);
}
QvResult CQvSetLogicalDriveInfo::PrepareCdb() {
    PutHeader(kQvDdiOpcodeOut, 0x20);
    m_cdb.SetAt(2, m_driveNumber);
    m_cdb.SetAt(3, m_type);
    m_cdb.SetUShortBE(m_major, 4);
    m_cdb.SetUShortBE(m_minor, 6);
    m_cdb.SetUShortBE(m_revision, 8);
    return QV_OK;
}
QvResult CQvSetLogicalDriveInfo::SetVersion(const CQvVersionInfo& version) {
    if (m_type != QvDriveInfo::ComponentVersion && m_type != QvDriveInfo::ProjectVersion)
        return QV_E_BAD_MEDIA_INFO_REQUEST;
    m_major = version.GetMajor();
    m_minor = version.GetMinor();
    m_revision = version.GetRevision();
    m_cdb.SetUShortBE(m_major, 4);
    m_cdb.SetUShortBE(m_minor, 6);
    m_cdb.SetUShortBE(m_revision, 8);
    return QV_OK;
}

// ---------------------------------------------------------------------------------------------

CQvEraseLogicalDrive::CQvEraseLogicalDrive(std::uint8_t driveNumber)
    : CQvDdiApi("CQvEraseLogicalDrive", kQvDdiCdbLength, 0), m_driveNumber(driveNumber) {}
QvResult CQvEraseLogicalDrive::PrepareCdb() {
    PutHeader(kQvDdiOpcodeOut, 0x2F);
    m_cdb.SetAt(2, m_driveNumber);
    return QV_OK;
}

CQvChipReset::CQvChipReset() : CQvDdiApi("CQvChipReset", kQvDdiCdbLength, 0) {}
QvResult CQvChipReset::PrepareCdb() {
    PutHeader(kQvDdiOpcodeOut, 0x31);
    return QV_OK;
}

CQvInitializeJanus::CQvInitializeJanus() : CQvDdiApi("CQvInitializeJanus", kQvDdiCdbLength, 0, 0, kQvDdiLongTimeout) {}
QvResult CQvInitializeJanus::PrepareCdb() {
    PutHeader(kQvDdiOpcodeOut, 0x41);
    return QV_OK;
}

CQvGetJanusStatus::CQvGetJanusStatus() : CQvDdiApi("CQvGetJanusStatus", kQvDdiCdbLength, 1) {}
QvResult CQvGetJanusStatus::PrepareCdb() {
    PutHeader(kQvDdiOpcodeIn, 0x40);
    return QV_OK;
}
QvResult CQvGetJanusStatus::GetStatus(bool& invalid) const { return ReplyBool(invalid, 0); }

CQvResetToRecovery::CQvResetToRecovery() : CQvDdiApi("CQvResetToRecovery", kQvDdiCdbLength, 0) {}
QvResult CQvResetToRecovery::PrepareCdb() {
    PutHeader(kQvDdiOpcodeOut, 0x42);
    return QV_OK;
}

CQvInitializeDataStore::CQvInitializeDataStore(std::uint8_t store)
    : CQvDdiApi("CQvInitializeDataStore", kQvDdiCdbLength, 0, 0, kQvDdiLongTimeout), m_store(store) {}
QvResult CQvInitializeDataStore::PrepareCdb() {
    PutHeader(kQvDdiOpcodeOut, 0x43);
    m_cdb.SetAt(2, m_store);
    return QV_OK;
}

CQvResetToUpdater::CQvResetToUpdater(std::uint32_t parameter)
    : CQvDdiApi("CQvResetToUpdater", kQvDdiCdbLength, 0), m_parameter(parameter) {}
QvResult CQvResetToUpdater::PrepareCdb() {
    PutHeader(kQvDdiOpcodeOut, 0x44);
    m_cdb.SetULongBE(m_parameter, 2);
    return QV_OK;
}

// ---------------------------------------------------------------------------------------------

CQvGetDeviceProperties::CQvGetDeviceProperties(std::uint8_t type)
    : CQvDdiApi("CQvGetDeviceInfo", kQvDdiCdbLength, type <= 1 ? 4 : 0), m_type(type) {}
QvResult CQvGetDeviceProperties::PrepareCdb() {
    PutHeader(kQvDdiOpcodeIn, 0x45);
    m_cdb.SetAt(2, m_type);
    return QV_OK;
}
QvResult CQvGetDeviceProperties::GetValue(std::uint32_t& value) const {
    if (m_type > 1) return QV_E_BAD_MEDIA_INFO_REQUEST;
    return ReplyULongLE(value, 0);
}

CQvGetChipSerialNumber::CQvGetChipSerialNumber(std::uint8_t type, std::uint32_t length)
    : CQvDdiApi("CQvGetChipSerialNumber", kQvDdiCdbLength, type == 0 ? 2 : (type == 1 ? length : 0)), m_type(type) {
    if (type > 1) Reject(QV_E_BAD_MEDIA_INFO_REQUEST);
}
QvResult CQvGetChipSerialNumber::PrepareCdb() {
    PutHeader(kQvDdiOpcodeIn, 0x32);
    m_cdb.SetAt(2, m_type);
    return QV_OK;
}
QvResult CQvGetChipSerialNumber::GetSerialNumberLength(std::uint8_t& length) const {
    if (m_type != 0) return QV_E_BAD_MEDIA_INFO_REQUEST;
    std::uint16_t word = 0;
    if (QvResult r = ReplyUShortBE(word, 0)) return r;
    length = static_cast<std::uint8_t>(word >> 8);
    return QV_OK;
}
QvResult CQvGetChipSerialNumber::GetSerialNumber(CQvByteArray& target) const {
    if (m_type != 1) return QV_E_BAD_MEDIA_INFO_REQUEST;
    return ReplyCopy(target);
}

// ---------------------------------------------------------------------------------------------

CQvScsiInquiry::CQvScsiInquiry() : CQvDdiApi("CQvScsiInquiry", 6, kLength) {}
QvResult CQvScsiInquiry::PrepareCdb() {
    m_cdb.SetAt(0, 0x12);
    m_cdb.SetAt(4, 0x60);
    return QV_OK;
}
QvResult CQvScsiInquiry::GetData(CQvByteArray& target) const { return ReplyCopy(target); }
QvResult CQvScsiInquiry::GetData(std::uint8_t* buffer, std::uint32_t length) const {
    if (!m_response) return QV_E_RESPONSE_NOT_INITIALIZED;
    if (length && !buffer) return QV_E_BAD_REQUEST;
    const std::uint32_t n = std::min(length, m_response->GetCount());
    if (length) std::memset(buffer, 0, length);
    if (n) std::memcpy(buffer, m_response->GetData(), n);
    return QV_OK;
}

CQvReadCapacity::CQvReadCapacity() : CQvDdiApi("CQvReadCapacity", 10, 8) {}
QvResult CQvReadCapacity::PrepareCdb() {
    m_cdb.SetAt(0, 0x25);
    return QV_OK;
}
QvResult CQvReadCapacity::GetLastLba(std::uint32_t& lastLba) const { return ReplyULongBE(lastLba, 0); }
QvResult CQvReadCapacity::GetBlockLength(std::uint32_t& blockLength) const { return ReplyULongBE(blockLength, 4); }

namespace {
void PutRw10(CQvByteArray& cdb, std::uint8_t opcode, std::uint32_t lba, std::uint16_t count) {
    cdb.SetAt(0, opcode);
    cdb.SetULongBE(lba, 2);
    cdb.SetUShortBE(count, 7);
}
}  // namespace

CQvRead::CQvRead(std::uint32_t lba, std::uint16_t count, std::uint32_t blockSize)
    : CQvDdiApi("CQvRead", 10, 0), m_lba(lba), m_count(count) {
    bool fits = true;
    m_responseLength = TransferLength(count, blockSize, fits);
    if (!fits) Reject(QV_E_BAD_REQUEST);
}
QvResult CQvRead::PrepareCdb() {
    PutRw10(m_cdb, 0x28, m_lba, m_count);
    return QV_OK;
}
QvResult CQvRead::GetData(CQvByteArray& target) const { return ReplyCopy(target); }

CQvWrite::CQvWrite(std::uint32_t lba, std::uint16_t count, std::uint32_t blockSize)
    : CQvDdiApi("CQvWrite", 10, 0,
                [&] {
                    bool fits = true;
                    return TransferLength(count, blockSize, fits);
                }()),
      m_lba(lba),
      m_count(count) {
    bool fits = true;
    TransferLength(count, blockSize, fits);
    if (!fits) Reject(QV_E_BAD_REQUEST);
}
QvResult CQvWrite::PrepareCdb() {
    PutRw10(m_cdb, 0x2A, m_lba, m_count);
    return QV_OK;
}
QvResult CQvWrite::SetData(const CQvByteArray& data) { return SetPayload(data); }
