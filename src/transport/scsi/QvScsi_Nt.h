// The transport over the platform's storage service: SCSI pass-through on a volume or disk
// handle, volume control, partition layout and positioned transfers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/QvPlatform.h"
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
    // The data goes to the device from the caller's memory and comes back into it, without a
    // copy, when the command runs on the caller's thread; through the transport's own aligned
    // data area (one copy) when it runs on the worker.
    QvResult SendDataCommand(CQvDdiApi& command, const std::uint8_t* dataOut, std::uint8_t* dataIn,
                             std::uint32_t length, std::uint32_t& received) override;

    // Letters of the present logical drives, 'A' to 'Z' in that order.
    std::string GetLogicalDriveLetters() const;
    // TRUE when the volume of the letter belongs to the USB device with that VID and PID.
    bool IsDeviceVolume(char letter, std::uint16_t vid, std::uint16_t pid) const;

    // The partition layout SetDriveLayout builds (4 entries, signature 0).
    static qvplat::DriveLayout BuildLayout(const qvplat::DiskGeometry& geometry, std::uint32_t hiddenSectors,
                                           std::uint8_t partitionType, std::uint32_t partitionSectors);

    std::uint8_t m_protocolMajor = 0;
    std::uint8_t m_protocolMinor = 0;
    // The pass-through header of the command in flight; null between commands.
    std::uint8_t* m_passThrough = nullptr;

protected:
    // Starts the worker thread that carries the pass-through calls of this transport (one
    // thread, made at the first command and kept). FALSE when no thread can be made.
    virtual bool StartWorker(std::thread& worker, std::function<void()> body);

private:
    void LogAccessDenied(char letter, int err);
    struct FreeAligned {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };
    // What a command is built in, and what the caller and the worker thread share: the header,
    // the data area of the transport (aligned, kept from one command to the next), the call
    // handed over and its result. A call given up on keeps all of it.
    struct Worker {
        std::mutex mutex;
        std::condition_variable work;      // a call is handed over, or the worker is to stop
        std::condition_variable finished;  // the call came back
        bool pending = false;
        bool done = false;
        bool stop = false;
        qvplat::Handle handle = qvplat::kInvalidHandle;
        std::uint8_t header[qvplat::spt::kOffData] = {};
        std::unique_ptr<std::uint8_t, FreeAligned> data;
        std::size_t capacity = 0;
        std::uint8_t* callData = nullptr;  // the data area of the call handed over
        int result = 0;
    };
    static void WorkerLoop(std::shared_ptr<Worker> worker);
    void StopWorker();
    // The command's state, made at the first command; null without memory.
    Worker* CommandState();
    // The transport's data area of at least length bytes (contents undefined); null without memory.
    std::uint8_t* DataArea(std::size_t length);
    // One command: header, payload (data out) or room for the reply (data in), the log line, the
    // call, and its failures; received = data-in bytes that reached `in`.
    QvResult Exchange(const std::uint8_t* cdb, std::uint32_t cdbLength, const std::uint8_t* payload,
                      std::uint32_t payloadLength, bool dataOut, std::uint8_t* in, std::uint32_t inRoom,
                      std::uint32_t& received, std::uint32_t timeoutSeconds);
    // TRUE when the caller must step its progress while a device holds a command (the call then
    // runs on the worker).
    bool StepsWhileHeld() const;
    // Hands the call to the worker and waits for it, stepping the progress; 0 or an errno.
    int RunOnWorker(std::uint8_t* data, std::uint32_t timeoutSeconds);

    std::shared_ptr<Worker> m_worker;
    std::thread m_workerThread;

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
