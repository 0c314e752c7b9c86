// The player's rules in one place: which vendor command it answers under which protocol
// version, the reply length of each information type, the device error codes each check
// raises, the default sizes of hidden drives, and the SCSI sense it answers with.
// QvEmuPlayer.cpp applies these tables; it adds no rule of its own beyond what is noted here.
#pragma once

#include <cstdint>

namespace qvemu::rules {

// ---------------------------------------------------------------------------------------------
// Protocol gates ("sent when"): which running firmware offers a command.
enum class Offered : std::uint8_t {
    Always,
    NotMajor2,          // every firmware but the protocol-2 ("limited") one
    Major3OrAtLeast5,   // major 3, or 5 and above
    MajorAbove3,        // major 4 and above
    Major4Or5,
    MajorAtLeast3,
};

constexpr bool IsOffered(Offered o, std::uint8_t major) {
    switch (o) {
        case Offered::Always: return true;
        case Offered::NotMajor2: return major != 2;
        case Offered::Major3OrAtLeast5: return major == 3 || major >= 5;
        case Offered::MajorAbove3: return major > 3;
        case Offered::Major4Or5: return major == 4 || major == 5;
        case Offered::MajorAtLeast3: return major >= 3;
    }
    return false;
}

// Data phase of a vendor command. None commands arrive as data-out with no data; a command
// that comes with data in the wrong direction, or with data where none belongs, is refused.
enum class Phase : std::uint8_t { In, Out, None };

enum class VendorOp : std::uint8_t {
    GetProtocolVersion, GetChipMajorRevId, GetRomRevId, GetLogicalMediaInfo, GetLogicalDriveInfo,
    GetLogicalTable, AllocateLogicalMedia, EraseLogicalMedia, ReadLogicalDriveSector,
    WriteLogicalDriveSector, SetLogicalDriveInfo, EraseLogicalDrive, ChipReset, InitializeJanus,
    GetJanusStatus, ResetToRecovery, InitializeDataStore, ResetToUpdater, GetDeviceProperties,
    GetChipSerialNumber,
};

struct VendorCommandRule {
    std::uint8_t opcode;  // 0xC0 data from the player, 0xC1 data to it or none
    std::uint8_t code;    // CDB byte 1
    VendorOp op;
    Phase phase;
    Offered offered;
    std::uint8_t lastField;  // CDB bytes after this one (up to 15) must be 0
    const char* name;
};

// All vendor CDBs are 16 bytes long; multi-byte fields big-endian.
inline constexpr std::uint8_t kVendorCdbLength = 16;

inline constexpr VendorCommandRule kVendorCommands[] = {
    {0xC0, 0x00, VendorOp::GetProtocolVersion, Phase::In, Offered::Always, 1, "GetProtocolVersion"},
    {0xC0, 0x30, VendorOp::GetChipMajorRevId, Phase::In, Offered::NotMajor2, 1, "GetChipMajorRevId"},
    {0xC0, 0x37, VendorOp::GetRomRevId, Phase::In, Offered::NotMajor2, 1, "GetROMRevId"},
    {0xC0, 0x02, VendorOp::GetLogicalMediaInfo, Phase::In, Offered::Always, 2, "GetLogicalMediaInfo"},
    {0xC0, 0x12, VendorOp::GetLogicalDriveInfo, Phase::In, Offered::Always, 3, "GetLogicalDriveInfo"},
    {0xC0, 0x05, VendorOp::GetLogicalTable, Phase::In, Offered::Always, 2, "GetLogicalTable"},
    {0xC1, 0x06, VendorOp::AllocateLogicalMedia, Phase::Out, Offered::Always, 2, "AllocateLogicalMedia"},
    {0xC1, 0x07, VendorOp::EraseLogicalMedia, Phase::None, Offered::Always, 2, "EraseLogicalMedia"},
    {0xC0, 0x13, VendorOp::ReadLogicalDriveSector, Phase::In, Offered::Always, 14, "ReadLogicalDriveSector"},
    {0xC1, 0x23, VendorOp::WriteLogicalDriveSector, Phase::Out, Offered::Always, 14, "WriteLogicalDriveSector"},
    {0xC1, 0x20, VendorOp::SetLogicalDriveInfo, Phase::None, Offered::Always, 9, "SetLogicalDriveInfo"},
    {0xC1, 0x2F, VendorOp::EraseLogicalDrive, Phase::None, Offered::Always, 2, "EraseLogicalDrive"},
    {0xC1, 0x31, VendorOp::ChipReset, Phase::None, Offered::Always, 1, "ChipReset"},
    {0xC1, 0x41, VendorOp::InitializeJanus, Phase::None, Offered::MajorAbove3, 1, "InitializeJanus"},
    {0xC0, 0x40, VendorOp::GetJanusStatus, Phase::In, Offered::Major4Or5, 1, "GetJanusStatus"},
    {0xC1, 0x42, VendorOp::ResetToRecovery, Phase::None, Offered::MajorAtLeast3, 1, "ResetToRecovery"},
    {0xC1, 0x43, VendorOp::InitializeDataStore, Phase::None, Offered::MajorAbove3, 2, "InitializeDataStore"},
    {0xC1, 0x44, VendorOp::ResetToUpdater, Phase::None, Offered::MajorAtLeast3, 5, "ResetToUpdater"},
    {0xC0, 0x45, VendorOp::GetDeviceProperties, Phase::In, Offered::Major3OrAtLeast5, 2, "GetDeviceProperties"},
    {0xC0, 0x32, VendorOp::GetChipSerialNumber, Phase::In, Offered::Major3OrAtLeast5, 2, "GetChipSerialNumber"},
};

constexpr const VendorCommandRule* FindVendorCommand(std::uint8_t opcode, std::uint8_t code) {
    for (const auto& r : kVendorCommands) {
        if (r.opcode == opcode && r.code == code) return &r;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Information types. Reply length in bytes; kCallerLength: as long as the host's transfer;
// kRejected: the type is refused with a device error.
inline constexpr int kCallerLength = -1;
inline constexpr int kRejected = 0;

struct InfoTypeRule {
    int length;
    Offered offered;
};

// Media information (C0 02, CDB byte 2). Invalid types: kErrInvalidMediaInfo.
inline constexpr InfoTypeRule kMediaInfoTypes[] = {
    {2, Offered::Always},             // 0: number of media (1)
    {8, Offered::Always},             // 1: capacity in bytes
    {kRejected, Offered::Always},     // 2
    {kRejected, Offered::Always},     // 3
    {kRejected, Offered::Always},     // 4
    {1, Offered::Always},             // 5: write protected (0)
    {4, Offered::Always},             // 6: physical media type in byte 0
    {4, Offered::Always},             // 7: erase block size in bytes (64 pages)
    {kCallerLength, Offered::Always}, // 8: zero bytes
    {1, Offered::Always},             // 9: is system media
    {kRejected, Offered::Always},     // 10
    {4, Offered::Major3OrAtLeast5},   // 11: NAND page size
    {4, Offered::Major3OrAtLeast5},   // 12: NAND manufacturer
    {8, Offered::Major3OrAtLeast5},   // 13: NAND ID, raw bytes
    {4, Offered::Major3OrAtLeast5},   // 14: chip selects
};

// Drive information (C0 12 drive type). Types above 11: kErrInvalidDriveInfo.
inline constexpr int kDriveInfoTypes[] = {
    4,              // 0: sector size
    4,              // 1: native sector size
    8,              // 2: size in bytes
    4,              // 3: drive type
    8,              // 4: size in sectors
    4,              // 5: tag
    1,              // 6: write protected (0)
    52,             // 7: component version: major, minor, revision (16-bit) at 0, 2, 4
    52,             // 8: product version, same layout
    1,              // 9: dirty (0)
    2,              // 10: 0
    kCallerLength,  // 11: zero bytes
};
// SetLogicalDriveInfo (C1 20) accepts types 7 and 8 only; others: kErrInvalidDriveInfo.

// ---------------------------------------------------------------------------------------------
// Device error codes (sense key 9, code in sense bytes 12-13).
inline constexpr std::uint16_t kErrInvalidDriveNumber = 0x0101;  // drive number not in the table
inline constexpr std::uint16_t kErrDriveNotInitialized = 0x0102; // Janus init without a valid header
inline constexpr std::uint16_t kErrDriveHardware = 0x0103;       // drive storage failed
inline constexpr std::uint16_t kErrInvalidDriveInfo = 0x0105;    // drive info type unknown / not settable
inline constexpr std::uint16_t kErrSectorOutOfBounds = 0x0106;   // start + count beyond the drive
inline constexpr std::uint16_t kErrWriteFailure = 0x0107;        // storage write failed
inline constexpr std::uint16_t kErrNeedsSectors = 0x010A;        // system drive requested with size 0
inline constexpr std::uint16_t kErrReadFailure = 0x010D;         // storage read failed
inline constexpr std::uint16_t kErrDriveMediaNotAllocated = 0x010E; // no drive with the needed tag
inline constexpr std::uint16_t kErrMediaHardware = 0x0200;       // image could not be created
inline constexpr std::uint16_t kErrInvalidMediaInfo = 0x0204;    // media info type unknown
inline constexpr std::uint16_t kErrAllocationTooLarge = 0x0205;  // request exceeds the capacity
inline constexpr std::uint16_t kErrMediaNotErased = 0x0206;      // allocation over allocated media
inline constexpr std::uint16_t kErrNoRegions = 0x0208;           // allocation of 0 drives
inline constexpr std::uint16_t kErrMaxDrives = 0x0209;           // more than kMaxDrives
inline constexpr std::uint16_t kErrInvalidInformation = 0x020B;  // serial/property/store type unknown
inline constexpr std::uint16_t kErrMediaNotAllocated = 0x020D;   // command needs an allocated media
inline constexpr std::uint16_t kErrDriveTypeNotSupported = 0x0210; // drive type other than 0, 1, 2

inline constexpr int kMaxDrives = 20;

// ---------------------------------------------------------------------------------------------
// Sizes the player chooses itself.
inline constexpr std::uint8_t kTagFirstSystem = 0x50;  // the drive the application boots from
inline constexpr std::uint8_t kTagUpdater = 0xFE;      // the updater's own drive
inline constexpr std::uint8_t kTagJanus = 0x0B;
inline constexpr std::uint8_t kTagSettings = 0x0C;
inline constexpr std::uint64_t kJanusDefaultBytes = 2u * 1024 * 1024;
inline constexpr std::uint64_t kSettingsDefaultBytes = 1u * 1024 * 1024;
inline constexpr std::uint64_t kHiddenDefaultBytes = 1u * 1024 * 1024;

constexpr std::uint64_t DefaultHiddenBytes(std::uint8_t tag) {
    return tag == kTagJanus ? kJanusDefaultBytes : tag == kTagSettings ? kSettingsDefaultBytes
                                                                       : kHiddenDefaultBytes;
}

// Janus header at the start of the Janus drive (little-endian): 16 zero bytes, then
// 0x80071119, 0x19082879, 0x0100, 0x0014, the drive's size in sectors (low 32 bits).
// InitializeJanus (C1 41) requires it; without it: kErrDriveNotInitialized.
inline constexpr std::uint32_t kJanusMagic1 = 0x80071119;
inline constexpr std::uint32_t kJanusMagic2 = 0x19082879;
inline constexpr std::uint16_t kJanusVersion = 0x0100;
inline constexpr std::uint16_t kJanusHeaderWords = 0x0014;

// Recovery class: pieces of at most 4096 bytes; a shorter piece ends the image, otherwise the
// image runs once no piece came for Timing::recoveryIdleRunMs.
inline constexpr std::size_t kRecoveryPiece = 4096;
// Largest image the boot ROM takes into RAM.
inline constexpr std::size_t kMaxDownload = 64u * 1024 * 1024;

// Largest data phase of one mass-storage command the player's transfer buffer takes; a
// command block that asks for more is refused with a phase error, without a data phase.
inline constexpr std::uint32_t kMaxTransferBytes = 1u << 20;

// HID recovery: report id 1 is the command report, 2 a data report.
inline constexpr std::uint8_t kHidCommandReportId = 1;
inline constexpr std::uint8_t kHidDataReportId = 2;
inline constexpr std::uint8_t kHidCommandDownload = 0x02;

// ---------------------------------------------------------------------------------------------
// SCSI sense (fixed format, 18 bytes: 0x70, key in byte 2, ASC/ASCQ in bytes 12/13).
inline constexpr std::uint8_t kKeyNotReady = 0x02;
inline constexpr std::uint8_t kKeyIllegalRequest = 0x05;
inline constexpr std::uint8_t kKeyVendor = 0x09;
inline constexpr std::uint8_t kKeyMediumError = 0x03;
inline constexpr std::uint8_t kAscWriteError = 0x0C;
inline constexpr std::uint8_t kAscReadError = 0x11;
inline constexpr std::uint8_t kAscLunNotSupported = 0x25;
inline constexpr std::uint8_t kAscInvalidOpcode = 0x20;   // command not offered / unknown
inline constexpr std::uint8_t kAscLbaOutOfRange = 0x21;   // READ(10)/WRITE(10) past the medium
inline constexpr std::uint8_t kAscInvalidField = 0x24;    // bad CDB length, field or data phase
inline constexpr std::uint8_t kAscMediumNotPresent = 0x3A;

}  // namespace qvemu::rules
