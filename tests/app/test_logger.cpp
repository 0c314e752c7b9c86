/*
 * Checks CQvLogger from the outside, through its return codes, the text on standard error and the
 * bytes left on disk. The fixtures work in a temporary folder made for each test; the log-path
 * cases fill it with files that must not become the log and compare the whole folder before and
 * after. ReadFile, SplitCrLf and AfterStamp form a chain for checking entries: raw bytes, then
 * lines, then text without its time. The constructor opens the log, so the outcome is known before
 * the first Log call. Code -11 marks a log that is off or could not be opened, -13 a failed write.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "app/QvLogger.h"

namespace fs = std::filesystem;

namespace {

// Binary mode keeps CR LF as it is. A file that cannot be opened gives an empty string, the same
// as an empty file, so an expected "" does not show that the file exists.
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// The "%c" prefix of the C locale, "Thu Jan  1 00:00:00 1970: ", at the start of a line;
// returns the rest of the line, or nullopt when the prefix is not there.
std::optional<std::string> AfterStamp(const std::string& line) {
    // The stamp takes 26 characters. Its day field may start with a blank, as in "Jan  1" against
    // "Nov 14", which is why that place has a sign of its own.
    const std::string pattern =
        "AAA AAA 90 00:00:00 0000: ";  // A letter, 0 digit, 9 digit or blank
    if (line.size() < pattern.size())
        return std::nullopt;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char p = pattern[i];
        // isalpha and isdigit are undefined for negative values, which a plain char can hold for
        // bytes above 127.
        const unsigned char c = static_cast<unsigned char>(line[i]);
        const bool ok = p == 'A'   ? std::isalpha(c) != 0
                        : p == '0' ? std::isdigit(c) != 0
                        : p == '9' ? (std::isdigit(c) != 0 || c == ' ')
                                   : c == static_cast<unsigned char>(p);
        if (!ok)
            return std::nullopt;
    }
    // A stamp with nothing after it gives an empty string, not nullopt, so an empty entry still
    // counts as stamped.
    return line.substr(pattern.size());
}

// The lines of a CR LF text; false when a line end is a bare LF or the text does not end
// with CR LF.
bool SplitCrLf(const std::string& text, std::vector<std::string>& lines) {
    lines.clear();
    std::size_t start = 0;
    // For "A\r\nB\r\n" the loop gives "A" and "B" and stops at start 6, the size. An empty text
    // gives true with no lines, so callers check the number of lines too.
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos)
            return false;
        const std::string line = text.substr(start, end - start);
        if (line.find('\n') != std::string::npos)
            return false;
        lines.push_back(line);
        start = end + 2;
    }
    return true;
}

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvlogXXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    fs::path m_dir;
};

TEST(LoggerEntry, TimePrefixTextAndCrLf) {
    const char* oldTz = std::getenv("TZ");
    // Copied because the text behind oldTz may change once setenv runs; afterwards the pointer
    // only tells whether TZ was set at all.
    const std::string saved = oldTz ? oldTz : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The C locale's date-and-time representation, whatever the process's locale.
    std::setlocale(LC_ALL, "");
    struct Row {
        std::string text;
        std::string entry;
    } rows[] = {
        {"one line", "Thu Jan  1 00:00:00 1970: one line\r\n"},
        {"A\nB", "Thu Jan  1 00:00:00 1970: A\r\nB\r\n"},
        {"message\ndetails\n", "Thu Jan  1 00:00:00 1970: message\r\ndetails\r\n\r\n"},
        {"already\r\nCRLF", "Thu Jan  1 00:00:00 1970: already\r\nCRLF\r\n"},
        {"", "Thu Jan  1 00:00:00 1970: \r\n"},
    };
    // The rows fix how line ends are treated: a bare LF becomes CR LF, a CR LF already there is
    // not doubled, and one more CR LF closes the entry. A text that ends in LF therefore leaves an
    // empty line at the end.
    for (const Row& r : rows) EXPECT_EQ(CQvLogger::FormatEntry(0, r.text), r.entry) << r.text;
    EXPECT_EQ(CQvLogger::FormatEntry(1700000000, "x"), "Tue Nov 14 22:13:20 2023: x\r\n");
    std::setlocale(LC_ALL, "C");
    if (oldTz) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

TEST_F(LoggerTest, DisabledWritesNothing) {
    const fs::path file = m_dir / "never.txt";
    CQvLogger logger(file.string(), false);
    // A logger that is switched off reports -11 as its state, yet Log answers 0, so callers need
    // not treat the call as a failure.
    EXPECT_EQ(logger.GetLastError(), -11);
    EXPECT_FALSE(logger.IsWriting());  // callers need not make their lines
    EXPECT_EQ(logger.Log("text"), 0);
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(LoggerTest, CreatedAnewFlushedPerEntry) {
    const fs::path file = m_dir / "run.txt";
    // The old log is longer than the first entry, so bytes left over from a file that was not
    // truncated would show after it.
    WriteFile(file, "a previous run's log that is longer than the new one\r\n");
    CQvLogger logger(file.string(), true);
    ASSERT_EQ(logger.GetLastError(), 0);
    EXPECT_TRUE(logger.IsWriting());
    EXPECT_EQ(logger.GetObjectName(), "CQvBaseToLogger");
    EXPECT_EQ(ReadFile(file), "");  // truncated at construction

    EXPECT_EQ(logger.Log("first"), 0);
    // Visible to a reader at once, while the logger is still open.
    std::vector<std::string> lines;
    ASSERT_TRUE(SplitCrLf(ReadFile(file), lines));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(AfterStamp(lines[0]), "first");

    EXPECT_EQ(logger.Log("Unable to open x firmware file.\nsecond line"), 0);
    ASSERT_TRUE(SplitCrLf(ReadFile(file), lines));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(AfterStamp(lines[0]), "first");
    // Only the first line of an entry carries the time.
    EXPECT_EQ(AfterStamp(lines[1]), "Unable to open x firmware file.");
    EXPECT_EQ(lines[2], "second line");
}

TEST_F(LoggerTest, NewFileIsNotWorldAccessible) {
    const fs::path file = m_dir / "mode.txt";
    CQvLogger logger(file.string(), true);
    ASSERT_EQ(logger.GetLastError(), 0);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask is 0027: mode 0640 passes, 0644 fails on the read bit for others. Reading by the
    // group is left open.
    EXPECT_EQ(st.st_mode & (S_IWGRP | S_IRWXO), 0u);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(LoggerTest, DefaultNameInCurrentFolder) {
    const fs::path previous = fs::current_path();
    // The default name is relative, so the test moves into its own folder first and returns before
    // TearDown deletes it.
    fs::current_path(m_dir);
    WriteFile(m_dir / "updater_log.txt", "old");
    {
        CQvLogger logger("", true);
        EXPECT_EQ(logger.GetFileName(), "updater_log.txt");
        EXPECT_EQ(logger.Log("entry"), 0);
    }
    fs::current_path(previous);
    const std::string text = ReadFile(m_dir / "updater_log.txt");
    EXPECT_EQ(text.find("old"), std::string::npos);
    EXPECT_NE(text.find(": entry\r\n"), std::string::npos);
}

TEST_F(LoggerTest, PlantedSymlinkIsNotFollowed) {
    const fs::path target = m_dir / "victim.txt";
    const fs::path link = m_dir / "run.txt";
    WriteFile(target, "precious");
    fs::create_symlink(target, link);
    CQvError error;
    // Any value other than 0xFF would do here: it shows later that the logger overwrote the index.
    error.SetComponentIndex(3);
    ::testing::internal::CaptureStderr();
    CQvLogger logger(link.string(), true, &error);
    EXPECT_EQ(logger.Log("entry"), -11);
    EXPECT_EQ(logger.Log("again"), -11);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(logger.GetLastError(), -11);
    EXPECT_EQ(ReadFile(target), "precious");
    // Said once on standard error, naming the file.
    EXPECT_NE(err.find(link.string()), std::string::npos) << err;
    // The first newline being the last character means exactly one line for two failed entries.
    // With nothing captured both sides would be the largest size_t and still match, so the search
    // for the path above is needed as well.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    // The record names the path, not a firmware component.
    EXPECT_EQ(error.GetCode(), -11);
    EXPECT_EQ(error.GetComponentIndex(), 0xFF);
    EXPECT_EQ(error.GetText(), link.string());
    EXPECT_EQ(error.GetObjectName(), "CQvBaseToLogger");
}

TEST_F(LoggerTest, FileLockedByAnotherWriterIsLeftAlone) {
    const fs::path file = m_dir / "busy.txt";
    WriteFile(file, "another instance writes here\r\n");
    // flock locks belong to the open file description, so this separate open stands for another
    // process even though it is in the same one.
    const int other = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::testing::internal::CaptureStderr();
    {
        CQvLogger logger(file.string(), true);
        EXPECT_EQ(logger.GetLastError(), -11);
        EXPECT_EQ(logger.Log("entry"), -11);
    }
    EXPECT_FALSE(::testing::internal::GetCapturedStderr().empty());
    // The text survives, so the file must not be truncated before the lock is held.
    EXPECT_EQ(ReadFile(file), "another instance writes here\r\n");

    // Once the other writer lets go, the file can be taken over, and the logger holds the lock.
    ::close(other);
    CQvLogger logger(file.string(), true);
    EXPECT_EQ(logger.GetLastError(), 0);
    EXPECT_EQ(ReadFile(file), "");
    // A fresh open has its own description, so its flock fails while the logger, still in scope,
    // holds the lock.
    const int probe = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
    ::close(probe);
}

TEST_F(LoggerTest, MissingFolderCannotLog) {
    ::testing::internal::CaptureStderr();
    CQvLogger logger((m_dir / "no" / "such" / "log.txt").string(), true);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(logger.GetLastError(), -11);
    EXPECT_FALSE(logger.IsWriting());
    EXPECT_EQ(logger.Log("entry"), -11);
}

TEST_F(LoggerTest, EntriesFromTwoThreadsStayWhole) {
    const fs::path file = m_dir / "threads.txt";
    constexpr int kPerThread = 300;
    {
        CQvLogger logger(file.string(), true);
        ASSERT_EQ(logger.GetLastError(), 0);
        auto work = [&](const std::string& who) {
            for (int i = 0; i < kPerThread; ++i) logger.Log(who + " entry\nwith details " + who);
        };
        std::thread a(work, "scan");
        std::thread b(work, "animation");
        a.join();
        b.join();
    }
    std::vector<std::string> lines;
    ASSERT_TRUE(SplitCrLf(ReadFile(file), lines));
    // Two threads times 300 entries times two lines makes 1200 lines; a lost or split entry
    // changes the count or the pairs below.
    ASSERT_EQ(lines.size(), 4u * kPerThread);
    for (std::size_t i = 0; i + 1 < lines.size(); i += 2) {
        const std::optional<std::string> first = AfterStamp(lines[i]);
        ASSERT_TRUE(first.has_value()) << lines[i];
        const bool scan = *first == "scan entry";
        EXPECT_TRUE(scan || *first == "animation entry") << *first;
        // The second line must name the same thread as the first. Had another entry slipped in
        // between, "scan entry" would be followed by the other thread's line.
        EXPECT_EQ(lines[i + 1], scan ? "with details scan" : "with details animation");
    }
}

// What the log refuses to be: for each path, whether it is used, what the user is told, and
// that no byte of any other file (or of a disk) changed.
class LogPathTest : public LoggerTest {
protected:
    void SetUp() override {
        // The base must run first, as it makes m_dir; from here on the relative names in the tests
        // are resolved in that folder.
        LoggerTest::SetUp();
        m_previous = fs::current_path();
        fs::current_path(m_dir);
        WriteFile("firmware.sb", "the firmware image");
        WriteFile("updater.sb", "the updater image");
        WriteFile("settings.bin", "the player's settings");
        fs::create_directories("HDS/sub");
        WriteFile("HDS/a.hds", "a protected file");
        WriteFile("HDS/sub/b.hds", "another protected file");
        WriteFile("victim.txt", "precious");
        WriteFile("old.log", "a previous run's log\r\n");
        fs::create_symlink("victim.txt", "link.log");
        fs::create_directories("folder");
        ASSERT_EQ(::mkfifo("pipe", 0600), 0);
        // A hard link has another name but the same inode, so the logger can't recognise these two
        // by comparing paths.
        fs::create_hard_link("firmware.sb", "firmware-link.log");
        fs::create_hard_link("HDS/sub/b.hds", "hds-link.log");
    }
    void TearDown() override {
        fs::current_path(m_previous);
        LoggerTest::TearDown();
    }
    // Every entry under the folder: a regular file's bytes, or what else it is.
    std::map<std::string, std::string> Snapshot() const {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(m_dir)) {
            const std::string name = fs::relative(e.path(), m_dir).string();
            // Links are tested first because is_regular_file follows them: link.log would
            // otherwise be listed with the bytes of victim.txt. The pipe is never opened, since
            // reading it would block.
            if (e.is_symlink())
                out[name] = "link to " + fs::read_symlink(e.path()).string();
            else if (e.is_regular_file())
                out[name] = ReadFile(e.path());
            else
                out[name] = e.is_directory() ? "folder" : "special";
        }
        return out;
    }
    static std::vector<CQvLogger::Kept> Kept() {
        // Each entry gives a path, the wording used in the refusal and whether the path is a
        // folder whose whole content is kept.
        return {{"firmware.sb", "the firmware file firmware.sb", false},
                {"updater.sb", "the firmware file updater.sb", false},
                {"settings.bin", "the settings copy settings.bin", false},
                {"HDS", "the protected-files folder HDS", true}};
    }
    fs::path m_previous;
};

TEST_F(LogPathTest, OnlyAnOrdinaryFileOfNobodyElseIsUsed) {
    struct Case {
        const char* what;
        std::string path;  // as given after /log
        bool used;
        const char* told;  // in the line on standard error; nullptr: nothing is said
    };
    const std::string absoluteFirmware = (m_dir / "firmware.sb").string();
    const Case cases[] = {
        {"a new file", "new.log", true, nullptr},
        {"an existing log", "old.log", true, nullptr},
        {"a symbolic link", "link.log", false, "it is a symbolic link"},
        {"a folder", "folder", false, "it is a folder, not a regular file"},
        {"a named pipe", "pipe", false, "it is a named pipe, not a regular file"},
        {"/dev/full", "/dev/full", false, "it is a character device, not a regular file"},
        {"/dev/null", "/dev/null", false, "it is a character device, not a regular file"},
        {"the firmware file", "firmware.sb", false, "it is the firmware file firmware.sb"},
        {"the firmware file by its full path", absoluteFirmware, false, "it is the firmware file firmware.sb"},
        {"a hard link to the firmware file", "firmware-link.log", false, "it is the firmware file firmware.sb"},
        {"the updater file", "./updater.sb", false, "it is the firmware file updater.sb"},
        {"the settings copy", "settings.bin", false, "it is the settings copy settings.bin"},
        {"a protected file", "HDS/a.hds", false, "the protected-files folder HDS"},
        {"a protected file deeper down", "HDS/sub/b.hds", false, "the protected-files folder HDS"},
        {"a new file among the protected ones", "HDS/sub/new.log", false, "inside the protected-files folder HDS"},
        {"a hard link to a protected file", "hds-link.log", false, "the protected-files folder HDS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken anew for each case, because an accepted log from an earlier case stays in the
        // folder.
        std::map<std::string, std::string> expected = Snapshot();
        CQvError error;
        ::testing::internal::CaptureStderr();
        {
            CQvLogger logger(c.path, true, &error, Kept());
            EXPECT_EQ(logger.IsOpen(), c.used);
            EXPECT_EQ(logger.Log("entry"), c.used ? 0 : -11);
            if (c.used) {
                EXPECT_EQ(logger.GetLastError(), 0);
                EXPECT_TRUE(logger.GetProblem().empty());
            } else {
                EXPECT_EQ(logger.GetLastError(), -11);
                EXPECT_NE(logger.GetProblem().find(c.told), std::string::npos) << logger.GetProblem();
            }
        }
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (c.told) {
            // One line naming the file, why, and what to do.
            EXPECT_NE(err.find(c.path), std::string::npos) << err;
            EXPECT_NE(err.find(c.told), std::string::npos) << err;
            EXPECT_NE(err.find("Name another file after /log."), std::string::npos) << err;
            EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
            EXPECT_EQ(error.GetCode(), -11);
            EXPECT_EQ(error.GetText(), c.path);
        } else {
            EXPECT_EQ(err, "");
        }
        // Nothing but the log itself changed: it holds just this run's entry.
        if (c.used) {
            const std::string log = ReadFile(c.path);
            EXPECT_NE(log.find(": entry\r\n"), std::string::npos);
            EXPECT_EQ(log.find("previous run"), std::string::npos);
            // The stamp depends on the time of the run, so the log's own bytes are taken over
            // after the checks above; the comparison then covers every other file, and shows that
            // a refused new file was not created.
            expected[c.path] = log;
        }
        EXPECT_EQ(Snapshot(), expected);
    }
}

// A disk given as the log: refused by what it is, so not a sector of it is written. Needs a
// loop device (root); without one the case is skipped, saying why.
TEST_F(LogPathTest, ABlockDeviceIsNeverWritten) {
    if (::geteuid() != 0) GTEST_SKIP() << "a loop device needs root; the block-device case is not run";
    const fs::path backing = m_dir / "disk.img";
    std::string pattern(1024 * 1024, '\0');
    // Neighbouring bytes differ by 7 and the values repeat only after 256 bytes (3, 10, 17 and so
    // on), so a block written over with text or zeros would show.
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 7 + 3);
    WriteFile(backing, pattern);
    FILE* p = ::popen(("losetup -f --show '" + backing.string() + "' 2>/dev/null").c_str(), "r");
    char dev[64] = {0};
    const bool attached = p && std::fgets(dev, sizeof dev, p) != nullptr;
    if (p) ::pclose(p);
    std::string device = dev;
    while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
    if (!attached || device.empty()) GTEST_SKIP() << "no loop device could be attached on this machine";
    ::testing::internal::CaptureStderr();
    {
        CQvLogger logger(device, true, nullptr, Kept());
        EXPECT_FALSE(logger.IsOpen());
        EXPECT_EQ(logger.Log("entry"), -11);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::system(("losetup -d '" + device + "'").c_str());
    EXPECT_NE(err.find("it is a block device (a disk), not a regular file"), std::string::npos) << err;
    EXPECT_EQ(ReadFile(backing), pattern);
}

// A log that cannot be written any more (here: the file size limit, as a full disk): said once
// on standard error, each later entry is still tried, and the logger goes on answering.
TEST_F(LoggerTest, WriteErrorIsSaidOnceOnStandardError) {
    const fs::path file = m_dir / "full.log";
    // The child's standard error goes through this pipe, because the size limit must hold for a
    // child process only. The parent closes its own write end, or its read loop would never see
    // the end.
    int errPipe[2];
    ASSERT_EQ(::pipe(errPipe), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(errPipe[1], 2);
        ::close(errPipe[0]);
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        // Only the soft limit is lowered. With SIGXFSZ ignored, a write past it fails instead of
        // ending the process. The first entry takes 48 bytes and each later one 63, so two more
        // fit (174) and the third would reach 237. That leaves 18 of the 20 to fail, well above
        // the 10 asked for.
        limit.rlim_cur = 200;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        CQvLogger logger(file.string(), true);
        int failed = 0;
        const bool firstWritten = logger.Log("the first entry fits") == 0;
        for (int i = 0; i < 20; ++i) failed += logger.Log("an entry that does not fit any more") == -13;
        ::_exit(firstWritten && failed > 10 ? 0 : 1);
    }
    ::close(errPipe[1]);
    std::string err;
    char buf[512];
    ssize_t n;
    while ((n = ::read(errPipe[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<std::size_t>(n));
    ::close(errPipe[0]);
    // Waited for only after the pipe is drained, so the child can't get stuck on a full pipe.
    int st = 0;
    ::waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << err;
    EXPECT_NE(err.find("writing the log file " + file.string() + " failed"), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_NE(ReadFile(file).find("the first entry fits"), std::string::npos);
}

}  // namespace
