// The mass-storage device against a scripted player behind the fake storage service: opening
// and the allocation table, the request and its compatibility, the long store commands, the
// updater version, the commands a protocol version does not offer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MscTestPlayer.h"
#include "device/msc/QvUsbMscDev.h"

using namespace qvtest;

namespace {

class MscTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto backend = std::make_unique<FakeBackend>();
        m_backend = backend.get();
        g_globals.SetBackend(std::move(backend));
        m_owner.m_config = &m_config;
        std::uint16_t vid = 0;
        std::uint16_t pid = 0;
        m_config.GetUsbVendorId(vid);
        m_config.GetUsbProductId(pid);
        FakeVolume v;
        v.device = m_player.AsMscDevice();
        v.usbInstanceId = QvFormat("USB\\VID_%04X&PID_%04X\\0001", vid, pid);
        m_backend->m_storage.m_volumes['E'] = v;
        m_folder.Write("firmware.sb", 8192);
        m_folder.Write("updater.sb", 4096);
        for (std::uint8_t n = 0; n < 6; ++n) m_player.AddDrive(n, n == 1 ? 512 : 2048, 64);
        m_player.m_table = Standard(0x10000, 0x10000);
    }
    void TearDown() override { g_globals.SetBackend(qvplat::CreateNullBackend()); }

    static std::vector<TableRow> Standard(std::uint64_t systemSize, std::uint64_t dataSize) {
        return {{0, 1, 0x50, systemSize}, {1, 0, 0x0A, dataSize}, {2, 2, 0x0B, 0x8000},
                {3, 2, 0x0C, 0x8000},     {4, 1, 0x60, systemSize}, {5, 1, 0x70, systemSize}};
    }
    std::vector<std::string> Lines() { return m_owner.Lines(); }
    int Sent(std::uint8_t opcode, std::uint8_t op) {
        int n = 0;
        for (const auto& c : m_player.m_cdbs) n += c.size() > 1 && c[0] == opcode && c[1] == op;
        return n;
    }

    ScratchFolder m_folder{"qv_msc"};
    FakeBackend* m_backend = nullptr;
    MscPlayer m_player;
    CQvConfigInfo m_config;
    CQvTestOwner m_owner;
};

TEST_F(MscTest, OpenDependsOnTheTable) {
    struct Case {
        std::size_t entries;
        bool fail;
        QvResult expected;
    };
    const Case cases[] = {{6, false, QV_OK}, {4, false, QV_E_MEDIA_STATE_NOT_INITIALIZED},
                          {0, false, QV_E_MEDIA_STATE_NOT_INITIALIZED}, {6, true, QV_E_MEDIA_STATE_NOT_INITIALIZED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entries);
        auto table = Standard(0x10000, 0x10000);
        table.resize(c.entries);
        m_player.m_table = table;
        m_player.m_failTable = c.fail;
        CQvUsbMscDev device(&m_owner);
        ASSERT_EQ(device.GetLastError(), QV_OK);
        EXPECT_EQ(device.Open(0), c.expected);
        EXPECT_EQ(device.GetDriveLetter(), 'E');
        EXPECT_EQ(device.GetVolumeCount(), 1);
        EXPECT_FALSE(device.IsLimitedDevice());
        if (c.expected != QV_OK) {
            EXPECT_EQ(device.GetAllocationTable().m_entryCount, 0) << "an unusable table is zeroed";
            EXPECT_EQ(device.GetDriveSizeByTag(0x0C), 0u);
        } else {
            EXPECT_EQ(device.GetDriveSizeByTag(0x0C), 0x8000u);
        }
    }
}

TEST_F(MscTest, LimitedPlayerAsksNoIdentity) {
    m_player.m_protocolMajor = 2;
    CQvUsbMscDev device(&m_owner);
    EXPECT_EQ(device.Open(0), QV_OK);
    EXPECT_TRUE(device.IsLimitedDevice());
    EXPECT_EQ(Sent(0xC0, 0x30), 0);
    EXPECT_EQ(Sent(0xC0, 0x37), 0);
    CQvVersionInfoPtrArray* versions = nullptr;
    EXPECT_EQ(device.GetDeviceVersions(versions), QV_E_DEVICE_STATE_NOT_INITIALIZED);
}

TEST_F(MscTest, TableLogLines) {
    m_player.m_table = Standard(0x500000, 0x100000000ull);
    CQvUsbMscDev device(&m_owner);
    ASSERT_EQ(device.Open(0), QV_OK);
    m_owner.m_logger.Clear();
    ASSERT_EQ(device.ReadAllocationTable(), QV_OK);
    std::vector<std::string> ours;
    for (const std::string& l : Lines())
        if (l.rfind("    Sending", 0) != 0) ours.push_back(l);
    ASSERT_EQ(ours.size(), 2u);
    EXPECT_EQ(ours[0], "   Getting the Allocation Table.");
    EXPECT_EQ(ours[1],
              "    Number of drives: 6\n"
              "    entry[0] drvNo: 0, tag: 0x50, type: 1, size: 0x500000(5242880)\n"
              "    entry[1] drvNo: 1, tag: 0x0a, type: 0, size: 0x0(4294967296)\n"
              "    entry[2] drvNo: 2, tag: 0x0b, type: 2, size: 0x8000(32768)\n"
              "    entry[3] drvNo: 3, tag: 0x0c, type: 2, size: 0x8000(32768)\n"
              "    entry[4] drvNo: 4, tag: 0x60, type: 1, size: 0x500000(5242880)\n"
              "    entry[5] drvNo: 5, tag: 0x70, type: 1, size: 0x500000(5242880)");

    m_owner.m_logger.Clear();
    m_player.m_failTable = true;
    MediaAllocationTable before = device.GetAllocationTable();
    const QvResult r = device.ReadAllocationTable();
    EXPECT_NE(r, QV_OK);
    EXPECT_TRUE(m_owner.m_logger.Contains(QvFormat("    FAILED 0x%x(%d)", static_cast<unsigned>(r), r)));
    EXPECT_EQ(device.GetAllocationTable().m_entryCount, before.m_entryCount) << "a failed read keeps the table";
}

TEST_F(MscTest, AllocationRequestOfTheStandardTable) {
    CQvUsbMscDev device(&m_owner);
    ASSERT_EQ(device.Open(0), QV_OK);
    MediaAllocationTable request;
    // System drives ask for their configured size (5120 KiB here).
    ASSERT_EQ(device.BuildAllocationRequest(request), QV_OK);
    ASSERT_EQ(request.m_entryCount, 6);
    const std::uint8_t tags[] = {0x50, 0x0A, 0x0B, 0x0C, 0x60, 0x70};
    const std::uint8_t types[] = {1, 0, 2, 2, 1, 1};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(request.m_entries[i].m_tag, tags[i]) << i;
        EXPECT_EQ(request.m_entries[i].m_driveType, types[i]) << i;
    }

    m_owner.m_logger.Clear();
    ASSERT_EQ(device.WriteAllocationTable(), QV_OK);
    const auto lines = m_owner.m_logger.LinesStartingWith("  Number of drives:");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "  Number of drives: 6\n"
              "  entry[0] tag: 0x50, type: 1, size: 0x500000(5242880)\n"
              "  entry[1] tag: 0x0a, type: 0, size: 0x10000(65536)\n"
              "  entry[2] tag: 0x0b, type: 2, size: 0x8000(32768)\n"
              "  entry[3] tag: 0x0c, type: 2, size: 0x8000(32768)\n"
              "  entry[4] tag: 0x60, type: 1, size: 0x500000(5242880)\n"
              "  entry[5] tag: 0x70, type: 1, size: 0x500000(5242880)");
    EXPECT_EQ(Sent(0xC1, 0x06), 1);
}

TEST_F(MscTest, AllocationRequestOfOtherProductsTables) {
    struct Case {
        const char* what;
        std::vector<QvDriveTableEntry> table;
        std::vector<std::pair<int, int>> request;  // (tag, type) in order
        std::uint64_t firstSize;
    } cases[] = {
        // The hidden drive is the table's hidden entry (not the entry after the first data
        // drive), and a system drive configured at 4 GiB asks for 4 GiB, not the image x 1.15.
        {"data, data, hidden, system of 4 GiB",
         {{"", "Data Drive", 0, 0x0A, 0},
          {"", "Second Data Drive", 0, 0x1A, 0},
          {"", "Janus Drive", 2, 0x0B, 0},
          {"firmware.sb", "Application Image", 1, 0x50, 0x400000},
          {"updater.sb", "Updater", 1, 0xFF, 0}},
         {{0x50, 1}, {0x0A, 0}, {0x0B, 2}, {0x1A, 0}},
         0x100000000ull},
        // No system drive tagged 0x50: every drive still has a place of its own, none is empty.
        {"no first system drive",
         {{"", "Data Drive", 0, 0x0A, 0},
          {"", "Second Data Drive", 0, 0x1A, 0},
          {"", "Third Data Drive", 0, 0xAF, 0},
          {"", "Janus Drive", 2, 0x0B, 0},
          {"firmware.sb", "Application Image", 1, 0x01, 64}},
         {{0x0A, 0}, {0x1A, 0}, {0x0B, 2}, {0x01, 1}, {0xAF, 0}},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CQvConfigInfo config(c.table);
        m_owner.m_config = &config;
        m_player.m_table = {{0, 1, 0x50, 0x10000}, {1, 0, 0x0A, 0x10000}, {2, 0, 0x1A, 0x10000},
                            {3, 2, 0x0B, 0x8000}, {4, 1, 0xFE, 0x10000}};
        CQvUsbMscDev device(&m_owner);
        device.Open(0);
        MediaAllocationTable request;
        ASSERT_EQ(device.BuildAllocationRequest(request), QV_OK);
        ASSERT_EQ(request.m_entryCount, c.request.size());
        std::vector<std::pair<int, int>> entries;
        for (std::size_t i = 0; i < c.request.size(); ++i)
            entries.emplace_back(request.m_entries[i].m_tag, request.m_entries[i].m_driveType);
        EXPECT_EQ(entries, c.request);
        if (c.firstSize) {
            EXPECT_EQ(request.m_entries[0].m_sizeInBytes, c.firstSize);
        }
        m_owner.m_config = &m_config;
    }
}

TEST_F(MscTest, AllocationMustFitTheMediaWithoutWrapping) {
    struct Case {
        const char* what;
        std::uint64_t dataSize;  // the player's size of the data drive, kept in the request
        QvResult result;
    } cases[] = {
        {"fits", 0x10000, QV_OK},
        {"larger than the media", 2ull << 30, QV_E_DATA_TOO_LARGE},
        // With the system drives' 15 MiB the sum wraps 64 bits to a few MiB.
        {"a sum that wraps", 0xFFFFFFFFFFFF0000ull, QV_E_DATA_TOO_LARGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_player.m_table = Standard(0x10000, c.dataSize);
        CQvUsbMscDev device(&m_owner);
        ASSERT_EQ(device.Open(0), QV_OK);
        EXPECT_EQ(device.CheckAllocationFits(), c.result);
    }
}

TEST_F(MscTest, AFailedReopenLeavesNoDriveOfTheEarlierTable) {
    // Found by the fuzzer: the second open stopped before binding the drives again, and they
    // kept the drive numbers of the first table while the device held none.
    CQvUsbMscDev device(&m_owner);
    ASSERT_EQ(device.Open(0), QV_OK);
    m_player.m_failProtocolQuery = true;
    EXPECT_NE(device.Open(0), QV_OK);
    m_player.m_failProtocolQuery = false;
    m_player.m_cdbs.clear();
    EXPECT_EQ(device.UpdateHiddenDrives(), QV_E_DRIVE_NOT_IN_TABLE);
    EXPECT_EQ(Sent(0xC1, 0x2F), 0) << "no drive is erased";
}

TEST_F(MscTest, AllocationCompatibility) {
    struct Case {
        const char* what;
        std::vector<TableRow> table;
        bool failRead;
        int flag;
    };
    auto withExtra = Standard(0x10000, 0x10000);
    withExtra.push_back({6, 1, 0xFE, 0x10000});
    const Case cases[] = {
        {"fits", Standard(0x10000, 0x10000), false, 0},
        {"firmware file outgrew its drive", Standard(0x1000, 0x10000), false, 1},
        {"one entry more than configured", withExtra, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_player.m_table = c.table;
        CQvUsbMscDev device(&m_owner);
        ASSERT_EQ(device.Open(0), QV_OK);
        int flag = -1;
        EXPECT_EQ(device.IsAllocationNeeded(flag), QV_OK);
        EXPECT_EQ(flag, c.flag);
    }
}

TEST_F(MscTest, FailedTableReadDoesNotAskForAnErase) {
    CQvUsbMscDev device(&m_owner);
    ASSERT_EQ(device.Open(0), QV_OK);
    m_player.m_failTable = true;
    int flag = -1;
    EXPECT_NE(device.IsAllocationNeeded(flag), QV_OK) << "the read's code stops the run";

    // A player whose table was never valid still needs the allocation.
    m_player.m_failTable = false;
    m_player.m_table.resize(3);
    CQvUsbMscDev fresh(&m_owner);
    ASSERT_EQ(fresh.Open(0), QV_E_MEDIA_STATE_NOT_INITIALIZED);
    m_player.m_failTable = true;
    EXPECT_EQ(fresh.IsAllocationNeeded(flag), QV_OK);
    EXPECT_EQ(flag, 1);
}

TEST_F(MscTest, MissingFirmwareFileIsReported) {
    std::filesystem::remove(m_folder.Path() / "firmware.sb");
    CQvUsbMscDev device(&m_owner);
    EXPECT_EQ(device.Open(0), QV_E_OPEN_FIRMWARE_FILE);
}

TEST_F(MscTest, StoreInitializationReturnsTheCommandResult) {
    struct Case {
        std::uint8_t major;
        bool reject;
        bool sent;
        bool ok;
    };
    const Case cases[] = {{4, false, true, true}, {4, true, true, false}, {5, true, true, false},
                          {3, true, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.major * 10 + c.reject);
        m_player.m_protocolMajor = c.major;
        m_player.m_rejectOps = c.reject ? std::vector<std::uint8_t>{0x41, 0x43} : std::vector<std::uint8_t>{};
        m_player.m_cdbs.clear();
        CQvUsbMscDev device(&m_owner);
        ASSERT_EQ(device.Open(0), QV_OK);
        const QvResult janus = device.InitializeJanus();
        const QvResult store = device.InitializeDataStore();
        EXPECT_EQ(janus == QV_OK, c.ok);
        EXPECT_EQ(store == QV_OK, c.ok);
        EXPECT_EQ(Sent(0xC1, 0x41), c.sent ? 1 : 0);
        EXPECT_EQ(Sent(0xC1, 0x43), c.sent ? 1 : 0);
    }
}

TEST_F(MscTest, ProtocolGates) {
    struct Case {
        std::uint8_t major;
        bool nandDetails;
        bool janusStatus;
    };
    const Case cases[] = {{3, true, false}, {4, false, true}, {5, true, true}, {6, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.major);
        m_player.m_protocolMajor = c.major;
        CQvUsbMscDev device(&m_owner);
        ASSERT_EQ(device.Open(0), QV_OK);
        m_player.m_cdbs.clear();
        std::uint32_t page = 0;
        const QvResult r = device.GetPageSize(page);
        if (c.nandDetails) {
            EXPECT_NE(r, QV_E_NOT_SUPPORTED);
            EXPECT_EQ(Sent(0xC0, 0x02), 1);
        } else {
            EXPECT_EQ(r, QV_E_NOT_SUPPORTED);
            EXPECT_TRUE(m_player.m_cdbs.empty());
        }
        m_player.m_cdbs.clear();
        bool corrupt = true;
        device.GetJanusStatus(corrupt);
        EXPECT_EQ(Sent(0xC0, 0x40), c.janusStatus ? 1 : 0);
        if (!c.janusStatus) {
            EXPECT_FALSE(corrupt);
        }
    }
}

TEST_F(MscTest, UpdaterVersionIsTakenRaw) {
    auto table = Standard(0x10000, 0x10000);
    table.push_back({6, 1, 0xFE, 0x10000});
    m_player.m_table = table;
    FakePlayer::Drive& updater = m_player.AddDrive(6, 2048, 8);
    updater.version[0][0] = 3;
    updater.version[0][1] = 10;
    updater.version[0][2] = 7;
    CQvUsbMscDev device(&m_owner);
    ASSERT_EQ(device.Open(1), QV_E_DEVICE_NOT_CONNECTED) << "the updater-mode search wants other strings";
    ASSERT_EQ(device.Open(0), QV_OK);
    CQvVersionInfo version;
    ASSERT_EQ(device.GetUpdaterVersion(version), QV_OK);
    EXPECT_EQ(version.GetMajor(), 3);
    EXPECT_EQ(version.GetMinor(), 10);
    EXPECT_EQ(version.GetRevision(), 7);

    table.back().drive = 0xFF;
    m_player.m_table = table;
    EXPECT_EQ(device.GetUpdaterVersion(version), QV_E_CLASS_DEVS);
    table.pop_back();
    m_player.m_table = table;
    EXPECT_EQ(device.GetUpdaterVersion(version), QV_E_CLASS_DEVS);
}

TEST_F(MscTest, ProgressStepCount) {
    m_player.m_protocolMajor = 4;
    CQvUsbMscDev device(&m_owner);
    ASSERT_EQ(device.Open(0), QV_OK);
    // 3 system, 1 data drive, 1 volume.
    struct Case {
        std::uint16_t options;
        std::int32_t count;
    };
    const Case cases[] = {{0x0001, 2 * 3 + 4 + 3}, {0x0008, 2 * 3 + 4 + 3 + 3}, {0x0020, 2 * 3 + 4 + 1 + 3},
                          {0x0002, 2 * 3 + 4 + 3 + 10 + 3}, {0x0112, 2 * 3 + 4 + 3 + 10 + 3 + 2 + 1}};
    for (const Case& c : cases) EXPECT_EQ(device.GetProgressStepCount(c.options), c.count) << c.options;
    m_config.SetFileSystemChoice(2);
    EXPECT_EQ(device.GetProgressStepCount(0x0002), 2 * 3 + 4 + 3 + 10 + 7 + 3);
}

}  // namespace
