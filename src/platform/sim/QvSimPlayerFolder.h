// One simulated player kept in a folder: "player.state" (the player's whole state as text),
// "images/" (its drive images, see FolderBacking), "views/" (the files of its mounted data
// volumes) and ".lock" (taken around every change, so that several processes can share the
// player). The state file is replaced atomically whenever the player's state changed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emulator/QvEmuPlayer.h"
#include "platform/sim/QvSimBacking.h"

namespace qvsim {

inline constexpr const char* kStateFileName = "player.state";

class PlayerFolder {
public:
    PlayerFolder();
    ~PlayerFolder();
    PlayerFolder(const PlayerFolder&) = delete;
    PlayerFolder& operator=(const PlayerFolder&) = delete;

    static bool IsPlayerFolder(const std::string& dir);

    // Opens an existing player and loads its state.
    bool Open(const std::string& dir, std::string& error);
    // Makes the folder (when missing) and a new player in it, in recovery mode, saved.
    bool Create(const std::string& dir, const qvemu::PlayerIdentity& identity, std::uint64_t nowMs,
                std::string& error);

    // Cross-process lock around a change (flock on ".lock"); nests.
    void Lock();
    void Unlock();
    // Reloads the state when another process replaced the state file since this one last read or
    // wrote it. Returns true when it reloaded. The folder is watched with inotify: the state file
    // is looked at only after the kernel reported a change of it (every time when the watch
    // could not be set up).
    bool Refresh(std::string& error);
    // Readable when the folder changed since the last Refresh (-1 without a watch).
    int ChangeFd() const { return m_watchFd; }
    // Writes the state file when the player changed since the last load or save.
    bool SaveIfChanged(std::string& error);
    bool Save(std::string& error);

    qvemu::Player& Player() { return *m_player; }
    FolderBacking& Backing() { return *m_backing; }
    const std::string& Dir() const { return m_dir; }
    // Folder holding the files of the data volume on an image (created on demand).
    std::string ViewFolder(const std::string& imageId) const;
    std::string ViewAttributeFile(const std::string& imageId) const;
    // Empties the view of an image (its files and their attributes).
    void ClearView(const std::string& imageId);

private:
    bool Load(std::string& error);
    bool StatState(struct stat& st) const;
    void Remember();
    void Watch();
    // Reads the changes reported so far; true when one may concern the state file.
    bool StateMayHaveChanged();

    std::string m_dir;
    std::unique_ptr<FolderBacking> m_backing;
    std::unique_ptr<qvemu::Player> m_player;
    int m_lockFd = -1;
    int m_watchFd = -1;
    int m_lockDepth = 0;
    std::uint64_t m_savedChange = 0;
    ino_t m_stateIno = 0;
    std::int64_t m_stateMtimeNs = 0;
    off_t m_stateSize = -1;
};

// Versions and image bytes of a firmware file (any of the four layouts); versions of the binary
// layouts decoded from their BCD words. False when the file is not a usable firmware file.
bool ReadFirmwareFile(const std::vector<std::uint8_t>& file, std::vector<std::uint8_t>& image,
                      qvemu::Version3& product, qvemu::Version3& component);
bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& out, std::string& error);

// How a new player is set up (qvsim create, tests).
struct PlayerSetup {
    qvemu::Family family = qvemu::Family::Heron;
    qvemu::Mode mode = qvemu::Mode::Hostlink;  // Hostlink, Limited, Updater, Mtp or Recovery
    bool protocolGiven = false;
    qvemu::ProtocolVersion protocol;           // of the firmware the mode runs
    std::vector<std::uint8_t> firmwareFile;    // written to the system drives 0x50, 0x60, 0x70
    std::vector<std::uint8_t> updaterFile;     // empty: no updater drive (0xFE)
    std::uint64_t capacityMiB = 0;             // 0: the family's default
    bool janusCorrupt = false;
    bool formatData = true;                    // a FAT file system on each data drive
    // Drive table to allocate; empty: the product's (data 0x0A, Janus 0x0B, settings 0x0C,
    // application images 0x50, 0x60, 0x70 of 5120 KiB, and 0xFE when an updater is given).
    std::vector<qvemu::AllocationRequest> allocation;
    // USB port path the player is plugged into ("1-3"); empty: from its place in the folder.
    std::string port;
    // Who the player is: its chip serial number and its USB serial string. Empty: made from
    // the player's folder, so that every player has an identity of its own.
    std::vector<std::uint8_t> serial;
    std::string usbSerial;
    // Applied to the identity before the player is created (tests).
    void (*adjust)(qvemu::PlayerIdentity&) = nullptr;
};

// The USB port of a player folder: the "port" file of the folder, set when the player was
// created; empty when there is none (the simulated computer then numbers the players).
inline constexpr const char* kPortFileName = "port";
std::string ReadPlayerPort(const std::string& dir);
bool WritePlayerPort(const std::string& dir, const std::string& port, std::string& error);

std::vector<qvemu::AllocationRequest> ProductAllocation(bool withUpdater, std::uint64_t updaterBytes);
bool CreatePlayer(const std::string& dir, const PlayerSetup& setup, std::uint64_t nowMs, std::string& error);
// The chip serial number and USB serial string a player made in dir gets when none is given:
// the family's prefix and a hash of the folder's absolute path.
std::vector<std::uint8_t> DefaultSerial(const std::string& dir);
std::string DefaultUsbSerial(const std::string& dir);

// Writes a master boot record with one FAT partition and an empty FAT16 (below 2 GiB) or FAT32
// file system over a data drive of the player. False with a reason on failure.
bool FormatDataDrive(qvemu::Player& player, std::uint8_t tag, std::string& error);

// Start sector and sector count of the first partition when sector 0 holds a partition table
// (and not a boot sector of a disk without one).
bool ParsePartitionTable(const std::uint8_t* sector0, std::uint64_t diskSectors, std::uint64_t& start,
                         std::uint64_t& count);
// FAT boot sector facts; false when the sector is not a FAT boot sector.
struct FatInfo {
    bool fat32 = false;
    std::uint32_t bytesPerSector = 0;
    std::uint32_t sectorsPerCluster = 0;
    std::uint64_t totalSectors = 0;
    std::uint64_t firstDataSector = 0;
    std::uint32_t serial = 0;
    std::string label;
};
bool ParseFatBootSector(const std::uint8_t* sector, FatInfo& out);

}  // namespace qvsim
