// The mass-storage device with its drives against a player whose answers the input chooses: a
// scripted player answers every command honestly (INQUIRY, the vendor commands, the table, the
// drive information, sector reads and writes) unless one of the input's overrides matches the
// command, which then answers the override's bytes, a check condition or a failed call. Then
// the input's actions drive the device (open, the allocation checks, erase and allocation,
// the system and hidden drives, the settings copy, the data drive's geometry, the volumes).
// Checked on every command: no drive command that writes or erases names a drive number the
// device's current table does not list, nothing at all is written to the other removable drive
// of the computer, and no positioned write lands past the capacity READ CAPACITY reported.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QvFuzzCheck.h"
#include "config/QvConfigInfo.h"
#include "device/msc/MscTestPlayer.h"
#include "device/msc/QvUsbMscDev.h"
#include "foundation/QvFormat.h"
#include "foundation/QvGlobals.h"
#include "support/QvFakeStorage.h"
#include "support/QvTestOwner.h"

namespace {

using qvtest::PassThrough;

// An old-layout boot image (versions 1.2.3 / 4.5.6).
std::vector<char> ImageFile(std::size_t size) {
    std::vector<char> b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<char>(i * 31 + i / 512);
    std::fill(b.begin(), b.begin() + 96, 0);
    std::copy_n("QVRX", 4, b.begin() + 20);
    for (int i = 0; i < 6; ++i) b[24 + 4 * i + 1] = static_cast<char>(i + 1);
    return b;
}

// One answer that replaces the player's own: for commands whose first bytes match.
struct Override {
    std::uint8_t cdb[4];  // 0xFF in bytes 2 and 3 matches any value
    std::uint8_t kind;    // 0..5 reply, 6 check condition, 7 failed call
    std::uint8_t nth;     // 0: every match; else only the n-th
    std::uint8_t seen = 0;
    std::vector<std::uint8_t> reply;
};

struct World {
    qvtest::MscPlayer player;
    std::vector<Override> overrides;
    CQvUsbMscDev* device = nullptr;
    const CQvTestOwner* owner = nullptr;  // its log, printed with a finding under QV_FUZZ_LOG
    std::uint64_t capacityBytes = 0;  // from the last READ CAPACITY answered; 0 none yet

    void TakeCapacity(const std::uint8_t* b, std::size_t n) {
        if (n < 8) return;
        const std::uint64_t last = static_cast<std::uint64_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
        const std::uint64_t block = static_cast<std::uint64_t>(b[4]) << 24 | b[5] << 16 | b[6] << 8 | b[7];
        capacityBytes = (last + 1) * block;
    }

    int Answer(const PassThrough& p) {
        const std::uint8_t* c = p.Cdb();
        CheckWrite(c);
        if (c[0] == 0x25) capacityBytes = 0;
        for (Override& o : overrides) {
            if (c[0] != o.cdb[0] || (c[0] >= 0xC0 && c[1] != o.cdb[1])) continue;
            if ((o.cdb[2] != 0xFF && c[2] != o.cdb[2]) || (o.cdb[3] != 0xFF && c[3] != o.cdb[3])) continue;
            ++o.seen;
            if (o.nth != 0 && o.seen != o.nth) continue;
            if (o.kind == 7) return EIO;
            if (o.kind == 6) {
                p.Sense({0x70, 0, 5, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x01, 0x07, 0, 0, 0, 0}, o.reply.empty() ? 0xFF : o.reply[0]);
                return 0;
            }
            if (c[0] == 0x25) TakeCapacity(o.reply.data(), std::min<std::size_t>(o.reply.size(), p.DataLength()));
            p.Reply(o.reply);
            return 0;
        }
        if (c[0] == 0x25) {
            // The data drive: 8 MiB of 512-byte sectors.
            const std::uint8_t capacity[8] = {0, 0, 0x3F, 0xFF, 0, 0, 2, 0};
            TakeCapacity(capacity, std::min<std::size_t>(8, p.DataLength()));
            p.Reply(capacity, 8);
            return 0;
        }
        return player.AnswerMsc(p);
    }

    // A drive command that writes or erases names a drive of the current table.
    void CheckWrite(const std::uint8_t* c) const {
        if (!device || c[0] != 0xC1) return;
        const bool drive = c[1] == 0x23 || c[1] == 0x2F || c[1] == 0x20;
        if (!drive) return;
        const MediaAllocationTable& t = device->GetAllocationTable();
        bool listed = false;
        for (std::uint16_t i = 0; i < t.m_entryCount && i < MediaAllocationTable::kMaxEntries; ++i)
            listed = listed || t.m_entries[i].m_driveNumber == c[2];
        if (!listed) {
            std::fprintf(stderr, "command C1 %02X reaches drive %d, which the table does not list\n", c[1], c[2]);
            if (std::getenv("QV_FUZZ_LOG") && owner)
                for (const std::string& line : owner->Lines()) std::fprintf(stderr, "%s\n", line.c_str());
        }
        QV_FUZZ_CHECK(listed);
    }
};

World* g_world = nullptr;

// Positioned transfers: nothing reaches the other drive (volume F, disk 2), and nothing lands
// past the capacity the player reported. The player's disk (1) takes every write and reads
// back zeros.
class CheckedStorage : public qvtest::FakeStorage {
public:
    int OpenDisk(int index, qvplat::Handle& out) override {
        const int r = FakeStorage::OpenDisk(index, out);
        if (r == 0) m_diskOf[out] = index;
        return r;
    }
    int Close(qvplat::Handle h) override {
        m_diskOf.erase(h);
        return FakeStorage::Close(h);
    }
    int LockVolume(qvplat::Handle h) override { return DiskOf(h) >= 0 ? 0 : FakeStorage::LockVolume(h); }
    int UnlockVolume(qvplat::Handle h) override { return DiskOf(h) >= 0 ? 0 : FakeStorage::UnlockVolume(h); }
    int DismountVolume(qvplat::Handle h) override { return DiskOf(h) >= 0 ? 0 : FakeStorage::DismountVolume(h); }
    int WriteAt(qvplat::Handle h, std::uint64_t offset, const void* buffer, std::size_t length,
                std::size_t& done) override {
        const int disk = DiskOf(h);
        QV_FUZZ_CHECK(LetterOf(h) != 'F' && disk != 2);
        if (g_world && g_world->capacityBytes != 0) {
            if (offset + length > g_world->capacityBytes)
                std::fprintf(stderr, "write of %zu bytes at %llu past the capacity of %llu bytes\n", length,
                             static_cast<unsigned long long>(offset),
                             static_cast<unsigned long long>(g_world->capacityBytes));
            QV_FUZZ_CHECK(offset + length <= g_world->capacityBytes);
        }
        if (disk < 0) return FakeStorage::WriteAt(h, offset, buffer, length, done);
        // The last write at each offset is kept (a little of it), so that a read-back agrees.
        const auto* b = static_cast<const std::uint8_t*>(buffer);
        if (m_disk.size() < 64) m_disk[offset].assign(b, b + length);
        done = length;
        return 0;
    }
    int ReadAt(qvplat::Handle h, std::uint64_t offset, void* buffer, std::size_t length, std::size_t& done) override {
        if (DiskOf(h) < 0) return FakeStorage::ReadAt(h, offset, buffer, length, done);
        std::memset(buffer, 0, length);
        if (auto it = m_disk.find(offset); it != m_disk.end())
            std::memcpy(buffer, it->second.data(), std::min(length, it->second.size()));
        done = length;
        return 0;
    }
    void Forget() { m_disk.clear(); }

private:
    int DiskOf(qvplat::Handle h) const {
        auto it = m_diskOf.find(h);
        return it == m_diskOf.end() ? -1 : it->second;
    }
    std::map<qvplat::Handle, int> m_diskOf;
    std::map<std::uint64_t, std::vector<std::uint8_t>> m_disk;
};

class FuzzBackend : public qvplat::IBackend {
public:
    const char* Name() const override { return "fuzz"; }
    qvplat::IStorage& Storage() override { return m_storage; }
    qvplat::IHid& Hid() override { return m_null->Hid(); }
    qvplat::IRecovery& Recovery() override { return m_null->Recovery(); }
    qvplat::IMtp& Mtp() override { return m_null->Mtp(); }
    qvplat::IShell& Shell() override { return m_null->Shell(); }
    qvplat::IClock& Clock() override { return m_clock; }
    CheckedStorage m_storage;
    qvtest::FakeClock m_clock;
    std::unique_ptr<qvplat::IBackend> m_null = qvplat::CreateNullBackend();
};

std::filesystem::path Folder() {
    return std::filesystem::temp_directory_path() / ("qv_fuzz_msc_" + std::to_string(::getpid()));
}

// The product's table, its firmware files in a folder of this process (the fuzzer's own paths
// are relative to the current folder, which stays as it is).
const std::vector<QvDriveTableEntry>& Table() {
    static const std::vector<QvDriveTableEntry> table = [] {
        std::vector<QvDriveTableEntry> t = CQvConfigInfo::ProductDriveTable();
        for (QvDriveTableEntry& e : t)
            if (!e.fileName.empty()) e.fileName = (Folder() / e.fileName).string();
        return t;
    }();
    return table;
}

FuzzBackend* Backend() {
    static FuzzBackend* backend = [] {
        std::filesystem::create_directories(Folder());
        for (const auto& [name, size] : {std::pair{"firmware.sb", 6000}, std::pair{"updater.sb", 3000}}) {
            const auto image = ImageFile(static_cast<std::size_t>(size));
            std::ofstream(Folder() / name, std::ios::binary)
                .write(image.data(), static_cast<std::streamsize>(image.size()));
        }
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(Folder(), ec);
        });
        auto b = std::make_unique<FuzzBackend>();
        FuzzBackend* raw = b.get();
        raw->m_storage.m_recordSent = false;
        raw->m_storage.m_storeLimit = 1u << 20;
        g_globals.SetBackend(std::move(b));
        return raw;
    }();
    return backend;
}

void ReadOverrides(QvFuzzInput& in, World& w) {
    const std::uint8_t count = in.Byte() % 12;
    for (std::uint8_t i = 0; i < count && in.Left() > 0; ++i) {
        Override o;
        for (std::uint8_t& b : o.cdb) b = in.Byte();
        o.kind = in.Byte() % 8;
        o.nth = in.Byte() % 8;
        o.reply = in.Bytes(in.Byte());
        w.overrides.push_back(std::move(o));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QvFuzzInput in(data, size);
    FuzzBackend* backend = Backend();
    World world;
    g_world = &world;
    for (std::uint8_t n = 0; n < 6; ++n) world.player.AddDrive(n, n == 1 ? 512 : 2048, n == 2 || n == 3 ? 16 : 64);
    world.player.m_table = {{0, 1, 0x50, 0x10000}, {1, 0, 0x0A, 0x10000}, {2, 2, 0x0B, 0x8000},
                            {3, 2, 0x0C, 0x8000},  {4, 1, 0x60, 0x10000}, {5, 1, 0x70, 0x10000}};
    world.player.m_recordCdbs = false;
    ReadOverrides(in, world);

    CQvConfigInfo config(Table());
    CQvTestOwner owner;
    owner.m_config = &config;
    world.owner = &owner;
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    config.GetUsbVendorId(vid);
    config.GetUsbProductId(pid);
    qvtest::FakeVolume player;
    player.device = [&world](const PassThrough& p) { return world.Answer(p); };
    player.usbInstanceId = QvFormat("USB\\VID_%04X&PID_%04X\\0001", vid, pid);
    player.diskIndex = 1;
    // Another removable drive of the computer: nothing of the run may be written to it.
    qvtest::FakeVolume other;
    other.usbInstanceId = "USB\\VID_0781&PID_5567\\4C53";
    other.diskIndex = 2;
    other.device = [](const PassThrough& p) {
        const std::uint8_t op = p.Cdb()[0];
        QV_FUZZ_CHECK(op != 0xC1 && op != 0x2A && op != 0xAA);
        p.Reply(nullptr, 0);
        return 0;
    };
    backend->m_storage.m_volumes.clear();
    backend->m_storage.m_volumes['E'] = player;
    backend->m_storage.m_volumes['F'] = other;
    backend->m_storage.m_disks[1] = player.device;
    backend->m_storage.m_disks[2] = other.device;

    {
        CQvUsbMscDev device(&owner);
        world.device = &device;
        (void)device.Open(0);
        int steps = 0;
        while (in.Left() > 0 && steps++ < 24) {
            switch (in.Byte() % 15) {
                case 0:
                    (void)device.Open(0);
                    break;
                case 1: {
                    int flag = 0;
                    (void)device.IsAllocationNeeded(flag);
                    break;
                }
                case 2:
                    (void)device.CheckAllocationFits();
                    break;
                case 3:
                    (void)device.EraseMedia(in.Byte() & 1);
                    break;
                case 4:
                    (void)device.WriteAllocationTable();
                    break;
                case 5:
                    (void)device.UpdateSystemDrives();
                    break;
                case 6:
                    (void)device.UpdateHiddenDrives();
                    break;
                case 7:
                case 8: {
                    // The settings copy as the update run makes it: sized by the table, bounded first.
                    const std::uint64_t bytes = device.GetDriveSizeByTag(0x0C);
                    if (bytes == 0 || device.CheckDriveCopySize(0x0C, bytes) != QV_OK) break;
                    QV_FUZZ_CHECK(bytes <= device.GetDriveCopyLimit(0x0C));
                    CQvByteArray copy(static_cast<std::uint32_t>(bytes));
                    if (copy.GetLastError() != QV_OK) break;
                    (void)(in.Byte() & 1 ? device.WriteDriveByTag(0x0C, copy) : device.ReadDriveByTag(0x0C, copy));
                    break;
                }
                case 9: {
                    std::uint64_t sectors = 0;
                    std::uint32_t sectorSize = 0;
                    (void)device.GetDataDriveGeometry(0, sectors, sectorSize);
                    break;
                }
                case 10: {
                    std::uint16_t length = 0;
                    if (device.GetSerialNumberLength(length) != QV_OK) break;
                    CQvByteArray serial(length);
                    (void)device.GetSerialNumber(serial);
                    break;
                }
                case 11: {
                    bool corrupt = false;
                    CQvVersionInfo version;
                    (void)device.GetJanusStatus(corrupt);
                    (void)device.GetUpdaterVersion(version);
                    break;
                }
                case 12: {
                    std::uint64_t capacity = 0;
                    std::uint32_t value = 0;
                    std::uint64_t id = 0;
                    std::uint8_t type = 0;
                    (void)device.GetMediaCapacity(capacity);
                    (void)device.GetMediaType(type);
                    (void)device.GetPageSize(value);
                    (void)device.GetNandId(id);
                    (void)device.GetExternalRamSize(value);
                    break;
                }
                case 13:
                    // The data drive formatted: READ CAPACITY, the layout, the disk's sectors.
                    if (device.LockVolumes() == QV_OK) {
                        (void)device.FormatDataDrives();
                        (void)device.UnlockVolumes();
                    }
                    break;
                default:
                    if (device.LockVolumes() == QV_OK) (void)device.UnlockVolumes();
                    break;
            }
        }
        world.device = nullptr;
    }
    // QV_FUZZ_LOG=1: the run's log, to read what an input did.
    if (std::getenv("QV_FUZZ_LOG"))
        for (const std::string& line : owner.Lines()) std::fprintf(stderr, "%s\n", line.c_str());
    backend->m_storage.m_volumes.clear();
    backend->m_storage.m_disks.clear();
    backend->m_storage.Forget();
    g_world = nullptr;
    return 0;
}
