// The three layouts the program and the emulated player share, each written out here byte by
// byte from the tables of the command set, the Janus drive and the firmware files, and read by
// both sides: the allocation request and the allocation table reply, the Janus header, and the
// version words of the firmware file layouts. A misreading that both sides shared would agree
// with itself; it does not agree with these bytes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "QvMkfw.h"
#include "config/QvConfigInfo.h"
#include "transport/ddi/QvDdiCommands.h"
#include "transport/scsi/QvScsi_Nt.h"
#include "emulator/QvEmuBacking.h"
#include "emulator/QvEmuPlayer.h"
#include "foundation/QvFormat.h"
#include "foundation/QvGlobals.h"
#include "media/QvDriveArrays.h"
#include "firmware/QvFwComponent.h"
#include "support/QvEmuDevice.h"
#include "support/QvFakeStorage.h"
#include "support/QvTestOwner.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint64_t kMiB = 1024 * 1024;

Bytes Cdb(std::initializer_list<std::uint8_t> head) {
    Bytes cdb(16, 0);
    std::copy(head.begin(), head.end(), cdb.begin());
    return cdb;
}

// ---------------------------------------------------------------------------------------------
// The allocation request (C1 06 count, 10 bytes per entry in an 11 x count payload) and the
// allocation table reply (count, then 11 bytes per entry).

// Three entries: system 0x50 of 5 MiB, data 0x0A taking the rest, hidden 0x0B of 2 MiB.
const Bytes kRequestCdb = {0xC1, 0x06, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const Bytes kRequestPayload = {
    0x01, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00, 0x50, 0x00, 0x00,  // type, tag, size big-endian
    0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x02, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00,
    0x00, 0x00, 0x00,  // 11 x 3 = 33 bytes: the last 3 are zero
};

TEST(AllocationLayout, TheProgramSendsTheRequestBytes) {
    MediaAllocationTable t;
    t.m_entryCount = 3;
    t.m_entries[0] = {7, 1, 0x50, 5 * kMiB};  // the drive number is not sent
    t.m_entries[1] = {8, 0, 0x0A, 0};
    t.m_entries[2] = {9, 2, 0x0B, 2 * kMiB};
    CQvAllocateLogicalMedia alloc(t);
    alloc.PrepareCdb();
    Bytes expected = kRequestCdb;
    expected.insert(expected.end(), kRequestPayload.begin(), kRequestPayload.end());
    EXPECT_EQ(alloc.m_cdb.ToVector(), expected);
    EXPECT_EQ(alloc.m_cdbLength, 16u);
    EXPECT_TRUE(alloc.IsDataOut());
}

TEST(AllocationLayout, ThePlayerReadsTheRequestBytesAndAnswersTheTableBytes) {
    qvemu::MemoryBacking backing;
    qvemu::Player player(backing);
    qvemu::PlayerIdentity id = qvemu::DefaultIdentity(qvemu::Family::Heron);
    id.capacityBytes = 64 * kMiB;
    player.Create(id, 0);
    player.SetImageCheck(false);
    ASSERT_EQ(player.Allocate({{1, 0x50, kMiB}}), 0);
    const Bytes boot = [] {
        Bytes b(4096, 0);
        std::memcpy(&b[20], "QVRX", 4);
        return b;
    }();
    ASSERT_EQ(player.WriteDrive(0x50, 0, boot.data(), boot.size()), 0);
    player.BootNow(qvemu::Player::BootSource::Application);
    ASSERT_EQ(player.CurrentMode(), qvemu::Mode::Hostlink);
    ASSERT_EQ(player.HandleScsi(0, Cdb({0xC1, 0x07}), {}, {}).status, 0);  // erase

    ASSERT_EQ(player.HandleScsi(0, kRequestCdb, kRequestPayload, {}).status, 0);
    const auto& drives = player.Drives();
    ASSERT_EQ(drives.size(), 3u);
    const std::uint64_t data = 64 * kMiB - 5 * kMiB - 2 * kMiB;  // the rest, in 512-byte sectors
    EXPECT_EQ(drives[0].type, 1);
    EXPECT_EQ(drives[0].tag, 0x50);
    EXPECT_EQ(drives[0].SizeBytes(), 5 * kMiB);
    EXPECT_EQ(drives[1].type, 0);
    EXPECT_EQ(drives[1].tag, 0x0A);
    EXPECT_EQ(drives[1].SizeBytes(), data);
    EXPECT_EQ(drives[2].type, 2);
    EXPECT_EQ(drives[2].tag, 0x0B);
    EXPECT_EQ(drives[2].SizeBytes(), 2 * kMiB);

    // The reply to C0 05 03: count 3, then drive number, type, tag and size big-endian, 11 bytes each.
    const Bytes reply = {
        0x00, 0x03,
        0x00, 0x01, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00, 0x50, 0x00, 0x00,
        0x01, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x03, 0x90, 0x00, 0x00,
        0x02, 0x02, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00,
    };
    ASSERT_EQ(data, 0x03900000u);
    Bytes room(2 + 11 * 3);
    const qvemu::ScsiReply r = player.HandleScsi(0, Cdb({0xC0, 0x05, 3}), {}, room);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(room, reply);

    // The program reads the same bytes into the same table.
    CQvGetLogicalTable table(3);
    ASSERT_EQ(table.ProcessResponse(CQvByteArray(reply.data(), static_cast<std::uint32_t>(reply.size()))), QV_OK);
    MediaAllocationTable t;
    ASSERT_EQ(table.GetTable(t), QV_OK);
    ASSERT_EQ(t.m_entryCount, 3);
    const MediaAllocationEntry expected[] = {{0, 1, 0x50, 5 * kMiB}, {1, 0, 0x0A, data}, {2, 2, 0x0B, 2 * kMiB}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(t.m_entries[i].m_driveNumber, expected[i].m_driveNumber) << i;
        EXPECT_EQ(t.m_entries[i].m_driveType, expected[i].m_driveType) << i;
        EXPECT_EQ(t.m_entries[i].m_tag, expected[i].m_tag) << i;
        EXPECT_EQ(t.m_entries[i].m_sizeInBytes, expected[i].m_sizeInBytes) << i;
    }
}

// ---------------------------------------------------------------------------------------------
// The Janus header: 32 bytes, little-endian, at the start of the Janus drive. For 300 sectors:
// 16 zero bytes, 0x80071119, 0x19082879, 0x0100, 0x0014, 300.

const Bytes kJanusHeader300 = {0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                               0,    0,    0,    0,    0,    0x19, 0x11, 0x07, 0x80, 0x79, 0x28,
                               0x08, 0x19, 0x00, 0x01, 0x14, 0x00, 0x2C, 0x01, 0x00, 0x00};

class JanusLayout : public ::testing::Test {
protected:
    void SetUp() override {
        auto backend = std::make_unique<qvtest::FakeBackend>();
        m_backend = backend.get();
        g_globals.SetBackend(std::move(backend));
        m_owner.m_config = &m_config;
        auto id = qvemu::DefaultIdentity(qvemu::Family::Heron);
        id.systemSectorSize = 512;
        m_player.Create(id, 0);
        m_player.SetImageCheck(false);
        ASSERT_EQ(m_player.Allocate({{1, 0x50, kMiB}, {0, 0x0A, 0}, {2, 0x0B, 300 * 512}, {2, 0x0C, 64 * 512}}), 0);
        Bytes boot(4096, 0);
        std::memcpy(&boot[20], "QVRX", 4);
        ASSERT_EQ(m_player.WriteDrive(0x50, 0, boot.data(), boot.size()), 0);
        m_player.BootNow(qvemu::Player::BootSource::Application);
        ASSERT_EQ(m_player.CurrentMode(), qvemu::Mode::Hostlink);
        qvtest::FakeVolume v;
        v.device = qvtest::EmuDevice(m_player);
        v.usbInstanceId = QvFormat("USB\\VID_%04X&PID_%04X\\0001", m_player.Usb().vendorId, m_player.Usb().productId);
        m_backend->m_storage.m_volumes['F'] = v;
        m_scsi = std::make_unique<CQvScsi_Nt>(&m_owner);
        m_scsi->m_driveLetter = 'F';
    }
    void TearDown() override {
        m_scsi.reset();
        g_globals.SetBackend(qvplat::CreateNullBackend());
    }
    std::uint16_t InitializeJanus() {
        const qvemu::ScsiReply r = m_player.HandleScsi(0, Cdb({0xC1, 0x41}), {}, {});
        return r.status == 0 ? 0 : static_cast<std::uint16_t>(r.sense[12] << 8 | r.sense[13]);
    }

    qvemu::MemoryBacking m_backing;
    qvemu::Player m_player{m_backing};
    qvtest::FakeBackend* m_backend = nullptr;
    CQvTestOwner m_owner;
    CQvConfigInfo m_config;
    std::unique_ptr<CQvScsi_Nt> m_scsi;
};

TEST_F(JanusLayout, TheProgramWritesTheHeaderBytes) {
    CQvHiddenDataDrivePtrArray hidden(2, 0x0409);
    CQvHiddenDataDrive* janus = hidden.Get(0);
    janus->SetConfigIndex(1);
    janus->SetTag(0x0B);
    const qvemu::DriveRecord& d = *m_player.FindDriveByTag(0x0B);
    const MediaAllocationEntry entry{d.number, d.type, d.tag, d.SizeBytes()};
    ASSERT_EQ(janus->Initialize(m_scsi.get(), &m_owner, &entry, 0), QV_OK);
    std::uint32_t steps = 0;
    ASSERT_EQ(janus->Write(steps), QV_OK);
    Bytes head(32);
    ASSERT_EQ(m_player.ReadDrive(0x0B, 0, head.data(), head.size()), 0);
    EXPECT_EQ(head, kJanusHeader300);
}

TEST_F(JanusLayout, ThePlayerAcceptsTheHeaderBytesAndNoOther) {
    EXPECT_EQ(InitializeJanus(), 0x0102) << "an erased Janus drive has no header";
    ASSERT_EQ(m_player.WriteDrive(0x0B, 0, kJanusHeader300.data(), kJanusHeader300.size()), 0);
    EXPECT_EQ(InitializeJanus(), 0);
    EXPECT_TRUE(m_player.JanusValid());
    for (std::size_t i = 0; i < kJanusHeader300.size(); ++i) {
        Bytes changed = kJanusHeader300;
        changed[i] ^= 0x01;
        ASSERT_EQ(m_player.WriteDrive(0x0B, 0, changed.data(), changed.size()), 0);
        EXPECT_EQ(InitializeJanus(), 0x0102) << "byte " << i;
    }
}

// ---------------------------------------------------------------------------------------------
// Version words of the firmware files: three 16-bit words of four decimal digits each, the first
// byte holding the two high digits, at 64/68/72 (product) and 76/80/84 (component) in the new
// boot image, at 24/28/32 and 36/40/44 in the old boot image and the resource image.

struct LayoutCase {
    const char* what;
    const char* tag20;
    bool kvrz;
    std::size_t product;    // offset of the product's major word
    std::size_t component;  // of the component's
    std::uint8_t layout;
    qvmkfw::Layout maker;
};
const LayoutCase kLayouts[] = {
    {"new boot image", "QVRX", true, 64, 76, QvFwLayoutNewBootImage, qvmkfw::Layout::New},
    {"old boot image", "QVRX", false, 24, 36, QvFwLayoutOldBootImage, qvmkfw::Layout::Old},
    {"resource image", "RSRC", false, 24, 36, QvFwLayoutResourceImage, qvmkfw::Layout::Rsrc},
};

// Product 12.345.6789 and component 1.20.300 as the words' bytes in file order.
const std::uint8_t kProductWords[3][2] = {{0x00, 0x12}, {0x03, 0x45}, {0x67, 0x89}};
const std::uint8_t kComponentWords[3][2] = {{0x00, 0x01}, {0x00, 0x20}, {0x03, 0x00}};

Bytes HandWrittenFile(const LayoutCase& c) {
    Bytes b(4096, 0x5A);
    std::memset(b.data(), 0, 96);
    std::memcpy(&b[20], c.tag20, 4);
    if (c.kvrz) std::memcpy(&b[52], "kvrz", 4);
    for (int i = 0; i < 3; ++i) {
        std::memcpy(&b[c.product + 4 * i], kProductWords[i], 2);
        std::memcpy(&b[c.component + 4 * i], kComponentWords[i], 2);
    }
    return b;
}

class VersionLayout : public ::testing::Test {
protected:
    void SetUp() override {
        m_old = std::filesystem::current_path();
        m_dir = std::filesystem::temp_directory_path() /
                ("qv_layouts_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_dir);
        std::filesystem::current_path(m_dir);
        m_owner.m_config = &m_config;
    }
    void TearDown() override {
        std::filesystem::current_path(m_old);
        std::filesystem::remove_all(m_dir);
    }
    // The versions the program's component reads from a firmware.sb of these bytes.
    void ProgramReads(const Bytes& file, std::string& product, std::string& component, std::uint8_t& layout) {
        std::ofstream("firmware.sb", std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
        CQvFwComponent c(&m_owner, 3, 0x0409);
        ASSERT_EQ(c.GetLastError(), QV_OK);
        CQvVersionInfo p, v;
        c.GetProductVersion(p);
        c.GetComponentVersion(v);
        product = p.ToText();
        component = v.ToText();
        layout = c.GetLayout();
    }

    std::filesystem::path m_old, m_dir;
    CQvConfigInfo m_config;
    CQvTestOwner m_owner;
};

TEST_F(VersionLayout, BothSidesAndTheImageMakerAgreeWithTheWordsInFileOrder) {
    for (const auto& c : kLayouts) {
        SCOPED_TRACE(c.what);
        const Bytes file = HandWrittenFile(c);
        std::string product, component;
        std::uint8_t layout = 0xFF;
        ProgramReads(file, product, component, layout);
        EXPECT_EQ(layout, c.layout);
        EXPECT_EQ(product, "012.345.6789");
        EXPECT_EQ(component, "001.020.300");

        // The emulator's two readers: the firmware file reader of its tools, and the boot code's.
        Bytes image;
        qvemu::Version3 p, v;
        ASSERT_TRUE(qvemu::ParseFirmwareFile(file, image, p, v));
        EXPECT_EQ(p, (qvemu::Version3{12, 345, 6789}));
        EXPECT_EQ(v, (qvemu::Version3{1, 20, 300}));
        EXPECT_EQ(image, file);
        const qvemu::ImageFacts facts = qvemu::Player::CheckImage(file, true);
        EXPECT_EQ(facts.product, (qvemu::Version3{12, 345, 6789}));
        EXPECT_EQ(facts.component, (qvemu::Version3{1, 20, 300}));

        // The kit's image maker writes the same words in the same places.
        qvmkfw::Spec spec;
        spec.layout = c.maker;
        spec.product = {12, 345, 6789};
        spec.component = {1, 20, 300};
        spec.size = 4096;
        std::string error;
        const Bytes made = qvmkfw::Build(spec, error);
        ASSERT_EQ(made.size(), 4096u) << error;
        EXPECT_EQ(std::string(made.begin() + 20, made.begin() + 24), c.tag20);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(made[c.product + 4 * i], kProductWords[i][0]) << i;
            EXPECT_EQ(made[c.product + 4 * i + 1], kProductWords[i][1]) << i;
            EXPECT_EQ(made[c.component + 4 * i], kComponentWords[i][0]) << i;
            EXPECT_EQ(made[c.component + 4 * i + 1], kComponentWords[i][1]) << i;
        }
    }
}

// A digit above 9 is converted by the same formula without a check: the bytes 0A 00 are
// 10 x 100 = 1000; and the high half of each 32-bit field is not part of the version.
TEST_F(VersionLayout, OddWordsReadTheSameOnBothSides) {
    const LayoutCase& c = kLayouts[1];
    Bytes file = HandWrittenFile(c);
    file[c.product] = 0x0A;
    file[c.product + 1] = 0x00;
    file[c.component + 2] = 0x99;  // upper bytes of the component's major field
    file[c.component + 3] = 0x99;
    std::string product, component;
    std::uint8_t layout = 0;
    ProgramReads(file, product, component, layout);
    EXPECT_EQ(product, "1000.345.6789");
    EXPECT_EQ(component, "001.020.300");
    Bytes image;
    qvemu::Version3 p, v;
    ASSERT_TRUE(qvemu::ParseFirmwareFile(file, image, p, v));
    EXPECT_EQ(p, (qvemu::Version3{1000, 345, 6789}));
    EXPECT_EQ(v, (qvemu::Version3{1, 20, 300}));
    EXPECT_EQ(qvemu::Player::CheckImage(file, true).product, (qvemu::Version3{1000, 345, 6789}));
}

// The text-prefixed layout: plain decimal versions in lines, the image after 0x1A "QVRX".
TEST_F(VersionLayout, TextPrefixedFileGivesTheSameVersionsAndImage) {
    const std::string lines = "Product Version: 3.14.159\r\nComponent Version: 2.7.18\r\n";
    Bytes image(500, 0x66);
    std::memcpy(&image[20], "QVRX", 4);
    Bytes file(lines.begin(), lines.end());
    file.insert(file.end(), {0x1A, 'Q', 'V', 'R', 'X'});
    file.insert(file.end(), image.begin(), image.end());
    std::string product, component;
    std::uint8_t layout = 0;
    ProgramReads(file, product, component, layout);
    EXPECT_EQ(layout, QvFwLayoutTextPrefixed);
    EXPECT_EQ(product, "003.014.159");
    EXPECT_EQ(component, "002.007.018");
    Bytes got;
    qvemu::Version3 p, v;
    ASSERT_TRUE(qvemu::ParseFirmwareFile(file, got, p, v));
    EXPECT_EQ(p, (qvemu::Version3{3, 14, 159}));
    EXPECT_EQ(v, (qvemu::Version3{2, 7, 18}));
    EXPECT_EQ(got, image);
}

}  // namespace
