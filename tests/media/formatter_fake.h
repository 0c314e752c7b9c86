// Test doubles for the formatter: a drive backed by a sparse image file (the "disk"), whose
// volume handle starts at the first partition recorded in sector 0, an owner with a recording
// progress interface, and a backend whose OS kind the test chooses and whose clock is virtual.
#pragma once

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/QvGlobals.h"
#include "foundation/QvOwner.h"
#include "foundation/QvProgress.h"
#include "media/QvFormatter.h"

namespace fatfake {

// Decides what sector 0 means for the transfers below: Volume adds the partition start that Base()
// finds, Disk counts from the start of the image, and None makes both ReadVolumeSectors and
// WriteVolumeSectors fail.
enum class HandleKind { None, Volume, Disk };

// Pushed before the end-of-disk check in WriteVolumeSectors, so a write past the end is recorded
// even though it returns an error. Writes stopped by a planned fault, a closed handle or a short
// buffer leave no record.
struct WriteRecord {
    HandleKind handle;
    std::uint32_t position;  // relative to the handle
    std::uint32_t count;
};

class ImageLink : public CQvFormatterLink {
public:
    // O_TRUNC drops an earlier image of the same name, and ftruncate gives the file its full
    // length without filling it, so even 0xFFFFFFFF sectors of 512 bytes need little real space. A
    // failure does not throw: m_fd becomes -1 and ok() returns false. The file itself outlives
    // this object.
    ImageLink(const std::string& path, std::uint64_t totalSectors, std::uint32_t sectorSize)
        : m_path(path), m_totalSectors(totalSectors), m_sectorSize(sectorSize) {
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (m_fd >= 0 && ::ftruncate(m_fd, static_cast<off_t>(totalSectors * sectorSize)) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~ImageLink() override {
        if (m_fd >= 0) ::close(m_fd);
    }

    bool ok() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

    // Settings the formatter reads.
    std::uint8_t choice = 0;
    std::string imagePath;
    std::int16_t deviceMode = 5;

    // Faults: the named operation fails with the code on its n-th call (1-based).
    std::map<std::string, std::pair<int, QvResult>> failures;
    // Compared with a counter that is raised before the comparison, so 0 matches no read and 1
    // means the first successful one.
    int corruptReadNumber = 0;  // the n-th sector read comes back with one byte changed

    // What happened.
    std::vector<std::string> calls;
    std::vector<WriteRecord> writes;
    HandleKind handle = HandleKind::Volume;  // the caller hands over an open, locked volume
    bool locked = true;
    // Stays -1 until OpenPhysicalDrive succeeds; a failed open leaves it unchanged.
    int physicalIndex = -1;
    std::uint16_t physicalUpdaterMode = 0;
    std::uint32_t layoutHidden = 0;
    std::uint8_t layoutType = 0;
    std::uint32_t layoutSectors = 0;
    // When set: READ CAPACITY answers this block length instead of the disk's own.
    std::uint32_t reportedBlockLength = 0;

    // Reports the last sector number, not the count: a disk of 8388608 sectors answers 8388607.
    QvResult ReadCapacity(std::uint32_t& lastLba, std::uint32_t& blockLength) override {
        if (QvResult r = Fault("ReadCapacity")) return r;
        lastLba = static_cast<std::uint32_t>(m_totalSectors - 1);
        blockLength = reportedBlockLength ? reportedBlockLength : m_sectorSize;
        return 0;
    }
    QvResult WriteVolumeSectors(CQvByteArray& data, std::uint32_t count, std::uint32_t start,
                                std::uint32_t sectorSize) override {
        // The fault comes first, so a planned failure changes neither the image nor the list of
        // writes.
        if (QvResult r = Fault("Write")) return r;
        // Widening count before the multiplication keeps the product in 64 bits; a 32-bit product
        // could wrap and let a short buffer pass.
        if (handle == HandleKind::None || data.GetCount() < std::uint64_t(count) * sectorSize) return QV_E_WRITE_SECTOR;
        writes.push_back({handle, start, count});
        // Base() reads sector 0 again for each transfer, so a partition table written through the
        // Disk handle moves the volume as soon as the handle is Volume again. With a partition at
        // 63, start 2 and 512-byte sectors the offset is (63 + 2) x 512 = 33280.
        const std::uint64_t offset = (Base() + start) * sectorSize;
        const std::uint64_t length = std::uint64_t(count) * sectorSize;
        // Without this bound pwrite would let the file grow past the disk size.
        if (offset + length > m_totalSectors * m_sectorSize) return QV_E_WRITE_SECTOR;
        const std::uint8_t* p = data.GetData();
        // The scan ends at the first non-zero byte; data that is zero throughout takes the hole
        // path.
        bool zero = true;
        for (std::uint64_t i = 0; i < length && zero; ++i) zero = p[i] == 0;
        if (zero) {
            // Keep the image sparse: a hole reads back as zeros.
            if (::fallocate(m_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                            static_cast<off_t>(length)) == 0)
                return 0;
        }
        // Reached for data with a non-zero byte, and for zeros when the file system refuses to
        // punch a hole. A partial write counts as a failure.
        return ::pwrite(m_fd, p, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length)
                   ? 0
                   : QV_E_WRITE_SECTOR;
    }
    // The caller must have sized data to at least count x sectorSize bytes, because pread fills it
    // directly.
    QvResult ReadVolumeSectors(CQvByteArray& data, std::uint32_t count, std::uint32_t start,
                               std::uint32_t sectorSize) override {
        if (QvResult r = Fault("Read")) return r;
        if (handle == HandleKind::None) return QV_E_READ_SECTOR;
        const std::uint64_t offset = (Base() + start) * sectorSize;
        const std::uint64_t length = std::uint64_t(count) * sectorSize;
        // A range past the end of the image makes pread come back short, which turns into the read
        // error without a separate bound.
        if (::pread(m_fd, data.GetData(), length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length))
            return QV_E_READ_SECTOR;
        // Flips one bit in the caller's copy, for a 512-byte read in byte 256; the image keeps the
        // right data, so a repeated read returns it intact. Failed reads do not advance the
        // counter.
        if (++m_reads == corruptReadNumber) data.GetData()[length / 2] ^= 0x01;
        return 0;
    }

    QvResult Open() override {
        // The call is logged before the fault is tried, so a failed call still shows up in the
        // sequence, while the state below changes on success alone. The other handle operations
        // follow the same pattern.
        calls.push_back("Open");
        if (QvResult r = Fault("Open")) return r;
        handle = HandleKind::Volume;
        return 0;
    }
    QvResult Lock(int) override {
        calls.push_back("Lock");
        if (QvResult r = Fault("Lock")) return r;
        locked = true;
        return 0;
    }
    QvResult Unlock(int) override {
        calls.push_back("Unlock");
        if (QvResult r = Fault("Unlock")) return r;
        locked = false;
        return 0;
    }
    // After this, transfers fail until Open or OpenPhysicalDrive succeeds. The locked flag is left
    // as it was.
    QvResult Close() override {
        calls.push_back("Close");
        if (QvResult r = Fault("Close")) return r;
        handle = HandleKind::None;
        return 0;
    }
    QvResult ReleaseVolume(int flag) override {
        // The flag goes into the recorded text, so a test can check the argument together with the
        // order of calls.
        calls.push_back("ReleaseVolume(" + std::to_string(flag) + ")");
        return Fault("ReleaseVolume");
    }
    QvResult OpenPhysicalDrive(std::uint16_t index, std::uint16_t updaterMode) override {
        calls.push_back("OpenPhysicalDrive");
        if (QvResult r = Fault("OpenPhysicalDrive")) return r;
        physicalIndex = index;
        physicalUpdaterMode = updaterMode;
        // From here sector numbers are absolute and the partition start is no longer added.
        handle = HandleKind::Disk;
        return 0;
    }
    QvResult GetDriveGeometry(qvplat::DiskGeometry& g) override {
        calls.push_back("GetDriveGeometry");
        if (QvResult r = Fault("GetDriveGeometry")) return r;
        g.bytesPerSector = m_sectorSize;
        g.sectorsPerTrack = 63;
        g.tracksPerCylinder = 255;
        // Whole cylinders of 63 x 255 = 16065 sectors, rounded down: 8388608 sectors give 522
        // cylinders, with 2678 sectors left over.
        g.cylinders = static_cast<std::int64_t>(m_totalSectors / (63 * 255));
        g.mediaType = 11;
        return 0;
    }
    // Keeps the requested layout for the test to inspect but writes no partition table, so Base()
    // is unaffected by this call.
    QvResult SetDriveLayout(const qvplat::DiskGeometry&, std::uint32_t hidden, std::uint8_t type,
                            std::uint32_t sectors) override {
        calls.push_back("SetDriveLayout");
        if (QvResult r = Fault("SetDriveLayout")) return r;
        layoutHidden = hidden;
        layoutType = type;
        layoutSectors = sectors;
        return 0;
    }
    std::uint8_t GetFileSystemChoice() override { return choice; }
    std::string GetRecoverImagePath() override { return imagePath; }
    std::int16_t GetDeviceMode() override { return deviceMode; }

    // Reads disk sectors straight from the image.
    std::vector<std::uint8_t> ReadDisk(std::uint64_t sector, std::uint32_t count = 1) const {
        std::vector<std::uint8_t> out(std::size_t(count) * m_sectorSize);
        // Bypasses the handle, the partition start, the faults and the read counter, so looking at
        // the result does not disturb a planned failure. A short read gives an empty vector.
        if (::pread(m_fd, out.data(), out.size(), static_cast<off_t>(sector * m_sectorSize)) !=
            static_cast<ssize_t>(out.size()))
            out.clear();
        return out;
    }

private:
    // Counts the entry down on each call and fires when it reaches 0. With {3, code}, calls one
    // and two leave 2 and 1 and succeed, the third returns the code, and the fourth goes to -1 and
    // succeeds again, so a fault fires once.
    QvResult Fault(const std::string& op) {
        auto it = failures.find(op);
        if (it == failures.end()) return 0;
        if (--it->second.first == 0) return it->second.second;
        return 0;
    }
    // The volume starts at the first partition of sector 0 (as the OS sees it), or at the start
    // of the disk when sector 0 has no partition table.
    std::uint64_t Base() const {
        if (handle != HandleKind::Volume) return 0;
        std::uint8_t mbr[512];
        // The checks need the 55 AA signature at 510 and a non-zero type at 450, which is byte 4
        // of the first partition entry at 446; a zero type marks the entry as unused.
        if (::pread(m_fd, mbr, 512, 0) != 512 || mbr[510] != 0x55 || mbr[511] != 0xAA || mbr[450] == 0) return 0;
        // The start sector is little-endian. The top byte is widened before its shift, since a
        // value of 0x80 or more would otherwise reach the sign bit of int.
        return mbr[454] | (mbr[455] << 8) | (mbr[456] << 16) | (std::uint64_t(mbr[457]) << 24);
    }

    std::string m_path;
    std::uint64_t m_totalSectors;
    std::uint32_t m_sectorSize;
    int m_fd = -1;
    int m_reads = 0;
};

struct ProgressCall {
    std::string what;  // "op", "drive", "step"
    // Their meaning depends on what: "drive" stores operation, range and drive, "op" stores
    // operation, range and 0, and "step" stores the count and two zeros.
    std::int32_t a, b, c;
};

class RecordingProgress : public CQvProgress {
public:
    std::vector<ProgressCall> calls;
    void SetOverallSteps(std::int32_t) override {}
    void BeginDriveOperation(std::int32_t op, std::int32_t range, std::int32_t drive) override {
        calls.push_back({"drive", op, range, drive});
    }
    void BeginOperation(std::int32_t op, std::int32_t range) override { calls.push_back({"op", op, range, 0}); }
    void Step(std::int32_t count) override { calls.push_back({"step", count, 0, 0}); }
    void StepOverall() override {}
    void ShowDeviceMode() override {}
};

class Fat16CmdLine : public CQvBaseToCmdLineProcessor {
public:
    bool forced = false;
    bool IsFat16Forced() override { return forced; }
};

// The error, progress and command line objects are members, so the pointers handed out last as
// long as the owner. Logger, configuration, resource and stop event are null for code run with it.
class TestOwner : public CQvOwner {
public:
    CQvError error;
    RecordingProgress progress;
    Fat16CmdLine cmdLine;
    CQvError* GetError() override { return &error; }
    CQvBaseToLogger* GetLogger() override { return nullptr; }
    CQvProgress* GetProgress() override { return &progress; }
    CQvConfigInfo* GetConfig() override { return nullptr; }
    CQvBaseToResource* GetResource() override { return nullptr; }
    CQvBaseToCmdLineProcessor* GetCmdLine() override { return &cmdLine; }
    std::uint16_t GetFirmwareLanguage() override { return 0; }
    qvplat::QvEvent* GetStopEvent() override { return nullptr; }
};

// A backend with no devices whose OS kind is chosen and whose clock only counts.
class KindShell : public qvplat::IShell {
public:
    explicit KindShell(int kind) : m_kind(kind) {}
    int GetOsKind() override { return m_kind; }
    bool IsMtpCapable() override { return false; }
    bool HasUpdatePrivilege() override { return true; }
    int RegisterDeviceChange(std::function<void(qvplat::DeviceChange)>) override { return 0; }
    void UnregisterDeviceChange(int) override {}
    void NotifyMediaRemoved(char) override {}
    void NotifyMediaInserted(char) override {}
    int SaveAndDisableAutomount() override { return ENOTSUP; }
    int RestoreAutomount() override { return ENOTSUP; }
    int AcquireInstanceLock(const std::string&) override { return 0; }
    void ReleaseInstanceLock() override {}
    int RaiseOtherInstance(const std::string&) override { return ENOTSUP; }
    void SetRaiseHandler(std::function<void()>) override {}
    std::string GetTempFolder() override { return "/tmp"; }
    std::string GetDriverRuleFolder() override { return "/tmp"; }
    std::string GetOsErrorText(int error) override { return std::strerror(error); }

private:
    int m_kind;
};

// Sleeping only adds to now and returns at once, so timeouts pass without real waiting and a test
// can read how long the code would have slept.
class CountingClock : public qvplat::IClock {
public:
    std::uint64_t now = 0;
    std::uint64_t NowMs() override { return now; }
    void SleepMs(std::uint32_t ms) override { now += ms; }
};

// Replaces just the shell and the clock; storage, HID, recovery and MTP are forwarded to the null
// backend held in m_null.
class KindBackend : public qvplat::IBackend {
public:
    explicit KindBackend(int kind) : m_null(qvplat::CreateNullBackend()), m_shell(kind) {}
    const char* Name() const override { return "test"; }
    qvplat::IStorage& Storage() override { return m_null->Storage(); }
    qvplat::IHid& Hid() override { return m_null->Hid(); }
    qvplat::IRecovery& Recovery() override { return m_null->Recovery(); }
    qvplat::IMtp& Mtp() override { return m_null->Mtp(); }
    qvplat::IShell& Shell() override { return m_shell; }
    qvplat::IClock& Clock() override { return m_clock; }
    CountingClock m_clock;

private:
    std::unique_ptr<qvplat::IBackend> m_null;
    KindShell m_shell;
};

// Moving the unique_ptr does not move the backend object, so the clock pointer taken beforehand
// stays valid. The backend owns the clock, and the pointer must not be used once that backend is
// destroyed.
inline CountingClock* InstallKind(int kind) {
    auto backend = std::make_unique<KindBackend>(kind);
    CountingClock* clock = &backend->m_clock;
    g_globals.SetBackend(std::move(backend));
    return clock;
}

// A temporary folder removed with its contents.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the X characters in place, hence a writable array and not a string
        // literal. If it fails the path is empty, and the destructor then removes nothing.
        char pattern[] = "/tmp/qvfmtXXXXXX";
        const char* p = ::mkdtemp(pattern);
        m_path = p ? p : "";
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload reports failure without throwing, which matters in a destructor.
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace fatfake
