/*
 * Finds a player waiting in recovery mode, through either the recovery driver interface or HID,
 * and sends it the firmware image chosen from the configuration. In both classes Open locates the
 * device, keeps its handle and loads the component; Download needs both of these, cuts the image
 * into pieces and writes them in order, stopping at the first error. The classes share the entry
 * choice, the loading and the mapping of write errors. They differ in framing: bare pieces of up
 * to 4096 bytes on one side, numbered fixed-length reports led by a command report on the other.
 */
#include "device/recovery/QvRecoveryDev.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "config/QvConfigInfo.h"
#include "config/QvProduct.h"
#include "foundation/QvByteArray.h"
#include "foundation/QvFormat.h"
#include "foundation/QvGlobals.h"
#include "firmware/QvFwComponent.h"
#include "platform/QvPlatform.h"

namespace {

constexpr std::uint32_t kPieceSize = 4096;
constexpr std::uint32_t kRecoveryWriteTimeoutMs = 1000;
constexpr std::uint32_t kHidWriteTimeoutMs = 5000;
// One report-number byte plus the 31-byte command block that CQvHidDevice::Download puts behind
// it.
constexpr std::uint16_t kMinCommandReportLength = 32;

// Picks the configured entry whose image a recovery-mode player is given: the first entry
// tagged with one of `tags`, else the entry tagged 0x01.
std::uint8_t ChooseImageEntry(CQvConfigInfo* config, bool acceptFe) {
    // With no configuration there is no entry to name; LoadImage hands 0xFF on to the component as
    // the index.
    if (!config) return 0xFF;
    std::uint8_t count = 0;
    config->GetDriveCount(count);
    for (std::uint8_t i = 0; i < count; ++i) {
        std::uint8_t tag = 0;
        if (config->GetDriveTag(i, tag) != QV_OK) continue;
        // Position decides, not tag value. With entries tagged 0x01, 0xFE, 0xFF the recovery-class
        // device, which accepts 0xFE, gets entry 1 and the HID device gets entry 2.
        if (tag == 0xFF || (acceptFe && tag == 0xFE)) return i;
    }
    return config->FindEntryByTag(0x01);
}

// Creates and checks the component to send. 0, -1, the component's own code, or -11.
QvResult LoadImage(CQvOwner* owner, bool acceptFe, std::unique_ptr<CQvFwComponent>& component) {
    CQvConfigInfo* config = owner ? owner->GetConfig() : nullptr;
    const std::uint8_t index = ChooseImageEntry(config, acceptFe);
    const std::uint16_t lang = owner ? owner->GetFirmwareLanguage() : 0x0409;
    // The constructor cannot return a code, so its outcome is fetched through GetLastError below.
    // The null test covers the nothrow allocation of the object itself.
    component.reset(new (std::nothrow) CQvFwComponent(owner, index, lang, "CQvFwComponent"));
    if (!component) return QV_E_NO_MEMORY;
    if (component->GetLastError() != QV_OK) return component->GetLastError();
    if (!component->IsLoaded()) return QV_E_OPEN_FIRMWARE_FILE;
    return QV_OK;
}

// Writes one piece and waits for it: 0, -13 (did not start, or completed short) or -16.
QvResult WritePiece(CQvBase& self, std::function<int(std::size_t&)> write, std::size_t expected) {
    // `write` returns a system error number and reports the bytes moved through its argument. A
    // timeout has its own result code; other errors share -13, with the system number kept in the
    // device object.
    std::size_t written = 0;
    const int os = write(written);
    if (os == ETIMEDOUT) {
        self.SetSystemError(os);
        return QV_E_DEVICE_TIMEOUT;
    }
    if (os != 0) {
        self.SetSystemError(os);
        return QV_E_WRITE_FIRMWARE_FILE;
    }
    // A short write without an error still counts as a failure: the next piece is taken from its
    // own fixed offset, so the bytes left over here would be missing on the device.
    return written == expected ? QV_OK : QV_E_WRITE_FIRMWARE_FILE;
}

// Matches two whole spellings, all lower or all upper case. For 0x0A1B that is "pid_0a1b" or
// "PID_0A1B"; a mixture such as "PID_0a1b" does not match.
bool ContainsHex(const std::string& path, const char* prefixLower, const char* prefixUpper, std::uint16_t value) {
    return path.find(QvFormat("%s%04x", prefixLower, value)) != std::string::npos ||
           path.find(QvFormat("%s%04X", prefixUpper, value)) != std::string::npos;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Recovery-class device

struct CQvRecoveryDev::Impl {
    qvplat::Handle handle = qvplat::kInvalidHandle;
    std::unique_ptr<CQvFwComponent> component;
    // Close leaves this alone, so it goes on naming the device opened last.
    std::string devicePath;
};

CQvRecoveryDev::CQvRecoveryDev(CQvOwner* owner) : CQvDevice(owner, "CQvRecoveryDev"), m_impl(new Impl) {}

CQvRecoveryDev::~CQvRecoveryDev() { Close(); }

std::string CQvRecoveryDev::GetDevicePath() const { return m_impl->devicePath; }

// May be called repeatedly: the handle is set back to invalid after closing, so it is closed once.
// Open starts with it to drop whatever an earlier Open left.
QvResult CQvRecoveryDev::Close() {
    m_impl->component.reset();
    if (m_impl->handle != qvplat::kInvalidHandle) {
        g_globals.Recovery().Close(m_impl->handle);
        m_impl->handle = qvplat::kInvalidHandle;
    }
    return QV_OK;
}

QvResult CQvRecoveryDev::Open() {
    Close();
    qvplat::IRecovery& recovery = g_globals.Recovery();
    const int kind = g_globals.GetOsKind();
    std::string path;
    // Reported as the system error when the enumeration lists nothing; otherwise the last failed
    // candidate overwrites it.
    int os = ENODEV;
    if (kind == 4 || kind == 7 || kind == 8) {
        for (const std::string& candidate : recovery.EnumerateInterfaces()) {
            // Opening is the test of whether a listed interface is usable. The probe handle is
            // closed again, and the chosen path is opened anew below as the handle to keep.
            qvplat::Handle probe = qvplat::kInvalidHandle;
            os = recovery.Open(candidate, probe);
            if (os == 0) {
                recovery.Close(probe);
                path = candidate;
                break;
            }
        }
        if (path.empty()) {
            m_systemError = os;
            return QV_E_NO_RECOVERY_DEVICE;
        }
        os = recovery.Open(path, m_impl->handle);
        if (os != 0) {
            m_systemError = os;
            m_impl->handle = qvplat::kInvalidHandle;
            return QV_E_NO_RECOVERY_DEVICE;
        }
    } else {
        // These systems are searched by numbered device name, 0 to 99. The first one that opens is
        // kept directly, without a probe.
        for (int n = 0; n < 100; ++n) {
            const std::string candidate = QvFormat("\\\\.\\QvRx3RecDevice%d", n);
            os = recovery.Open(candidate, m_impl->handle);
            if (os == 0) {
                path = candidate;
                break;
            }
            m_systemError = os;
            m_impl->handle = qvplat::kInvalidHandle;
        }
        if (path.empty()) return QV_E_NO_RECOVERY_DEVICE;
    }
    m_impl->devicePath = path;
    // Loading comes last, so when it fails the device handle is still open; Close, the next Open
    // or the destructor releases it.
    return LoadImage(m_owner, true, m_impl->component);
}

QvResult CQvRecoveryDev::Download() {
    if (!m_impl->component || m_impl->handle == qvplat::kInvalidHandle) return QV_E_DEVICE_STATE_NOT_INITIALIZED;
    const std::uint64_t size = m_impl->component->GetImageSize();
    // An empty image cannot be an updater; sending a piece of filler would only confuse the ROM.
    if (size == 0) return QV_E_READ_FIRMWARE_FILE;
    // Rounds up. An image of 10000 bytes makes 3 pieces with 1808 bytes in the last; one of 8192
    // makes 2, and `last` is then a full 4096 rather than 0.
    const std::uint64_t pieces = (size + kPieceSize - 1) / kPieceSize;
    const std::uint32_t last = static_cast<std::uint32_t>(size % kPieceSize == 0 ? kPieceSize : size % kPieceSize);
    qvplat::IRecovery& recovery = g_globals.Recovery();
    CQvByteArray piece(kPieceSize);
    if (piece.GetLastError() != QV_OK) return QV_E_NO_MEMORY;
    QvResult r = QV_OK;
    // Sends the full pieces before the last one; an image of one piece skips this loop.
    for (std::uint64_t i = 0; i + 1 < pieces; ++i) {
        m_impl->component->ReadImage(static_cast<std::uint32_t>(i * kPieceSize), kPieceSize, piece);
        r = WritePiece(*this, [&](std::size_t& w) {
            return recovery.Write(m_impl->handle, piece.GetData(), kPieceSize, kRecoveryWriteTimeoutMs, w);
        }, kPieceSize);
        if (r != QV_OK) return r;
    }
    // The buffer still holds the previous piece. Clearing it keeps those bytes from standing
    // behind a shorter last piece, of which `last` bytes are sent.
    piece.ZeroAll();
    m_impl->component->ReadImage(static_cast<std::uint32_t>((pieces - 1) * kPieceSize), kPieceSize, piece);
    r = WritePiece(*this, [&](std::size_t& w) {
        return recovery.Write(m_impl->handle, piece.GetData(), last, kRecoveryWriteTimeoutMs, w);
    }, last);
    return r;
}

// ---------------------------------------------------------------------------------------------
// HID recovery device

struct CQvHidDevice::Impl {
    qvplat::Handle handle = qvplat::kInvalidHandle;
    std::unique_ptr<CQvFwComponent> component;
    std::string devicePath;
    qvplat::HidCaps caps;
    std::vector<std::uint8_t> inputReport;
    // Sized as the final step of Open and emptied by Close, so Download takes an empty one to mean
    // that Open did not finish.
    std::vector<std::uint8_t> outputReport;
};

CQvHidDevice::CQvHidDevice(CQvOwner* owner) : CQvDevice(owner, "CQvHidDevice"), m_impl(new Impl) {}

CQvHidDevice::~CQvHidDevice() {
    Close();
    m_impl->component.reset();
}

std::string CQvHidDevice::GetDevicePath() const { return m_impl->devicePath; }

// Unlike the recovery-class Close, this keeps the loaded component; Open and the destructor drop
// it.
QvResult CQvHidDevice::Close() {
    if (m_impl->handle != qvplat::kInvalidHandle) {
        g_globals.Hid().Close(m_impl->handle);
        m_impl->handle = qvplat::kInvalidHandle;
    }
    m_impl->inputReport.clear();
    m_impl->outputReport.clear();
    return QV_OK;
}

QvResult CQvHidDevice::Open() {
    Close();
    m_impl->component.reset();
    qvplat::IHid& hid = g_globals.Hid();

    // The built-in vendor id stands when there is no owner or no configuration to supply another.
    std::uint16_t vid = qvproduct::kUsbVendorId;
    if (CQvConfigInfo* config = m_owner ? m_owner->GetConfig() : nullptr) config->GetUsbVendorId(vid);
    const std::uint16_t pids[] = {qvproduct::kHidRecoveryPid1, qvproduct::kHidRecoveryPid2,
                                  qvproduct::kHidRecoveryPid3};

    std::string path;
    for (const std::string& candidate : hid.EnumerateInterfaces()) {
        if (!ContainsHex(candidate, "hid#vid_", "HID#VID_", vid)) continue;
        bool pidMatch = false;
        for (std::uint16_t pid : pids) pidMatch = pidMatch || ContainsHex(candidate, "pid_", "PID_", pid);
        if (!pidMatch) continue;
        qvplat::Handle probe = qvplat::kInvalidHandle;
        // An interface that matches but cannot be opened is passed over, so the result is -70 both
        // when none is present and when none opens.
        if (hid.Open(candidate, probe) == 0) {
            hid.Close(probe);
            path = candidate;
            break;
        }
    }
    if (path.empty()) return QV_E_NO_HID_DEVICE;

    const int os = hid.Open(path, m_impl->handle);
    if (os != 0) {
        m_systemError = os;
        m_impl->handle = qvplat::kInvalidHandle;
        return QV_E_NO_RECOVERY_DEVICE;
    }
    m_impl->devicePath = path;

    const QvResult r = LoadImage(m_owner, false, m_impl->component);
    if (r != QV_OK) return r;

    m_impl->caps = qvplat::HidCaps{};
    const int capsError = hid.GetCaps(m_impl->handle, m_impl->caps);
    if (capsError != 0) {
        m_systemError = capsError;
        return QV_E_NO_RECOVERY_DEVICE;
    }
    // The command report needs 32 bytes; a device that offers less cannot take the download.
    if (m_impl->caps.outputReportByteLength < kMinCommandReportLength) return QV_E_NO_RECOVERY_DEVICE;
    m_impl->inputReport.assign(m_impl->caps.inputReportByteLength, 0);
    m_impl->outputReport.assign(m_impl->caps.outputReportByteLength, 0);
    return QV_OK;
}

QvResult CQvHidDevice::Download() {
    if (!m_impl->component || m_impl->handle == qvplat::kInvalidHandle || m_impl->outputReport.empty())
        return QV_E_DEVICE_STATE_NOT_INITIALIZED;
    qvplat::IHid& hid = g_globals.Hid();
    const std::uint32_t length = m_impl->caps.outputReportByteLength;
    // The first byte of a report is its number, leaving q bytes for data. Reports of 64 bytes
    // carry 63, so a 10000-byte image takes 159 of them, the last with 46 image bytes.
    const std::uint32_t q = length - 1;
    const std::uint64_t size64 = m_impl->component->GetImageSize();
    if (size64 == 0) return QV_E_READ_FIRMWARE_FILE;
    const std::uint32_t size = static_cast<std::uint32_t>(size64);

    // Command report.
    CQvByteArray report(length);
    // Filler for what lies behind the command block, bytes 32 to 63 of a 64-byte report. Data
    // reports overwrite it.
    report.Fill(0xDB);
    std::uint8_t block[31] = {};
    std::memcpy(block, "BLTC", 4);
    block[4] = 1;  // tag
    // The size goes in twice, low byte first here and high byte first from byte 16. For 0x00012345
    // bytes 8 to 11 are 45 23 01 00 and bytes 16 to 19 are 00 01 23 45.
    block[8] = static_cast<std::uint8_t>(size);
    block[9] = static_cast<std::uint8_t>(size >> 8);
    block[10] = static_cast<std::uint8_t>(size >> 16);
    block[11] = static_cast<std::uint8_t>(size >> 24);
    block[15] = 0x02;  // download firmware
    block[16] = static_cast<std::uint8_t>(size >> 24);
    block[17] = static_cast<std::uint8_t>(size >> 16);
    block[18] = static_cast<std::uint8_t>(size >> 8);
    block[19] = static_cast<std::uint8_t>(size);
    // Report number 1 marks the command, 2 the data that follows.
    report.SetAt(0, 1);
    report.SetBytes(block, sizeof block, 1);
    // Sends a report at the full device length, and a smaller count written is an error.
    auto send = [&](const CQvByteArray& r) {
        return WritePiece(*this, [&](std::size_t& w) {
            return hid.Write(m_impl->handle, r.GetData(), length, kHidWriteTimeoutMs, w);
        }, length);
    };
    QvResult r = send(report);
    if (r != QV_OK) return r;

    // Data reports.
    const std::uint32_t count = (size + q - 1) / q;
    CQvByteArray chunk(q);
    for (std::uint32_t i = 0; i < count; ++i) {
        m_impl->component->ReadImage(i * q, q, chunk);
        report.SetAt(0, 2);
        report.SetBytes(chunk.GetData(), q, 1);
        r = send(report);
        if (r != QV_OK) return r;
    }
    return r;
}
