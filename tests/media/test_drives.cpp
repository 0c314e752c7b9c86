// Drives against a scripted player behind a fake volume: chunked image writes with the version
// stamps first, verification, whole-drive reads and writes, the protected-content header,
// hidden drives without files and the request-size rule.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/QvConfigInfo.h"
#include "transport/scsi/QvScsi_Nt.h"
#include "foundation/QvGlobals.h"
#include "media/QvDriveArrays.h"
#include "support/QvFakePlayer.h"
#include "support/QvFakeStorage.h"
#include "support/QvTestOwner.h"

using qvtest::FakeBackend;
using qvtest::FakePlayer;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The tests select rows by position through SetConfigIndex: 1 is the Janus drive, 2 the persistent
// data, 3 firmware.sb, 4 app2.sb and 5 a system row without a file name. Inserting or reordering
// rows therefore breaks them. The 5120 in the last column comes back in the request size as 5120 x
// 1024 bytes.
std::vector<QvDriveTableEntry> Table() {
    return {
        {"", "Data Drive", 0, 0x0A, 0},        {"", "Janus Drive", 2, 0x0B, 0},
        {"", "Persistent Data", 2, 0x0C, 0},   {"firmware.sb", "Application Image 1", 1, 0x50, 5120},
        {"app2.sb", "Application Image 2", 1, 0x60, 5120}, {"", "Application Image 3", 1, 0x70, 5120},
        {"updater.sb", "Updater", 1, 0xFF, 0},
    };
}

// An old-layout boot image of the given size (versions 1.2.3 / 4.5.6), every other byte a pattern.
Bytes ImageFile(std::size_t size) {
    Bytes b(size);
    // The i / 512 term is what makes neighbouring sectors differ: 31 x 512 is a multiple of 256,
    // so i * 31 alone would repeat identically in each sector and a misplaced chunk could go
    // unnoticed.
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + i / 512);
    // Clears the header area so that pattern bytes cannot be taken for header fields; size must be
    // at least 96.
    std::memset(b.data(), 0, 96);
    std::memcpy(&b[20], "QVRX", 4);
    const std::uint8_t v[6] = {1, 2, 3, 4, 5, 6};
    // Sets the low byte of the words at 24, 28 and 32 for the product and at 36, 40 and 44 for the
    // component; the high bytes stay 0 from the memset.
    for (int i = 0; i < 6; ++i) b[24 + 4 * i + 1] = v[i];  // big-endian digits: 0001 ... 0006
    return b;
}

// Reads n bytes, most significant first, with n at most 8: 00 00 01 2C gives 300.
std::uint64_t Be(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

class DriveTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto backend = std::make_unique<FakeBackend>();
        // The raw pointer is taken before ownership moves to g_globals; it is used below to add
        // the volume.
        m_backend = backend.get();
        g_globals.SetBackend(std::move(backend));
        m_owner.m_config = &m_config;
        qvtest::FakeVolume v;
        v.device = m_player.AsDevice();
        m_backend->m_storage.m_volumes['E'] = v;
        // The SCSI object reaches the scripted player through the drive letter: 'E' here has to
        // match the key of the fake volume above.
        m_scsi = std::make_unique<CQvScsi_Nt>(&m_owner);
        m_scsi->m_driveLetter = 'E';

        m_old = std::filesystem::current_path();
        // Process id and test name keep parallel runs apart. The test then works inside this
        // folder because the configuration names its firmware files by relative paths.
        m_dir = std::filesystem::temp_directory_path() /
                ("qv_drv_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_dir);
        std::filesystem::current_path(m_dir);
    }
    void TearDown() override {
        // The SCSI object goes while the fake backend is still installed, and the working
        // directory is restored before its folder is deleted.
        m_scsi.reset();
        g_globals.SetBackend(qvplat::CreateNullBackend());
        std::filesystem::current_path(m_old);
        std::filesystem::remove_all(m_dir);
    }
    void WriteFile(const std::string& name, const Bytes& bytes) {
        std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
    }
    // A system drive bound to configuration entry 3 and player drive 5.
    std::unique_ptr<CQvSystemDrive> SystemDrive(std::size_t imageBytes, std::uint32_t sectorSize = 512,
                                                std::uint64_t sectors = 400) {
        // The file has to exist before Initialize, which fails with QV_E_OPEN_FIRMWARE_FILE when
        // the configured file cannot be opened.
        WriteFile("firmware.sb", ImageFile(imageBytes));
        m_player.AddDrive(5, sectorSize, sectors);
        auto drive = std::make_unique<CQvSystemDrive>(0x0409);
        drive->SetConfigIndex(3);
        drive->SetTag(0x50);
        const MediaAllocationEntry entry{5, 1, 0x50, sectors * sectorSize};
        // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
        // function that returns a pointer.
        EXPECT_EQ(drive->Initialize(m_scsi.get(), &m_owner, &entry, 0x1234), QV_OK);
        return drive;
    }
    // Sector commands (C0 13 / C1 23) as (start, count).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> SectorCommands(std::uint8_t code) const {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
        // In these 16-byte commands the start sector is the eight bytes from 3 and the count the
        // four bytes from 11, both big-endian. Commands are listed in the order the player
        // received them, including one it answered with a failure.
        for (const Bytes& c : m_player.m_cdbs)
            if (c.size() == 16 && c[1] == code) out.emplace_back(Be(&c[3], 8), Be(&c[11], 4));
        return out;
    }
    std::vector<std::string> Progress() const { return m_owner.m_progress.Calls(); }

    FakeBackend* m_backend = nullptr;
    FakePlayer m_player;
    CQvTestOwner m_owner;
    CQvConfigInfo m_config{Table()};
    std::unique_ptr<CQvScsi_Nt> m_scsi;
    std::filesystem::path m_old, m_dir;
};

using Chunks = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The image is 300 sectors and a transfer carries at most 64 KiB, or 128 sectors of 512 bytes,
// which leaves 300 - 256 = 44 for the last chunk. Each chunk is one step.
TEST_F(DriveTest, ImageIsWrittenInChunksAfterTheVersionStampsAndVerified) {
    auto drive = SystemDrive(300 * 512);
    std::uint32_t steps = 0;
    ASSERT_EQ(drive->Write(steps), QV_OK);
    EXPECT_EQ(steps, 3u);
    EXPECT_EQ(SectorCommands(0x23), (Chunks{{0, 128}, {128, 128}, {256, 44}}));

    // Product version (type 8), then component version (type 7), then the sector size: all
    // before the first sector.
    std::vector<std::string> order;
    for (const Bytes& c : m_player.m_cdbs) {
        if (c[0] == 0xC1 && c[1] == 0x20) order.push_back(c[3] == 8 ? "product" : "component");
        if (c[0] == 0xC0 && c[1] == 0x12) order.push_back("size");
        if (c[0] == 0xC1 && c[1] == 0x23) order.push_back("sectors");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"product", "component", "size", "sectors", "sectors", "sectors"}));
    const auto& pd = m_player.m_drives[5];
    // The player keeps the product version in slot 1 and the component version in slot 0.
    EXPECT_EQ((std::vector<int>{pd.version[1][0], pd.version[1][1], pd.version[1][2]}), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ((std::vector<int>{pd.version[0][0], pd.version[0][1], pd.version[0][2]}), (std::vector<int>{4, 5, 6}));
    // The drive has 400 sectors, so the comparison stops at the 300 that the image covers.
    EXPECT_EQ(Bytes(pd.data.begin(), pd.data.begin() + 300 * 512), ImageFile(300 * 512));

    ASSERT_EQ(drive->Verify(), QV_OK);
    EXPECT_EQ(SectorCommands(0x13), (Chunks{{0, 128}, {128, 128}, {256, 44}}));
    EXPECT_TRUE(m_owner.m_logger.Contains(" Writing firmware.sb to Logical Drive 5, tag: 0x50, type 1. "));
    EXPECT_TRUE(m_owner.m_logger.Contains("  (PASS) Wrote 0x12c(300) sectors."));
    EXPECT_TRUE(m_owner.m_logger.Contains(" Verifying firmware.sb on Logical Drive 5, tag: 0x50, type 1. "));
    EXPECT_TRUE(m_owner.m_logger.Contains("  (PASS) Verified 0x12c(300) sectors."));
    // Write announces a range of 3 and makes three steps. Verify adds three more without beginning
    // an operation of its own, so whoever calls both has to allow for them in the progress range.
    EXPECT_EQ(Progress(), (std::vector<std::string>{"BeginDriveOperation(40,3,3)", "Step(1)", "Step(1)", "Step(1)",
                                                    "Step(1)", "Step(1)", "Step(1)"}));
}

// The chunk length is 65536 / sector size: 128, 16 and 1 sectors for 512, 4096 and 65536 bytes. A
// partial last sector counts as a whole one, so 1000 bytes take 2 sectors and 3 x 65536 - 5 bytes
// take 3, while 256 x 512 bytes end exactly on a chunk without an empty extra transfer.
TEST_F(DriveTest, ChunkCountsForSectorSizesAndExactMultiples) {
    struct Case {
        std::size_t imageBytes;
        std::uint32_t sectorSize;
        std::uint32_t steps;
        Chunks chunks;
    } cases[] = {
        {256 * 512, 512, 2, {{0, 128}, {128, 128}}},
        {1000, 512, 1, {{0, 2}}},
        {40 * 4096, 4096, 3, {{0, 16}, {16, 16}, {32, 8}}},
        {3 * 65536 - 5, 65536, 3, {{0, 1}, {1, 1}, {2, 1}}},
    };
    for (const Case& c : cases) {
        // Without this the command list would still hold the chunks of the previous case.
        m_player.m_cdbs.clear();
        // Both drive sizes exceed the largest image used with them: 256 of 300 sectors at 512
        // bytes, and 40 of 64 at the larger sizes.
        auto drive = SystemDrive(c.imageBytes, c.sectorSize, c.sectorSize == 512 ? 300 : 64);
        std::uint32_t steps = 0;
        ASSERT_EQ(drive->Write(steps), QV_OK) << c.imageBytes;
        EXPECT_EQ(steps, c.steps) << c.imageBytes;
        EXPECT_EQ(SectorCommands(0x23), c.chunks) << c.imageBytes;
        EXPECT_EQ(drive->Verify(), QV_OK) << c.imageBytes;
    }
}

TEST_F(DriveTest, FailingSecondChunkLeavesTheStampsAndLogsTheCount) {
    auto drive = SystemDrive(300 * 512);
    // The index counts from 0: the first chunk succeeds and the second fails, so the log reports
    // 128 sectors written.
    m_player.m_failAtWrite = 1;
    std::uint32_t steps = 0;
    EXPECT_EQ(drive->Write(steps), QV_E_SCSI_COMMAND);
    EXPECT_EQ(m_owner.Lines().back(), "  (FAIL) Wrote 0x80(128) of 0x12c(300) sectors.");
    // The stamps precede the sectors and are not rolled back, so a partly written drive already
    // carries the new versions.
    EXPECT_EQ(m_player.m_drives[5].version[1][0], 1);
    EXPECT_EQ(m_player.m_drives[5].version[0][2], 6);
    // The failed chunk did reach the player; it is neither repeated nor followed by the third.
    EXPECT_EQ(SectorCommands(0x23).size(), 2u);
}

TEST_F(DriveTest, ReadBackFaults) {
    struct Case {
        const char* what;
        bool corrupt;
        std::uint32_t shortBy;
        QvResult result;
    } cases[] = {
        {"differing read-back", true, 0, QV_E_VERIFY_FAILED},
        {"short read-back", false, 512, QV_E_INCOMPLETE_DATA},
    };
    for (const Case& c : cases) {
        auto drive = SystemDrive(300 * 512);
        std::uint32_t steps = 0;
        // The write runs before the fault is switched on, so the failure can come from the
        // read-back alone.
        ASSERT_EQ(drive->Write(steps), QV_OK);
        m_player.m_corruptReads = c.corrupt;
        m_player.m_shortReadBy = c.shortBy;
        EXPECT_EQ(drive->Verify(), c.result) << c.what;
        // Only fully verified chunks count. The very first one fails here, so the total is 0 and
        // not 128.
        EXPECT_EQ(m_owner.Lines().back(), "  (FAIL) Verified 0x0(0) of 0x12c(300) sectors.") << c.what;
        m_player.m_corruptReads = false;
        m_player.m_shortReadBy = 0;
    }
}

// With a sector size of 0 no chunk length can be worked out, so Write and Verify must both give up
// before sending a sector command.
TEST_F(DriveTest, SectorSizeZeroFailsBeforeAnyTransfer) {
    auto drive = SystemDrive(300 * 512, 0, 10);
    std::uint32_t steps = 0;
    EXPECT_EQ(drive->Write(steps), QV_E_SCSI_COMMAND);
    EXPECT_EQ(m_owner.Lines().back(), "   FAIL");
    EXPECT_EQ(drive->Verify(), QV_E_SCSI_COMMAND);
    EXPECT_EQ(m_owner.Lines().back(), "   FAIL");
    EXPECT_TRUE(SectorCommands(0x23).empty());
    EXPECT_TRUE(SectorCommands(0x13).empty());
}

TEST_F(DriveTest, InitializeAndTheRequestSize) {
    // The request is the larger of the configured minimum and the file size plus 15 percent. A 1
    // MiB file needs 1.15 MiB and gets the 5 MiB minimum; a 5 MiB file needs 5242880 x 1.15 =
    // 6029312 bytes, which exceeds it.
    EXPECT_EQ(CQvSystemDrive::RequestSize(5120 * 1024, 1 << 20), 5u << 20);
    EXPECT_EQ(CQvSystemDrive::RequestSize(5120 * 1024, 5u << 20), 6029312u);
    EXPECT_EQ(CQvSystemDrive::RequestSize(0, 1000), 1150u);
    EXPECT_EQ(CQvSystemDrive::RequestSize(0, 0), 0u);

    auto drive = SystemDrive(1000);
    MediaAllocationEntry request;
    drive->GetRequestEntry(&request);
    // A 1000-byte file would need 1150 bytes, so the configured minimum decides.
    EXPECT_EQ(request.m_sizeInBytes, 5120u * 1024);
    EXPECT_EQ(request.m_tag, 0x50);
    EXPECT_EQ(drive->GetDeviceEntry().m_driveNumber, 5);

    CQvSystemDrive noFile(0x0409);
    noFile.SetConfigIndex(5);
    EXPECT_EQ(noFile.Initialize(m_scsi.get(), &m_owner, nullptr, 0), QV_E_NO_FILE_NAME);
    CQvSystemDrive missing(0x0409);
    missing.SetConfigIndex(4);
    EXPECT_EQ(missing.Initialize(m_scsi.get(), &m_owner, nullptr, 0), QV_E_OPEN_FIRMWARE_FILE);
    EXPECT_EQ(missing.UpdateRequestSize(), QV_E_OPEN_FIRMWARE_FILE);
    WriteFile("app2.sb", ImageFile(6u << 20));
    // The same object succeeds once the file is there: the size is taken from the file at the time
    // of this call, not from the failed Initialize.
    EXPECT_EQ(missing.UpdateRequestSize(), QV_OK);
    missing.GetRequestEntry(&request);
    // 6291456 x 1.15 is 7235174.4, cut down to 7235174 bytes.
    EXPECT_EQ(request.m_sizeInBytes, static_cast<std::uint64_t>((6u << 20) * 1.15));

    // No out entry: nothing happens; no entry given: the old one stays.
    EXPECT_EQ(drive->GetRequestEntry(nullptr), QV_OK);
    EXPECT_EQ(drive->SetRequestEntry(nullptr), QV_OK);
    drive->GetRequestEntry(&request);
    EXPECT_EQ(request.m_sizeInBytes, 5120u * 1024);
}

TEST_F(DriveTest, WholeDriveReadAndWrite) {
    m_player.AddDrive(2, 512, 300);
    CQvHiddenDataDrivePtrArray hidden(2, 0x0409);
    CQvHiddenDataDrive* settings = hidden.Get(1);
    settings->SetConfigIndex(2);
    settings->SetTag(0x0C);
    const MediaAllocationEntry entry{2, 2, 0x0C, 300 * 512};
    ASSERT_EQ(settings->Initialize(m_scsi.get(), &m_owner, &entry, 0), QV_OK);
    EXPECT_EQ(settings->GetComponent(), nullptr);

    CQvByteArray data(300 * 512);
    // The pattern repeats every 768 bytes, which does not divide the 65536-byte chunk, so the
    // second chunk starts with other values than the first and exchanged chunks would show.
    for (std::uint32_t i = 0; i < data.GetCount(); ++i) data.SetAt(i, static_cast<std::uint8_t>(i / 3));
    ASSERT_EQ(settings->WriteDrive(data), QV_OK);
    EXPECT_EQ(SectorCommands(0x23), (Chunks{{0, 128}, {128, 128}, {256, 44}}));
    CQvByteArray back(300 * 512);
    ASSERT_EQ(settings->ReadDrive(back), QV_OK);
    EXPECT_TRUE(back.Equals(data));
    // Three writes, three reads and 4 further lines make ten log lines.
    EXPECT_TRUE(m_owner.Lines().size() == SectorCommands(0x23).size() + SectorCommands(0x13).size() + 4);

    // Too small an array: nothing is transferred.
    m_player.m_cdbs.clear();
    // One byte short of the drive. Both directions refuse it outright instead of transferring the
    // part that would fit.
    CQvByteArray small(300 * 512 - 1);
    EXPECT_EQ(settings->ReadDrive(small), QV_E_DATA_TOO_LARGE);
    EXPECT_EQ(settings->WriteDrive(small), QV_E_DATA_TOO_LARGE);
    EXPECT_TRUE(SectorCommands(0x23).empty());
    EXPECT_TRUE(SectorCommands(0x13).empty());

    // A drive of 0 sectors.
    m_player.AddDrive(2, 512, 0);
    EXPECT_EQ(settings->ReadDrive(back), QV_E_SCSI_COMMAND);
    EXPECT_EQ(settings->WriteDrive(back), QV_E_SCSI_COMMAND);
    CQvByteArray empty(0);
    // The same drive of 0 sectors accepts an empty array, whereas the non-empty one above fails.
    EXPECT_EQ(settings->WriteDrive(empty), QV_OK);
    EXPECT_TRUE(SectorCommands(0x13).empty());
}

TEST_F(DriveTest, JanusHeaderAndFillByteForByte) {
    struct Case {
        std::uint64_t sectors;
        Chunks chunks;
    } cases[] = {
        {300, {{0, 128}, {128, 128}, {256, 44}}},
        {50, {{0, 50}}},
    };
    for (const Case& c : cases) {
        m_player.m_cdbs.clear();
        m_owner.m_progress.Clear();
        m_player.AddDrive(2, 512, c.sectors);
        CQvHiddenDataDrive janus;
        janus.SetConfigIndex(1);
        janus.SetTag(0x0B);
        // This size deliberately differs from sectors x 512, so the checks below can tell whether
        // the request came from the table entry or from the written header.
        const MediaAllocationEntry entry{2, 2, 0x0B, 123456};
        WriteFile("janus.bin", Bytes(10, 1));
        ASSERT_EQ(janus.Initialize(m_scsi.get(), &m_owner, &entry, 0), QV_OK);
        // A janus.bin lies in the folder, yet no component is created: the content of this drive
        // is generated and not read from a file.
        EXPECT_EQ(janus.GetComponent(), nullptr);
        MediaAllocationEntry request;
        janus.GetRequestEntry(&request);
        EXPECT_EQ(request.m_sizeInBytes, 123456u);  // the player's size until a header is written

        std::uint32_t steps = 0;
        ASSERT_EQ(janus.Write(steps), QV_OK);
        EXPECT_EQ(steps, c.chunks.size());
        EXPECT_EQ(SectorCommands(0x23), c.chunks);
        // The sector count sits little-endian in the last header word: 300 gives 2C 01, 50 gives
        // 32 00.
        const std::uint8_t n0 = static_cast<std::uint8_t>(c.sectors), n1 = static_cast<std::uint8_t>(c.sectors >> 8);
        // Past the 32 header bytes the whole drive must hold 0xFF, up to its last sector.
        Bytes expected(c.sectors * 512, 0xFF);
        const Bytes header = {0, 0,    0,    0,    0,    0,    0,    0,    0,    0, 0,  0,  0,  0, 0, 0,
                              0x19, 0x11, 0x07, 0x80, 0x79, 0x28, 0x08, 0x19, 0x00, 0x01, 0x14, 0x00, n0, n1, 0, 0};
        std::copy(header.begin(), header.end(), expected.begin());
        EXPECT_EQ(m_player.m_drives[2].data, expected);
        EXPECT_EQ(m_owner.Lines().front(), " Writing JANUS header info to Logical Drive 2.");
        for (const std::string& line : m_owner.Lines()) EXPECT_EQ(line.find("PASS"), std::string::npos);
        // The last argument is the configuration index 1, not the player's drive number 2.
        EXPECT_EQ(Progress().front(), "BeginDriveOperation(18," + std::to_string(c.chunks.size()) + ",1)");

        // With the header written, a second Initialize derives the request from the drive's
        // geometry: 300 x 512 = 153600 replaces 123456.
        ASSERT_EQ(janus.Initialize(m_scsi.get(), &m_owner, &entry, 0), QV_OK);
        janus.GetRequestEntry(&request);
        EXPECT_EQ(request.m_sizeInBytes, c.sectors * 512);
        // The next case checks the first log line, so lines of this one must not remain.
        m_owner.m_logger.Clear();
    }
}

TEST_F(DriveTest, JanusWriteFailures) {
    m_player.AddDrive(2, 512, 300);
    CQvHiddenDataDrive janus;
    janus.SetTag(0x0B);
    const MediaAllocationEntry entry{2, 2, 0x0B, 0};
    ASSERT_EQ(janus.Initialize(m_scsi.get(), &m_owner, &entry, 0), QV_OK);
    // Counted from 0, so two chunks pass and the third fails: 2 x 128 = 256 sectors written.
    m_player.m_failAtWrite = 2;
    std::uint32_t steps = 0;
    EXPECT_EQ(janus.Write(steps), QV_E_SCSI_COMMAND);
    EXPECT_EQ(m_owner.Lines().back(), "  (FAIL) Wrote 0x100(256) of 0x12c(300) sectors.");
    m_player.AddDrive(2, 0, 300);
    EXPECT_EQ(janus.Write(steps), QV_E_SCSI_COMMAND);
    EXPECT_EQ(m_owner.Lines().back(), "   FAIL");
}

TEST_F(DriveTest, HiddenDriveWithoutFileAndWithoutVersions) {
    m_player.AddDrive(3, 512, 100);
    CQvHiddenDataDrive settings;
    settings.SetConfigIndex(2);
    settings.SetTag(0x0C);
    const MediaAllocationEntry entry{3, 2, 0x0C, 51200};
    EXPECT_EQ(settings.Initialize(m_scsi.get(), &m_owner, &entry, 0), QV_OK);
    // Starts at a value other than 0 to show that Write stores 0 itself when there is nothing to
    // write.
    std::uint32_t steps = 7;
    EXPECT_EQ(settings.Write(steps), QV_OK);
    EXPECT_EQ(steps, 0u);
    EXPECT_TRUE(SectorCommands(0x23).empty());
    MediaAllocationEntry request;
    settings.GetRequestEntry(&request);
    EXPECT_EQ(request.m_sizeInBytes, 51200u);  // keeps the player's size for the next request

    CQvVersionInfo v;
    // Arbitrary values: both queries below succeed without touching v, so a caller cannot tell
    // from QV_OK that a version was read.
    v.Set(7, 8, 9);
    EXPECT_EQ(settings.GetDeviceComponentVersion(v), QV_OK);
    EXPECT_EQ(settings.GetFileProductVersion(v), QV_OK);
    EXPECT_EQ(v.ToText(), "007.008.009");
    const std::size_t before = m_player.m_cdbs.size();
    // Setting a version on such a drive succeeds without sending the player a command, as the
    // unchanged command count shows.
    EXPECT_EQ(settings.SetDeviceProductVersion(v), QV_OK);
    EXPECT_EQ(m_player.m_cdbs.size(), before);
}

TEST_F(DriveTest, DataDriveKeepsItsSizeAndReachesTheVolume) {
    CQvDataDrivePtrArray data(2);
    CQvDataDrive* drive = data.Get(0);
    ASSERT_NE(drive, nullptr);
    EXPECT_EQ(drive->GetObjectName(), "CQvDataDrive");
    EXPECT_EQ(drive->GetDriveLetter(), 0);
    drive->SetTag(0x0A);
    // 8 GiB does not fit in 32 bits, so a size cut short on its way into the request would be
    // noticed.
    const MediaAllocationEntry entry{1, 0, 0x0A, 1ull << 33};
    EXPECT_EQ(drive->Initialize(m_scsi.get(), &m_owner, &entry, 3), QV_OK);
    MediaAllocationEntry request;
    drive->GetRequestEntry(&request);
    EXPECT_EQ(request.m_sizeInBytes, 1ull << 33);
    EXPECT_EQ(request.m_driveType, 0);
    // The letter was 0 before Initialize and is now the one held by the SCSI object.
    EXPECT_EQ(drive->GetDriveLetter(), 'E');

    m_player.AddDrive(1, 512, 10);
    EXPECT_EQ(drive->Erase(), QV_OK);
    EXPECT_EQ(m_owner.Lines().front(), " Erasing Logical Drive 1.");

    EXPECT_EQ(data.DeleteDrives(), QV_OK);
    // After DeleteDrives the slots give null, so pointers fetched earlier, such as drive, must no
    // longer be used.
    EXPECT_EQ(data.Get(0), nullptr);
    EXPECT_EQ(data.Get(1), nullptr);

    CQvSystemDrivePtrArray systems(3, 0x0407);
    ASSERT_NE(systems.Get(2), nullptr);
    EXPECT_EQ(systems.Get(2)->GetObjectName(), "CQvSystemDrive");
    EXPECT_EQ(systems.Get(2)->GetFirmwareLanguage(), 0x0407);
    CQvHiddenDataDrivePtrArray hidden(1, 0x0407);
    EXPECT_EQ(hidden.Get(0)->GetObjectName(), "CQvHiddenDataDrive");
    // Unlike the system drives above, hidden drives do not take on the language passed to their
    // array; they report 0.
    EXPECT_EQ(hidden.Get(0)->GetFirmwareLanguage(), 0);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// A player whose replies do not describe a drive it can have: nothing is read into or written
// from past the caller's array, no buffer is sized by the reply, and the refusal is logged.

class HostileDriveTest : public DriveTest {
protected:
    // The settings drive (tag 0x0C) bound to player drive 3, which reports the given geometry.
    std::unique_ptr<CQvHiddenDataDrive> Settings(std::uint64_t reportedSectors, std::uint32_t reportedSize) {
        // The real drive is 32 sectors of 512 bytes, or 0x4000 bytes. The reported values are set
        // separately, so a case can claim a geometry that the storage behind it does not have.
        FakePlayer::Drive& d = m_player.AddDrive(3, 512, 32);
        d.hostile = true;
        d.reportedSectors = reportedSectors;
        d.reportedSectorSize = reportedSize;
        auto drive = std::make_unique<CQvHiddenDataDrive>();
        drive->SetConfigIndex(2);
        drive->SetTag(0x0C);
        const MediaAllocationEntry entry{3, 2, 0x0C, 0x4000};
        EXPECT_EQ(drive->Initialize(m_scsi.get(), &m_owner, &entry, 0), QV_OK);
        return drive;
    }
};

TEST_F(HostileDriveTest, WholeDriveReadAndWriteCheckTheReportedSize) {
    struct Case {
        const char* what;
        std::uint64_t sectors;
        std::uint32_t sectorSize;
        QvResult result;
    } cases[] = {
        // count x size wraps 64 bits to 4: the old bound let 65536 device bytes into 16 KiB.
        {"count 0x4000000000000001 of 4 bytes", 0x4000000000000001ull, 4, QV_E_BAD_DISK_INFO},
        // A sector size a device can have, and a count whose product wraps to 512.
        {"count 0x0080000000000001 of 512 bytes", 0x0080000000000001ull, 512, QV_E_BAD_DISK_INFO},
        {"one sector more than the array", 33, 512, QV_E_DATA_TOO_LARGE},
        {"exactly the array", 32, 512, QV_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_player.m_cdbs.clear();
        m_owner.m_logger.Clear();
        auto drive = Settings(c.sectors, c.sectorSize);
        // 16 KiB, exactly 32 sectors of 512 bytes. A reported 33 sectors would need 16896 bytes
        // and is refused, while 32 just fits.
        CQvByteArray data(0x4000);
        EXPECT_EQ(drive->ReadDrive(data), c.result);
        EXPECT_EQ(drive->WriteDrive(data), c.result);
        if (c.result != QV_OK) {
            EXPECT_TRUE(SectorCommands(0x13).empty());
            EXPECT_TRUE(SectorCommands(0x23).empty());
            // Checked on the player's side too: no written byte may have arrived, whatever the
            // command list says.
            EXPECT_EQ(m_player.m_drives[3].hostileWriteBytes, 0u);
        } else {
            EXPECT_EQ(m_player.m_drives[3].hostileWriteBytes, 0x4000u);
        }
        if (c.result == QV_E_BAD_DISK_INFO) {
            // One line from ReadDrive and one from WriteDrive; the refusal is logged on each call.
            EXPECT_EQ(m_owner.m_logger.LinesStartingWith("  Logical Drive 3 reports ").size(), 2u);
        }
    }
}

// The accepted sizes here are powers of two between 512 and 65536. 4 is too small, 768 is not a
// power of two, and the others exceed 65536.
TEST_F(HostileDriveTest, OnlySectorSizesADeviceCanHave) {
    struct Case {
        std::uint32_t size;
        bool taken;
    } cases[] = {
        {512, true},        {4096, true},        {65536, true},       {4, false},
        {768, false},       {131072, false},     {0x20000000, false}, {0x40000000, false},
        {0xFFFFFFFF, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        auto drive = Settings(32, c.size);
        // A marker value: after a refusal the caller's variable must still hold 1234, so a
        // rejected size does not leak out.
        std::uint32_t size = 1234;
        EXPECT_EQ(drive->QuerySectorSize(size), c.taken ? QV_OK : QV_E_BAD_DISK_INFO);
        EXPECT_EQ(size, c.taken ? c.size : 1234u);
    }
    // A system drive reporting 512 MiB sectors writes nothing and sizes no buffer by it.
    m_player.m_cdbs.clear();
    // The drive is set up with a normal geometry first and changed afterwards, so the refusal has
    // to come from Write asking the player again.
    auto system = SystemDrive(300 * 512);
    m_player.m_drives[5].hostile = true;
    m_player.m_drives[5].reportedSectors = 400;
    m_player.m_drives[5].reportedSectorSize = 0x20000000;
    std::uint32_t steps = 0;
    EXPECT_EQ(system->Write(steps), QV_E_BAD_DISK_INFO);
    EXPECT_EQ(m_owner.Lines().back(), "   FAIL");
    EXPECT_TRUE(SectorCommands(0x23).empty());
}

TEST_F(DriveTest, ADriveNotInThePlayersTableIsNeverTouched) {
    m_player.AddDrive(1, 512, 64);
    WriteFile("janus.bin", Bytes(10, 1));
    struct Case {
        const char* what;
        bool boundFirst;  // bound to drive 1 by an earlier table, then not listed by the new one
    } cases[] = {{"never listed", false}, {"gone from the new table", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared before Initialize, so the later check for an empty list covers binding and
        // unbinding as well as the four operations.
        m_player.m_cdbs.clear();
        CQvHiddenDataDrive janus;
        janus.SetConfigIndex(1);
        janus.SetTag(0x0B);
        const MediaAllocationEntry entry{1, 2, 0x0B, 64 * 512};
        if (c.boundFirst) {
            ASSERT_EQ(janus.Initialize(m_scsi.get(), &m_owner, &entry, 0), QV_OK);
        }
        // A null entry means the table does not list the drive. Initialize still returns QV_OK and
        // drops an earlier binding, so callers have to look at IsBound() rather than at the
        // result.
        ASSERT_EQ(janus.Initialize(m_scsi.get(), &m_owner, nullptr, 0), QV_OK);
        EXPECT_FALSE(janus.IsBound());
        std::uint32_t steps = 0;
        CQvByteArray data(64 * 512);
        // All four operations check the binding before sending a command. In the second case this
        // keeps the erase away from drive 1, which may belong to something else in the new table.
        EXPECT_EQ(janus.Erase(), QV_E_DRIVE_NOT_IN_TABLE);
        EXPECT_EQ(janus.Write(steps), QV_E_DRIVE_NOT_IN_TABLE);
        EXPECT_EQ(janus.ReadDrive(data), QV_E_DRIVE_NOT_IN_TABLE);
        EXPECT_EQ(janus.WriteDrive(data), QV_E_DRIVE_NOT_IN_TABLE);
        EXPECT_TRUE(m_player.m_cdbs.empty()) << "no command reaches the player";
        // The log must not claim an erase either, neither under number 255 nor under the earlier
        // number 1.
        EXPECT_FALSE(m_owner.m_logger.Contains(" Erasing Logical Drive 255."));
        EXPECT_FALSE(m_owner.m_logger.Contains(" Erasing Logical Drive 1."));
        EXPECT_TRUE(m_owner.m_logger.Contains(
            "  The player's allocation table lists no drive tagged 0x0b (type 2); it is not touched."));
    }
}
