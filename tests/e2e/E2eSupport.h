// Running the built programs as a user does, for the end-to-end tests: in a folder of their own,
// with an environment of their own (no display, no locale, no runtime folder), standard output
// and standard error collected on pipes or on a pseudo-terminal.
#pragma once

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

inline void Exec(const std::vector<std::string>& argv, const fs::path& cwd, const std::map<std::string, std::string>& env) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_RUNTIME_DIR", "LANGUAGE", "LC_ALL",
                          "LC_MESSAGES", "LANG"})
        ::unsetenv(v);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
}

inline int Wait(pid_t pid) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Standard output and standard error on pipes of their own.
inline Outcome RunPiped(const std::vector<std::string>& argv, const fs::path& cwd,
                        const std::map<std::string, std::string>& env = {}) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
        Exec(argv, cwd, env);
    }
    ::close(out[1]);
    ::close(err[1]);
    Outcome o;
    // Both pipes are read as they fill, so that neither writer can block.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0 && ::poll(fds, 2, 60000) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? o.out : o.err).append(buf, static_cast<std::size_t>(n));
            } else {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    o.status = Wait(pid);
    return o;
}

// Standard error (and output) on a pseudo-terminal of the given width.
inline Outcome RunOnTerminal(const std::vector<std::string>& argv, const fs::path& cwd,
                             const std::map<std::string, std::string>& env, unsigned short columns = 100,
                             unsigned short rows = 30) {
    int master = -1;
    winsize ws{};
    ws.ws_col = columns;
    ws.ws_row = rows;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) Exec(argv, cwd, env);
    Outcome o;
    if (pid < 0) return o;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the program has gone
        o.err.append(buf, static_cast<std::size_t>(n));
    }
    ::close(master);
    o.status = Wait(pid);
    return o;
}

inline std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream ss(text);
    std::string l;
    while (std::getline(ss, l)) lines.push_back(l);
    return lines;
}

}  // namespace e2e
