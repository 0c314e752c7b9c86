// The player's own error codes (16-bit, from sense bytes 12-13 of a check condition whose
// sense key is 9) and the message id of each in the string tables.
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

// The runs in table order and their number.
const QvDeviceErrorRun* QvDeviceErrorRuns(std::size_t& count);

class DeviceErrorTable {
public:
    static constexpr std::size_t kBuckets = 199;
    DeviceErrorTable();  // fills the map once
    // 0 and the message id; -65 and kQvDeviceErrorUndefinedId when the code has no entry.
    QvResult Lookup(std::uint16_t code, std::uint32_t& messageId) const;
    std::size_t GetCount() const { return m_map.size(); }

    // The one table of the program.
    static const DeviceErrorTable& Instance();

private:
    std::unordered_map<std::uint16_t, std::uint32_t> m_map;
};

// The English text of a device error message id (3223..3421 and 3621), "" for other ids.
// Every text but 3621's begins "Device reported - ".
std::string QvDeviceErrorEnglishText(std::uint32_t messageId);
