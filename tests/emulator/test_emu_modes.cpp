// How the player moves between its modes: resets, boots, recovery downloads, MTP operations and
// the cable, all in the host's time.
#include <sstream>

#include "EmuTestSupport.h"

using namespace emutest;

namespace {

// The tests share the fixture's player. Each test calls Make or MakeWith before using it, and some
// call it again midway to go on with another family or firmware.
class ModeTest : public PlayerTest {
protected:
    // Sends one vendor command to unit 0 with the default direction and no data either way, so it
    // suits only commands such as resets. Callers check the status, where 0 means the player
    // acknowledged the command.
    ScsiReply Raw(std::initializer_list<std::uint8_t> head) {
        const auto cdb = Vendor(head);
        return player.HandleScsi(0, cdb, {}, {});
    }
};

TEST_F(ModeTest, ChipResetLeavesTheBusAndBootsTheApplicationAgain) {
    Make();
    ASSERT_EQ(player.CurrentMode(), Mode::Hostlink);
    EXPECT_EQ(player.Usb().kind, UsbKind::MassStorage);
    EXPECT_EQ(player.Luns().size(), 1u);
    // With the timings Make sets up, the player is off the bus as soon as the reset is
    // acknowledged, so no waiting is needed before the next check.
    EXPECT_EQ(Raw({0xC1, 0x31}).status, 0);
    EXPECT_EQ(player.CurrentMode(), Mode::Off);
    // A player that is off gives no answer at all: the command counts as undelivered, which
    // differs from a delivered command that ends with an error status.
    EXPECT_FALSE(player.HandleScsi(0, Vendor({0xC0, 0x00}), {}, {}).delivered);
    Reenumerate();
    EXPECT_EQ(player.CurrentMode(), Mode::Hostlink);
}

TEST_F(ModeTest, BootTargetsAndWhereEachEnds) {
    struct Case {
        const char* what;
        Family family;
        FirmwarePersonality personality;
        bool withUpdater;
        bool eraseBoot;
        // Holds just the leading bytes of the reset command; the loop pads them with zeros to a
        // 16-byte block.
        std::vector<std::uint8_t> reset;
        Mode expected;
    };
    // The rows vary one condition at a time. The same failed boot ends in Recovery on Heron and
    // Finch but in Hid on Osprey, and a reset to a missing updater drive falls through to
    // recovery, not back to the application.
    const std::vector<Case> cases = {
        {"chip reset, hostlink firmware", Family::Heron, FirmwarePersonality::Hostlink, true, false, {0xC1, 0x31}, Mode::Hostlink},
        {"chip reset, MTP firmware", Family::Heron, FirmwarePersonality::Mtp, true, false, {0xC1, 0x31}, Mode::Mtp},
        {"chip reset, limited firmware", Family::Finch, FirmwarePersonality::Limited, true, false, {0xC1, 0x31}, Mode::Limited},
        {"boot drive erased, Heron", Family::Heron, FirmwarePersonality::Hostlink, true, true, {0xC1, 0x31}, Mode::Recovery},
        {"boot drive erased, Finch", Family::Finch, FirmwarePersonality::Hostlink, true, true, {0xC1, 0x31}, Mode::Recovery},
        {"boot drive erased, Osprey", Family::Osprey, FirmwarePersonality::Hostlink, true, true, {0xC1, 0x31}, Mode::Hid},
        {"reset to updater", Family::Heron, FirmwarePersonality::Hostlink, true, false, {0xC1, 0x44}, Mode::Updater},
        {"reset to updater without an updater drive", Family::Heron, FirmwarePersonality::Hostlink, false, false, {0xC1, 0x44}, Mode::Recovery},
        {"reset to recovery", Family::Heron, FirmwarePersonality::Hostlink, true, false, {0xC1, 0x42}, Mode::Recovery},
        {"reset to recovery, Osprey", Family::Osprey, FirmwarePersonality::Hostlink, true, false, {0xC1, 0x42}, Mode::Hid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Make(c.family, DefaultIdentity(c.family).firmwareProtocol, c.personality, c.withUpdater);
        // In MTP mode SCSI commands are not delivered, so the reset below could not be sent. The
        // row therefore resets from the updater and expects the chip reset to lead back to the MTP
        // firmware.
        if (c.personality == FirmwarePersonality::Mtp) {
            // Reach the mass-storage side through the updater first.
            player.BootNow(Player::BootSource::UpdaterDrive);
        }
        // The erase has to come before the reset, because the boot that follows the reset is what
        // finds the drive empty.
        if (c.eraseBoot) {
            const auto erase = Vendor({0xC1, 0x2F, DriveNumber(0x50)});
            ASSERT_EQ(player.HandleScsi(0, erase, {}, {}).status, 0);
        }
        std::vector<std::uint8_t> cdb(16, 0);
        std::copy(c.reset.begin(), c.reset.end(), cdb.begin());
        const ScsiReply r = player.HandleScsi(0, cdb, {}, {});
        // A failed ASSERT leaves the whole test, so later rows would not run; the trace above
        // names the row that stopped it.
        ASSERT_EQ(r.status, 0);
        Reenumerate();
        EXPECT_EQ(player.CurrentMode(), c.expected) << ModeName(player.CurrentMode());
    }
}

TEST_F(ModeTest, EachModeShowsItsOwnIdentity) {
    Make(Family::Finch, {2, 6}, FirmwarePersonality::Limited);
    ASSERT_EQ(player.CurrentMode(), Mode::Limited);
    EXPECT_EQ(player.CurrentProtocol(), (ProtocolVersion{2, 6}));
    EXPECT_EQ(player.Usb().inquiryVendor, "Quillvex");

    // BootNow changes the mode at once, so no Reenumerate is needed before the checks.
    player.BootNow(Player::BootSource::UpdaterDrive);
    ASSERT_EQ(player.CurrentMode(), Mode::Updater);
    // The 96 bytes match the allocation length 0x60 in the command block. In a standard INQUIRY
    // reply the vendor takes 8 bytes from offset 8 and the product 16 from offset 16, padded with
    // spaces, hence the four spaces after "MSC Recovery".
    std::vector<std::uint8_t> inq(96);
    const std::uint8_t cdb[6] = {0x12, 0, 0, 0, 0x60, 0};
    ASSERT_EQ(player.HandleScsi(0, cdb, {}, inq).status, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&inq[8]), 8), "_Generic");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&inq[16]), 16), "MSC Recovery    ");

    PlayerIdentity id = DefaultIdentity(Family::Heron);
    id.personality = FirmwarePersonality::Mtp;
    // The trailing spaces are deliberate: the name must be reported exactly as given, not trimmed.
    id.mtpManufacturer = "QUILLVEX  ";
    MakeWith(id);
    const UsbIdentity u = player.Usb();
    EXPECT_EQ(u.kind, UsbKind::Mtp);
    EXPECT_EQ(u.mtpManufacturer, "QUILLVEX  ");
    // The ids are searched for as four lower-case hex digits with leading zeros. MTP mode has its
    // own product id, just as recovery has below.
    char vidpid[32];
    std::snprintf(vidpid, sizeof vidpid, "vid_%04x&pid_%04x", id.usbVendorId, id.mtpProductId);
    EXPECT_NE(u.mtpCanonicalName.find(vidpid), std::string::npos) << u.mtpCanonicalName;
    EXPECT_TRUE(player.Luns().empty());
    EXPECT_FALSE(player.HandleScsi(0, Vendor({0xC0, 0x00}), {}, {}).delivered);

    player.BootNow(Player::BootSource::Recovery);
    EXPECT_EQ(player.Usb().kind, UsbKind::RecoveryClass);
    EXPECT_EQ(player.Usb().productId, id.recoveryProductId);
}

TEST_F(ModeTest, MtpVendorOperations) {
    Make(Family::Finch, {3, 0}, FirmwarePersonality::Mtp);
    ASSERT_EQ(player.CurrentMode(), Mode::Mtp);
    struct Case {
        std::uint16_t op;
        std::vector<std::uint32_t> params;
        std::uint16_t code;
    };
    // A wrong number of parameters and a wrong value get different codes, as the two 0x97F4 rows
    // show. {0xFE, 9} fails on its second parameter, since {0xFE, 7} succeeds below, while {0x99,
    // 7} fails on its first.
    const Case refused[] = {
        {0x97F4, {}, kMtpParameterNotSupported},
        {0x97F4, {1}, kMtpInvalidParameter},
        {0x97F1, {0}, kMtpParameterNotSupported},
        {0x97F5, {0xFE, 9}, kMtpInvalidParameter},
        {0x97F5, {0x99, 7}, kMtpGeneralError},
        {0x97F0, {}, kMtpOperationNotSupported},
    };
    for (const auto& c : refused) {
        const MtpReply r = player.HandleMtp(c.op, c.params);
        EXPECT_EQ(r.responseCode, c.code) << std::hex << c.op;
        // All rows run on one player, so a refused operation that still started a reset would show
        // here and spoil the rows after it.
        EXPECT_EQ(player.CurrentMode(), Mode::Mtp);
    }
    const std::uint32_t ask[2] = {0xFE, 7};
    const MtpReply v = player.HandleMtp(0x97F5, ask);
    ASSERT_EQ(v.responseCode, kMtpOk);
    EXPECT_EQ(v.paramCount, 3u);
    EXPECT_EQ(v.params[0], 3u);
    EXPECT_EQ(v.params[1], 10u);
    EXPECT_EQ(v.params[2], 7u);

    const std::uint32_t zero[1] = {0};
    ASSERT_EQ(player.HandleMtp(0x97F4, zero).responseCode, kMtpOk);
    Reenumerate();
    EXPECT_EQ(player.CurrentMode(), Mode::Updater);

    // Erase of the boot manager followed by a chip reset ends in recovery mode.
    Make(Family::Finch, {3, 0}, FirmwarePersonality::Mtp);
    // The erase alone leaves the running firmware in place; the mode changes only after the 0x97F1
    // reset that follows.
    ASSERT_EQ(player.HandleMtp(0x97F2, {}).responseCode, kMtpOk);
    EXPECT_EQ(player.CurrentMode(), Mode::Mtp);
    ASSERT_EQ(player.HandleMtp(0x97F1, {}).responseCode, kMtpOk);
    Reenumerate();
    EXPECT_EQ(player.CurrentMode(), Mode::Recovery);

    Make(Family::Heron, {4, 0}, FirmwarePersonality::Mtp);
    ASSERT_EQ(player.HandleMtp(0x97F3, {}).responseCode, kMtpOk);
    Reenumerate();
    EXPECT_EQ(player.CurrentMode(), Mode::Recovery);
}

TEST_F(ModeTest, RecoveryClassRunsTheImageAfterAShortPieceOrAnIdleTime) {
    // 8193 bytes: two full pieces and a short one, which runs the image at once.
    Make();
    player.BootNow(Player::BootSource::Recovery);
    SendRecovery(UpdaterImage(8193));
    EXPECT_EQ(player.CurrentMode(), Mode::Off);
    Reenumerate();
    EXPECT_EQ(player.CurrentMode(), Mode::Updater);
    // The player now answers with the updater's protocol version, not that of its application
    // firmware.
    EXPECT_EQ(player.CurrentProtocol(), player.Identity().updaterProtocol);

    // 8192 bytes: the last piece is full; the image runs once the writes stop.
    player.BootNow(Player::BootSource::Recovery);
    SendRecovery(UpdaterImage(8192));
    EXPECT_EQ(player.CurrentMode(), Mode::Recovery);
    // NextEventMs gives the absolute host time of the next change the player will make by itself,
    // or UINT64_MAX when none is pending. Advance takes absolute time too, so idle - 1 and idle
    // pin the deadline to the millisecond.
    const std::uint64_t idle = player.NextEventMs();
    EXPECT_EQ(idle - player.Now(), player.Timings().recoveryIdleRunMs);
    player.Advance(idle - 1);
    EXPECT_EQ(player.CurrentMode(), Mode::Recovery);
    player.Advance(idle);
    EXPECT_EQ(player.CurrentMode(), Mode::Off);
    Reenumerate();
    EXPECT_EQ(player.CurrentMode(), Mode::Updater);

    // An image without the boot header is refused; the player stays and takes another.
    player.BootNow(Player::BootSource::Recovery);
    // 5000 bytes are one full piece and a short one of 904, so the image is judged at once and no
    // idle run stays pending.
    SendRecovery(std::vector<std::uint8_t>(5000, 0x33));
    EXPECT_EQ(player.CurrentMode(), Mode::Recovery);
    EXPECT_EQ(player.NextEventMs(), UINT64_MAX);
    // A piece larger than 4096 bytes is not a recovery-class write.
    std::vector<std::uint8_t> big(4097, 0);
    EXPECT_EQ(player.RecoveryWrite(big).outcome, WriteOutcome::Rejected);
    SendRecovery(UpdaterImage(6000));
    Reenumerate();
    EXPECT_EQ(player.CurrentMode(), Mode::Updater);
    // Not in recovery mode: nothing takes the write.
    EXPECT_EQ(player.RecoveryWrite(big).outcome, WriteOutcome::NotPresent);
}

TEST_F(ModeTest, HidRecoveryChecksTheCommandReport) {
    PlayerIdentity id = DefaultIdentity(Family::Osprey);
    // 65 bytes are the report id and 64 bytes of image.
    id.hidOutputReportLength = 65;
    MakeWith(id);
    player.BootNow(Player::BootSource::Recovery);
    ASSERT_EQ(player.CurrentMode(), Mode::Hid);
    EXPECT_EQ(player.Usb().hidOutputReportLength, 65);

    struct Case {
        const char* what;
        std::vector<std::uint8_t> report;
    };
    std::vector<std::uint8_t> dataFirst(65, 0);
    dataFirst[0] = 2;
    std::vector<std::uint8_t> longer = HidCommand(100, 100);
    longer.push_back(0);
    std::vector<std::uint8_t> otherId = HidCommand(100, 100);
    otherId[0] = 3;
    // Each row breaks one rule. None may start a download, because they all run on the same player
    // and the valid download after them must still work.
    const std::vector<Case> cases = {
        {"data report before the command", dataFirst},
        {"wrong signature", HidCommand(100, 100, "BLTX")},
        {"other command", HidCommand(100, 100, "BLTC", 0x01)},
        {"lengths disagree", HidCommand(100, 101)},
        {"empty image", HidCommand(0, 0)},
        {"report longer than the output report", longer},
        {"unknown report id", otherId},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(player.HidWrite(c.report).outcome, WriteOutcome::Rejected) << c.what;
    }
    EXPECT_EQ(player.CurrentMode(), Mode::Hid);

    // 100 bytes with 64 per report: the command and two data reports.
    SendHid(UpdaterImage(100));
    // The command report announced the size, so the last data report starts the image without a
    // short piece or an idle wait.
    EXPECT_EQ(player.CurrentMode(), Mode::Off);
    Reenumerate();
    EXPECT_EQ(player.CurrentMode(), Mode::Updater);

    // An invalid image leaves the player in HID recovery.
    player.BootNow(Player::BootSource::Recovery);
    SendHid(std::vector<std::uint8_t>(300, 0x44));
    EXPECT_EQ(player.CurrentMode(), Mode::Hid);
    EXPECT_EQ(player.NextEventMs(), UINT64_MAX);
}

// A player that stays on the bus a while after acknowledging a reset answers in its old mode
// until it leaves; a second reset meanwhile does not move its leaving time, and the state saved
// then still leaves and comes back when loaded.
TEST_F(ModeTest, PlayerThatStaysOnTheBusAfterAcknowledgingAReset) {
    Make();
    Timing t = player.Timings();
    t.resetLeaveMs = 1000;
    player.SetTimings(t);
    const std::uint64_t acked = player.Now();
    ASSERT_EQ(Raw({0xC1, 0x42}).status, 0);
    EXPECT_EQ(player.NextEventMs(), acked + 1000);
    Wait(600);
    EXPECT_EQ(player.CurrentMode(), Mode::Hostlink);
    EXPECT_TRUE(player.HandleScsi(0, Vendor({0xC0, 0x00}), {}, {}).delivered);
    // This reset comes 600 ms after the first; had it restarted the delay, the player would leave
    // at acked + 1600.
    ASSERT_EQ(Raw({0xC1, 0x42}).status, 0);
    EXPECT_EQ(player.NextEventMs(), acked + 1000) << "a second reset moved the leaving time";

    std::stringstream text;
    player.SaveState(text);
    Player other(backing);
    std::string error;
    ASSERT_TRUE(other.LoadState(text, error)) << error;
    EXPECT_EQ(other.Timings().resetLeaveMs, 1000u);
    EXPECT_EQ(other.NextEventMs(), acked + 1000);

    // Both players must follow the same schedule, which shows that the leaving time and the boot
    // target were saved. Re-enumeration is counted from the moment of leaving, not from the
    // acknowledgement.
    for (Player* p : {&player, &other}) {
        p->Advance(acked + 999);
        EXPECT_EQ(p->CurrentMode(), Mode::Hostlink);
        p->Advance(acked + 1000);
        EXPECT_EQ(p->CurrentMode(), Mode::Off);
        EXPECT_EQ(p->NextEventMs(), acked + 1000 + t.reenumerationMs);
        p->Advance(acked + 1000 + t.reenumerationMs);
        EXPECT_EQ(p->CurrentMode(), Mode::Recovery);
    }
}

TEST_F(ModeTest, UnplugAndPlug) {
    Make();
    player.Unplug();
    EXPECT_EQ(player.CurrentMode(), Mode::Off);
    EXPECT_EQ(player.Usb().kind, UsbKind::None);
    // Time alone does not bring an unplugged player back; it takes Plug, and then the
    // re-enumeration time.
    Wait(60000);
    EXPECT_EQ(player.CurrentMode(), Mode::Off);
    player.Plug();
    Reenumerate();
    EXPECT_EQ(player.CurrentMode(), Mode::Hostlink);

    // Unplugged while re-enumerating: the pending boot is dropped.
    ASSERT_EQ(Raw({0xC1, 0x42}).status, 0);
    player.Unplug();
    EXPECT_EQ(player.NextEventMs(), UINT64_MAX);
    player.Plug();
    Reenumerate();
    EXPECT_EQ(player.CurrentMode(), Mode::Hostlink);
}

TEST_F(ModeTest, DataUnitsAreFixedWhenThePlayerEnumerates) {
    Make();
    // Erased and re-allocated with two data drives: still one unit until it enumerates again.
    ASSERT_EQ(player.EraseMedia(false), 0);
    auto request = StandardRequest();
    // Adds a second data drive of 8 MiB to the standard layout, which at 512 bytes a block is the
    // 16384 blocks checked at the end.
    request.push_back({0, 0x1A, 8 * kMiB});
    ASSERT_EQ(player.Allocate(request), 0);
    EXPECT_EQ(player.Luns().size(), 1u);
    ASSERT_EQ(Raw({0xC1, 0x31}).status, 0);
    EXPECT_EQ(player.CurrentMode(), Mode::Off);  // the erased boot drive ...
    Reenumerate();
    EXPECT_EQ(player.CurrentMode(), Mode::Recovery);  // ... sends it to recovery
    // The media erase also emptied the boot drive, so it needs an image again before the
    // application can boot and show both units.
    const auto image = BootImage(4096);
    ASSERT_EQ(player.WriteDrive(0x50, 0, image.data(), image.size()), 0);
    player.BootNow(Player::BootSource::Application);
    const auto luns = player.Luns();
    ASSERT_EQ(luns.size(), 2u);
    EXPECT_EQ(luns[0].driveTag, 0x0A);
    EXPECT_EQ(luns[1].driveTag, 0x1A);
    EXPECT_EQ(luns[1].blockCount, 8 * kMiB / 512);
}

}  // namespace
