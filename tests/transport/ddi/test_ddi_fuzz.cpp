// Any reply, of any length and content, handed to any command and read back through every
// getter, stays inside the buffers (run under the sanitizer build) and yields a known code.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>

#include "transport/ddi/DdiTestUtil.h"
#include "transport/ddi/QvDdiCommands.h"

namespace {

using Make = std::function<std::unique_ptr<CQvDdiApi>()>;

std::vector<Make> AllCommands() {
    std::vector<Make> makes = {
        [] { return std::make_unique<CQvGetProtocolVersion>(); },
        [] { return std::make_unique<CQvGetChipMajorRevId>(); },
        [] { return std::make_unique<CQvGetROMRevId>(); },
        [] { return std::make_unique<CQvGetLogicalTable>(20); },
        [] { return std::make_unique<CQvGetLogicalTable>(2); },
        [] { return std::make_unique<CQvEraseLogicalMedia>(); },
        [] { return std::make_unique<CQvReadLogicalDriveSector>(1, 512, 0, 2); },
        [] { return std::make_unique<CQvWriteLogicalDriveSector>(1, 512, 0, 2); },
        [] { return std::make_unique<CQvSetLogicalDriveInfo>(1, 7); },
        [] { return std::make_unique<CQvEraseLogicalDrive>(1); },
        [] { return std::make_unique<CQvChipReset>(); },
        [] { return std::make_unique<CQvInitializeJanus>(); },
        [] { return std::make_unique<CQvGetJanusStatus>(); },
        [] { return std::make_unique<CQvResetToRecovery>(); },
        [] { return std::make_unique<CQvInitializeDataStore>(0); },
        [] { return std::make_unique<CQvResetToUpdater>(0); },
        [] { return std::make_unique<CQvGetChipSerialNumber>(0); },
        [] { return std::make_unique<CQvGetChipSerialNumber>(1, 16); },
        [] { return std::make_unique<CQvScsiInquiry>(); },
        [] { return std::make_unique<CQvReadCapacity>(); },
        [] { return std::make_unique<CQvRead>(0, 1, 512); },
        [] { return std::make_unique<CQvWrite>(0, 1, 512); },
    };
    for (int t = 0; t <= 16; ++t)
        makes.push_back([t] { return std::make_unique<CQvGetLogicalMediaInfo>(static_cast<MediaInfoType>(t), 8); });
    for (int t = 0; t <= 13; ++t)
        makes.push_back([t] { return std::make_unique<CQvGetLogicalDriveInfo>(0, static_cast<DriveInfoType>(t), 8); });
    for (int t = 0; t <= 2; ++t) makes.push_back([t] { return std::make_unique<CQvGetDeviceProperties>(static_cast<std::uint8_t>(t)); });
    return makes;
}

bool Known(QvResult r) {
    return r == 0 || r == QV_E_BAD_POSITION || r == QV_E_BAD_REQUEST || r == QV_E_RESPONSE_NOT_INITIALIZED ||
           r == QV_E_BAD_MEDIA_INFO_REQUEST || r == QV_E_BAD_DRIVE_INFO_REQUEST;
}

// Calls every getter the command has.
void ReadEverything(const CQvDdiApi& cmd) {
    std::uint8_t u8 = 0;
    std::uint16_t u16 = 0;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    bool flag = false;
    CQvVersionInfo version;
    CQvByteArray small(3), big(600);
    std::uint8_t raw[100];
    std::vector<QvResult> results;
    if (auto* c = dynamic_cast<const CQvGetProtocolVersion*>(&cmd)) {
        results = {c->GetMajor(u8), c->GetMinor(u8)};
    } else if (auto* c = dynamic_cast<const CQvGetChipMajorRevId*>(&cmd)) {
        results = {c->GetChipMajorRevId(u16)};
    } else if (auto* c = dynamic_cast<const CQvGetROMRevId*>(&cmd)) {
        results = {c->GetROMRevId(u16)};
    } else if (auto* c = dynamic_cast<const CQvGetLogicalMediaInfo*>(&cmd)) {
        results = {c->GetCapacity(u64),  c->GetMediaType(u8),     c->IsSystemMedia(flag), c->GetPageSize(u32),
                   c->GetManufacturer(u32), c->GetNandId(u64), c->GetChipSelects(u32)};
    } else if (auto* c = dynamic_cast<const CQvGetLogicalDriveInfo*>(&cmd)) {
        results = {c->GetSectorSize(u32), c->GetSectorCount(u64), c->GetComponentVersion(version),
                   c->GetProjectVersion(version)};
    } else if (auto* c = dynamic_cast<const CQvGetLogicalTable*>(&cmd)) {
        MediaAllocationTable table;
        const QvResult r = c->GetTable(table);
        results = {r};
        if (r == 0) {
            EXPECT_LE(table.m_entryCount, MediaAllocationTable::kMaxEntries);
        }
    } else if (auto* c = dynamic_cast<const CQvReadLogicalDriveSector*>(&cmd)) {
        results = {c->GetData(small), c->GetData(big)};
    } else if (auto* c = dynamic_cast<const CQvGetJanusStatus*>(&cmd)) {
        results = {c->GetStatus(flag)};
    } else if (auto* c = dynamic_cast<const CQvGetDeviceProperties*>(&cmd)) {
        results = {c->GetValue(u32)};
    } else if (auto* c = dynamic_cast<const CQvGetChipSerialNumber*>(&cmd)) {
        results = {c->GetSerialNumberLength(u8), c->GetSerialNumber(small), c->GetSerialNumber(big)};
    } else if (auto* c = dynamic_cast<const CQvScsiInquiry*>(&cmd)) {
        results = {c->GetData(small), c->GetData(big), c->GetData(raw, sizeof raw), c->GetData(raw, 0)};
    } else if (auto* c = dynamic_cast<const CQvReadCapacity*>(&cmd)) {
        results = {c->GetLastLba(u32), c->GetBlockLength(u32)};
    } else if (auto* c = dynamic_cast<const CQvRead*>(&cmd)) {
        results = {c->GetData(small), c->GetData(big)};
    }
    for (QvResult r : results) EXPECT_TRUE(Known(r)) << cmd.GetObjectName() << " gave " << r;
}

TEST(DdiFuzz, RandomAndTruncatedRepliesStayInBounds) {
    std::mt19937 rng(0x51A7E);
    const std::vector<Make> makes = AllCommands();
    for (const Make& make : makes) {
        // Getters before any reply.
        ReadEverything(*make());
        // Random replies: short ones more often, some longer than any command expects.
        for (int round = 0; round < 150; ++round) {
            std::unique_ptr<CQvDdiApi> cmd = make();
            cmd->PrepareCdb();
            const std::uint32_t length =
                round < 100 ? static_cast<std::uint32_t>(rng() % 64) : static_cast<std::uint32_t>(rng() % 700);
            CQvByteArray reply(length);
            for (std::uint32_t i = 0; i < length; ++i) reply.SetAt(i, static_cast<std::uint8_t>(rng()));
            // Counts that claim many entries show up often in table replies.
            if (length >= 2 && round % 3 == 0) {
                reply.SetUShortBE(static_cast<std::uint16_t>(rng() % 40), 0);
            }
            const QvResult r = cmd->ProcessResponse(reply);
            EXPECT_TRUE(Known(r)) << r;
            EXPECT_EQ(cmd->m_responseLength, length);
            ReadEverything(*cmd);
            // A second reply on the same object replaces the first.
            CQvByteArray prefix(length / 2);
            CQvByteArray::CopyRange(reply, 0, prefix, 0, length / 2);
            cmd->ProcessResponse(prefix);
            ReadEverything(*cmd);
        }
        // Every truncation of a full-length reply of 0xFF bytes.
        std::unique_ptr<CQvDdiApi> probe = make();
        const std::uint32_t full = std::min<std::uint32_t>(probe->m_responseLength + 4, 300);
        for (std::uint32_t n = 0; n <= full; ++n) {
            std::unique_ptr<CQvDdiApi> cmd = make();
            CQvByteArray reply(n);
            reply.Fill(0xFF);
            cmd->ProcessResponse(reply);
            ReadEverything(*cmd);
        }
    }
}

}  // namespace
