#include "media/QvSDisk.h"

#include <cstring>

namespace {

void PutU16(CQvSDisk::SectorImage& image, std::size_t offset, std::uint32_t value) {
    image[offset] = static_cast<std::uint8_t>(value);
    image[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

void PutU32(CQvSDisk::SectorImage& image, std::size_t offset, std::uint32_t value) {
    for (std::size_t k = 0; k < 4; ++k) image[offset + k] = static_cast<std::uint8_t>(value >> (8 * k));
}

std::uint32_t GetU16(const CQvSDisk::SectorImage& image, std::size_t offset) {
    return static_cast<std::uint32_t>(image[offset]) | (static_cast<std::uint32_t>(image[offset + 1]) << 8);
}

std::uint32_t GetU32(const CQvSDisk::SectorImage& image, std::size_t offset) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v |= static_cast<std::uint32_t>(image[offset + k]) << (8 * k);
    return v;
}

void PutText(CQvSDisk::SectorImage& image, std::size_t offset, const char* text, std::size_t length) {
    std::memcpy(image.data() + offset, text, length);
}

// The label field of a volume without a label; zero bytes there are not a valid label and
// file-system checkers rewrite them.
constexpr const char* kNoLabel = "NO NAME    ";

constexpr std::uint64_t kOver2GiB = 0x80000000ull;
constexpr std::uint64_t kFat32Threshold = 0x10000000ull;  // 256 MiB
constexpr std::uint32_t kMaxClusterBytes = 0x8000;

// A searched triple; the geometry record keeps S in 8 bits, C and H in 16.
struct Triple {
    std::uint32_t c = 0, h = 0, s = 0;
};

constexpr std::uint32_t kMaxCylinders = 1024;
constexpr std::uint32_t kMaxHeads = 256;
constexpr std::uint32_t kMaxSectors = 63;

}  // namespace

const std::array<std::uint8_t, 48>& CQvSDisk::BootStub() {
    // cli; jmp over the text; xor ax,ax; mov sp,7C00h; mov ss,ax; sti; int 18h; jmp $
    static const std::array<std::uint8_t, 48> stub = [] {
        std::array<std::uint8_t, 48> s{};
        const std::uint8_t head[] = {0xFA, 0xEB, 0x1D};
        static const char text[] = "Data volume, not a boot disk";  // 28 characters + NUL
        static_assert(sizeof(text) == 29, "the text block is 29 bytes");
        const std::uint8_t tail[] = {0x33, 0xC0, 0xBC, 0x00, 0x7C, 0x8E, 0xD0, 0xFB,
                                     0xCD, 0x18, 0xEB, 0xFE, 0x30, 0x39, 0x31, 0x33};
        std::memcpy(s.data(), head, 3);
        std::memcpy(s.data() + 3, text, 29);
        std::memcpy(s.data() + 32, tail, 16);
        return s;
    }();
    return stub;
}

CQvSDisk::CQvSDisk(std::uint32_t totalSectors, std::uint32_t sectorSize, std::uint32_t preference)
    : CQvBase("CQvDisk"), m_totalSectors(totalSectors), m_sectorSize(sectorSize) {
    QvResult r = ChooseFatType(preference);
    if (r == 0) r = ComputeGeometry();
    if (r == 0) r = BuildBootSector();
    if (r == 0) r = BuildMasterBootRecord();
    if (r == 0) r = BuildRootSize();
    m_lastError = r;
}

QvResult CQvSDisk::ChooseFatType(std::uint32_t preference) {
    const std::uint64_t bytes = static_cast<std::uint64_t>(m_totalSectors) * m_sectorSize;
    if (bytes > kOver2GiB) {
        m_fatType = kFat32;
    } else if (preference != 0 && bytes >= kFat32Threshold) {
        // A preference other than 1 or 2 stays as given and fails the boot sector step.
        m_fatType = static_cast<std::uint16_t>(preference > 0xFFFF ? 0xFFFF : preference);
    } else {
        m_fatType = kFat16;
    }
    return 0;
}

QvResult CQvSDisk::ComputeGeometry() {
    const std::uint32_t t = m_totalSectors;
    m_geometry.totalSectors = t;
    if (t >= kLargeMedium) {
        // Beyond what a CHS geometry can describe: one nominal track of 16 sectors, and the
        // whole medium as capacity (the partition then covers everything after the track).
        m_geometry.cylinders = 1;
        m_geometry.heads = 1;
        m_geometry.sectorsPerTrack = 16;
        m_geometry.capacity = t;
        m_geometry.remainder = 0;
        return 0;
    }

    // Visiting order: S fastest, then H, then C. The first pass accepts only an even number of
    // sectors per track, the second any.
    Triple found;
    bool done = false;
    for (int pass = 0; pass < 2 && !done; ++pass) {
        const bool evenOnly = pass == 0;
        std::uint32_t best = 0x7FFFFFFF;
        bool haveCandidate = false;
        Triple candidate;
        for (std::uint32_t c = 1; c <= kMaxCylinders && !done; ++c) {
            for (std::uint32_t h = 1; h <= kMaxHeads && !done; ++h) {
                const std::uint32_t ch = c * h;
                // Triples whose product stays below T are passed over; start at the first S
                // that reaches T.
                std::uint32_t s = (t + ch - 1) / ch;
                if (s == 0) s = 1;
                for (; s <= kMaxSectors; ++s) {
                    const std::uint32_t p = ch * s;
                    if (p == t && (!evenOnly || s % 2 == 0)) {
                        found = {c, h, s};
                        done = true;
                        break;
                    }
                    Triple pred;
                    if (s > 1) {
                        pred = {c, h, s - 1};
                    } else if (h > 1) {
                        pred = {c, h - 1, kMaxSectors};
                    } else if (c > 1) {
                        pred = {c - 1, kMaxHeads, kMaxSectors};
                    } else {
                        return QV_E_BAD_GEOMETRY;
                    }
                    const std::uint32_t shortfall = t - pred.c * pred.h * pred.s;
                    if (shortfall < best && (!evenOnly || pred.s % 2 == 0)) {
                        best = shortfall;
                        candidate = pred;
                        haveCandidate = true;
                    }
                }
            }
        }
        if (!done && haveCandidate) {
            found = candidate;
            done = true;
        }
    }
    if (!done) return QV_E_BAD_GEOMETRY;  // not reachable: the second pass always finds one

    m_geometry.cylinders = static_cast<std::uint16_t>(found.c);
    m_geometry.heads = static_cast<std::uint16_t>(found.h);
    m_geometry.sectorsPerTrack = static_cast<std::uint8_t>(found.s);
    m_geometry.capacity = found.c * found.h * found.s;
    m_geometry.remainder = t - m_geometry.capacity;
    return 0;
}

QvResult CQvSDisk::BuildBootSector() {
    bool typeChanged = false;
    QvResult r = BuildBootSectorAttempt(typeChanged);
    if (r != 0 && typeChanged) r = BuildBootSectorAttempt(typeChanged);
    return r;
}

QvResult CQvSDisk::BuildBootSectorAttempt(bool& typeChanged) {
    typeChanged = false;
    m_bootSector.fill(0);
    m_fsInfo.fill(0);
    m_bootSector2.fill(0);

    const bool fat16 = m_fatType == kFat16;
    const bool fat32 = m_fatType == kFat32;
    if (!fat16 && !fat32) return QV_E_CALC_GEOMETRY;
    // Sector sizes a FAT volume can have, with room for the 512-byte images in one sector.
    const std::uint32_t ss = m_sectorSize;
    if (ss < 512 || ss > kMaxClusterBytes || (ss & (ss - 1)) != 0) return QV_E_CALC_GEOMETRY;

    const std::uint32_t s = m_geometry.sectorsPerTrack;
    const std::uint32_t u = m_geometry.capacity - s;
    const std::uint32_t reserved = fat16 ? kFat16Reserved : kFat32Reserved;
    const std::uint32_t rootEntries = fat16 ? kFat16RootEntries : 0;

    m_bootSector[0] = 0xEB;
    m_bootSector[1] = 0x3E;
    m_bootSector[2] = 0x90;
    PutText(m_bootSector, 3, "MSWIN4.1", 8);
    PutU16(m_bootSector, 11, ss);
    PutU16(m_bootSector, 14, reserved);
    m_bootSector[16] = 2;
    PutU16(m_bootSector, 17, rootEntries);
    const std::uint32_t total16 = (fat16 && u < 0x10000) ? u : 0;
    PutU16(m_bootSector, 19, total16);
    m_bootSector[21] = 0xF8;
    PutU16(m_bootSector, 24, s);
    PutU16(m_bootSector, 26, m_geometry.heads);
    PutU32(m_bootSector, 28, s);
    PutU32(m_bootSector, 32, total16 == 0 ? u : 0);
    if (fat16) {
        m_bootSector[36] = 0x80;
        m_bootSector[38] = 0x29;
        PutText(m_bootSector, 43, kNoLabel, 11);
        PutText(m_bootSector, 54, "FAT16   ", 8);
    } else {
        PutU16(m_bootSector, 40, 0);
        PutU16(m_bootSector, 42, 0);
        PutU32(m_bootSector, 44, 2);
        PutU16(m_bootSector, 48, 1);
        PutU16(m_bootSector, 50, 6);
        m_bootSector[64] = 0x80;
        m_bootSector[66] = 0x29;
        PutText(m_bootSector, 71, kNoLabel, 11);
        PutText(m_bootSector, 82, "FAT32   ", 8);
    }
    m_bootSector[510] = 0x55;
    m_bootSector[511] = 0xAA;

    const std::uint32_t rootSectors = (rootEntries * 32 + ss - 1) / ss;
    const std::uint32_t minClusters = fat16 ? kFat16MinClusters : kFat32MinClusters;
    const std::uint32_t maxCluster = kMaxClusterBytes / ss;

    // Sectors per FAT for a cluster size: the FAT formula for two FATs.
    auto fatSize = [&](std::uint32_t c) -> std::uint32_t {
        const std::uint32_t d = u > rootSectors + reserved ? u - rootSectors - reserved : 0;
        std::uint32_t divisor = c * 256 + 2;
        if (fat32) divisor /= 2;
        return static_cast<std::uint32_t>((static_cast<std::uint64_t>(d) + divisor - 1) / divisor);
    };

    std::uint32_t cluster = 0;
    std::uint32_t fatSectors = 0;
    for (std::uint32_t c = maxCluster; c >= 1; c /= 2) {
        const std::uint32_t n = u / c;
        if (n < minClusters) continue;
        if (fat16 && n >= kFat32MinClusters) {
            // Too many clusters for FAT16: the medium needs FAT32.
            m_fatType = kFat32;
            typeChanged = true;
            return QV_E_CALC_GEOMETRY;
        }
        // The cluster count left after the reserved area, the FATs and the root must still be
        // one that readers take for this FAT type; otherwise try the next smaller cluster.
        const std::uint32_t f = fatSize(c);
        const std::uint64_t overhead = static_cast<std::uint64_t>(reserved) + 2ull * f + rootSectors;
        const std::uint64_t real = overhead < u ? (u - overhead) / c : 0;
        if (real >= minClusters) {
            cluster = c;
            fatSectors = f;
            break;
        }
    }
    if (cluster == 0) return QV_E_CALC_GEOMETRY;

    m_bootSector[13] = static_cast<std::uint8_t>(cluster);
    if (fat16) {
        PutU16(m_bootSector, 22, fatSectors);
    } else {
        PutU32(m_bootSector, 36, fatSectors);
        PutU32(m_fsInfo, 0, 0x41615252);
        PutU32(m_fsInfo, 484, 0x61417272);
        PutU32(m_fsInfo, 488, 0xFFFFFFFF);
        PutU32(m_fsInfo, 492, 0xFFFFFFFF);
        PutU32(m_fsInfo, 508, 0xAA550000);
        m_bootSector2[510] = 0x55;
        m_bootSector2[511] = 0xAA;
    }
    return 0;
}

QvResult CQvSDisk::EncodeChs(std::uint64_t target, std::uint8_t* out) const {
    // Position numbers count from cylinder 0, head 0, sector 1 = 1, sector fastest:
    // (cylinder * H + head) * S + sector. The number is therefore the LBA plus one.
    const std::uint64_t s = m_geometry.sectorsPerTrack;
    const std::uint64_t h = m_geometry.heads;
    const std::uint64_t c = m_geometry.cylinders;
    if (target == 0 || s == 0 || h == 0 || target > c * h * s) {
        // Beyond the geometry: the marker that tells readers to use the LBA fields.
        out[0] = 0xFE;
        out[1] = 0xFF;
        out[2] = 0xFF;
        return 0;
    }
    const std::uint64_t index = target - 1;
    const std::uint64_t sector = index % s + 1;
    const std::uint64_t head = (index / s) % h;
    const std::uint64_t cylinder = index / s / h;
    out[0] = static_cast<std::uint8_t>(head);
    out[1] = static_cast<std::uint8_t>((sector & 0x3F) | ((cylinder >> 2) & 0xC0));
    out[2] = static_cast<std::uint8_t>(cylinder & 0xFF);
    return 0;
}

QvResult CQvSDisk::BuildMasterBootRecord() {
    m_mbr.fill(0);
    const auto& stub = BootStub();
    std::memcpy(m_mbr.data(), stub.data(), stub.size());

    const std::uint32_t s = m_geometry.sectorsPerTrack;
    const std::uint32_t u = m_geometry.capacity - s;
    m_mbr[446] = 0x80;
    // The partition's first sector is disk sector S, whatever the sector size.
    QvResult r = EncodeChs(static_cast<std::uint64_t>(s) + 1, &m_mbr[447]);
    if (r != 0) return r;
    m_mbr[450] = m_fatType == kFat16 ? 0x06 : 0x0B;
    r = EncodeChs(static_cast<std::uint64_t>(s) + u, &m_mbr[451]);
    if (r != 0) return r;
    PutU32(m_mbr, 454, s);
    PutU32(m_mbr, 458, u);
    m_mbr[510] = 0x55;
    m_mbr[511] = 0xAA;
    return 0;
}

QvResult CQvSDisk::BuildRootSize() {
    if (m_fatType == kFat16) {
        m_rootSectors = kFat16RootEntries * 32 / m_sectorSize;
    } else if (m_fatType == kFat32) {
        m_rootSectors = m_bootSector[13];
    } else {
        return QV_E_CALC_GEOMETRY;
    }
    return 0;
}

std::uint32_t CQvSDisk::GetHiddenSectors() const { return GetU32(m_bootSector, 28); }

std::uint32_t CQvSDisk::GetPartitionSectors() const {
    const std::uint32_t total16 = GetU16(m_bootSector, 19);
    return total16 != 0 ? total16 : GetU32(m_bootSector, 32);
}

std::uint32_t CQvSDisk::GetClusterSize() const { return m_bootSector[13]; }

std::uint32_t CQvSDisk::GetReservedSectors() const { return GetU16(m_bootSector, 14); }

std::uint32_t CQvSDisk::GetFatSectors() const {
    return m_fatType == kFat32 ? GetU32(m_bootSector, 36) : GetU16(m_bootSector, 22);
}

std::uint32_t CQvSDisk::GetFatCount() const { return m_bootSector[16]; }

std::uint32_t CQvSDisk::GetClusterCount() const {
    const std::uint32_t c = GetClusterSize();
    if (c == 0 || m_sectorSize == 0) return 0;
    const std::uint64_t root = (GetU16(m_bootSector, 17) * 32ull + m_sectorSize - 1) / m_sectorSize;
    const std::uint64_t overhead =
        GetReservedSectors() + static_cast<std::uint64_t>(GetFatCount()) * GetFatSectors() + root;
    const std::uint64_t u = GetPartitionSectors();
    return overhead < u ? static_cast<std::uint32_t>((u - overhead) / c) : 0;
}

std::size_t CQvSDisk::GetFatStartLength() const {
    if (m_fatType == kFat16) return 4;
    if (m_fatType == kFat32) return 12;
    return 0;
}

QvResult CQvSDisk::FillFatStart(std::span<std::uint8_t> fat) const {
    static const std::uint8_t fat16Start[] = {0xF8, 0xFF, 0xFF, 0xFF};
    static const std::uint8_t fat32Start[] = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF,
                                              0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};
    const std::uint8_t* start = nullptr;
    std::size_t length = 0;
    if (m_fatType == kFat16) {
        start = fat16Start;
        length = sizeof(fat16Start);
    } else if (m_fatType == kFat32) {
        start = fat32Start;
        length = sizeof(fat32Start);
    } else {
        return QV_E_BAD_FILE_SYSTEM;
    }
    if (fat.size() < length) return QV_E_DATA_TOO_LARGE;
    std::memcpy(fat.data(), start, length);
    return 0;
}
