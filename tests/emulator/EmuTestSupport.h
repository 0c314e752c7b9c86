// Shared set-up for the emulated player's tests: a player on memory-backed media with the
// product's usual drive table, and a sender that runs the program's command objects against it
// the way the transport does.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "QvMkfw.h"
#include "transport/ddi/QvDdiCommands.h"
#include "emulator/QvEmuPlayer.h"

namespace emutest {

using namespace qvemu;

inline constexpr std::uint64_t kMiB = 1024 * 1024;

// An image the boot code runs: the boot header tag at offset 20, sealed as the kit's image
// maker seals its images (an application unless told otherwise).
inline std::vector<std::uint8_t> BootImage(std::size_t size, std::uint8_t fill = 0x11,
                                           qvmkfw::Kind kind = qvmkfw::Kind::Application) {
    std::vector<std::uint8_t> image(size, fill);
    std::memcpy(image.data() + 20, "QVRX", 4);
    qvmkfw::Seal(image, kind);
    return image;
}
inline std::vector<std::uint8_t> UpdaterImage(std::size_t size, std::uint8_t fill = 0x22) {
    return BootImage(size, fill, qvmkfw::Kind::Updater);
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
            const auto upd = UpdaterImage(200 * 1024);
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

    // Waits out the re-enumeration delay, checking that the player stays off the bus until then.
    void Reenumerate() {
        const std::uint64_t back = player.NextEventMs();
        ASSERT_NE(back, UINT64_MAX);
        EXPECT_EQ(back - player.Now(), player.Timings().reenumerationMs);
        player.Advance(back - 1);
        EXPECT_EQ(player.CurrentMode(), Mode::Off);
        EXPECT_TRUE(player.Luns().empty());
        player.Advance(back);
    }

    // Sends an image to the recovery-class device as the updater does: 4096-byte pieces, the
    // last one short.
    void SendRecovery(const std::vector<std::uint8_t>& image) {
        for (std::size_t off = 0; off < image.size(); off += 4096) {
            const std::size_t n = std::min<std::size_t>(4096, image.size() - off);
            const WriteReply w = player.RecoveryWrite({image.data() + off, n});
            ASSERT_EQ(w.outcome, WriteOutcome::Done);
            ASSERT_EQ(w.written, n);
        }
    }
    std::vector<std::uint8_t> HidCommand(std::uint32_t size, std::uint32_t sizeBe, const char* magic = "BLTC",
                                         std::uint8_t command = 0x02) {
        std::vector<std::uint8_t> report(player.Identity().hidOutputReportLength, 0xDB);
        report[0] = 1;
        std::memcpy(report.data() + 1, magic, 4);
        const std::uint8_t tag[4] = {1, 0, 0, 0};
        std::memcpy(report.data() + 5, tag, 4);
        for (int i = 0; i < 4; ++i) report[9 + i] = static_cast<std::uint8_t>(size >> (8 * i));
        report[13] = report[14] = report[15] = 0;
        report[16] = command;
        for (int i = 0; i < 4; ++i) report[17 + i] = static_cast<std::uint8_t>(sizeBe >> (24 - 8 * i));
        std::fill(report.begin() + 21, report.begin() + 32, 0);
        return report;
    }
    void SendHid(const std::vector<std::uint8_t>& image) {
        const std::size_t L = player.Identity().hidOutputReportLength;
        ASSERT_EQ(player.HidWrite(HidCommand(static_cast<std::uint32_t>(image.size()),
                                             static_cast<std::uint32_t>(image.size())))
                      .outcome,
                  WriteOutcome::Done);
        for (std::size_t off = 0; off < image.size(); off += L - 1) {
            std::vector<std::uint8_t> report(L, 0xFF);
            report[0] = 2;
            const std::size_t n = std::min(L - 1, image.size() - off);
            std::memcpy(report.data() + 1, image.data() + off, n);
            ASSERT_EQ(player.HidWrite(report).outcome, WriteOutcome::Done);
        }
    }
};

}  // namespace emutest
