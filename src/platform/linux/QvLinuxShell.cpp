#include "platform/linux/QvLinuxShell.h"

#include <fcntl.h>
#include <libudev.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "config/QvProduct.h"
#include "platform/linux/QvLinuxBackend.h"

namespace qvlinux {

bool MapUdevAction(const std::string& action, qvplat::DeviceChange& out) {
    if (action == "add")
        out = qvplat::DeviceChange::Arrival;
    else if (action == "remove")
        out = qvplat::DeviceChange::Removal;
    else if (action == "change")
        out = qvplat::DeviceChange::MediaChange;
    else
        return false;
    return true;
}

std::string SafeFileName(const std::string& name) {
    std::string out;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        out += ok ? c : '_';
    }
    if (out.empty() || out[0] == '.')
        out = "_" + out;
    return out.substr(0, 64);
}

int RunProgram(const std::vector<std::string>& argv, std::string& output, int timeoutMs) {
    output.clear();
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/')
        return -1;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return -1;
    }
    if (pid == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        const int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, STDIN_FILENO);
            ::dup2(devnull, STDERR_FILENO);
        }
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[512];
    bool timedOut = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            timedOut = r == 0;
            break;
        }
        const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (output.size() < 65536)
            output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    if (timedOut)
        ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

namespace {

std::string FindProgram(const char* name) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        const std::string p = std::string(dir) + "/" + name;
        if (::access(p.c_str(), X_OK) == 0)
            return p;
    }
    return {};
}

constexpr const char* kMediaSchema = "org.gnome.desktop.media-handling";
constexpr const char* kAutomountKeys[] = {"automount", "automount-open"};

}  // namespace

LinuxShell::LinuxShell(std::string runtimeDir, bool usbAvailable)
    : m_runtimeDir(std::move(runtimeDir)), m_usbAvailable(usbAvailable) {}

LinuxShell::~LinuxShell() {
    StopMonitor();
    ReleaseInstanceLock();
}

bool LinuxShell::HasUpdatePrivilege() {
    if (::geteuid() == 0)
        return true;
    __user_cap_header_struct header{};
    __user_cap_data_struct data[2]{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    return (data[CAP_SYS_RAWIO / 32].effective & (1u << (CAP_SYS_RAWIO % 32))) != 0;
}

// ---------------------------------------------------------------------------------------------
// Device changes

int LinuxShell::RegisterDeviceChange(std::function<void(qvplat::DeviceChange)> callback) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_monitor.joinable()) {
        const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0)
            return 0;
        // Check that a monitor can be had before promising notifications.
        udev* u = udev_new();
        udev_monitor* mon = u ? udev_monitor_new_from_netlink(u, "udev") : nullptr;
        const bool ok = mon != nullptr;
        if (mon)
            udev_monitor_unref(mon);
        if (u)
            udev_unref(u);
        if (!ok) {
            ::close(wake);
            return 0;
        }
        m_monitorWake = wake;
        m_monitor = std::thread(&LinuxShell::MonitorLoop, this, wake);
    }
    const int id = m_nextId++;
    m_callbacks[id] = std::move(callback);
    return id;
}

void LinuxShell::UnregisterDeviceChange(int id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_callbacks.erase(id);
}

void LinuxShell::StopMonitor() {
    if (!m_monitor.joinable())
        return;
    const std::uint64_t one = 1;
    if (::write(m_monitorWake, &one, sizeof one) < 0) {
    }
    m_monitor.join();
    ::close(m_monitorWake);
    m_monitorWake = -1;
}

void LinuxShell::MonitorLoop(int wakeFd) {
    udev* u = udev_new();
    if (!u)
        return;
    // Without a udev daemon (containers, early boot) the kernel's own events are all there is.
    const bool daemon = ::access("/run/udev/control", F_OK) == 0;
    udev_monitor* mon = udev_monitor_new_from_netlink(u, daemon ? "udev" : "kernel");
    if (!mon) {
        udev_unref(u);
        return;
    }
    for (const char* subsystem : {"usb", "block", "hidraw"})
        udev_monitor_filter_add_match_subsystem_devtype(mon, subsystem, nullptr);
    if (udev_monitor_enable_receiving(mon) < 0) {
        udev_monitor_unref(mon);
        udev_unref(u);
        return;
    }
    const int monFd = udev_monitor_get_fd(mon);
    for (;;) {
        pollfd fds[2] = {{wakeFd, POLLIN, 0}, {monFd, POLLIN, 0}};
        const int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 || (fds[0].revents & POLLIN))
            break;
        if (!(fds[1].revents & POLLIN))
            continue;
        udev_device* dev = udev_monitor_receive_device(mon);
        if (!dev)
            continue;
        const char* action = udev_device_get_action(dev);
        qvplat::DeviceChange change;
        const bool deliver = action && MapUdevAction(action, change);
        udev_device_unref(dev);
        if (!deliver)
            continue;
        std::vector<std::function<void(qvplat::DeviceChange)>> targets;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const auto& [id, cb] : m_callbacks) targets.push_back(cb);
        }
        for (const auto& cb : targets) cb(change);
    }
    udev_monitor_unref(mon);
    udev_unref(u);
}

// ---------------------------------------------------------------------------------------------
// Automount switch

int LinuxShell::SaveAndDisableAutomount() {
    if (m_gsettings.empty())
        m_gsettings = FindProgram("gsettings");
    if (m_gsettings.empty())
        return ENOTSUP;
    std::vector<SavedSetting> saved;
    for (const char* key : kAutomountKeys) {
        std::string value;
        if (RunProgram({m_gsettings, "get", kMediaSchema, key}, value) != 0)
            continue;
        value = value.substr(0, value.find('\n'));
        if (value != "true" && value != "false")
            continue;
        saved.push_back({key, value});
    }
    if (saved.empty())
        return ENOTSUP;
    m_savedAutomount = saved;
    for (const auto& s : saved) {
        std::string ignored;
        if (s.value == "true")
            RunProgram({m_gsettings, "set", kMediaSchema, s.key, "false"}, ignored);
    }
    return 0;
}

int LinuxShell::RestoreAutomount() {
    if (m_savedAutomount.empty())
        return ENOTSUP;
    int result = 0;
    for (const auto& s : m_savedAutomount) {
        std::string ignored;
        if (s.value == "true" &&
            RunProgram({m_gsettings, "set", kMediaSchema, s.key, "true"}, ignored) != 0)
            result = EIO;
    }
    m_savedAutomount.clear();
    return result;
}

// ---------------------------------------------------------------------------------------------
// Single instance

std::string LinuxShell::RuntimeDir() {
    return m_runtimeDir.empty() ? DefaultRuntimeDir() : m_runtimeDir;
}

int LinuxShell::AcquireInstanceLock(const std::string& name) {
    if (m_lockFd >= 0)
        return 0;
    const std::string dir = RuntimeDir();
    if (dir.empty())
        return EACCES;
    const std::string base = dir + "/" + SafeFileName(name);
    const int fd =
        ::open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        return err == EWOULDBLOCK ? EEXIST : err;
    }
    m_lockFd = fd;

    // The raise socket: only we create it, after taking the lock, so a stale one is removed.
    const std::string sock = base + ".sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (sock.size() >= sizeof addr.sun_path)
        return 0;  // no raising, but the lock holds
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return 0;
    ::unlink(sock.c_str());
    const mode_t old = ::umask(077);
    const int b = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (b != 0 || ::listen(s, 4) != 0) {
        ::close(s);
        return 0;
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        ::close(s);
        ::unlink(sock.c_str());
        return 0;
    }
    m_socketPath = sock;
    m_listenerWake = wake;
    m_listener = std::thread(&LinuxShell::ListenLoop, this, s, wake);
    return 0;
}

void LinuxShell::StopListener() {
    if (!m_listener.joinable())
        return;
    const std::uint64_t one = 1;
    if (::write(m_listenerWake, &one, sizeof one) < 0) {
    }
    m_listener.join();
    ::close(m_listenerWake);
    m_listenerWake = -1;
    ::unlink(m_socketPath.c_str());
    m_socketPath.clear();
}

void LinuxShell::ReleaseInstanceLock() {
    StopListener();
    if (m_lockFd >= 0) {
        ::flock(m_lockFd, LOCK_UN);
        ::close(m_lockFd);
        m_lockFd = -1;
    }
}

namespace {
bool PeerIsUs(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == ::geteuid() || cred.uid == 0;
}
constexpr char kRaiseMessage[] = "raise\n";
constexpr char kRaisedAnswer[] = "ok\n";
constexpr char kNoWindowAnswer[] = "no\n";
}  // namespace

void LinuxShell::ListenLoop(int listenFd, int wakeFd) {
    for (;;) {
        pollfd fds[2] = {{wakeFd, POLLIN, 0}, {listenFd, POLLIN, 0}};
        const int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 || (fds[0].revents & POLLIN))
            break;
        if (!(fds[1].revents & POLLIN))
            continue;
        const int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            continue;
        char buf[16] = {};
        bool raise = false;
        if (PeerIsUs(c)) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 1000) == 1) {
                const ssize_t n = ::read(c, buf, sizeof buf - 1);
                raise = n == static_cast<ssize_t>(sizeof kRaiseMessage - 1) &&
                        std::strcmp(buf, kRaiseMessage) == 0;
            }
        }
        if (raise) {
            std::function<void()> handler;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                handler = m_raiseHandler;
            }
            if (handler)
                handler();
            // Without a handler there is no window to bring forward, and the asker is told so.
            if (::write(c, handler ? kRaisedAnswer : kNoWindowAnswer, 3) < 0) {
            }
        }
        ::close(c);
    }
    ::close(listenFd);
}

int LinuxShell::RaiseOtherInstance(const std::string& name) {
    const std::string dir = RuntimeDir();
    if (dir.empty())
        return EACCES;
    const std::string sock = dir + "/" + SafeFileName(name) + ".sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (sock.size() >= sizeof addr.sun_path)
        return ENAMETOOLONG;
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return errno;
    int result = 0;
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        result = errno;
    } else if (!PeerIsUs(s)) {
        result = EPERM;  // someone else answers under that name
    } else if (::write(s, kRaiseMessage, sizeof kRaiseMessage - 1) !=
               static_cast<ssize_t>(sizeof kRaiseMessage - 1)) {
        result = errno ? errno : EIO;
    } else {
        char buf[4] = {};
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, 2000) != 1 || ::read(s, buf, 3) != 3)
            result = ETIMEDOUT;
        else
            result = std::strcmp(buf, kRaisedAnswer) == 0 ? 0 : ESRCH;
    }
    ::close(s);
    return result;
}

void LinuxShell::SetRaiseHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_raiseHandler = std::move(handler);
}

// ---------------------------------------------------------------------------------------------

std::vector<std::string> LinuxShell::GetDriverRuleSearchFolders() {
    std::vector<std::string> folders = {GetDriverRuleFolder(), "/run/udev/rules.d", "/lib/udev/rules.d",
                                        "/usr/lib/udev/rules.d"};
    const std::string installed = qvproduct::kUdevRuleInstallFolder;
    bool listed = false;
    for (const std::string& f : folders) listed = listed || f == installed;
    if (!installed.empty() && !listed) folders.push_back(installed);
    return folders;
}

std::string LinuxShell::GetTempFolder() {
    const char* t = std::getenv("TMPDIR");
    if (t && t[0] == '/') {
        struct stat st {};
        if (::stat(t, &st) == 0 && S_ISDIR(st.st_mode))
            return t;
    }
    return "/tmp";
}

// The administrator's runs keep their state in the machine's folder, a user's runs in the
// user's own (XDG base directories); both are for the owner only, which the caller sees to.
std::string LinuxShell::GetStateFolder() {
    const std::string named = qvplat::StateFolderFromEnvironment();
    if (!named.empty())
        return named;
    if (::geteuid() == 0)
        return "/var/lib/qvupdater";
    const char* xdg = std::getenv("XDG_STATE_HOME");
    if (xdg && xdg[0] == '/')
        return std::string(xdg) + "/qvupdater";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/')
        return std::string(home) + "/.local/state/qvupdater";
    return {};
}

std::string LinuxShell::GetOsErrorText(int error) {
    char buf[256];
    // The GNU form returns a pointer that may or may not be buf.
    const char* text = ::strerror_r(error, buf, sizeof buf);
    return text ? text : "";
}

std::vector<qvplat::UsbDeviceEntry> LinuxShell::EnumerateUsbDevices() {
    auto all = qvlinux::EnumerateUsbDevices(m_sysfsRoot);
    if (m_ports)
        all.erase(std::remove_if(all.begin(), all.end(), [&](const auto& d) { return !m_ports->Allows(d.port); }),
                  all.end());
    return all;
}

}  // namespace qvlinux
