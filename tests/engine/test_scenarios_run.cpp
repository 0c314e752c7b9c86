// The whole update run against emulated players, as Start runs it: the options decided from
// the choices, the update, the second pass that initializes the protected store of a
// protocol 6 player whose firmware keeps one (and its bounded wait for the player), the
// settings file the player left on its data volume, the chip reset, the end status and the
// closing notice of a Finch player.
#include <cerrno>
#include <fstream>

#include "QvMkfw.h"
#include "foundation/QvResult.h"
#include "test_scenarios_support.h"

namespace {

using namespace scenario;
using qvemu::Family;
using qvemu::Mode;

void Protocol61(qvemu::PlayerIdentity& id) {
    id.firmwareProtocol = {6, 1};
    id.updaterProtocol = {6, 1};
}
void Protocol60(qvemu::PlayerIdentity& id) {
    id.firmwareProtocol = {6, 0};
    id.updaterProtocol = {6, 0};
}

const char* const kResetLine = "Sending ResetToUpdater(0x44) cmd to MSC device. (PASS)";
const char* const kChipResetLine = "Sending the ChipReset(0x31) command).";
const std::string kComplete = "BeginOperation(72,1)";
const std::string kError = "BeginOperation(71,1)";
const std::string kNothingChanged = "BeginOperation(85,1)";

class RunScenario : public ScenarioTest {
protected:
    // The firmware of the kit with the flags word of a firmware that keeps a protected store.
    void UseStoreKeepingFirmware() {
        qvmkfw::Spec spec;
        spec.layout = qvmkfw::Layout::New;
        spec.product = {1, 2, 0};
        spec.component = {1, 2, 0};
        spec.flags = 0x0100;
        spec.size = 196608;
        std::string error;
        const std::vector<std::uint8_t> bytes = qvmkfw::Build(spec, error);
        ASSERT_FALSE(bytes.empty()) << error;
        std::ofstream out(m_work / "firmware.sb", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out.good());
    }
    // A new simulated computer for the next case, with nothing logged or shown yet.
    void Fresh() {
        TearDown();
        SetUp();
        m_activeConfig = &m_config;
        m_logger.Clear();
        m_progress.Clear();
    }
    // One player in updater mode, used as it is by the search, whose drive table is the one
    // the program would allocate (the updater drive tagged 0xFE, with room for the updater's
    // image), so that the run needs no erase unless it is chosen.
    void StartPlayer(Family family, void (*adjust)(qvemu::PlayerIdentity&) = nullptr) {
        qvsim::PlayerSetup setup;
        setup.family = family;
        setup.mode = Mode::Updater;
        setup.firmwareFile = Kit("firmware-old.sb");
        setup.updaterFile = Kit("updater.sb");
        setup.allocation = qvsim::ProductAllocation(true, 2 * setup.updaterFile.size());
        setup.adjust = adjust;
        MakePlayer(setup);
        std::vector<QvDriveTableEntry> table = CQvConfigInfo::ProductDriveTable();
        for (QvDriveTableEntry& e : table)
            if (e.tag == 0xFF) e.tag = 0xFE;
        m_tableConfig = std::make_unique<CQvConfigInfo>(table);
        m_activeConfig = m_tableConfig.get();
        Start();
        m_tableConfig->SetSwitchMethod(0);
    }
    std::string VolumeRoot() {
        const auto letters = m_sim->PlayerLetters(0);
        if (letters.empty()) return {};
        std::string host;
        if (g_globals.Storage().MapVolumePath(std::string(1, letters[0]) + ":\\", host) != 0) return {};
        return host;
    }
    bool JanusValid() {
        bool valid = false;
        m_sim->WithPlayer(0, [&](qvemu::Player& p) { valid = p.JanusValid(); });
        return valid;
    }
    int Calls(const std::string& call) { return Count(m_progress.Calls(), call); }

    std::unique_ptr<CQvConfigInfo> m_tableConfig;
};

// A full erase of a protocol 6 player: the second pass runs only when the firmware keeps a
// store, and initializes it only when the player comes back answering minor version 1.
TEST_F(RunScenario, SecondPassAfterAFullErase) {
    struct Case {
        const char* what;
        bool storeFlag;
        void (*protocol)(qvemu::PlayerIdentity&);
        bool reset;
        bool initialized;
        std::uint16_t finalOptions;
    };
    const Case cases[] = {
        {"store kept, minor 1", true, Protocol61, true, true, 0x00C0},
        {"store kept, minor 0", true, Protocol60, true, false, 0x010F},
        {"no store flag", false, Protocol61, false, false, 0x000F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        if (c.storeFlag) UseStoreKeepingFirmware();
        StartPlayer(Family::Heron, c.protocol);
        if (HasFatalFailure()) return;
        m_questions.m_choices.eraseMedia = true;
        m_questions.m_choices.defaultAnswers = true;

        EXPECT_EQ(m_run->Run(), QV_OK) << ::testing::PrintToString(EngineLines());
        EXPECT_EQ(m_run->UpdateOptions(), c.finalOptions);
        const std::vector<std::string> lines = EngineLines();
        EXPECT_EQ(Count(lines, kResetLine), c.reset ? 1 : 0);
        EXPECT_EQ(Count(lines, "Sending Janus Init command."), c.initialized ? 1 : 0);
        EXPECT_EQ(Count(lines, "Sending DataStore Init command."), c.initialized ? 1 : 0);
        if (c.initialized) {
            EXPECT_TRUE(InOrder(lines, {"Erasing entire media INCLUDING the Janus drive.", "Restoring the HDS.", kResetLine,
                                        "Sending Janus Init command.", " PASS", "Sending DataStore Init command.",
                                        " PASS", kChipResetLine}));
        }
        // The erase left the store to be initialized; only the second pass does it.
        EXPECT_EQ(JanusValid(), c.initialized);
        EXPECT_EQ(Calls(kComplete), 1);
        EXPECT_TRUE(m_questions.m_asked.empty());
        EXPECT_TRUE(m_questions.m_reported.empty());
        EXPECT_EQ(Count(lines, kChipResetLine), 1);
    }
}

// A player that does not come back after the reset of the second pass: the wait ends after its
// bound, and the run fails with the timeout.
TEST_F(RunScenario, SecondPassWaitIsBounded) {
    UseStoreKeepingFirmware();
    StartPlayer(Family::Heron, Protocol61);
    if (HasFatalFailure()) return;
    AddFault("noreturn@1");
    m_questions.m_choices.eraseMedia = true;
    m_questions.m_choices.defaultAnswers = true;
    m_run->Begin();
    ASSERT_EQ(m_run->DecideUpdateOptions(), QV_OK);
    ASSERT_EQ(m_run->UpdateOptions(), 0x010F);
    const std::uint64_t before = Now();
    const QvResult r = m_run->PerformUpdate(m_run->UpdateOptions());
    const std::uint64_t waited = Now() - before;
    EXPECT_EQ(r, QV_E_DEVICE_TIMEOUT);
    EXPECT_GE(waited, CQvUpdateRun::kSecondPassWaitMs);
    EXPECT_LT(waited, CQvUpdateRun::kSecondPassWaitMs + 10 * 60 * 1000) << waited;
    EXPECT_GT(m_questions.m_waits, 0);
    EXPECT_EQ(Count(EngineLines(), kResetLine), 1);
    EXPECT_EQ(Count(EngineLines(), "Sending Janus Init command."), 0);
    m_run->Finish(r);
    EXPECT_EQ(Calls(kError), 1);
    EXPECT_EQ(Calls(kComplete), 0);
}

// The settings file the player left on its data volume goes after a run that did not format;
// a folder of that name cannot go, which is reported and recorded without failing the run.
TEST_F(RunScenario, SettingsFileLeftByThePlayer) {
    enum class Left { Nothing, File, Folder };
    for (Left left : {Left::Nothing, Left::File, Left::Folder}) {
        SCOPED_TRACE(static_cast<int>(left));
        Fresh();
        StartPlayer(Family::Heron);
        if (HasFatalFailure()) return;
        const std::string root = VolumeRoot();
        ASSERT_FALSE(root.empty());
        std::ofstream(root + "/song.mp3") << "music";
        if (left == Left::File) std::ofstream(root + "/SETTINGS.DAT") << "settings";
        if (left == Left::Folder) fs::create_directories(root + "/SETTINGS.DAT/inside");
        g_globals.Storage().ReleaseVolumePaths(m_sim->PlayerLetters(0).at(0));

        EXPECT_EQ(m_run->Run(), QV_OK) << ::testing::PrintToString(EngineLines());
        EXPECT_EQ(m_run->UpdateOptions(), 0x0001);
        // The chip reset sent the player off the bus; it comes back with its volume.
        m_sim->GetClock().SleepMs(10000);
        const std::string after = VolumeRoot();
        ASSERT_FALSE(after.empty());
        EXPECT_TRUE(fs::exists(after + "/song.mp3"));
        EXPECT_EQ(fs::exists(after + "/SETTINGS.DAT"), left == Left::Folder);
        if (left == Left::Folder) {
            EXPECT_EQ(m_questions.m_reported, std::vector<QvResult>{QV_E_DELETE_SETTINGS_DAT});
            ASSERT_NE(m_updater->GetError(), nullptr);
            EXPECT_EQ(m_updater->GetError()->GetCode(), QV_E_DELETE_SETTINGS_DAT);
            EXPECT_EQ(m_updater->GetError()->GetSystemError(), EISDIR);
        } else {
            EXPECT_TRUE(m_questions.m_reported.empty());
        }
        EXPECT_EQ(Calls(kComplete), 1);
    }
}

// The end of a run: the chip reset when anything was to be written (or when a declined
// question leaves the player in the updater mode the run switched it into), the end status
// ("Nothing was changed" after a declined question), and the notice for a Finch player that
// was formatted or erased, unless the program quits by itself.
TEST_F(RunScenario, EndStatusChipResetAndNotice) {
    struct Case {
        const char* what;
        Family family;
        bool noPlayer;
        QvRunChoices choices;
        bool decline;
        const char* fault;
        bool ok;
        bool chipReset;
        bool notice;
    };
    auto choices = [](bool format, bool eraseMedia, bool autoQuit) {
        QvRunChoices c;
        c.format = format;
        c.eraseMedia = eraseMedia;
        c.autoQuit = autoQuit;
        return c;
    };
    const Case cases[] = {
        {"Finch, formatted", Family::Finch, false, choices(true, false, false), false, nullptr, true, true, true},
        {"Finch, formatted, quits by itself", Family::Finch, false, choices(true, false, true), false, nullptr, true,
         true, false},
        {"Finch, firmware only", Family::Finch, false, choices(false, false, false), false, nullptr, true, true, false},
        {"Heron, formatted", Family::Heron, false, choices(true, false, false), false, nullptr, true, true, false},
        // Found in updater mode: a declined question leaves it there, without a reset.
        {"Heron, erase declined", Family::Heron, false, choices(false, true, false), true, nullptr, true, false, false},
        {"Heron, a write fails", Family::Heron, false, choices(false, false, false), false, "error:C1/23@1=0x0107",
         false, true, false},
        {"no player", Family::Heron, true, choices(false, false, false), false, nullptr, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        if (c.noPlayer) {
            Start();
        } else {
            StartPlayer(c.family);
        }
        if (HasFatalFailure()) return;
        if (c.fault) AddFault(c.fault);
        m_questions.m_choices = c.choices;
        if (c.decline) m_questions.m_answers[QvRunQuestion::FormatForErase] = false;

        const QvResult r = m_run->Run();
        EXPECT_EQ(r == QV_OK, c.ok) << r << ::testing::PrintToString(EngineLines());
        EXPECT_EQ(Calls(kComplete), c.ok && !c.decline ? 1 : 0);
        EXPECT_EQ(Calls(kNothingChanged), c.decline ? 1 : 0);
        EXPECT_EQ(Calls(kError), c.ok ? 0 : 1);
        EXPECT_FALSE(m_progress.IsBusy());
        EXPECT_EQ(Count(EngineLines(), kChipResetLine), c.chipReset ? 1 : 0);
        EXPECT_EQ(m_questions.m_informed.size(), c.notice ? 1u : 0u);
        // A failed run is reported once, with its code.
        if (c.ok) {
            EXPECT_TRUE(m_questions.m_reported.empty());
        } else {
            EXPECT_EQ(m_questions.m_reported, std::vector<QvResult>{r});
        }
        if (c.decline) {
            EXPECT_EQ(m_run->UpdateOptions(), 0);
            EXPECT_EQ(m_questions.m_asked, std::vector<QvRunQuestion>{QvRunQuestion::FormatForErase});
        }
    }
}

}  // namespace
