// The device helper as the window meets it: requests written into one pipe, reports read from
// the other, a simulated player behind it. Every line the helper sends must be one the
// protocol accepts; what it must not take it refuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/QvDeviceHelper.h"
#include "engine/QvHelperProtocol.h"
#include "foundation/QvGlobals.h"
#include "platform/sim/QvSimComputer.h"
#include "platform/sim/QvSimPlayerFolder.h"

namespace fs = std::filesystem;
using qvhelper::Verb;

namespace {

std::vector<std::uint8_t> KitBytes(const char* name) {
    std::vector<std::uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(qvsim::ReadWholeFile(std::string(QV_TEST_BINARY_DIR) + "/kit/" + name, bytes, error)) << error;
    return bytes;
}

// The window's end of the two pipes, with the helper running on a thread of its own.
class HelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = "/tmp/qv-helper-XXXXXX";
        m_root = ::mkdtemp(pattern.data());
        fs::create_directories(m_root / "players");
        fs::create_directories(m_root / "kits");
    }
    void TearDown() override {
        Close();
        g_globals.SetBackend(qvplat::CreateNullBackend());
        fs::remove_all(m_root);
    }

    void MakePlayer(bool janusCorrupt = false) {
        qvsim::PlayerSetup setup;
        setup.firmwareFile = KitBytes("firmware-old.sb");
        setup.updaterFile = KitBytes("updater.sb");
        setup.janusCorrupt = janusCorrupt;
        std::string error;
        ASSERT_TRUE(qvsim::CreatePlayer((m_root / "players" / "p0").string(), setup, 0, error)) << error;
    }
    void Start(bool privileged = true) {
        qvsim::Options options;
        options.watcher = false;
        options.privileged = privileged;
        g_globals.SetBackend(std::make_unique<qvsim::SimComputer>((m_root / "players").string(), options));
        int toHelper[2], fromHelper[2];
        ASSERT_EQ(::pipe(toHelper), 0);
        ASSERT_EQ(::pipe(fromHelper), 0);
        m_write = toHelper[1];
        m_read = fromHelper[0];
        const std::string kits = (m_root / "kits").string();
        m_status = std::async(std::launch::async, [in = toHelper[0], out = fromHelper[1], kits] {
            const int status = QvRunDeviceHelper(in, out, kits);
            ::close(in);
            ::close(out);
            return status;
        });
    }
    void Write(const std::string& text) {
        ASSERT_EQ(::write(m_write, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void Send(Verb verb, const std::vector<std::string>& fields = {}) {
        const std::string line = qvhelper::Encode(verb, fields);
        ASSERT_FALSE(line.empty());
        Write(line);
    }
    void SendKit() {
        for (const char* name : {"firmware.sb", "updater.sb"}) {
            const std::vector<std::uint8_t> bytes = KitBytes(name);
            Send(Verb::Kit, {name, qvhelper::Number(static_cast<std::int64_t>(bytes.size()))});
            for (std::size_t at = 0; at < bytes.size(); at += qvhelper::kKitChunk)
                Send(Verb::KitData,
                     {qvhelper::Bytes(bytes.data() + at, std::min(qvhelper::kKitChunk, bytes.size() - at))});
            ASSERT_EQ(Until(Verb::KitOk).Text(0), name);
        }
    }
    // The helper's reports up to the first of `verb` (returned); every one must decode, and
    // questions are answered by `answer` (none: the test ends the input instead).
    qvhelper::Message Until(Verb verb, std::function<bool(std::uint32_t)> answer = {}) {
        std::string line;
        for (;;) {
            for (;;) {
                const auto got = m_splitter.Next(line);
                if (got == qvhelper::LineSplitter::Got::Nothing) break;
                EXPECT_EQ(got, qvhelper::LineSplitter::Got::Line);
                qvhelper::Message m;
                std::string why;
                EXPECT_TRUE(qvhelper::Decode(line, qvhelper::From::Helper, m, why)) << line << ": " << why;
                m_got.push_back(m);
                if ((m.verb == Verb::Ask || m.verb == Verb::Inform) && answer)
                    Send(Verb::Answer, {answer(static_cast<std::uint32_t>(m.Number(0))) ? "1" : "0"});
                if (m.verb == verb) return m;
            }
            char buffer[65536];
            const ssize_t n = ::read(m_read, buffer, sizeof buffer);
            if (n <= 0) {
                ADD_FAILURE() << "the helper ended before \"" << qvhelper::Info(verb).word << "\"";
                return {};
            }
            m_splitter.Feed(buffer, static_cast<std::size_t>(n));
        }
    }
    // Ends the input and waits for the helper's status.
    int Close() {
        if (m_write >= 0) ::close(m_write);
        m_write = -1;
        int status = -1;
        if (m_status.valid()) status = m_status.get();
        if (m_read >= 0) ::close(m_read);
        m_read = -1;
        return status;
    }
    std::vector<std::string> Words(Verb verb) const {
        std::vector<std::string> texts;
        for (const auto& m : m_got)
            if (m.verb == verb) texts.push_back(m.Text(0) + (m.fields.size() > 1 ? " " + m.Text(1) : ""));
        return texts;
    }

    fs::path m_root;
    int m_write = -1;
    int m_read = -1;
    std::future<int> m_status;
    qvhelper::LineSplitter m_splitter;
    std::vector<qvhelper::Message> m_got;
};

}  // namespace

// The window sends its next request as soon as it has read the last line of the one before:
// that request is taken, never refused as one "under way".
TEST_F(HelperTest, ARequestRightAfterTheLastLineOfTheOneBeforeIsTaken) {
    MakePlayer();
    Start();
    Until(Verb::Hello);
    SendKit();
    for (int i = 0; i < 40; ++i) {
        Send(Verb::Scan);
        EXPECT_EQ(Until(Verb::Scanned).Number(1), 1);
    }
    EXPECT_TRUE(Words(Verb::Refused).empty());
    Send(Verb::Quit);
    EXPECT_EQ(Close(), 0);
}

TEST_F(HelperTest, ScansAndUpdatesAPlayerWithTheKitItWasSent) {
    MakePlayer();
    Start();
    EXPECT_EQ(Until(Verb::Hello).Number(0), qvhelper::kVersion);
    SendKit();
    Send(Verb::Scan);
    const auto scanned = Until(Verb::Scanned);
    EXPECT_EQ(scanned.Number(0), 0);
    EXPECT_EQ(scanned.Number(1), 1);  // a usable player
    const auto versions = Words(Verb::Versions);
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0], "001.000.000 001.002.000");
    const auto details = Words(Verb::Detail);
    EXPECT_NE(std::find(details.begin(), details.end(), "mode UPD"), details.end());

    Send(Verb::Run, {qvhelper::Number(qvhelper::Choice::FormatBox | qvhelper::Choice::DefaultAnswers)});
    const auto done = Until(Verb::Done);
    EXPECT_EQ(done.Number(0), 0);
    EXPECT_EQ(done.Number(1) & 0x0001, 0x0001);  // the firmware was written
    EXPECT_EQ(Words(Verb::Operation).back(), "72 1");  // Complete
    EXPECT_FALSE(Words(Verb::Log).empty());

    Send(Verb::Quit);
    EXPECT_EQ(Close(), 0);

    // A helper started again finds the new firmware on the player.
    m_got.clear();
    m_splitter = {};
    Start();
    Until(Verb::Hello);
    SendKit();
    // The player boots its new firmware after the run's reset; the window scans again when
    // it comes back, so does the test.
    bool usable = false;
    for (int i = 0; i < 50 && !usable; ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        m_got.clear();
        Send(Verb::Scan);
        usable = Until(Verb::Scanned).Number(1) == 1;
    }
    ASSERT_TRUE(usable);
    ASSERT_EQ(Words(Verb::Versions).size(), 1u);
    EXPECT_EQ(Words(Verb::Versions)[0], "001.002.000 001.002.000");
    Send(Verb::Quit);
    EXPECT_EQ(Close(), 0);
    // The private kit folder is gone with the helper.
    EXPECT_TRUE(fs::is_empty(m_root / "kits"));
}

TEST_F(HelperTest, TheRunsQuestionsAreTheWindowsToAnswer) {
    struct Case {
        const char* name;
        int answer;  // 1 Yes, 0 No, -1 the window goes away while the question is open
        bool written;
    };
    for (const Case c : {Case{"yes", 1, true}, Case{"no", 0, false}, Case{"window gone", -1, false}}) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        m_got.clear();
        m_splitter = {};
        MakePlayer(/*janusCorrupt=*/true);
        Start();
        Until(Verb::Hello);
        SendKit();
        Send(Verb::Run, {qvhelper::Number(qvhelper::Choice::FormatBox)});
        std::vector<std::uint32_t> asked;
        if (c.answer < 0) {
            asked.push_back(static_cast<std::uint32_t>(Until(Verb::Ask).Number(0)));
            // The input ends with the question open: it counts as No and the run ends at once.
            EXPECT_EQ(Close(), 0);
            EXPECT_EQ(asked, std::vector<std::uint32_t>{3640});
            continue;
        }
        const auto done = Until(Verb::Done, [&](std::uint32_t id) {
            asked.push_back(id);
            return c.answer == 1;
        });
        EXPECT_EQ(asked.front(), 3640u);
        EXPECT_EQ(done.Number(0), 0);
        EXPECT_EQ((done.Number(1) & 0x0001) != 0, c.written);
        EXPECT_EQ(Words(Verb::Operation).back(), c.written ? "72 1" : "85 1");
        Send(Verb::Quit);
        EXPECT_EQ(Close(), 0);
    }
}

TEST_F(HelperTest, RefusesWhatItMustNotTake) {
    struct Case {
        const char* name;
        std::string lines;  // sent after the hello
        int refusals;       // "refused" reports before the helper goes on or ends
        int status;         // -1: the helper goes on (a scan is answered afterwards)
    };
    const std::string bigChunk = "kit-data " + std::string(2 * qvhelper::kKitChunk + 2, 'a') + "\n";
    const std::vector<Case> cases = {
        {"a path as a kit name", "kit ../../etc/shadow 1\n", 1, 2},
        {"a file that is no part of the kit", "kit passwd 10\n", 1, -1},
        {"an empty kit file", "kit firmware.sb 0\n", 1, -1},
        {"a kit file past the bound", "kit firmware.sb 4294967295\n", 1, -1},
        {"more bytes than announced", "kit firmware.sb 2\nkit-data 000000\n", 1, -1},
        {"kit bytes without a kit file", "kit-data 00\n", 1, -1},
        {"a request with a kit file half sent", "kit firmware.sb 4\nkit-data 00\nscan\nkit-data 000000\n", 1, -1},
        {"an answer with no question open", "answer 1\n", 1, -1},
        {"unknown run choices", "run 128\n", 1, -1},
        {"a second request while one runs", "scan\nscan\n", 1, -1},
        {"a chunk past the bound", bigChunk, 1, 2},
        {"a line past the bound", std::string(3 * qvhelper::kMaxLine, 'x') + "\n", 1, 2},
        {"the helper's own verb", "ask 3640\n", 1, 2},
        {"a raw control byte", "scan\r\n", 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        m_got.clear();
        m_splitter = {};
        MakePlayer();
        Start();
        Until(Verb::Hello);
        Write(c.lines);
        for (int i = 0; i < c.refusals; ++i) Until(Verb::Refused);
        if (c.status < 0) {
            // It goes on: a scan is still served (the kit is incomplete, so it finds no kit).
            Send(Verb::Scan);
            Until(Verb::Scanned);
            Send(Verb::Quit);
            EXPECT_EQ(Close(), 0);
        } else {
            EXPECT_EQ(Close(), c.status);
        }
        // Nothing of a kit file is left behind.
        EXPECT_TRUE(fs::is_empty(m_root / "kits"));
    }
}

TEST_F(HelperTest, WithoutPrivilegeItRefusesAndEnds) {
    MakePlayer();
    Start(/*privileged=*/false);
    EXPECT_NE(Until(Verb::Refused).Text(0).find("privilege"), std::string::npos);
    EXPECT_EQ(Close(), 58);
}
