// The player's table of logical drives: what it reports and what an allocation requests.
#pragma once

#include <cstdint>

// Drive types.
inline constexpr std::uint8_t kQvDriveTypeData = 0;        // the FAT volume the user sees
inline constexpr std::uint8_t kQvDriveTypeSystem = 1;      // a firmware image
inline constexpr std::uint8_t kQvDriveTypeHiddenData = 2;  // hidden data drive

// Tags the program relies on.
inline constexpr std::uint8_t kQvTagFirstSystemDrive = 0x50;  // always first in an allocation request
inline constexpr std::uint8_t kQvTagJanus = 0x0B;
inline constexpr std::uint8_t kQvTagSettings = 0x0C;
inline constexpr std::uint8_t kQvTagUpdater = 0xFE;  // the updater's own system drive
inline constexpr std::uint8_t kQvTagEmpty = 0xFF;    // an empty configuration entry
// Data drive n carries tag n * 16 + 0x0A.
constexpr std::uint8_t QvDataDriveTag(unsigned n) { return static_cast<std::uint8_t>(n * 16 + 0x0A); }

struct MediaAllocationEntry {
    std::uint8_t m_driveNumber = 0;
    std::uint8_t m_driveType = 0;
    std::uint8_t m_tag = 0;
    std::uint64_t m_sizeInBytes = 0;
};

struct MediaAllocationTable {
    static constexpr std::uint16_t kMaxEntries = 20;
    // Bytes of a reply holding kMaxEntries entries: a 16-bit count and 11 bytes per entry.
    static constexpr std::uint32_t kReplyBytes = 2 + 11 * kMaxEntries;

    std::uint16_t m_entryCount = 0;
    MediaAllocationEntry m_entries[kMaxEntries] = {};
};
