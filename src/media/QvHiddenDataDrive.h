// A hidden data drive: the protected-content (Janus) drive, initialized with a 32-byte header
// over a drive of 0xFF, or a drive that takes an image like a system drive, without versions.
#pragma once

#include <array>
#include <cstdint>

#include "media/QvSystemDrive.h"

class CQvHiddenDataDrive : public CQvSystemDrive {
public:
    static constexpr std::uint32_t kJanusHeaderSize = 32;

    explicit CQvHiddenDataDrive(const char* objectName = "CQvHiddenDataDrive");
    ~CQvHiddenDataDrive() override;

    QvResult Initialize(CQvScsi* transport, CQvOwner* updater, const MediaAllocationEntry* deviceEntry,
                        std::uint16_t romId) override;
    QvResult Write(std::uint32_t& steps) override;
    // Hidden drives neither report nor receive versions.
    QvResult GetDeviceComponentVersion(CQvVersionInfo&) override { return QV_OK; }
    QvResult GetDeviceProductVersion(CQvVersionInfo&) override { return QV_OK; }
    QvResult GetFileComponentVersion(CQvVersionInfo&) override { return QV_OK; }
    QvResult GetFileProductVersion(CQvVersionInfo&) override { return QV_OK; }
    QvResult SetDeviceComponentVersion(CQvVersionInfo) override { return QV_OK; }
    QvResult SetDeviceProductVersion(CQvVersionInfo) override { return QV_OK; }

    bool IsJanusDrive() const;
    const std::array<std::uint8_t, kJanusHeaderSize>& GetJanusHeader() const { return m_janusHeader; }
    // The sector count the last header written carries; 0 before.
    std::uint32_t GetHeaderSectorCount() const;

    std::array<std::uint8_t, kJanusHeaderSize> m_janusHeader{};

private:
    QvResult WriteJanusHeader(std::uint32_t& steps);
};
