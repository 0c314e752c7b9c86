// A logical drive that holds one firmware component image: written chunk by chunk after the
// version stamps, read back and compared.
#pragma once

#include <cstdint>
#include <memory>

#include "media/QvDrive.h"
#include "firmware/QvFwComponent.h"

class CQvSystemDrive : public CQvDrive {
public:
    explicit CQvSystemDrive(std::uint16_t firmwareLanguage, const char* objectName = "CQvSystemDrive");
    ~CQvSystemDrive() override;

    void ReleaseComponent() override;
    QvResult Initialize(CQvScsi* transport, CQvOwner* updater, const MediaAllocationEntry* deviceEntry,
                        std::uint16_t romId) override;

    virtual QvResult UpdateRequestSize();
    // Writes the image; steps receives the number of chunks (progress steps) it takes.
    virtual QvResult Write(std::uint32_t& steps);
    virtual QvResult GetDeviceComponentVersion(CQvVersionInfo& version);
    virtual QvResult GetDeviceProductVersion(CQvVersionInfo& version);
    virtual QvResult GetFileComponentVersion(CQvVersionInfo& version);
    virtual QvResult GetFileProductVersion(CQvVersionInfo& version);
    virtual QvResult SetDeviceComponentVersion(CQvVersionInfo version);
    virtual QvResult SetDeviceProductVersion(CQvVersionInfo version);

    // Reads the image back after Write and compares it chunk by chunk (-57 on a difference).
    QvResult Verify();

    // The request size for a configured size and an image size (both in bytes).
    static std::uint64_t RequestSize(std::uint64_t configuredBytes, std::uint64_t imageBytes, double factor = 1.15);

    CQvFwComponent* GetComponent() const { return m_component.get(); }
    std::uint16_t GetRomId() const { return m_romId; }
    std::uint16_t GetFirmwareLanguage() const { return m_firmwareLanguage; }

    std::unique_ptr<CQvFwComponent> m_component;
    std::uint16_t m_romId = 0;
    std::uint16_t m_firmwareLanguage = 0;

protected:
    // Stores transport, updater, ROM id and the bound entry (as both device and request entry).
    void Bind(CQvScsi* transport, CQvOwner* updater, const MediaAllocationEntry* deviceEntry, std::uint16_t romId);
    void ApplyRequestSizeRule();
    QvResult GetDeviceVersion(std::uint8_t type, CQvVersionInfo& version);
    QvResult SetDeviceVersion(std::uint8_t type, const CQvVersionInfo& version);
};
