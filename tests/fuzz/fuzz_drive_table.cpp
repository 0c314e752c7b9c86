// Configured drive tables and firmware files from the input, against an honest scripted
// player whose allocation table lists what the configuration asks for: the drives the device
// object makes of the table, the allocation request and its checks, and the system and hidden
// drives written from the files. Checked: each drive of the request carries the type and tag of
// a configured entry of that type, no drive is asked for more often than it is configured, and
// no write or erase names a drive the player's table does not list.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "QvFuzzCheck.h"
#include "config/QvConfigInfo.h"
#include "device/msc/MscTestPlayer.h"
#include "device/msc/QvUsbMscDev.h"
#include "firmware/QvFwComponent.h"
#include "foundation/QvFormat.h"
#include "foundation/QvGlobals.h"
#include "support/QvFakeStorage.h"
#include "support/QvTestOwner.h"

namespace {

using qvtest::PassThrough;

const char* const kFiles[] = {"", "a.sb", "b.sb", "missing.sb"};

// The files live in a folder of this process; the current folder (the fuzzer's paths) stays.
std::filesystem::path Folder() {
    return std::filesystem::temp_directory_path() / ("qv_fuzz_table_" + std::to_string(::getpid()));
}
std::string File(const char* name) { return *name ? (Folder() / name).string() : std::string(); }

qvtest::FakeBackend* Backend() {
    static qvtest::FakeBackend* backend = [] {
        std::filesystem::create_directories(Folder());
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(Folder(), ec);
        });
        auto b = std::make_unique<qvtest::FakeBackend>();
        qvtest::FakeBackend* raw = b.get();
        raw->m_storage.m_recordSent = false;
        g_globals.SetBackend(std::move(b));
        return raw;
    }();
    return backend;
}

void WriteFile(const char* name, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(File(name), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qvtest::FakeBackend* backend = Backend();
    QvFuzzInput in(data, size);

    // The table: up to 12 entries of type, tag, size in KiB (any 32-bit value) and file.
    std::vector<QvDriveTableEntry> table;
    const std::uint8_t entries = in.Byte() % 13;
    for (std::uint8_t i = 0; i < entries; ++i) {
        QvDriveTableEntry e;
        e.type = in.Byte() % 3;
        e.tag = in.Byte();
        const std::uint8_t sizeKind = in.Byte();
        e.sizeKiB = sizeKind < 128 ? sizeKind * 64u : in.U32();
        e.fileName = File(kFiles[in.Byte() % 4]);
        e.description = "Drive";
        table.push_back(e);
    }
    // The two files the entries may name.
    WriteFile("a.sb", in.Bytes(in.Byte() | static_cast<std::uint32_t>(in.Byte()) << 8));
    WriteFile("b.sb", in.Bytes(in.Byte() | static_cast<std::uint32_t>(in.Byte()) << 8));
    const std::uint16_t options = static_cast<std::uint16_t>(in.Byte());
    CQvFwComponent::ForgetLoadedFiles();  // the files change from one input to the next

    CQvConfigInfo config(table);
    CQvTestOwner owner;
    owner.m_config = &config;
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    config.GetUsbVendorId(vid);
    config.GetUsbProductId(pid);

    // The player lists what the configuration asks for, each drive on a number of its own.
    qvtest::MscPlayer player;
    player.m_recordCdbs = false;
    std::uint8_t number = 0;
    for (const QvDriveTableEntry& e : table) {
        if (e.type == 1 && e.tag == 0xFF) continue;
        player.m_table.push_back({number, e.type, e.tag, 0x20000});
        player.AddDrive(number, 512, 256);
        ++number;
    }
    CQvUsbMscDev* current = nullptr;
    qvtest::FakeVolume volume;
    volume.usbInstanceId = QvFormat("USB\\VID_%04X&PID_%04X\\0001", vid, pid);
    volume.device = [&](const PassThrough& p) {
        const std::uint8_t* c = p.Cdb();
        if (current && c[0] == 0xC1 && (c[1] == 0x23 || c[1] == 0x2F || c[1] == 0x20)) {
            const MediaAllocationTable& t = current->GetAllocationTable();
            bool listed = false;
            for (std::uint16_t i = 0; i < t.m_entryCount && i < MediaAllocationTable::kMaxEntries; ++i)
                listed = listed || t.m_entries[i].m_driveNumber == c[2];
            QV_FUZZ_CHECK(listed);
        }
        return player.AnswerMsc(p);
    };
    backend->m_storage.m_volumes.clear();
    backend->m_storage.m_volumes['E'] = volume;

    {
        CQvUsbMscDev device(&owner);
        if (device.GetLastError() == QV_OK) {
            current = &device;
            (void)device.Open(0);
            (void)device.PrepareAllocationSizes();
            MediaAllocationTable request;
            if (device.BuildAllocationRequest(request) == QV_OK) {
                QV_FUZZ_CHECK(request.m_entryCount <= MediaAllocationTable::kMaxEntries);
                for (std::uint16_t i = 0; i < request.m_entryCount; ++i) {
                    const MediaAllocationEntry& e = request.m_entries[i];
                    // The entry is a configured drive of that type and tag.
                    bool configured = false;
                    for (const QvDriveTableEntry& t : table)
                        configured = configured ||
                                     (t.type == e.m_driveType && t.tag == e.m_tag && !(t.type == 1 && t.tag == 0xFF));
                    if (!configured)
                        std::fprintf(stderr, "request entry %d (type %d, tag 0x%02x) is no configured drive\n", i,
                                     e.m_driveType, e.m_tag);
                    QV_FUZZ_CHECK(configured);
                    // Asked for once, unless the configuration itself lists it twice.
                    int requested = 0;
                    int listed = 0;
                    for (std::uint16_t j = 0; j < request.m_entryCount; ++j)
                        requested += request.m_entries[j].m_driveType == e.m_driveType &&
                                     request.m_entries[j].m_tag == e.m_tag;
                    for (const QvDriveTableEntry& t : table) listed += t.type == e.m_driveType && t.tag == e.m_tag;
                    QV_FUZZ_CHECK(requested <= listed);
                }
            }
            (void)device.CheckAllocationFits();
            int flag = 0;
            (void)device.IsAllocationNeeded(flag);
            if (options & 1) {
                (void)device.EraseMedia(0);
                (void)device.WriteAllocationTable();
            }
            if (options & 2) (void)device.UpdateSystemDrives();
            if (options & 4) (void)device.UpdateHiddenDrives();
            current = nullptr;
        }
    }
    backend->m_storage.m_volumes.clear();
    return 0;
}
