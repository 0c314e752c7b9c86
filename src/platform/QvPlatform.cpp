#include "platform/QvPlatform.h"

#include "platform/QvLittleEndian.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace qvplat {

void QvEvent::Set() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_set = true;
    }
    m_cv.notify_all();
}

void QvEvent::Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_set = false;
}

bool QvEvent::IsSet() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_set;
}

bool QvEvent::Wait(IClock& clock, std::uint32_t timeoutMs) {
    const std::uint64_t deadline = clock.NowMs() + timeoutMs;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_set) return true;
    if (timeoutMs == 0) return false;
    return clock.WaitUntil(lock, m_cv, deadline, [this] { return m_set; });
}

bool IClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::uint64_t deadlineMs,
                       const std::function<bool()>& ready) {
    if (ready()) return true;
    const std::uint64_t now = NowMs();
    if (now >= deadlineMs) return false;
    // One wait for the whole time left; only the notification or the time ends it.
    return cv.wait_for(lock, std::chrono::milliseconds(deadlineMs - now), ready);
}

std::string StateFolderFromEnvironment() {
    const char* named = std::getenv("QVUPDATER_STATE_DIR");
    if (!named || named[0] != '/') return {};
    return named;
}

bool IsUsbPortPath(const std::string& port) {
    // bus "-" port ("." port)*, each a decimal number without leading zeros, at most 7 hubs deep.
    std::size_t i = 0;
    int numbers = 0;
    bool sawDash = false;
    while (i < port.size()) {
        const std::size_t start = i;
        while (i < port.size() && port[i] >= '0' && port[i] <= '9') ++i;
        const std::size_t digits = i - start;
        if (digits == 0 || digits > 3 || (digits > 1 && port[start] == '0')) return false;
        ++numbers;
        if (i == port.size()) break;
        const char sep = port[i++];
        if (sep == '-') {
            if (sawDash || numbers != 1) return false;
            sawDash = true;
        } else if (sep != '.' || !sawDash) {
            return false;
        }
        if (i == port.size()) return false;
    }
    return sawDash && numbers >= 2 && numbers <= 8;
}

bool IsBelowPort(const std::string& devicePort, const std::string& port) {
    if (port.empty() || devicePort.size() < port.size()) return false;
    if (devicePort.compare(0, port.size(), port) != 0) return false;
    return devicePort.size() == port.size() || devicePort[port.size()] == '.';
}

int IStorage::ScsiPassThroughDirect(Handle h, std::uint8_t* header, std::uint8_t* data) {
    if (!header) return EINVAL;
    const std::uint32_t length = qvle::Get32(header + spt::kOffDataTransferLength);
    if (length && !data) return EINVAL;
    // One buffer per thread, kept from one command to the next.
    thread_local std::vector<std::uint8_t> buffer;
    const std::size_t total = spt::kHeaderSize + static_cast<std::size_t>(length);
    try {
        if (buffer.size() < total) buffer.resize(total);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    std::uint8_t* b = buffer.data();
    const bool dataIn = header[spt::kOffDataIn] != 0;
    std::memcpy(b, header, spt::kOffData);
    if (length && !dataIn) std::memcpy(b + spt::kOffData, data, length);
    b[spt::kOffData + length] = 0;
    const int err = ScsiPassThrough(h, b, total);
    std::memcpy(header, b, spt::kOffData);
    if (err == 0 && length && dataIn) {
        // Only what the device sent; the rest of the caller's area stays as it was.
        const std::uint32_t sent = qvle::Get32(b + spt::kOffDataTransferLength);
        std::memcpy(data, b + spt::kOffData, std::min(sent, length));
    }
    return err;
}

namespace {

class NullStorage final : public IStorage {
public:
    std::uint32_t GetLogicalDrives() override { return 0; }
    DriveType GetDriveType(char) override { return DriveType::NoRootDir; }
    int OpenVolume(char, Handle& out) override { out = kInvalidHandle; return ENODEV; }
    int OpenDisk(int, Handle& out) override { out = kInvalidHandle; return ENOENT; }
    int GetDiskIndexOfVolume(char, int&) override { return ENOENT; }
    int Close(Handle) override { return EBADF; }
    int ScsiPassThrough(Handle, std::uint8_t*, std::size_t) override { return EBADF; }
    int LockVolume(Handle) override { return EBADF; }
    int UnlockVolume(Handle) override { return EBADF; }
    int DismountVolume(Handle) override { return EBADF; }
    int GetGeometry(Handle, DiskGeometry&) override { return EBADF; }
    int GetLayout(Handle, DriveLayout&) override { return EBADF; }
    int DeleteLayout(Handle) override { return EBADF; }
    int SetLayout(Handle, const DriveLayout&) override { return EBADF; }
    int ReadAt(Handle, std::uint64_t, void*, std::size_t, std::size_t& done) override { done = 0; return EBADF; }
    int WriteAt(Handle, std::uint64_t, const void*, std::size_t, std::size_t& done) override { done = 0; return EBADF; }
    int GetVolumeName(char, std::string&) override { return ENODEV; }
    int GetUsbInstanceId(char, std::string&) override { return ENODEV; }
    int DescribeVolume(char, std::string&, std::string&) override { return ENODEV; }
    int GetVolumeInfo(char, VolumeInfo&) override { return ENODEV; }
    int MapVolumePath(const std::string&, std::string&) override { return ENODEV; }
    int GetFileAttributes(const std::string&, std::uint32_t&) override { return ENOENT; }
    int SetFileAttributes(const std::string&, std::uint32_t) override { return ENOENT; }
    int ReleaseVolumePaths(char) override { return 0; }
};

class NullHid final : public IHid {
public:
    std::vector<std::string> EnumerateInterfaces() override { return {}; }
    int Open(const std::string&, Handle& out) override { out = kInvalidHandle; return ENODEV; }
    int GetCaps(Handle, HidCaps&) override { return EBADF; }
    int Write(Handle, const std::uint8_t*, std::size_t, std::uint32_t, std::size_t& w) override { w = 0; return EBADF; }
    int Close(Handle) override { return EBADF; }
};

class NullRecovery final : public IRecovery {
public:
    std::vector<std::string> EnumerateInterfaces() override { return {}; }
    int Open(const std::string&, Handle& out) override { out = kInvalidHandle; return ENODEV; }
    int Write(Handle, const std::uint8_t*, std::size_t, std::uint32_t, std::size_t& w) override { w = 0; return EBADF; }
    int Close(Handle) override { return EBADF; }
};

class NullMtp final : public IMtp {
public:
    int Enumerate(std::vector<MtpDeviceEntry>& out) override { out.clear(); return 0; }
    int Open(const std::string&, Handle& out) override { out = kInvalidHandle; return ENODEV; }
    int SendCommand(Handle, const std::uint8_t*, std::uint8_t*) override { return EBADF; }
    int Close(Handle) override { return EBADF; }
};

class NullShell final : public IShell {
public:
    int GetOsKind() override { return 4; }
    bool IsMtpCapable() override { return false; }
    bool HasUpdatePrivilege() override { return true; }
    int RegisterDeviceChange(std::function<void(DeviceChange)>) override { return 0; }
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
    // Without devices there is no rule to write, and none is written anywhere.
    std::string GetDriverRuleFolder() override { return {}; }
    std::string GetOsErrorText(int error) override { return std::strerror(error); }
};

class RealClockForNull final : public IClock {
public:
    std::uint64_t NowMs() override;
    void SleepMs(std::uint32_t ms) override;
};

}  // namespace
}  // namespace qvplat

#include <chrono>
#include <thread>

namespace qvplat {
namespace {

std::uint64_t RealClockForNull::NowMs() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void RealClockForNull::SleepMs(std::uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

class NullBackend final : public IBackend {
public:
    const char* Name() const override { return "none"; }
    IStorage& Storage() override { return m_storage; }
    IHid& Hid() override { return m_hid; }
    IRecovery& Recovery() override { return m_recovery; }
    IMtp& Mtp() override { return m_mtp; }
    IShell& Shell() override { return m_shell; }
    IClock& Clock() override { return m_clock; }

private:
    NullStorage m_storage;
    NullHid m_hid;
    NullRecovery m_recovery;
    NullMtp m_mtp;
    NullShell m_shell;
    RealClockForNull m_clock;
};

}  // namespace

std::unique_ptr<IBackend> CreateNullBackend() { return std::make_unique<NullBackend>(); }

}  // namespace qvplat
