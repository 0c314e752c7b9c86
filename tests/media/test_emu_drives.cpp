// The transport, the drives and the search against the emulated player.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "config/QvConfigInfo.h"
#include "transport/ddi/QvDdiCommands.h"
#include "transport/scsi/QvScsi_Nt.h"
#include "emulator/QvEmuBacking.h"
#include "emulator/QvEmuPlayer.h"
#include "foundation/QvFormat.h"
#include "foundation/QvGlobals.h"
#include "media/QvDriveArrays.h"
#include "support/QvEmuDevice.h"
#include "support/QvFakeStorage.h"
#include "support/QvTestOwner.h"

using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes BootImage(std::size_t size) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + i / 512);
    std::memset(b.data(), 0, 96);
    std::memcpy(&b[20], "QVRX", 4);
    b[25] = 1;  // product version 1.x.x
    return b;
}

class EmuDriveTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto backend = std::make_unique<qvtest::FakeBackend>();
        m_backend = backend.get();
        g_globals.SetBackend(std::move(backend));
        m_owner.m_config = &m_config;

        auto id = qvemu::DefaultIdentity(qvemu::Family::Heron);
        id.systemSectorSize = 512;
        m_player.Create(id, 0);
        m_player.SetImageCheck(false);  // the images of these tests are raw: a boot header only
        ASSERT_EQ(m_player.EraseMedia(false), 0);
        ASSERT_EQ(m_player.Allocate({{1, 0x50, 1 << 20},
                                     {0, 0x0A, 0},
                                     {2, 0x0B, 300 * 512},
                                     {2, 0x0C, 64 * 512},
                                     {1, 0x60, 1 << 20},
                                     {1, 0x70, 1 << 20}}),
                  0);
        const Bytes boot = BootImage(4096);
        ASSERT_EQ(m_player.WriteDrive(0x50, 0, boot.data(), boot.size()), 0);
        m_player.BootNow(qvemu::Player::BootSource::Application);
        ASSERT_EQ(m_player.CurrentMode(), qvemu::Mode::Hostlink);

        std::uint16_t vid = 0, pid = 0;
        m_config.GetUsbVendorId(vid);
        m_config.GetUsbProductId(pid);
        qvtest::FakeVolume v;
        v.device = qvtest::EmuDevice(m_player);
        v.usbInstanceId = QvFormat("USB\\VID_%04X&PID_%04X\\0001", m_player.Usb().vendorId, m_player.Usb().productId);
        m_backend->m_storage.m_volumes['F'] = v;
        m_scsi = std::make_unique<CQvScsi_Nt>(&m_owner);

        m_old = std::filesystem::current_path();
        m_dir = std::filesystem::temp_directory_path() /
                ("qv_emu_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_dir);
        std::filesystem::current_path(m_dir);
    }
    void TearDown() override {
        m_scsi.reset();
        g_globals.SetBackend(qvplat::CreateNullBackend());
        std::filesystem::current_path(m_old);
        std::filesystem::remove_all(m_dir);
    }
    const qvemu::DriveRecord& Drive(std::uint8_t tag) { return *m_player.FindDriveByTag(tag); }
    MediaAllocationEntry Entry(std::uint8_t tag) {
        const auto& d = Drive(tag);
        return MediaAllocationEntry{d.number, d.type, d.tag, d.SizeBytes()};
    }

    qvemu::MemoryBacking m_backing;
    qvemu::Player m_player{m_backing};
    qvtest::FakeBackend* m_backend = nullptr;
    CQvTestOwner m_owner;
    CQvConfigInfo m_config;
    std::unique_ptr<CQvScsi_Nt> m_scsi;
    std::filesystem::path m_old, m_dir;
};

TEST_F(EmuDriveTest, FindsThePlayerAndItsProtocol) {
    EXPECT_EQ(m_scsi->FindDriveLetter(0, 0), QV_OK);
    EXPECT_EQ(m_scsi->m_driveLetter, 'F');
    EXPECT_EQ(m_scsi->m_protocolMajor, m_player.CurrentProtocol().major);
    EXPECT_EQ(m_scsi->FindDriveLetter(1, 0), QV_E_DEVICE_NOT_CONNECTED);
}

TEST_F(EmuDriveTest, DeviceErrorCodesBecomeTexts) {
    m_owner.m_resource.m_deviceTexts[0x0107] = "Device reported - drive error, a write failure";
    struct Case {
        std::uint16_t code;
        std::string text;
    } cases[] = {
        {0x0107, "Device reported - drive error, a write failure"},
        {0x7F7F, "Device reported an undefined sense code\n"},
    };
    for (const Case& c : cases) {
        m_player.ClearFaults();
        qvemu::FaultRule rule;
        rule.kind = qvemu::FaultKind::DeviceError;
        rule.opcode = 0xC1;
        rule.commandCode = 0x2F;
        rule.errorCode = c.code;
        m_player.AddFault(rule);
        m_scsi->m_driveLetter = 'F';
        CQvDataDrive drive;
        const MediaAllocationEntry entry = Entry(0x0A);
        drive.Initialize(m_scsi.get(), &m_owner, &entry, 0);
        EXPECT_EQ(drive.Erase(), QV_E_SCSI_COMMAND);
        const std::string text = m_scsi->DescribeSense();
        EXPECT_EQ(text.substr(0, c.text.size()), c.text) << c.code;
        if (c.code == 0x7F7F) {
            EXPECT_NE(text.find("0x7f, 0x7f"), std::string::npos) << text;
        }
    }
}

TEST_F(EmuDriveTest, ImageWrittenVerifiedAndCorruptReadBackCaught) {
    const Bytes image = BootImage(300 * 512);
    std::ofstream("firmware.sb", std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                         static_cast<std::streamsize>(image.size()));
    m_scsi->m_driveLetter = 'F';
    CQvSystemDrivePtrArray systems(1, 0x0409);
    CQvSystemDrive* drive = systems.Get(0);
    drive->SetConfigIndex(4);
    drive->SetTag(0x60);
    const MediaAllocationEntry entry = Entry(0x60);
    ASSERT_EQ(drive->Initialize(m_scsi.get(), &m_owner, &entry, 0), QV_OK);
    ASSERT_EQ(drive->Erase(), QV_OK);
    std::uint32_t steps = 0;
    ASSERT_EQ(drive->Write(steps), QV_OK);
    EXPECT_EQ(steps, 3u);
    EXPECT_TRUE(m_owner.m_logger.Contains("  (PASS) Wrote 0x12c(300) sectors."));
    Bytes onPlayer(image.size());
    ASSERT_EQ(m_player.ReadDrive(0x60, 0, onPlayer.data(), onPlayer.size()), 0);
    EXPECT_EQ(onPlayer, image);
    EXPECT_EQ(Drive(0x60).productVersion.major, 1);
    ASSERT_EQ(drive->Verify(), QV_OK);

    qvemu::FaultRule corrupt;
    corrupt.kind = qvemu::FaultKind::CorruptRead;
    corrupt.opcode = 0xC0;
    corrupt.commandCode = 0x13;
    corrupt.nth = 2;
    m_player.AddFault(corrupt);
    EXPECT_EQ(drive->Verify(), QV_E_VERIFY_FAILED);
    EXPECT_EQ(m_owner.Lines().back(), "  (FAIL) Verified 0x80(128) of 0x12c(300) sectors.");
}

TEST_F(EmuDriveTest, JanusHeaderOnThePlayer) {
    m_scsi->m_driveLetter = 'F';
    CQvHiddenDataDrivePtrArray hidden(2, 0x0409);
    CQvHiddenDataDrive* janus = hidden.Get(0);
    janus->SetConfigIndex(1);
    janus->SetTag(0x0B);
    const MediaAllocationEntry entry = Entry(0x0B);
    ASSERT_EQ(janus->Initialize(m_scsi.get(), &m_owner, &entry, 0), QV_OK);
    std::uint32_t steps = 0;
    ASSERT_EQ(janus->Write(steps), QV_OK);
    EXPECT_EQ(steps, 3u);
    Bytes onPlayer(300 * 512);
    ASSERT_EQ(m_player.ReadDrive(0x0B, 0, onPlayer.data(), onPlayer.size()), 0);
    Bytes expected(300 * 512, 0xFF);
    const Bytes header = {0, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0, 0,
                          0x19, 0x11, 0x07, 0x80, 0x79, 0x28, 0x08, 0x19, 0x00, 0x01, 0x14, 0x00, 0x2C, 0x01, 0, 0};
    std::copy(header.begin(), header.end(), expected.begin());
    EXPECT_EQ(onPlayer, expected);
}

}  // namespace
