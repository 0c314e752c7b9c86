// The program in a terminal, as a user or a script meets it: --progress on a pipe and on a
// pseudo-terminal, the --json record, nothing on standard error that does not come from the
// program, and what an unprivileged start says there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/E2eSupport.h"

namespace fs = std::filesystem;

namespace {

using namespace e2e;

class Terminal : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = fs::temp_directory_path() / ("qv-term-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_root);
        fs::create_directories(m_work = m_root / "work");
        fs::copy_file(fs::path(QV_KIT_DIR) / "firmware.sb", m_work / "firmware.sb");
        fs::copy_file(fs::path(QV_KIT_DIR) / "updater.sb", m_work / "updater.sb");
        m_player = m_root / "player";
    }
    void TearDown() override { fs::remove_all(m_root); }

    void CreatePlayer(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {QV_QVSIM, "create", m_player.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_EQ(RunPiped(args, m_root, {}).status, 0);
    }
    std::vector<std::string> Args(const std::vector<std::string>& options) {
        std::vector<std::string> args = {QV_QVUPDATER};
        args.insert(args.end(), options.begin(), options.end());
        return args;
    }
    std::map<std::string, std::string> Env(std::map<std::string, std::string> more = {}) {
        more["QVUPDATER_SIM"] = m_player.string();
        return more;
    }

    fs::path m_root, m_work, m_player;
};

TEST_F(Terminal, ProgressOnAPipeIsOneLinePerStepAndEndsWithTheResult) {
    CreatePlayer();
    const Outcome o = RunPiped(Args({"/autoall", "/silent", "--progress"}), m_work, Env());
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "");
    const std::vector<std::string> lines = Lines(o.err);
    ASSERT_GE(lines.size(), 8u) << o.err;
    EXPECT_EQ(o.err.find('\r'), std::string::npos);
    EXPECT_EQ(o.err.find('\x1b'), std::string::npos);
    EXPECT_EQ(lines.front(), "[  0%] Searching");
    EXPECT_EQ(lines.back(), "Complete");
    EXPECT_EQ(lines[lines.size() - 2], "[100%] Complete");
    // Every line but the last is a step with its percent, and the percent never goes back.
    int last = 0;
    bool wrote = false;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        ASSERT_EQ(lines[i].compare(0, 1, "["), 0) << lines[i];
        const int percent = std::atoi(lines[i].c_str() + 1);
        EXPECT_GE(percent, last) << lines[i];
        last = percent;
        wrote = wrote || lines[i].find("Writing: Application Image 1") != std::string::npos;
    }
    EXPECT_TRUE(wrote) << o.err;
}

TEST_F(Terminal, ProgressOnATerminalIsOneLineRedrawnInPlace) {
    CreatePlayer();
    const Outcome o = RunOnTerminal(Args({"/autoall", "/silent", "--progress"}), m_work, Env({{"LANG", "de_DE.UTF-8"}}));
    EXPECT_EQ(o.status, 0) << o.err;
    // Redrawn with a carriage return and erase-to-end-of-line; one line end, after the result.
    EXPECT_NE(o.err.find("\r[  0%] Suche läuft\x1b[K"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("\r[100%] "), std::string::npos) << o.err;
    const std::size_t end = o.err.find('\n');
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(end, o.err.size() - 1) << o.err;
    // The terminal turns the line end into CR LF; the result is German like the steps.
    EXPECT_NE(o.err.find("\r\x1b[KAbgeschlossen\r\n"), std::string::npos) << o.err;
}

TEST_F(Terminal, JsonRecordOfASuccessfulAndOfAFailedRun) {
    CreatePlayer();
    const fs::path log = m_work / "run.log";
    const Outcome ok = RunPiped(Args({"/autoall", "/silent", "/log", "run.log", "--json", "result.json"}), m_work, Env());
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.err, "");
    const std::string record = ReadText(m_work / "result.json");
    ASSERT_EQ(Lines(record).size(), 1u) << record;
    for (const std::string& field :
         {std::string("\"versionBefore\": \"001.000.000\""), std::string("\"versionAfter\": \"001.002.000\""),
          std::string("\"upgradeVersion\": \"001.002.000\""),
          std::string("\"arguments\": [\"/autoall\", \"/silent\", \"/log\", \"run.log\", \"--json\", \"result.json\"]"),
          std::string("\"update\": \"0x0001\", \"steps\": [\"firmware\"]"), std::string("\"status\": 0, \"code\": 0"),
          std::string("\"meaning\": \"success\""), std::string("\"log\": \"") + fs::canonical(log).string() + "\""})
        EXPECT_NE(record.find(field), std::string::npos) << field << "\n" << record;
    EXPECT_EQ(record.back(), '\n');
    // The player is named by its USB serial string (its protocol has no serial number query).
    const std::string shown = RunPiped({QV_QVSIM, "show", m_player.string(), "--json"}, m_root, {}).out;
    const auto at = shown.find("\"usbSerial\": \"");
    ASSERT_NE(at, std::string::npos) << shown;
    const std::string usb = shown.substr(at + 14, shown.find('"', at + 14) - at - 14);
    EXPECT_FALSE(usb.empty());
    EXPECT_NE(record.find("\"serialNumber\": \"" + usb + "\""), std::string::npos) << record;

    // A run that loses the player: its status and, in English whatever the user's language,
    // what it means; the record goes to standard output with "-".
    ASSERT_EQ(RunPiped({QV_QVSIM, "fault", m_player.string(), "add", "disconnect:C1/23@2"}, m_root, {}).status, 0);
    const Outcome bad = RunPiped(Args({"/autoall", "/silent", "--json", "-"}), m_work, Env({{"LANG", "fr_FR.UTF-8"}}));
    EXPECT_GT(bad.status, 0);
    EXPECT_NE(bad.out.find("\"status\": " + std::to_string(bad.status) + ", \"code\": -" + std::to_string(bad.status)),
              std::string::npos)
        << bad.out;
    EXPECT_NE(bad.out.find("\"meaning\": \"The device was disconnected during the update. Reconnect the device and "
                           "press Start to update the firmware again.\""),
              std::string::npos)
        << bad.out;
    EXPECT_NE(bad.out.find("\"versionBefore\": \"001.002.000\""), std::string::npos) << bad.out;
    EXPECT_NE(bad.out.find("\"log\": null"), std::string::npos) << bad.out;
}

TEST_F(Terminal, AResultFileThatCannotBeWrittenStopsTheRunBeforeItStarts) {
    CreatePlayer();
    fs::create_directories(m_work / "taken");
    ASSERT_EQ(::mkfifo((m_work / "pipe").c_str(), 0600), 0);
    const std::string firmware = ReadText(m_work / "firmware.sb");
    // A folder, the firmware file the run sends, a named pipe (never waited on), a device, a
    // file in the protected-files folder: the record is none of them.
    for (const std::string target : {"taken", "firmware.sb", "pipe", "/dev/null", "HDS/record.json"}) {
        const Outcome o = RunPiped(Args({"/autoall", "/silent", "--json", target}), m_work, Env());
        EXPECT_EQ(o.status, 11) << target << ": " << o.err;
        EXPECT_NE(o.err.find(target), std::string::npos) << o.err;
        const Outcome show = RunPiped({QV_QVSIM, "show", m_player.string()}, m_root, {});
        EXPECT_NE(show.out.find("001.000.000"), std::string::npos) << target << ": the player was touched:\n" << show.out;
    }
    EXPECT_TRUE(ReadText(m_work / "firmware.sb") == firmware) << "the firmware file was written";
}

// Nothing on standard error comes from anyone but the program: not from Qt (a missing runtime
// folder, the offscreen platform), silent or not, successful or not.
TEST_F(Terminal, AnUnattendedRunPrintsNothingThatIsNotTheProgramsOwn) {
    CreatePlayer();
    for (const char* mode : {"/silent", "/autoall"}) {
        const Outcome o = RunPiped(Args({"/autoall", mode, "/adv", "/log", "run.log"}), m_work, Env());
        EXPECT_EQ(o.status, 0) << mode;
        EXPECT_EQ(o.err, "") << mode;
        EXPECT_EQ(o.out, "") << mode;
        EXPECT_EQ(ReadText(m_work / "run.log").find("XDG_RUNTIME_DIR not set"), std::string::npos);
    }
    // A failing run that is not silent says what failed, and only that.
    ASSERT_EQ(RunPiped({QV_QVSIM, "fault", m_player.string(), "add", "disconnect:C1/23@2"}, m_root, {}).status, 0);
    const Outcome lost = RunPiped(Args({"/autoall"}), m_work, Env());
    EXPECT_GT(lost.status, 0);
    EXPECT_EQ(lost.err,
              "The device was disconnected during the update.\n"
              "Reconnect the device and press Start to update the firmware again.\n");
}

TEST_F(Terminal, WithoutPrivilegeInATerminalItSaysHowToGetIt) {
    CreatePlayer();
    for (const char* mode : {"/autoall", "/silent"}) {
        const Outcome o = RunPiped(Args({"/autoall", mode}), m_work, Env({{"QVUPDATER_SIM_PRIVILEGED", "0"}}));
        EXPECT_EQ(o.status, 58) << mode;
        const std::vector<std::string> lines = Lines(o.err);
        ASSERT_FALSE(lines.empty()) << mode;
        EXPECT_EQ(lines.front(), "You must have administrative user priveleges in order to perform a firmware update.");
        EXPECT_NE(o.err.find("sudo " + fs::canonical(QV_QVUPDATER).string()), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("setcap cap_sys_rawio+ep"), std::string::npos) << o.err;
    }
    const Outcome show = RunPiped({QV_QVSIM, "show", m_player.string()}, m_root, {});
    EXPECT_NE(show.out.find("001.000.000"), std::string::npos);
}

TEST_F(Terminal, HelpNamesTheTerminalOptions) {
    const Outcome o = RunPiped(Args({"--help"}), m_work, Env());
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.out.find("--progress"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("--json FILE"), std::string::npos) << o.out;
    EXPECT_EQ(o.err, "");
}

}  // namespace
