// What the program sets up for Qt: a runtime folder Qt accepts, and Qt's messages in the log
// rather than on the terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QStandardPaths>
#include <QtGlobal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "app/QvQtEnvironment.h"
#include "foundation/QvBase.h"

namespace fs = std::filesystem;

namespace {

// A log kept in memory. The lock is there because Qt may deliver messages from more than one
// thread; the test reads m_lines directly, after the logging calls have returned.
class Lines : public CQvBaseToLogger {
public:
    QvResult Log(const std::string& text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(text);
        return 0;
    }
    std::vector<std::string> m_lines;
    std::mutex m_mutex;
};

// Standard error of this process read through a pipe while f runs.
template <typename F>
std::string StandardErrorOf(F f) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // A second descriptor for the real standard error, so that it can be put back after descriptor
    // 2 has been pointed at the pipe.
    const int saved = ::dup(2);
    ::dup2(fds[1], 2);
    // Reading starts only after f returns, so f must write no more than the pipe can hold.
    f();
    // Flushed while descriptor 2 is still the pipe; text flushed later would reach the terminal
    // and be missing from the result.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(fds[1]);
    std::string out;
    char buf[1024];
    // The loop ends when read reports end of file, which needs each write end closed: restoring
    // descriptor 2 drops one and closing fds[1] the other.
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    return out;
}

TEST(RuntimeFolder, MadeWhenMissingOrUnfitAndRemovedAfterwards) {
    const fs::path base = fs::temp_directory_path() / ("qv-runtime-" + std::to_string(::getpid()));
    fs::create_directories(base);
    // The mode is set by chmod after creation, so the umask has no say in it.
    const fs::path wide = base / "wide";
    fs::create_directories(wide);
    ::chmod(wide.c_str(), 0755);
    const fs::path good = base / "good";
    fs::create_directories(good);
    ::chmod(good.c_str(), 0700);
    // The target alone would be accepted, so a refusal here shows that the link itself is judged.
    const fs::path link = base / "link";
    fs::create_directory_symlink(good, link);

    // A named string, since the rows keep only pointers into it.
    const std::string missing = (base / "missing").string();
    const struct {
        const char* value;  // nullptr: unset
        bool kept;
    } rows[] = {{nullptr, false}, {"", false}, {"relative/dir", false}, {wide.c_str(), false},
                {link.c_str(), false}, {missing.c_str(), false}, {good.c_str(), true}};
    for (const auto& r : rows) {
        if (r.value) {
            ::setenv("XDG_RUNTIME_DIR", r.value, 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
        // Declared outside the block so the path can still be checked once the folder object is
        // destroyed.
        std::string made;
        {
            CQvRuntimeFolder folder;
            EXPECT_EQ(folder.Made(), !r.kept) << (r.value ? r.value : "unset");
            made = folder.Path();
            EXPECT_EQ(std::getenv("XDG_RUNTIME_DIR"), made);
            EXPECT_TRUE(CQvRuntimeFolder::IsUsable(made)) << made;
            struct stat st {};
            ASSERT_EQ(::lstat(made.c_str(), &st), 0);
            // The mask drops the file type and keeps the permission and special bits: 040700
            // becomes 0700. lstat does not follow a link, so a link would not pass.
            EXPECT_EQ(st.st_mode & 07777, 0700u);
        }
        // A folder of its own goes with it; one it was given stays.
        EXPECT_EQ(fs::exists(made), r.kept) << made;
    }
    ::unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(base);
}

TEST(QtMessages, GoToTheLogNeverToTheTerminal) {
    QvInstallQtMessageHandler();
    Lines log;
    // Before the log exists the messages wait for it.
    const std::string early = StandardErrorOf([] {
        qWarning("This plugin does not support propagateSizeHints()");
        qDebug() << "a debug line";
    });
    EXPECT_EQ(early, "");
    // Setting the log hands over the two waiting messages in the order they were issued.
    QvSetQtMessageLog(&log);
    ASSERT_EQ(log.m_lines.size(), 2u);
    EXPECT_EQ(log.m_lines[0], "Qt warning: This plugin does not support propagateSizeHints()");
    EXPECT_EQ(log.m_lines[1], "Qt debug: a debug line");
    // Qt's own warning about a missing runtime folder, with the application up.
    const std::string during = StandardErrorOf([] {
        ::unsetenv("XDG_RUNTIME_DIR");
        // These must outlive the application object, which keeps a reference to argc.
        int argc = 1;
        char name[] = "test";
        char* argv[] = {name, nullptr};
        QCoreApplication app(argc, argv);
        (void)QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
        qCritical("critical %d", 7);
    });
    EXPECT_EQ(during, "");
    bool sawRuntime = false;
    // Searched for in every line, as the wording and position of Qt's own message are Qt's to
    // choose.
    for (const std::string& l : log.m_lines) sawRuntime = sawRuntime || l.find("XDG_RUNTIME_DIR") != std::string::npos;
    EXPECT_TRUE(sawRuntime);
    EXPECT_EQ(log.m_lines.back(), "Qt critical: critical 7");
    // Detached before log goes out of scope, so no later message reaches a destroyed object; the
    // null handler on the next line brings back Qt's default one.
    QvSetQtMessageLog(nullptr);
    qInstallMessageHandler(nullptr);
}

}  // namespace
