// The player's inner state, shared by the implementation files of the emulator (not part of the
// interface its hosts use).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "emulator/QvEmuPlayer.h"
#include "emulator/QvEmuRules.h"

namespace qvemu {

// What happens when the player comes back on the bus.
enum class Pending : std::uint8_t {
    None = 0,
    BootApplication,   // boot the drive tagged 0x50
    BootUpdaterDrive,  // boot the drive tagged 0xFE
    EnterRecovery,     // the boot ROM's recovery mode
    RunDownload,       // recovery class: the idle time after the last piece ran out
    UpdaterFromRam,    // a downloaded updater image came up
};

struct Player::State {
    IMediaBacking* backing = nullptr;
    std::uint64_t* changes = nullptr;

    PlayerIdentity id;
    Timing timing;
    bool plugged = true;
    bool hung = false;
    Mode mode = Mode::Off;
    ProtocolVersion protocol;
    Pending pending = Pending::None;
    std::uint64_t pendingAt = 0;
    // A reset acknowledged while the player stays on the bus a while (Timing::resetLeaveMs):
    // it leaves at leaveAt (0: none) and comes back with leaveNext.
    std::uint64_t leaveAt = 0;
    std::uint8_t leaveNext = 0;
    std::uint64_t now = 0;
    std::vector<DriveRecord> drives;
    std::uint32_t imageSerial = 0;
    bool janusOk = true;
    std::uint8_t lunCount = 0;
    std::vector<FaultRule> faults;
    bool imageCheck = true;       // the boot code runs only sealed, intact images
    RunningFirmware running;      // what runs in the current mode

    // Not saved: the last check that refused something (for tests and tools).
    bool refused = false;
    rules::Refusal lastRefusal{};

    // Not saved: what a USB reset or a reload would lose anyway.
    std::array<std::uint8_t, 18> lastSense{};
    std::vector<std::uint8_t> download;
    bool hidCommandSeen = false;
    std::uint32_t hidExpected = 0;

    void Touch() { ++*changes; }

    DriveRecord* DriveByNumber(std::uint8_t number);
    DriveRecord* DriveByTypeTag(std::uint8_t type, std::uint8_t tag);
    DriveRecord* DriveByTag(std::uint8_t tag);
    std::vector<const DriveRecord*> DataDrives() const;  // ascending tag

    // Boots or enters a mode now.
    void Arrive(Pending what);
    void EnterRecovery();
    // The image on the system drive with that tag, as the boot code reads it.
    ImageFacts DriveImage(std::uint8_t tag) const;
    // Whether the boot code runs a downloaded image, or the image on a drive, as the given kind;
    // a refusal is recorded.
    bool Boots(std::span<const std::uint8_t> image, ImageFacts& facts, ImageKind want);
    bool DriveBoots(std::uint8_t tag, ImageKind want, ImageFacts& facts);
    void Refuse(rules::Refusal why) {
        refused = true;
        lastRefusal = why;
    }
    // Leaves the bus after a reset; comes back with `next` after the re-enumeration delay
    // counted from `at` (unless a no-return rule fires).
    void LeaveBus(Pending next, std::uint64_t at);
    // A reset command acknowledged now: the player leaves the bus at once, or after
    // Timing::resetLeaveMs; a reset while it is already on its way out changes nothing.
    void AcknowledgeReset(Pending next);
    void RunDownloadedImage(std::uint64_t at);

    // Fault rules: counts the event for every rule of `kind` that matches; returns the rule that
    // fires, or null.
    FaultRule* Match(FaultKind kind, int opcode, int code);
};

// Big-endian and little-endian field access.
inline void PutBe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
inline void PutBe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
inline void PutBe64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}
inline void PutLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint16_t GetBe16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t GetBe32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint64_t GetBe64(const std::uint8_t* p) {
    return (std::uint64_t{GetBe32(p)} << 32) | GetBe32(p + 4);
}
inline std::uint32_t GetLe32(const std::uint8_t* p) {
    return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}
inline std::uint16_t GetLe16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// CRC-32 (IEEE 802.3, reflected, initial and final value 0xFFFFFFFF), as the image seal carries.
std::uint32_t ImageCrc32(std::span<const std::uint8_t> bytes);

}  // namespace qvemu
