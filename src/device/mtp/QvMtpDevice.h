// A player whose running firmware shows it as an MTP device: the five vendor operations that
// reset it, erase its boot manager and read its stored updater version.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/QvResult.h"
#include "foundation/QvVersionInfo.h"

class CQvMtpDevice {
public:
    // Looks for the player among the present MTP devices: manufacturer (compared without
    // regard to case, trailing blanks removed) and "Vid_%04x&Pid_%04x" in the canonical name.
    CQvMtpDevice(const std::string& manufacturer, std::uint16_t vendorId, std::uint16_t productId);
    ~CQvMtpDevice();
    CQvMtpDevice(const CQvMtpDevice&) = delete;
    CQvMtpDevice& operator=(const CQvMtpDevice&) = delete;

    bool IsConnected() const;
    QvResult ResetToRecovery();           // 0x97F3
    QvResult ResetToUpdater();            // 0x97F4
    QvResult EraseBootManagerAndReset();  // 0x97F2 then 0x97F1; returns 1
    QvResult GetUpdaterVersion(CQvVersionInfo& version);  // 0x97F5

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// The packed little-endian command record of one vendor operation (34 bytes).
std::vector<std::uint8_t> QvBuildMtpCommandRecord(std::uint16_t opcode, const std::vector<std::uint32_t>& params);
