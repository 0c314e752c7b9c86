// The update run against emulated players in the simulated computer, the engine's own run as the
// window performs it: the player found and prepared, then for an options word the overall steps
// set, the volumes locked, UpdateDevice, the volumes unlocked. Each option word's log lines in
// order and the media afterwards: versions, the Janus header, the settings drive as it was, the
// protected files back and hidden, and a data volume that fsck.fat accepts. Then runs cut off by
// a disconnect after each step, and the next run putting back the settings and the protected
// files.
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "device/msc/QvUsbMscDev.h"
#include "emulator/QvEmuRules.h"
#include "foundation/QvResult.h"
#include "test_scenarios_support.h"

namespace {

using namespace scenario;
using qvemu::Family;
using qvemu::Mode;

// The lines of the update sequence and the data-area services (other lines, of the transport,
// the drives and the formatter, are left out).
std::uint32_t Le32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}

bool IsSequenceLine(const std::string& l) {
    static const std::set<std::string> kLines = {
        "Saving the Settings Drive to a file.", "Saving the HDS.", "Erasing entire media INCLUDING the Janus drive.",
        "Erasing entire media EXCEPT for the Janus drive.", "Setting Allocation Table.",
        "Restoring the Settings Drive from a file.", "Restoring the HDS.", "Sending Janus Init command.",
        "Sending DataStore Init command.", "Transferring 2nd Data drive content.", "  FAIL", " FAIL", " PASS", "  PASS",
        "  The player has no second data drive."};
    return kLines.count(l) || l.rfind(" Formatting Volume ", 0) == 0;
}

struct HdsFile {
    std::string path;  // below the volume root, '/'-separated
    std::string content;
    std::uint32_t attributes;
};

class UpdateScenario : public ScenarioTest {
protected:
    // A Heron player in updater mode, found and prepared as the Start search leaves it.
    void SetUpPlayer(std::uint64_t capacityMiB = 48, bool twoDataDrives = false) {
        qvsim::PlayerSetup setup;
        if (twoDataDrives) {
            // A product with a second data drive: the player's table and the configuration.
            setup.allocation = qvsim::ProductAllocation(true, Kit("updater.sb").size());
            setup.allocation.push_back({0, 0x1A, 8u * 1024 * 1024});
            std::vector<QvDriveTableEntry> table = {
                {"", "Data Drive", 0, 0x0A, 0},
                {"", "Janus Drive", 2, 0x0B, 0},
                {"", "Persistent Data", 2, 0x0C, 0},
                {"firmware.sb", "Application Image 1", 1, 0x50, 5120},
                {"firmware.sb", "Application Image 2", 1, 0x60, 5120},
                {"firmware.sb", "Application Image 3", 1, 0x70, 5120},
                {"updater.sb", "Updater", 1, 0xFF, 0},
                {"", "Data Drive 2", 0, 0x1A, 8192},
            };
            m_twoDriveConfig = std::make_unique<CQvConfigInfo>(table);
            m_twoDriveConfig->SetSwitchMethod(0);
            m_activeConfig = m_twoDriveConfig.get();
        }
        setup.family = Family::Heron;
        setup.mode = Mode::Updater;
        setup.firmwareFile = Kit("firmware-old.sb");
        setup.updaterFile = Kit("updater.sb");
        setup.capacityMiB = capacityMiB;
        MakePlayer(setup);
        Start();
        m_config.SetSwitchMethod(0);
        if (twoDataDrives) {
            ASSERT_EQ(m_sim->PlayerLetters(0).size(), 2u) << "the player shows one volume per data drive";
        }
        FillSettings();
        PutHdsFiles();
        ASSERT_EQ(m_updater->FindAndPrepareDevice(1), QV_OK);
        ASSERT_TRUE(m_updater->IsUpdaterMode());
    }

    void FillSettings() {
        m_sim->WithPlayer(0, [&](qvemu::Player& p) {
            const qvemu::DriveRecord* d = p.FindDriveByTag(0x0C);
            ASSERT_NE(d, nullptr);
            m_settings.resize(d->SizeBytes());
            for (std::size_t i = 0; i < m_settings.size(); ++i)
                m_settings[i] = static_cast<std::uint8_t>((i * 31 + i / 4096) & 0xFF);
            ASSERT_EQ(p.WriteDrive(0x0C, 0, m_settings.data(), m_settings.size()), 0);
        });
    }
    std::vector<std::uint8_t> ReadDrive(std::uint8_t tag, std::uint64_t offset = 0, std::size_t length = 0) {
        std::vector<std::uint8_t> out;
        m_sim->WithPlayer(0, [&](qvemu::Player& p) {
            const qvemu::DriveRecord* d = p.FindDriveByTag(tag);
            if (!d) return;
            out.resize(length ? length : d->SizeBytes() - offset);
            if (p.ReadDrive(tag, offset, out.data(), out.size()) != 0) out.clear();
        });
        return out;
    }

    std::string VolumeRoot() {
        const auto letters = m_sim->PlayerLetters(0);
        if (letters.empty()) return {};
        std::string host;
        if (g_globals.Storage().MapVolumePath(std::string(1, letters[0]) + ":\\", host) != 0) return {};
        return host;
    }
    void PutHdsFiles() {
        const std::string root = VolumeRoot();
        ASSERT_FALSE(root.empty());
        for (const HdsFile& f : AllFiles()) {
            fs::create_directories(fs::path(root + "/" + f.path).parent_path());
            std::ofstream(root + "/" + f.path, std::ios::binary) << f.content;
            ASSERT_EQ(g_globals.Storage().SetFileAttributes(root + "/" + f.path, f.attributes), 0) << f.path;
        }
    }
    static std::vector<HdsFile> ProtectedFiles() {
        return {{"a.hds", "licence A", qvplat::kAttrHidden | qvplat::kAttrArchive},
                // The pattern selects folders too: a folder named like the files is searched.
                {"LIC.hds/deep.hds/b.hds", "licence B", qvplat::kAttrHidden},
                {"c.HDS", "licence C", qvplat::kAttrHidden | qvplat::kAttrSystem}};
    }
    static std::vector<HdsFile> AllFiles() {
        auto files = ProtectedFiles();
        files.push_back({"visible.hds", "not protected", qvplat::kAttrArchive});
        files.push_back({"song.mp3", "music", qvplat::kAttrArchive});
        files.push_back({"Music/other.hds", "in a folder the pattern does not select", qvplat::kAttrHidden});
        return files;
    }

    // The run with this options word, as the window performs it once the word is decided.
    QvResult Run(std::uint16_t options) {
        m_logger.Clear();
        const QvResult r = m_run->PerformUpdate(options);
        ExpectNothingRefused(r == QV_OK);
        return r;
    }
    // The strict player refused nothing the program sent, from the search to the end of the run.
    // After a run cut off by an injected fault the player may have found nothing to boot: that
    // is the boot code's refusal, not one of the program's commands.
    void ExpectNothingRefused(bool runSucceeded) {
        m_sim->WithPlayer(0, [&](qvemu::Player& p) {
            qvemu::rules::Refusal why{};
            if (!p.LastRefusal(why)) return;
            const auto& rule = qvemu::rules::RuleOf(why);
            EXPECT_TRUE(!runSucceeded && rule.answer == qvemu::rules::Answer::NoBoot) << "refused: " << rule.what;
        });
    }
    std::vector<std::string> SequenceLines() const {
        std::vector<std::string> out;
        for (const std::string& l : m_logger.Lines())
            if (IsSequenceLine(l)) out.push_back(l);
        return out;
    }
    std::string FormatLine() {
        const auto letters = m_sim->PlayerLetters(0);
        std::uint8_t number = 0;
        m_sim->WithPlayer(0, [&](qvemu::Player& p) { number = p.FindDriveByTag(0x0A)->number; });
        return QvFormat(" Formatting Volume %c, Data Drive[0] on Logical Drive %d, tag: 0x0a", letters.at(0), number);
    }

    // The protected files on the volume, each with its content and attributes.
    void ExpectProtectedFilesBack() {
        const std::string root = VolumeRoot();
        ASSERT_FALSE(root.empty());
        for (const HdsFile& f : ProtectedFiles()) {
            SCOPED_TRACE(f.path);
            std::ifstream in(root + "/" + f.path, std::ios::binary);
            ASSERT_TRUE(in.good());
            std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(content, f.content);
            std::uint32_t attributes = 0;
            ASSERT_EQ(g_globals.Storage().GetFileAttributes(root + "/" + f.path, attributes), 0);
            EXPECT_TRUE(attributes & qvplat::kAttrHidden);
        }
        EXPECT_FALSE(fs::exists(KeptFolder() / "HDS"));
    }
    // A freshly formatted volume has none of the other files.
    void ExpectOnlyProtectedFiles() {
        const std::string root = VolumeRoot();
        EXPECT_FALSE(fs::exists(root + "/song.mp3"));
        EXPECT_FALSE(fs::exists(root + "/visible.hds"));
        EXPECT_FALSE(fs::exists(root + "/Music"));
    }

    // Exports the data volume (the first partition of the data drive) into an image file and
    // runs fsck.fat -n on it; returns its exit status and keeps its output.
    int FsckDataVolume(std::string& output) {
        const std::vector<std::uint8_t> s0 = ReadDrive(0x0A, 0, 512);
        if (s0.size() != 512) return -1;
        std::uint64_t driveBytes = 0;
        m_sim->WithPlayer(0, [&](qvemu::Player& p) { driveBytes = p.FindDriveByTag(0x0A)->SizeBytes(); });
        std::uint64_t start = 0;
        std::uint64_t count = driveBytes / 512;
        qvsim::ParsePartitionTable(s0.data(), driveBytes / 512, start, count);
        const fs::path image = m_root / "volume.img";
        {
            std::ofstream out(image, std::ios::binary);
            const std::size_t chunk = 1024 * 1024;
            for (std::uint64_t at = 0; at < count * 512; at += chunk) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, count * 512 - at));
                const std::vector<std::uint8_t> bytes = ReadDrive(0x0A, start * 512 + at, n);
                if (bytes.size() != n) return -1;
                out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(n));
            }
        }
        const std::string command = "fsck.fat -n '" + image.string() + "' 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) return -1;
        char buffer[512];
        output.clear();
        while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
        const int status = ::pclose(pipe);
        fs::remove(image);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string SecondVolumeRoot() {
        const auto letters = m_sim->PlayerLetters(0);
        if (letters.size() < 2) return {};
        std::string host;
        if (g_globals.Storage().MapVolumePath(std::string(1, letters[1]) + ":\\", host) != 0) return {};
        return host;
    }

    std::vector<std::uint8_t> m_settings;
    std::unique_ptr<CQvConfigInfo> m_twoDriveConfig;
};

// Each option word: the sequence lines in order, and what the player holds afterwards.
TEST_F(UpdateScenario, OptionWords) {
    struct Case {
        std::uint16_t options;
        std::vector<std::string> lines;  // "FORMAT" stands for the volume's format line
        bool firmwareWritten;
        bool formatted;
        bool hdsBack;
    };
    const std::string F = "FORMAT";
    const Case cases[] = {
        {0x0001, {}, true, false, false},
        {0x0002,
         {"Saving the Settings Drive to a file.", "Erasing entire media EXCEPT for the Janus drive.",
          "Setting Allocation Table.", "Restoring the Settings Drive from a file.", F, "  PASS"},
         false, true, false},
        {0x0003,
         {"Saving the Settings Drive to a file.", "Erasing entire media EXCEPT for the Janus drive.",
          "Setting Allocation Table.", "Restoring the Settings Drive from a file.", F, "  PASS"},
         true, true, false},
        {0x000F,
         {"Saving the Settings Drive to a file.", "Erasing entire media INCLUDING the Janus drive.",
          "Setting Allocation Table.", "Restoring the Settings Drive from a file.", F, "  PASS"},
         true, true, false},
        // A full erase does not save the protected files (they belong to the erased store);
        // the restore puts back only what this run saved, which is nothing.
        {0x0107,
         {"Saving the Settings Drive to a file.", "Erasing entire media INCLUDING the Janus drive.",
          "Setting Allocation Table.", "Restoring the Settings Drive from a file.", F, "  PASS", "Restoring the HDS."},
         true, true, false},
        {0x0112,
         {"Saving the Settings Drive to a file.", "Saving the HDS.", "Erasing entire media EXCEPT for the Janus drive.",
          "Setting Allocation Table.", "Restoring the Settings Drive from a file.", F, "  PASS", "Restoring the HDS.",
          "Transferring 2nd Data drive content.", "  The player has no second data drive."},
         false, true, true},
        {0x00C0, {"Sending Janus Init command.", " PASS", "Sending DataStore Init command.", " PASS"}, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QvFormat("options 0x%04X", c.options));
        TearDown();
        SetUp();
        SetUpPlayer();
        if (HasFatalFailure()) return;
        const std::vector<std::uint8_t> janusBefore = ReadDrive(0x0B, 0, 32);
        ASSERT_EQ(Run(c.options), QV_OK) << ::testing::PrintToString(m_logger.Lines());
        std::vector<std::string> wanted = c.lines;
        for (std::string& l : wanted)
            if (l == F) l = FormatLine();
        EXPECT_EQ(SequenceLines(), wanted);

        // Versions on the system drives: the new firmware's after a firmware write.
        const qvemu::Version3 expected = c.firmwareWritten ? qvemu::Version3{1, 2, 0} : qvemu::Version3{1, 0, 0};
        m_sim->WithPlayer(0, [&](qvemu::Player& p) {
            for (std::uint8_t tag : {0x50, 0x60, 0x70}) {
                const qvemu::DriveRecord* d = p.FindDriveByTag(tag);
                ASSERT_NE(d, nullptr);
                if (!c.firmwareWritten && (c.options & 0x0002)) continue;  // re-allocated, not written
                EXPECT_EQ(d->componentVersion, expected) << int{tag};
                EXPECT_EQ(d->productVersion, expected) << int{tag};
            }
            // A full erase leaves the protected store to be initialized by the second pass.
            EXPECT_EQ(p.JanusValid(), (c.options & 0x000C) == 0);
        });
        // The Janus header: rewritten after a full erase, kept otherwise.
        const std::vector<std::uint8_t> janus = ReadDrive(0x0B, 0, 32);
        ASSERT_EQ(janus.size(), 32u);
        if (c.options & 0x000C) {
            EXPECT_EQ(std::vector<std::uint8_t>(janus.begin(), janus.begin() + 16), std::vector<std::uint8_t>(16, 0));
            EXPECT_EQ(Le32(&janus[16]), qvemu::rules::kJanusMagic1);
            EXPECT_EQ(Le32(&janus[20]), qvemu::rules::kJanusMagic2);
        } else {
            EXPECT_EQ(janus, janusBefore);
        }
        // The settings drive holds what it held, and no copy is left behind.
        EXPECT_EQ(ReadDrive(0x0C) == m_settings, true);
        EXPECT_FALSE(fs::exists(KeptFolder() / "settings.bin"));
        if (c.hdsBack) {
            ExpectProtectedFilesBack();
        }
        if (c.formatted) {
            ExpectOnlyProtectedFiles();
            std::string fsck;
            EXPECT_EQ(FsckDataVolume(fsck), 0) << fsck;
        } else {
            EXPECT_TRUE(fs::exists(VolumeRoot() + "/song.mp3"));
        }
        if (c.options & 0x000C) {
            // The window's second pass initializes the store the erase removed.
            ASSERT_EQ(Run(0x00C0), QV_OK);
            m_sim->WithPlayer(0, [](qvemu::Player& p) { EXPECT_TRUE(p.JanusValid()); });
        }
    }
}

// The allocation request of the standard table, as the player receives and logs it.
TEST_F(UpdateScenario, AllocationRequestOfTheStandardTable) {
    SetUpPlayer();
    ASSERT_EQ(Run(0x0003), QV_OK);
    std::string request;
    for (const std::string& l : m_logger.Lines())
        if (l.rfind("  Number of drives: ", 0) == 0) request = l;
    ASSERT_FALSE(request.empty());
    std::vector<std::string> entries;
    std::size_t at = 0;
    while ((at = request.find("\n  entry[", at)) != std::string::npos) {
        const std::size_t end = request.find('\n', at + 1);
        entries.push_back(request.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1));
        at = at + 1;
    }
    EXPECT_EQ(request.substr(0, request.find('\n')), "  Number of drives: 6");
    ASSERT_EQ(entries.size(), 6u) << request;
    const char* const order[] = {"tag: 0x50, type: 1", "tag: 0x0a, type: 0", "tag: 0x0b, type: 2",
                                 "tag: 0x0c, type: 2", "tag: 0x60, type: 1", "tag: 0x70, type: 1"};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(entries[i].rfind(QvFormat("  entry[%d] %s, size: 0x", i, order[i]), 0), 0u) << entries[i];
    // The player's table holds the same drives afterwards.
    m_sim->WithPlayer(0, [](qvemu::Player& p) {
        for (std::uint8_t tag : {0x50, 0x0A, 0x0B, 0x0C, 0x60, 0x70}) EXPECT_NE(p.FindDriveByTag(tag), nullptr) << int{tag};
    });
}

// A run cut off by the player leaving the bus, at each step of the sequence in turn; the
// player is plugged in again, found, and the same run repeated: the settings drive and the
// protected files come back every time.
// A user who may not reach the data volume's files (mounting it takes a privilege the program
// was not given) cannot have its protected files saved: the run stops before the erase and says
// so, the files stay on the player, and a run with that access keeps them.
TEST_F(UpdateScenario, ProtectedFilesThatCannotBeReadStopTheRunBeforeTheErase) {
    SetUpPlayer();
    if (HasFatalFailure()) return;
    PutHdsFiles();
    if (HasFatalFailure()) return;
    const std::vector<std::uint8_t> before = ReadDrive(0x0A, 0, 0);
    m_sim->RefuseVolumeFiles(true);
    EXPECT_EQ(Run(0x0103), QV_E_NOT_ADMIN);
    EXPECT_EQ(Count(m_logger.Lines(), "Erasing entire media EXCEPT for the Janus drive."), 0);
    bool said = false;
    for (const std::string& l : m_logger.Lines()) said |= l.find("cannot be read") != std::string::npos;
    EXPECT_TRUE(said) << ::testing::PrintToString(m_logger.Lines());
    m_sim->RefuseVolumeFiles(false);
    EXPECT_EQ(ReadDrive(0x0A, 0, 0), before) << "the data drive changed";
    // Started again, as a user with that access.
    m_updater->CloseDevices();
    m_logger.Clear();
    ASSERT_EQ(m_updater->FindAndPrepareDevice(1), QV_OK) << ::testing::PrintToString(m_logger.Lines());
    ASSERT_EQ(Run(0x0103), QV_OK) << ::testing::PrintToString(m_logger.Lines());
    ExpectProtectedFilesBack();
}

TEST_F(UpdateScenario, InterruptedRunsLoseNeitherSettingsNorProtectedFiles) {
    const std::uint16_t options = 0x0103;
    // How many commands a whole run sends: a rule that never fires counts them.
    SetUpPlayer();
    if (HasFatalFailure()) return;
    AddFault("disconnect@100000000");
    ASSERT_EQ(Run(options), QV_OK);
    std::uint32_t total = 0;
    m_sim->WithPlayer(0, [&](qvemu::Player& p) { total = p.Faults().at(0).seen; });
    ASSERT_GT(total, 20u);

    // Named steps, and points spread over the whole run.
    std::vector<std::string> faults = {"disconnect:C1/07@1", "disconnect:C1/06@1", "disconnect:C1/2F@1",
                                       "disconnect:C1/23@1", "disconnect:C0/13@1", "disconnect:2A@1",
                                       "disconnect:28@2"};
    for (std::uint32_t k = 1; k < 16; ++k) faults.push_back(QvFormat("disconnect@%u", total * k / 16));
    std::set<std::string> cutAfter;  // the last sequence line before each cut
    for (const std::string& fault : faults) {
        SCOPED_TRACE(fault);
        TearDown();
        SetUp();
        SetUpPlayer();
        if (HasFatalFailure()) return;
        AddFault(fault);
        const QvResult first = Run(options);
        std::string last = "(start)";
        for (const std::string& l : SequenceLines())
            if (l != "  FAIL" && l != " FAIL" && l != "  PASS") last = l;
        cutAfter.insert(last);
        EXPECT_NE(first, QV_OK);
        EXPECT_FALSE(m_logger.Lines().empty());

        // Plugged in again; the Start search finds it and the run is repeated.
        m_updater->CloseDevices();
        ClearFaults();
        m_sim->WithPlayer(0, [](qvemu::Player& p) {
            p.Unplug();
            p.Plug();
        });
        m_sim->GetClock().SleepMs(5000);
        // What the cut left on the drives may not boot: that refusal is the test's doing.
        m_sim->WithPlayer(0, [](qvemu::Player& p) { p.ForgetRefusals(); });
        m_logger.Clear();
        ASSERT_EQ(m_updater->FindAndPrepareDevice(1), QV_OK) << ::testing::PrintToString(m_logger.Lines());
        ASSERT_TRUE(m_updater->IsUpdaterMode() || m_updater->IsHostlinkMode());
        ASSERT_EQ(Run(options), QV_OK) << ::testing::PrintToString(m_logger.Lines());
        EXPECT_TRUE(ReadDrive(0x0C) == m_settings);
        EXPECT_FALSE(fs::exists(KeptFolder() / "settings.bin"));
        ExpectProtectedFilesBack();
        std::string fsck;
        EXPECT_EQ(FsckDataVolume(fsck), 0) << fsck;
    }
    // The cuts fell after each step of the sequence.
    EXPECT_TRUE(std::any_of(cutAfter.begin(), cutAfter.end(),
                            [](const std::string& l) { return l.rfind(" Formatting Volume ", 0) == 0; }));
    for (const char* step : {"Saving the HDS.", "Erasing entire media EXCEPT for the Janus drive.",
                             "Setting Allocation Table.", "Restoring the Settings Drive from a file."})
        EXPECT_TRUE(cutAfter.count(step)) << step << " in " << ::testing::PrintToString(cutAfter);
}

// The settings copy cannot be written: the run stops before anything is erased.
TEST_F(UpdateScenario, SettingsSaveFailureStopsBeforeTheErase) {
    SetUpPlayer();
    if (HasFatalFailure()) return;
    // Something in the way of the file the copy is written to.
    fs::create_directories(KeptFolder() / "settings.bin.part" / "x");
    std::vector<std::uint8_t> tableBefore;
    m_sim->WithPlayer(0, [&](qvemu::Player& p) {
        for (const auto& d : p.Drives()) tableBefore.push_back(d.tag);
    });
    EXPECT_EQ(Run(0x0103), QV_E_WRITE_FIRMWARE_FILE);
    EXPECT_EQ(SequenceLines(), (std::vector<std::string>{"Saving the Settings Drive to a file.", "  FAIL"}));
    EXPECT_TRUE(ReadDrive(0x0C) == m_settings);
    EXPECT_TRUE(fs::exists(VolumeRoot() + "/song.mp3"));
    m_sim->WithPlayer(0, [&](qvemu::Player& p) {
        std::vector<std::uint8_t> tags;
        for (const auto& d : p.Drives()) tags.push_back(d.tag);
        EXPECT_EQ(tags, tableBefore);
        EXPECT_EQ(p.FindDriveByTag(0x50)->componentVersion, (qvemu::Version3{1, 0, 0}));
    });
}

// Two data volumes: a failed format of the first one is the run's result, and the second
// volume is still formatted; the "recover" folder's whole tree reaches the second volume.
TEST_F(UpdateScenario, TwoDataVolumes) {
    SetUpPlayer(64, true);
    if (HasFatalFailure()) return;
    fs::create_directories(m_work / "recover" / "Music" / "Live");
    std::ofstream(m_work / "recover" / "readme.txt") << "hello";
    std::ofstream(m_work / "recover" / "Music" / "a.mp3") << "tune a";
    std::ofstream(m_work / "recover" / "Music" / "Live" / "b.mp3") << "tune b";
    ASSERT_EQ(Run(0x0012), QV_OK) << ::testing::PrintToString(m_logger.Lines());
    const std::string second = SecondVolumeRoot();
    ASSERT_FALSE(second.empty());
    for (const char* f : {"readme.txt", "Music/a.mp3", "Music/Live/b.mp3"}) EXPECT_TRUE(fs::exists(second + "/" + f)) << f;
    EXPECT_EQ(Count(SequenceLines(), "  PASS"), 2);

}

// The first volume's disk cannot be locked for its format (another program holds it): that
// failure is the result, and the second volume is formatted all the same.
TEST_F(UpdateScenario, FirstVolumeFormatFailureIsReported) {
    SetUpPlayer(64, true);
    if (HasFatalFailure()) return;
    const auto letters = m_sim->PlayerLetters(0);
    ASSERT_EQ(letters.size(), 2u);
    m_logger.Clear();
    ASSERT_EQ(m_updater->LockVolumes(), QV_OK);
    CQvUsbMscDev* device = m_updater->GetMscDevice();
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->EraseMedia(1), QV_OK);
    ASSERT_EQ(device->WriteAllocationTable(), QV_OK);
    m_sim->SetVolumeBusy(letters[0], true);
    EXPECT_EQ(device->FormatDataDrives(), QV_E_LOCK);
    m_sim->SetVolumeBusy(letters[0], false);
    std::vector<std::string> results;
    for (const std::string& l : m_logger.Lines())
        if (l == "  PASS" || l == "  FAIL") results.push_back(l);
    EXPECT_EQ(results, (std::vector<std::string>{"  FAIL", "  PASS"}));
    m_updater->UnlockVolumes();
}

// A path that would not fit the program's path length is counted as not copied.
TEST_F(UpdateScenario, CopyFileTreeCountsAnOverlongPathAsNotCopied) {
    SetUpPlayer();
    if (HasFatalFailure()) return;
    const fs::path source = m_work / "tree";
    const std::string folder(200, 'f');
    fs::create_directories(source / folder);
    std::ofstream(source / folder / std::string(70, 'n')) << "too long once on the volume";
    std::ofstream(source / folder / "short.txt") << "fits";
    CQvUsbMscDev* device = m_updater->GetMscDevice();
    ASSERT_NE(device, nullptr);
    const std::string root = QvFormat("%c:\\", static_cast<char>(m_updater->GetDriveLetter()));
    EXPECT_EQ(device->CopyFileTree(source.string(), root, "*.*", true, true, 0xFFFFFFFFu), 2u);
    EXPECT_EQ(device->CopyFileTree(source.string(), root, "*.*", false, true, 0xFFFFFFFFu), 1u);
    EXPECT_TRUE(fs::exists(VolumeRoot() + "/" + folder + "/short.txt"));
    EXPECT_FALSE(fs::exists(VolumeRoot() + "/" + folder + "/" + std::string(70, 'n')));
}

// A run cut off after the copies were made: what it keeps on the host (the settings copy, the
// protected-files folder, its folders, files and attribute list) is its owner's only.
TEST_F(UpdateScenario, CopiesLeftOnTheHostAreTheOwnersOnly) {
    SetUpPlayer();
    if (HasFatalFailure()) return;
    AddFault("disconnect:C1/07@1");
    EXPECT_NE(Run(0x0103), QV_OK);
    const auto mode = [](const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; };
    const fs::path kept = KeptFolder();
    EXPECT_EQ(mode(StateFolder()), fs::perms(0700));
    EXPECT_EQ(mode(kept), fs::perms(0700));
    ASSERT_TRUE(fs::is_regular_file(kept / "settings.bin"));
    EXPECT_EQ(mode(kept / "settings.bin"), fs::perms(0600));
    EXPECT_EQ(mode(kept / "update.unfinished"), fs::perms(0600));
    ASSERT_TRUE(fs::is_directory(kept / "HDS"));
    EXPECT_EQ(mode(kept / "HDS"), fs::perms(0700));
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(kept / "HDS")) {
        SCOPED_TRACE(e.path().string());
        EXPECT_EQ(mode(e.path()), fs::perms(e.is_directory() ? 0700 : 0600));
        files += e.is_regular_file() ? 1 : 0;
    }
    // The three protected files and the attribute list beside each folder's copies.
    EXPECT_GE(files, ProtectedFiles().size() + 1);
}

}  // namespace
