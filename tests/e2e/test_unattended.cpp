// The program as a production line runs it: unattended, silent, on a machine without a
// display, against an emulated player in the simulated computer.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Outcome {
    int status = -1;
    std::string out;
};

// Runs a program in a folder with an environment of its own (no display), collecting its
// standard output (and its standard error with it when asked).
Outcome RunProgram(const std::vector<std::string>& argv, const fs::path& cwd,
                   const std::map<std::string, std::string>& env = {}, bool withStderr = false) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        if (withStderr) ::dup2(pipeFds[1], 2);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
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
    ::close(pipeFds[1]);
    Outcome o;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) o.out.append(buf, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return o;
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
    Outcome Update(const std::vector<std::string>& options, const fs::path& sim, bool withStderr = false) {
        std::vector<std::string> args = {QV_QVUPDATER};
        args.insert(args.end(), options.begin(), options.end());
        return RunProgram(args, m_work, {{"QVUPDATER_SIM", sim.string()}}, withStderr);
    }
    // The drive table of `qvsim show`: numbers, sizes and versions of every drive.
    std::string Drives() {
        const std::string show = Show();
        const std::size_t at = show.find("drives:");
        return at == std::string::npos ? show : show.substr(at);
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
        const Outcome o = Update({"/autoall", "/silent", "/log", m_log.string()}, c.sim, true);
        EXPECT_EQ(o.status, 78) << o.out;
        EXPECT_NE(o.out.find("QVUPDATER_SIM=" + c.sim.string() + ": " + c.says), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("qvsim create " + c.sim.string()), std::string::npos) << o.out;
        EXPECT_EQ(o.out.find("Mutex"), std::string::npos) << o.out;
        EXPECT_FALSE(fs::exists(m_log));
    }
    EXPECT_FALSE(fs::exists(m_root / "no-such-folder"));
    EXPECT_TRUE(fs::is_regular_file(m_root / "a-file"));
}

}  // namespace
