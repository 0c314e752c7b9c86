// The program as a production line runs it: unattended, silent, on a machine without a
// display, against an emulated player in the simulated computer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Outcome {
    int status = -1;  // the exit status; 128 + signal when killed
    std::string out;
    std::string err;
    double seconds = 0;
};

constexpr int kTimeLimitSeconds = 120;

// Starts a program in a folder with an environment of its own (no display), standard output
// and error into the given files.
pid_t StartProgram(const std::vector<std::string>& argv, const fs::path& cwd,
                   const std::map<std::string, std::string>& env, const fs::path& outFile, const fs::path& errFile) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || err < 0) ::_exit(126);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("QT_QPA_PLATFORM");
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

std::string ReadText(const fs::path& p);

// Waits for a started program, killing it once it has run for the time limit (a program that
// would run for ever is a failure, not a hang of the suite).
Outcome Finish(pid_t pid, const fs::path& outFile, const fs::path& errFile, int limitSeconds = kTimeLimitSeconds) {
    const auto start = std::chrono::steady_clock::now();
    int st = 0;
    while (::waitpid(pid, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(limitSeconds)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &st, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Outcome o;
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    o.out = ReadText(outFile);
    o.err = ReadText(errFile);
    return o;
}

// Where the runs of the current test put their standard output and error.
fs::path g_outputFolder = fs::temp_directory_path();

Outcome RunProgram(const std::vector<std::string>& argv, const fs::path& cwd,
                   const std::map<std::string, std::string>& env = {}) {
    const fs::path outFile = g_outputFolder / "stdout.txt";
    const fs::path errFile = g_outputFolder / "stderr.txt";
    return Finish(StartProgram(argv, cwd, env, outFile, errFile), outFile, errFile);
}

std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Unattended : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = fs::temp_directory_path() / ("qv-e2e-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_root);
        fs::create_directories(m_work = m_root / "work");
        g_outputFolder = m_root;
        fs::copy_file(fs::path(QV_KIT_DIR) / "firmware.sb", m_work / "firmware.sb");
        fs::copy_file(fs::path(QV_KIT_DIR) / "updater.sb", m_work / "updater.sb");
        m_player = m_root / "player";
        m_log = m_work / "run.log";
    }
    void TearDown() override { fs::remove_all(m_root); }

    void CreatePlayer(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {QV_QVSIM, "create", m_player.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_EQ(RunProgram(args, m_root).status, 0);
    }
    std::string Show() { return RunProgram({QV_QVSIM, "show", m_player.string()}, m_root).out; }
    Outcome Update(const std::vector<std::string>& options, const fs::path& sim,
                   std::map<std::string, std::string> env = {}) {
        std::vector<std::string> args = {QV_QVUPDATER};
        args.insert(args.end(), options.begin(), options.end());
        env["QVUPDATER_SIM"] = sim.string();
        return RunProgram(args, m_work, env);
    }
    // The drive table of `qvsim show`: numbers, sizes and versions of every drive.
    std::string Drives() {
        const std::string show = Show();
        const std::size_t at = show.find("drives:");
        return at == std::string::npos ? show : show.substr(at);
    }
    void AddFault(const std::string& rule) {
        ASSERT_EQ(RunProgram({QV_QVSIM, "fault", m_player.string(), "add", rule}, m_root).status, 0);
    }
    // The player's application drive begins with the bytes of the kit's firmware file.
    void ExpectApplicationImageIsTheKits() {
        const fs::path drive = m_root / "drive50.bin";
        ASSERT_EQ(RunProgram({QV_QVSIM, "export", m_player.string(), "--drive", "0x50", drive.string()}, m_root).status,
                  0);
        const std::string image = ReadText(fs::path(QV_KIT_DIR) / "firmware.sb");
        EXPECT_EQ(ReadText(drive).substr(0, image.size()), image);
    }

    fs::path m_root, m_work, m_player, m_log;
};

TEST_F(Unattended, SilentRunUpdatesThePlayerAndExitsZero) {
    CreatePlayer();
    const std::string before = Show();
    ASSERT_NE(before.find("001.000.000"), std::string::npos) << before;
    const Outcome o = Update({"/autoall", "/silent", "/log", m_log.string()}, m_player);
    const std::string log = ReadText(m_log);
    EXPECT_EQ(o.status, 0) << log;
    const std::string after = Show();
    EXPECT_EQ(after.find("001.000.000"), std::string::npos) << after;
    EXPECT_NE(after.find("001.002.000"), std::string::npos) << after;
    // The start lines, every step of the run and its end.
    for (const char* line : {"Quillvex Firmware Updater, Version: 1.0.0.1", "gDriveArray[7]",
                             "The Player Recovery Device Class drivers are", "*Searching", "START button enabled.",
                             "<User clicked START.>", "Dumping Updater/Device details.", "Firmware Download Started",
                             "*Writing: Application Image 1", "*Writing: Application Image 3", "*Verifying...",
                             "*Unlocking drives", "*Complete", "<User clicked CLOSE.>"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_LT(log.find("Firmware Download Started"), log.find("*Complete"));
}

// A relative state folder is not used (it would follow the run's current folder); the run says
// so and keeps the player's copies in the default one, inside the simulated computer's folder.
TEST_F(Unattended, ARelativeStateFolderIsSaidAndNotUsed) {
    CreatePlayer();
    const Outcome o = Update({"/autoall", "/silent", "/format", "/log", m_log.string()}, m_player,
                             {{"QVUPDATER_STATE_DIR", "state-here"}});
    EXPECT_EQ(o.status, 0) << ReadText(m_log);
    EXPECT_NE(o.err.find("QVUPDATER_STATE_DIR=state-here is not an absolute path"), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(m_work / "state-here"));
    EXPECT_TRUE(fs::is_directory(m_player / ".state" / "players"));
}

TEST_F(Unattended, NoPlayerGivesUpWithReconnectCode) {
    fs::create_directories(m_root / "empty");
    const Outcome o = Update({"/autoall", "/silent", "/log", m_log.string()}, m_root / "empty");
    EXPECT_EQ(o.status, 53);
    const std::string log = ReadText(m_log);
    EXPECT_NE(log.find("*Please connect device"), std::string::npos) << log;
    EXPECT_EQ(log.find("<User clicked START.>"), std::string::npos);
    EXPECT_NE(log.find("<User clicked CLOSE.>"), std::string::npos);
}

TEST_F(Unattended, FailedRunExitsWithTheMagnitudeOfItsCode) {
    CreatePlayer();
    ASSERT_EQ(RunProgram({QV_QVSIM, "fault", m_player.string(), "add", "disconnect:C1/23@2"}, m_root).status, 0);
    const Outcome o = Update({"/autoall", "/silent", "/log", m_log.string()}, m_player);
    const std::string log = ReadText(m_log);
    EXPECT_GT(o.status, 0) << log;
    EXPECT_LE(o.status, 70);
    EXPECT_NE(log.find("*Error"), std::string::npos) << log;
    EXPECT_EQ(log.find("*Complete"), std::string::npos);
}

std::vector<std::uint8_t> ReadBytes(const fs::path& p) {
    const std::string text = ReadText(p);
    return {text.begin(), text.end()};
}

void WriteBytes(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A version word of a firmware file: four decimal digits, the first byte holding the two high
// ones (bytes 01 23 are 123), decoded here by hand.
unsigned Digits(const std::vector<std::uint8_t>& f, std::size_t at) {
    return (f[at] >> 4) * 1000 + (f[at] & 15) * 100 + (f[at + 1] >> 4) * 10 + (f[at + 1] & 15);
}
std::string VersionAt(const std::vector<std::uint8_t>& f, std::size_t at) {
    char text[32];
    std::snprintf(text, sizeof text, "%03u.%03u.%03u", Digits(f, at), Digits(f, at + 4), Digits(f, at + 8));
    return text;
}

// An updater the player's boot ROM cannot run, on either recovery route: it stays in recovery
// mode, and the run ends with status 13 (the search's own code) and the reason in the log, never
// "*Complete".
TEST_F(Unattended, UpdaterTheBootRomRefusesEndsTheRunWithThePlayerInRecovery) {
    const auto updater = ReadBytes(fs::path(QV_KIT_DIR) / "updater.sb");
    const auto firmware = ReadBytes(fs::path(QV_KIT_DIR) / "firmware.sb");
    ASSERT_GT(updater.size(), 4096u);
    auto flipped = updater;
    flipped[30000] ^= 0x01;
    struct Case {
        const char* what;
        std::vector<std::uint8_t> file;
    };
    const Case cases[] = {
        {"the first 4096 bytes of updater.sb", {updater.begin(), updater.begin() + 4096}},
        {"firmware.sb in place of updater.sb", firmware},
        {"updater.sb with one byte flipped", flipped},
    };
    for (const char* family : {"heron", "osprey"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(family) + ", " + c.what);
            fs::remove_all(m_player);
            fs::remove(m_log);
            CreatePlayer({"--family", family, "--mode", "recovery"});
            WriteBytes(m_work / "updater.sb", c.file);
            const Outcome o = Update({"/autoall", "/silent", "/log", m_log.string()}, m_player);
            const std::string log = ReadText(m_log);
            // The search's own code, not "no player was found".
            EXPECT_EQ(o.status, 13) << log;
            EXPECT_EQ(log.find("*Complete"), std::string::npos);
            EXPECT_NE(log.find("The player is still in recovery mode after 2 downloads"), std::string::npos) << log;
            const std::string shown = Show();
            EXPECT_NE(shown.find(std::string("mode:        ") + (family[0] == 'o' ? "hid" : "recovery")),
                      std::string::npos)
                << shown;
            EXPECT_EQ(shown.find("001.002.000"), std::string::npos) << "nothing of the update reached the drives";
        }
    }
}

// From every mode, and from a player whose application no longer boots, a full run with intact
// images completes; afterwards the player runs the application it was sent, and both the
// versions it reports and those of the images it booted are the files' own, read here from
// the file bytes.
TEST_F(Unattended, FullRunFromEveryModeLeavesThePlayerRunningTheImagesSent) {
    // Firmware of versions that differ part by part, so that a misread word shows.
    ASSERT_EQ(RunProgram({QV_QVMKFW, "--layout", "new", "--product", "2.10.0", "--component", "2.1.37", "--size",
                          "200000", "-o", (m_work / "firmware.sb").string()},
                         m_root)
                  .status,
              0);
    const auto sent = ReadBytes(m_work / "firmware.sb");
    const std::string product = VersionAt(sent, 64), component = VersionAt(sent, 76);
    ASSERT_EQ(product, "002.010.000");
    ASSERT_EQ(component, "002.001.037");
    auto broken = ReadBytes(fs::path(QV_KIT_DIR) / "firmware-old.sb");
    broken[5000] ^= 0x01;
    WriteBytes(m_root / "broken-old.sb", broken);
    struct Case {
        const char* what;
        std::vector<std::string> create;
        const char* before;  // mode qvsim shows before the run
        const char* after;
    };
    const Case cases[] = {
        {"hostlink", {}, "hostlink", "hostlink"},
        {"limited", {"--family", "finch", "--mode", "limited"}, "limited", "limited"},
        {"updater", {"--mode", "updater"}, "updater", "hostlink"},
        {"MTP", {"--mode", "mtp"}, "mtp", "mtp"},
        {"recovery class", {"--mode", "recovery"}, "recovery", "hostlink"},
        {"HID recovery", {"--family", "osprey", "--mode", "recovery"}, "hid", "hostlink"},
        {"application that does not boot", {"--firmware", (m_root / "broken-old.sb").string()}, "recovery",
         "hostlink"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_player);
        fs::remove(m_log);
        CreatePlayer(c.create);
        ASSERT_NE(Show().find(std::string("mode:        ") + c.before), std::string::npos) << Show();
        const Outcome o = Update({"/autoall", "/silent", "/log", m_log.string()}, m_player);
        const std::string log = ReadText(m_log);
        EXPECT_EQ(o.status, 0) << log;
        EXPECT_NE(log.find("*Complete"), std::string::npos);
        const std::string shown = Show();
        EXPECT_NE(shown.find(std::string("mode:        ") + c.after), std::string::npos) << shown;
        EXPECT_NE(shown.find("running:     application " + component + " " + product), std::string::npos) << shown;
        for (const char* tag : {"0x50", "0x60", "0x70"}) {
            const auto at = shown.find(std::string(" ") + tag + " ");
            ASSERT_NE(at, std::string::npos) << tag;
            const std::string line = shown.substr(at, shown.find('\n', at) - at);
            EXPECT_NE(line.find(component + "  " + product + "  yes"), std::string::npos) << line;
        }
    }
}

TEST_F(Unattended, HelpAndConflictingLayouts) {
    fs::create_directories(m_root / "none");
    const Outcome help = Update({"--help", "/silent"}, m_root / "none");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("/autostart"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("qvupdater"), std::string::npos);
    const Outcome conflict = Update({"/min", "/adv", "/silent", "/log", m_log.string()}, m_root / "none");
    EXPECT_EQ(conflict.status, 3);
}

// A kit file that is empty or shorter than its 96-byte header is refused with -12 before any
// drive of the player is erased or written; the firmware files make the whole run stop before
// the player is even switched. The run ends with status 12 at once, not after the minute an
// automatic start waits for a player.
TEST_F(Unattended, KitFilesShorterThanTheHeaderAreRefusedBeforeAnythingIsErased) {
    std::vector<char> oldBoot24(24, 0);
    std::memcpy(&oldBoot24[20], "QVRX", 4);
    struct Case {
        const char* what;
        const char* file;
        std::vector<char> bytes;
        bool modeKept;  // the updater is only read once the player was sent to recovery mode
    } cases[] = {
        {"empty firmware.sb", "firmware.sb", {}, true},
        {"firmware.sb of 24 bytes with QVRX at 20", "firmware.sb", oldBoot24, true},
        {"empty updater.sb", "updater.sb", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_player);
        for (const char* f : {"firmware.sb", "updater.sb"})
            fs::copy_file(fs::path(QV_KIT_DIR) / f, m_work / f, fs::copy_options::overwrite_existing);
        std::ofstream(m_work / c.file, std::ios::binary | std::ios::trunc)
            .write(c.bytes.data(), static_cast<std::streamsize>(c.bytes.size()));
        CreatePlayer();
        const std::string before = Show();
        const std::string drivesBefore = Drives();
        ASSERT_NE(drivesBefore.find("001.000.000"), std::string::npos) << before;

        const Outcome o = Update({"/autoall", "/silent", "/log", m_log.string()}, m_player);
        const std::string log = ReadText(m_log);
        EXPECT_EQ(o.status, 12) << log;
        EXPECT_NE(log.find("Unable to read firmware file data."), std::string::npos) << log;
        EXPECT_EQ(log.find("*Complete"), std::string::npos) << log;
        EXPECT_EQ(log.find("Firmware Download Started"), std::string::npos) << log;
        // Neither EraseLogicalMedia (C1 07) nor a sector write (C1 23) was sent.
        EXPECT_EQ(log.find("Write cmd: 0x07(7)"), std::string::npos) << log;
        EXPECT_EQ(log.find("Write cmd: 0x23(35)"), std::string::npos) << log;
        EXPECT_EQ(Drives(), drivesBefore);
        if (c.modeKept) {
            EXPECT_EQ(Show(), before);
        }
    }
}

// The firmware file named as the log: refused before a byte of it changes, said on standard
// error, and the run goes on without a log and writes the real image.
TEST_F(Unattended, LogNamingTheFirmwareFileIsRefusedAndTheRealImageIsWritten) {
    CreatePlayer();
    const std::string kit = ReadText(m_work / "firmware.sb");
    const Outcome o = Update({"/autoall", "/silent", "/log", "firmware.sb"}, m_player);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(ReadText(m_work / "firmware.sb"), kit);
    EXPECT_NE(o.err.find("cannot write the log file firmware.sb: it is the firmware file firmware.sb"),
              std::string::npos)
        << o.err;
    EXPECT_NE(Show().find("001.002.000"), std::string::npos);
    ExpectApplicationImageIsTheKits();
}

// Qt's own options are the program's unknown tokens: ignored, the run completes. The style
// sheet is a named pipe, which would hold a reader for ever; the plugin folder holds a broken
// platform plugin.
TEST_F(Unattended, QtOptionsOnTheCommandLineAreIgnored) {
    const fs::path pipe = m_root / "style.qss";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const fs::path plugins = m_root / "plugins" / "platforms";
    fs::create_directories(plugins);
    {
        std::ofstream broken(plugins / "libqoffscreen.so");
        broken << "not a plugin";
    }
    const std::vector<std::vector<std::string>> cases = {
        {"-platform", "foo"},
        {"-stylesheet", pipe.string()},
        {"-platformpluginpath", (m_root / "plugins").string()},
        {"-platform", "xcb", "-display", ":99", "-qwindowgeometry", "1x1"},
    };
    for (const auto& qt : cases) {
        SCOPED_TRACE(qt[0]);
        fs::remove_all(m_player);
        CreatePlayer();
        std::vector<std::string> options = {"/autoall", "/silent", "/log", m_log.string()};
        options.insert(options.end(), qt.begin(), qt.end());
        const Outcome o = Update(options, m_player);
        const std::string log = ReadText(m_log);
        EXPECT_EQ(o.status, 0) << o.err << log;
        EXPECT_NE(log.find("*Complete"), std::string::npos);
        EXPECT_NE(Show().find("001.002.000"), std::string::npos);
    }
}

// On a machine without a display only an automatic run can end: without /autostart the
// program says so and exits with 3 at once; with it the window closes after the run.
TEST_F(Unattended, WithoutADisplayEveryRunEndsByItself) {
    struct Case {
        std::vector<std::string> options;
        int status;
        const char* told;     // on standard error and in the log
        const char* logLine;  // also in the log
    };
    const char* const kNoDisplay =
        "there is no display to show the window on. To run unattended, add /autoall (or /silent) to the command line.";
    const Case cases[] = {
        {{"/log", "run.log"}, 3, kNoDisplay, nullptr},
        {{"/AUTOALL", "/log", "run.log"}, 3, kNoDisplay, nullptr},
        {{"/adv", "/format", "/log", "run.log"}, 3, kNoDisplay, nullptr},
        {{"/autostart", "/default", "/log", "run.log"}, 0, nullptr, "*Complete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options[0]);
        fs::remove_all(m_player);
        CreatePlayer();
        const Outcome o = Update(c.options, m_player);
        const std::string log = ReadText(m_work / "run.log");
        EXPECT_EQ(o.status, c.status) << o.err << log;
        EXPECT_LT(o.seconds, 30.0);
        if (c.told) {
            EXPECT_NE(o.err.find(c.told), std::string::npos) << o.err;
            EXPECT_NE(log.find(c.told), std::string::npos) << log;
            EXPECT_NE(Show().find("001.000.000"), std::string::npos);  // nothing was run
        }
        if (c.logLine) {
            EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
            EXPECT_NE(log.find("<User clicked CLOSE.>"), std::string::npos) << log;
        }
    }
}

// A QVUPDATER_SIM that names no folder is said to be so, with its own status (78), before
// anything else: no log, no instance lock, nothing created there.
TEST_F(Unattended, MissingSimulatedComputerFolderIsNamed) {
    std::ofstream(m_root / "a-file") << "x";
    struct Case {
        fs::path sim;
        const char* says;
    } cases[] = {
        {m_root / "no-such-folder", "the simulated computer's folder does not exist"},
        {m_root / "a-file", "the simulated computer's folder is not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sim.string());
        fs::remove(m_log);
        const Outcome o = Update({"/autoall", "/silent", "/log", m_log.string()}, c.sim);
        EXPECT_EQ(o.status, 78) << o.err;
        EXPECT_NE(o.err.find("QVUPDATER_SIM=" + c.sim.string() + ": " + c.says), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("qvsim create " + c.sim.string()), std::string::npos) << o.err;
        EXPECT_EQ((o.out + o.err).find("Mutex"), std::string::npos) << o.err;
        EXPECT_FALSE(fs::exists(m_log));
    }
    // The usage text needs no simulated computer.
    const Outcome help = Update({"/?", "/silent"}, m_root / "no-such-folder");
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_NE(help.out.find("/autostart"), std::string::npos) << help.out;
    EXPECT_FALSE(fs::exists(m_root / "no-such-folder"));
    EXPECT_TRUE(fs::is_regular_file(m_root / "a-file"));
}

// A display that cannot be opened: the run falls back to running without a window, saying so.
TEST_F(Unattended, ADisplayThatCannotBeOpenedFallsBackToNoWindow) {
    int n = 87;
    while (fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) ++n;
    CreatePlayer();
    const Outcome o = Update({"/autoall", "/log", m_log.string()}, m_player, {{"DISPLAY", ":" + std::to_string(n)}});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("the display :" + std::to_string(n) + " cannot be opened; running without a window."),
              std::string::npos)
        << o.err;
    EXPECT_NE(ReadText(m_log).find("*Complete"), std::string::npos);
}

// A player that never comes back, after its reset to recovery or after the updater was
// downloaded to it: the unattended run ends with 16 (device time-out) within the bound, and
// its log stays small.
TEST_F(Unattended, PlayerThatNeverComesBackEndsTheRunWithStatus16) {
    for (const char* fault : {"noreturn@1", "download-noreturn@1"}) {
        SCOPED_TRACE(fault);
        fs::remove_all(m_player);
        CreatePlayer();
        AddFault(fault);
        const Outcome o = Update({"/autoall", "/silent", "/log", m_log.string()}, m_player);
        const std::string log = ReadText(m_log);
        EXPECT_EQ(o.status, 16) << o.err << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
        EXPECT_NE(log.find("ERROR! Failed to InitializeDeviceInterface(). error: 0xFFFFFFF0(-16)"), std::string::npos);
        EXPECT_EQ(log.find("*Complete"), std::string::npos);
        EXPECT_LT(std::count(log.begin(), log.end(), '\n'), 2000) << "log of " << log.size() << " bytes";
        EXPECT_NE(log.find("<User clicked CLOSE.>"), std::string::npos);
    }
}

// A player is there but the firmware file is not: the status says the file, not the player.
TEST_F(Unattended, MissingFirmwareFileExitsWith11) {
    CreatePlayer();
    fs::remove(m_work / "firmware.sb");
    const Outcome o = Update({"/autoall", "/silent", "/log", m_log.string()}, m_player,
                             {{"XDG_DATA_HOME", (m_root / "data").string()}});
    const std::string log = ReadText(m_log);
    EXPECT_EQ(o.status, 11) << log;
    EXPECT_NE(log.find("Unable to open firmware.sb firmware file."), std::string::npos) << log;
    EXPECT_NE(log.find("No firmware kit was found; looked in: ., " + (m_root / "data/qvupdater/kit").string()),
              std::string::npos)
        << log;
    EXPECT_NE(Show().find("001.000.000"), std::string::npos);
}

// A run started elsewhere than in the kit's folder (a menu start runs in the home folder)
// finds the kit in the user's data folder, or in the folder --kit names; a --kit folder
// without the kit is named in the error.
TEST_F(Unattended, TheKitIsFoundInTheUsersDataFolderOrWhereKitNames) {
    const fs::path data = m_root / "data";
    const fs::path userKit = data / "qvupdater/kit";
    const fs::path named = m_root / "named kit";
    for (const fs::path& d : {userKit, named}) {
        fs::create_directories(d);
        for (const char* f : {"firmware.sb", "updater.sb"}) fs::copy_file(m_work / f, d / f);
    }
    for (const char* f : {"firmware.sb", "updater.sb"}) fs::remove(m_work / f);
    struct Case {
        const char* what;
        std::vector<std::string> kit;
        int status;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"the user's data folder", {}, 0, "Firmware kit: " + userKit.string() + " (001.002.000)"},
        {"--kit", {"--kit", named.string()}, 0, "Firmware kit: " + named.string() + " (001.002.000)"},
        {"--kit without the kit", {"--kit", (m_root / "nowhere").string()}, 11,
         "Unable to open " + (m_root / "nowhere/firmware.sb").string() + " firmware file."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_player);
        CreatePlayer();
        std::vector<std::string> options = {"/autoall", "/silent", "/log", m_log.string()};
        options.insert(options.end(), c.kit.begin(), c.kit.end());
        const Outcome o = Update(options, m_player, {{"XDG_DATA_HOME", data.string()}});
        const std::string log = ReadText(m_log);
        EXPECT_EQ(o.status, c.status) << o.err << log;
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_NE(Show().find(c.status == 0 ? "001.002.000" : "001.000.000"), std::string::npos);
    }
}

// A second unattended run while a first one runs hidden: the hidden window cannot be brought
// forward, so the second says that another instance runs and exits with 52; the first's log
// is not touched.
TEST_F(Unattended, SecondInstanceBesideAHiddenFirstOneExitsWith52) {
    fs::create_directories(m_root / "empty");
    // The first runs on a real-time clock over a computer with no player: it waits about a
    // minute before it gives up, time enough for the second.
    const fs::path firstLog = m_work / "first.log";
    const pid_t first = StartProgram({QV_QVUPDATER, "/autoall", "/silent", "/log", firstLog.string()}, m_work,
                                     {{"QVUPDATER_SIM", (m_root / "empty").string()}, {"QVUPDATER_SIM_SPEED", "1"}},
                                     m_root / "first-out.txt", m_root / "first-err.txt");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ReadText(firstLog).find("*Searching") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string firstBefore = ReadText(firstLog);
    ASSERT_NE(firstBefore.find("*Searching"), std::string::npos);

    const fs::path secondLog = m_work / "second.log";
    const Outcome second = Update({"/autoall", "/silent", "/log", secondLog.string()}, m_root / "empty");
    ::kill(first, SIGTERM);
    Finish(first, m_root / "first-out.txt", m_root / "first-err.txt", 10);

    EXPECT_EQ(second.status, 52) << second.err;
    EXPECT_LT(second.seconds, 15.0);
    EXPECT_NE(second.err.find("another instance is running without a window"), std::string::npos) << second.err;
    const std::string log = ReadText(secondLog);
    EXPECT_NE(log.find("Found another application running but unable to bring it to foreground."), std::string::npos)
        << log;
    EXPECT_EQ(log.find("*Searching"), std::string::npos);
    EXPECT_EQ(ReadText(firstLog).rfind(firstBefore, 0), 0u);
}

// SIGTERM or SIGINT (a logout, a shutdown, Ctrl-C) stops a single run at its next safe point:
// one sent after the erase began still lets the settings go back first. The run says why on
// standard error and in the log, writes its record and ends with 128 + the signal; a second
// signal ends it at once.
TEST_F(Unattended, AStopSignalEndsTheRunAtASafePointWithARecord) {
    struct Case {
        const char* what;
        bool player;                 // an emulated player, or an empty computer (the search waits)
        std::vector<int> signals;    // sent one after the other once the log has `when`
        const char* when;
        int status;
        bool record;
    };
    const std::vector<Case> cases = {
        {"SIGTERM during the erase", true, {SIGTERM}, "Erasing entire media", 128 + SIGTERM, true},
        {"SIGINT while searching", false, {SIGINT}, "*Searching", 128 + SIGINT, true},
        {"a second signal", false, {SIGTERM, SIGTERM}, "*Searching", 128 + SIGTERM, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_player);
        fs::remove_all(m_root / "empty");
        fs::create_directories(m_root / "empty");
        fs::remove(m_log);
        fs::remove(m_work / "result.json");
        if (c.player) CreatePlayer();
        const pid_t pid = StartProgram(
            {QV_QVUPDATER, "/autoall", "/silent", "/format", "/log", m_log.string(), "--json", "result.json"}, m_work,
            {{"QVUPDATER_SIM", (c.player ? m_player : m_root / "empty").string()}, {"QVUPDATER_SIM_SPEED", "1"}},
            m_root / "out.txt", m_root / "err.txt");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (ReadText(m_log).find(c.when) == std::string::npos && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_NE(ReadText(m_log).find(c.when), std::string::npos) << ReadText(m_log);
        for (int sig : c.signals) {
            ::kill(pid, sig);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const Outcome o = Finish(pid, m_root / "out.txt", m_root / "err.txt", 90);
        const std::string log = ReadText(m_log);
        EXPECT_EQ(o.status, c.status) << o.err << "\n" << log;
        EXPECT_NE(o.err.find(c.signals.size() > 1 ? "Stopped at once by a second signal." : "received; the run stops"),
                  std::string::npos)
            << o.err;
        EXPECT_LT(o.seconds, 60.0);
        const std::string record = ReadText(m_work / "result.json");
        if (!c.record) continue;
        EXPECT_NE(record.find("\"status\": " + std::to_string(c.status)), std::string::npos) << record;
        EXPECT_NE(record.find("\"meaning\": \"Stopped by "), std::string::npos) << record;
        EXPECT_NE(log.find("Stopped by "), std::string::npos) << log;
        if (c.player) {
            // The settings went back before the run stopped, and nothing is left to recover.
            EXPECT_LT(log.find("received; the run stops"), log.find("Restoring the Settings Drive from a file."))
                << log;
            EXPECT_FALSE(fs::exists(m_work / "update.unfinished"));
            EXPECT_FALSE(fs::exists(m_work / "settings.bin"));
        }
    }
}

}  // namespace
