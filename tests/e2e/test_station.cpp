// The production line: runs bound to one USB port, and the station that updates every
// connected player in a worker of its own, against emulated players in one simulated computer.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/E2eSupport.h"
#include "platform/sim/QvSimPlayerFolder.h"

namespace fs = std::filesystem;

namespace {

using namespace e2e;

// Standard output and standard error as one text.
Outcome RunProgram(const std::vector<std::string>& argv, const fs::path& cwd, const std::map<std::string, std::string>& env = {}) {
    Outcome o = RunPiped(argv, cwd, env);
    o.out += o.err;
    return o;
}

// The value of a field of a one-line JSON record, as written: "x" for strings, 3 for numbers.
std::string Field(const std::string& record, const std::string& key) {
    const std::string k = "\"" + key + "\": ";
    const auto at = record.find(k);
    if (at == std::string::npos) return "<missing>";
    const auto start = at + k.size();
    if (record[start] == '"') return record.substr(start + 1, record.find('"', start + 1) - start - 1);
    return record.substr(start, record.find_first_of(",}", start) - start);
}

// Every file of a player folder's drive images, by content.
std::map<std::string, std::string> Images(const fs::path& player) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(player / "images")) {
        if (e.is_regular_file()) out[fs::relative(e.path(), player).string()] = ReadText(e.path());
    }
    return out;
}


// A station (or any program) running in the background, its standard output and error in a
// file, for tests that act while it runs.
class Background {
public:
    Background(const std::vector<std::string>& argv, const fs::path& cwd, const std::map<std::string, std::string>& env,
               fs::path output)
        : m_output(std::move(output)) {
        m_pid = ::fork();
        if (m_pid == 0) {
            const int fd = ::open(m_output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            Exec(argv, cwd, env);
        }
    }
    ~Background() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            Wait(m_pid);
        }
    }
    std::string Output() const { return ReadText(m_output); }
    void Signal(int sig) const { ::kill(m_pid, sig); }
    // The exit status (128 + signal when it was killed).
    int Finish() {
        const int status = Wait(m_pid);
        m_pid = -1;
        return status;
    }
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    fs::path m_output;
};

// Waits (real time) until ready() holds; false when it did not within the time.
bool WaitFor(const std::function<bool()>& ready, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ready();
}


class Station : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = fs::temp_directory_path() / ("qv-station-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_root);
        fs::create_directories(m_work = m_root / "work");
        fs::create_directories(m_players = m_root / "players");
        fs::copy_file(fs::path(QV_KIT_DIR) / "firmware.sb", m_work / "firmware.sb");
        fs::copy_file(fs::path(QV_KIT_DIR) / "updater.sb", m_work / "updater.sb");
    }
    void TearDown() override { fs::remove_all(m_root); }

    void Create(const std::string& name, const std::string& family, const std::string& mode, const std::string& port,
                const std::vector<std::string>& more = {}) {
        std::vector<std::string> argv = {QV_QVSIM, "create", (m_players / name).string(), "--family", family, "--mode", mode,
                                         "--port", port};
        argv.insert(argv.end(), more.begin(), more.end());
        const Outcome o = RunProgram(argv, m_root);
        ASSERT_EQ(o.status, 0) << o.out;
    }
    // Settings of a player's own, so that a run can be seen to give back that player's.
    std::string PutSettings(const std::string& name) {
        std::string text = "settings of " + name + " ";
        while (text.size() < 4096) text += text;
        text.resize(4096);
        qvsim::PlayerFolder folder;
        std::string error;
        EXPECT_TRUE(folder.Open((m_players / name).string(), error)) << error;
        folder.Lock();
        EXPECT_EQ(folder.Player().WriteDrive(0x0C, 0, reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0);
        EXPECT_TRUE(folder.Save(error)) << error;
        folder.Unlock();
        return text;
    }
    std::string Settings(const std::string& name) {
        qvsim::PlayerFolder folder;
        std::string error;
        EXPECT_TRUE(folder.Open((m_players / name).string(), error)) << error;
        std::string text(4096, '\0');
        folder.Player().ReadDrive(0x0C, 0, reinterpret_cast<std::uint8_t*>(text.data()), text.size());
        return text;
    }
    std::string Show(const std::string& name) { return RunProgram({QV_QVSIM, "show", (m_players / name).string()}, m_root).out; }
    std::map<std::string, std::string> Env() const { return {{"QVUPDATER_SIM", m_players.string()}}; }
    std::string Qvsim(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {QV_QVSIM};
        argv.insert(argv.end(), args.begin(), args.end());
        const Outcome o = RunProgram(argv, m_root);
        EXPECT_EQ(o.status, 0) << o.out;
        return o.out;
    }
    std::string Player(const std::string& name) const { return (m_players / name).string(); }
    bool Updated(const std::string& name) { return Show(name).find("001.002.000") != std::string::npos; }
    std::vector<std::string> Records(const fs::path& file) { return Lines(ReadText(file)); }

    fs::path m_root, m_work, m_players;
};

TEST_F(Station, APortBoundRunUpdatesOnlyItsPlayer) {
    Create("a", "heron", "hostlink", "1-1");
    Create("b", "heron", "hostlink", "1-2");
    Create("c", "heron", "hostlink", "1-3");
    const auto a = Images(m_players / "a");
    const auto c = Images(m_players / "c");
    const Outcome o = RunProgram({QV_QVUPDATER, "--port", "1-2", "/autoall", "/silent", "/log", "b.log"}, m_work, Env());
    ASSERT_EQ(o.status, 0) << o.out << ReadText(m_work / "b.log");
    EXPECT_NE(Show("b").find("001.002.000"), std::string::npos) << Show("b");
    EXPECT_TRUE(Images(m_players / "a") == a) << "the player on 1-1 was touched";
    EXPECT_TRUE(Images(m_players / "c") == c) << "the player on 1-3 was touched";
    EXPECT_EQ(Show("a").find("001.002.000"), std::string::npos);

    // A port path that is no port path is refused before anything is looked for.
    const Outcome bad = RunProgram({QV_QVUPDATER, "--port", "../1-1", "/autoall", "/silent"}, m_work, Env());
    EXPECT_EQ(bad.status, 3);
    EXPECT_NE(bad.out.find("not a USB port path"), std::string::npos) << bad.out;
    // A port with no player: nothing found, as for a machine without one.
    const Outcome none = RunProgram({QV_QVUPDATER, "--port", "1-7", "/autoall", "/silent", "/log", "none.log"}, m_work, Env());
    EXPECT_EQ(none.status, 53) << none.out;
}

// Two players and a run bound to neither: it resets and updates none of them, says why in the
// log, and ends with 53 as when no player can be updated.
TEST_F(Station, AnUnboundRunWithTwoPlayersUpdatesNone) {
    Create("a", "heron", "hostlink", "1-1");
    Create("b", "osprey", "recovery", "1-2");
    const auto a = Images(m_players / "a");
    const auto b = Images(m_players / "b");
    const Outcome o = RunProgram({QV_QVUPDATER, "/autoall", "/silent", "/log", "two.log"}, m_work, Env());
    const std::string log = ReadText(m_work / "two.log");
    EXPECT_EQ(o.status, 53) << o.out << log;
    EXPECT_NE(log.find("More than one player is connected (ports 1-1, 1-2); none is updated until only one remains."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("*More than one device is connected: disconnect all but one"), std::string::npos) << log;
    EXPECT_EQ(log.find("Trying to Reset To Recovery."), std::string::npos) << log;
    EXPECT_EQ(log.find("Downloading firmware"), std::string::npos) << log;
    EXPECT_TRUE(Images(m_players / "a") == a) << "the player on 1-1 was touched";
    EXPECT_TRUE(Images(m_players / "b") == b) << "the player on 1-2 was touched";
    EXPECT_NE(Show("a").find("mode:        hostlink"), std::string::npos) << Show("a");
    EXPECT_NE(Show("b").find("mode:        hid"), std::string::npos) << Show("b");
}

TEST_F(Station, TwoPortBoundRunsGoSideBySide) {
    Create("a", "heron", "hostlink", "1-1");
    Create("b", "osprey", "recovery", "1-2");
    Outcome first, second;
    std::thread t1([&] { first = RunProgram({QV_QVUPDATER, "--port", "1-1", "/autoall", "/silent", "/log", "a.log"}, m_work, Env()); });
    std::thread t2([&] { second = RunProgram({QV_QVUPDATER, "--port", "1-2", "/autoall", "/silent", "/log", "b.log"}, m_work, Env()); });
    t1.join();
    t2.join();
    EXPECT_EQ(first.status, 0) << first.out << ReadText(m_work / "a.log");
    EXPECT_EQ(second.status, 0) << second.out << ReadText(m_work / "b.log");
    EXPECT_NE(Show("a").find("001.002.000"), std::string::npos);
    EXPECT_NE(Show("b").find("001.002.000"), std::string::npos);
}

TEST_F(Station, OnceUpdatesEveryPlayerAndRecordsEachAndTheFailedOnesAgainLater) {
    struct P {
        const char* name;
        const char* family;
        const char* mode;
        const char* port;
        const char* fault;
    } players[] = {
        {"p1", "heron", "hostlink", "1-1", nullptr},      {"p2", "heron", "updater", "1-2", nullptr},
        {"p3", "heron", "mtp", "1-3", nullptr},           {"p4", "heron", "limited", "1-4.1", nullptr},
        {"p5", "heron", "recovery", "1-4.2", nullptr},    {"p6", "osprey", "recovery", "2-1", nullptr},
        {"p7", "finch", "hostlink", "2-2", "disconnect:C1/23@2"}, {"p8", "osprey", "hostlink", "2-3", "disconnect:C1@4"},
    };
    std::map<std::string, std::string> settings;  // by player
    for (const auto& p : players) {
        Create(p.name, p.family, p.mode, p.port);
        settings[p.name] = PutSettings(p.name);
        if (p.fault) {
            ASSERT_EQ(RunProgram({QV_QVSIM, "fault", (m_players / p.name).string(), "add", p.fault}, m_root).status, 0);
        }
    }
    // A full erase: every player's settings go to the host and come back.
    const Outcome o = RunProgram({QV_QVUPDATER, "--station", "--once", "--logs", "out", "/erasemedia"}, m_work, Env());
    EXPECT_EQ(o.status, 1) << o.out;  // at least one failed
    EXPECT_NE(o.out.find("6 succeeded, 2 failed"), std::string::npos) << o.out;

    const auto records = Lines(ReadText(m_work / "out" / "results.jsonl"));
    ASSERT_EQ(records.size(), 8u) << o.out;
    std::map<std::string, std::string> byPort;
    std::vector<std::string> logs;
    for (const auto& r : records) {
        byPort[Field(r, "port")] = r;
        for (const char* key : {"family", "versionBefore", "versionAfter", "upgradeVersion", "options", "status",
                                "code", "meaning", "started", "ended", "seconds", "log", "serialNumber"})
            EXPECT_NE(Field(r, key), "<missing>") << key << " in " << r;
        logs.push_back(Field(r, "log"));
        EXPECT_TRUE(fs::is_regular_file(m_work / Field(r, "log"))) << r;
    }
    std::sort(logs.begin(), logs.end());
    EXPECT_EQ(std::unique(logs.begin(), logs.end()), logs.end()) << "two players shared a log";
    for (const auto& p : players) {
        const std::string& r = byPort[p.port];
        if (p.fault) {
            EXPECT_NE(Field(r, "status"), "0") << r;
            // Nothing was read back from the player after the run began changing it.
            EXPECT_EQ(Field(r, "versionAfter"), "null") << r;
        } else {
            EXPECT_EQ(Field(r, "status"), "0") << r;
            EXPECT_EQ(Field(r, "meaning"), "success") << r;
            EXPECT_EQ(Field(r, "versionAfter"), "001.002.000") << r;
        }
        EXPECT_EQ(Field(r, "family"), p.family) << r;
    }
    // Each log holds its own player's run only.
    const std::string log1 = ReadText(m_work / Field(byPort["1-1"], "log"));
    EXPECT_NE(log1.find("*Complete"), std::string::npos) << log1;

    // The faults cleared and the two failed players plugged in again, the next run updates them.
    for (const char* name : {"p7", "p8"}) {
        ASSERT_EQ(RunProgram({QV_QVSIM, "fault", (m_players / name).string(), "clear"}, m_root).status, 0);
        RunProgram({QV_QVSIM, "unplug", (m_players / name).string()}, m_root);
        ASSERT_EQ(RunProgram({QV_QVSIM, "plug", (m_players / name).string()}, m_root).status, 0);
    }
    const Outcome again = RunProgram({QV_QVUPDATER, "--station", "--once", "--ports", "2-2,2-3", "--logs", "out"}, m_work, Env());
    EXPECT_EQ(again.status, 0) << again.out;
    const auto all = Lines(ReadText(m_work / "out" / "results.jsonl"));
    ASSERT_EQ(all.size(), 10u);
    // Every update has a log of its own, also a port's second one within the same second.
    std::set<std::string> allLogs;
    for (const auto& r : all) allLogs.insert(Field(r, "log"));
    EXPECT_EQ(allLogs.size(), all.size());
    for (std::size_t i = 8; i < 10; ++i) {
        EXPECT_EQ(Field(all[i], "status"), "0") << all[i];
        EXPECT_EQ(Field(all[i], "versionAfter"), "001.002.000") << all[i];
        const std::string port = Field(all[i], "port");
        EXPECT_TRUE(port == "2-2" || port == "2-3") << "a port outside --ports was updated: " << port;
    }
    EXPECT_NE(Show("p7").find("001.002.000"), std::string::npos);
    // Side by side, every player got its own settings back, not another's.
    for (const auto& p : players) EXPECT_TRUE(Settings(p.name) == settings[p.name]) << p.name;
}

// Copies go with the player, not with the port: A fails after its erase on 1-1, B is plugged
// into 1-1 and keeps its own settings, A comes back on 1-5 and gets its own.
TEST_F(Station, APlayerGetsItsOwnCopyBackOnAnotherPort) {
    Create("a", "heron", "hostlink", "1-1");
    const std::string settingsA = PutSettings("a");
    ASSERT_EQ(RunProgram({QV_QVSIM, "fault", (m_players / "a").string(), "add", "disconnect:C1/23@1"}, m_root).status, 0);
    const Outcome cut = RunProgram({QV_QVUPDATER, "--station", "--once", "--ports", "1-1", "--logs", "out", "/format"},
                                   m_work, Env());
    ASSERT_EQ(cut.status, 1) << cut.out;
    ASSERT_NE(Settings("a"), settingsA) << "the cut run erased A";

    // A leaves; B takes port 1-1.
    ASSERT_EQ(RunProgram({QV_QVSIM, "fault", (m_players / "a").string(), "clear"}, m_root).status, 0);
    ASSERT_EQ(RunProgram({QV_QVSIM, "unplug", (m_players / "a").string()}, m_root).status, 0);
    std::string error;
    ASSERT_TRUE(qvsim::WritePlayerPort((m_players / "a").string(), "1-5", error)) << error;
    Create("b", "heron", "hostlink", "1-1");
    const std::string settingsB = PutSettings("b");
    const Outcome b = RunProgram({QV_QVUPDATER, "--station", "--once", "--ports", "1-1", "--logs", "out", "/format"},
                                 m_work, Env());
    ASSERT_EQ(b.status, 0) << b.out;
    EXPECT_TRUE(Settings("b") == settingsB) << "B got another player's settings";

    ASSERT_EQ(RunProgram({QV_QVSIM, "plug", (m_players / "a").string()}, m_root).status, 0);
    const Outcome a = RunProgram({QV_QVUPDATER, "--station", "--once", "--ports", "1-5", "--logs", "out"}, m_work, Env());
    ASSERT_EQ(a.status, 0) << a.out;
    EXPECT_TRUE(Settings("a") == settingsA) << "A did not get its own settings back";
    EXPECT_NE(Show("a").find("001.002.000"), std::string::npos);

    // Every record names its player: A twice, B once, and never the one for the other.
    const auto records = Lines(ReadText(m_work / "out" / "results.jsonl"));
    ASSERT_EQ(records.size(), 3u);
    auto usb = [&](const std::string& name) {
        const std::string shown = Show(name);
        const auto at = shown.find("usb serial:  ");
        return shown.substr(at + 13, shown.find('\n', at) - at - 13);
    };
    EXPECT_EQ(Field(records[0], "serialNumber"), usb("a")) << records[0];
    EXPECT_EQ(Field(records[1], "serialNumber"), usb("b")) << records[1];
    EXPECT_EQ(Field(records[2], "serialNumber"), usb("a")) << records[2];
    EXPECT_NE(usb("a"), usb("b"));
}

// The same swap on one running station: A fails on 1-1, B is plugged into 1-1, A comes back on
// 1-5. The station updates each as it appears, and each gets its own settings.
TEST_F(Station, ARunningStationGivesAPlayerBackItsOwnCopyOnAnotherPort) {
    Create("a", "heron", "hostlink", "1-1");
    Create("b", "heron", "hostlink", "1-1");  // on the shelf until A's place is free
    Qvsim({"unplug", Player("b")});
    const std::string settingsA = PutSettings("a");
    const std::string settingsB = PutSettings("b");
    Qvsim({"fault", Player("a"), "add", "disconnect:C1/23@1"});
    const fs::path results = m_work / "out" / "results.jsonl";
    Background station({QV_QVUPDATER, "--station", "--logs", "out", "/format"}, m_work, Env(), m_root / "station.out");
    ASSERT_TRUE(WaitFor([&] { return Records(results).size() >= 1; }, 60)) << station.Output();
    Qvsim({"fault", Player("a"), "clear"});
    Qvsim({"unplug", Player("a")});
    Qvsim({"plug", Player("b")});
    ASSERT_TRUE(WaitFor([&] { return Records(results).size() >= 2; }, 60)) << station.Output();
    std::string error;
    ASSERT_TRUE(qvsim::WritePlayerPort(Player("a"), "1-5", error)) << error;
    Qvsim({"plug", Player("a")});
    ASSERT_TRUE(WaitFor([&] { return Records(results).size() >= 3; }, 60)) << station.Output();
    station.Signal(SIGINT);
    EXPECT_EQ(station.Finish(), 5) << station.Output();

    const auto records = Records(results);
    ASSERT_EQ(records.size(), 3u) << station.Output();
    EXPECT_EQ(Field(records[0], "port") + " " + Field(records[0], "status"), "1-1 25") << records[0];
    EXPECT_EQ(Field(records[1], "port") + " " + Field(records[1], "status"), "1-1 0") << records[1];
    EXPECT_EQ(Field(records[2], "port") + " " + Field(records[2], "status"), "1-5 0") << records[2];
    EXPECT_EQ(Field(records[0], "serialNumber"), Field(records[2], "serialNumber"));
    EXPECT_NE(Field(records[0], "serialNumber"), Field(records[1], "serialNumber"));
    EXPECT_TRUE(Settings("b") == settingsB) << "B got another player's settings";
    EXPECT_TRUE(Settings("a") == settingsA) << "A did not get its own settings back";
    EXPECT_TRUE(Updated("a"));
    EXPECT_TRUE(Updated("b"));
}

// Two players whose maker gave both one USB serial string (and no chip serial), updated side
// by side: they cannot be told apart, so only one run at a time keeps copies under that name.
// The other stops before it changes anything, and neither ever gets the other's settings.
TEST_F(Station, TwoPlayersWithOneUsbSerialNeverShareTheirCopies) {
    Create("a", "heron", "hostlink", "1-1", {"--usb-serial", "0123456789ABCDEF"});
    Create("b", "heron", "hostlink", "1-2", {"--usb-serial", "0123456789ABCDEF"});
    const std::string settingsA = PutSettings("a");
    const std::string settingsB = PutSettings("b");
    const Outcome o = RunProgram({QV_QVUPDATER, "--station", "--once", "--logs", "out", "/format"}, m_work, Env());
    EXPECT_TRUE(Settings("a") == settingsA) << "A got another player's settings\n" << o.out;
    EXPECT_TRUE(Settings("b") == settingsB) << "B got another player's settings\n" << o.out;
    const auto records = Records(m_work / "out" / "results.jsonl");
    ASSERT_EQ(records.size(), 2u) << o.out;
    std::vector<std::string> statuses = {Field(records[0], "status"), Field(records[1], "status")};
    std::sort(statuses.begin(), statuses.end());
    if (statuses[0] == "0" && statuses[1] == "0") return;  // one ended before the other began
    EXPECT_EQ(statuses, (std::vector<std::string>{"0", "13"})) << o.out;
    EXPECT_EQ(o.status, 1) << o.out;
    bool said = false;
    for (const auto& e : fs::directory_iterator(m_work / "out"))
        if (e.path().extension() == ".log") said = said || ReadText(e.path()).find("  Another run is updating a player known as usb-0123456789ABCDEF") != std::string::npos;
    EXPECT_TRUE(said);
}

TEST_F(Station, TheTablePlainOnAPipeAndRedrawnInPlaceOnATerminal) {
    Create("a", "heron", "hostlink", "1-1");
    Create("b", "heron", "hostlink", "1-2");
    const Outcome plain = RunProgram({QV_QVUPDATER, "--station", "--once"}, m_work, Env());
    ASSERT_EQ(plain.status, 0) << plain.out;
    EXPECT_EQ(plain.out.find('\x1b'), std::string::npos) << "escape sequences on a pipe";
    bool sawStep = false, sawOk = false;
    for (const auto& l : Lines(plain.out)) {
        if (l.rfind("[1-1] heron ", 0) == 0 && l.find("% ") != std::string::npos && l.find("Writing") != std::string::npos)
            sawStep = true;
        if (l.rfind("[1-2] heron UPD 100% ", 0) == 0 && l.find(" OK") != std::string::npos) sawOk = true;
    }
    EXPECT_TRUE(sawStep) << plain.out;
    EXPECT_TRUE(sawOk) << plain.out;
    EXPECT_NE(plain.out.find("2 succeeded, 0 failed"), std::string::npos);

    Create("c", "heron", "hostlink", "1-3");
    const Outcome tty = RunOnTerminal({QV_QVUPDATER, "--station", "--once", "--ports", "1-3"}, m_work, Env(), 160);
    ASSERT_EQ(tty.status, 0) << tty.err;
    // The table is drawn, then drawn again over itself: line erase and cursor-up sequences.
    EXPECT_NE(tty.err.find("\x1b[2KQvUpdater station   kit 001.002.000   Passed: 0   Failed: 0   In progress: 1"), std::string::npos) << tty.err;
    EXPECT_NE(tty.err.find("\x1b[2KQvUpdater station   kit 001.002.000   Passed: 1   Failed: 0   In progress: 0"), std::string::npos) << tty.err;
    EXPECT_NE(tty.err.find("\x1b[3F"), std::string::npos) << tty.err;
    EXPECT_NE(tty.err.find("[####################] 100%"), std::string::npos) << tty.err;
    EXPECT_EQ(tty.err.find("[1-1]"), std::string::npos) << "a port outside --ports shown";
}

// The results file is checked before any player is touched: what is no regular file of its
// own is refused with status 11, and the kit and the player stay as they were.
TEST_F(Station, AResultsFileThatCannotTakeRecordsIsRefusedBeforeAnyPlayerIsTouched) {
    Create("a", "heron", "hostlink", "1-1");
    const auto images = Images(m_players / "a");
    const std::string firmware = ReadText(m_work / "firmware.sb");
    const std::string updater = ReadText(m_work / "updater.sb");
    fs::create_directories(m_work / "folder");
    fs::create_symlink(m_work / "elsewhere.jsonl", m_work / "link.jsonl");
    ASSERT_EQ(::mkfifo((m_work / "fifo").c_str(), 0644), 0);
    fs::create_directories(m_work / "out" / "ports" / "1-1");
    fs::create_directories(m_work / "HDS");
    const struct {
        const char* results;
        const char* says;
    } cases[] = {
        {"firmware.sb", "the firmware file firmware.sb"},
        {"updater.sb", "the firmware file updater.sb"},
        {"link.jsonl", "symbolic link"},
        {"folder", "not a regular file"},
        {"fifo", "not a regular file"},
        {"out/ports/1-1/settings.bin", "kept files"},
        {"HDS/x.jsonl", "protected-files folder"},
    };
    for (const auto& c : cases) {
        const Outcome o = RunProgram({QV_QVUPDATER, "--station", "--once", "--logs", "out", "--results", c.results}, m_work, Env());
        EXPECT_EQ(o.status, 11) << c.results << ": " << o.out;
        EXPECT_NE(o.out.find("cannot write the results file"), std::string::npos) << o.out;
        EXPECT_NE(o.out.find(c.says), std::string::npos) << c.results << ": " << o.out;
        EXPECT_EQ(o.out.find("[1-1]"), std::string::npos) << "a worker started: " << o.out;
    }
    EXPECT_TRUE(Images(m_players / "a") == images) << "the player was touched";
    EXPECT_EQ(ReadText(m_work / "firmware.sb"), firmware);
    EXPECT_EQ(ReadText(m_work / "updater.sb"), updater);
    EXPECT_FALSE(fs::exists(m_work / "elsewhere.jsonl"));
    // The kit is still usable: the next station updates the player.
    const Outcome ok = RunProgram({QV_QVUPDATER, "--station", "--once", "--logs", "out"}, m_work, Env());
    EXPECT_EQ(ok.status, 0) << ok.out;
}

// On a full disk a record is never cut in two: the file keeps its whole lines, the station
// says why and exits with 4, and the record waits in the records folder until a station
// appends it, once.
TEST_F(Station, ARecordThatDoesNotFitIsCutBackKeptAndAppendedLater) {
    Create("a", "heron", "hostlink", "1-1");
    fs::create_directories(m_root / "small");
    // One line nearly filling a page, then nothing left: the next record fits only in part.
    std::string old = "{\"old\": \"" + std::string(3900, 'x') + "\"}";
    const std::string script =
        "set -u\n"
        "mount -t tmpfs -o size=64k tmpfs small || exit 77\n"
        "printf '%s\\n' '" + old + "' > small/results.jsonl\n"
        "cat /dev/zero > small/filler 2>/dev/null\n"
        "cd work\n"
        "QVUPDATER_SIM='" + m_players.string() + "' '" QV_QVUPDATER "' --station --once --logs out --results ../small/results.jsonl > ../first.out 2>&1\n"
        "echo $? > ../first.status\n"
        "cp ../small/results.jsonl ../first.jsonl\n"
        "rm ../small/filler\n"
        "QVUPDATER_SIM='" + m_players.string() + "' '" QV_QVUPDATER "' --station --once --ports 9-9 --logs out --results ../small/results.jsonl > ../second.out 2>&1\n"
        "echo $? > ../second.status\n"
        "cp ../small/results.jsonl ../second.jsonl\n"
        "QVUPDATER_SIM='" + m_players.string() + "' '" QV_QVUPDATER "' --station --once --ports 9-9 --logs out --results ../small/results.jsonl > /dev/null 2>&1\n"
        "cp ../small/results.jsonl ../third.jsonl\n"
        // A read-only file system: refused before any player is touched.
        "mkdir -p ../ro && mount -t tmpfs -o size=64k,ro tmpfs ../ro\n"
        "QVUPDATER_SIM='" + m_players.string() + "' '" QV_QVUPDATER "' --station --once --logs out --results ../ro/results.jsonl > ../ro.out 2>&1\n"
        "echo $? > ../ro.status\n";
    std::ofstream(m_root / "full.sh") << script;
    const Outcome o = RunProgram({"/usr/bin/unshare", "-m", "/bin/bash", (m_root / "full.sh").string()}, m_root);
    if (o.status == 77 || (o.status != 0 && o.out.find("unshare") != std::string::npos)) GTEST_SKIP() << "no tmpfs to fill here: " << o.out;
    ASSERT_EQ(o.status, 0) << o.out;
    const std::string first = ReadText(m_root / "first.out");
    EXPECT_EQ(ReadText(m_root / "first.status"), "4\n") << first;
    EXPECT_NE(first.find("No space left on device"), std::string::npos) << first;
    EXPECT_EQ(first.find("Resource temporarily unavailable"), std::string::npos) << first;
    EXPECT_EQ(ReadText(m_root / "first.jsonl"), old + "\n") << "a cut record was left in the file";
    EXPECT_TRUE(Updated("a"));

    const std::string second = ReadText(m_root / "second.out");
    EXPECT_EQ(ReadText(m_root / "second.status"), "6\n") << second;  // 9-9 had no player
    EXPECT_NE(second.find("no player was plugged into port 9-9"), std::string::npos) << second;
    const auto lines = Lines(ReadText(m_root / "second.jsonl"));
    ASSERT_EQ(lines.size(), 2u) << ReadText(m_root / "second.jsonl");
    EXPECT_EQ(lines[0], old);
    EXPECT_EQ(Field(lines[1], "port"), "1-1") << lines[1];
    EXPECT_EQ(Field(lines[1], "status"), "0") << lines[1];
    EXPECT_EQ(ReadText(m_root / "third.jsonl"), ReadText(m_root / "second.jsonl")) << "a record was appended twice";
    EXPECT_EQ(ReadText(m_root / "ro.status"), "11\n") << ReadText(m_root / "ro.out");
    EXPECT_NE(ReadText(m_root / "ro.out").find("Read-only file system"), std::string::npos) << ReadText(m_root / "ro.out");
    EXPECT_EQ(ReadText(m_root / "ro.out").find("[1-1]"), std::string::npos) << "a worker started";
}

// A player swapped in right after an update, and a failed player plugged in again, are both
// updated: every appearance on a port counts, the settling after an update forgets none.
TEST_F(Station, APlayerSwappedInOrPluggedInAgainSoonAfterAnUpdateIsUpdated) {
    Create("a", "heron", "hostlink", "1-1");
    Create("b", "osprey", "hostlink", "1-1");  // waits on the shelf for a's place
    Qvsim({"unplug", Player("b")});
    Create("c", "finch", "hostlink", "1-2");
    Qvsim({"fault", Player("c"), "add", "disconnect:C1/23@2"});
    const fs::path results = m_work / "out" / "results.jsonl";
    Background station({QV_QVUPDATER, "--station", "--logs", "out"}, m_work, Env(), m_root / "station.out");
    ASSERT_TRUE(WaitFor([&] { return Records(results).size() >= 2; }, 60)) << station.Output();
    // The kit changes under the running station: it says so and goes on with its own copy.
    std::string changed = ReadText(m_work / "firmware.sb");
    changed[200] ^= 0x55;
    std::ofstream(m_work / "firmware.sb", std::ios::binary | std::ios::trunc) << changed;
    // a comes back from its last reset; then the operator swaps it for b. c is plugged in again
    // with its fault gone.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    Qvsim({"unplug", Player("a")});
    Qvsim({"plug", Player("b")});
    Qvsim({"fault", Player("c"), "clear"});
    Qvsim({"plug", Player("c")});
    ASSERT_TRUE(WaitFor([&] { return Records(results).size() >= 4; }, 60)) << station.Output();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // nothing more is started
    station.Signal(SIGINT);
    EXPECT_EQ(station.Finish(), 5) << station.Output();  // stopped by a signal

    const auto records = Records(results);
    ASSERT_EQ(records.size(), 4u) << station.Output();
    std::map<std::string, std::vector<std::string>> byPort;
    for (const auto& r : records) byPort[Field(r, "port")].push_back(Field(r, "family") + " " + Field(r, "status"));
    EXPECT_EQ(byPort["1-1"], (std::vector<std::string>{"heron 0", "osprey 0"})) << station.Output();
    ASSERT_EQ(byPort["1-2"].size(), 2u);
    EXPECT_NE(byPort["1-2"][0], "finch 0");
    EXPECT_EQ(byPort["1-2"][1], "finch 0");
    for (const char* name : {"a", "b", "c"}) EXPECT_TRUE(Updated(name)) << name;
    const std::string out = station.Output();
    EXPECT_NE(out.find("player disconnected"), std::string::npos) << out;
    EXPECT_EQ(out.find("DeviceIoControl"), std::string::npos) << out;
    EXPECT_NE(out.find("the kit in " + m_work.string() + " changed"), std::string::npos) << out;
}

// Two stations never share a logs folder or a results file: the second one says so and ends
// with a status of its own, the first one's records stay whole.
TEST_F(Station, ASecondStationOnTheSameLogsOrResultsIsRefused) {
    Create("a", "heron", "hostlink", "1-1");
    Background first({QV_QVUPDATER, "--station", "--logs", "out"}, m_work, Env(), m_root / "first.out");
    const fs::path results = m_work / "out" / "results.jsonl";
    ASSERT_TRUE(WaitFor([&] { return Records(results).size() == 1; }, 60)) << first.Output();
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--logs", "out", "--results", "other.jsonl"}, "log folder out"},
        {{"--logs", "out2", "--results", "out/results.jsonl"}, "results file out/results.jsonl"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {QV_QVUPDATER, "--station", "--once"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const Outcome o = RunProgram(argv, m_work, Env());
        EXPECT_EQ(o.status, 7) << o.out;
        EXPECT_NE(o.out.find("another station"), std::string::npos) << o.out;
        EXPECT_NE(o.out.find(c.says), std::string::npos) << o.out;
    }
    first.Signal(SIGINT);
    EXPECT_EQ(first.Finish(), 5);
    ASSERT_EQ(Records(results).size(), 1u);
    EXPECT_EQ(Field(Records(results)[0], "status"), "0");
}

// A station killed outright leaves its workers running: each finishes its player, its log and
// its record, and the next station appends that record, once.
TEST_F(Station, WorkersOutliveAKilledStationAndTheirRecordsArePickedUpOnce) {
    Create("a", "heron", "hostlink", "1-1");
    auto env = Env();
    // An update of about ten seconds, to be cut into: on a loaded machine a shorter one can end
    // before the kill reaches the station, and the station then appends the record itself.
    env["QVUPDATER_SIM_SPEED"] = "1";
    Background station({QV_QVUPDATER, "--station", "--logs", "out"}, m_work, env, m_root / "station.out");
    ASSERT_TRUE(WaitFor([&] { return station.Output().find("Writing") != std::string::npos; }, 60)) << station.Output();
    station.Signal(SIGKILL);
    station.Finish();
    const fs::path records = m_work / "out" / "records";
    auto recordDone = [&] {
        for (const auto& e : fs::directory_iterator(records)) {
            const std::string t = ReadText(e.path());
            if (!t.empty() && t.back() == '\n') return true;
        }
        return false;
    };
    ASSERT_TRUE(WaitFor(recordDone, 90)) << "the worker wrote no record; the station said:\n" << station.Output() << [&] {
        std::string logs;  // what the worker's log says of where it stopped
        for (const auto& e : fs::directory_iterator(m_work / "out")) {
            if (e.path().extension() == ".log") logs += e.path().string() + ":\n" + ReadText(e.path()) + "\n";
        }
        return logs;
    }();
    EXPECT_TRUE(Updated("a")) << Show("a");
    const fs::path results = m_work / "out" / "results.jsonl";
    EXPECT_TRUE(Records(results).empty()) << "the killed station appended the record";
    for (int round = 0; round < 2; ++round) {
        const Outcome o = RunProgram({QV_QVUPDATER, "--station", "--once", "--ports", "9-9", "--logs", "out"}, m_work, Env());
        EXPECT_EQ(o.status, 6) << o.out;
        const auto lines = Records(results);
        ASSERT_EQ(lines.size(), 1u) << "round " << round;
        EXPECT_EQ(Field(lines[0], "status"), "0") << lines[0];
        EXPECT_EQ(Field(lines[0], "versionAfter"), "001.002.000") << lines[0];
        const std::string log = ReadText(Field(lines[0], "log"));
        EXPECT_NE(log.find("*Complete"), std::string::npos) << "the worker's log was cut";
    }
}

// In real time the station looks for players at a fixed period and acts on a signal at once,
// however long it has been running.
TEST_F(Station, InRealTimeASignalIsActedOnAtOnce) {
    auto env = Env();
    env["QVUPDATER_SIM_SPEED"] = "1";
    Background station({QV_QVUPDATER, "--station", "--logs", "out"}, m_work, env, m_root / "station.out");
    std::this_thread::sleep_for(std::chrono::seconds(8));
    const auto asked = std::chrono::steady_clock::now();
    station.Signal(SIGINT);
    EXPECT_EQ(station.Finish(), 5) << station.Output();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(2500));
}

// The kit is the station's folder's, read once: a station started where there is none does not
// fall back on a copy an earlier station left in its logs folder.
TEST_F(Station, NoKitInTheStationsFolderNoStart) {
    Create("a", "heron", "hostlink", "1-1");
    ASSERT_EQ(RunProgram({QV_QVUPDATER, "--station", "--once", "--logs", (m_root / "L").string()}, m_work, Env()).status, 0);
    ASSERT_TRUE(fs::exists(m_root / "L" / "ports" / "1-1" / "firmware.sb"));
    Create("b", "heron", "hostlink", "1-2");
    const auto images = Images(m_players / "b");
    fs::create_directories(m_root / "nokit");
    const Outcome o = RunProgram({QV_QVUPDATER, "--station", "--once", "--logs", (m_root / "L").string()}, m_root / "nokit", Env());
    EXPECT_EQ(o.status, 11) << o.out;
    EXPECT_NE(o.out.find((m_root / "nokit").string()), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("firmware.sb"), std::string::npos) << o.out;
    EXPECT_TRUE(Images(m_players / "b") == images) << "a player was updated from an old copy";
    // A kit file that is no firmware file: refused the same way, as a single run refuses it.
    fs::copy_file(m_work / "updater.sb", m_root / "nokit" / "updater.sb");
    std::ofstream(m_root / "nokit" / "firmware.sb") << "not firmware";
    const Outcome bad = RunProgram({QV_QVUPDATER, "--station", "--once", "--logs", (m_root / "L").string()}, m_root / "nokit", Env());
    EXPECT_EQ(bad.status, 12) << bad.out;
    EXPECT_NE(bad.out.find("firmware.sb"), std::string::npos) << bad.out;
    EXPECT_TRUE(Images(m_players / "b") == images);
}

// The exit status says what happened, by one small table.
TEST_F(Station, ExitStatusesByTheTable) {
    Create("a", "heron", "hostlink", "1-1");
    Create("b", "heron", "hostlink", "1-2");
    // A failure that leaves the player connected, redone by --retry: the last result counts.
    Qvsim({"fault", Player("b"), "add", "error:C1/23@3=0x0107"});
    const struct {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"--retry", "1"}, 0, "2 succeeded, 1 failed"},
        {{"--ports", "1-1,9-9"}, 6, "no player was plugged into port 9-9"},
        {{"--expect", "3", "--wait", "1"}, 6, "2 of the 3 players expected"},
        {{"--ports", "1-x"}, 2, "not a USB port path"},
        {{"--max-parallel", "0"}, 2, "--max-parallel needs a number"},
        {{"--bogus"}, 2, "does not take '--bogus'"},
        {{"--slots", "bad-slots.txt"}, 2, "'A 1' is no slot name"},
        {{"--ports", "1-1=A1,1-1=B1"}, 2, "named twice"},
        {{"--slots", "slots.txt", "--max-parallel", "1"}, 0, "[1-2] A2 "},
    };
    std::ofstream(m_work / "slots.txt") << "# the line's slots\n1-1=A1\n  1-2=A2   # the second\n";
    std::ofstream(m_work / "bad-slots.txt") << "1-1=A 1\n";
    for (const auto& c : cases) {
        std::vector<std::string> argv = {QV_QVUPDATER, "--station", "--once", "--logs", "out"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const Outcome o = RunProgram(argv, m_work, Env());
        EXPECT_EQ(o.status, c.status) << c.args[0] << ": " << o.out;
        EXPECT_NE(o.out.find(c.says), std::string::npos) << c.args[0] << ": " << o.out;
    }
    // The slot names are in the records; with one update at a time, 1-1 ended before 1-2 began.
    const auto records = Records(m_work / "out" / "results.jsonl");
    ASSERT_GE(records.size(), 2u);
    const std::string& last = records.back();
    EXPECT_EQ(Field(last, "slot"), "A2") << last;
    EXPECT_EQ(Field(records[records.size() - 2], "slot"), "A1");
    EXPECT_LE(Field(records[records.size() - 2], "ended"), Field(last, "started"));
}

// On a terminal the table fits: no line reaches the last column, and the table never takes
// more lines than the terminal has.
TEST_F(Station, TheTableFitsTheTerminal) {
    for (int n = 1; n <= 12; ++n) Create("p" + std::to_string(100 + n), "heron", "hostlink", "1-" + std::to_string(n));
    const Outcome o = RunOnTerminal({QV_QVUPDATER, "--station", "--once", "--logs", "out"}, m_work, Env(), 80, 10);
    ASSERT_EQ(o.status, 0) << o.err;
    // The last drawing of the table: the text after the last move back to its top.
    const auto top = o.err.rfind("\x1b[");
    ASSERT_NE(top, std::string::npos);
    std::string plain;  // the output without its escape sequences
    for (std::size_t i = 0; i < o.err.size(); ++i) {
        if (o.err[i] == '\x1b') {
            while (i < o.err.size() && !std::isalpha(static_cast<unsigned char>(o.err[i]))) ++i;
            continue;
        }
        if (o.err[i] != '\r') plain += o.err[i];
    }
    std::size_t maxRun = 0, run = 0;
    std::vector<std::string> lines = Lines(plain);
    for (const auto& l : lines) {
        EXPECT_LT(l.size(), 80u) << l;
        if (l.rfind("QvUpdater station:", 0) == 0) continue;  // the last word, below the table
        if (l.rfind("QvUpdater ", 0) == 0) run = 0;           // the header: a new drawing
        maxRun = std::max(maxRun, ++run);
    }
    EXPECT_LE(maxRun, 9u) << plain;
    EXPECT_NE(plain.find("more ports"), std::string::npos) << plain;
}

// A terminal made narrower while the station runs: the next drawing keeps within the new width.
TEST_F(Station, TheTableFollowsAResize) {
    Create("a", "heron", "hostlink", "1-1");
    int master = -1;
    winsize ws{};
    ws.ws_col = 140;
    ws.ws_row = 30;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) Exec({QV_QVUPDATER, "--station", "--logs", "out"}, m_work, Env());
    ASSERT_GT(pid, 0);
    std::string out;
    auto readFor = [&](int ms, const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end && !done()) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
    };
    readFor(60000, [&] { return out.find("OK 001.002.000") != std::string::npos; });
    ASSERT_NE(out.find("[####################] 100%"), std::string::npos) << out;
    const std::size_t before = out.size();
    ws.ws_col = 60;
    ws.ws_row = 8;
    ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &ws), 0);
    readFor(3000, [&] { return out.find("QvUpdater  kit", before) != std::string::npos; });
    ::kill(pid, SIGINT);
    readFor(10000, [] { return false; });
    ::close(master);
    EXPECT_EQ(Wait(pid), 5);
    const std::string after = out.substr(before);
    ASSERT_NE(after.find("QvUpdater  kit"), std::string::npos) << "no drawing after the resize: " << after;
    std::string line;
    for (std::size_t i = 0; i < after.size(); ++i) {
        if (after[i] == '\x1b') {
            while (i < after.size() && !std::isalpha(static_cast<unsigned char>(after[i]))) ++i;
            continue;
        }
        if (after[i] == '\n' || after[i] == '\r') {
            if (line.rfind("QvUpdater station:", 0) != 0) {
                EXPECT_LT(line.size(), 60u) << line;
            }
            line.clear();
        } else {
            line += after[i];
        }
    }
}

}  // namespace
