#include "engine/QvUpdater.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "config/QvConfigInfo.h"
#include "config/QvProduct.h"
#include "device/msc/QvUsbMscDev.h"
#include "device/mtp/QvMtpDevice.h"
#include "device/recovery/QvRecoveryDev.h"
#include "engine/QvRunObserver.h"
#include "foundation/QvGlobals.h"
#include "foundation/QvProgress.h"
#include "firmware/QvFwComponent.h"
#include "platform/QvHostFile.h"
#include "platform/QvPlatform.h"
#include "resources/QvResource.h"

namespace {

// A search that runs inside an update run (where Close is disabled) gives up after this long,
// so a player that never comes back cannot hold the window forever.
constexpr std::uint64_t kWaitModeSearchLimitMs = 10ull * 60ull * 1000ull;
// Pause before the next round when a round found nothing while a player is awaited: each
// round logs the commands of its search, and a player that never comes back must not fill the
// log with more than a few hundred lines a minute.
constexpr std::uint32_t kEmptyRoundPauseMs = 1000;
// A scan (no update run) tries this many rounds again after a reset to recovery after which
// no recovery device showed up, then gives up: a player that never comes back must not keep
// the scan, and with it an unattended run, going forever.
constexpr int kScanRecoveryRetryRounds = 3;
// A scan waiting for the player to come back in updater mode after a reset to updater gives
// up after this long, as the wait for a new drive does.
constexpr std::uint64_t kScanUpdaterWaitMs = 180000;
// Downloads of the updater into a player that stays in recovery mode: the second one that does
// not start the updater ends the search (the boot ROM refuses the image; sending it again and
// again would never end).
constexpr int kMaxRecoveryDownloads = 2;

bool Found(QvResult r) { return r == QV_OK || r == QV_E_MEDIA_STATE_NOT_INITIALIZED; }

}  // namespace

CQvUpdater::CQvUpdater(CQvConfigInfo* config, const char* objectName)
    : CQvBase(objectName), m_upgradeVersion("CQvVersionInfo"), m_config(config) {
    m_firmwareLanguage = CQvResource::GetUserDefaultLangId();
    m_error = new (std::nothrow) CQvError();
    if (!m_error) m_lastError = QV_E_NO_MEMORY;
}

CQvUpdater::~CQvUpdater() {
    // Devices first: their destructors may still report through the error record.
    CloseDevices();
    ReleaseKeptFolder();
    delete m_componentVersions;
    m_componentVersions = nullptr;
    delete m_error;
    m_error = nullptr;
}

bool CQvUpdater::HasUsableDevice() const {
    return m_deviceMode != DeviceModeNone && m_deviceMode != DeviceModeRecovery &&
           m_deviceMode != DeviceModeHid;
}

bool CQvUpdater::StopRequested() const { return m_stopEvent && m_stopEvent->IsSet(); }

void CQvUpdater::SleepMs(std::uint32_t ms) { g_globals.Clock().SleepMs(ms); }

// ---------------------------------------------------------------------------------------------
// Firmware file versions

QvResult CQvUpdater::GetComponentVersions(CQvVersionInfo* upgradeVersion, CQvVersionInfoPtrArray** versions) {
    if (!m_config) return QV_E_DEVICE_STATE_NOT_INITIALIZED;
    std::uint8_t entries = 0;
    m_config->GetDriveCount(entries);
    std::uint8_t systemCount = 0;
    m_config->CountSystemDrives(systemCount);

    std::uint8_t productIndex = m_config->FindEntryByTag(0x00);
    if (productIndex == 0xFF) productIndex = m_config->FindEntryByTag(0x50);

    delete m_componentVersions;
    m_componentVersions = new (std::nothrow) CQvVersionInfoPtrArray(systemCount + 1u);
    if (!m_componentVersions || m_componentVersions->GetLastError() != QV_OK) {
        delete m_componentVersions;
        m_componentVersions = nullptr;
        return QV_E_NO_MEMORY;
    }

    std::uint32_t next = 0;
    for (std::uint8_t i = 0; i < entries; ++i) {
        std::uint32_t type = 0;
        if (m_config->GetDriveType(i, type) != QV_OK || type != 1) continue;
        auto component = std::make_unique<CQvFwComponent>(this, i, m_firmwareLanguage, "CQvFwComponent");
        if (component->GetLastError() != QV_OK) return component->GetLastError();
        if (i == productIndex) component->GetProductVersion(m_upgradeVersion);
        if (CQvVersionInfo* record = m_componentVersions->Get(next)) {
            component->GetComponentVersion(*record);
            record->SetBoundImage(component->IsFromResource() ? 1 : 0);
        }
        ++next;
    }

    if (upgradeVersion) upgradeVersion->Copy(m_upgradeVersion);
    if (versions) {
        auto* copy = new (std::nothrow) CQvVersionInfoPtrArray(systemCount);
        if (!copy || copy->GetLastError() != QV_OK) {
            delete copy;
            return QV_E_NO_MEMORY;
        }
        for (std::uint32_t k = 0; k < systemCount; ++k) {
            const CQvVersionInfo* from = m_componentVersions->Get(k);
            CQvVersionInfo* to = copy->Get(k);
            if (from && to) to->Copy(*from);
        }
        *versions = copy;
    }
    return QV_OK;
}

QvResult CQvUpdater::GetUpgradeVersion(CQvVersionInfo& version) {
    if (m_componentVersions) {
        version.Copy(m_upgradeVersion);
        return QV_OK;
    }
    CQvVersionInfo upgrade;
    const QvResult r = GetComponentVersions(&upgrade, nullptr);
    if (r == QV_OK) version.Copy(upgrade);
    return r;
}

// ---------------------------------------------------------------------------------------------
// Search and switch

void CQvUpdater::DropMscDevice() {
    delete m_mscDevice;
    m_mscDevice = nullptr;
    if (m_deviceMode == DeviceModeHostlink || m_deviceMode == DeviceModeLimited || m_deviceMode == DeviceModeUpdater)
        m_deviceMode = DeviceModeNone;
}

void CQvUpdater::DropMtpDevice() {
    delete m_mtpDevice;
    m_mtpDevice = nullptr;
    if (m_deviceMode == DeviceModeMtp) m_deviceMode = DeviceModeNone;
}

void CQvUpdater::CloseDevices() {
    delete m_mtpDevice;
    m_mtpDevice = nullptr;
    delete m_mscDevice;
    m_mscDevice = nullptr;
    delete m_recoveryDevice;
    m_recoveryDevice = nullptr;
    delete m_hidDevice;
    m_hidDevice = nullptr;
    m_deviceMode = DeviceModeNone;
}

QvResult CQvUpdater::FindMtpDevice() {
    if (!m_mtpDevice) {
        std::string manufacturer;
        std::uint16_t vid = 0;
        std::uint16_t pid = 0;
        if (m_config) {
            m_config->GetCompanyName(manufacturer);
            m_config->GetUsbVendorId(vid);
            m_config->GetUsbProductId(pid);
        }
        m_mtpDevice = new (std::nothrow) CQvMtpDevice(manufacturer, vid, pid);
        if (!m_mtpDevice) return QV_E_NO_MEMORY;
    }
    if (m_mtpDevice->IsConnected()) {
        m_deviceMode = DeviceModeMtp;
    } else {
        // No MTP player: only the MTP object goes. A recovery-class or HID device that is
        // already open stays open, so the search finds it again without reopening it.
        DropMtpDevice();
    }
    return QV_OK;
}

QvResult CQvUpdater::FindMscDevice(int kind) {
    if (m_mscDevice) CloseDevices();
    m_mscDevice = new (std::nothrow) CQvUsbMscDev(this);
    if (!m_mscDevice) return QV_E_NO_MEMORY;

    if (kind == 0 || kind == 2) {
        const QvResult r = m_mscDevice->Open(0);
        if (Found(r) || r == QV_E_LIMITED_DEVICE) {
            if (m_error) m_error->Clear();
            if (m_mscDevice->IsLimitedDevice()) {
                Log("Found Limited MSC device (SDK2.6xx).");
                m_deviceMode = DeviceModeLimited;
            } else {
                Log("Found Hostlink MSC device.");
                m_deviceMode = DeviceModeHostlink;
            }
            return r;
        }
        // A connected player whose firmware file is missing or unreadable is reported as such,
        // not as "no device".
        if (r == QV_E_OPEN_FIRMWARE_FILE || r == QV_E_READ_FIRMWARE_FILE) {
            DropMscDevice();
            return r;
        }
    }
    if (kind == 1 || kind == 4) return QV_OK;

    const QvResult r = m_mscDevice->Open(1);
    if (Found(r)) {
        if (m_error) m_error->Clear();
        Log("Found Updater MSC device.");
        m_deviceMode = DeviceModeUpdater;
    } else {
        // Nothing as a mass-storage device: only that object goes; an open recovery-class or
        // HID device stays open for the search to find again.
        DropMscDevice();
    }
    return r;
}

QvResult CQvUpdater::FindRecoveryOrHidDevice() {
    if (m_recoveryDevice || m_hidDevice) return QV_OK;

    m_recoveryDevice = new (std::nothrow) CQvRecoveryDev(this);
    if (!m_recoveryDevice) return QV_E_NO_MEMORY;
    QvResult r = m_recoveryDevice->Open();
    if (r == QV_OK) {
        Log("Found Player Recovery Class device.");
        m_deviceMode = DeviceModeRecovery;
    } else {
        CloseDevices();
    }
    if (r == QV_OK || r == QV_E_OPEN_FIRMWARE_FILE || r == QV_E_READ_FIRMWARE_FILE) return r;

    m_hidDevice = new (std::nothrow) CQvHidDevice(this);
    if (!m_hidDevice) return QV_E_NO_MEMORY;
    r = m_hidDevice->Open();
    if (r != QV_OK) {
        CloseDevices();
        return r;
    }
    Log("Found HID device.");
    m_deviceMode = DeviceModeHid;
    return QV_OK;
}

QvResult CQvUpdater::FindDevice(int kind) {
    QvResult result = QV_OK;
    if ((kind == 0 || kind == 1) && g_globals.m_mediaPlayer10) {
        result = FindMtpDevice();
        if (result == QV_OK && m_deviceMode == DeviceModeMtp) {
            Log("Found MTP device.");
            return QV_OK;
        }
        if (result == QV_OK) DropMtpDevice();
    }
    if (kind == 0 || kind == 2 || kind == 3) {
        result = FindMscDevice(kind);
        if (Found(result) || result == QV_E_OPEN_FIRMWARE_FILE || result == QV_E_READ_FIRMWARE_FILE)
            return result;
    }
    if (kind == 4 || result != QV_OK) return FindRecoveryOrHidDevice();
    return result;
}

QvResult CQvUpdater::ResetToRecovery() {
    Log("Trying to Reset To Recovery.");
    QvResult r = QV_OK;
    if (m_mtpDevice) {
        if (!m_mtpDevice->IsConnected()) {
            CloseDevices();
            return QV_OK;
        }
        r = m_mtpDevice->ResetToRecovery();
        Log(r == QV_OK ? "Sending ResetToRecovery(0x97F3) cmd to MTP device. (PASS)"
                       : "Sending ResetToRecovery(0x97F3) cmd to MTP device. (FAIL)");
    } else if (m_mscDevice) {
        r = m_mscDevice->ResetToRecovery();
        Log(r == QV_OK ? "Sending ResetToRecovery(0x42) cmd to MSC device. (PASS)"
                       : "Sending ResetToRecovery(0x42) cmd to MSC device. (FAIL)");
    } else {
        CloseDevices();
        return QV_OK;
    }
    if (r == QV_OK) CloseDevices();
    return r;
}

QvResult CQvUpdater::EraseBootManagerAndReset() {
    Log("Trying to Erase BootManager and Reset Chip to force Recovery mode on Finch.");
    if (m_mtpDevice && m_mtpDevice->IsConnected()) {
        Log("Sending EraseBootManager(0x97F2) and ChipReset(0x97F1) cmds to MTP device.");
        m_mtpDevice->EraseBootManagerAndReset();
    } else if (m_mscDevice) {
        Log("Sending EraseLogicalDrive(BootManager) and ChipReset cmds to MSC device.");
        m_mscDevice->EraseBootDriveAndReset();
    }
    CloseDevices();
    return 1;
}

QvResult CQvUpdater::ResetToUpdater() {
    QvResult result = QV_E_NOT_SUPPORTED;
    const bool finch = m_config && m_config->IsSdk3();
    if (finch) {
        Log("Trying to ResetToUpdater mode on Finch.");
        std::uint8_t updaterIndex = 0xFF;
        if (!m_config || m_config->FindUpdaterEntry(updaterIndex) != QV_OK) updaterIndex = 0xFF;
        auto component = std::make_unique<CQvFwComponent>(this, updaterIndex, m_firmwareLanguage, "CQvFwComponent");
        if (component->GetLastError() != QV_OK) return component->GetLastError();
        CQvVersionInfo fileVersion;
        component->GetComponentVersion(fileVersion);
        component.reset();

        CQvVersionInfo playerVersion;
        QvResult query = QV_E_NOT_SUPPORTED;
        if (m_mtpDevice) {
            query = m_mtpDevice->GetUpdaterVersion(playerVersion);
            std::string line = "Sending GetUpdaterNandVersion(0x97F5, drvTag:0xFE) cmd to MTP device.";
            line += query == QV_OK ? QvFormat(" (PASS) ver: %d%.d%.d", playerVersion.GetMajor(),
                                              playerVersion.GetMinor(), playerVersion.GetRevision())
                                   : std::string(" (FAIL)");
            Log(line);
        } else if (m_mscDevice) {
            query = m_mscDevice->GetUpdaterVersion(playerVersion);
            std::string line =
                "Sending GetAllocationTable(0x05), GetLogicalDriveInfo(0x12):ComponentVersion cmds to MSC device.";
            line += query == QV_OK ? QvFormat(" (PASS) ver: %d%.d%.d", playerVersion.GetMajor(),
                                              playerVersion.GetMinor(), playerVersion.GetRevision())
                                   : std::string("(FAIL)");
            Log(line);
        }
        if (query == QV_OK) {
            result = fileVersion.IsNewerThan(playerVersion) ? QV_E_NOT_SUPPORTED : SendResetToUpdater();
        }
    } else {
        Log("Trying to ResetToUpdater mode on Heron or Osprey.");
        if (!m_mtpDevice && !m_mscDevice) return QV_E_NOT_SUPPORTED;
        result = SendResetToUpdater();
    }
    if (result == QV_OK) CloseDevices();
    return result;
}

QvResult CQvUpdater::SendResetToUpdater() {
    if (m_mtpDevice) {
        const QvResult r = m_mtpDevice->ResetToUpdater();
        Log(r == QV_OK ? "Sending ResetToUpdater(0x97F4) cmd to MTP device. (PASS)"
                       : "Sending ResetToUpdater(0x97F4) cmd to MTP device. (FAIL)");
        return r;
    }
    if (m_mscDevice) {
        const QvResult r = m_mscDevice->ResetToUpdater();
        Log(r == QV_OK ? "Sending ResetToUpdater(0x44) cmd to MSC device. (PASS)"
                       : "Sending ResetToUpdater(0x44) cmd to MSC device. (FAIL)");
        return r;
    }
    return QV_E_NOT_SUPPORTED;
}

QvResult CQvUpdater::DownloadToRecoveryDevice() {
    QvResult r = QV_OK;
    if (m_recoveryDevice) {
        Log("Downloading firmware to a Player Recovery Class device...");
        r = m_recoveryDevice->Download();
        delete m_recoveryDevice;
        m_recoveryDevice = nullptr;
    } else if (m_hidDevice) {
        Log("Downloading firmware to a HID device...");
        r = m_hidDevice->Download();
        delete m_hidDevice;
        m_hidDevice = nullptr;
    }
    Log(r == QV_OK ? "  Done. (PASS)" : "  Done. (FAIL)");
    return r;
}

bool CQvUpdater::WaitForNewDrive(std::uint32_t driveMaskBefore, bool stepFlag) {
    qvplat::IClock& clock = g_globals.Clock();
    const std::uint64_t start = clock.NowMs();
    while (g_globals.Storage().GetLogicalDrives() == driveMaskBefore) {
        if (StopRequested()) {
            Log("Quit waiting for a new Drive to mount.");
            return false;
        }
        if (stepFlag && m_progress) m_progress->Step(1);
        clock.SleepMs(500);
        if (g_globals.Storage().GetLogicalDrives() != driveMaskBefore) break;
        if (clock.NowMs() - start > 180000) {
            Log("No drive showed up after 3 minutes, so quit waiting.");
            return false;
        }
    }
    Log("A new Drive mounted. Wait 10 seconds for it to stablize...");
    for (int i = 0; i < 5; ++i) {
        if (StopRequested()) {
            Log("Quit waiting for Drive to stablize.");
            return true;
        }
        clock.SleepMs(1000);
        if (stepFlag && m_progress) m_progress->Step(1);
    }
    return true;
}

bool CQvUpdater::IsPlayerUsbId(std::uint16_t vid, std::uint16_t pid) {
    using namespace qvproduct;
    if (vid == kUsbVendorId && (pid == kUsbProductId || pid == kMtpProductId)) return true;
    if (vid == kRecoveryVendorId && pid == kRecoveryProductId) return true;
    return vid == kUsbVendorId && (pid == kHidRecoveryPid1 || pid == kHidRecoveryPid2 || pid == kHidRecoveryPid3);
}

std::vector<std::string> CQvUpdater::ConnectedPlayerPorts() {
    std::vector<std::string> ports;
    for (const qvplat::UsbDeviceEntry& d : g_globals.Shell().EnumerateUsbDevices())
        if (IsPlayerUsbId(d.vendorId, d.productId) && !d.port.empty()) ports.push_back(d.port);
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    return ports;
}

bool CQvUpdater::OnlyOurPlayer(bool searchBegins, bool takesNewPlayer) {
    const std::vector<std::string> ports = ConnectedPlayerPorts();
    // A scan takes the player connected when it begins; the searches of an update run keep to
    // the player their scan took. A search that has seen no player yet (it is off the bus in a
    // reset) takes the first one seen.
    if (searchBegins) m_severalPlayers = false;
    if (ports.size() == 1 && (takesNewPlayer || m_playerPort.empty())) m_playerPort = ports.front();
    bool other = ports.size() > 1;
    for (const std::string& port : ports) other = other || port != m_playerPort;
    if (!other) return true;

    // Which player a device object would open cannot be told: none is opened, reset or given
    // the updater.
    CloseDevices();
    m_severalPlayers = true;
    std::string list;
    for (const std::string& port : ports) list += (list.empty() ? "" : ", ") + port;
    if (ports.size() > 1 && (takesNewPlayer || m_playerPort.empty()))
        LogF("More than one player is connected (ports %s); none is updated until only one remains.", list.c_str());
    else
        LogF("A player on another port showed up while the player on port %s was being prepared (players on %s); "
             "this search switches and updates none of them.",
             m_playerPort.c_str(), list.c_str());
    if (m_progress) m_progress->BeginOperation(QvOp::SeveralPlayers, 0);
    return false;
}

QvResult CQvUpdater::FindAndPrepareDevice(int waitMode) {
    qvplat::IClock& clock = g_globals.Clock();
    const std::uint64_t searchStart = clock.NowMs();
    QvResult result = QV_OK;
    int kind = 0;
    int rounds = 0;
    int downloads = 0;
    bool recoveryRequested = waitMode != 0;
    bool waitingForUpdater = false;
    bool ready = false;
    int retryRounds = 0;              // rounds of the retry branch (c) so far
    std::uint64_t updaterWaitStart = 0;  // when the wait for an updater-mode player began
    bool noDriveAfterDownload = false;  // the last download's drive never mounted
    enum class Next { Loop, End, Ready };
    Next next = Next::Loop;

    auto beginOperation = [this](std::int32_t id, std::int32_t range) {
        if (m_progress) m_progress->BeginOperation(id, range);
    };
    auto showMode = [this]() {
        if (m_progress) m_progress->ShowDeviceMode();
    };
    auto step = [this, waitMode]() {
        if (waitMode && m_progress) m_progress->Step(1);
    };
    // TRUE when another player is there: the search ends before it touches any player.
    auto otherPlayer = [this, &showMode, waitMode](bool searchBegins) {
        if (OnlyOurPlayer(searchBegins, searchBegins && waitMode == 0)) return false;
        showMode();
        return true;
    };

    // One player at a time.
    if (otherPlayer(true)) return QV_OK;

    // 1-2. First search (an open recovery-class or HID device is kept).
    if (m_deviceMode != DeviceModeNone && m_deviceMode != DeviceModeRecovery) CloseDevices();
    Log("Looking for any QVRX MSC, MTP, HID, or Recovery device.");
    FindDevice(0);
    showMode();
    // A player in a normal mode is switched into updater mode below; one found in updater
    // mode keeps what was known of it, and none found forgets it.
    if (m_deviceMode == DeviceModeNone)
        m_switchedIntoUpdater = false;
    else if (m_deviceMode == DeviceModeMtp || m_deviceMode == DeviceModeLimited || m_deviceMode == DeviceModeHostlink)
        m_switchedIntoUpdater = true;

    // 3. Initial switch.
    if (waitMode == 0 && m_deviceMode != DeviceModeNone) {
        const std::int16_t mode = m_deviceMode;
        const std::int32_t method = m_config ? m_config->GetSwitchMethod() : 1;
        const bool switchNeeded = mode == DeviceModeMtp || mode == DeviceModeLimited ||
                                  ((mode == DeviceModeHostlink || mode == DeviceModeUpdater) && method != 0);
        if (switchNeeded) {
            beginOperation(QvOp::Initializing77, 10);
            bool waitForUpdater = false;
            bool recoveryRoute = false;
            if (method == 0) {
                if (ResetToUpdater() == QV_OK)
                    waitForUpdater = true;
                else
                    recoveryRoute = true;
            } else if (method == 1) {
                recoveryRoute = true;
            } else {
                waitForUpdater = true;
            }
            if (waitForUpdater) {
                Log("Waiting for a UPDATER MSC device...");
                kind = 3;
                waitingForUpdater = true;
                updaterWaitStart = clock.NowMs();
                clock.SleepMs(1500);
            } else if (recoveryRoute) {
                // A refused reset ends the search with its code, the player still open as it
                // was (a limited player is then switched by the Start search's other route).
                result = ResetToRecovery();
                if (result != QV_OK) return result;
                Log("Waiting for a Player Recovery Class device or a HID device...");
                rounds = 1;
                kind = 4;
                recoveryRequested = true;
                clock.SleepMs(1500);
            }
        }
    }

    // 4.
    if (m_deviceMode == DeviceModeUpdater || m_deviceMode == DeviceModeHostlink) {
        Log("Found an UPDATER MSC device or a Hostlink MSC device that supports updating cmds.");
        return QV_OK;
    }

    // 5. Rounds.
    while (next == Next::Loop) {
        if (StopRequested()) break;
        if (waitMode && clock.NowMs() - searchStart > kWaitModeSearchLimitMs) {
            result = QV_E_DEVICE_NOT_CONNECTED;
            break;
        }
        if (otherPlayer(false)) return QV_OK;
        result = FindDevice(kind);
        if (result == QV_E_OPEN_FIRMWARE_FILE || result == QV_E_READ_FIRMWARE_FILE) break;
        showMode();

        // c. A recovery reset was sent but no HID device appeared.
        if (rounds > 0 && result == QV_E_NO_HID_DEVICE) {
            if (waitMode == 0 && ++retryRounds > kScanRecoveryRetryRounds) {
                LogF("The player did not come back after %d tries to reset it to recovery mode.",
                     kScanRecoveryRetryRounds);
                result = QV_E_DEVICE_TIMEOUT;
                break;
            }
            clock.SleepMs(2000);
            Log("FAILED ResetToRecovery. Trying again...");
            if (g_globals.m_mediaPlayer10) {
                if (FindMtpDevice() != QV_OK)
                    FindRecoveryOrHidDevice();
                else if (m_deviceMode == DeviceModeMtp)
                    Log("Found MTP device.");
                else
                    CloseDevices();
            }
            if (m_deviceMode != DeviceModeMtp) {
                result = FindMscDevice(2);
                if (!Found(result) && result != QV_E_OPEN_FIRMWARE_FILE) result = FindRecoveryOrHidDevice();
            }
            if (m_deviceMode == DeviceModeMtp || m_deviceMode == DeviceModeHostlink) {
                if (otherPlayer(false)) return QV_OK;
                result = ResetToRecovery();
                if (result != QV_OK) return result;
                Log("Waiting for a Player Recovery Class device or a HID device...");
                clock.SleepMs(5000);
                kind = 4;
                ++rounds;
                recoveryRequested = true;
                continue;
            }
        }

        // d. Nothing usable found.
        if (!Found(result)) {
            if (noDriveAfterDownload) {
                // The downloaded updater never came up, and this round did not find it either.
                Log("The player did not come back after the updater firmware was downloaded.");
                result = QV_E_DEVICE_TIMEOUT;
                break;
            }
            if (waitMode == 0 && waitingForUpdater && rounds == 0 &&
                clock.NowMs() - updaterWaitStart > kScanUpdaterWaitMs) {
                Log("No UPDATER MSC device showed up after 3 minutes, so quit waiting.");
                result = QV_E_DEVICE_TIMEOUT;
                break;
            }
            result = QV_OK;
            if (!(waitingForUpdater || rounds > 0)) break;
            // The next round searches again; a short pause keeps the rounds from spinning
            // while the player is still off the bus.
            clock.SleepMs(kEmptyRoundPauseMs);
            continue;
        }

        noDriveAfterDownload = false;
        // e. Found something other than what we wait for.
        if ((rounds > 0 && m_deviceMode != DeviceModeRecovery && m_deviceMode != DeviceModeHid) ||
            (waitingForUpdater && m_deviceMode != DeviceModeUpdater)) {
            step();
            CloseDevices();
            continue;
        }

        // f. Decide.
        beginOperation(QvOp::Initializing77, 10);
        const std::int16_t mode = m_deviceMode;
        const bool recoveryDevice = mode == DeviceModeRecovery || mode == DeviceModeHid;
        enum class Action { Download, ResetAgain, Ready } action;
        if (!recoveryRequested) {
            action = recoveryDevice ? Action::Download : Action::Ready;
        } else if (recoveryDevice) {
            action = Action::Download;
        } else if ((mode == DeviceModeMtp || mode == DeviceModeLimited) && m_config && m_config->IsSwitchMethodSet()) {
            action = Action::ResetAgain;
        } else if (mode == DeviceModeUpdater) {
            action = Action::Ready;
        } else {
            action = (m_config && m_config->GetSwitchMethod() == 1) ? Action::ResetAgain : Action::Ready;
        }

        if (action == Action::ResetAgain) {
            if (otherPlayer(false)) return QV_OK;
            result = ResetToRecovery();
            if (result == QV_E_NOT_SUPPORTED) EraseBootManagerAndReset();
            Log("Waiting for a Player Recovery Class device or a HID device...");
            kind = 4;
            rounds = 1;
            step();
            clock.SleepMs(1000);
            if (!StopRequested()) {
                step();
                clock.SleepMs(1000);
                for (int i = 0; i < 180 && !StopRequested(); ++i) {
                    if (otherPlayer(false)) return QV_OK;
                    result = FindDevice(4);
                    if (result == QV_OK) break;
                    clock.SleepMs(1000);
                }
            }
            continue;
        }
        if (action == Action::Download) {
            if (downloads >= kMaxRecoveryDownloads) {
                LogF("The player is still in recovery mode after %d downloads: it did not start the updater "
                     "firmware. Check the updater file, reconnect the player and try again.",
                     downloads);
                result = QV_E_WRITE_FIRMWARE_FILE;
                if (m_error) m_error->SetStatus(result, 0);
                CloseDevices();
                break;
            }
            if (otherPlayer(false)) return QV_OK;
            ++downloads;
            rounds = 0;
            const std::uint32_t mask = g_globals.Storage().GetLogicalDrives();
            result = DownloadToRecoveryDevice();
            if (result != QV_OK) break;
            Log("Waitng for up to 2 minutes for a new Drive to mount...");
            noDriveAfterDownload = !WaitForNewDrive(mask, waitMode != 0) && !StopRequested();
            if (m_mscDevice) m_mscDevice->CloseTransport();
            std::uint8_t updaterIndex = 0;
            if (!m_config || m_config->FindUpdaterEntry(updaterIndex) != QV_OK) {
                Log("Waiting for a Hostlink MSC device because there is no updater.sb...");
                kind = 2;
            } else {
                Log("Waiting for an UPDATER MSC device...");
                kind = 3;
            }
            continue;
        }
        ready = true;
        next = Next::Ready;
    }

    // 6. End.
    if (waitMode) beginOperation(QvOp::None, 0);
    if (ready) {
        Log("The device should now be in a mode that supports updating.");
        result = QV_OK;
    } else if (result == QV_OK) {
        Log("Failed to find QVRX device connected.");
    } else {
        LogF("ERROR! Failed to InitializeDeviceInterface(). error: 0x%08X(%d)", static_cast<unsigned>(result), result);
    }
    showMode();
    return result;
}

// ---------------------------------------------------------------------------------------------
// Forwarding to the mass-storage device

void CQvUpdater::GetProtocolVersion(std::uint8_t& major, std::uint8_t& minor) {
    major = 0;
    minor = 0;
    if (m_mscDevice) m_mscDevice->GetProtocolVersion(major, minor);
}

CQvPlayerFacts CQvUpdater::GetPlayerFacts() const {
    return m_mscDevice ? m_mscDevice->GetPlayerFacts() : CQvPlayerFacts();
}

QvResult CQvUpdater::GetChipMajorRevId(std::uint16_t& id) {
    return m_mscDevice ? m_mscDevice->GetChipMajorRevId(id) : QV_OK;
}

QvResult CQvUpdater::GetRomRevId(std::uint16_t& id) {
    const QvResult r = m_mscDevice ? m_mscDevice->GetRomRevId(id) : QV_OK;
    const int override = g_romIdOverride.load();
    if (override > 0) id = static_cast<std::uint16_t>(override);
    return r;
}

std::uint16_t CQvUpdater::GetDriveLetter() { return m_mscDevice ? m_mscDevice->GetDriveLetter() : 0; }

QvResult CQvUpdater::GetDeviceVersions(CQvVersionInfoPtrArray*& versions) {
    return m_mscDevice ? m_mscDevice->GetDeviceVersions(versions) : QV_E_DEVICE_STATE_NOT_INITIALIZED;
}

QvResult CQvUpdater::GetFileVersions(CQvVersionInfoPtrArray*& versions) {
    return m_mscDevice ? m_mscDevice->GetFileVersions(versions) : QV_E_DEVICE_STATE_NOT_INITIALIZED;
}

QvResult CQvUpdater::GetProductVersion(CQvVersionInfo& version) {
    return m_mscDevice ? m_mscDevice->GetProductVersion(version) : QV_E_DEVICE_STATE_NOT_INITIALIZED;
}

QvResult CQvUpdater::GetFileProductVersion(CQvVersionInfo& version) {
    return m_mscDevice ? m_mscDevice->GetFileProductVersion(version) : QV_E_DEVICE_STATE_NOT_INITIALIZED;
}

QvResult CQvUpdater::GetMediaType(std::uint8_t& type) { return m_mscDevice ? m_mscDevice->GetMediaType(type) : QV_OK; }

QvResult CQvUpdater::GetMediaCapacity(std::uint64_t& bytes) {
    return m_mscDevice ? m_mscDevice->GetMediaCapacity(bytes) : QV_OK;
}

QvResult CQvUpdater::GetPageSize(std::uint32_t& bytes) { return m_mscDevice ? m_mscDevice->GetPageSize(bytes) : QV_OK; }

QvResult CQvUpdater::GetNandManufacturer(std::uint32_t& maker) {
    return m_mscDevice ? m_mscDevice->GetNandManufacturer(maker) : QV_OK;
}

QvResult CQvUpdater::GetNandId(std::uint64_t& id) { return m_mscDevice ? m_mscDevice->GetNandId(id) : QV_OK; }

QvResult CQvUpdater::GetChipSelects(std::uint32_t& count) {
    return m_mscDevice ? m_mscDevice->GetChipSelects(count) : QV_OK;
}

QvResult CQvUpdater::GetSerialNumberLength(std::uint16_t& length) {
    return m_mscDevice ? m_mscDevice->GetSerialNumberLength(length) : QV_OK;
}

QvResult CQvUpdater::GetSerialNumber(CQvByteArray& serial) {
    return m_mscDevice ? m_mscDevice->GetSerialNumber(serial) : QV_OK;
}

QvResult CQvUpdater::GetExternalRamSize(std::uint32_t& size) {
    return m_mscDevice ? m_mscDevice->GetExternalRamSize(size) : QV_OK;
}

QvResult CQvUpdater::GetVirtualRamSize(std::uint32_t& size) {
    return m_mscDevice ? m_mscDevice->GetVirtualRamSize(size) : QV_OK;
}

QvResult CQvUpdater::GetDataDriveGeometry(std::uint8_t index, std::uint64_t& sectorCount, std::uint32_t& sectorSize,
                                          std::string& driveText, std::string& fileSystemName) {
    driveText.clear();
    fileSystemName.clear();
    if (!m_mscDevice) return QV_OK;
    const QvResult r = m_mscDevice->GetDataDriveGeometry(index, sectorCount, sectorSize);
    const std::uint16_t letter = m_mscDevice->GetDriveLetter();
    if (letter) {
        driveText = QvFormat("%c:", static_cast<char>(letter));
        qvplat::VolumeInfo info;
        if (g_globals.Storage().GetVolumeInfo(static_cast<char>(letter), info) == 0)
            fileSystemName = info.fileSystemName;
    }
    return r;
}

QvResult CQvUpdater::GetJanusStatus(bool& corrupt) {
    return m_mscDevice ? m_mscDevice->GetJanusStatus(corrupt) : QV_E_DEVICE_STATE_NOT_INITIALIZED;
}

QvResult CQvUpdater::IsAllocationNeeded(int& flag) {
    return m_mscDevice ? m_mscDevice->IsAllocationNeeded(flag) : QV_OK;
}

QvResult CQvUpdater::PrepareAllocationSizes() { return m_mscDevice ? m_mscDevice->PrepareAllocationSizes() : QV_OK; }

QvResult CQvUpdater::LockVolumes() { return m_mscDevice ? m_mscDevice->LockVolumes() : QV_OK; }

QvResult CQvUpdater::UnlockVolumes() { return m_mscDevice ? m_mscDevice->UnlockVolumes() : QV_OK; }

QvResult CQvUpdater::CloseTransport() { return m_mscDevice ? m_mscDevice->CloseTransport() : QV_OK; }

QvResult CQvUpdater::ChipReset() {
    if (!m_mscDevice) return QV_E_DEVICE_STATE_NOT_INITIALIZED;
    const QvResult r = m_mscDevice->ChipReset();
    // A player that refused the reset is still in the mode the run left it in: that is the
    // step's failure. One that gave no answer at all has left the bus; it boots its application
    // when it comes back, which is the new firmware only once this run wrote and verified it.
    if (r == QV_OK || r == QV_E_SCSI_COMMAND) return r;
    if (m_firmwareWritten)
        Log("  The chip reset got no answer; the player boots the new firmware when it is reconnected.");
    else
        Log("  The chip reset got no answer; the new firmware was not completely written and verified.");
    return QV_OK;
}

QvResult CQvUpdater::SetOverallSteps(std::uint16_t options) {
    if (m_mscDevice && m_progress) m_progress->SetOverallSteps(m_mscDevice->GetProgressStepCount(options));
    return QV_OK;
}

// ---------------------------------------------------------------------------------------------
// The update run

namespace {

// The longest chip serial number taken as an identity, and the longest USB serial string (a
// USB string descriptor holds at most 126 characters): a reply that claims more is no identity.
constexpr std::uint16_t kMaxSerialBytes = 64;
constexpr std::size_t kMaxUsbSerial = 126;

// Records a failure of the settings file in the error record: no firmware component is
// concerned, so the record names the file instead.
QvResult FileFailure(CQvUpdater& updater, QvResult code, int osError, const std::string& path) {
    updater.SetLastError(code);
    updater.SetSystemError(osError);
    if (CQvError* error = updater.GetError()) {
        error->SetComponentIndex(0xFF);
        error->Record(updater, path);
    }
    updater.SetLastError(QV_OK);
    updater.SetSystemError(0);
    return code;
}

std::string AbsolutePath(const std::string& name) {
    std::error_code ec;
    const auto p = std::filesystem::absolute(name, ec);
    return ec ? name : p.string();
}

std::string CurrentFolder() {
    std::error_code ec;
    const auto p = std::filesystem::current_path(ec);
    return ec ? std::string() : p.string();
}

bool RegularFileExists(const std::string& path, std::uint64_t* size = nullptr) {
    qvhost::Status st;
    if (path.empty() || qvhost::GetStatus(path, st) != 0 || st.kind != qvhost::Kind::Regular) return false;
    if (size) *size = st.size;
    return true;
}

// What a record says of its player agrees with this one (what it does not say cannot differ).
bool RecordFits(const CQvUnfinishedRecord& r, const CQvPlayerIdentity& id, std::uint64_t settingsSize) {
    return (r.chipId == 0 || r.chipId == id.chipId) && (r.capacity == 0 || r.capacity == id.capacity) &&
           (r.settingsSize == 0 || settingsSize == 0 || r.settingsSize == settingsSize);
}

}  // namespace

std::string CQvUpdater::SettingsPath() const {
    return m_keptFolder.empty() ? std::string() : CQvPlayerStore::SettingsCopy(m_keptFolder);
}

QvResult CQvUpdater::ReadPlayerIdentity() {
    CQvPlayerIdentity id;
    const CQvPlayerFacts facts = m_mscDevice->GetPlayerFacts();
    id.protocolMajor = facts.ProtocolMajor();
    id.protocolMinor = facts.ProtocolMinor();
    if (m_mscDevice->GetChipMajorRevId(id.chipId) != QV_OK) id.chipId = 0;
    if (m_mscDevice->GetMediaCapacity(id.capacity) != QV_OK) id.capacity = 0;
    if (facts.OffersSerialNumber()) {
        // A player that offers the query and does not answer it may be any player: its copies
        // could not be told from another's, so nothing is done to it.
        std::uint16_t length = 0;
        QvResult r = m_mscDevice->GetSerialNumberLength(length);
        CQvByteArray bytes(length > 0 && length <= kMaxSerialBytes ? length : 0);
        if (r == QV_OK && bytes.GetCount() > 0) r = bytes.GetLastError();
        if (r == QV_OK && bytes.GetCount() > 0) r = m_mscDevice->GetSerialNumber(bytes);
        if (r != QV_OK) {
            Log("  The player did not tell its serial number; nothing was changed.");
            return r;
        }
        // A length of 0 or past any serial number's is no serial number; neither is one of
        // nothing but 00 or FF bytes, which is what an unprogrammed chip answers.
        std::string hex;
        std::uint8_t first = 0;
        bool same = true;
        for (std::uint32_t i = 0; i < bytes.GetCount(); ++i) {
            std::uint8_t b = 0;
            bytes.GetAt(i, b);
            if (i == 0) first = b;
            same = same && b == first;
            hex += QvFormat("%02X", b);
        }
        if (!hex.empty() && !(same && (first == 0x00 || first == 0xFF))) id.chipSerial = hex;
    }
    const std::uint16_t letter = m_mscDevice->GetDriveLetter();
    std::string usb;
    if (letter && g_globals.Storage().GetUsbSerialNumber(static_cast<char>(letter), usb) == 0 &&
        usb.size() <= kMaxUsbSerial)
        id.usbSerial = usb;
    const bool changed = !m_identityRead || !(id == m_identity);
    m_identity = id;
    m_identityRead = true;
    if (!changed) return QV_OK;
    Log(id.Describe());
    if (m_observer && !id.SerialNumber().empty()) m_observer->OnFact("serial", id.SerialNumber());
    return QV_OK;
}

bool CQvUpdater::SettingsDriveReadsBlank(std::uint64_t& size) {
    size = m_mscDevice->GetDriveSizeByTag(0x0C);
    // A player without a settings drive has an empty table: it was erased.
    if (size == 0) return true;
    CQvByteArray data(static_cast<std::uint32_t>(size & 0xFFFFFFFFu));
    if (data.GetLastError() != QV_OK || ReadSettingsTwice(data) != QV_OK) return false;
    return CQvPlayerStore::IsBlank(data.GetData(), data.GetCount());
}

QvResult CQvUpdater::SettingsDriveFitsCopy(const std::string& copy, bool& could) {
    could = true;
    std::vector<std::uint8_t> kept;
    // A copy that is back on the player already leaves nothing to compare.
    if (!RegularFileExists(copy) || qvhost::ReadFile(copy, kept) != 0) return QV_OK;
    const std::uint64_t size = m_mscDevice->GetDriveSizeByTag(0x0C);
    if (size == 0) return QV_OK;
    if (const QvResult bound = m_mscDevice->CheckDriveCopySize(0x0C, size)) return bound;
    // A copy of another size never goes back (the restore refuses it and keeps it): nothing to
    // compare either.
    if (kept.size() != size) return QV_OK;
    CQvByteArray data(static_cast<std::uint32_t>(size));
    if (data.GetLastError() != QV_OK) return data.GetLastError();
    if (const QvResult r = ReadSettingsTwice(data); r != QV_OK) return r;
    // Erased flash, or a write-back of this copy cut part of the way.
    const std::uint8_t* now = data.GetData();
    for (std::size_t i = 0; i < kept.size() && could; ++i) could = now[i] == 0xFF || now[i] == kept[i];
    return QV_OK;
}

QvResult CQvUpdater::LockKeptFolder(const std::string& folder, const std::string& key, bool erasing) {
    if (m_lockFd >= 0 && folder == m_lockedFolder) return QV_OK;
    ReleaseKeptFolder();
    // A folder that is not there holds nothing, and a run that makes it locks it first.
    qvhost::Status st;
    if (qvhost::GetStatus(folder, st) != 0 || st.kind != qvhost::Kind::Folder) return QV_OK;
    int fd = -1;
    int os = qvhost::OpenForWriting(folder + "/.lock", qvhost::Access::Owner, fd);
    if (os == 0) {
        os = qvhost::TryLockExclusive(fd);
        if (os != 0) qvhost::CloseFile(fd);
    }
    if (os == EWOULDBLOCK) {
        LogF("  Another run is updating a player known as %s (%s); nothing was changed. Update this player "
             "again when that run has ended.",
             key.c_str(), folder.c_str());
        return FileFailure(*this, QV_E_WRITE_FIRMWARE_FILE, os, folder);
    }
    if (os != 0) return erasing ? FileFailure(*this, QV_E_WRITE_FIRMWARE_FILE, os, folder) : QV_OK;
    m_lockFd = fd;
    m_lockedFolder = folder;
    return QV_OK;
}

void CQvUpdater::ReleaseKeptFolder() {
    qvhost::CloseFile(m_lockFd);
    m_lockFd = -1;
    m_lockedFolder.clear();
}

QvResult CQvUpdater::ChooseKeptFolder(bool erasing) {
    m_keptFolder.clear();
    m_keptKey.clear();
    m_record = {};
    const CQvPlayerStore store(m_stateFolder);
    if (!store.Usable()) {
        if (!erasing) return QV_OK;
        Log("  There is no state folder to keep the player's settings in; nothing was erased.");
        return FileFailure(*this, QV_E_WRITE_FIRMWARE_FILE, ENOENT, "state folder");
    }
    // The player's own folder: the one of its names that holds its copies, else the first.
    const std::vector<std::string> keys = m_identity.Keys();
    std::string key = keys.front();
    for (const std::string& k : keys) {
        if (CQvPlayerStore::HoldsLeftovers(store.FolderOf(k))) {
            key = k;
            break;
        }
    }
    // The folder is made only by a run that will keep copies in it.
    std::string folder = store.FolderOf(key);
    if (erasing) {
        const int os = store.EnsureFolderOf(key, folder);
        if (os != 0) return FileFailure(*this, QV_E_WRITE_FIRMWARE_FILE, os, folder);
    }
    // One run at a time keeps copies in a player's folder: two players that cannot be told
    // apart (one USB serial string for both) updated side by side would write over each
    // other's copies and take each other's back.
    if (const QvResult r = LockKeptFolder(folder, key, erasing); r != QV_OK) return r;
    m_record = CQvPlayerStore::ReadRecord(folder);

    // Players without a serial number of their kind share one folder: a copy there is this
    // player's only when its own settings drive reads blank and it is the kind of the record.
    if (!m_identity.Known() && m_record.present) {
        std::uint64_t size = 0;
        const bool blank = SettingsDriveReadsBlank(size);
        if (blank && RecordFits(m_record, m_identity, size)) {
            LogF("  The copies in %s belong to an unfinished run; this player has no serial number, but its "
                 "settings drive reads blank and it matches the record: they go back to it.",
                 folder.c_str());
        } else {
            std::vector<std::string> aside;
            if (CQvPlayerStore::SetAside(folder, aside) != 0)
                return FileFailure(*this, QV_E_WRITE_FIRMWARE_FILE, EIO, folder);
            std::string names;
            for (const std::string& a : aside) names += (names.empty() ? "" : ", ") + a;
            LogF("  The copies in %s belong to an unfinished run of another player without a serial number; "
                 "they are kept as %s and not restored.",
                 folder.c_str(), names.c_str());
            m_record = {};
        }
    }

    // Some makers give every unit the same USB serial string: a player known by nothing else
    // shares its folder with every other such unit. A copy there is this player's only when its
    // settings drive could be the one the copy was taken from: erased by the run that made it,
    // or written back from it part of the way.
    if (m_identity.Known() && m_identity.chipSerial.empty() && m_record.present) {
        bool could = true;
        if (const QvResult r = SettingsDriveFitsCopy(CQvPlayerStore::SettingsCopy(folder), could); r != QV_OK)
            return r;
        if (!could) {
            std::vector<std::string> aside;
            if (CQvPlayerStore::SetAside(folder, aside) != 0)
                return FileFailure(*this, QV_E_WRITE_FIRMWARE_FILE, EIO, folder);
            std::string names;
            for (const std::string& a : aside) names += (names.empty() ? "" : ", ") + a;
            LogF("  The copies in %s belong to an unfinished run of another player with the same USB serial string "
                 "(this player's settings were not erased); they are kept as %s and not restored.",
                 folder.c_str(), names.c_str());
            m_record = {};
        }
    }

    // Copies an older version kept in the current folder: this player's when their record
    // names it, or (a record that names no player) by the rule for a player without a serial
    // number. Others stay where they are, for their own player.
    const std::string here = CurrentFolder();
    if (!m_record.present && !here.empty() && here != folder) {
        const CQvUnfinishedRecord old = CQvPlayerStore::ReadRecord(here);
        if (old.present && CQvPlayerStore::HoldsLeftovers(here)) {
            bool mine = false;
            if (!old.identity.empty()) {
                mine = std::find(keys.begin(), keys.end(), old.identity) != keys.end();
            } else {
                std::uint64_t size = 0;
                std::uint64_t copySize = 0;
                mine = SettingsDriveReadsBlank(size) && RecordFits(old, m_identity, size) &&
                       (!RegularFileExists(CQvPlayerStore::SettingsCopy(here), &copySize) || size == 0 ||
                        copySize == size);
            }
            if (mine) {
                LogF("  The copies in %s were left by an unfinished run of this player; they go back from there.",
                     here.c_str());
                folder = here;
                key = keys.front();
                m_record = old;
            } else {
                LogF("  %s holds copies left by an unfinished run of another player; they stay there.", here.c_str());
            }
        }
    }
    m_keptFolder = folder;
    m_keptKey = key;
    m_mscDevice->SetProtectedFilesFolder(CQvPlayerStore::ProtectedFiles(folder));
    return QV_OK;
}

QvResult CQvUpdater::FinishUnfinishedRun() {
    bool present = true;
    QvResult err = m_mscDevice->CheckDataFileSystem(present);
    if (err != QV_OK) return err;
    if (!present) {
        Log("  The earlier run erased the data area and did not format it; it is formatted now.");
        err = m_mscDevice->FormatDataDrives();
        if (err != QV_OK) return err;
    }
    if (HdsCopyLeft() && m_mscDevice->GetPlayerFacts().TakesStoreCommands()) {
        LogF("  The earlier run did not put back the protected files kept in %s; they go back now.",
             m_mscDevice->ProtectedFilesFolder().c_str());
        m_mscDevice->SetLeftoverHdsValid(true);
        Log("Restoring the HDS.");
        err = m_mscDevice->SaveRestoreHds(1);
        if (err != QV_OK) {
            Log(" FAIL");
            return err;
        }
    }
    return QV_OK;
}

QvResult CQvUpdater::UpdateDevice(std::uint16_t options) {
    using namespace QvUpdateOption;
    if (!m_mscDevice) return QV_E_DEVICE_STATE_NOT_INITIALIZED;
    QvResult err = QV_OK;
    const CQvPlayerFacts facts = m_mscDevice->GetPlayerFacts();
    if (facts.ProtocolMajor() == 0) {
        // A player whose protocol version is unknown is not updated as if it had none.
        Log("  The player's protocol version is not known; nothing was changed.");
        return QV_E_DEVICE_STATE_NOT_INITIALIZED;
    }

    // A pass that writes the firmware says afterwards whether all of it was written and verified.
    if (options & Firmware) m_firmwareWritten = false;
    // Who the player is decides which copies are its own: read before anything is changed.
    const bool erasing = (options & (EraseRequired | FullErase | Format)) != 0;
    err = ReadPlayerIdentity();
    if (err != QV_OK) {
        Log("  FAIL");
        return err;
    }
    err = ChooseKeptFolder(erasing);
    if (err != QV_OK) {
        Log("  FAIL");
        return err;
    }
    const std::string settingsFile = SettingsPath();
    // Copies kept for this player are good only when the run that made them got past its erase.
    m_leftoverValid = m_record.present;
    m_mscDevice->SetLeftoverHdsValid(m_leftoverValid);

    // 1. Erase phase.
    int keepJanus = -1;
    if (erasing) {
        if (!m_leftoverValid) {
            // Copies of a run that erased nothing are never written back: out of the way first,
            // whichever steps this run takes. A full erase deletes the player's own protected
            // files, though: this player's copy of them is all it will have, and goes back.
            err = SetAsideStaleSettings(settingsFile);
            const bool fullErase = (options & (EraseRequired | FullErase)) != 0;
            if (err == QV_OK && fullErase && m_identity.Known() && HdsCopyLeft()) {
                LogF("  The protected files kept in %s by an earlier run of this player go back after the full erase.",
                     m_mscDevice->ProtectedFilesFolder().c_str());
                m_mscDevice->SetLeftoverHdsValid(true);
            } else if (err == QV_OK) {
                err = m_mscDevice->SetAsideHdsCopy();
            }
            if (err != QV_OK) {
                Log("  FAIL");
                return err;
            }
        }
        // The new table must fit the media before anything is erased.
        err = m_mscDevice->CheckAllocationFits();
        if (err != QV_OK) {
            Log("  FAIL");
            return err;
        }
    }
    if (options & (EraseRequired | FullErase)) {
        err = SaveSettingsDrive(settingsFile);
        if (err != QV_OK) {
            Log("  FAIL");
            return err;
        }
        if (m_progress) m_progress->BeginOperation(QvOp::Erasing, 10);
        Log("Erasing entire media INCLUDING the Janus drive.");
        keepJanus = 0;
    } else if (options & Format) {
        err = SaveSettingsDrive(settingsFile);
        if (err != QV_OK) {
            Log("  FAIL");
            return err;
        }
        if (options & KeepHds) {
            Log("Saving the HDS.");
            err = m_mscDevice->SaveRestoreHds(0);
            if (err != QV_OK) {
                Log("  FAIL");
                return err;
            }
        }
        if (m_progress) m_progress->BeginOperation(QvOp::Erasing, 10);
        Log("Erasing entire media EXCEPT for the Janus drive.");
        keepJanus = 1;
    }
    if (keepJanus >= 0) {
        // From here on the copies are the only ones: the next run must put them back.
        err = WriteEraseMarker(options);
        if (err != QV_OK) {
            Log("  FAIL");
            return err;
        }
        err = m_mscDevice->EraseMedia(keepJanus);
        if (err != QV_OK) {
            // A player that refused the erase erased nothing: its copies are not needed.
            if (err == QV_E_SCSI_COMMAND && !m_leftoverValid) ClearEraseMarker();
            Log("  FAIL");
            return err;
        }
        Log("Setting Allocation Table.");
        err = m_mscDevice->WriteAllocationTable();
        if (err != QV_OK) {
            Log("  FAIL");
            return err;
        }
    }

    // 2. Firmware.
    if (options & Firmware) {
        err = m_mscDevice->UpdateSystemDrives();
        if (err != QV_OK) return err;
        m_firmwareWritten = true;
    }

    // 3. Hidden drives.
    if ((options & (EraseRequired | FullErase)) || (facts.FormatRewritesHiddenDrives() && (options & Format))) {
        err = m_mscDevice->UpdateHiddenDrives();
        if (err != QV_OK) return err;
    }

    // 4. Settings back. A run that erases nothing still finishes what an earlier run that
    // erased this player left undone: that run ended before it could.
    const bool leftoverOfErase = !erasing && m_leftoverValid;
    if (leftoverOfErase && RegularFileExists(settingsFile))
        Log("  An earlier run erased this player and did not finish; its settings copy goes back now.");
    if (erasing || leftoverOfErase) {
        err = RestoreSettingsDrive(settingsFile);
        if (err != QV_OK) {
            Log("  FAIL");
            return err;
        }
    }
    if (leftoverOfErase) {
        err = FinishUnfinishedRun();
        if (err != QV_OK) return err;
    }

    // 5. Format and protected files.
    err = QV_OK;
    if (options & Format) {
        err = m_mscDevice->FormatDataDrives();
        if (err != QV_OK) return err;
        if (options & KeepHds) {
            Log("Restoring the HDS.");
            err = m_mscDevice->SaveRestoreHds(1);
            if (err != QV_OK) {
                Log(" FAIL");
                return err;
            }
        }
    }
    // Every copy is back on the player (or none was needed): the next run starts afresh.
    if ((keepJanus >= 0 || leftoverOfErase) && !RegularFileExists(settingsFile) && !HdsCopyLeft())
        ClearEraseMarker();
    // 6-7. Protected store and data store. A player without the store commands has neither: the
    // step is skipped, and says so.
    if (options & JanusInit) {
        if (!facts.TakesStoreCommands()) {
            LogF("Janus Init skipped: protocol %d.%d players have no protected store.", facts.ProtocolMajor(),
                 facts.ProtocolMinor());
        } else {
            Log("Sending Janus Init command.");
            err = m_mscDevice->InitializeJanus();
            if (err != QV_OK) {
                Log(" FAIL");
                return err;
            }
            Log(" PASS");
        }
    }
    if (options & DataStoreInit) {
        if (!facts.TakesStoreCommands()) {
            LogF("DataStore Init skipped: protocol %d.%d players have no DataStore.", facts.ProtocolMajor(),
                 facts.ProtocolMinor());
        } else {
            Log("Sending DataStore Init command.");
            err = m_mscDevice->InitializeDataStore();
            if (err != QV_OK) {
                Log(" FAIL");
                return err;
            }
            Log(" PASS");
        }
    }

    // 8. Second data drive.
    if ((options & Format) && (options & SecondDataDrive)) {
        Log("Transferring 2nd Data drive content.");
        err = m_mscDevice->TransferSecondDataDrive();
        if (err != QV_OK) {
            Log(" FAIL");
            return err;
        }
        return QV_OK;
    }
    return err;
}

bool CQvUpdater::EraseMarkerExists() const {
    return RegularFileExists(m_keptFolder.empty() ? std::string() : CQvPlayerStore::RecordFile(m_keptFolder));
}

QvResult CQvUpdater::WriteEraseMarker(std::uint16_t options) {
    using namespace QvUpdateOption;
    if (m_keptFolder.empty()) return FileFailure(*this, QV_E_WRITE_FIRMWARE_FILE, ENOENT, "state folder");
    CQvUnfinishedRecord record;
    record.present = true;
    record.identity = m_keptKey;
    record.chipId = m_identity.chipId;
    record.capacity = m_identity.capacity;
    record.settingsSize = m_mscDevice ? m_mscDevice->GetDriveSizeByTag(0x0C) : 0;
    record.formats = (options & Format) != 0;
    record.fullErase = (options & (FullErase | EraseRequired)) != 0;
    const int os = CQvPlayerStore::WriteRecord(m_keptFolder, record);
    if (os != 0) return FileFailure(*this, QV_E_WRITE_FIRMWARE_FILE, os, CQvPlayerStore::RecordFile(m_keptFolder));
    return QV_OK;
}

void CQvUpdater::ClearEraseMarker() {
    if (!m_keptFolder.empty()) qvhost::Remove(CQvPlayerStore::RecordFile(m_keptFolder));
    m_leftoverValid = false;
    m_record = {};
}

bool CQvUpdater::HdsCopyLeft() const { return m_mscDevice && m_mscDevice->HasHdsCopy(); }

// Reads the whole settings drive until two reads agree (three reads at most): a copy that goes
// back onto an erased player is taken from no single reply.
QvResult CQvUpdater::ReadSettingsTwice(CQvByteArray& data, const std::string& keptCopy) {
    CQvByteArray other(data.GetCount());
    if (other.GetLastError() != QV_OK) return other.GetLastError();
    QvResult err = m_mscDevice->ReadDriveByTag(0x0C, data);
    if (err != QV_OK) return err;
    for (int read = 2; read <= 3; ++read) {
        err = m_mscDevice->ReadDriveByTag(0x0C, other);
        if (err != QV_OK) return err;
        if (!other.Differs(data)) return QV_OK;
        if (read == 2) {
            Log("  The two reads of the Settings Drive differ; reading it a third time.");
            data = other;
        }
    }
    if (keptCopy.empty())
        Log("  The reads of the Settings Drive keep differing; nothing was erased.");
    else
        LogF("  The reads of the Settings Drive keep differing; the copy is kept in %s for the next run.",
             keptCopy.c_str());
    SetLastError(QV_E_VERIFY_FAILED);
    if (m_error) m_error->Record(*this, "The player's settings drive reads differently each time.");
    SetLastError(QV_OK);
    return QV_E_VERIFY_FAILED;
}

QvResult CQvUpdater::SetAsideStaleSettings(const std::string& path) {
    if (!RegularFileExists(path)) return QV_OK;
    std::string aside;
    const int os = qvhost::MoveAside(path, ".unrestored-", aside);
    if (os != 0) return FileFailure(*this, QV_E_WRITE_FIRMWARE_FILE, os, path);
    LogF("  %s was left by a run that erased nothing; it is kept as %s and not restored.", path.c_str(),
         aside.c_str());
    return QV_OK;
}

QvResult CQvUpdater::SaveSettingsDrive(const std::string& fileName) {
    if (!m_mscDevice) return QV_E_DEVICE_STATE_NOT_INITIALIZED;
    const std::uint64_t size = m_mscDevice->GetDriveSizeByTag(0x0C);
    if (size == 0) return QV_OK;
    if (const QvResult bound = m_mscDevice->CheckDriveCopySize(0x0C, size)) return bound;

    const std::string path = AbsolutePath(fileName);
    // A copy left by a run that got past its erase is the last good copy of the settings: the
    // drive may already be empty. Keep it; this run's restore puts it back. Any other copy (from
    // a run that erased nothing, or of another size) is set aside and never written back.
    std::uint64_t leftover = 0;
    if (RegularFileExists(path, &leftover)) {
        if (leftover == size && m_leftoverValid) {
            Log("Saving the Settings Drive to a file.");
            LogF("  Keeping %s left by an unfinished run; it will be restored.", path.c_str());
            return QV_OK;
        }
        std::string aside;
        // Moved aside under a free name, so that nothing is overwritten.
        const int os = qvhost::MoveAside(path, ".unrestored-", aside);
        if (os != 0) return FileFailure(*this, QV_E_WRITE_FIRMWARE_FILE, os, path);
        LogF("  %s does not fit this settings drive; it is kept as %s and not restored.", path.c_str(),
             aside.c_str());
    }

    Log("Saving the Settings Drive to a file.");
    CQvByteArray data(static_cast<std::uint32_t>(size & 0xFFFFFFFFu));
    if (data.GetLastError() != QV_OK) return data.GetLastError();
    QvResult err = ReadSettingsTwice(data);
    if (err != QV_OK) return err;

    // The named file is either the previous copy or the complete new one, never a partial copy.
    const int os = qvhost::Replace(path, data.GetData(), data.GetCount(), qvhost::Access::Owner);
    if (os != 0) return FileFailure(*this, QV_E_WRITE_FIRMWARE_FILE, os, path);
    // What the file holds is what goes back: read it again before anything is erased.
    std::vector<std::uint8_t> back;
    const int rs = qvhost::ReadFile(path, back);
    if (rs != 0 || back.size() != data.GetCount() ||
        !std::equal(back.begin(), back.end(), data.GetData())) {
        qvhost::Remove(path);
        return FileFailure(*this, QV_E_WRITE_FIRMWARE_FILE, rs != 0 ? rs : EIO, path);
    }
    return QV_OK;
}

QvResult CQvUpdater::RestoreSettingsDrive(const std::string& fileName) {
    if (!m_mscDevice) return QV_E_DEVICE_STATE_NOT_INITIALIZED;
    const std::uint64_t size = m_mscDevice->GetDriveSizeByTag(0x0C);
    const std::string path = AbsolutePath(fileName);
    std::uint64_t fileSize = 0;
    if (size == 0 || !RegularFileExists(path, &fileSize)) return QV_OK;
    if (const QvResult bound = m_mscDevice->CheckDriveCopySize(0x0C, size)) return bound;

    Log("Restoring the Settings Drive from a file.");
    // Only a copy of exactly this drive's size goes back; it is kept otherwise.
    if (fileSize != size) return FileFailure(*this, QV_E_WRITE_FIRMWARE_FILE, 0, path);
    CQvByteArray data(static_cast<std::uint32_t>(size & 0xFFFFFFFFu));
    if (data.GetLastError() != QV_OK) return data.GetLastError();
    qvhost::Reader file;
    int os = file.Open(path);
    // The copy may have changed since it was looked at: only the whole of it goes back.
    if (os == 0 && file.Size() != data.GetCount()) return FileFailure(*this, QV_E_WRITE_FIRMWARE_FILE, 0, path);
    if (os == 0) os = file.ReadAt(0, data.GetData(), data.GetCount());
    if (os != 0) return FileFailure(*this, QV_E_WRITE_FIRMWARE_FILE, os, path);
    file.Close();

    QvResult r = m_mscDevice->WriteDriveByTag(0x0C, data);
    if (r != QV_OK) return r;
    // The drive is read back as the firmware images are: the file goes only once the drive
    // holds its content again.
    CQvByteArray back(data.GetCount());
    if (back.GetLastError() != QV_OK) return back.GetLastError();
    r = ReadSettingsTwice(back, path);
    if (r != QV_OK) return r;
    if (back.Differs(data)) {
        Log("  The Settings Drive does not hold what was written back; settings.bin is kept for the next run.");
        SetLastError(QV_E_VERIFY_FAILED);
        if (m_error) m_error->Record(*this, path);
        SetLastError(QV_OK);
        return QV_E_VERIFY_FAILED;
    }
    qvhost::Remove(path);
    return QV_OK;
}
