// The production line: runs bound to one USB port, and the station that updates every
// connected player in a worker of its own, against emulated players in one simulated computer.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

    void Create(const std::string& name, const std::string& family, const std::string& mode, const std::string& port) {
        const Outcome o = RunProgram({QV_QVSIM, "create", (m_players / name).string(), "--family", family, "--mode", mode,
                               "--port", port},
                              m_root);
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
            EXPECT_EQ(Field(r, "versionAfter"), "001.000.000") << r;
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

}  // namespace
