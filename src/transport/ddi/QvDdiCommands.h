// The vendor command set and the few standard SCSI commands the program uses.
//
// Getters return 0, -7 when no reply was processed, -3 when the reply is shorter than the
// field read, and -8 when the object was built for another info type. Numbers are big-endian
// unless a getter says otherwise.
#pragma once

#include <cstdint>

#include "transport/ddi/QvDdiApi.h"
#include "transport/ddi/QvMediaAllocation.h"

// Media information types (byte 2 of CQvGetLogicalMediaInfo).
using MediaInfoType = std::uint8_t;
namespace QvMediaInfo {
inline constexpr MediaInfoType Type0 = 0;          // 2 bytes, not used
inline constexpr MediaInfoType Capacity = 1;       // 8 bytes: media capacity in bytes
inline constexpr MediaInfoType Type5 = 5;          // 1 byte, not used
inline constexpr MediaInfoType MediaType = 6;      // 4 bytes: physical media type in byte 0
inline constexpr MediaInfoType Type7 = 7;          // 4 bytes, not used
inline constexpr MediaInfoType Type8 = 8;          // length given by the caller, not used
inline constexpr MediaInfoType IsSystemMedia = 9;  // 1 byte: != 0 when this is the system media
inline constexpr MediaInfoType PageSize = 11;      // 4 bytes: NAND page size in bytes
inline constexpr MediaInfoType Manufacturer = 12;  // 4 bytes: NAND maker (low byte is the maker code)
inline constexpr MediaInfoType NandId = 13;        // 8 bytes: NAND ID, raw bytes in reply order
inline constexpr MediaInfoType ChipSelects = 14;   // 4 bytes: NAND chip selects enabled
}  // namespace QvMediaInfo

// Physical media types (byte 0 of the MediaType reply).
inline constexpr std::uint8_t kQvMediaNand = 0;
inline constexpr std::uint8_t kQvMediaMmcSd = 1;
inline constexpr std::uint8_t kQvMediaHdd = 2;
inline constexpr std::uint8_t kQvMediaRam = 3;
inline constexpr std::uint8_t kQvMediaINand = 4;

// Drive information types (byte 3 of CQvGetLogicalDriveInfo / CQvSetLogicalDriveInfo).
using DriveInfoType = std::uint8_t;
namespace QvDriveInfo {
inline constexpr DriveInfoType SectorSize = 0;        // 4 bytes: sector size in bytes
inline constexpr DriveInfoType SizeInSectors = 4;     // 8 bytes: drive size in sectors
inline constexpr DriveInfoType ComponentVersion = 7;  // 52 bytes: major, minor, revision at 0, 2, 4
inline constexpr DriveInfoType ProjectVersion = 8;    // 52 bytes: same layout
inline constexpr DriveInfoType Type11 = 11;           // length given by the caller, not used
}  // namespace QvDriveInfo

// Expected reply length of a media / drive information type; -1 for a rejected type
// (types whose length the caller gives answer that length).
std::int64_t QvMediaInfoReplyLength(MediaInfoType type, std::uint32_t givenLength);
std::int64_t QvDriveInfoReplyLength(DriveInfoType type, std::uint32_t givenLength);

// C0 00: protocol version, byte 0 major, byte 1 minor.
class CQvGetProtocolVersion : public CQvDdiApi {
public:
    CQvGetProtocolVersion();
    QvResult PrepareCdb() override;
    QvResult GetMajor(std::uint8_t& major) const;
    QvResult GetMinor(std::uint8_t& minor) const;
};

// C0 30: 16-bit chip major revision.
class CQvGetChipMajorRevId : public CQvDdiApi {
public:
    CQvGetChipMajorRevId();
    QvResult PrepareCdb() override;
    QvResult GetChipMajorRevId(std::uint16_t& revId) const;
};

// C0 37: 16-bit ROM revision. A nonzero program-wide ROM id override is returned instead of
// the player's value.
class CQvGetROMRevId : public CQvDdiApi {
public:
    CQvGetROMRevId();
    QvResult PrepareCdb() override;
    QvResult GetROMRevId(std::uint16_t& revId) const;
};

// C0 02 type. Types 2, 3, 4, 10 and above 14 are rejected with -8.
class CQvGetLogicalMediaInfo : public CQvDdiApi {
public:
    explicit CQvGetLogicalMediaInfo(MediaInfoType type, std::uint32_t length = 0);
    QvResult PrepareCdb() override;
    MediaInfoType GetType() const { return m_type; }

    QvResult GetCapacity(std::uint64_t& bytes) const;       // type 1
    QvResult GetMediaType(std::uint8_t& mediaType) const;   // type 6
    QvResult IsSystemMedia(bool& systemMedia) const;        // type 9
    QvResult GetPageSize(std::uint32_t& pageSize) const;    // type 11
    QvResult GetManufacturer(std::uint32_t& maker) const;   // type 12
    // Type 13: the 8 reply bytes in reply order, so that reply byte 0 is the least
    // significant byte of the number.
    QvResult GetNandId(std::uint64_t& nandId) const;
    QvResult GetChipSelects(std::uint32_t& count) const;    // type 14

private:
    QvResult Check(MediaInfoType wanted) const;
    MediaInfoType m_type;
};

// C0 12 drive type. Types above 11 are rejected with -9.
class CQvGetLogicalDriveInfo : public CQvDdiApi {
public:
    CQvGetLogicalDriveInfo(std::uint8_t driveNumber, DriveInfoType type, std::uint32_t length = 0);
    QvResult PrepareCdb() override;
    std::uint8_t GetDriveNumber() const { return m_driveNumber; }
    DriveInfoType GetType() const { return m_type; }

    QvResult GetSectorSize(std::uint32_t& sectorSize) const;       // type 0
    QvResult GetSectorCount(std::uint64_t& sectors) const;         // type 4
    // Types 7 and 8: the numbers as the player reports them (no decimal-digit conversion).
    QvResult GetComponentVersion(CQvVersionInfo& version) const;  // type 7
    QvResult GetProjectVersion(CQvVersionInfo& version) const;    // type 8

private:
    QvResult GetVersion(DriveInfoType wanted, CQvVersionInfo& version) const;
    std::uint8_t m_driveNumber;
    DriveInfoType m_type;
};

// C0 05 entries: the media allocation table, parsed as the reply arrives.
class CQvGetLogicalTable : public CQvDdiApi {
public:
    // At most MediaAllocationTable::kMaxEntries (larger requests are limited to it).
    explicit CQvGetLogicalTable(std::uint16_t maxEntries = MediaAllocationTable::kMaxEntries);
    QvResult PrepareCdb() override;
    // Keeps the bytes, then parses: -3 when the count is missing or an entry is cut short,
    // -2 when an entry lies past the reply or past the entries asked for.
    QvResult ProcessResponse(const CQvByteArray& response) override;
    // Copies the parsed table; the parse's failure code when it failed, -7 before a reply.
    QvResult GetTable(MediaAllocationTable& table) const;

private:
    std::uint16_t m_maxEntries;
    bool m_parsed = false;
    QvResult m_parseResult = QV_OK;
    MediaAllocationTable m_table;
};

// C1 06 count, payload 11 x count: entry i at 10 x i holds type, tag, 64-bit size (the
// drive number is not sent; the last count bytes stay zero). Time-out 600 s. A table with
// more than MediaAllocationTable::kMaxEntries entries is rejected with -3.
class CQvAllocateLogicalMedia : public CQvDdiApi {
public:
    explicit CQvAllocateLogicalMedia(const MediaAllocationTable& table);
    QvResult PrepareCdb() override;
    bool IsDataOut() const override { return true; }

private:
    MediaAllocationTable m_table;
};

// C1 07 keep: erases the media; keep = 1 keeps the Janus drive. Time-out 600 s.
class CQvEraseLogicalMedia : public CQvDdiApi {
public:
    CQvEraseLogicalMedia();
    QvResult PrepareCdb() override;
    bool IsDataOut() const override { return true; }
    // Kept in the object and written into byte 2 (now and by every PrepareCdb).
    virtual void SetKeepJanus(int keep);
    int GetKeepJanus() const { return m_keepJanus; }

private:
    int m_keepJanus = 0;
};

// C0 13 drive start(64) count(32): reads count sectors of a logical drive.
class CQvReadLogicalDriveSector : public CQvDdiApi {
public:
    // A transfer of more than 4 GiB - 1 bytes is rejected with -3.
    CQvReadLogicalDriveSector(std::uint8_t driveNumber, std::uint32_t sectorSize, std::uint64_t startSector,
                              std::uint32_t sectorCount);
    QvResult PrepareCdb() override;
    // Copies the reply into target (as many bytes as both hold). Returns the object's own
    // result code first when it has one.
    QvResult GetData(CQvByteArray& target) const;

private:
    std::uint8_t m_driveNumber;
    std::uint64_t m_startSector;
    std::uint32_t m_sectorCount;
};

// C1 23 drive start(64) count(32), payload count x sector size: writes sectors.
class CQvWriteLogicalDriveSector : public CQvDdiApi {
public:
    CQvWriteLogicalDriveSector(std::uint8_t driveNumber, std::uint32_t sectorSize, std::uint64_t startSector,
                               std::uint32_t sectorCount);
    QvResult PrepareCdb() override;
    bool IsDataOut() const override { return true; }
    // -10 when data is longer than the payload; a shorter array leaves the rest zero.
    QvResult SetData(const CQvByteArray& data);

private:
    std::uint8_t m_driveNumber;
    std::uint64_t m_startSector;
    std::uint32_t m_sectorCount;
};

// C1 20 drive type major minor revision (bytes 4-5, 6-7, 8-9). Types above 11 are rejected
// with -9.
class CQvSetLogicalDriveInfo : public CQvDdiApi {
public:
    CQvSetLogicalDriveInfo(std::uint8_t driveNumber, DriveInfoType type);
    QvResult PrepareCdb() override;
    bool IsDataOut() const override { return true; }
    // Types 7 and 8 only (else -8). The numbers are sent as they are.
    QvResult SetVersion(const CQvVersionInfo& version);

private:
    std::uint8_t m_driveNumber;
    DriveInfoType m_type;
    std::uint16_t m_major = 0;
    std::uint16_t m_minor = 0;
    std::uint16_t m_revision = 0;
};

// C1 2F drive.
class CQvEraseLogicalDrive : public CQvDdiApi {
public:
    explicit CQvEraseLogicalDrive(std::uint8_t driveNumber);
    QvResult PrepareCdb() override;
    bool IsDataOut() const override { return true; }

private:
    std::uint8_t m_driveNumber;
};

// C1 31.
class CQvChipReset : public CQvDdiApi {
public:
    CQvChipReset();
    QvResult PrepareCdb() override;
    bool IsDataOut() const override { return true; }
};

// C1 41, time-out 600 s.
class CQvInitializeJanus : public CQvDdiApi {
public:
    CQvInitializeJanus();
    QvResult PrepareCdb() override;
    bool IsDataOut() const override { return true; }
};

// C0 40: byte 0 != 0 when the protected-content store is invalid or corrupt.
class CQvGetJanusStatus : public CQvDdiApi {
public:
    CQvGetJanusStatus();
    QvResult PrepareCdb() override;
    QvResult GetStatus(bool& invalid) const;
};

// C1 42.
class CQvResetToRecovery : public CQvDdiApi {
public:
    CQvResetToRecovery();
    QvResult PrepareCdb() override;
    bool IsDataOut() const override { return true; }
};

// C1 43 store, time-out 600 s.
class CQvInitializeDataStore : public CQvDdiApi {
public:
    explicit CQvInitializeDataStore(std::uint8_t store = 0);
    QvResult PrepareCdb() override;
    bool IsDataOut() const override { return true; }

private:
    std::uint8_t m_store;
};

// C1 44 parameter (32-bit, bytes 2-5).
class CQvResetToUpdater : public CQvDdiApi {
public:
    explicit CQvResetToUpdater(std::uint32_t parameter = 0);
    QvResult PrepareCdb() override;
    bool IsDataOut() const override { return true; }

private:
    std::uint32_t m_parameter;
};

// C0 45 type (named "CQvGetDeviceInfo"): 0 external RAM, 1 virtual RAM, megabytes as a
// little-endian 32-bit number. Another type expects no reply (and is not an error).
class CQvGetDeviceProperties : public CQvDdiApi {
public:
    explicit CQvGetDeviceProperties(std::uint8_t type);
    QvResult PrepareCdb() override;
    // -8 for a type other than 0 and 1.
    QvResult GetValue(std::uint32_t& value) const;

private:
    std::uint8_t m_type;
};

// C0 32 type: 0 the serial number's length (2-byte reply), 1 the serial number (length given
// by the caller). Other types are rejected with -8.
class CQvGetChipSerialNumber : public CQvDdiApi {
public:
    CQvGetChipSerialNumber(std::uint8_t type, std::uint32_t length = 0);
    QvResult PrepareCdb() override;
    // Type 0: the high byte of the reply read as a 16-bit number (its byte 0).
    QvResult GetSerialNumberLength(std::uint8_t& length) const;
    // Type 1: copies the serial number bytes into target (as many as both hold).
    QvResult GetSerialNumber(CQvByteArray& target) const;

private:
    std::uint8_t m_type;
};

// 12 00 00 00 60 00: standard INQUIRY, 96 bytes.
class CQvScsiInquiry : public CQvDdiApi {
public:
    static constexpr std::uint32_t kLength = 96;
    CQvScsiInquiry();
    QvResult PrepareCdb() override;
    // Copies the reply into target (as many bytes as both hold; the rest of target is kept).
    QvResult GetData(CQvByteArray& target) const;
    // Copies up to length reply bytes into buffer; the rest of buffer is zeroed.
    QvResult GetData(std::uint8_t* buffer, std::uint32_t length) const;
};

// 25 + nine 00: READ CAPACITY(10), last LBA and block length.
class CQvReadCapacity : public CQvDdiApi {
public:
    CQvReadCapacity();
    QvResult PrepareCdb() override;
    QvResult GetLastLba(std::uint32_t& lastLba) const;
    QvResult GetBlockLength(std::uint32_t& blockLength) const;
};

// 28 00 LBA(2-5) 00 count(7-8) 00: READ(10).
class CQvRead : public CQvDdiApi {
public:
    CQvRead(std::uint32_t lba, std::uint16_t count, std::uint32_t blockSize);
    QvResult PrepareCdb() override;
    // Copies the reply into target (as many bytes as both hold).
    QvResult GetData(CQvByteArray& target) const;

private:
    std::uint32_t m_lba;
    std::uint16_t m_count;
};

// 2A 00 LBA(2-5) 00 count(7-8) 00, payload from byte 10: WRITE(10).
class CQvWrite : public CQvDdiApi {
public:
    CQvWrite(std::uint32_t lba, std::uint16_t count, std::uint32_t blockSize);
    QvResult PrepareCdb() override;
    bool IsDataOut() const override { return true; }
    // -10 when data is longer than the payload; a shorter array leaves the rest zero.
    QvResult SetData(const CQvByteArray& data);

private:
    std::uint32_t m_lba;
    std::uint16_t m_count;
};
