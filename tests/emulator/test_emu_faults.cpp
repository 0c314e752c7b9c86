// Fault rules: each fires at the occurrence its rule names and nowhere else.
#include "EmuTestSupport.h"

using namespace emutest;

namespace {

// Parses fault rules from text, adds them to a player and checks at which command, write or MTP
// operation they take effect. The helpers send raw one-sector commands through HandleScsi, so each
// call counts as exactly one command for the rules. Faults that take the player off the bus are
// followed by FinishPending or a Plug to see whether it returns. The occurrence in a rule is
// counted from 1, and the counting starts when the rule is added, so a test adds its rules only
// after the setup.
class FaultTest : public PlayerTest {
protected:
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
    // parse the rule is still returned, so the test goes on but is marked as failed.
    FaultRule Rule(const std::string& text) {
        FaultRule r;
        std::string why;
        EXPECT_TRUE(ParseFaultRule(text, r, why)) << text << ": " << why;
        return r;
    }
    // The buffer must hold exactly one 2048-byte sector, since the player refuses a transfer that
    // differs from count x sector size.
    ScsiReply WriteSector(std::uint8_t drive, std::uint64_t sector, std::vector<std::uint8_t>& data) {
        auto cdb = Vendor({0xC1, 0x23, drive});
        PutSector(cdb, sector, 1);
        return player.HandleScsi(0, cdb, data, {});
    }
    ScsiReply ReadSector(std::uint8_t drive, std::uint64_t sector, std::vector<std::uint8_t>& room) {
        auto cdb = Vendor({0xC0, 0x13, drive});
        PutSector(cdb, sector, 1);
        return player.HandleScsi(0, cdb, {}, room);
    }
    // Lets a started boot run to its end without waiting in emulated time, then expects the player
    // back in host mode.
    void FinishPendingAndCheck() {
        player.FinishPending();
        EXPECT_EQ(player.CurrentMode(), Mode::Hostlink);
    }
    // Both numbers are stored high byte first, the sector in bytes 3 to 10 and the count in 11 to
    // 14. Sector 2 with count 1 sets byte 10 to 2 and byte 14 to 1. The block must have at least
    // 15 bytes.
    static void PutSector(std::vector<std::uint8_t>& cdb, std::uint64_t sector, std::uint32_t count) {
        for (int i = 0; i < 8; ++i) cdb[3 + i] = static_cast<std::uint8_t>(sector >> (56 - 8 * i));
        for (int i = 0; i < 4; ++i) cdb[11 + i] = static_cast<std::uint8_t>(count >> (24 - 8 * i));
    }
};

TEST_F(FaultTest, RuleTextRoundTripsAndBadRulesAreRefused) {
    // The parts are kind, optional command after a colon, occurrence after @, optional repeat
    // after x and, for errors, a code after the equals sign. Formatting must give back the same
    // text, so the samples use the exact form it produces.
    const char* good[] = {"error:C1/23@3=0x0107", "error@5=0x0101", "disconnect@12", "disconnect:C0@2",
                          "corrupt:28@1",         "corrupt:C0/13@2x3", "noreturn@1",  "recovery-short@3",
                          "recovery-never@1",     "hid-short@2",       "hid-never@1", "error:97F4@1=0x2002",
                          "download-noreturn@2",  "hang:C1/23@2",     "hang@1"};
    for (const char* text : good) {
        FaultRule r = Rule(text);
        EXPECT_EQ(FormatFaultRule(r), text);
    }
    // The refused forms include an error without a code, a code on another kind, occurrence or
    // repeat 0, a command on a kind that takes none, and numbers too wide for their field, such as
    // 0x10000 for a 16-bit code.
    const char* bad[] = {"error:C1/23@3",  "explode@1", "disconnect", "disconnect@0", "noreturn:C1@1",
                         "corrupt:ZZ@1",   "error:C1/123@1=0x1", "disconnect@2=0x0101", "error@1=0x10000",
                         "corrupt:C0@1x0", "download-noreturn:C1@1"};
    for (const char* text : bad) {
        FaultRule r;
        std::string why;
        EXPECT_FALSE(ParseFaultRule(text, r, why)) << text;
        EXPECT_FALSE(why.empty());
    }
}

// Mixes reads and writes so that the third write is the fifth command. The rule must follow the
// count of matching commands and not the total.
TEST_F(FaultTest, DeviceErrorFiresAtTheNthMatchingCommandOnly) {
    Make();
    const std::uint8_t n = DriveNumber(0x60);
    player.AddFault(Rule("error:C1/23@3=0x0107"));
    std::vector<std::uint8_t> sector(2048, 0xAB), room(2048);
    // Other commands do not count.
    EXPECT_EQ(ReadSector(n, 0, room).status, 0);
    EXPECT_EQ(WriteSector(n, 0, sector).status, 0);
    EXPECT_EQ(ReadSector(n, 0, room).status, 0);
    EXPECT_EQ(WriteSector(n, 1, sector).status, 0);
    const ScsiReply third = WriteSector(n, 2, sector);
    EXPECT_EQ(third.status, 2);
    EXPECT_EQ(third.sense[2], 9);
    EXPECT_EQ(third.sense[12] << 8 | third.sense[13], 0x0107);
    EXPECT_EQ(WriteSector(n, 3, sector).status, 0);
    // The failed write changed nothing.
    ASSERT_EQ(ReadSector(n, 2, room).status, 0);
    EXPECT_EQ(room[0], 0xFF);
    // The counter goes on after the rule has fired: four writes were seen, and none of the three
    // reads before or after them.
    EXPECT_EQ(player.Faults()[0].seen, 4u);
}

// Without a command the rule counts every command. Occurrence 2 with repeat 2 covers the second
// and third, which gives the statuses 0, 2, 2, 0, 0.
TEST_F(FaultTest, RepeatedAndWildcardErrors) {
    Make();
    player.AddFault(Rule("error@2x2=0x0200"));
    const auto proto = Vendor({0xC0, 0x00});
    std::vector<std::uint8_t> room(2);
    const std::uint8_t expected[] = {0, 2, 2, 0, 0};
    for (std::uint8_t want : expected) {
        EXPECT_EQ(player.HandleScsi(0, proto, {}, room).status, want);
    }
}

// The third command gets no reply at all, and the player counts as unplugged. Time alone does not
// bring it back; it needs Plug.
TEST_F(FaultTest, DisconnectAtTheNthCommandKeepsThePlayerOffUntilPlugged) {
    Make();
    player.AddFault(Rule("disconnect@3"));
    const auto proto = Vendor({0xC0, 0x00});
    std::vector<std::uint8_t> room(2);
    EXPECT_TRUE(player.HandleScsi(0, proto, {}, room).delivered);
    EXPECT_TRUE(player.HandleScsi(0, proto, {}, room).delivered);
    EXPECT_FALSE(player.HandleScsi(0, proto, {}, room).delivered);
    EXPECT_EQ(player.CurrentMode(), Mode::Off);
    EXPECT_FALSE(player.IsPlugged());
    Wait(100000);
    EXPECT_EQ(player.CurrentMode(), Mode::Off);
    player.Plug();
    FinishPendingAndCheck();
}

TEST_F(FaultTest, CorruptReadChangesOneReplyOnly) {
    Make();
    const std::uint8_t n = DriveNumber(0x60);
    player.AddFault(Rule("corrupt:C0/13@2"));
    std::vector<std::uint8_t> a(2048), b(2048), c(2048);
    ASSERT_EQ(ReadSector(n, 0, a).status, 0);
    ASSERT_EQ(ReadSector(n, 0, b).status, 0);
    ASSERT_EQ(ReadSector(n, 0, c).status, 0);
    // The third read equals the first, so the fault altered only the reply and left the stored
    // bytes alone.
    EXPECT_EQ(a, c);
    EXPECT_NE(a, b);
    std::size_t differing = 0;
    for (std::size_t i = 0; i < a.size(); ++i) differing += a[i] != b[i];
    EXPECT_EQ(differing, 1u);
}

// The first reset returns as usual and the second does not. Unlike a disconnect, the player stays
// plugged in, which is why it must be unplugged before it can be plugged in again.
TEST_F(FaultTest, NoReturnAfterTheNthReset) {
    Make();
    player.AddFault(Rule("noreturn@2"));
    const auto reset = Vendor({0xC1, 0x31});
    ASSERT_EQ(player.HandleScsi(0, reset, {}, {}).status, 0);
    player.FinishPending();
    ASSERT_EQ(player.CurrentMode(), Mode::Hostlink);
    ASSERT_EQ(player.HandleScsi(0, reset, {}, {}).status, 0);
    // UINT64_MAX means that no event is scheduled, so no amount of waiting can bring the player
    // back.
    EXPECT_EQ(player.NextEventMs(), UINT64_MAX);
    Wait(10 * 60 * 1000);
    EXPECT_EQ(player.CurrentMode(), Mode::Off);
    EXPECT_TRUE(player.IsPlugged());
    // Power cycling brings it back.
    player.Unplug();
    player.Plug();
    FinishPendingAndCheck();
}

// download-noreturn counts only the runs of a downloaded image: the reset to recovery before
// it comes back, the updater it was given never does.
TEST_F(FaultTest, NoReturnAfterTheDownloadedImageRuns) {
    Make();
    player.AddFault(Rule("download-noreturn@1"));
    ASSERT_EQ(player.HandleScsi(0, Vendor({0xC1, 0x42}), {}, {}).status, 0);
    player.FinishPending();
    ASSERT_EQ(player.CurrentMode(), Mode::Recovery);
    // The short last piece runs the image at once.
    const auto image = UpdaterImage(4096 + 1000);
    for (std::size_t off = 0; off < image.size(); off += 4096) {
        const std::size_t n = std::min<std::size_t>(4096, image.size() - off);
        // The last write also reports Done, even though the player leaves the bus as a result of
        // it.
        ASSERT_EQ(player.RecoveryWrite({image.data() + off, n}).outcome, WriteOutcome::Done);
    }
    EXPECT_EQ(player.CurrentMode(), Mode::Off);
    EXPECT_EQ(player.NextEventMs(), UINT64_MAX);
    Wait(10 * 60 * 1000);
    EXPECT_EQ(player.CurrentMode(), Mode::Off);
    // Power cycling brings it back.
    player.Unplug();
    player.Plug();
    FinishPendingAndCheck();
}

// Each rule counts all writes of its kind, including those another rule spoiled: the short second
// write still counts, so the third one hits the rule for occurrence 3.
TEST_F(FaultTest, RecoveryAndHidWritesThatCompleteShortOrNever) {
    Make();
    player.BootNow(Player::BootSource::Recovery);
    player.AddFault(Rule("recovery-short@2"));
    player.AddFault(Rule("recovery-never@3"));
    std::vector<std::uint8_t> piece(4096, 0);
    EXPECT_EQ(player.RecoveryWrite(piece).outcome, WriteOutcome::Done);
    const WriteReply shortOne = player.RecoveryWrite(piece);
    EXPECT_EQ(shortOne.outcome, WriteOutcome::Short);
    EXPECT_LT(shortOne.written, piece.size());
    EXPECT_EQ(player.RecoveryWrite(piece).outcome, WriteOutcome::Never);
    EXPECT_EQ(player.RecoveryWrite(piece).outcome, WriteOutcome::Done);

    PlayerIdentity id = DefaultIdentity(Family::Osprey);
    id.hidOutputReportLength = 65;
    MakeWith(id);
    player.BootNow(Player::BootSource::Recovery);
    player.AddFault(Rule("hid-never@1"));
    player.AddFault(Rule("hid-short@2"));
    std::vector<std::uint8_t> report(65, 0);
    report[0] = 2;
    // The report is the same in all three calls. The first two show the fault's outcome, and only
    // the third, with no rule left to fire, shows the player's own verdict.
    EXPECT_EQ(player.HidWrite(report).outcome, WriteOutcome::Never);
    EXPECT_EQ(player.HidWrite(report).outcome, WriteOutcome::Short);
    EXPECT_EQ(player.HidWrite(report).outcome, WriteOutcome::Rejected);  // no command report yet
}

// An MTP operation is named by its four-digit code, and the rule's error code comes back as the
// response code. The player stays in MTP mode and answers the next operation normally.
TEST_F(FaultTest, MtpOperationsCountToo) {
    Make(Family::Heron, {4, 0}, FirmwarePersonality::Mtp);
    player.AddFault(Rule("error:97F3@1=0x2002"));
    EXPECT_EQ(player.HandleMtp(0x97F3, {}).responseCode, kMtpGeneralError);
    EXPECT_EQ(player.CurrentMode(), Mode::Mtp);
    EXPECT_EQ(player.HandleMtp(0x97F3, {}).responseCode, kMtpOk);
}

}  // namespace
