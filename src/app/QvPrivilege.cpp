/*
 * Restarts the program through pkexec and, in a process started that way, switches file access to
 * the calling user's ids. The restart side builds the argument vector, completes the environment
 * and blocks until the child ends, passing its exit status back. The other side learns the caller
 * from PKEXEC_UID and holds the switched ids for the lifetime of one object.
 */
#include "app/QvPrivilege.h"

#include <pwd.h>
#include <spawn.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

extern char** environ;

CQvPrivilegedRestart::CQvPrivilegedRestart(std::string exe, std::vector<std::string> args)
    : m_exe(std::move(exe)), m_args(std::move(args)) {}

std::vector<std::string> CQvPrivilegedRestart::Command() const {
    // Without --keep-cwd pkexec would change to the target user's home, and relative paths among
    // the arguments would point elsewhere.
    std::vector<std::string> argv = {"pkexec", "--keep-cwd", m_exe};
    argv.insert(argv.end(), m_args.begin(), m_args.end());
    return argv;
}

std::string CQvPrivilegedRestart::OwnPath() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink adds no terminating zero, so the string is built from the returned length.
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

bool CQvPrivilegedRestart::PkexecInstalled() {
    const char* path = std::getenv("PATH");
    std::string folders = path && *path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        // The last folder has no colon after it; min turns npos into the length. For
        // "/usr/bin:/bin" the ends are 8 and 13, then start becomes 14 and the loop stops.
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::string folder = folders.substr(start, end - start);
        if (!folder.empty() && ::access((folder + "/pkexec").c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

int CQvPrivilegedRestart::Run() {
    if (m_exe.empty()) return -1;
    // pkexec keeps DISPLAY and XAUTHORITY for the action; a session that leaves XAUTHORITY to
    // its default must name the file, or root would look for the cookie in its own home.
    const char* display = std::getenv("DISPLAY");
    const char* authority = std::getenv("XAUTHORITY");
    const char* home = std::getenv("HOME");
    if (display && *display && (!authority || !*authority) && home && *home) {
        const std::string file = std::string(home) + "/.Xauthority";
        struct stat st {};
        // Set in this process before the spawn, because the child receives `environ`.
        if (::stat(file.c_str(), &st) == 0) ::setenv("XAUTHORITY", file.c_str(), 1);
    }
    return Spawn(Command());
}

int CQvPrivilegedRestart::Spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool CQvCallerFileAccess::CallingUser(unsigned& uid, unsigned& gid) {
    const char* text = std::getenv("PKEXEC_UID");
    if (!text || !*text || ::geteuid() != 0) return false;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    // Trailing characters such as "1000x" are refused, and so is 0, as root has no other identity
    // to switch to. "-1" wraps to a huge number in strtoul and fails the upper bound.
    if (*end != 0 || value == 0 || value > 0x7FFFFFFFul) return false;
    uid = static_cast<unsigned>(value);
    const passwd* pw = ::getpwuid(static_cast<uid_t>(uid));
    gid = pw ? static_cast<unsigned>(pw->pw_gid) : uid;
    return true;
}

CQvCallerFileAccess::CQvCallerFileAccess() {
    unsigned uid = 0;
    unsigned gid = 0;
    if (!CallingUser(uid, gid)) return;
    ::setfsgid(static_cast<gid_t>(gid));
    ::setfsuid(static_cast<uid_t>(uid));
    m_active = true;
}

CQvCallerFileAccess::~CQvCallerFileAccess() {
    if (!m_active) return;
    ::setfsuid(0);
    ::setfsgid(0);
}
