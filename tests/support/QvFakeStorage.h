// A small stand-in for the platform's storage service and clock, for tests of the transport
// and the drives: volumes by letter, disks by index, a scripted device behind each, every
// pass-through buffer recorded as it was handed over, and a virtual clock.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/QvPlatform.h"

namespace qvtest {

namespace spt = qvplat::spt;

inline std::uint32_t Le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline void PutLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// What a device sees of one pass-through buffer, and how it answers.
struct PassThrough {
    std::uint8_t* buffer;
    std::size_t length;

    const std::uint8_t* Cdb() const { return buffer + spt::kOffCdb; }
    std::uint8_t CdbLength() const { return buffer[spt::kOffCdbLength]; }
    bool DataIn() const { return buffer[spt::kOffDataIn] != 0; }
    std::uint32_t DataLength() const { return Le32(buffer + spt::kOffDataTransferLength); }
    std::uint8_t* Data() const { return buffer + spt::kOffData; }
    // Answers data-in bytes and reports how many were transferred.
    void Reply(const std::uint8_t* data, std::uint32_t n) const {
        const std::uint32_t room = DataLength();
        if (n > room) n = room;
        if (n) std::memcpy(Data(), data, n);
        PutLe32(buffer + spt::kOffDataTransferLength, n);
    }
    void Reply(const std::vector<std::uint8_t>& data) const { Reply(data.data(), static_cast<std::uint32_t>(data.size())); }
    // Check condition with the sense bytes (the count as the device reports it).
    void Sense(const std::vector<std::uint8_t>& sense, std::uint8_t reportedLength = 0xFF) const {
        buffer[spt::kOffScsiStatus] = 2;
        const std::size_t n = sense.size() < spt::kSenseRoom ? sense.size() : spt::kSenseRoom;
        std::memcpy(buffer + spt::kOffSense, sense.data(), n);
        buffer[spt::kOffSenseInfoLength] = reportedLength == 0xFF ? static_cast<std::uint8_t>(n) : reportedLength;
        PutLe32(buffer + spt::kOffDataTransferLength, 0);
    }
};

// A device behind a volume or disk: answers a pass-through, returns 0 or an OS error.
using Device = std::function<int(const PassThrough&)>;

struct FakeVolume {
    qvplat::DriveType type = qvplat::DriveType::Removable;
    std::string usbInstanceId;
    int diskIndex = -1;  // -1: the disk of this volume is unknown
    Device device;
    std::vector<std::uint8_t> bytes;  // what positioned transfers see
    int lockFailures = 0;             // lock attempts that fail before one succeeds
    int unlockFailures = 0;
    int dismountFailures = 0;
    bool openFails = false;
};

class FakeStorage : public qvplat::IStorage {
public:
    std::map<char, FakeVolume> m_volumes;
    std::map<int, Device> m_disks;  // disks by index (OpenDisk)

    // Every buffer as handed to ScsiPassThrough, before the device answered.
    std::vector<std::vector<std::uint8_t>> m_sent;
    bool m_recordSent = true;  // FALSE: keep no copies (long runs, memory measurements)
    std::vector<std::string> m_opened;  // "vol X" / "disk N"
    int m_openHandles = 0;
    int m_geometryError = 0;
    qvplat::DiskGeometry m_geometry{1000, 11, 16, 63, 512};
    std::vector<qvplat::DriveLayout> m_layoutsSet;
    int m_layoutDeletes = 0;
    std::size_t m_shortTransferBy = 0;  // ReadAt / WriteAt move this many bytes fewer
    int m_readError = 0;
    std::uint64_t m_lastOffset = 0;  // byte offset of the last positioned transfer
    // Transfers beyond this many bytes are only recorded, not stored.
    std::uint64_t m_storeLimit = 64ull << 20;

    std::uint32_t GetLogicalDrives() override {
        std::uint32_t mask = 0;
        for (auto& [letter, v] : m_volumes) mask |= 1u << (letter - 'A');
        return mask;
    }
    qvplat::DriveType GetDriveType(char letter) override {
        auto it = m_volumes.find(letter);
        return it == m_volumes.end() ? qvplat::DriveType::NoRootDir : it->second.type;
    }
    int OpenVolume(char letter, qvplat::Handle& out) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_volumes.find(letter);
        if (it == m_volumes.end() || it->second.openFails) {
            out = qvplat::kInvalidHandle;
            return ENOENT;
        }
        out = m_next++;
        m_handles[out] = Target{letter, -1};
        m_opened.push_back(std::string("vol ") + letter);
        ++m_openHandles;
        return 0;
    }
    int OpenDisk(int index, qvplat::Handle& out) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_disks.count(index)) {
            out = qvplat::kInvalidHandle;
            return ENOENT;
        }
        out = m_next++;
        m_handles[out] = Target{0, index};
        m_opened.push_back("disk " + std::to_string(index));
        ++m_openHandles;
        return 0;
    }
    int GetDiskIndexOfVolume(char letter, int& index) override {
        auto it = m_volumes.find(letter);
        if (it == m_volumes.end() || it->second.diskIndex < 0) return ENOENT;
        index = it->second.diskIndex;
        return 0;
    }
    int Close(qvplat::Handle h) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_handles.erase(h)) return EBADF;
        --m_openHandles;
        return 0;
    }
    int ScsiPassThrough(qvplat::Handle h, std::uint8_t* buffer, std::size_t length) override {
        Device device;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_handles.find(h);
            if (it == m_handles.end()) return EBADF;
            if (m_recordSent) m_sent.emplace_back(buffer, buffer + length);
            device = it->second.disk >= 0 ? m_disks[it->second.disk] : m_volumes[it->second.letter].device;
        }
        if (!device) return EIO;
        return device(PassThrough{buffer, length});
    }
    // The data area of each call in the direct form as the caller handed it, and the caller's
    // thread; the device sees the contiguous buffer the default builds.
    struct DirectCall {
        const std::uint8_t* data;
        std::thread::id thread;
    };
    int ScsiPassThroughDirect(qvplat::Handle h, std::uint8_t* header, std::uint8_t* data) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_recordSent) m_direct.push_back({data, std::this_thread::get_id()});
        }
        return qvplat::IStorage::ScsiPassThroughDirect(h, header, data);
    }
    std::vector<DirectCall> m_direct;
    int LockVolume(qvplat::Handle h) override { return Countdown(h, &FakeVolume::lockFailures); }
    int UnlockVolume(qvplat::Handle h) override { return Countdown(h, &FakeVolume::unlockFailures); }
    int DismountVolume(qvplat::Handle h) override { return Countdown(h, &FakeVolume::dismountFailures); }
    int GetGeometry(qvplat::Handle, qvplat::DiskGeometry& out) override {
        if (m_geometryError) return m_geometryError;
        out = m_geometry;
        return 0;
    }
    int GetLayout(qvplat::Handle, qvplat::DriveLayout& out) override {
        if (m_layoutsSet.empty()) return EIO;
        out = m_layoutsSet.back();
        return 0;
    }
    int DeleteLayout(qvplat::Handle) override {
        ++m_layoutDeletes;
        return 0;
    }
    int SetLayout(qvplat::Handle, const qvplat::DriveLayout& layout) override {
        m_layoutsSet.push_back(layout);
        return 0;
    }
    int ReadAt(qvplat::Handle h, std::uint64_t offset, void* buffer, std::size_t length, std::size_t& done) override {
        done = 0;
        m_lastOffset = offset;
        if (m_readError) return m_readError;
        FakeVolume* v = VolumeOf(h);
        if (!v) return EBADF;
        if (offset + length > m_storeLimit) {
            std::memset(buffer, 0, length);
            done = length > m_shortTransferBy ? length - m_shortTransferBy : 0;
            return 0;
        }
        std::size_t n = offset >= v->bytes.size() ? 0 : std::min<std::size_t>(length, v->bytes.size() - offset);
        n = n > m_shortTransferBy ? n - m_shortTransferBy : 0;
        if (n) std::memcpy(buffer, v->bytes.data() + offset, n);
        done = n;
        return 0;
    }
    int WriteAt(qvplat::Handle h, std::uint64_t offset, const void* buffer, std::size_t length,
                std::size_t& done) override {
        done = 0;
        m_lastOffset = offset;
        FakeVolume* v = VolumeOf(h);
        if (!v) return EBADF;
        if (offset + length <= m_storeLimit) {
            if (offset + length > v->bytes.size()) v->bytes.resize(offset + length);
            std::memcpy(v->bytes.data() + offset, buffer, length);
        }
        done = length > m_shortTransferBy ? length - m_shortTransferBy : 0;
        return 0;
    }
    int GetVolumeName(char letter, std::string& out) override {
        out = std::string("\\\\?\\Volume{") + letter + "}\\";
        return m_volumes.count(letter) ? 0 : ENOENT;
    }
    int GetUsbInstanceId(char letter, std::string& out) override {
        auto it = m_volumes.find(letter);
        if (it == m_volumes.end() || it->second.usbInstanceId.empty()) return ENOENT;
        out = it->second.usbInstanceId;
        return 0;
    }
    int DescribeVolume(char, std::string& a, std::string& b) override {
        a.clear();
        b.clear();
        return 0;
    }
    int GetVolumeInfo(char, qvplat::VolumeInfo&) override { return ENODEV; }
    int MapVolumePath(const std::string&, std::string&) override { return ENODEV; }
    int GetFileAttributes(const std::string&, std::uint32_t&) override { return ENOENT; }
    int SetFileAttributes(const std::string&, std::uint32_t) override { return ENOENT; }
    int ReleaseVolumePaths(char) override { return 0; }

    // Which volume letter a handle is on (0 for a disk or an unknown handle).
    char LetterOf(qvplat::Handle h) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_handles.find(h);
        return it == m_handles.end() ? 0 : it->second.letter;
    }

private:
    struct Target {
        char letter;
        int disk;
    };
    FakeVolume* VolumeOf(qvplat::Handle h) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_handles.find(h);
        if (it == m_handles.end() || it->second.letter == 0) return nullptr;
        return &m_volumes[it->second.letter];
    }
    int Countdown(qvplat::Handle h, int FakeVolume::*field) {
        FakeVolume* v = VolumeOf(h);
        if (!v) return EBADF;
        if (v->*field > 0) {
            --(v->*field);
            return EBUSY;
        }
        return 0;
    }
    std::mutex m_mutex;
    std::map<qvplat::Handle, Target> m_handles;
    qvplat::Handle m_next = 3;
};

// Virtual time: sleeping advances it at once.
class FakeClock : public qvplat::IClock {
public:
    std::uint64_t NowMs() override { return m_now.load(); }
    void SleepMs(std::uint32_t ms) override {
        m_now += ms;
        m_slept += ms;
    }
    std::atomic<std::uint64_t> m_now{0};
    std::atomic<std::uint64_t> m_slept{0};
};

class FakeBackend : public qvplat::IBackend {
public:
    const char* Name() const override { return "fake"; }
    qvplat::IStorage& Storage() override { return m_storage; }
    qvplat::IHid& Hid() override { return m_null->Hid(); }
    qvplat::IRecovery& Recovery() override { return m_null->Recovery(); }
    qvplat::IMtp& Mtp() override { return m_null->Mtp(); }
    qvplat::IShell& Shell() override { return m_null->Shell(); }
    qvplat::IClock& Clock() override { return m_realClock ? m_null->Clock() : m_clock; }

    FakeStorage m_storage;
    FakeClock m_clock;
    bool m_realClock = false;  // TRUE: waits take real time
    std::unique_ptr<qvplat::IBackend> m_null = qvplat::CreateNullBackend();
};

}  // namespace qvtest
