// One logical drive of the player: bound to one entry of the configured drive table and one
// entry of the player's own table, carried by a transport, working for the updater (log,
// progress and configuration come from it). Sector transfers move one chunk per command.
#pragma once

#include <cstdint>

#include "transport/ddi/QvMediaAllocation.h"
#include "foundation/QvBase.h"
#include "foundation/QvByteArray.h"
#include "foundation/QvOwner.h"
#include "foundation/QvVersionInfo.h"

class CQvScsi;
class CQvDdiApi;

class CQvDrive : public CQvBase {
public:
    // Bytes moved by one transfer command.
    static constexpr std::uint32_t kChunkBytes = 65536;
    // Sectors per chunk: 65536 / sector size in whole sectors, at least 1.
    static std::uint32_t ChunkSectors(std::uint32_t sectorSize) {
        return sectorSize == 0 || sectorSize >= kChunkBytes ? 1 : kChunkBytes / sectorSize;
    }

    explicit CQvDrive(const char* objectName);
    ~CQvDrive() override;
    CQvDrive(const CQvDrive&) = delete;
    CQvDrive& operator=(const CQvDrive&) = delete;

    // Class-specific release (a system drive lets its firmware component go).
    virtual void ReleaseComponent() = 0;
    // Binds the drive: transport (or none), updater, the player's entry (or none), ROM id.
    virtual QvResult Initialize(CQvScsi* transport, CQvOwner* updater, const MediaAllocationEntry* deviceEntry,
                                std::uint16_t romId) = 0;
    // Copies the request entry out; no out entry: nothing happens. Always 0.
    virtual QvResult GetRequestEntry(MediaAllocationEntry* entry) const;
    virtual void SetConfigIndex(std::uint8_t index) { m_configIndex = index; }
    virtual std::uint8_t GetConfigIndex() const { return m_configIndex; }
    // The sector size the player reports; only one a device can have (a power of two from 512
    // bytes to 64 KiB) or 0 (which the callers refuse as -23) is taken; anything else is -56 and
    // leaves the out value as it was.
    virtual QvResult QuerySectorSize(std::uint32_t& sectorSize);
    // Logs " Erasing Logical Drive %d." and erases the drive on the player.
    virtual QvResult Erase();
    virtual std::uint8_t GetTag() const { return m_requestEntry.m_tag; }
    virtual void SetTag(std::uint8_t tag) { m_requestEntry.m_tag = tag; }

    // None: the entry is left unchanged.
    QvResult SetRequestEntry(const MediaAllocationEntry* entry);
    // An entry binds the drive to it; none leaves the drive as it is.
    QvResult SetDeviceEntry(const MediaAllocationEntry* entry);
    // Bound: the drive has an entry of the player's current table. An unbound drive is never
    // erased, read or written (its drive number would be a default or a stale one).
    bool IsBound() const { return m_bound; }
    void Unbind();
    const MediaAllocationEntry& GetDeviceEntry() const { return m_deviceEntry; }
    const MediaAllocationEntry& RequestEntry() const { return m_requestEntry; }

    QvResult QuerySectorCount(std::uint64_t& sectors);
    // count sectors from start; the array receives them (-6 when the player sent fewer).
    QvResult ReadDriveSectors(std::uint64_t startSector, std::uint32_t count, CQvByteArray& data);
    // count sectors from start out of the array (the command's payload).
    QvResult WriteDriveSectors(std::uint64_t startSector, std::uint32_t count, const CQvByteArray& data);
    // The whole drive into / from the caller's array (at least sector count x sector size bytes).
    QvResult ReadDrive(CQvByteArray& data);
    QvResult WriteDrive(const CQvByteArray& data);
    // count sectors from start, straight from / into the caller's memory (count x sector size
    // bytes): the transport copies them once, into or out of its own buffer. A read of fewer
    // bytes than asked for is -6.
    QvResult WriteSectorsFrom(std::uint64_t startSector, std::uint32_t count, const std::uint8_t* data);
    QvResult ReadSectorsInto(std::uint64_t startSector, std::uint32_t count, std::uint8_t* data);

    CQvScsi* GetTransport() const { return m_transport; }
    void SetTransport(CQvScsi* transport) { m_transport = transport; }
    CQvOwner* GetUpdater() const { return m_updater; }
    std::uint32_t GetSectorSize() const { return m_sectorSize; }

    std::uint8_t m_configIndex = 0;
    CQvScsi* m_transport = nullptr;
    CQvOwner* m_updater = nullptr;
    std::uint32_t m_sectorSize = 0;
    MediaAllocationEntry m_deviceEntry;
    MediaAllocationEntry m_requestEntry;
    bool m_bound = false;

protected:
    // Binds to the player's entry, or unbinds when there is none.
    void BindDeviceEntry(const MediaAllocationEntry* entry);
    // 0 when the drive is bound; else logs the refusal and returns -30.
    QvResult CheckBound() const;
    // -56 with a log line: the player reported a size that this drive cannot have.
    QvResult RefuseReply(const char* what, std::uint64_t value) const;
    // Sends a built command through the transport: the command's own code first.
    QvResult Send(CQvDdiApi& command);
    void Log(const std::string& text) const {
        if (m_updater) m_updater->Log(text);
    }
    void BeginDriveOperation(std::int32_t operation, std::int32_t range) const;
    void BeginOperation(std::int32_t operation, std::int32_t range) const;
    void Step(std::int32_t count) const;
};
