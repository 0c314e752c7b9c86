// Faults that used to lose a player's settings or protected files, or report a skipped step as
// done, each as the whole run meets it on an emulated player (the run as the window performs
// it, in virtual time): the settings copy, the protocol version, copies left by an earlier run,
// the check of each protected file, a full erase after a cut at the allocation, a corrupted
// Janus status, the allocation that does not fit, the chip reset; and two edges of the search
// and the allocation check.
#include <algorithm>
#include <functional>

#include "QvMkfw.h"
#include "emulator/QvEmuRules.h"
#include "foundation/QvResult.h"
#include "test_scenarios_support.h"

namespace {

using namespace scenario;
using qvemu::Family;
using qvemu::Mode;

// Passes every line on to the scenario's logger, and once a chosen line has gone by runs an
// action (on the engine's thread, between two of its steps).
class OnLineLogger : public CQvBaseToLogger {
public:
    OnLineLogger(CQvTestLogger& to, std::string line, std::function<void()> action)
        : CQvBaseToLogger("OnLineLogger"), m_to(to), m_line(std::move(line)), m_action(std::move(action)) {}
    QvResult Log(const std::string& text) override {
        m_to.Log(text);
        if (text == m_line && m_action) std::exchange(m_action, nullptr)();
        return 0;
    }

private:
    CQvTestLogger& m_to;
    std::string m_line;
    std::function<void()> m_action;
};

struct Hds {
    std::string path;
    std::string content;
    std::uint32_t attributes;
};

class FaultScenario : public ScenarioTest {
protected:
    // A Heron player in hostlink mode with the product's table (no updater drive, so a run
    // formats without a full erase), its settings drive filled, three protected files and a song.
    void SetUpPlayer(const std::vector<std::uint8_t>& firmware = {}, bool productTable = true) {
        qvsim::PlayerSetup setup;
        setup.family = Family::Heron;
        setup.mode = Mode::Hostlink;
        setup.firmwareFile = firmware.empty() ? Kit("firmware-old.sb") : firmware;
        setup.updaterFile = Kit("updater.sb");
        setup.capacityMiB = productTable ? 40 : 0;
        if (productTable) setup.allocation = qvsim::ProductAllocation(false, 0);
        MakePlayer(setup);
        Start();
        m_config.SetSwitchMethod(1);
        FillSettings(7);
        for (const Hds& f : Files()) PutFile(f);
        PutFile({"song.mp3", "music", qvplat::kAttrArchive});  // gone only when the volume is formatted
    }
    static std::vector<Hds> Files() {
        return {{"a.hds", "licence A", qvplat::kAttrHidden | qvplat::kAttrArchive},
                {"LIC.hds/deep.hds/b.hds", "licence B", qvplat::kAttrHidden},
                {"c.HDS", "licence C", qvplat::kAttrHidden | qvplat::kAttrSystem}};
    }
    void FillSettings(int seed) {
        m_sim->WithPlayer(0, [&](qvemu::Player& p) {
            const qvemu::DriveRecord* d = p.FindDriveByTag(0x0C);
            ASSERT_NE(d, nullptr);
            m_settings.resize(d->SizeBytes());
            for (std::size_t i = 0; i < m_settings.size(); ++i)
                m_settings[i] = static_cast<std::uint8_t>((i * seed + i / 4096) & 0xFF);
            ASSERT_EQ(p.WriteDrive(0x0C, 0, m_settings.data(), m_settings.size()), 0);
        });
    }
    std::vector<std::uint8_t> Settings() {
        std::vector<std::uint8_t> out;
        m_sim->WithPlayer(0, [&](qvemu::Player& p) {
            const qvemu::DriveRecord* d = p.FindDriveByTag(0x0C);
            if (!d) return;
            out.resize(d->SizeBytes());
            if (p.ReadDrive(0x0C, 0, out.data(), out.size()) != 0) out.clear();
        });
        return out;
    }
    std::string Root() {
        const auto letters = m_sim->PlayerLetters(0);
        std::string host;
        if (letters.empty() || g_globals.Storage().MapVolumePath(std::string(1, letters[0]) + ":\\", host) != 0)
            return {};
        return host;
    }
    void PutFile(const Hds& f) {
        const std::string root = Root();
        ASSERT_FALSE(root.empty());
        fs::create_directories(fs::path(root + "/" + f.path).parent_path());
        std::ofstream(root + "/" + f.path, std::ios::binary) << f.content;
        ASSERT_EQ(g_globals.Storage().SetFileAttributes(root + "/" + f.path, f.attributes), 0);
        g_globals.Storage().ReleaseVolumePaths(m_sim->PlayerLetters(0).at(0));
    }
    // The file's content on the player, or "(none)".
    std::string FileOnPlayer(const std::string& path, std::uint32_t* attributes = nullptr) {
        const std::string root = Root();
        if (root.empty()) return "(no volume)";
        std::ifstream in(root + "/" + path, std::ios::binary);
        std::string content = in ? std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())
                                 : std::string("(none)");
        if (attributes) g_globals.Storage().GetFileAttributes(root + "/" + path, *attributes);
        g_globals.Storage().ReleaseVolumePaths(m_sim->PlayerLetters(0).at(0));
        return content;
    }
    void ExpectFilesBack(const std::vector<Hds>& files) {
        for (const Hds& f : files) {
            std::uint32_t attributes = 0;
            EXPECT_EQ(FileOnPlayer(f.path, &attributes), f.content) << f.path;
            EXPECT_EQ(attributes & ~qvplat::kAttrDirectory, f.attributes) << f.path;
        }
    }

    // A whole run with /format (and default answers), the player's log kept.
    QvResult WindowRun(bool format = true) {
        m_logger.Clear();
        WindowChoices choices;
        choices.formatChecked = format;
        const QvResult r = RunAsTheWindow(*m_updater, choices, &m_options);
        m_updater->CloseDevices();
        m_sim->GetClock().SleepMs(10000);
        return r;
    }
    // The player plugged in again and the program started anew.
    void Restart() {
        ClearFaults();
        m_sim->WithPlayer(0, [](qvemu::Player& p) {
            p.Unplug();
            p.Plug();
        });
        m_sim->GetClock().SleepMs(5000);
        m_run.reset();
        m_updater = std::make_unique<CQvUpdater>(m_activeConfig);
        m_updater->SetLogger(&m_logger);
        m_updater->SetProgress(&m_progress);
        m_updater->SetStopEvent(&m_stop);
    }
    std::uint32_t Seen(std::size_t rule) {
        std::uint32_t n = 0;
        m_sim->WithPlayer(0, [&](qvemu::Player& p) { n = p.Faults().at(rule).seen; });
        return n;
    }
    std::string Log() const {
        std::string all;
        for (const std::string& l : m_logger.Lines())
            if (l.rfind("    ", 0) != 0) all += "\n  " + l;
        return all;
    }

    std::vector<std::uint8_t> m_settings;
    std::uint16_t m_options = 0;
};

// 1. One corrupted reply among the reads of the settings drive is found by the second read and
// read a third time; reads that keep disagreeing stop the run before the erase.
TEST_F(FaultScenario, SettingsCopyIsTakenFromTwoAgreeingReads) {
    SetUpPlayer();
    // The settings drive is the first drive read sector by sector in the run: 16 reads of 64 KiB.
    AddFault("corrupt:C0/13@5");
    ASSERT_EQ(WindowRun(), QV_OK) << Log();
    EXPECT_TRUE(m_logger.Contains("  The two reads of the Settings Drive differ; reading it a third time.")) << Log();
    EXPECT_TRUE(Settings() == m_settings) << "the settings drive holds what it held";
    ExpectFilesBack(Files());

    TearDown();
    SetUp();
    SetUpPlayer();
    // Every chunk of the second read differs from the first and the third read: no two agree.
    AddFault("corrupt:C0/13@16x17");
    EXPECT_EQ(WindowRun(), QV_E_VERIFY_FAILED) << Log();
    EXPECT_TRUE(InOrder(m_logger.Lines(), {"Saving the Settings Drive to a file.",
                                           "  The reads of the Settings Drive keep differing; nothing was erased.",
                                           "  FAIL"}));
    EXPECT_FALSE(m_logger.Contains("Erasing entire media EXCEPT for the Janus drive."));
    EXPECT_TRUE(Settings() == m_settings);
    EXPECT_EQ(FileOnPlayer("song.mp3"), "music") << "the volume is as it was";
    ExpectFilesBack(Files());
}

// 1b. The same disagreement when the drive is read back after the copy went onto the erased
// player: the run fails, and the log says that the copy is kept and where (not that nothing was
// erased); the next run puts it back.
TEST_F(FaultScenario, SettingsReadBackThatKeepsDifferingKeepsTheCopy) {
    SetUpPlayer();
    OnLineLogger logger(m_logger, "Restoring the Settings Drive from a file.",
                        [&] { AddFault("corrupt:C0/13@16x17"); });
    m_updater->SetLogger(&logger);
    EXPECT_EQ(WindowRun(), QV_E_VERIFY_FAILED) << Log();
    EXPECT_FALSE(m_logger.Contains("  The reads of the Settings Drive keep differing; nothing was erased.")) << Log();
    const std::string prefix = "  The reads of the Settings Drive keep differing; the copy is kept in ";
    const std::string suffix = " for the next run.";
    const auto lines = m_logger.LinesStartingWith(prefix);
    ASSERT_EQ(lines.size(), 1u) << Log();
    ASSERT_GT(lines[0].size(), prefix.size() + suffix.size());
    ASSERT_EQ(lines[0].substr(lines[0].size() - suffix.size()), suffix);
    const std::string copy = lines[0].substr(prefix.size(), lines[0].size() - prefix.size() - suffix.size());
    std::vector<std::uint8_t> kept;
    std::string error;
    ASSERT_TRUE(qvsim::ReadWholeFile(copy, kept, error)) << error;
    EXPECT_TRUE(kept == m_settings) << "the copy named is the player's settings";

    Restart();
    EXPECT_EQ(WindowRun(), QV_OK) << Log();
    EXPECT_TRUE(Settings() == m_settings);
    ExpectFilesBack(Files());
}

// 2. A failed protocol query in the middle of the run (the volume search of the lock asks it
// again) no longer makes the player protocol 0: the protected files are saved, the DataStore
// command is really sent before " PASS" is logged.
TEST_F(FaultScenario, FailedProtocolQueryDoesNotTurnProtectionOff) {
    SetUpPlayer();
    m_config.SetSwitchMethod(0);
    // A player already in updater mode: the run's first volume search is the one of the lock.
    m_sim->WithPlayer(0, [](qvemu::Player& p) { p.BootNow(qvemu::Player::BootSource::Recovery); });
    ASSERT_EQ(m_updater->FindAndPrepareDevice(0), QV_OK);
    ASSERT_TRUE(m_updater->IsUpdaterMode());
    ASSERT_EQ(m_updater->PrepareAllocationSizes(), QV_OK);
    AddFault("error:C0/00@1x2=0x0107");  // the major and the minor query of the lock's search
    AddFault("error:C1/43@999=0x0107");  // counts the DataStore commands
    m_logger.Clear();
    ASSERT_EQ(m_updater->LockVolumes(), QV_OK);
    EXPECT_EQ(m_updater->UpdateDevice(0x0183), QV_OK) << Log();
    m_updater->UnlockVolumes();
    EXPECT_EQ(Seen(1), 1u) << "the DataStore command was sent";
    EXPECT_TRUE(InOrder(m_logger.Lines(), {"Saving the HDS.", "Erasing entire media EXCEPT for the Janus drive.",
                                           "Restoring the HDS.", "Sending DataStore Init command.", " PASS"}));
    ExpectFilesBack(Files());
    EXPECT_TRUE(Settings() == m_settings);

    // At the open, a player that does not tell its protocol is not found as protocol 0; the
    // next search round finds it.
    m_updater->CloseDevices();
    ClearFaults();
    // The open counts the volumes first (two queries), then searches the first one again.
    AddFault("error:C0/00@3=0x0107");
    m_logger.Clear();
    EXPECT_NE(m_updater->FindMscDevice(3), QV_OK);
    EXPECT_TRUE(m_logger.Contains("  The player did not report its protocol version."));
    EXPECT_EQ(m_updater->FindAndPrepareDevice(1), QV_OK);
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    m_updater->GetProtocolVersion(major, minor);
    EXPECT_EQ(major, 4);
}

// 3. The copies of a run that stopped before erasing anything (the player refused the erase) are
// set aside: the settings the user changed afterwards, and a protected file changed since, are
// not overwritten with the old copy.
TEST_F(FaultScenario, CopiesOfARunThatErasedNothingAreNotRestored) {
    SetUpPlayer();
    AddFault("error:C1/07@1=0x0107");
    EXPECT_EQ(WindowRun(), QV_E_SCSI_COMMAND) << Log();
    const fs::path kept = KeptFolder();
    ASSERT_TRUE(fs::exists(kept / "settings.bin"));
    EXPECT_FALSE(fs::exists(kept / "update.unfinished")) << "the refused erase erased nothing";

    // The user changes the settings and gets a newer licence.
    Restart();
    FillSettings(13);
    const Hds newer{"a.hds", "licence A, renewed", qvplat::kAttrHidden | qvplat::kAttrArchive};
    PutFile(newer);
    ASSERT_EQ(WindowRun(), QV_OK) << Log();
    EXPECT_TRUE(Settings() == m_settings) << "the newer settings stay";
    ExpectFilesBack({newer, Files()[1], Files()[2]});
    EXPECT_TRUE(fs::exists(kept / "settings.bin.unrestored-1"));
    EXPECT_TRUE(fs::exists(kept / "HDS.unrestored-1"));
    EXPECT_FALSE(fs::exists(kept / "settings.bin"));
}

// 4. Every protected file is checked by name, size and content before the erase: one that could
// not be copied is not hidden by a leftover copy of another file.
TEST_F(FaultScenario, EachProtectedFileIsCheckedBeforeTheErase) {
    SetUpPlayer();
    // A run cut at the erase command: its copies (a, b, c) are kept as the last good ones.
    AddFault("disconnect:C1/07@1");
    EXPECT_NE(WindowRun(), QV_OK);
    const fs::path kept = KeptFolder();
    ASSERT_TRUE(fs::exists(kept / "HDS" / "c.HDS"));
    ASSERT_TRUE(fs::exists(kept / "update.unfinished"));

    // Meanwhile c.HDS went and new.hds arrived; new.hds cannot be copied (its name is taken in
    // the local folder): three files there, three on the player, but new.hds has no copy.
    Restart();
    {
        const std::string root = Root();
        ASSERT_FALSE(root.empty());
        fs::remove(root + "/c.HDS");
        g_globals.Storage().ReleaseVolumePaths(m_sim->PlayerLetters(0).at(0));
    }
    const Hds added{"new.hds", "licence N", qvplat::kAttrHidden};
    PutFile(added);
    fs::create_directories(kept / "HDS" / "new.hds" / "x");
    EXPECT_EQ(WindowRun(), QV_E_WRITE_FIRMWARE_FILE) << Log();
    EXPECT_TRUE(m_logger.Contains("  The protected file new.hds could not be saved to " + (kept / "HDS").string() + "."))
        << Log();
    EXPECT_FALSE(m_logger.Contains("Erasing entire media EXCEPT for the Janus drive."));
    EXPECT_EQ(FileOnPlayer("new.hds"), "licence N");
    EXPECT_EQ(FileOnPlayer("song.mp3"), "music");
    EXPECT_TRUE(Settings() == m_settings);
}

// 5. A run cut at the allocation leaves an empty table; the next run erases fully and puts back
// the protected files the unfinished run saved.
TEST_F(FaultScenario, FullEraseAfterACutAtTheAllocationRestoresTheProtectedFiles) {
    for (const char* fault : {"disconnect:C1/06@1", "error:C1/06@1=0x0205"}) {
        SCOPED_TRACE(fault);
        TearDown();
        SetUp();
        SetUpPlayer();
        AddFault(fault);
        EXPECT_NE(WindowRun(), QV_OK);
        m_sim->WithPlayer(0, [](qvemu::Player& p) { EXPECT_TRUE(p.Drives().size() <= 1u); });
        Restart();
        ASSERT_EQ(WindowRun(), QV_OK) << Log();
        EXPECT_TRUE(m_options & QvUpdateOption::EraseRequired) << "the empty table asks for a full erase";
        EXPECT_TRUE(m_logger.Contains("Erasing entire media INCLUDING the Janus drive."));
        ExpectFilesBack(Files());
        EXPECT_TRUE(Settings() == m_settings);
        EXPECT_FALSE(fs::exists(KeptFolder() / "HDS"));
        EXPECT_FALSE(fs::exists(KeptFolder() / "update.unfinished"));
    }
}

// 6. One corrupted Janus status reply does not erase the whole media: the status is asked again
// and the run acts on two agreeing answers.
TEST_F(FaultScenario, OneCorruptedJanusStatusDoesNotEraseEverything) {
    SetUpPlayer();
    AddFault("corrupt:C0/40@1");
    ASSERT_EQ(WindowRun(), QV_OK) << Log();
    EXPECT_EQ(m_options & QvUpdateOption::FullErase, 0);
    EXPECT_TRUE(m_logger.Contains("  The two Janus status answers differ; asking a third time."));
    EXPECT_TRUE(m_logger.Contains("Erasing entire media EXCEPT for the Janus drive."));
    ExpectFilesBack(Files());
    m_sim->WithPlayer(0, [](qvemu::Player& p) { EXPECT_TRUE(p.JanusValid()); });

    // A store that is really broken still answers so twice, and is erased and initialized.
    TearDown();
    SetUp();
    qvsim::PlayerSetup setup;
    setup.mode = Mode::Hostlink;
    setup.firmwareFile = Kit("firmware-old.sb");
    setup.updaterFile = Kit("updater.sb");
    setup.capacityMiB = 40;
    setup.allocation = qvsim::ProductAllocation(false, 0);
    setup.janusCorrupt = true;
    MakePlayer(setup);
    Start();
    m_config.SetSwitchMethod(1);
    ASSERT_EQ(WindowRun(), QV_OK) << Log();
    EXPECT_TRUE(m_options & QvUpdateOption::FullErase);
    m_sim->WithPlayer(0, [](qvemu::Player& p) { EXPECT_TRUE(p.JanusValid()); });
}

// 7. The chip reset is a step like the others: refused, it is the run's result (the player was
// left in updater mode); a player that left the bus during it is one of the late steps the
// README lets pass, with its line.
TEST_F(FaultScenario, ChipResetFailureIsReported) {
    SetUpPlayer();
    AddFault("error:C1/31@1=0x0107");
    EXPECT_EQ(WindowRun(), QV_E_SCSI_COMMAND) << Log();
    EXPECT_EQ(PlayerMode(), Mode::Updater);

    TearDown();
    SetUp();
    SetUpPlayer();
    AddFault("disconnect:C1/31@1");
    EXPECT_EQ(WindowRun(), QV_OK) << Log();
    EXPECT_TRUE(
        m_logger.Contains("  The chip reset got no answer; the player boots the new firmware when it is reconnected."));
    Restart();
    EXPECT_EQ(PlayerMode(), Mode::Hostlink);
    m_sim->WithPlayer(0, [](qvemu::Player& p) {
        EXPECT_EQ(p.FindDriveByTag(0x50)->componentVersion, (qvemu::Version3{1, 2, 0}));
    });
    ExpectFilesBack(Files());

    // After a run whose firmware write failed, a reset that got no answer promises nothing of
    // the new firmware.
    TearDown();
    SetUp();
    SetUpPlayer();
    AddFault("error:C1/23@1=0x0107");
    AddFault("disconnect:C1/31@1");
    EXPECT_NE(WindowRun(), QV_OK) << Log();
    EXPECT_TRUE(m_logger.Contains("  The chip reset got no answer; the new firmware was not completely written and "
                                  "verified."))
        << Log();
    EXPECT_FALSE(
        m_logger.Contains("  The chip reset got no answer; the player boots the new firmware when it is reconnected."));
}

// 8. A firmware too big for the player's media is found out before anything is erased: the
// run names the drive that does not fit and by how much, and the player stays whole.
TEST_F(FaultScenario, AllocationThatCannotFitStopsBeforeTheErase) {
    qvmkfw::Spec spec;
    spec.product = {1, 2, 0};
    spec.component = {1, 2, 0};
    spec.size = 20u * 1024 * 1024;
    std::string error;
    const std::vector<std::uint8_t> big = qvmkfw::Build(spec, error);
    ASSERT_FALSE(big.empty()) << error;
    // A player as qvsim create makes it (the family's capacity, the product's table).
    SetUpPlayer({}, false);
    {
        std::ofstream out(m_work / "firmware.sb", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(big.data()), static_cast<std::streamsize>(big.size()));
    }
    std::vector<std::uint8_t> tagsBefore;
    m_sim->WithPlayer(0, [&](qvemu::Player& p) {
        for (const auto& d : p.Drives()) tagsBefore.push_back(d.tag);
    });
    EXPECT_EQ(WindowRun(), QV_E_DATA_TOO_LARGE) << Log();
    const auto lines = m_logger.LinesStartingWith("  The new allocation does not fit the media: the drive tagged 0x");
    ASSERT_EQ(lines.size(), 1u) << Log();
    EXPECT_NE(lines[0].find("bytes more than the media's"), std::string::npos) << lines[0];
    EXPECT_FALSE(m_logger.Contains("Erasing entire media INCLUDING the Janus drive."));
    EXPECT_FALSE(m_logger.Contains("Erasing entire media EXCEPT for the Janus drive."));
    m_sim->WithPlayer(0, [&](qvemu::Player& p) {
        std::vector<std::uint8_t> tags;
        for (const auto& d : p.Drives()) tags.push_back(d.tag);
        EXPECT_EQ(tags, tagsBefore) << "the table is as it was";
        EXPECT_TRUE(p.JanusValid());
    });
    EXPECT_TRUE(Settings() == m_settings);
}

// A firmware image that exactly fills its drive fits it: a firmware-only run keeps the table
// (and with it the protected store and the data area) instead of erasing everything.
TEST_F(FaultScenario, FirmwareThatExactlyFillsItsDriveKeepsTheTable) {
    qvmkfw::Spec spec;
    spec.product = {1, 2, 0};
    spec.component = {1, 2, 0};
    spec.size = 5120u * 1024;  // the product's application drives are 5120 KiB
    std::string error;
    const std::vector<std::uint8_t> exact = qvmkfw::Build(spec, error);
    ASSERT_FALSE(exact.empty()) << error;
    std::vector<std::uint8_t> image;
    qvemu::Version3 product, component;
    ASSERT_TRUE(qvsim::ReadFirmwareFile(exact, image, product, component));
    ASSERT_EQ(image.size(), 5120u * 1024) << "the image is exactly the drive's size";
    SetUpPlayer();
    {
        std::ofstream out(m_work / "firmware.sb", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(exact.data()), static_cast<std::streamsize>(exact.size()));
    }
    ASSERT_EQ(WindowRun(false), QV_OK) << Log();
    EXPECT_EQ(m_options, QvUpdateOption::Firmware) << Log();
    m_sim->WithPlayer(0, [](qvemu::Player& p) {
        EXPECT_TRUE(p.JanusValid());
        EXPECT_EQ(p.FindDriveByTag(0x50)->componentVersion, (qvemu::Version3{1, 2, 0}));
    });
    ExpectFilesBack(Files());
    EXPECT_EQ(FileOnPlayer("song.mp3"), "music") << "the data area is kept";
}

// A limited player with switch method 0: the scan's resets are refused and it ends with that
// code; the Start search resets it again until it is in updater mode; it is never declared
// ready as the limited player it was.
TEST_F(FaultScenario, LimitedPlayerWithMethod0IsSwitchedToUpdaterMode) {
    MakePlayer(Family::Heron, Mode::Limited);
    Start();
    m_config.SetSwitchMethod(0);
    EXPECT_EQ(m_updater->FindAndPrepareDevice(0), QV_E_NOT_SUPPORTED);
    EXPECT_EQ(m_updater->FindAndPrepareDevice(1), QV_OK);
    EXPECT_EQ(m_updater->GetDeviceMode(), DeviceModeUpdater);
    EXPECT_EQ(PlayerMode(), Mode::Updater);
}

}  // namespace
