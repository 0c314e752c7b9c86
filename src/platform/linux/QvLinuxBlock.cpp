#include "platform/linux/QvLinuxBlock.h"

#include <cerrno>
#include <cstring>
#include <limits>

namespace qvlinux {


namespace spt = qvplat::spt;

int ParseSptHeader(const std::uint8_t* buffer, SptRequest& out) {
    out = SptRequest{};
    if (!buffer)
        return EINVAL;
    out.cdbLength = buffer[spt::kOffCdbLength];
    if (out.cdbLength == 0 || out.cdbLength > 16)
        return EINVAL;
    std::memcpy(out.cdb, buffer + spt::kOffCdb, out.cdbLength);
    out.dataIn = buffer[spt::kOffDataIn] != 0;
    out.dataLength = GetLe32(buffer + spt::kOffDataTransferLength);
    out.timeoutSeconds = GetLe32(buffer + spt::kOffTimeOut);
    const std::uint8_t room = buffer[spt::kOffSenseInfoLength];
    out.senseRoom = room > spt::kSenseRoom ? static_cast<std::uint8_t>(spt::kSenseRoom) : room;
    // The offsets in the header are the fixed ones.
    if (GetLe32(buffer + spt::kOffDataBufferOffset) != spt::kOffData)
        return EINVAL;
    if (GetLe32(buffer + spt::kOffSenseInfoOffset) != spt::kOffSense)
        return EINVAL;
    return 0;
}

int ParseSptRequest(const std::uint8_t* buffer, std::size_t length, SptRequest& out) {
    out = SptRequest{};
    if (!buffer || length < spt::kHeaderSize)
        return EINVAL;
    if (int err = ParseSptHeader(buffer, out))
        return err;
    // The data area must lie inside the buffer.
    if (static_cast<std::uint64_t>(out.dataLength) + spt::kOffData > length)
        return EINVAL;
    return 0;
}

int MapSgError(const SgOutcome& o) {
    if (o.ioctlError != 0)
        return o.ioctlError;
    switch (o.hostStatus) {
        case 0x00:
            break;  // DID_OK
        case 0x01:
            return ENODEV;  // DID_NO_CONNECT
        case 0x02:
            return EBUSY;  // DID_BUS_BUSY
        case 0x03:
            return ETIMEDOUT;  // DID_TIME_OUT
        case 0x04:
            return ENODEV;  // DID_BAD_TARGET
        case 0x05:
            return ECANCELED;  // DID_ABORT
        case 0x08:
            return ECONNRESET;  // DID_RESET
        default:
            return EIO;
    }
    // Driver status: the low nibble is the outcome, the high nibble suggestions. DRIVER_SENSE
    // (0x08) only says that sense data came with the status and is no failure of its own.
    switch (o.driverStatus & 0x0F) {
        case 0x00:
        case 0x08:
            return 0;
        case 0x06:
            return ETIMEDOUT;  // DRIVER_TIMEOUT
        case 0x01:
            return EBUSY;  // DRIVER_BUSY
        default:
            return EIO;
    }
}

int ApplySgOutcome(const SgOutcome& o, const std::uint8_t* sense, std::uint8_t* buffer,
                   std::size_t length) {
    const int err = MapSgError(o);
    if (err != 0)
        return err;
    if (!buffer || length < spt::kOffData)
        return EINVAL;
    const std::uint32_t requested = GetLe32(buffer + spt::kOffDataTransferLength);
    const std::uint8_t room = buffer[spt::kOffSenseInfoLength] > spt::kSenseRoom
                                  ? static_cast<std::uint8_t>(spt::kSenseRoom)
                                  : buffer[spt::kOffSenseInfoLength];
    buffer[spt::kOffScsiStatus] = o.status;
    std::uint8_t n = o.senseWritten < room ? o.senseWritten : room;
    if (o.status == 0)
        n = 0;  // sense bytes without a check condition are not reported
    std::memset(buffer + spt::kOffSense, 0, spt::kSenseRoom);
    if (n && sense)
        std::memcpy(buffer + spt::kOffSense, sense, n);
    buffer[spt::kOffSenseInfoLength] = n;
    std::int64_t moved = static_cast<std::int64_t>(requested) - o.resid;
    if (moved < 0)
        moved = 0;
    if (moved > requested)
        moved = requested;
    PutLe32(buffer + spt::kOffDataTransferLength, static_cast<std::uint32_t>(moved));
    return 0;
}

namespace {

constexpr std::size_t kEntries = 446;

void LbaToChs(std::uint32_t lba, const qvplat::DiskGeometry& g, std::uint8_t* chs) {
    const std::uint32_t heads = g.tracksPerCylinder ? g.tracksPerCylinder : 255;
    const std::uint32_t spt = g.sectorsPerTrack ? g.sectorsPerTrack : 63;
    std::uint32_t c = lba / (heads * spt);
    std::uint32_t h = (lba / spt) % heads;
    std::uint32_t s = lba % spt + 1;
    if (c > 1023) {  // beyond what CHS can say: the conventional "use LBA" value
        c = 1023;
        h = 254;
        s = 63;
    }
    chs[0] = static_cast<std::uint8_t>(h);
    chs[1] = static_cast<std::uint8_t>((s & 0x3F) | ((c >> 2) & 0xC0));
    chs[2] = static_cast<std::uint8_t>(c & 0xFF);
}

bool LooksLikePartitionTable(const std::uint8_t* sector) {
    bool any = false;
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t* e = sector + kEntries + 16 * i;
        if (e[0] != 0x00 && e[0] != 0x80)
            return false;
        if (e[4] != 0)
            any = true;
    }
    return any;
}

}  // namespace

void ParseMbr(const std::uint8_t* sector, std::uint32_t bytesPerSector, qvplat::DriveLayout& out) {
    out = qvplat::DriveLayout{};
    if (sector[510] != 0x55 || sector[511] != 0xAA || !LooksLikePartitionTable(sector))
        return;
    if (bytesPerSector == 0)
        bytesPerSector = 512;
    // Byte offsets of the layout are signed 64-bit: an entry whose start or length does not fit
    // with this sector size makes the sector no partition table the layout can describe.
    auto bytesOf = [bytesPerSector](std::uint32_t sectors, std::int64_t& bytes) {
        const std::uint64_t b = static_cast<std::uint64_t>(sectors) * bytesPerSector;  // < 2^64
        if (b > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return false;
        bytes = static_cast<std::int64_t>(b);
        return true;
    };
    qvplat::DriveLayout layout;
    layout.signature = GetLe32(sector + 440);
    layout.partitionCount = 4;
    std::uint32_t number = 0;
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t* e = sector + kEntries + 16 * i;
        qvplat::PartitionInfo p;
        p.bootIndicator = e[0] == 0x80;
        p.partitionType = e[4];
        const std::uint32_t start = GetLe32(e + 8);
        const std::uint32_t count = GetLe32(e + 12);
        if (p.partitionType != 0) {
            if (!bytesOf(start, p.startingOffset) || !bytesOf(count, p.partitionLength))
                return;
            p.hiddenSectors = start;
            // Extended containers are listed but not counted as recognized partitions.
            const bool extended =
                p.partitionType == 0x05 || p.partitionType == 0x0F || p.partitionType == 0x85;
            p.recognizedPartition = !extended;
            p.partitionNumber = extended ? 0 : ++number;
        }
        layout.partitions.push_back(p);
    }
    out = std::move(layout);
}

int BuildMbr(std::uint8_t* sector, const qvplat::DriveLayout& layout,
             const qvplat::DiskGeometry& geometry) {
    const std::uint32_t bps = geometry.bytesPerSector ? geometry.bytesPerSector : 512;
    std::uint8_t entries[64];
    std::memcpy(entries, sector + kEntries, sizeof entries);
    if (sector[510] != 0x55 || sector[511] != 0xAA)
        std::memset(entries, 0, sizeof entries);
    for (std::size_t i = 0; i < layout.partitions.size() && i < 4; ++i) {
        const qvplat::PartitionInfo& p = layout.partitions[i];
        if (!p.rewritePartition)
            continue;
        std::uint8_t* e = entries + 16 * i;
        std::memset(e, 0, 16);
        if (p.partitionType == 0)
            continue;
        if (p.startingOffset < 0 || p.partitionLength <= 0 || p.startingOffset % bps != 0 ||
            p.partitionLength % bps != 0)
            return EINVAL;
        const std::uint64_t start = static_cast<std::uint64_t>(p.startingOffset) / bps;
        const std::uint64_t count = static_cast<std::uint64_t>(p.partitionLength) / bps;
        if (start > 0xFFFFFFFFull || count > 0xFFFFFFFFull || start + count > 0x100000000ull)
            return EINVAL;
        e[0] = p.bootIndicator ? 0x80 : 0x00;
        LbaToChs(static_cast<std::uint32_t>(start), geometry, e + 1);
        e[4] = p.partitionType;
        LbaToChs(static_cast<std::uint32_t>(start + count - 1), geometry, e + 5);
        PutLe32(e + 8, static_cast<std::uint32_t>(start));
        PutLe32(e + 12, static_cast<std::uint32_t>(count));
    }
    PutLe32(sector + 440, layout.signature);
    sector[444] = 0;
    sector[445] = 0;
    std::memcpy(sector + kEntries, entries, sizeof entries);
    sector[510] = 0x55;
    sector[511] = 0xAA;
    return 0;
}

void ClearMbr(std::uint8_t* sector) {
    std::memset(sector + kEntries, 0, 64);
    sector[510] = 0;
    sector[511] = 0;
}

qvplat::DiskGeometry MakeGeometry(std::uint64_t sizeBytes, std::uint32_t bytesPerSector,
                                  std::uint32_t heads, std::uint32_t sectorsPerTrack,
                                  bool removable) {
    qvplat::DiskGeometry g;
    g.bytesPerSector = bytesPerSector ? bytesPerSector : 512;
    g.mediaType = removable ? 11 : 12;
    if (heads == 0 || sectorsPerTrack == 0) {
        if (sizeBytes < (1ull << 30)) {
            heads = 64;
            sectorsPerTrack = 32;
        } else {
            heads = 255;
            sectorsPerTrack = 63;
        }
    }
    g.tracksPerCylinder = heads;
    g.sectorsPerTrack = sectorsPerTrack;
    const std::uint64_t perCylinder =
        static_cast<std::uint64_t>(heads) * sectorsPerTrack * g.bytesPerSector;
    g.cylinders = static_cast<std::int64_t>(sizeBytes / perCylinder);
    return g;
}

}  // namespace qvlinux
