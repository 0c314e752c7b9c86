// The engine against the simulated computer: players created in a temporary folder from the
// sample firmware kit, the kit's firmware files in the current folder, and the engine wired
// to a recording logger and progress, as the window wires it, with the update run over it
// asking a scripted set of questions.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "RunTestQuestions.h"
#include "config/QvConfigInfo.h"
#include "engine/QvUpdateRun.h"
#include "engine/QvUpdater.h"
#include "foundation/QvGlobals.h"
#include "platform/sim/QvSimComputer.h"
#include "platform/sim/QvSimPlayerFolder.h"
#include "support/QvTestOwner.h"

namespace scenario {

namespace fs = std::filesystem;

inline std::string KitFile(const char* name) { return std::string(QV_TEST_BINARY_DIR) + "/kit/" + name; }

inline std::vector<std::uint8_t> Kit(const char* name) {
    std::vector<std::uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(qvsim::ReadWholeFile(KitFile(name), bytes, error)) << error;
    return bytes;
}

// TRUE when `wanted` appears in the lines in this order (other lines may come between).
inline ::testing::AssertionResult InOrder(const std::vector<std::string>& lines,
                                          const std::vector<std::string>& wanted) {
    std::size_t at = 0;
    for (const std::string& l : lines)
        if (at < wanted.size() && l == wanted[at]) ++at;
    if (at == wanted.size()) return ::testing::AssertionSuccess();
    std::string all;
    for (const std::string& l : lines) all += "\n  [" + l + "]";
    return ::testing::AssertionFailure() << "missing \"" << wanted[at] << "\" (line " << at + 1 << " of "
                                         << wanted.size() << ") in:" << all;
}

inline int Count(const std::vector<std::string>& lines, const std::string& line) {
    int n = 0;
    for (const std::string& l : lines) n += l == line;
    return n;
}

// What the window's user (or the command line) chose for a Start run.
struct WindowChoices {
    bool formatChecked = false;    // Format Data Area ("/format")
    bool fullEraseChecked = false; // Full Media Erase ("/erasemedia")
    bool defaults = true;          // default answers ("/autoall", "/silent")
    bool minimal = false;
    bool recover2dd = false;
};

// One Start run as the program performs it, after the scan the window makes when it opens:
// the scan (which switches the player), then the update run (CQvUpdateRun) with these choices
// and default answers. Returns what the program's exit status is made from (0, or the run's
// code); `options` receives the options word.
inline QvResult RunAsTheWindow(CQvUpdater& updater, const WindowChoices& c, std::uint16_t* optionsOut = nullptr) {
    if (optionsOut) *optionsOut = 0;
    // The scan when the window opens: Start is enabled only with a usable device.
    updater.FindAndPrepareDevice(0);
    const bool usable = updater.HasUsableDevice();
    if (updater.GetDeviceMode() != DeviceModeNone) updater.CloseDevices();
    if (!usable) return QV_E_RECONNECT_TO_UPDATE;

    CQvTestRunQuestions questions;
    questions.m_choices.formatBox = !c.minimal;
    questions.m_choices.format = c.formatChecked;
    questions.m_choices.fullErase = c.fullEraseChecked;
    questions.m_choices.defaultAnswers = c.defaults;
    questions.m_choices.recoverSecondDataDrive = c.recover2dd;
    questions.m_choices.autoQuit = true;
    CQvUpdateRun run(updater, questions, *updater.GetProgress());
    const QvResult r = run.Run();
    if (optionsOut) *optionsOut = run.UpdateOptions();
    return r;
}

class ScenarioTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = BaseFolder() + "/qv-scenario-XXXXXX";
        m_root = ::mkdtemp(pattern.data());
        m_players = m_root / "players";
        m_work = m_root / "work";
        fs::create_directories(m_players);
        fs::create_directories(m_work);
        m_previous = fs::current_path();
        fs::current_path(m_work);
        fs::copy_file(KitFile("firmware.sb"), m_work / "firmware.sb");
        fs::copy_file(KitFile("updater.sb"), m_work / "updater.sb");
        m_options.watcher = false;  // time moves only through the clock
        m_options.usbStick = true;
        m_options.cardReader = true;
    }
    // Where the players and the work folder are made.
    virtual std::string BaseFolder() const { return "/tmp"; }
    void TearDown() override {
        m_run.reset();
        m_updater.reset();
        m_sim = nullptr;
        g_globals.SetBackend(qvplat::CreateNullBackend());
        fs::current_path(m_previous);
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    // A player made from the kit's older firmware, in the given mode.
    void MakePlayer(qvemu::Family family, qvemu::Mode mode, bool withUpdater = true,
                    void (*adjust)(qvemu::PlayerIdentity&) = nullptr, const std::string& name = "p0") {
        qvsim::PlayerSetup setup;
        setup.family = family;
        setup.mode = mode;
        setup.firmwareFile = Kit("firmware-old.sb");
        if (withUpdater) setup.updaterFile = Kit("updater.sb");
        setup.adjust = adjust;
        std::string error;
        ASSERT_TRUE(qvsim::CreatePlayer((m_players / name).string(), setup, 0, error)) << error;
    }
    void MakePlayer(const qvsim::PlayerSetup& setup, const std::string& name = "p0") {
        std::string error;
        ASSERT_TRUE(qvsim::CreatePlayer((m_players / name).string(), setup, 0, error)) << error;
    }

    // Installs the simulated computer over the players made so far, and a fresh engine with
    // an update run over it.
    void Start() {
        auto sim = std::make_unique<qvsim::SimComputer>(m_players.string(), m_options);
        m_sim = sim.get();
        g_globals.SetBackend(std::move(sim));
        m_updater = std::make_unique<CQvUpdater>(m_activeConfig);
        m_updater->SetLogger(&m_logger);
        m_updater->SetProgress(&m_progress);
        m_updater->SetStopEvent(&m_stop);
        m_questions = CQvTestRunQuestions();
        m_run = std::make_unique<CQvUpdateRun>(*m_updater, m_questions, m_progress);
    }

    void AddFault(const std::string& text, std::size_t player = 0) {
        m_sim->WithPlayer(player, [&](qvemu::Player& p) {
            qvemu::FaultRule r;
            std::string error;
            ASSERT_TRUE(qvemu::ParseFaultRule(text, r, error)) << error;
            p.AddFault(r);
        });
    }
    void ClearFaults(std::size_t player = 0) {
        m_sim->WithPlayer(player, [](qvemu::Player& p) { p.ClearFaults(); });
    }
    qvemu::Mode PlayerMode(std::size_t player = 0) { return m_sim->PlayerMode(player); }

    // The state folder of the simulated computer, and the folder in it where the program keeps
    // a player's copies: under its chip serial number where the protocol of the mode it is in
    // answers the query (major 3, or 5 and above), else under its USB serial string.
    fs::path StateFolder() const { return m_players / ".state"; }
    fs::path KeptFolder(std::size_t player = 0) {
        std::string key;
        m_sim->WithPlayer(player, [&](qvemu::Player& p) {
            const unsigned major = p.CurrentProtocol().major;
            std::string hex;
            for (std::uint8_t b : p.Identity().serial) {
                char text[3];
                std::snprintf(text, sizeof text, "%02X", b);
                hex += text;
            }
            const qvemu::PlayerIdentity& id = p.Identity();
            char unknown[64];
            std::snprintf(unknown, sizeof unknown, "unknown-%04X-%llu", id.chipMajorRevId,
                          static_cast<unsigned long long>(id.capacityBytes));
            if ((major == 3 || major >= 5) && !hex.empty()) key = "chip-" + hex;
            else if (!p.Usb().serialText.empty()) key = "usb-" + p.Usb().serialText;
            else key = unknown;
        });
        return StateFolder() / "players" / key;
    }
    std::uint64_t Now() { return m_sim->GetClock().NowMs(); }

    // The engine's own lines, without the transport's command lines and the table dumps.
    std::vector<std::string> EngineLines() const {
        std::vector<std::string> out;
        for (const std::string& l : m_logger.Lines())
            if (l.rfind("    ", 0) != 0 && l.rfind("   Getting", 0) != 0) out.push_back(l);
        return out;
    }
    std::vector<std::string> Lines() const { return m_logger.Lines(); }

    fs::path m_root, m_players, m_work, m_previous;
    qvsim::Options m_options;
    qvsim::SimComputer* m_sim = nullptr;
    CQvConfigInfo m_config;
    CQvConfigInfo* m_activeConfig = &m_config;  // the engine's configuration
    CQvTestLogger m_logger;
    CQvTestProgress m_progress;
    qvplat::QvEvent m_stop;
    std::unique_ptr<CQvUpdater> m_updater;
    CQvTestRunQuestions m_questions;
    std::unique_ptr<CQvUpdateRun> m_run;
};

}  // namespace scenario
