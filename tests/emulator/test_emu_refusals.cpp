// The player refuses what a real one would: every byte of a HID report, the direction of a
// command without data, a host buffer that is not the reply's length, and any image that is not
// sealed, complete and intact, or not of the kind the boot code runs. Each refusal is a row of
// the rule table, and the tests name the row they expect.
#include <cstring>
#include <sstream>

#include "EmuTestSupport.h"
#include "emulator/QvEmuPlayerState.h"
#include "emulator/QvEmuRules.h"

using namespace emutest;

namespace {

using rules::Refusal;

class RefusalTest : public PlayerTest {
protected:
    // The check that refused last (fails the test when there was none).
    Refusal Last() {
        Refusal r{};
        EXPECT_TRUE(player.LastRefusal(r)) << "nothing was refused";
        return r;
    }
    const char* What(Refusal r) { return rules::RuleOf(r).what; }

    // One command with the direction given and a data-in buffer of `in` bytes.
    ScsiReply Command(std::vector<std::uint8_t> cdb, HostDirection dir, std::size_t in, std::size_t out = 0) {
        m_in.assign(in, 0xEE);
        m_out.assign(out, 0);
        return player.HandleScsi(0, cdb, dir, m_out, m_in);
    }

    // An image the kit's image maker makes, with the versions given.
    static std::vector<std::uint8_t> Kit(qvmkfw::Kind kind, std::uint32_t size, qvmkfw::Version product,
                                         qvmkfw::Version component) {
        qvmkfw::Spec spec;
        spec.layout = qvmkfw::Layout::New;
        spec.kind = kind;
        spec.size = size;
        spec.product = product;
        spec.component = component;
        std::string error;
        auto image = qvmkfw::Build(spec, error);
        EXPECT_FALSE(image.empty()) << error;
        return image;
    }

    std::vector<std::uint8_t> m_in, m_out;
};

TEST(ImageCrc, MatchesTheStandardCheckValue) {
    const char* text = "123456789";
    EXPECT_EQ(qvemu::ImageCrc32({reinterpret_cast<const std::uint8_t*>(text), 9}), 0xCBF43926u);
    EXPECT_EQ(qvemu::ImageCrc32({}), 0u);
}

// Every byte of the command report is fixed by the layout except the two sizes, which must agree:
// a change to any one of them is refused, and by the row of the field it belongs to.
TEST_F(RefusalTest, HidCommandReportIsCheckedByteForByte) {
    PlayerIdentity id = DefaultIdentity(Family::Osprey);
    id.hidOutputReportLength = 65;
    MakeWith(id);
    player.BootNow(Player::BootSource::Recovery);
    ASSERT_EQ(player.CurrentMode(), Mode::Hid);
    const auto image = UpdaterImage(300);
    const auto good = HidCommand(300, 300);
    auto expected = [](std::size_t i) {
        if (i == 0) return Refusal::HidReportId;
        if (i <= 4) return Refusal::HidSignature;
        if (i <= 8) return Refusal::HidTag;
        if (i <= 12) return Refusal::HidSizeBigEndian;  // the little-endian length no longer agrees
        if (i == 13) return Refusal::HidFlags;
        if (i <= 15) return Refusal::HidZeroBytes;
        if (i == 16) return Refusal::HidCommand;
        if (i <= 20) return Refusal::HidSizeBigEndian;
        if (i <= 31) return Refusal::HidBlockTail;
        return Refusal::HidFillBytes;
    };
    for (std::size_t i = 0; i < good.size(); ++i) {
        auto report = good;
        report[i] ^= 0x5A;
        EXPECT_EQ(player.HidWrite(report).outcome, WriteOutcome::Rejected) << "byte " << i;
        EXPECT_EQ(Last(), expected(i)) << "byte " << i << ": " << What(Last());
    }
    struct Case {
        const char* what;
        std::vector<std::uint8_t> report;
        Refusal refusal;
    };
    auto shorter = good;
    shorter.pop_back();
    auto longer = good;
    longer.push_back(0xDB);
    const Case cases[] = {
        {"one byte short", shorter, Refusal::HidReportLength},
        {"one byte long", longer, Refusal::HidReportLength},
        {"empty image", HidCommand(0, 0), Refusal::HidSizeRange},
        {"image beyond the largest", HidCommand(0x4000001, 0x4000001), Refusal::HidSizeRange},
        {"data report first", [&] {
             std::vector<std::uint8_t> r(65, 0xFF);
             r[0] = 2;
             return r;
         }(), Refusal::HidDataBeforeCommand},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(player.HidWrite(c.report).outcome, WriteOutcome::Rejected) << c.what;
        EXPECT_EQ(Last(), c.refusal) << c.what;
    }
    // None of it started a download: the good report and its data still work.
    EXPECT_EQ(player.CurrentMode(), Mode::Hid);
    SendHid(image);
    Reenumerate();
    EXPECT_EQ(player.CurrentMode(), Mode::Updater);
}

// Q = 64 image bytes per data report: 300 bytes go out in 5 reports, the last with 44 image
// bytes and 20 bytes 0xFF. Each of those 20 bytes is checked; the image bytes are the image's.
TEST_F(RefusalTest, LastHidDataReportIsPaddedWith0xFF) {
    PlayerIdentity id = DefaultIdentity(Family::Osprey);
    id.hidOutputReportLength = 65;
    MakeWith(id);
    player.BootNow(Player::BootSource::Recovery);
    const auto image = UpdaterImage(300);
    ASSERT_EQ(player.HidWrite(HidCommand(300, 300)).outcome, WriteOutcome::Done);
    auto data = [&](std::size_t n) {
        std::vector<std::uint8_t> r(65, 0xFF);
        r[0] = 2;
        std::memcpy(r.data() + 1, image.data() + 64 * n, std::min<std::size_t>(64, 300 - 64 * n));
        return r;
    };
    for (std::size_t n = 0; n < 4; ++n) ASSERT_EQ(player.HidWrite(data(n)).outcome, WriteOutcome::Done);
    const auto last = data(4);
    for (std::size_t i = 1 + 44; i < 65; ++i) {
        auto r = last;
        r[i] = 0x00;
        EXPECT_EQ(player.HidWrite(r).outcome, WriteOutcome::Rejected) << "byte " << i;
        EXPECT_EQ(Last(), Refusal::HidDataTail);
    }
    EXPECT_EQ(player.CurrentMode(), Mode::Hid);
    ASSERT_EQ(player.HidWrite(last).outcome, WriteOutcome::Done);
    Reenumerate();
    EXPECT_EQ(player.CurrentMode(), Mode::Updater);
}

// Commands without data are sent as data-out commands with nothing in them; the same command
// block naming the data-in direction is refused, and nothing of the command happens.
TEST_F(RefusalTest, CommandWithoutDataNeedsTheDataOutDirection) {
    Make(Family::Heron, {5, 0});
    for (const auto& rule : rules::kVendorCommands) {
        if (rule.phase != rules::Phase::None) continue;
        SCOPED_TRACE(rule.name);
        auto cdb = Vendor({rule.opcode, rule.code});
        const ScsiReply r = Command(cdb, HostDirection::In, 0);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.sense[2], rules::kKeyIllegalRequest);
        EXPECT_EQ(Last(), Refusal::VendorNoDataDirection);
        EXPECT_EQ(player.CurrentMode(), Mode::Hostlink);
        EXPECT_NE(player.FindDriveByTag(0x50), nullptr) << "the media is as it was";
    }
    // The same with the right direction does what it says.
    EXPECT_EQ(Command(Vendor({0xC1, 0x31}), HostDirection::Out, 0).status, 0);
    EXPECT_EQ(player.CurrentMode(), Mode::Off);

    // Data-in and data-out commands in the other direction are refused too.
    Make(Family::Heron, {5, 0});
    EXPECT_EQ(Command(Vendor({0xC0, 0x00}), HostDirection::Out, 0).status, 2);
    EXPECT_EQ(Last(), Refusal::VendorDataPhase);
    EXPECT_EQ(Command(Vendor({0xC1, 0x06, 0}), HostDirection::In, 0).status, 2);
    EXPECT_EQ(Last(), Refusal::VendorDataPhase);
}

// A data-in command is answered only into a buffer of exactly its reply's length.
TEST_F(RefusalTest, DataInCommandNeedsABufferOfTheReplyLength) {
    Make(Family::Heron, {5, 0});
    const std::uint8_t boot = DriveNumber(0x50);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> cdb;
        std::size_t length;
    };
    const Case cases[] = {
        {"protocol version", Vendor({0xC0, 0x00}), 2},
        {"chip revision", Vendor({0xC0, 0x30}), 2},
        {"ROM revision", Vendor({0xC0, 0x37}), 2},
        {"media capacity", Vendor({0xC0, 0x02, 1}), 8},
        {"media type", Vendor({0xC0, 0x02, 6}), 4},
        {"system media", Vendor({0xC0, 0x02, 9}), 1},
        {"page size", Vendor({0xC0, 0x02, 11}), 4},
        {"NAND ID", Vendor({0xC0, 0x02, 13}), 8},
        {"sector size", Vendor({0xC0, 0x12, boot, 0}), 4},
        {"sector count", Vendor({0xC0, 0x12, boot, 4}), 8},
        {"component version", Vendor({0xC0, 0x12, boot, 7}), 52},
        {"project version", Vendor({0xC0, 0x12, boot, 8}), 52},
        {"allocation table of 20", Vendor({0xC0, 0x05, 20}), 2 + 11 * 20},
        {"allocation table of 3", Vendor({0xC0, 0x05, 3}), 2 + 11 * 3},
        {"Janus status", Vendor({0xC0, 0x40}), 1},
        {"external RAM", Vendor({0xC0, 0x45, 0}), 4},
        {"serial number length", Vendor({0xC0, 0x32, 0}), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::size_t room : {c.length - 1, c.length + 1, std::size_t{0}}) {
            const ScsiReply r = Command(c.cdb, HostDirection::In, room);
            EXPECT_EQ(r.status, 2) << room;
            EXPECT_EQ(r.sense[2], rules::kKeyIllegalRequest);
            EXPECT_EQ(Last(), Refusal::VendorReplyLength) << room;
        }
        const ScsiReply r = Command(c.cdb, HostDirection::In, c.length);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.dataInLength, c.length);
    }
    // Replies whose length the host chooses take any buffer.
    for (const std::size_t room : {std::size_t{1}, std::size_t{7}, std::size_t{40}}) {
        EXPECT_EQ(Command(Vendor({0xC0, 0x32, 1}), HostDirection::In, room).status, 0);
        EXPECT_EQ(Command(Vendor({0xC0, 0x02, 8}), HostDirection::In, room).status, 0);
    }
    // A sector read: count x sector size.
    const std::uint32_t sector = player.FindDriveByTag(0x50)->sectorSize;
    auto read = Vendor({0xC0, 0x13, boot});
    read[14] = 2;
    EXPECT_EQ(Command(read, HostDirection::In, 2 * sector - 1).status, 2);
    EXPECT_EQ(Last(), Refusal::SectorTransferLength);
    EXPECT_EQ(Command(read, HostDirection::In, 2 * sector).status, 0);
}

TEST_F(RefusalTest, MtpOperationsOutsideTheirParameters) {
    Make(Family::Heron, {4, 0}, FirmwarePersonality::Mtp);
    ASSERT_EQ(player.CurrentMode(), Mode::Mtp);
    struct Case {
        std::uint16_t op;
        std::vector<std::uint32_t> params;
        Refusal refusal;
    };
    const Case cases[] = {
        {0x97F0, {}, Refusal::MtpOperation},       {0x97F1, {0}, Refusal::MtpParameterCount},
        {0x97F4, {}, Refusal::MtpParameterCount},  {0x97F4, {1}, Refusal::MtpParameterValue},
        {0x97F5, {0x100, 7}, Refusal::MtpParameterValue}, {0x97F5, {0xFE, 9}, Refusal::MtpParameterValue},
    };
    for (const auto& c : cases) {
        const MtpReply r = player.HandleMtp(c.op, c.params);
        EXPECT_EQ(r.responseCode, rules::RuleOf(c.refusal).response) << std::hex << c.op;
        EXPECT_EQ(Last(), c.refusal) << std::hex << c.op;
        EXPECT_EQ(player.CurrentMode(), Mode::Mtp);
    }
}

TEST_F(RefusalTest, InquiryControlByte) {
    Make();
    std::vector<std::uint8_t> inq(96);
    std::uint8_t cdb[6] = {0x12, 0, 0, 0, 0x60, 0x01};
    EXPECT_EQ(player.HandleScsi(0, cdb, {}, inq).status, 2);
    EXPECT_EQ(Last(), Refusal::InquiryControl);
    cdb[5] = 0;
    EXPECT_EQ(player.HandleScsi(0, cdb, {}, inq).status, 0);
}

// The boot code of both recovery routes runs a download only when it is a complete, intact
// updater image; then the updater that runs is the one received, with its versions.
TEST_F(RefusalTest, RecoveryDownloadsRunOnlyIntactUpdaters) {
    const auto updater = Kit(qvmkfw::Kind::Updater, 20000, {1, 3, 7}, {2, 4, 0});
    const auto application = Kit(qvmkfw::Kind::Application, 20000, {1, 3, 7}, {2, 4, 0});
    auto flip = [&](std::size_t at) {
        auto b = updater;
        b[at] ^= 0x01;
        return b;
    };
    auto raw = std::vector<std::uint8_t>(20000, 0x11);
    std::memcpy(raw.data() + 20, "QVRX", 4);
    auto longer = updater;
    longer.push_back(0xFF);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> image;
        Refusal refusal;
    };
    const Case cases[] = {
        {"first 4096 bytes only", {updater.begin(), updater.begin() + 4096}, Refusal::ImageLength},
        {"one byte more", longer, Refusal::ImageLength},
        {"the application image", application, Refusal::ImageNotUpdater},
        {"a byte of the body flipped", flip(12345), Refusal::ImageChecksum},
        {"a version byte flipped", flip(64), Refusal::ImageChecksum},
        {"the last byte flipped", flip(updater.size() - 1), Refusal::ImageChecksum},
        {"a byte of the CRC flipped", flip(13), Refusal::ImageChecksum},
        {"a byte of the length flipped", flip(9), Refusal::ImageLength},
        {"the signature flipped", flip(0), Refusal::ImageUnsealed},
        {"a reserved seal byte set", flip(17), Refusal::ImageSealReserved},
        {"no seal at all", raw, Refusal::ImageUnsealed},
        {"shorter than the boot header", {updater.begin(), updater.begin() + 95}, Refusal::ImageTooShort},
    };
    for (const Family family : {Family::Heron, Family::Osprey}) {
        SCOPED_TRACE(FamilyName(family));
        PlayerIdentity id = DefaultIdentity(family);
        id.hidOutputReportLength = 1025;
        MakeWith(id);
        const Mode recovery = family == Family::Osprey ? Mode::Hid : Mode::Recovery;
        auto send = [&](const std::vector<std::uint8_t>& image) {
            if (family == Family::Osprey) {
                SendHid(image);
            } else {
                SendRecovery(image);
                // A last piece of 4096 bytes: the boot code looks at the image once the writes stop.
                if (image.size() % 4096 == 0) Wait(player.Timings().recoveryIdleRunMs);
            }
        };
        player.BootNow(Player::BootSource::Recovery);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            send(c.image);
            EXPECT_EQ(player.CurrentMode(), recovery);
            EXPECT_EQ(Last(), c.refusal) << What(Last());
            EXPECT_FALSE(player.Running().running);
        }
        // After all of them the intact updater still runs, and reports its own versions.
        send(updater);
        Reenumerate();
        ASSERT_EQ(player.CurrentMode(), Mode::Updater);
        const RunningFirmware run = player.Running();
        EXPECT_TRUE(run.running);
        EXPECT_TRUE(run.fromRam);
        EXPECT_EQ(run.kind, ImageKind::Updater);
        EXPECT_EQ(run.product, (Version3{1, 3, 7}));
        EXPECT_EQ(run.component, (Version3{2, 4, 0}));
    }
}

// After a reset the boot code reads the image on the drive it boots from the same way: an
// application that is not intact leaves the player in recovery mode, a bricked player.
TEST_F(RefusalTest, SystemDrivesBootOnlyIntactImagesOfTheirKind) {
    struct Case {
        const char* what;
        std::uint8_t tag;             // drive written
        qvmkfw::Kind kind;
        std::size_t flip;             // byte flipped, or 0 for none
        std::vector<std::uint8_t> reset;
        bool intact;
        Mode expected;
        Refusal refusal;
    };
    const Case cases[] = {
        {"intact application", 0x50, qvmkfw::Kind::Application, 0, {0xC1, 0x31}, true, Mode::Hostlink, {}},
        {"application with a flipped byte", 0x50, qvmkfw::Kind::Application, 5000, {0xC1, 0x31}, false,
         Mode::Recovery, Refusal::ImageChecksum},
        {"updater image on the application drive", 0x50, qvmkfw::Kind::Updater, 0, {0xC1, 0x31}, true,
         Mode::Recovery, Refusal::ImageNotApplication},
        {"intact updater", 0xFE, qvmkfw::Kind::Updater, 0, {0xC1, 0x44}, true, Mode::Updater, {}},
        {"updater with a flipped byte", 0xFE, qvmkfw::Kind::Updater, 7000, {0xC1, 0x44}, false, Mode::Recovery,
         Refusal::ImageChecksum},
        {"application image on the updater drive", 0xFE, qvmkfw::Kind::Application, 0, {0xC1, 0x44}, true,
         Mode::Recovery, Refusal::ImageNotUpdater},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Make();
        auto image = Kit(c.kind, 30000, {1, 2, 0}, {1, 2, 5});
        if (c.flip) image[c.flip] ^= 0x80;
        ASSERT_EQ(player.EraseMedia(false), 0);
        ASSERT_EQ(player.Allocate(StandardRequest()), 0);
        ASSERT_EQ(player.WriteDrive(c.tag, 0, image.data(), image.size()), 0);
        if (c.tag != 0x50) {
            const auto app = BootImage(4096);
            ASSERT_EQ(player.WriteDrive(0x50, 0, app.data(), app.size()), 0);
        }
        EXPECT_EQ(player.CheckDriveImage(c.tag).intact, c.intact);
        std::vector<std::uint8_t> cdb(16, 0);
        std::copy(c.reset.begin(), c.reset.end(), cdb.begin());
        ASSERT_EQ(player.HandleScsi(0, cdb, {}, {}).status, 0);
        Reenumerate();
        EXPECT_EQ(player.CurrentMode(), c.expected);
        if (c.expected == Mode::Recovery) {
            EXPECT_EQ(Last(), c.refusal) << What(Last());
        } else {
            EXPECT_EQ(player.Running().component, (Version3{1, 2, 5})) << "the versions of the image booted";
        }
    }
}

// With the check off (raw images of other tests) a boot header is enough; the switch is saved
// with the player.
TEST_F(RefusalTest, ImageCheckCanBeTurnedOffAndStaysOff) {
    Make();
    player.SetImageCheck(false);
    std::vector<std::uint8_t> raw(8192, 0x33);
    std::memcpy(raw.data() + 20, "RSRC", 4);
    ASSERT_EQ(player.WriteDrive(0x50, 0, raw.data(), raw.size()), 0);
    EXPECT_FALSE(player.CheckDriveImage(0x50).intact);
    ASSERT_EQ(player.HandleScsi(0, Vendor({0xC1, 0x31}), {}, {}).status, 0);
    Reenumerate();
    EXPECT_EQ(player.CurrentMode(), Mode::Hostlink);

    std::stringstream saved;
    player.SaveState(saved);
    MemoryBacking other;
    Player copy(other);
    std::string error;
    ASSERT_TRUE(copy.LoadState(saved, error)) << error;
    EXPECT_FALSE(copy.ImageCheck());
    EXPECT_EQ(copy.Running().running, player.Running().running);

    // Without the boot header even the unchecked boot code stays in recovery.
    raw[20] = 'X';
    ASSERT_EQ(player.WriteDrive(0x50, 0, raw.data(), raw.size()), 0);
    ASSERT_EQ(player.HandleScsi(0, Vendor({0xC1, 0x31}), {}, {}).status, 0);
    Reenumerate();
    EXPECT_EQ(player.CurrentMode(), Mode::Recovery);
}

// What the updater a download started runs as survives a reload of the state by another process.
TEST_F(RefusalTest, RunningUpdaterSurvivesAReload) {
    Make();
    player.BootNow(Player::BootSource::Recovery);
    SendRecovery(Kit(qvmkfw::Kind::Updater, 10000, {4, 5, 6}, {7, 8, 9}));
    Reenumerate();
    ASSERT_EQ(player.CurrentMode(), Mode::Updater);
    std::stringstream saved;
    player.SaveState(saved);
    Player copy(backing);
    std::string error;
    ASSERT_TRUE(copy.LoadState(saved, error)) << error;
    const RunningFirmware run = copy.Running();
    EXPECT_TRUE(run.fromRam);
    EXPECT_EQ(run.kind, ImageKind::Updater);
    EXPECT_EQ(run.product, (Version3{4, 5, 6}));
    EXPECT_EQ(run.component, (Version3{7, 8, 9}));
    EXPECT_TRUE(copy.ImageCheck());
}

}  // namespace
