// The fault sweep: for each main configuration of an update (a Heron player in hostlink mode with
// and without formatting, an Osprey player through HID recovery, a player that starts in MTP
// mode) and each class of fault (a disconnect, a device error at a vendor or a standard command,
// a corrupted reply of a data-in command, no return after a reset, short and never-completing
// recovery-class and HID writes, a vendor command or a READ(10) the player never answers), the
// fault is put at every event of its class in a whole run in turn (the count comes from a clean
// run); then another player, with settings and protected files of its own, is updated from the
// same folder on the same port, and then the failed player's own run follows on it, replugged.
// Every case must end with both of these runs complete, each player's settings drive byte for
// byte its own, every protected file back with its bytes and attributes, no run hanging, and no
// first run that ends with 0 unless it did everything a clean run does (or ended at one of the
// late steps the README lists, with its log line).
//
// The whole sweep runs in the `sweep` label (make sweep); the scenario label runs every
// kSampleStride-th case of it.
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "emulator/QvEmuRules.h"
#include "foundation/QvResult.h"
#include "test_scenarios_support.h"

namespace {

using namespace scenario;
using qvemu::Family;
using qvemu::Mode;

#ifdef QV_FULL_SWEEP
constexpr std::size_t kSampleStride = 1;
#else
constexpr std::size_t kSampleStride = 23;
#endif

// A run that takes longer than this (virtual time) counts as hung; the stop event then ends it.
constexpr std::uint64_t kHungAfterMs = 40ull * 60ull * 1000ull;

// The log lines of the late steps that may fail after the firmware was written and verified
// (README, "Late steps allowed to fail"). A first run that ends with 0 after a fault at one of
// them must show the line.
const char* const kLateStepLines[] = {
    "  The chip reset got no answer; the player boots the new firmware when it is reconnected.",
};

struct SweepConfig {
    const char* name;
    Family family;
    Mode mode;
    bool format;
};

const SweepConfig kConfigs[] = {
    {"heron-hostlink-format", Family::Heron, Mode::Hostlink, true},
    {"heron-hostlink", Family::Heron, Mode::Hostlink, false},
    {"osprey-hid-format", Family::Osprey, Mode::Hostlink, true},
    {"heron-mtp-format", Family::Heron, Mode::Mtp, true},
};

struct ProtectedFile {
    std::string path;
    std::string content;
    std::uint32_t attributes;
};

const std::vector<ProtectedFile>& Protected() {
    static const std::vector<ProtectedFile> files = {
        {"a.hds", "licence A", qvplat::kAttrHidden | qvplat::kAttrArchive},
        {"LIC.hds/deep.hds/b.hds", "licence B", qvplat::kAttrHidden},
        {"c.HDS", "licence C", qvplat::kAttrHidden | qvplat::kAttrSystem},
    };
    return files;
}

struct Tally {
    int cases = 0;
    int fired = 0;
    int recovered = 0;
    int lost = 0;
    int otherLost = 0;  // the other player's data, after its run between
    int hung = 0;
    int exitZeroAfterFault = 0;
    std::vector<std::string> failures;
};

class FaultSweep : public ScenarioTest {
protected:
    // Thousands of players are made and thrown away: in memory where the machine offers it, so
    // that the copies the run makes durable cost no disk flushes.
    std::string BaseFolder() const override {
        std::error_code ec;
        const fs::space_info room = fs::space("/dev/shm", ec);
        const bool usable = !ec && room.available >= 512ull * 1024 * 1024 && ::access("/dev/shm", W_OK) == 0;
        return usable ? "/dev/shm" : "/tmp";
    }
    void MakeSweepPlayer(const SweepConfig& c, const std::string& name = "p0") {
        qvsim::PlayerSetup setup;
        setup.family = c.family;
        setup.mode = c.mode;
        setup.firmwareFile = Kit("firmware-old.sb");
        setup.updaterFile = Kit("updater.sb");
        setup.capacityMiB = 40;
        // The product's table without an updater drive: a run keeps the table (and with it the
        // protected store) and formats, so the protected files go through their save and restore.
        setup.allocation = qvsim::ProductAllocation(false, 0);
        setup.port = "1-1";  // the other player is plugged into the same port
        MakePlayer(setup, name);
    }
    // Only this player is plugged in (the other one waits unplugged).
    void Switch(std::size_t to) {
        for (std::size_t i = 0; i < m_sim->PlayerCount(); ++i) {
            ClearFaults(i);
            m_sim->WithPlayer(i, [](qvemu::Player& p) { p.Unplug(); });
        }
        m_sim->WithPlayer(to, [](qvemu::Player& p) { p.Plug(); });
        m_sim->GetClock().SleepMs(5000);
        m_at = to;
    }
    // The content of a protected file on the player the sweep is at: each player's its own.
    std::string ContentOf(const ProtectedFile& f) const { return m_at == 0 ? f.content : f.content + " of the other"; }
    void StartSweep() {
        Start();
        m_config.SetSwitchMethod(1);  // the product's method, as the window sets it at every start
    }

    // Settings bytes and protected files (and a song) on a fresh player.
    void FillPlayer(const SweepConfig&) {
        std::vector<std::uint8_t>& settings = m_settings[m_at];
        const std::size_t seed = 7 + 4 * m_at;
        m_sim->WithPlayer(m_at, [&](qvemu::Player& p) {
            const qvemu::DriveRecord* d = p.FindDriveByTag(0x0C);
            ASSERT_NE(d, nullptr);
            settings.resize(d->SizeBytes());
            for (std::size_t i = 0; i < settings.size(); ++i)
                settings[i] = static_cast<std::uint8_t>((i * seed + i / 2048 + 3) & 0xFF);
            ASSERT_EQ(p.WriteDrive(0x0C, 0, settings.data(), settings.size()), 0);
        });
        const std::string root = VolumeRoot();
        ASSERT_FALSE(root.empty());
        for (const ProtectedFile& f : Protected()) {
            fs::create_directories(fs::path(root + "/" + f.path).parent_path());
            std::ofstream(root + "/" + f.path, std::ios::binary) << ContentOf(f);
            ASSERT_EQ(g_globals.Storage().SetFileAttributes(root + "/" + f.path, f.attributes), 0);
        }
        std::ofstream(root + "/song.mp3", std::ios::binary) << "music";
        ReleaseVolume();
    }

    // The files of the player's data volume: through its letter while it is a disk, else (an
    // MTP player) the simulated computer's view of the drive.
    std::string VolumeRoot() {
        const auto letters = m_sim->PlayerLetters(m_at);
        std::string host;
        if (!letters.empty()) {
            if (g_globals.Storage().MapVolumePath(std::string(1, letters[0]) + ":\\", host) != 0) return {};
            return host;
        }
        std::string image;
        m_sim->WithPlayer(m_at, [&](qvemu::Player& p) {
            if (const qvemu::DriveRecord* d = p.FindDriveByTag(0x0A)) image = d->imageId;
        });
        if (image.empty()) return {};
        host = m_sim->PlayerFolderPath(m_at) + "/views/" + image;
        std::error_code ec;
        fs::create_directories(host, ec);
        return host;
    }
    void ReleaseVolume() {
        const auto letters = m_sim->PlayerLetters(m_at);
        if (!letters.empty()) g_globals.Storage().ReleaseVolumePaths(letters[0]);
    }

    // What is wrong with the player's data (empty when nothing): the settings drive byte for
    // byte and every protected file by bytes and attributes.
    std::string DataProblems(const SweepConfig& c) {
        std::string problems;
        std::vector<std::uint8_t> settings;
        m_sim->WithPlayer(m_at, [&](qvemu::Player& p) {
            const qvemu::DriveRecord* d = p.FindDriveByTag(0x0C);
            if (!d) return;
            settings.resize(d->SizeBytes());
            if (p.ReadDrive(0x0C, 0, settings.data(), settings.size()) != 0) settings.clear();
        });
        if (settings != m_settings[m_at]) problems += " settings";
        const std::string root = VolumeRoot();
        if (root.empty()) {
            problems += " no-volume";
        } else {
            for (const ProtectedFile& f : Protected()) {
                std::ifstream in(root + "/" + f.path, std::ios::binary);
                const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                std::uint32_t attributes = 0;
                if (!in.good() && content.empty()) {
                    problems += " missing:" + f.path;
                    continue;
                }
                if (content != ContentOf(f)) problems += " content:" + f.path;
                if (g_globals.Storage().GetFileAttributes(root + "/" + f.path, attributes) != 0 ||
                    (attributes & ~qvplat::kAttrDirectory) != f.attributes)
                    problems += QvFormat(" attributes:%s=0x%x", f.path.c_str(), attributes);
            }
            ReleaseVolume();
        }
        (void)c;
        return problems;
    }

    // What a clean run leaves: the new firmware on the system drives, the protected store valid,
    // the player back in its application's mode.
    std::string StateProblems(const SweepConfig& c) {
        std::string problems;
        m_sim->WithPlayer(m_at, [&](qvemu::Player& p) {
            for (std::uint8_t tag : {0x50, 0x60, 0x70}) {
                const qvemu::DriveRecord* d = p.FindDriveByTag(tag);
                if (!d || !(d->componentVersion == qvemu::Version3{1, 2, 0})) problems += QvFormat(" version:0x%02x", tag);
            }
            if (!p.JanusValid()) problems += " janus";
        });
        const Mode expected = c.mode == Mode::Mtp ? Mode::Mtp : Mode::Hostlink;
        if (PlayerMode(m_at) != expected) problems += std::string(" mode:") + qvemu::ModeName(PlayerMode(m_at));
        return problems;
    }

    // A fresh engine (a new start of the program) over the same simulated computer.
    void NewEngine() {
        m_run.reset();
        m_updater = std::make_unique<CQvUpdater>(m_activeConfig);
        m_updater->SetLogger(&m_logger);
        m_updater->SetProgress(&m_progress);
        m_stop.Reset();
        m_updater->SetStopEvent(&m_stop);
    }

    // One run with the watchdog: a run that goes on past kHungAfterMs is stopped and reported.
    QvResult WatchedRun(const SweepConfig& c, bool& hung) {
        hung = false;
        m_logger.Clear();
        const std::uint64_t start = Now();
        m_sim->GetClock().SetTickHook([this, start, &hung] {
            m_sim->Pump();
            if (!hung && m_sim->GetClock().NowMs() - start > kHungAfterMs) {
                hung = true;
                m_stop.Set();
            }
        });
        WindowChoices choices;
        choices.formatChecked = c.format;
        const QvResult r = RunAsTheWindow(*m_updater, choices);
        m_sim->GetClock().SetTickHook([this] { m_sim->Pump(); });
        m_updater->CloseDevices();
        // The player finishes what it started (a reset) before anyone looks at it.
        m_sim->GetClock().SleepMs(10000);
        return r;
    }

    // How many events of each class a clean run has: rules that never fire count them.
    std::map<std::string, std::uint32_t> CountEvents(const SweepConfig& c, const std::vector<std::string>& counters) {
        TearDown();
        SetUp();
        m_at = 0;
        MakeSweepPlayer(c);
        StartSweep();
        FillPlayer(c);
        for (const std::string& rule : counters) AddFault(rule);
        bool hung = false;
        const QvResult r = WatchedRun(c, hung);
        EXPECT_EQ(r, QV_OK) << c.name << ": the clean run fails\n" << ::testing::PrintToString(m_logger.Lines());
        if (const char* dump = std::getenv("QV_SWEEP_LOG")) {
            std::ofstream out(dump);
            for (const std::string& l : m_logger.Lines()) out << l << "\n";
        }
        EXPECT_EQ(DataProblems(c), "") << c.name;
        EXPECT_EQ(StateProblems(c), "") << c.name;
        std::map<std::string, std::uint32_t> counts;
        m_sim->WithPlayer(0, [&](qvemu::Player& p) {
            for (std::size_t i = 0; i < counters.size() && i < p.Faults().size(); ++i)
                counts[counters[i]] = p.Faults()[i].seen;
        });
        return counts;
    }

    void RunCase(const SweepConfig& c, const std::string& fault, Tally& tally) {
        TearDown();
        SetUp();
        m_at = 0;
        MakeSweepPlayer(c, "p0");
        MakeSweepPlayer(c, "p1");
        StartSweep();
        Switch(1);
        FillPlayer(c);
        Switch(0);
        FillPlayer(c);
        if (HasFatalFailure()) return;
        AddFault(fault);
        ++tally.cases;
        bool hung1 = false;
        const QvResult first = WatchedRun(c, hung1);
        bool fired = false;
        m_sim->WithPlayer(0, [&](qvemu::Player& p) {
            const qvemu::FaultRule& f = p.Faults().at(0);
            fired = f.seen >= f.nth;
        });
        const std::vector<std::string> firstLog = m_logger.Lines();
        tally.fired += fired;
        std::string verdict;
        if (hung1) verdict += " first-run-hung";
        if (first == QV_OK && fired) {
            // Ended with 0 after the fault: it must have done everything a clean run does, or
            // ended at a late step the README allows, with its line.
            std::string problems = DataProblems(c) + StateProblems(c);
            bool allowed = false;
            for (const char* line : kLateStepLines) allowed |= Count(firstLog, line) > 0;
            // The run does not wait for the player after its last step, the chip reset.
            std::string last;
            for (const std::string& l : firstLog)
                if (l.rfind("    ", 0) != 0) last = l;
            if (fault.rfind("noreturn", 0) == 0 && problems == " mode:off" &&
                last == "Sending the ChipReset(0x31) command).")
                allowed = true;
            if (!problems.empty() && !allowed) {
                verdict += " exit-0-after-fault:" + problems;
                ++tally.exitZeroAfterFault;
            }
        }

        // Another player, from the same folder on the same port, before the failed one is back:
        // it ends with its own data, whatever the failed run left on the host.
        Switch(1);
        NewEngine();
        bool hungOther = false;
        const QvResult other = WatchedRun(c, hungOther);
        if (hungOther) verdict += " other-run-hung";
        const std::string otherLost = DataProblems(c);
        if (!otherLost.empty()) verdict += " other-player-lost:" + otherLost;
        if (other != QV_OK) verdict += QvFormat(" other-run=%d", other);
        if (!otherLost.empty()) ++tally.otherLost;

        Switch(0);
        NewEngine();
        bool hung2 = false;
        const QvResult second = WatchedRun(c, hung2);
        if (hung2) verdict += " second-run-hung";
        const std::string lost = DataProblems(c);
        if (!lost.empty()) verdict += " lost:" + lost;
        if (second != QV_OK) verdict += QvFormat(" second-run=%d", second);
        if (hung1 || hung2 || hungOther) ++tally.hung;
        if (!lost.empty()) ++tally.lost;
        if (second == QV_OK && lost.empty() && !hung2 && other == QV_OK && otherLost.empty() && !hungOther)
            ++tally.recovered;
        if (!verdict.empty()) {
            std::string text = QvFormat("%s %s (first run %d):%s", c.name, fault.c_str(), first, verdict.c_str());
            std::string tail;
            const std::size_t from = firstLog.size() > 14 ? firstLog.size() - 14 : 0;
            for (std::size_t i = from; i < firstLog.size(); ++i) tail += "\n      " + firstLog[i];
            tally.failures.push_back(text + tail);
        }
    }

    std::vector<std::uint8_t> m_settings[2];
    std::size_t m_at = 0;  // the player the sweep looks at
};

std::string Hex(int v) { return QvFormat("%02X", v); }

#ifdef QV_FULL_SWEEP
TEST_F(FaultSweep, EveryFaultAtEveryCommandIsRecovered) {
#else
TEST_F(FaultSweep, SampleOfTheFaultsIsRecovered) {
#endif
    // The standard commands the program sends.
    const int kStandard[] = {0x00, 0x03, 0x12, 0x1A, 0x25, 0x28, 0x2A};
    // The classes; counters are rules that never fire, in the same order.
    struct Class {
        std::string name;
        std::string counter;
        std::string (*make)(const std::string& prefix, std::uint32_t n);
        std::string prefix;
    };
    auto plain = [](const std::string& prefix, std::uint32_t n) { return QvFormat("%s@%u", prefix.c_str(), n); };
    auto error = [](const std::string& prefix, std::uint32_t n) {
        return QvFormat("%s@%u=0x%04X", prefix.c_str(), n, qvemu::rules::kErrWriteFailure);
    };
    std::vector<Class> classes = {
        {"disconnect", "disconnect@999999999", plain, "disconnect"},
        {"error-C0", "error:C0@999999999=0x0107", error, "error:C0"},
        {"error-C1", "error:C1@999999999=0x0107", error, "error:C1"},
        {"corrupt", "corrupt@999999999", plain, "corrupt"},
        {"noreturn", "noreturn@999999999", plain, "noreturn"},
        {"recovery-short", "recovery-short@999999999", plain, "recovery-short"},
        {"recovery-never", "recovery-never@999999999", plain, "recovery-never"},
        {"hid-short", "hid-short@999999999", plain, "hid-short"},
        {"hid-never", "hid-never@999999999", plain, "hid-never"},
        {"hang-C1", "hang:C1@999999999", plain, "hang:C1"},
        {"hang-28", "hang:28@999999999", plain, "hang:28"},
    };
    for (int op : kStandard)
        classes.push_back({"error-" + Hex(op), "error:" + Hex(op) + "@999999999=0x0107", error, "error:" + Hex(op)});

    Tally total;
    std::size_t index = 0;
    for (const SweepConfig& c : kConfigs) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> counters;
        for (const Class& k : classes) counters.push_back(k.counter);
        const auto counts = CountEvents(c, counters);
        if (HasFailure()) return;
        std::string figures;
        for (const Class& k : classes) {
            const std::uint32_t n = counts.count(k.counter) ? counts.at(k.counter) : 0;
            figures += QvFormat(" %s=%u", k.name.c_str(), n);
            for (std::uint32_t i = 1; i <= n; ++i, ++index) {
                if (index % kSampleStride != 0) continue;
                RunCase(c, k.make(k.prefix, i), total);
                if (HasFatalFailure()) return;
            }
        }
        std::printf("[ sweep    ] %s events:%s\n", c.name, figures.c_str());
    }
    std::printf("[ sweep    ] cases %d (fault fired in %d): recovered %d, lost %d, other player lost %d, hung %d, "
                "exit 0 after a fault %d\n",
                total.cases, total.fired, total.recovered, total.lost, total.otherLost, total.hung,
                total.exitZeroAfterFault);
    std::string all;
    for (const std::string& f : total.failures) all += "\n  " + f;
    EXPECT_TRUE(total.failures.empty()) << total.failures.size() << " cases failed:" << all;
    EXPECT_EQ(total.recovered, total.cases);
    EXPECT_GT(total.cases, 0);
}

}  // namespace
