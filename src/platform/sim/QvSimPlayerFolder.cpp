/*
 * Keeps one emulated player in a folder: its state file, drive images and file views, with a lock
 * file that serializes the processes sharing it and a watch that cuts down on looking at the state
 * file. Open loads an existing player and Create starts a blank one; after that, callers bracket
 * work with Lock and Unlock, pick up other processes' saves through Refresh and write their own
 * through Save or SaveIfChanged. CreatePlayer builds a complete player on top of that: identity,
 * port, drives, contents, then boot and a final save. The FAT code at the end formats a new data
 * drive and reads boot sectors and partition tables back.
 */
#include "platform/sim/QvSimPlayerFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include "platform/QvHostFile.h"
#include "platform/QvLittleEndian.h"
#include "platform/QvPlatform.h"

namespace qvsim {
namespace fs = std::filesystem;

namespace {

// Only the low 16 bits are written, so a wider value must already fit; the FAT code below picks a
// 32-bit field wherever it might not.
void PutLe16(std::uint8_t* p, std::uint32_t v) { qvle::Put16(p, static_cast<std::uint16_t>(v)); }
using qvle::Put32;
std::uint32_t Le16(const std::uint8_t* p) { return qvle::Get16(p); }
using qvle::Get32;

// The version word of a firmware file: four BCD digits, the first byte holding the high two.
std::uint16_t FromBcd(std::uint16_t v) {
    // Le16 puts the file's first byte in the low half of v, so the high two digits are y and z.
    // Example: bytes 12 34 give v = 0x3412, w=3, x=4, y=1, z=2 and the result 1*1000 + 2*100 +
    // 3*10 + 4 = 1234.
    const unsigned w = (v >> 12) & 0xF, x = (v >> 8) & 0xF, y = (v >> 4) & 0xF, z = v & 0xF;
    return static_cast<std::uint16_t>(y * 1000 + z * 100 + w * 10 + x);
}
// a, b and c are byte offsets from p of the three version words. Nothing is bounds-checked here;
// the caller must have made sure that the word at the largest offset lies inside the file.
qvemu::Version3 BcdVersion(const std::uint8_t* p, std::size_t a, std::size_t b, std::size_t c) {
    return {FromBcd(static_cast<std::uint16_t>(Le16(p + a))), FromBcd(static_cast<std::uint16_t>(Le16(p + b))),
            FromBcd(static_cast<std::uint16_t>(Le16(p + c)))};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

PlayerFolder::PlayerFolder() = default;

// Closing the lock descriptor also drops a lock that is still held, since flock belongs to the
// open file.
PlayerFolder::~PlayerFolder() {
    if (m_lockFd >= 0) ::close(m_lockFd);
    if (m_watchFd >= 0) ::close(m_watchFd);
}

// The watch is only an optimization: when inotify is unavailable m_watchFd stays -1 and Refresh
// compares the file's attributes on every call. The folder is watched rather than the file,
// because a rename puts a new inode under the name and a watch on the old one would miss it.
void PlayerFolder::Watch() {
    if (m_watchFd >= 0) return;
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return;
    // The state file is replaced by a rename, or written in place by an older tool.
    if (::inotify_add_watch(fd, m_dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF) <
        0) {
        ::close(fd);
        return;
    }
    m_watchFd = fd;
}

// Drains the queued events without blocking and tells whether one of them named the state file.
// True means only that the file is worth a look: this object's own saves raise events too, and
// Refresh sorts those out by the remembered attributes. Needs an open watch descriptor.
bool PlayerFolder::StateMayHaveChanged() {
    alignas(inotify_event) char buffer[4096];
    bool changed = false;
    for (;;) {
        const ssize_t n = ::read(m_watchFd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Records have variable length: the header is followed by e->len bytes of padded name, so
        // the step to the next one must include both.
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            // After a queue overflow events are lost, and after the other three the watch no
            // longer follows this path. Returning true forces one check now, and the closed
            // descriptor makes each later Refresh check as well.
            if (e->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                // The watch cannot be trusted any more: from now on the file is looked at.
                ::close(m_watchFd);
                m_watchFd = -1;
                return true;
            }
            if (e->len && std::strcmp(e->name, kStateFileName) == 0) changed = true;
        }
    }
    return changed;
}

// The state file alone makes a folder a player, so a folder that holds just a port file does not
// count as one yet.
bool PlayerFolder::IsPlayerFolder(const std::string& dir) {
    struct stat st {};
    return ::stat((dir + "/" + kStateFileName).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Loads the player from an existing folder. The reset hook is in place before the state is loaded,
// so a view is dropped whenever the backing reports that its image was reset.
bool PlayerFolder::Open(const std::string& dir, std::string& error) {
    m_dir = dir;
    m_backing = std::make_unique<FolderBacking>(dir);
    m_backing->SetResetHook([this](const std::string& id) { ClearView(id); });
    m_player = std::make_unique<qvemu::Player>(*m_backing);
    if (const int e = qvhost::OpenForWriting(dir + "/.lock", qvhost::Access::Readable, m_lockFd)) {
        error = dir + "/.lock: " + std::strerror(e);
        return false;
    }
    // The watch starts before the load, so a save that arrives after the load leaves an event
    // behind. The lock keeps other processes that honour it from replacing the file in between.
    Lock();
    Watch();
    const bool ok = Load(error);
    Unlock();
    return ok;
}

// Turns dir into a blank player, discarding the images and views of one that was there before. The
// old state file is not removed; the Save at the end replaces it.
bool PlayerFolder::Create(const std::string& dir, const qvemu::PlayerIdentity& identity, std::uint64_t nowMs,
                          std::string& error) {
    std::error_code ec;
    const fs::path parent = fs::path(dir).parent_path();
    if (!parent.empty()) fs::create_directories(parent, ec);
    // A folder that is there already is used as it is; a new one gets its mode as it is made.
    if (const int e = fs::is_directory(dir, ec) ? 0 : qvhost::CreateFolder(dir, qvhost::Access::Readable)) {
        error = dir + ": " + std::strerror(e);
        return false;
    }
    m_dir = dir;
    m_backing = std::make_unique<FolderBacking>(dir);
    m_player = std::make_unique<qvemu::Player>(*m_backing);
    if (const int e = qvhost::OpenForWriting(dir + "/.lock", qvhost::Access::Readable, m_lockFd)) {
        error = dir + "/.lock: " + std::strerror(e);
        return false;
    }
    // The lock is taken before anything is deleted, so a process that is using the old player
    // under the lock finishes first. Backing and player are then built again, so that they start
    // on a folder without images.
    Lock();
    fs::remove_all(dir + "/images", ec);
    fs::remove_all(dir + "/views", ec);
    m_backing = std::make_unique<FolderBacking>(dir);
    m_backing->SetResetHook([this](const std::string& id) { ClearView(id); });
    m_player = std::make_unique<qvemu::Player>(*m_backing);
    m_player->Create(identity, nowMs);
    Watch();
    const bool ok = Save(error);
    Unlock();
    return ok;
}

// Locks nest: only the outermost call takes the file lock, so a method that locks can be called by
// one that already holds it. flock is retried when a signal interrupts the wait. Each Lock needs
// its own Unlock.
void PlayerFolder::Lock() {
    if (m_lockDepth++ == 0 && m_lockFd >= 0) {
        while (::flock(m_lockFd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
}

void PlayerFolder::Unlock() {
    // A surplus Unlock is ignored, which keeps the depth from going negative and the next Lock
    // from skipping the file lock.
    if (m_lockDepth > 0 && --m_lockDepth == 0 && m_lockFd >= 0) ::flock(m_lockFd, LOCK_UN);
}

bool PlayerFolder::StatState(struct stat& st) const {
    return ::stat((m_dir + "/" + kStateFileName).c_str(), &st) == 0;
}

// Records which state file matches the player in memory. It must run right after a load or save
// and under the same lock, otherwise another process's save could be taken for this one and
// Refresh would skip it.
void PlayerFolder::Remember() {
    struct stat st {};
    if (StatState(st)) {
        // Inode, time and size are compared together: a save that replaces the file brings a new
        // inode even when the size is equal and the clock is too coarse to show a new time.
        m_stateIno = st.st_ino;
        m_stateMtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        m_stateSize = st.st_size;
    }
    m_savedChange = m_player->ChangeCount();
}

// Remember runs only after a successful load, so a file that could not be parsed is not recorded
// as the current one.
bool PlayerFolder::Load(std::string& error) {
    std::string text;
    if (qvhost::ReadFile(m_dir + "/" + kStateFileName, text) != 0) {
        error = m_dir + "/" + kStateFileName + ": cannot be read";
        return false;
    }
    std::istringstream in(text);
    if (!m_player->LoadState(in, error)) {
        error = m_dir + "/" + kStateFileName + ": " + error;
        return false;
    }
    Remember();
    return true;
}

// Returns true only when a newer state was loaded. False covers both "nothing new" and "the load
// failed"; error is filled only in the second case, so pass it in empty to tell them apart.
bool PlayerFolder::Refresh(std::string& error) {
    if (m_watchFd >= 0 && !StateMayHaveChanged()) return false;
    struct stat st {};
    // A state file that is missing for the moment is treated as no change, and the player in
    // memory stays as it is.
    if (!StatState(st)) return false;
    const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (st.st_ino == m_stateIno && mtime == m_stateMtimeNs && st.st_size == m_stateSize) return false;
    return Load(error);
}

// Writes the whole state in one replacement. Remember then makes this object's own file the known
// one, so the event it raises does not cause a reload.
bool PlayerFolder::Save(std::string& error) {
    std::ostringstream out;
    m_player->SaveState(out);
    const std::string path = m_dir + "/" + kStateFileName;
    if (const int e = qvhost::Replace(path, out.str(), qvhost::Access::Readable)) {
        error = path + ": " + std::strerror(e);
        return false;
    }
    Remember();
    return true;
}

// The change count was noted at the last load or save; an equal count means there is nothing to
// write, which is reported as success.
bool PlayerFolder::SaveIfChanged(std::string& error) {
    if (m_player->ChangeCount() == m_savedChange) return true;
    return Save(error);
}

std::string PlayerFolder::ViewFolder(const std::string& imageId) const { return m_dir + "/views/" + imageId; }
std::string PlayerFolder::ViewAttributeFile(const std::string& imageId) const {
    return m_dir + "/views/" + imageId + ".attributes";
}

void PlayerFolder::ClearView(const std::string& imageId) {
    // The id becomes part of a path given to remove_all, so an id that ValidId refuses is ignored.
    // A view that does not exist is no error.
    if (!FolderBacking::ValidId(imageId)) return;
    std::error_code ec;
    fs::remove_all(ViewFolder(imageId), ec);
    fs::remove(ViewAttributeFile(imageId), ec);
}

// ---------------------------------------------------------------------------------------------

bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& out, std::string& error) {
    // Earlier contents of out are replaced; an empty file succeeds with an empty vector.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot be opened";
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// ParseFirmwareFile extracts the image and a first set of versions; for the layouts recognized
// below the versions are read again from the header as BCD. For other layouts the parser's values
// stand.
bool ReadFirmwareFile(const std::vector<std::uint8_t>& file, std::vector<std::uint8_t>& image,
                      qvemu::Version3& product, qvemu::Version3& component) {
    if (!qvemu::ParseFirmwareFile(file, image, product, component)) return false;
    const std::uint8_t* p = file.data();
    // The 96-byte minimum covers the furthest word read, at offset 84. With the marker at 52 both
    // version triples lie 40 bytes later: 24 becomes 64 and 36 becomes 76.
    if (file.size() >= 96 && std::memcmp(p + 20, "QVRX", 4) == 0) {
        const bool isNew = std::memcmp(p + 52, "kvrz", 4) == 0;
        product = isNew ? BcdVersion(p, 64, 68, 72) : BcdVersion(p, 24, 28, 32);
        component = isNew ? BcdVersion(p, 76, 80, 84) : BcdVersion(p, 36, 40, 44);
    } else if (file.size() >= 96 && std::memcmp(p + 20, "RSRC", 4) == 0) {
        product = BcdVersion(p, 24, 28, 32);
        component = BcdVersion(p, 36, 40, 44);
    }
    return !image.empty();
}

// Each request is type, tag and size in bytes. CreatePlayer relies on these values: it formats
// type 0, puts firmware on type 1 and keeps tag 0xFE for the updater.
std::vector<qvemu::AllocationRequest> ProductAllocation(bool withUpdater, std::uint64_t updaterBytes) {
    std::vector<qvemu::AllocationRequest> r = {
        {0, 0x0A, 0}, {2, 0x0B, 0}, {2, 0x0C, 0}, {1, 0x50, 5120 * 1024}, {1, 0x60, 5120 * 1024}, {1, 0x70, 5120 * 1024},
    };
    if (withUpdater) {
        // Rounds up to a multiple of 64 KiB, with one unit as the minimum. Example: 100000 bytes
        // give (100000 + 65535) / 65536 = 2 units, that is 131072 bytes.
        const std::uint64_t bytes = std::max<std::uint64_t>((updaterBytes + 65535) / 65536 * 65536, 65536);
        r.push_back({1, 0xFE, bytes});
    }
    return r;
}

std::string ReadPlayerPort(const std::string& dir) {
    std::string text;
    if (qvhost::ReadFile(dir + "/" + kPortFileName, text) != 0) return {};
    // Only the first line counts, with or without a newline at its end. A missing file and an
    // invalid path both give an empty string, which means that no port is set.
    const std::string port = text.substr(0, text.find('\n'));
    return qvplat::IsUsbPortPath(port) ? port : std::string();
}

bool WritePlayerPort(const std::string& dir, const std::string& port, std::string& error) {
    // Checked before writing, because ReadPlayerPort would silently drop an invalid path and the
    // player would turn up on another port.
    if (!qvplat::IsUsbPortPath(port)) {
        error = "'" + port + "' is not a USB port path (bus-port[.port...], such as 1-2.3)";
        return false;
    }
    const std::string path = dir + "/" + kPortFileName;
    if (const int e = qvhost::Replace(path, port + "\n", qvhost::Access::Readable)) {
        error = "cannot write " + path + ": " + std::strerror(e);
        return false;
    }
    return true;
}

namespace {

// FNV-1a over the folder's absolute path, with a seed so that two hashes of one folder differ.
std::uint64_t FolderHash(const std::string& dir, std::uint64_t seed) {
    std::error_code ec;
    // Normalizing first lets different spellings of one folder, such as "a/../b/" and "b", hash
    // alike. A relative path depends on the current directory.
    std::string path = fs::absolute(dir, ec).lexically_normal().string();
    if (ec) path = dir;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    std::uint64_t h = 14695981039346656037ull ^ seed;
    for (unsigned char c : path) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace

// The serial is 16 bytes: four fixed ones, the eight of the first hash and the low four of the
// second, high byte first. It depends on the path alone, so the same folder gets the same serial
// each time.
std::vector<std::uint8_t> DefaultSerial(const std::string& dir) {
    std::vector<std::uint8_t> serial = {0x51, 0x56, 0x52, 0x58};
    const std::uint64_t a = FolderHash(dir, 0);
    const std::uint64_t b = FolderHash(dir, 0x5A5A);
    for (int i = 7; i >= 0; --i) serial.push_back(static_cast<std::uint8_t>(a >> (8 * i)));
    for (int i = 3; i >= 0; --i) serial.push_back(static_cast<std::uint8_t>(b >> (8 * i)));
    return serial;
}

std::string DefaultUsbSerial(const std::string& dir) {
    char text[32];
    // The hash is zero-padded to 16 digits, so the serial has 18 characters whatever its value.
    std::snprintf(text, sizeof text, "QV%016llX", static_cast<unsigned long long>(FolderHash(dir, 0xC3C3)));
    return text;
}

// Checks the setup and both files before touching the disk, so bad input leaves no folder behind.
// A failure after the folder is created leaves in it what was already written.
bool CreatePlayer(const std::string& dir, const PlayerSetup& setup, std::uint64_t nowMs, std::string& error) {
    using qvemu::Mode;
    qvemu::PlayerIdentity id = qvemu::DefaultIdentity(setup.family);
    id.serial = setup.serial.empty() ? DefaultSerial(dir) : setup.serial;
    id.usbSerial = setup.usbSerial.empty() ? DefaultUsbSerial(dir) : setup.usbSerial;
    if (setup.capacityMiB) id.capacityBytes = setup.capacityMiB * 1024 * 1024;
    id.janusCorrupt = setup.janusCorrupt;
    // The mode picks the personality the firmware boots with and the identity field that a given
    // protocol number goes to. Updater and recovery modes leave the default personality alone,
    // since they boot from another source.
    switch (setup.mode) {
        case Mode::Hostlink:
            id.personality = qvemu::FirmwarePersonality::Hostlink;
            if (setup.protocolGiven) id.firmwareProtocol = setup.protocol;
            break;
        case Mode::Limited:
            id.personality = qvemu::FirmwarePersonality::Limited;
            if (setup.protocolGiven) id.limitedProtocol = setup.protocol;
            break;
        case Mode::Mtp:
            id.personality = qvemu::FirmwarePersonality::Mtp;
            if (setup.protocolGiven) id.firmwareProtocol = setup.protocol;
            break;
        case Mode::Updater:
            if (setup.updaterFile.empty()) {
                error = "updater mode needs an updater image";
                return false;
            }
            if (setup.protocolGiven) id.updaterProtocol = setup.protocol;
            break;
        case Mode::Recovery:
        case Mode::Hid:
            if (setup.protocolGiven) id.firmwareProtocol = setup.protocol;
            break;
        default:
            error = "a player is created in hostlink, limited, updater, mtp or recovery mode";
            return false;
    }
    // Runs after every other setting, so the caller's hook has the last word on the identity.
    if (setup.adjust) setup.adjust(id);

    std::vector<std::uint8_t> fwImage, updImage;
    qvemu::Version3 fwProduct, fwComponent, updProduct, updComponent;
    if (!setup.firmwareFile.empty() && !ReadFirmwareFile(setup.firmwareFile, fwImage, fwProduct, fwComponent)) {
        error = "the firmware file is not in a known layout";
        return false;
    }
    if (!setup.updaterFile.empty() && !ReadFirmwareFile(setup.updaterFile, updImage, updProduct, updComponent)) {
        error = "the updater file is not in a known layout";
        return false;
    }

    // The port first: a simulated computer that scans the folder while the player is being made
    // sees it on its own port from the start, never on the default one.
    if (!setup.port.empty()) {
        std::error_code ec;
        const fs::path parent = fs::path(dir).parent_path();
        if (!parent.empty()) fs::create_directories(parent, ec);
        if (const int e = fs::is_directory(dir, ec) ? 0 : qvhost::CreateFolder(dir, qvhost::Access::Readable)) {
            error = dir + ": " + std::strerror(e);
            return false;
        }
        if (!WritePlayerPort(dir, setup.port, error)) return false;
    }
    PlayerFolder folder;
    if (!folder.Create(dir, id, nowMs, error)) return false;
    // Held until the final Save, so no other process can lock the folder while the drives are
    // being filled. Every return from here on must unlock, which is what fail is for.
    folder.Lock();
    qvemu::Player& p = folder.Player();
    const auto request = setup.allocation.empty() ? ProductAllocation(!updImage.empty(), updImage.size())
                                                  : setup.allocation;
    auto fail = [&](const std::string& what) {
        error = what;
        folder.Unlock();
        return false;
    };
    if (const std::uint16_t e = p.Allocate(request)) {
        char text[96];
        std::snprintf(text, sizeof text, "the allocation was refused with device error 0x%04X", e);
        return fail(text);
    }
    // The loop walks a copy of the drive list, because the calls in its body work on the player
    // that owns the original.
    for (const auto& d : std::vector<qvemu::DriveRecord>(p.Drives())) {
        // Each firmware drive gets the same image: with the default allocation that is tags 0x50,
        // 0x60 and 0x70.
        if (d.type == 1 && d.tag != 0xFE && !fwImage.empty()) {
            if (fwImage.size() > d.SizeBytes()) return fail("the firmware image does not fit its drive");
            if (p.WriteDrive(d.tag, 0, fwImage.data(), fwImage.size()) != 0) return fail("writing the firmware failed");
            // SetDriveVersions takes the component version first and the product version second,
            // the reverse of ReadFirmwareFile.
            p.SetDriveVersions(d.tag, fwComponent, fwProduct);
        } else if (d.type == 1 && d.tag == 0xFE && !updImage.empty()) {
            if (p.WriteDrive(d.tag, 0, updImage.data(), updImage.size()) != 0) return fail("writing the updater failed");
            p.SetDriveVersions(d.tag, updComponent, updProduct);
        } else if (d.type == 0 && setup.formatData) {
            std::string why;
            if (!FormatDataDrive(p, d.tag, why)) return fail(why);
        }
    }
    if (!setup.janusCorrupt) {
        // A player from the factory has an initialized protected store: its header on the Janus
        // drive, and the store marked valid.
        if (const qvemu::DriveRecord* j = p.FindDriveByTag(0x0B)) {
            std::uint8_t header[32] = {};
            Put32(header + 16, 0x80071119);
            Put32(header + 20, 0x19082879);
            PutLe16(header + 24, 0x0100);
            PutLe16(header + 26, 0x0014);
            Put32(header + 28, static_cast<std::uint32_t>(j->sectors));
            // The header occupies the first 32 bytes of a full sector; the rest is zero.
            std::vector<std::uint8_t> sector(j->sectorSize, 0);
            std::memcpy(sector.data(), header, sizeof header);
            p.WriteDrive(0x0B, 0, sector.data(), sector.size());
            // The valid mark is set through the state text: save, change the one line, load again.
            // Matching the newlines on both sides ensures that the whole line is meant. If the
            // line is not there with value 0, the state stays as it is.
            std::ostringstream saved;
            p.SaveState(saved);
            std::string text = saved.str();
            const std::string off = "\nstate.janusOk 0\n", on = "\nstate.janusOk 1\n";
            const auto at = text.find(off);
            if (at != std::string::npos) {
                text.replace(at, off.size(), on);
                std::istringstream in(text);
                std::string why;
                if (!p.LoadState(in, why)) return fail("the player state could not be reloaded: " + why);
            }
        }
    }
    // Booting comes last, so the player starts from drives that are already filled. Hostlink,
    // limited and MTP all boot the application; the personality chosen above tells them apart.
    switch (setup.mode) {
        case Mode::Updater: p.BootNow(qvemu::Player::BootSource::UpdaterDrive); break;
        case Mode::Recovery:
        case Mode::Hid: p.BootNow(qvemu::Player::BootSource::Recovery); break;
        default: p.BootNow(qvemu::Player::BootSource::Application); break;
    }
    const bool ok = folder.Save(error);
    folder.Unlock();
    return ok;
}

// ---------------------------------------------------------------------------------------------
// A small FAT formatter for new players (the factory's file system on the data drive).

bool FormatDataDrive(qvemu::Player& player, std::uint8_t tag, std::string& error) {
    // Lays out sector 0 as a partition table and a single partition from sector 63 to the end of
    // the drive. The file system inside is FAT32 from 2 GiB up, FAT16 below.
    const qvemu::DriveRecord* d = player.FindDriveByTag(tag);
    if (!d || d->type != 0) {
        error = "no data drive with that tag";
        return false;
    }
    const std::uint32_t bs = d->sectorSize;
    const std::uint64_t total = d->sectors;
    const std::uint32_t hidden = 63;
    if (bs != 512 || total < hidden + 8192) {
        error = "the data drive is too small or not of 512-byte sectors";
        return false;
    }
    const std::uint64_t part = total - hidden;
    const bool fat32 = part * bs >= 2ull * 1024 * 1024 * 1024;
    // The 32 root directory sectors of FAT16 hold 512 entries of 32 bytes. FAT32 has no fixed root
    // area; its root is an ordinary cluster.
    std::uint32_t spc = 1, reserved = fat32 ? 32 : 1, rootSecs = fat32 ? 0 : 32, fatSz = 0;
    std::uint64_t clusters = 0;
    if (fat32) {
        spc = part * bs <= 8ull << 30 ? 8 : part * bs <= 16ull << 30 ? 16 : 32;
    } else {
        while (spc < 64 && part / spc > 65000) spc *= 2;
    }
    // The FAT's size depends on the cluster count and the count on the space the FATs leave, so
    // both are refined in turns. Example: a 64 MiB drive has part = 131009 and spc = 4; the rounds
    // give 32744 clusters and 128 FAT sectors, then 32680 clusters and again 128.
    for (int round = 0; round < 8; ++round) {
        clusters = (part - reserved - 2ull * fatSz - rootSecs) / spc;
        fatSz = static_cast<std::uint32_t>(((clusters + 2) * (fat32 ? 4 : 2) + bs - 1) / bs);
    }
    // Computed once more so that the count matches the final FAT size.
    clusters = (part - reserved - 2ull * fatSz - rootSecs) / spc;
    // Readers tell the FAT type from the cluster count alone: FAT16 runs from 4085 to 65524, FAT32
    // starts at 65525. A count outside its range would be read as another type.
    if ((!fat32 && (clusters < 4085 || clusters > 65524)) || (fat32 && clusters < 65525)) {
        error = "no FAT layout fits the data drive";
        return false;
    }
    std::vector<std::uint8_t> zero(65536, 0);
    auto zeroRange = [&](std::uint64_t sector, std::uint64_t count) {
        while (count) {
            // At most 128 sectors of 512 bytes go out per write, the size of the zero buffer.
            const std::uint64_t n = std::min<std::uint64_t>(count, zero.size() / bs);
            if (player.WriteDrive(tag, sector * bs, zero.data(), n * bs) != 0) return false;
            sector += n;
            count -= n;
        }
        return true;
    };
    auto writeSector = [&](std::uint64_t sector, const std::uint8_t* data) {
        return player.WriteDrive(tag, sector * bs, data, bs) == 0;
    };
    std::uint8_t mbr[512] = {};
    std::uint8_t* e = mbr + 446;
    e[0] = 0;
    e[1] = 1; e[2] = 1; e[3] = 0;  // CHS of sector 63: head 1, sector 1
    e[4] = fat32 ? 0x0C : 0x06;
    e[5] = 0xFE; e[6] = 0xFF; e[7] = 0xFF;
    Put32(e + 8, hidden);
    // The partition reaches exactly to the drive's last sector, which ParsePartitionTable accepts.
    Put32(e + 12, static_cast<std::uint32_t>(part));
    Put32(mbr + 440, 0x51565349);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;

    std::uint8_t boot[512] = {};
    boot[0] = 0xEB; boot[1] = fat32 ? 0x58 : 0x3C; boot[2] = 0x90;
    std::memcpy(boot + 3, "QVSIM   ", 8);
    PutLe16(boot + 11, bs);
    boot[13] = static_cast<std::uint8_t>(spc);
    PutLe16(boot + 14, reserved);
    boot[16] = 2;
    PutLe16(boot + 17, fat32 ? 0 : 512);
    // The sector count goes into the 16-bit field when it fits, else into the 32-bit field at 32;
    // the unused one is zero. ParseFatBootSector reads them in that order.
    PutLe16(boot + 19, part < 65536 ? static_cast<std::uint32_t>(part) : 0);
    boot[21] = 0xF8;
    // Zero here is what marks FAT32 for ParseFatBootSector; the size is then in the 32-bit field
    // at 36.
    PutLe16(boot + 22, fat32 ? 0 : fatSz);
    PutLe16(boot + 24, 63);
    PutLe16(boot + 26, 255);
    Put32(boot + 28, hidden);
    Put32(boot + 32, part < 65536 ? 0 : static_cast<std::uint32_t>(part));
    const std::uint32_t serial = 0x51560000u | tag;
    // The FAT32 fields from 36 to 63 push the block with signature, serial and label from 36 to
    // 64.
    std::uint8_t* ext = boot + (fat32 ? 64 : 36);
    if (fat32) {
        Put32(boot + 36, fatSz);
        // Root directory in cluster 2, information sector at 1 and backup boot sector at 6,
        // relative to the partition; the writes further down must use the same places.
        Put32(boot + 44, 2);
        PutLe16(boot + 48, 1);
        PutLe16(boot + 50, 6);
    }
    ext[0] = 0x80;
    ext[2] = 0x29;
    Put32(ext + 3, serial);
    std::memcpy(ext + 7, "NO NAME    ", 11);
    std::memcpy(ext + 18, fat32 ? "FAT32   " : "FAT16   ", 8);
    boot[510] = 0x55;
    boot[511] = 0xAA;

    const std::uint64_t fatStart = hidden + reserved;
    const std::uint64_t rootStart = fatStart + 2ull * fatSz;
    const std::uint64_t rootCount = fat32 ? spc : rootSecs;
    // Clears everything up to the end of the root directory, so it must come before the boot
    // sectors and FATs are written. In the 64 MiB example that is 64 + 2*128 + 32 = 352 sectors;
    // the data area behind is left alone.
    if (!zeroRange(0, rootStart + rootCount)) {
        error = "writing the data drive failed";
        return false;
    }
    bool ok = writeSector(0, mbr) && writeSector(hidden, boot);
    if (fat32) {
        std::uint8_t info[512] = {};
        Put32(info, 0x41615252);
        Put32(info + 484, 0x61417272);
        // The root directory already uses one cluster, so one less is free, and the search for
        // free ones starts at cluster 3.
        Put32(info + 488, static_cast<std::uint32_t>(clusters - 1));
        Put32(info + 492, 3);
        Put32(info + 508, 0xAA550000);
        ok = ok && writeSector(hidden + 1, info) && writeSector(hidden + 6, boot) && writeSector(hidden + 7, info);
    }
    // The first two entries are reserved; on FAT32 the third ends the chain of the root directory
    // in cluster 2. The other entries stay zero, meaning free. Both copies must be identical.
    std::uint8_t fat[512] = {};
    const std::uint8_t head16[] = {0xF8, 0xFF, 0xFF, 0xFF};
    const std::uint8_t head32[] = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};
    if (fat32) std::memcpy(fat, head32, sizeof head32);
    else std::memcpy(fat, head16, sizeof head16);
    ok = ok && writeSector(fatStart, fat) && writeSector(fatStart + fatSz, fat);
    if (!ok) error = "writing the data drive failed";
    return ok;
}

// Reads a FAT boot sector; s must hold at least 512 bytes. When it returns false, out may already
// be partly filled and must not be used.
bool ParseFatBootSector(const std::uint8_t* s, FatInfo& out) {
    if (s[510] != 0x55 || s[511] != 0xAA) return false;
    if (s[0] != 0xEB && s[0] != 0xE9) return false;
    const std::uint32_t bps = Le16(s + 11), spc = s[13], reserved = Le16(s + 14), fats = s[16];
    const std::uint32_t rootEntries = Le16(s + 17);
    if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096) return false;
    // The cluster size must be a power of two; the mask test is zero only for those, once zero
    // itself is ruled out.
    if (spc == 0 || (spc & (spc - 1)) != 0 || reserved == 0 || fats == 0) return false;
    const std::uint32_t fat16Size = Le16(s + 22);
    const std::uint32_t fatSize = fat16Size ? fat16Size : Get32(s + 36);
    const std::uint64_t total = Le16(s + 19) ? Le16(s + 19) : Get32(s + 32);
    if (fatSize == 0 || total == 0) return false;
    out.fat32 = fat16Size == 0;
    out.bytesPerSector = bps;
    out.sectorsPerCluster = spc;
    out.totalSectors = total;
    // Counted from the start of the volume, with the root directory rounded up to whole sectors.
    // For the 64 MiB example: 1 + 2*128 + (512*32 + 511) / 512 = 289. With zero root entries, as
    // on FAT32, the last term is 0.
    out.firstDataSector = reserved + std::uint64_t{fats} * fatSize + (rootEntries * 32 + bps - 1) / bps;
    if (out.firstDataSector >= total) return false;
    const std::uint8_t* ext = s + (out.fat32 ? 64 : 36);
    // The serial and label exist only behind the 0x29 signature; without it they come back as 0
    // and empty.
    out.serial = ext[2] == 0x29 ? Get32(ext + 3) : 0;
    out.label.clear();
    if (ext[2] == 0x29) {
        std::string label(reinterpret_cast<const char*>(ext + 7), 11);
        while (!label.empty() && (label.back() == ' ' || label.back() == 0)) label.pop_back();
        // "NO NAME" is the customary filler for a volume without a label, so it is reported as
        // none.
        if (label != "NO NAME") out.label = label;
    }
    return true;
}

// Looks at the first entry only, though the flags of all four must be valid. start and count are
// in disk sectors and may be set even when the result is false.
bool ParsePartitionTable(const std::uint8_t* s, std::uint64_t diskSectors, std::uint64_t& start, std::uint64_t& count) {
    if (s[510] != 0x55 || s[511] != 0xAA) return false;
    FatInfo fat;
    // A boot sector ends in the same two signature bytes as a partition table, so it has to be
    // ruled out first.
    if (ParseFatBootSector(s, fat)) return false;  // a file system without a partition table
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t flag = s[446 + 16 * i];
        if (flag != 0 && flag != 0x80) return false;
    }
    const std::uint8_t* e = s + 446;
    start = Get32(e + 8);
    count = Get32(e + 12);
    // The sum is formed in 64 bits, so two large 32-bit values cannot wrap around and pass the
    // check against the disk's size.
    return e[4] != 0 && start > 0 && count > 0 && start + count <= diskSectors;
}

}  // namespace qvsim
