// The transport over the platform's storage service: SCSI pass-through on a volume or disk
// handle, volume control, partition layout and positioned transfers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "transport/scsi/QvScsi.h"

class CQvScsi_Nt : public CQvScsi {
public:
    explicit CQvScsi_Nt(CQvOwner* owner);
    ~CQvScsi_Nt() override;

    QvResult Open() override;
    QvResult Lock(int flag) override;
    QvResult PrepareVolume(int flag) override;
    QvResult ReleaseVolume(int flag) override;
    QvResult Unlock(int flag) override;
    QvResult Close() override;
    QvResult Dismount() override;
    QvResult WriteSectors(const CQvByteArray& data, std::uint32_t count, std::uint64_t startSector,
                          std::uint32_t sectorSize) override;
    QvResult ReadSectors(CQvByteArray& out, std::uint32_t count, std::uint64_t startSector,
                         std::uint32_t sectorSize) override;
    QvResult SetDriveLayout(const qvplat::DiskGeometry& geometry, std::uint32_t hiddenSectors,
                            std::uint8_t partitionType = kQvPartitionFat16,
                            std::uint32_t partitionSectors = 0) override;
    QvResult GetDriveGeometry(qvplat::DiskGeometry& geometry) override;
    QvResult GetDriveLayout(qvplat::DriveLayout& layout) override;
    QvResult OpenPhysicalDrive(std::uint16_t index, std::uint16_t updaterMode) override;
    QvResult FindDriveLetter(std::uint16_t index, std::uint16_t updaterMode) override;
    QvResult SendCommand(const CQvByteArray& cdb, std::uint32_t cdbLength, bool dataOut, CQvByteArray& response,
                         std::uint32_t timeoutSeconds) override;

    // Letters of the present logical drives, 'A' to 'Z' in that order.
    std::string GetLogicalDriveLetters() const;
    // TRUE when the volume of the letter belongs to the USB device with that VID and PID.
    bool IsDeviceVolume(char letter, std::uint16_t vid, std::uint16_t pid) const;

    // The partition layout SetDriveLayout builds (4 entries, signature 0).
    static qvplat::DriveLayout BuildLayout(const qvplat::DiskGeometry& geometry, std::uint32_t hiddenSectors,
                                           std::uint8_t partitionType, std::uint32_t partitionSectors);

    std::uint8_t m_protocolMajor = 0;
    std::uint8_t m_protocolMinor = 0;
    // The pass-through buffer of the command in flight; null between commands.
    std::uint8_t* m_passThrough = nullptr;

protected:
    // Starts the worker that carries one pass-through call. FALSE when no thread can be made.
    virtual bool StartWorker(std::thread& worker, std::function<void()> body);

private:
    struct Expected {
        std::string vendor;
        std::string product;
        std::uint16_t vid = 0;
        std::uint16_t pid = 0;
    };
    Expected GetExpected(std::uint16_t updaterMode) const;
    // INQUIRY on the open handle and the peripheral-type, product and vendor tests.
    bool InquiryMatches(const Expected& expected);
    void CloseQuietly();
    // Up to 10 attempts 100 ms apart.
    QvResult Retry(int (qvplat::IStorage::*call)(qvplat::Handle), QvResult failure);
    QvResult OpenPhysicalDriveByInquiry(std::uint16_t index, std::uint16_t updaterMode);
};
