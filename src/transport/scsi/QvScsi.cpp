#include "transport/scsi/QvScsi.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "transport/ddi/QvDdiApi.h"
#include "transport/ddi/QvDdiCommands.h"
#include "foundation/QvGlobals.h"

namespace {
// Message of a vendor sense code that the device error table does not know.
constexpr std::uint32_t kUndefinedSenseMessage = 3621;
constexpr const char* kUndefinedSenseText = "Device reported an undefined sense code";
constexpr std::uint8_t kVendorSenseKey = 9;
}  // namespace

CQvScsi::CQvScsi(const char* objectName, CQvOwner* owner) : CQvBase(objectName), m_owner(owner) {}

CQvScsi::~CQvScsi() = default;

void CQvScsi::RecordAndClear(QvResult code, std::int32_t systemError) {
    m_lastError = code;
    m_systemError = systemError;
    if (m_owner) {
        if (CQvError* error = m_owner->GetError()) error->Record(*this);
    }
    m_lastError = 0;
    m_systemError = 0;
}

void CQvScsi::MarkClosed() {
    if (m_handle != qvplat::kInvalidHandle) (void)g_globals.Storage().Close(m_handle);
    m_handle = qvplat::kInvalidHandle;
}

void CQvScsi::SaveSense(const std::uint8_t* sense, std::uint32_t length) {
    length = std::min<std::uint32_t>(length, qvplat::spt::kSenseRoom);
    std::unique_ptr<CQvByteArray> copy(new (std::nothrow) CQvByteArray(sense, sense ? length : 0));
    if (!copy || copy->GetLastError() != QV_OK) return;  // the previous sense stays
    m_lastSense = std::move(copy);
}

std::string CQvScsi::DescribeSense() const {
    if (!m_lastSense || m_lastSense->GetCount() == 0) return {};
    const std::string bytes = m_lastSense->ToHexText();
    std::uint8_t key = 0;
    if (m_lastSense->GetBytes(&key, 1, 2) != QV_OK || key != kVendorSenseKey) return bytes;

    CQvBaseToResource* resource = m_owner ? m_owner->GetResource() : nullptr;
    std::string text;
    std::uint16_t code = 0;
    if (m_lastSense->GetCount() >= 14 && m_lastSense->GetUShortBE(code, 12) == QV_OK) {
        if (!resource) return bytes;
        if (resource->GetDeviceErrorText(code, text) != QV_E_UNKNOWN_DEVICE_CODE) return text;
        // The resource layer gave the undefined-code message; the bytes tell what came.
        if (text.empty()) text = kUndefinedSenseText;
        return text + "\n" + bytes;
    }
    // A vendor sense too short to carry a code is as undefined as an unknown one.
    if (!resource || resource->GetString(kUndefinedSenseMessage, text) != QV_OK || text.empty())
        text = kUndefinedSenseText;
    return text + "\n" + bytes;
}

QvResult CQvScsi::SendDdiCommand(CQvDdiApi& command) {
    (void)command.PrepareCdb();
    CQvByteArray response(command.m_responseLength);
    if (response.GetLastError() != QV_OK) return QV_E_NO_MEMORY;
    const QvResult r = SendCommand(command.m_cdb, command.m_cdbLength, command.IsDataOut(), response,
                                   command.m_timeout);
    if (r != QV_OK) return r;
    if (command.IsDataOut()) return QV_OK;
    return command.ProcessResponse(response);
}

QvResult CQvScsi::SendDataCommand(CQvDdiApi& command, const std::uint8_t* dataOut, std::uint8_t* dataIn,
                                  std::uint32_t length, std::uint32_t& received) {
    received = 0;
    (void)command.PrepareCdb();
    const std::uint32_t block = std::min(command.m_cdbLength, command.m_cdb.GetCount());
    CQvByteArray cdb(command.m_cdb.GetData(), block);
    if (cdb.GetLastError() != QV_OK) return QV_E_NO_MEMORY;
    if (dataOut && length) {
        CQvByteArray full(0);
        if (full.ResizeForOverwrite(block + length) != QV_OK) return QV_E_NO_MEMORY;
        if (block) std::memcpy(full.GetData(), cdb.GetData(), block);
        std::memcpy(full.GetData() + block, dataOut, length);
        cdb = std::move(full);
    }
    CQvByteArray response(dataIn ? length : 0);
    if (response.GetLastError() != QV_OK) return QV_E_NO_MEMORY;
    const QvResult r = SendCommand(cdb, block, command.IsDataOut(), response, command.m_timeout);
    if (r != QV_OK) return r;
    if (dataIn) {
        received = std::min(response.GetCount(), length);
        if (received) std::memcpy(dataIn, response.GetData(), received);
    }
    return QV_OK;
}

QvResult CQvScsi::WriteSectors(const CQvByteArray& data, std::uint32_t count, std::uint64_t startSector,
                               std::uint32_t sectorSize) {
    const std::uint64_t bytes = static_cast<std::uint64_t>(count) * sectorSize;
    if (bytes > data.GetCount()) return QV_E_DATA_TOO_LARGE;
    if (startSector > 0xFFFFFFFFull || count > 0xFFFF) return QV_E_BAD_REQUEST;
    CQvWrite command(static_cast<std::uint32_t>(startSector), static_cast<std::uint16_t>(count), sectorSize);
    if (command.GetLastError() != QV_OK) return command.GetLastError();
    CQvByteArray payload(data.GetData(), static_cast<std::uint32_t>(bytes));
    const QvResult set = command.SetData(payload);
    if (set != QV_OK) return set;
    return SendDdiCommand(command);
}

QvResult CQvScsi::ReadSectors(CQvByteArray& out, std::uint32_t count, std::uint64_t startSector,
                              std::uint32_t sectorSize) {
    const std::uint64_t bytes = static_cast<std::uint64_t>(count) * sectorSize;
    if (bytes > out.GetCount()) return QV_E_DATA_TOO_LARGE;
    if (startSector > 0xFFFFFFFFull || count > 0xFFFF) return QV_E_BAD_REQUEST;
    CQvRead command(static_cast<std::uint32_t>(startSector), static_cast<std::uint16_t>(count), sectorSize);
    if (command.GetLastError() != QV_OK) return command.GetLastError();
    const QvResult r = SendDdiCommand(command);
    if (r != QV_OK) return r;
    const CQvByteArray* reply = command.GetResponse();
    if (!reply || reply->GetCount() < bytes) return QV_E_INCOMPLETE_DATA;
    return command.GetData(out);
}

QvResult CQvScsi::SetDriveLayout(const qvplat::DiskGeometry&, std::uint32_t, std::uint8_t, std::uint32_t) {
    return QV_OK;
}

QvResult CQvScsi::GetDriveLayout(qvplat::DriveLayout&) { return QV_OK; }

QvResult CQvScsi::OpenPhysicalDrive(std::uint16_t, std::uint16_t) { return QV_OK; }
