// Shell pieces that need no desktop: the instance lock and raise socket, udev actions, running
// a helper program without a shell.
#include <gtest/gtest.h>

#include <sys/stat.h>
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
