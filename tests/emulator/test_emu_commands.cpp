// The player's answers to the vendor command set and the standard SCSI commands, checked
// through the program's own command objects.
#include <functional>
#include <memory>

#include "EmuTestSupport.h"

using namespace emutest;

namespace {

// Sends the emulated player command objects and raw command blocks and compares replies, statuses
// and sense bytes with expected values. A test builds a player with Make or MakeWith, then hands a
// command to Send; the result carries status, sense and error code, while the command object keeps
// the reply data for its getters. Blocks the command objects cannot express go to HandleScsi
// directly. Refusals come mainly in two kinds: sense key 5 for a command not accepted in that
// form, and key 9 for a device error with a 16-bit code. Commands address drives by number, the
// player's own methods by tag.
class CommandTest : public PlayerTest {};

// The identity is filled in before MakeWith and read back through separate commands. The values
// differ from each other, so a reply built from the wrong field shows up as a wrong number.
TEST_F(CommandTest, IdentityRepliesParseThroughTheCommandObjects) {
    PlayerIdentity id = DefaultIdentity(Family::Osprey);
    // Major version 5 matters here: page size, chip selects, device properties and the serial
    // number are answered by protocol 3 and from 5 upward, so with major 4 several sends below
    // would be refused.
    id.firmwareProtocol = {5, 2};
    id.romRevId = 0x0102;
    id.capacityBytes = 1024 * kMiB;
    id.mediaType = 4;
    id.pageSize = 4096;
    id.nandManufacturer = 0x2C;
    id.nandId = {1, 2, 3, 4, 5, 6, 7, 8};
    id.chipSelects = 2;
    id.externalRamMb = 512;
    id.virtualRamMb = 7;
    id.serial = {0xA1, 0xB2, 0xC3};
    MakeWith(id);
    ASSERT_EQ(player.CurrentMode(), Mode::Hostlink);

    CQvGetProtocolVersion proto;
    ASSERT_TRUE(Send(player, proto).Good());
    std::uint8_t major = 0, minor = 0;
    proto.GetMajor(major);
    proto.GetMinor(minor);
    EXPECT_EQ(major, 5);
    EXPECT_EQ(minor, 2);

    CQvGetChipMajorRevId chip;
    CQvGetROMRevId rom;
    ASSERT_TRUE(Send(player, chip).Good());
    ASSERT_TRUE(Send(player, rom).Good());
    std::uint16_t chipId = 0, romId = 0;
    chip.GetChipMajorRevId(chipId);
    rom.GetROMRevId(romId);
    // The chip revision is not set above, so the reply is compared with the family default that id
    // still holds.
    EXPECT_EQ(chipId, id.chipMajorRevId);
    EXPECT_EQ(romId, 0x0102);

    CQvGetLogicalMediaInfo cap(QvMediaInfo::Capacity), type(QvMediaInfo::MediaType), sys(QvMediaInfo::IsSystemMedia),
        page(QvMediaInfo::PageSize), maker(QvMediaInfo::Manufacturer), nand(QvMediaInfo::NandId),
        cs(QvMediaInfo::ChipSelects);
    // The loop takes pointers because the replies must end up in the named objects, whose getters
    // are called below. The streamed type number tells which of the seven requests failed.
    for (CQvGetLogicalMediaInfo* c : {&cap, &type, &sys, &page, &maker, &nand, &cs}) {
        ASSERT_TRUE(Send(player, *c).Good()) << int(c->GetType());
    }
    std::uint64_t capacity = 0, nandId = 0;
    std::uint8_t mediaType = 0;
    bool systemMedia = false;
    std::uint32_t pageSize = 0, makerCode = 0, selects = 0;
    // The getters return 0 on success and deliver the value through the reference argument, so the
    // return codes are checked first and the values after them.
    EXPECT_EQ(cap.GetCapacity(capacity), 0);
    EXPECT_EQ(type.GetMediaType(mediaType), 0);
    EXPECT_EQ(sys.IsSystemMedia(systemMedia), 0);
    EXPECT_EQ(page.GetPageSize(pageSize), 0);
    EXPECT_EQ(maker.GetManufacturer(makerCode), 0);
    EXPECT_EQ(nand.GetNandId(nandId), 0);
    EXPECT_EQ(cs.GetChipSelects(selects), 0);
    EXPECT_EQ(capacity, 1024 * kMiB);
    EXPECT_EQ(mediaType, 4);
    EXPECT_TRUE(systemMedia);
    EXPECT_EQ(pageSize, 4096u);
    // Only the low byte is compared, because the identity's manufacturer code is the single byte
    // 0x2C.
    EXPECT_EQ(makerCode & 0xFF, 0x2Cu);
    EXPECT_EQ(nandId, 0x0807060504030201ull);  // reply byte 0 is the least significant
    EXPECT_EQ(selects, 2u);

    // The argument selects the property: 0 gives the external RAM and 1 the virtual RAM, both in
    // megabytes.
    CQvGetDeviceProperties ext(0), virt(1);
    ASSERT_TRUE(Send(player, ext).Good());
    ASSERT_TRUE(Send(player, virt).Good());
    std::uint32_t extMb = 0, virtMb = 0;
    ext.GetValue(extMb);
    virt.GetValue(virtMb);
    EXPECT_EQ(extMb, 512u);
    EXPECT_EQ(virtMb, 7u);

    // The serial number takes two requests: selector 0 returns its length, and selector 1 returns
    // the bytes and needs that length to size its transfer.
    CQvGetChipSerialNumber len(0);
    ASSERT_TRUE(Send(player, len).Good());
    std::uint8_t serialLength = 0;
    len.GetSerialNumberLength(serialLength);
    ASSERT_EQ(serialLength, 3);
    CQvGetChipSerialNumber serial(1, serialLength);
    ASSERT_TRUE(Send(player, serial).Good());
    // The buffer size can be fixed at 3 because the ASSERT above has already stopped the test for
    // any other length.
    CQvByteArray bytes(3);
    serial.GetSerialNumber(bytes);
    EXPECT_EQ(bytes.ToVector(), (std::vector<std::uint8_t>{0xA1, 0xB2, 0xC3}));
}

// Allocates five drives on erased media and reads the table back, so numbering, rounding and
// default sizes are checked on what the player stored and not on what was requested.
TEST_F(CommandTest, AllocationAssignsNumbersSizesAndDefaults) {
    Make();
    // Make leaves drives allocated, and an allocation on top of them is refused with 0x0206, so
    // the media is erased first. The empty table confirms it before the request goes out.
    CQvEraseLogicalMedia erase;
    ASSERT_TRUE(Send(player, erase).Good());
    CQvGetLogicalTable empty;
    ASSERT_TRUE(Send(player, empty).Good());
    MediaAllocationTable t;
    empty.GetTable(t);
    EXPECT_EQ(t.m_entryCount, 0);

    MediaAllocationTable req;
    // The entries are type, tag and size. Size 0 asks for the player's choice: the type 0 drive
    // takes the space the others leave, and the two type 2 drives get defaults of 2 MiB and 1 MiB.
    const AllocationRequest wanted[] = {{1, 0x50, 1150}, {0, 0x0A, 0}, {2, 0x0B, 0}, {2, 0x0C, 0}, {1, 0x60, 5 * kMiB}};
    req.m_entryCount = 5;
    // The drive number is sent as 0 in all five entries; the player assigns the real numbers in
    // request order, as the checks on m_driveNumber show.
    for (int i = 0; i < 5; ++i) req.m_entries[i] = {0, wanted[i].type, wanted[i].tag, wanted[i].sizeBytes};
    CQvAllocateLogicalMedia alloc(req);
    ASSERT_TRUE(Send(player, alloc).Good());

    CQvGetLogicalTable table;
    ASSERT_TRUE(Send(player, table).Good());
    ASSERT_EQ(table.GetTable(t), 0);
    ASSERT_EQ(t.m_entryCount, 5);
    // The 1150 bytes requested for drive 0 are rounded up to one whole 2048-byte sector.
    const std::uint64_t sys = 2048;
    const std::uint64_t fixed = sys + 2 * kMiB + 1 * kMiB + 5 * kMiB;
    // The data drive is second in the table, yet its size depends on the drives after it as well.
    // Dividing by 512 and multiplying again rounds the remainder down to whole 512-byte sectors.
    const std::uint64_t expected[] = {sys, (DefaultIdentity(Family::Heron).capacityBytes - fixed) / 512 * 512,
                                      2 * kMiB, 1 * kMiB, 5 * kMiB};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(t.m_entries[i].m_driveNumber, i);
        EXPECT_EQ(t.m_entries[i].m_driveType, wanted[i].type);
        EXPECT_EQ(t.m_entries[i].m_tag, wanted[i].tag);
        EXPECT_EQ(t.m_entries[i].m_sizeInBytes, expected[i]) << i;
    }

    // Sector size depends on the drive type: the data drive uses 512 bytes and the system drive
    // 2048. A sector number therefore means a different byte offset on each.
    CQvGetLogicalDriveInfo dataSector(1, QvDriveInfo::SectorSize), sysSector(0, QvDriveInfo::SectorSize),
        count(4, QvDriveInfo::SizeInSectors);
    ASSERT_TRUE(Send(player, dataSector).Good());
    ASSERT_TRUE(Send(player, sysSector).Good());
    ASSERT_TRUE(Send(player, count).Good());
    std::uint32_t ss = 0;
    std::uint64_t sectors = 0;
    dataSector.GetSectorSize(ss);
    EXPECT_EQ(ss, 512u);
    sysSector.GetSectorSize(ss);
    EXPECT_EQ(ss, 2048u);
    count.GetSectorCount(sectors);
    // Drive 4 is a system drive, so its 5 MiB count in 2048-byte sectors: 5242880 / 2048 = 2560.
    EXPECT_EQ(sectors, 5 * kMiB / 2048);
}

// Runs a table of bad requests and compares the device error code of each. Cases that erase first
// start from empty media, so the code comes from the request itself and not from leftover drives.
TEST_F(CommandTest, AllocationRequestsThePlayerRefuses) {
    Make();
    struct Case {
        const char* what;
        bool eraseFirst;
        std::vector<AllocationRequest> request;
        std::uint16_t code;
    };
    const std::uint64_t cap = DefaultIdentity(Family::Heron).capacityBytes;
    // The case without an erase has to stay first: it needs the drives that Make allocated, and
    // once a later case has erased them no refused request brings them back. The second size of
    // 2048 exceeds the media by just one sector, and in the case after it the system drive takes
    // all the space, leaving 0 bytes for the data drive.
    const std::vector<Case> cases = {
        {"media still allocated", false, {{1, 0x50, kMiB}}, 0x0206},
        {"no drives", true, {}, 0x0208},
        {"larger than the media", true, {{1, 0x50, cap}, {1, 0x60, 2048}}, 0x0205},
        {"nothing left for the data drive", true, {{1, 0x50, cap}, {0, 0x0A, 0}}, 0x0205},
        {"unknown drive type", true, {{3, 0x50, kMiB}}, 0x0210},
        {"system drive without a size", true, {{1, 0x50, 0}}, 0x010A},
        {"more than 20 drives", true, std::vector<AllocationRequest>(21, {1, 0x50, 2048}), 0x0209},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.eraseFirst) {
            ASSERT_EQ(player.EraseMedia(false), 0);
        }
        MediaAllocationTable req;
        // The table in the request holds 20 entries, so the copy stops there to stay inside
        // m_entries, while m_entryCount keeps the true count.
        const auto n = std::min<std::size_t>(c.request.size(), 20);
        for (std::size_t i = 0; i < n; ++i) req.m_entries[i] = {0, c.request[i].type, c.request[i].tag, c.request[i].sizeBytes};
        req.m_entryCount = static_cast<std::uint16_t>(c.request.size());
        if (c.request.size() > 20) {
            // Beyond what the command object holds: a raw command with 21 entries.
            auto cdb = Vendor({0xC1, 0x06, 21});
            std::vector<std::uint8_t> payload(11 * 21, 0);
            for (int i = 0; i < 21; ++i) {
                payload[10 * i] = 1;
                payload[10 * i + 1] = 0x50;
                payload[10 * i + 8] = 0x08;
            }
            std::vector<std::uint8_t> none;
            const ScsiReply r = player.HandleScsi(0, cdb, payload, none);
            EXPECT_EQ(r.status, 2);
            // The error code is stored high byte first: sense bytes 0x02 and 0x09 give 0x0209.
            EXPECT_EQ(r.sense[12] << 8 | r.sense[13], c.code);
            continue;
        }
        CQvAllocateLogicalMedia alloc(req);
        const SendResult r = Send(player, alloc);
        EXPECT_EQ(r.reply.status, 2);
        EXPECT_EQ(r.ErrorCode(), c.code);
    }
}

// Reads from drive 0x33, which does not exist, to get error 0x0101, then checks the sense block
// byte by byte. Code that decodes errors depends on these positions.
TEST_F(CommandTest, DeviceErrorsUseFixedFormatSenseWithTheCodeInBytes12And13) {
    Make();
    CQvReadLogicalDriveSector read(0x33, 2048, 0, 1);
    const SendResult r = Send(player, read);
    ASSERT_EQ(r.reply.status, 2);
    EXPECT_EQ(r.reply.senseLength, 18);
    // 0x70 marks a current error in fixed format. Byte 7 counts the bytes that follow it, so 10
    // matches the total length of 18, since 8 + 10 = 18.
    EXPECT_EQ(r.reply.sense[0], 0x70);
    EXPECT_EQ(r.reply.sense[2], 0x09);
    EXPECT_EQ(r.reply.sense[7], 10);
    EXPECT_EQ(r.reply.sense[12], 0x01);
    EXPECT_EQ(r.reply.sense[13], 0x01);
}

// Follows one drive through write, read, version stamp and erase. The steps share the drive's
// state, so the erase at the end has both written bytes and a stamped version to clear.
TEST_F(CommandTest, SectorsRoundTripAndErasedSectorsReadFF) {
    Make();
    const std::uint8_t n = DriveNumber(0x60);
    std::vector<std::uint8_t> bytes(64 * 1024);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    const CQvByteArray data = CQvByteArray::FromVector(bytes);
    // Sectors 32 to 63 are written, 32 x 2048 = 65536 bytes starting at byte 65536 of the drive.
    // Sector 0 stays untouched and serves below as the erased sample.
    CQvWriteLogicalDriveSector write(n, 2048, 32, 32);
    ASSERT_EQ(write.SetData(data), 0);
    ASSERT_TRUE(Send(player, write).Good());

    CQvReadLogicalDriveSector back(n, 2048, 32, 32), before(n, 2048, 0, 1);
    ASSERT_TRUE(Send(player, back).Good());
    ASSERT_TRUE(Send(player, before).Good());
    CQvByteArray got(64 * 1024), erased(2048);
    back.GetData(got);
    before.GetData(erased);
    EXPECT_TRUE(got.Equals(data));
    EXPECT_EQ(erased.ToVector(), std::vector<std::uint8_t>(2048, 0xFF));

    // Versions stamped on the drive come back; erasing the drive clears bytes and versions.
    CQvSetLogicalDriveInfo stamp(n, QvDriveInfo::ComponentVersion);
    CQvVersionInfo v;
    v.SetMajor(1, false);
    v.SetMinor(2, false);
    v.SetRevision(3, false);
    stamp.SetVersion(v);
    ASSERT_TRUE(Send(player, stamp).Good());
    CQvGetLogicalDriveInfo comp(n, QvDriveInfo::ComponentVersion);
    ASSERT_TRUE(Send(player, comp).Good());
    CQvVersionInfo got3;
    comp.GetComponentVersion(got3);
    EXPECT_EQ(got3.GetMajor(), 1);
    EXPECT_EQ(got3.GetMinor(), 2);
    EXPECT_EQ(got3.GetRevision(), 3);

    // Sector 32 held data before this command, so reading 0xFF from it afterwards proves that the
    // erase reached written sectors and not just blank ones.
    CQvEraseLogicalDrive wipe(n);
    ASSERT_TRUE(Send(player, wipe).Good());
    CQvReadLogicalDriveSector again(n, 2048, 32, 1);
    ASSERT_TRUE(Send(player, again).Good());
    CQvByteArray after(2048);
    again.GetData(after);
    EXPECT_EQ(after.ToVector(), std::vector<std::uint8_t>(2048, 0xFF));
    CQvGetLogicalDriveInfo comp2(n, QvDriveInfo::ComponentVersion);
    ASSERT_TRUE(Send(player, comp2).Good());
    comp2.GetComponentVersion(got3);
    // After the erase the major version drops from the stamped 1 to 0.
    EXPECT_EQ(got3.GetMajor(), 0);
}

// Tries ranges around the end of a 2560-sector drive, then a transfer whose buffer does not fit
// the count. The first kind fails with a device error, the second with sense key 5.
TEST_F(CommandTest, SectorCommandsCheckDriveBoundsAndTransferLength) {
    Make();
    const std::uint8_t n = DriveNumber(0x60);
    const std::uint64_t sectors = 5 * kMiB / 2048;
    struct Case {
        const char* what;
        std::uint8_t drive;
        std::uint64_t start;
        std::uint32_t count;
        std::uint16_t code;
    };
    // Code 0 marks the case that must succeed. Sector 2559 with count 1 is the last legal read;
    // count 2 would end at 2561. For the wrapping case, start + count overflows 64 bits to 1,
    // which a plain comparison of the sum with 2560 would let through.
    const Case cases[] = {
        {"last sector", n, sectors - 1, 1, 0},
        {"one past the end", n, sectors - 1, 2, 0x0106},
        {"start beyond the end", n, sectors, 1, 0x0106},
        {"start that wraps around", n, ~0ull, 2, 0x0106},
        {"unknown drive", 0x40, 0, 1, 0x0101},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CQvReadLogicalDriveSector read(c.drive, 2048, c.start, c.count);
        const SendResult r = Send(player, read);
        EXPECT_EQ(r.ErrorCode(), c.code);
        EXPECT_EQ(r.reply.status, c.code ? 2 : 0);
    }
    // The host's transfer must be exactly count x sector size.
    auto cdb = Vendor({0xC0, 0x13, n, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
    std::vector<std::uint8_t> room(2048);
    const ScsiReply r = player.HandleScsi(0, cdb, {}, room);
    EXPECT_EQ(r.sense[2], 5);
    EXPECT_EQ(r.sense[12], 0x24);
}

// Sends command blocks that are wrong in form. They must fail with sense key 5, where the
// additional code tells an unknown command (0x20) from a bad field (0x24).
TEST_F(CommandTest, MalformedCommandBlocksAreRefusedWithIllegalRequest) {
    Make();
    // Two bytes are the exact reply size of the protocol version command 0xC0/0x00, so cases built
    // on it fail because of the changed block and not because of the buffer.
    std::vector<std::uint8_t> room(2), none, payload(4, 0);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> cdb;
        bool withPayload;
        std::uint8_t asc;
    };
    std::vector<std::uint8_t> shortCdb = {0xC0, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
    auto reserved = Vendor({0xC0, 0x00});
    reserved[15] = 1;
    auto chipWithParam = Vendor({0xC1, 0x31, 0x01});
    const Case cases[] = {
        {"unknown vendor command", Vendor({0xC0, 0x99}), false, 0x20},
        {"10-byte vendor block", shortCdb, false, 0x24},
        {"reserved byte set", reserved, false, 0x24},
        {"parameter where none belongs", chipWithParam, false, 0x24},
        {"data sent with a read command", Vendor({0xC0, 0x00}), true, 0x24},
        {"keep flag other than 0 or 1", Vendor({0xC1, 0x07, 2}), false, 0x24},
        {"reset to updater with a parameter", Vendor({0xC1, 0x44, 0, 0, 0, 1}), false, 0x24},
        {"unknown standard opcode", {0x15, 0, 0, 0, 0, 0}, false, 0x20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Commands starting with 0xC1 return no data and get an empty buffer; the others get the
        // two-byte room.
        const bool isIn = c.cdb[0] != 0xC1;
        const ScsiReply r = player.HandleScsi(0, c.cdb, c.withPayload ? payload : none, isIn ? room : none);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.sense[2], 5);
        EXPECT_EQ(r.sense[12], c.asc);
    }
    EXPECT_EQ(player.CurrentMode(), Mode::Hostlink);  // none of them reset the player
}

// These blocks are well formed but ask for a selector the player has no answer to. That makes them
// device errors with key 9 and a code for the kind of information, unlike the malformed blocks,
// which get key 5.
TEST_F(CommandTest, InformationTypesThePlayerDoesNotKnow) {
    Make(Family::Heron, {5, 0});
    struct Case {
        std::vector<std::uint8_t> cdb;
        std::uint16_t code;
    };
    const Case cases[] = {
        {Vendor({0xC0, 0x02, 10}), 0x0204}, {Vendor({0xC0, 0x02, 15}), 0x0204}, {Vendor({0xC0, 0x02, 3}), 0x0204},
        {Vendor({0xC0, 0x12, 0, 12}), 0x0105}, {Vendor({0xC0, 0x45, 2}), 0x020B}, {Vendor({0xC0, 0x32, 2}), 0x020B},
        {Vendor({0xC1, 0x43, 1}), 0x020B},
    };
    for (const auto& c : cases) {
        // The read commands get an 8-byte buffer, the 0xC1 command none, since it has no reply
        // data.
        std::vector<std::uint8_t> room(c.cdb[0] == 0xC0 ? 8 : 0);
        const ScsiReply r = player.HandleScsi(0, c.cdb, {}, room);
        EXPECT_EQ(r.status, 2) << int(c.cdb[1]) << "/" << int(c.cdb[2]);
        EXPECT_EQ(r.sense[2], 9);
        EXPECT_EQ(r.sense[12] << 8 | r.sense[13], c.code);
    }
    // Setting a drive information type other than the two versions.
    const auto set = Vendor({0xC1, 0x20, DriveNumber(0x50), 4});
    const ScsiReply r = player.HandleScsi(0, set, {}, {});
    EXPECT_EQ(r.sense[12] << 8 | r.sense[13], 0x0105);
}

// Which commands each protocol version answers; the rest are refused with sense key 5.
TEST_F(CommandTest, ProtocolVersionDecidesWhichCommandsAreAnswered) {
    using Make_ = std::function<std::unique_ptr<CQvDdiApi>()>;
    // A row pairs a command with the rule for when it is answered. The factory supplies a fresh
    // object for each run, so no reply is carried over from one player to the next.
    struct Command {
        const char* name;
        Make_ make;
        // A plain function pointer is enough because the lambdas capture nothing. The rules are
        // not cumulative: several commands answered by protocol 3 are refused by 4 and return in
        // 5.
        bool (*offered)(int major);
    };
    const std::vector<Command> commands = {
        {"GetProtocolVersion", [] { return std::make_unique<CQvGetProtocolVersion>(); }, [](int) { return true; }},
        {"GetChipMajorRevId", [] { return std::make_unique<CQvGetChipMajorRevId>(); }, [](int m) { return m != 2; }},
        {"GetROMRevId", [] { return std::make_unique<CQvGetROMRevId>(); }, [](int m) { return m != 2; }},
        {"media info 1", [] { return std::make_unique<CQvGetLogicalMediaInfo>(QvMediaInfo::Capacity); },
         [](int) { return true; }},
        {"media info 11", [] { return std::make_unique<CQvGetLogicalMediaInfo>(QvMediaInfo::PageSize); },
         [](int m) { return m == 3 || m >= 5; }},
        {"media info 14", [] { return std::make_unique<CQvGetLogicalMediaInfo>(QvMediaInfo::ChipSelects); },
         [](int m) { return m == 3 || m >= 5; }},
        {"GetLogicalTable", [] { return std::make_unique<CQvGetLogicalTable>(); }, [](int) { return true; }},
        {"GetJanusStatus", [] { return std::make_unique<CQvGetJanusStatus>(); },
         [](int m) { return m == 4 || m == 5; }},
        {"GetDeviceProperties", [] { return std::make_unique<CQvGetDeviceProperties>(0); },
         [](int m) { return m == 3 || m >= 5; }},
        {"GetChipSerialNumber", [] { return std::make_unique<CQvGetChipSerialNumber>(0); },
         [](int m) { return m == 3 || m >= 5; }},
        {"InitializeDataStore", [] { return std::make_unique<CQvInitializeDataStore>(0); },
         [](int m) { return m > 3; }},
        // Resets last: they take the player off the bus.
        {"ResetToRecovery", [] { return std::make_unique<CQvResetToRecovery>(); }, [](int m) { return m >= 3; }},
        {"ResetToUpdater", [] { return std::make_unique<CQvResetToUpdater>(0); }, [](int m) { return m >= 3; }},
    };
    for (const ProtocolVersion proto : {ProtocolVersion{2, 6}, ProtocolVersion{3, 0}, ProtocolVersion{4, 0},
                                        ProtocolVersion{5, 0}, ProtocolVersion{6, 1}}) {
        for (const auto& c : commands) {
            SCOPED_TRACE(std::string(c.name) + " on protocol " + std::to_string(proto.major));
            // A new player for each pair of protocol and command keeps a reset in one run from
            // leaving the next without a device on the bus.
            Make(Family::Heron, proto);
            ASSERT_EQ(player.CurrentProtocol(), proto);
            auto cmd = c.make();
            const SendResult r = Send(player, *cmd);
            if (c.offered(proto.major)) {
                EXPECT_TRUE(r.Good()) << "sense key " << int(r.Key());
            } else {
                EXPECT_EQ(r.reply.status, 2);
                EXPECT_EQ(r.Key(), 5);
                EXPECT_NE(player.CurrentMode(), Mode::Off);  // a refused reset does nothing
            }
        }
    }
}

// Walks the Janus store from corrupt to valid: the status reports it invalid, initialization fails
// while the header is missing, and it succeeds once the header sector has been written.
TEST_F(CommandTest, JanusStatusAndInitialization) {
    PlayerIdentity id = DefaultIdentity(Family::Heron);
    id.janusCorrupt = true;
    MakeWith(id);
    CQvGetJanusStatus status;
    ASSERT_TRUE(Send(player, status).Good());
    bool invalid = false;
    status.GetStatus(invalid);
    EXPECT_TRUE(invalid);

    // Without the header the store cannot be initialized.
    CQvInitializeJanus init;
    SendResult r = Send(player, init);
    EXPECT_EQ(r.ErrorCode(), 0x0102);

    // The header as the updater writes it: 16 zero bytes, the four words, the sector count.
    const DriveRecord* j = player.FindDriveByTag(0x0B);
    ASSERT_NE(j, nullptr);
    // The sector starts as 0xFF, like an erased one, and only the first 32 bytes are replaced. The
    // setters take the value first and the byte offset second, and store it low byte first.
    std::vector<std::uint8_t> raw(2048, 0xFF);
    std::fill(raw.begin(), raw.begin() + 16, 0);
    CQvByteArray sector = CQvByteArray::FromVector(raw);
    sector.SetULongLE(0x80071119, 16);
    sector.SetULongLE(0x19082879, 20);
    sector.SetUShortLE(0x0100, 24);
    sector.SetUShortLE(0x0014, 26);
    // The count must be that of the allocated drive, so it is taken from the drive record and not
    // written as a constant.
    sector.SetULongLE(static_cast<std::uint32_t>(j->sectors), 28);
    CQvWriteLogicalDriveSector write(j->number, 2048, 0, 1);
    write.SetData(sector);
    ASSERT_TRUE(Send(player, write).Good());

    CQvInitializeJanus init2;
    r = Send(player, init2);
    ASSERT_TRUE(r.Good());
    // Initialization replies at once with good status and reports in busyMs how long the player
    // stays busy afterwards.
    EXPECT_EQ(r.reply.busyMs, player.Timings().janusInitMs);
    CQvGetJanusStatus status2;
    ASSERT_TRUE(Send(player, status2).Good());
    status2.GetStatus(invalid);
    EXPECT_FALSE(invalid);

    CQvInitializeDataStore store(0);
    r = Send(player, store);
    ASSERT_TRUE(r.Good());
    EXPECT_EQ(r.reply.busyMs, player.Timings().dataStoreInitMs);
}

// Puts a marker into the Janus drive and follows it through an erase that keeps the drive, a new
// allocation of the same size, one of another size, and a full erase.
TEST_F(CommandTest, EraseKeepsOnlyTheJanusDriveAndItsBytesWhenAsked) {
    Make();
    const std::uint8_t marker[4] = {0xCA, 0xFE, 0xBA, 0xBE};
    ASSERT_EQ(player.WriteDrive(0x0B, 4096, marker, 4), 0);
    const std::uint64_t janusSize = player.FindDriveByTag(0x0B)->SizeBytes();

    CQvEraseLogicalMedia keep;
    keep.SetKeepJanus(1);
    ASSERT_TRUE(Send(player, keep).Good());
    ASSERT_EQ(player.Drives().size(), 1u);
    EXPECT_EQ(player.Drives()[0].tag, 0x0B);
    // The backing holds one image per drive, so a count of 1 shows that the images of the removed
    // drives went away with their table entries.
    const std::size_t imagesAfterErase = backing.ImageCount();
    EXPECT_EQ(imagesAfterErase, 1u);

    // Re-allocated with the same size and tag: the bytes stay.
    ASSERT_EQ(player.Allocate(StandardRequest()), 0);
    std::uint8_t got[4] = {};
    ASSERT_EQ(player.ReadDrive(0x0B, 4096, got, 4), 0);
    EXPECT_EQ(std::memcmp(got, marker, 4), 0);

    // With another size they do not.
    ASSERT_EQ(player.EraseMedia(true), 0);
    auto request = StandardRequest();
    request[2].sizeBytes = janusSize * 2;
    ASSERT_EQ(player.Allocate(request), 0);
    ASSERT_EQ(player.ReadDrive(0x0B, 4096, got, 4), 0);
    EXPECT_EQ(got[0], 0xFF);

    // keep = 0 removes every drive, the Janus drive too.
    CQvEraseLogicalMedia all;
    ASSERT_TRUE(Send(player, all).Good());
    EXPECT_TRUE(player.Drives().empty());
    EXPECT_EQ(backing.ImageCount(), 0u);
}

// Exercises the standard SCSI commands on the unit backed by the data drive, tag 0x0A, and ends
// with the sense replies for a bad address, erased media and a unit that does not exist.
TEST_F(CommandTest, StandardCommandsOnTheDataDrive) {
    Make();
    CQvScsiInquiry inq;
    ASSERT_TRUE(Send(player, inq).Good());
    std::uint8_t data[96] = {};
    inq.GetData(data, 96);
    // The low five bits of the first byte are the device type; 0 is a direct-access disk. The name
    // fields have fixed widths of 8 and 16 bytes, so a shorter product name is padded with spaces.
    EXPECT_EQ(data[0] & 0x1F, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data + 8), 8), "Quillvex");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data + 16), 16), "SDK Device      ");

    CQvReadCapacity cap;
    ASSERT_TRUE(Send(player, cap).Good());
    std::uint32_t last = 0, block = 0;
    cap.GetLastLba(last);
    cap.GetBlockLength(block);
    const DriveRecord* d = player.FindDriveByTag(0x0A);
    // The command returns the last block address and not the count, hence the 1. Adding it as a
    // 64-bit value keeps the sum from wrapping at 0xFFFFFFFF.
    EXPECT_EQ(last + 1ull, d->sectors);
    EXPECT_EQ(block, 512u);

    // Block 100, 128 blocks of 512 bytes: 65536 bytes starting at byte 51200 of the drive.
    CQvWrite write(100, 128, 512);
    std::vector<std::uint8_t> pattern(65536);
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i ^ 0x5A);
    const CQvByteArray chunk = CQvByteArray::FromVector(pattern);
    write.SetData(chunk);
    ASSERT_TRUE(Send(player, write).Good());
    CQvRead read(100, 128, 512);
    ASSERT_TRUE(Send(player, read).Good());
    CQvByteArray back(65536);
    read.GetData(back);
    EXPECT_TRUE(back.Equals(chunk));
    // The same bytes through the vendor sector command of the data drive.
    std::vector<std::uint8_t> raw(512);
    ASSERT_EQ(player.ReadDrive(0x0A, 100 * 512, raw.data(), raw.size()), 0);
    EXPECT_EQ(raw[1], 1 ^ 0x5A);

    // MODE SENSE(6) as the kernel's disk driver asks it before its first write: the 4-byte
    // header, write-enabled, no block descriptors; a single page the player does not keep is
    // refused (the driver then assumes a write-through cache).
    struct ModeCase {
        std::uint8_t page, length;
        std::uint8_t status;
        std::size_t given;
    };
    // With an allocation length of 2 the header is cut to 2 bytes, still with good status. Page
    // 0x3F asks for all pages and succeeds; page 0x08 alone is refused and returns nothing.
    for (const ModeCase& m : {ModeCase{0x3F, 192, 0, 4}, ModeCase{0x00, 4, 0, 4}, ModeCase{0x3F, 2, 0, 2},
                              ModeCase{0x08, 192, 2, 0}}) {
        SCOPED_TRACE(m.page);
        const std::uint8_t cdb[6] = {0x1A, 0, m.page, 0, m.length, 0};
        // The 0xEE filling makes bytes the player did not write distinguishable from the zeros of
        // the header.
        std::vector<std::uint8_t> room(m.length, 0xEE);
        const ScsiReply mr = player.HandleScsi(0, cdb, {}, room);
        EXPECT_EQ(mr.status, m.status);
        ASSERT_EQ(mr.dataInLength, m.given);
        if (m.given == 4) {
            // The leading 3 is the number of bytes after it. The comparison runs only for the full
            // header, because the shortened reply has a 2-byte buffer.
            EXPECT_EQ(std::vector<std::uint8_t>(room.begin(), room.begin() + 4), (std::vector<std::uint8_t>{3, 0, 0, 0}));
        }
        if (m.status) {
            EXPECT_EQ(mr.sense[2], 5);
        }
    }

    // The first of the two blocks exists and the second does not, so the whole read is refused
    // with 0x21, address out of range.
    CQvRead past(last, 2, 512);
    SendResult r = Send(player, past);
    EXPECT_EQ(r.Key(), 5);
    EXPECT_EQ(r.reply.sense[12], 0x21);

    // No data drive behind the unit once the media is erased: not ready, medium not present.
    ASSERT_EQ(player.EraseMedia(false), 0);
    CQvReadCapacity gone;
    r = Send(player, gone);
    EXPECT_EQ(r.Key(), 2);
    EXPECT_EQ(r.reply.sense[12], 0x3A);
    // Units beyond the ones enumerated do not exist.
    CQvReadCapacity lun5;
    r = Send(player, lun5, 5);
    EXPECT_EQ(r.Key(), 5);
    EXPECT_EQ(r.reply.sense[12], 0x25);
}

// Replaces the backing with one that counts calls and uses its own player on it, so the size and
// number of accesses caused by a single command can be seen.
TEST_F(CommandTest, SixtyFourKilobytesReachTheBackingInOneCall) {
    // A counting backing: a chunk write must be one positioned write of the chunk, not a
    // rewrite of the drive.
    struct Counting : MemoryBacking {
        int writes = 0, reads = 0;
        // Reads and writes share this field, so it has to be checked right after the command of
        // interest.
        std::size_t lastLength = 0;
        bool WriteImage(const std::string& id, std::uint64_t o, const std::uint8_t* d, std::size_t n) override {
            ++writes;
            lastLength = n;
            // The call is forwarded to the memory backing, so the drives keep working while they
            // are counted.
            return MemoryBacking::WriteImage(id, o, d, n);
        }
        bool ReadImage(const std::string& id, std::uint64_t o, std::uint8_t* d, std::size_t n) override {
            ++reads;
            lastLength = n;
            return MemoryBacking::ReadImage(id, o, d, n);
        }
    } counting;
    // The counting backing is declared before the player and therefore outlives it, which the
    // player needs as it keeps calling into it.
    Player p(counting);
    p.Create(DefaultIdentity(Family::Heron), 0);
    ASSERT_EQ(p.Allocate(StandardRequest()), 0);
    const auto image = BootImage(4096);
    p.WriteDrive(0x50, 0, image.data(), image.size());
    p.BootNow(Player::BootSource::Application);
    // Setup has already gone through the backing by now, for instance for the boot image, so the
    // counters are cleared just before the measured commands.
    counting.writes = counting.reads = 0;
    CQvWriteLogicalDriveSector write(p.FindDriveByTag(0x60)->number, 2048, 0, 32);
    ASSERT_TRUE(Send(p, write).Good());
    EXPECT_EQ(counting.writes, 1);
    EXPECT_EQ(counting.lastLength, 65536u);
    CQvReadLogicalDriveSector read(p.FindDriveByTag(0x60)->number, 2048, 0, 32);
    ASSERT_TRUE(Send(p, read).Good());
    EXPECT_EQ(counting.reads, 1);
    EXPECT_EQ(counting.lastLength, 65536u);
}

}  // namespace
