// The search and the mode switches against emulated players in the simulated computer: every
// route from the mode a player is met in to updater mode, with the engine's log lines in order,
// the stop event in each wait, players that never come back, and a player that leaves the bus
// in the middle of a command.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <thread>

#include "device/msc/QvUsbMscDev.h"
#include "emulator/QvEmuRules.h"
#include "foundation/QvResult.h"
#include "test_scenarios_support.h"

namespace {

using namespace scenario;
using qvemu::Family;
using qvemu::Mode;

// A logger that signals the stop event when a chosen line has been logged `times` times, as a
// user pressing Close at that moment.
// Or that does something else at that moment (on the engine's thread, between its steps).
class StopAtLineLogger : public CQvTestLogger {
public:
    QvResult Log(const std::string& text) override {
        CQvTestLogger::Log(text);
        if ((m_stop || m_action) && text == m_line && ++m_seen == m_times) {
            if (m_stop) m_stop->Set();
            if (m_action) m_action();
        }
        return 0;
    }
    void Arm(qvplat::QvEvent* stop, std::string line, int times = 1) {
        m_stop = stop;
        m_action = nullptr;
        m_line = std::move(line);
        m_times = times;
        m_seen = 0;
    }
    void OnLine(std::string line, int times, std::function<void()> action) {
        m_stop = nullptr;
        m_action = std::move(action);
        m_line = std::move(line);
        m_times = times;
        m_seen = 0;
    }

private:
    qvplat::QvEvent* m_stop = nullptr;
    std::function<void()> m_action;
    std::string m_line;
    int m_times = 1;
    int m_seen = 0;
};

class SearchScenario : public ScenarioTest {
protected:
    void Start() {
        ScenarioTest::Start();
        m_stopLogger.Clear();
        m_stopLogger.Arm(nullptr, "");
        m_updater->SetLogger(&m_stopLogger);
    }
    std::vector<std::string> All() const { return m_stopLogger.Lines(); }
    // The engine's own lines, without the transport's command lines and the table dumps.
    std::vector<std::string> Engine() const {
        std::vector<std::string> out;
        for (const std::string& l : m_stopLogger.Lines())
            if (l.rfind("    ", 0) != 0 && l.rfind("   Getting", 0) != 0 && l.rfind("  Opened firmware file", 0) != 0)
                out.push_back(l);
        return out;
    }
    StopAtLineLogger m_stopLogger;
};

const char* const kLooking = "Looking for any QVRX MSC, MTP, HID, or Recovery device.";
const char* const kReady = "The device should now be in a mode that supports updating.";
const char* const kWaitRecovery = "Waiting for a Player Recovery Class device or a HID device...";
const char* const kWaitMount = "Waitng for up to 2 minutes for a new Drive to mount...";
const char* const kMounted = "A new Drive mounted. Wait 10 seconds for it to stablize...";
const char* const kWaitUpdater = "Waiting for an UPDATER MSC device...";
const char* const kNotFound = "Failed to find QVRX device connected.";

TEST_F(SearchScenario, UpdaterModePlayerWithMethod0IsUsedAsItIs) {
    MakePlayer(Family::Heron, Mode::Updater);
    Start();
    m_config.SetSwitchMethod(0);
    ASSERT_EQ(m_updater->FindAndPrepareDevice(0), QV_OK);
    EXPECT_EQ(m_updater->GetDeviceMode(), DeviceModeUpdater);
    EXPECT_EQ(PlayerMode(), Mode::Updater);
    EXPECT_EQ(Engine(), (std::vector<std::string>{
                            kLooking, "Found Updater MSC device.",
                            "Found an UPDATER MSC device or a Hostlink MSC device that supports updating cmds."}));
    // No reset went out: the player never left the bus.
    for (const qvsim::SimEvent& e : m_sim->Events()) EXPECT_NE(e.change, qvplat::DeviceChange::Removal) << e.device;
}

// Method 1 (the product's): a hostlink player goes to recovery mode, takes the updater through
// the recovery class (Finch, Heron) or HID (Osprey) and comes back in updater mode.
TEST_F(SearchScenario, Method1TakesAHostlinkPlayerThroughRecovery) {
    struct Case {
        Family family;
        const char* found;
        const char* download;
    };
    const Case cases[] = {
        {Family::Heron, "Found Player Recovery Class device.", "Downloading firmware to a Player Recovery Class device..."},
        {Family::Osprey, "Found HID device.", "Downloading firmware to a HID device..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(qvemu::FamilyName(c.family));
        TearDown();
        SetUp();
        MakePlayer(c.family, Mode::Hostlink);
        Start();
        m_config.SetSwitchMethod(1);
        ASSERT_EQ(m_updater->FindAndPrepareDevice(0), QV_OK);
        EXPECT_EQ(m_updater->GetDeviceMode(), DeviceModeUpdater);
        EXPECT_EQ(PlayerMode(), Mode::Updater);
        EXPECT_TRUE(InOrder(Engine(), {kLooking, "Found Hostlink MSC device.", "Trying to Reset To Recovery.",
                                       "Sending ResetToRecovery(0x42) cmd to MSC device. (PASS)", kWaitRecovery,
                                       c.found, c.download, "  Done. (PASS)", kWaitMount, kMounted, kWaitUpdater,
                                       "Found Updater MSC device.", kReady}));
        EXPECT_EQ(Count(All(), "Trying to Reset To Recovery."), 1);
    }
}

TEST_F(SearchScenario, MtpPlayerIsResetThroughItsVendorOperation) {
    MakePlayer(Family::Heron, Mode::Mtp);
    Start();
    ASSERT_TRUE(g_globals.m_mediaPlayer10);
    m_config.SetSwitchMethod(1);
    ASSERT_EQ(m_updater->FindAndPrepareDevice(0), QV_OK);
    EXPECT_EQ(m_updater->GetDeviceMode(), DeviceModeUpdater);
    EXPECT_TRUE(InOrder(Engine(), {kLooking, "Found MTP device.", "Trying to Reset To Recovery.",
                                   "Sending ResetToRecovery(0x97F3) cmd to MTP device. (PASS)", kWaitRecovery,
                                   "Found Player Recovery Class device.",
                                   "Downloading firmware to a Player Recovery Class device...", "  Done. (PASS)",
                                   kWaitMount, kMounted, kWaitUpdater, "Found Updater MSC device.", kReady}));
}

// A limited player has no reset-to-recovery command: the scan ends at once with the refused
// reset's code and leaves it open as limited; the Start search erases its boot drive, resets
// it, and takes it through recovery.
TEST_F(SearchScenario, LimitedPlayerIsSwitchedByTheStartSearch) {
    MakePlayer(Family::Heron, Mode::Limited);
    Start();
    m_config.SetSwitchMethod(1);
    ASSERT_EQ(m_updater->FindAndPrepareDevice(0), QV_E_NOT_SUPPORTED);
    EXPECT_EQ(m_updater->GetDeviceMode(), DeviceModeLimited);
    EXPECT_EQ(Engine().back(), "Sending ResetToRecovery(0x42) cmd to MSC device. (FAIL)");
    EXPECT_TRUE(InOrder(Engine(), {kLooking, "Found Limited MSC device (SDK2.6xx).", "Trying to Reset To Recovery.",
                                   "Sending ResetToRecovery(0x42) cmd to MSC device. (FAIL)"}));
    EXPECT_EQ(PlayerMode(), Mode::Limited);

    m_stopLogger.Clear();
    m_updater->CloseDevices();
    ASSERT_EQ(m_updater->FindAndPrepareDevice(1), QV_OK);
    EXPECT_EQ(m_updater->GetDeviceMode(), DeviceModeUpdater);
    EXPECT_EQ(PlayerMode(), Mode::Updater);
    EXPECT_TRUE(InOrder(Engine(), {kLooking, "Found Limited MSC device (SDK2.6xx).", "Trying to Reset To Recovery.",
                                   "Sending ResetToRecovery(0x42) cmd to MSC device. (FAIL)",
                                   "Trying to Erase BootManager and Reset Chip to force Recovery mode on Finch.",
                                   "Sending EraseLogicalDrive(BootManager) and ChipReset cmds to MSC device.",
                                   "Sending the ChipReset(0x31) command).", kWaitRecovery,
                                   "Found Player Recovery Class device.",
                                   "Downloading firmware to a Player Recovery Class device...", "  Done. (PASS)",
                                   kWaitMount, kMounted, kWaitUpdater, "Found Updater MSC device.", kReady}));
}

// A Finch player met as an MTP device, method 0: the updater stored on the player is compared
// with the file. An older one takes the recovery route without the reset-to-updater command;
// the same version is reset to updater mode directly.
TEST_F(SearchScenario, FinchComparesItsStoredUpdaterWithTheFile) {
    struct Case {
        const char* storedUpdater;  // kit file written to the player's updater drive
        std::vector<std::string> lines;
        bool resetToUpdaterSent;
    };
    const Case cases[] = {
        {"firmware-old.sb",  // 1.0.0, older than updater.sb's 1.2.0
         {kLooking, "Found MTP device.", "Trying to ResetToUpdater mode on Finch.",
          "Sending GetUpdaterNandVersion(0x97F5, drvTag:0xFE) cmd to MTP device. (PASS) ver: 1",
          "Trying to Reset To Recovery.", "Sending ResetToRecovery(0x97F3) cmd to MTP device. (PASS)", kWaitRecovery,
          "Found Player Recovery Class device.", "Downloading firmware to a Player Recovery Class device...",
          "  Done. (PASS)", kWaitMount, kMounted, kWaitUpdater, "Found Updater MSC device.", kReady},
         false},
        {"updater.sb",
         {kLooking, "Found MTP device.", "Trying to ResetToUpdater mode on Finch.",
          "Sending GetUpdaterNandVersion(0x97F5, drvTag:0xFE) cmd to MTP device. (PASS) ver: 12",
          "Sending ResetToUpdater(0x97F4) cmd to MTP device. (PASS)", "Waiting for a UPDATER MSC device...",
          "Found Updater MSC device.", kReady},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.storedUpdater);
        TearDown();
        SetUp();
        qvsim::PlayerSetup setup;
        setup.family = Family::Finch;
        setup.mode = Mode::Mtp;
        setup.firmwareFile = Kit("firmware-old.sb");
        setup.updaterFile = Kit(c.storedUpdater);
        MakePlayer(setup);
        Start();
        m_config.SetBaseSdkText("SDK3.120");
        m_config.SetSwitchMethod(0);
        ASSERT_EQ(m_updater->FindAndPrepareDevice(0), QV_OK);
        EXPECT_EQ(m_updater->GetDeviceMode(), DeviceModeUpdater);
        EXPECT_TRUE(InOrder(Engine(), c.lines)) << ::testing::PrintToString(Engine());
        EXPECT_EQ(Count(All(), "Sending ResetToUpdater(0x97F4) cmd to MTP device. (PASS)"), c.resetToUpdaterSent ? 1 : 0);
        EXPECT_EQ(Count(All(), "Trying to Reset To Recovery."), c.resetToUpdaterSent ? 0 : 1) << ::testing::PrintToString(Engine());
    }
}

// A second player plugged in while the first one is on its way to recovery mode: the search
// gives neither the updater (the recovery device it would open may be the other one's) and
// says so; with the second one gone, the next search takes the first one on to updater mode.
TEST_F(SearchScenario, AnotherPlayerPluggedInDuringTheSwitchIsNotTouched) {
    MakePlayer(Family::Heron, Mode::Hostlink, true, nullptr, "p0");
    MakePlayer(Family::Heron, Mode::Recovery, true, nullptr, "p1");
    Start();
    ASSERT_EQ(m_sim->PlayerPort(0), "1-1");
    ASSERT_EQ(m_sim->PlayerPort(1), "1-2");
    m_sim->WithPlayer(1, [](qvemu::Player& p) { p.Unplug(); });
    m_config.SetSwitchMethod(1);
    m_stopLogger.OnLine(kWaitRecovery, 1, [this] { m_sim->WithPlayer(1, [](qvemu::Player& p) { p.Plug(); }); });
    EXPECT_EQ(m_updater->FindAndPrepareDevice(0), QV_OK);
    EXPECT_TRUE(m_updater->SeveralPlayersConnected());
    EXPECT_EQ(m_updater->PlayerPort(), "1-1");
    EXPECT_EQ(m_updater->GetDeviceMode(), DeviceModeNone);
    const std::string last = Engine().back();
    EXPECT_EQ(last.rfind("A player on another port showed up while the player on port 1-1 was being prepared "
                         "(players on ",
                         0),
              0u)
        << last;
    EXPECT_NE(last.find("1-2); this search switches and updates none of them."), std::string::npos) << last;
    EXPECT_EQ(Count(All(), "Downloading firmware to a Player Recovery Class device..."), 0);
    EXPECT_NE(PlayerMode(1), Mode::Updater);
    const auto calls = m_progress.Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "BeginOperation(90,0)"), calls.end()) << "shown as such";

    m_sim->WithPlayer(1, [](qvemu::Player& p) { p.Unplug(); });
    m_stopLogger.Clear();
    EXPECT_EQ(m_updater->FindAndPrepareDevice(0), QV_OK);
    EXPECT_FALSE(m_updater->SeveralPlayersConnected());
    EXPECT_EQ(m_updater->GetDeviceMode(), DeviceModeUpdater);
    EXPECT_EQ(PlayerMode(0), Mode::Updater);
    EXPECT_EQ(PlayerMode(1), Mode::Off);
    EXPECT_TRUE(InOrder(Engine(), {kLooking, "Found Player Recovery Class device.",
                                   "Downloading firmware to a Player Recovery Class device...", "  Done. (PASS)",
                                   kWaitUpdater, "Found Updater MSC device.", kReady}));
}

// The searches of an update run keep to the player their scan took: with that one gone and
// another one plugged in elsewhere, the run's search switches and updates neither; the next
// scan takes the new one.
TEST_F(SearchScenario, TheRunsSearchKeepsToThePlayerItsScanTook) {
    MakePlayer(Family::Heron, Mode::Hostlink, true, nullptr, "p0");
    MakePlayer(Family::Heron, Mode::Hostlink, true, nullptr, "p1");
    Start();
    m_sim->WithPlayer(1, [](qvemu::Player& p) { p.Unplug(); });
    m_config.SetSwitchMethod(1);
    ASSERT_EQ(m_updater->FindAndPrepareDevice(0), QV_OK);
    EXPECT_EQ(m_updater->PlayerPort(), "1-1");
    EXPECT_EQ(PlayerMode(0), Mode::Updater);
    m_updater->CloseDevices();

    m_sim->WithPlayer(0, [](qvemu::Player& p) { p.Unplug(); });
    m_sim->WithPlayer(1, [](qvemu::Player& p) { p.Plug(); });
    m_sim->GetClock().SleepMs(5000);
    ASSERT_EQ(PlayerMode(1), Mode::Hostlink);
    m_stopLogger.Clear();
    EXPECT_EQ(m_updater->FindAndPrepareDevice(1), QV_OK);
    EXPECT_TRUE(m_updater->SeveralPlayersConnected());
    EXPECT_EQ(m_updater->GetDeviceMode(), DeviceModeNone);
    EXPECT_EQ(Count(All(), "Trying to Reset To Recovery."), 0);
    EXPECT_EQ(PlayerMode(1), Mode::Hostlink);

    EXPECT_EQ(m_updater->FindAndPrepareDevice(0), QV_OK);
    EXPECT_FALSE(m_updater->SeveralPlayersConnected());
    EXPECT_EQ(m_updater->PlayerPort(), "1-2");
    EXPECT_EQ(PlayerMode(1), Mode::Updater);
}

// An Osprey player that does not come back after the reset to recovery: no HID device appears,
// the reset is retried while the player is back (here: unplugged and plugged in again at the
// first retry), and the second reset takes it through HID to updater mode.
TEST_F(SearchScenario, RecoveryResetWithoutAnHidDeviceIsRetried) {
    MakePlayer(Family::Osprey, Mode::Hostlink);
    Start();
    AddFault("noreturn@1");
    m_config.SetSwitchMethod(1);
    m_stopLogger.OnLine("FAILED ResetToRecovery. Trying again...", 1, [this] {
        m_sim->WithPlayer(0, [](qvemu::Player& p) {
            p.Unplug();
            p.Plug();
        });
        // The player is back in hostlink mode after its re-enumeration.
        m_sim->GetClock().SleepMs(5000);
    });
    EXPECT_EQ(m_updater->FindAndPrepareDevice(0), QV_OK);
    EXPECT_EQ(m_updater->GetDeviceMode(), DeviceModeUpdater);
    EXPECT_TRUE(InOrder(Engine(), {kLooking, "Found Hostlink MSC device.", "Trying to Reset To Recovery.",
                                   "Sending ResetToRecovery(0x42) cmd to MSC device. (PASS)", kWaitRecovery,
                                   "FAILED ResetToRecovery. Trying again...", "Found Hostlink MSC device.",
                                   "Trying to Reset To Recovery.",
                                   "Sending ResetToRecovery(0x42) cmd to MSC device. (PASS)", kWaitRecovery,
                                   "Found HID device.", "Downloading firmware to a HID device...", "  Done. (PASS)",
                                   kWaitMount, kMounted, kWaitUpdater, "Found Updater MSC device.", kReady}))
        << ::testing::PrintToString(Engine());
    EXPECT_EQ(Count(All(), "FAILED ResetToRecovery. Trying again..."), 1);
}

// A player whose boot ROM refuses the updater stays in recovery mode after each download; the
// second download that leaves it there ends the search with -13, in a scan and in the Start
// search, on both recovery routes, instead of sending the image again and again.
TEST_F(SearchScenario, UpdaterTheBootRomRefusesEndsTheSearchAfterTwoDownloads) {
    struct Case {
        Family family;
        int waitMode;
        const char* download;
    };
    const Case cases[] = {
        {Family::Heron, 0, "Downloading firmware to a Player Recovery Class device..."},
        {Family::Heron, 1, "Downloading firmware to a Player Recovery Class device..."},
        {Family::Osprey, 0, "Downloading firmware to a HID device..."},
        {Family::Osprey, 1, "Downloading firmware to a HID device..."},
    };
    const char* const kStillRecovery =
        "The player is still in recovery mode after 2 downloads: it did not start the updater firmware. Check the "
        "updater file, reconnect the player and try again.";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(qvemu::FamilyName(c.family)) + " waitMode " + std::to_string(c.waitMode));
        TearDown();
        SetUp();
        // The application image in place of the updater.
        fs::copy_file(KitFile("firmware.sb"), m_work / "updater.sb", fs::copy_options::overwrite_existing);
        MakePlayer(c.family, Mode::Recovery);
        Start();
        EXPECT_EQ(m_updater->FindAndPrepareDevice(c.waitMode), QV_E_WRITE_FIRMWARE_FILE);
        EXPECT_EQ(Count(All(), c.download), 2);
        EXPECT_TRUE(InOrder(Engine(), {c.download, "  Done. (PASS)", kWaitMount,
                                       "No drive showed up after 3 minutes, so quit waiting.", kWaitUpdater,
                                       c.download, "  Done. (PASS)", kWaitMount, kStillRecovery,
                                       "ERROR! Failed to InitializeDeviceInterface(). error: 0xFFFFFFF3(-13)"}));
        EXPECT_EQ(m_updater->GetDeviceMode(), DeviceModeNone);
        EXPECT_EQ(PlayerMode(), c.family == Family::Osprey ? Mode::Hid : Mode::Recovery);
        qvemu::rules::Refusal why{};
        m_sim->WithPlayer(0, [&](qvemu::Player& p) { ASSERT_TRUE(p.LastRefusal(why)); });
        EXPECT_EQ(why, qvemu::rules::Refusal::ImageNotUpdater);
    }
}

// The stop event ends each wait with the wait's own line, and the search with "not found".
TEST_F(SearchScenario, StopEventEndsEveryWait) {
    struct Case {
        const char* stopAt;
        int times;
        std::vector<std::string> after;  // lines that follow, in order, up to the last one
    };
    const Case cases[] = {
        {kWaitMount, 1, {"Quit waiting for a new Drive to mount.", kWaitUpdater, kNotFound}},
        {kMounted, 1, {"Quit waiting for Drive to stablize.", kWaitUpdater, kNotFound}},
        {kWaitRecovery, 1, {kNotFound}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stopAt);
        TearDown();
        SetUp();
        MakePlayer(Family::Heron, Mode::Hostlink);
        Start();
        m_config.SetSwitchMethod(1);
        m_stopLogger.Arm(&m_stop, c.stopAt, c.times);
        EXPECT_EQ(m_updater->FindAndPrepareDevice(0), QV_OK);
        std::vector<std::string> wanted{c.stopAt};
        wanted.insert(wanted.end(), c.after.begin(), c.after.end());
        const auto lines = Engine();
        EXPECT_TRUE(InOrder(lines, wanted));
        EXPECT_EQ(lines.back(), kNotFound);
        EXPECT_FALSE(m_updater->HasUsableDevice());
        m_stop.Reset();
    }
}

// Players that never come back end every search with a code and its line, within a bound and
// with a log of bounded size. A scan (waitMode 0) tries the reset to recovery again for three
// rounds; inside an update run (waitMode 1) the search ends with "not connected" once it has run
// for ten minutes; a downloaded updater that never mounts ends either after the 3-minute wait.
TEST_F(SearchScenario, PlayerThatNeverReturnsEndsTheSearchAfterTheLimits) {
    struct Case {
        int waitMode;
        Mode mode;
        const char* fault;
        QvResult result;
        std::uint64_t atLeastMs;
        std::uint64_t atMostMs;
        std::vector<std::string> lines;
    };
    const std::string timeout = "ERROR! Failed to InitializeDeviceInterface(). error: 0xFFFFFFF0(-16)";
    const char* const kFailedReset = "FAILED ResetToRecovery. Trying again...";
    const char* const kNoUpdater = "The player did not come back after the updater firmware was downloaded.";
    const Case cases[] = {
        // The downloaded updater never comes up: the drive wait gives up after 3 minutes, and
        // the round that looks for the updater-mode drive finds nothing.
        {1,
         Mode::Recovery,
         "noreturn@1",
         QV_E_DEVICE_TIMEOUT,
         180000,
         380000,
         {kLooking, "Found Player Recovery Class device.", "Downloading firmware to a Player Recovery Class device...",
          "  Done. (PASS)", kWaitMount, "No drive showed up after 3 minutes, so quit waiting.", kWaitUpdater,
          kNoUpdater, timeout}},
        // A limited player's boot-drive erase and chip reset, after which it never returns.
        {1,
         Mode::Limited,
         "noreturn@1",
         QV_E_DEVICE_NOT_CONNECTED,
         600000,
         800000,
         {kLooking, "Found Limited MSC device (SDK2.6xx).",
          "Trying to Erase BootManager and Reset Chip to force Recovery mode on Finch.", kWaitRecovery,
          kFailedReset, "ERROR! Failed to InitializeDeviceInterface(). error: 0xFFFFFFEA(-22)"}},
        // A scan's reset to recovery after which the player never returns: three more rounds.
        {0,
         Mode::Hostlink,
         "noreturn@1",
         QV_E_DEVICE_TIMEOUT,
         5000,
         60000,
         {kLooking, "Found Hostlink MSC device.", "Trying to Reset To Recovery.",
          "Sending ResetToRecovery(0x42) cmd to MSC device. (PASS)", kWaitRecovery, kFailedReset, kFailedReset,
          kFailedReset, "The player did not come back after 3 tries to reset it to recovery mode.", timeout}},
        // A scan that gives a hostlink player the updater in recovery mode, which never runs up.
        {0,
         Mode::Hostlink,
         "download-noreturn@1",
         QV_E_DEVICE_TIMEOUT,
         180000,
         380000,
         {kLooking, "Found Hostlink MSC device.", "Trying to Reset To Recovery.", kWaitRecovery,
          "Found Player Recovery Class device.", "Downloading firmware to a Player Recovery Class device...",
          "  Done. (PASS)", kWaitMount, "No drive showed up after 3 minutes, so quit waiting.", kWaitUpdater,
          kNoUpdater, timeout}},
        // A scan's reset to updater after which the player never returns.
        {0,
         Mode::Mtp,
         "noreturn@1",
         QV_E_DEVICE_TIMEOUT,
         180000,
         380000,
         {kLooking, "Found MTP device.", "Trying to ResetToUpdater mode on Finch.",
          "Sending ResetToUpdater(0x97F4) cmd to MTP device. (PASS)", "Waiting for a UPDATER MSC device...",
          "No UPDATER MSC device showed up after 3 minutes, so quit waiting.", timeout}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(qvemu::ModeName(c.mode)) + " " + c.fault + " waitMode " + std::to_string(c.waitMode));
        TearDown();
        SetUp();
        // An MTP player is a Finch one switched by its reset to updater (method 0).
        const bool finch = c.mode == Mode::Mtp;
        if (finch) {
            qvsim::PlayerSetup setup;
            setup.family = Family::Finch;
            setup.mode = Mode::Mtp;
            setup.firmwareFile = Kit("firmware-old.sb");
            setup.updaterFile = Kit("updater.sb");
            MakePlayer(setup);
        } else {
            MakePlayer(Family::Heron, c.mode);
        }
        Start();
        AddFault(c.fault);
        if (finch) m_config.SetBaseSdkText("SDK3.120");
        m_config.SetSwitchMethod(finch ? 0 : 1);
        const std::uint64_t start = Now();
        EXPECT_EQ(m_updater->FindAndPrepareDevice(c.waitMode), c.result);
        const std::uint64_t took = Now() - start;
        EXPECT_GE(took, c.atLeastMs);
        EXPECT_LT(took, c.atMostMs);
        EXPECT_TRUE(InOrder(Engine(), c.lines)) << ::testing::PrintToString(Engine());
        EXPECT_EQ(Engine().back(), c.lines.back());
        EXPECT_FALSE(m_updater->HasUsableDevice());
        // A few hundred lines per minute of waiting at most (the transport's included).
        const std::size_t lines = All().size();
        EXPECT_LE(lines, 100 + 300 * (took / 60000 + 1)) << lines << " lines in " << took << " ms";
        std::cout << "[ bound ] " << qvemu::ModeName(c.mode) << " " << c.fault << " waitMode " << c.waitMode
                  << ": " << took << " ms of virtual time, " << lines << " log lines\n";
        // A recovery-class device that is open when the MTP search finds nothing stays open:
        // it is found once, not closed and found again.
        if (c.mode == Mode::Recovery) {
            EXPECT_EQ(Count(All(), "Found Player Recovery Class device."), 1);
        }
    }
}

// A player that leaves the bus in the middle of a command: the search ends with a code and a
// line, never a hang; the next search once it is plugged in again finds it.
TEST_F(SearchScenario, PlayerVanishingInTheMiddleOfACommand) {
    const char* const faults[] = {"disconnect@1", "disconnect@3", "disconnect:C0/05@1", "disconnect:C1/42@1"};
    for (const char* fault : faults) {
        SCOPED_TRACE(fault);
        TearDown();
        SetUp();
        MakePlayer(Family::Heron, Mode::Hostlink);
        Start();
        AddFault(fault);
        m_config.SetSwitchMethod(1);
        const QvResult r = m_updater->FindAndPrepareDevice(0);
        const auto lines = Engine();
        ASSERT_FALSE(lines.empty());
        if (r == QV_OK) {
            EXPECT_TRUE(lines.back() == kNotFound || lines.back() == kReady) << lines.back();
        } else {
            // Either the search's final line, or the line of the reset that failed (the
            // initial switch returns that code at once).
            const bool failLine = lines.back().size() > 6 && lines.back().ends_with("(FAIL)");
            EXPECT_TRUE(failLine ||
                        lines.back() == QvFormat("ERROR! Failed to InitializeDeviceInterface(). error: 0x%08X(%d)", r, r))
                << lines.back();
        }
        m_updater->CloseDevices();
        ClearFaults();
        m_sim->WithPlayer(0, [](qvemu::Player& p) {
            p.Unplug();
            p.Plug();
        });
        m_sim->GetClock().SleepMs(5000);
        m_stopLogger.Clear();
        m_config.SetSwitchMethod(0);
        EXPECT_EQ(m_updater->FindAndPrepareDevice(0), QV_OK);
        EXPECT_TRUE(m_updater->IsHostlinkMode() || m_updater->IsUpdaterMode());
    }
}

}  // namespace
