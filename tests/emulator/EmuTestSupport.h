// Shared set-up for the emulated player's tests: a player on memory-backed media with the
// product's usual drive table, and a sender that runs the program's command objects against it
// the way the transport does.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "transport/ddi/QvDdiCommands.h"
#include "emulator/QvEmuPlayer.h"

namespace emutest {

using namespace qvemu;

inline constexpr std::uint64_t kMiB = 1024 * 1024;

// An image the boot code accepts: the boot header tag at offset 20.
inline std::vector<std::uint8_t> BootImage(std::size_t size, std::uint8_t fill = 0x11) {
    std::vector<std::uint8_t> image(size, fill);
    std::memcpy(image.data() + 20, "QVRX", 4);
    return image;
}

inline std::vector<AllocationRequest> StandardRequest(bool withUpdaterDrive = true) {
    std::vector<AllocationRequest> r = {
        {1, 0x50, 5 * kMiB}, {0, 0x0A, 0}, {2, 0x0B, 0}, {2, 0x0C, 0}, {1, 0x60, 5 * kMiB}, {1, 0x70, 5 * kMiB}};
    if (withUpdaterDrive) r.push_back({1, 0xFE, 1 * kMiB});
    return r;
}

struct SendResult {
    ScsiReply reply;
    std::uint16_t ErrorCode() const {
        return reply.sense[2] == 9 ? static_cast<std::uint16_t>(reply.sense[12] << 8 | reply.sense[13]) : 0;
    }
    std::uint8_t Key() const { return reply.status == 2 ? reply.sense[2] : 0; }
    bool Good() const { return reply.delivered && reply.status == 0; }
};

// Runs a command object as the transport does: command block, payload after it, a reply room
// of the expected length, and the reply handed to ProcessResponse.
inline SendResult Send(Player& p, CQvDdiApi& cmd, std::uint8_t lun = 0) {
    cmd.PrepareCdb();
    std::vector<std::uint8_t> all = cmd.m_cdb.ToVector();
    std::span<const std::uint8_t> cdb(all.data(), cmd.m_cdbLength);
    std::span<const std::uint8_t> out(all.data() + cmd.m_cdbLength, all.size() - cmd.m_cdbLength);
    std::vector<std::uint8_t> in(cmd.IsDataOut() ? 0 : cmd.m_responseLength, 0xEE);
    SendResult r;
    r.reply = p.HandleScsi(lun, cdb, out, in);
    if (r.Good() && !cmd.IsDataOut()) {
        CQvByteArray response(in.data(), static_cast<std::uint32_t>(r.reply.dataInLength));
        cmd.ProcessResponse(response);
    }
    return r;
}

// A raw 16-byte vendor command block.
inline std::vector<std::uint8_t> Vendor(std::initializer_list<std::uint8_t> head) {
    std::vector<std::uint8_t> cdb(16, 0);
    std::copy(head.begin(), head.end(), cdb.begin());
    return cdb;
}

class PlayerTest : public ::testing::Test {
protected:
    MemoryBacking backing;
    Player player{backing};

    // A player of the family with its drives allocated, a bootable application and updater
    // image, booted into its firmware.
    void Make(Family family = Family::Heron, ProtocolVersion firmware = {4, 0},
              FirmwarePersonality personality = FirmwarePersonality::Hostlink, bool withUpdater = true) {
        PlayerIdentity id = DefaultIdentity(family);
        id.firmwareProtocol = firmware;
        id.updaterProtocol = firmware;
        id.personality = personality;
        MakeWith(id, withUpdater);
    }

    void MakeWith(const PlayerIdentity& id, bool withUpdater = true) {
        player.Create(id, 1000);
        ASSERT_EQ(player.Allocate(StandardRequest(withUpdater)), 0);
        const auto app = BootImage(300 * 1024);
        ASSERT_EQ(player.WriteDrive(0x50, 0, app.data(), app.size()), 0);
        if (withUpdater) {
            const auto upd = BootImage(200 * 1024, 0x22);
            ASSERT_EQ(player.WriteDrive(0xFE, 0, upd.data(), upd.size()), 0);
            ASSERT_EQ(player.SetDriveVersions(0xFE, {3, 10, 7}, {1, 2, 3}), 0);
        }
        player.BootNow(Player::BootSource::Application);
    }

    std::uint8_t DriveNumber(std::uint8_t tag) {
        const DriveRecord* d = player.FindDriveByTag(tag);
        EXPECT_NE(d, nullptr);
        return d ? d->number : 0xFF;
    }

    // Moves time on by ms.
    void Wait(std::uint64_t ms) { player.Advance(player.Now() + ms); }
};

}  // namespace emutest
