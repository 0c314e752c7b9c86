// The built programs run as a user runs them on this machine, with the real Linux device layer
// (no simulated computer) and no player connected: the unattended run gives up with an exit
// status, the probe lists the disks, and an unprivileged start is refused before anything else.
//
// Every run gets folders of its own for HOME, the runtime folder and TMPDIR, and an
// environment without a display or a session bus, so no setting of the real user is touched.
// The program installs its device access rule into /etc/udev/rules.d when the rule is missing;
// a run that could write there is given a private mount namespace in which a temporary folder
// is bound over that folder, so the system folder stays as it was.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kRuleFolder = "/etc/udev/rules.d";
constexpr const char* kPackageRuleFolder = "/usr/lib/udev/rules.d";
constexpr const char* kRuleFile = "70-qvupdater.rules";
// The name of the rule the program writes itself, beside (never over) the package's.
constexpr const char* kOwnRuleFile = "70-qvupdater-local.rules";
// Every folder udev reads rules from; a rule in any of them counts as installed.
constexpr const char* kRuleFolders[] = {kRuleFolder, "/run/udev/rules.d", "/lib/udev/rules.d", kPackageRuleFolder};
constexpr uid_t kNobody = 65534;

// Exit statuses of the child before the program starts, so a failed set-up is not mistaken
// for the program's own status.
constexpr int kChildNoNamespace = 121;
constexpr int kChildNoBind = 122;
constexpr int kChildNoDrop = 123;
constexpr int kChildNoChdir = 124;
constexpr int kChildNoExec = 125;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
    double seconds = 0;
};

struct RunOptions {
    fs::path cwd;
    std::map<std::string, std::string> env;
    fs::path bindOverRules;  // bound over /etc/udev/rules.d in a private mount namespace
    fs::path bindOverPackageRules;  // bound over /usr/lib/udev/rules.d likewise
    bool asNobody = false;   // run as uid/gid 65534 with no groups and no capabilities
    // The run is ended (SIGKILL) once this file holds this text (empty: it runs to its end).
    fs::path stopFile;
    std::string stopWhenFileHas;
};

std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs argv with exactly the environment given (plus PATH), standard output and error into
// files beside the working folder.
Outcome RunAs(const std::vector<std::string>& argv, const RunOptions& o) {
    const fs::path outFile = o.cwd.parent_path() / "stdout.txt";
    const fs::path errFile = o.cwd.parent_path() / "stderr.txt";
    std::vector<std::string> envStrings;
    if (const char* path = std::getenv("PATH"); path && !o.env.count("PATH"))
        envStrings.push_back(std::string("PATH=") + path);
    for (const auto& [k, v] : o.env) envStrings.push_back(k + "=" + v);

    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out >= 0)
            ::dup2(out, 1);
        if (err >= 0)
            ::dup2(err, 2);
        if (!o.bindOverRules.empty() || !o.bindOverPackageRules.empty()) {
            if (::unshare(CLONE_NEWNS) != 0)
                ::_exit(kChildNoNamespace);
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                ::_exit(kChildNoNamespace);
            if (!o.bindOverRules.empty() &&
                ::mount(o.bindOverRules.c_str(), kRuleFolder, nullptr, MS_BIND, nullptr) != 0)
                ::_exit(kChildNoBind);
            if (!o.bindOverPackageRules.empty() &&
                ::mount(o.bindOverPackageRules.c_str(), kPackageRuleFolder, nullptr, MS_BIND, nullptr) != 0)
                ::_exit(kChildNoBind);
        }
        if (o.asNobody) {
            // Changing the uid away from 0 clears the permitted and effective capabilities.
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
                ::_exit(kChildNoDrop);
        }
        if (::chdir(o.cwd.c_str()) != 0)
            ::_exit(kChildNoChdir);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : envStrings) envp.push_back(e.data());
        envp.push_back(nullptr);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(kChildNoExec);
    }
    Outcome r;
    int st = 0;
    if (o.stopWhenFileHas.empty()) {
        ::waitpid(pid, &st, 0);
    } else {
        while (::waitpid(pid, &st, WNOHANG) == 0) {
            if (ReadText(o.stopFile).find(o.stopWhenFileHas) != std::string::npos ||
                std::chrono::steady_clock::now() - start > std::chrono::seconds(120)) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &st, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = ReadText(outFile);
    r.err = ReadText(errFile);
    return r;
}

bool HasRawIo() {
    __user_cap_header_struct header{};
    __user_cap_data_struct data[2]{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    return (data[CAP_SYS_RAWIO / 32].effective & (1u << (CAP_SYS_RAWIO % 32))) != 0;
}

bool Privileged() {
    return ::geteuid() == 0 || HasRawIo();
}

// Whether a user with no groups could run these programs: a build inside a folder that others
// may not enter (root's home is 0700 on Debian) cannot be started by anyone but its owner.
bool RunnableBy(uid_t uid, gid_t gid, const std::vector<std::string>& programs) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(2);
        for (const std::string& p : programs)
            if (::access(p.c_str(), X_OK) != 0)
                ::_exit(1);
        ::_exit(0);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Names in a folder, optionally only those containing a piece of text.
std::set<std::string> Names(const fs::path& folder, const std::string& containing = {}) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string n = e.path().filename().string();
        if (containing.empty() || n.find(containing) != std::string::npos)
            names.insert(n);
    }
    return names;
}

// The kernel name of the disk that holds the root file system, or "" where the root is not on
// a block device the kernel lists (an overlay, a network file system).
std::string RootDiskName() {
    struct stat st {};
    if (::stat("/", &st) != 0 || major(st.st_dev) == 0)
        return {};
    const fs::path link = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                          std::to_string(minor(st.st_dev));
    std::error_code ec;
    fs::path dev = fs::canonical(link, ec);
    if (ec)
        return {};
    if (fs::exists(dev / "partition"))
        dev = dev.parent_path();
    return dev.filename().string();
}

class LinuxRun : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qv-e2e-linux-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        m_root = tmpl;
        fs::permissions(m_root, fs::perms(0755));  // reachable by the unprivileged user
        for (const char* d : {"work", "home", "runtime", "tmp", "rules"})
            fs::create_directories(m_root / d);
        fs::permissions(m_root / "runtime", fs::perms(0700));
        m_log = m_root / "work" / "run.log";
    }
    void TearDown() override {
        if (m_root.empty())
            return;
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    // The folders of a run given to one owner (the unprivileged user's runs need them).
    void GiveFoldersTo(uid_t uid, gid_t gid) {
        for (const char* d : {"work", "home", "runtime", "tmp", "rules"})
            ASSERT_EQ(::chown((m_root / d).c_str(), uid, gid), 0) << d;
        ASSERT_EQ(::chown(m_root.c_str(), uid, gid), 0);  // stdout/stderr files go here
    }

    RunOptions Options() const {
        RunOptions o;
        o.cwd = m_root / "work";
        o.env = {{"HOME", (m_root / "home").string()},
                 {"XDG_RUNTIME_DIR", (m_root / "runtime").string()},
                 {"XDG_CONFIG_HOME", (m_root / "home" / ".config").string()},
                 {"XDG_CACHE_HOME", (m_root / "home" / ".cache").string()},
                 {"XDG_DATA_HOME", (m_root / "home" / ".local" / "share").string()},
                 {"TMPDIR", (m_root / "tmp").string()},
                 {"LANG", "C"},
                 {"LC_ALL", "C"}};
        return o;
    }

    Outcome Probe(const RunOptions& o) { return RunAs({m_qvprobe}, o); }

    // Copies of the programs in the run's folder, for a user who cannot reach the build (a
    // clone in root's home, which is closed to others). The programs need nothing beside them.
    void UseCopiesOfThePrograms() {
        fs::create_directories(m_root / "bin");
        fs::permissions(m_root / "bin", fs::perms(0755));
        for (auto [from, to] : {std::pair<std::string*, const char*>{&m_qvprobe, "qvprobe"},
                                std::pair<std::string*, const char*>{&m_qvupdater, "qvupdater"}}) {
            const fs::path copy = m_root / "bin" / to;
            fs::copy_file(*from, copy, fs::copy_options::overwrite_existing);
            fs::permissions(copy, fs::perms(0755));
            *from = copy.string();
        }
    }

    fs::path m_root, m_log;
    std::string m_qvprobe = QV_QVPROBE, m_qvupdater = QV_QVUPDATER;
};

// The unattended run on a machine without a player: the start lines, the search that finds
// nothing, and, once the automatic start gives up, the reconnect code as the exit status. No
// vendor command reaches any disk of the machine.
TEST_F(LinuxRun, UnattendedRunWithoutPlayerGivesUpWithReconnectStatus) {
    if (!Privileged())
        GTEST_SKIP()
            << "needs root or CAP_SYS_RAWIO: without it the program stops at the privilege check";

    // A machine with a player on it would really be updated: this check is for machines
    // without one.
    const Outcome probe = Probe(Options());
    ASSERT_EQ(probe.status, 0) << probe.err;
    {
        std::string rest = probe.out.substr(probe.out.find('\n') + 1);
        for (char& c : rest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (rest.find("vid_f05a") != std::string::npos ||
            rest.find("recovery-class devices (0)") == std::string::npos)
            GTEST_SKIP()
                << "a player seems to be connected; this run is for a machine without one:\n"
                << probe.out;
    }

    for (const char* f : {"firmware.sb", "updater.sb"})
        fs::copy_file(fs::path(QV_KIT_DIR) / f, m_root / "work" / f);

    // The program writes its rule into the system folder when it may and the rule is missing;
    // then the run gets a temporary folder bound over it.
    RunOptions o = Options();
    bool ruleThere = false;
    for (const char* folder : kRuleFolders) ruleThere = ruleThere || fs::exists(fs::path(folder) / kRuleFile);
    ruleThere = ruleThere || fs::exists(fs::path(kRuleFolder) / kOwnRuleFile);
    const bool isolate = !ruleThere && ::access(kRuleFolder, W_OK) == 0;
    if (isolate)
        o.bindOverRules = m_root / "rules";
    const std::set<std::string> rulesBefore = Names(kRuleFolder);
    const std::set<std::string> runBefore = Names("/run", "qvupdater");

    const Outcome r = RunAs({QV_QVUPDATER, "/autoall", "/silent", "/log", m_log.string()}, o);
    if (r.status == kChildNoNamespace || r.status == kChildNoBind)
        GTEST_SKIP()
            << "the rule folder " << kRuleFolder
            << " is writable and holds no rule, and no private mount namespace can be made here: "
               "the run would leave the rule behind";
    std::cout << "[ timing ] unattended run without a player took " << r.seconds << " s\n";
    RecordProperty("seconds", std::to_string(r.seconds));

    const std::string log = ReadText(m_log);
    const std::string context = "log:\n" + log + "\nstderr:\n" + r.err;
    // -53 made positive.
    EXPECT_EQ(r.status, 53) << context;

    std::size_t last = 0;
    for (const char* line :
         {"Quillvex Firmware Updater, Version: 1.0.0.1", "gDriveArray[7]",
          "The Player Recovery Device Class drivers are", "*Searching",
          "Looking for any QVRX MSC, MTP, HID, or Recovery device.",
          "Failed to find QVRX device connected.", "*Please connect device",
          "The device is not connected to a USB port.", "<User clicked CLOSE.>"}) {
        const std::size_t at = log.find(line, last);
        EXPECT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << context;
        if (at != std::string::npos)
            last = at;
    }
    EXPECT_EQ(log.find("<User clicked START.>"), std::string::npos) << context;
    EXPECT_EQ(log.find("ERROR! Failed to InitializeDeviceInterface()"), std::string::npos)
        << context;
    // No disk of this machine answers as the player, so none is sent a vendor command.
    EXPECT_EQ(log.find("Sending Vendor-Specific SCSI"), std::string::npos) << context;

    if (isolate) {
        // The rule went where the system folder was, readable by the device manager, writable
        // by its owner only, naming the recovery device.
        EXPECT_NE(log.find("The Player Recovery Device Class drivers are NOT installed."),
                  std::string::npos);
        const fs::path rule = m_root / "rules" / kOwnRuleFile;
        struct stat st {};
        ASSERT_EQ(::lstat(rule.c_str(), &st), 0) << "the rule was not installed";
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_NE(ReadText(rule).find("ATTR{idVendor}==\"f05a\""), std::string::npos)
            << ReadText(rule);
        EXPECT_NE(ReadText(rule).find("TAG+=\"uaccess\""), std::string::npos) << ReadText(rule);
        EXPECT_EQ(Names(m_root / "rules"), std::set<std::string>{kOwnRuleFile});
    }
    EXPECT_TRUE(Names(m_root / "tmp", "rules").empty()) << "a copy of the rule in the temporary folder";
    // Nothing new in the system folders (other programs may remove their own files there
    // meanwhile, so only additions count).
    for (const auto& [folder, before, containing] :
         {std::tuple{std::string(kRuleFolder), rulesBefore, std::string()},
          std::tuple{std::string("/run"), runBefore, std::string("qvupdater")}}) {
        for (const std::string& n : Names(folder, containing))
            EXPECT_TRUE(before.count(n)) << "left behind: " << folder << "/" << n;
    }
    EXPECT_FALSE(Names(m_root / "runtime", ".lock").empty())
        << "the instance lock was not in the runtime folder";
}

// The rule the package installs with the distribution's rules is found there: the log says
// the access rule is installed, and no second rule is written into /etc/udev/rules.d. The run
// is ended once the check has been logged.
TEST_F(LinuxRun, TheRuleThePackageInstalledIsFound) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to bind a package rule folder over " << kPackageRuleFolder;
    if (!fs::is_directory(kPackageRuleFolder)) GTEST_SKIP() << "this machine has no " << kPackageRuleFolder;
    for (const char* f : {"firmware.sb", "updater.sb"})
        fs::copy_file(fs::path(QV_KIT_DIR) / f, m_root / "work" / f);
    fs::create_directories(m_root / "package-rules");
    {
        std::ofstream rule(m_root / "package-rules" / kRuleFile);
        rule << "# as the package installs it\n";
    }
    RunOptions o = Options();
    // Where the administrator's folder is missing, nothing can be written there anyway.
    const bool haveRuleFolder = fs::is_directory(kRuleFolder);
    if (haveRuleFolder) o.bindOverRules = m_root / "rules";
    o.bindOverPackageRules = m_root / "package-rules";
    o.stopFile = m_log;
    o.stopWhenFileHas = "The Player Recovery Device Class drivers are";
    const Outcome r = RunAs({QV_QVUPDATER, "/autoall", "/silent", "/log", m_log.string()}, o);
    if (r.status == kChildNoNamespace || r.status == kChildNoBind)
        GTEST_SKIP() << "no private mount namespace with bound rule folders can be made here";
    const std::string log = ReadText(m_log);
    EXPECT_NE(log.find("The Player Recovery Device Class drivers are  installed."), std::string::npos)
        << "log:\n" << log << "\nstderr:\n" << r.err;
    EXPECT_TRUE(Names(m_root / "rules").empty()) << "a second rule was written";
    if (!haveRuleFolder) {
        EXPECT_FALSE(fs::exists(kRuleFolder)) << "a second rule was written";
    }
}

// The probe lists the machine's disks, the root file system's disk as C:.
TEST_F(LinuxRun, ProbeListsTheDisksWithTheRootDiskAsC) {
    const Outcome p = Probe(Options());
    ASSERT_EQ(p.status, 0) << p.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(p.out, m, std::regex(R"(Disks \((\d+)\):)"))) << p.out;
    EXPECT_GE(std::stoi(m[1].str()), 1) << p.out;
    EXPECT_NE(p.out.find("Letters:"), std::string::npos) << p.out;
    EXPECT_NE(p.out.find("Update privilege (root or CAP_SYS_RAWIO): "), std::string::npos) << p.out;

    const std::string root = RootDiskName();
    if (root.empty()) {
        std::cout << "[ note ] the root file system is not on a listed block device; its letter is "
                     "not checked\n";
        return;
    }
    EXPECT_TRUE(std::regex_search(p.out, std::regex("\\] " + root + " +C: ")))
        << "the root disk " << root << " is not listed as C:\n"
        << p.out;
    EXPECT_TRUE(std::regex_search(p.out, std::regex("Letters:.* C:=" + root + "( |\n)"))) << p.out;
}

// Without root and without CAP_SYS_RAWIO the program refuses to start with -58, says why on
// standard error or in the log, and has not yet taken the single-instance lock.
TEST_F(LinuxRun, UnprivilegedStartIsRefusedWithStatus58) {
    RunOptions o = Options();
    if (::geteuid() == 0) {
        if (!RunnableBy(kNobody, kNobody, {m_qvprobe, m_qvupdater})) {
            // The build is closed to other users (root's home): the copies serve the same.
            UseCopiesOfThePrograms();
            if (!RunnableBy(kNobody, kNobody, {m_qvprobe, m_qvupdater}))
                GTEST_SKIP() << "uid " << kNobody << " can reach neither " << QV_QVUPDATER
                             << " nor a copy of it in " << m_root.string();
        }
        GiveFoldersTo(kNobody, kNobody);
        o.asNobody = true;
    } else if (HasRawIo()) {
        GTEST_SKIP()
            << "this user has CAP_SYS_RAWIO and is not root, so it can neither run unprivileged "
               "nor drop to another user";
    }

    const Outcome probe = Probe(o);
    ASSERT_NE(probe.status, kChildNoDrop) << "could not become uid " << kNobody;
    EXPECT_NE(probe.out.find("Update privilege (root or CAP_SYS_RAWIO): no"), std::string::npos)
        << probe.out;

    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"silent with a log", {m_qvupdater, "/autoall", "/silent", "/log", m_log.string()}},
        {"window on a machine without a display", {m_qvupdater, "/autoall"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove(m_log, ec);
        const Outcome r = RunAs(c.args, o);
        const std::string log = ReadText(m_log);
        EXPECT_EQ(r.status, 58) << "stderr:\n" << r.err << "\nlog:\n" << log;
        EXPECT_NE(
            (r.err + log)
                .find("You must have administrative user priveleges in order to perform a firmware "
                      "update."),
            std::string::npos)
            << "stderr:\n"
            << r.err << "\nlog:\n"
            << log;
        EXPECT_EQ(log.find("Sending Vendor-Specific SCSI"), std::string::npos);
        EXPECT_TRUE(Names(m_root / "runtime", ".lock").empty())
            << "the instance lock was taken before the check";
        EXPECT_TRUE(Names(m_root / "rules").empty());
    }
    // The usage text needs no privilege: printed, status 0.
    const Outcome help = RunAs({m_qvupdater, "--help"}, o);
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_NE(help.out.find("autoall"), std::string::npos) << help.out;
}

}  // namespace

// The desktop path: the window started as an unprivileged user on a display asks pkexec for
// the device helper alone; the helper runs as root and does the scan, the window (uid 65534)
// draws it and writes the helper's log lines. pkexec is a stand-in on the user's PATH that
// records its call and joins the user's pipes to a helper the test started as root.
TEST_F(LinuxRun, TheWindowRunsAsTheUserAndOnlyTheDeviceHelperAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the helper as root and the window as another user";
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "no Xvfb";
    if (!RunnableBy(kNobody, kNobody, {m_qvprobe, m_qvupdater})) UseCopiesOfThePrograms();
    if (!RunnableBy(kNobody, kNobody, {m_qvupdater})) GTEST_SKIP() << "uid " << kNobody << " cannot run the program";
    GiveFoldersTo(kNobody, kNobody);

    // A display of the test's own.
    int displayPipe[2];
    ASSERT_EQ(::pipe(displayPipe), 0);
    const pid_t xvfb = ::fork();
    if (xvfb == 0) {
        ::close(displayPipe[0]);
        const std::string fd = std::to_string(displayPipe[1]);
        ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "800x600x24",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(displayPipe[1]);
    std::string display;
    char c = 0;
    while (::read(displayPipe[0], &c, 1) == 1 && c != '\n') display += c;
    ::close(displayPipe[0]);
    ASSERT_FALSE(display.empty()) << "Xvfb gave no display";

    // The helper, as root, behind two named pipes; the stand-in joins them to its own ends.
    const fs::path in = m_root / "helper-in";
    const fs::path out = m_root / "helper-out";
    ASSERT_EQ(::mkfifo(in.c_str(), 0666), 0);
    ASSERT_EQ(::mkfifo(out.c_str(), 0666), 0);
    ::chmod(in.c_str(), 0666);
    ::chmod(out.c_str(), 0666);
    const fs::path call = m_root / "tmp" / "pkexec.call";
    fs::create_directories(m_root / "fakebin");
    fs::permissions(m_root / "fakebin", fs::perms(0755));
    {
        std::ofstream script(m_root / "fakebin" / "pkexec");
        script << "#!/bin/sh\necho \"$(id -u) $*\" > '" << call.string() << "'\n"
               << "cat '" << out.string() << "' &\nexec cat > '" << in.string() << "'\n";
    }
    fs::permissions(m_root / "fakebin" / "pkexec", fs::perms(0755));
    const pid_t helper = ::fork();
    if (helper == 0) {
        const int i = ::open(in.c_str(), O_RDONLY);
        const int o = ::open(out.c_str(), O_WRONLY);
        if (i < 0 || o < 0) ::_exit(126);
        ::dup2(i, 0);
        ::dup2(o, 1);
        ::execl(m_qvupdater.c_str(), m_qvupdater.c_str(), "--device-helper", static_cast<char*>(nullptr));
        ::_exit(127);
    }

    RunOptions o = Options();
    o.asNobody = true;
    o.env["DISPLAY"] = ":" + display;
    o.env["QT_QPA_PLATFORM"] = "xcb";
    o.env["PATH"] = (m_root / "fakebin").string() + ":/usr/bin:/bin";
    o.stopFile = m_log;
    o.stopWhenFileHas = "Looking for any QVRX MSC, MTP, HID, or Recovery device.";
    const Outcome window = RunAs({m_qvupdater, "/log", m_log.string()}, o);
    int st = 0;
    // A window that never asked for the helper leaves it waiting for its pipes.
    if (!fs::exists(call)) ::kill(helper, SIGKILL);
    ::waitpid(helper, &st, 0);
    ::kill(xvfb, SIGTERM);
    ::waitpid(xvfb, nullptr, 0);

    const std::string log = ReadText(m_log);
    // pkexec was asked by uid 65534 for the helper alone, nothing of the window's command line.
    EXPECT_EQ(ReadText(call), std::to_string(kNobody) + " " + m_qvupdater + " --device-helper\n");
    EXPECT_NE(log.find("Device helper started."), std::string::npos) << log << window.err;
    // The search ran in the helper (as root): its lines are in the window's log.
    EXPECT_NE(log.find("Looking for any QVRX MSC, MTP, HID, or Recovery device."), std::string::npos) << log;
    // The helper ended when the window went away, with status 0.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    // The log is the user's file.
    struct stat ls {};
    ASSERT_EQ(::stat(m_log.c_str(), &ls), 0);
    EXPECT_EQ(ls.st_uid, kNobody);
}
