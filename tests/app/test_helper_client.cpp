// The window's end of the device helper against the built program, started through a pkexec
// stand-in on PATH that records how it was called: the scan and the run come back as the
// calls a local engine makes on the window, and a refused authorization is told as such.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/QvHelperClient.h"
#include "engine/QvRunObserver.h"
#include "foundation/QvBase.h"
#include "foundation/QvProgress.h"
#include "platform/sim/QvSimPlayerFolder.h"

namespace fs = std::filesystem;

namespace {

// A failed read is recorded as a non-fatal failure, because the ASSERT_ macros need a function
// that returns void. The caller then goes on with whatever bytes holds.
std::vector<std::uint8_t> KitBytes(const char* name) {
    std::vector<std::uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(qvsim::ReadWholeFile(std::string(QV_TEST_BINARY_DIR) + "/kit/" + name, bytes, error)) << error;
    return bytes;
}

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// What the window would be told.
struct Window final : CQvProgress, CQvRunQuestions, CQvRunObserver, CQvBaseToLogger {
    // These lists grow in call order and are not cleared between calls of the client, so after a
    // scan and a run they cover the two together.
    std::vector<std::int32_t> ops;
    std::vector<std::uint32_t> asked;
    std::vector<std::string> log, details;
    bool answer = true;
    int busy = 0;
    void SetOverallSteps(std::int32_t) override {}
    void BeginOperation(std::int32_t op, std::int32_t) override { ops.push_back(op); }
    void Step(std::int32_t) override {}
    void StepOverall() override {}
    void ShowDeviceMode() override {}
    std::int32_t BeginUpdate() override { return ++busy; }
    QvRunChoices Choices() override { return {}; }
    bool Confirm(QvRunQuestion q) override {
        asked.push_back(static_cast<std::uint32_t>(q));
        return answer;
    }
    void Inform(QvRunNotice) override {}
    void Report(QvResult) override {}
    QvResult Log(const std::string& text) override {
        log.push_back(text);
        return 0;
    }
};

class HelperClient : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = "/tmp/qv-client-XXXXXX";
        m_root = ::mkdtemp(pattern.data());
        fs::create_directories(m_root / "bin");
        fs::create_directories(m_root / "kit");
        for (const char* name : {"firmware.sb", "updater.sb"})
            fs::copy_file(std::string(QV_TEST_BINARY_DIR) + "/kit/" + name, m_root / "kit" / name);
        qvsim::PlayerSetup setup;
        // The player gets the older firmware while the kit folder holds firmware.sb, which gives
        // the scan two different versions to report: 001.000.000 now and 001.002.000 after an
        // upgrade.
        setup.firmwareFile = KitBytes("firmware-old.sb");
        setup.updaterFile = KitBytes("updater.sb");
        setup.janusCorrupt = true;  // the run asks before it formats
        std::string error;
        ASSERT_TRUE(qvsim::CreatePlayer((m_root / "players" / "p0").string(), setup, 0, error)) << error;
        m_oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", ((m_root / "bin").string() + ":" + m_oldPath).c_str(), 1);
        ::setenv("QVUPDATER_SIM", (m_root / "players").c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", m_oldPath.c_str(), 1);
        ::unsetenv("QVUPDATER_SIM");
        fs::remove_all(m_root);
    }
    // A pkexec stand-in: records its arguments, then runs them, or ends with `status` as
    // pkexec does when the user dismisses the prompt.
    void Pkexec(int status = -1) {
        // A second call replaces the script, as the stream opens it truncated; the refusal test
        // relies on this to go from a refusal to a working start.
        const fs::path script = m_root / "bin" / "pkexec";
        std::ofstream out(script);
        // The echo joins the arguments with single spaces and ends the line, so a start leaves the
        // program's path, a space, --device-helper and a newline in pkexec.call.
        out << "#!/bin/sh\necho \"$@\" > '" << (m_root / "pkexec.call").string() << "'\n";
        if (status >= 0)
            out << "exit " << status << "\n";
        else
            out << "exec \"$@\"\n";
        // Closing flushes the text and gives up the write handle before the script is started:
        // Linux refuses to execute a file that is still open for writing.
        out.close();
        ::chmod(script.c_str(), 0755);
    }

    fs::path m_root;
    std::string m_oldPath;
};

}  // namespace

TEST_F(HelperClient, ScanAndRunComeBackAsTheEnginesCallsOnTheWindow) {
    Pkexec();
    CQvHelperClient client;
    std::string problem;
    ASSERT_TRUE(client.Start(CQvHelperClient::PkexecCommand(QV_QVUPDATER), problem)) << problem;
    EXPECT_EQ(ReadAll(m_root / "pkexec.call"), std::string(QV_QVUPDATER) + " --device-helper\n");
    ASSERT_TRUE(client.SendKit((m_root / "kit").string(), {"firmware.sb", "updater.sb"}, problem)) << problem;

    Window w;
    // One Window stands for all four interfaces, so everything the client passes on ends in the
    // same object.
    CQvHelperClient::Target target{&w, &w, &w, &w, [&](const std::string& k, const std::string& v) {
                                       w.details.push_back(k + "=" + v);
                                   },
                                   {}};
    const auto scan = client.Scan(target);
    EXPECT_EQ(scan.result, 0);
    EXPECT_TRUE(scan.usable);
    EXPECT_EQ(scan.current, "001.000.000");
    EXPECT_EQ(scan.upgrade, "001.002.000");
    EXPECT_NE(std::find(w.details.begin(), w.details.end(), "mode=UPD"), w.details.end());
    EXPECT_FALSE(w.log.empty());

    QvRunChoices choices;
    std::uint16_t options = 0;
    EXPECT_EQ(client.Run(choices, target, options), 0);
    // The corrupt state set up for the player leads to exactly one question; a second one, in the
    // scan or the run, would make the lists differ.
    EXPECT_EQ(w.asked, std::vector<std::uint32_t>{3640});
    // The mask leaves the upper bits out of the check: 0x001F would pass, 0x0007 would not.
    EXPECT_EQ(options & 0x000F, 0x000F);  // firmware, format, full erase, erase required
    ASSERT_FALSE(w.ops.empty());
    EXPECT_EQ(w.ops.back(), 72);  // Complete
    EXPECT_EQ(w.busy, 1);
    EXPECT_EQ(client.Quit(), 0);
}

TEST_F(HelperClient, ARefusedAuthorizationOrAMissingKitFileIsToldAsSuch) {
    Pkexec(126);
    CQvHelperClient refused;
    std::string problem;
    EXPECT_FALSE(refused.Start(CQvHelperClient::PkexecCommand(QV_QVUPDATER), problem));
    EXPECT_EQ(problem, "access to the player was not granted");

    Pkexec();
    CQvHelperClient client;
    ASSERT_TRUE(client.Start(CQvHelperClient::PkexecCommand(QV_QVUPDATER), problem)) << problem;
    EXPECT_FALSE(client.SendKit((m_root / "kit").string(), {"firmware.sb", "missing.sb"}, problem));
    EXPECT_NE(problem.find("missing.sb"), std::string::npos) << problem;
    // A kit file the helper does not take is refused by it, and the client says so.
    fs::copy_file(m_root / "kit" / "firmware.sb", m_root / "kit" / "other.sb");
    // other.sb has the same bytes as the firmware.sb beside it, so the refusal comes from its name
    // and not from its content.
    EXPECT_FALSE(client.SendKit((m_root / "kit").string(), {"other.sb"}, problem));
    EXPECT_NE(problem.find("no file of the firmware kit"), std::string::npos) << problem;
    // Quit still answers 0, so a refused file does not end the session.
    EXPECT_EQ(client.Quit(), 0);
}
