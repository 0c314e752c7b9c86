// The main window against an emulated player in the simulated computer: the Start run, its
// questions answered each way, automatic quit, failed runs, and device watching after a run
// that asks for the recovery mode.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // designated setups name only what they change
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QMenuBar>
#include <QThread>
#include <QTimer>
#include <QLineEdit>
#include <QPushButton>
#include <filesystem>
#include <fstream>
#include <set>

#include "config/QvProduct.h"

#include "QvDlgTestHost.h"
#include "app/QvDeviceHelper.h"
#include "app/QvHelperClient.h"
#include "emulator/QvEmuPlayer.h"
#include "emulator/QvEmuRules.h"
#include "foundation/QvGlobals.h"
#include "platform/sim/QvSimComputer.h"
#include "platform/sim/QvSimPlayerFolder.h"
#include "resources/QvBoundResources.h"

namespace fs = std::filesystem;

namespace {

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new qvtest::QtEnvironment);

void SaveShot(QWidget* w, const std::string& name) {
    const QByteArray dir = qgetenv("QV_SHOTS_DIR");
    if (dir.isEmpty()) return;
    QDir().mkpath(QString::fromLocal8Bit(dir));
    w->grab().save(QString::fromLocal8Bit(dir) + "/" + QString::fromStdString(name) + ".png");
}

std::string KitFile(const char* name) {
    const char* bin = std::getenv("QV_BINARY_DIR");
    return std::string(bin && *bin ? bin : QV_TEST_BINARY_DIR) + "/kit/" + name;
}

// A window whose run ends as a test says.
class ScriptedRunDlg : public CQvUpdaterDlg {
public:
    using CQvUpdaterDlg::CQvUpdaterDlg;
    QvResult m_result = 0;
    int m_runs = 0;
    std::function<void()> m_during;  // what happens while the run is under way

protected:
    QvResult RunUpdate() override {
        ++m_runs;
        if (m_during) m_during();
        return m_result;
    }
};

// A window whose folder choice is scripted.
class KitChoiceDlg : public CQvUpdaterDlg {
public:
    using CQvUpdaterDlg::CQvUpdaterDlg;
    std::string m_folder;

protected:
    std::string AskKitFolder() override { return m_folder; }
};

// The simulated computer with a clock that lets a test look at the window whenever the run's
// thread is about to pause.
class PauseWatch : public qvplat::IBackend, public qvplat::IClock {
public:
    explicit PauseWatch(std::unique_ptr<qvplat::IBackend> inner) : m_inner(std::move(inner)) {}
    const char* Name() const override { return m_inner->Name(); }
    qvplat::IStorage& Storage() override { return m_inner->Storage(); }
    qvplat::IHid& Hid() override { return m_inner->Hid(); }
    qvplat::IRecovery& Recovery() override { return m_inner->Recovery(); }
    qvplat::IMtp& Mtp() override { return m_inner->Mtp(); }
    qvplat::IShell& Shell() override { return m_inner->Shell(); }
    qvplat::IClock& Clock() override { return *this; }
    std::uint64_t NowMs() override { return m_inner->Clock().NowMs(); }
    void SleepMs(std::uint32_t ms) override {
        if (m_onSleep) m_onSleep(ms);
        m_inner->Clock().SleepMs(ms);
    }
    std::function<void(std::uint32_t)> m_onSleep;

private:
    std::unique_ptr<qvplat::IBackend> m_inner;
};

struct WorldSetup {
    int layout = CQvUpdaterDlg::LayoutStandard;
    std::uint16_t lang = 0x0409;
    qvemu::Family family = qvemu::Family::Heron;
    bool janusCorrupt = false;
    std::uint32_t formatByDefault = 0;
    std::vector<std::string> faults;
    std::function<void(QvDlgOptions&)> options;
    bool scriptedRun = false;
    bool watchPauses = false;
    int players = 1;   // more than one: a folder of player folders, on ports 1-1, 1-2, ...
    std::string port;  // the computer bound to this port, as --port binds it
    std::function<void(qvsim::SimComputer&)> beforeWindow;  // what happens before the window opens
    bool noKit = false;  // the kit is in a folder of its own, not in the current folder
    // Runs before the window is made, given the simulated computer's rule folder.
    std::function<void(const fs::path&)> beforeRules;
    // Runs once the window is made, before it starts.
    std::function<void(CQvUpdaterDlg&)> beforeInit;
};

// A simulated computer with one player carrying the kit's older firmware, the kit's files in
// the current folder, and the window over them.
class RunWorld {
public:
    explicit RunWorld(const WorldSetup& setup) : m_host(&m_config, setup.lang) {
        m_root = fs::temp_directory_path() / ("qv-ui-run-" + std::to_string(::getpid()) + "-" + std::to_string(++s_count));
        fs::remove_all(m_root);
        fs::create_directories(m_root / "work");
        fs::copy_file(KitFile("firmware.sb"), m_root / "work" / "firmware.sb");
        fs::copy_file(KitFile("updater.sb"), m_root / "work" / "updater.sb");
        m_oldCwd = fs::current_path();
        fs::current_path(m_root / "work");

        qvsim::PlayerSetup player;
        player.family = setup.family;
        player.janusCorrupt = setup.janusCorrupt;
        std::string error;
        EXPECT_TRUE(qvsim::ReadWholeFile(KitFile("firmware-old.sb"), player.firmwareFile, error)) << error;
        fs::path computerFolder = m_root / "player";
        if (setup.players > 1) {
            computerFolder = m_root / "players";
            for (int i = 0; i < setup.players; ++i)
                EXPECT_TRUE(qvsim::CreatePlayer((computerFolder / ("p" + std::to_string(i))).string(), player, 0, error))
                    << error;
        } else {
            EXPECT_TRUE(qvsim::CreatePlayer(computerFolder.string(), player, 0, error)) << error;
        }
        auto computer = std::make_unique<qvsim::SimComputer>(computerFolder.string());
        m_sim = computer.get();
        if (!setup.port.empty()) {
            EXPECT_EQ(m_sim->BindToPort(setup.port), 0);
        }
        if (setup.watchPauses) {
            auto watch = std::make_unique<PauseWatch>(std::move(computer));
            m_pauses = watch.get();
            g_globals.SetBackend(std::move(watch));
        } else {
            g_globals.SetBackend(std::move(computer));
        }
        for (const std::string& text : setup.faults) {
            qvemu::FaultRule rule;
            EXPECT_TRUE(qvemu::ParseFaultRule(text, rule, error)) << error;
            m_sim->WithPlayer(0, [&](qvemu::Player& p) { p.AddFault(rule); });
        }

        if (setup.beforeWindow) setup.beforeWindow(*m_sim);

        m_store.AddSettingsValue(151, 6);
        m_store.AddSettingsValue(152, 0);
        m_store.AddSettingsValue(170, 1);
        m_store.AddSettingsValue(171, 0);
        m_store.AddSettingsValue(172, setup.formatByDefault);
        g_globals.SetResourceStore(&m_store);
        if (setup.options) setup.options(m_host.m_options);
        m_config.SetResource(&m_host.m_resource);
        m_updater.SetResource(&m_host.m_resource);
        m_updater.SetLogger(&m_log);
        m_host.m_logger = &m_log;
        g_exitCode = 0;
        if (setup.beforeRules) setup.beforeRules(RuleFolder());
        if (setup.noKit) {
            fs::create_directories(m_root / "kit");
            for (const char* f : {"firmware.sb", "updater.sb"}) fs::rename(m_root / "work" / f, m_root / "kit" / f);
            m_kitChoice = new KitChoiceDlg(setup.layout, &m_updater, &m_host);
            m_kitChoice->SetKitState(false, "");
            m_dlg.reset(m_kitChoice);
        } else if (setup.scriptedRun) {
            m_scripted = new ScriptedRunDlg(setup.layout, &m_updater, &m_host);
            m_dlg.reset(m_scripted);
        } else {
            m_dlg = std::make_unique<CQvUpdaterDlg>(setup.layout, &m_updater, &m_host);
        }
        m_updater.SetProgress(m_dlg.get());
        m_dlg->SetModal(true);
        if (setup.beforeInit) setup.beforeInit(*m_dlg);
        m_dlg->OnInitDialog();
    }
    ~RunWorld() {
        m_dlg.reset();
        m_updater.CloseDevices();
        g_globals.SetResourceStore(nullptr);
        g_globals.SetBackend(qvplat::CreateNullBackend());
        fs::current_path(m_oldCwd);
        fs::remove_all(m_root);
        g_exitCode = 0;
    }

    fs::path RuleFolder() { return g_globals.Shell().GetDriverRuleFolder(); }
    bool WaitReady() {
        return qvtest::WaitFor([this] { return m_dlg->Control(1012)->isEnabled(); }, 30000);
    }
    std::string Status() { return qobject_cast<QLineEdit*>(m_dlg->Control(1013))->text().toStdString(); }
    std::string Op(int id) {
        std::string t;
        m_host.m_resource.GetOperationText(id, t);
        return t;
    }
    qvemu::Version3 FirmwareVersion(std::size_t player = 0) {
        qvemu::Version3 v;
        m_sim->WithPlayer(player, [&](qvemu::Player& p) {
            for (const auto& d : p.Drives())
                if (d.tag == 0x50) v = d.componentVersion;
        });
        return v;
    }
    bool Updated(std::size_t player = 0) { return FirmwareVersion(player) == qvemu::Version3{1, 2, 0}; }
    bool Untouched(std::size_t player = 0) { return FirmwareVersion(player) == qvemu::Version3{1, 0, 0}; }
    // After a declined question: nothing written, and the player, which the window's scan
    // switched from hostlink into updater mode, reset back (it returns in hostlink mode).
    void ExpectLeftAsFound() {
        EXPECT_TRUE(Untouched());
        EXPECT_TRUE(m_log.Has("  Nothing was changed; the player is reset back to its firmware."));
        qvemu::Mode mode = qvemu::Mode::Updater;
        qvtest::WaitFor([&] {
            m_sim->WithPlayer(0, [&](qvemu::Player& p) { mode = p.CurrentMode(); });
            return mode == qvemu::Mode::Hostlink;
        }, 10000);
        EXPECT_STREQ(qvemu::ModeName(mode), "hostlink");
    }
    QCheckBox* Format() { return qobject_cast<QCheckBox*>(m_dlg->Control(1008)); }

    static inline int s_count = 0;
    fs::path m_root;
    fs::path m_oldCwd;
    qvsim::SimComputer* m_sim = nullptr;
    PauseWatch* m_pauses = nullptr;
    CQvMemoryResourceStore m_store;
    CQvConfigInfo m_config;
    CQvUpdater m_updater{&m_config};
    qvtest::MemoryLogger m_log;
    qvtest::TestHost m_host;
    ScriptedRunDlg* m_scripted = nullptr;
    KitChoiceDlg* m_kitChoice = nullptr;
    std::unique_ptr<CQvUpdaterDlg> m_dlg;
};

TEST(UpdaterRun, DefaultAnswersUpdateThePlayerAndShowComplete) {
    for (int layout : {1, 2, 3}) {
        RunWorld w({.layout = layout, .options = [](QvDlgOptions& o) {
                        o.m_default = true;
                        o.m_log = true;
                    }});
        ASSERT_TRUE(w.WaitReady()) << "layout " << layout << ": " << w.Status();
        EXPECT_EQ(w.Status(), w.Op(78));
        EXPECT_TRUE(w.m_log.Has("START button enabled."));
        EXPECT_TRUE(w.Untouched());
        w.m_dlg->OnStart();
        EXPECT_EQ(w.Status(), w.Op(72)) << "layout " << layout;
        EXPECT_TRUE(w.Updated()) << "layout " << layout;
        // The strict player refused nothing of what the window's scan and run sent it.
        w.m_sim->WithPlayer(0, [](qvemu::Player& p) {
            qvemu::rules::Refusal why{};
            EXPECT_FALSE(p.LastRefusal(why)) << qvemu::rules::RuleOf(why).what;
        });
        EXPECT_EQ(g_exitCode.load(), 0);
        EXPECT_TRUE(w.m_host.m_asked.empty());
        EXPECT_TRUE(w.m_host.m_reported.empty());
        // The run logged its steps and the details; Start stays disabled, Close comes back.
        EXPECT_TRUE(w.m_log.Has("<User clicked START.>"));
        EXPECT_TRUE(w.m_log.Has("Dumping Updater/Device details."));
        EXPECT_TRUE(w.m_log.Has("*Complete"));
        EXPECT_FALSE(w.m_dlg->Control(1012)->isEnabled());
        EXPECT_TRUE(w.m_dlg->Control(1)->isEnabled());
        EXPECT_FALSE(w.m_dlg->WatchThreadRunning());
        EXPECT_FALSE(w.m_dlg->IsClosed());
        if (layout == 3) {
            // The panes were filled from the player, then greyed after the run.
            EXPECT_FALSE(w.m_dlg->Detail(4).empty());
            EXPECT_EQ(w.m_dlg->Detail(18).size(), 2u);
            EXPECT_FALSE(w.m_dlg->Control(1065)->isEnabled());
        }
    }
}

// The window writes an access rule of its own only where no rule of the package's name is
// found, not even a masked one; its rule carries uaccess, is never written twice, and
// --uninstall-rule removes it (and only it).
TEST(UpdaterWindow, AccessRuleOfItsOwnOnlyWhereThePackageHasNone) {
    const std::string own = qvproduct::kUdevOwnRuleFile;
    const std::string package = qvproduct::kUdevRuleFile;
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> before;
        bool written;
        bool packageRule;
    };
    const std::vector<Case> cases = {
        {"no rule anywhere", [](const fs::path&) {}, true, false},
        {"the package's rule", [&](const fs::path& d) { std::ofstream(d / package) << "# package\n"; }, false, true},
        {"the package's rule masked", [&](const fs::path& d) { fs::create_symlink("/dev/null", d / package); },
         false, true},
        {"its own rule already there", [&](const fs::path& d) { std::ofstream(d / own) << "# kept\n"; }, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunWorld w({.beforeRules = c.before});
        const fs::path folder = w.RuleFolder();
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
        if (c.written) {
            EXPECT_TRUE(w.m_log.Has("The Player Recovery Device Class drivers are NOT installed."));
            EXPECT_EQ(names, std::set<std::string>{own});
            std::ifstream in(folder / own);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_NE(text.find("TAG+=\"uaccess\""), std::string::npos) << text;
            EXPECT_EQ(fs::status(folder / own).permissions(), fs::perms(0644));
        } else {
            EXPECT_TRUE(w.m_log.Has("The Player Recovery Device Class drivers are  installed."));
            EXPECT_EQ(names.count(own), c.what == std::string("its own rule already there") ? 1u : 0u);
            if (names.count(own)) {
                std::ifstream in(folder / own);
                EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
                          "# kept\n");
            }
        }
        // Removing takes the program's own rule away, leaves the package's, and says so.
        std::string message;
        EXPECT_EQ(CQvUpdaterDlg::UninstallOwnRule(message), 0) << message;
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder / own)));
        EXPECT_EQ(fs::exists(fs::symlink_status(folder / package)), c.packageRule);
        EXPECT_EQ(CQvUpdaterDlg::UninstallOwnRule(message), 0);
        EXPECT_NE(message.find("nothing to remove"), std::string::npos) << message;
    }
}

// Without a kit the status says so after the scan and Start stays off; the kit button takes
// a folder, the window scans again with it and the run updates the player from there.
TEST(UpdaterWindow, WithoutAKitTheStatusSaysSoAndTheKitButtonChoosesOne) {
    for (int layout : {1, 2, 3}) {
        SCOPED_TRACE(layout);
        RunWorld w({.layout = layout, .noKit = true});
        QWidget* button = w.m_dlg->Control(CQvUpdaterDlg::kIdcKitFolder);
        ASSERT_NE(button, nullptr);
        EXPECT_TRUE(qvtest::WaitFor([&] { return w.Status() == w.Op(QvOp::NoKit) && !w.m_dlg->ScanPending(); }))
            << w.Status();
        EXPECT_FALSE(w.m_dlg->Control(1012)->isEnabled());
        SaveShot(w.m_dlg.get(), "no-kit-layout" + std::to_string(layout));
        w.m_kitChoice->m_folder = (w.m_root / "kit").string();
        qobject_cast<QPushButton*>(button)->click();
        EXPECT_EQ(w.m_host.m_kitFolders, std::vector<std::string>{(w.m_root / "kit").string()});
        ASSERT_TRUE(w.WaitReady()) << w.Status();
        EXPECT_EQ(w.Status(), w.Op(QvOp::Ready));
        w.m_dlg->OnStart();
        EXPECT_TRUE(w.Updated());
    }
}

TEST(UpdaterRun, FormatQuestionBeforeStartNoLeavesEverythingAsItWas) {
    for (int answer : {kMsgResultNo, kMsgResultYes}) {
        RunWorld w({.formatByDefault = 1});
        ASSERT_TRUE(w.WaitReady());
        ASSERT_TRUE(w.Format()->isChecked());
        w.m_host.Answer(3631, answer);
        w.m_dlg->OnStart();
        EXPECT_TRUE(w.m_host.WasAsked(3631));
        if (answer == kMsgResultNo) {
            EXPECT_TRUE(w.Untouched());
            EXPECT_EQ(w.Status(), w.Op(78));
            EXPECT_TRUE(w.m_dlg->Control(1012)->isEnabled());
            EXPECT_TRUE(w.m_dlg->WatchThreadRunning()) << "No must not stop the device watching";
            EXPECT_FALSE(w.m_dlg->IsBusy());
        } else {
            EXPECT_TRUE(w.Updated());
            EXPECT_EQ(w.Status(), w.Op(72));
            EXPECT_NE(w.m_dlg->UpdateOptions() & 0x0002, 0);
        }
    }
    // Default answers do not ask.
    RunWorld quiet({.formatByDefault = 1, .options = [](QvDlgOptions& o) { o.m_default = true; }});
    ASSERT_TRUE(quiet.WaitReady());
    quiet.m_dlg->OnStart();
    EXPECT_FALSE(quiet.m_host.WasAsked(3631));
    EXPECT_TRUE(quiet.Updated());
}

TEST(UpdaterRun, BrokenProtectedStoreAsksBeforeErasing) {
    for (int answer : {kMsgResultNo, kMsgResultYes}) {
        RunWorld w({.janusCorrupt = true});
        ASSERT_TRUE(w.WaitReady());
        w.m_host.Answer(3640, answer);
        w.m_dlg->OnStart();
        EXPECT_TRUE(w.m_host.WasAsked(3640));
        // Either way the exit status is 0; No says that nothing was changed.
        EXPECT_EQ(w.Status(), w.Op(answer == kMsgResultNo ? QvOp::NothingChanged : QvOp::Complete));
        EXPECT_EQ(g_exitCode.load(), 0);
        if (answer == kMsgResultNo) {
            w.ExpectLeftAsFound();
            EXPECT_EQ(w.m_dlg->UpdateOptions(), 0);
            EXPECT_FALSE(w.Format()->isChecked());
        } else {
            EXPECT_TRUE(w.Updated());
            EXPECT_EQ(w.m_dlg->UpdateOptions() & 0x000E, 0x000E);
            // Below protocol 6 an erase that also formats asks for both initializations.
            EXPECT_EQ(w.m_dlg->UpdateOptions() & 0x01C0, 0x01C0);
            EXPECT_TRUE(w.Format()->isChecked());
        }
    }
    // An unattended run never waits on the question: default answers say Yes.
    RunWorld quiet({.janusCorrupt = true, .options = [](QvDlgOptions& o) { o.m_default = true; }});
    ASSERT_TRUE(quiet.WaitReady());
    quiet.m_dlg->OnStart();
    EXPECT_FALSE(quiet.m_host.WasAsked(3640));
    EXPECT_TRUE(quiet.Updated());
}

TEST(UpdaterRun, EraseWithoutFormatAsksToFormat) {
    for (int answer : {kMsgResultNo, kMsgResultYes}) {
        RunWorld w({.options = [](QvDlgOptions& o) { o.m_eraseMedia = true; }});
        ASSERT_TRUE(w.WaitReady());
        ASSERT_TRUE(w.Format()->isChecked());
        w.Format()->setChecked(false);
        w.m_host.Answer(3161, answer);
        w.m_dlg->OnStart();
        EXPECT_TRUE(w.m_host.WasAsked(3161));
        EXPECT_EQ(w.Status(), w.Op(answer == kMsgResultNo ? QvOp::NothingChanged : QvOp::Complete));
        EXPECT_EQ(g_exitCode.load(), 0);
        if (answer == kMsgResultNo) {
            w.ExpectLeftAsFound();
            EXPECT_EQ(w.m_dlg->UpdateOptions(), 0);
        } else {
            EXPECT_TRUE(w.Updated());
            EXPECT_TRUE(w.Format()->isChecked());
            EXPECT_NE(w.m_dlg->UpdateOptions() & 0x0002, 0);
        }
    }
}

TEST(UpdaterRun, AutoQuitClosesAfterTheRunWhateverItsResult) {
    for (bool failing : {false, true}) {
        WorldSetup setup;
        setup.options = [](QvDlgOptions& o) {
            o.m_default = true;
            o.m_autoQuit = true;
        };
        if (failing) setup.faults = {"error:C1/23@1=0x0107"};
        RunWorld w(setup);
        ASSERT_TRUE(w.WaitReady());
        w.m_dlg->OnStart();
        EXPECT_TRUE(w.m_dlg->IsClosed());
        EXPECT_TRUE(w.m_log.Has("<User clicked CLOSE.>"));
        EXPECT_EQ(g_exitCode.load() != 0, failing);
    }
}

TEST(UpdaterRun, FailedRunKeepsItsCodeAsExitCodeAndShowsError) {
    RunWorld w({.faults = {"error:C1/23@1=0x0107"}, .options = [](QvDlgOptions& o) { o.m_default = true; }});
    ASSERT_TRUE(w.WaitReady());
    w.m_dlg->OnStart();
    EXPECT_EQ(w.Status(), w.Op(71));
    ASSERT_NE(g_exitCode.load(), 0);
    // Reported once, with the code of the run.
    ASSERT_EQ(w.m_host.m_reported.size(), 1u);
    EXPECT_EQ(w.m_host.m_reported[0], g_exitCode.load());
    EXPECT_FALSE(w.m_dlg->WatchThreadRunning());
}

TEST(UpdaterRun, RecoveryModeRequestRestartsDeviceWatching) {
    RunWorld w({.options = [](QvDlgOptions& o) { o.m_default = true; }, .scriptedRun = true});
    w.m_scripted->m_result = QV_E_NEEDS_RECOVERY_MODE;
    ASSERT_TRUE(w.WaitReady());
    w.m_dlg->OnStart();
    EXPECT_EQ(w.m_scripted->m_runs, 1);
    EXPECT_EQ(g_exitCode.load(), QV_E_NEEDS_RECOVERY_MODE);
    EXPECT_EQ(w.Status(), w.Op(79));
    EXPECT_TRUE(w.m_log.Has("Waiting for user to put device in recovery-mode manually..."));
    EXPECT_TRUE(w.m_dlg->WatchThreadRunning());
    EXPECT_FALSE(w.m_dlg->Control(1012)->isEnabled());
    // The new watch thread waits for the next device change, then scans and enables Start.
    w.m_sim->WithPlayer(0, [](qvemu::Player& p) { p.Unplug(); });
    w.m_sim->WithPlayer(0, [](qvemu::Player& p) { p.Plug(); });
    EXPECT_TRUE(w.WaitReady()) << w.Status();
    EXPECT_EQ(w.Status(), w.Op(78));

    // A run that ends otherwise, with the player still there, does not restart it.
    w.m_scripted->m_result = QV_E_VERIFY_FAILED;
    w.m_dlg->OnStart();
    EXPECT_EQ(g_exitCode.load(), QV_E_VERIFY_FAILED);
    EXPECT_FALSE(w.m_dlg->WatchThreadRunning());
    EXPECT_EQ(w.Status(), w.Op(71));
}

TEST(UpdaterRun, DeviceChangesWithinThreeSecondsCauseOneScan) {
    RunWorld w({});
    ASSERT_TRUE(w.WaitReady());
    const auto scans = [&] {
        int n = 0;
        for (const std::string& l : w.m_log.Lines()) n += l == "*Searching";
        return n;
    };
    const int before = scans();
    for (int i = 0; i < 4; ++i) w.m_dlg->OnDeviceChange(qvplat::DeviceChange::Arrival);
    // Media changes are no reason to scan.
    w.m_dlg->OnDeviceChange(qvplat::DeviceChange::MediaChange);
    EXPECT_FALSE(w.m_dlg->Control(1012)->isEnabled());
    EXPECT_TRUE(w.WaitReady());
    QTest::qWait(200);
    EXPECT_EQ(scans(), before + 1);
}

// A player that leaves during the run: the box says it was disconnected and what to do next,
// and the window goes back to watching for it instead of staying in the failed state.
TEST(UpdaterRun, APlayerThatLeavesDuringTheRunIsLookedForAgain) {
    RunWorld w({.faults = {"disconnect:C1/23@2"}, .options = [](QvDlgOptions& o) { o.m_default = true; }});
    ASSERT_TRUE(w.WaitReady());
    w.m_dlg->OnStart();
    EXPECT_NE(g_exitCode.load(), 0);
    EXPECT_EQ(w.m_host.m_playerLost, 1);
    EXPECT_TRUE(w.m_host.m_reported.empty());
    EXPECT_TRUE(w.m_dlg->WatchThreadRunning());
    EXPECT_TRUE(qvtest::WaitFor([&] { return w.Status() == w.Op(79); })) << w.Status();
    EXPECT_FALSE(w.m_dlg->Control(1012)->isEnabled());
    // Connected again, it is found and Start comes back.
    w.m_sim->WithPlayer(0, [](qvemu::Player& p) { p.Plug(); });
    EXPECT_TRUE(w.WaitReady()) << w.Status();
    EXPECT_EQ(w.Status(), w.Op(78));
}

// Two players connected at the window: it resets, downloads to and updates neither, and says
// so in its status and the log; once one is unplugged it updates the one that remains, and
// nothing else. Bound to one port (--port), it sees and updates only the player there.
TEST(UpdaterRun, TwoPlayersAtTheWindow) {
    const auto defaults = [](QvDlgOptions& o) {
        o.m_default = true;
        o.m_log = true;
    };
    {
        RunWorld w({.options = defaults, .players = 2});
        ASSERT_EQ(w.m_sim->PlayerCount(), 2u);
        ASSERT_FALSE(w.Op(QvOp::SeveralPlayers).empty());
        ASSERT_TRUE(qvtest::WaitFor([&] { return w.Status() == w.Op(QvOp::SeveralPlayers); })) << w.Status();
        QTest::qWait(200);  // the scan has ended and left the status as it was
        EXPECT_EQ(w.Status(), w.Op(QvOp::SeveralPlayers));
        EXPECT_FALSE(w.m_dlg->Control(1012)->isEnabled());
        EXPECT_TRUE(w.m_log.Has("*" + w.Op(QvOp::SeveralPlayers)));
        EXPECT_TRUE(w.m_log.Has("More than one player is connected (ports 1-1, 1-2); none is updated until only one "
                                "remains."));
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(w.m_sim->PlayerMode(i), qvemu::Mode::Hostlink) << i;
            EXPECT_TRUE(w.Untouched(i)) << i;
        }
        for (const qvsim::SimEvent& e : w.m_sim->Events())
            EXPECT_NE(e.change, qvplat::DeviceChange::Removal) << "a player was reset: " << e.device;

        // The second one unplugged: the window updates the first, alone.
        w.m_sim->WithPlayer(1, [](qvemu::Player& p) { p.Unplug(); });
        ASSERT_TRUE(w.WaitReady()) << w.Status();
        w.m_dlg->OnStart();
        EXPECT_EQ(w.Status(), w.Op(QvOp::Complete));
        EXPECT_EQ(g_exitCode.load(), 0);
        EXPECT_TRUE(w.Updated(0));
        EXPECT_TRUE(w.Untouched(1));
        EXPECT_EQ(w.m_sim->PlayerMode(1), qvemu::Mode::Off);
    }
    {
        // A second player plugged in after the scan, just before Start: the run touches
        // neither, and the window watches again until one remains.
        RunWorld w({.options = defaults, .players = 2, .beforeWindow = [](qvsim::SimComputer& sim) {
                        sim.WithPlayer(1, [](qvemu::Player& p) { p.Unplug(); });
                    }});
        ASSERT_TRUE(w.WaitReady()) << w.Status();
        w.m_sim->WithPlayer(1, [](qvemu::Player& p) { p.Plug(); });
        w.m_sim->GetClock().SleepMs(5000);
        ASSERT_EQ(w.m_sim->PlayerMode(1), qvemu::Mode::Hostlink);
        w.m_dlg->OnStart();
        EXPECT_NE(g_exitCode.load(), 0);
        EXPECT_TRUE(w.Untouched(0));
        EXPECT_TRUE(w.Untouched(1));
        EXPECT_EQ(w.m_sim->PlayerMode(1), qvemu::Mode::Hostlink);
        EXPECT_TRUE(w.m_dlg->WatchThreadRunning());
        EXPECT_TRUE(qvtest::WaitFor([&] { return w.Status() == w.Op(QvOp::SeveralPlayers); })) << w.Status();
        w.m_sim->WithPlayer(1, [](qvemu::Player& p) { p.Unplug(); });
        ASSERT_TRUE(w.WaitReady()) << w.Status();
        g_exitCode = 0;
        w.m_dlg->OnStart();
        EXPECT_EQ(w.Status(), w.Op(QvOp::Complete));
        EXPECT_EQ(g_exitCode.load(), 0);
        EXPECT_TRUE(w.Updated(0));
        EXPECT_TRUE(w.Untouched(1));
    }
    {
        RunWorld w({.options = defaults, .players = 2, .port = "1-2"});
        ASSERT_EQ(w.m_sim->PlayerCount(), 1u);
        ASSERT_EQ(w.m_sim->PlayerPort(0), "1-2");
        ASSERT_TRUE(w.WaitReady()) << w.Status();
        w.m_dlg->OnStart();
        EXPECT_EQ(w.Status(), w.Op(QvOp::Complete));
        EXPECT_TRUE(w.Updated(0));
        EXPECT_FALSE(w.m_log.Has("*" + w.Op(QvOp::SeveralPlayers)));
    }
}

// The serial number of a player that offers one (an Osprey) is shown and goes into the dump:
// the length the player reports is used as it is, not shifted a second time.
TEST(UpdaterWindow, SerialNumberOfAnOspreyIsShownAndDumped) {
    RunWorld w({.layout = CQvUpdaterDlg::LayoutAdvanced, .family = qvemu::Family::Osprey,
                .options = [](QvDlgOptions& o) { o.m_log = true; }});
    ASSERT_TRUE(w.WaitReady()) << w.Status();
    std::string expected;
    w.m_sim->WithPlayer(0, [&](qvemu::Player& p) {
        for (std::uint8_t b : p.Identity().serial) expected += QString::asprintf("%02X", b).toStdString();
    });
    ASSERT_EQ(expected.size(), 32u);
    auto* value = qobject_cast<QLabel*>(w.m_dlg->Control(1123));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->text().toStdString(), expected);
    EXPECT_TRUE(w.m_dlg->Control(1122)->isEnabled());
    EXPECT_EQ(w.m_dlg->Detail(8), expected);
    w.m_dlg->DumpDetails(true);
    EXPECT_TRUE(w.m_log.Has(" " + w.m_host.Str(1147) + "  " + expected)) << "no Serial# line";
}

// About cannot be opened while a run is busy: a modal box would hold the run until closed.
TEST(UpdaterWindow, AboutDuringARunNeitherOpensNorHoldsIt) {
    RunWorld w({.options = [](QvDlgOptions& o) { o.m_default = true; }, .scriptedRun = true});
    ASSERT_TRUE(w.WaitReady());
    QAction* about = w.m_dlg->WindowMenu()->actions().front();
    EXPECT_TRUE(about->isEnabled());
    bool enabledDuringRun = true;
    bool opened = false;
    w.m_scripted->m_during = [&] {
        enabledDuringRun = about->isEnabled();
        // Should a box open, this closes it again so that the test ends and says so.
        QTimer::singleShot(300, [&] {
            if (QWidget* box = QApplication::activeModalWidget()) {
                opened = true;
                qobject_cast<QDialog*>(box)->reject();
            }
        });
        about->trigger();
        w.m_dlg->OnAbout();
        QTest::qWait(400);
    };
    w.m_dlg->OnStart();
    EXPECT_EQ(w.m_scripted->m_runs, 1);
    EXPECT_FALSE(enabledDuringRun);
    EXPECT_FALSE(opened);
    EXPECT_TRUE(about->isEnabled());
}

// Right after Start the window is painted before the run's thread pauses: nothing is left to
// paint when the first pause begins.
TEST(UpdaterWindow, PaintedBeforeTheRunPauses) {
    RunWorld w({.options = [](QvDlgOptions& o) { o.m_default = true; }, .watchPauses = true});
    w.m_dlg->show();
    ASSERT_TRUE(w.WaitReady());
    struct PaintCounter : QObject {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Paint) ++paints;
            return false;
        }
    } counter;
    int pauses = 0;
    int leftToPaint = -1;
    QThread* ui = QThread::currentThread();
    w.m_pauses->m_onSleep = [&](std::uint32_t ms) {
        if (QThread::currentThread() != ui || !w.m_dlg->IsBusy() || ms < 1000 || pauses++ > 0) return;
        qApp->installEventFilter(&counter);
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        qApp->removeEventFilter(&counter);
        leftToPaint = counter.paints;
    };
    w.m_dlg->OnStart();
    w.m_pauses->m_onSleep = nullptr;
    EXPECT_GE(pauses, 1);
    EXPECT_EQ(leftToPaint, 0);
    EXPECT_TRUE(w.Updated());
}

// The window keeps one size, measured for the longest texts of its language, whatever a scan
// fills in (an Osprey shows every detail) and whether the warning shows or not. With
// QV_SHOTS_DIR set, each layout is saved there in both languages, ready and during a run.
TEST(UpdaterWindow, OneSizeWhateverIsShownInEnglishAndGerman) {
    const char* names[] = {"", "minimal", "standard", "advanced"};
    for (std::uint16_t lang : {std::uint16_t{0x0409}, std::uint16_t{0x0407}}) {
        for (int layout : {1, 2, 3}) {
            const std::string what = std::string(names[layout]) + (lang == 0x0409 ? "-en" : "-de");
            RunWorld w({.layout = layout, .lang = lang, .family = qvemu::Family::Osprey});
            w.m_dlg->show();
            QTest::qWait(20);
            const QSize initial = w.m_dlg->size();
            EXPECT_EQ(w.m_dlg->minimumSize(), w.m_dlg->maximumSize()) << what;
            ASSERT_TRUE(w.WaitReady()) << what;
            QTest::qWait(50);
            EXPECT_EQ(w.m_dlg->size(), initial) << what << " after the scan";
            SaveShot(w.m_dlg.get(), "player-" + what + "-ready");
            w.m_dlg->BeginUpdate();
            w.m_dlg->BeginOperation(41, 1);
            QTest::qWait(600);  // the warning blinks
            EXPECT_EQ(w.m_dlg->size(), initial) << what << " with the warning";
            SaveShot(w.m_dlg.get(), "player-" + what + "-run");
            w.m_dlg->EndUpdate();
            QTest::qWait(50);
            EXPECT_EQ(w.m_dlg->size(), initial) << what << " after the run";
        }
    }
}

}  // namespace

// The window as the desktop user runs it: the device helper does the scan and the run (here on
// a thread of the test, over the same two pipes the real one uses) and the window draws what it
// reports; its own updater never searches for the player.
TEST(UpdaterRun, WithTheDeviceWorkElsewhereTheWindowDrawsWhatTheHelperReports) {
    struct Case {
        int layout;
        int answer;  // to 3640 (the protected store is broken): kMsgResultYes or kMsgResultNo
    };
    for (const Case c : {Case{CQvUpdaterDlg::LayoutMinimal, kMsgResultYes}, Case{CQvUpdaterDlg::LayoutAdvanced, kMsgResultNo}}) {
        SCOPED_TRACE(c.layout);
        CQvHelperClient client;
        std::thread helper;
        int helperStatus = -1;
        const fs::path kits = fs::temp_directory_path();
        {
            RunWorld w({.layout = c.layout,
                        .janusCorrupt = true,
                        .beforeInit = [&](CQvUpdaterDlg& dlg) {
                            int toHelper[2], fromHelper[2];
                            ASSERT_EQ(::pipe(toHelper), 0);
                            ASSERT_EQ(::pipe(fromHelper), 0);
                            helper = std::thread([in = toHelper[0], out = fromHelper[1], &helperStatus, kits] {
                                helperStatus = QvRunDeviceHelper(in, out, kits.string());
                                ::close(in);
                                ::close(out);
                            });
                            std::string problem;
                            ASSERT_TRUE(client.Attach(toHelper[1], fromHelper[0], problem)) << problem;
                            ASSERT_TRUE(client.SendKit("", {"firmware.sb", "updater.sb"}, problem)) << problem;
                            dlg.SetDeviceWork(&client);
                        }});
            ASSERT_TRUE(w.WaitReady()) << w.Status();
            EXPECT_EQ(w.Status(), w.Op(QvOp::Ready));
            EXPECT_EQ(qobject_cast<QLineEdit*>(w.m_dlg->Control(1015))->text().toStdString(), "001.000.000");
            EXPECT_EQ(qobject_cast<QLineEdit*>(w.m_dlg->Control(1016))->text().toStdString(), "001.002.000");
            EXPECT_EQ(w.m_dlg->Detail(9), "UPD");
            w.m_host.Answer(3640, c.answer);
            w.m_dlg->OnStart();
            EXPECT_TRUE(w.m_host.WasAsked(3640));
            const bool yes = c.answer == kMsgResultYes;
            EXPECT_EQ(w.Status(), w.Op(yes ? QvOp::Complete : QvOp::NothingChanged));
            EXPECT_EQ(yes, w.Updated());
            EXPECT_EQ((w.m_dlg->UpdateOptions() & 0x0001) != 0, yes);
            EXPECT_EQ(g_exitCode.load(), 0);
            // The helper's log lines are in the window's log; the window's own updater never
            // looked for the player.
            EXPECT_TRUE(w.m_log.Has("Looking for any QVRX MSC, MTP, HID, or Recovery device."));
            EXPECT_TRUE(w.m_updater.PlayerPort().empty());
            EXPECT_EQ(w.m_updater.GetDeviceMode(), DeviceModeNone);
            w.m_dlg.reset();
            EXPECT_EQ(client.Quit(), -1);  // no process of its own: the helper is the test's thread
            helper.join();
            EXPECT_EQ(helperStatus, 0);
        }
    }
}
