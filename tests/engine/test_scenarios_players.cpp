// Players with settings and protected files of their own, updated one after the other from the
// same folder or from different ones: the copies a run keeps between its erase and its restore
// belong to the player it erased, and reach that player and no other, wherever its next run
// starts; a run that follows an unfinished one does what that run left undone.
#include <algorithm>

#include "emulator/QvEmuRules.h"
#include "engine/QvPlayerStore.h"
#include "foundation/QvResult.h"
#include "platform/QvHostFile.h"
#include "test_scenarios_support.h"

namespace {

using namespace scenario;
using qvemu::Family;
using qvemu::Mode;

struct Hds {
    std::string path;
    std::string content;
    std::uint32_t attributes;
};

class PlayersScenario : public ScenarioTest {
protected:
    // Two players (p0 = A, p1 = B) of one family with the product's table, each with settings
    // and protected files of its own; only A is plugged in.
    void SetUpPlayers(Family family = Family::Heron, void (*adjust)(qvemu::PlayerIdentity&) = nullptr) {
        for (const char* name : {"p0", "p1"}) {
            qvsim::PlayerSetup setup;
            setup.family = family;
            setup.mode = Mode::Hostlink;
            setup.firmwareFile = Kit("firmware-old.sb");
            setup.updaterFile = Kit("updater.sb");
            setup.capacityMiB = 40;
            setup.allocation = qvsim::ProductAllocation(false, 0);
            setup.adjust = adjust;
            MakePlayer(setup, name);
        }
        Start();
        m_config.SetSwitchMethod(1);
        for (std::size_t i = 0; i < 2; ++i) {
            Only(i);
            FillSettings(i, static_cast<int>(7 + 6 * i));
            for (const Hds& f : Files(i)) PutFile(i, f);
            PutFile(i, {"song.mp3", "music of " + Name(i), qvplat::kAttrArchive});
        }
        Only(0);
    }
    static std::string Name(std::size_t i) { return i == 0 ? "A" : "B"; }
    static std::vector<Hds> Files(std::size_t i) {
        const std::string who = Name(i);
        return {{"a.hds", "licence a of " + who, qvplat::kAttrHidden | qvplat::kAttrArchive},
                {"LIC.hds/b.hds", "licence b of " + who, qvplat::kAttrHidden},
                {"lic.hds", "licence l of " + who, qvplat::kAttrHidden | qvplat::kAttrSystem}};
    }

    // Only this player is plugged in; the program starts anew.
    void Only(std::size_t player) {
        ClearFaults(0);
        ClearFaults(1);
        for (std::size_t i = 0; i < 2; ++i) m_sim->WithPlayer(i, [](qvemu::Player& p) { p.Unplug(); });
        m_sim->WithPlayer(player, [](qvemu::Player& p) {
            p.Plug();
            p.ForgetRefusals();
        });
        m_sim->GetClock().SleepMs(5000);
        m_run.reset();
        m_updater = std::make_unique<CQvUpdater>(m_activeConfig);
        m_updater->SetLogger(&m_logger);
        m_updater->SetProgress(&m_progress);
        m_updater->SetStopEvent(&m_stop);
    }

    void FillSettings(std::size_t player, int seed) {
        std::vector<std::uint8_t>& bytes = m_settings[player];
        m_sim->WithPlayer(player, [&](qvemu::Player& p) {
            const qvemu::DriveRecord* d = p.FindDriveByTag(0x0C);
            ASSERT_NE(d, nullptr);
            bytes.resize(d->SizeBytes());
            for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * seed + i / 4096) & 0xFF);
            ASSERT_EQ(p.WriteDrive(0x0C, 0, bytes.data(), bytes.size()), 0);
        });
    }
    std::vector<std::uint8_t> Settings(std::size_t player) {
        std::vector<std::uint8_t> out;
        m_sim->WithPlayer(player, [&](qvemu::Player& p) {
            const qvemu::DriveRecord* d = p.FindDriveByTag(0x0C);
            if (!d) return;
            out.resize(d->SizeBytes());
            if (p.ReadDrive(0x0C, 0, out.data(), out.size()) != 0) out.clear();
        });
        return out;
    }
    std::string Root(std::size_t player) {
        const auto letters = m_sim->PlayerLetters(player);
        std::string host;
        if (letters.empty() || g_globals.Storage().MapVolumePath(std::string(1, letters[0]) + ":\\", host) != 0)
            return {};
        return host;
    }
    void Release(std::size_t player) {
        const auto letters = m_sim->PlayerLetters(player);
        if (!letters.empty()) g_globals.Storage().ReleaseVolumePaths(letters[0]);
    }
    void PutFile(std::size_t player, const Hds& f) {
        const std::string root = Root(player);
        ASSERT_FALSE(root.empty());
        fs::create_directories(fs::path(root + "/" + f.path).parent_path());
        std::ofstream(root + "/" + f.path, std::ios::binary) << f.content;
        ASSERT_EQ(g_globals.Storage().SetFileAttributes(root + "/" + f.path, f.attributes), 0);
        Release(player);
    }
    std::string FileOnPlayer(std::size_t player, const std::string& path, std::uint32_t* attributes = nullptr) {
        const std::string root = Root(player);
        if (root.empty()) return "(no volume)";
        std::ifstream in(root + "/" + path, std::ios::binary);
        std::string content = in ? std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())
                                 : std::string("(none)");
        if (attributes) g_globals.Storage().GetFileAttributes(root + "/" + path, *attributes);
        Release(player);
        return content;
    }
    // The player holds its own settings and protected files, byte for byte.
    void ExpectOwnData(std::size_t player) {
        SCOPED_TRACE("player " + Name(player));
        EXPECT_TRUE(Settings(player) == m_settings[player]) << "the settings are " << Name(player) << "'s own";
        for (const Hds& f : Files(player)) {
            std::uint32_t attributes = 0;
            EXPECT_EQ(FileOnPlayer(player, f.path, &attributes), f.content) << f.path;
            EXPECT_EQ(attributes & ~qvplat::kAttrDirectory, f.attributes) << f.path;
        }
    }

    QvResult WindowRun(bool format, bool fullErase = false) {
        m_logger.Clear();
        WindowChoices choices;
        choices.formatChecked = format;
        choices.fullEraseChecked = fullErase;
        const QvResult r = RunAsTheWindow(*m_updater, choices, &m_options);
        m_updater->CloseDevices();
        m_sim->GetClock().SleepMs(10000);
        return r;
    }
    // A /format run on A cut at the first firmware write after its erase.
    void CutAfterTheErase() {
        Only(0);
        AddFault("disconnect:C1/23@1", 0);
        ASSERT_NE(WindowRun(true), QV_OK) << Log();
        ASSERT_TRUE(m_logger.Contains("Erasing entire media EXCEPT for the Janus drive.")) << Log();
        ASSERT_TRUE(fs::exists(KeptFolder(0) / "update.unfinished"));
        ASSERT_TRUE(fs::exists(KeptFolder(0) / "settings.bin"));
    }
    std::string Log() const {
        std::string all;
        for (const std::string& l : m_logger.Lines())
            if (l.rfind("    ", 0) != 0) all += "\n  " + l;
        return all;
    }
    std::vector<std::string> LinesStarting(const std::string& prefix) const { return m_logger.LinesStartingWith(prefix); }

    std::vector<std::uint8_t> m_settings[2];
    std::uint16_t m_options = 0;
};

constexpr const char* kLeftoverLine =
    "  An earlier run erased this player and did not finish; its settings copy goes back now.";

// A fails after its erase; B, updated next from the same folder (firmware only, then with
// /format), keeps its own data and never gets A's; A, back afterwards (with or without
// /format), gets its own settings and protected files back.
TEST_F(PlayersScenario, ALeftoverGoesToItsOwnPlayerOnly) {
    for (const bool aFormats : {false, true}) {
        SCOPED_TRACE(aFormats ? "A comes back with /format" : "A comes back firmware only");
        TearDown();
        SetUp();
        SetUpPlayers();
        CutAfterTheErase();
        if (HasFatalFailure()) return;
        EXPECT_NE(KeptFolder(0), KeptFolder(1)) << "each player has a folder of its own";

        Only(1);
        ASSERT_EQ(WindowRun(false), QV_OK) << Log();
        EXPECT_FALSE(m_logger.Contains(kLeftoverLine)) << Log();
        ExpectOwnData(1);
        EXPECT_EQ(FileOnPlayer(1, "song.mp3"), "music of B") << "a firmware-only run keeps the data area";
        ASSERT_EQ(WindowRun(true), QV_OK) << Log();
        ExpectOwnData(1);
        EXPECT_FALSE(fs::exists(KeptFolder(1) / "settings.bin"));
        ASSERT_TRUE(fs::exists(KeptFolder(0) / "settings.bin")) << "A's copy waits for A";

        Only(0);
        ASSERT_EQ(WindowRun(aFormats), QV_OK) << Log();
        ExpectOwnData(0);
        EXPECT_FALSE(fs::exists(KeptFolder(0) / "settings.bin"));
        EXPECT_FALSE(fs::exists(KeptFolder(0) / "HDS"));
        EXPECT_FALSE(fs::exists(KeptFolder(0) / "update.unfinished"));
        Only(1);
        ExpectOwnData(1);
    }
}

// Each run names its player in one log line before anything is changed: the chip serial
// number where the protocol answers the query (Osprey, protocol 5), else the USB serial string
// (Heron, protocol 4); two players of one family never share it.
TEST_F(PlayersScenario, EveryRunNamesItsPlayer) {
    struct Case {
        Family family;
        const char* prefix;
    };
    for (const Case& c : {Case{Family::Heron, "Player identity: USB serial QV"},
                          Case{Family::Osprey, "Player identity: serial number 51565258"}}) {
        SCOPED_TRACE(qvemu::FamilyName(c.family));
        TearDown();
        SetUp();
        SetUpPlayers(c.family);
        std::vector<std::string> seen;
        for (std::size_t i = 0; i < 2; ++i) {
            Only(i);
            ASSERT_EQ(WindowRun(false), QV_OK) << Log();
            const auto lines = LinesStarting("Player identity: ");
            ASSERT_EQ(lines.size(), 1u) << Log();
            EXPECT_EQ(lines[0].rfind(c.prefix, 0), 0u) << lines[0];
            ASSERT_TRUE(m_updater->HasPlayerIdentity());
            EXPECT_FALSE(m_updater->PlayerIdentity().SerialNumber().empty());
            seen.push_back(m_updater->PlayerIdentity().SerialNumber());
            EXPECT_NE(lines[0].find(seen.back()), std::string::npos) << lines[0];
        }
        EXPECT_NE(seen[0], seen[1]);
    }
}

// A player whose protocol has the serial number query and that does not answer it cannot be
// told from another: nothing is done to it.
TEST_F(PlayersScenario, APlayerThatDoesNotTellItsSerialNumberIsLeftAlone) {
    SetUpPlayers(Family::Osprey);
    AddFault("error:C0/32@1=0x0107", 0);
    EXPECT_EQ(WindowRun(true), QV_E_SCSI_COMMAND) << Log();
    EXPECT_TRUE(InOrder(m_logger.Lines(), {"  The player did not tell its serial number; nothing was changed.", "  FAIL"}));
    EXPECT_FALSE(m_logger.Contains("Saving the Settings Drive to a file."));
    EXPECT_FALSE(fs::exists(StateFolder() / "players")) << "no copy was made";
    EXPECT_EQ(FileOnPlayer(0, "song.mp3"), "music of A");
    ExpectOwnData(0);
}

// A run killed after its erase, and the next one started from another folder: the copies are
// found all the same, and everything comes back.
TEST_F(PlayersScenario, ARecoveryRunFromAnotherFolderFindsTheCopies) {
    SetUpPlayers();
    CutAfterTheErase();
    if (HasFatalFailure()) return;
    const fs::path elsewhere = m_root / "elsewhere";
    fs::create_directories(elsewhere);
    fs::copy_file(m_work / "firmware.sb", elsewhere / "firmware.sb");
    fs::copy_file(m_work / "updater.sb", elsewhere / "updater.sb");
    fs::current_path(elsewhere);
    Only(0);
    ASSERT_EQ(WindowRun(true), QV_OK) << Log();
    ExpectOwnData(0);
    EXPECT_FALSE(fs::exists(KeptFolder(0) / "update.unfinished"));
}

// A plain run after a /format run cut after its erase: the data area gets its file system, the
// settings and the protected files come back, and the log says so.
TEST_F(PlayersScenario, APlainRunFinishesACutFormatRun) {
    SetUpPlayers();
    CutAfterTheErase();
    if (HasFatalFailure()) return;
    Only(0);
    ASSERT_EQ(WindowRun(false), QV_OK) << Log();
    EXPECT_TRUE(InOrder(m_logger.Lines(),
                        {kLeftoverLine, "  The earlier run erased the data area and did not format it; it is formatted now.",
                         "Restoring the HDS."}))
        << Log();
    EXPECT_FALSE(Root(0).empty()) << "the data volume has a file system";
    Release(0);
    ExpectOwnData(0);
    EXPECT_FALSE(fs::exists(KeptFolder(0) / "HDS"));
    EXPECT_FALSE(fs::exists(KeptFolder(0) / "update.unfinished"));
}

// A /format run whose erase the player refused kept the protected files; the full erase that
// follows deletes the player's own ones and puts this player's copies back.
TEST_F(PlayersScenario, AFullEraseAfterARefusedErasePutsTheProtectedFilesBack) {
    SetUpPlayers();
    AddFault("error:C1/07@1=0x0107", 0);
    ASSERT_EQ(WindowRun(true), QV_E_SCSI_COMMAND) << Log();
    ASSERT_TRUE(fs::is_directory(KeptFolder(0) / "HDS"));
    EXPECT_FALSE(fs::exists(KeptFolder(0) / "update.unfinished"));
    Only(0);
    ASSERT_EQ(WindowRun(true, true), QV_OK) << Log();
    EXPECT_TRUE(m_options & QvUpdateOption::FullErase);
    EXPECT_TRUE(m_logger.Contains("Erasing entire media INCLUDING the Janus drive.")) << Log();
    ExpectOwnData(0);
    EXPECT_FALSE(fs::exists(KeptFolder(0) / "HDS"));
    EXPECT_EQ(FileOnPlayer(0, "song.mp3"), "(none)") << "the full erase formatted the data area";
}

// Players without any serial number share one folder, and so do players whose makers gave
// every unit the same USB serial string (a protocol without the chip serial query): A's
// leftover goes to the player only when its settings drive could be the one the copy came
// from (erased); B with settings of its own keeps them, and A's copy is set aside on disk,
// with a line saying where.
void NoSerial(qvemu::PlayerIdentity& id) {
    id.serial.clear();
    id.usbSerial.clear();
}
void SameUsbSerial(qvemu::PlayerIdentity& id) { id.usbSerial = "0123456789ABCDEF"; }

TEST_F(PlayersScenario, APlayerWithoutAnIdentityOfItsOwnGetsALeftoverOnlyWhenItIsBlank) {
    for (auto* adjust : {NoSerial, SameUsbSerial}) {
        SCOPED_TRACE(adjust == NoSerial ? "no serial at all" : "one USB serial string for both");
        TearDown();
        SetUp();
        SetUpPlayers(Family::Heron, adjust);
        // A itself, back with its drive erased: the leftover is its own.
        CutAfterTheErase();
        if (HasFatalFailure()) return;
        Only(0);
        ASSERT_EQ(WindowRun(true), QV_OK) << Log();
        ExpectOwnData(0);

        // B, with settings of its own, after A was cut again: B keeps its own data, in a run
        // that erases nothing and in one that formats.
        for (const bool format : {false, true}) {
            SCOPED_TRACE(format ? "B formats" : "B erases nothing");
            CutAfterTheErase();
            if (HasFatalFailure()) return;
            Only(1);
            ASSERT_EQ(WindowRun(format), QV_OK) << Log();
            ExpectOwnData(1);
            const auto aside = LinesStarting("  The copies in ");
            ASSERT_EQ(aside.size(), 1u) << Log();
            const std::string name = format ? "settings.bin.unrestored-2" : "settings.bin.unrestored-1";
            EXPECT_NE(aside[0].find(name), std::string::npos) << aside[0];
            EXPECT_FALSE(m_logger.Contains(kLeftoverLine));
            // A's copy is kept, byte for byte.
            std::vector<std::uint8_t> kept;
            ASSERT_EQ(qvhost::ReadFile((KeptFolder(0) / name).string(), kept), 0);
            EXPECT_TRUE(kept == m_settings[0]);
            // A's settings as they were, for its next cut.
            FillSettings(0, 7);
        }
    }
}

}  // namespace
