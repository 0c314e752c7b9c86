// PTP/MTP containers over USB bulk pipes, and the 34-byte command / 30-byte response records
// the program hands to the MTP service. Pure functions, so each byte can be checked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvlinux {

namespace ptp {
inline constexpr std::uint16_t kTypeCommand = 1;
inline constexpr std::uint16_t kTypeData = 2;
inline constexpr std::uint16_t kTypeResponse = 3;
inline constexpr std::uint16_t kTypeEvent = 4;
inline constexpr std::uint16_t kOpGetDeviceInfo = 0x1001;
inline constexpr std::uint16_t kOpOpenSession = 0x1002;
inline constexpr std::uint16_t kOpCloseSession = 0x1003;
inline constexpr std::uint16_t kRespOk = 0x2001;
inline constexpr std::uint16_t kRespSessionAlreadyOpen = 0x201E;
inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kCommandRecordSize = 34;
inline constexpr std::size_t kResponseRecordSize = 30;
inline constexpr std::uint32_t kNoDataPhase = 3;
}  // namespace ptp

struct PtpContainer {
    std::uint32_t length = 0;
    std::uint16_t type = 0;
    std::uint16_t code = 0;
    std::uint32_t transactionId = 0;
    std::vector<std::uint32_t> params;  // command and response containers
    std::vector<std::uint8_t> payload;  // data containers
};

// A command container: 12-byte header and up to five parameters.
std::vector<std::uint8_t> BuildPtpCommand(std::uint16_t code, std::uint32_t transactionId,
                                          const std::vector<std::uint32_t>& params);
// Parses a received container; false when it is shorter than its header or its length field
// disagrees with the bytes (a data container may arrive in parts: `partial` allows that).
bool ParsePtpContainer(const std::uint8_t* data, std::size_t length, PtpContainer& out,
                       bool partial = false);

// The manufacturer string of a DeviceInfo dataset (UTF-8); false when the dataset is cut short.
bool ParseDeviceInfoManufacturer(const std::vector<std::uint8_t>& dataset,
                                 std::string& manufacturer);

// The command record: operation, parameter count (at most 5), parameters, next phase.
struct MtpCommand {
    std::uint16_t code = 0;
    std::vector<std::uint32_t> params;
    std::uint32_t nextPhase = 0;
    std::uint32_t dataSize = 0;
};
// EINVAL when the record asks for more than five parameters.
int ParseMtpCommandRecord(const std::uint8_t* record34, MtpCommand& out);
// Fills the 30-byte response record from a response container (code, up to five parameters,
// data size 0).
void FillMtpResponseRecord(const PtpContainer& response, std::uint8_t* record30);

std::string Utf16LeToUtf8(const std::uint8_t* data, std::size_t units);

}  // namespace qvlinux
