// What a connected player offers and how its protected content is kept, read from two facts:
// the protocol version its running firmware answers with, and the flags word of the firmware
// image the program is about to write. Every protocol and firmware-flag decision of the
// device, the engine and the window asks one of these queries, so that a new protocol or a new
// firmware flag changes this one place.
#pragma once

#include <cstdint>

class CQvPlayerFacts {
public:
    // Bit of the firmware flags word: the firmware keeps a protected-content store of its own
    // (a Janus drive with its protected files) on a player whose protocol no longer reports
    // the store's state itself.
    static constexpr std::uint16_t kFlagProtectedStore = 0x0100;

    constexpr CQvPlayerFacts() = default;
    constexpr CQvPlayerFacts(std::uint8_t major, std::uint8_t minor, std::uint16_t firmwareFlags)
        : m_major(major), m_minor(minor), m_firmwareFlags(firmwareFlags) {}

    constexpr std::uint8_t ProtocolMajor() const { return m_major; }
    constexpr std::uint8_t ProtocolMinor() const { return m_minor; }
    constexpr std::uint16_t FirmwareFlags() const { return m_firmwareFlags; }

    // ---- commands the running firmware takes ------------------------------------------------
    // The resets into recovery and updater mode.
    constexpr bool TakesResetCommands() const { return m_major >= 3; }
    // Page size, NAND maker, NAND id, chip selects and the RAM sizes.
    constexpr bool OffersNandDetails() const { return m_major == 3 || m_major >= 5; }
    // The chip serial number (the same firmware generations as the NAND details).
    constexpr bool OffersSerialNumber() const { return OffersNandDetails(); }
    // Whether the protected store can be kept after this update is answered by these two
    // protocol generations only; the others are taken to have an intact one.
    constexpr bool ReportsJanusStatus() const { return m_major == 4 || m_major == 5; }
    // The protected-store commands (Janus and DataStore initialization) and the protected
    // files on the data volume; older players have neither, and these steps are done at once.
    constexpr bool TakesStoreCommands() const { return m_major >= 4; }

    // ---- what an update run does with the store ------------------------------------------------
    // Players without store commands keep their hidden drives' content in the images: a format
    // rewrites those drives too.
    constexpr bool FormatRewritesHiddenDrives() const { return !TakesStoreCommands(); }
    // Up to protocol 5 the run itself saves the protected files and initializes the stores
    // after an erase or a format.
    constexpr bool RunInitializesStores() const { return m_major < 6; }
    // From protocol 6 on the firmware flags say whether there is a store to keep: the
    // protected files are saved and restored, and a full erase is followed by a second pass
    // that initializes the store once the player is back in updater mode.
    constexpr bool KeepsProtectedFiles() const { return !RunInitializesStores() && FirmwareKeepsStore(); }
    // The Janus drive gets its image, unless a protocol 6 firmware keeps no store at all.
    constexpr bool WritesJanusDrive() const { return RunInitializesStores() || FirmwareKeepsStore(); }
    // A format counts the store's steps in the overall progress.
    constexpr bool CountsStoreSteps() const { return ReportsJanusStatus() || KeepsProtectedFiles(); }
    // After the reset of the second pass, an updater answering minor version 1 takes the
    // store initializations.
    constexpr bool TakesSecondPass() const { return m_minor == 1; }

private:
    constexpr bool FirmwareKeepsStore() const { return (m_firmwareFlags & kFlagProtectedStore) != 0; }

    std::uint8_t m_major = 0;
    std::uint8_t m_minor = 0;
    std::uint16_t m_firmwareFlags = 0;
};
