// Reply parsing: every getter, short and oversized replies, and getters that do not fit.
#include <gtest/gtest.h>

#include "transport/ddi/DdiTestUtil.h"
#include "transport/ddi/QvDdiCommands.h"
#include "foundation/QvGlobals.h"

namespace {

TEST(DdiReply, ProcessResponseKeepsOnlyTheBytesTransferred) {
    CQvGetLogicalDriveInfo cmd(0, QvDriveInfo::ComponentVersion);
    EXPECT_EQ(cmd.m_responseLength, 52u);
    CQvVersionInfo v;
    EXPECT_EQ(cmd.GetComponentVersion(v), QV_E_RESPONSE_NOT_INITIALIZED);
    EXPECT_EQ(cmd.ProcessResponse(DdiBytes({0, 1, 0, 2})), 0);
    EXPECT_EQ(cmd.m_responseLength, 4u);
    ASSERT_NE(cmd.GetResponse(), nullptr);
    EXPECT_EQ(cmd.GetResponse()->GetCount(), 4u);
    // The reply is a copy: the caller's buffer may go away.
    CQvByteArray temp = DdiBytes({9});
    cmd.ProcessResponse(temp);
    temp.SetAt(0, 1);
    std::uint8_t b = 0;
    cmd.GetResponse()->GetAt(0, b);
    EXPECT_EQ(b, 9);
}

TEST(DdiReply, SmallFixedReplies) {
    CQvGetProtocolVersion pv;
    std::uint8_t major = 0, minor = 0;
    EXPECT_EQ(pv.GetMajor(major), QV_E_RESPONSE_NOT_INITIALIZED);
    pv.ProcessResponse(DdiBytes({0x04, 0x01}));
    EXPECT_EQ(pv.GetMajor(major), 0);
    EXPECT_EQ(pv.GetMinor(minor), 0);
    EXPECT_EQ(major, 4);
    EXPECT_EQ(minor, 1);
    pv.ProcessResponse(DdiBytes({0x03}));
    minor = 77;
    EXPECT_EQ(pv.GetMajor(major), 0);
    EXPECT_EQ(pv.GetMinor(minor), QV_E_BAD_REQUEST);
    EXPECT_EQ(minor, 77);

    CQvGetChipMajorRevId chip;
    std::uint16_t rev = 0;
    chip.ProcessResponse(DdiBytes({0x37, 0x80}));
    EXPECT_EQ(chip.GetChipMajorRevId(rev), 0);
    EXPECT_EQ(rev, 0x3780);
    chip.ProcessResponse(DdiBytes({0x37}));
    EXPECT_EQ(chip.GetChipMajorRevId(rev), QV_E_BAD_REQUEST);

    CQvGetJanusStatus janus;
    bool invalid = true;
    janus.ProcessResponse(DdiBytes({0x00}));
    EXPECT_EQ(janus.GetStatus(invalid), 0);
    EXPECT_FALSE(invalid);
    janus.ProcessResponse(DdiBytes({0x02, 0xFF}));
    EXPECT_EQ(janus.GetStatus(invalid), 0);
    EXPECT_TRUE(invalid);
    janus.ProcessResponse(DdiBytes({}));
    EXPECT_EQ(janus.GetStatus(invalid), QV_E_BAD_REQUEST);

    CQvReadCapacity cap;
    cap.ProcessResponse(DdiBytes({0x00, 0x00, 0x0F, 0xFF, 0x00, 0x00, 0x02, 0x00}));
    std::uint32_t last = 0, block = 0;
    EXPECT_EQ(cap.GetLastLba(last), 0);
    EXPECT_EQ(cap.GetBlockLength(block), 0);
    EXPECT_EQ(last, 4095u);
    EXPECT_EQ(block, 512u);
    cap.ProcessResponse(DdiBytes({0, 0, 0, 1, 0, 0, 2}));
    EXPECT_EQ(cap.GetLastLba(last), 0);
    EXPECT_EQ(cap.GetBlockLength(block), QV_E_BAD_REQUEST);
}

TEST(DdiReply, RomRevisionOverride) {
    CQvGetROMRevId cmd;
    cmd.ProcessResponse(DdiBytes({0x00, 0x02}));
    std::uint16_t rev = 0;
    struct Case {
        int overrideId;
        std::uint16_t expected;
    };
    for (const Case& c : {Case{-1, 2}, Case{0, 2}, Case{0x0123, 0x0123}}) {
        SCOPED_TRACE(c.overrideId);
        g_romIdOverride = c.overrideId;
        EXPECT_EQ(cmd.GetROMRevId(rev), 0);
        EXPECT_EQ(rev, c.expected);
    }
    g_romIdOverride = -1;
}

TEST(DdiReply, MediaInformation) {
    {
        CQvGetLogicalMediaInfo cmd(QvMediaInfo::Capacity);
        cmd.ProcessResponse(DdiBytes({0x00, 0x00, 0x00, 0x01, 0xDC, 0x00, 0x00, 0x00}));
        std::uint64_t bytes = 0;
        EXPECT_EQ(cmd.GetCapacity(bytes), 0);
        EXPECT_EQ(bytes, 0x1DC000000ull);
        std::uint8_t type = 0;
        EXPECT_EQ(cmd.GetMediaType(type), QV_E_BAD_MEDIA_INFO_REQUEST);
        cmd.ProcessResponse(DdiBytes({0, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(cmd.GetCapacity(bytes), QV_E_BAD_REQUEST);
        EXPECT_EQ(bytes, 0x1DC000000ull);
    }
    {
        CQvGetLogicalMediaInfo cmd(QvMediaInfo::MediaType);
        cmd.ProcessResponse(DdiBytes({kQvMediaHdd, 9, 9, 9}));
        std::uint8_t type = 0;
        EXPECT_EQ(cmd.GetMediaType(type), 0);
        EXPECT_EQ(type, kQvMediaHdd);
        std::uint64_t bytes = 0;
        EXPECT_EQ(cmd.GetCapacity(bytes), QV_E_BAD_MEDIA_INFO_REQUEST);
    }
    {
        CQvGetLogicalMediaInfo cmd(QvMediaInfo::IsSystemMedia);
        bool system = false;
        cmd.ProcessResponse(DdiBytes({0x80}));
        EXPECT_EQ(cmd.IsSystemMedia(system), 0);
        EXPECT_TRUE(system);
    }
    {
        CQvGetLogicalMediaInfo page(QvMediaInfo::PageSize);
        page.ProcessResponse(DdiBytes({0x00, 0x00, 0x08, 0x00}));
        std::uint32_t v = 0;
        EXPECT_EQ(page.GetPageSize(v), 0);
        EXPECT_EQ(v, 2048u);
        EXPECT_EQ(page.GetManufacturer(v), QV_E_BAD_MEDIA_INFO_REQUEST);

        CQvGetLogicalMediaInfo maker(QvMediaInfo::Manufacturer);
        maker.ProcessResponse(DdiBytes({0x00, 0x00, 0x00, 0xEC}));
        EXPECT_EQ(maker.GetManufacturer(v), 0);
        EXPECT_EQ(v & 0xFF, 0xECu);

        CQvGetLogicalMediaInfo cs(QvMediaInfo::ChipSelects);
        cs.ProcessResponse(DdiBytes({0x00, 0x00, 0x00, 0x02}));
        EXPECT_EQ(cs.GetChipSelects(v), 0);
        EXPECT_EQ(v, 2u);
        cs.ProcessResponse(DdiBytes({0x00, 0x00, 0x02}));
        EXPECT_EQ(cs.GetChipSelects(v), QV_E_BAD_REQUEST);
    }
    {
        // The NAND ID keeps the reply order: reply byte 0 is the least significant byte.
        CQvGetLogicalMediaInfo cmd(QvMediaInfo::NandId);
        cmd.ProcessResponse(DdiBytes({0xEC, 0xD7, 0x55, 0xB6, 0x78, 0x00, 0x00, 0x00}));
        std::uint64_t id = 0;
        EXPECT_EQ(cmd.GetNandId(id), 0);
        EXPECT_EQ(id, 0x00000078B655D7ECull);
    }
}

TEST(DdiReply, DriveInformation) {
    CQvGetLogicalDriveInfo size(2, QvDriveInfo::SectorSize);
    size.ProcessResponse(DdiBytes({0x00, 0x00, 0x08, 0x00}));
    std::uint32_t sectorSize = 0;
    EXPECT_EQ(size.GetSectorSize(sectorSize), 0);
    EXPECT_EQ(sectorSize, 2048u);
    std::uint64_t sectors = 0;
    EXPECT_EQ(size.GetSectorCount(sectors), QV_E_BAD_MEDIA_INFO_REQUEST);

    CQvGetLogicalDriveInfo count(2, QvDriveInfo::SizeInSectors);
    count.ProcessResponse(DdiBytes({0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10}));
    EXPECT_EQ(count.GetSectorCount(sectors), 0);
    EXPECT_EQ(sectors, 0x100000010ull);

    // Versions from the player are stored as they come: no decimal-digit conversion.
    std::vector<std::uint8_t> reply(52, 0xEE);
    reply[0] = 0x01; reply[1] = 0x23; reply[2] = 0x00; reply[3] = 0x02; reply[4] = 0x00; reply[5] = 0x0A;
    CQvGetLogicalDriveInfo comp(0, QvDriveInfo::ComponentVersion);
    comp.ProcessResponse(DdiBytes(reply));
    CQvVersionInfo v;
    EXPECT_EQ(comp.GetComponentVersion(v), 0);
    EXPECT_EQ(v.GetMajor(), 0x0123);
    EXPECT_EQ(v.GetMinor(), 2);
    EXPECT_EQ(v.GetRevision(), 10);
    EXPECT_EQ(comp.GetProjectVersion(v), QV_E_BAD_MEDIA_INFO_REQUEST);

    CQvGetLogicalDriveInfo proj(0, QvDriveInfo::ProjectVersion);
    proj.ProcessResponse(DdiBytes({0x00, 0x01, 0x00, 0x02, 0x00, 0x03}));  // short but holds the fields
    CQvVersionInfo p;
    EXPECT_EQ(proj.GetProjectVersion(p), 0);
    EXPECT_EQ(p.ToText(), "001.002.003");

    // A reply cut inside the revision leaves the record untouched.
    proj.ProcessResponse(DdiBytes({0x00, 0x07, 0x00, 0x08, 0x00}));
    EXPECT_EQ(proj.GetProjectVersion(p), QV_E_BAD_REQUEST);
    EXPECT_EQ(p.ToText(), "001.002.003");
}

std::vector<std::uint8_t> TableReply(std::uint16_t count, std::size_t length) {
    std::vector<std::uint8_t> r(length, 0xCC);
    if (length >= 2) {
        r[0] = static_cast<std::uint8_t>(count >> 8);
        r[1] = static_cast<std::uint8_t>(count);
    }
    for (std::size_t i = 0; 2 + 11 * i + 11 <= length; ++i) {
        const std::size_t at = 2 + 11 * i;
        r[at] = static_cast<std::uint8_t>(i);                 // drive number
        r[at + 1] = static_cast<std::uint8_t>(i % 3);         // type
        r[at + 2] = static_cast<std::uint8_t>(0x50 + i);      // tag
        for (int k = 0; k < 8; ++k) r[at + 3 + k] = 0;
        r[at + 3 + 5] = static_cast<std::uint8_t>(i + 1);     // size (i+1) << 16
    }
    return r;
}

TEST(DdiReply, LogicalTable) {
    struct Case {
        const char* what;
        std::uint16_t count;
        std::size_t length;
        QvResult expected;
        std::uint16_t entries;
    };
    const Case cases[] = {
        {"count 3 in a full reply: the rest is ignored", 3, 222, 0, 3},
        {"count 20 fills the table", 20, 222, 0, 20},
        {"count 0", 0, 222, 0, 0},
        {"count 0 in a bare count", 0, 2, 0, 0},
        {"count 21 runs past the reply", 21, 222, QV_E_BAD_POSITION, 0},
        {"count 21 in an oversized reply stays inside the table", 21, 400, QV_E_BAD_POSITION, 0},
        {"count 0xFFFF in an oversized reply", 0xFFFF, 1000, QV_E_BAD_POSITION, 0},
        {"count 2, one entry sent", 2, 13, QV_E_BAD_POSITION, 0},
        {"entry cut short", 2, 20, QV_E_BAD_REQUEST, 0},
        {"no count", 0, 1, QV_E_BAD_REQUEST, 0},
        {"empty reply", 0, 0, QV_E_BAD_REQUEST, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CQvGetLogicalTable cmd(20);
        MediaAllocationTable table;
        EXPECT_EQ(cmd.GetTable(table), QV_E_RESPONSE_NOT_INITIALIZED);
        EXPECT_EQ(cmd.ProcessResponse(DdiBytes(TableReply(c.count, c.length))), c.expected);
        EXPECT_EQ(cmd.GetLastError(), c.expected);
        EXPECT_EQ(cmd.GetTable(table), c.expected);
        if (c.expected != 0) continue;
        ASSERT_EQ(table.m_entryCount, c.entries);
        for (std::uint16_t i = 0; i < c.entries; ++i) {
            EXPECT_EQ(table.m_entries[i].m_driveNumber, i);
            EXPECT_EQ(table.m_entries[i].m_driveType, i % 3);
            EXPECT_EQ(table.m_entries[i].m_tag, 0x50 + i);
            EXPECT_EQ(table.m_entries[i].m_sizeInBytes, static_cast<std::uint64_t>(i + 1) << 16);
        }
    }

    // Asking for fewer entries makes a larger count an error even when the bytes are there.
    CQvGetLogicalTable three(3);
    EXPECT_EQ(three.ProcessResponse(DdiBytes(TableReply(4, 222))), QV_E_BAD_POSITION);
}

TEST(DdiReply, DevicePropertiesAreLittleEndian) {
    CQvGetDeviceProperties ram(0);
    ram.ProcessResponse(DdiBytes({0x00, 0x02, 0x00, 0x00}));
    std::uint32_t mb = 0;
    EXPECT_EQ(ram.GetValue(mb), 0);
    EXPECT_EQ(mb, 512u);
    ram.ProcessResponse(DdiBytes({0x00, 0x02, 0x00}));
    EXPECT_EQ(ram.GetValue(mb), QV_E_BAD_REQUEST);

    CQvGetDeviceProperties other(5);
    EXPECT_EQ(other.GetLastError(), 0);
    other.ProcessResponse(DdiBytes({1, 2, 3, 4}));
    EXPECT_EQ(other.GetValue(mb), QV_E_BAD_MEDIA_INFO_REQUEST);
}

TEST(DdiReply, ChipSerialNumber) {
    CQvGetChipSerialNumber len(0);
    len.ProcessResponse(DdiBytes({0x10, 0x00}));
    std::uint8_t n = 0;
    EXPECT_EQ(len.GetSerialNumberLength(n), 0);
    EXPECT_EQ(n, 16);
    CQvByteArray out(4);
    EXPECT_EQ(len.GetSerialNumber(out), QV_E_BAD_MEDIA_INFO_REQUEST);

    CQvGetChipSerialNumber bytes(1, 6);
    EXPECT_EQ(bytes.GetSerialNumber(out), QV_E_RESPONSE_NOT_INITIALIZED);
    bytes.ProcessResponse(DdiBytes({1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(bytes.GetSerialNumber(out), 0);  // as many as both hold
    EXPECT_EQ(out.ToVector(), (std::vector<std::uint8_t>{1, 2, 3, 4}));
    CQvByteArray wide(8);
    EXPECT_EQ(bytes.GetSerialNumber(wide), 0);
    EXPECT_EQ(wide.ToVector(), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 0, 0}));
    EXPECT_EQ(bytes.GetSerialNumberLength(n), QV_E_BAD_MEDIA_INFO_REQUEST);
}

TEST(DdiReply, DataCopiesTakeWhatBothHold) {
    CQvReadLogicalDriveSector read(1, 4, 0, 2);
    CQvByteArray target(8);
    EXPECT_EQ(read.GetData(target), QV_E_RESPONSE_NOT_INITIALIZED);
    read.ProcessResponse(DdiBytes({1, 2, 3, 4, 5}));
    EXPECT_EQ(read.GetData(target), 0);
    EXPECT_EQ(target.ToVector(), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 0, 0, 0}));
    CQvByteArray small(2);
    EXPECT_EQ(read.GetData(small), 0);
    EXPECT_EQ(small.ToVector(), (std::vector<std::uint8_t>{1, 2}));

    // A rejected command answers with its own code.
    CQvReadLogicalDriveSector bad(0, 0x10000, 0, 0x10000);
    bad.ProcessResponse(DdiBytes({1}));
    EXPECT_EQ(bad.GetData(target), QV_E_BAD_REQUEST);

    CQvRead r10(0, 1, 4);
    r10.ProcessResponse(DdiBytes({9, 8, 7, 6, 5, 4}));
    CQvByteArray block(4);
    EXPECT_EQ(r10.GetData(block), 0);
    EXPECT_EQ(block.ToVector(), (std::vector<std::uint8_t>{9, 8, 7, 6}));

    CQvScsiInquiry inq;
    std::vector<std::uint8_t> id(36, 0);
    id[8] = 'Q';
    id[16] = 'P';
    inq.ProcessResponse(DdiBytes(id));  // a short INQUIRY reply
    std::uint8_t buffer[96];
    std::fill(std::begin(buffer), std::end(buffer), 0xAA);
    EXPECT_EQ(inq.GetData(buffer, sizeof buffer), 0);
    EXPECT_EQ(buffer[8], 'Q');
    EXPECT_EQ(buffer[16], 'P');
    EXPECT_EQ(buffer[36], 0);  // the rest is cleared
    EXPECT_EQ(buffer[95], 0);
    CQvByteArray all(96);
    EXPECT_EQ(inq.GetData(all), 0);
    std::uint8_t b = 0;
    all.GetAt(8, b);
    EXPECT_EQ(b, 'Q');
}

}  // namespace
