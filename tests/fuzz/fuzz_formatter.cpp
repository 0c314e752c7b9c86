// The formatter against a data drive whose answers the input chooses: READ CAPACITY (last LBA
// and block length), the disk geometry, the sectors read back, the configured file-system
// choice and device mode, and the content image. Format and WriteImage both run. Checked: every
// write stays inside the capacity the drive reported, is made with the sector size it
// reported, and never asks for more bytes than the array it hands over holds.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "QvFuzzCheck.h"
#include "foundation/QvGlobals.h"
#include "media/QvFormatter.h"
#include "support/QvFakeStorage.h"
#include "support/QvTestOwner.h"

namespace {

class FuzzLink : public CQvFormatterLink {
public:
    FuzzLink(QvFuzzInput& in, std::string image) : m_in(in), m_image(std::move(image)) {
        m_lastLba = in.U32();
        m_blockLength = in.U32();
        // Mostly sizes a device has, else whatever the input says.
        const std::uint8_t pick = in.Byte();
        if (pick < 200) m_blockLength = 512u << (pick % 8);
        if (pick < 100) m_lastLba = m_lastLba % 0x400000;  // up to 2 GiB of 512-byte sectors
        m_choice = in.Byte() % 4;
        m_mode = in.Byte() & 1 ? 5 : 0;
        m_geometry.cylinders = in.U32();
        m_geometry.tracksPerCylinder = in.Byte();
        m_geometry.sectorsPerTrack = in.Byte();
        m_geometry.bytesPerSector = in.U32();
        m_failAt = in.Byte();
    }

    QvResult ReadCapacity(std::uint32_t& lastLba, std::uint32_t& blockLength) override {
        if (Fails()) return QV_E_SCSI_COMMAND;
        lastLba = m_lastLba;
        blockLength = m_blockLength;
        return QV_OK;
    }
    QvResult WriteVolumeSectors(CQvByteArray& data, std::uint32_t count, std::uint32_t startSector,
                                std::uint32_t sectorSize) override {
        // What the formatter writes is bounded by what the drive reported.
        QV_FUZZ_CHECK(sectorSize == m_blockLength);
        QV_FUZZ_CHECK(static_cast<std::uint64_t>(count) * sectorSize <= data.GetCount());
        QV_FUZZ_CHECK(static_cast<std::uint64_t>(startSector) + count <= static_cast<std::uint64_t>(m_lastLba) + 1);
        // A long format of a large drive is cut short: its arithmetic is what is tested.
        if (++m_writes > 48 || Fails()) return QV_E_WRITE_SECTOR;
        return QV_OK;
    }
    QvResult ReadVolumeSectors(CQvByteArray& data, std::uint32_t count, std::uint32_t startSector,
                               std::uint32_t sectorSize) override {
        QV_FUZZ_CHECK(static_cast<std::uint64_t>(count) * sectorSize <= data.GetCount());
        (void)startSector;
        if (Fails()) return QV_E_READ_SECTOR;
        const std::vector<std::uint8_t> bytes = m_in.Bytes(data.GetCount());
        if (!bytes.empty()) data.SetBytes(bytes.data(), static_cast<std::uint32_t>(bytes.size()), 0);
        return QV_OK;
    }
    QvResult Open() override { return Fails() ? QV_E_INVALID_HANDLE : QV_OK; }
    QvResult Lock(int) override { return Fails() ? QV_E_LOCK : QV_OK; }
    QvResult Unlock(int) override { return QV_OK; }
    QvResult Close() override { return QV_OK; }
    QvResult ReleaseVolume(int) override { return QV_OK; }
    QvResult OpenPhysicalDrive(std::uint16_t, std::uint16_t) override { return Fails() ? QV_E_INVALID_HANDLE : QV_OK; }
    QvResult GetDriveGeometry(qvplat::DiskGeometry& geometry) override {
        geometry = m_geometry;
        return QV_OK;
    }
    QvResult SetDriveLayout(const qvplat::DiskGeometry&, std::uint32_t hiddenSectors, std::uint8_t,
                            std::uint32_t partitionSectors) override {
        QV_FUZZ_CHECK(static_cast<std::uint64_t>(hiddenSectors) + partitionSectors <=
                      static_cast<std::uint64_t>(m_lastLba) + 1);
        return QV_OK;
    }
    std::uint8_t GetFileSystemChoice() override { return m_choice; }
    std::string GetRecoverImagePath() override { return m_image; }
    std::int16_t GetDeviceMode() override { return m_mode; }

private:
    bool Fails() { return ++m_calls == m_failAt; }

    QvFuzzInput& m_in;
    std::string m_image;
    std::uint32_t m_lastLba = 0;
    std::uint32_t m_blockLength = 0;
    std::uint8_t m_choice = 0;
    std::int16_t m_mode = 0;
    qvplat::DiskGeometry m_geometry;
    std::uint32_t m_failAt = 0;
    std::uint32_t m_calls = 0;
    std::uint32_t m_writes = 0;
};

std::string ImagePath() {
    static const std::string path = [] {
        const auto p = std::filesystem::temp_directory_path() / ("qv_fuzz_formatter_" + std::to_string(::getpid()));
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove(std::filesystem::temp_directory_path() /
                                        ("qv_fuzz_formatter_" + std::to_string(::getpid())),
                                    ec);
        });
        return p.string();
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool installed = [] {
        g_globals.SetBackend(std::make_unique<qvtest::FakeBackend>());
        return true;
    }();
    (void)installed;
    QvFuzzInput in(data, size);
    // The content image: its length from the input (up to 256 KiB), its bytes a pattern.
    const std::uint32_t imageLength = (in.Byte() | static_cast<std::uint32_t>(in.Byte()) << 8) * 4u;
    {
        std::vector<char> image(imageLength);
        for (std::uint32_t i = 0; i < imageLength; ++i) image[i] = static_cast<char>(i * 7 + 3);
        std::ofstream(ImagePath(), std::ios::binary | std::ios::trunc)
            .write(image.data(), static_cast<std::streamsize>(image.size()));
    }
    const bool image = in.Byte() & 1;
    CQvTestOwner owner;
    FuzzLink link(in, ImagePath());
    CQvFormatter formatter(&owner, &link);
    if (image) {
        (void)formatter.WriteImage();
    } else {
        const std::uint8_t label[] = "PLAYER     ";
        (void)formatter.Format(in.Byte() & 1, label, in.Byte() % 16, in.Byte() % 3);
    }
    return 0;
}
