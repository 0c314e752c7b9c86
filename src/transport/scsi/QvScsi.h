// The SCSI transport: the only path to a player attached as a USB mass-storage device. It
// sends command blocks with or without a data phase, waits for them without blocking the
// caller's window, turns OS failures and check conditions into result codes and texts, finds
// the player among the computer's volumes, and offers the volume services the drives and the
// formatter need (lock, unlock, dismount, geometry, partition layout, raw sector transfers).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "foundation/QvBase.h"
#include "foundation/QvByteArray.h"
#include "foundation/QvOwner.h"
#include "platform/QvPlatform.h"

class CQvDdiApi;

// Partition types written by SetDriveLayout.
inline constexpr std::uint8_t kQvPartitionFat16 = 0x06;
inline constexpr std::uint8_t kQvPartitionFat32 = 0x0B;

class CQvScsi : public CQvBase {
public:
    CQvScsi(const char* objectName, CQvOwner* owner);
    ~CQvScsi() override;
    CQvScsi(const CQvScsi&) = delete;
    CQvScsi& operator=(const CQvScsi&) = delete;

    // Volume handle of m_driveLetter; -24 (OS error kept in the object) when it cannot be opened.
    virtual QvResult Open() = 0;
    // The integer argument is the caller's drive index or flag; the NT transport ignores it.
    virtual QvResult Lock(int flag) = 0;
    virtual QvResult PrepareVolume(int flag) = 0;
    virtual QvResult ReleaseVolume(int flag) = 0;
    virtual QvResult Unlock(int flag) = 0;
    virtual QvResult Close() = 0;
    virtual QvResult Dismount() = 0;

    // count x sectorSize bytes at byte offset startSector x sectorSize (64-bit). The array must
    // hold at least count x sectorSize bytes (-10 otherwise). The generic forms send WRITE(10)
    // and READ(10).
    virtual QvResult WriteSectors(const CQvByteArray& data, std::uint32_t count, std::uint64_t startSector,
                                  std::uint32_t sectorSize);
    virtual QvResult ReadSectors(CQvByteArray& out, std::uint32_t count, std::uint64_t startSector,
                                 std::uint32_t sectorSize);

    // Writes a one-partition layout: the partition starts at hiddenSectors and has the given
    // type and length in sectors (partitionSectors 0: up to the end of the geometry).
    virtual QvResult SetDriveLayout(const qvplat::DiskGeometry& geometry, std::uint32_t hiddenSectors,
                                    std::uint8_t partitionType = kQvPartitionFat16,
                                    std::uint32_t partitionSectors = 0);
    virtual QvResult GetDriveGeometry(qvplat::DiskGeometry& geometry) = 0;
    virtual QvResult GetDriveLayout(qvplat::DriveLayout& layout);
    virtual QvResult OpenPhysicalDrive(std::uint16_t index, std::uint16_t updaterMode);
    virtual QvResult FindDriveLetter(std::uint16_t index, std::uint16_t updaterMode) = 0;

    // Runs a command object: PrepareCdb, send, then ProcessResponse on the bytes actually
    // received (data-in commands only).
    virtual QvResult SendDdiCommand(CQvDdiApi& command);
    // cdb: the first cdbLength bytes are the command block, the rest the data-out payload.
    // response: sized to the data-in bytes wanted (empty for none); on success it holds exactly
    // the bytes the device transferred (never more than asked for).
    // 0, -1, -23 (check condition), -25 (OS call failed or no worker), or the code of Open.
    virtual QvResult SendCommand(const CQvByteArray& cdb, std::uint32_t cdbLength, bool dataOut,
                                 CQvByteArray& response, std::uint32_t timeoutSeconds) = 0;
    // A command object whose data moves between the caller's memory and the device without an
    // array of its own: the command block of `command` (after its PrepareCdb) and its time-out,
    // with `length` bytes from dataOut (a data-out command) or room for `length` bytes at dataIn.
    // `received` is the number of data-in bytes that came. Logged, failed and recorded exactly as
    // SendCommand; the command's ProcessResponse is not run. This form copies through arrays; a
    // transport can move the bytes straight into its own buffer.
    virtual QvResult SendDataCommand(CQvDdiApi& command, const std::uint8_t* dataOut, std::uint8_t* dataIn,
                                     std::uint32_t length, std::uint32_t& received);

    // Keeps the sense bytes of a check condition (at most 18), replacing the previous ones.
    void SaveSense(const std::uint8_t* sense, std::uint32_t length);
    // Text of the kept sense; empty when none was kept.
    std::string DescribeSense() const;
    const CQvByteArray* GetLastSense() const { return m_lastSense.get(); }

    // After a reset the player has left the bus: close the OS handle (its result does not
    // matter) and mark the transport closed.
    void MarkClosed();

    std::uint16_t GetDriveLetter() const { return m_driveLetter; }
    void SetDriveLetter(std::uint16_t letter) { m_driveLetter = letter; }
    qvplat::Handle GetHandle() const { return m_handle; }
    bool IsOpen() const { return m_handle != qvplat::kInvalidHandle; }
    CQvOwner* GetOwner() const { return m_owner; }

    std::uint16_t m_driveLetter = 0;
    qvplat::Handle m_handle = qvplat::kInvalidHandle;
    std::unique_ptr<CQvByteArray> m_lastSense;
    CQvOwner* m_owner = nullptr;

protected:
    // Records this object's code and OS error in the owner's error record, then clears both.
    void RecordAndClear(QvResult code, std::int32_t systemError);
    void Log(const std::string& text) const {
        if (m_owner) m_owner->Log(text);
    }
};
