// The simulated computer: a backend whose devices are emulated players kept in folders, plus a
// fixed disk C:, a USB stick of another vendor and a card-reader slot of the first player.
//
// Letters: C: is the fixed disk; every other disk (each logical unit of a mass-storage device)
// takes the lowest free letter from D: when it appears and keeps it while present. Disk numbers
// (OpenDisk) follow the same rule from 0 (C: is disk 0). A volume is the disk's first partition
// when sector 0 holds a partition table (fixed when the volume is opened), else the whole disk.
// A player that resets leaves the bus and comes back after its re-enumeration delay: its disks,
// letters and handles go away and new ones appear, with Removal and Arrival notifications.
//
// Every service is safe to call from several threads. Device-change callbacks run on a thread
// of the simulated computer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulator/QvEmuPlayer.h"
#include "platform/QvPlatform.h"
#include "platform/sim/QvSimClock.h"

namespace qvsim {

struct Options {
    int osKind = 4;            // 2, 3, 4, 7 or 8
    bool mtpCapable = true;
    bool privileged = true;
    bool usbStick = true;      // a plain USB stick of another vendor, before the players
    bool cardReader = true;    // a card-reader slot on the first player in hostlink/limited mode
    bool otherHid = true;      // a HID device of another vendor
    bool otherMtp = true;      // an MTP device of another maker
    bool hidPathsUpperCase = false;
    double speed = 0;          // 0: virtual time; > 0: that many times real time
    bool watcher = true;       // a thread that follows real time and other processes
    std::string statsFile;     // written at the end: the clock's waits and the bus transfers
    std::string port;          // bound to this USB port: only the players plugged in there
};

struct SimEvent {
    std::uint64_t timeMs = 0;
    qvplat::DeviceChange change = qvplat::DeviceChange::Arrival;
    std::string device;        // "player 0 hostlink", "stick", ...
};

// What the program asked of the shell, for tests.
struct ShellRecord {
    int automountSaves = 0;
    int automountRestores = 0;
    bool automountDisabled = false;
    std::vector<char> mediaRemoved;
    std::vector<char> mediaInserted;
    int dismounts = 0;
    int releases = 0;
    std::string instanceLock;  // name held, empty when none
};

class SimComputer final : public qvplat::IBackend {
public:
    // folder: one player's folder, or a folder whose subfolders are players (it may be empty).
    explicit SimComputer(std::string folder, Options options = {});
    ~SimComputer() override;
    SimComputer(const SimComputer&) = delete;
    SimComputer& operator=(const SimComputer&) = delete;

    const char* Name() const override { return "sim"; }
    qvplat::IStorage& Storage() override;
    qvplat::IHid& Hid() override;
    qvplat::IRecovery& Recovery() override;
    qvplat::IMtp& Mtp() override;
    qvplat::IShell& Shell() override;
    qvplat::IClock& Clock() override { return m_clock; }
    SimClock& GetClock() { return m_clock; }
    int BindToPort(const std::string& port) override;
    std::string BoundPort() const override;

    // --- hooks for tests ---
    // Runs every transition that is due by now (the clock's sleeps do this by themselves).
    void Pump();
    // Looks for player folders that appeared since the start.
    void Rescan();
    // The volumes' files cannot be reached (EACCES), as for a user who may not mount them.
    void RefuseVolumeFiles(bool refuse);
    std::size_t PlayerCount();
    std::string PlayerFolderPath(std::size_t index);
    // USB port path of a player: its folder's port file, else "1-<n>" for the n-th player
    // folder (in name order) from 1.
    std::string PlayerPort(std::size_t index);
    qvemu::Mode PlayerMode(std::size_t index);
    // Runs f on a player under its lock; saves the state and raises notifications afterwards.
    void WithPlayer(std::size_t index, const std::function<void(qvemu::Player&)>& f);
    // Letters of a player's disks, in logical-unit order (empty while it is not a mass-storage device).
    std::vector<char> PlayerLetters(std::size_t index);
    std::vector<SimEvent> Events();
    void ClearEvents();
    ShellRecord ShellLog();
    // A volume held open by another program: its lock fails with EBUSY.
    void SetVolumeBusy(char letter, bool busy);
    // The boot code of a player runs only sealed, intact images (what the kit's image maker
    // writes); tests that give a player raw images turn the check off. Saved with the player.
    void SetImageCheck(std::size_t index, bool on);
    // Waits until every notification raised so far has been delivered to the callbacks.
    void FlushNotifications();

    struct Impl;

private:
    SimClock m_clock;
    std::unique_ptr<Impl> m_impl;
};

// The backend selected by the environment: the simulated computer when QVUPDATER_SIM names a
// folder (QVUPDATER_SIM_SPEED, QVUPDATER_SIM_OS, QVUPDATER_SIM_MTP, QVUPDATER_SIM_EXTRAS tune
// it; QVUPDATER_SIM_STATS names a file for its statistics), else nullptr.
std::unique_ptr<qvplat::IBackend> CreateBackendFromEnvironment();
// Options from those variables.
Options OptionsFromEnvironment();

}  // namespace qvsim
