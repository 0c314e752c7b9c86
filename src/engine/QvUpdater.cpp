#include "engine/QvUpdater.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "config/QvConfigInfo.h"
#include "device/msc/QvUsbMscDev.h"
#include "device/mtp/QvMtpDevice.h"
#include "device/recovery/QvRecoveryDev.h"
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
                const bool limited = m_deviceMode == DeviceModeLimited;
                result = ResetToRecovery();
                if (result == QV_E_NOT_SUPPORTED && limited) {
                    // A limited player cannot be reset from a scan: it stays open as it is, and
                    // the Start search switches it.
                    showMode();
                    return QV_OK;
                }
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
    // (the firmware just written and verified) when it comes back.
    if (r == QV_OK || r == QV_E_SCSI_COMMAND) return r;
    Log("  The chip reset got no answer; the player boots the new firmware when it is reconnected.");
    return QV_OK;
}

QvResult CQvUpdater::SetOverallSteps(std::uint16_t options) {
    if (m_mscDevice && m_progress) m_progress->SetOverallSteps(m_mscDevice->GetProgressStepCount(options));
    return QV_OK;
}

// ---------------------------------------------------------------------------------------------
// The update run

namespace {

// Written just before the erase and removed once every copy is back on the player: copies found
// with it belong to a run that erased the player and are the last good ones; copies found
// without it are from a run that stopped before erasing anything.
constexpr const char* kEraseMarker = "update.unfinished";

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

bool RegularFileExists(const std::string& path, std::uint64_t* size = nullptr) {
    qvhost::Status st;
    if (qvhost::GetStatus(path, st) != 0 || st.kind != qvhost::Kind::Regular) return false;
    if (size) *size = st.size;
    return true;
}

}  // namespace

QvResult CQvUpdater::UpdateDevice(std::uint16_t options) {
    using namespace QvUpdateOption;
    if (!m_mscDevice) return QV_E_DEVICE_STATE_NOT_INITIALIZED;
    const std::string settingsFile = "settings.bin";
    QvResult err = QV_OK;
    const CQvPlayerFacts facts = m_mscDevice->GetPlayerFacts();
    if (facts.ProtocolMajor() == 0) {
        // A player whose protocol version is unknown is not updated as if it had none.
        Log("  The player's protocol version is not known; nothing was changed.");
        return QV_E_DEVICE_STATE_NOT_INITIALIZED;
    }

    // 1. Erase phase.
    int keepJanus = -1;
    if (options & (EraseRequired | FullErase | Format)) {
        // Copies left by an earlier run are good only when that run got past its erase.
        m_leftoverValid = EraseMarkerExists();
        m_mscDevice->SetLeftoverHdsValid(m_leftoverValid);
        if (!m_leftoverValid) {
            // Copies of a run that erased nothing are never written back: out of the way first,
            // whichever steps this run takes.
            err = SetAsideStaleSettings(AbsolutePath(settingsFile));
            if (err == QV_OK) err = m_mscDevice->SetAsideHdsCopy();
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
        err = WriteEraseMarker();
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
    }

    // 3. Hidden drives.
    if ((options & (EraseRequired | FullErase)) || (facts.FormatRewritesHiddenDrives() && (options & Format))) {
        err = m_mscDevice->UpdateHiddenDrives();
        if (err != QV_OK) return err;
    }

    // 4. Settings back. A run that erases nothing still puts back the copy that an earlier run
    // left after it had erased the player: that run ended before it could.
    const bool erasing = (options & (EraseRequired | FullErase | Format)) != 0;
    const bool leftoverOfErase = !erasing && EraseMarkerExists() && RegularFileExists(AbsolutePath(settingsFile));
    if (leftoverOfErase) Log("  An earlier run erased this player and did not finish; its settings copy goes back now.");
    if (erasing || leftoverOfErase) {
        err = RestoreSettingsDrive(settingsFile);
        if (err != QV_OK) {
            Log("  FAIL");
            return err;
        }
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
    if ((keepJanus >= 0 || leftoverOfErase) && !RegularFileExists(AbsolutePath(settingsFile)) && !HdsCopyLeft())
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

bool CQvUpdater::EraseMarkerExists() const { return RegularFileExists(AbsolutePath(kEraseMarker)); }

QvResult CQvUpdater::WriteEraseMarker() {
    static const char kText[] = "An update run erased this player; settings.bin and the HDS folder beside this file "
                                "are the copies it puts back.\n";
    const std::string path = AbsolutePath(kEraseMarker);
    const int os = qvhost::Replace(path, kText, sizeof kText - 1, qvhost::Access::Owner);
    if (os != 0) return FileFailure(*this, QV_E_WRITE_FIRMWARE_FILE, os, path);
    return QV_OK;
}

void CQvUpdater::ClearEraseMarker() {
    qvhost::Remove(AbsolutePath(kEraseMarker));
    m_leftoverValid = false;
}

bool CQvUpdater::HdsCopyLeft() const { return m_mscDevice && m_mscDevice->HasHdsCopy(); }

// Reads the whole settings drive until two reads agree (three reads at most): a copy that goes
// back onto an erased player is taken from no single reply.
QvResult CQvUpdater::ReadSettingsTwice(CQvByteArray& data) {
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
    Log("  The reads of the Settings Drive keep differing; nothing was erased.");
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
    r = ReadSettingsTwice(back);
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
