// The restart with privilege: what pkexec is asked to run, how its statuses are read, and the
// display's cookie named for root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/QvPrivilege.h"

namespace fs = std::filesystem;

namespace {

// Replaces only the starting of the process, so Run goes through the real command building while
// nothing is launched. It keeps the argument list and the XAUTHORITY in force at that moment.
class RecordingRestart : public CQvPrivilegedRestart {
public:
    using CQvPrivilegedRestart::CQvPrivilegedRestart;
    int m_status = 0;
    std::vector<std::string> m_ran;
    std::string m_authority;

protected:
    int Spawn(const std::vector<std::string>& argv) override {
        m_ran = argv;
        // Read inside Spawn because a started program would inherit the environment as it is here.
        // An unset variable is recorded as "", the same as an empty one.
        const char* a = std::getenv("XAUTHORITY");
        m_authority = a ? a : "";
        return m_status;
    }
};

TEST(PrivilegedRestart, SameProgramSameFolderSameArguments) {
    // The argument with a space must arrive as one element; the list is passed as it is, with no
    // shell quoting.
    RecordingRestart r("/usr/bin/qvupdater", {"/adv", "/log", "run log.txt"});
    EXPECT_EQ(r.Command(),
              (std::vector<std::string>{"pkexec", "--keep-cwd", "/usr/bin/qvupdater", "/adv", "/log", "run log.txt"}));
    r.m_status = 0;
    EXPECT_EQ(r.Run(), 0);
    EXPECT_EQ(r.m_ran, r.Command());
    // Without a path to restart, nothing runs.
    RecordingRestart none("", {});
    EXPECT_EQ(none.Run(), -1);
    EXPECT_TRUE(none.m_ran.empty());
}

TEST(PrivilegedRestart, PkexecStatusesMeanItNeverRan) {
    // 126 and 127 are pkexec's own endings, and -1 is what Run gives when nothing was started. 22
    // and 58 must count as statuses of the restarted program.
    const std::pair<int, bool> rows[] = {{0, false}, {22, false}, {58, false}, {126, true}, {127, true}, {-1, true}};
    for (const auto& [status, never] : rows) EXPECT_EQ(CQvPrivilegedRestart::NeverRan(status), never) << status;
}

TEST(PrivilegedRestart, TheDisplaysCookieIsNamedWhenTheSessionLeavesItToItsDefault) {
    const fs::path home = fs::temp_directory_path() / ("qv-priv-" + std::to_string(::getpid()));
    fs::create_directories(home);
    const char* oldHome = std::getenv("HOME");
    // Copied, because a later setenv may invalidate the pointer getenv returned.
    const std::string savedHome = oldHome ? oldHome : "";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("DISPLAY", ":7", 1);
    ::unsetenv("XAUTHORITY");
    RecordingRestart r("/usr/bin/qvupdater", {});
    r.Run();
    EXPECT_EQ(r.m_authority, "");  // no cookie file: nothing to name
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // next Run.
    std::ofstream(home / ".Xauthority") << "cookie";
    r.Run();
    EXPECT_EQ(r.m_authority, (home / ".Xauthority").string());
    ::setenv("XAUTHORITY", "/run/user/1000/xauth_abc", 1);
    r.Run();
    EXPECT_EQ(r.m_authority, "/run/user/1000/xauth_abc");  // one the session names is kept
    ::unsetenv("XAUTHORITY");
    ::unsetenv("DISPLAY");
    if (oldHome) ::setenv("HOME", savedHome.c_str(), 1);
    fs::remove_all(home);
}

TEST(PrivilegedRestart, OwnPathIsThisProgram) {
    const std::string self = CQvPrivilegedRestart::OwnPath();
    EXPECT_FALSE(self.empty());
    EXPECT_EQ(fs::path(self).filename(), "test_app_privilege");
}

}  // namespace
