#include "media/QvHiddenDataDrive.h"

#include <algorithm>

#include "foundation/QvChecked.h"
#include "foundation/QvProgress.h"
#include "platform/QvLittleEndian.h"


CQvHiddenDataDrive::CQvHiddenDataDrive(const char* objectName) : CQvSystemDrive(0, objectName) {
    m_janusHeader.fill(0);
    qvle::Put32(&m_janusHeader[16], 0x80071119u);
    qvle::Put32(&m_janusHeader[20], 0x19082879u);
    qvle::Put16(&m_janusHeader[24], 0x0100u);
    qvle::Put16(&m_janusHeader[26], 0x0014u);
    m_requestEntry.m_driveType = kQvDriveTypeHiddenData;
    m_deviceEntry.m_driveType = kQvDriveTypeHiddenData;
}

CQvHiddenDataDrive::~CQvHiddenDataDrive() = default;

bool CQvHiddenDataDrive::IsJanusDrive() const { return m_requestEntry.m_tag == kQvTagJanus; }

std::uint32_t CQvHiddenDataDrive::GetHeaderSectorCount() const {
    return static_cast<std::uint32_t>(m_janusHeader[28]) | static_cast<std::uint32_t>(m_janusHeader[29]) << 8 |
           static_cast<std::uint32_t>(m_janusHeader[30]) << 16 | static_cast<std::uint32_t>(m_janusHeader[31]) << 24;
}

QvResult CQvHiddenDataDrive::Initialize(CQvScsi* transport, CQvOwner* updater, const MediaAllocationEntry* deviceEntry,
                                        std::uint16_t romId) {
    if (IsJanusDrive()) {
        Bind(transport, updater, deviceEntry, romId);
        // In bytes: the player's size until this object wrote a header, then what it covered.
        const std::uint32_t written = GetHeaderSectorCount();
        if (written != 0) m_requestEntry.m_sizeInBytes = static_cast<std::uint64_t>(written) * m_sectorSize;
        return QV_OK;
    }
    const QvResult r = CQvSystemDrive::Initialize(transport, updater, deviceEntry, romId);
    if (r != QV_E_NO_FILE_NAME) return r;
    // No file configured: the drive has no component and nothing to write.
    m_component.reset();
    return QV_OK;
}

QvResult CQvHiddenDataDrive::Write(std::uint32_t& steps) {
    steps = 0;
    if (IsJanusDrive()) return WriteJanusHeader(steps);
    // A drive without a configured file has nothing to write.
    if (!m_component) return QV_OK;
    return CQvSystemDrive::Write(steps);
}

QvResult CQvHiddenDataDrive::WriteJanusHeader(std::uint32_t& steps) {
    if (const QvResult b = CheckBound()) return b;
    if (m_updater) m_updater->LogF(" Writing JANUS header info to Logical Drive %d.", m_deviceEntry.m_driveNumber);
    std::uint64_t count64 = 0;
    QvResult r = QuerySectorSize(m_sectorSize);
    if (r == QV_OK) r = QuerySectorCount(count64);
    if (r == QV_OK && m_sectorSize == 0) r = QV_E_SCSI_COMMAND;
    // The header counts the drive's sectors in 32 bits: a larger count is no drive of a player.
    std::uint32_t n = 0;
    if (r == QV_OK && !qvchk::Narrow(count64, n)) r = RefuseReply("a sector count of", count64);
    if (r != QV_OK) {
        Log("   FAIL");
        return r;
    }
    qvle::Put32(&m_janusHeader[28], n);
    const std::uint32_t k = ChunkSectors(m_sectorSize);
    const std::uint32_t full = n / k;
    const std::uint32_t rest = n % k;
    steps = full + (rest ? 1 : 0);
    BeginDriveOperation(QvOp::DriveJanusHeader, static_cast<std::int32_t>(steps));

    std::uint32_t s = 0;
    // One transfer buffer for the operation: erased bytes, with the header in the first chunk.
    CQvByteArray chunk(0);
    for (std::uint32_t i = 0; i <= full; ++i) {
        const std::uint32_t c = i < full ? k : rest;
        if (c == 0) break;
        r = chunk.ResizeForOverwrite(c * m_sectorSize);
        if (r == QV_OK) {
            chunk.Fill(0xFF);
            if (s == 0) chunk.SetBytes(m_janusHeader.data(), std::min<std::uint32_t>(kJanusHeaderSize, chunk.GetCount()), 0);
            r = WriteSectorsFrom(s, c, chunk.GetData());
        }
        if (r != QV_OK) {
            if (m_updater)
                m_updater->LogF("  (FAIL) Wrote 0x%x(%d) of 0x%x(%d) sectors.", s, static_cast<int>(s), n,
                                static_cast<int>(n));
            return r;
        }
        s += c;
        Step(1);
    }
    return QV_OK;
}
