/*
 * Simulates a whole computer with a fixed disk, optional foreign devices and emulated players,
 * each kept in a folder that other processes may share. A call from the program brings the players
 * up to the clock's time, sends a command to the device behind a handle, and derives the present
 * disks and notifications from the players' new modes. State is changed under one mutex, while the
 * time a command costs is slept after that mutex is released. One thread delivers notifications,
 * and an optional second one watches the folders and wakes for transitions due while nobody calls.
 */
#include "platform/sim/QvSimComputer.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "emulator/QvEmuRules.h"
#include "platform/QvHostFile.h"
#include "platform/sim/QvSimPlayerFolder.h"
#include "platform/QvLittleEndian.h"

namespace qvsim {
namespace fs = std::filesystem;
using qvemu::Mode;
using qvplat::DeviceChange;
using qvplat::Handle;

namespace {

constexpr std::uint16_t kOtherVendorId = 0xF0F0;  // the made-up vendor of the other devices
constexpr const char* kHidClass = "{4d1e55b2-f16f-11cf-88cb-001111000030}";
constexpr const char* kRecoveryClass = "{a441a6e1-ec62-46fb-9989-2cd78f1aaa34}";
// The most bytes TransferLocked puts in one SCSI command, rounded down there to whole blocks. It
// is 128 blocks of 512 bytes or 32 blocks of 2048.
constexpr std::size_t kIoChunk = 65536;
// How long the system waits for a pass-through command without a time-out of its own, and for a
// block of the disk driver, before it gives up and resets the device.
constexpr std::uint32_t kDefaultCommandTimeoutMs = 60000;
constexpr std::uint32_t kDiskCommandTimeoutMs = 30000;

using qvle::Get32;
using qvle::Put32;
// SCSI fields are big-endian, unlike the pass-through header and the partition table, which go
// through Get32 and Put32. The value 0x00012345 is stored as 00 01 23 45.
void PutBe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
std::string Upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
char UpperLetter(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// Builds fixed-format sense data with status CHECK CONDITION. Byte 7 counts the bytes that follow
// it, so 10 there makes 18 in all, which is the length reported.
void Sense(qvemu::ScsiReply& r, std::uint8_t key, std::uint8_t asc) {
    r.status = 2;
    r.sense = {};
    r.sense[0] = 0x70;
    r.sense[2] = key;
    r.sense[7] = 10;
    r.sense[12] = asc;
    r.senseLength = 18;
}

// A plain disk in memory (the fixed disk, the stick, the card in the reader).
struct MemDisk {
    qvemu::MemoryBacking mem;
    std::uint64_t blocks = 0;
    std::string vendor, product, revision;
    std::uint8_t peripheralType = 0;
    bool removable = true;
    void Init(std::uint64_t bytes, const char* v, const char* p, bool rem) {
        blocks = bytes / 512;
        vendor = v;
        product = p;
        revision = "1.00";
        removable = rem;
        // The name "disk" is the one MemScsi reads and writes under, so the two must stay the
        // same.
        mem.CreateImage("disk", bytes);
    }
};

// What a plain disk answers: INQUIRY, TEST UNIT READY, READ CAPACITY(10), READ(10), WRITE(10);
// everything else, vendor commands included, is an invalid opcode.
qvemu::ScsiReply MemScsi(MemDisk& d, std::span<const std::uint8_t> cdb, std::span<const std::uint8_t> out,
                         std::span<std::uint8_t> in) {
    qvemu::ScsiReply r;
    if (cdb.empty()) {
        Sense(r, 5, 0x20);
        return r;
    }
    switch (cdb[0]) {
        case 0x00: return r;
        case 0x12: {
            // A disk refuses an INQUIRY with a control byte the way the player does.
            if (cdb.size() != 6 || cdb[5] != 0) {
                const auto& rule = qvemu::rules::RuleOf(qvemu::rules::Refusal::InquiryControl);
                Sense(r, rule.key, rule.asc);
                return r;
            }
            std::uint8_t inq[96] = {};
            inq[0] = d.peripheralType;
            inq[1] = d.removable ? 0x80 : 0;
            inq[2] = 5;
            inq[3] = 2;
            // Byte 4 counts the bytes after itself: 5 + 91 is the 96 of the whole array.
            inq[4] = 91;
            auto put = [&](std::size_t off, const std::string& s, std::size_t n) {
                // Short strings are padded with spaces and long ones cut, as the fixed INQUIRY
                // fields have no terminator.
                for (std::size_t i = 0; i < n; ++i) inq[off + i] = i < s.size() ? static_cast<std::uint8_t>(s[i]) : ' ';
            };
            put(8, d.vendor, 8);
            put(16, d.product, 16);
            put(32, d.revision, 4);
            // A host that asks for less gets only the front of the reply, and the returned length
            // says how much that was.
            const std::size_t n = std::min<std::size_t>(in.size(), sizeof inq);
            std::memcpy(in.data(), inq, n);
            r.dataInLength = n;
            return r;
        }
        case 0x25: {
            if (cdb.size() != 10 || in.size() < 8) {
                Sense(r, 5, 0x24);
                return r;
            }
            // READ CAPACITY reports the last block's address, not the count: the 64 MiB stick has
            // 131072 blocks and answers 131071.
            PutBe32(in.data(), static_cast<std::uint32_t>(d.blocks - 1));
            PutBe32(in.data() + 4, 512);
            r.dataInLength = 8;
            return r;
        }
        case 0x28:
        case 0x2A: {
            if (cdb.size() != 10) {
                Sense(r, 5, 0x24);
                return r;
            }
            const std::uint32_t lba = (std::uint32_t{cdb[2]} << 24) | (cdb[3] << 16) | (cdb[4] << 8) | cdb[5];
            const std::uint32_t count = (cdb[7] << 8) | cdb[8];
            const std::size_t bytes = std::size_t{count} * 512;
            // The sum is made in 64 bits, so a start near 0xFFFFFFFF cannot wrap round and pass as
            // a small address.
            if (std::uint64_t{lba} + count > d.blocks) {
                Sense(r, 5, 0x21);
                return r;
            }
            if (cdb[0] == 0x28) {
                // The host's buffer has to match the command's block count exactly. A count of 2
                // needs 1024 bytes, and any other size is refused before data moves.
                if (in.size() != bytes) {
                    Sense(r, 5, 0x24);
                    return r;
                }
                d.mem.ReadImage("disk", std::uint64_t{lba} * 512, in.data(), bytes);
                r.dataInLength = bytes;
            } else {
                if (out.size() != bytes) {
                    Sense(r, 5, 0x24);
                    return r;
                }
                d.mem.WriteImage("disk", std::uint64_t{lba} * 512, out.data(), bytes);
            }
            return r;
        }
        default:
            Sense(r, 5, 0x20);
            return r;
    }
}

enum class DiskKind { Fixed, Stick, PlayerLun, CardReader };

// One disk that is present now. The key is its identity: RefreshLocked compares keys to decide
// what came and went. A letter of 0 and an index of -1 mean that none has been given out yet, and
// player stays -1 for the disks that belong to no player.
struct DiskEntry {
    std::string key;
    DiskKind kind = DiskKind::Fixed;
    int player = -1;
    std::uint8_t lun = 0;
    char letter = 0;
    int index = -1;
    std::uint64_t serial = 0;
    Handle lockedBy = qvplat::kInvalidHandle;
};

enum class HandleKind { Volume, Disk, Hid, Recovery, Mtp };

// A handle names its device by key and holds no pointer, because the disk list is rebuilt as
// devices come and go. Each use looks the key up again, and a key that is no longer found means
// that the device has left.
struct HandleEntry {
    HandleKind kind = HandleKind::Volume;
    std::string key;           // disk key, or the device key of a HID, recovery or MTP handle
    std::uint64_t base = 0;    // bytes: where the volume starts on its disk
    std::uint64_t length = 0;  // bytes the handle reaches
};

struct PlayerSlot {
    std::string dir;
    std::string port;
    std::unique_ptr<PlayerFolder> folder;
    std::int64_t delta = 0;    // player time = clock + delta
    Mode lastMode = Mode::Off;
    // Goes up each time the player appears on the bus in a new mode. It is part of the disk and
    // device keys, so handles from an earlier appearance no longer match.
    std::uint64_t arrivals = 0;
    std::vector<bool> lastMedia;
    std::uint64_t loads = 0;   // times the state was read again from the folder
};

// What the present disks were last derived from: each player's mode and state.
struct RefreshMark {
    const PlayerFolder* folder = nullptr;
    std::uint64_t changes = 0;
    // Compared as well as the change count, since a state read again from the folder need not
    // differ in that count.
    std::uint64_t loads = 0;
    Mode mode = Mode::Off;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

struct SimServices;

// Holds all the state and does the work behind every service. Storage and shell are implemented
// directly, the other three through the adapters further down. Methods whose names end in Locked
// expect mu to be held, and so do the helpers that touch players, disks or handles without
// locking, such as Begin, End, Send and DiskOf.
struct SimComputer::Impl final : qvplat::IStorage, qvplat::IShell {
    // The type is only declared at this point. That is why the destructor of Impl is defined after
    // SimServices, where the pointer can be destroyed.
    std::unique_ptr<SimServices> services;
    SimClock& clock;
    Options options;
    std::string root;
    std::string privateDir;
    bool singlePlayer = false;

    // Guards players, disks, handles and the shell record. Where mu and nmu are both needed, mu is
    // taken first, as in Raise and Bind; taking them the other way round could deadlock. The mutex
    // is not recursive, so nothing that holds it may sleep on the clock, whose tick hook locks it
    // again.
    std::mutex mu;
    std::vector<PlayerSlot> players;
    MemDisk fixed, stick, card;
    std::vector<DiskEntry> disks;  // present disks
    // Each disk entry takes the next number when it is created, and GetVolumeName builds the
    // volume's name from it. A disk that left and came back therefore has another volume name.
    std::uint64_t nextSerial = 1;
    std::map<Handle, HandleEntry> handles;
    Handle nextHandle = 100;
    // Letters that LockVolume refuses with EBUSY, as if another program had files open there.
    std::set<char> busyLetters;
    std::map<std::string, std::uint32_t> hostAttributes;  // files outside the volumes
    ShellRecord shell;
    std::vector<SimEvent> events;
    std::function<void()> raiseHandler;
    int instanceFd = -1;
    std::string instanceName;

    // Notifications.
    std::mutex nmu;
    std::condition_variable ncv;
    std::deque<DeviceChange> pending;
    // True while a change already taken from the queue is being handed to the callbacks, so that
    // Flush does not mistake an empty queue for finished delivery.
    bool delivering = false;
    bool stopping = false;
    std::map<int, std::function<void(DeviceChange)>> callbacks;
    int nextCallback = 1;
    std::thread notifier, watcher;

    // The watcher sleeps in poll(): on the players' folders, on the root folder (new players,
    // raise requests), and on wakeFd, which is signalled when a transition is scheduled earlier
    // than the one it waits for, and to stop it.
    int wakeFd = -1;
    int dirWatchFd = -1;
    // Clock time of the transition the watcher currently sleeps towards. The largest value means
    // none, so the first transition scheduled after that wakes it.
    std::atomic<std::uint64_t> watcherDeadline{UINT64_MAX};
    std::uint64_t scsiCommands = 0;  // under mu
    // The buses the players' transfers share with every other process (a scaled clock only).
    std::mutex busMutex;
    std::map<std::string, std::unique_ptr<SharedBus>> buses;
    bool refuseVolumeFiles = false;  // RefuseVolumeFiles; under mu
    bool refreshed = false;
    std::vector<RefreshMark> lastRefresh;
    std::uint64_t startMs = 0;

    Impl(SimClock& c, std::string folder, Options o) : clock(c), options(o), root(std::move(folder)) {
        // mkdtemp writes the chosen name into its argument, hence an array and not a string
        // literal. When it fails, privateDir stays empty.
        char temp[] = "/tmp/qvsim-host-XXXXXX";
        if (::mkdtemp(temp)) privateDir = temp;
        fixed.Init(256ull << 20, "ATA", "QVSIM FIXED DISK", false);
        stick.Init(64ull << 20, "Generic", "USB Flash Disk", true);
        card.Init(32ull << 20, "", "", true);
        std::lock_guard<std::mutex> lock(mu);
        // The given folder may itself be a player, in which case it is the only one and no
        // subfolders are searched.
        singlePlayer = PlayerFolder::IsPlayerFolder(root);
        ScanLocked();
        RefreshLocked();
        // What is there at start was there before: no notifications for it.
        events.clear();
        pending.clear();
    }

    ~Impl() override;
    // The flag is set under the mutex the notifier waits with, so the wake-up cannot be missed.
    // The watcher is joined first, and the notifier still delivers what is queued before it ends.
    // A second call does nothing more, because the threads are no longer joinable; both
    // SimComputer's destructor and Impl's make one.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(nmu);
            stopping = true;
        }
        ncv.notify_all();
        Wake();
        if (watcher.joinable()) watcher.join();
        if (notifier.joinable()) notifier.join();
    }

    void Start() {
        startMs = clock.NowMs();
        notifier = std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "qvsim-notify");
            NotifierLoop();
        });
        if (options.watcher) {
            // Both descriptors are opened before the thread starts, as the watcher loop reads them
            // without a lock.
            wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            dirWatchFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            // If the root cannot be watched, the descriptor is given up at once, and its value of
            // -1 sends the watcher into its fallback of looking at short intervals.
            if (dirWatchFd >= 0 && ::inotify_add_watch(dirWatchFd, root.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
                ::close(dirWatchFd);
                dirWatchFd = -1;
            }
            {
                std::lock_guard<std::mutex> lock(mu);
                WatchCandidatesLocked();
            }
            watcher = std::thread([this] {
                ::pthread_setname_np(::pthread_self(), "qvsim-watch");
                WatcherLoop();
            });
        }
    }

    // An eventfd adds up what is written to it, so several wake-ups before the watcher runs merge
    // into one. Without a watcher there is no descriptor and nothing to do.
    void Wake() {
        if (wakeFd < 0) return;
        const std::uint64_t one = 1;
        (void)!::write(wakeFd, &one, sizeof one);
    }

    // Subfolders of the root that may become players: watched until their state file appears.
    void WatchCandidatesLocked() {
        if (dirWatchFd < 0 || singlePlayer) return;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(root, ec)) {
            // Folders that are players already are left out, as the watcher polls their own
            // descriptors. Adding a watch again for the same folder only renews it, so this may
            // run after every scan.
            if (!e.is_directory(ec) || PlayerFolder::IsPlayerFolder(e.path().string())) continue;
            (void)::inotify_add_watch(dirWatchFd, e.path().c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR);
        }
    }

    // What the statistics file records (QVUPDATER_SIM_STATS): the waits and transfers a run
    // asked of the clock, for the benchmarks.
    void WriteStatistics() {
        // Called once the threads have stopped. The elapsed time is in clock time since Start, so
        // on a virtual clock it includes what was skipped.
        if (options.statsFile.empty()) return;
        std::ofstream out(options.statsFile, std::ios::trunc);
        std::lock_guard<std::mutex> lock(mu);
        out << "speed " << options.speed << "\n"
            << "elapsed_ms " << (clock.NowMs() - startMs) << "\n"
            << "skipped_ms " << clock.SkippedMs() << "\n"
            << "transfer_us " << clock.TransferUs() << "\n"
            << "waiting_ms " << clock.WaitingMs() << "\n"
            << "scsi_commands " << scsiCommands << "\n";
    }

    // --- players --------------------------------------------------------------------------

    void ScanLocked() {
        // Only adds players. Those already known keep their slot and thus their index, which disk
        // keys and device keys are built from.
        std::vector<std::string> dirs;
        if (singlePlayer) {
            dirs.push_back(root);
        } else {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(root, ec)) {
                if (e.is_directory(ec) && PlayerFolder::IsPlayerFolder(e.path().string())) dirs.push_back(e.path().string());
            }
            // A directory listing has no fixed order. Sorting gives the same numbering on each
            // run, and the default ports below depend on it.
            std::sort(dirs.begin(), dirs.end());
        }
        for (std::size_t n = 0; n < dirs.size(); ++n) {
            const std::string& d = dirs[n];
            const bool known = std::any_of(players.begin(), players.end(), [&](const PlayerSlot& s) { return s.dir == d; });
            if (known) continue;
            std::string port = ReadPlayerPort(d);
            // A folder that names no port gets one from its place in the sorted list: the third
            // becomes "1-3". Known players and folders bound elsewhere count towards that place
            // too.
            if (port.empty()) port = "1-" + std::to_string(n + 1);
            // Bound to a port: the players plugged in elsewhere are not on this computer's bus.
            if (!options.port.empty() && !qvplat::IsBelowPort(port, options.port)) continue;
            PlayerSlot slot;
            slot.dir = d;
            slot.port = port;
            slot.folder = std::make_unique<PlayerFolder>();
            std::string error;
            // A folder that cannot be opened is reported and left out, but the others still load.
            // As it has no slot, the next scan tries it again.
            if (!slot.folder->Open(d, error)) {
                std::fprintf(stderr, "qvsim: %s\n", error.c_str());
                continue;
            }
            Adopt(slot);
            players.push_back(std::move(slot));
        }
    }

    // A player loaded from its folder keeps its own time: the clock is shifted for it so that
    // its pending transitions stay as far in the future as they were.
    void Adopt(PlayerSlot& slot) {
        const std::uint64_t now = clock.NowMs();
        const std::uint64_t playerNow = slot.folder->Player().Now();
        // A player at 50000 loaded when the clock shows 20000 gets a shift of 30000. One that is
        // behind the clock gets 0, so the next Begin carries it forward to the clock's time.
        slot.delta = playerNow > now ? static_cast<std::int64_t>(playerNow - now) : 0;
    }

    std::uint64_t PlayerTime(const PlayerSlot& slot) { return clock.NowMs() + static_cast<std::uint64_t>(slot.delta); }

    // Opens a working section on a player: take the folder's lock, read the state again if another
    // process changed it, then advance it to the present. Every Begin needs its End, which saves
    // and unlocks. Commands sent outside such a pair would work on an old state, and their effects
    // would not be saved at that point.
    void Begin(PlayerSlot& slot) {
        slot.folder->Lock();
        std::string error;
        if (slot.folder->Refresh(error)) {
            Adopt(slot);
            ++slot.loads;
            // A player moved to another port (its port file rewritten while it was unplugged)
            // is found there once it is plugged in again. A computer bound to a port keeps the
            // players it found there.
            const std::string port = ReadPlayerPort(slot.dir);
            if (!port.empty() && (options.port.empty() || qvplat::IsBelowPort(port, options.port))) slot.port = port;
        }
        slot.folder->Player().Advance(PlayerTime(slot));
    }

    void End(PlayerSlot& slot) {
        std::string error;
        // Saving comes before unlocking, so the next process to take the folder lock finds this
        // state. A failed save is only reported, and the folder is unlocked all the same.
        if (!slot.folder->SaveIfChanged(error)) std::fprintf(stderr, "qvsim: %s\n", error.c_str());
        slot.folder->Unlock();
        // A transition due before the one the watcher sleeps towards wakes it.
        const std::uint64_t at = EventTime(slot);
        if (at < watcherDeadline.load()) Wake();
    }

    // Clock time of a player's next transition, UINT64_MAX when none.
    static std::uint64_t EventTime(PlayerSlot& slot) {
        const std::uint64_t next = slot.folder->Player().NextEventMs();
        if (next == UINT64_MAX) return next;
        const std::uint64_t delta = static_cast<std::uint64_t>(slot.delta);
        // Turns player time back into clock time. With a shift of 30000, an event at 53000 is due
        // at 23000, and one at 30000 or before is due at once.
        return next > delta ? next - delta : 0;
    }

    // Brings every player up to the present and then the disks in line with them. The empty Begin
    // and End pair does real work: it reloads, advances and saves.
    void PumpLocked() {
        for (auto& slot : players) {
            Begin(slot);
            End(slot);
        }
        RefreshLocked();
    }

    // --- devices --------------------------------------------------------------------------

    static const char* DescribeMode(Mode m) { return qvemu::ModeName(m); }

    // Records the change for Events and queues it for the notifier thread. The callbacks are not
    // called from here because mu is held, and one that asked the computer anything would lock up.
    void Raise(DeviceChange change, const std::string& what) {
        events.push_back({clock.NowMs(), change, what});
        {
            std::lock_guard<std::mutex> lock(nmu);
            pending.push_back(change);
        }
        ncv.notify_all();
    }

    // Brings the present disks in line with the devices and raises the notifications.
    void RefreshLocked() {
        // Nothing to do while no player changed since the last time (the common case: after
        // every command).
        bool same = refreshed && lastRefresh.size() == players.size();
        for (std::size_t i = 0; same && i < players.size(); ++i) {
            const PlayerSlot& slot = players[i];
            const RefreshMark& m = lastRefresh[i];
            // All four must match before the work is skipped. The folder pointer tells a replaced
            // slot from the old one, which a count alone might not.
            same = m.folder == slot.folder.get() && m.changes == slot.folder->Player().ChangeCount() &&
                   m.loads == slot.loads && m.mode == slot.folder->Player().CurrentMode();
        }
        if (same) return;
        refreshed = true;
        lastRefresh.resize(players.size());
        for (std::size_t i = 0; i < players.size(); ++i) {
            PlayerSlot& slot = players[i];
            lastRefresh[i] = {slot.folder.get(), slot.folder->Player().ChangeCount(), slot.loads,
                              slot.folder->Player().CurrentMode()};
        }
        struct Want {
            std::string key;
            DiskKind kind;
            int player;
            std::uint8_t lun;
        };
        // The full list of disks that should exist now. The rest of the method compares it by key
        // with the disks that do exist, removes the surplus and creates the missing ones.
        std::vector<Want> want;
        want.push_back({"fixed", DiskKind::Fixed, -1, 0});
        if (options.usbStick) want.push_back({"stick", DiskKind::Stick, -1, 0});
        for (std::size_t i = 0; i < players.size(); ++i) {
            PlayerSlot& s = players[i];
            qvemu::Player& p = s.folder->Player();
            const Mode m = p.CurrentMode();
            const auto luns = p.Luns();
            std::vector<bool> media;
            for (const auto& l : luns) media.push_back(l.hasMedium);
            const std::string name = "player " + std::to_string(i) + " ";
            // A change of mode is reported as the old device leaving and the new one arriving, in
            // that order; either half is left out when that side is Off. A change of media is
            // reported only while the mode stayed the same.
            if (m != s.lastMode) {
                if (s.lastMode != Mode::Off) Raise(DeviceChange::Removal, name + DescribeMode(s.lastMode));
                if (m != Mode::Off) {
                    ++s.arrivals;
                    Raise(DeviceChange::Arrival, name + DescribeMode(m));
                }
                s.lastMode = m;
            } else if (media != s.lastMedia && m != Mode::Off) {
                Raise(DeviceChange::MediaChange, name + "media");
            }
            s.lastMedia = media;
            // The arrival count was raised above if the player changed mode, so all its disks get
            // new keys: "p0.1.lun0" becomes "p0.2.lun0". The old entries then disappear together
            // with their locks, and handles to them fail.
            const std::string base = "p" + std::to_string(i) + "." + std::to_string(s.arrivals) + ".";
            for (const auto& l : luns) want.push_back({base + "lun" + std::to_string(l.lun), DiskKind::PlayerLun, static_cast<int>(i), l.lun});
            if (options.cardReader && i == 0 && (m == Mode::Hostlink || m == Mode::Limited)) {
                want.push_back({base + "card", DiskKind::CardReader, 0, 0});
            }
        }
        // Gone.
        disks.erase(std::remove_if(disks.begin(), disks.end(),
                                   [&](const DiskEntry& d) {
                                       return std::none_of(want.begin(), want.end(), [&](const Want& w) { return w.key == d.key; });
                                   }),
                    disks.end());
        // New.
        for (const auto& w : want) {
            // Disks that stay keep their letter, index and lock. The departed ones were erased
            // first, so a player that comes back can be given the letter it just freed.
            if (std::any_of(disks.begin(), disks.end(), [&](const DiskEntry& d) { return d.key == w.key; })) continue;
            DiskEntry d;
            d.key = w.key;
            d.kind = w.kind;
            d.player = w.player;
            d.lun = w.lun;
            d.serial = nextSerial++;
            if (w.kind == DiskKind::Fixed) {
                d.letter = 'C';
                d.index = 0;
            } else {
                // The lowest free letter from D on is taken. With the fixed disk on C and the
                // stick on D, the first unit of a player gets E.
                for (char c = 'D'; c <= 'Z' && !d.letter; ++c) {
                    if (std::none_of(disks.begin(), disks.end(), [&](const DiskEntry& x) { return x.letter == c; })) d.letter = c;
                }
                // Numbers start at 1 here, as 0 belongs to the fixed disk. The search ends at the
                // first number that no present disk uses.
                for (int n = 1; d.index < 0; ++n) {
                    if (std::none_of(disks.begin(), disks.end(), [&](const DiskEntry& x) { return x.index == n; })) d.index = n;
                }
            }
            disks.push_back(d);
        }
    }

    DiskEntry* DiskByLetter(char letter) {
        letter = UpperLetter(letter);
        for (auto& d : disks) {
            if (d.letter == letter) return &d;
        }
        return nullptr;
    }
    // The pointer is good only until the next RefreshLocked, which may erase entries or move them
    // in memory. Callers that go on afterwards keep the key and look it up again.
    DiskEntry* DiskByKey(const std::string& key) {
        for (auto& d : disks) {
            if (d.key == key) return &d;
        }
        return nullptr;
    }
    // Gives null for an unknown handle, one of another kind, and one whose disk has left. Callers
    // test the handle map first, so that they can answer EBADF for the first case and ENODEV for
    // the last.
    DiskEntry* DiskOf(Handle h, HandleEntry** entry) {
        auto it = handles.find(h);
        if (it == handles.end()) return nullptr;
        if (it->second.kind != HandleKind::Volume && it->second.kind != HandleKind::Disk) return nullptr;
        if (entry) *entry = &it->second;
        return DiskByKey(it->second.key);
    }

    // Block size and count of a disk; false when it has no medium.
    bool DiskSize(const DiskEntry& d, std::uint32_t& bs, std::uint64_t& blocks) {
        switch (d.kind) {
            case DiskKind::Fixed: bs = 512; blocks = fixed.blocks; return true;
            case DiskKind::Stick: bs = 512; blocks = stick.blocks; return true;
            case DiskKind::CardReader: bs = 512; blocks = card.blocks; return true;
            case DiskKind::PlayerLun: {
                // The player is asked each time, as its medium can change between two calls. A
                // unit without a medium or with a block size of 0 counts as empty.
                const auto luns = players[static_cast<std::size_t>(d.player)].folder->Player().Luns();
                for (const auto& l : luns) {
                    if (l.lun == d.lun && l.hasMedium) {
                        bs = l.blockSize;
                        blocks = l.blockCount;
                        return bs != 0;
                    }
                }
                return false;
            }
        }
        return false;
    }

    // One SCSI command to the device behind a disk.
    qvemu::ScsiReply Send(const DiskEntry& d, std::span<const std::uint8_t> cdb, std::span<const std::uint8_t> out,
                          std::span<std::uint8_t> in) {
        // Without a stated direction, an empty reply buffer means data out. The pass-through calls
        // the longer form instead, since it can carry a data-in command with no room for data.
        return Send(d, cdb, in.empty() ? qvemu::HostDirection::Out : qvemu::HostDirection::In, out, in);
    }
    qvemu::ScsiReply Send(const DiskEntry& d, std::span<const std::uint8_t> cdb, qvemu::HostDirection direction,
                          std::span<const std::uint8_t> out, std::span<std::uint8_t> in) {
        // Carries out the command but does not refresh the disk list, because the caller's disk
        // reference points into that list. The caller refreshes afterwards and must not use the
        // reference beyond that.
        qvemu::ScsiReply r;
        switch (d.kind) {
            case DiskKind::Fixed: r = MemScsi(fixed, cdb, out, in); break;
            case DiskKind::Stick: r = MemScsi(stick, cdb, out, in); break;
            case DiskKind::PlayerLun: {
                PlayerSlot& s = players[static_cast<std::size_t>(d.player)];
                // The player's whole handling of the command lies between taking and releasing the
                // folder lock, so commands of several processes cannot mix.
                Begin(s);
                r = s.folder->Player().HandleScsi(d.lun, cdb, direction, out, in);
                End(s);
                break;
            }
            case DiskKind::CardReader: {
                // A slot of the same USB device: it answers the player's INQUIRY strings and passes
                // vendor commands to the player, except that it is not the system media.
                PlayerSlot& s = players[static_cast<std::size_t>(d.player)];
                Begin(s);
                qvemu::Player& p = s.folder->Player();
                const bool vendor = !cdb.empty() && (cdb[0] == 0xC0 || cdb[0] == 0xC1);
                if (!p.IsPresent()) {
                    r.delivered = false;
                } else if (vendor && cdb.size() == 16 && cdb[0] == 0xC0 && cdb[1] == 0x02 && cdb[2] == 9 && in.size() >= 1) {
                    // The query C0 02 09 is answered here with a single zero byte. Every other
                    // vendor command goes on to unit 0 of the player.
                    in[0] = 0;
                    r.dataInLength = 1;
                } else if (vendor) {
                    r = p.HandleScsi(0, cdb, direction, out, in);
                } else {
                    const auto usb = p.Usb();
                    // Copied before each plain command, so an INQUIRY to the card slot shows the
                    // strings the player has at that moment.
                    card.vendor = usb.inquiryVendor;
                    card.product = usb.inquiryProduct;
                    card.revision = usb.inquiryRevision;
                    r = MemScsi(card, cdb, out, in);
                }
                End(s);
                break;
            }
        }
        return r;
    }

    // --- IStorage -------------------------------------------------------------------------

    std::uint32_t GetLogicalDrives() override {
        std::lock_guard<std::mutex> lock(mu);
        PumpLocked();
        std::uint32_t mask = 0;
        // Bit 0 stands for A, so a computer with only C and D gives 0x0C.
        for (const auto& d : disks) mask |= 1u << (d.letter - 'A');
        return mask;
    }

    qvplat::DriveType GetDriveType(char letter) override {
        std::lock_guard<std::mutex> lock(mu);
        PumpLocked();
        const DiskEntry* d = DiskByLetter(letter);
        if (!d) return qvplat::DriveType::NoRootDir;
        // The card slot and the units of a player count as removable, like the stick.
        return d->kind == DiskKind::Fixed ? qvplat::DriveType::Fixed : qvplat::DriveType::Removable;
    }

    Handle NewHandle(HandleEntry e) {
        // Numbers only count up, so a closed handle is not given to another device and its late
        // use ends in EBADF.
        const Handle h = nextHandle++;
        handles[h] = std::move(e);
        return h;
    }

    // Where the volume of a disk starts and how long it is.
    void VolumeExtent(const DiskEntry& d, std::uint64_t& base, std::uint64_t& length) {
        // The volume is taken to be the whole disk until a partition table says otherwise. A
        // partition at block 2048 with 512-byte blocks moves the base to 1048576. A disk whose
        // first block cannot be read, or whose blocks are smaller than 512 bytes, keeps the
        // whole-disk extent, and one without a medium gets length 0.
        base = 0;
        length = 0;
        std::uint32_t bs = 0;
        std::uint64_t blocks = 0;
        if (!DiskSize(d, bs, blocks)) return;
        length = blocks * bs;
        std::vector<std::uint8_t> s0(bs);
        if (!ReadSectors(d, 0, 1, bs, s0.data()) || bs < 512) return;
        std::uint64_t start = 0, count = 0;
        if (ParsePartitionTable(s0.data(), blocks, start, count)) {
            base = start * bs;
            length = count * bs;
        }
    }

    bool ReadSectors(const DiskEntry& d, std::uint64_t lba, std::uint32_t count, std::uint32_t bs, std::uint8_t* out) {
        // Builds a READ(10), whose address has 32 bits and whose count has 16. Success needs all
        // three: the command reached the device, the device answered, and the status was good.
        std::uint8_t cdb[10] = {0x28};
        PutBe32(cdb + 2, static_cast<std::uint32_t>(lba));
        cdb[7] = static_cast<std::uint8_t>(count >> 8);
        cdb[8] = static_cast<std::uint8_t>(count);
        const auto r = Send(d, cdb, {}, std::span<std::uint8_t>(out, std::size_t{count} * bs));
        return r.delivered && r.completes && r.status == 0;
    }

    int OpenVolume(char letter, Handle& out) override {
        std::lock_guard<std::mutex> lock(mu);
        out = qvplat::kInvalidHandle;
        PumpLocked();
        DiskEntry* d = DiskByLetter(letter);
        if (!d) return ENOENT;
        HandleEntry e;
        e.kind = HandleKind::Volume;
        e.key = d->key;
        VolumeExtent(*d, e.base, e.length);
        // Finding the extent sent a read to the device, which may have changed it. The refresh can
        // drop the disk, so from here on only the copied key is used, not the pointer.
        RefreshLocked();
        if (!DiskByKey(e.key)) return ENODEV;
        out = NewHandle(e);
        return 0;
    }

    int OpenDisk(int index, Handle& out) override {
        std::lock_guard<std::mutex> lock(mu);
        out = qvplat::kInvalidHandle;
        PumpLocked();
        for (auto& d : disks) {
            if (d.index != index) continue;
            HandleEntry e;
            e.kind = HandleKind::Disk;
            e.key = d.key;
            std::uint32_t bs = 0;
            std::uint64_t blocks = 0;
            // A drive without a medium can still be opened, so that commands can be sent to it.
            // Its handle then reaches 0 bytes.
            if (DiskSize(d, bs, blocks)) e.length = blocks * bs;
            out = NewHandle(e);
            return 0;
        }
        return ENOENT;
    }

    int GetDiskIndexOfVolume(char letter, int& index) override {
        std::lock_guard<std::mutex> lock(mu);
        PumpLocked();
        const DiskEntry* d = DiskByLetter(letter);
        if (!d) return ENOENT;
        index = d->index;
        return 0;
    }

    int Close(Handle h) override {
        std::lock_guard<std::mutex> lock(mu);
        auto it = handles.find(h);
        if (it == handles.end()) return EBADF;
        for (auto& d : disks) {
            // Closing the handle that locked a volume also gives up the lock, so that a forgotten
            // unlock does not block others.
            if (d.lockedBy == h) d.lockedBy = qvplat::kInvalidHandle;
        }
        handles.erase(it);
        return 0;
    }

    // The shared bus of the player plugged into port ("1-2.3" is on bus 1); null in virtual
    // time, where transfers take no time.
    SharedBus* BusOf(const std::string& port) {
        if (clock.IsVirtual() || port.empty()) return nullptr;
        const std::string bus = port.substr(0, port.find('-'));
        // A mutex of its own is used because callers ask for the bus after they have released mu.
        std::lock_guard<std::mutex> lock(busMutex);
        auto& b = buses[bus];
        if (!b) b = std::make_unique<SharedBus>(BusFolder(), bus);
        // A bus whose file could not be opened is kept but not used; its transfers then take just
        // their own time.
        return b->IsOpen() ? b.get() : nullptr;
    }
    // A computer opened on a single player's folder uses the parent folder. Processes that each
    // run one of several sibling players thus meet in the same bus file.
    std::string BusFolder() const { return singlePlayer ? fs::path(root).parent_path().string() : root; }
    std::string PortOfDisk(const DiskEntry* d) const {
        return d && d->player >= 0 && static_cast<std::size_t>(d->player) < players.size() ? players[d->player].port
                                                                                           : std::string();
    }

    // Works in two stages. Under mu the request is checked, sent and its reply written back into
    // the same buffer; then, with mu released, the clock is charged for the time the command took.
    // Other threads can reach other players during that sleep.
    int ScsiPassThrough(Handle h, std::uint8_t* buffer, std::size_t length) override {
        namespace spt = qvplat::spt;
        std::uint32_t busyMs = 0, timeoutMs = 0, transferUs = 0;
        std::string port;
        bool hung = false;
        const std::uint64_t started = SimClock::TransferStart();
        {
            std::lock_guard<std::mutex> lock(mu);
            if (!handles.count(h)) return EBADF;
            if (!buffer || length < spt::kHeaderSize) return EINVAL;
            // The buffer as the transport lays it out: every field the layout fixes is checked.
            const std::uint16_t len = static_cast<std::uint16_t>(buffer[0] | (buffer[1] << 8));
            const std::uint8_t cdbLength = buffer[spt::kOffCdbLength];
            const std::uint8_t senseRoom = buffer[spt::kOffSenseInfoLength];
            const std::uint32_t dataLength = Get32(buffer + spt::kOffDataTransferLength);
            const std::uint8_t direction = buffer[spt::kOffDataIn];
            // The command must have 1 to 16 bytes, the direction must be 0 or 1, and the lengths
            // must agree with each other. With 512 bytes of data, the buffer must be exactly the
            // header plus 512. The addition is done in 64 bits so that a huge length cannot wrap
            // into a match.
            if (len != 44 || buffer[3] != 0 || buffer[4] != 0 || buffer[5] != 0 || cdbLength == 0 ||
                cdbLength > 16 || senseRoom != spt::kSenseRoom || direction > 1 ||
                Get32(buffer + spt::kOffDataBufferOffset) != spt::kOffData ||
                Get32(buffer + spt::kOffSenseInfoOffset) != spt::kOffSense ||
                std::uint64_t{dataLength} + spt::kHeaderSize != length ||
                Get32(buffer + spt::kOffTotalLength) != length) {
                return EINVAL;
            }
            PumpLocked();
            DiskEntry* d = DiskOf(h, nullptr);
            if (!d) return ENODEV;
            // Copied now, as the refresh below may drop the disk entry and the bus is charged only
            // after mu has been released.
            port = PortOfDisk(d);
            const bool dataIn = direction == 1;
            std::uint8_t* data = buffer + spt::kOffData;
            const std::span<const std::uint8_t> cdb(buffer + spt::kOffCdb, cdbLength);
            // The data area is either the payload (data out) or the room for the reply (data in).
            const auto r = dataIn ? Send(*d, cdb, qvemu::HostDirection::In, {}, std::span<std::uint8_t>(data, dataLength))
                                  : Send(*d, cdb, qvemu::HostDirection::Out, std::span<const std::uint8_t>(data, dataLength), {});
            ++scsiCommands;
            RefreshLocked();
            // Tested after the refresh, so that a device lost during the command is already gone
            // from the disk list when the caller learns of it.
            if (!r.delivered) return ENODEV;
            // The request gives seconds: 5 becomes 5000 ms. Zero means that no limit was asked
            // for.
            timeoutMs = Get32(buffer + spt::kOffTimeOut) * 1000u;
            if (!r.completes) {
                // The device never answers: the call returns when its time-out (the system's
                // default without one) has run out, and the driver resets the device. Nothing
                // of the reply is valid.
                hung = true;
                if (timeoutMs == 0) timeoutMs = kDefaultCommandTimeoutMs;
            } else {
                buffer[spt::kOffScsiStatus] = r.status;
                // The sense data is cut to the room in the buffer, and the field that held the
                // room now tells how many bytes are valid.
                const std::uint8_t senseCount = std::min<std::uint8_t>(r.senseLength, senseRoom);
                std::memcpy(buffer + spt::kOffSense, r.sense.data(), senseCount);
                buffer[spt::kOffSenseInfoLength] = senseCount;
                // For data in, this is what the device returned, which may be less than was asked
                // for. For data out it is all or nothing, depending on the status.
                Put32(buffer + spt::kOffDataTransferLength,
                      dataIn ? static_cast<std::uint32_t>(r.dataInLength) : (r.status == 0 ? dataLength : 0));
                busyMs = r.busyMs;
                transferUs = r.transferUs;
            }
        }
        if (hung) {
            // Sleeping has to wait until mu is released: the clock ends a sleep with its tick
            // hook, which calls Pump and locks mu.
            clock.SleepMs(timeoutMs);
            return ETIMEDOUT;
        }
        // The command keeps the device busy for a while; the clock pays for it.
        if (timeoutMs != 0 && busyMs > timeoutMs) {
            // The device has carried out the command by now, but the caller hears only of the
            // time-out. A command that stays busy for 8000 ms under a limit of 5000 sleeps 5000
            // and fails.
            clock.SleepMs(timeoutMs);
            return ETIMEDOUT;
        }
        // The transfer is counted from the start of the call, so the emulator's own work overlaps
        // it. The busy time comes on top of that.
        clock.FinishTransferUs(started, transferUs, BusOf(port));
        if (busyMs) clock.SleepMs(busyMs);
        return 0;
    }

    int LockVolume(Handle h) override {
        std::lock_guard<std::mutex> lock(mu);
        if (!handles.count(h)) return EBADF;
        DiskEntry* d = DiskOf(h, nullptr);
        if (!d) return ENODEV;
        // This comes before the test of the owner, so even the handle that holds the lock is
        // refused while the letter is marked busy.
        if (busyLetters.count(d->letter)) return EBUSY;
        // Locking again through the same handle succeeds. The lock is not counted, so one unlock
        // releases it.
        if (d->lockedBy != qvplat::kInvalidHandle && d->lockedBy != h) return EBUSY;
        d->lockedBy = h;
        return 0;
    }

    int UnlockVolume(Handle h) override {
        std::lock_guard<std::mutex> lock(mu);
        if (!handles.count(h)) return EBADF;
        DiskEntry* d = DiskOf(h, nullptr);
        if (!d) return ENODEV;
        // A handle that does not own the lock leaves it alone and still reports success.
        if (d->lockedBy == h) d->lockedBy = qvplat::kInvalidHandle;
        return 0;
    }

    int DismountVolume(Handle h) override {
        std::lock_guard<std::mutex> lock(mu);
        if (!handles.count(h)) return EBADF;
        DiskEntry* d = DiskOf(h, nullptr);
        if (!d) return ENODEV;
        if (d->lockedBy != qvplat::kInvalidHandle && d->lockedBy != h) return EBUSY;
        // Dismounting only leaves a mark in the shell record. Open handles stay valid.
        ++shell.dismounts;
        return 0;
    }

    int GetGeometry(Handle h, qvplat::DiskGeometry& out) override {
        std::lock_guard<std::mutex> lock(mu);
        if (!handles.count(h)) return EBADF;
        DiskEntry* d = DiskOf(h, nullptr);
        if (!d) return ENODEV;
        std::uint32_t bs = 0;
        std::uint64_t blocks = 0;
        if (!DiskSize(*d, bs, blocks)) return ENOMEDIUM;
        // The geometry is made up from the block count. The stick's 131072 blocks give 64 heads,
        // 32 sectors and 131072 / 2048 = 64 cylinders; from 2097152 blocks on it is 255 heads and
        // 63 sectors. The division drops blocks that do not fill a cylinder.
        const std::uint32_t heads = blocks < 2097152 ? 64 : 255, spt = blocks < 2097152 ? 32 : 63;
        out.bytesPerSector = bs;
        out.tracksPerCylinder = heads;
        out.sectorsPerTrack = spt;
        out.cylinders = static_cast<std::int64_t>(blocks / (heads * spt));
        out.mediaType = d->kind == DiskKind::Fixed ? 12 : 11;
        return 0;
    }

    int GetLayout(Handle h, qvplat::DriveLayout& out) override {
        std::lock_guard<std::mutex> lock(mu);
        if (!handles.count(h)) return EBADF;
        DiskEntry* d = DiskOf(h, nullptr);
        if (!d) return ENODEV;
        std::uint32_t bs = 0;
        std::uint64_t blocks = 0;
        if (!DiskSize(*d, bs, blocks)) return ENOMEDIUM;
        std::vector<std::uint8_t> s0(bs);
        if (!ReadSectors(*d, 0, 1, bs, s0.data())) return EIO;
        out = {};
        std::uint64_t start = 0, count = 0;
        // A disk without a partition table is no error: the call succeeds with an empty layout.
        if (bs < 512 || !ParsePartitionTable(s0.data(), blocks, start, count)) return 0;
        out.signature = Get32(s0.data() + 440);
        out.partitionCount = 4;
        // All four entries are returned, including unused ones, which have number 0. An entry's
        // place in the list therefore matches its slot in the table.
        for (std::uint32_t i = 0; i < 4; ++i) {
            // The table starts at byte 446 with 16 bytes an entry, so the four lie at 446, 462,
            // 478 and 494.
            const std::uint8_t* e = s0.data() + 446 + 16 * i;
            qvplat::PartitionInfo p;
            p.partitionNumber = e[4] ? i + 1 : 0;
            p.partitionType = e[4];
            p.bootIndicator = e[0] == 0x80;
            // These are the FAT partition types; others are listed but not marked as recognized.
            p.recognizedPartition = e[4] == 0x01 || e[4] == 0x04 || e[4] == 0x06 || e[4] == 0x0B || e[4] == 0x0C || e[4] == 0x0E;
            p.hiddenSectors = Get32(e + 8);
            // Widened before multiplying, since a start block times the block size can exceed 32
            // bits.
            p.startingOffset = static_cast<std::int64_t>(std::uint64_t{Get32(e + 8)} * bs);
            p.partitionLength = static_cast<std::int64_t>(std::uint64_t{Get32(e + 12)} * bs);
            out.partitions.push_back(p);
        }
        return 0;
    }

    // Reads the first block, lets the callback change it and writes it back, so bytes the callback
    // leaves alone survive, such as the boot code before byte 440. When the callback returns
    // false, nothing is written and the disk stays as it was.
    int WriteSector0(DiskEntry& d, const std::function<bool(std::uint8_t*, std::uint32_t, std::uint64_t)>& edit) {
        std::uint32_t bs = 0;
        std::uint64_t blocks = 0;
        if (!DiskSize(d, bs, blocks)) return ENOMEDIUM;
        if (bs < 512) return EINVAL;
        std::vector<std::uint8_t> s0(bs);
        if (!ReadSectors(d, 0, 1, bs, s0.data())) return EIO;
        if (!edit(s0.data(), bs, blocks)) return EINVAL;
        std::uint8_t cdb[10] = {0x2A};
        // The address bytes of the command stay zero, so exactly one block is written, the first.
        cdb[8] = 1;
        const auto r = Send(d, cdb, s0, {});
        RefreshLocked();
        if (!r.delivered) return ENODEV;
        return r.completes && r.status == 0 ? 0 : EIO;
    }

    int DeleteLayout(Handle h) override {
        std::lock_guard<std::mutex> lock(mu);
        if (!handles.count(h)) return EBADF;
        DiskEntry* d = DiskOf(h, nullptr);
        if (!d) return ENODEV;
        return WriteSector0(*d, [](std::uint8_t* s, std::uint32_t, std::uint64_t) {
            // Those 72 bytes run from 440 to 511: the disk signature with two bytes after it, the
            // four entries and the closing 55 AA mark.
            std::memset(s + 440, 0, 72);
            return true;
        });
    }

    int SetLayout(Handle h, const qvplat::DriveLayout& layout) override {
        std::lock_guard<std::mutex> lock(mu);
        if (!handles.count(h)) return EBADF;
        DiskEntry* d = DiskOf(h, nullptr);
        if (!d) return ENODEV;
        if (layout.partitions.size() > 4) return EINVAL;
        return WriteSector0(*d, [&](std::uint8_t* s, std::uint32_t bs, std::uint64_t blocks) {
            std::memset(s + 440, 0, 72);
            Put32(s + 440, layout.signature);
            for (std::size_t i = 0; i < layout.partitions.size(); ++i) {
                const auto& p = layout.partitions[i];
                std::uint8_t* e = s + 446 + 16 * i;
                // An unused entry keeps the zeros just written.
                if (p.partitionType == 0 && p.partitionLength == 0) continue;
                // Offsets and lengths must be whole blocks, since the table counts in blocks.
                // Earlier entries may already have been changed in the buffer, but the false
                // result keeps that buffer off the disk.
                if (p.startingOffset < 0 || p.partitionLength <= 0 || p.startingOffset % bs || p.partitionLength % bs) return false;
                const std::uint64_t start = static_cast<std::uint64_t>(p.startingOffset) / bs;
                const std::uint64_t count = static_cast<std::uint64_t>(p.partitionLength) / bs;
                // A partition may end exactly at the last block: on the stick, 2048 + 129024 is
                // 131072 and passes. Start and count must each fit the table's 32-bit fields.
                if (start + count > blocks || start > 0xFFFFFFFFu || count > 0xFFFFFFFFu) return false;
                e[0] = p.bootIndicator ? 0x80 : 0;
                // FE FF FF is the usual filler for cylinder, head and sector values that do not
                // apply, so readers use the block numbers in bytes 8 to 15.
                e[1] = 0xFE; e[2] = 0xFF; e[3] = 0xFF;
                e[4] = p.partitionType;
                e[5] = 0xFE; e[6] = 0xFF; e[7] = 0xFF;
                Put32(e + 8, static_cast<std::uint32_t>(start));
                Put32(e + 12, static_cast<std::uint32_t>(count));
            }
            s[510] = 0x55;
            s[511] = 0xAA;
            return true;
        });
    }

    // Serves both directions: the caller passes either in or out and null for the other. The work
    // is done in TransferLocked, which holds mu until it returns, and the time is paid here,
    // without it.
    int Transfer(Handle h, std::uint64_t offset, std::uint8_t* in, const std::uint8_t* out, std::size_t length,
                 std::size_t& done) {
        std::uint64_t transferUs = 0;
        std::string port;
        std::uint32_t stallMs = 0;
        const std::uint64_t started = SimClock::TransferStart();
        const int result = TransferLocked(h, offset, in, out, length, done, transferUs, port, stallMs);
        // Paid even when the transfer failed, as the caller had to wait for the driver to give up.
        if (stallMs) clock.SleepMs(stallMs);
        clock.FinishTransferUs(started, transferUs, BusOf(port));
        return result;
    }

    // A block the device never answers costs the disk driver's time-out; the driver then resets
    // the device and tries once more (stallMs: the time the caller waited for that).
    int TransferLocked(Handle h, std::uint64_t offset, std::uint8_t* in, const std::uint8_t* out, std::size_t length,
                       std::size_t& done, std::uint64_t& transferUs, std::string& port, std::uint32_t& stallMs) {
        done = 0;
        std::lock_guard<std::mutex> lock(mu);
        if (!handles.count(h)) return EBADF;
        HandleEntry* e = nullptr;
        DiskEntry* d = DiskOf(h, &e);
        if (!d) return ENODEV;
        port = PortOfDisk(d);
        std::uint32_t bs = 0;
        std::uint64_t blocks = 0;
        if (!DiskSize(*d, bs, blocks)) return ENOMEDIUM;
        if (offset % bs || length % bs) return EINVAL;
        // The medium may have changed since the handle was opened, so the extent is also limited
        // by the disk's present size. A volume with base 1 MiB and length 63 MiB on a disk that
        // now has 32 MiB reaches 31 MiB. The inner minimum keeps the subtraction from going below
        // zero.
        const std::uint64_t reach = std::min<std::uint64_t>(e->length, blocks * bs - std::min(blocks * bs, e->base));
        // At or past the end, the call succeeds with done at 0. A request that crosses the end is
        // shortened by the next line.
        if (offset >= reach) return 0;
        length = static_cast<std::size_t>(std::min<std::uint64_t>(length, reach - offset));
        // The refresh after each chunk can move or drop the entry, so the loop finds it again by
        // key every time.
        const std::string key = d->key;
        bool retried = false;
        while (done < length) {
            DiskEntry* cur = DiskByKey(key);
            if (!cur) return ENODEV;
            // Whole blocks only: a request of 163840 bytes goes out as 65536, 65536 and 32768.
            const std::size_t n = std::min<std::size_t>(length - done, kIoChunk / bs * bs);
            const std::uint64_t lba = (e->base + offset + done) / bs;
            std::uint8_t cdb[10] = {static_cast<std::uint8_t>(in ? 0x28 : 0x2A)};
            PutBe32(cdb + 2, static_cast<std::uint32_t>(lba));
            cdb[7] = static_cast<std::uint8_t>((n / bs) >> 8);
            cdb[8] = static_cast<std::uint8_t>(n / bs);
            const auto r = in ? Send(*cur, cdb, {}, std::span<std::uint8_t>(in + done, n))
                              : Send(*cur, cdb, std::span<const std::uint8_t>(out + done, n), {});
            RefreshLocked();
            ++scsiCommands;
            transferUs += r.transferUs;
            if (!r.delivered) return ENODEV;
            if (!r.completes) {
                // The first silence costs 30 seconds and the same chunk is sent again. A second
                // one in a row makes it 60 seconds and ends in EIO.
                stallMs += kDiskCommandTimeoutMs;
                if (retried) return EIO;
                retried = true;
                continue;
            }
            // A chunk that was answered clears the mark, so a later one has a retry of its own.
            retried = false;
            if (r.status != 0) return EIO;
            // Counts only chunks the device has confirmed, so after an error the caller knows how
            // much went through.
            done += n;
        }
        return 0;
    }

    int ReadAt(Handle h, std::uint64_t offset, void* buffer, std::size_t length, std::size_t& done) override {
        return Transfer(h, offset, static_cast<std::uint8_t*>(buffer), nullptr, length, done);
    }
    int WriteAt(Handle h, std::uint64_t offset, const void* buffer, std::size_t length, std::size_t& done) override {
        return Transfer(h, offset, nullptr, static_cast<const std::uint8_t*>(buffer), length, done);
    }

    int GetVolumeName(char letter, std::string& out) override {
        std::lock_guard<std::mutex> lock(mu);
        PumpLocked();
        const DiskEntry* d = DiskByLetter(letter);
        if (!d) return ENOENT;
        char text[80];
        std::snprintf(text, sizeof text, "\\\\?\\Volume{51565349-0000-0000-0000-%012llx}\\",
                      static_cast<unsigned long long>(d->serial));
        out = text;
        return 0;
    }

    int GetUsbInstanceId(char letter, std::string& out) override {
        std::lock_guard<std::mutex> lock(mu);
        PumpLocked();
        const DiskEntry* d = DiskByLetter(letter);
        // The fixed disk is not a USB device, so it gets the same answer as an unknown letter.
        if (!d || d->kind == DiskKind::Fixed) return ENODEV;
        char text[128];
        if (d->kind == DiskKind::Stick) {
            std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_0001\\5156534900000001", kOtherVendorId);
        } else {
            // The card slot also comes this way. It carries the player's number and so shows the
            // same USB identity as the player's own units.
            const auto usb = players[static_cast<std::size_t>(d->player)].folder->Player().Usb();
            std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X\\%s", usb.vendorId, usb.productId, usb.serialText.c_str());
        }
        out = text;
        return 0;
    }

    int GetUsbSerialNumber(char letter, std::string& out) override {
        out.clear();
        std::lock_guard<std::mutex> lock(mu);
        PumpLocked();
        const DiskEntry* d = DiskByLetter(letter);
        if (!d || d->kind == DiskKind::Fixed) return ENODEV;
        if (d->kind == DiskKind::Stick) {
            out = "5156534900000001";
            return 0;
        }
        out = players[static_cast<std::size_t>(d->player)].folder->Player().Usb().serialText;
        // A player without a serial text is told apart from a missing device by ENOENT.
        return out.empty() ? ENOENT : 0;
    }

    // Host folder of a disk's mounted view, with its attribute file; empty when it has none.
    std::string ViewOf(const DiskEntry& d, std::string* attrFile) {
        // Files of a volume are kept in an ordinary host folder, not inside the drive image. For a
        // player the folder is chosen by the image id of the drive behind the unit. The three
        // plain disks use the private temporary folder, which is removed with this object.
        std::string folder;
        switch (d.kind) {
            case DiskKind::Fixed: folder = privateDir + "/view-c"; break;
            case DiskKind::Stick: folder = privateDir + "/view-stick"; break;
            case DiskKind::CardReader: folder = privateDir + "/view-card"; break;
            case DiskKind::PlayerLun: {
                PlayerFolder& pf = *players[static_cast<std::size_t>(d.player)].folder;
                for (const auto& l : pf.Player().Luns()) {
                    if (l.lun != d.lun || !l.hasMedium) continue;
                    if (const auto* rec = pf.Player().FindDriveByTag(l.driveTag)) {
                        if (attrFile) *attrFile = pf.ViewAttributeFile(rec->imageId);
                        return pf.ViewFolder(rec->imageId);
                    }
                }
                return {};
            }
        }
        // The attribute file lies beside the folder, as in "view-c.attributes", so it does not
        // show up among the files of the volume.
        if (attrFile) *attrFile = folder + ".attributes";
        return folder;
    }

    int DescribeVolume(char letter, std::string& deviceNode, std::string& mountPoint) override {
        std::lock_guard<std::mutex> lock(mu);
        PumpLocked();
        const DiskEntry* d = DiskByLetter(letter);
        if (!d) return ENOENT;
        deviceNode = "sim:" + d->key;
        // Player keys such as "p0.1.lun0" can occur in several simulated computers, so the
        // player's folder is added to the node name.
        if (d->player >= 0) deviceNode = "sim:" + players[static_cast<std::size_t>(d->player)].dir + "#" + d->key;
        mountPoint = ViewOf(*d, nullptr);
        return 0;
    }

    // A FAT volume's facts; errno when the volume holds none.
    int FatOf(const DiskEntry& d, FatInfo& fat) {
        std::uint64_t base = 0, length = 0;
        VolumeExtent(d, base, length);
        std::uint32_t bs = 0;
        std::uint64_t blocks = 0;
        if (!DiskSize(d, bs, blocks)) return ENOMEDIUM;
        std::vector<std::uint8_t> boot(bs);
        // On a disk without a partition table the base is 0, and the first block itself is tried
        // as the boot sector.
        if (!ReadSectors(d, base / bs, 1, bs, boot.data())) return EIO;
        if (bs < 512 || !ParseFatBootSector(boot.data(), fat)) return EINVAL;
        return 0;
    }

    int GetVolumeInfo(char letter, qvplat::VolumeInfo& out) override {
        std::lock_guard<std::mutex> lock(mu);
        PumpLocked();
        DiskEntry* d = DiskByLetter(letter);
        if (!d) return ENOENT;
        out = {};
        if (d->kind == DiskKind::Fixed) {
            struct statvfs sv {};
            // The fixed disk reports the size and free space of the host file system that holds
            // the private folder, counted in clusters of 8 × 512 = 4096 bytes.
            if (::statvfs(privateDir.c_str(), &sv) != 0) return errno;
            out.fileSystemName = "NTFS";
            out.bytesPerSector = 512;
            out.sectorsPerCluster = 8;
            out.totalBytes = static_cast<std::uint64_t>(sv.f_blocks) * sv.f_frsize;
            out.freeBytes = static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
            out.totalNumberOfClusters = static_cast<std::uint32_t>(out.totalBytes / 4096);
            out.numberOfFreeClusters = static_cast<std::uint32_t>(out.freeBytes / 4096);
            return 0;
        }
        FatInfo fat;
        if (int e = FatOf(*d, fat)) return e;
        const std::uint64_t clusterBytes = std::uint64_t{fat.bytesPerSector} * fat.sectorsPerCluster;
        const std::uint64_t clusters = (fat.totalSectors - fat.firstDataSector) / fat.sectorsPerCluster;
        std::uint64_t used = fat.fat32 ? 1 : 0;  // the root directory's cluster
        std::error_code ec;
        const std::string view = ViewOf(*d, nullptr);
        if (!view.empty() && fs::exists(view, ec)) {
            // Space is counted from the files in the host folder, since the image itself does not
            // hold them. Each directory takes one cluster and each file is rounded up: with
            // 4096-byte clusters, a file of 4097 bytes takes two.
            for (auto it = fs::recursive_directory_iterator(view, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec)) {
                if (it->is_directory(ec)) used += 1;
                else used += (it->file_size(ec) + clusterBytes - 1) / clusterBytes;
            }
        }
        // The host folder can hold more than the volume would. The limit keeps the free count from
        // wrapping below zero.
        used = std::min(used, clusters);
        out.fileSystemName = fat.fat32 ? "FAT32" : "FAT";
        out.volumeLabel = fat.label;
        out.serialNumber = fat.serial;
        out.bytesPerSector = fat.bytesPerSector;
        out.sectorsPerCluster = fat.sectorsPerCluster;
        out.totalNumberOfClusters = static_cast<std::uint32_t>(clusters);
        out.numberOfFreeClusters = static_cast<std::uint32_t>(clusters - used);
        out.totalBytes = clusters * clusterBytes;
        out.freeBytes = (clusters - used) * clusterBytes;
        return 0;
    }

    int MapVolumePath(const std::string& volumePath, std::string& hostPath) override {
        std::lock_guard<std::mutex> lock(mu);
        if (refuseVolumeFiles) return EACCES;
        if (volumePath.size() < 2 || volumePath[1] != ':' || !std::isalpha(static_cast<unsigned char>(volumePath[0]))) {
            return EINVAL;
        }
        std::vector<std::string> parts;
        std::string cur;
        // The loop goes one step past the end and sees a backslash there, which stores the last
        // name without extra code. "E:\Music\a.mp3" gives "Music" and "a.mp3"; doubled separators
        // give empty names, which are dropped.
        for (std::size_t i = 2; i <= volumePath.size(); ++i) {
            const char c = i < volumePath.size() ? volumePath[i] : '\\';
            if (c == '\\' || c == '/') {
                if (cur == "." || cur == "..") return EINVAL;  // never leave the volume
                if (!cur.empty()) parts.push_back(cur);
                cur.clear();
            } else if (c == ':' || c == 0) {
                return EINVAL;
            } else {
                cur += c;
            }
        }
        PumpLocked();
        DiskEntry* d = DiskByLetter(volumePath[0]);
        if (!d) return ENOENT;
        if (d->kind != DiskKind::Fixed) {
            FatInfo fat;
            // An unformatted volume fails here, before a host folder is made for it.
            if (int e = FatOf(*d, fat)) return e;  // nothing to mount
        }
        const std::string view = ViewOf(*d, nullptr);
        if (view.empty()) return ENOMEDIUM;
        std::error_code ec;
        // Only the folder of the volume is created. The folders named in the path are left to the
        // caller, and the returned path need not exist.
        fs::create_directories(view, ec);
        if (ec) return ec.value();
        hostPath = view;
        for (const auto& p : parts) hostPath += "/" + p;
        return 0;
    }

    // The view a host path lies in: its folder and attribute file; false outside every view.
    bool ViewOfHostPath(const std::string& hostPath, std::string& rel, std::string& attrFile) {
        // The path is tidied as text only, without asking the file system, so this works for files
        // that do not exist.
        const std::string path = fs::path(hostPath).lexically_normal().string();
        auto under = [&](const std::string& prefix, std::string& id) {
            const std::string norm = fs::path(prefix).lexically_normal().string();
            if (path.compare(0, norm.size(), norm) != 0) return false;
            const std::string rest = path.substr(norm.size());
            const auto slash = rest.find('/');
            // The first name after the prefix is the view, and the rest is the path inside it: for
            // "views/img1/Music/a.mp3" the id is "img1" and rel is "Music/a.mp3". For the view
            // folder itself rel is empty.
            id = rest.substr(0, slash);
            rel = slash == std::string::npos ? "" : rest.substr(slash + 1);
            return !id.empty() && id.find(".attributes") == std::string::npos;
        };
        std::string id;
        for (auto& s : players) {
            if (under(s.dir + "/views/", id)) {
                attrFile = s.folder->ViewAttributeFile(id);
                return true;
            }
        }
        // Of the private folder, only names that start with "view-" count as volumes.
        if (under(privateDir + "/", id) && id.rfind("view-", 0) == 0) {
            attrFile = privateDir + "/" + id + ".attributes";
            return true;
        }
        return false;
    }

    static std::map<std::string, std::uint32_t> ReadAttributes(const std::string& file) {
        std::map<std::string, std::uint32_t> out;
        std::string text;
        if (qvhost::ReadFile(file, text) != 0) return out;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            // Each line holds the attributes in hex, a space and the path. Splitting at the first
            // space keeps later spaces in the path: "21 My Music/a.mp3" is 0x21 for "My
            // Music/a.mp3". Lines without a space are skipped, and a file that cannot be read
            // gives an empty list.
            const auto space = line.find(' ');
            if (space == std::string::npos) continue;
            out[line.substr(space + 1)] = static_cast<std::uint32_t>(std::strtoul(line.substr(0, space).c_str(), nullptr, 16));
        }
        return out;
    }

    static int WriteAttributes(const std::string& file, const std::map<std::string, std::uint32_t>& attrs) {
        std::ostringstream text;
        for (const auto& [path, a] : attrs) text << std::hex << a << ' ' << path << '\n';
        return qvhost::Replace(file, text.str(), qvhost::Access::Readable);
    }

    int GetFileAttributes(const std::string& hostPath, std::uint32_t& attributes) override {
        std::lock_guard<std::mutex> lock(mu);
        struct stat st {};
        if (::lstat(hostPath.c_str(), &st) != 0) return errno;
        // Whether something is a directory is taken from the file system on every query, so a
        // stored value cannot contradict it.
        const std::uint32_t kind = S_ISDIR(st.st_mode) ? qvplat::kAttrDirectory : 0;
        std::string rel, attrFile;
        if (ViewOfHostPath(hostPath, rel, attrFile)) {
            const auto attrs = ReadAttributes(attrFile);
            const auto it = attrs.find(rel);
            // With no stored entry, a folder reports only the directory bit and a file only the
            // archive bit, as a newly written file would.
            attributes = it != attrs.end() ? (it->second & ~qvplat::kAttrDirectory) | kind
                                           : (kind ? kind : qvplat::kAttrArchive);
            return 0;
        }
        const auto it = hostAttributes.find(fs::path(hostPath).lexically_normal().string());
        if (it != hostAttributes.end()) {
            attributes = (it->second & ~qvplat::kAttrDirectory) | kind;
        } else {
            attributes = kind ? kind : qvplat::kAttrArchive;
            // Outside the volumes, a file without a stored value is read-only when its owner has
            // no write permission.
            if (!(st.st_mode & S_IWUSR)) attributes |= qvplat::kAttrReadOnly;
        }
        return 0;
    }

    int SetFileAttributes(const std::string& hostPath, std::uint32_t attributes) override {
        std::lock_guard<std::mutex> lock(mu);
        struct stat st {};
        if (::lstat(hostPath.c_str(), &st) != 0) return errno;
        // Other bits, the directory bit among them, are dropped without an error.
        attributes &= qvplat::kAttrReadOnly | qvplat::kAttrHidden | qvplat::kAttrSystem | qvplat::kAttrArchive;
        std::string rel, attrFile;
        if (ViewOfHostPath(hostPath, rel, attrFile)) {
            auto attrs = ReadAttributes(attrFile);
            // Entries of files that are gone are dropped on the way.
            for (auto it = attrs.begin(); it != attrs.end();) {
                std::error_code ec;
                // Cutting the suffix off the attribute file's name gives the view folder, so this
                // relies on the two lying side by side under the same name.
                const std::string root = attrFile.substr(0, attrFile.size() - std::strlen(".attributes"));
                it = fs::exists(root + "/" + it->first, ec) ? std::next(it) : attrs.erase(it);
            }
            attrs[rel] = attributes;
            return WriteAttributes(attrFile, attrs);
        }
        // Kept in memory only, and the host file's own permissions are left as they are.
        hostAttributes[fs::path(hostPath).lexically_normal().string()] = attributes;
        return 0;
    }

    int ReleaseVolumePaths(char) override {
        std::lock_guard<std::mutex> lock(mu);
        ++shell.releases;
        return 0;
    }

    // --- HID ------------------------------------------------------------------------------

    std::string HidPath(std::size_t i) {
        const PlayerSlot& s = players[i];
        const auto usb = s.folder->Player().Usb();
        char text[160];
        // The path holds a 32-bit hash of the player's folder and the low 16 bits of its arrival
        // count. Two players of the same model thus differ, and a player that returns shows a new
        // path.
        std::snprintf(text, sizeof text, "\\\\?\\hid#vid_%04x&pid_%04x#8&%08zx&0&%04llx#%s", usb.vendorId, usb.productId,
                      std::hash<std::string>{}(s.dir) & 0xFFFFFFFFu, static_cast<unsigned long long>(s.arrivals & 0xFFFF),
                      kHidClass);
        // The upper-case form differs only in its letters. HidOpen compares both sides in lower
        // case, so either form opens the device.
        return options.hidPathsUpperCase ? Upper(text) : std::string(text);
    }
    std::string OtherHidPath() {
        char text[160];
        std::snprintf(text, sizeof text, "\\\\?\\hid#vid_%04x&pid_0002#8&0badf00d&0&0000#%s", kOtherVendorId, kHidClass);
        return options.hidPathsUpperCase ? Upper(text) : std::string(text);
    }
    std::string DeviceKey(const char* kind, std::size_t i) {
        // A player's third appearance gives "hid:p0.3" for index 0. The key contains the kind, so
        // a key made for one service does not match in another.
        return std::string(kind) + ":p" + std::to_string(i) + "." + std::to_string(players[i].arrivals);
    }
    // The player behind a device key, when that incarnation is still on the bus in that mode.
    PlayerSlot* SlotOfKey(const std::string& key, const char* kind, Mode mode, std::size_t* index = nullptr) {
        for (std::size_t i = 0; i < players.size(); ++i) {
            // Both tests are needed. The key rejects an earlier appearance of the player, and the
            // mode rejects a player that has since left this mode.
            if (DeviceKey(kind, i) == key && players[i].folder->Player().CurrentMode() == mode) {
                if (index) *index = i;
                return &players[i];
            }
        }
        return nullptr;
    }

    std::vector<std::string> EnumerateHidLocked() {
        std::vector<std::string> out;
        // When shown, the foreign device comes first, so a caller has to look past paths that are
        // not a player's.
        if (options.otherHid) out.push_back(OtherHidPath());
        for (std::size_t i = 0; i < players.size(); ++i) {
            if (players[i].folder->Player().CurrentMode() == Mode::Hid) out.push_back(HidPath(i));
        }
        return out;
    }

    std::vector<std::string> HidEnumerate() {
        std::lock_guard<std::mutex> lock(mu);
        PumpLocked();
        return EnumerateHidLocked();
    }

    int HidOpen(const std::string& path, Handle& out) {
        std::lock_guard<std::mutex> lock(mu);
        out = qvplat::kInvalidHandle;
        PumpLocked();
        if (options.otherHid && Lower(path) == Lower(OtherHidPath())) {
            out = NewHandle({HandleKind::Hid, "hid:other", 0, 0});
            return 0;
        }
        for (std::size_t i = 0; i < players.size(); ++i) {
            if (players[i].folder->Player().CurrentMode() == Mode::Hid && Lower(path) == Lower(HidPath(i))) {
                out = NewHandle({HandleKind::Hid, DeviceKey("hid", i), 0, 0});
                return 0;
            }
        }
        return ENOENT;
    }

    int HidCapsOf(Handle h, qvplat::HidCaps& caps) {
        std::lock_guard<std::mutex> lock(mu);
        auto it = handles.find(h);
        if (it == handles.end() || it->second.kind != HandleKind::Hid) return EBADF;
        PumpLocked();
        caps = {};
        // The foreign device reports the usage of a keyboard, page 1 and usage 6, with fixed
        // report lengths.
        if (it->second.key == "hid:other") {
            caps.usagePage = 1;
            caps.usage = 6;
            caps.inputReportByteLength = 9;
            caps.outputReportByteLength = 2;
            return 0;
        }
        PlayerSlot* s = SlotOfKey(it->second.key, "hid", Mode::Hid);
        // The handle itself still exists here, so the answer is that the device is gone and not
        // that the handle is bad.
        if (!s) return ENODEV;
        const auto usb = s->folder->Player().Usb();
        caps.usagePage = 0xFF00;
        caps.usage = 1;
        caps.inputReportByteLength = usb.hidInputReportLength;
        caps.outputReportByteLength = usb.hidOutputReportLength;
        return 0;
    }

    // Serves both HID reports and recovery writes. The kind has to match the handle's own and also
    // decides which mode the player must be in. As with disk commands, the player is reached under
    // mu and the time is slept after it is released.
    int DeviceWrite(Handle h, HandleKind kind, const std::uint8_t* data, std::size_t length, std::uint32_t timeoutMs,
                    std::size_t& written) {
        written = 0;
        qvemu::WriteReply reply;
        std::string port;
        const std::uint64_t started = SimClock::TransferStart();
        {
            std::lock_guard<std::mutex> lock(mu);
            auto it = handles.find(h);
            if (it == handles.end() || it->second.kind != kind) return EBADF;
            if (!data && length) return EINVAL;
            PumpLocked();
            // The foreign HID device refuses every write, without costing any time.
            if (it->second.key == "hid:other") return EPIPE;
            const bool hid = kind == HandleKind::Hid;
            PlayerSlot* s = SlotOfKey(it->second.key, hid ? "hid" : "rec", hid ? Mode::Hid : Mode::Recovery);
            if (!s) return ENODEV;
            port = s->port;
            Begin(*s);
            const std::span<const std::uint8_t> bytes(data, length);
            reply = hid ? s->folder->Player().HidWrite(bytes) : s->folder->Player().RecoveryWrite(bytes);
            End(*s);
            RefreshLocked();
        }
        switch (reply.outcome) {
            case qvemu::WriteOutcome::Done:
            case qvemu::WriteOutcome::Short:
                clock.FinishTransferUs(started, reply.transferUs, BusOf(port));
                // A short write also returns 0, so the caller has to compare the count with what
                // it sent.
                written = reply.written;
                return 0;
            case qvemu::WriteOutcome::Never:
                // The device stays silent, so the caller's whole time-out passes on the clock
                // before the error. Nothing is reported as written.
                clock.SleepMs(timeoutMs);
                return ETIMEDOUT;
            case qvemu::WriteOutcome::Rejected:
                return EPIPE;
            case qvemu::WriteOutcome::NotPresent:
                return ENODEV;
        }
        return EIO;
    }

    int CloseDevice(Handle h, HandleKind kind) {
        std::lock_guard<std::mutex> lock(mu);
        auto it = handles.find(h);
        // The kind is checked so that one service cannot close another service's handle.
        if (it == handles.end() || it->second.kind != kind) return EBADF;
        handles.erase(it);
        return 0;
    }

    // --- recovery -------------------------------------------------------------------------

    std::string RecoveryPath(std::size_t i) {
        const auto usb = players[i].folder->Player().Usb();
        char text[200];
        std::snprintf(text, sizeof text, "\\\\?\\usb#vid_%04x&pid_%04x#%s#%s", usb.vendorId, usb.productId,
                      usb.serialText.c_str(), kRecoveryClass);
        return text;
    }

    std::vector<std::string> RecoveryEnumerate() {
        std::lock_guard<std::mutex> lock(mu);
        PumpLocked();
        std::vector<std::string> out;
        for (std::size_t i = 0; i < players.size(); ++i) {
            if (players[i].folder->Player().CurrentMode() == Mode::Recovery) out.push_back(RecoveryPath(i));
        }
        return out;
    }

    int RecoveryOpen(const std::string& path, Handle& out) {
        std::lock_guard<std::mutex> lock(mu);
        out = qvplat::kInvalidHandle;
        PumpLocked();
        int numbered = -1;
        const std::string prefix = "\\\\.\\qvrx3recdevice";
        const std::string low = Lower(path);
        // Two forms of path are accepted. A numbered name has one or two digits after the prefix;
        // anything else is compared with the full interface path, ignoring case.
        if (low.compare(0, prefix.size(), prefix) == 0 && low.size() > prefix.size() && low.size() <= prefix.size() + 2 &&
            std::all_of(low.begin() + static_cast<std::ptrdiff_t>(prefix.size()), low.end(), ::isdigit)) {
            numbered = std::atoi(low.c_str() + prefix.size());
        }
        int n = 0;
        for (std::size_t i = 0; i < players.size(); ++i) {
            if (players[i].folder->Player().CurrentMode() != Mode::Recovery) continue;
            // The number counts only players in recovery mode, in the order RecoveryEnumerate
            // lists them. With players 0 and 2 in that mode, number 1 opens player 2.
            if ((numbered >= 0 && n == numbered) || (numbered < 0 && low == Lower(RecoveryPath(i)))) {
                out = NewHandle({HandleKind::Recovery, DeviceKey("rec", i), 0, 0});
                return 0;
            }
            ++n;
        }
        return ENOENT;
    }

    // --- MTP ------------------------------------------------------------------------------

    int MtpEnumerate(std::vector<qvplat::MtpDeviceEntry>& out) {
        std::lock_guard<std::mutex> lock(mu);
        PumpLocked();
        out.clear();
        if (options.otherMtp) {
            char name[128];
            std::snprintf(name, sizeof name, "\\\\?\\usb#vid_%04x&pid_0003#0000000000000003#{6ac27878-a6fa-4155-ba85-f98f491d4f33}",
                          kOtherVendorId);
            out.push_back({"mtp:other", "Another Maker", name, false});
        }
        for (std::size_t i = 0; i < players.size(); ++i) {
            qvemu::Player& p = players[i].folder->Player();
            if (p.CurrentMode() != Mode::Mtp) continue;
            const auto usb = p.Usb();
            // The id is the device key, which MtpOpen takes as it is. It goes stale as soon as the
            // player leaves this mode.
            out.push_back({DeviceKey("mtp", i), usb.mtpManufacturer, usb.mtpCanonicalName, true});
        }
        return 0;
    }

    int MtpOpen(const std::string& id, Handle& out) {
        std::lock_guard<std::mutex> lock(mu);
        out = qvplat::kInvalidHandle;
        PumpLocked();
        if (id == "mtp:other" && options.otherMtp) {
            out = NewHandle({HandleKind::Mtp, id, 0, 0});
            return 0;
        }
        if (!SlotOfKey(id, "mtp", Mode::Mtp)) return ENOENT;
        out = NewHandle({HandleKind::Mtp, id, 0, 0});
        return 0;
    }

    // The 34 command bytes hold a 16-bit opcode, the parameter count at 2, five parameters from 6
    // to 25, and two 32-bit words at 26 and 30, for which only 3 and 0 are accepted.
    int MtpSend(Handle h, const std::uint8_t* command, std::uint8_t* response) {
        std::lock_guard<std::mutex> lock(mu);
        auto it = handles.find(h);
        if (it == handles.end() || it->second.kind != HandleKind::Mtp) return EBADF;
        if (!command || !response) return EINVAL;
        const std::uint16_t opcode = static_cast<std::uint16_t>(command[0] | (command[1] << 8));
        const std::uint32_t count = Get32(command + 2);
        if (count > 5 || Get32(command + 26) != 3 || Get32(command + 30) != 0) return EINVAL;
        std::uint32_t params[5];
        for (int i = 0; i < 5; ++i) params[i] = Get32(command + 6 + 4 * i);
        // Cleared before the device is looked for, so a failed call leaves zeros and not old data.
        // The last four of the 30 bytes are not written again.
        std::memset(response, 0, 30);
        PumpLocked();
        qvemu::MtpReply reply;
        if (it->second.key == "mtp:other") {
            reply.responseCode = qvemu::kMtpOperationNotSupported;
        } else {
            PlayerSlot* s = SlotOfKey(it->second.key, "mtp", Mode::Mtp);
            if (!s) return ENODEV;
            Begin(*s);
            // All five parameters were read from the buffer, but only as many as the command
            // counts are passed on.
            reply = s->folder->Player().HandleMtp(opcode, std::span<const std::uint32_t>(params, count));
            End(*s);
            RefreshLocked();
            if (!reply.delivered) return ENODEV;
        }
        response[0] = static_cast<std::uint8_t>(reply.responseCode);
        response[1] = static_cast<std::uint8_t>(reply.responseCode >> 8);
        Put32(response + 2, reply.paramCount);
        for (int i = 0; i < 5; ++i) Put32(response + 6 + 4 * i, reply.params[static_cast<std::size_t>(i)]);
        return 0;
    }

    // --- shell ----------------------------------------------------------------------------

    int GetOsKind() override { return options.osKind; }
    bool IsMtpCapable() override { return options.mtpCapable; }
    bool HasUpdatePrivilege() override { return options.privileged; }

    int RegisterDeviceChange(std::function<void(DeviceChange)> callback) override {
        std::lock_guard<std::mutex> lock(nmu);
        const int id = nextCallback++;
        // Callbacks are guarded by nmu, not mu, and they run on the notifier thread.
        callbacks[id] = std::move(callback);
        return id;
    }
    void UnregisterDeviceChange(int id) override {
        std::unique_lock<std::mutex> lock(nmu);
        callbacks.erase(id);
    }
    void NotifyMediaRemoved(char letter) override {
        std::lock_guard<std::mutex> lock(mu);
        // Media and automount calls change nothing on the disks. They are only recorded, and
        // ShellLog returns the record.
        shell.mediaRemoved.push_back(UpperLetter(letter));
    }
    void NotifyMediaInserted(char letter) override {
        std::lock_guard<std::mutex> lock(mu);
        shell.mediaInserted.push_back(UpperLetter(letter));
    }
    int SaveAndDisableAutomount() override {
        std::lock_guard<std::mutex> lock(mu);
        ++shell.automountSaves;
        shell.automountDisabled = true;
        return 0;
    }
    int RestoreAutomount() override {
        std::lock_guard<std::mutex> lock(mu);
        ++shell.automountRestores;
        shell.automountDisabled = false;
        return 0;
    }

    std::string LockPath(const std::string& name, const char* suffix) {
        std::string safe;
        // Characters other than letters and digits become underscores, so the name cannot lead out
        // of the root folder: "Qv Updater" gives ".instance-Qv_Updater.lock".
        for (char c : name) safe += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return root + "/.instance-" + safe + suffix;
    }

    int AcquireInstanceLock(const std::string& name) override {
        std::lock_guard<std::mutex> lock(mu);
        // While a lock is held, another call succeeds without taking a second one.
        if (instanceFd >= 0) return 0;
        int fd = -1;
        if (const int e = qvhost::OpenForWriting(LockPath(name, ".lock"), qvhost::Access::Readable, fd)) return e;
        // The lock belongs to the open descriptor, which is why it is kept. The system frees it
        // when the process ends, however that happens, and a file left behind blocks nobody.
        // EEXIST tells the caller that another instance holds it.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int e = errno;
            ::close(fd);
            return e == EWOULDBLOCK ? EEXIST : e;
        }
        instanceFd = fd;
        instanceName = name;
        shell.instanceLock = name;
        // Reads instanceFd and instanceName, so both must be set before.
        MarkRaisableLocked();
        return 0;
    }
    void ReleaseInstanceLock() override {
        std::lock_guard<std::mutex> lock(mu);
        if (instanceFd >= 0) {
            // The mark goes while the lock is still held. Removed later, it could be the mark of
            // the next holder.
            qvhost::Remove(LockPath(instanceName, ".raisable"));
            ::close(instanceFd);
        }
        instanceFd = -1;
        instanceName.clear();
        shell.instanceLock.clear();
    }
    int RaiseOtherInstance(const std::string& name) override {
        std::lock_guard<std::mutex> lock(mu);
        // The holder marks that it has a window to show; without the mark there is none.
        qvhost::Status mark;
        if (qvhost::GetStatus(LockPath(name, ".raisable"), mark) != 0) return ESRCH;
        int fd = -1;
        // The request is nothing more than this file. The holder's watcher removes it and then
        // calls its raise handler.
        if (const int e = qvhost::OpenForWriting(LockPath(name, ".raise"), qvhost::Access::Readable, fd)) return e;
        ::close(fd);
        return 0;
    }
    void SetRaiseHandler(std::function<void()> handler) override {
        std::lock_guard<std::mutex> lock(mu);
        raiseHandler = std::move(handler);
        // The handler and the lock may be set in either order, because both places renew the mark.
        MarkRaisableLocked();
    }
    // The lock holder's mark for other instances: present while it has a raise handler.
    void MarkRaisableLocked() {
        if (instanceFd < 0) return;
        const std::string mark = LockPath(instanceName, ".raisable");
        if (!raiseHandler) {
            qvhost::Remove(mark);
            return;
        }
        int fd = -1;
        if (qvhost::OpenForWriting(mark, qvhost::Access::Readable, fd) == 0) ::close(fd);
    }
    std::string Folder(const char* name) {
        const std::string path = root + "/" + name;
        (void)qvhost::EnsureFolder(path, qvhost::Access::Readable);
        return path;
    }
    std::string GetTempFolder() override { return Folder(".tmp"); }
    std::string GetDriverRuleFolder() override { return Folder(".rules"); }
    std::string GetOsErrorText(int error) override { return std::strerror(error); }
    // The simulated computer keeps the program's state inside its own folder: runs against
    // emulated players never touch the host's.
    std::string GetStateFolder() override {
        // A folder named in the environment takes precedence over the one inside the root.
        const std::string named = qvplat::StateFolderFromEnvironment();
        return named.empty() ? root + "/.state" : named;
    }

    // The other devices sit on a second bus; the players on the ports of their folders.
    std::vector<qvplat::UsbDeviceEntry> EnumerateUsbDevices() override {
        std::lock_guard<std::mutex> lock(mu);
        PumpLocked();
        std::vector<qvplat::UsbDeviceEntry> out;
        for (const auto& slot : players) {
            qvemu::Player& p = slot.folder->Player();
            const Mode m = p.CurrentMode();
            // A player that is Off is not on the bus, so it does not appear here, although it
            // keeps its slot.
            if (m == Mode::Off) continue;
            const auto usb = p.Usb();
            out.push_back({slot.port, usb.vendorId, usb.productId,
                           std::string(qvemu::FamilyName(p.Identity().family)) + " " + qvemu::ModeName(m)});
        }
        if (options.usbStick) out.push_back({"2-1", kOtherVendorId, 0x0001, "USB Flash Disk"});
        if (options.otherHid) out.push_back({"2-2", kOtherVendorId, 0x0002, "HID device"});
        if (options.otherMtp) out.push_back({"2-3", kOtherVendorId, 0x0003, "MTP device"});
        return out;
    }

    // Binding drops every device that is not plugged into the port and the other makers'
    // devices, which sit elsewhere; the players of the port are loaded afresh.
    int Bind(const std::string& port) {
        if (!qvplat::IsUsbPortPath(port)) return EINVAL;
        std::lock_guard<std::mutex> lock(mu);
        // Open handles carry keys built from slot numbers. The slots are about to be rebuilt, and
        // an old key could then match a different player.
        if (!handles.empty()) return EBUSY;
        options.port = port;
        options.usbStick = options.otherHid = options.otherMtp = false;
        disks.clear();
        players.clear();
        refreshed = false;  // the disks are derived anew from the players of the port
        ScanLocked();
        RefreshLocked();
        // As at construction, devices found while binding count as having been there before. Both
        // the record and the undelivered notifications are dropped.
        events.clear();
        std::lock_guard<std::mutex> nlock(nmu);
        pending.clear();
        return 0;
    }

    // --- threads --------------------------------------------------------------------------

    void NotifierLoop() {
        std::unique_lock<std::mutex> lock(nmu);
        for (;;) {
            ncv.wait(lock, [&] { return stopping || !pending.empty(); });
            // Stops only when the queue is empty, so changes raised before the stop are still
            // delivered.
            if (pending.empty() && stopping) return;
            const DeviceChange change = pending.front();
            pending.pop_front();
            delivering = true;
            // The callbacks run from a copy and without the lock, so they can register or remove
            // callbacks themselves. A change made meanwhile takes effect with the next
            // notification.
            auto copy = callbacks;
            lock.unlock();
            for (auto& [id, cb] : copy) {
                if (cb) cb(change);
            }
            lock.lock();
            delivering = false;
            // Wakes Flush, which waits on the same condition for delivery to finish.
            ncv.notify_all();
        }
    }

    // Waits until the queue is empty and the last change has been handed to every callback. A
    // callback must not call it, since it would be waiting for its own end.
    void Flush() {
        std::unique_lock<std::mutex> lock(nmu);
        ncv.wait(lock, [&] { return (pending.empty() && !delivering) || stopping; });
    }

    // Milliseconds of real time until the earliest transition of any player (-1: none).
    int WatchTimeoutLocked() {
        std::uint64_t earliest = UINT64_MAX;
        for (auto& slot : players) earliest = std::min(earliest, EventTime(slot));
        // Published for End, which wakes the watcher when a transition falls before this time.
        watcherDeadline = earliest;
        if (earliest == UINT64_MAX) return -1;
        const std::uint64_t now = clock.NowMs();
        if (earliest <= now) return 0;
        double ms = static_cast<double>(earliest - now);
        if (!clock.IsVirtual()) ms /= clock.Speed();
        // The wait is given in real time. At speed 10, a transition 500 ms ahead gives 50 + 1 = 51
        // ms; the extra millisecond keeps the watcher from waking just before it is due. The limit
        // keeps the value within an int.
        return static_cast<int>(std::min<double>(ms + 1, INT_MAX / 2));
    }

    // Empties a non-blocking descriptor, because poll would otherwise return at once again. What
    // the events say is ignored: the watcher looks at everything anyway and needs only to know
    // that something came.
    static bool Drain(int fd) {
        alignas(inotify_event) char buffer[4096];
        bool any = false;
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return any;
            any = true;
        }
    }

    void WatcherLoop() {
        // Without inotify the watcher falls back to looking every 50 ms.
        constexpr int kFallbackMs = 50;
        for (unsigned n = 0;; ++n) {
            // Built anew each round, as a scan or a new binding can change the players and with
            // them their descriptors.
            std::vector<pollfd> fds;
            int timeout = -1;
            bool watched = dirWatchFd >= 0 || singlePlayer;
            {
                std::lock_guard<std::mutex> lock(mu);
                if (wakeFd >= 0) fds.push_back({wakeFd, POLLIN, 0});
                if (dirWatchFd >= 0) fds.push_back({dirWatchFd, POLLIN, 0});
                for (auto& slot : players) {
                    const int fd = slot.folder->ChangeFd();
                    if (fd >= 0) fds.push_back({fd, POLLIN, 0});
                    else watched = false;
                }
                timeout = WatchTimeoutLocked();
            }
            // If even one source cannot be watched, the wait is cut to 50 ms so that its changes
            // are found by looking.
            if (!watched || wakeFd < 0) timeout = timeout < 0 ? kFallbackMs : std::min(timeout, kFallbackMs);
            {
                std::lock_guard<std::mutex> lock(nmu);
                if (stopping) return;
            }
            // The wait itself holds no lock. The stop flag is read before and after it, so a stop
            // requested during the wait ends the loop before any more work is done.
            const int ready = ::poll(fds.data(), fds.size(), timeout);
            {
                std::lock_guard<std::mutex> lock(nmu);
                if (stopping) return;
            }
            if (wakeFd >= 0) Drain(wakeFd);
            const bool dirChanged = dirWatchFd >= 0 && ready > 0 && Drain(dirWatchFd);
            std::function<void()> raise;
            {
                std::lock_guard<std::mutex> lock(mu);
                // In the fallback the folders are scanned only on every twentieth round, about
                // once a second at 50 ms each.
                if (dirChanged || (!watched && n % 20 == 0)) {
                    ScanLocked();
                    WatchCandidatesLocked();
                }
                PumpLocked();
                // Removing the file is the test for a request, so each one is acted on once. The
                // handler is copied and called after mu is released, which lets it use the
                // computer.
                if (instanceFd >= 0 && ::unlink(LockPath(instanceName, ".raise").c_str()) == 0) raise = raiseHandler;
            }
            if (raise) raise();
        }
    }
};

// Thin adapters: one object per service interface whose names collide in Impl.
namespace {

struct HidService final : qvplat::IHid {
    SimComputer::Impl& m;
    explicit HidService(SimComputer::Impl& i) : m(i) {}
    std::vector<std::string> EnumerateInterfaces() override { return m.HidEnumerate(); }
    int Open(const std::string& path, Handle& out) override { return m.HidOpen(path, out); }
    int GetCaps(Handle h, qvplat::HidCaps& out) override { return m.HidCapsOf(h, out); }
    int Write(Handle h, const std::uint8_t* d, std::size_t n, std::uint32_t t, std::size_t& w) override {
        return m.DeviceWrite(h, HandleKind::Hid, d, n, t, w);
    }
    int Close(Handle h) override { return m.CloseDevice(h, HandleKind::Hid); }
};

struct RecoveryService final : qvplat::IRecovery {
    SimComputer::Impl& m;
    explicit RecoveryService(SimComputer::Impl& i) : m(i) {}
    std::vector<std::string> EnumerateInterfaces() override { return m.RecoveryEnumerate(); }
    int Open(const std::string& path, Handle& out) override { return m.RecoveryOpen(path, out); }
    int Write(Handle h, const std::uint8_t* d, std::size_t n, std::uint32_t t, std::size_t& w) override {
        return m.DeviceWrite(h, HandleKind::Recovery, d, n, t, w);
    }
    int Close(Handle h) override { return m.CloseDevice(h, HandleKind::Recovery); }
};

struct MtpService final : qvplat::IMtp {
    SimComputer::Impl& m;
    explicit MtpService(SimComputer::Impl& i) : m(i) {}
    int Enumerate(std::vector<qvplat::MtpDeviceEntry>& out) override { return m.MtpEnumerate(out); }
    int Open(const std::string& id, Handle& out) override { return m.MtpOpen(id, out); }
    int SendCommand(Handle h, const std::uint8_t* c, std::uint8_t* r) override { return m.MtpSend(h, c, r); }
    int Close(Handle h) override { return m.CloseDevice(h, HandleKind::Mtp); }
};

}  // namespace

// The adapters hold only a reference to the Impl that owns this object, so they never outlive it.
struct SimServices {
    HidService hid;
    RecoveryService recovery;
    MtpService mtp;
    explicit SimServices(SimComputer::Impl& i) : hid(i), recovery(i), mtp(i) {}
};

SimComputer::Impl::~Impl() {
    // The threads must have ended before their descriptors are closed. Closing the instance
    // descriptor also frees its lock.
    Stop();
    if (wakeFd >= 0) ::close(wakeFd);
    if (dirWatchFd >= 0) ::close(dirWatchFd);
    if (instanceFd >= 0) ::close(instanceFd);
    std::error_code ec;
    // An empty name means that no private folder was made, and then there is nothing to remove.
    if (!privateDir.empty()) fs::remove_all(privateDir, ec);
}

// ---------------------------------------------------------------------------------------------

SimComputer::SimComputer(std::string folder, Options options)
    : m_clock(options.speed), m_impl(std::make_unique<Impl>(m_clock, std::move(folder), options)) {
    m_impl->services = std::make_unique<SimServices>(*m_impl);
    // After each sleep, unmet wait or advance of the clock, the players are brought to the new
    // time, so a transition takes effect even when the caller only waits. The threads start last,
    // when the services and the hook are in place.
    m_clock.SetTickHook([this] { Pump(); });
    m_impl->Start();
}

SimComputer::~SimComputer() {
    // The hook is taken away first, so that later ticks no longer lead into the parts being shut
    // down. The statistics are written after the threads have stopped.
    m_clock.SetTickHook({});
    m_impl->Stop();
    m_impl->WriteStatistics();
}

qvplat::IStorage& SimComputer::Storage() { return *m_impl; }
qvplat::IHid& SimComputer::Hid() { return m_impl->services->hid; }
qvplat::IRecovery& SimComputer::Recovery() { return m_impl->services->recovery; }
qvplat::IMtp& SimComputer::Mtp() { return m_impl->services->mtp; }
qvplat::IShell& SimComputer::Shell() { return *m_impl; }

void SimComputer::Pump() {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    m_impl->PumpLocked();
}

void SimComputer::RefuseVolumeFiles(bool refuse) {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    m_impl->refuseVolumeFiles = refuse;
}

void SimComputer::Rescan() {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    // Scanning alone only creates slots. The pump after it brings in the disks of new players and
    // raises their arrival.
    m_impl->ScanLocked();
    m_impl->PumpLocked();
}

std::size_t SimComputer::PlayerCount() {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    return m_impl->players.size();
}

int SimComputer::BindToPort(const std::string& port) { return m_impl->Bind(port); }

std::string SimComputer::BoundPort() const {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    return m_impl->options.port;
}

std::string SimComputer::PlayerPort(std::size_t index) {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    return index < m_impl->players.size() ? m_impl->players[index].port : std::string();
}

std::string SimComputer::PlayerFolderPath(std::size_t index) {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    return index < m_impl->players.size() ? m_impl->players[index].dir : std::string();
}

qvemu::Mode SimComputer::PlayerMode(std::size_t index) {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    // Pumped first, so a transition that is already due shows in the answer. An index without a
    // player reads as Off.
    m_impl->PumpLocked();
    return index < m_impl->players.size() ? m_impl->players[index].folder->Player().CurrentMode() : Mode::Off;
}

// The function runs with mu and the folder's lock held, so it must not call any method of this
// object that locks mu. Its changes are saved, and the disks follow them, before this returns. An
// index without a player does nothing.
void SimComputer::WithPlayer(std::size_t index, const std::function<void(qvemu::Player&)>& f) {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    if (index >= m_impl->players.size()) return;
    PlayerSlot& s = m_impl->players[index];
    m_impl->Begin(s);
    f(s.folder->Player());
    m_impl->End(s);
    m_impl->RefreshLocked();
}

std::vector<char> SimComputer::PlayerLetters(std::size_t index) {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    m_impl->PumpLocked();
    std::vector<std::pair<std::uint8_t, char>> found;
    for (const auto& d : m_impl->disks) {
        if (d.kind == DiskKind::PlayerLun && d.player == static_cast<int>(index)) found.emplace_back(d.lun, d.letter);
    }
    // The pairs have the unit number first, so the letters come out in the order of the units,
    // whatever order the letters themselves have.
    std::sort(found.begin(), found.end());
    std::vector<char> out;
    for (const auto& f : found) out.push_back(f.second);
    return out;
}

std::vector<SimEvent> SimComputer::Events() {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    return m_impl->events;
}

void SimComputer::ClearEvents() {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    m_impl->events.clear();
}

ShellRecord SimComputer::ShellLog() {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    return m_impl->shell;
}

void SimComputer::SetVolumeBusy(char letter, bool busy) {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    // The mark belongs to the letter and not to the disk, so it stays when the disk leaves and
    // applies to the next one given that letter.
    if (busy) m_impl->busyLetters.insert(UpperLetter(letter));
    else m_impl->busyLetters.erase(UpperLetter(letter));
}

void SimComputer::SetImageCheck(std::size_t index, bool on) {
    WithPlayer(index, [on](qvemu::Player& p) { p.SetImageCheck(on); });
}

void SimComputer::FlushNotifications() { m_impl->Flush(); }

// ---------------------------------------------------------------------------------------------

Options OptionsFromEnvironment() {
    Options o;
    // Text that is not a number gives 0, which selects virtual time.
    if (const char* s = std::getenv("QVUPDATER_SIM_SPEED")) o.speed = std::atof(s);
    if (const char* s = std::getenv("QVUPDATER_SIM_STATS")) o.statsFile = s;
    if (const char* s = std::getenv("QVUPDATER_SIM_OS")) {
        const int k = std::atoi(s);
        // Any other number leaves the default in place.
        if (k == 2 || k == 3 || k == 4 || k == 7 || k == 8) o.osKind = k;
    }
    // Only the exact text "0" turns this off; an empty value counts as on.
    if (const char* s = std::getenv("QVUPDATER_SIM_MTP")) o.mtpCapable = std::strcmp(s, "0") != 0;
    if (const char* s = std::getenv("QVUPDATER_SIM_PRIVILEGED")) o.privileged = std::strcmp(s, "0") != 0;
    if (const char* s = std::getenv("QVUPDATER_SIM_EXTRAS")) {
        // A comma-separated list of the other devices to show: stick, cardreader, hid, mtp; or "none".
        const std::string list = std::string(",") + s + ",";
        // The commas put around the list make each name match only as a whole. Once the variable
        // is set, a device it does not name is off, and "none" works simply because it names no
        // device.
        o.usbStick = list.find(",stick,") != std::string::npos;
        o.cardReader = list.find(",cardreader,") != std::string::npos;
        o.otherHid = list.find(",hid,") != std::string::npos;
        o.otherMtp = list.find(",mtp,") != std::string::npos;
    }
    return o;
}

std::unique_ptr<qvplat::IBackend> CreateBackendFromEnvironment() {
    const char* folder = std::getenv("QVUPDATER_SIM");
    // An unset or empty variable means that no simulation is wanted, and the caller gets null.
    if (!folder || !*folder) return nullptr;
    return std::make_unique<SimComputer>(folder, OptionsFromEnvironment());
}

}  // namespace qvsim
