#include "device/mtp/QvMtpDevice.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "foundation/QvFormat.h"
#include "foundation/QvGlobals.h"
#include "platform/QvPlatform.h"
#include "platform/QvLittleEndian.h"

namespace {

constexpr std::uint16_t kOpChipReset = 0x97F1;
constexpr std::uint16_t kOpEraseBootManager = 0x97F2;
constexpr std::uint16_t kOpResetToRecovery = 0x97F3;
constexpr std::uint16_t kOpResetToUpdater = 0x97F4;
constexpr std::uint16_t kOpGetUpdaterNandVersion = 0x97F5;
constexpr std::uint16_t kResponseOk = 0x2001;
constexpr std::uint32_t kNoDataPhase = 3;

using qvle::Get32;
using qvle::Put16;
using qvle::Put32;

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string TrimTrailingBlanks(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

}  // namespace

// The packed little-endian command record of one vendor operation (34 bytes).
std::vector<std::uint8_t> QvBuildMtpCommandRecord(std::uint16_t opcode, const std::vector<std::uint32_t>& params) {
    std::vector<std::uint8_t> record(34, 0);
    Put16(&record[0], opcode);
    Put32(&record[2], static_cast<std::uint32_t>(params.size()));
    for (std::size_t i = 0; i < params.size() && i < 5; ++i) Put32(&record[6 + 4 * i], params[i]);
    Put32(&record[26], kNoDataPhase);
    Put32(&record[30], 0);
    return record;
}

struct CQvMtpDevice::Impl {
    qvplat::Handle device = qvplat::kInvalidHandle;

    // 0 when the call was carried and the response code is OK; -5 otherwise.
    QvResult Send(std::uint16_t opcode, const std::vector<std::uint32_t>& params, std::uint8_t* response30) {
        if (device == qvplat::kInvalidHandle) return QV_E_NOT_SUPPORTED;
        const std::vector<std::uint8_t> command = QvBuildMtpCommandRecord(opcode, params);
        std::uint8_t local[30] = {};
        std::uint8_t* response = response30 ? response30 : local;
        std::fill(response, response + 30, 0);
        const int r = g_globals.Mtp().SendCommand(device, command.data(), response);
        if (r != 0) return QV_E_NOT_SUPPORTED;
        const std::uint16_t code = static_cast<std::uint16_t>(response[0] | response[1] << 8);
        return code == kResponseOk ? QV_OK : QV_E_NOT_SUPPORTED;
    }
};

CQvMtpDevice::CQvMtpDevice(const std::string& manufacturer, std::uint16_t vendorId, std::uint16_t productId)
    : m_impl(new Impl) {
    qvplat::IMtp& mtp = g_globals.Mtp();
    std::vector<qvplat::MtpDeviceEntry> devices;
    if (mtp.Enumerate(devices) != 0) return;
    const std::string wantedMaker = Lower(manufacturer);
    const std::string vidPid = Lower(QvFormat("Vid_%04x&Pid_%04x", vendorId, productId));
    for (const qvplat::MtpDeviceEntry& entry : devices) {
        if (Lower(TrimTrailingBlanks(entry.manufacturer)) != wantedMaker) continue;
        // A device of the maker that cannot carry vendor operations ends the search.
        if (!entry.offersVendorCommands) return;
        if (Lower(entry.canonicalName).find(vidPid) == std::string::npos) continue;
        qvplat::Handle handle = qvplat::kInvalidHandle;
        if (mtp.Open(entry.id, handle) != 0) return;
        m_impl->device = handle;
        return;
    }
}

CQvMtpDevice::~CQvMtpDevice() {
    if (m_impl->device != qvplat::kInvalidHandle) g_globals.Mtp().Close(m_impl->device);
}

bool CQvMtpDevice::IsConnected() const { return m_impl->device != qvplat::kInvalidHandle; }

QvResult CQvMtpDevice::ResetToRecovery() { return m_impl->Send(kOpResetToRecovery, {}, nullptr); }

QvResult CQvMtpDevice::ResetToUpdater() {
    if (!IsConnected()) return QV_E_NOT_SUPPORTED;
    return m_impl->Send(kOpResetToUpdater, {0}, nullptr);
}

QvResult CQvMtpDevice::EraseBootManagerAndReset() {
    m_impl->Send(kOpEraseBootManager, {}, nullptr);
    m_impl->Send(kOpChipReset, {}, nullptr);
    return 1;
}

QvResult CQvMtpDevice::GetUpdaterVersion(CQvVersionInfo& version) {
    std::uint8_t response[30] = {};
    const QvResult r = m_impl->Send(kOpGetUpdaterNandVersion, {0xFE, 7}, response);
    if (r != QV_OK) return r;
    version.SetMajor(Get32(&response[6]), false);
    version.SetMinor(Get32(&response[10]), false);
    version.SetRevision(Get32(&response[14]), false);
    return QV_OK;
}
