// The fields of the mass-storage device object, shared by its two source files.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "transport/ddi/QvMediaAllocation.h"
#include "device/msc/QvUsbMscDev.h"
#include "transport/scsi/QvScsi.h"
#include "foundation/QvVersionInfo.h"
#include "media/QvDataDrive.h"
#include "media/QvDriveArrays.h"
#include "firmware/QvFwComponent.h"
#include "media/QvHiddenDataDrive.h"
#include "media/QvSystemDrive.h"

class CQvDdiApi;

struct CQvUsbMscDev::Impl {
    std::unique_ptr<CQvScsi> transport;
    std::unique_ptr<CQvDataDrivePtrArray> dataDrives;
    std::unique_ptr<CQvSystemDrivePtrArray> systemDrives;
    std::unique_ptr<CQvHiddenDataDrivePtrArray> hiddenDrives;
    std::unique_ptr<CQvVersionInfoPtrArray> deviceVersions;
    std::unique_ptr<CQvVersionInfoPtrArray> fileVersions;
    CQvVersionInfo deviceProductVersion;
    CQvVersionInfo fileProductVersion;
    int mediaErased = 0;
    bool limited = false;
    MediaAllocationTable allocationTable;
    bool tableValid = false;       // the table read at the last Open was a real one
    bool holdsLock = false;        // the first volume is open and locked by LockVolumes
    std::string hdsFolder;  // where the protected files are kept; empty: HDS in the current folder
    bool hdsSavedThisRun = false;  // the protected files in the local folder belong to this run
    // The protected files in the local folder were left by a run that got past its erase: they
    // are the last good copy and go back to the player.
    bool leftoverHdsValid = false;
    // The protocol version the player reported when it was opened; 0 until then.
    std::uint8_t protocolMajor = 0;
    std::uint8_t protocolMinor = 0;
    std::uint8_t configDriveCount = 0;
    std::uint8_t systemDriveCount = 0;
    std::uint8_t dataDriveCount = 0;
    std::uint8_t hiddenDriveCount = 0;
    std::uint8_t volumeCount = 0;
    std::uint16_t chipMajorRevId = 0;
    std::uint16_t romRevId = 255;
    std::uint16_t driveLetter = 0;
    std::uint16_t updaterMode = 0;
    // The flags word of the firmware image the system drives were given (the last loaded one
    // that carries a word).
    std::uint16_t firmwareFlags = 0;

    const MediaAllocationEntry* FindEntry(std::uint8_t type, std::uint8_t tag) const;
    // Each drive takes its entry of the table last read (its drive number and size there), or
    // is unbound when that table does not list it. The allocation requests stay as they are.
    void RebindDevices();
    CQvSystemDrive* DriveByTag(std::uint8_t tag) const;
    // Keeps the flags word of a system drive's firmware image, when its file carries one.
    void TakeFirmwareFlags(const CQvSystemDrive& drive);
    QvResult RunLongCommand(CQvUsbMscDev& self, bool janus);
    static QvResult Send2(CQvScsi* transport, CQvDdiApi& command);
};
