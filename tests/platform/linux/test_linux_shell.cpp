// Shell pieces that need no desktop: the instance lock and raise socket, udev actions, running
// a helper program without a shell.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "platform/linux/QvLinuxShell.h"

using namespace qvlinux;

namespace {

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/qvshellXXXXXX";
        const char* p = ::mkdtemp(tmpl);
        m_path = p ? p : "";
    }
    ~TempDir() {
        if (!m_path.empty())
            std::system(("rm -rf '" + m_path + "'").c_str());
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace

TEST(InstanceLock, SecondHolderIsRefusedAndRaisesTheFirst) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    LinuxShell first(dir.path(), false);
    LinuxShell second(dir.path(), false);
    std::atomic<int> raised{0};
    first.SetRaiseHandler([&] { ++raised; });

    ASSERT_EQ(first.AcquireInstanceLock("QvUpdater Instance"), 0);
    EXPECT_EQ(first.AcquireInstanceLock("QvUpdater Instance"), 0);  // already ours
    EXPECT_EQ(second.AcquireInstanceLock("QvUpdater Instance"), EEXIST);
    EXPECT_EQ(second.RaiseOtherInstance("QvUpdater Instance"), 0);
    EXPECT_EQ(raised.load(), 1);
    // A holder without a window to show (no handler) answers that it cannot be raised.
    first.SetRaiseHandler({});
    EXPECT_EQ(second.RaiseOtherInstance("QvUpdater Instance"), ESRCH);
    EXPECT_EQ(raised.load(), 1);
    first.SetRaiseHandler([&] { ++raised; });

    // The lock file and socket are for this user only.
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() + "/QvUpdater_Instance.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    ASSERT_EQ(::stat((dir.path() + "/QvUpdater_Instance.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);

    first.ReleaseInstanceLock();
    EXPECT_NE(second.RaiseOtherInstance("QvUpdater Instance"), 0);  // nobody listens any more
    EXPECT_EQ(second.AcquireInstanceLock("QvUpdater Instance"), 0);
}

TEST(InstanceLock, ALinkPlantedAtTheLockPathIsNotFollowed) {
    TempDir dir;
    const std::string target = dir.path() + "/victim";
    ASSERT_EQ(::symlink(target.c_str(), (dir.path() + "/app.lock").c_str()), 0);
    LinuxShell shell(dir.path(), false);
    EXPECT_EQ(shell.AcquireInstanceLock("app"), ELOOP);
    EXPECT_NE(::access(target.c_str(), F_OK), 0);  // nothing was created through the link
}

TEST(InstanceLock, NamesBecomePlainFileNames) {
    EXPECT_EQ(SafeFileName("QvUpdater"), "QvUpdater");
    EXPECT_EQ(SafeFileName("../../etc/passwd"), "_.._.._etc_passwd");
    EXPECT_EQ(SafeFileName(".hidden"), "_.hidden");
    EXPECT_EQ(SafeFileName(""), "_");
}

TEST(UdevActions, AddRemoveAndChange) {
    qvplat::DeviceChange c{};
    ASSERT_TRUE(MapUdevAction("add", c));
    EXPECT_EQ(c, qvplat::DeviceChange::Arrival);
    ASSERT_TRUE(MapUdevAction("remove", c));
    EXPECT_EQ(c, qvplat::DeviceChange::Removal);
    ASSERT_TRUE(MapUdevAction("change", c));
    EXPECT_EQ(c, qvplat::DeviceChange::MediaChange);
    for (const char* other : {"bind", "unbind", "move", "online", ""})
        EXPECT_FALSE(MapUdevAction(other, c)) << other;
}

TEST(RunProgram, FixedArgumentsNoShell) {
    std::string out;
    EXPECT_EQ(RunProgram({"/bin/echo", "a;b", "$(id)"}, out), 0);
    EXPECT_EQ(out, "a;b $(id)\n");  // the words reach the program as they are
    EXPECT_EQ(RunProgram({"/bin/sh", "-c", "exit 3"}, out), 3);
    EXPECT_EQ(RunProgram({"/nonexistent/program"}, out), 127);
    EXPECT_EQ(RunProgram({"echo", "relative"}, out), -1);       // no search of PATH
    EXPECT_EQ(RunProgram({"/bin/sleep", "10"}, out, 100), -1);  // killed when it overruns
}

TEST(ShellFacts, KindErrorsAndFolders) {
    LinuxShell shell("", true);
    EXPECT_EQ(shell.GetOsKind(), 4);
    EXPECT_TRUE(shell.IsMtpCapable());
    EXPECT_EQ(shell.GetOsErrorText(ENOENT), "No such file or directory");
    EXPECT_EQ(shell.GetDriverRuleFolder(), "/etc/udev/rules.d");
    EXPECT_EQ(shell.GetTempFolder().front(), '/');
    if (::geteuid() == 0) {
        EXPECT_TRUE(shell.HasUpdatePrivilege());
    }
}

TEST(DeviceChanges, MonitorStartsAndStopsCleanly) {
    auto shell = std::make_unique<LinuxShell>("", false);
    std::atomic<int> seen{0};
    const int a = shell->RegisterDeviceChange([&](qvplat::DeviceChange) { ++seen; });
    if (a == 0)
        GTEST_SKIP() << "no netlink device events on this machine";
    const int b = shell->RegisterDeviceChange([&](qvplat::DeviceChange) { ++seen; });
    EXPECT_NE(a, b);
    shell->UnregisterDeviceChange(a);
    shell->UnregisterDeviceChange(b);
    shell->UnregisterDeviceChange(12345);  // unknown ids are ignored
    shell.reset();                         // the monitor thread is woken and joined
    SUCCEED();
}

namespace {

// Sets or clears an environment variable for the scope, putting the old value back after.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old, m_had = true;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~EnvVar() {
        if (m_had) ::setenv(m_name, m_old.c_str(), 1);
        else ::unsetenv(m_name);
    }

private:
    const char* m_name;
    std::string m_old;
    bool m_had = false;
};

// The answers of a user's process (not the administrator's) for each environment.
std::string UserStateFolders(LinuxShell& shell) {
    struct Case {
        const char* xdg;
        const char* home;
        const char* expected;
    };
    const Case cases[] = {
        {"/x/state", "/home/u", "/x/state/qvupdater"},
        {nullptr, "/home/u", "/home/u/.local/state/qvupdater"},
        {"relative", "/home/u", "/home/u/.local/state/qvupdater"},  // XDG allows absolute paths only
        {nullptr, nullptr, ""},
    };
    std::string wrong;
    for (const Case& c : cases) {
        EnvVar xdg("XDG_STATE_HOME", c.xdg);
        EnvVar home("HOME", c.home);
        const std::string got = shell.GetStateFolder();
        if (got != c.expected) wrong += " [" + got + " for " + (c.xdg ? c.xdg : "-") + "]";
    }
    return wrong;
}

}  // namespace

TEST(ShellFacts, StateFolderOfTheAdministratorOfAUserAndNamedByTheEnvironment) {
    LinuxShell shell("", true);
    {
        EnvVar named("QVUPDATER_STATE_DIR", "/srv/line/state");
        EXPECT_EQ(shell.GetStateFolder(), "/srv/line/state");
    }
    {
        EnvVar named("QVUPDATER_STATE_DIR", "not/absolute");
        EXPECT_NE(shell.GetStateFolder(), "not/absolute");
    }
    EnvVar none("QVUPDATER_STATE_DIR", nullptr);
    if (::geteuid() != 0) {
        EXPECT_EQ(UserStateFolders(shell), "");
        return;
    }
    EXPECT_EQ(shell.GetStateFolder(), "/var/lib/qvupdater");
    // The same program run by a user: in a child that gives up root.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
        _exit(UserStateFolders(shell).empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a user's state folder is not the XDG one";
}
