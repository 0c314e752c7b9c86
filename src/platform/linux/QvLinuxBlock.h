// Pure pieces of the block-device layer: the pass-through buffer read into an SG_IO request
// and the SG_IO outcome written back into it, the master boot record read into and built from
// a drive layout, and the disk geometry made from what the kernel reports.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/QvPlatform.h"
#include "platform/QvLittleEndian.h"

namespace qvlinux {

// What the transport's buffer asks for.
struct SptRequest {
    std::uint8_t cdb[16] = {};
    std::uint8_t cdbLength = 0;
    bool dataIn = true;
    std::uint32_t dataLength = 0;  // L
    std::uint32_t timeoutSeconds = 0;
    std::uint8_t senseRoom = 0;  // sense bytes the caller has room for (at most 18)
};

// Validates the buffer (header fields and that L data bytes follow the header). EINVAL when
// it is malformed.
int ParseSptRequest(const std::uint8_t* buffer, std::size_t length, SptRequest& out);
// The same for a header whose data area lies apart (its first spt::kOffData bytes).
int ParseSptHeader(const std::uint8_t* header, SptRequest& out);

// What the kernel answered in the sg_io_hdr.
struct SgOutcome {
    int ioctlError = 0;       // errno of the ioctl itself, 0 when it returned 0
    std::uint8_t status = 0;  // SCSI status byte
    std::uint16_t hostStatus = 0;
    std::uint16_t driverStatus = 0;
    std::uint8_t senseWritten = 0;
    std::int32_t resid = 0;
};

// Turns a host or driver failure into an errno (0 when the command reached the device).
int MapSgError(const SgOutcome& outcome);

// Writes status, sense count and bytes, and the transferred byte count back into the buffer
// or header (at least spt::kOffData bytes; the received data is already in place). Returns 0 when the command was delivered, else the
// errno of MapSgError, and the buffer's out fields are then left as they were.
int ApplySgOutcome(const SgOutcome& outcome, const std::uint8_t* sense, std::uint8_t* buffer,
                   std::size_t length);

// Master boot record <-> drive layout. sector holds at least 512 bytes.
// A sector without the 0x55AA mark, or whose entries are not a partition table, gives an empty
// layout with partitionCount 0.
void ParseMbr(const std::uint8_t* sector, std::uint32_t bytesPerSector, qvplat::DriveLayout& out);
// Rewrites the signature and the entries marked for rewriting in sector (the boot code stays);
// EINVAL when an entry does not fit the 32-bit sector fields or is not sector-aligned.
int BuildMbr(std::uint8_t* sector, const qvplat::DriveLayout& layout,
             const qvplat::DiskGeometry& geometry);
// Clears the four entries and the 0x55AA mark.
void ClearMbr(std::uint8_t* sector);

// Geometry from the kernel's numbers; heads/sectorsPerTrack 0 when the kernel has no geometry,
// then a conventional one is made up (64 x 32 below 1 GiB, 255 x 63 above).
qvplat::DiskGeometry MakeGeometry(std::uint64_t sizeBytes, std::uint32_t bytesPerSector,
                                  std::uint32_t heads, std::uint32_t sectorsPerTrack,
                                  bool removable);

// Little-endian field helpers.
inline constexpr auto& GetLe16 = qvle::Get16;
inline constexpr auto& GetLe32 = qvle::Get32;
inline constexpr auto& PutLe16 = qvle::Put16;
inline constexpr auto& PutLe32 = qvle::Put32;

}  // namespace qvlinux
