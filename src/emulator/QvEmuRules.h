// The player's rules in one place: which vendor command it answers under which protocol
// version, the reply length of each command and information type, the device error codes each
// check raises, the default sizes of hidden drives, the recovery downloads and the image seal,
// the SCSI sense it answers with, and every refusal (kRefusals, at the end): each check by which
// the player turns down a command, a piece, a report or an image is one row there.
// The emulator's sources apply these tables; they add no rule of their own beyond what is noted here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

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

// Length of a data-in reply: a fixed number of bytes, or one of these. The host's buffer must be
// exactly that long (kReplyCaller: any length, the player fills what it is given).
inline constexpr int kReplyNone = 0;
inline constexpr int kReplyByType = -1;     // the info type's row below (CDB byte 2, or 3 for drives)
inline constexpr int kReplyTable = -2;      // 2 + 11 x the entry count in CDB byte 2
inline constexpr int kReplySectors = -3;    // sector count x the drive's sector size
inline constexpr int kReplySerial = -4;     // type 0: 2 bytes; type 1: as long as the host asks

struct VendorCommandRule {
    std::uint8_t opcode;  // 0xC0 data from the player, 0xC1 data to it or none
    std::uint8_t code;    // CDB byte 1
    VendorOp op;
    Phase phase;
    Offered offered;
    std::uint8_t lastField;  // CDB bytes after this one (up to 15) must be 0
    int reply;               // data-in length (Phase::In), see above
    const char* name;
};

// All vendor CDBs are 16 bytes long; multi-byte fields big-endian.
inline constexpr std::uint8_t kVendorCdbLength = 16;

inline constexpr VendorCommandRule kVendorCommands[] = {
    {0xC0, 0x00, VendorOp::GetProtocolVersion, Phase::In, Offered::Always, 1, 2, "GetProtocolVersion"},
    {0xC0, 0x30, VendorOp::GetChipMajorRevId, Phase::In, Offered::NotMajor2, 1, 2, "GetChipMajorRevId"},
    {0xC0, 0x37, VendorOp::GetRomRevId, Phase::In, Offered::NotMajor2, 1, 2, "GetROMRevId"},
    {0xC0, 0x02, VendorOp::GetLogicalMediaInfo, Phase::In, Offered::Always, 2, kReplyByType, "GetLogicalMediaInfo"},
    {0xC0, 0x12, VendorOp::GetLogicalDriveInfo, Phase::In, Offered::Always, 3, kReplyByType, "GetLogicalDriveInfo"},
    {0xC0, 0x05, VendorOp::GetLogicalTable, Phase::In, Offered::Always, 2, kReplyTable, "GetLogicalTable"},
    {0xC1, 0x06, VendorOp::AllocateLogicalMedia, Phase::Out, Offered::Always, 2, kReplyNone, "AllocateLogicalMedia"},
    {0xC1, 0x07, VendorOp::EraseLogicalMedia, Phase::None, Offered::Always, 2, kReplyNone, "EraseLogicalMedia"},
    {0xC0, 0x13, VendorOp::ReadLogicalDriveSector, Phase::In, Offered::Always, 14, kReplySectors, "ReadLogicalDriveSector"},
    {0xC1, 0x23, VendorOp::WriteLogicalDriveSector, Phase::Out, Offered::Always, 14, kReplyNone, "WriteLogicalDriveSector"},
    {0xC1, 0x20, VendorOp::SetLogicalDriveInfo, Phase::None, Offered::Always, 9, kReplyNone, "SetLogicalDriveInfo"},
    {0xC1, 0x2F, VendorOp::EraseLogicalDrive, Phase::None, Offered::Always, 2, kReplyNone, "EraseLogicalDrive"},
    {0xC1, 0x31, VendorOp::ChipReset, Phase::None, Offered::Always, 1, kReplyNone, "ChipReset"},
    {0xC1, 0x41, VendorOp::InitializeJanus, Phase::None, Offered::MajorAbove3, 1, kReplyNone, "InitializeJanus"},
    {0xC0, 0x40, VendorOp::GetJanusStatus, Phase::In, Offered::Major4Or5, 1, 1, "GetJanusStatus"},
    {0xC1, 0x42, VendorOp::ResetToRecovery, Phase::None, Offered::MajorAtLeast3, 1, kReplyNone, "ResetToRecovery"},
    {0xC1, 0x43, VendorOp::InitializeDataStore, Phase::None, Offered::MajorAbove3, 2, kReplyNone, "InitializeDataStore"},
    {0xC1, 0x44, VendorOp::ResetToUpdater, Phase::None, Offered::MajorAtLeast3, 5, kReplyNone, "ResetToUpdater"},
    {0xC0, 0x45, VendorOp::GetDeviceProperties, Phase::In, Offered::Major3OrAtLeast5, 2, 4, "GetDeviceProperties"},
    {0xC0, 0x32, VendorOp::GetChipSerialNumber, Phase::In, Offered::Major3OrAtLeast5, 2, kReplySerial, "GetChipSerialNumber"},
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

// HID recovery: report id 1 is the command report, 2 a data report. The command report is the
// output report length L, first filled with kHidFill; byte 0 the report id, bytes 1 to 31 this
// block (little-endian unless noted): "BLTC", tag 1 (32-bit), transfer length (32-bit), flags 0,
// two zero bytes, the command, the image size again big-endian, 11 zero bytes. A data report is
// byte 0 = 2 and the next L - 1 image bytes; the last one is padded with kHidTail.
inline constexpr std::uint8_t kHidCommandReportId = 1;
inline constexpr std::uint8_t kHidDataReportId = 2;
inline constexpr std::uint8_t kHidCommandDownload = 0x02;
inline constexpr std::uint32_t kHidCommandTag = 1;
inline constexpr std::size_t kHidCommandBlock = 31;  // report bytes 1 to 31
inline constexpr std::size_t kHidMinReport = 32;
inline constexpr std::uint8_t kHidFill = 0xDB;
inline constexpr std::uint8_t kHidTail = 0xFF;

// ---------------------------------------------------------------------------------------------
// The image seal. The boot code runs an image only when it is sealed and intact; the kit's image
// maker seals every image it makes, in the first 20 bytes, which the updater reads in no layout
// (it reads its layout tag at 20 and the version words after it):
//   0-6   "QVSIMFW"
//   7     what the image boots into: kSealApplication or kSealUpdater
//   8-11  the image's length in bytes (little-endian); the bytes after it are not the image's
//   12-15 CRC-32 (IEEE, reflected, as zlib computes it) of those bytes, taken with 12-15 as 0
//   16-19 zero
// An image on a drive is followed by whatever the drive holds after it (erased bytes); an image
// downloaded into RAM must be exactly as long as its seal says.
inline constexpr char kSealSignature[7] = {'Q', 'V', 'S', 'I', 'M', 'F', 'W'};
inline constexpr std::size_t kSealKindOffset = 7;
inline constexpr std::size_t kSealLengthOffset = 8;
inline constexpr std::size_t kSealCrcOffset = 12;
inline constexpr std::size_t kSealReservedOffset = 16;
inline constexpr std::size_t kSealSize = 20;
inline constexpr std::uint8_t kSealApplication = 'A';
inline constexpr std::uint8_t kSealUpdater = 'U';
// Below this an image has no boot header to speak of.
inline constexpr std::size_t kMinImage = 96;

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

// ---------------------------------------------------------------------------------------------
// Refusals: every check by which the player turns down what the host sent, one row each, with
// what the host sees. A SCSI command ends in CHECK CONDITION with the row's sense key and ASC
// (ASCQ 0); a recovery piece or HID report is stalled (the host's write fails); an image the boot
// code will not run leaves the player in (or sends it to) its recovery mode; an MTP operation
// gets the row's response code. The device error codes above are the firmware's answers to
// well-formed commands and are not repeated here.
enum class Answer : std::uint8_t {
    Sense,       // CHECK CONDITION
    Stall,       // the USB write fails
    NoBoot,      // the boot code does not run the image: the player stays in recovery mode
    Mtp,         // the MTP operation's response code
};

// MTP response codes of the refusals (also in QvEmuPlayer.h, for the player's hosts).
inline constexpr std::uint16_t kMtpRespOperationNotSupported = 0x2005;
inline constexpr std::uint16_t kMtpRespParameterNotSupported = 0x2006;
inline constexpr std::uint16_t kMtpRespInvalidParameter = 0x201D;

enum class Refusal : std::uint8_t {
    // Any command
    CdbEmpty,
    LunNotSupported,
    // Standard commands
    StandardOpcode,
    StandardCdbLength,
    StandardDataPhase,
    InquiryEvpdOrPage,
    InquiryControl,
    ModeSenseField,
    ReadCapacityField,
    ReadWriteField,
    ReadWriteRange,
    ReadWriteLength,
    // Vendor commands
    VendorCdbTooShort,
    VendorNotOffered,
    VendorCdbLength,
    VendorReservedByte,
    VendorDataPhase,
    VendorNoDataDirection,
    VendorReplyLength,
    MediaInfoNotOffered,
    AllocationPayload,
    EraseKeepFlag,
    SectorTransferLength,
    ResetToUpdaterParameter,
    // Recovery-class pieces
    RecoveryPieceTooLong,
    RecoveryDownloadTooLarge,
    // HID reports
    HidReportLength,
    HidReportId,
    HidSignature,
    HidTag,
    HidFlags,
    HidZeroBytes,
    HidCommand,
    HidSizeBigEndian,
    HidSizeRange,
    HidBlockTail,
    HidFillBytes,
    HidDataBeforeCommand,
    HidDataTail,
    // Images the boot code is asked to run (a download, or a system drive after a reset)
    ImageTooShort,
    ImageUnsealed,
    ImageLength,
    ImageChecksum,
    ImageSealReserved,
    ImageNotUpdater,
    ImageNotApplication,
    // MTP vendor operations
    MtpOperation,
    MtpParameterCount,
    MtpParameterValue,
};

struct RefusalRule {
    Refusal refusal;
    Answer answer;
    std::uint8_t key;        // Sense: sense key
    std::uint8_t asc;        // Sense: additional sense code
    std::uint16_t response;  // Mtp: response code
    const char* what;
};

inline constexpr RefusalRule kRefusals[] = {
    {Refusal::CdbEmpty, Answer::Sense, kKeyIllegalRequest, kAscInvalidOpcode, 0, "no command block"},
    {Refusal::LunNotSupported, Answer::Sense, kKeyIllegalRequest, kAscLunNotSupported, 0, "logical unit beyond the data drives"},
    {Refusal::StandardOpcode, Answer::Sense, kKeyIllegalRequest, kAscInvalidOpcode, 0, "standard command the player does not know"},
    {Refusal::StandardCdbLength, Answer::Sense, kKeyIllegalRequest, kAscInvalidField, 0, "command block not of its group's length (6 or 10)"},
    {Refusal::StandardDataPhase, Answer::Sense, kKeyIllegalRequest, kAscInvalidField, 0, "data in the direction the command does not move it"},
    {Refusal::InquiryEvpdOrPage, Answer::Sense, kKeyIllegalRequest, kAscInvalidField, 0, "INQUIRY asks for vital product data or a page"},
    {Refusal::InquiryControl, Answer::Sense, kKeyIllegalRequest, kAscInvalidField, 0, "INQUIRY control byte (CDB byte 5) not 0"},
    {Refusal::ModeSenseField, Answer::Sense, kKeyIllegalRequest, kAscInvalidField, 0, "MODE SENSE(6) asks for a page or with flags the player lacks"},
    {Refusal::ReadCapacityField, Answer::Sense, kKeyIllegalRequest, kAscInvalidField, 0, "READ CAPACITY(10) CDB bytes 1 to 9 not 0"},
    {Refusal::ReadWriteField, Answer::Sense, kKeyIllegalRequest, kAscInvalidField, 0, "READ(10)/WRITE(10) flags, group or control byte not 0"},
    {Refusal::ReadWriteRange, Answer::Sense, kKeyIllegalRequest, kAscLbaOutOfRange, 0, "READ(10)/WRITE(10) past the medium"},
    {Refusal::ReadWriteLength, Answer::Sense, kKeyIllegalRequest, kAscInvalidField, 0, "READ(10)/WRITE(10) data not count x block size"},
    {Refusal::VendorCdbTooShort, Answer::Sense, kKeyIllegalRequest, kAscInvalidField, 0, "vendor command block shorter than 2 bytes"},
    {Refusal::VendorNotOffered, Answer::Sense, kKeyIllegalRequest, kAscInvalidOpcode, 0, "vendor command unknown or not offered by the running firmware"},
    {Refusal::VendorCdbLength, Answer::Sense, kKeyIllegalRequest, kAscInvalidField, 0, "vendor command block not 16 bytes"},
    {Refusal::VendorReservedByte, Answer::Sense, kKeyIllegalRequest, kAscInvalidField, 0, "vendor CDB byte after the command's fields not 0"},
    {Refusal::VendorDataPhase, Answer::Sense, kKeyIllegalRequest, kAscInvalidField, 0, "vendor command with data or a direction its data phase does not have"},
    {Refusal::VendorNoDataDirection, Answer::Sense, kKeyIllegalRequest, kAscInvalidField, 0, "vendor command without data not sent as data-out with no data"},
    {Refusal::VendorReplyLength, Answer::Sense, kKeyIllegalRequest, kAscInvalidField, 0, "host buffer of a data-in command not the reply's length"},
    {Refusal::MediaInfoNotOffered, Answer::Sense, kKeyIllegalRequest, kAscInvalidField, 0, "media information type the running firmware does not offer"},
    {Refusal::AllocationPayload, Answer::Sense, kKeyIllegalRequest, kAscInvalidField, 0, "allocation payload not 11 x the entry count"},
    {Refusal::EraseKeepFlag, Answer::Sense, kKeyIllegalRequest, kAscInvalidField, 0, "erase media keep flag other than 0 or 1"},
    {Refusal::SectorTransferLength, Answer::Sense, kKeyIllegalRequest, kAscInvalidField, 0, "sector data not count x the drive's sector size"},
    {Refusal::ResetToUpdaterParameter, Answer::Sense, kKeyIllegalRequest, kAscInvalidField, 0, "reset-to-updater parameter not 0"},
    {Refusal::RecoveryPieceTooLong, Answer::Stall, 0, 0, 0, "recovery-class piece longer than 4096 bytes"},
    {Refusal::RecoveryDownloadTooLarge, Answer::Stall, 0, 0, 0, "recovery download beyond the largest image"},
    {Refusal::HidReportLength, Answer::Stall, 0, 0, 0, "HID report not of the output report length (at least 32)"},
    {Refusal::HidReportId, Answer::Stall, 0, 0, 0, "HID report id neither 1 (command) nor 2 (data)"},
    {Refusal::HidSignature, Answer::Stall, 0, 0, 0, "HID command block bytes 0-3 not \"BLTC\""},
    {Refusal::HidTag, Answer::Stall, 0, 0, 0, "HID command tag (block bytes 4-7) not 1"},
    {Refusal::HidFlags, Answer::Stall, 0, 0, 0, "HID command flags (block byte 12) not 0"},
    {Refusal::HidZeroBytes, Answer::Stall, 0, 0, 0, "HID command block bytes 13-14 not 0"},
    {Refusal::HidCommand, Answer::Stall, 0, 0, 0, "HID command (block byte 15) not download firmware (0x02)"},
    {Refusal::HidSizeBigEndian, Answer::Stall, 0, 0, 0, "HID command image size (block bytes 16-19, big-endian) not the transfer length"},
    {Refusal::HidSizeRange, Answer::Stall, 0, 0, 0, "HID command transfer length 0 or beyond the largest image"},
    {Refusal::HidBlockTail, Answer::Stall, 0, 0, 0, "HID command block bytes 20-30 not 0"},
    {Refusal::HidFillBytes, Answer::Stall, 0, 0, 0, "HID command report bytes 32 to L-1 not the fill 0xDB"},
    {Refusal::HidDataBeforeCommand, Answer::Stall, 0, 0, 0, "HID data report without a download command"},
    {Refusal::HidDataTail, Answer::Stall, 0, 0, 0, "last HID data report not padded with 0xFF after the image"},
    {Refusal::ImageTooShort, Answer::NoBoot, 0, 0, 0, "image shorter than its boot header"},
    {Refusal::ImageUnsealed, Answer::NoBoot, 0, 0, 0, "image without the seal (bytes 0-6 not \"QVSIMFW\")"},
    {Refusal::ImageLength, Answer::NoBoot, 0, 0, 0, "image length not the one its seal gives (cut short or too long)"},
    {Refusal::ImageChecksum, Answer::NoBoot, 0, 0, 0, "image bytes do not match the CRC-32 of its seal"},
    {Refusal::ImageSealReserved, Answer::NoBoot, 0, 0, 0, "seal bytes 16-19 not 0"},
    {Refusal::ImageNotUpdater, Answer::NoBoot, 0, 0, 0, "recovery download or updater drive holds no updater image"},
    {Refusal::ImageNotApplication, Answer::NoBoot, 0, 0, 0, "drive 0x50 holds no application image"},
    {Refusal::MtpOperation, Answer::Mtp, 0, 0, kMtpRespOperationNotSupported, "MTP vendor operation the player does not know"},
    {Refusal::MtpParameterCount, Answer::Mtp, 0, 0, kMtpRespParameterNotSupported, "MTP operation with another number of parameters than its own"},
    {Refusal::MtpParameterValue, Answer::Mtp, 0, 0, kMtpRespInvalidParameter, "MTP operation parameter out of its range (reset parameter not 0, tag above 0xFF, info type not 7 or 8)"},
};

constexpr const RefusalRule& RuleOf(Refusal r) { return kRefusals[static_cast<std::size_t>(r)]; }

constexpr bool RefusalsInOrder() {
    for (std::size_t i = 0; i < std::size(kRefusals); ++i) {
        if (static_cast<std::size_t>(kRefusals[i].refusal) != i) return false;
    }
    return std::size(kRefusals) == static_cast<std::size_t>(Refusal::MtpParameterValue) + 1;
}
static_assert(RefusalsInOrder(), "one row per refusal, in the order of the enumeration");

}  // namespace qvemu::rules
