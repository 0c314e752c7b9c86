#include "media/QvFormatter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/QvChecked.h"
#include "foundation/QvGlobals.h"
#include "foundation/QvOwner.h"
#include "foundation/QvProgress.h"
#include "platform/QvHostFile.h"

namespace {

constexpr std::uint32_t kTransferBytes = 65536;
constexpr std::uint32_t kLabelNameLength = 11;  // the name field of a directory entry
constexpr std::uint8_t kAttrVolumeLabel = 0x08;

}  // namespace

CQvFormatter::CQvFormatter(CQvOwner* updater, CQvFormatterLink* link)
    : CQvBase("CQvFormatter"), m_updater(updater), m_link(link), m_osKind(g_globals.GetOsKind()) {}

std::uint32_t CQvFormatter::GetChunk() const {
    if (m_sectorSize == 0) return 1;
    return std::max<std::uint32_t>(1, kTransferBytes / m_sectorSize);
}

void CQvFormatter::BeginOperation(std::int32_t operation, std::int32_t range) {
    if (CQvProgress* progress = m_updater ? m_updater->GetProgress() : nullptr)
        progress->BeginOperation(operation, range);
}

void CQvFormatter::Step(std::int32_t count) {
    if (CQvProgress* progress = m_updater ? m_updater->GetProgress() : nullptr) progress->Step(count);
}

QvResult CQvFormatter::WriteVerifySectors(CQvByteArray& data, std::uint32_t position) {
    const std::uint32_t count = data.GetCount() / m_sectorSize;
    QvResult r = m_link->WriteVolumeSectors(data, count, position, m_sectorSize);
    if (r != 0) return r;
    Step(1);
    CQvByteArray readBack(data.GetCount());
    if (readBack.GetLastError() != 0) return readBack.GetLastError();
    r = m_link->ReadVolumeSectors(readBack, count, position, m_sectorSize);
    if (r != 0) return r;
    Step(1);
    return data.Differs(readBack) ? QV_E_VERIFY_FAILED : QV_OK;
}

QvResult CQvFormatter::WriteSectorImage(const CQvSDisk::SectorImage& image, std::uint32_t& position,
                                        std::int32_t operation) {
    BeginOperation(operation, 2);
    CQvByteArray sector(m_sectorSize);
    if (sector.GetLastError() != 0) return sector.GetLastError();
    QvResult r = sector.SetBytes(image.data(), static_cast<std::uint32_t>(image.size()), 0);
    if (r != 0) return r;
    r = WriteVerifySectors(sector, position);
    if (r != 0) return r;
    position += 1;
    return 0;
}

QvResult CQvFormatter::WriteZeroSectors(std::uint32_t count, std::uint32_t& position) {
    const std::uint32_t chunk = GetChunk();
    const std::uint32_t full = count / chunk;
    const std::uint32_t rest = count % chunk;
    BeginOperation(QvOp::WritingHiddenSectors, static_cast<std::int32_t>(full * 2 + 2));
    if (full > 0) {
        CQvByteArray zeros(chunk * m_sectorSize);
        if (zeros.GetLastError() != 0) return zeros.GetLastError();
        for (std::uint32_t i = 0; i < full; ++i) {
            QvResult r = WriteVerifySectors(zeros, position);
            if (r != 0) return r;
            position += chunk;
        }
    }
    if (rest > 0) {
        CQvByteArray zeros(rest * m_sectorSize);
        if (zeros.GetLastError() != 0) return zeros.GetLastError();
        QvResult r = WriteVerifySectors(zeros, position);
        if (r != 0) return r;
        position += rest;
    }
    return 0;
}

QvResult CQvFormatter::WriteFats(const CQvSDisk& layout, std::uint32_t& position) {
    const std::uint32_t fatSectors = layout.GetFatSectors();
    const std::uint32_t fatCount = layout.GetFatCount();
    const std::uint32_t chunk = GetChunk();
    const std::uint32_t full = fatSectors / chunk;
    const std::uint32_t rest = fatSectors % chunk;

    // The first chunk of each FAT carries the FAT start; every other chunk is zero.
    const std::uint32_t firstSectors = full > 0 ? chunk : rest;
    CQvByteArray first(firstSectors * m_sectorSize);
    if (first.GetLastError() != 0) return first.GetLastError();
    if (firstSectors > 0) {
        QvResult r = layout.FillFatStart(std::span<std::uint8_t>(first.GetData(), first.GetCount()));
        if (r != 0) return r;
    }

    for (std::uint32_t i = 1; i <= fatCount; ++i) {
        if (CQvProgress* progress = m_updater ? m_updater->GetProgress() : nullptr)
            progress->BeginDriveOperation(QvOp::DriveFormatterStep, static_cast<std::int32_t>(full * 2 + 2),
                                          static_cast<std::int32_t>(i));
        bool carried = false;
        if (full > 0) {
            CQvByteArray zeros(chunk * m_sectorSize);
            if (zeros.GetLastError() != 0) return zeros.GetLastError();
            for (std::uint32_t c = 0; c < full; ++c) {
                QvResult r = WriteVerifySectors(carried ? zeros : first, position);
                if (r != 0) return r;
                carried = true;
                position += chunk;
            }
        }
        if (rest > 0) {
            CQvByteArray zeros(rest * m_sectorSize);
            if (zeros.GetLastError() != 0) return zeros.GetLastError();
            QvResult r = WriteVerifySectors(carried ? zeros : first, position);
            if (r != 0) return r;
            position += rest;
        }
    }
    return 0;
}

QvResult CQvFormatter::WriteRootDirectory(std::uint32_t sectors, std::uint32_t& position, const std::uint8_t* label,
                                          std::uint32_t labelLength, std::uint16_t fatType) {
    (void)fatType;  // the root's place and size come from the layout for both types
    const std::uint32_t chunk = GetChunk();
    const std::uint32_t full = sectors / chunk;
    const std::uint32_t rest = sectors % chunk;
    BeginOperation(QvOp::WritingDirectory, static_cast<std::int32_t>(full * 2 + 2));

    bool first = true;
    auto writeChunk = [&](std::uint32_t count) -> QvResult {
        CQvByteArray data(count * m_sectorSize);
        if (data.GetLastError() != 0) return data.GetLastError();
        if (first) {
            // The label entry: the name bytes as given (never more than the name field, so a
            // long label cannot run into the attribute byte or past the entry) and the
            // volume-label attribute.
            const std::uint32_t n = label ? std::min(labelLength, kLabelNameLength) : 0;
            if (n > 0) {
                QvResult r = data.SetBytes(label, n, 0);
                if (r != 0) return r;
            }
            if (data.GetCount() > 11) data.SetAt(11, kAttrVolumeLabel);
            first = false;
        }
        QvResult r = WriteVerifySectors(data, position);
        if (r != 0) return r;
        position += count;
        return 0;
    };
    for (std::uint32_t i = 0; i < full; ++i) {
        QvResult r = writeChunk(chunk);
        if (r != 0) return r;
    }
    if (rest > 0) return writeChunk(rest);
    return 0;
}

QvResult CQvFormatter::ReopenVolume() {
    QvResult r = m_link->Unlock(0);
    if (r == 0) r = m_link->Close();
    if (r == 0) r = m_link->Open();
    if (r == 0) r = m_link->Lock(0);
    return r;
}

QvResult CQvFormatter::Format(bool mediaErased, const std::uint8_t* label, std::uint32_t labelLength,
                              std::uint16_t position) {
    if (!m_link) return QV_E_NULL_DRIVE;

    std::uint32_t lastLba = 0;
    std::uint32_t blockLength = 0;
    QvResult r = m_link->ReadCapacity(lastLba, blockLength);
    Step(1);
    if (r != 0) return r;

    m_sectorSize = blockLength;
    // A last LBA of 0xFFFFFFFF would wrap the count to 0; the layout counts 32 bits.
    const std::uint32_t totalSectors = lastLba == 0xFFFFFFFFu ? lastLba : lastLba + 1;

    std::uint32_t choice = m_link->GetFileSystemChoice();
    if (choice == 0 && m_updater) {
        // "fat16" on the command line: an automatic choice acts as FAT16 preferred.
        if (CQvBaseToCmdLineProcessor* cmdLine = m_updater->GetCmdLine(); cmdLine && cmdLine->IsFat16Forced())
            choice = 1;
    }
    CQvSDisk layout(totalSectors, m_sectorSize, choice);
    Step(1);
    if (layout.GetLastError() != 0) return layout.GetLastError();
    const std::uint32_t hidden = layout.GetHiddenSectors();

    // From the volume to the whole disk, and the partition table the layout needs.
    r = m_link->Unlock(0);
    if (r != 0) return r;
    r = m_link->Close();
    if (r != 0) return r;
    r = m_link->OpenPhysicalDrive(position, m_link->GetDeviceMode() == kUpdaterMode ? 1 : 0);
    if (r != 0) return r;
    r = m_link->Lock(0);
    if (r != 0) return r;
    qvplat::DiskGeometry geometry;
    r = m_link->GetDriveGeometry(geometry);
    if (r != 0) return r;
    // The same partition type and size as the master boot record written below.
    const std::uint8_t partitionType = layout.GetMbr()[0x1BE + 4];
    r = m_link->SetDriveLayout(geometry, hidden, partitionType, layout.GetPartitionSectors());
    if (r != 0) return r;

    std::uint32_t pos = 0;
    r = WriteSectorImage(layout.GetMbr(), pos, QvOp::WritingMbr);
    if (r != 0) return r;
    r = WriteZeroSectors(hidden - 1, pos);
    if (r != 0) return r;

    if (m_osKind == 2 || m_osKind == 3) {
        // Sector 0 of the reopened volume is the partition's first sector.
        r = ReopenVolume();
        if (r != 0) return r;
        pos = 0;
    }

    BeginOperation(QvOp::Formatting, 2);
    g_globals.Clock().SleepMs(100);
    r = WriteSectorImage(layout.GetBootSector(), pos, QvOp::WritingPbs);
    if (r != 0) return r;

    if (m_osKind == 7 || m_osKind == 8) {
        // The volume is reopened after its boot sector; go on with the sector after it.
        r = ReopenVolume();
        if (r != 0) return r;
        pos = 1;
    }

    const std::uint16_t fatType = layout.GetFatType();
    if (fatType == CQvSDisk::kFat32) {
        // The rest of the reserved area: FSInfo, third sector, three zero sectors, the backup
        // copies of all three at sector 6, then zeros up to the first FAT.
        if ((r = WriteSectorImage(layout.GetFsInfo(), pos, QvOp::WritingPbs)) != 0) return r;
        if ((r = WriteSectorImage(layout.GetBootSector2(), pos, QvOp::WritingPbs)) != 0) return r;
        if ((r = WriteZeroSectors(3, pos)) != 0) return r;
        if ((r = WriteSectorImage(layout.GetBootSector(), pos, QvOp::WritingPbs)) != 0) return r;
        if ((r = WriteSectorImage(layout.GetFsInfo(), pos, QvOp::WritingPbs)) != 0) return r;
        if ((r = WriteSectorImage(layout.GetBootSector2(), pos, QvOp::WritingPbs)) != 0) return r;
        if ((r = WriteZeroSectors(layout.GetReservedSectors() - 9, pos)) != 0) return r;
    }

    r = WriteFats(layout, pos);
    if (r != 0) return r;
    r = WriteRootDirectory(layout.GetRootSectors(), pos, label, labelLength, fatType);
    if (r != 0) return r;

    r = m_link->ReleaseVolume(mediaErased ? 1 : 0);
    if (r != 0 && !mediaErased) return r;
    return 0;
}

QvResult CQvFormatter::WriteImage() {
    if (!m_link) return QV_E_NULL_DRIVE;

    std::uint32_t lastLba = 0;
    std::uint32_t blockLength = 0;
    QvResult r = m_link->ReadCapacity(lastLba, blockLength);
    if (r != 0) return r;
    // The block length sizes the transfer and read-back buffers: only one a device can have.
    if (!qvchk::IsSectorSize(blockLength)) {
        if (m_updater)
            m_updater->LogF("  The data drive reports a block length of 0x%x(%u) bytes; refused.", blockLength,
                            blockLength);
        return QV_E_BAD_DISK_INFO;
    }
    m_sectorSize = blockLength;
    const std::uint64_t driveSectors = static_cast<std::uint64_t>(lastLba) + 1;

    // The image always goes to the player's second data drive.
    r = m_link->OpenPhysicalDrive(1, m_link->GetDeviceMode() == kUpdaterMode ? 1 : 0);
    if (r != 0) return r;
    r = m_link->Lock(0);
    if (r != 0) return r;

    // The image is read only from a regular file, never through a link.
    qvhost::Reader file;
    const std::string imagePath = m_link->GetRecoverImagePath();
    const int opened = imagePath.empty() ? ENOENT : file.Open(imagePath);
    if (opened == EISDIR || opened == EINVAL) return QV_E_READ_FIRMWARE_FILE;
    if (opened != 0) return QV_E_OPEN_FIRMWARE_FILE;
    const std::uint64_t length = file.Size();

    const std::uint32_t chunk = GetChunk();
    const std::uint64_t chunkBytes = static_cast<std::uint64_t>(chunk) * m_sectorSize;
    const std::uint64_t sectorsNeeded = (length + m_sectorSize - 1) / m_sectorSize;
    if (sectorsNeeded > driveSectors) return QV_E_DATA_TOO_LARGE;
    const std::uint64_t chunks = length / chunkBytes;
    // Whole chunks, then whatever is left (the last sector padded with zeros) as one more write.
    const std::uint64_t tailBytes = length - chunks * chunkBytes;
    BeginOperation(QvOp::LoadingContent, static_cast<std::int32_t>(chunks * 2 + 2));

    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(chunkBytes));
    std::uint32_t pos = 0;
    for (std::uint64_t i = 0; i < chunks; ++i) {
        if (file.ReadAt(i * chunkBytes, buffer.data(), buffer.size()) != 0) return QV_E_READ_FIRMWARE_FILE;
        CQvByteArray data(buffer.data(), static_cast<std::uint32_t>(chunkBytes));
        if (data.GetLastError() != 0) return data.GetLastError();
        r = WriteVerifySectors(data, pos);
        if (r != 0) return r;
        pos += chunk;
    }
    if (tailBytes > 0) {
        const std::uint32_t tailSectors = static_cast<std::uint32_t>((tailBytes + m_sectorSize - 1) / m_sectorSize);
        if (file.ReadAt(chunks * chunkBytes, buffer.data(), static_cast<std::size_t>(tailBytes)) != 0)
            return QV_E_READ_FIRMWARE_FILE;
        CQvByteArray data(tailSectors * m_sectorSize);
        if (data.GetLastError() != 0) return data.GetLastError();
        r = data.SetBytes(buffer.data(), static_cast<std::uint32_t>(tailBytes), 0);
        if (r != 0) return r;
        r = WriteVerifySectors(data, pos);
        if (r != 0) return r;
        pos += tailSectors;
    }

    r = m_link->ReleaseVolume(0);
    if (r != 0) return r;
    r = m_link->Unlock(0);
    if (r != 0) return r;
    return m_link->Close();
}
