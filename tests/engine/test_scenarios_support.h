// The engine against the simulated computer: players created in a temporary folder from the
// sample firmware kit, the kit's firmware files in the current folder, and the engine wired
// to a recording logger and progress, as the window wires it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/QvConfigInfo.h"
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

// One Start run as the window performs it, after the scan the window makes when it opens:
// the scan (which switches the player), then the Start search, the options the window decides,
// the locked volumes, UpdateDevice, the second pass after a full erase, the unlock and the chip
// reset. Returns what the program's exit status is made from (0, or the run's code); `options`
// receives the options word.
inline QvResult RunAsTheWindow(CQvUpdater& updater, CQvConfigInfo& config, const WindowChoices& c,
                               std::uint16_t* optionsOut = nullptr) {
    using namespace QvUpdateOption;
    if (optionsOut) *optionsOut = 0;
    // The scan when the window opens: Start is enabled only with a usable device.
    updater.FindAndPrepareDevice(0);
    const bool usable = updater.HasUsableDevice();
    if (updater.GetDeviceMode() != DeviceModeNone) updater.CloseDevices();
    if (!usable) return QV_E_RECONNECT_TO_UPDATE;

    // The options.
    QvResult r = updater.FindAndPrepareDevice(1);
    if (r != QV_OK) return r;
    if (!updater.HasUsableDevice()) return QV_E_RECONNECT_TO_UPDATE;
    r = updater.PrepareAllocationSizes();
    if (r != QV_OK) return r;
    bool boxChecked = !c.minimal && c.formatChecked;
    std::uint16_t options = Firmware;
    if (c.fullEraseChecked) {
        options |= FullErase | EraseRequired;
    } else {
        bool corrupt = false;
        updater.GetJanusStatus(corrupt);
        if (corrupt) {
            options |= FullErase | EraseRequired;
            if (!boxChecked) {
                if (!c.defaults) return QV_OK;
                boxChecked = !c.minimal;
            }
        } else {
            int needed = 0;
            r = updater.IsAllocationNeeded(needed);
            if (r != QV_OK) return r;
            if (needed) options |= EraseRequired;
        }
    }
    if (options & (FullErase | EraseRequired)) {
        if (c.minimal || boxChecked || c.defaults)
            options |= Format;
        else
            return QV_OK;
    } else if (boxChecked) {
        options |= Format;
    }
    if ((options & Format) && c.recover2dd) options |= SecondDataDrive;
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    updater.GetProtocolVersion(major, minor);
    if (major < 6) {
        if (options & (FullErase | EraseRequired)) options |= KeepHds | JanusInit;
        if (options & Format) options |= KeepHds | DataStoreInit;
    } else if (config.m_firmwareFlags.load() & 0x0100) {
        options |= KeepHds;
    }
    if (optionsOut) *optionsOut = options;

    // The update.
    updater.SetOverallSteps(options);
    r = updater.LockVolumes();
    if (r != QV_OK) {
        updater.UnlockVolumes();
    } else {
        r = updater.UpdateDevice(options);
        if (r == QV_OK && (options & (FullErase | EraseRequired)) && major >= 6 &&
            (config.m_firmwareFlags.load() & 0x0100)) {
            updater.ResetToUpdater();
            qvplat::IClock& clock = g_globals.Clock();
            const std::uint64_t start = clock.NowMs();
            while (!updater.IsUpdaterMode()) {
                clock.SleepMs(500);
                if (clock.NowMs() - start > 180000) {
                    r = QV_E_DEVICE_TIMEOUT;
                    break;
                }
                r = updater.FindAndPrepareDevice(1);
            }
            if (updater.IsUpdaterMode()) {
                updater.GetProtocolVersion(major, minor);
                if (minor == 1) {
                    options = JanusInit | DataStoreInit;
                    r = updater.UpdateDevice(options);
                }
            }
        }
        updater.UnlockVolumes();
    }

    // The end of Start: the chip ID is read, and the chip reset.
    std::uint16_t chipId = 0xFFFF;
    if (updater.GetChipMajorRevId(chipId) != QV_OK) chipId = 0xFFFF;
    if (options != 0) {
        const QvResult reset = updater.ChipReset();
        if (reset != QV_OK && r == QV_OK) r = reset;
    }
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

    // Installs the simulated computer over the players made so far, and a fresh engine.
    void Start() {
        auto sim = std::make_unique<qvsim::SimComputer>(m_players.string(), m_options);
        m_sim = sim.get();
        g_globals.SetBackend(std::move(sim));
        m_updater = std::make_unique<CQvUpdater>(m_activeConfig);
        m_updater->SetLogger(&m_logger);
        m_updater->SetProgress(&m_progress);
        m_updater->SetStopEvent(&m_stop);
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
};

}  // namespace scenario
