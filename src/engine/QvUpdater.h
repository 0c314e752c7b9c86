// The update engine: finds a connected player in whatever mode it is in, brings it into a
// mode that takes update commands, and performs one update run on it. It owns the one error
// record and at most one open device object, and is the owner through which devices,
// transports, drives and firmware components reach the log, the progress interface, the
// configuration and the texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/msc/QvPlayerFacts.h"
#include "engine/QvPlayerStore.h"
#include "foundation/QvBase.h"
#include "foundation/QvByteArray.h"
#include "foundation/QvOwner.h"
#include "foundation/QvVersionInfo.h"

class CQvConfigInfo;
class CQvProgress;
class CQvUsbMscDev;
class CQvMtpDevice;
class CQvRecoveryDev;
class CQvHidDevice;
class CQvRunObserver;
namespace qvplat {
class QvEvent;
}

// Device modes of the open device.
enum QvDeviceMode : std::int16_t {
    DeviceModeNone = 0,
    DeviceModeRecovery = 1,
    DeviceModeMtp = 2,
    DeviceModeHostlink = 3,
    DeviceModeLimited = 4,
    DeviceModeUpdater = 5,
    DeviceModeHid = 6,
};

// Update option bits.
namespace QvUpdateOption {
inline constexpr std::uint16_t Firmware = 0x0001;
inline constexpr std::uint16_t Format = 0x0002;
inline constexpr std::uint16_t FullErase = 0x0004;
inline constexpr std::uint16_t EraseRequired = 0x0008;
inline constexpr std::uint16_t SecondDataDrive = 0x0010;
inline constexpr std::uint16_t JanusInit = 0x0040;
inline constexpr std::uint16_t DataStoreInit = 0x0080;
inline constexpr std::uint16_t KeepHds = 0x0100;
}  // namespace QvUpdateOption

class CQvUpdater : public CQvBase, public CQvOwner {
public:
    CQvUpdater(CQvConfigInfo* config, const char* objectName = "CQvUpdater");
    ~CQvUpdater() override;
    CQvUpdater(const CQvUpdater&) = delete;
    CQvUpdater& operator=(const CQvUpdater&) = delete;

    // Wiring, done by the application and the window.
    void SetLogger(CQvBaseToLogger* logger) { m_logger = logger; }
    void SetCmdLine(CQvBaseToCmdLineProcessor* cmdLine) { m_cmdLine = cmdLine; }
    void SetResource(CQvBaseToResource* resource) { m_resource = resource; }
    void SetProgress(CQvProgress* progress) { m_progress = progress; }
    void SetStopEvent(qvplat::QvEvent* stopEvent) { m_stopEvent = stopEvent; }
    void SetFirmwareLanguage(std::uint16_t langId) { m_firmwareLanguage = langId; }
    // Told the player's serial number ("serial") once a run has read its identity.
    void SetRunObserver(CQvRunObserver* observer) { m_observer = observer; }
    // The folder the program keeps players' copies in; empty: the backend's state folder.
    void SetStateFolder(const std::string& folder) { m_stateFolder = folder; }

    // CQvOwner
    CQvError* GetError() override { return m_error; }
    CQvBaseToLogger* GetLogger() override { return m_logger; }
    CQvProgress* GetProgress() override { return m_progress; }
    CQvConfigInfo* GetConfig() override { return m_config; }
    CQvBaseToResource* GetResource() override { return m_resource; }
    CQvBaseToCmdLineProcessor* GetCmdLine() override { return m_cmdLine; }
    std::uint16_t GetFirmwareLanguage() override { return m_firmwareLanguage; }
    qvplat::QvEvent* GetStopEvent() override { return m_stopEvent; }

    // Mode queries.
    std::int16_t GetDeviceMode() const { return m_deviceMode; }
    bool IsRecoveryMode() const { return m_deviceMode == DeviceModeRecovery; }
    bool IsMtpMode() const { return m_deviceMode == DeviceModeMtp; }
    bool IsHostlinkMode() const { return m_deviceMode == DeviceModeHostlink; }
    bool IsLimitedMode() const { return m_deviceMode == DeviceModeLimited; }
    bool IsUpdaterMode() const { return m_deviceMode == DeviceModeUpdater; }
    // The player was found in one of its normal modes (MTP, limited, hostlink) and is in
    // updater mode only because the program switched it there.
    bool SwitchedIntoUpdaterMode() const { return m_switchedIntoUpdater && IsUpdaterMode(); }
    bool IsHidMode() const { return m_deviceMode == DeviceModeHid; }
    bool IsMtpOrLimited() const { return IsMtpMode() || IsLimitedMode(); }
    // A device in a mode that can be shown and updated (not none, recovery or HID).
    bool HasUsableDevice() const;

    // Firmware file versions.
    QvResult GetComponentVersions(CQvVersionInfo* upgradeVersion, CQvVersionInfoPtrArray** versions);
    QvResult GetUpgradeVersion(CQvVersionInfo& version);

    // Search and switch. A search works on one player only: with more than one connected it
    // opens, resets and downloads to none of them and ends with nothing open.
    QvResult FindAndPrepareDevice(int waitMode);
    // TRUE when the last search ended because more than one player was connected.
    bool SeveralPlayersConnected() const { return m_severalPlayers; }
    // The USB port of the player the searches work on: the only player connected when the last
    // scan (waitMode 0) began, or when none was, the first one seen since; the searches of an
    // update run (waitMode 1) keep to it. Empty where ports are unknown.
    const std::string& PlayerPort() const { return m_playerPort; }
    // The ports with a player on them now, in any of its modes, sorted.
    static std::vector<std::string> ConnectedPlayerPorts();
    // TRUE for the USB identifiers of a player in any of its modes.
    static bool IsPlayerUsbId(std::uint16_t vendorId, std::uint16_t productId);
    QvResult FindDevice(int kind);
    QvResult FindMtpDevice();
    QvResult FindMscDevice(int kind);
    QvResult FindRecoveryOrHidDevice();
    QvResult ResetToRecovery();
    QvResult ResetToUpdater();
    QvResult EraseBootManagerAndReset();
    QvResult DownloadToRecoveryDevice();
    // True once a new drive mounted; false when none showed up in 3 minutes or the stop
    // event ended the wait.
    bool WaitForNewDrive(std::uint32_t driveMaskBefore, bool stepFlag);
    void CloseDevices();

    // Forwarding to the mass-storage device (neutral answers without one).
    void GetProtocolVersion(std::uint8_t& major, std::uint8_t& minor);
    // What the open player offers (protocol 0 and no firmware flags without one).
    CQvPlayerFacts GetPlayerFacts() const;
    QvResult GetChipMajorRevId(std::uint16_t& id);
    QvResult GetRomRevId(std::uint16_t& id);
    std::uint16_t GetDriveLetter();
    QvResult GetDeviceVersions(CQvVersionInfoPtrArray*& versions);
    QvResult GetFileVersions(CQvVersionInfoPtrArray*& versions);
    QvResult GetProductVersion(CQvVersionInfo& version);
    QvResult GetFileProductVersion(CQvVersionInfo& version);
    QvResult GetMediaType(std::uint8_t& type);
    QvResult GetMediaCapacity(std::uint64_t& bytes);
    QvResult GetPageSize(std::uint32_t& bytes);
    QvResult GetNandManufacturer(std::uint32_t& maker);
    QvResult GetNandId(std::uint64_t& id);
    QvResult GetChipSelects(std::uint32_t& count);
    QvResult GetSerialNumberLength(std::uint16_t& length);
    QvResult GetSerialNumber(CQvByteArray& serial);
    QvResult GetExternalRamSize(std::uint32_t& size);
    QvResult GetVirtualRamSize(std::uint32_t& size);
    // Also gives the volume's "%c:" text and the file-system name of its root.
    QvResult GetDataDriveGeometry(std::uint8_t index, std::uint64_t& sectorCount, std::uint32_t& sectorSize,
                                  std::string& driveText, std::string& fileSystemName);
    QvResult GetJanusStatus(bool& corrupt);
    QvResult IsAllocationNeeded(int& flag);
    QvResult PrepareAllocationSizes();
    QvResult LockVolumes();
    QvResult UnlockVolumes();
    QvResult CloseTransport();
    QvResult ChipReset();
    QvResult SetOverallSteps(std::uint16_t options);
    CQvUsbMscDev* GetMscDevice() const { return m_mscDevice; }

    // The update run.
    QvResult UpdateDevice(std::uint16_t options);
    // Who the player of the last update run is (read before anything was changed), and the
    // folder its copies were kept in during that run.
    const CQvPlayerIdentity& PlayerIdentity() const { return m_identity; }
    bool HasPlayerIdentity() const { return m_identityRead; }
    const std::string& KeptFolder() const { return m_keptFolder; }
    QvResult SaveSettingsDrive(const std::string& fileName);
    QvResult RestoreSettingsDrive(const std::string& fileName);

private:
    bool StopRequested() const;
    void DropMtpDevice();
    // The reset-to-updater command to the open MTP or mass-storage device, with its log line.
    QvResult SendResetToUpdater();
    void DropMscDevice();
    void SleepMs(std::uint32_t ms);
    // The record, on disk, that this folder's copies belong to a run that erased the player.
    bool EraseMarkerExists() const;
    QvResult WriteEraseMarker(std::uint16_t options);
    void ClearEraseMarker();
    bool HdsCopyLeft() const;
    // keptCopy: empty while saving (nothing is erased yet); the copy's path when reading the
    // drive back after the copy was written onto the erased player.
    QvResult ReadSettingsTwice(CQvByteArray& data, const std::string& keptCopy = {});
    QvResult SetAsideStaleSettings(const std::string& path);
    // TRUE when the search may go on with the player on m_playerPort: no other player is
    // connected. Otherwise closes what is open, logs and shows it, and returns FALSE.
    // takesNewPlayer: the search may take a single player on another port as its own (a scan
    // as it begins).
    bool OnlyOurPlayer(bool searchBegins, bool takesNewPlayer);
    // Reads the player's identity (chip serial number or USB serial string, chip ID, capacity)
    // and logs it.
    QvResult ReadPlayerIdentity();
    // Chooses the folder this run keeps the player's copies in, deciding what becomes of
    // copies that may not be this player's.
    QvResult ChooseKeptFolder(bool erasing);
    // Takes the lock of the player's folder for this updater's runs (kept until the updater
    // ends or moves to another player's folder); a folder another run holds stops the run.
    QvResult LockKeptFolder(const std::string& folder, const std::string& key, bool erasing);
    void ReleaseKeptFolder();
    // TRUE when the player's settings drive reads blank (or it has none): an erased player.
    bool SettingsDriveReadsBlank(std::uint64_t& size);
    // could: the settings drive reads as erased flash, or as the copy written back part of the
    // way (a copy that is not there or has another size, or a player without a settings drive,
    // cannot be told apart).
    QvResult SettingsDriveFitsCopy(const std::string& copy, bool& could);
    // Finishes what an earlier run that erased the player left undone: the data area's file
    // system and the protected files.
    QvResult FinishUnfinishedRun();
    std::string SettingsPath() const;

    CQvVersionInfoPtrArray* m_componentVersions = nullptr;  // owned
    CQvVersionInfo m_upgradeVersion;
    std::int16_t m_deviceMode = DeviceModeNone;
    std::uint16_t m_firmwareLanguage = 0x0409;
    CQvBaseToCmdLineProcessor* m_cmdLine = nullptr;
    CQvBaseToResource* m_resource = nullptr;
    CQvBaseToLogger* m_logger = nullptr;
    CQvConfigInfo* m_config = nullptr;
    CQvUsbMscDev* m_mscDevice = nullptr;       // owned
    CQvMtpDevice* m_mtpDevice = nullptr;       // owned
    CQvRecoveryDev* m_recoveryDevice = nullptr;  // owned
    CQvHidDevice* m_hidDevice = nullptr;       // owned
    CQvProgress* m_progress = nullptr;
    CQvError* m_error = nullptr;               // owned
    qvplat::QvEvent* m_stopEvent = nullptr;
    bool m_switchedIntoUpdater = false;
    bool m_leftoverValid = false;  // copies found at the start of this run belong to an erase
    std::string m_playerPort;       // see PlayerPort
    bool m_severalPlayers = false;  // see SeveralPlayersConnected
    bool m_firmwareWritten = false; // this run wrote and verified every system drive
    CQvRunObserver* m_observer = nullptr;
    std::string m_stateFolder;
    CQvPlayerIdentity m_identity;
    bool m_identityRead = false;
    std::string m_keptFolder;        // this run's copies: the player's folder in the state folder
    std::string m_keptKey;           // the name of the player the copies are kept under
    int m_lockFd = -1;               // the lock of the player's folder this updater holds
    std::string m_lockedFolder;
    CQvUnfinishedRecord m_record;    // the record found there at the start of the run
};
