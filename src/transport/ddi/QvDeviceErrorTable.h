// The player's own error codes (16-bit, from sense bytes 12-13 of a check condition whose
// sense key is 9) and the message id of each in the string tables.
//
// Header-only data, so that the text layer, which sits below the command set, can hold the
// table without linking the command objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "foundation/QvResult.h"

inline constexpr std::uint32_t kQvDeviceErrorFirstId = 3223;
inline constexpr std::uint32_t kQvDeviceErrorLastId = 3421;
// "Device reported an undefined sense code"
inline constexpr std::uint32_t kQvDeviceErrorUndefinedId = 3621;

// A run of consecutive codes mapped to consecutive message ids.
struct QvDeviceErrorRun {
    std::uint16_t firstCode;
    std::uint16_t lastCode;
    std::uint32_t firstId;
};

namespace qvdeverr {

// Codes in runs, each run mapped to consecutive message ids.
inline constexpr QvDeviceErrorRun kRuns[] = {
    {0x0101, 0x010F, 3223},
    {0x0200, 0x020D, 3238},
    {0x0210, 0x0210, 3252},
    {0x0301, 0x0303, 3253},
    {0x0401, 0x0428, 3256},
    {0x0500, 0x0515, 3296},
    {0x0000, 0x0000, 3318},
    {0x0516, 0x051A, 3319},
    {0x0600, 0x060D, 3324},
    {0x0700, 0x0704, 3338},
    {0x0800, 0x0805, 3343},
    {0x0810, 0x0813, 3349},
    {0x0820, 0x0824, 3353},
    {0x0830, 0x0849, 3358},
    {0x0850, 0x0855, 3384},
    {0x0860, 0x0879, 3390},
    {0x0880, 0x0885, 3416},
};

// English texts of the message ids 3223..3421, in id order.
inline constexpr const char* kEnglish[] = {
    "Device reported - drive error, invalid drive number",
    "Device reported - drive error, drive not initialized",
    "Device reported - drive error, hardware failure",
    "Device reported - drive error, invalid drive type",
    "Device reported - drive error, invalid drive info requested",
    "Device reported - drive error, sector out of bonds",
    "Device reported - drive error, a write failure",
    "Device reported - drive error, drive write protected",
    "Device reported - drive error, multi write in progress",
    "Device reported - drive error, drive must have more than one sector",
    "Device reported - drive error, multi write not setup",
    "Device reported - drive error, write abort",
    "Device reported - drive error, read failure",
    "Device reported - drive error, media not allocated",
    "Device reported - drive error, low level media format required",
    "Device reported - media error, hardware failure",
    "Device reported - media error, invalid media number",
    "Device reported - media error, media not initialized",
    "Device reported - media error, media not discovered",
    "Device reported - media error, invalid media info requested",
    "Device reported - media error, allocation too large",
    "Device reported - media error, media not erased",
    "Device reported - media error, media erased",
    "Device reported - media error, no regions in media",
    "Device reported - media error, maximum drives have reached",
    "Device reported - media error, media write protected",
    "Device reported - media error, invalid information requested",
    "Device reported - media error, too many bad blocks",
    "Device reported - media error, media not allocated",
    "Device reported - media error, drive type not supported",
    "Device reported - nand error, write physical sector program failed",
    "Device reported - error multi write, multi-write sector fifo overflow",
    "Device reported - error multi write, multi-write sector fifo underflow",
    "Device reported - nand data drive error, drive logical sector out of bounds",
    "Device reported - nand data drive error, r-block not found",
    "Device reported - nand data drive error, no free r-blocks",
    "Device reported - nand data drive error, error u-sector lookup internal_1",
    "Device reported - nand data drive error, drive sector not updated",
    "Device reported - nand data drive error, can't recycle u-sector map",
    "Device reported - nand data drive error, u-block lbas inconsistent",
    "Device reported - nand data drive error, h-sector-idx in u-block out of range",
    "Device reported - nand data drive error, can't recycle u-block",
    "Device reported - nand data drive error, bb-table full",
    "Device reported - nand data drive error, update not open",
    "Device reported - nand data drive error, error add u-sector internal_1",
    "Device reported - nand data drive error, can't get erased u-block",
    "Device reported - nand data drive error, no erased u-blocks",
    "Device reported - nand data drive error, can't erase free u-block",
    "Device reported - nand data drive error, error killing u-sector internal_1",
    "Device reported - nand data drive error, error killing u-sector internal_2",
    "Device reported - nand data drive error, return block not updated",
    "Device reported - nand data drive error, u-block protect table full",
    "Device reported - nand data drive error, ublock already protected",
    "Device reported - nand data drive error, ublock not protected",
    "Device reported - nand data drive error, error in u-block protect internal_1",
    "Device reported - nand data drive error, error in recover u-block protect internal_1",
    "Device reported - nand data drive error, error in recover u-block protect internal_2",
    "Device reported - nand data drive error, u-block not in u-table",
    "Device reported - nand data drive error, can't allocate u-sectors map",
    "Device reported - nand data drive error, can't initialize data regions list",
    "Device reported - nand data drive error, too many u-blocks in configuration",
    "Device reported - nand data drive error, u-sector index is not next",
    "Device reported - nand data drive error, usector already updated",
    "Device reported - nand data drive error, BgGC u-sector erase timeout",
    "Device reported - nand data drive error, BgGC h-sector copy timeout",
    "Device reported - nand data drive error, BgGC already enabled",
    "Device reported - nand data drive error, BgGC h-sector erase timeout",
    "Device reported - nand data drive error, BgGC sector not updated",
    "Device reported - nand data drive error, no stale u-blocks",
    "Device reported - nand data drive error, nand-is-ready timeout",
    "Device reported - nand data drive error, can't close update",
    "Device reported - nand data drive error, invalid logical sector",
    "Device reported - nand data drive error, invalid relative sector",
    "Device reported - nandhal error, nand-type mismatch",
    "Device reported - nandhal error, lookup id failed",
    "Device reported - nandhal error, error initializing port",
    "Device reported - nandhal error, error writing port command",
    "Device reported - nandhal error, error writing port address",
    "Device reported - nandhal error, error reading port data",
    "Device reported - nandhal error, error waiting for ready port",
    "Device reported - nandhal error, error powering up flash pads",
    "Device reported - nandhal error, error terminating port",
    "Device reported - nandhal error, lockport timeout",
    "Device reported - nandhal error, locknand timeout",
    "Device reported - nandhal error, lockport locked",
    "Device reported - nandhal error, locknand locked",
    "Device reported - nandhal error, error writing data port",
    "Device reported - nandhal error, GetStatus failed",
    "Device reported - nandhal error, write failed",
    "Device reported - nandhal error, read failed",
    "Device reported - nandhal error, read id1 failed",
    "Device reported - nandhal error, read id2 failed",
    "Device reported - nandhal error, read idext failed",
    "Device reported - nandhal error, SetNandBusy failed",
    "Device reported - nandhal error, ASyncWait callback error",
    "Device reported - nandhal compute ECC successful",
    "Device reported - nandhal error, ECC not done",
    "Device reported - nandhal error, lock ECC timeout",
    "Device reported - nandhal error, lock ECC locked",
    "Device reported - nandhal ECC error fixed",
    "Device reported - nandhal error, ECC fix failed",
    "Device reported - mmc media error, device not inserted",
    "Device reported - mmc media error, error reset failed",
    "Device reported - mmc media error, app command failed",
    "Device reported - mmc media error, error init failed",
    "Device reported - mmc media error, send OP timeout",
    "Device reported - mmc media error, read OCR failed",
    "Device reported - mmc media error, unsupported OCR voltages",
    "Device reported - mmc media error, read CSD failed",
    "Device reported - mmc media error, invalid CSD version",
    "Device reported - mmc media error, read CID failed",
    "Device reported - mmc media error, invalid CID",
    "Device reported - mmc data drive error, spec version not found",
    "Device reported - mmc data drive error, media not formatted",
    "Device reported - mmc data drive error, media not enumerated",
    "Device reported - mmc data drive error, write sector failed",
    "Device reported - mmc data drive error, invalid sector",
    "Device reported - mmc data drive error, read sector failed",
    "Device reported - mmc data drive error, error write protected",
    "Device reported - mmc data drive error, erase failed",
    "Device reported - mmc hal error, physical device blocked",
    "Device reported - mmc hal error, physical device not blocked",
    "Device reported - mmc hal error, SPI bus blocked",
    "Device reported - mmc hal error, SPI bus not blocked",
    "Device reported - mmc hal error, SPI driver init failed",
    "Device reported - mmc hal error, SPI bus init failed",
    "Device reported - mmc hal error, no command response",
    "Device reported - mmc hal error, bad start byte",
    "Device reported - mmc hal error, bad write status",
    "Device reported - mmc hal error, bad CSD write status",
    "Device reported - mmc hal error, start byte timeout",
    "Device reported - mmc hal error, write busy timeout",
    "Device reported - mmc hal error, CSD write busy timeout",
    "Device reported - mmc hal error, erase busy timeout",
    "Device reported - mmc hal error, register read timeout",
    "Device reported - mmc hal error, failed cmd0",
    "Device reported - mmc hal error, failed cmd1",
    "Device reported - mmc hal error, failed cmd9",
    "Device reported - mmc hal error, failed cmd10",
    "Device reported - mmc hal error, failed cmd12",
    "Device reported - mmc hal error, failed cmd13",
    "Device reported - mmc hal error, failed cmd16",
    "Device reported - mmc hal error, failed cmd17",
    "Device reported - mmc hal error, failed cmd18",
    "Device reported - mmc hal error, failed cmd23",
    "Device reported - mmc hal error, failed cmd24",
    "Device reported - mmc hal error, failed cmd25",
    "Device reported - mmc hal error, failed cmd27",
    "Device reported - mmc hal error, failed cmd28",
    "Device reported - mmc hal error, failed cmd29",
    "Device reported - mmc hal error, failed cmd30",
    "Device reported - mmc hal error, failed cmd32",
    "Device reported - mmc hal error, failed cmd33",
    "Device reported - mmc hal error, failed cmd35",
    "Device reported - mmc hal error, failed cmd36",
    "Device reported - mmc hal error, failed cmd38",
    "Device reported - mmc hal error, failed cmd42",
    "Device reported - mmc hal error, failed cmd55",
    "Device reported - mmc hal error, failed cmd56",
    "Device reported - mmc hal error, failed cmd58",
    "Device reported - mmc hal error, failed cmd59",
    "Device reported - mmc hal error, failed acmd13",
    "Device reported - mmc hal error, failed acmd22",
    "Device reported - mmc hal error, failed acmd23",
    "Device reported - mmc hal error, failed acmd41",
    "Device reported - mmc hal error, failed acmd42",
    "Device reported - mmc hal error, failed acmd51",
    "Device reported - mmc hal error, failed response cmd0",
    "Device reported - mmc hal error, failed response cmd1",
    "Device reported - mmc hal error, failed response cmd9",
    "Device reported - mmc hal error, failed response cmd10",
    "Device reported - mmc hal error, failed response cmd12",
    "Device reported - mmc hal error, failed response cmd13",
    "Device reported - mmc hal error, failed response cmd16",
    "Device reported - mmc hal error, failed response cmd17",
    "Device reported - mmc hal error, failed response cmd18",
    "Device reported - mmc hal error, failed response cmd23",
    "Device reported - mmc hal error, failed response cmd24",
    "Device reported - mmc hal error, failed response cmd25",
    "Device reported - mmc hal error, failed response cmd27",
    "Device reported - mmc hal error, failed response cmd28",
    "Device reported - mmc hal error, failed response cmd29",
    "Device reported - mmc hal error, failed response cmd30",
    "Device reported - mmc hal error, failed response cmd32",
    "Device reported - mmc hal error, failed response cmd33",
    "Device reported - mmc hal error, failed response cmd35",
    "Device reported - mmc hal error, failed response cmd36",
    "Device reported - mmc hal error, failed response cmd38",
    "Device reported - mmc hal error, failed response cmd42",
    "Device reported - mmc hal error, failed response cmd55",
    "Device reported - mmc hal error, failed response cmd56",
    "Device reported - mmc hal error, failed response cmd58",
    "Device reported - mmc hal error, failed response cmd59",
    "Device reported - mmc hal error, failed response acmd13",
    "Device reported - mmc hal error, failed response acmd22",
    "Device reported - mmc hal error, failed response acmd23",
    "Device reported - mmc hal error, failed response acmd41",
    "Device reported - mmc hal error, failed response acmd42",
    "Device reported - mmc hal error, failed response acmd51",
};

static_assert(sizeof kEnglish / sizeof kEnglish[0] == kQvDeviceErrorLastId - kQvDeviceErrorFirstId + 1);

}  // namespace qvdeverr

// The runs in table order and their number.
inline const QvDeviceErrorRun* QvDeviceErrorRuns(std::size_t& count) {
    count = sizeof qvdeverr::kRuns / sizeof qvdeverr::kRuns[0];
    return qvdeverr::kRuns;
}

class DeviceErrorTable {
public:
    static constexpr std::size_t kBuckets = 199;

    // Fills the map once.
    DeviceErrorTable() : m_map(kBuckets) {
        for (const QvDeviceErrorRun& run : qvdeverr::kRuns) {
            for (std::uint32_t code = run.firstCode; code <= run.lastCode; ++code)
                m_map.emplace(static_cast<std::uint16_t>(code), run.firstId + (code - run.firstCode));
        }
    }

    // 0 and the message id; -65 and kQvDeviceErrorUndefinedId when the code has no entry.
    QvResult Lookup(std::uint16_t code, std::uint32_t& messageId) const {
        const auto it = m_map.find(code);
        if (it == m_map.end()) {
            messageId = kQvDeviceErrorUndefinedId;
            return QV_E_UNKNOWN_DEVICE_CODE;
        }
        messageId = it->second;
        return QV_OK;
    }

    std::size_t GetCount() const { return m_map.size(); }

    // The one table of the program.
    static const DeviceErrorTable& Instance() {
        static const DeviceErrorTable table;
        return table;
    }

private:
    std::unordered_map<std::uint16_t, std::uint32_t> m_map;
};

// The English text of a device error message id (3223..3421 and 3621), "" for other ids.
// Every text but 3621's begins "Device reported - ".
inline std::string QvDeviceErrorEnglishText(std::uint32_t messageId) {
    if (messageId == kQvDeviceErrorUndefinedId) return "Device reported an undefined sense code";
    if (messageId < kQvDeviceErrorFirstId || messageId > kQvDeviceErrorLastId) return "";
    return qvdeverr::kEnglish[messageId - kQvDeviceErrorFirstId];
}
