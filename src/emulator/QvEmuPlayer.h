// The emulated player: a QVRX-based portable player as the updater meets it over USB, in each
// of its modes (hostlink, limited, updater, MTP, recovery class, HID recovery).
//
// The model has no OS dependence and reads no clock: its host tells it the time with
// Advance(nowMs) and routes the USB traffic to it (SCSI commands per LUN, MTP vendor
// operations, recovery-class pieces, HID reports). Drive bytes live in an IMediaBacking the
// host provides; everything else is in a state that saves to and loads from a text stream, so
// that separate processes can share one player. The player is not thread-safe: the host
// serializes calls.
//
// The device rules themselves (which command is answered in which mode and protocol version,
// which error code each check raises, the timings) are collected in QvEmuRules.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "emulator/QvEmuBacking.h"

namespace qvemu {

namespace rules {
enum class Refusal : std::uint8_t;  // QvEmuRules.h: every check by which the player refuses
}

enum class Family : std::uint8_t { Finch = 0, Heron = 1, Osprey = 2 };

// The mode the player is in. Off: not on the bus (unplugged, re-enumerating after a reset, or
// hung after a reset it did not come back from).
enum class Mode : std::uint8_t { Off = 0, Hostlink, Limited, Updater, Mtp, Recovery, Hid };

const char* FamilyName(Family f);  // "finch", "heron", "osprey"
const char* ModeName(Mode m);      // "off", "hostlink", "limited", "updater", "mtp", "recovery", "hid"
bool ParseFamily(const std::string& text, Family& out);
bool ParseMode(const std::string& text, Mode& out);

struct ProtocolVersion {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    bool operator==(const ProtocolVersion&) const = default;
};

struct Version3 {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::uint16_t revision = 0;
    bool operator==(const Version3&) const = default;
};

// What firmware the application image (the system drive tagged 0x50) runs as when it boots.
enum class FirmwarePersonality : std::uint8_t {
    Hostlink = 0,  // mass storage with the vendor commands, protocol `firmwareProtocol`
    Limited = 1,   // older mass-storage firmware (protocol major 2)
    Mtp = 2,       // an MTP device with the vendor operations
};

// Who the player is. Fixed at creation; saved with the state.
struct PlayerIdentity {
    Family family = Family::Heron;
    std::uint16_t chipMajorRevId = 0;   // Finch below the lowest Heron chip id
    std::uint16_t romRevId = 0;
    std::vector<std::uint8_t> serial;   // chip serial number bytes
    std::string usbSerial;              // USB serial string; empty: the chip serial as hex
    std::uint32_t externalRamMb = 0;
    std::uint32_t virtualRamMb = 0;
    std::uint8_t mediaType = 0;         // 0 NAND, 1 MMC/SD, 2 HDD, 3 RAM, 4 iNAND
    bool systemMedia = true;            // media info type 9
    std::uint64_t capacityBytes = 0;    // media capacity
    std::uint32_t pageSize = 2048;
    std::uint32_t nandManufacturer = 0; // low byte is the maker code
    std::array<std::uint8_t, 8> nandId{};
    std::uint32_t chipSelects = 1;
    std::uint32_t systemSectorSize = 2048;  // system and hidden drives
    std::uint32_t dataSectorSize = 512;     // data drives

    FirmwarePersonality personality = FirmwarePersonality::Hostlink;
    ProtocolVersion firmwareProtocol{4, 0};  // application firmware (hostlink or MTP)
    ProtocolVersion limitedProtocol{2, 6};   // when the personality is Limited
    ProtocolVersion updaterProtocol{4, 0};   // the updater firmware

    bool janusCorrupt = false;          // protected store starts corrupt

    // USB identity.
    std::uint16_t usbVendorId = 0;
    std::uint16_t usbProductId = 0;      // hostlink, limited and updater modes
    std::uint16_t mtpProductId = 0;      // MTP mode
    std::uint16_t recoveryVendorId = 0;  // recovery-class device
    std::uint16_t recoveryProductId = 0;
    std::uint16_t hidProductId = 0;      // HID recovery device (Osprey)
    std::uint16_t hidOutputReportLength = 1025;  // including the report id byte
    std::uint16_t hidInputReportLength = 65;
    std::string inquiryVendor = "Quillvex";          // hostlink/limited INQUIRY, 8 chars
    std::string inquiryProduct = "SDK Device      "; // 16 chars
    std::string inquiryRevision = "0001";
    std::string mtpManufacturer = "Quillvex";        // as the MTP device reports it
    std::string mtpCanonicalName;                    // empty: built from VID/PID and serial
};

// A plausible identity of each family, using the product's USB identifiers.
PlayerIdentity DefaultIdentity(Family family);

// Time the player takes for things, in milliseconds of the host's clock.
struct Timing {
    std::uint32_t reenumerationMs = 2500;   // leaving the bus until it is back after a reset
    std::uint32_t resetLeaveMs = 0;         // staying on the bus after acknowledging a reset
    std::uint32_t recoveryIdleRunMs = 1500; // recovery class: run the image this long after the last piece
    std::uint32_t janusInitMs = 4000;       // C1 41 takes this long
    std::uint32_t dataStoreInitMs = 3000;   // C1 43
    std::uint32_t eraseMediaMs = 200;       // C1 07
    // Bytes per second the bus carries in each mode (USB 2.0 high speed): bulk transfers of the
    // mass-storage modes and the recovery class, interrupt reports of the HID recovery device.
    // The host sleeps the time a command's data takes when it runs in real time.
    std::uint32_t massStorageBytesPerSec = 35000000;
    std::uint32_t recoveryBytesPerSec = 35000000;
    std::uint32_t hidBytesPerSec = 8192000;
};

// Microseconds that bytes take at a byte rate (0 for a rate of 0).
std::uint32_t TransferMicroseconds(std::uint64_t bytes, std::uint32_t bytesPerSec);

// One drive of the player's media allocation table.
struct DriveRecord {
    std::uint8_t number = 0;
    std::uint8_t type = 0;       // 0 data, 1 system, 2 hidden data
    std::uint8_t tag = 0;
    std::uint32_t sectorSize = 0;
    std::uint64_t sectors = 0;
    std::string imageId;         // key in the IMediaBacking
    Version3 componentVersion;   // drive info type 7
    Version3 productVersion;     // drive info type 8
    std::uint64_t SizeBytes() const { return sectors * sectorSize; }
};

// One entry of an allocation request (as C1 06 carries it).
struct AllocationRequest {
    std::uint8_t type = 0;
    std::uint8_t tag = 0;
    std::uint64_t sizeBytes = 0;  // 0: the player's default (hidden) or the remaining capacity (data)
};

// A mass-storage logical unit as the host enumerates it (one per data drive, at least one).
struct LunInfo {
    std::uint8_t lun = 0;
    bool hasMedium = false;       // false: no data drive behind it (media erased)
    std::uint8_t driveTag = 0;    // tag of the data drive behind it
    std::uint32_t blockSize = 0;
    std::uint64_t blockCount = 0;
};

// How the player shows itself on the bus in its current mode.
enum class UsbKind : std::uint8_t { None = 0, MassStorage, Mtp, RecoveryClass, Hid };
struct UsbIdentity {
    UsbKind kind = UsbKind::None;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string serialText;       // serial bytes as upper-case hex
    std::string inquiryVendor;    // mass storage: 8 characters
    std::string inquiryProduct;   // mass storage: 16 characters
    std::string inquiryRevision;  // mass storage: 4 characters
    std::string mtpManufacturer;  // MTP
    std::string mtpCanonicalName; // MTP: holds "vid_xxxx&pid_xxxx"
    std::uint16_t hidOutputReportLength = 0;
    std::uint16_t hidInputReportLength = 0;
};

// ---------------------------------------------------------------------------------------------
// Faults injected by rule. Each rule counts the events it matches and fires at the n-th one
// (and, with `times` > 1, at that many consecutive matches).
enum class FaultKind : std::uint8_t {
    DeviceError = 0,    // a SCSI command fails with CHECK CONDITION, sense key 9, `errorCode`
    Disconnect,         // the player leaves the bus during the command (it stays off until plugged)
    CorruptRead,        // a data-in command returns its bytes with one byte changed
    NoReturnAfterReset, // a reset (or a recovery image run) after which the player never returns
    RecoveryWriteShort, // a recovery-class piece completes with fewer bytes than sent
    RecoveryWriteNever, // a recovery-class piece never completes
    HidWriteShort,      // a HID report completes short
    HidWriteNever,      // a HID report never completes
    NoReturnAfterDownload, // the updater downloaded in recovery mode runs, and the player never returns
    NeverCompletes,     // a SCSI command is taken and never answered: the player holds its bulk
                        // pipe until the host resets it (the command has no effect)
};

struct FaultRule {
    FaultKind kind = FaultKind::DeviceError;
    int opcode = -1;             // SCSI opcode to match (0xC0, 0xC1, 0x28, ...); -1 any
    int commandCode = -1;        // vendor command code (CDB byte 1); -1 any
    std::uint32_t nth = 1;       // fires at the n-th matching event (1-based)
    std::uint32_t times = 1;     // and at this many matches in a row
    std::uint16_t errorCode = 0; // DeviceError: the 16-bit device error code
    std::uint32_t seen = 0;      // matching events so far (saved with the state)
};

// Text form, also the command-line form of `qvsim fault add`:
//   error[:OP[/CODE]]@N=0xCODE   e.g. error:C1/23@3=0x0107   error@5=0x0101
//   disconnect[:OP[/CODE]]@N     corrupt[:OP[/CODE]]@N        noreturn@N
//   recovery-short@N  recovery-never@N  hid-short@N  hid-never@N  download-noreturn@N
//   hang[:OP[/CODE]]@N
// (noreturn counts every reset and every run of a downloaded image; download-noreturn only
// the runs of a downloaded image.)
// An optional "xT" after N sets `times` (error:C0/13@2x3=0x010D). OP and CODE are hex.
bool ParseFaultRule(const std::string& text, FaultRule& out, std::string& error);
std::string FormatFaultRule(const FaultRule& rule);

// ---------------------------------------------------------------------------------------------
// Results of the USB entry points.

// The direction the host's command names for its data phase (the direction bit of the bulk-only
// command wrapper, the DataIn byte of a pass-through buffer). A command without data is sent
// with one too; the player's commands without data expect Out.
enum class HostDirection : std::uint8_t { Out = 0, In = 1 };

struct ScsiReply {
    bool delivered = true;       // false: no mass-storage device answered (host sees an OS error)
    std::uint8_t status = 0;     // 0 GOOD, 2 CHECK CONDITION
    std::array<std::uint8_t, 18> sense{};
    std::uint8_t senseLength = 0;   // 18 with CHECK CONDITION, else 0
    std::size_t dataInLength = 0;   // bytes placed into dataIn
    std::uint32_t busyMs = 0;       // how long the command keeps the player busy
    std::uint32_t transferUs = 0;   // how long its data phase keeps the bus busy
    bool completes = true;          // false: the player never answers (no status, no data)
};

enum class WriteOutcome : std::uint8_t {
    Done = 0,     // completed; `written` bytes
    Short,        // completed with fewer bytes than sent
    Never,        // never completes (the host's wait times out)
    Rejected,     // the device refused the transfer (stall): the host sees an I/O error
    NotPresent,   // no such device on the bus
};
struct WriteReply {
    WriteOutcome outcome = WriteOutcome::Done;
    std::size_t written = 0;
    std::uint32_t transferUs = 0;  // how long the written bytes keep the bus busy
};

struct MtpReply {
    bool delivered = true;        // false: no MTP device on the bus
    std::uint16_t responseCode = 0;
    std::uint32_t paramCount = 0;
    std::array<std::uint32_t, 5> params{};
};

// MTP response codes the player uses.
inline constexpr std::uint16_t kMtpOk = 0x2001;
inline constexpr std::uint16_t kMtpGeneralError = 0x2002;
inline constexpr std::uint16_t kMtpOperationNotSupported = 0x2005;
inline constexpr std::uint16_t kMtpParameterNotSupported = 0x2006;
inline constexpr std::uint16_t kMtpInvalidParameter = 0x201D;

// What the boot code finds in an image (a download, or the first bytes of a system drive).
enum class ImageKind : std::uint8_t { Unknown = 0, Application, Updater };
const char* ImageKindName(ImageKind k);  // "unknown", "application", "updater"

struct ImageFacts {
    bool intact = false;            // sealed, of its sealed length and its CRC-32 right
    rules::Refusal why{};           // when not intact: the check it failed
    ImageKind kind = ImageKind::Unknown;  // from the seal (also when not intact)
    std::uint32_t length = 0;       // the sealed length
    Version3 product;               // from the boot header's version words (binary layouts)
    Version3 component;
};

// The firmware the player runs in its current mode (none in recovery modes or off the bus).
struct RunningFirmware {
    bool running = false;
    bool fromRam = false;           // the updater a recovery download started
    ImageKind kind = ImageKind::Unknown;
    Version3 product;
    Version3 component;
};

// ---------------------------------------------------------------------------------------------

class Player {
public:
    // The backing must outlive the player.
    explicit Player(IMediaBacking& backing);
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // A new player with that identity, unallocated media, plugged in and in recovery mode of
    // its family (there is nothing to boot yet). nowMs is the host's time.
    void Create(const PlayerIdentity& identity, std::uint64_t nowMs);
    // Saves the whole state (identity, timing, mode, pending transitions, allocation table,
    // versions, Janus state, fault rules); drive bytes stay in the backing.
    void SaveState(std::ostream& out) const;
    // Loads a saved state; false with a reason when the text is not a valid state.
    bool LoadState(std::istream& in, std::string& error);
    // Increases on every change of the saved state: the host writes the state file when it moved.
    std::uint64_t ChangeCount() const { return m_changeCount; }

    const PlayerIdentity& Identity() const;
    Timing& Timings();  // adjustable; saved with the state
    void SetTimings(const Timing& t);

    // Time. Advance runs every transition that is due by nowMs (reboots, recovery image runs).
    void Advance(std::uint64_t nowMs);
    std::uint64_t Now() const;
    // Time of the next pending transition, or UINT64_MAX when none.
    std::uint64_t NextEventMs() const;
    // Completes pending transitions at once (used when a process picks up a saved player whose
    // clock it does not share).
    void FinishPending();

    // The cable. Unplug takes the player off the bus and drops what was pending; Plug powers it
    // up again: it boots the image on the drive tagged 0x50 (or falls into recovery mode),
    // arriving after the re-enumeration delay.
    void Plug();
    void Unplug();
    bool IsPlugged() const;
    // Boots at once, without the re-enumeration delay (for tools that set a player up):
    // Application boots the drive tagged 0x50, UpdaterDrive the one tagged 0xFE (each falls into
    // recovery mode when its image is missing or damaged), Recovery enters recovery mode.
    enum class BootSource : std::uint8_t { Application, UpdaterDrive, Recovery };
    void BootNow(BootSource source);

    Mode CurrentMode() const;           // Off while not on the bus
    bool IsPresent() const { return CurrentMode() != Mode::Off; }
    // The protocol version the running firmware reports (0.0 outside mass-storage modes).
    ProtocolVersion CurrentProtocol() const;
    UsbIdentity Usb() const;

    // Mass storage (hostlink, limited, updater). One LUN per data drive, at least one.
    std::vector<LunInfo> Luns() const;
    // One SCSI command. cdb is the CDB alone (its length matters); direction is the one the host
    // named; dataOut is the payload the host sends; dataIn is the room the host gives for data
    // from the device (its size is the transfer length). Data-in bytes past dataInLength are left
    // untouched.
    ScsiReply HandleScsi(std::uint8_t lun, std::span<const std::uint8_t> cdb, HostDirection direction,
                         std::span<const std::uint8_t> dataOut, std::span<std::uint8_t> dataIn);
    // The same with the direction a host names for these buffers: In when it gives room for data,
    // else Out.
    ScsiReply HandleScsi(std::uint8_t lun, std::span<const std::uint8_t> cdb,
                         std::span<const std::uint8_t> dataOut, std::span<std::uint8_t> dataIn) {
        return HandleScsi(lun, cdb, dataIn.empty() ? HostDirection::Out : HostDirection::In, dataOut, dataIn);
    }
    // The check that refused the last command, piece, report or image, and whether there was one
    // since the player was made or loaded or the refusals were forgotten (for tests and tools).
    bool LastRefusal(rules::Refusal& out) const;
    void ForgetRefusals();

    // MTP vendor operation (MTP mode only).
    MtpReply HandleMtp(std::uint16_t opcode, std::span<const std::uint32_t> params);

    // Recovery class (Finch, Heron): one write of a piece of the image.
    WriteReply RecoveryWrite(std::span<const std::uint8_t> piece);
    // HID recovery (Osprey): one output report, report id in byte 0.
    WriteReply HidWrite(std::span<const std::uint8_t> report);

    // Media, for the host's tools (qvsim) and tests; these bypass the USB protocol.
    const std::vector<DriveRecord>& Drives() const;
    const DriveRecord* FindDriveByTag(std::uint8_t tag) const;
    // Allocates like C1 06 (the media must be erased first, see EraseMedia); returns the device
    // error code, 0 on success.
    std::uint16_t Allocate(const std::vector<AllocationRequest>& request);
    std::uint16_t EraseMedia(bool keepJanus);
    std::uint16_t ReadDrive(std::uint8_t tag, std::uint64_t offset, std::uint8_t* out, std::size_t length);
    std::uint16_t WriteDrive(std::uint8_t tag, std::uint64_t offset, const std::uint8_t* data,
                             std::size_t length);
    std::uint16_t SetDriveVersions(std::uint8_t tag, const Version3& component, const Version3& product);
    // TRUE when the protected store reads as valid (GetJanusStatus answers 0).
    bool JanusValid() const;

    // Fault rules.
    void AddFault(const FaultRule& rule);
    const std::vector<FaultRule>& Faults() const;
    void ClearFaults();

    // The boot code's check of an image. A download must be exactly its sealed length
    // (exactLength); an image on a drive is followed by the rest of the drive.
    static ImageFacts CheckImage(std::span<const std::uint8_t> image, bool exactLength);
    // The same for the image on a system drive; not intact when there is no such drive.
    ImageFacts CheckDriveImage(std::uint8_t tag) const;
    // Test hook: with the check off the boot code runs any image with a boot header ("QVRX" or
    // "RSRC" at 20), as images made without the seal need. On by default; saved with the state.
    void SetImageCheck(bool on);
    bool ImageCheck() const;
    // What runs now: the application or updater booted from its drive, or the updater a
    // recovery download started, with the versions its image carries.
    RunningFirmware Running() const;

    struct State;  // defined in the implementation

private:
    void HandleStandard(std::uint8_t lun, std::span<const std::uint8_t> cdb,
                        std::span<const std::uint8_t> dataOut, std::span<std::uint8_t> dataIn,
                        ScsiReply& reply);
    void HandleVendor(std::span<const std::uint8_t> cdb, HostDirection direction,
                      std::span<const std::uint8_t> dataOut, std::span<std::uint8_t> dataIn, ScsiReply& reply);

    IMediaBacking& m_backing;
    std::unique_ptr<State> m_state;
    std::uint64_t m_changeCount = 0;
};

// Versions carried by a firmware component file (the layouts the updater knows), for tools that
// put a firmware file on a drive: the image bytes the drive receives and both versions. False
// when the text layout lacks its 0x1A "QVRX" marker.
bool ParseFirmwareFile(std::span<const std::uint8_t> file, std::vector<std::uint8_t>& image,
                       Version3& product, Version3& component);

}  // namespace qvemu
