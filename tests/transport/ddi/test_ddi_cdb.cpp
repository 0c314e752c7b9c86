// Command blocks, payloads, reply lengths, time-outs and directions, byte for byte.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "transport/ddi/DdiTestUtil.h"
#include "transport/ddi/QvDdiCommands.h"

namespace {

using Make = std::function<std::unique_ptr<CQvDdiApi>()>;

struct CdbCase {
    const char* what;
    Make make;
    std::vector<std::uint8_t> cdb;  // m_cdb in full: block followed by payload
    std::uint32_t cdbLength;
    std::uint32_t responseLength;
    std::uint32_t dataOutLength;
    std::uint32_t timeout;
    bool dataOut;
    const char* objectName;
};

template <typename T, typename... A>
Make M(A... a) {
    return [=] { return std::unique_ptr<CQvDdiApi>(new T(a...)); };
}

std::vector<std::uint8_t> With(std::vector<std::uint8_t> cdb, std::size_t payload) {
    cdb.resize(cdb.size() + payload, 0);
    return cdb;
}

const std::vector<CdbCase>& Cases() {
    static const std::vector<CdbCase> cases = {
        {"protocol version", M<CQvGetProtocolVersion>(), Cdb16({0xC0, 0x00}), 16, 2, 0, 120, false, "CQvGetProtocolVersion"},
        {"chip major rev", M<CQvGetChipMajorRevId>(), Cdb16({0xC0, 0x30}), 16, 2, 0, 120, false, "CQvGetChipMajorRevId"},
        {"rom rev", M<CQvGetROMRevId>(), Cdb16({0xC0, 0x37}), 16, 2, 0, 120, false, "CQvGetROMRevId"},
        {"media info 0", M<CQvGetLogicalMediaInfo>(MediaInfoType{0}, 0u), Cdb16({0xC0, 0x02, 0}), 16, 2, 0, 120, false, "CQvGetLogicalMediaInfo"},
        {"media info 1 capacity", M<CQvGetLogicalMediaInfo>(MediaInfoType{1}, 0u), Cdb16({0xC0, 0x02, 1}), 16, 8, 0, 120, false, "CQvGetLogicalMediaInfo"},
        {"media info 5", M<CQvGetLogicalMediaInfo>(MediaInfoType{5}, 0u), Cdb16({0xC0, 0x02, 5}), 16, 1, 0, 120, false, "CQvGetLogicalMediaInfo"},
        {"media info 6 type", M<CQvGetLogicalMediaInfo>(MediaInfoType{6}, 0u), Cdb16({0xC0, 0x02, 6}), 16, 4, 0, 120, false, "CQvGetLogicalMediaInfo"},
        {"media info 7", M<CQvGetLogicalMediaInfo>(MediaInfoType{7}, 0u), Cdb16({0xC0, 0x02, 7}), 16, 4, 0, 120, false, "CQvGetLogicalMediaInfo"},
        {"media info 8 given length", M<CQvGetLogicalMediaInfo>(MediaInfoType{8}, 33u), Cdb16({0xC0, 0x02, 8}), 16, 33, 0, 120, false, "CQvGetLogicalMediaInfo"},
        {"media info 9 system", M<CQvGetLogicalMediaInfo>(MediaInfoType{9}, 0u), Cdb16({0xC0, 0x02, 9}), 16, 1, 0, 120, false, "CQvGetLogicalMediaInfo"},
        {"media info 11 page", M<CQvGetLogicalMediaInfo>(MediaInfoType{11}, 0u), Cdb16({0xC0, 0x02, 11}), 16, 4, 0, 120, false, "CQvGetLogicalMediaInfo"},
        {"media info 12 maker", M<CQvGetLogicalMediaInfo>(MediaInfoType{12}, 0u), Cdb16({0xC0, 0x02, 12}), 16, 4, 0, 120, false, "CQvGetLogicalMediaInfo"},
        {"media info 13 nand id", M<CQvGetLogicalMediaInfo>(MediaInfoType{13}, 0u), Cdb16({0xC0, 0x02, 13}), 16, 8, 0, 120, false, "CQvGetLogicalMediaInfo"},
        {"media info 14 chip selects", M<CQvGetLogicalMediaInfo>(MediaInfoType{14}, 0u), Cdb16({0xC0, 0x02, 14}), 16, 4, 0, 120, false, "CQvGetLogicalMediaInfo"},
        {"drive info 0 sector size", M<CQvGetLogicalDriveInfo>(std::uint8_t{3}, DriveInfoType{0}, 0u), Cdb16({0xC0, 0x12, 3, 0}), 16, 4, 0, 120, false, "CQvGetLogicalDriveInfo"},
        {"drive info 1", M<CQvGetLogicalDriveInfo>(std::uint8_t{3}, DriveInfoType{1}, 0u), Cdb16({0xC0, 0x12, 3, 1}), 16, 4, 0, 120, false, "CQvGetLogicalDriveInfo"},
        {"drive info 2", M<CQvGetLogicalDriveInfo>(std::uint8_t{3}, DriveInfoType{2}, 0u), Cdb16({0xC0, 0x12, 3, 2}), 16, 8, 0, 120, false, "CQvGetLogicalDriveInfo"},
        {"drive info 4 sectors", M<CQvGetLogicalDriveInfo>(std::uint8_t{0}, DriveInfoType{4}, 0u), Cdb16({0xC0, 0x12, 0, 4}), 16, 8, 0, 120, false, "CQvGetLogicalDriveInfo"},
        {"drive info 6", M<CQvGetLogicalDriveInfo>(std::uint8_t{1}, DriveInfoType{6}, 0u), Cdb16({0xC0, 0x12, 1, 6}), 16, 1, 0, 120, false, "CQvGetLogicalDriveInfo"},
        {"drive info 7 component", M<CQvGetLogicalDriveInfo>(std::uint8_t{2}, DriveInfoType{7}, 0u), Cdb16({0xC0, 0x12, 2, 7}), 16, 52, 0, 120, false, "CQvGetLogicalDriveInfo"},
        {"drive info 8 project", M<CQvGetLogicalDriveInfo>(std::uint8_t{0xFE}, DriveInfoType{8}, 0u), Cdb16({0xC0, 0x12, 0xFE, 8}), 16, 52, 0, 120, false, "CQvGetLogicalDriveInfo"},
        {"drive info 9", M<CQvGetLogicalDriveInfo>(std::uint8_t{1}, DriveInfoType{9}, 0u), Cdb16({0xC0, 0x12, 1, 9}), 16, 1, 0, 120, false, "CQvGetLogicalDriveInfo"},
        {"drive info 10", M<CQvGetLogicalDriveInfo>(std::uint8_t{1}, DriveInfoType{10}, 0u), Cdb16({0xC0, 0x12, 1, 10}), 16, 2, 0, 120, false, "CQvGetLogicalDriveInfo"},
        {"drive info 11 given length", M<CQvGetLogicalDriveInfo>(std::uint8_t{1}, DriveInfoType{11}, 17u), Cdb16({0xC0, 0x12, 1, 11}), 16, 17, 0, 120, false, "CQvGetLogicalDriveInfo"},
        {"logical table 20", M<CQvGetLogicalTable>(std::uint16_t{20}), Cdb16({0xC0, 0x05, 20}), 16, 222, 0, 120, false, "CQvGetLogicalTable"},
        {"logical table 3", M<CQvGetLogicalTable>(std::uint16_t{3}), Cdb16({0xC0, 0x05, 3}), 16, 35, 0, 120, false, "CQvGetLogicalTable"},
        {"logical table 300 limited to 20", M<CQvGetLogicalTable>(std::uint16_t{300}), Cdb16({0xC0, 0x05, 20}), 16, 222, 0, 120, false, "CQvGetLogicalTable"},
        {"erase media", M<CQvEraseLogicalMedia>(), Cdb16({0xC1, 0x07, 0}), 16, 0, 0, 600, true, "CQvEraseLogicalMedia"},
        {"read sectors (64-bit start)", M<CQvReadLogicalDriveSector>(std::uint8_t{3}, 2048u, std::uint64_t{0x100000000ull}, 16u),
         {0xC0, 0x13, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00}, 16, 32768, 0, 120, false, "CQvReadLogicalDriveSector"},
        {"read sectors, every start byte", M<CQvReadLogicalDriveSector>(std::uint8_t{0x81}, 1u, std::uint64_t{0x0102030405060708ull}, 0x0A0B0C0Du),
         {0xC0, 0x13, 0x81, 1, 2, 3, 4, 5, 6, 7, 8, 0x0A, 0x0B, 0x0C, 0x0D, 0x00}, 16, 0x0A0B0C0Du, 0, 120, false, "CQvReadLogicalDriveSector"},
        {"write sectors", M<CQvWriteLogicalDriveSector>(std::uint8_t{2}, 512u, std::uint64_t{0x20}, 2u),
         With({0xC1, 0x23, 0x02, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 2, 0}, 1024), 16, 0, 1024, 120, true, "CQvWriteLogicalDriveSector"},
        {"set drive info no version yet", M<CQvSetLogicalDriveInfo>(std::uint8_t{5}, DriveInfoType{8}), Cdb16({0xC1, 0x20, 5, 8}), 16, 0, 0, 120, true, "CQvSetLogicalDriveInfo"},
        {"erase drive", M<CQvEraseLogicalDrive>(std::uint8_t{4}), Cdb16({0xC1, 0x2F, 4}), 16, 0, 0, 120, true, "CQvEraseLogicalDrive"},
        {"chip reset", M<CQvChipReset>(), Cdb16({0xC1, 0x31}), 16, 0, 0, 120, true, "CQvChipReset"},
        {"initialize janus", M<CQvInitializeJanus>(), Cdb16({0xC1, 0x41}), 16, 0, 0, 600, true, "CQvInitializeJanus"},
        {"janus status", M<CQvGetJanusStatus>(), Cdb16({0xC0, 0x40}), 16, 1, 0, 120, false, "CQvGetJanusStatus"},
        {"reset to recovery", M<CQvResetToRecovery>(), Cdb16({0xC1, 0x42}), 16, 0, 0, 120, true, "CQvResetToRecovery"},
        {"initialize data store 0", M<CQvInitializeDataStore>(std::uint8_t{0}), Cdb16({0xC1, 0x43, 0}), 16, 0, 0, 600, true, "CQvInitializeDataStore"},
        {"initialize data store 7", M<CQvInitializeDataStore>(std::uint8_t{7}), Cdb16({0xC1, 0x43, 7}), 16, 0, 0, 600, true, "CQvInitializeDataStore"},
        {"reset to updater 0", M<CQvResetToUpdater>(0u), Cdb16({0xC1, 0x44}), 16, 0, 0, 120, true, "CQvResetToUpdater"},
        {"reset to updater param", M<CQvResetToUpdater>(0x01020304u), Cdb16({0xC1, 0x44, 1, 2, 3, 4}), 16, 0, 0, 120, true, "CQvResetToUpdater"},
        {"device properties 0", M<CQvGetDeviceProperties>(std::uint8_t{0}), Cdb16({0xC0, 0x45, 0}), 16, 4, 0, 120, false, "CQvGetDeviceInfo"},
        {"device properties 1", M<CQvGetDeviceProperties>(std::uint8_t{1}), Cdb16({0xC0, 0x45, 1}), 16, 4, 0, 120, false, "CQvGetDeviceInfo"},
        {"device properties 2: no reply", M<CQvGetDeviceProperties>(std::uint8_t{2}), Cdb16({0xC0, 0x45, 2}), 16, 0, 0, 120, false, "CQvGetDeviceInfo"},
        {"serial length", M<CQvGetChipSerialNumber>(std::uint8_t{0}, 0u), Cdb16({0xC0, 0x32, 0}), 16, 2, 0, 120, false, "CQvGetChipSerialNumber"},
        {"serial bytes", M<CQvGetChipSerialNumber>(std::uint8_t{1}, 12u), Cdb16({0xC0, 0x32, 1}), 16, 12, 0, 120, false, "CQvGetChipSerialNumber"},
        {"inquiry", M<CQvScsiInquiry>(), {0x12, 0x00, 0x00, 0x00, 0x60, 0x00}, 6, 96, 0, 120, false, "CQvScsiInquiry"},
        {"read capacity", M<CQvReadCapacity>(), {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 10, 8, 0, 120, false, "CQvReadCapacity"},
        {"read(10)", M<CQvRead>(0x01020304u, std::uint16_t{0x0506}, 512u), {0x28, 0, 1, 2, 3, 4, 0, 5, 6, 0}, 10, 0x0506u * 512u, 0, 120, false, "CQvRead"},
        {"write(10)", M<CQvWrite>(0xA0B0C0D0u, std::uint16_t{2}, 512u), With({0x2A, 0, 0xA0, 0xB0, 0xC0, 0xD0, 0, 0, 2, 0}, 1024), 10, 0, 1024, 120, true, "CQvWrite"},
    };
    return cases;
}

TEST(DdiCdb, EveryCommandBlockByteForByte) {
    for (const CdbCase& c : Cases()) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<CQvDdiApi> cmd = c.make();
        EXPECT_EQ(cmd->GetLastError(), 0);
        EXPECT_EQ(cmd->PrepareCdb(), 0);
        EXPECT_EQ(cmd->m_cdb.ToVector(), c.cdb);
        EXPECT_EQ(cmd->m_cdbLength, c.cdbLength);
        EXPECT_EQ(cmd->m_responseLength, c.responseLength);
        EXPECT_EQ(cmd->m_dataOutLength, c.dataOutLength);
        EXPECT_EQ(cmd->m_cdb.GetCount(), c.cdbLength + c.dataOutLength);
        EXPECT_EQ(cmd->m_timeout, c.timeout);
        EXPECT_EQ(cmd->IsDataOut(), c.dataOut);
        EXPECT_EQ(cmd->GetObjectName(), c.objectName);
        EXPECT_EQ(cmd->GetResponse(), nullptr);
        // Preparing twice gives the same block.
        cmd->PrepareCdb();
        EXPECT_EQ(cmd->m_cdb.ToVector(), c.cdb);
    }
}

TEST(DdiCdb, RejectedParametersSetTheCodeAndExpectNothing) {
    struct Reject {
        const char* what;
        Make make;
        QvResult code;
    };
    const Reject cases[] = {
        {"media info 2", M<CQvGetLogicalMediaInfo>(MediaInfoType{2}, 0u), QV_E_BAD_MEDIA_INFO_REQUEST},
        {"media info 3", M<CQvGetLogicalMediaInfo>(MediaInfoType{3}, 0u), QV_E_BAD_MEDIA_INFO_REQUEST},
        {"media info 4", M<CQvGetLogicalMediaInfo>(MediaInfoType{4}, 0u), QV_E_BAD_MEDIA_INFO_REQUEST},
        {"media info 10", M<CQvGetLogicalMediaInfo>(MediaInfoType{10}, 0u), QV_E_BAD_MEDIA_INFO_REQUEST},
        {"media info 15", M<CQvGetLogicalMediaInfo>(MediaInfoType{15}, 0u), QV_E_BAD_MEDIA_INFO_REQUEST},
        {"media info 255", M<CQvGetLogicalMediaInfo>(MediaInfoType{255}, 0u), QV_E_BAD_MEDIA_INFO_REQUEST},
        {"drive info 12", M<CQvGetLogicalDriveInfo>(std::uint8_t{0}, DriveInfoType{12}, 0u), QV_E_BAD_DRIVE_INFO_REQUEST},
        {"drive info 255", M<CQvGetLogicalDriveInfo>(std::uint8_t{0}, DriveInfoType{255}, 0u), QV_E_BAD_DRIVE_INFO_REQUEST},
        {"set drive info 12", M<CQvSetLogicalDriveInfo>(std::uint8_t{0}, DriveInfoType{12}), QV_E_BAD_DRIVE_INFO_REQUEST},
        {"serial type 2", M<CQvGetChipSerialNumber>(std::uint8_t{2}, 8u), QV_E_BAD_MEDIA_INFO_REQUEST},
        {"read sectors over 4 GiB", M<CQvReadLogicalDriveSector>(std::uint8_t{0}, 0x10000u, std::uint64_t{0}, 0x10000u), QV_E_BAD_REQUEST},
        {"write sectors over 4 GiB", M<CQvWriteLogicalDriveSector>(std::uint8_t{0}, 0x10000u, std::uint64_t{0}, 0x10000u), QV_E_BAD_REQUEST},
    };
    for (const Reject& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<CQvDdiApi> cmd = c.make();
        EXPECT_EQ(cmd->GetLastError(), c.code);
        EXPECT_EQ(cmd->m_responseLength, 0u);
        EXPECT_EQ(cmd->m_dataOutLength, 0u);
    }
}

MediaAllocationTable SixEntries() {
    MediaAllocationTable t;
    t.m_entryCount = 6;
    const MediaAllocationEntry e[6] = {
        {9, 1, 0x50, 0x00500000ull},  // 5 MiB, first system drive
        {8, 1, 0x51, 0x00100000ull},
        {7, 2, 0x0B, 0x00200000ull},
        {6, 2, 0x0C, 0x00008000ull},
        {5, 0, 0x0A, 0x0102030405060708ull},
        {4, 1, 0xFE, 0x1},
    };
    for (int i = 0; i < 6; ++i) t.m_entries[i] = e[i];
    return t;
}

TEST(DdiCdb, AllocationRequestPacksTenBytesPerEntry) {
    CQvAllocateLogicalMedia cmd(SixEntries());
    ASSERT_EQ(cmd.GetLastError(), 0);
    cmd.PrepareCdb();
    EXPECT_EQ(cmd.m_timeout, 600u);
    EXPECT_TRUE(cmd.IsDataOut());
    EXPECT_EQ(cmd.m_dataOutLength, 66u);
    EXPECT_EQ(cmd.m_responseLength, 0u);
    std::vector<std::uint8_t> expected = Cdb16({0xC1, 0x06, 0x06});
    const std::vector<std::uint8_t> payload = {
        0x01, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00, 0x50, 0x00, 0x00,  // drive number not sent
        0x01, 0x51, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00,  //
        0x02, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00,  //
        0x02, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00,  //
        0x00, 0x0A, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  //
        0x01, 0xFE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  //
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          // last 6 bytes stay zero
    };
    expected.insert(expected.end(), payload.begin(), payload.end());
    EXPECT_EQ(cmd.m_cdb.ToVector(), expected);
    ASSERT_NE(cmd.GetDataOut(), nullptr);
    EXPECT_EQ(cmd.GetDataOut()[0], 0x01);
}

TEST(DdiCdb, AllocationEdgeCounts) {
    MediaAllocationTable empty;
    CQvAllocateLogicalMedia none(empty);
    none.PrepareCdb();
    EXPECT_EQ(none.m_cdb.ToVector(), Cdb16({0xC1, 0x06, 0x00}));
    EXPECT_EQ(none.m_dataOutLength, 0u);

    MediaAllocationTable full;
    full.m_entryCount = 20;
    for (int i = 0; i < 20; ++i) full.m_entries[i] = {static_cast<std::uint8_t>(i), 1, static_cast<std::uint8_t>(0x50 + i), 512};
    CQvAllocateLogicalMedia all(full);
    all.PrepareCdb();
    EXPECT_EQ(all.m_dataOutLength, 220u);
    EXPECT_EQ(all.m_cdb.GetCount(), 236u);
    std::uint8_t tag = 0;
    all.m_cdb.GetAt(16 + 10 * 19 + 1, tag);
    EXPECT_EQ(tag, 0x50 + 19);

    // A table claiming more entries than it can hold is never sent.
    MediaAllocationTable bad;
    bad.m_entryCount = 21;
    CQvAllocateLogicalMedia rejected(bad);
    EXPECT_EQ(rejected.GetLastError(), QV_E_BAD_REQUEST);
    EXPECT_EQ(rejected.m_dataOutLength, 0u);
    EXPECT_EQ(rejected.PrepareCdb(), 0);
}

TEST(DdiCdb, KeepJanusSurvivesPrepareCdb) {
    CQvEraseLogicalMedia before;
    before.SetKeepJanus(1);
    before.PrepareCdb();
    EXPECT_EQ(before.m_cdb.ToVector(), Cdb16({0xC1, 0x07, 0x01}));
    EXPECT_EQ(before.GetKeepJanus(), 1);

    CQvEraseLogicalMedia after;
    after.PrepareCdb();
    after.SetKeepJanus(1);
    EXPECT_EQ(after.m_cdb.ToVector(), Cdb16({0xC1, 0x07, 0x01}));
    after.SetKeepJanus(0);
    after.PrepareCdb();
    EXPECT_EQ(after.m_cdb.ToVector(), Cdb16({0xC1, 0x07, 0x00}));
}

TEST(DdiCdb, SetLogicalDriveInfoSendsTheVersionRaw) {
    CQvVersionInfo v;
    v.Set(1, 2, 3);
    CQvSetLogicalDriveInfo cmd(5, QvDriveInfo::ComponentVersion);
    EXPECT_EQ(cmd.SetVersion(v), 0);
    cmd.PrepareCdb();
    EXPECT_EQ(cmd.m_cdb.ToVector(), Cdb16({0xC1, 0x20, 0x05, 0x07, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03}));

    CQvVersionInfo big;
    big.Set(0x1234, 0xABCD, 0x0100);
    CQvSetLogicalDriveInfo project(0, QvDriveInfo::ProjectVersion);
    project.PrepareCdb();
    EXPECT_EQ(project.SetVersion(big), 0);  // after PrepareCdb also lands in the block
    EXPECT_EQ(project.m_cdb.ToVector(), Cdb16({0xC1, 0x20, 0x00, 0x08, 0x12, 0x34, 0xAB, 0xCD, 0x01, 0x00}));

    CQvSetLogicalDriveInfo sectorSize(0, QvDriveInfo::SectorSize);
    EXPECT_EQ(sectorSize.SetVersion(v), QV_E_BAD_MEDIA_INFO_REQUEST);
}

TEST(DdiCdb, PayloadSettersKeepTheirBoundsAndSurvivePrepare) {
    CQvWriteLogicalDriveSector cmd(1, 512, 7, 2);
    CQvByteArray tooBig(1025);
    EXPECT_EQ(cmd.SetData(tooBig), QV_E_DATA_TOO_LARGE);

    CQvByteArray full(1024);
    full.Fill(0xAB);
    EXPECT_EQ(cmd.SetData(full), 0);
    CQvByteArray shorter(3);
    shorter.Fill(0x11);
    EXPECT_EQ(cmd.SetData(shorter), 0);  // the rest goes back to zero
    cmd.PrepareCdb();
    std::vector<std::uint8_t> expected = Cdb16({0xC1, 0x23, 1, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 2});
    expected.resize(16 + 1024, 0);
    expected[16] = expected[17] = expected[18] = 0x11;
    EXPECT_EQ(cmd.m_cdb.ToVector(), expected);

    CQvWrite w(5, 1, 512);
    CQvByteArray sector(512);
    sector.Fill(0x5A);
    w.PrepareCdb();
    EXPECT_EQ(w.SetData(sector), 0);
    EXPECT_EQ(w.SetData(CQvByteArray(513)), QV_E_DATA_TOO_LARGE);
    std::uint8_t b = 0;
    w.m_cdb.GetAt(10, b);
    EXPECT_EQ(b, 0x5A);
    w.m_cdb.GetAt(521, b);
    EXPECT_EQ(b, 0x5A);
    w.m_cdb.GetAt(5, b);
    EXPECT_EQ(b, 5);

    // A command without a payload takes only an empty array.
    CQvWrite zero(0, 0, 512);
    EXPECT_EQ(zero.SetData(CQvByteArray(0)), 0);
    EXPECT_EQ(zero.SetData(CQvByteArray(1)), QV_E_DATA_TOO_LARGE);
}

}  // namespace
