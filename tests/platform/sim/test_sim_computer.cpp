// Mode changes of players in the simulated computer: each reset takes the player off the bus,
// it comes back in its new mode after the re-enumeration delay, in virtual time, with its
// notifications, letters and device paths following.
#include <algorithm>

#include "SimTestSupport.h"

namespace {

using namespace simtest;
using qvemu::Family;
using qvemu::Mode;
using qvplat::DeviceChange;
using qvplat::Handle;

// Takes players through their mode changes on a simulated computer and checks what its storage,
// recovery, HID and MTP services show at each stage. A reset goes out through the service that the
// current mode offers and drops the player off the bus. From then on the old handle is dead, and
// the virtual clock must be moved before the next mode can be asserted. Event counts and letters
// build up along the way, so the steps within a test depend on their order.
bool Has(const std::vector<char>& v, char c) { return std::find(v.begin(), v.end(), c) != v.end(); }

// Returns the eight vendor bytes at offset 8 of the INQUIRY data, padding included, so a shorter
// name would come back with trailing spaces. A failed open or command gives an empty string, which
// fails the caller's comparison without ending the test.
std::string InquiryVendor(qvplat::IStorage& s, char letter) {
    Handle h = qvplat::kInvalidHandle;
    if (s.OpenVolume(letter, h) != 0) return "";
    const auto r = Send(s, h, {0x12, 0, 0, 0, 96, 0}, 96);
    s.Close(h);
    return r.os == 0 && r.status == 0 ? std::string(r.data.begin() + 8, r.data.begin() + 16) : "";
}

// Counts over everything logged since the last ClearEvents, so the numbers expected by a test are
// running totals and not counts per step.
int CountEvents(qvsim::SimComputer& sim, DeviceChange change) {
    const auto ev = sim.Events();
    return static_cast<int>(std::count_if(ev.begin(), ev.end(), [&](const qvsim::SimEvent& e) { return e.change == change; }));
}

// Sends the updater image to a recovery-class device in 4096-byte pieces, the last one short.
void DownloadRecovery(qvsim::SimComputer& sim, const std::vector<std::uint8_t>& image) {
    auto paths = sim.Recovery().EnumerateInterfaces();
    // A failed ASSERT returns from this helper only: the failure is recorded, but the calling test
    // carries on with its next line.
    ASSERT_EQ(paths.size(), 1u);
    Handle h = qvplat::kInvalidHandle;
    ASSERT_EQ(sim.Recovery().Open("\\\\.\\QvRx3RecDevice0", h), 0);
    // An image of 10000 bytes goes out as 4096, 4096 and 1808 bytes. An exact multiple of 4096
    // ends on a full piece, with no empty write after it.
    for (std::size_t off = 0; off < image.size(); off += 4096) {
        const std::size_t n = std::min<std::size_t>(4096, image.size() - off);
        std::size_t written = 0;
        ASSERT_EQ(sim.Recovery().Write(h, image.data() + off, n, 1000, written), 0);
        // The offset moves on by 4096 whatever was taken, so a partial write would leave a gap in
        // the image if it were not caught here.
        ASSERT_EQ(written, n);
    }
    sim.Recovery().Close(h);
}

TEST(SimModes, HostlinkToRecoveryToUpdaterAndBackWithLettersAndEvents) {
    TempDir t;
    MakePlayer(t.path + "/p0");
    qvsim::SimComputer sim(t.path, QuietOptions());
    auto& st = sim.Storage();

    // C: fixed, D: the stick, E: the player's data drive, F: its card-reader slot.
    EXPECT_EQ(Letters(st.GetLogicalDrives()), (std::vector<char>{'C', 'D', 'E', 'F'}));
    EXPECT_EQ(st.GetDriveType('C'), qvplat::DriveType::Fixed);
    EXPECT_EQ(st.GetDriveType('E'), qvplat::DriveType::Removable);
    // The card-reader slot at F: belongs to the same player but is not in this list, which names
    // the data drive alone.
    EXPECT_EQ(sim.PlayerLetters(0), std::vector<char>{'E'});
    EXPECT_EQ(InquiryVendor(st, 'E'), "Quillvex");

    Handle h = qvplat::kInvalidHandle;
    ASSERT_EQ(st.OpenVolume('E', h), 0);
    // Drops what was logged while the computer started, so that the totals below begin with this
    // reset.
    sim.ClearEvents();
    const std::uint64_t t0 = sim.GetClock().NowMs();
    auto reset = Send(st, h, Vendor(0xC1, 0x42), 0);  // ResetToRecovery
    ASSERT_EQ(reset.os, 0);
    EXPECT_EQ(reset.status, 0);
    // Off the bus at once: letters gone, the old handle dead, a removal raised.
    EXPECT_EQ(Letters(st.GetLogicalDrives()), (std::vector<char>{'C', 'D'}));
    // The failure shows in the return value of the pass-through call, not as a SCSI status: there
    // is no device left to give one.
    EXPECT_EQ(Send(st, h, {0x12, 0, 0, 0, 96, 0}, 96).os, ENODEV);
    EXPECT_EQ(CountEvents(sim, DeviceChange::Removal), 1);
    // In the gap neither form of the player is visible: the drives are gone and the recovery
    // device is not there yet.
    EXPECT_TRUE(sim.Recovery().EnumerateInterfaces().empty());
    st.Close(h);

    sim.Clock().SleepMs(3000);
    EXPECT_EQ(sim.PlayerMode(0), Mode::Recovery);
    EXPECT_EQ(CountEvents(sim, DeviceChange::Arrival), 1);
    EXPECT_EQ(Letters(st.GetLogicalDrives()), (std::vector<char>{'C', 'D'}));

    std::vector<std::uint8_t> image, dummy;
    qvemu::Version3 p, c;
    // What is sent down is the image that ReadFirmwareFile gets out of the file, not the bytes of
    // the file itself.
    ASSERT_TRUE(qvsim::ReadFirmwareFile(Kit("updater.sb"), image, p, c));
    // The kit's updater fills whole pieces: the boot code runs it once the writes stop.
    DownloadRecovery(sim, image);
    EXPECT_EQ(sim.PlayerMode(0), Mode::Recovery);
    // Two waits are needed. The first outlasts the quiet time after the last write, when the
    // player leaves the bus to start the updater; the second covers its re-enumeration.
    sim.Clock().SleepMs(1600);
    EXPECT_EQ(sim.PlayerMode(0), Mode::Off);
    sim.Clock().SleepMs(3000);
    EXPECT_EQ(sim.PlayerMode(0), Mode::Updater);
    // Updater mode has no card-reader slot: only the data drive comes back, on its old letter.
    EXPECT_EQ(Letters(st.GetLogicalDrives()), (std::vector<char>{'C', 'D', 'E'}));
    EXPECT_EQ(InquiryVendor(st, 'E'), "_Generic");

    ASSERT_EQ(st.OpenVolume('E', h), 0);
    EXPECT_EQ(Send(st, h, Vendor(0xC1, 0x31), 0).os, 0);  // ChipReset
    st.Close(h);
    EXPECT_EQ(Letters(st.GetLogicalDrives()), (std::vector<char>{'C', 'D'}));
    sim.Clock().SleepMs(3000);
    EXPECT_EQ(sim.PlayerMode(0), Mode::Hostlink);
    EXPECT_EQ(Letters(st.GetLogicalDrives()), (std::vector<char>{'C', 'D', 'E', 'F'}));
    // The three removals are the reset to recovery, the start of the updater and the chip reset,
    // each followed by one arrival.
    EXPECT_EQ(CountEvents(sim, DeviceChange::Removal), 3);
    EXPECT_EQ(CountEvents(sim, DeviceChange::Arrival), 3);
    // Three re-enumerations passed in virtual time.
    EXPECT_GE(sim.GetClock().NowMs() - t0, 3u * 2500u);
    EXPECT_GE(sim.GetClock().SkippedMs(), 10000u);

    sim.FlushNotifications();
}

TEST(SimModes, OspreyComesBackAsHidAndTakesTheUpdaterThroughReports) {
    TempDir t;
    MakePlayer(t.path + "/p0", Family::Osprey);
    qvsim::Options o = QuietOptions();
    // The path search below is case-sensitive and looks for upper-case text, which this option
    // asks for.
    o.hidPathsUpperCase = true;
    qvsim::SimComputer sim(t.path, o);
    Handle h = qvplat::kInvalidHandle;
    ASSERT_EQ(sim.Storage().OpenVolume(sim.PlayerLetters(0).at(0), h), 0);
    ASSERT_EQ(Send(sim.Storage(), h, Vendor(0xC1, 0x42), 0).os, 0);
    sim.Storage().Close(h);
    sim.Clock().SleepMs(3000);
    ASSERT_EQ(sim.PlayerMode(0), Mode::Hid);

    const auto paths = sim.Hid().EnumerateInterfaces();
    ASSERT_EQ(paths.size(), 2u);  // the other vendor's device and the player
    const auto it = std::find_if(paths.begin(), paths.end(),
                                 [](const std::string& p) { return p.find("HID#VID_F05A&PID_0B1") != std::string::npos; });
    // The text searched for stops before the last digit of the product id, so 0B10 to 0B1F would
    // all match.
    ASSERT_NE(it, paths.end());
    ASSERT_EQ(sim.Hid().Open(*it, h), 0);
    qvplat::HidCaps caps;
    ASSERT_EQ(sim.Hid().GetCaps(h, caps), 0);
    // This length includes the report id in byte 0, so a data report carries L - 1 bytes of the
    // image.
    const std::size_t L = caps.outputReportByteLength;
    // The command fills the id byte and b[0] to b[30], 32 bytes in all. A shorter report would let
    // the writes through b run past the vector.
    ASSERT_GE(L, 32u);

    std::vector<std::uint8_t> image;
    qvemu::Version3 p, c;
    ASSERT_TRUE(qvsim::ReadFirmwareFile(Kit("updater.sb"), image, p, c));
    const auto size = static_cast<std::uint32_t>(image.size());
    std::vector<std::uint8_t> report(L, 0xDB);
    report[0] = 1;
    std::uint8_t* b = &report[1];
    std::memcpy(b, "BLTC", 4);
    b[4] = 1; b[5] = 0; b[6] = 0; b[7] = 0;
    // The size goes in twice, low byte first here and high byte first at b[16]. A size of
    // 0x00012345 gives 45 23 01 00 here and 00 01 23 45 there.
    for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    b[12] = 0; b[13] = 0; b[14] = 0;
    b[15] = 0x02;
    for (int i = 0; i < 4; ++i) b[16 + i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
    std::memset(b + 20, 0, 11);
    std::size_t written = 0;
    ASSERT_EQ(sim.Hid().Write(h, report.data(), L, 5000, written), 0);
    EXPECT_EQ(written, L);
    // With L = 33, an image of 70 bytes would take three reports of 32, 32 and 6 bytes. The rest
    // of the last one keeps its 0xFF fill, and the min stops the copy at the end of the image.
    for (std::size_t off = 0; off < image.size(); off += L - 1) {
        std::vector<std::uint8_t> data(L, 0xFF);
        data[0] = 2;
        std::memcpy(&data[1], image.data() + off, std::min(L - 1, image.size() - off));
        ASSERT_EQ(sim.Hid().Write(h, data.data(), L, 5000, written), 0);
    }
    sim.Hid().Close(h);
    sim.Clock().SleepMs(3000);
    EXPECT_EQ(sim.PlayerMode(0), Mode::Updater);
    EXPECT_EQ(InquiryVendor(sim.Storage(), sim.PlayerLetters(0).at(0)), "_Generic");
}

TEST(SimModes, MtpPlayerResetsToRecoveryThroughTheVendorOperation) {
    TempDir t;
    MakePlayer(t.path + "/p0", Family::Heron, Mode::Mtp);
    qvsim::SimComputer sim(t.path, QuietOptions());
    const std::uint32_t maskBefore = sim.Storage().GetLogicalDrives();
    std::vector<qvplat::MtpDeviceEntry> devices;
    ASSERT_EQ(sim.Mtp().Enumerate(devices), 0);
    ASSERT_EQ(devices.size(), 2u);
    // The player is taken by its place in the list, behind the other device. The reference points
    // into the vector, which must not change while it is in use.
    const auto& player = devices[1];
    EXPECT_TRUE(player.offersVendorCommands);
    std::string lower = player.canonicalName;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(lower.find("vid_f05a&pid_"), std::string::npos) << player.canonicalName;

    Handle h = qvplat::kInvalidHandle;
    ASSERT_EQ(sim.Mtp().Open(player.id, h), 0);
    std::uint8_t cmd[34] = {}, resp[30] = {};
    cmd[0] = 0xF3;
    cmd[1] = 0x97;
    cmd[26] = 3;
    ASSERT_EQ(sim.Mtp().SendCommand(h, cmd, resp), 0);
    // The response code lies low byte first: 0x01 and 0x20 make 0x2001, the OK code of MTP.
    EXPECT_EQ(resp[0] | (resp[1] << 8), 0x2001);
    EXPECT_EQ(sim.Mtp().SendCommand(h, cmd, resp), ENODEV);  // the player has left
    sim.Mtp().Close(h);
    sim.Clock().SleepMs(3000);
    EXPECT_EQ(sim.PlayerMode(0), Mode::Recovery);
    EXPECT_EQ(sim.Recovery().EnumerateInterfaces().size(), 1u);
    // An MTP player never had a letter; the mask is unchanged by its trip.
    EXPECT_EQ(sim.Storage().GetLogicalDrives(), maskBefore);
}

TEST(SimModes, UnplugAndPlugRaiseRemovalAndArrivalToTheCallbacks) {
    TempDir t;
    MakePlayer(t.path + "/a");
    MakePlayer(t.path + "/b");
    qvsim::SimComputer sim(t.path, QuietOptions());
    ASSERT_EQ(sim.PlayerCount(), 2u);
    const auto a = sim.PlayerLetters(0), b = sim.PlayerLetters(1);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    // The players' own arrival at start is not what this test watches.
    sim.FlushNotifications();
    // Guards seen, which the callback fills and the end of the test reads, in case notifications
    // come in on another thread.
    std::mutex m;
    std::vector<DeviceChange> seen;
    const int id = sim.Shell().RegisterDeviceChange([&](DeviceChange c) {
        std::lock_guard<std::mutex> lock(m);
        seen.push_back(c);
    });
    sim.WithPlayer(0, [](qvemu::Player& p) { p.Unplug(); });
    const auto without = Letters(sim.Storage().GetLogicalDrives());
    EXPECT_FALSE(Has(without, a[0]));
    EXPECT_TRUE(Has(without, b[0]));
    sim.WithPlayer(0, [](qvemu::Player& p) { p.Plug(); });
    EXPECT_EQ(sim.PlayerMode(0), Mode::Off);  // still enumerating
    sim.Clock().SleepMs(3000);
    EXPECT_EQ(sim.PlayerMode(0), Mode::Hostlink);
    EXPECT_TRUE(Has(Letters(sim.Storage().GetLogicalDrives()), a[0]));
    // Flushing comes before the callback is unregistered, so that a notification still pending is
    // in seen when it is compared.
    sim.FlushNotifications();
    sim.Shell().UnregisterDeviceChange(id);
    // Taken only after the flush, since a callback on another thread would need this same lock to
    // finish.
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(seen, (std::vector<DeviceChange>{DeviceChange::Removal, DeviceChange::Arrival}));
}

TEST(SimModes, ResetAfterWhichThePlayerNeverReturns) {
    TempDir t;
    MakePlayer(t.path + "/p0");
    qvsim::SimComputer sim(t.path, QuietOptions());
    // The rule must be in place before the reset it applies to. The ASSERT leaves only the lambda,
    // so a rule that does not parse is reported and not added.
    sim.WithPlayer(0, [](qvemu::Player& p) {
        qvemu::FaultRule r;
        std::string error;
        ASSERT_TRUE(qvemu::ParseFaultRule("noreturn@1", r, error)) << error;
        p.AddFault(r);
    });
    Handle h = qvplat::kInvalidHandle;
    ASSERT_EQ(sim.Storage().OpenVolume(sim.PlayerLetters(0).at(0), h), 0);
    ASSERT_EQ(Send(sim.Storage(), h, Vendor(0xC1, 0x31), 0).os, 0);
    sim.Storage().Close(h);
    // The other tests see a player back after 3000 ms. This wait is far longer and costs little,
    // as the time is virtual.
    sim.Clock().SleepMs(200000);
    EXPECT_EQ(sim.PlayerMode(0), Mode::Off);
    EXPECT_TRUE(sim.PlayerLetters(0).empty());
}

}  // namespace
