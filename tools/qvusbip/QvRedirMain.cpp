// `qvusbip redir`: serves the emulated players of a folder as usbredir devices on the chardev
// sockets of a virtual machine's usb-redir devices, plugging them in and out on request.
#include "QvRedirMain.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QvUsbRedir.h"
#include "platform/sim/QvSimPlayerFolder.h"

namespace {

std::atomic<bool> g_stop{false};
// The handler only stores to an atomic, as little else may be done inside a signal handler.
// ConnectUnix polls the flag between attempts and RedirServer::Run receives a reference to it, so
// both normal exit paths and the final save in RunRedir stay reachable after a signal.
void OnSignal(int) { g_stop = true; }

// Goes to stdout for --help and to stderr after a usage error. The default of 30 seconds and the
// suffix names are repeated by hand from the parser in RunRedir, so change both together.
const char kHelp[] =
    "usage: qvusbip redir DIR --socket PATH[:full|:high]... [--control PATH] [--plug PORT=NAME]...\n"
    "                     [--wait S] [--quiet]\n"
    "\n"
    "Serves the player folders in DIR (a player folder, or a folder of them, each known by its\n"
    "folder name) as the device side of usbredir connections. Each --socket is one port, numbered\n"
    "1, 2, ... in the order given: a Unix socket on which a virtual machine's usb-redir device\n"
    "listens. \":full\" announces the player at full speed with full-speed packet sizes, as a port\n"
    "behind a USB 1.1 hub needs (qemu's usb-hub); \":high\" (the default) suits a root port.\n"
    "\n"
    "A player arrives on its port when it is plugged: with --plug at start, or with a \"plug PORT\n"
    "NAME\" line on the --control socket (also a Unix socket to connect to, such as the chardev of\n"
    "the machine's second serial port). The control socket also takes \"unplug PORT\" and\n"
    "\"status\"; every line is answered with one line, \"ok ...\" or \"error ...\". Plug players only\n"
    "once the machine has booted: its firmware probes every device it finds at start.\n"
    "\n"
    "A player that switches mode leaves its port and arrives again in its new mode; a port reset\n"
    "reaches it as a bus reset. The tool ends when every port's socket has closed (the machine\n"
    "ended) or on SIGTERM, keeping the players' state in their folders.\n"
    "\n"
    "  --wait S   wait up to S seconds for the sockets to appear (default 30)\n"
    "\n"
    "With qemu, for two players behind a hub and one on a root port:\n"
    "  qemu-system-x86_64 ... -device qemu-xhci,id=xhci -device usb-hub,bus=xhci.0,port=1 \\\n"
    "    -chardev socket,id=r1,path=/tmp/r1.sock,server=on,wait=off \\\n"
    "    -device usb-redir,chardev=r1,bus=xhci.0,port=1.1 \\\n"
    "    -chardev socket,id=r2,path=/tmp/r2.sock,server=on,wait=off \\\n"
    "    -device usb-redir,chardev=r2,bus=xhci.0,port=1.2 \\\n"
    "    -chardev socket,id=r3,path=/tmp/r3.sock,server=on,wait=off \\\n"
    "    -device usb-redir,chardev=r3,bus=xhci.0,port=2\n"
    "  qvusbip redir players --socket /tmp/r1.sock:full --socket /tmp/r2.sock:full \\\n"
    "    --socket /tmp/r3.sock --plug 1=hostlink --plug 3=osprey\n";

// Returns dir itself when it is a player folder, otherwise the player folders at any depth below
// it. A directory that cannot be opened leaves the iterator at its end, so the result is empty and
// RunRedir reports that no player was found.
std::vector<std::string> PlayerFolders(const std::string& dir) {
    namespace fs = std::filesystem;
    if (qvsim::PlayerFolder::IsPlayerFolder(dir)) return {dir};
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
        if (!e.is_directory()) continue;
        const std::string p = e.path().string();
        if (qvsim::PlayerFolder::IsPlayerFolder(p)) out.push_back(p);
    }
    // Directory iteration has no defined order; sorting makes the order of the served players the
    // same on each start.
    std::sort(out.begin(), out.end());
    return out;
}

// Returns a connected descriptor that the caller then owns, or -1 on failure, on timeout or once a
// stop was requested. The virtual machine creates its sockets when it starts, so a refused or
// missing path is tried again instead of failing at once.
int ConnectUnix(const std::string& path, int waitSeconds) {
    sockaddr_un a{};
    // One byte must stay free for the terminator, which the zeroed structure already holds. With
    // Linux's 108-byte sun_path the longest usable path is 107 bytes.
    if (path.size() >= sizeof a.sun_path) return -1;
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size());
    // Ten attempts a second plus a first one: a wait of 30 gives up to 301 attempts, and a wait of
    // 0 still tries once.
    for (int i = 0; i <= waitSeconds * 10 && !g_stop; ++i) {
        // Each attempt takes a fresh socket, because the state of a stream socket after a failed
        // connect is not specified by POSIX.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
}

}  // namespace

// Works in a fixed order: parse, open the folders, connect the ports, connect the control socket,
// plug the players, run, save. Returns 2 for a usage error, 1 when a folder, socket, plug or final
// save fails, and 0 otherwise. An option given last without its value falls through to the
// unexpected-argument branch.
int RunRedir(int argc, char** argv) {
    std::string dir, control;
    std::vector<std::pair<std::string, bool>> sockets;
    std::vector<std::pair<std::size_t, std::string>> plugs;
    bool quiet = false;
    int waitSeconds = 30;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (a == "--socket" && i + 1 < argc) {
            std::string s = argv[++i];
            bool full = false;
            // The suffix is cut from the end, so colons elsewhere in the path are kept:
            // "/tmp/r1.sock:full" becomes "/tmp/r1.sock" with full set. The size test keeps a bare
            // ":full" as a path, since cutting it would leave nothing.
            if (s.size() > 5 && s.compare(s.size() - 5, 5, ":full") == 0) {
                full = true;
                s.resize(s.size() - 5);
            } else if (s.size() > 5 && s.compare(s.size() - 5, 5, ":high") == 0) {
                s.resize(s.size() - 5);
            }
            sockets.emplace_back(s, full);
        } else if (a == "--control" && i + 1 < argc) {
            control = argv[++i];
        } else if (a == "--plug" && i + 1 < argc) {
            const std::string s = argv[++i];
            const auto eq = s.find('=');
            char* end = nullptr;
            // A missing "=" gives port 0 without calling strtoul, so the first test below rejects
            // it before end, still null, matters.
            const unsigned long port = eq == std::string::npos ? 0 : std::strtoul(s.c_str(), &end, 10);
            // The number must run right up to the "=". For "3=osprey" eq is 1 and strtoul stops at
            // offset 1, giving port 3 and name "osprey"; "3x=osprey", "=osprey" and "3=" are
            // refused. Ports count from 1, which frees 0 to mean a bad number.
            if (port == 0 || end != s.c_str() + eq || eq + 1 >= s.size()) {
                std::fprintf(stderr, "qvusbip: --plug wants PORT=NAME, not %s\n", s.c_str());
                return 2;
            }
            plugs.emplace_back(port, s.substr(eq + 1));
        } else if (a == "--wait" && i + 1 < argc) {
            waitSeconds = std::atoi(argv[++i]);
        } else if (a == "--quiet") {
            quiet = true;
        } else if (dir.empty() && !a.empty() && a[0] != '-') {
            dir = a;
        } else {
            std::fprintf(stderr, "qvusbip: redir: unexpected argument %s\n%s", a.c_str(), kHelp);
            return 2;
        }
    }
    if (dir.empty() || sockets.empty()) {
        std::fputs(kHelp, stderr);
        return 2;
    }
    // Owns the players for the whole run. It is declared before server and so destroyed after it,
    // which matters because the served entries keep raw pointers into these objects.
    std::vector<std::unique_ptr<qvsim::PlayerFolder>> folders;
    std::vector<qvusbip::ServedPlayer> served;
    for (const std::string& p : PlayerFolders(dir)) {
        auto f = std::make_unique<qvsim::PlayerFolder>();
        std::string error;
        if (!f->Open(p, error)) {
            std::fprintf(stderr, "qvusbip: %s: %s\n", p.c_str(), error.c_str());
            return 1;
        }
        // The raw pointer stays valid when the unique_ptr moves into folders below, as only the
        // pointer moves and not the PlayerFolder it points to.
        qvsim::PlayerFolder* folder = f.get();
        qvusbip::ServedPlayer s;
        s.name = std::filesystem::path(p).filename().string();
        s.player = &folder->Player();
        // Called by the server when it wants a player's state on disk. The folder is locked around
        // the save, and a failure is reported without stopping the server.
        s.save = [folder] {
            std::string error;
            folder->Lock();
            if (!folder->SaveIfChanged(error))
                std::fprintf(stderr, "qvusbip: saving %s: %s\n", folder->Dir().c_str(), error.c_str());
            folder->Unlock();
        };
        served.push_back(std::move(s));
        folders.push_back(std::move(f));
    }
    if (served.empty()) {
        std::fprintf(stderr, "qvusbip: no player folder in %s\n", dir.c_str());
        return 1;
    }
    // Installed before the first connect, so that a signal during a long wait for a socket ends
    // the wait through g_stop.
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    qvusbip::RedirServer server(std::move(served));
    if (!quiet) server.SetLog([](const std::string& line) { std::fprintf(stderr, "qvusbip: %s\n", line.c_str()); });
    // The ports are added in command-line order, and that order gives them the numbers that --plug
    // and the control socket use.
    for (const auto& [path, full] : sockets) {
        const int fd = ConnectUnix(path, waitSeconds);
        if (fd < 0) {
            std::fprintf(stderr, "qvusbip: cannot connect to %s: %s\n", path.c_str(), std::strerror(errno));
            return 1;
        }
        server.AddPort(fd, full);
    }
    if (!control.empty()) {
        const int fd = ConnectUnix(control, waitSeconds);
        if (fd < 0) {
            std::fprintf(stderr, "qvusbip: cannot connect to %s: %s\n", control.c_str(), std::strerror(errno));
            return 1;
        }
        server.SetControl(fd);
    }
    // Plugging waits until every port is connected, so a --plug may name any of them wherever it
    // stood on the command line.
    for (const auto& [port, name] : plugs) {
        std::string error;
        if (!server.Plug(port, name, error)) {
            std::fprintf(stderr, "qvusbip: --plug %zu=%s: %s\n", port, name.c_str(), error.c_str());
            return 1;
        }
    }
    std::fprintf(stderr, "qvusbip: serving %zu player(s) on %zu usbredir port(s)\n", folders.size(), sockets.size());
    server.Run(g_stop);
    int status = 0;
    // Last save after the server has stopped. A failure sets the exit status but the loop goes on,
    // so one unwritable folder does not cost the other players their state.
    for (auto& f : folders) {
        std::string error;
        f->Lock();
        if (!f->SaveIfChanged(error)) {
            std::fprintf(stderr, "qvusbip: saving %s: %s\n", f->Dir().c_str(), error.c_str());
            status = 1;
        }
        f->Unlock();
    }
    return status;
}
